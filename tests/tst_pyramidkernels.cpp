/*
 * Checks the 16-bit, four-channel image kernels of a Laplacian pyramid blend: reduce, expand, add,
 * subtract, the fused forms and two blends. A test uploads seeded samples through DeviceSamples,
 * runs a kernel on image() and compares read() with hand-worked values or with a reference
 * computed from initial(). Destinations start as random samples, so a skipped write shows up, as
 * does one into alpha or the guard band. Two host code paths are chosen by a global switch and the
 * thread count is global too, so cleanup() resets both after each test and then checks that no
 * device buffer is left.
 */
#include "tavotestutil.h"

#include <testcontrols.h>
#include <tavostitchingblend.h>

#include <QTest>

#include <omp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using Samples = std::vector<std::int16_t>;

// Pixels after the end of every destination, to catch writes beyond it.
constexpr int guardPixels = 16;

// Both bounds are inclusive. The same seed gives the same samples, so a failing row can be run
// again with identical input.
Samples randomSamples(std::size_t count, quint32 seed, int low = -32768, int high = 32767)
{
    QRandomGenerator generator(seed);
    Samples samples(count);
    for (std::int16_t &sample : samples) {
        // The upper bound of bounded() is exclusive, hence high + 1. The sum is done in int, so
        // 32767 + 1 = 32768 does not overflow.
        sample = std::int16_t(generator.bounded(low, high + 1));
    }
    return samples;
}

// A working image that the test owns, followed by a guard band; the buffer
// starts as the given samples (guard included) and is released on every exit.
class DeviceSamples
{
public:
    // The backing is one long row of width * height + guardPixels pixels. Pixel rows are packed
    // without padding, so the guard starts right after the last pixel of the image, where a kernel
    // that runs one row or one block too far would write.
    DeviceSamples(int width, int height, const Samples &initial)
        : m_backing(allocDeviceImage16(width * height + guardPixels, 1))
        , m_width(width)
        , m_height(height)
        , m_initial(initial)
    {
        // Gives the upload its full length, four samples per pixel. Callers may pass the image
        // alone, in which case the guard is filled with -4242; a longer vector is cut. The
        // constructor below passes the guard's random samples along, so nothing is padded there.
        m_initial.resize(std::size_t(width * height + guardPixels) * 4, std::int16_t(-4242));
        // A constructor cannot report failure by a return value, so a failed upload leaves data
        // null and isValid() false. Tests check isValid() before they run a kernel. Clearing the
        // pointer also keeps the destructor from passing on the address just freed.
        if (!copyToDevice(m_backing, m_initial.data())) {
            freeDeviceImage(m_backing);
            m_backing.data = nullptr;
        }
    }
    // Fills the image and the guard with random samples. For a destination this gives each alpha
    // and guard sample its own value to be compared after the kernel has run.
    DeviceSamples(int width, int height, quint32 seed)
        : DeviceSamples(width, height, randomSamples(std::size_t(width * height + guardPixels) * 4, seed))
    {
    }
    // Runs on early returns too: QVERIFY and QCOMPARE leave the test function when they fail, and
    // the leak check in cleanup() would otherwise report a second error.
    ~DeviceSamples() { freeDeviceImage(m_backing); }
    // A copy would hold the same device pointer and free it a second time. Code that must move
    // images around, like the pyramid test, keeps them behind unique_ptr.
    DeviceSamples(const DeviceSamples &) = delete;
    DeviceSamples &operator=(const DeviceSamples &) = delete;

    bool isValid() const { return m_backing.data != nullptr; }
    // A record that borrows the buffer and must not outlive this object. It states the image size
    // without the guard, so a kernel has no sign that there is more memory behind the last row.
    DeviceImage16 image() const { return DeviceImage16{m_width, m_height, m_backing.data}; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    // The whole buffer as it was uploaded and as it is now, guard included.
    const Samples &initial() const { return m_initial; }
    // Downloads the whole backing, guard included. A failed copy gives an empty vector, which
    // cannot equal initial(), because that holds at least the guard's 64 samples.
    Samples read() const
    {
        Samples samples(m_initial.size());
        if (!copyFromDevice(samples.data(), m_backing)) {
            samples.clear();
        }
        return samples;
    }

private:
    DeviceImage16 m_backing;
    int m_width;
    int m_height;
    Samples m_initial;
};

// Takes the samples apart from the image, so that the same lookup serves both initial() and the
// result of read(); the image only supplies the row width.
std::int16_t sampleAt(const DeviceSamples &image, const Samples &samples, int x, int y, int k)
{
    return samples[(std::size_t(y) * std::size_t(image.width()) + std::size_t(x)) * 4 + std::size_t(k)];
}

// Index of channel k in packed rows of four interleaved samples. In a 9 pixel wide image, pixel
// (2, 1) has its channel 3 at (1 * 9 + 2) * 4 + 3 = 47.
std::size_t sampleIndex(int width, int x, int y, int k)
{
    return (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4 + std::size_t(k);
}

// Replicates the edge: with n = 9, position -2 becomes 0 and 10 becomes 8. It needs n >= 1, since
// for n = 0 the result is -1 and there is no pixel to replicate.
int clampTo(int p, int n)
{
    return std::min(std::max(p, 0), n - 1);
}

// Binomial taps for offsets -2 ... 2.
constexpr int binomial[5] = {1, 4, 6, 4, 1};

// The filters from their integer definitions: sums of binomial products over
// edge-replicated taps, divided toward zero. Channel 3 and the guard keep
// what the destination held.
Samples referenceReduce(const DeviceSamples &src, const DeviceSamples &dst)
{
    // Reads what was uploaded, not what the device holds now, so a kernel that damaged its source
    // cannot change the expected result as well.
    const Samples in = src.initial();
    Samples out = dst.initial();
    for (int y = 0; y < dst.height(); ++y) {
        for (int x = 0; x < dst.width(); ++x) {
            for (int k = 0; k < 3; ++k) {
                long long sum = 0;
                for (int i = -2; i <= 2; ++i) {
                    for (int j = -2; j <= 2; ++j) {
                        // Destination pixel (x, y) is centred on source pixel (2x, 2y). For a
                        // source 9 wide, x = 3 reads columns 4 to 8, and x = 4 would read 6 to 10
                        // with 9 and 10 replaced by 8.
                        sum += binomial[i + 2] * binomial[j + 2]
                            * sampleAt(src, in, clampTo(2 * x + j, src.width()), clampTo(2 * y + i, src.height()), k);
                    }
                }
                // The taps add up to 16 along each axis, so the 25 products weigh 256 and a
                // constant image keeps its value. Integer division truncates toward zero, as the
                // kernels are expected to do.
                out[sampleIndex(dst.width(), x, y, k)] = std::int16_t(sum / 256);
            }
        }
    }
    return out;
}

Samples referenceExpand(const DeviceSamples &src, const DeviceSamples &dst)
{
    const Samples in = src.initial();
    Samples out = dst.initial();
    for (int y = 0; y < dst.height(); ++y) {
        for (int x = 0; x < dst.width(); ++x) {
            for (int k = 0; k < 3; ++k) {
                long long sum = 0;
                for (int i = -2; i <= 2; ++i) {
                    for (int j = -2; j <= 2; ++j) {
                        // Only taps that land on a source sample count.
                        if ((x + j + 4) % 2 == 0 && (y + i + 4) % 2 == 0) {
                            // The halves are exact here, because the test above lets only even
                            // positions through. At x = 0 the taps at -2, 0 and 2 reach source
                            // columns -1, 0 and 1, and the first is clamped to 0.
                            sum += binomial[i + 2] * binomial[j + 2]
                                * sampleAt(src, in, clampTo((x + j) / 2, src.width()),
                                           clampTo((y + i) / 2, src.height()), k);
                        }
                    }
                }
                // The divisor is 64, not 256, since only part of the taps count: along one axis an
                // even position collects 1 + 6 + 1 = 8 and an odd one 4 + 4 = 8, which makes 8 * 8
                // in both directions.
                out[sampleIndex(dst.width(), x, y, k)] = std::int16_t(sum / 64);
            }
        }
    }
    return out;
}

// Two's-complement wrap of an exact sum, spelt out.
std::int16_t wrapped(int value)
{
    while (value > 32767) {
        value -= 65536;
    }
    while (value < -32768) {
        value += 65536;
    }
    return std::int16_t(value);
}

enum class Arithmetic { Add, Substract };

// The out parameter comes by value and holds the destination's initial samples. Only the colour
// channels of the first pixels are replaced, so alpha and guard stay as expected values. For an
// in-place run the caller passes the first operand's samples as both a and out.
Samples referenceArithmetic(Arithmetic op, const Samples &a, const Samples &b, Samples out, int pixels)
{
    for (int p = 0; p < pixels; ++p) {
        for (int k = 0; k < 3; ++k) {
            const std::size_t i = std::size_t(p) * 4 + std::size_t(k);
            // The operands are promoted to int, so the sum is exact before wrapped() folds it back
            // into 16 bits.
            out[i] = wrapped(op == Arithmetic::Add ? a[i] + b[i] : a[i] - b[i]);
        }
    }
    return out;
}

// The seam is the single column width / 2: img1 is copied to its left, img2 to its right. An even
// width has one column fewer on the right; for width 8 there are four on the left and three on the
// right, and for width 2 none on the right. Unlike the other references, this one treats alpha
// like a colour.
Samples referenceBlend(const Samples &a, const Samples &b, Samples out, int width, int height)
{
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (int k = 0; k < 4; ++k) {
                const std::size_t i = sampleIndex(width, x, y, k);
                if (x < width / 2) {
                    out[i] = a[i];
                } else if (x > width / 2) {
                    out[i] = b[i];
                } else {
                    const int sum = a[i] + b[i];
                    // Negates before halving, which spells out truncation toward zero: a sum of -7
                    // gives -3, where a shift or a floor would give -4.
                    out[i] = std::int16_t(sum >= 0 ? sum / 2 : -(-sum / 2));
                }
            }
        }
    }
    return out;
}

void runArithmetic(Arithmetic op, DeviceImage16 dst, DeviceImage16 a, DeviceImage16 b)
{
    if (op == Arithmetic::Add) {
        addCuda(dst, a, b);
    } else {
        substractCuda(dst, a, b);
    }
}

// One table row per host path: the row forms and the per-pixel kernels.
template <typename... Values>
void addRowForEachPath(const char *name, const Values &...values)
{
    for (const bool rowPaths : {true, false}) {
        QTestData &row = QTest::addRow("%s, %s", name, rowPaths ? "row path" : "per-pixel kernel");
        row << rowPaths;
        (row << ... << values);
    }
}

// The colour channels of n pixels, all three equal to one value per pixel;
// alpha is drawn at random.
Samples colourPixels(const QVector<int> &values, quint32 seed)
{
    Samples samples = randomSamples(std::size_t(values.size()) * 4, seed);
    for (int p = 0; p < values.size(); ++p) {
        for (int k = 0; k < 3; ++k) {
            samples[std::size_t(p) * 4 + std::size_t(k)] = std::int16_t(values[p]);
        }
    }
    return samples;
}

QVector<int> repeated(int count, int value)
{
    return QVector<int>(count, value);
}

} // namespace

// QtTest runs the private slots as tests and pairs a slot with the one of the same name ending in
// _data, so the names must be changed together. The table builders filterSizes() and imageSizes()
// are ordinary private functions, which keeps them from being run as tests.
class tst_PyramidKernels : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void filters_handExamples_data();
    void filters_handExamples();
    void arithmetic_wrapAround_data();
    void arithmetic_wrapAround();
    void blend_seamColumns_data();
    void blend_seamColumns();
    void blend_averageTruncatesTowardZero_data();
    void blend_averageTruncatesTowardZero();

    void reduce_matchesReference_data();
    void reduce_matchesReference();
    void expand_matchesReference_data();
    void expand_matchesReference();
    void expandedArithmetic_matchesReference_data();
    void expandedArithmetic_matchesReference();
    void arithmetic_matchesReference_data();
    void arithmetic_matchesReference();
    void blend_matchesReference_data();
    void blend_matchesReference();
    void blendByMask_matchesReference_data();
    void blendByMask_matchesReference();

    void rowPaths_anyThreadCount_data();
    void rowPaths_anyThreadCount();

    void pyramid_equalInputsComeBackExactly_data();
    void pyramid_equalInputsComeBackExactly();

    void guards_unusableRecordsWriteNothing_data();
    void guards_unusableRecordsWriteNothing();

private:
    void filterSizes();
    void imageSizes();

    int m_defaultThreads = 1;
};

void tst_PyramidKernels::initTestCase()
{
    TAVO_SKIP_WITHOUT_DEVICE();
    // Taken before a test changes the thread count, so that cleanup() can restore it.
    m_defaultThreads = omp_get_max_threads();
}

// QtTest calls this after each data row, when the objects local to the test function are already
// destroyed. The count of live allocations must then be 0, even if the test stopped halfway. The
// resets come before the check, because a failed QCOMPARE returns at once and would leave the
// changed state to the next test. rowPaths_anyThreadCount() sets no path itself and runs with the
// one enabled here.
void tst_PyramidKernels::cleanup()
{
    omp_set_num_threads(m_defaultThreads);
    hostrows::setRowPathsEnabled(true);
    hostcuda::clearAllocationFailures();
    QCOMPARE(TavoTest::liveDeviceAllocations(), 0);
}

// After rowPaths, a row gives the direction, source size, source pixels, destination size and
// expected pixels. One number stands for a pixel's three colours. The tiny sources make edge
// replication matter: in a 2 x 2 source most of the 25 taps fall outside.
void tst_PyramidKernels::filters_handExamples_data()
{
    QTest::addColumn<bool>("rowPaths");
    QTest::addColumn<bool>("reduce");
    QTest::addColumn<QSize>("srcSize");
    QTest::addColumn<QVector<int>>("src");
    QTest::addColumn<QSize>("dstSize");
    QTest::addColumn<QVector<int>>("expected");

    addRowForEachPath("reduce: constant 77 stays 77 up to the borders", true, QSize(9, 7), repeated(63, 77),
                      QSize(4, 3), repeated(12, 77));
    // S = 16 * (4 + 1) * 16 = 1280 over the 25 taps; 1280 / 256 = 5.
    addRowForEachPath("reduce: 2 x 2 with columns 0 and 16 gives 5", true, QSize(2, 2), QVector<int>{0, 16, 0, 16},
                      QSize(1, 1), QVector<int>{5});
    addRowForEachPath("reduce: 2 x 2 with columns 0 and 1 gives 0", true, QSize(2, 2), QVector<int>{0, 1, 0, 1},
                      QSize(1, 1), QVector<int>{0});
    // -80 / 256 is -0.3125: toward zero gives 0 where flooring gives -1.
    addRowForEachPath("reduce: columns 0 and -1 truncate toward zero", true, QSize(2, 2), QVector<int>{0, -1, 0, -1},
                      QSize(1, 1), QVector<int>{0});
    addRowForEachPath("reduce: columns 0 and -16 give -5", true, QSize(2, 2), QVector<int>{0, -16, 0, -16},
                      QSize(1, 1), QVector<int>{-5});
    // The largest partial sums: 256 * 32768 = 2^23, still exact in float.
    addRowForEachPath("reduce: -32768 everywhere stays", true, QSize(3, 3), repeated(9, -32768), QSize(1, 1),
                      QVector<int>{-32768});
    addRowForEachPath("reduce: 32767 everywhere stays", true, QSize(5, 4), repeated(20, 32767), QSize(2, 2),
                      repeated(4, 32767));

    addRowForEachPath("expand: constant 77 stays 77 up to the borders", false, QSize(4, 3), repeated(12, 77),
                      QSize(9, 7), repeated(63, 77));
    addRowForEachPath("expand: 1 x 1 of -5 gives -5 at all four pixels", false, QSize(1, 1), QVector<int>{-5},
                      QSize(2, 2), repeated(4, -5));
    // 100 / 8 = 12.5 and 700 / 8 = 87.5, truncated.
    addRowForEachPath("expand: 2 x 1 of 0 and 100 into 4 x 2", false, QSize(2, 1), QVector<int>{0, 100}, QSize(4, 2),
                      QVector<int>{12, 50, 87, 100, 12, 50, 87, 100});
    addRowForEachPath("expand: 2 x 1 of 0 and -100 truncates toward zero", false, QSize(2, 1), QVector<int>{0, -100},
                      QSize(4, 2), QVector<int>{-12, -50, -87, -100, -12, -50, -87, -100});
    // Odd rows mix two source rows 1/2 and 1/2, even rows 1/8, 6/8, 1/8.
    addRowForEachPath("expand: 1 x 2 of 0 and 64 into 1 x 4", false, QSize(1, 2), QVector<int>{0, 64}, QSize(1, 4),
                      QVector<int>{8, 32, 56, 64});
    addRowForEachPath("expand: -32768 everywhere stays", false, QSize(2, 2), repeated(4, -32768), QSize(4, 4),
                      repeated(16, -32768));
}

void tst_PyramidKernels::filters_handExamples()
{
    QFETCH(bool, rowPaths);
    QFETCH(bool, reduce);
    QFETCH(QSize, srcSize);
    QFETCH(QVector<int>, src);
    QFETCH(QSize, dstSize);
    QFETCH(QVector<int>, expected);
    hostrows::setRowPathsEnabled(rowPaths);
    const DeviceSamples input(srcSize.width(), srcSize.height(), colourPixels(src, 1));
    const DeviceSamples output(dstSize.width(), dstSize.height(), quint32(2));
    QVERIFY(input.isValid() && output.isValid());
    if (reduce) {
        gaussianAndReduceCuda(output.image(), input.image());
    } else {
        expandCuda(output.image(), input.image());
    }
    const Samples got = output.read();
    QCOMPARE(got.size(), output.initial().size());
    for (int p = 0; p < expected.size(); ++p) {
        for (int k = 0; k < 3; ++k) {
            QCOMPARE(int(got[std::size_t(p) * 4 + std::size_t(k)]), expected[p]);
        }
        // The kernels must leave channel 3 as the destination had it.
        QCOMPARE(got[std::size_t(p) * 4 + 3], output.initial()[std::size_t(p) * 4 + 3]);
    }
    // Everything after the last expected pixel is guard and has to be unchanged.
    QVERIFY(std::equal(got.begin() + expected.size() * 4, got.end(), output.initial().begin() + expected.size() * 4));
}

// Both operands are constant images, so one number describes each. The cases sit on either side of
// the 16-bit limits, for example 32767 + 2 = 32769, which wraps to 32769 - 65536 = -32767.
void tst_PyramidKernels::arithmetic_wrapAround_data()
{
    QTest::addColumn<bool>("rowPaths");
    QTest::addColumn<bool>("add");
    QTest::addColumn<bool>("inPlace");
    QTest::addColumn<int>("a");
    QTest::addColumn<int>("b");
    QTest::addColumn<int>("expected");
    addRowForEachPath("add 32767 + 1 wraps to -32768", true, false, 32767, 1, -32768);
    addRowForEachPath("add -32768 + -32768 wraps to 0", true, false, -32768, -32768, 0);
    addRowForEachPath("add 200 + -255", true, false, 200, -255, -55);
    addRowForEachPath("add into the first operand", true, true, 32767, 2, -32767);
    addRowForEachPath("substract -32768 - 1 wraps to 32767", false, false, -32768, 1, 32767);
    addRowForEachPath("substract 0 - -32768 wraps to -32768", false, false, 0, -32768, -32768);
    addRowForEachPath("substract 3 - 255", false, false, 3, 255, -252);
    addRowForEachPath("substract into the first operand", false, true, -32767, 2, 32767);
}

void tst_PyramidKernels::arithmetic_wrapAround()
{
    QFETCH(bool, rowPaths);
    QFETCH(bool, add);
    QFETCH(bool, inPlace);
    QFETCH(int, a);
    QFETCH(int, b);
    QFETCH(int, expected);
    hostrows::setRowPathsEnabled(rowPaths);
    const int width = 9;
    const int height = 2;
    const DeviceSamples first(width, height, colourPixels(repeated(width * height, a), 3));
    const DeviceSamples second(width, height, colourPixels(repeated(width * height, b), 4));
    const DeviceSamples result(width, height, quint32(5));
    QVERIFY(first.isValid() && second.isValid() && result.isValid());
    // In place, the first operand is also the destination. Its initial() still holds the uploaded
    // samples, so the alpha check below works for both cases.
    const DeviceSamples &target = inPlace ? first : result;
    runArithmetic(add ? Arithmetic::Add : Arithmetic::Substract, target.image(), first.image(), second.image());
    const Samples got = target.read();
    for (int p = 0; p < width * height; ++p) {
        for (int k = 0; k < 3; ++k) {
            QCOMPARE(int(got[std::size_t(p) * 4 + std::size_t(k)]), expected);
        }
        QCOMPARE(got[std::size_t(p) * 4 + 3], target.initial()[std::size_t(p) * 4 + 3]);
    }
}

// The string has one character for each column, so its length must equal the width. The A stands
// at index width / 2.
void tst_PyramidKernels::blend_seamColumns_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("columns");
    // 1: from img1, 2: from img2, A: the average of both.
    QTest::newRow("width 1: the only column is the seam") << 1 << QStringLiteral("A");
    QTest::newRow("width 2") << 2 << QStringLiteral("1A");
    QTest::newRow("width 5") << 5 << QStringLiteral("11A22");
    QTest::newRow("width 8") << 8 << QStringLiteral("1111A222");
    QTest::newRow("width 9, two block columns") << 9 << QStringLiteral("1111A2222");
}

void tst_PyramidKernels::blend_seamColumns()
{
    QFETCH(int, width);
    QFETCH(QString, columns);
    const int height = 3;
    const DeviceSamples img1(width, height, quint32(6));
    const DeviceSamples img2(width, height, quint32(7));
    const DeviceSamples dst(width, height, quint32(8));
    QVERIFY(img1.isValid() && img2.isValid() && dst.isValid());
    laplacianBlendCudaGradient(dst.image(), img1.image(), img2.image());
    const Samples got = dst.read();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Channel 3 follows the same rule as the colours.
            for (int k = 0; k < 4; ++k) {
                const int a = sampleAt(img1, img1.initial(), x, y, k);
                const int b = sampleAt(img2, img2.initial(), x, y, k);
                const QChar source = columns.at(x);
                // The sum is formed in int and cannot overflow; the division truncates toward
                // zero, as in referenceBlend().
                const int expected = source == QLatin1Char('1') ? a : source == QLatin1Char('2') ? b : int((a + b) / 2);
                QCOMPARE(int(sampleAt(dst, got, x, y, k)), expected);
            }
        }
    }
    const std::size_t end = std::size_t(width * height) * 4;
    QVERIFY(std::equal(got.begin() + std::ptrdiff_t(end), got.end(), dst.initial().begin() + std::ptrdiff_t(end)));
}

// Odd sums show the rounding: -3 + -4 = -7 gives -3 and 32767 + -32768 = -1 gives 0. The sums near
// the limits, such as 65534 and -65535, only come out right if they are formed in more than 16
// bits.
void tst_PyramidKernels::blend_averageTruncatesTowardZero_data()
{
    QTest::addColumn<int>("a");
    QTest::addColumn<int>("b");
    QTest::addColumn<int>("expected");
    QTest::newRow("(3, 0) gives 1") << 3 << 0 << 1;
    QTest::newRow("(-3, 0) gives -1") << -3 << 0 << -1;
    QTest::newRow("(-3, -4) gives -3") << -3 << -4 << -3;
    QTest::newRow("(255, 0) gives 127") << 255 << 0 << 127;
    QTest::newRow("(32767, 32767): the sum does not wrap") << 32767 << 32767 << 32767;
    QTest::newRow("(-32768, -32767) gives -32767") << -32768 << -32767 << -32767;
    QTest::newRow("(32767, -32768) gives 0") << 32767 << -32768 << 0;
}

void tst_PyramidKernels::blend_averageTruncatesTowardZero()
{
    QFETCH(int, a);
    QFETCH(int, b);
    QFETCH(int, expected);
    // Width 1 and 3: every row's seam column is 0 and 1.
    for (const int width : {1, 3}) {
        const int seam = width / 2;
        Samples first = randomSamples(std::size_t(width) * 2 * 4, 9);
        Samples second = randomSamples(std::size_t(width) * 2 * 4, 10);
        for (int y = 0; y < 2; ++y) {
            // Alpha gets the same pair as the colours, because this blend averages all four
            // channels.
            for (int k = 0; k < 4; ++k) {
                first[sampleIndex(width, seam, y, k)] = std::int16_t(a);
                second[sampleIndex(width, seam, y, k)] = std::int16_t(b);
            }
        }
        const DeviceSamples img1(width, 2, first);
        const DeviceSamples img2(width, 2, second);
        const DeviceSamples dst(width, 2, quint32(11));
        QVERIFY(img1.isValid() && img2.isValid() && dst.isValid());
        laplacianBlendCudaGradient(dst.image(), img1.image(), img2.image());
        const Samples got = dst.read();
        for (int y = 0; y < 2; ++y) {
            for (int k = 0; k < 4; ++k) {
                QCOMPARE(int(sampleAt(dst, got, seam, y, k)), expected);
            }
        }
    }
}

// One table serves both directions: reduce goes from fine to coarse, expand from coarse to fine.
// Within the halving contract, coarse is fine / 2 rounded down, so 2 x 1 belongs to 4 x 2 as well
// as to 5 x 3, and odd sizes are covered too.
void tst_PyramidKernels::filterSizes()
{
    QTest::addColumn<bool>("rowPaths");
    QTest::addColumn<QSize>("coarse");
    QTest::addColumn<QSize>("fine");
    addRowForEachPath("1 x 1 and 2 x 2", QSize(1, 1), QSize(2, 2));
    addRowForEachPath("1 x 1 and 3 x 3", QSize(1, 1), QSize(3, 3));
    addRowForEachPath("2 x 1 and 4 x 2", QSize(2, 1), QSize(4, 2));
    addRowForEachPath("2 x 1 and 5 x 3", QSize(2, 1), QSize(5, 3));
    addRowForEachPath("9 x 9 and 19 x 18", QSize(9, 9), QSize(19, 18));
    addRowForEachPath("257 x 3 and 515 x 7", QSize(257, 3), QSize(515, 7));
    addRowForEachPath("300 x 301 and 600 x 603", QSize(300, 301), QSize(600, 603));
    // The kernels do not check the halving contract; they only clamp.
    addRowForEachPath("outside the halving contract: 5 x 4 and 3 x 2", QSize(5, 4), QSize(3, 2));
    addRowForEachPath("outside the halving contract: 1 x 6 and 9 x 1", QSize(1, 6), QSize(9, 1));
}

void tst_PyramidKernels::reduce_matchesReference_data()
{
    filterSizes();
}

void tst_PyramidKernels::reduce_matchesReference()
{
    QFETCH(bool, rowPaths);
    QFETCH(QSize, coarse);
    QFETCH(QSize, fine);
    hostrows::setRowPathsEnabled(rowPaths);
    const DeviceSamples src(fine.width(), fine.height(), quint32(12));
    const DeviceSamples dst(coarse.width(), coarse.height(), quint32(13));
    QVERIFY(src.isValid() && dst.isValid());
    gaussianAndReduceCuda(dst.image(), src.image());
    QVERIFY(dst.read() == referenceReduce(src, dst));
    // The source must come back unchanged, its guard included.
    QVERIFY(src.read() == src.initial());
}

void tst_PyramidKernels::expand_matchesReference_data()
{
    filterSizes();
}

void tst_PyramidKernels::expand_matchesReference()
{
    QFETCH(bool, rowPaths);
    QFETCH(QSize, coarse);
    QFETCH(QSize, fine);
    hostrows::setRowPathsEnabled(rowPaths);
    const DeviceSamples src(coarse.width(), coarse.height(), quint32(14));
    const DeviceSamples dst(fine.width(), fine.height(), quint32(15));
    QVERIFY(src.isValid() && dst.isValid());
    expandCuda(dst.image(), src.image());
    QVERIFY(dst.read() == referenceExpand(src, dst));
    QVERIFY(src.read() == src.initial());
}

void tst_PyramidKernels::expandedArithmetic_matchesReference_data()
{
    filterSizes();
}

void tst_PyramidKernels::expandedArithmetic_matchesReference()
{
    // The fused kernels against the two definitions in a row: the expansion,
    // then the sum or difference, into another image and into the first
    // operand itself.
    QFETCH(bool, rowPaths);
    QFETCH(QSize, coarse);
    QFETCH(QSize, fine);
    hostrows::setRowPathsEnabled(rowPaths);
    const DeviceSamples small(coarse.width(), coarse.height(), quint32(41));
    // Lends only its size to referenceExpand(). The alpha and guard samples that the expansion
    // takes over from it are not read by referenceArithmetic().
    const DeviceSamples shape(fine.width(), fine.height(), quint32(42));
    QVERIFY(small.isValid() && shape.isValid());
    // The expansion is truncated to whole numbers before the sum is formed, and the fused kernels
    // have to match that. With an expansion of 12.5 and a first operand of -20 the result is 12 -
    // 20 = -8, whereas truncating only the final -7.5 would give -7.
    const Samples expanded = referenceExpand(small, shape);
    for (const Arithmetic op : {Arithmetic::Add, Arithmetic::Substract}) {
        for (const bool inPlace : {false, true}) {
            // Made anew for each run, because the in-place case overwrites the first operand.
            const DeviceSamples first(fine.width(), fine.height(), quint32(43));
            const DeviceSamples result(fine.width(), fine.height(), quint32(44));
            QVERIFY(first.isValid() && result.isValid());
            const DeviceSamples &target = inPlace ? first : result;
            if (op == Arithmetic::Add) {
                addExpandedCuda(target.image(), first.image(), small.image());
            } else {
                subtractExpandedCuda(target.image(), first.image(), small.image());
            }
            const Samples want =
                referenceArithmetic(op, first.initial(), expanded, target.initial(), fine.width() * fine.height());
            QVERIFY2(target.read() == want, op == Arithmetic::Add ? "add" : "subtract");
            QVERIFY(small.read() == small.initial());
        }
    }
}

// The sizes include a single pixel, a 2 x 1 image without a column right of the blend seam, and
// both odd and even widths.
void tst_PyramidKernels::imageSizes()
{
    QTest::addColumn<QSize>("size");
    QTest::newRow("1 x 1") << QSize(1, 1);
    QTest::newRow("2 x 1") << QSize(2, 1);
    QTest::newRow("5 x 3") << QSize(5, 3);
    QTest::newRow("8 x 2") << QSize(8, 2);
    QTest::newRow("9 x 9") << QSize(9, 9);
    QTest::newRow("257 x 3") << QSize(257, 3);
    QTest::newRow("300 x 301") << QSize(300, 301);
}

void tst_PyramidKernels::arithmetic_matchesReference_data()
{
    imageSizes();
}

void tst_PyramidKernels::arithmetic_matchesReference()
{
    QFETCH(QSize, size);
    const int width = size.width();
    const int height = size.height();
    for (const bool rowPaths : {true, false}) {
        for (const Arithmetic op : {Arithmetic::Add, Arithmetic::Substract}) {
            hostrows::setRowPathsEnabled(rowPaths);
            const DeviceSamples a(width, height, quint32(16));
            const DeviceSamples b(width, height, quint32(17));
            const DeviceSamples dst(width, height, quint32(18));
            QVERIFY(a.isValid() && b.isValid() && dst.isValid());
            runArithmetic(op, dst.image(), a.image(), b.image());
            QVERIFY2(dst.read() == referenceArithmetic(op, a.initial(), b.initial(), dst.initial(), width * height),
                     rowPaths ? "row path" : "per-pixel kernel");
        }
    }
}

void tst_PyramidKernels::blend_matchesReference_data()
{
    imageSizes();
}

void tst_PyramidKernels::blend_matchesReference()
{
    QFETCH(QSize, size);
    const DeviceSamples a(size.width(), size.height(), quint32(19));
    const DeviceSamples b(size.width(), size.height(), quint32(20));
    const DeviceSamples dst(size.width(), size.height(), quint32(21));
    QVERIFY(a.isValid() && b.isValid() && dst.isValid());
    laplacianBlendCudaGradient(dst.image(), a.image(), b.image());
    QVERIFY(dst.read() == referenceBlend(a.initial(), b.initial(), dst.initial(), size.width(), size.height()));
}

void tst_PyramidKernels::blendByMask_matchesReference_data()
{
    imageSizes();
}

void tst_PyramidKernels::blendByMask_matchesReference()
{
    // Each colour channel of img2 weighs its mask's channel, clamped to
    // 0 ... 255, img1 the rest, the mean rounded to the nearest (never a tie:
    // twice an integer is no odd multiple of 255); into another image and
    // into img1 itself.
    QFETCH(QSize, size);
    const int pixels = size.width() * size.height();
    for (const bool rowPaths : {true, false}) {
        for (const bool inPlace : {false, true}) {
            hostrows::setRowPathsEnabled(rowPaths);
            const DeviceSamples a(size.width(), size.height(), quint32(51));
            const DeviceSamples b(size.width(), size.height(), quint32(52));
            // Draws weights from -300 to 555, so that both ends of the clamp are used: -300 counts
            // as 0 and leaves img1 alone, 555 counts as 255 and gives img2 alone.
            const DeviceSamples mask(size.width(), size.height(),
                                     randomSamples(std::size_t(pixels + guardPixels) * 4, 53, -300, 555));
            const DeviceSamples result(size.width(), size.height(), quint32(54));
            QVERIFY(a.isValid() && b.isValid() && mask.isValid() && result.isValid());
            const DeviceSamples &target = inPlace ? a : result;
            blendByMaskCuda(target.image(), a.image(), b.image(), mask.image());
            Samples want = target.initial();
            for (std::size_t i = 0; i < std::size_t(pixels) * 4; ++i) {
                if (i % 4 != 3) {
                    const double w = std::clamp(int(mask.initial()[i]), 0, 255);
                    // With img1 = 10, img2 = 20 and a weight of 100 this is (10 * 155 + 20 * 100)
                    // / 255 = 13.92, rounded to 14. The mean lies between the two samples, so it
                    // fits 16 bits. In place, the right-hand side still reads the uploaded
                    // samples.
                    want[i] = std::int16_t(std::round((a.initial()[i] * (255 - w) + b.initial()[i] * w) / 255));
                }
            }
            QVERIFY2(target.read() == want, rowPaths ? "row path" : "per-pixel kernel");
        }
    }
}

void tst_PyramidKernels::rowPaths_anyThreadCount_data()
{
    QTest::addColumn<int>("threads");
    QTest::newRow("1 thread") << 1;
    QTest::newRow("2 threads") << 2;
    QTest::newRow("7 threads, more than some images have rows") << 7;
}

void tst_PyramidKernels::rowPaths_anyThreadCount()
{
    QFETCH(int, threads);
    // Applies to the parallel regions started from here on and would last beyond this test if
    // cleanup() did not set it back.
    omp_set_num_threads(threads);
    for (const QSize coarse : {QSize(2, 1), QSize(150, 51)}) {
        // An odd width and an even height that both halve to the coarse size: 5 x 2 for 2 x 1, and
        // 301 x 102 for 150 x 51. In the small case 7 threads share one or two rows.
        const QSize fine(coarse.width() * 2 + 1, coarse.height() * 2);
        const DeviceSamples large(fine.width(), fine.height(), quint32(33));
        const DeviceSamples small(coarse.width(), coarse.height(), quint32(34));
        const DeviceSamples reduced(coarse.width(), coarse.height(), quint32(35));
        const DeviceSamples expanded(fine.width(), fine.height(), quint32(36));
        const DeviceSamples sum(fine.width(), fine.height(), quint32(37));
        QVERIFY(large.isValid() && small.isValid() && reduced.isValid() && expanded.isValid() && sum.isValid());
        gaussianAndReduceCuda(reduced.image(), large.image());
        expandCuda(expanded.image(), small.image());
        addCuda(sum.image(), large.image(), expanded.image());
        QVERIFY(reduced.read() == referenceReduce(large, reduced));
        const Samples expandedSamples = expanded.read();
        QVERIFY(expandedSamples == referenceExpand(small, expanded));
        // Uses the downloaded expansion as operand, which the check above has already found equal
        // to its reference, so a failure here points at the addition.
        QVERIFY(sum.read()
                == referenceArithmetic(Arithmetic::Add, large.initial(), expandedSamples, sum.initial(),
                                       fine.width() * fine.height()));
    }
}

void tst_PyramidKernels::pyramid_equalInputsComeBackExactly_data()
{
    QTest::addColumn<bool>("rowPaths");
    QTest::addColumn<int>("low");
    QTest::addColumn<int>("high");
    addRowForEachPath("photo values", 0, 255);
    addRowForEachPath("full 16-bit range", -32768, 32767);
}

// Builds a Laplacian pyramid, blends each level with itself and collapses it again. The result is
// exact however the filters round, because the same expansion is subtracted and later added, and
// 16-bit wrapping cancels out: 32767 - -1 wraps to -32768, and -32768 + -1 wraps back to 32767.
void tst_PyramidKernels::pyramid_equalInputsComeBackExactly()
{
    QFETCH(bool, rowPaths);
    QFETCH(int, low);
    QFETCH(int, high);
    hostrows::setRowPathsEnabled(rowPaths);
    // Eight halvings of 300 x 301 end at 1 x 1.
    const int levels = 8;
    const int width = 300;
    const int height = 301;
    const Samples picture = randomSamples(std::size_t(width * height) * 4, 22, low, high);
    std::vector<std::unique_ptr<DeviceSamples>> gaussian;
    std::vector<std::unique_ptr<DeviceSamples>> bands;
    std::vector<std::unique_ptr<DeviceSamples>> merged;
    gaussian.push_back(std::make_unique<DeviceSamples>(width, height, picture));
    for (int k = 0; k < levels; ++k) {
        // Stays valid when the push_back() below makes the vector grow: only the pointers move,
        // not the image they point to.
        const DeviceSamples &finer = *gaussian.back();
        gaussian.push_back(std::make_unique<DeviceSamples>(finer.width() / 2, finer.height() / 2, quint32(23)));
        const DeviceSamples expanded(finer.width(), finer.height(), quint32(24));
        bands.push_back(std::make_unique<DeviceSamples>(finer.width(), finer.height(), quint32(25)));
        QVERIFY(gaussian.back()->isValid() && expanded.isValid() && bands.back()->isValid());
        gaussianAndReduceCuda(gaussian.back()->image(), finer.image());
        expandCuda(expanded.image(), gaussian.back()->image());
        // Band k has the size of level k and holds what the expansion of the next coarser level
        // misses. The coarser level must therefore be reduced and expanded first.
        substractCuda(bands.back()->image(), finer.image(), expanded.image());
    }
    QCOMPARE(gaussian.back()->width(), 1);
    QCOMPARE(gaussian.back()->height(), 1);
    // The residual is the coarsest Gaussian level; each level is merged with
    // itself, as the blend does for two equal inputs.
    for (int k = 0; k <= levels; ++k) {
        const DeviceImage16 level = k < levels ? bands[std::size_t(k)]->image() : gaussian.back()->image();
        merged.push_back(std::make_unique<DeviceSamples>(level.width, level.height, quint32(26)));
        QVERIFY(merged.back()->isValid());
        // Equal inputs pass through unchanged on both sides of the seam and on it, since (v + v) /
        // 2 = v when the sum does not wrap.
        laplacianBlendCudaGradient(merged.back()->image(), level, level);
    }
    const DeviceSamples out(width, height, quint32(27));
    QVERIFY(out.isValid());
    std::unique_ptr<DeviceSamples> current;
    for (int k = levels - 1; k >= 0; --k) {
        // The first round has no current image yet and starts from the residual, the last entry of
        // merged; later rounds go on from the sum of the round before.
        const DeviceImage16 coarser = current ? current->image() : merged.back()->image();
        const DeviceImage16 band = merged[std::size_t(k)]->image();
        const DeviceSamples expanded(band.width, band.height, quint32(28));
        QVERIFY(expanded.isValid());
        expandCuda(expanded.image(), coarser);
        if (k == 0) {
            addCuda(out.image(), band, expanded.image());
        } else {
            auto sum = std::make_unique<DeviceSamples>(band.width, band.height, quint32(29));
            QVERIFY(sum->isValid());
            addCuda(sum->image(), band, expanded.image());
            // Releases the previous sum, to which coarser still points. This has to stay after
            // expandCuda(), the last use of that record.
            current = std::move(sum);
        }
    }
    const Samples got = out.read();
    for (std::size_t i = 0; i < got.size(); ++i) {
        // Colours come back exactly; alpha and the guard keep what out held.
        const bool colour = i < picture.size() && i % 4 != 3;
        QCOMPARE(got[i], colour ? picture[i] : out.initial()[i]);
    }
}

// With otherHasData false the record has a plausible size but a null pointer; with true it has a
// pointer but an empty or mismatched size. In both cases the kernel has to return without writing.
void tst_PyramidKernels::guards_unusableRecordsWriteNothing_data()
{
    QTest::addColumn<bool>("rowPaths");
    QTest::addColumn<QString>("kernel");
    QTest::addColumn<QSize>("otherSize");
    QTest::addColumn<bool>("otherHasData");
    // dst is always 6 x 4 and holds pixels; the other records are described here.
    addRowForEachPath("reduce from a null source", QStringLiteral("reduce"), QSize(12, 8), false);
    addRowForEachPath("reduce from a source of width 0", QStringLiteral("reduce"), QSize(0, 8), true);
    addRowForEachPath("expand from a null source", QStringLiteral("expand"), QSize(3, 2), false);
    addRowForEachPath("expand from a source of height 0", QStringLiteral("expand"), QSize(3, 0), true);
    addRowForEachPath("add with a null operand", QStringLiteral("add"), QSize(6, 4), false);
    addRowForEachPath("add with a narrower operand", QStringLiteral("add"), QSize(5, 4), true);
    addRowForEachPath("substract with a null operand", QStringLiteral("substract"), QSize(6, 4), false);
    addRowForEachPath("substract with a taller operand", QStringLiteral("substract"), QSize(6, 5), true);
    addRowForEachPath("add expanded from a null source", QStringLiteral("add expanded"), QSize(3, 2), false);
    addRowForEachPath("add expanded to a narrower level", QStringLiteral("add expanded"), QSize(5, 4), true);
    addRowForEachPath("subtract expanded from a null source", QStringLiteral("subtract expanded"), QSize(3, 2),
                      false);
    addRowForEachPath("subtract expanded from a taller image", QStringLiteral("subtract expanded"), QSize(6, 5),
                      true);
    // The blend has no row form.
    QTest::newRow("blend with a null level") << false << QStringLiteral("blend") << QSize(6, 4) << false;
    QTest::newRow("blend with a level of another size") << false << QStringLiteral("blend") << QSize(4, 6) << true;
}

void tst_PyramidKernels::guards_unusableRecordsWriteNothing()
{
    QFETCH(bool, rowPaths);
    QFETCH(QString, kernel);
    QFETCH(QSize, otherSize);
    QFETCH(bool, otherHasData);
    hostrows::setRowPathsEnabled(rowPaths);
    const DeviceSamples dst(6, 4, quint32(30));
    const DeviceSamples good(6, 4, quint32(31));
    // A small buffer behind the odd record: reading it as the claimed size
    // would run past its end, which the sanitizer build reports.
    const DeviceSamples small(1, 1, quint32(32));
    QVERIFY(dst.isValid() && good.isValid() && small.isValid());
    const DeviceImage16 other{otherSize.width(), otherSize.height(), otherHasData ? small.image().data : nullptr};
    // An empty destination without pixels; calling a kernel with it must do nothing and leave the
    // good source as it was.
    const DeviceImage16 none{0, 0, nullptr};
    if (kernel == QLatin1String("reduce")) {
        gaussianAndReduceCuda(dst.image(), other);
        gaussianAndReduceCuda(none, good.image());
    } else if (kernel == QLatin1String("expand")) {
        expandCuda(dst.image(), other);
        expandCuda(none, good.image());
    } else if (kernel == QLatin1String("add")) {
        addCuda(dst.image(), good.image(), other);
        addCuda(dst.image(), other, good.image());
    } else if (kernel == QLatin1String("substract")) {
        substractCuda(dst.image(), other, good.image());
        substractCuda(dst.image(), good.image(), other);
    } else if (kernel.endsWith(QLatin1String("expanded"))) {
        // A null other stands for the coarse image, one with pixels for a
        // level or fine image of another size than dst.
        const auto run = kernel.startsWith(QLatin1String("add")) ? addExpandedCuda : subtractExpandedCuda;
        if (otherHasData) {
            run(dst.image(), other, good.image());
        } else {
            run(dst.image(), good.image(), other);
        }
        run(none, good.image(), good.image());
    } else {
        laplacianBlendCudaGradient(dst.image(), good.image(), other);
        laplacianBlendCudaGradient(dst.image(), other, good.image());
    }
    // Compares the whole buffers, so a partial write before a kernel gives up would show as well,
    // in the destination or in the usable operand.
    QVERIFY(dst.read() == dst.initial());
    QVERIFY(good.read() == good.initial());
}

// Supplies main() with a QCoreApplication, so the tests need no display. The .moc include after it
// brings in the meta-object code, which a Q_OBJECT class declared in a .cpp file needs.
QTEST_GUILESS_MAIN(tst_PyramidKernels)
#include "tst_pyramidkernels.moc"
