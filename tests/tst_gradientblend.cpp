/*
 * Checks the gradient blend of a transformed source image over a reference image against
 * expectations computed independently here. The overlap of the two outlines is cut into a fan of
 * triangles around the mean of its corners, each corner gets a weight by the border it lies on,
 * and the interpolated weight mixes one source and one reference sample. Pixels outside the
 * overlap must equal a plain painting of both images. Further cases cover the line helpers, other
 * image formats, failures with their device allocations, and thread counts. cleanup() resets the
 * injected device faults after every row, so rows do not influence each other.
 */
#include "tavotestpainting.h"
#include "tavotestutil.h"

#include <tavostitchingblend.h>
#include <tavostitchingblender.h>

#include <QPainter>
#include <QPolygonF>
#include <QTest>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using TavoTest::plainPainting;
using TavoTest::rotation;
using TavoTest::sameBytes;
using TavoTest::uniformImage;

// It fails every ordered comparison, which is what clampedWeight() relies on to turn it into 0.
const double notANumber = std::numeric_limits<double>::quiet_NaN();

QImage blend(const QImage &src, const QImage &ref, const QTransform &transform, double centerWeight)
{
    // The weight is narrowed to float here while the expectations keep the double. 0.3 becomes
    // about 0.300000012, which moves a field by about 0.000003 at most.
    return TavoStitchingBlender::gradientBlend(src, ref, transform, nullptr, float(centerWeight));
}

QTransform projective()
{
    // Qt takes the matrix for row vectors, so the third column is the projective one: w = 0.0002 x
    // + 0.0001 y + 1. The origin goes to (12.5, -7.25), so the canvas has to reach above the
    // reference.
    return QTransform(0.95, 0.05, 0.0002, -0.04, 1.02, 0.0001, 12.5, -7.25, 1.0);
}

QPolygonF outline(QSize size, const QTransform &transform)
{
    // The corners use the full width and height, not the last pixel's index: an image 100 pixels
    // wide spans 0 to 100. The polygon is left open, with four points.
    return QPolygonF({transform.map(QPointF(0, 0)), transform.map(QPointF(size.width(), 0)),
                      transform.map(QPointF(size.width(), size.height())), transform.map(QPointF(0, size.height()))});
}

// Top-left, top-right, bottom-right, bottom-left.
QPolygonF rectangleCorners(double left, double top, double right, double bottom)
{
    return QPolygonF({QPointF(left, top), QPointF(right, top), QPointF(right, bottom), QPointF(left, bottom)});
}

// Frame position of the canvas's top-left pixel: the reference starts at the
// origin, so only the source can reach further up or left.
QPoint canvasOrigin(QSize source, const QTransform &transform)
{
    // Rounding goes down, away from the reference: a source shifted by (-10.7, -5.7) gives (-11,
    // -6). A source that lies wholly to the lower right gives (0, 0).
    const QRectF box = outline(source, transform).boundingRect();
    return QPoint(int(std::floor(std::min(0.0, box.left()))), int(std::floor(std::min(0.0, box.top()))));
}

double cross(QPointF a, QPointF b)
{
    // This is twice the signed area of the triangle spanned by a and b. The callers only use
    // ratios of two such values, so neither the factor nor the orientation matters.
    return a.x() * b.y() - a.y() * b.x();
}

double clampedWeight(double raw)
{
    // The test is negated so that NaN, for which raw > 0.0 is false, also ends at 0 and gives the
    // reference.
    if (!(raw > 0.0)) {
        return 0.0;
    }
    return raw > 1.0 ? 1.0 : raw;
}

// The source weight of fan triangle (v, u, m) at p, interpolated from its
// barycentric coordinates, which come from signed areas here.
double barycentricWeight(QPointF v, QPointF u, QPointF m, double wV, double wU, double cw, QPointF p)
{
    // The area must not be 0. At p = v the first ratio is 1 and the second 0, which gives wV; at p
    // = m both are 0, which leaves the whole share to cw.
    const double area = cross(u - v, m - v);
    const double lambdaV = cross(u - p, m - p) / area;
    const double lambdaU = cross(m - p, v - p) / area;
    // The clamp comes after the interpolation. With cw = 2 and a corner weight of 0 the raw value
    // reaches 1 halfway to the centre and stays clamped from there on; clamping cw first would
    // give 0.5 at that point.
    return clampedWeight(lambdaV * wV + lambdaU * wU + (1.0 - lambdaV - lambdaU) * cw);
}

QPointF vertexMean(const QPolygonF &corners)
{
    // This averages the corners and is not the centre of area; the two differ for most polygons
    // with unequal sides. The overlap (24, 10) to (64, 40) gives (44, 25). The polygon must not be
    // empty, nor repeat its first point at the end.
    QPointF sum;
    for (const QPointF &corner : corners) {
        sum += corner;
    }
    return sum / double(corners.size());
}

// The weight at p of the fan over a convex overlap, whichever triangle
// holds p: neighbouring triangles agree on their shared side.
bool fanWeight(const QPolygonF &corners, const QList<double> &weights, double cw, QPointF p, double &weight)
{
    const QPointF m = vertexMean(corners);
    const int n = int(corners.size());
    for (int k = 0; k < n; ++k) {
        const QPointF v = corners[k];
        const QPointF u = corners[(k + 1) % n];
        const double area = cross(u - v, m - v);
        // A triangle without area would divide by 0 below, and it has no interior to weigh.
        if (area == 0.0) {
            continue;
        }
        const double lambdaV = cross(u - p, m - p) / area;
        const double lambdaU = cross(m - p, v - p) / area;
        // The small tolerance keeps a point on a shared side from being refused by both neighbours
        // through rounding.
        if (lambdaV >= -1e-12 && lambdaU >= -1e-12 && 1.0 - lambdaV - lambdaU >= -1e-12) {
            weight = barycentricWeight(v, u, m, weights[k], weights[(k + 1) % n], cw, p);
            return true;
        }
    }
    // weight is left untouched here, so the caller has to check the result before using it.
    return false;
}

// Empty when got is r and s mixed at weight w and truncated, field by field.
// The expectation is the plain (1 - w) r + w s, and the truncation may fall
// either way where that lies within rounding of a whole number; equal fields
// must come back as they are.
QString mixMismatch(QRgb got, QRgb r, QRgb s, double w)
{
    // The four 8-bit fields are treated alike, so alpha is mixed and checked like the colours.
    for (int shift = 0; shift < 32; shift += 8) {
        const int field = int((got >> shift) & 0xff);
        const int rf = int((r >> shift) & 0xff);
        const int sf = int((s >> shift) & 0xff);
        const double exact = (1.0 - w) * rf + w * sf;
        // An exact value of 127.5 gives 127 for both bounds, so only 127 passes. An exact 64.0
        // gives 63 and 64, since rounding in the blend may fall just below the whole number.
        const int low = std::clamp(int(std::floor(exact - 1e-6)), 0, 255);
        const int high = std::clamp(int(std::floor(exact + 1e-6)), 0, 255);
        // Two equal fields get no tolerance: 200 mixed with 200 must give 200, although the plain
        // formula could land just below and be truncated to 199.
        const bool ok = rf == sf ? field == rf : field >= low && field <= high;
        if (!ok) {
            return QStringLiteral("field at bit %1 is %2; %3 and %4 at weight %5 give %6")
                .arg(shift)
                .arg(field)
                .arg(rf)
                .arg(sf)
                .arg(w, 0, 'g', 17)
                .arg(exact, 0, 'g', 17);
        }
    }
    return QString();
}

int roundHalfUp(double value)
{
    // Halves go up for negative values too: -2.5 gives -2, where std::round() would give -3.
    return int(std::floor(value + 0.5));
}

QRgb clampedPixel(const QImage &image, int x, int y)
{
    // A sample position past an edge takes the nearest edge pixel: x = 64 in an image 64 wide
    // reads column 63.
    return image.pixel(std::clamp(x, 0, image.width() - 1), std::clamp(y, 0, image.height() - 1));
}

// The blend computed from its definition, pixel by pixel: which canvas pixels
// the fan triangles claim (later triangles win), the weight each gets and the
// two samples it mixes. Qt's polygon operations give the geometry; the
// weights come from barycentric coordinates.
struct PlainBlend {
    // Frame coordinates of canvas pixel (0, 0). Adding it to a canvas position gives the frame
    // position, as the comparing case does.
    QPoint origin;
    QSize size;
    // The corners of the overlap as an open polygon. weights runs parallel to it, and triangle k
    // uses corners k and k + 1, wrapping round at the end.
    QPolygonF corners;
    QList<double> weights;
    QPointF centre;
    std::vector<int> owner; // triangle per canvas pixel, -1 for none

    // The outlines have to overlap: with an empty intersection there would be no corner to remove
    // and no centre. The transform has to be invertible as well.
    PlainBlend(QSize source, QSize reference, const QTransform &transform, double cw)
    {
        const QPolygonF referenceOutline = rectangleCorners(0, 0, reference.width(), reference.height());
        origin = canvasOrigin(source, transform);
        const QRectF box = outline(source, transform).united(referenceOutline).boundingRect();
        // The canvas is one pixel larger than the rounded extent: two images 100 pixels wide under
        // the identity give ceil(100) - 0 + 1 = 101 columns.
        size = QSize(int(std::ceil(box.right())) - origin.x() + 1, int(std::ceil(box.bottom())) - origin.y() + 1);
        corners = outline(source, transform).intersected(referenceOutline);
        // The intersection comes back closed, with its first point repeated. Left in, that point
        // would pull the mean towards itself and add a triangle without area.
        corners.removeLast();
        centre = vertexMean(corners);
        const QTransform inverse = transform.inverted();
        // A corner has to be at least 0.01 away from each border to count as inside, so one that
        // rounding has moved slightly off a border is still treated as lying on it.
        auto inside = [](QPointF p, QSize s) {
            return p.x() >= 0.01 && p.x() <= s.width() - 0.01 && p.y() >= 0.01 && p.y() <= s.height() - 0.01;
        };
        for (const QPointF &corner : std::as_const(corners)) {
            // Take two 64 x 40 images with a shift of (24, 10). Corner (64, 40) maps back to (40,
            // 30), inside the source, and gets 1. Corner (24, 10) is the source's own corner,
            // inside the reference, and gets 0. Corner (64, 10) maps to (40, 0), on a border of
            // both, and gets cw.
            weights << (inside(inverse.map(corner), source) ? 1.0 : inside(corner, reference) ? 0.0 : cw);
        }
        // One factor is widened first, so the product is computed as std::size_t and not as int.
        owner.assign(std::size_t(size.width()) * size.height(), -1);
        const int n = int(corners.size());
        for (int k = 0; k < n; ++k) {
            const QPolygonF triangle({corners[k], corners[(k + 1) % n], centre});
            const QRect pixels = triangle.boundingRect().toAlignedRect();
            // QRect::bottom() and right() are one less than the far edge, so a box from 0 to 60
            // ends at 59. The + 1 lets row and column 60 be tested as well.
            for (int y = pixels.top(); y <= pixels.bottom() + 1; ++y) {
                for (int x = pixels.left(); x <= pixels.right() + 1; ++x) {
                    const QPoint at(x - origin.x(), y - origin.y());
                    // The aligned box may reach past the canvas, so the position is checked before
                    // it is used as an index.
                    if (at.x() >= 0 && at.y() >= 0 && at.x() < size.width() && at.y() < size.height()
                        && triangle.containsPoint(QPointF(x, y), Qt::OddEvenFill)) {
                        owner[std::size_t(at.y()) * size.width() + at.x()] = k;
                    }
                }
            }
        }
    }

    // k has to be a triangle index taken from owner, not the -1 of an unclaimed pixel.
    double weightAt(int k, QPointF p, double cw) const
    {
        const int n = int(corners.size());
        return barycentricWeight(corners[k], corners[(k + 1) % n], centre, weights[k], weights[(k + 1) % n], cw, p);
    }
};

QImage lifePairA()
{
    return TavoTest::sampleImage(QStringLiteral("life-pair/A.png"));
}

QImage lifePairB()
{
    return TavoTest::sampleImage(QStringLiteral("life-pair/B.png"));
}

QTransform lifePairTransform()
{
    return TavoTest::sampleHomography(QStringLiteral("life-pair/H_A_to_B.txt"));
}

} // namespace

class tst_GradientBlend : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void calcLineParam_examples_data();
    void calcLineParam_examples();
    void calcDistanceToLine_examples_data();
    void calcDistanceToLine_examples();

    void identity_mixesWithCenterWeight_data();
    void identity_mixesWithCenterWeight();
    void translation_weightsAcrossOverlap_data();
    void translation_weightsAcrossOverlap();
    void blend_matchesPlainReference_data();
    void blend_matchesPlainReference();
    void opaqueImages_giveOpaqueOverlap_data();
    void opaqueImages_giveOpaqueOverlap();
    void identicalContent_comesBackByteForByte_data();
    void identicalContent_comesBackByteForByte();
    void otherFormats_areConverted_data();
    void otherFormats_areConverted();

    void failure_givesNullAndLeavesNothing_data();
    void failure_givesNullAndLeavesNothing();
    void failure_allocationSweep();

    void threads_resultIndependentOfTeamSize();
};

void tst_GradientBlend::initTestCase()
{
    TAVO_SKIP_WITHOUT_DEVICE();
}

void tst_GradientBlend::cleanup()
{
    // This runs after failed rows too, which may have left a check before their own reset. Without
    // it an armed failure or a memory limit would spoil the next row.
    hostcuda::clearAllocationFailures();
    hostcuda::setTotalMemory(0);
    // Every case must have given back its device memory by now, whether its blend succeeded or
    // not.
    QCOMPARE(TavoTest::liveDeviceAllocations(), 0);
}

void tst_GradientBlend::calcLineParam_examples_data()
{
    // The expected line has the form a x + b y + c = 0, with b = 1 for a line that has a slope and
    // (1, 0, -x) for a vertical one. The points (0, 1) and (2, 5) have slope 2, hence (-2, 1, -1).
    QTest::addColumn<QPointF>("p1");
    QTest::addColumn<QPointF>("p2");
    QTest::addColumn<double>("a");
    QTest::addColumn<double>("b");
    QTest::addColumn<double>("c");
    QTest::newRow("vertical line x = 3") << QPointF(3, 1) << QPointF(3, 7) << 1.0 << 0.0 << -3.0;
    QTest::newRow("line y = 2x + 1") << QPointF(0, 1) << QPointF(2, 5) << -2.0 << 1.0 << -1.0;
    QTest::newRow("falling line y = -x / 4 + 2") << QPointF(-4, 3) << QPointF(4, 1) << 0.25 << 1.0 << -2.0;
    QTest::newRow("horizontal line y = 3") << QPointF(-1, 3) << QPointF(4, 3) << 0.0 << 1.0 << -3.0;
    // With equal points no slope exists, and the expected result is the same as for any vertical
    // pair, so no division by 0 may show.
    QTest::newRow("two equal points give the vertical line") << QPointF(2.5, 4) << QPointF(2.5, 4) << 1.0 << 0.0
                                                              << -2.5;
}

void tst_GradientBlend::calcLineParam_examples()
{
    QFETCH(QPointF, p1);
    QFETCH(QPointF, p2);
    QFETCH(double, a);
    QFETCH(double, b);
    QFETCH(double, c);
    // 7 is in none of the expected results, so a coefficient that the call leaves unwritten is
    // noticed.
    double ga = 7;
    double gb = 7;
    double gc = 7;
    TavoStitchingBlender::calcLineParam(p1, p2, ga, gb, gc);
    QCOMPARE(ga, a);
    QCOMPARE(gb, b);
    QCOMPARE(gc, c);
    // Comparing with 0.0 needs an exact zero. The rows allow it because their coordinates and
    // slopes, such as 0.25 and 2.5, are exact in binary.
    for (const QPointF &p : {p1, p2}) {
        QCOMPARE(ga * p.x() + gb * p.y() + gc, 0.0);
    }
}

void tst_GradientBlend::calcDistanceToLine_examples_data()
{
    QTest::addColumn<QPointF>("p");
    QTest::addColumn<QPointF>("lineFrom");
    QTest::addColumn<QPointF>("lineTo");
    QTest::addColumn<double>("distance");
    // The expected distances are never negative, whichever side of the line the point is on.
    QTest::newRow("origin to x = 3") << QPointF(0, 0) << QPointF(3, 1) << QPointF(3, 7) << 3.0;
    // The foot of the perpendicular from the origin to y = 2x + 1 is (-0.4, 0.2).
    QTest::newRow("origin to y = 2x + 1") << QPointF(0, 0) << QPointF(0, 1) << QPointF(2, 5) << std::sqrt(0.2);
    QTest::newRow("point on the line") << QPointF(1, 3) << QPointF(0, 1) << QPointF(2, 5) << 0.0;
    QTest::newRow("below a horizontal line") << QPointF(10, -2) << QPointF(-1, 3) << QPointF(4, 3) << 5.0;
    // 3-4-5: the line through (0, 0) and (4, 3), the point (3, -4) on its normal.
    QTest::newRow("on the normal of a sloped line") << QPointF(3, -4) << QPointF(0, 0) << QPointF(4, 3) << 5.0;
}

void tst_GradientBlend::calcDistanceToLine_examples()
{
    QFETCH(QPointF, p);
    QFETCH(QPointF, lineFrom);
    QFETCH(QPointF, lineTo);
    QFETCH(double, distance);
    double a = 0;
    double b = 0;
    double c = 0;
    // The coefficients come from calcLineParam(), so this case also checks that the two helpers
    // agree on the form of the line.
    TavoStitchingBlender::calcLineParam(lineFrom, lineTo, a, b, c);
    const double got = TavoStitchingBlender::calcDistanceToLine(p, a, b, c);
    // The bound is absolute because one expected distance is 0, where a relative comparison would
    // allow no error. The check after it scales by -3, so the distance has to divide by the length
    // of (a, b) and drop the sign.
    QVERIFY2(std::fabs(got - distance) < 1e-12, qPrintable(QString::number(got, 'g', 17)));
    // Scaled coefficients describe the same line.
    QVERIFY(std::fabs(TavoStitchingBlender::calcDistanceToLine(p, -3 * a, -3 * b, -3 * c) - distance) < 1e-12);
}

void tst_GradientBlend::identity_mixesWithCenterWeight_data()
{
    // The images hold only 0 and 255, so the expected field is simply 255 times the clamped
    // weight, truncated.
    QTest::addColumn<double>("centerWeight");
    QTest::addColumn<int>("field");
    QTest::newRow("half: 127.5 truncated") << 0.5 << 127;
    QTest::newRow("quarter: 63.75 truncated") << 0.25 << 63;
    QTest::newRow("zero") << 0.0 << 0;
    QTest::newRow("one") << 1.0 << 255;
    QTest::newRow("2 is clamped to the source") << 2.0 << 255;
    QTest::newRow("-1 is clamped to the reference") << -1.0 << 0;
    QTest::newRow("NaN gives the reference") << notANumber << 0;
}

void tst_GradientBlend::identity_mixesWithCenterWeight()
{
    QFETCH(double, centerWeight);
    QFETCH(int, field);
    const int w = 30;
    const int h = 20;
    const QImage ref = uniformImage(w, h, 0x00000000);
    const QImage src = uniformImage(w, h, 0xffffffff);
    // Under the identity all four corners lie on the borders of both images and get the centre
    // weight. The fan is therefore flat, and one value is expected over the whole interior.
    const QImage result = blend(src, ref, QTransform(), centerWeight);
    QCOMPARE(result.size(), QSize(w + 1, h + 1));
    QCOMPARE(result.format(), QImage::Format_ARGB32);
    // The multiplication copies the field into all four bytes: 127 gives 0x7f7f7f7f.
    const QRgb mixed = QRgb(field) * 0x01010101u;
    for (int y = 0; y <= h; ++y) {
        for (int x = 0; x <= w; ++x) {
            const QRgb got = result.pixel(x, y);
            // Column 0 and row 0 count as outline too, just like column 30 and row 20, which lie
            // on the far sides.
            if (x > 0 && y > 0 && x < w && y < h) {
                QCOMPARE(got, mixed);
            } else {
                // On the outline a pixel may be mixed or keep the painting.
                const QRgb painted = x < w && y < h ? 0xffffffffu : 0u;
                QVERIFY(got == mixed || got == painted);
            }
        }
    }
}

void tst_GradientBlend::translation_weightsAcrossOverlap_data()
{
    // Both images 64 x 40; the source moved by shift. Corner kinds, in the
    // order of corners: 0 inside the reference, 1 inside the source, c on
    // both borders (the centre weight).
    QTest::addColumn<QPointF>("shift");
    QTest::addColumn<double>("centerWeight");
    QTest::addColumn<QPolygonF>("corners");
    QTest::addColumn<QByteArray>("kinds");
    // The source starts at (24, 10) and the reference ends at (64, 40), so this is what they
    // share.
    const QPolygonF diagonal = rectangleCorners(24, 10, 64, 40);
    // Both images span the full height here, so each corner of the overlap touches a border of
    // either image and no ramp is left.
    QTest::newRow("horizontal shift mixes with one weight") << QPointF(24, 0) << 0.3 << rectangleCorners(24, 0, 64, 40)
                                                            << QByteArray("cccc");
    QTest::newRow("diagonal shift ramps from reference to source") << QPointF(24, 10) << 0.5 << diagonal
                                                                   << QByteArray("0c1c");
    QTest::newRow("diagonal shift, centre weight 0.2") << QPointF(24, 10) << 0.2 << diagonal << QByteArray("0c1c");
    QTest::newRow("diagonal shift, centre weight 2 clamped") << QPointF(24, 10) << 2.0 << diagonal
                                                             << QByteArray("0c1c");
    QTest::newRow("diagonal shift, centre weight -1 clamped") << QPointF(24, 10) << -1.0 << diagonal
                                                              << QByteArray("0c1c");
    QTest::newRow("diagonal shift, NaN centre weight gives the reference")
        << QPointF(24, 10) << notANumber << diagonal << QByteArray("0c1c");
    // Source samples at x + 10.7 and y + 5.7 round to 64 and 40 near the
    // overlap's far edges and take the last column and row.
    QTest::newRow("opposite fractional shift clamps source samples")
        << QPointF(-10.7, -5.7) << 0.5 << rectangleCorners(0, 0, 53.3, 34.3) << QByteArray("1c0c");
    // The source's top-left corner is 0.005 from the reference's top border
    // and the reference's bottom-right corner 0.005 from the source's bottom
    // border: both count as on the border. At 0.02 both count as inside.
    QTest::newRow("0.005 from the borders counts as on them")
        << QPointF(24, 0.005) << 0.5 << rectangleCorners(24, 0.005, 64, 40) << QByteArray("cccc");
    QTest::newRow("0.02 from the borders counts as inside")
        << QPointF(24, 0.02) << 0.5 << rectangleCorners(24, 0.02, 64, 40) << QByteArray("0c1c");
}

void tst_GradientBlend::translation_weightsAcrossOverlap()
{
    QFETCH(QPointF, shift);
    QFETCH(double, centerWeight);
    QFETCH(QPolygonF, corners);
    QFETCH(QByteArray, kinds);
    const int w = 64;
    const int h = 40;
    const QImage ref = TavoTest::randomImage(w, h, 21);
    const QImage src = TavoTest::randomImage(w, h, 22);
    const QTransform transform = QTransform::fromTranslate(shift.x(), shift.y());
    const QImage result = blend(src, ref, transform, centerWeight);

    // Worked out from the shift alone, without canvasOrigin(), so an error in that helper cannot
    // hide here.
    const QPoint origin(int(std::floor(std::min(0.0, shift.x()))), int(std::floor(std::min(0.0, shift.y()))));
    // For the shift (-10.7, -5.7) the width is ceil(max(64, 53.3)) + 11 + 1 = 76 and the height
    // ceil(max(40, 34.3)) + 6 + 1 = 47.
    const QSize size(int(std::ceil(std::max<double>(w, w + shift.x()))) - origin.x() + 1,
                     int(std::ceil(std::max<double>(h, h + shift.y()))) - origin.y() + 1);
    QCOMPARE(result.size(), size);
    const QImage painted = plainPainting(src, ref, transform, origin, size);

    QList<double> weights;
    for (char kind : kinds) {
        // The centre weight goes in unclamped, even as 2 or NaN, because barycentricWeight()
        // clamps only the interpolated value.
        weights << (kind == '0' ? 0.0 : kind == '1' ? 1.0 : centerWeight);
    }
    const QRectF overlap = corners.boundingRect();
    int mixed = 0;
    double lowest = 1;
    double highest = 0;
    for (int j = 0; j < size.height(); ++j) {
        for (int i = 0; i < size.width(); ++i) {
            const int x = i + origin.x();
            const int y = j + origin.y();
            const QRgb got = result.pixel(i, j);
            // Both tests are strict, so a pixel exactly on a side, such as x = 24 for the diagonal
            // shift, is neither inside nor outside.
            const bool inside = x > overlap.left() && x < overlap.right() && y > overlap.top() && y < overlap.bottom();
            const bool outside = x < overlap.left() || x > overlap.right() || y < overlap.top() || y > overlap.bottom();
            if (outside) {
                QCOMPARE(got, painted.pixel(i, j));
                continue;
            }
            if (!inside) {
                continue; // on the overlap's outline: claimed or not
            }
            double weight = -1;
            // Every pixel strictly inside must be found in some triangle of the fan.
            QVERIFY(fanWeight(corners, weights, centerWeight, QPointF(x, y), weight));
            const QRgb r = ref.pixel(x, y);
            // For x = 53 and a shift of -10.7 the source position is 63.7, which rounds to 64 and
            // is clamped to column 63.
            const QRgb s = clampedPixel(src, roundHalfUp(x - shift.x()), roundHalfUp(y - shift.y()));
            const QString mismatch = mixMismatch(got, r, s, weight);
            if (!mismatch.isEmpty()) {
                QFAIL(qPrintable(QStringLiteral("(%1, %2): ").arg(x).arg(y) + mismatch));
            }
            lowest = std::min(lowest, weight);
            highest = std::max(highest, weight);
            ++mixed;
        }
    }
    // Guards against a loop that compared almost nothing. The diagonal overlap has 39 x 29 = 1131
    // inner pixels.
    QVERIFY(mixed > 500);
    // With a NaN centre weight all weights are 0, so there is no ramp to look for.
    if ((kinds == "0c1c" || kinds == "1c0c") && std::isfinite(centerWeight)) {
        // The rows really ramp: from near the reference to near the source.
        QVERIFY(lowest < 0.2);
        QVERIFY(highest > 0.8);
    }
}

void tst_GradientBlend::blend_matchesPlainReference_data()
{
    QTest::addColumn<QImage>("src");
    QTest::addColumn<QImage>("ref");
    QTest::addColumn<QTransform>("transform");
    QTest::addColumn<double>("centerWeight");
    // True where the fan has to claim at least one pixel past the reference's last column or row.
    QTest::addColumn<bool>("claimsBeyondReference");
    // The clipped vertex lands at x = 100.00000000000001, so the fan claims
    // pixels of column 100, past the reference's last column.
    QTest::newRow("rotation with an inexact clipped vertex")
        << TavoTest::randomImage(100, 60, 31) << TavoTest::randomImage(100, 60, 32) << rotation(-13.56, 57.2, 1.5)
        << 0.5 << true;
    QTest::newRow("rotation, source to the lower left")
        << TavoTest::randomImage(90, 70, 33) << TavoTest::randomImage(100, 60, 34) << rotation(8, -30, 12) << 0.7
        << false;
    QTest::newRow("projective") << TavoTest::randomImage(80, 60, 35) << TavoTest::randomImage(100, 70, 36)
                                << projective() << 0.4 << false;
    QTest::newRow("scaled down inside the reference")
        << TavoTest::randomImage(80, 60, 37) << TavoTest::randomImage(100, 70, 38)
        << QTransform(0.5, 0, 0, 0.5, 20.25, 10.75) << 0.5 << false;
    QTest::newRow("life pair") << lifePairA() << lifePairB() << lifePairTransform() << 0.5 << false;
    // Translucent and large: the canvas is painted by the team in many
    // chunks, every row through QPainter.
    QTest::newRow("large translucent rotation")
        << TavoTest::randomImage(640, 400, 39) << TavoTest::randomImage(600, 450, 40) << rotation(-6, 330, 60) << 0.6
        << false;
}

void tst_GradientBlend::blend_matchesPlainReference()
{
    QFETCH(QImage, src);
    QFETCH(QImage, ref);
    QFETCH(QTransform, transform);
    QFETCH(double, centerWeight);
    QFETCH(bool, claimsBeyondReference);
    QVERIFY(!src.isNull() && !ref.isNull());
    // This needs only the sizes, the transform and the weight. Pixel values enter below, through
    // the plain painting and the two samples.
    const PlainBlend expected(src.size(), ref.size(), transform, centerWeight);
    const QImage result = blend(src, ref, transform, centerWeight);
    QCOMPARE(result.size(), expected.size);
    const QImage painted = plainPainting(src, ref, transform, expected.origin, expected.size);
    const QTransform inverse = transform.inverted();
    int mixed = 0;
    int beyond = 0;
    for (int j = 0; j < expected.size.height(); ++j) {
        for (int i = 0; i < expected.size.width(); ++i) {
            const QRgb got = result.pixel(i, j);
            const int k = expected.owner[std::size_t(j) * expected.size.width() + i];
            if (k < 0) {
                // A pixel that no triangle claims must show exactly what painting both images
                // gives.
                QCOMPARE(got, painted.pixel(i, j));
                continue;
            }
            const int x = i + expected.origin.x();
            const int y = j + expected.origin.y();
            // Mapping a QPoint rounds the result to whole coordinates. These can fall just outside
            // the source, hence the clamped read.
            const QPoint inSource = inverse.map(QPoint(x, y));
            const QRgb s = clampedPixel(src, inSource.x(), inSource.y());
            // The reference is read clamped as well: a claimed pixel in column 100 of a reference
            // 100 wide takes column 99.
            const QRgb r = clampedPixel(ref, x, y);
            const QString mismatch = mixMismatch(got, r, s, expected.weightAt(k, QPointF(x, y), centerWeight));
            if (!mismatch.isEmpty()) {
                QFAIL(qPrintable(QStringLiteral("(%1, %2): ").arg(x).arg(y) + mismatch));
            }
            ++mixed;
            beyond += x >= ref.width() || y >= ref.height() ? 1 : 0;
        }
    }
    // Without this a fan that claims hardly any pixels would pass on the painting comparison
    // alone.
    QVERIFY(mixed > 1000);
    if (claimsBeyondReference) {
        QVERIFY(beyond > 0);
    }
}

void tst_GradientBlend::opaqueImages_giveOpaqueOverlap_data()
{
    QTest::addColumn<QImage>("src");
    QTest::addColumn<QImage>("ref");
    QTest::addColumn<QTransform>("transform");
    QTest::newRow("diagonal shift") << TavoTest::randomImage(120, 80, 41, true)
                                    << TavoTest::randomImage(120, 80, 42, true) << QTransform::fromTranslate(37, 21);
    QTest::newRow("fractional rotation") << TavoTest::randomImage(120, 80, 43, true)
                                         << TavoTest::randomImage(120, 80, 44, true) << rotation(4.3, 40.37, -9.61);
    QTest::newRow("projective") << TavoTest::randomImage(120, 80, 45, true) << TavoTest::randomImage(120, 80, 46, true)
                                << projective();
    QTest::newRow("life pair") << lifePairA() << lifePairB() << lifePairTransform();
}

void tst_GradientBlend::opaqueImages_giveOpaqueOverlap()
{
    QFETCH(QImage, src);
    QFETCH(QImage, ref);
    QFETCH(QTransform, transform);
    // The loops below run in frame coordinates, and subtracting this origin gives the canvas
    // pixel.
    const QPoint origin = canvasOrigin(src.size(), transform);
    // Both alphas are 255, but (1 - w) * 255 + w * 255 can come out just below 255 and be
    // truncated to 254. Several weights are tried because this rounding depends on the weight.
    for (double centerWeight : {0.5, 0.3, 0.77}) {
        const QImage result = blend(src, ref, transform, centerWeight);
        QVERIFY(!result.isNull());
        // Everything the reference covers is opaque, the mixed overlap included.
        for (int y = 0; y < ref.height(); ++y) {
            for (int x = 0; x < ref.width(); ++x) {
                const int alpha = qAlpha(result.pixel(x - origin.x(), y - origin.y()));
                if (alpha != 255) {
                    QFAIL(qPrintable(QStringLiteral("(%1, %2): alpha %3").arg(x).arg(y).arg(alpha)));
                }
            }
        }
    }
}

void tst_GradientBlend::identicalContent_comesBackByteForByte_data()
{
    QTest::addColumn<QPoint>("shift");
    QTest::addColumn<QSize>("sourceSize");
    QTest::addColumn<double>("centerWeight");
    QTest::newRow("identity") << QPoint(0, 0) << QSize(100, 60) << 0.5;
    QTest::newRow("to the right") << QPoint(40, 0) << QSize(100, 60) << 0.5;
    QTest::newRow("to the left") << QPoint(-25, 0) << QSize(100, 60) << 0.37;
    QTest::newRow("down and right") << QPoint(20, 15) << QSize(100, 60) << 0.5;
    QTest::newRow("down and left") << QPoint(-20, 15) << QSize(100, 60) << 0.61;
    QTest::newRow("up and right, smaller source") << QPoint(15, -12) << QSize(70, 50) << 0.5;
    QTest::newRow("up and left") << QPoint(-30, -18) << QSize(100, 60) << 0.5;
    QTest::newRow("inside the reference") << QPoint(20, 10) << QSize(40, 30) << 0.5;
    QTest::newRow("centre weight 1.7") << QPoint(20, 15) << QSize(100, 60) << 1.7;
}

void tst_GradientBlend::identicalContent_comesBackByteForByte()
{
    QFETCH(QPoint, shift);
    QFETCH(QSize, sourceSize);
    QFETCH(double, centerWeight);
    // Both views of one picture: frame point p is picture pixel p + offset.
    const QImage picture = TavoTest::randomImage(200, 140, 51, true);
    // The offset keeps both views within the 200 x 140 picture. The shift (-30, -18) starts
    // reading at (20, 22), and the shift (40, 0) ends at column 190. Outside the picture copy()
    // would fill in transparent pixels.
    const QPoint offset(50, 40);
    const QRect refRect(QPoint(0, 0), QSize(100, 60));
    const QRect srcRect(shift, sourceSize);
    const QImage ref = picture.copy(refRect.translated(offset));
    const QImage src = picture.copy(srcRect.translated(offset));
    // In the overlap both images hold the same pixel, so no weight may change it, not even 1.7.
    const QImage result = blend(src, ref, QTransform::fromTranslate(shift.x(), shift.y()), centerWeight);

    const QRect united = refRect | srcRect;
    // The shift (40, 0) unites to 140 x 60, so the result must be 141 x 61.
    QCOMPARE(result.size(), united.size() + QSize(1, 1));
    QImage expected(result.size(), QImage::Format_ARGB32);
    for (int j = 0; j < expected.height(); ++j) {
        for (int i = 0; i < expected.width(); ++i) {
            const QPoint p = united.topLeft() + QPoint(i, j);
            // A diagonal shift leaves two corners of the united rectangle, and the extra column
            // and row, covered by neither view; those pixels must stay 0.
            const bool covered = refRect.contains(p) || srcRect.contains(p);
            expected.setPixel(i, j, covered ? picture.pixel(p + offset) : 0u);
        }
    }
    QVERIFY(sameBytes(result, expected));
}

void tst_GradientBlend::otherFormats_areConverted_data()
{
    QTest::addColumn<int>("format");
    QTest::newRow("grayscale") << int(QImage::Format_Grayscale8);
    QTest::newRow("24-bit") << int(QImage::Format_RGB888);
    QTest::newRow("indexed") << int(QImage::Format_Indexed8);
    QTest::newRow("32-bit without alpha") << int(QImage::Format_RGB32);
    QTest::newRow("premultiplied") << int(QImage::Format_ARGB32_Premultiplied);
    QTest::newRow("64-bit") << int(QImage::Format_RGBA64);
}

void tst_GradientBlend::otherFormats_areConverted()
{
    QFETCH(int, format);
    // Some of these formats lose colours or alpha, so the expectation below starts from the
    // converted images and not from the random originals.
    const QImage src = TavoTest::randomImage(60, 40, 61).convertToFormat(QImage::Format(format));
    const QImage ref = TavoTest::randomImage(70, 50, 62).convertToFormat(QImage::Format(format));
    const QTransform transform = rotation(6, 30, 8);
    const QImage expected =
        blend(src.convertToFormat(QImage::Format_ARGB32), ref.convertToFormat(QImage::Format_ARGB32), transform, 0.5);
    QVERIFY(!expected.isNull());
    // Passing the other format directly must match converting to ARGB32 by hand first, byte for
    // byte.
    QVERIFY(sameBytes(blend(src, ref, transform, 0.5), expected));
}

void tst_GradientBlend::failure_givesNullAndLeavesNothing_data()
{
    QTest::addColumn<QImage>("src");
    QTest::addColumn<QImage>("ref");
    QTest::addColumn<QTransform>("transform");
    QTest::addColumn<qint64>("deviceMemory");
    const QImage small = TavoTest::randomImage(20, 10, 71, true);
    const QImage eight = TavoTest::randomImage(8, 8, 72, true);
    // The source covers x from 50 to 70 and the reference 0 to 20, so the outlines have no point
    // in common.
    QTest::newRow("images that do not overlap") << small << small << QTransform::fromTranslate(50, 3) << qint64(0);
    // The outlines share the side x = 20, but an overlap without area counts as none.
    QTest::newRow("outlines that only touch") << small << small << QTransform::fromTranslate(20, 0) << qint64(0);
    // All points collapse onto x = 0, so the transform has no inverse to look up source pixels
    // with.
    QTest::newRow("transform that scales by 0") << small << small << QTransform::fromScale(0, 1) << qint64(0);
    QTest::newRow("NaN in the transform") << small << small << QTransform(notANumber, 0, 0, 0, 1, 0, 0, 0, 1)
                                          << qint64(0);
    // w = x - 8 is 0 at the corners x = 8 of the outline: they map to infinity.
    QTest::newRow("outline corner at infinity") << eight << eight << QTransform(1, 0, 1, 0, 1, 0, 0, 0, -8)
                                                << qint64(0);
    QTest::newRow("null source") << QImage() << small << QTransform() << qint64(0);
    QTest::newRow("null reference") << small << QImage() << QTransform() << qint64(0);
    // The warp needs 20000 + 101 x 51 x 4 bytes, the canvas 161 x 51 x 4.
    const QImage wide = TavoTest::randomImage(100, 50, 73, true);
    // Either block of the warp fits into 30000 bytes, but the two together need 20000 + 20604 =
    // 40604. The failure therefore comes while one block is held, and that block has to be
    // released.
    QTest::newRow("canvas larger than the device") << wide << wide << QTransform::fromTranslate(60, 0)
                                                   << qint64(30000);
}

void tst_GradientBlend::failure_givesNullAndLeavesNothing()
{
    TAVO_SKIP_WITHOUT_HOST_CONTROLS();
    QFETCH(QImage, src);
    QFETCH(QImage, ref);
    QFETCH(QTransform, transform);
    QFETCH(qint64, deviceMemory);
    // Set before the blend, and undone by cleanup(). Rows that fail for another reason pass 0, the
    // same value that cleanup() uses to reset it.
    hostcuda::setTotalMemory(std::size_t(deviceMemory));
    QVERIFY(blend(src, ref, transform, 0.5).isNull());
    QCOMPARE(TavoTest::liveDeviceAllocations(), 0);
}

void tst_GradientBlend::failure_allocationSweep()
{
    TAVO_SKIP_WITHOUT_HOST_CONTROLS();
    const QImage ref = TavoTest::randomImage(50, 40, 81, true);
    const QImage src = TavoTest::randomImage(50, 40, 82, true);
    const QTransform transform = rotation(3, 20, 5);
    // The undisturbed result comes first, both to show that these inputs do blend and as the
    // reference for the last pass.
    const QImage full = blend(src, ref, transform, 0.5);
    QVERIFY(!full.isNull());
    // The warp allocates the upload and the warped image, nothing else.
    for (int failing = 1; failing <= 3; ++failing) {
        // Passes 1 and 2 hit the warp's two allocations and must give a null image. Pass 3 arms an
        // allocation that is never made, so the full result must come back; if the warp gained a
        // third allocation, this pass would fail and the loop would need extending.
        hostcuda::failAllocationNumber(failing);
        const QImage result = blend(src, ref, transform, 0.5);
        // Disarmed before the checks, because in the last pass the failure is still pending and a
        // failed check would leave the function early.
        hostcuda::clearAllocationFailures();
        QVERIFY2(failing > 2 ? sameBytes(result, full) : result.isNull(), qPrintable(QString::number(failing)));
        QCOMPARE(TavoTest::liveDeviceAllocations(), 0);
    }
}

void tst_GradientBlend::threads_resultIndependentOfTeamSize()
{
    const QImage src = lifePairA();
    const QImage ref = lifePairB();
    const QTransform transform = lifePairTransform();
    QVERIFY(!src.isNull() && !ref.isNull() && !transform.isIdentity());
    // The team size is a setting that outlasts this case, so the old value is kept and put back at
    // the end.
    const int defaultTeam = omp_get_max_threads();
    omp_set_num_threads(1);
    // One thread gives the baseline, where no division of the rows among threads can play a part.
    const QImage single = blend(src, ref, transform, 0.5);
    QVERIFY(!single.isNull());
    // Two threads are the smallest real team. On a machine with one processor the second value
    // just repeats the baseline.
    for (int threads : {2, omp_get_num_procs()}) {
        omp_set_num_threads(threads);
        const QImage parallel = blend(src, ref, transform, 0.5);
        // The comparison is byte for byte, so each pixel's value may not depend on which thread
        // computes it or in what order.
        QVERIFY2(sameBytes(parallel, single), qPrintable(QString::number(threads)));
    }
    omp_set_num_threads(defaultTeam);
}

// No widget application is needed, because all painting goes into QImage objects.
QTEST_GUILESS_MAIN(tst_GradientBlend)
#include "tst_gradientblend.moc"
