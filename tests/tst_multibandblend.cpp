/*
 * Checks the multi-band blend of a source image onto a reference: the canvas it makes, its pixels
 * inside and outside the overlap, and how it gives up. Expected values come from a plain QPainter
 * painting, from the one picture that both images were cropped from, or from sizes and areas
 * worked out by hand. Most tests go through blend(); a few call the canvas layout, the warp or the
 * pyramid steps directly. Device memory is shared state: cleanup() runs after each test and data
 * row, resets the allocation controls and requires that no device allocation is left, so a test
 * that holds device images must free them before it ends.
 */
#include "tavotestpainting.h"
#include "tavotestutil.h"

#include <tavostitchingblend.h>
#include <tavostitchingblender.h>

#include "geometry/tavostitchingcanvas.h"

#include <QPainter>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

using TavoTest::plainPainting;
using TavoTest::uniformImage;

// The transform maps source pixels into the reference's frame, so the reference keeps its place at
// (0, 0) and the source moves. The last two arguments are the same for all calls, which leaves the
// images and the transform as the only things that differ between tests.
QImage blend(const QImage &src, const QImage &ref, const QTransform &transform)
{
    return TavoStitchingBlender::multiBandBlend(src, ref, transform, nullptr, 0.5f);
}

// Every alpha of image below 255, the colours kept.
QImage translucent(QImage image)
{
    for (int y = 0; y < image.height(); ++y) {
        // Each pixel is read as one 32-bit word with alpha in the top byte, so the image must have
        // a 32-bit ARGB format. The image came in by value and scanLine() detaches it, so the
        // caller's copy keeps its alphas.
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // The remainder by 255 runs from 0 to 254, so no pixel stays opaque: x = 10, y = 5
            // gives 70 + 15 = 85, and x = 36, y = 1 gives 255, which wraps to 0.
            line[x] = (line[x] & 0x00ffffffu) | (quint32(x * 7 + y * 3) % 255u) << 24;
        }
    }
    return image;
}

// image with every third pixel of every other row transparent.
QImage withHoles(QImage image)
{
    for (int y = 0; y < image.height(); y += 2) {
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        // The start column changes from row to row, so the holes do not line up in columns: row 0
        // starts at 0, row 2 at 2, row 4 at 1, row 6 at 0 again.
        for (int x = y % 3; x < image.width(); x += 3) {
            line[x] = 0;
        }
    }
    return image;
}

// A shift of 400 pixels to the right with departures of the size a
// registration leaves, under which Qt's polygon clipping loses the overlap
// of two 640 x 400 outlines.
const QTransform nearlyCoincidentShift(1.0000000062, 6.9e-9, 8e-13, -3.7e-10, 0.99999999979, 6.5e-13, 400.000000032,
                                       -8.5e-9, 1);

// The rectangle should lie inside the image, as QImage::copy() fills what lies beyond with
// transparent pixels. The fixed format lets the crops be compared and edited as 32-bit pixels.
QImage crop(const QImage &image, int x, int y, int width, int height)
{
    return image.copy(x, y, width, height).convertToFormat(QImage::Format_ARGB32);
}

// Mean of the three colour channels, alpha left out; a grey of 40 gives 40. It turns exposure
// differences into one number that can be compared along a row.
double brightness(QRgb pixel)
{
    return (qRed(pixel) + qGreen(pixel) + qBlue(pixel)) / 3.0;
}

} // namespace

// Qt Test runs the private slots in the order declared and calls a slot ending in _data first to
// fill the table for the test of the same name. The column names there must match the QFETCH names
// and types in the test.
class tst_MultiBandBlend : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void identity_equalImagesComeBackExactly();
    void translation_geometryAndSides_data();
    void translation_geometryAndSides();
    void uniformPair_staysUniform();
    void identicalContent_comesBackByteForByte_data();
    void identicalContent_comesBackByteForByte();
    void edgeTouchingOutlines_givePlainPainting();
    void otherFormats_areConverted();
    void translucentPhotos_outsideOverlapArePlainPainting();
    void canvas_isThePlainPainting_data();
    void canvas_isThePlainPainting();
    void layout_overlapIsTheCommonArea_data();
    void layout_overlapIsTheCommonArea();

    void failure_givesNullAndLeavesNothing_data();
    void failure_givesNullAndLeavesNothing();
    void failure_allocationSweep();
    void failure_tooLargeForDevice();

    void pyramid_buildAndCollapseReproducesInput();

    void photos_blendIsSmoothAndOpaque();
};

void tst_MultiBandBlend::initTestCase()
{
    // A skip raised in initTestCase() ends the whole run of this class, so the tests below need no
    // check of their own for a device.
    TAVO_SKIP_WITHOUT_DEVICE();
}

void tst_MultiBandBlend::cleanup()
{
    // A failed QVERIFY or QCOMPARE returns from the test at once, past any reset written further
    // down. Resetting here keeps a failure or memory limit set by one test from reaching the next.
    hostcuda::clearAllocationFailures();
    hostcuda::setTotalMemory(0);
    // A test that returns early while it holds device images is reported here as well, so the
    // first message of a failed test is the one to read.
    QCOMPARE(TavoTest::liveDeviceAllocations(), 0);
}

void tst_MultiBandBlend::identity_equalImagesComeBackExactly()
{
    const QImage image = TavoTest::randomImage(37, 23, 11, true);
    const QImage result = blend(image, image, QTransform());
    // The canvas has one column and one row more than the images cover: 37 x 23 becomes 38 x 24.
    QCOMPARE(result.size(), QSize(38, 24));
    QCOMPARE(result.format(), QImage::Format_ARGB32);
    for (int y = 0; y < 24; ++y) {
        for (int x = 0; x < 38; ++x) {
            // Column 37 and row 23 are that extra border and must be fully transparent; all other
            // pixels must equal the input bit for bit, although they went through the blend.
            QCOMPARE(result.pixel(x, y), x < 37 && y < 23 ? image.pixel(x, y) : 0u);
        }
    }
}

void tst_MultiBandBlend::translation_geometryAndSides_data()
{
    QTest::addColumn<int>("dx");
    QTest::addColumn<QPoint>("referenceAt");
    QTest::addColumn<QPoint>("sourceAt");
    QTest::addColumn<bool>("sourceIsLeft");
    QTest::newRow("source to the right") << 60 << QPoint(0, 0) << QPoint(60, 0) << false;
    // A source moved to -60 pulls the canvas origin left with it, so the source sits at column 0
    // and the reference at column 60.
    QTest::newRow("source to the left") << -60 << QPoint(60, 0) << QPoint(0, 0) << true;
}

void tst_MultiBandBlend::translation_geometryAndSides()
{
    QFETCH(int, dx);
    QFETCH(QPoint, referenceAt);
    QFETCH(QPoint, sourceAt);
    QFETCH(bool, sourceIsLeft);
    const QRgb dark = qRgb(40, 40, 40);
    const QRgb light = qRgb(220, 220, 220);
    const QImage ref = uniformImage(100, 50, dark);
    const QImage src = uniformImage(100, 50, light);
    const QImage result = blend(src, ref, QTransform::fromTranslate(dx, 0));
    // Both rows cover 160 columns, 100 of one image plus the 60 it is shifted by, and the border
    // adds one: 161 x 51.
    QCOMPARE(result.size(), QSize(161, 51));

    // Canvas columns of the overlap, 40 wide; everything else is the plain
    // painting: the reference alone, the source alone, the extra border.
    const int overlapStart = std::max(referenceAt.x(), sourceAt.x());
    for (int y = 0; y < 51; ++y) {
        for (int x = 0; x < 161; ++x) {
            // The limit y < 50 leaves row 50, the extra border, outside both images, so it is
            // expected to be 0.
            const bool inRef = x >= referenceAt.x() && x < referenceAt.x() + 100 && y < 50;
            const bool inSrc = x >= sourceAt.x() && x < sourceAt.x() + 100 && y < 50;
            if (inRef && inSrc) {
                // Within the overlap the colour depends on the bands, so just the opacity is
                // checked here; the colours follow below along one row.
                QCOMPARE(qAlpha(result.pixel(x, y)), 255);
                continue;
            }
            const QRgb expected = inSrc ? light : inRef ? dark : 0u;
            QCOMPARE(result.pixel(x, y), expected);
        }
    }
    // The left image dominates the overlap's left end, the right image its
    // right end; the bands change over smoothly in between.
    const QRgb leftColour = sourceIsLeft ? light : dark;
    const QRgb rightColour = sourceIsLeft ? dark : light;
    // Row 25 is halfway down, away from the top and bottom edges. The overlap starts at column 60
    // in both data rows and ends at column 99, which is overlapStart + 39.
    const double first = brightness(result.pixel(overlapStart, 25));
    const double last = brightness(result.pixel(overlapStart + 39, 25));
    QVERIFY(std::abs(first - brightness(leftColour)) < std::abs(first - brightness(rightColour)));
    QVERIFY(std::abs(last - brightness(rightColour)) < std::abs(last - brightness(leftColour)));
    // The loop stops one short of the last overlap column because each step also reads x + 1.
    for (int x = overlapStart; x < overlapStart + 39; ++x) {
        const double step = brightness(result.pixel(x + 1, 25)) - brightness(result.pixel(x, 25));
        // Brightness may stay level but may not turn back: with the light source on the left it
        // can only fall, otherwise only rise. A ripple in the changeover would fail here with its
        // column.
        QVERIFY2(sourceIsLeft ? step <= 0 : step >= 0, qPrintable(QString::number(x)));
    }
}

void tst_MultiBandBlend::uniformPair_staysUniform()
{
    const QImage grey = uniformImage(100, 50, qRgb(128, 128, 128));
    const QImage result = blend(grey, grey, QTransform::fromTranslate(60, 0));
    QCOMPARE(result.size(), QSize(161, 51));
    for (int y = 0; y < 50; ++y) {
        // The loops leave out the border column 160 and row 50. qRgb() has an alpha of 255, so the
        // comparison covers opacity too, and band weights that did not add up to one would show as
        // a changed grey.
        for (int x = 0; x < 160; ++x) {
            QCOMPARE(result.pixel(x, y), qRgb(128, 128, 128));
        }
    }
}

void tst_MultiBandBlend::identicalContent_comesBackByteForByte_data()
{
    QTest::addColumn<int>("dx");
    QTest::addColumn<int>("dy");
    QTest::newRow("right") << 60 << 0;
    QTest::newRow("left") << -45 << 0;
    QTest::newRow("diagonal") << 30 << 17;
    QTest::newRow("up and left") << -25 << -12;
}

void tst_MultiBandBlend::identicalContent_comesBackByteForByte()
{
    QFETCH(int, dx);
    QFETCH(int, dy);
    // Two views of one picture; the source's pixel (x, y) is the picture's
    // (x + dx, y + dy), so the translation by (dx, dy) aligns them exactly.
    const QImage picture = TavoTest::randomImage(300, 200, 12, true);
    const int refX = 100;
    const int refY = 60;
    // The margins of 100 and 60 keep the source crops inside the 300 x 200 picture: the columns
    // used run from 100 - 45 = 55 to below 100 + 60 + 100 = 260, the rows from 48 to below 157.
    const QImage ref = crop(picture, refX, refY, 100, 80);
    const QImage src = crop(picture, refX + dx, refY + dy, 100, 80);
    const QImage result = blend(src, ref, QTransform::fromTranslate(dx, dy));
    // The canvas origin in the reference's frame. With dx = -45 it is -45, so reference column 0
    // lies in canvas column 45, which is what x - x0 gives below.
    const int x0 = std::min(0, dx);
    const int y0 = std::min(0, dy);
    // A shift in either direction widens the canvas by its size: (30, 17) gives 131 x 98, the
    // border included.
    QCOMPARE(result.size(), QSize(100 + std::abs(dx) + 1, 80 + std::abs(dy) + 1));
    for (int y = 0; y < 80; ++y) {
        for (int x = 0; x < 100; ++x) {
            // Reference pixels, the overlap included, are the picture's.
            QCOMPARE(result.pixel(x - x0, y - y0), picture.pixel(refX + x, refY + y));
        }
    }
}

void tst_MultiBandBlend::edgeTouchingOutlines_givePlainPainting()
{
    // The outlines share the edge x = 100; the warped image starts at column
    // 100, so the two rectangles share no pixel and nothing is blended.
    const QImage ref = TavoTest::randomImage(100, 50, 13, true);
    const QImage src = TavoTest::randomImage(100, 50, 14, true);
    const QTransform transform = QTransform::fromTranslate(100, 0);
    const QPolygonF touching = QPolygonF(QRectF(100, 0, 100, 50)).intersected(QPolygonF(QRectF(0, 0, 100, 50)));
    const QImage result = blend(src, ref, transform);
    // Whether clipping two outlines that share just an edge leaves an empty polygon or a flat one
    // is up to Qt. The test asks Qt the same question: with an empty polygon there is no overlap
    // and the blend must be null, otherwise the canvas must be painted.
    if (touching.isEmpty()) {
        QVERIFY(result.isNull());
        return;
    }
    QVERIFY(!result.isNull());
    const QImage expected = plainPainting(src, ref, transform, QPoint(0, 0), result.size());
    QCOMPARE(result, expected);
}

void tst_MultiBandBlend::otherFormats_areConverted()
{
    const QImage picture = TavoTest::randomImage(200, 100, 15, true);
    const QImage ref = crop(picture, 0, 0, 120, 100);
    const QImage src = crop(picture, 70, 0, 120, 100);
    // The fractional shift makes the source go through resampling, so the converted formats are
    // tested on more than copied pixels.
    const QTransform transform = QTransform::fromTranslate(70.5, 0.25);
    const QImage expected = blend(src, ref, transform);
    // Neither conversion loses anything: the crops are opaque, so RGB888 drops no alpha, and
    // RGBA64 holds more bits per channel than the 8 they have.
    const QImage result = blend(src.convertToFormat(QImage::Format_RGB888),
                                ref.convertToFormat(QImage::Format_RGBA64), transform);
    // Without this check two null images would compare equal and the test would pass on a blend
    // that failed twice.
    QVERIFY(!expected.isNull());
    QCOMPARE(result, expected);
}

void tst_MultiBandBlend::translucentPhotos_outsideOverlapArePlainPainting()
{
    // A translucent reference and a source with transparent holes: the
    // canvas must be what QPainter paints, row by row, whichever way a row
    // is composed.
    QImage ref = TavoTest::randomImage(100, 60, 21);
    QImage src = TavoTest::randomImage(100, 60, 22, true);
    // Every third row of the source gets holes in every other pixel, and the rows in between stay
    // opaque. Together with the opaque reference rows set below, this gives rows with each mix of
    // opaque and partly transparent images.
    for (int y = 0; y < 60; y += 3) {
        auto *line = reinterpret_cast<quint32 *>(src.scanLine(y));
        for (int x = 0; x < 100; x += 2) {
            line[x] = 0;
        }
    }
    for (int y = 40; y < 60; ++y) {
        auto *line = reinterpret_cast<quint32 *>(ref.scanLine(y));
        for (int x = 0; x < 100; ++x) {
            // Raises alpha to 255 and leaves the colour bits as they are, for rows 40 to 59 of the
            // reference.
            line[x] |= 0xff000000u;
        }
    }
    const QTransform transform = QTransform::fromTranslate(60, 0);
    const QImage result = blend(src, ref, transform);
    QCOMPARE(result.size(), QSize(161, 61));
    const QImage expected = plainPainting(src, ref, transform, QPoint(0, 0), result.size());
    for (int y = 0; y < 61; ++y) {
        for (int x = 0; x < 161; ++x) {
            // The overlap is columns 60 to 99 of rows 0 to 59, as the reference covers 0 to 99 and
            // the source 60 to 159. The border row and column are part of what is compared.
            if (!(x >= 60 && x < 100 && y < 60)) {
                QCOMPARE(result.pixel(x, y), expected.pixel(x, y));
            }
        }
    }
}

void tst_MultiBandBlend::canvas_isThePlainPainting_data()
{
    QTest::addColumn<QImage>("src");
    QTest::addColumn<QImage>("ref");
    QTest::addColumn<QTransform>("transform");
    // Large enough for the canvas to be painted by the team in many chunks.
    const QImage opaque1 = TavoTest::randomImage(640, 400, 51, true);
    const QImage opaque2 = TavoTest::randomImage(640, 400, 52, true);
    // The shift has a half and a quarter pixel in it, so the source's edges fall between pixels;
    // the next row uses whole pixels and a negative origin instead.
    QTest::newRow("opaque, diagonal shift") << opaque1 << opaque2 << QTransform::fromTranslate(400.5, 150.25);
    QTest::newRow("opaque, source up and left") << opaque1 << opaque2 << QTransform::fromTranslate(-350, -120);
    QTest::newRow("translucent reference") << opaque1 << translucent(opaque2) << QTransform::fromTranslate(300, 90);
    QTest::newRow("source with holes") << withHoles(opaque1) << opaque2 << QTransform::fromTranslate(320, -75);
    QTest::newRow("both translucent, rotated")
        << translucent(opaque1) << TavoTest::randomImage(600, 450, 53) << TavoTest::rotation(7.5, 280, -40);
    // A registered shift: the top edges meet at y = -8.5e-9 against 0.
    QTest::newRow("nearly coincident top edges") << opaque1 << opaque2 << nearlyCoincidentShift;
}

void tst_MultiBandBlend::layout_overlapIsTheCommonArea_data()
{
    QTest::addColumn<QSize>("source");
    QTest::addColumn<QSize>("reference");
    QTest::addColumn<QTransform>("transform");
    QTest::addColumn<double>("area");
    QTest::addColumn<bool>("asQtClips");
    // Areas by hand: the shifts' overlaps are 240 x 400 and 400 x 800 (to
    // within what the departures from a shift move, well under a pixel);
    // the rotated square puts a right angle at the reference's centre,
    // which covers a quarter of it at any angle.
    QTest::newRow("shift of 400, top edges at -8.5e-9 and 0")
        << QSize(640, 400) << QSize(640, 400) << nearlyCoincidentShift << 240.0 * 400.0 << false;
    QTest::newRow("registered shift of 600, top edges at 1.3e-6 and 0")
        << QSize(1000, 800) << QSize(1000, 800)
        << QTransform(0.99999998743675, -7.1375428533846343e-09, -1.4370561307524845e-11, -8.1803218707995592e-10,
                      0.99999999741395063, 3.2468245504983226e-13, 600.00000020753089, 1.2595061118457832e-06, 1)
        << 400.0 * 800.0 << false;
    // The same area as in the first row, but with an exact shift, for which Qt's own clipping
    // gives the right polygon.
    QTest::newRow("plain shift") << QSize(640, 400) << QSize(640, 400) << QTransform::fromTranslate(400, 0)
                                 << 240.0 * 400.0 << true;
    // The source's corner lies at (50, 50). The reference's corners are at most about 70.7 pixels
    // from there, less than the source's side of 100, so the source's far edges do not cut into
    // the quarter: 50 x 50 = 2500.
    QTest::newRow("rotated square over a corner")
        << QSize(100, 100) << QSize(100, 100) << TavoTest::rotation(10, 50, 50)
        << 2500.0 << true;
}

void tst_MultiBandBlend::layout_overlapIsTheCommonArea()
{
    QFETCH(QSize, source);
    QFETCH(QSize, reference);
    QFETCH(QTransform, transform);
    QFETCH(double, area);
    QFETCH(bool, asQtClips);
    const TavoStitchingCanvas::Layout layout = TavoStitchingCanvas::layout(source, reference, transform);
    QVERIFY(layout.valid);
    // Shoelace formula: the cross products of neighbouring vertices add up to twice the signed
    // area, with the sign given by the direction of travel. A 240 x 400 rectangle gives 192000
    // either way round in size.
    double twice = 0;
    for (qsizetype i = 0; i < layout.overlap.size(); ++i) {
        const QPointF a = layout.overlap[i];
        // The index wraps to close the outline. If the polygon already repeats its first point at
        // the end, that last term is the cross product of a point with itself, which is 0.
        const QPointF b = layout.overlap[(i + 1) % layout.overlap.size()];
        twice += a.x() * b.y() - b.x() * a.y();
    }
    QVERIFY2(std::abs(std::abs(twice) / 2 - area) < 1.0, qPrintable(QString::number(std::abs(twice) / 2, 'g', 17)));
    // Where Qt's clipping is right its polygon is kept, vertex for vertex:
    // the gradient blend's fan is made of them.
    const QPolygonF fromQt = layout.sourceOutline.intersected(layout.referenceOutline);
    // This is an equality of two truths, so a row with asQtClips false also requires that Qt's
    // polygon differs. Such a row would fail if Qt came to clip these outlines as the layout does,
    // and its flag would then have to change.
    QCOMPARE(layout.overlap == fromQt, asQtClips);
}

void tst_MultiBandBlend::canvas_isThePlainPainting()
{
    QFETCH(QImage, src);
    QFETCH(QImage, ref);
    QFETCH(QTransform, transform);
    // Canvas placement from the eight outline corners, taken outward.
    QPolygonF corners = QPolygonF(QRectF(QPointF(0, 0), QSizeF(src.size())));
    // A polygon made from a rectangle is closed and repeats its first corner as a fifth point,
    // which is dropped here.
    corners.removeLast();
    // Two opposite corners of the reference are enough, since just the bounding box of all the
    // points is used.
    corners = transform.map(corners) << QPointF(0, 0) << QPointF(ref.width(), ref.height());
    const QRectF bounds = corners.boundingRect();
    // Floor, not truncation, keeps negative positions inside the canvas: a top edge at -8.5e-9
    // gives an origin of -1, so the canvas gains a row above the reference.
    const QPoint origin(int(std::floor(bounds.left())), int(std::floor(bounds.top())));
    // A source of 640 x 400 shifted by (400.5, 150.25) ends at 1040.5 and 550.25; rounded up and
    // with the border added, the canvas is 1042 x 552.
    const QSize size(int(std::ceil(bounds.right())) - origin.x() + 1, int(std::ceil(bounds.bottom())) - origin.y() + 1);
    const QImage expected = plainPainting(src, ref, transform, origin, size);
    // Only the warped image's opaque pixels where it meets the reference
    // carry the blend.
    QPoint topLeft;
    // topLeft receives the warped image's position in the reference's frame, which has to be known
    // before the overlap can be formed.
    const QImage warped = TavoTest::warpedImage(src, transform, topLeft);
    const QRect overlap = QRect(topLeft, warped.size()) & ref.rect();
    // Takes a canvas pixel and moves it by origin into the reference's frame, then by topLeft into
    // the warped image. Pixels in the overlap rectangle where the warped image is not fully opaque
    // count as not blended, so they are compared with the painting too.
    const auto blended = [&](int i, int j) {
        const QPoint frame = QPoint(i, j) + origin;
        return overlap.contains(frame) && qAlpha(warped.pixel(frame - topLeft)) == 255;
    };
    const QImage result = blend(src, ref, transform);
    QCOMPARE(result.size(), size);
    int compared = 0;
    for (int j = 0; j < size.height(); ++j) {
        for (int i = 0; i < size.width(); ++i) {
            if (blended(i, j)) {
                continue;
            }
            if (result.pixel(i, j) != expected.pixel(i, j)) {
                QFAIL(qPrintable(QStringLiteral("(%1, %2): %3, painted %4")
                                     .arg(i)
                                     .arg(j)
                                     .arg(result.pixel(i, j), 8, 16)
                                     .arg(expected.pixel(i, j), 8, 16)));
            }
            ++compared;
        }
    }
    // Guards against a test that skips nearly everything: more than half of the canvas must really
    // have been compared.
    QVERIFY(compared > size.width() * size.height() / 2);
}

void tst_MultiBandBlend::failure_givesNullAndLeavesNothing_data()
{
    QTest::addColumn<QImage>("src");
    QTest::addColumn<QImage>("ref");
    QTest::addColumn<QTransform>("transform");
    QTest::addColumn<bool>("touchesDevice");
    const QImage image = TavoTest::randomImage(40, 30, 16, true);
    // The images are 40 pixels wide, so a shift of 500 leaves them nothing in common.
    QTest::newRow("no overlap") << image << image << QTransform::fromTranslate(500, 0) << false;
    QTest::newRow("singular") << image << image << QTransform::fromScale(0, 0) << false;
    QTest::newRow("null source") << QImage() << image << QTransform() << false;
    QTest::newRow("null reference") << image << QImage() << QTransform() << false;
    QTest::newRow("zero-sized source") << QImage(0, 10, QImage::Format_ARGB32) << image << QTransform() << false;
    // The divisor of this mapping is x - 40, which is 0 along the source's right edge at x = 40,
    // so two of its corners have no finite place.
    QTest::newRow("corner at infinity") << image << image << QTransform(1, 0, 1, 0, 1, 0, 0, 0, -40) << false;
    // Comparisons with NaN are false, so a bounds check phrased the wrong way round would let this
    // one through.
    QTest::newRow("NaN") << image << image << QTransform(qQNaN(), 0, 0, 0, 1, 0, 0, 0, 1) << false;
}

void tst_MultiBandBlend::failure_givesNullAndLeavesNothing()
{
    TAVO_SKIP_WITHOUT_HOST_CONTROLS();
    QFETCH(QImage, src);
    QFETCH(QImage, ref);
    QFETCH(QTransform, transform);
    QFETCH(bool, touchesDevice);
    // The counter is read before and after the call and only the difference matters, as earlier
    // tests have already raised it.
    const auto made = hostcuda::allocationStats().allocationsMade;
    QVERIFY(blend(src, ref, transform).isNull());
    if (!touchesDevice) {
        QCOMPARE(hostcuda::allocationStats().allocationsMade, made);
    }
}

void tst_MultiBandBlend::failure_allocationSweep()
{
    TAVO_SKIP_WITHOUT_HOST_CONTROLS();
    const QImage picture = TavoTest::randomImage(160, 90, 17, true);
    const QImage ref = crop(picture, 0, 0, 100, 90);
    const QImage src = crop(picture, 60, 0, 100, 90);
    const QTransform transform = QTransform::fromTranslate(60.3, 0.4);
    const QImage full = blend(src, ref, transform);
    QVERIFY(!full.isNull());
    // The allocations are counted on a second call. Anything allocated just once by the first call
    // is then not part of the count, which has to match the calls in the sweep.
    const auto before = hostcuda::allocationStats().allocationsMade;
    QVERIFY(!blend(src, ref, transform).isNull());
    const auto needed = hostcuda::allocationStats().allocationsMade - before;
    // A floor on the count, so that the sweep cannot pass by having next to nothing to fail.
    QVERIFY(needed > 20);
    // The loop goes one past the count on purpose. If 25 allocations are needed, passes 1 to 25
    // must each give null, and pass 26, where no allocation fails, must give the full image again,
    // which shows that the failures left nothing broken behind.
    for (std::int64_t failing = 1; failing <= needed + 1; ++failing) {
        hostcuda::failAllocationNumber(failing);
        const QImage result = blend(src, ref, transform);
        hostcuda::clearAllocationFailures();
        QVERIFY2(failing > needed ? result == full : result.isNull(), qPrintable(QString::number(failing)));
        // Checked in each pass, not just in cleanup(), so that a leak is tied to the allocation
        // whose failure caused it.
        QCOMPARE(TavoTest::liveDeviceAllocations(), 0);
    }
}

void tst_MultiBandBlend::failure_tooLargeForDevice()
{
    TAVO_SKIP_WITHOUT_HOST_CONTROLS();
    const QImage ref = TavoTest::randomImage(300, 200, 18, true);
    const QImage src = TavoTest::randomImage(300, 200, 19, true);
    // 1048576 bytes. One 300 x 200 image takes 240000 bytes at four bytes a pixel, so the images
    // alone would fit; it is the blend's whole working set that does not.
    hostcuda::setTotalMemory(1 << 20);
    // The peak has to be reset first, or the larger blends of earlier tests would still be in it.
    hostcuda::resetPeakBytes();
    QVERIFY(blend(src, ref, QTransform::fromTranslate(100, 0)).isNull());
    // Nothing beyond what fits in the reported memory was ever requested.
    QVERIFY(hostcuda::allocationStats().peakBytes <= (1 << 20));
}

void tst_MultiBandBlend::pyramid_buildAndCollapseReproducesInput()
{
    const QImage picture = TavoTest::randomImage(300, 257, 20);
    DeviceImage upload = allocDeviceImage(300, 257);
    QVERIFY(copyToDevice(upload, picture.constBits()));
    DeviceImage16 image = allocDeviceImage16(300, 257);
    extractSubImageCuda(image, upload, 0, 0);
    // Eight reductions give nine levels, 0 to 8. The array is handed over unfilled:
    // buildLaplacianPyramid() provides the images, and this test frees them at the end.
    DeviceImage16 levels[9];
    TavoStitchingBlender::buildLaplacianPyramid(image, levels, 8);
    // Sizes halve with the fraction dropped, so odd sizes are covered: widths 300, 150, 75, 37,
    // 18, 9, 4, 2, 1 and heights 257, 128, 64, 32, 16, 8, 4, 2, 1. The last level is a single
    // pixel.
    for (int k = 0, width = 300, height = 257; k <= 8; ++k, width /= 2, height /= 2) {
        QCOMPARE(levels[k].width, width);
        QCOMPARE(levels[k].height, height);
    }
    DeviceImage16 out = allocDeviceImage16(300, 257);
    // Fresh device memory has no defined content. The zeros give channel 3 a known value to be
    // compared with below.
    QVERIFY(copyToDevice(out, std::vector<std::int16_t>(300 * 257 * 4, 0).data()));
    TavoStitchingBlender::collapseLaplacianPyramid(out, levels, 8);
    std::vector<std::int16_t> input(300 * 257 * 4);
    std::vector<std::int16_t> output(300 * 257 * 4);
    // The input is read back from the device after the round trip, so both sides are 16-bit values
    // and no conversion from the 8-bit picture enters the comparison.
    QVERIFY(copyFromDevice(input.data(), image));
    QVERIFY(copyFromDevice(output.data(), out));
    for (std::size_t i = 0; i < input.size(); ++i) {
        // Colour channels come back; channel 3 of out is never written.
        QCOMPARE(output[i], i % 4 == 3 ? std::int16_t(0) : input[i]);
    }
    // The images are freed by hand, as cleanup() requires a count of zero live allocations.
    for (DeviceImage16 level : levels) {
        freeDeviceImage(level);
    }
    freeDeviceImage(out);
    freeDeviceImage(image);
    freeDeviceImage(upload);
}

void tst_MultiBandBlend::photos_blendIsSmoothAndOpaque()
{
    const QImage a = TavoTest::sampleImage(QStringLiteral("life-pair/A.png"));
    const QImage b = TavoTest::sampleImage(QStringLiteral("life-pair/B.png"));
    QVERIFY(!a.isNull() && !b.isNull());
    const QTransform aToB = TavoTest::sampleHomography(QStringLiteral("life-pair/H_A_to_B.txt"));
    QVERIFY(!aToB.isIdentity());
    const QImage result = blend(a, b, aToB);
    QVERIFY(!result.isNull());
    const QRectF bounds = QPolygonF(QRectF(0, 0, a.width(), a.height())).united(aToB.map(QPolygonF(QRectF(0, 0, a.width(), a.height())))).boundingRect()
                              .united(QRectF(0, 0, b.width(), b.height()));
    const QPoint origin(int(std::floor(bounds.left())), int(std::floor(bounds.top())));
    const QImage plain = plainPainting(a, b, aToB, origin, result.size());

    QPoint topLeft;
    // The warp is run a second time, apart from the blend, to learn where the source lands and
    // which of its pixels are opaque. The device image belongs to the caller and is freed once it
    // has been copied back.
    const DeviceImage warped = TavoStitchingBlender::transformImage(a, aToB, nullptr, topLeft);
    const QImage warpedImage = TavoStitchingBlender::deviceImageToQImage(warped);
    freeDeviceImage(warped);
    const QRect overlap = QRect(topLeft, warpedImage.size()) & b.rect();

    // Outside the overlap rectangle the result is the plain painting.
    for (int y = 0; y < result.height(); ++y) {
        for (int x = 0; x < result.width(); ++x) {
            if (!overlap.contains(QPoint(x, y) + origin)) {
                QCOMPARE(result.pixel(x, y), plain.pixel(x, y));
            }
        }
    }
    // Inside both photos the result is opaque: no translucent speckles.
    const QTransform bToA = aToB.inverted();
    for (int y = 0; y < b.height(); ++y) {
        for (int x = 0; x < b.width(); ++x) {
            const QPointF s = bToA.map(QPointF(x, y));
            // Keeps a hundredth of a pixel inside the outermost pixel centres, so the pixels on
            // both sides of the position exist: with a width of 1000, x stays below 998.99,
            // between columns 998 and 999.
            if (s.x() > 0.01 && s.x() < a.width() - 1.01 && s.y() > 0.01 && s.y() < a.height() - 1.01) {
                // The warped image is checked before the result, so a translucent pixel can be
                // traced to the warp or to the blend.
                QCOMPARE(qAlpha(warpedImage.pixel(x - topLeft.x(), y - topLeft.y())), 255);
                QCOMPARE(qAlpha(result.pixel(x - origin.x(), y - origin.y())), 255);
            }
        }
    }
    // The plain painting steps from the reference's exposure to the darker
    // source's at the source's left edge: measured along that edge, averaged
    // over rows inside both photos.
    const QPointF edgeTop = aToB.map(QPointF(0, 0));
    const QPointF edgeBottom = aToB.map(QPointF(0, a.height()));
    // Mean brightness over rows 100 to 600 at a fixed distance from the source's left edge, which
    // may be slanted. A straight edge stays straight under a homography, so its column in each row
    // follows from its two ends; these must differ in height, or the division below has no result.
    auto alongEdge = [&](const QImage &image, int offset) {
        double sum = 0;
        for (int y = 100; y <= 600; ++y) {
            // The fraction of the way down the edge. For ends at (300, -20) and (320, 780), row
            // 180 gives 200 / 800 = 0.25 and so column 305.
            const double t = (y - edgeTop.y()) / (edgeBottom.y() - edgeTop.y());
            const int x = int(std::lround(edgeTop.x() + t * (edgeBottom.x() - edgeTop.x()))) + offset;
            sum += brightness(image.pixel(x - origin.x(), y - origin.y()));
        }
        return sum / 501;
    };
    double plainJump = 0;
    for (int offset = -100; offset < 100; ++offset) {
        // The columns compared are six apart, so a step that resampling spreads over a few pixels
        // is still measured at its full height.
        plainJump = std::max(plainJump, std::abs(alongEdge(plain, offset + 3) - alongEdge(plain, offset - 3)));
    }
    // The blend changes over around the seam, the middle column of the
    // working region. Its column means, over the same rows and less those of
    // the plain painting (the source alone there, which takes the photo's
    // own texture out), must change smoothly.
    const int seam = overlap.left() - 128 + (overlap.width() + 256) / 2;
    // Unlike alongEdge(), this follows a vertical column, because the blend's seam is vertical in
    // the canvas while the source's edge need not be. The rows and the count of 501 are the same,
    // so the two jumps can be compared.
    auto columnMean = [&](const QImage &image, int x) {
        double sum = 0;
        for (int y = 100; y <= 600; ++y) {
            sum += brightness(image.pixel(x - origin.x(), y - origin.y()));
        }
        return sum / 501;
    };
    double seamJump = 0;
    for (int x = seam - 150; x < seam + 150; ++x) {
        // Subtracting the plain painting's mean at the same column leaves what the blend changed.
        // A texture that brightens both by 15 from one column to the other cancels out.
        const double after = columnMean(result, x + 3) - columnMean(plain, x + 3);
        const double before = columnMean(result, x - 3) - columnMean(plain, x - 3);
        seamJump = std::max(seamJump, std::abs(after - before));
    }
    // The plain step must be clearly there first, or the next check would compare against almost
    // nothing. With a plain step of 30, the blend may change by less than 10 over the same six
    // columns.
    QVERIFY2(plainJump > 20, qPrintable(QString::number(plainJump)));
    QVERIFY2(seamJump < plainJump / 3, qPrintable(QStringLiteral("%1 vs %2").arg(seamJump).arg(plainJump)));
}

// Runs the tests under a QCoreApplication, without a display; painting on a QImage works there.
// The moc include after it is needed because the Q_OBJECT class is declared in a source file.
QTEST_GUILESS_MAIN(tst_MultiBandBlend)
#include "tst_multibandblend.moc"
