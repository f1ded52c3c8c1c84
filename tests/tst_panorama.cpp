// The assembly of several photos on one canvas and their exposure gains,
// on photos placed by whole-pixel shifts, where every pixel that one photo
// alone covers must be that photo's own.
#include "tavoshapeviews.h"
#include "tavotestdata.h"
#include "tavotestutil.h"

#include <tavostitchingblender.h>
#include <tavostitchingpanorama.h>

#include <QTest>

#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace {

// A photo whose pixels tell where they are: no two in a photo alike.
QImage labelledPhoto(int width, int height, int seed)
{
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            image.setPixel(x, y, qRgb((x * 7 + seed * 40) % 256, (y * 5 + seed * 90) % 256, (x + y + seed * 17) % 256));
        }
    }
    return image;
}

// Random pixels: a view of them shows any misplaced row or column.
QImage noisePhoto(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32);
    quint32 state = 12345;
    for (int y = 0; y < height; ++y) {
        auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            state = state * 1664525u + 1013904223u;
            row[x] = qRgb(int(state >> 24), int(state >> 16) & 255, int(state >> 8) & 255);
        }
    }
    return image;
}

QImage filledPhoto(int width, int height, int level)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(qRgb(level, level, level));
    return image;
}

using Seam = TavoStitchingPanorama::Seam;

TavoStitchingPanorama::Options alongSeams(Seam seam, const QImage &labels = QImage())
{
    TavoStitchingPanorama::Options options;
    options.seam = seam;
    options.labels = labels;
    return options;
}

// The pan of four views of "life" with two ellipses on each overlap's
// middle line, and where each view lies on the panorama's canvas.
struct ShapePan {
    TavoTest::ShapeViews set;
    QList<QTransform> toPicture;
};

ShapePan shapePan(const TavoTest::ViewSet &views = TavoTest::panViews())
{
    ShapePan pan{TavoTest::shapeViews(views, QSize(44, 80)), {}};
    QList<QSize> sizes;
    for (const QImage &view : std::as_const(pan.set.views)) {
        sizes << view.size();
    }
    const TavoStitchingPanorama::Canvas canvas = TavoStitchingPanorama::canvas(sizes, pan.set.toFirst);
    for (const QTransform &toFirst : std::as_const(pan.set.toFirst)) {
        pan.toPicture << toFirst * QTransform::fromTranslate(-canvas.x0, -canvas.y0);
    }
    return pan;
}

// The shapes of pan that come out cut or ghosted in picture, one line each.
QStringList cutShapes(const QImage &picture, const ShapePan &pan, const QList<double> &gains)
{
    QStringList cut;
    for (const TavoTest::PastedShape &shape : pan.set.shapes) {
        const TavoTest::ShapeOutcome outcome = TavoTest::shapeOutcome(picture, pan.set, shape, pan.toPicture, gains);
        if (outcome.pixels < 1000 || outcome.ghost > 0.03 || outcome.whole < 0.95) {
            cut << QStringLiteral("shape in view %1: %2 pixels, %3 ghost, %4 whole")
                       .arg(shape.view)
                       .arg(outcome.pixels)
                       .arg(outcome.ghost)
                       .arg(outcome.whole);
        }
    }
    return cut;
}

// The labels with each photo index k replaced by order.indexOf(k): the same
// map for the photos listed in order.
QImage permutedLabels(const QImage &labels, const QList<int> &order)
{
    QImage permuted = labels.copy();
    for (int y = 0; y < permuted.height(); ++y) {
        uchar *row = permuted.scanLine(y);
        for (int x = 0; x < permuted.width(); ++x) {
            row[x] = row[x] == 255 ? 255 : uchar(order.indexOf(row[x]));
        }
    }
    return permuted;
}

} // namespace

class tst_Panorama : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void canvas_boundsEveryOutline();
    void canvas_invalidBeyondTheHorizon();
    void canvas_placesAPhotoInFrontOfTheHorizonOnly_data();
    void canvas_placesAPhotoInFrontOfTheHorizonOnly();
    void assemble_keepsEachPhotoWhereItIsAlone_data();
    void assemble_keepsEachPhotoWhereItIsAlone();
    void assemble_blendsWherePhotosMeet_data() { assemble_keepsEachPhotoWhereItIsAlone_data(); }
    void assemble_blendsWherePhotosMeet();
    void assemble_joinsTallPhotosAsTheirPairBlend();
    void assemble_joinsEveryPhotoUnderTheNext_data() { assemble_keepsEachPhotoWhereItIsAlone_data(); }
    void assemble_joinsEveryPhotoUnderTheNext();
    void assemble_refusesACanvasBeyondTheLimit();
    void alongSeams_shapesComeOutWholeOrAbsent_data();
    void alongSeams_shapesComeOutWholeOrAbsent();
    void alongSeams_identicalContentComesBackUnchanged_data();
    void alongSeams_identicalContentComesBackUnchanged();
    void alongSeams_samePictureInAnyOrder();
    void alongSeams_givenLabelsAreJoinedAlong();
    void alongSeams_earlierPhotoStaysOutOfLaterSeams();
    void alongSeams_labelsOfAPart();
    void alongSeams_refusesBadLabelMaps_data();
    void alongSeams_refusesBadLabelMaps();
    void exposureGains_evenOutEveryOverlap();
    void exposureGains_photoOverlappingNoneKeepsOne();
    void exposureGains_samplesOnlyWhereThePhotosMeet();
    void exposureChannelGains_evenOutEachChannel();
    void exposureChannelGains_removeAWhiteBalanceStep();
    void applyExposureGain_roundsClampsAndKeepsAlpha_data();
    void applyExposureGain_roundsClampsAndKeepsAlpha();
};

void tst_Panorama::initTestCase()
{
    TAVO_SKIP_WITHOUT_DEVICE();
}

void tst_Panorama::canvas_boundsEveryOutline()
{
    // Pixel-edge outlines: [0, 200] x [0, 120], [150.5, 350.5] x [10, 130]
    // and, turned a quarter, x in [400 - 120, 400] and y in [-5, 195]; the
    // box taken outward and one pixel more each way.
    QTransform quarter;
    quarter.translate(400, -5);
    quarter.rotate(90);
    const TavoStitchingPanorama::Canvas canvas = TavoStitchingPanorama::canvas(
        {QSize(200, 120), QSize(200, 120), QSize(200, 120)},
        {QTransform(), QTransform::fromTranslate(150.5, 10), quarter});
    QVERIFY(canvas.valid);
    QCOMPARE(canvas.x0, qint64(0));
    QCOMPARE(canvas.y0, qint64(-5));
    QCOMPARE(canvas.width, qint64(401));
    QCOMPARE(canvas.height, qint64(201));
    QCOMPARE(TavoStitchingPanorama::canvasLimit({QSize(200, 120), QSize(10, 10)}), qint64(8 * (24000 + 100)));
}

void tst_Panorama::canvas_invalidBeyondTheHorizon()
{
    const QTransform tilted(1, 0, -0.01, 0, 1, 0, 0, 0, 1); // w = 1 - 0.01 x: 0 at x = 100
    QVERIFY(!TavoStitchingPanorama::canvas({QSize(200, 120), QSize(200, 120)}, {QTransform(), tilted}).valid);
    QVERIFY(!TavoStitchingPanorama::canvas({QSize(200, 120)}, {}).valid);
    QVERIFY(TavoStitchingPanorama::assemble({filledPhoto(200, 120, 90), filledPhoto(200, 120, 90)},
                                            {QTransform(), tilted}, TavoStitchingPanorama::MultiBand)
                .isNull());
    // Finite in the frame (its corners land at x = 0 and x = -22), but
    // its element of the largest double times the canvas's shift of 22 is
    // infinite: no place on the canvas.
    const QTransform overflowing(-27.5, 0, 0.25, 0, 0, DBL_MAX, 0, 0, 1);
    QVERIFY(!TavoStitchingPanorama::canvas({QSize(13, 1), QSize(1, 3)}, {QTransform(), overflowing}).valid);
}

void tst_Panorama::canvas_placesAPhotoInFrontOfTheHorizonOnly_data()
{
    // The second photo is 256 x 120 beside a first of 200 x 120 at the
    // origin. Tilted by w = 1 - x / 512 its right edge, where w = 1/2, lands
    // at x = 512 and reaches from y = 0 to 240: a canvas of 513 x 241.
    QTest::addColumn<QTransform>("transform");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<qint64>("width");
    QTest::addColumn<qint64>("height");
    const double tilt = -1.0 / 512;
    QTest::newRow("in front of the horizon") << QTransform(1, 0, tilt, 0, 1, 0, 0, 0, 1) << true << qint64(513)
                                             << qint64(241);
    // Defined up to scale: weights of about 6e-8 place it just the same.
    const double s = std::ldexp(1.0, -24);
    QTest::newRow("the same scaled by 2^-24") << QTransform(s, 0, s * tilt, 0, s, 0, 0, 0, s) << true << qint64(513)
                                              << qint64(241);
    QTest::newRow("a corner on the horizon") << QTransform(1, 0, -1.0 / 256, 0, 1, 0, 0, 0, 1) << false << qint64(0)
                                             << qint64(0);
    QTest::newRow("every corner behind the eye") << QTransform(-1, 0, 0, 0, -1, 0, 0, 0, -1) << false << qint64(0)
                                                 << qint64(0);
    QTest::newRow("a corner sent to infinity") << QTransform(DBL_MAX, 0, 0, 0, 1, 0, 0, 0, 1) << false << qint64(0)
                                               << qint64(0);
}

void tst_Panorama::canvas_placesAPhotoInFrontOfTheHorizonOnly()
{
    QFETCH(QTransform, transform);
    QFETCH(bool, valid);
    QFETCH(qint64, width);
    QFETCH(qint64, height);
    const TavoStitchingPanorama::Canvas canvas =
        TavoStitchingPanorama::canvas({QSize(200, 120), QSize(256, 120)}, {QTransform(), transform});
    QCOMPARE(canvas.valid, valid);
    if (valid) {
        QCOMPARE(canvas.x0, qint64(0));
        QCOMPARE(canvas.y0, qint64(0));
        QCOMPARE(canvas.width, width);
        QCOMPARE(canvas.height, height);
    }
}

void tst_Panorama::assemble_keepsEachPhotoWhereItIsAlone_data()
{
    QTest::addColumn<int>("blend");
    QTest::newRow("multi-band") << int(TavoStitchingPanorama::MultiBand);
    QTest::newRow("gradient") << int(TavoStitchingPanorama::Gradient);
}

void tst_Panorama::assemble_keepsEachPhotoWhereItIsAlone()
{
    QFETCH(int, blend);
    // Three photos in a row, each by a whole-pixel shift, the third placed
    // first so that the second joins two photos at once.
    const QList<QImage> photos{labelledPhoto(200, 120, 1), labelledPhoto(200, 120, 2), labelledPhoto(200, 120, 3)};
    const QList<QPoint> at{QPoint(300, -5), QPoint(0, 0), QPoint(150, 10)};
    QList<QTransform> toFrame;
    for (const QPoint &p : at) {
        toFrame << QTransform::fromTranslate(p.x(), p.y());
    }
    const QImage canvas = TavoStitchingPanorama::assemble(photos, toFrame, TavoStitchingPanorama::Blend(blend));
    QVERIFY(!canvas.isNull());
    // x from 0 to 500, y from -5 to 130, one more pixel each way.
    QCOMPARE(canvas.size(), QSize(501, 136));
    const QPoint origin(0, -5);

    for (int y = -5; y < 131; ++y) {
        for (int x = 0; x < 501; ++x) {
            QList<int> covering;
            for (int k = 0; k < 3; ++k) {
                if (QRect(at[k], photos[k].size()).contains(x, y)) {
                    covering << k;
                }
            }
            const QRgb pixel = canvas.pixel(QPoint(x, y) - origin);
            if (covering.isEmpty()) {
                if (qAlpha(pixel) != 0) {
                    QFAIL(qPrintable(QStringLiteral("(%1, %2) covered by no photo is not transparent").arg(x).arg(y)));
                }
                continue;
            }
            if (qAlpha(pixel) != 255) {
                QFAIL(qPrintable(QStringLiteral("(%1, %2) covered by a photo is not opaque").arg(x).arg(y)));
            }
            // Away from the others by more than a blend reaches, a photo is itself.
            const int k = covering.first();
            bool alone = covering.size() == 1;
            for (int other = 0; other < 3 && alone; ++other) {
                alone = other == k || !QRect(at[other], photos[other].size()).adjusted(-130, -130, 130, 130).contains(x, y);
            }
            if (alone && pixel != photos[k].pixel(QPoint(x, y) - at[k])) {
                QFAIL(qPrintable(QStringLiteral("(%1, %2) differs from photo %3's own pixel").arg(x).arg(y).arg(k)));
            }
        }
    }
}

void tst_Panorama::assemble_blendsWherePhotosMeet()
{
    QFETCH(int, blend);
    // A dark photo and a light one, the second half over the first: across
    // the overlap the canvas goes from one to the other without a step.
    const QList<QImage> photos{filledPhoto(200, 120, 60), filledPhoto(200, 120, 180)};
    const QList<QTransform> toFrame{QTransform(), QTransform::fromTranslate(100, 0)};
    const QImage canvas = TavoStitchingPanorama::assemble(photos, toFrame, TavoStitchingPanorama::Blend(blend));
    QVERIFY(!canvas.isNull());
    int previous = 0;
    int between = 0;
    for (int x = 0; x < 300; ++x) {
        const int level = qGreen(canvas.pixel(x, 60));
        QVERIFY2(level >= previous, qPrintable(QStringLiteral("falls at x = %1").arg(x)));
        between += level > 60 && level < 180 ? 1 : 0;
        previous = level;
    }
    QCOMPARE(qGreen(canvas.pixel(0, 60)), 60);
    QCOMPARE(qGreen(canvas.pixel(299, 60)), 180);
    QVERIFY2(between >= 10, qPrintable(QString::number(between)));
}

void tst_Panorama::assemble_joinsTallPhotosAsTheirPairBlend()
{
    // Two views of random pixels, 1300 rows tall, the second turned and
    // scaled, which the assembly joins a few hundred rows at a time: the
    // canvas must be the pair blend of the whole (the same box), except where
    // a band's coarsest levels see less of the photos than the whole does.
    const QImage noise = noisePhoto(2000, 1800);
    const QSize size(900, 1300);
    const QTransform aToPhoto = TavoTest::viewPlacement(100, 200, 0, 1, 450, 650);
    const QTransform bToPhoto = TavoTest::viewPlacement(750, 220, 2, 0.95, 450, 650);
    const QImage a = TavoTest::viewOf(noise, aToPhoto, size);
    const QImage b = TavoTest::viewOf(noise, bToPhoto, size);
    const QTransform bToA = bToPhoto * aToPhoto.inverted();
    const QImage assembled =
        TavoStitchingPanorama::assemble({a, b}, {QTransform(), bToA}, TavoStitchingPanorama::MultiBand);
    const QImage pair = TavoStitchingBlender::multiBandBlend(b, a, bToA, nullptr, 0);
    QVERIFY(!assembled.isNull() && !pair.isNull());
    QCOMPARE(assembled.size(), pair.size());

    int largest = 0;
    qint64 differing = 0;
    qint64 outlinePixels = 0;
    for (int y = 0; y < pair.height(); ++y) {
        const auto *got = reinterpret_cast<const QRgb *>(assembled.constScanLine(y));
        const auto *want = reinterpret_cast<const QRgb *>(pair.constScanLine(y));
        for (int x = 0; x < pair.width(); ++x) {
            // Pixels on the turned outline may fall either side of it.
            if (qAlpha(got[x]) != qAlpha(want[x])) {
                ++outlinePixels;
                continue;
            }
            const int difference = std::max({std::abs(qRed(got[x]) - qRed(want[x])),
                                             std::abs(qGreen(got[x]) - qGreen(want[x])),
                                             std::abs(qBlue(got[x]) - qBlue(want[x]))});
            largest = std::max(largest, difference);
            differing += difference > 0 ? 1 : 0;
        }
    }
    QVERIFY2(largest <= 3, qPrintable(QString::number(largest)));
    // The outline is about 2 x 2200 pixels long.
    QVERIFY2(outlinePixels <= 100, qPrintable(QString::number(outlinePixels)));
    QVERIFY2(differing < qint64(pair.width()) * pair.height() / 20, qPrintable(QString::number(differing)));
}

void tst_Panorama::assemble_joinsEveryPhotoUnderTheNext()
{
    QFETCH(int, blend);
    // Two dark photos 500 rows apart, then a light one over the right half of
    // both: what the canvas holds under it lies in rows far apart, which the
    // threads search apart. Over each dark photo the two must be mixed;
    // painted over, as where the canvas holds nothing, it would be light.
    const QList<QImage> photos{filledPhoto(200, 100, 60), filledPhoto(200, 100, 60), filledPhoto(200, 600, 180)};
    const QList<QTransform> toFrame{QTransform(), QTransform::fromTranslate(0, 500), QTransform::fromTranslate(100, 0)};
    const QImage canvas = TavoStitchingPanorama::assemble(photos, toFrame, TavoStitchingPanorama::Blend(blend));
    QVERIFY(!canvas.isNull());
    QCOMPARE(canvas.size(), QSize(301, 601));
    for (const int firstRow : {0, 500}) {
        for (int y = firstRow; y < firstRow + 100; ++y) {
            for (int x = 100; x < 200; ++x) {
                const int level = qGreen(canvas.pixel(x, y));
                if (level <= 60 || level >= 180) {
                    QFAIL(qPrintable(QStringLiteral("(%1, %2) is %3, not a mix of 60 and 180").arg(x).arg(y).arg(level)));
                }
            }
        }
    }
}

void tst_Panorama::assemble_refusesACanvasBeyondTheLimit()
{
    // Two photos of 100 x 100, the second at (300, 300): the box of 401 x 401
    // is just over 8 x their 20,000 pixels.
    const QList<QImage> photos{filledPhoto(100, 100, 90), filledPhoto(100, 100, 90)};
    const QList<QTransform> apart{QTransform(), QTransform::fromTranslate(300, 300)};
    const TavoStitchingPanorama::Canvas canvas = TavoStitchingPanorama::canvas({QSize(100, 100), QSize(100, 100)}, apart);
    QVERIFY(canvas.valid);
    QVERIFY(canvas.width * canvas.height > TavoStitchingPanorama::canvasLimit({QSize(100, 100), QSize(100, 100)}));
    QVERIFY(TavoStitchingPanorama::assemble(photos, apart, TavoStitchingPanorama::MultiBand).isNull());
    // Unless the bound is lifted: the canvas is then made, the photos on it.
    TavoStitchingPanorama::Options unbound = alongSeams(TavoStitchingPanorama::GraphCut);
    unbound.boundCanvas = false;
    const TavoStitchingPanorama::Assembly lifted = TavoStitchingPanorama::assemble(photos, apart, unbound);
    QVERIFY2(!lifted.picture.isNull(), qPrintable(lifted.reason));
    QCOMPARE(lifted.picture.size(), QSize(401, 401));
    QCOMPARE(lifted.picture.pixel(350, 350), qRgb(90, 90, 90));
    QCOMPARE(qAlpha(lifted.picture.pixel(200, 200)), 0);
    // Well inside the limit, the same photos are joined.
    const QList<QTransform> near{QTransform(), QTransform::fromTranslate(150, 150)};
    QVERIFY(!TavoStitchingPanorama::assemble(photos, near, TavoStitchingPanorama::Gradient).isNull());
}

void tst_Panorama::alongSeams_shapesComeOutWholeOrAbsent_data()
{
    QTest::addColumn<bool>("exposureStep");
    QTest::addColumn<QList<int>>("order");
    QTest::newRow("views of life in a row") << false << QList<int>{0, 1, 2, 3};
    QTest::newRow("views of life shuffled") << false << QList<int>{2, 0, 3, 1};
    // The middle view a stop and a half darker, evened out by the gains.
    QTest::newRow("views of seeding shuffled, gains") << true << QList<int>{2, 0, 1};
}

void tst_Panorama::alongSeams_shapesComeOutWholeOrAbsent()
{
    QFETCH(bool, exposureStep);
    QFETCH(QList<int>, order);
    ShapePan pan = shapePan(exposureStep ? TavoTest::exposureStepViews() : TavoTest::panViews());
    const int count = int(pan.set.views.size());
    QList<double> gains(count, 1.0);
    if (exposureStep) {
        gains = TavoStitchingPanorama::exposureGains(pan.set.views, pan.set.toFirst);
        for (int k = 0; k < count; ++k) {
            for (int y = 0; y < pan.set.views[k].height(); ++y) {
                auto *row = reinterpret_cast<QRgb *>(pan.set.views[k].scanLine(y));
                for (int x = 0; x < pan.set.views[k].width(); ++x) {
                    const auto scaled = [&](int c) { return std::clamp(int(std::lround(c * gains[k])), 0, 255); };
                    row[x] = qRgb(scaled(qRed(row[x])), scaled(qGreen(row[x])), scaled(qBlue(row[x])));
                }
            }
        }
        // The views now hold their gains.
        gains = QList<double>(count, 1.0);
    }
    QList<QImage> views;
    QList<QTransform> toFrame;
    for (const int k : order) {
        views << pan.set.views[k];
        toFrame << pan.set.toFirst[k];
    }
    // The straight seams cut them: the fixture shows the fault.
    const QImage straight = TavoStitchingPanorama::assemble(pan.set.views, pan.set.toFirst,
                                                            TavoStitchingPanorama::MultiBand);
    QVERIFY(!straight.isNull());
    QVERIFY(cutShapes(straight, pan, gains).size() >= count);

    const TavoStitchingPanorama::Assembly joined =
        TavoStitchingPanorama::assemble(views, toFrame, alongSeams(TavoStitchingPanorama::GraphCut));
    QVERIFY2(!joined.picture.isNull(), qPrintable(joined.reason));
    QCOMPARE(joined.picture.size(), straight.size());
    QCOMPARE(joined.labels.size(), straight.size());
    QCOMPARE(joined.labels.format(), QImage::Format_Grayscale8);
    const QStringList cut = cutShapes(joined.picture, pan, gains);
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral("; "))));
}

void tst_Panorama::alongSeams_identicalContentComesBackUnchanged_data()
{
    QTest::addColumn<int>("seam");
    QTest::newRow("graph cut") << int(TavoStitchingPanorama::GraphCut);
    QTest::newRow("distance labels") << int(TavoStitchingPanorama::Distance);
}

void tst_Panorama::alongSeams_identicalContentComesBackUnchanged()
{
    QFETCH(int, seam);
    // Crops of one photo by whole-pixel shifts, two rows of two and one
    // over the middle: wherever they meet they agree, and the panorama is
    // the photo, whatever the seams.
    const QImage photo = TavoTest::sampleImage(QStringLiteral("photos/life_by_Aitzol_Berasategi.jpg"));
    const QList<QPoint> at{QPoint(0, 0), QPoint(330, 12), QPoint(8, 250), QPoint(340, 240), QPoint(170, 130)};
    QList<QImage> crops;
    QList<QTransform> toFrame;
    for (const QPoint &p : at) {
        crops << photo.copy(QRect(QPoint(500, 400) + p, QSize(480, 360)));
        toFrame << QTransform::fromTranslate(p.x(), p.y());
    }
    const TavoStitchingPanorama::Assembly joined =
        TavoStitchingPanorama::assemble(crops, toFrame, alongSeams(Seam(seam)));
    QVERIFY2(!joined.picture.isNull(), qPrintable(joined.reason));
    // x up to 340 + 480, y up to 250 + 360, one more pixel each way.
    QCOMPARE(joined.picture.size(), QSize(821, 611));
    for (int y = 0; y < joined.picture.height(); ++y) {
        for (int x = 0; x < joined.picture.width(); ++x) {
            bool covered = false;
            for (const QPoint &p : at) {
                covered = covered || QRect(p, QSize(480, 360)).contains(x, y);
            }
            const QRgb want = covered ? photo.pixel(500 + x, 400 + y) : 0u;
            if (joined.picture.pixel(x, y) != want) {
                QFAIL(qPrintable(QStringLiteral("(%1, %2): %3 instead of %4")
                                     .arg(x).arg(y).arg(joined.picture.pixel(x, y), 8, 16).arg(want, 8, 16)));
            }
        }
    }
}

void tst_Panorama::alongSeams_samePictureInAnyOrder()
{
    const ShapePan pan = shapePan(TavoTest::gridViews());
    const TavoStitchingPanorama::Assembly given =
        TavoStitchingPanorama::assemble(pan.set.views, pan.set.toFirst, alongSeams(TavoStitchingPanorama::GraphCut));
    QVERIFY2(!given.picture.isNull(), qPrintable(given.reason));
    for (const QList<int> &order : {QList<int>{3, 2, 1, 0}, QList<int>{1, 3, 0, 2}}) {
        QList<QImage> views;
        QList<QTransform> toFrame;
        for (const int k : order) {
            views << pan.set.views[k];
            toFrame << pan.set.toFirst[k];
        }
        const TavoStitchingPanorama::Assembly other =
            TavoStitchingPanorama::assemble(views, toFrame, alongSeams(TavoStitchingPanorama::GraphCut));
        QVERIFY(TavoTest::sameBytes(other.picture, given.picture));
        QVERIFY(TavoTest::sameBytes(other.labels, permutedLabels(given.labels, order)));
        // Joined along the labels found, the photos give the picture again.
        const TavoStitchingPanorama::Assembly loaded =
            TavoStitchingPanorama::assemble(views, toFrame, alongSeams(TavoStitchingPanorama::Straight, other.labels));
        QVERIFY(TavoTest::sameBytes(loaded.picture, given.picture));
        QVERIFY(TavoTest::sameBytes(loaded.labels, other.labels));
    }
}

void tst_Panorama::alongSeams_givenLabelsAreJoinedAlong()
{
    // Two different photos on one rectangle and a wavy seam between them,
    // every canvas pixel labelled (the canvas's last row and column too,
    // which neither covers): the panorama must be the blend of the two
    // along that seam, either photo joined first.
    const QImage a = TavoTest::randomImage(300, 200, 31, true);
    const QImage b = TavoTest::sampleImage(QStringLiteral("photos/life_by_Aitzol_Berasategi.jpg")).copy(700, 600, 300, 200);
    QImage labels(301, 201, QImage::Format_Grayscale8);
    for (int y = 0; y < labels.height(); ++y) {
        for (int x = 0; x < labels.width(); ++x) {
            labels.scanLine(y)[x] = x > 150 + 40 * std::sin(y / 15.0) ? 1 : 0;
        }
    }
    const TavoStitchingPanorama::Assembly joined =
        TavoStitchingPanorama::assemble({a, b}, {QTransform(), QTransform()}, alongSeams(TavoStitchingPanorama::GraphCut, labels));
    QVERIFY2(!joined.picture.isNull(), qPrintable(joined.reason));
    QVERIFY(TavoTest::sameBytes(joined.labels, labels));
    const auto onCanvas = [](const QImage &photo) {
        QImage canvas(301, 201, QImage::Format_ARGB32);
        canvas.fill(0);
        for (int y = 0; y < photo.height(); ++y) {
            std::memcpy(canvas.scanLine(y), photo.constScanLine(y), std::size_t(photo.width()) * 4);
        }
        return canvas;
    };
    const auto maskOf = [&](int k) {
        QImage mask(labels.size(), QImage::Format_Grayscale8);
        for (int y = 0; y < labels.height(); ++y) {
            for (int x = 0; x < labels.width(); ++x) {
                mask.scanLine(y)[x] = labels.constScanLine(y)[x] == k ? 255 : 0;
            }
        }
        return mask;
    };
    const QImage bJoined = TavoStitchingBlender::maskedMultiBandBlend(onCanvas(b), onCanvas(a), maskOf(1));
    const QImage aJoined = TavoStitchingBlender::maskedMultiBandBlend(onCanvas(a), onCanvas(b), maskOf(0));
    QVERIFY(TavoTest::sameBytes(joined.picture, bJoined) || TavoTest::sameBytes(joined.picture, aJoined));
}

void tst_Panorama::alongSeams_earlierPhotoStaysOutOfLaterSeams()
{
    // Three crops of one photo, the first (joined first: it lies highest)
    // with a disc that neither other shows, right on the seam between the
    // other two, in the part of the canvas that the labels give those two.
    // Joined before them, it covers their seam; yet no trace of the disc
    // may reach the picture.
    const QImage photo = TavoTest::sampleImage(QStringLiteral("photos/life_by_Aitzol_Berasategi.jpg"));
    const QRect area(600, 500, 300, 600);
    QImage first = photo.copy(area);
    const QPoint centre(150, 449);
    for (int y = 0; y < first.height(); ++y) {
        for (int x = 0; x < first.width(); ++x) {
            if (std::hypot(x - centre.x(), y - centre.y()) <= 30) {
                first.setPixel(x, y, qRgb(250, 20 + (x * 7 + y * 3) % 60, 240));
            }
        }
    }
    const QImage left = photo.copy(area.left(), area.top() + 1, 200, 599);
    const QImage right = photo.copy(area.left() + 100, area.top() + 1, 200, 599);
    const QList<QTransform> toFrame{QTransform(), QTransform::fromTranslate(0, 1), QTransform::fromTranslate(100, 1)};
    QImage labels(301, 601, QImage::Format_Grayscale8);
    for (int y = 0; y < labels.height(); ++y) {
        for (int x = 0; x < labels.width(); ++x) {
            labels.scanLine(y)[x] = x >= 300 || y >= 600 ? 255 : y < 100 ? 0 : x < 150 ? 1 : 2;
        }
    }
    const TavoStitchingPanorama::Assembly joined = TavoStitchingPanorama::assemble(
        {first, left, right}, toFrame, alongSeams(TavoStitchingPanorama::Straight, labels));
    QVERIFY2(!joined.picture.isNull(), qPrintable(joined.reason));
    int largest = 0;
    for (int y = centre.y() - 40; y <= centre.y() + 40; ++y) {
        for (int x = centre.x() - 40; x <= centre.x() + 40; ++x) {
            const QRgb got = joined.picture.pixel(x, y);
            const QRgb want = photo.pixel(area.left() + x, area.top() + y);
            largest = std::max({largest, std::abs(qRed(got) - qRed(want)), std::abs(qGreen(got) - qGreen(want)),
                                std::abs(qBlue(got) - qBlue(want))});
        }
    }
    QVERIFY2(largest <= 6, qPrintable(QString::number(largest)));
}

void tst_Panorama::alongSeams_labelsOfAPart()
{
    // Two photos on one rectangle, the canvas a row and a column larger:
    // the coverage is 255 on the photos' 300 x 200 pixels and 0 beyond.
    const QImage a = TavoTest::randomImage(300, 200, 31, true);
    const QImage b = TavoTest::sampleImage(QStringLiteral("photos/life_by_Aitzol_Berasategi.jpg")).copy(700, 600, 300, 200);
    QImage whole(301, 201, QImage::Format_Grayscale8);
    for (int y = 0; y < whole.height(); ++y) {
        for (int x = 0; x < whole.width(); ++x) {
            whole.scanLine(y)[x] = x == 300 || y == 200 ? 255 : x > 150 + 40 * std::sin(y / 15.0) ? 1 : 0;
        }
    }
    const QList<QTransform> toFrame{QTransform(), QTransform()};
    const TavoStitchingPanorama::Assembly given =
        TavoStitchingPanorama::assemble({a, b}, toFrame, alongSeams(TavoStitchingPanorama::GraphCut, whole));
    QVERIFY2(!given.picture.isNull(), qPrintable(given.reason));
    const auto ofPart = [&](const QRect &part, const QRect &answer, QImage &seen) {
        TavoStitchingPanorama::Options options = alongSeams(TavoStitchingPanorama::GraphCut, whole.copy(part));
        options.labelsPart = [answer, &seen](const QImage &coverage) {
            seen = coverage;
            return answer;
        };
        return TavoStitchingPanorama::assemble({a, b}, toFrame, options);
    };
    QImage coverage;
    const QRect covered(0, 0, 300, 200);
    // The part holds every pixel a photo shows: the join is the whole map's.
    const TavoStitchingPanorama::Assembly part = ofPart(covered, covered, coverage);
    QVERIFY2(!part.picture.isNull(), qPrintable(part.reason));
    QCOMPARE(coverage.format(), QImage::Format_Alpha8);
    QCOMPARE(coverage.size(), whole.size());
    for (int y = 0; y < coverage.height(); ++y) {
        for (int x = 0; x < coverage.width(); ++x) {
            QCOMPARE(int(coverage.constScanLine(y)[x]), covered.contains(x, y) ? 255 : 0);
        }
    }
    QCOMPARE(part.labels.size(), whole.size());
    for (int y = 0; y < whole.height(); ++y) {
        QVERIFY(std::memcmp(part.labels.constScanLine(y), whole.constScanLine(y), std::size_t(whole.width())) == 0);
    }
    QVERIFY(TavoTest::sameBytes(part.picture, given.picture));
    // A smaller part: beyond it the labels that the seam finder finds.
    const QRect inner(60, 40, 200, 120);
    const TavoStitchingPanorama::Assembly found =
        TavoStitchingPanorama::assemble({a, b}, toFrame, alongSeams(TavoStitchingPanorama::GraphCut));
    const TavoStitchingPanorama::Assembly smaller = ofPart(inner, inner, coverage);
    QVERIFY2(!smaller.picture.isNull(), qPrintable(smaller.reason));
    for (int y = 0; y < whole.height(); ++y) {
        for (int x = 0; x < whole.width(); ++x) {
            const QImage &from = inner.contains(x, y) ? whole : found.labels;
            QCOMPARE(int(smaller.labels.constScanLine(y)[x]), int(from.constScanLine(y)[x]));
        }
    }
    // A part of another size than the labels is refused.
    const TavoStitchingPanorama::Assembly refused = ofPart(covered, whole.rect(), coverage);
    QVERIFY(refused.picture.isNull());
    QCOMPARE(refused.reason, QStringLiteral("the label map is 300 x 200, the part of the picture it is for 301 x 201"));
}

void tst_Panorama::alongSeams_refusesBadLabelMaps_data()
{
    QTest::addColumn<QImage>("labels");
    QTest::addColumn<QString>("reason");
    QImage fine(301, 201, QImage::Format_Grayscale8);
    fine.fill(1);
    QTest::newRow("too narrow") << fine.copy(0, 0, 300, 201) << QStringLiteral("the label map is 300 x 201, the picture 301 x 201");
    QImage naming = fine.copy();
    naming.scanLine(150)[77] = 2;
    naming.scanLine(190)[7] = 9;
    QTest::newRow("a photo that is not there")
        << naming << QStringLiteral("the label map names photo 2 at pixel (77, 150), but the photos are 0 to 1");
    QTest::newRow("colours") << fine.convertToFormat(QImage::Format_RGB32)
                             << QStringLiteral("the label map is not 8-bit grey (Format_Grayscale8)");
}

void tst_Panorama::alongSeams_refusesBadLabelMaps()
{
    QFETCH(QImage, labels);
    QFETCH(QString, reason);
    const QImage a = TavoTest::randomImage(300, 200, 31, true);
    const TavoStitchingPanorama::Assembly refused =
        TavoStitchingPanorama::assemble({a, a}, {QTransform(), QTransform()}, alongSeams(TavoStitchingPanorama::GraphCut, labels));
    QVERIFY(refused.picture.isNull());
    QVERIFY(refused.labels.isNull());
    QCOMPARE(refused.reason, reason);
}

void tst_Panorama::exposureGains_evenOutEveryOverlap()
{
    // Uniform photos at 80, 120 and 100 in a row: the gains must make every
    // overlapping pair equal (up to the settling tolerance), and stay near 1
    // together (the model pulls each towards 1).
    const QList<QImage> photos{filledPhoto(200, 100, 80), filledPhoto(200, 100, 120), filledPhoto(200, 100, 100)};
    const QList<QTransform> toFrame{QTransform(), QTransform::fromTranslate(120, 5), QTransform::fromTranslate(240, -5)};
    const QList<double> gains = TavoStitchingPanorama::exposureGains(photos, toFrame);
    QCOMPARE(gains.size(), 3);
    QVERIFY2(std::abs(gains[0] * 80 - gains[1] * 120) < 0.05, qPrintable(QString::number(gains[0] * 80 - gains[1] * 120)));
    QVERIFY(std::abs(gains[1] * 120 - gains[2] * 100) < 0.05);
    QVERIFY(gains[0] > 1 && gains[1] < 1);
    const double mean = (gains[0] + gains[1] + gains[2]) / 3;
    QVERIFY2(mean > 0.8 && mean < 1.25, qPrintable(QString::number(mean)));
}

void tst_Panorama::exposureGains_photoOverlappingNoneKeepsOne()
{
    const QList<QImage> photos{filledPhoto(100, 100, 80), filledPhoto(100, 100, 160), filledPhoto(100, 100, 30)};
    const QList<QTransform> toFrame{QTransform(), QTransform::fromTranslate(50, 0), QTransform::fromTranslate(1000, 0)};
    const QList<double> gains = TavoStitchingPanorama::exposureGains(photos, toFrame);
    QCOMPARE(gains.size(), 3);
    QCOMPARE(gains[2], 1.0);
    QVERIFY(std::abs(gains[0] * 80 - gains[1] * 160) < 0.05);
    // Lists that do not match: all 1.
    QCOMPARE(TavoStitchingPanorama::exposureGains(photos, {QTransform()}), (QList<double>{1, 1, 1}));
}

void tst_Panorama::exposureGains_samplesOnlyWhereThePhotosMeet()
{
    // The first photo stretched 1e20 times across: of its columns only the
    // first (level 40) lies on the second photo (level 120); the others
    // (level 200) land beyond 2^63 pixels, where rounding to a column is
    // unspecified.
    QImage stepped = filledPhoto(100, 100, 200);
    for (int y = 0; y < 100; ++y) {
        stepped.setPixel(0, y, qRgb(40, 40, 40));
    }
    const QList<double> gains = TavoStitchingPanorama::exposureGains(
        {stepped, filledPhoto(100, 100, 120)}, {QTransform::fromScale(1e20, 1), QTransform()});
    QCOMPARE(gains.size(), 2);
    QVERIFY2(std::abs(gains[0] * 40 - gains[1] * 120) < 0.5,
             qPrintable(QStringLiteral("%1 %2").arg(gains[0]).arg(gains[1])));
}

void tst_Panorama::exposureChannelGains_evenOutEachChannel()
{
    // Three uniform photos in a row whose channels differ each its own way:
    // every overlapping pair must agree channel by channel.
    const auto coloured = [](int red, int green, int blue) {
        QImage image(200, 100, QImage::Format_ARGB32);
        image.fill(qRgb(red, green, blue));
        return image;
    };
    const QList<QImage> photos{coloured(80, 120, 100), coloured(100, 110, 60), coloured(90, 140, 90)};
    const QList<QTransform> toFrame{QTransform(), QTransform::fromTranslate(120, 5), QTransform::fromTranslate(240, -5)};
    const QList<TavoStitchingPanorama::ChannelGains> gains = TavoStitchingPanorama::exposureChannelGains(photos, toFrame);
    QCOMPARE(gains.size(), 3);
    const auto level = [&](int k, int channel) {
        const QRgb c = photos[k].pixel(0, 0);
        const double values[3] = {double(qRed(c)) * gains[k].red, double(qGreen(c)) * gains[k].green,
                                  double(qBlue(c)) * gains[k].blue};
        return values[channel];
    };
    for (int channel = 0; channel < 3; ++channel) {
        for (int k = 0; k < 2; ++k) {
            QVERIFY2(std::abs(level(k, channel) - level(k + 1, channel)) < 0.05,
                     qPrintable(QStringLiteral("channel %1, photos %2 and %3: %4 and %5")
                                    .arg(channel).arg(k).arg(k + 1).arg(level(k, channel)).arg(level(k + 1, channel))));
        }
    }
    // The red gains are those of exposureGains on the photos' reds alone.
    QList<QImage> reds;
    for (const QImage &photo : photos) {
        const QRgb c = photo.pixel(0, 0);
        reds << filledPhoto(200, 100, qRed(c));
    }
    const QList<double> redGains = TavoStitchingPanorama::exposureGains(reds, toFrame);
    for (int k = 0; k < 3; ++k) {
        QCOMPARE(gains[k].red, redGains[k]);
    }
    QCOMPARE(TavoStitchingPanorama::exposureChannelGains(photos, {QTransform()}).size(), 3);
    QCOMPARE(TavoStitchingPanorama::exposureChannelGains(photos, {QTransform()})[1].green, 1.0);

    // Both kinds from one measurement: the same bits as each alone.
    const TavoStitchingPanorama::Gains both = TavoStitchingPanorama::exposureBothGains(photos, toFrame);
    QCOMPARE(both.exposure, TavoStitchingPanorama::exposureGains(photos, toFrame));
    QCOMPARE(both.channels.size(), 3);
    for (int k = 0; k < 3; ++k) {
        QCOMPARE(both.channels[k].red, gains[k].red);
        QCOMPARE(both.channels[k].green, gains[k].green);
        QCOMPARE(both.channels[k].blue, gains[k].blue);
    }
    const TavoStitchingPanorama::Gains none = TavoStitchingPanorama::exposureBothGains(photos, {QTransform()});
    QCOMPARE(none.exposure, (QList<double>{1, 1, 1}));
    QCOMPARE(none.channels.size(), 3);
    QCOMPARE(none.channels[1].green, 1.0);
}

void tst_Panorama::exposureChannelGains_removeAWhiteBalanceStep()
{
    // The pan of four views of one photo, the third's red 1.1 times: with one
    // gain per view its part of the panorama stays too red, with a gain per
    // channel every view's part has the same balance of red to green.
    const TavoTest::ViewSet set = TavoTest::panViews();
    const QImage photo = TavoTest::sampleImage(set.photo);
    QList<QImage> views;
    QList<QTransform> toFirst;
    for (int k = 0; k < 4; ++k) {
        views << TavoTest::viewOf(photo, set.toPhoto[k], set.size);
        toFirst << set.between(k, 0);
    }
    for (int y = 0; y < views[2].height(); ++y) {
        auto *row = reinterpret_cast<QRgb *>(views[2].scanLine(y));
        for (int x = 0; x < views[2].width(); ++x) {
            row[x] = qRgb(std::min(255, int(std::lround(qRed(row[x]) * 1.1))), qGreen(row[x]), qBlue(row[x]));
        }
    }
    QList<QSize> sizes(4, set.size);
    const TavoStitchingPanorama::Canvas canvas = TavoStitchingPanorama::canvas(sizes, toFirst);
    const QTransform pictureToPhoto = QTransform::fromTranslate(canvas.x0, canvas.y0) * set.toPhoto[0];
    // For each view, where the picture shows it after its gains: how much
    // redder than green it is against the photo itself there.
    const auto balance = [&](const QList<std::array<double, 3>> &gains) {
        QList<QImage> evened = views;
        for (int k = 0; k < 4; ++k) {
            for (int y = 0; y < evened[k].height(); ++y) {
                auto *row = reinterpret_cast<QRgb *>(evened[k].scanLine(y));
                for (int x = 0; x < evened[k].width(); ++x) {
                    const auto scaled = [&](int c, double gain) { return std::clamp(int(std::lround(c * gain)), 0, 255); };
                    row[x] = qRgb(scaled(qRed(row[x]), gains[k][0]), scaled(qGreen(row[x]), gains[k][1]),
                                  scaled(qBlue(row[x]), gains[k][2]));
                }
            }
        }
        const TavoStitchingPanorama::Assembly joined =
            TavoStitchingPanorama::assemble(evened, toFirst, alongSeams(TavoStitchingPanorama::GraphCut));
        QList<double> redder;
        for (int k = 0; k < 4; ++k) {
            double red = 0, green = 0, photoRed = 0, photoGreen = 0;
            for (int y = 0; y < joined.picture.height(); ++y) {
                for (int x = 0; x < joined.picture.width(); ++x) {
                    if (joined.labels.constScanLine(y)[x] != k) {
                        continue;
                    }
                    const QRgb seen = joined.picture.pixel(x, y);
                    const QPointF at = pictureToPhoto.map(QPointF(x, y));
                    const QRgb truth = photo.pixel(int(std::lround(at.x())), int(std::lround(at.y())));
                    red += qRed(seen);
                    green += qGreen(seen);
                    photoRed += qRed(truth);
                    photoGreen += qGreen(truth);
                }
            }
            redder << (red / photoRed) / (green / photoGreen);
        }
        return redder;
    };
    QList<std::array<double, 3>> single;
    for (const double gain : TavoStitchingPanorama::exposureGains(views, toFirst)) {
        single.append({gain, gain, gain});
    }
    QList<std::array<double, 3>> perChannel;
    for (const TavoStitchingPanorama::ChannelGains &gain : TavoStitchingPanorama::exposureChannelGains(views, toFirst)) {
        perChannel.append({gain.red, gain.green, gain.blue});
    }
    const QList<double> withOne = balance(single);
    const QList<double> withChannels = balance(perChannel);
    QVERIFY2(withOne[2] / withOne[1] > 1.04, qPrintable(QString::number(withOne[2] / withOne[1])));
    for (int k = 0; k < 4; ++k) {
        QVERIFY2(std::abs(withChannels[k] / withChannels[1] - 1) < 0.01,
                 qPrintable(QStringLiteral("view %1: %2").arg(k).arg(withChannels[k] / withChannels[1])));
    }
}

void tst_Panorama::applyExposureGain_roundsClampsAndKeepsAlpha_data()
{
    QTest::addColumn<QImage::Format>("format");
    QTest::addColumn<int>("height");
    QTest::newRow("ARGB32, one row") << QImage::Format_ARGB32 << 1;
    // Tall enough to be shared among the work team.
    QTest::newRow("ARGB32, 900 rows") << QImage::Format_ARGB32 << 900;
    QTest::newRow("RGBA8888 is converted") << QImage::Format_RGBA8888 << 3;
}

void tst_Panorama::applyExposureGain_roundsClampsAndKeepsAlpha()
{
    // By hand, gain 1.5: 3 -> 4.5 -> 5 (half away from zero), 100 -> 150,
    // 171 -> 256.5 -> 255, 0 stays 0; alpha is not scaled.
    QFETCH(QImage::Format, format);
    QFETCH(int, height);
    QImage photo(64, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < 64; ++x) {
            photo.setPixel(x, y, x % 2 ? qRgba(3, 100, 171, 77) : qRgba(0, 171, 3, 255));
        }
    }
    photo = photo.convertToFormat(format);
    TavoStitchingPanorama::applyExposureGain(photo, 1.5);
    QCOMPARE(photo.format(), QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < 64; ++x) {
            QCOMPARE(photo.pixel(x, y), x % 2 ? qRgba(5, 150, 255, 77) : qRgba(0, 255, 5, 255));
        }
    }
    QImage none;
    TavoStitchingPanorama::applyExposureGain(none, 2);
    QVERIFY(none.isNull());
}

QTEST_MAIN(tst_Panorama)
#include "tst_panorama.moc"
