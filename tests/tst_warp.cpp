/*
 * Tests the image warp from single points up to images of more than 2 GiB. Most image tests send a
 * random picture through transformImage, copy the device result back and compare it with a warp
 * computed here on the host. Lower-level tests call transformCuda with an inverse matrix, from
 * destination to source, and compare its row form with its per-pixel kernel. The switch between
 * those two forms and the planned allocation failures are global state, which cleanup resets after
 * each test. It also requires that no device image is left, so tests must free what they allocate.
 */
#include "tavotestutil.h"

#include <tavostitchingblend.h>
#include <tavostitchingblender.h>
#include <tavostitchingdevice.h>

#include <testcontrols.h>

#include <QPolygonF>
#include <QRandomGenerator>
#include <QTest>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using TavoTest::rotation;
using TavoTest::sameBytes;

namespace {

// A warp's result: the picture and the place of its top-left pixel in the target frame, which may
// be negative.
struct Warped {
    QImage image;
    QPoint topLeft;
};

// Bilinear sample of one channel as two linear interpolations, done in the
// test's own words: columns first, then rows, truncated after clamping.
unsigned char referenceSample(const QImage &src, float u, float v, int k)
{
    // The cast truncates, which equals floor only because the callers pass positions that are
    // inside the source and so not negative.
    const int ix = int(u);
    const int iy = int(v);
    const float fx = u - float(ix);
    const float fy = v - float(iy);
    // On the last column the neighbour is the column itself. The fraction is 0 there, so the value
    // does not change and no byte beyond the row is read.
    const int ix1 = std::min(ix + 1, src.width() - 1);
    const int iy1 = std::min(iy + 1, src.height() - 1);
    auto byte = [&](int x, int y) { return float(src.constScanLine(y)[x * 4 + k]); };
    // The results are compared byte for byte, so the float type and the form a + f (b - a) matter:
    // a rearranged formula can round differently and change a truncated value. Two equal
    // neighbours give exactly their own value.
    const float upper = byte(ix, iy) + fx * (byte(ix1, iy) - byte(ix, iy));
    const float lower = byte(ix, iy1) + fx * (byte(ix1, iy1) - byte(ix, iy1));
    const float value = upper + fy * (lower - upper);
    // The fraction is dropped, not rounded: 127.9 becomes 127.
    return value <= 0.0f ? 0 : value >= 255.0f ? 255 : static_cast<unsigned char>(value);
}

// The warp computed on the host from its definition: the output box of the
// mapped corners, inverse mapping at integer target positions.
Warped referenceWarp(const QImage &src, const QTransform &transform)
{
    // The transform must be invertible; a singular one is not detected here.
    const QTransform inverse = transform.inverted();
    const int w = src.width();
    const int h = src.height();
    QPolygonF outline;
    // The outline runs to w and h, the outer edges of the picture, rather than to the last pixel
    // at w - 1 and h - 1.
    outline << transform.map(QPointF(0, 0)) << transform.map(QPointF(w, 0)) << transform.map(QPointF(w, h))
            << transform.map(QPointF(0, h));
    const QRectF box = outline.boundingRect();
    const int left = int(std::floor(box.left()));
    const int top = int(std::floor(box.top()));
    const int right = int(std::ceil(box.right()));
    const int bottom = int(std::ceil(box.bottom()));
    // Both ends of the box are included, hence the + 1: a source 13 wide under the identity covers
    // columns 0 to 13, which makes 14.
    QImage out(right - left + 1, bottom - top + 1, QImage::Format_ARGB32);
    // QTransform multiplies row vectors, so its matrix is transposed here to act on a column (X,
    // Y, 1); the translation m31, m32 ends up in the last column.
    const double m[3][3] = {{inverse.m11(), inverse.m21(), inverse.m31()},
                            {inverse.m12(), inverse.m22(), inverse.m32()},
                            {inverse.m13(), inverse.m23(), inverse.m33()}};
    for (int y = 0; y < out.height(); ++y) {
        unsigned char *line = out.scanLine(y);
        for (int x = 0; x < out.width(); ++x) {
            // The precision of each step is part of the expected result: positions are rounded to
            // float, the products are summed in double, and the sums are narrowed to float before
            // the division.
            const float X = float(left + x);
            const float Y = float(top + y);
            float u = float(m[0][0] * X + m[0][1] * Y + m[0][2]);
            float v = float(m[1][0] * X + m[1][1] * Y + m[1][2]);
            const float pw = float(m[2][0] * X + m[2][1] * Y + m[2][2]);
            // Where w is 0, u and v are used undivided instead of becoming infinite or NaN.
            if (pw != 0.0f) {
                u /= pw;
                v /= pw;
            }
            // The bounds are inclusive, so a position exactly on the last column or row still
            // counts. NaN fails the comparisons and gives a transparent pixel.
            const bool inside = u >= 0.0f && u <= float(w - 1) && v >= 0.0f && v <= float(h - 1);
            for (int k = 0; k < 4; ++k) {
                line[x * 4 + k] = inside ? referenceSample(src, u, v, k) : 0;
            }
        }
    }
    return {out, QPoint(left, top)};
}

Warped warp(const QImage &src, const QTransform &transform)
{
    // An unlikely starting value shows up in the comparisons if the call does not set the corner.
    QPoint topLeft(-12345, -12345);
    const DeviceImage device = TavoStitchingBlender::transformImage(src, transform, nullptr, topLeft);
    // The pixels are copied to the host before the device image is freed.
    Warped result{TavoStitchingBlender::deviceImageToQImage(device), topLeft};
    freeDeviceImage(device);
    return result;
}

// A mild perspective: w = 1 + 0.0002 x + 0.0001 y stays close to 1 over the sources used, at most
// 1.0176 at the corner (64, 48), so no corner comes near infinity.
QTransform projective()
{
    return QTransform(0.95, 0.05, 0.0002, -0.04, 1.02, 0.0001, 12.5, -7.25, 1.0);
}

// A random source of the given size warped into a destination of size at
// topLeft, once by the host's row form and once by the per-pixel kernel:
// where their bytes first differ, or an empty string when they agree.
QString rowPathMismatch(QSize sourceSize, QSize size, QPoint topLeft, const QVector<double> &matrix)
{
    const QImage src = TavoTest::randomImage(sourceSize.width(), sourceSize.height(),
                                             quint32(sourceSize.width() + 7 * sourceSize.height()));
    DeviceImage deviceSrc = allocDeviceImage(sourceSize.width(), sourceSize.height());
    // Failures are collected in ran and reported only after both runs, so the device images are
    // freed and the switch is set back on that way too.
    bool ran = copyToDevice(deviceSrc, src.constBits());
    CudaMatrix m;
    for (int i = 0; i < 9; ++i) {
        // The nine numbers come row by row: entry 5 goes to row 1, column 2.
        m.m[i / 3][i % 3] = matrix[i];
    }
    const int width = size.width();
    const int height = size.height();
    // Different markers: a pixel that one form leaves unwritten shows.
    auto run = [&](bool rowPath, int marker) {
        // The switch is global and stays as set after the run, so the caller turns the row form on
        // again when both runs are done.
        hostrows::setRowPathsEnabled(rowPath);
        DeviceImage dst = allocDeviceImage(width, height);
        std::vector<unsigned char> bytes(std::size_t(width) * height * 4);
        // The marker has to be in place before the warp. The two runs use different ones, so a
        // pixel skipped by both forms still differs, as 0xAB against 0xCD.
        ran = ran && fillDeviceImage(dst, marker);
        transformCuda(dst, deviceSrc, m, topLeft.x(), topLeft.y());
        ran = ran && copyFromDevice(bytes.data(), dst);
        freeDeviceImage(dst);
        return bytes;
    };
    const std::vector<unsigned char> rows = run(true, 0xAB);
    const std::vector<unsigned char> kernel = run(false, 0xCD);
    hostrows::setRowPathsEnabled(true);
    freeDeviceImage(deviceSrc);
    if (!ran) {
        return QStringLiteral("the device images could not be made or read");
    }
    return TavoTest::firstRowPathDifference(rows, kernel, width);
}

} // namespace

// QTest calls the private slots in the order they are declared, with cleanup after each data row.
class tst_Warp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void transformPoint_identityAndDivision();
    void transformPoint_zeroBottomRowGivesNonFinite();

    void transformImage_identityKeepsPixelsAndAddsBorder();
    void transformImage_integerTranslation();
    void transformImage_halfPixelShiftAveragesTruncated();
    void transformImage_matchesReference_data();
    void transformImage_matchesReference();
    void transformImage_opaqueStaysOpaque_data();
    void transformImage_opaqueStaysOpaque();
    void transformImage_otherFormatsAreConverted_data();
    void transformImage_otherFormatsAreConverted();

    void transformImage_invalid_data();
    void transformImage_invalid();
    void transformImage_nullImageIsInvalid();
    void transformImage_allocationFailures();

    void kernel_undividedWhereWIsZero();
    void kernel_refusesSourcesBeyondExactColumns();
    void kernel_launchCoversWidthOnly_data();
    void kernel_launchCoversWidthOnly();
    void rowPath_matchesKernel_data();
    void rowPath_matchesKernel();
    void rowPath_matchesKernelAtEdges_data();
    void rowPath_matchesKernelAtEdges();
    void positions_beyondIntRange_data();
    void positions_beyondIntRange();
    void rowOffsets_beyond2GiB_data();
    void rowOffsets_beyond2GiB();

private:
    // Not a slot, so QTest does not take it for a test; the _data slots of the tests that run on
    // both forms call it.
    void eachPath_data();
};

void tst_Warp::initTestCase()
{
    // A skip in initTestCase skips the whole class.
    TAVO_SKIP_WITHOUT_DEVICE();
}

// Runs after a failed test too. A failed QVERIFY or QCOMPARE leaves its function at once, so the
// reset of the global switches belongs here and not at the end of a test. The resets come before
// the leak check, whose own failure would otherwise leave them undone.
void tst_Warp::cleanup()
{
    hostrows::setRowPathsEnabled(true);
    hostcuda::clearAllocationFailures();
    QCOMPARE(TavoTest::liveDeviceAllocations(), 0);
}

void tst_Warp::transformPoint_identityAndDivision()
{
    double identity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    QCOMPARE(TavoStitchingBlender::transformPoint(QPointF(3.5, -2), identity), QPointF(3.5, -2));
    // The matrix acts on the column (x, y, 1): row 0 gives x, row 1 gives y and row 2 the divisor.
    double projective[3][3] = {{2, 0, 1}, {0, 3, 0}, {0, 0, 4}};
    // (2 * 1 + 1) / 4 and (3 * 2) / 4
    QCOMPARE(TavoStitchingBlender::transformPoint(QPointF(1, 2), projective), QPointF(0.75, 1.5));
}

// The division is done without a guard: 2 / 0 is infinite and 0 / 0 is NaN. A caller has to test
// for finite results, unlike in the kernel, which leaves such positions undivided.
void tst_Warp::transformPoint_zeroBottomRowGivesNonFinite()
{
    double m[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 0}};
    const QPointF p = TavoStitchingBlender::transformPoint(QPointF(2, 0), m);
    QVERIFY(std::isinf(p.x()));
    QVERIFY(std::isnan(p.y()));
}

void tst_Warp::transformImage_identityKeepsPixelsAndAddsBorder()
{
    const QImage src = TavoTest::randomImage(13, 7, 1);
    const Warped out = warp(src, QTransform());
    QCOMPARE(out.topLeft, QPoint(0, 0));
    // The corner (13, 7) maps to itself and is included, which adds one column and one row. They
    // lie past the last source pixel at (12, 6), so they are transparent.
    QCOMPARE(out.image.size(), QSize(14, 8));
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 14; ++x) {
            const QRgb expected = x < 13 && y < 7 ? src.pixel(x, y) : 0u;
            QCOMPARE(out.image.pixel(x, y), expected);
        }
    }
}

// A shift by whole pixels leaves the sampling positions on whole source pixels, so only the corner
// may differ from the identity's result.
void tst_Warp::transformImage_integerTranslation()
{
    const QImage src = TavoTest::randomImage(9, 6, 2);
    const Warped identity = warp(src, QTransform());
    const Warped moved = warp(src, QTransform::fromTranslate(10, 20));
    QCOMPARE(moved.topLeft, QPoint(10, 20));
    QVERIFY(sameBytes(moved.image, identity.image));
}

void tst_Warp::transformImage_halfPixelShiftAveragesTruncated()
{
    const QImage src = TavoTest::randomImage(5, 3, 3);
    const Warped out = warp(src, QTransform::fromTranslate(0.5, 0));
    QCOMPARE(out.topLeft, QPoint(0, 0));
    // The box runs from 0.5 to 5.5, widened to 0 and 6, which makes seven columns; its height runs
    // from 0 to 3, which makes four rows.
    QCOMPARE(out.image.size(), QSize(5 + 2, 3 + 1));
    for (int y = 0; y < 3; ++y) {
        QCOMPARE(out.image.pixel(0, y), 0u);
        // Output column x samples the source at x - 0.5. Column 0 falls outside at -0.5, and
        // columns 1 to 4 lie halfway between source columns x - 1 and x.
        for (int x = 1; x <= 4; ++x) {
            const unsigned char *a = src.constScanLine(y) + (x - 1) * 4;
            const unsigned char *b = src.constScanLine(y) + x * 4;
            const unsigned char *got = out.image.constScanLine(y) + x * 4;
            for (int k = 0; k < 4; ++k) {
                // Integer division drops the half as the kernel's truncation does: 10 and 13 give
                // 11.
                QCOMPARE(int(got[k]), (int(a[k]) + int(b[k])) / 2);
            }
        }
    }
}

void tst_Warp::transformImage_matchesReference_data()
{
    QTest::addColumn<QTransform>("transform");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::newRow("identity") << QTransform() << 17 << 11;
    QTest::newRow("fractional translation") << QTransform::fromTranslate(3.3, -4.7) << 17 << 11;
    QTest::newRow("scale up") << QTransform::fromScale(2.5, 1.75) << 9 << 8;
    QTest::newRow("scale down") << QTransform::fromScale(0.4, 0.6) << 31 << 23;
    QTest::newRow("rotation") << rotation(17, 5, 2) << 20 << 15;
    QTest::newRow("mirror") << QTransform(-1, 0, 0, 1, 40, 0) << 20 << 15;
    QTest::newRow("projective") << projective() << 33 << 21;
    // The only position inside a 1 x 1 source is exactly (0, 0). The shift by a quarter and three
    // quarters of a pixel misses it everywhere, so the expected picture is 3 x 3 and fully
    // transparent.
    QTest::newRow("one pixel") << QTransform::fromTranslate(0.25, 0.75) << 1 << 1;
}

// The comparison is exact, so the warp must follow referenceWarp in its rounding as well as in its
// geometry.
void tst_Warp::transformImage_matchesReference()
{
    QFETCH(QTransform, transform);
    QFETCH(int, width);
    QFETCH(int, height);
    const QImage src = TavoTest::randomImage(width, height, 4);
    const Warped expected = referenceWarp(src, transform);
    const Warped out = warp(src, transform);
    QCOMPARE(out.topLeft, expected.topLeft);
    QCOMPARE(out.image.size(), expected.image.size());
    QVERIFY(sameBytes(out.image, expected.image));
}

void tst_Warp::transformImage_opaqueStaysOpaque_data()
{
    QTest::addColumn<QTransform>("transform");
    QTest::newRow("fractional") << QTransform::fromTranslate(0.37, 0.61);
    QTest::newRow("rotated") << rotation(3, 0.5, 0.25);
    QTest::newRow("projective") << projective();
}

// Alpha is interpolated like the colours, and the result is truncated, so a tiny loss between four
// values of 255 would show as 254. This test looks for such a loss.
void tst_Warp::transformImage_opaqueStaysOpaque()
{
    QFETCH(QTransform, transform);
    QImage src = TavoTest::randomImage(64, 48, 5, true);
    const Warped out = warp(src, transform);
    const QTransform inverse = transform.inverted();
    int inside = 0;
    for (int y = 0; y < out.image.height(); ++y) {
        for (int x = 0; x < out.image.width(); ++x) {
            // Well inside the footprint: every target pixel samples the photo.
            const QPointF s = inverse.map(QPointF(out.topLeft.x() + x, out.topLeft.y() + y));
            // The source positions run to 63 and 47. The 0.01 kept from each edge allows for the
            // difference between this double mapping and the warp's float positions.
            if (s.x() >= 0.01 && s.x() <= 62.99 && s.y() >= 0.01 && s.y() <= 46.99) {
                ++inside;
                QCOMPARE(qAlpha(out.image.pixel(x, y)), 255);
            }
        }
    }
    // Makes sure that a good part of the 64 x 48 = 3072 source pixels was really covered.
    QVERIFY(inside > 2000);
}

void tst_Warp::transformImage_otherFormatsAreConverted_data()
{
    QTest::addColumn<int>("format");
    QTest::newRow("grayscale") << int(QImage::Format_Grayscale8);
    QTest::newRow("24-bit") << int(QImage::Format_RGB888);
    QTest::newRow("indexed") << int(QImage::Format_Indexed8);
    QTest::newRow("64-bit") << int(QImage::Format_RGBA64);
}

// The expected picture comes from converting the photo to ARGB32 first, so the warp has to give
// the same bytes as an explicit conversion followed by a warp.
void tst_Warp::transformImage_otherFormatsAreConverted()
{
    QFETCH(int, format);
    const QImage photo = TavoTest::randomImage(12, 10, 6, true).convertToFormat(QImage::Format(format));
    const QTransform transform = rotation(11, 3, 1);
    const Warped expected = referenceWarp(photo.convertToFormat(QImage::Format_ARGB32), transform);
    const Warped out = warp(photo, transform);
    QCOMPARE(out.topLeft, expected.topLeft);
    QVERIFY(sameBytes(out.image, expected.image));
}

void tst_Warp::transformImage_invalid_data()
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    QTest::addColumn<QTransform>("transform");
    QTest::newRow("zero scale") << QTransform::fromScale(0, 1);
    QTest::newRow("all zero") << QTransform(0, 0, 0, 0, 0, 0, 0, 0, 0);
    // The second row is twice the first, so the determinant is 0 although no row is empty.
    QTest::newRow("rank one") << QTransform(1, 2, 0, 2, 4, 0, 0, 0, 1);
    QTest::newRow("NaN element") << QTransform(nan, 0, 0, 0, 1, 0, 0, 0, 1);
    QTest::newRow("infinite translation") << QTransform(1, 0, 0, 0, 1, 0, inf, 0, 1);
    // w = x - 8 is 0 at the corners x = 8 of the outline: they map to infinity.
    QTest::newRow("corner at infinity") << QTransform(1, 0, 1, 0, 1, 0, 0, 0, -8);
    QTest::newRow("huge scale") << QTransform::fromScale(1e9, 1e9);
    // The matrix is invertible and the picture small, but 3e9 is larger than the greatest int,
    // 2147483647, so the corner could not be stored in a QPoint.
    QTest::newRow("beyond int coordinates") << QTransform::fromTranslate(3e9, 0);
    // About 240001 pixels on each side still fit in an int, but at four bytes each they need some
    // 230 GB.
    QTest::newRow("larger than the device") << QTransform::fromScale(3e4, 3e4);
}

// A refused transform returns width and height -1 without data, leaves topLeft as the caller set
// it, and must be turned down before any output is allocated.
void tst_Warp::transformImage_invalid()
{
    TAVO_SKIP_WITHOUT_HOST_CONTROLS();
    QFETCH(QTransform, transform);
    const QImage src = TavoTest::randomImage(8, 8, 7);
    // Clears the peak left by earlier tests, so the limit at the end measures this call alone.
    hostcuda::resetPeakBytes();
    QPoint topLeft(5, 6);
    const DeviceImage out = TavoStitchingBlender::transformImage(src, transform, nullptr, topLeft);
    QCOMPARE(out.width, -1);
    QCOMPARE(out.height, -1);
    QVERIFY(!out.data);
    QCOMPARE(topLeft, QPoint(5, 6));
    QVERIFY(TavoStitchingBlender::deviceImageToQImage(out).isNull());
    // Only the upload of the 8 x 8 source was ever allocated.
    QVERIFY(hostcuda::allocationStats().peakBytes <= 8 * 8 * 4);
}

void tst_Warp::transformImage_nullImageIsInvalid()
{
    TAVO_SKIP_WITHOUT_HOST_CONTROLS();
    const auto made = hostcuda::allocationStats().allocationsMade;
    QPoint topLeft(1, 2);
    const DeviceImage out = TavoStitchingBlender::transformImage(QImage(), QTransform(), nullptr, topLeft);
    QVERIFY(!out.data);
    QCOMPARE(out.width, -1);
    QCOMPARE(topLeft, QPoint(1, 2));
    // A null image is refused before anything is allocated, not even for an upload.
    QCOMPARE(hostcuda::allocationStats().allocationsMade, made);
}

void tst_Warp::transformImage_allocationFailures()
{
    TAVO_SKIP_WITHOUT_HOST_CONTROLS();
    const QImage src = TavoTest::randomImage(10, 10, 8);
    // Fails the first, second and third allocation in turn. The third case is the control: the
    // call makes only two, so it must succeed and shows that the failures came from the planned
    // ones.
    for (int failing = 1; failing <= 3; ++failing) {
        hostcuda::failAllocationNumber(failing);
        QPoint topLeft(0, 0);
        const DeviceImage out = TavoStitchingBlender::transformImage(src, rotation(5, 0, 0), nullptr, topLeft);
        // The call needs two allocations: the upload and the output.
        QCOMPARE(out.data == nullptr, failing <= 2);
        freeDeviceImage(out);
        hostcuda::clearAllocationFailures();
        // With the output freed, nothing may remain. For the second failure this means that the
        // source already uploaded was released on the error path.
        QCOMPARE(TavoTest::liveDeviceAllocations(), 0);
    }
}

void tst_Warp::kernel_undividedWhereWIsZero()
{
    // Inverse with bottom row (1, 0, -2): w is 0 exactly at X = 2, where u = 1
    // and v = Y are used undivided.
    const QImage src = TavoTest::randomImage(4, 4, 9);
    DeviceImage deviceSrc = allocDeviceImage(4, 4);
    QVERIFY(copyToDevice(deviceSrc, src.constBits()));
    DeviceImage dst = allocDeviceImage(5, 4);
    // transformCuda takes the inverse map as it is, from destination to source, with no inversion
    // on the way.
    const CudaMatrix m = {{{0, 0, 1}, {0, 1, 0}, {1, 0, -2}}};
    transformCuda(dst, deviceSrc, m, 0, 0);
    const QImage out = TavoStitchingBlender::deviceImageToQImage(dst);
    for (int y = 0; y < 4; ++y) {
        QCOMPARE(out.pixel(2, y), src.pixel(1, y));
        // Columns 0 and 1 give u = -0.5 and -1, both outside. Columns 3 and 4 give u = 1 and 0.5
        // with v = y and y / 2, which are inside for all four rows.
        for (int x : {0, 1, 3, 4}) {
            // Elsewhere u = 1 / (x - 2), v = y / (x - 2).
            const float u = 1.0f / float(x - 2);
            const float v = float(y) / float(x - 2);
            const bool inside = u >= 0 && u <= 3 && v >= 0 && v <= 3;
            for (int k = 0; k < 4; ++k) {
                QCOMPARE(out.constScanLine(y)[x * 4 + k], inside ? referenceSample(src, u, v, k) : 0);
            }
        }
    }
    freeDeviceImage(dst);
    freeDeviceImage(deviceSrc);
}

void tst_Warp::kernel_refusesSourcesBeyondExactColumns()
{
    // Past 2^24 columns float(width - 1) rounds up, and a sample at the last
    // column would read beyond the row: such a source is refused.
    const int width = (1 << 24) + 4;
    DeviceImage src = allocDeviceImage(width, 1);
    QVERIFY(fillDeviceImage(src, 255));
    DeviceImage dst = allocDeviceImage(1, 1);
    QVERIFY(fillDeviceImage(dst, 0xAB));
    // Asks for u = 16777219.5, which as a float is 16777220. A bounds test against the rounded
    // last column would let it through.
    const CudaMatrix m = {{{0, 0, double(width) - 0.5}, {0, 1, 0}, {0, 0, 1}}};
    transformCuda(dst, src, m, 0, 0);
    unsigned char out[4] = {};
    QVERIFY(copyFromDevice(out, dst));
    for (unsigned char byte : out) {
        // A refused source means that the destination is not written at all, so the marker stays;
        // transparent zeros would be a failure here.
        QCOMPARE(int(byte), 0xAB);
    }
    freeDeviceImage(dst);
    freeDeviceImage(src);
}

void tst_Warp::kernel_launchCoversWidthOnly_data()
{
    QTest::addColumn<int>("width");
    QTest::newRow("width 8, one block column") << 8;
    QTest::newRow("width 9, two block columns") << 9;
}

void tst_Warp::kernel_launchCoversWidthOnly()
{
    QFETCH(int, width);
    const int height = 3;
    const QImage src = TavoTest::randomImage(width, height, 10, true);
    DeviceImage deviceSrc = allocDeviceImage(width, height);
    QVERIFY(copyToDevice(deviceSrc, src.constBits()));
    // The destination sits inside a larger buffer filled with a marker; the
    // launch must change exactly the destination's bytes.
    const int capacity = 16 * 8;
    DeviceImage backing = allocDeviceImage(capacity, 1);
    QVERIFY(fillDeviceImage(backing, 0xAB));
    // Borrows the memory of backing with a smaller size. It owns nothing, so only backing is
    // freed.
    const DeviceImage dst{width, height, backing.data};
    const CudaMatrix identity = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    transformCuda(dst, deviceSrc, identity, 0, 0);
    std::vector<unsigned char> bytes(capacity * 4);
    QVERIFY(copyFromDevice(bytes.data(), backing));
    const std::size_t written = std::size_t(width) * height * 4;
    // Rows are packed without padding in both places, at width * 4 bytes each, so one comparison
    // covers the picture. It works because the identity starting at (0, 0) copies the source
    // unchanged.
    QCOMPARE(std::memcmp(bytes.data(), src.constBits(), written), 0);
    for (std::size_t i = written; i < bytes.size(); ++i) {
        QCOMPARE(int(bytes[i]), 0xAB);
    }
    freeDeviceImage(backing);
    freeDeviceImage(deviceSrc);
}

void tst_Warp::rowPath_matchesKernel_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QVector<double>>("matrix");
    // Inverse maps, destination to source, row by row. The destination is one
    // pixel larger than the source on every side, so borders fall outside.
    const QList<QPair<const char *, QVector<double>>> maps = {
        {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}},
        {"fractional shift", {1, 0, 0.25, 0, 1, -0.625, 0, 0, 1}},
        {"rotated", {0.8660254037844387, -0.5, 1.5, 0.5, 0.8660254037844387, -0.75, 0, 0, 1}},
        {"mirrored", {-1, 0, 7.5, 0, 1, 0.5, 0, 0, 1}},
        {"scaled", {0.37, 0, 0.1, 0, 2.3, -0.2, 0, 0, 1}},
        {"projective", {0.95, 0.05, 1.5, -0.04, 1.02, -0.5, 0.002, 0.001, 0.97}},
        // w is 0 on the column X = 2, where u and v are used undivided.
        {"w zero on one column", {0, 0, 1, 0, 1, 0, 1, 0, -2}},
    };
    // The destinations are two larger: 3, 4, 11, 259 and 302 columns. These cover rows shorter
    // than a group of eight and longer rows that leave 3 or 6 columns over.
    const QList<QSize> sizes = {QSize(1, 1), QSize(2, 1), QSize(9, 9), QSize(257, 3), QSize(300, 301)};
    for (const QSize &size : sizes) {
        const QByteArray dims = QByteArray::number(size.width()) + "x" + QByteArray::number(size.height());
        for (const auto &map : maps) {
            QTest::newRow(dims + " " + map.first) << size << map.second;
        }
        // Seeding from the size gives the same random matrices in each run, so a failing row can
        // be repeated under its name.
        QRandomGenerator random(quint32(size.width() * 1000 + size.height()));
        for (int r = 0; r < 4; ++r) {
            auto between = [&](double low, double high) { return low + (high - low) * random.generateDouble(); };
            const double w = size.width();
            const double h = size.height();
            // The elements are drawn in the order written. In the bottom row 0.01 * 300 exceeds
            // the largest constant 1.5, so w can change sign within the larger pictures.
            const QVector<double> m = {between(-2, 2), between(-1, 1), between(-w, w),
                                       between(-1, 1), between(-2, 2), between(-h, h),
                                       between(-0.01, 0.01), between(-0.01, 0.01), between(0.5, 1.5)};
            QTest::newRow(dims + " random " + QByteArray::number(r)) << size << m;
        }
    }
}

void tst_Warp::rowPath_matchesKernel()
{
    TAVO_SKIP_WITHOUT_HOST_CONTROLS();
    QFETCH(QSize, size);
    QFETCH(QVector<double>, matrix);
    // Starting at (-1, -1) with two more columns and rows puts a one-pixel border around the
    // source's frame.
    const QString mismatch = rowPathMismatch(size, size + QSize(2, 2), QPoint(-1, -1), matrix);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
}

void tst_Warp::rowPath_matchesKernelAtEdges_data()
{
    QTest::addColumn<QSize>("sourceSize");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QPoint>("topLeft");
    QTest::addColumn<QVector<double>>("matrix");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The row form maps eight columns at a time: the inside span starts and
    // ends at every lane, on a fraction (two neighbours) and on a whole
    // column (the last column is its own neighbour).
    for (int lane = 0; lane < 8; ++lane) {
        // The start -lane puts X = 0, the first inside column, at destination column lane. For
        // lane 3 the fractional span covers columns 3 to 38, since 35.25 is the last position up
        // to 36, and the whole-column span covers 3 to 39.
        const QByteArray at = QByteArray::number(lane);
        QTest::newRow("span edges in lane " + at + ", fractional")
            << QSize(37, 6) << QSize(61, 8) << QPoint(-lane, -1) << QVector<double>{1, 0, 0.25, 0, 1, 0.5, 0, 0, 1};
        QTest::newRow("span edges in lane " + at + ", whole columns")
            << QSize(37, 6) << QSize(61, 8) << QPoint(-lane, -1) << QVector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1};
    }
    QTest::newRow("last row is its own neighbour")
        << QSize(20, 6) << QSize(24, 9) << QPoint(-2, 0) << QVector<double>{1, 0, 0.5, 0, 1, 0, 0, 0, 1};
    // v = Y + 0.25 is inside a source of five rows only for Y = 0 to 3, which are destination rows
    // 12 to 15. The rows before and after have no inside span.
    QTest::newRow("rows above and below the source")
        << QSize(30, 5) << QSize(40, 30) << QPoint(-3, -12) << QVector<double>{1, 0, 0.5, 0, 1, 0.25, 0, 0, 1};
    // No position is inside, so both forms have to write a wholly transparent picture over the
    // marker.
    QTest::newRow("destination beside the source")
        << QSize(30, 5) << QSize(40, 10) << QPoint(1000, 0) << QVector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1};
    // w = 0.1 X + 0.01 Y - 2 changes sign inside every row: u = (X - 10) / w
    // is inside left of X = 10 and again right of the pole, v stays 2.
    QTest::newRow("two spans either side of the pole") << QSize(40, 5) << QSize(203, 9) << QPoint(-20, -4)
                                                       << QVector<double>{1, 0, -10, 0.2, 0.02, -4, 0.1, 0.01, -2};
    // Every column samples the one source column, never a right neighbour.
    QTest::newRow("source one pixel wide")
        << QSize(1, 9) << QSize(29, 12) << QPoint(0, -1) << QVector<double>{0, 0, 0, 0.3, 0.7, 0.1, 0, 0, 1};
    // Only u = 0 is inside a source one column wide, so the span is a single pixel per row, at
    // destination column 3.
    QTest::newRow("source one pixel wide, shifted")
        << QSize(1, 9) << QSize(29, 12) << QPoint(-3, -1) << QVector<double>{1, 0, 0, 0, 0.7, 0.1, 0, 0, 1};
    // The matrix makes v 0 on each row, so the only source row is also its own lower neighbour.
    QTest::newRow("source one pixel high")
        << QSize(33, 1) << QSize(41, 3) << QPoint(-2, -1) << QVector<double>{0.8, 0, 0.3, 0, 0, 0, 0, 0, 1};
    // Near the int limit the floats of the columns and rows are 128 apart:
    // many pixels sample the same place.
    QTest::newRow("columns near the int limit")
        << QSize(16, 4) << QSize(27, 5) << QPoint(std::numeric_limits<int>::max() - 40, -1)
        << QVector<double>{1, 0, -2147483640.0, 0, 1, 0, 0, 0, 1};
    QTest::newRow("rows near the int limit")
        << QSize(16, 4) << QSize(19, 6) << QPoint(-1, std::numeric_limits<int>::max() - 10)
        << QVector<double>{1, 0, 0, 0, 1, -2147483646.5, 0, 0, 1};
    QTest::newRow("columns near the negative int limit")
        << QSize(16, 4) << QSize(27, 5) << QPoint(std::numeric_limits<int>::min(), -1)
        << QVector<double>{1, 0, 2147483650.0, 0, 1, 0, 0, 0, 1};
    // Past 2^24 neighbouring columns share a float: the samples repeat.
    QTest::newRow("columns beyond exact floats")
        << QSize(24, 4) << QSize(40, 5) << QPoint((1 << 24) - 5, -1)
        << QVector<double>{1, 0, -16777216.0, 0, 1, 0, 0, 0, 1};
    // Only X = 0, at destination column 5, stays inside, with u = 3. One column further u is about
    // 1e30, which a float can hold but an int cannot, so it must not be used as a column number.
    QTest::newRow("huge scale") << QSize(24, 4) << QSize(40, 5) << QPoint(-5, -1)
                                << QVector<double>{1e30, 0, 3, 0, 1, 0, 0, 0, 1};
    // As floats, 1e300 X is infinite except at X = 0, and w, about 1e-300, is 0. Positions are
    // therefore used undivided, and only X = 0 is inside.
    QTest::newRow("projection overflows single precision")
        << QSize(24, 4) << QSize(40, 5) << QPoint(-5, -1) << QVector<double>{1e300, 0, 0, 0, 1, 0, 1e-300, 0, 1e-300};
    // The NaN enters each v, and a comparison with NaN is false, so the whole destination must
    // come out transparent in both forms.
    QTest::newRow("NaN in the matrix")
        << QSize(24, 4) << QSize(40, 5) << QPoint(-5, -1) << QVector<double>{1, 0, 0, 0, 1, nan, 0, 0, 1};
}

void tst_Warp::rowPath_matchesKernelAtEdges()
{
    TAVO_SKIP_WITHOUT_HOST_CONTROLS();
    QFETCH(QSize, sourceSize);
    QFETCH(QSize, size);
    QFETCH(QPoint, topLeft);
    QFETCH(QVector<double>, matrix);
    const QString mismatch = rowPathMismatch(sourceSize, size, topLeft, matrix);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
}

// Shared rows for the tests whose expected bytes are known in advance; they run once with each
// form instead of comparing the two.
void tst_Warp::eachPath_data()
{
    QTest::addColumn<bool>("rowPath");
    QTest::newRow("row path") << true;
    QTest::newRow("per-pixel kernel") << false;
}

void tst_Warp::positions_beyondIntRange_data()
{
    eachPath_data();
}

void tst_Warp::positions_beyondIntRange()
{
    // The frame positions left + x and top + y pass INT_MAX within the
    // image. All of them round to the float 2^31, which the matrix maps to
    // source column 3 and row 3 of a 4 x 4 source; a sum that wrapped to
    // -2^31 would land outside and give zeros.
    QFETCH(bool, rowPath);
    // The setting is left in place at the end of the test; cleanup turns the row form on again.
    hostrows::setRowPathsEnabled(rowPath);
    const QImage src = TavoTest::randomImage(4, 4, 17, true);
    DeviceImage deviceSrc = allocDeviceImage(4, 4);
    QVERIFY(copyToDevice(deviceSrc, src.constBits()));
    // The float 2^31 times 3 / 2^31 is exactly 3, the last column and row of the source, where the
    // inclusive bound still holds.
    const double toThree = 3.0 / 2147483648.0;
    const CudaMatrix m = {{{toThree, 0, 0}, {0, toThree, 0}, {0, 0, 1}}};
    DeviceImage dst = allocDeviceImage(8, 6);
    QVERIFY(fillDeviceImage(dst, 0xAB));
    // With 8 columns and 6 rows the frame positions reach INT_MAX + 4 and INT_MAX + 3, so adding
    // them as ints would overflow.
    transformCuda(dst, deviceSrc, m, INT_MAX - 3, INT_MAX - 2);
    const QImage out = TavoStitchingBlender::deviceImageToQImage(dst);
    freeDeviceImage(dst);
    freeDeviceImage(deviceSrc);
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 8; ++x) {
            QCOMPARE(out.pixel(x, y), src.pixel(3, 3));
        }
    }
}

void tst_Warp::rowOffsets_beyond2GiB_data()
{
    eachPath_data();
}

void tst_Warp::rowOffsets_beyond2GiB()
{
    // 16 x (2^25 + 1) pixels: the last row starts 2^31 bytes into the image.
    // The warp places a 16 x 16 source on the last 16 rows.
    constexpr int width = 16;
    constexpr int height = (1 << 25) + 1;
    const std::uint64_t bytes = std::uint64_t(width) * height * 4;
    // Asks for twice the image's size, just over 4 GiB, before anything is allocated, so this skip
    // has nothing to free.
    if (!hostCanHold(2 * bytes)) {
        QSKIP("needs 4 GiB of free memory");
    }
    QFETCH(bool, rowPath);
    hostrows::setRowPathsEnabled(rowPath);
    const QImage src = TavoTest::randomImage(width, 16, 18, true);
    DeviceImage deviceSrc = allocDeviceImage(width, 16);
    QVERIFY(copyToDevice(deviceSrc, src.constBits()));
    DeviceImage dst = allocDeviceImage(width, height);
    if (!dst.data) {
        // A skip leaves the function at once, so the source has to be freed first or cleanup would
        // report it as left over.
        freeDeviceImage(deviceSrc);
        QSKIP("the device cannot hold 2 GiB");
    }
    const CudaMatrix identity = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    // Destination row y samples source row y + 16 - height: row height - 16 takes source row 0 and
    // the last row takes source row 15.
    transformCuda(dst, deviceSrc, identity, 0, 16 - height);
    // The last 17 rows: one outside the source, then the source.
    const std::size_t rowBytes = std::size_t(width) * 4;
    // A window onto the end of dst with no memory of its own, so that only 17 rows are copied back
    // instead of 2 GiB. It is valid only until dst is freed.
    const DeviceImage tail{width, 17, dst.data + std::size_t(height - 17) * rowBytes};
    // The filler differs from the zeros expected in the first row, so bytes that the copy did not
    // deliver would be noticed.
    std::vector<unsigned char> read(17 * rowBytes, 0xCD);
    const bool copied = copyFromDevice(read.data(), tail);
    freeDeviceImage(dst);
    freeDeviceImage(deviceSrc);
    // Verified only after both images are freed, so a failed copy does not also count as a leak in
    // cleanup.
    QVERIFY(copied);
    // This row maps to source row -1 and must be transparent. The row after it must start with the
    // source's first pixel, so an offset wrong by one row fails as well.
    for (std::size_t i = 0; i < rowBytes; ++i) {
        QCOMPARE(int(read[i]), 0);
    }
    QCOMPARE(std::memcmp(read.data() + rowBytes, src.constBits(), 16 * rowBytes), 0);
}

// Pictures are handled in memory only, so a QCoreApplication is enough and no display is needed.
QTEST_GUILESS_MAIN(tst_Warp)
#include "tst_warp.moc"
