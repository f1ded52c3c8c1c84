/*
 * Checks the device routines that copy a window out of an 8-bit photo into 16-bit samples, blend
 * such a window back into a photo, and turn a 16-bit image into a QImage flattened onto white.
 * Plain pixel-by-pixel models on the host compute the expected values. Inputs live in device
 * buffers with a band of extra pixels behind the image, and comparing the whole buffer also shows
 * writes beyond its end. After each test the cleanup restores the switches a test may have changed
 * and expects no live device allocation, so buffers have to be released by then.
 */
#include "tavotestutil.h"

#include <tavostitchingblend.h>
#include <tavostitchingblender.h>
#include <testcontrols.h>

#include <QTest>

#include <climits>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace {

using Samples = std::vector<std::int16_t>;
using Bytes = std::vector<unsigned char>;

// Pixels after the end of every written image, to catch writes beyond it.
constexpr int guardPixels = 16;

// A device buffer of width x height pixels plus a guard band, filled with the
// given values (the guard with a marker) and released on every exit.
template <typename Record, typename Values>
class DeviceBuffer
{
public:
    // initial may have any length: a shorter one is filled up with the marker 0x5A, so an empty
    // one gives a buffer full of markers, and a longer one is cut. A caller that passes values for
    // the guard pixels too gets those there instead of the marker.
    DeviceBuffer(int width, int height, const Values &initial)
        : m_width(width)
        , m_height(height)
        , m_initial(initial)
    {
        // The memory is asked for as one row, so the guard band directly follows the last pixel: a
        // 10 x 10 image takes 116 x 1 pixels, the last 16 of them guard.
        if constexpr (std::is_same_v<Record, DeviceImage>) {
            m_backing = allocDeviceImage(width * height + guardPixels, 1);
        } else {
            m_backing = allocDeviceImage16(width * height + guardPixels, 1);
        }
        m_initial.resize(std::size_t(width * height + guardPixels) * 4, 0x5A);
        // A constructor cannot return a failure: the memory is freed and the pointer cleared,
        // which isValid reports and which keeps the destructor from freeing the same memory again.
        // Tests check isValid before they use the buffer.
        if (!copyToDevice(m_backing, m_initial.data())) {
            freeDeviceImage(m_backing);
            m_backing.data = nullptr;
        }
    }
    ~DeviceBuffer() { freeDeviceImage(m_backing); }
    // The buffer owns its device memory; a copy would free it a second time.
    DeviceBuffer(const DeviceBuffer &) = delete;
    DeviceBuffer &operator=(const DeviceBuffer &) = delete;

    bool isValid() const { return m_backing.data != nullptr; }
    // The record has the image's own width and height but points at the buffer's memory. It owns
    // nothing and must not outlive the buffer.
    Record image() const { return Record{m_width, m_height, m_backing.data}; }
    const Values &initial() const { return m_initial; }
    Values read() const
    {
        // Guard pixels are read back as well. After a failed copy the result is empty, which
        // differs from any expected buffer, so the failure shows in the comparison.
        Values values(m_initial.size());
        if (!copyFromDevice(values.data(), m_backing)) {
            values.clear();
        }
        return values;
    }

private:
    Record m_backing{0, 0, nullptr};
    int m_width;
    int m_height;
    Values m_initial;
};

using DeviceSamples = DeviceBuffer<DeviceImage16, Samples>;
using DeviceBytes = DeviceBuffer<DeviceImage, Bytes>;

std::size_t sampleIndex(int width, int x, int y, int k)
{
    // Four interleaved samples per pixel, rows without padding: at width 5, sample 1 of pixel (3,
    // 2) is (2 * 5 + 3) * 4 + 1 = 53.
    return (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4 + std::size_t(k);
}

Bytes randomBytes(int pixels, quint32 seed)
{
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    QRandomGenerator generator(seed);
    Bytes bytes(std::size_t(pixels) * 4);
    for (unsigned char &byte : bytes) {
        byte = static_cast<unsigned char>(generator.bounded(256));
    }
    return bytes;
}

// Photo pixels for the embed: mostly opaque, some nearly or fully transparent.
Bytes randomPhoto(int pixels, quint32 seed)
{
    Bytes bytes = randomBytes(pixels, seed);
    // The alphas come from a generator of their own. The value 254 matters: it is the nearest to
    // opaque that the embed still has to leave alone.
    QRandomGenerator generator(seed + 1000);
    const unsigned char alphas[] = {255, 255, 255, 254, 0, 128};
    for (int p = 0; p < pixels; ++p) {
        bytes[std::size_t(p) * 4 + 3] = alphas[generator.bounded(6)];
    }
    return bytes;
}

// Working-image samples: colours and alpha from the photo range, the full
// 16-bit range and values just outside 0 ... 255, pixel by pixel.
Samples randomWorking(int pixels, quint32 seed)
{
    QRandomGenerator generator(seed);
    Samples samples(std::size_t(pixels) * 4);
    // Each sample draws its own case: one in four from the full 16-bit range, one in four from
    // -300 to 599, the rest from 0 to 255. The upper bound of bounded is excluded, so the cast
    // always fits.
    for (std::int16_t &sample : samples) {
        switch (generator.bounded(4)) {
        case 0:
            sample = std::int16_t(generator.bounded(-32768, 32768));
            break;
        case 1:
            sample = std::int16_t(generator.bounded(-300, 600));
            break;
        default:
            sample = std::int16_t(generator.bounded(256));
        }
    }
    return samples;
}

bool insideImage(long long x, long long y, int width, int height)
{
    // The coordinates are 64 bits wide because callers add an offset as large as INT_MAX to a
    // window position, which would overflow an int.
    return x >= 0 && x < width && y >= 0 && y < height;
}

// Window (x, y) is photo pixel (x + offsetX, y + offsetY); outside the photo
// the window is transparent black.
Samples referenceExtract(const Bytes &photo, QSize photoSize, const Samples &before, QSize windowSize, QPoint offset)
{
    // Starting from the window's earlier contents keeps the guard pixels in the expected result,
    // so the caller can compare whole buffers.
    Samples out = before;
    for (int y = 0; y < windowSize.height(); ++y) {
        for (int x = 0; x < windowSize.width(); ++x) {
            const long long sx = (long long)offset.x() + x;
            const long long sy = (long long)offset.y() + y;
            const bool inside = insideImage(sx, sy, photoSize.width(), photoSize.height());
            for (int k = 0; k < 4; ++k) {
                out[sampleIndex(windowSize.width(), x, y, k)] =
                    inside ? std::int16_t(photo[sampleIndex(photoSize.width(), int(sx), int(sy), k)]) : 0;
            }
        }
    }
    return out;
}

// S * a in single precision, plus D * (1 - a) in double, rounded to single,
// clamped to 0 ... 255 and truncated.
unsigned char composite(int s, int alpha, int d)
{
    // The mix of float and double is part of the expected result: done wholly in one of them, a
    // value close to a whole number could truncate to its neighbour. An alpha outside 0 ... 255 is
    // not clamped; it extrapolates, and only the final value is limited.
    const float a = float(alpha) / 255.0f;
    const float sourcePart = float(s) * a;
    const float value = float(double(sourcePart) + double(d) * (1.0 - double(a)));
    if (value <= 0.0f) {
        return 0;
    }
    if (value >= 255.0f) {
        return 255;
    }
    return static_cast<unsigned char>(int(value));
}

Bytes referenceEmbed(const Samples &window, QSize windowSize, const Bytes &before, QSize photoSize, QPoint offset,
                     int padding)
{
    // The early return also keeps the loop bounds below in range: height - padding would overflow
    // for INT_MIN. With INT_MAX the upper bound is far below zero and the loops do not run.
    Bytes out = before;
    if (padding < 0) {
        return out;
    }
    for (int y = padding; y < windowSize.height() - padding; ++y) {
        for (int x = padding; x < windowSize.width() - padding; ++x) {
            const long long sx = (long long)offset.x() + x;
            const long long sy = (long long)offset.y() + y;
            if (!insideImage(sx, sy, photoSize.width(), photoSize.height())
                || out[sampleIndex(photoSize.width(), int(sx), int(sy), 3)] != 255) {
                continue;
            }
            const int alpha = window[sampleIndex(windowSize.width(), x, y, 3)];
            for (int k = 0; k < 3; ++k) {
                // Colour is written and alpha is not, so an opaque photo pixel stays opaque and
                // the test against 255 above sees the original alpha.
                unsigned char &d = out[sampleIndex(photoSize.width(), int(sx), int(sy), k)];
                d = composite(window[sampleIndex(windowSize.width(), x, y, k)], alpha, d);
            }
        }
    }
    return out;
}

} // namespace

class tst_SubImageKernels : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void extract_negativeOffsetGivesTransparentColumns();
    void extract_matchesReference_data();
    void extract_matchesReference();

    void embed_onePixel_data();
    void embed_onePixel();
    void embed_padding_data();
    void embed_padding();
    void embed_matchesReference_data();
    void embed_matchesReference();

    void toQImage16_recordsWithoutImageAreNull_data();
    void toQImage16_recordsWithoutImageAreNull();
    void toQImage16_alphaZeroGivesWhite();
    void toQImage16_flattensOntoWhite_data();
    void toQImage16_flattensOntoWhite();
    void toQImage16_allocationFailureGivesNull();
};

void tst_SubImageKernels::initTestCase()
{
    TAVO_SKIP_WITHOUT_DEVICE();
}

void tst_SubImageKernels::cleanup()
{
    // Runs after each test row, also after one that failed half way, so a switched-off row path or
    // a pending allocation failure cannot reach the next test.
    hostrows::setRowPathsEnabled(true);
    hostcuda::clearAllocationFailures();
    QCOMPARE(TavoTest::liveDeviceAllocations(), 0);
}

void tst_SubImageKernels::extract_negativeOffsetGivesTransparentColumns()
{
    // Source columns 0 ... 3 hold 200, 10, 20, 30 in every byte.
    Bytes photo;
    for (const unsigned char value : {200, 10, 20, 30}) {
        photo.insert(photo.end(), 4, value);
    }
    const DeviceBytes source(4, 1, photo);
    // The window starts out as 777, so the transparent columns must really be written as 0. With
    // offset -2, window column x reads photo column x - 2: columns 0 and 1 fall outside, 2 and 3
    // show 200 and 10.
    const DeviceSamples window(4, 1, Samples(16, 777));
    QVERIFY(source.isValid() && window.isValid());
    extractSubImageCuda(window.image(), source.image(), -2, 0);
    const Samples got = window.read();
    const int expected[4] = {0, 0, 200, 10};
    for (int x = 0; x < 4; ++x) {
        for (int k = 0; k < 4; ++k) {
            QCOMPARE(int(got[sampleIndex(4, x, 0, k)]), expected[x]);
        }
    }
}

void tst_SubImageKernels::extract_matchesReference_data()
{
    QTest::addColumn<QSize>("photoSize");
    QTest::addColumn<QSize>("windowSize");
    QTest::addColumn<QPoint>("offset");
    QTest::newRow("1 x 1 window on a 1 x 1 photo") << QSize(1, 1) << QSize(1, 1) << QPoint(0, 0);
    QTest::newRow("2 x 1 window inside") << QSize(5, 4) << QSize(2, 1) << QPoint(3, 2);
    QTest::newRow("9 x 9 window over the right and bottom edges") << QSize(9, 9) << QSize(9, 9) << QPoint(6, 7);
    QTest::newRow("window left of the photo") << QSize(5, 5) << QSize(3, 3) << QPoint(-3, 1);
    QTest::newRow("window right of the photo") << QSize(5, 5) << QSize(3, 3) << QPoint(5, 1);
    QTest::newRow("window above the photo") << QSize(5, 5) << QSize(3, 3) << QPoint(1, -3);
    QTest::newRow("window below the photo") << QSize(5, 5) << QSize(3, 3) << QPoint(1, 5);
    QTest::newRow("window larger than the photo on every side") << QSize(3, 2) << QSize(9, 8) << QPoint(-3, -3);
    QTest::newRow("offsets at the int limits") << QSize(4, 4) << QSize(3, 3) << QPoint(INT_MAX, INT_MIN);
    // Here the sum overflows an int within the window: INT_MAX - 1 + 2 does not fit for column 2,
    // while the two columns before it do.
    QTest::newRow("offset just below the int limit") << QSize(4, 4) << QSize(3, 3) << QPoint(INT_MAX - 1, 0);
    QTest::newRow("257 x 3 window across the left edge") << QSize(300, 5) << QSize(257, 3) << QPoint(-5, 1);
    QTest::newRow("300 x 301 window across the top edge") << QSize(310, 290) << QSize(300, 301) << QPoint(4, -7);
}

void tst_SubImageKernels::extract_matchesReference()
{
    QFETCH(QSize, photoSize);
    QFETCH(QSize, windowSize);
    QFETCH(QPoint, offset);
    const DeviceBytes photo(photoSize.width(), photoSize.height(),
                            randomBytes(photoSize.width() * photoSize.height(), 1));
    const DeviceSamples window(windowSize.width(), windowSize.height(),
                               randomWorking(windowSize.width() * windowSize.height() + guardPixels, 2));
    QVERIFY(photo.isValid() && window.isValid());
    const Samples want = referenceExtract(photo.initial(), photoSize, window.initial(), windowSize, offset);
    // Both paths must give the same result. The window is uploaded afresh before each, so the
    // second path cannot pass on what the first one wrote.
    for (const bool rowPaths : {true, false}) {
        hostrows::setRowPathsEnabled(rowPaths);
        QVERIFY(copyToDevice(window.image(), window.initial().data()));
        extractSubImageCuda(window.image(), photo.image(), offset.x(), offset.y());
        QVERIFY2(window.read() == want, rowPaths ? "row path" : "per-pixel kernel");
        QVERIFY(photo.read() == photo.initial());
    }
}

void tst_SubImageKernels::embed_onePixel_data()
{
    QTest::addColumn<int>("colour");
    QTest::addColumn<int>("alpha");
    QTest::addColumn<int>("under");
    QTest::addColumn<int>("underAlpha");
    QTest::addColumn<int>("expected");
    QTest::newRow("alpha 255 replaces the colour") << 37 << 255 << 100 << 255 << 37;
    QTest::newRow("alpha 255 clamps -5 to 0") << -5 << 255 << 100 << 255 << 0;
    QTest::newRow("alpha 255 clamps 300 to 255") << 300 << 255 << 100 << 255 << 255;
    QTest::newRow("alpha 0 leaves the colour") << 200 << 0 << 100 << 255 << 100;
    // 200 * 128 / 255 + 100 * 127 / 255 = 150.2
    QTest::newRow("alpha 128 of 200 over 100 gives 150") << 200 << 128 << 100 << 255 << 150;
    // -100 * 128 / 255 + 255 * 127 / 255 = 76.8
    QTest::newRow("alpha 128 of -100 over 255 gives 76") << -100 << 128 << 255 << 255 << 76;
    QTest::newRow("8-bit alpha 254 is left alone") << 200 << 255 << 100 << 254 << 100;
    QTest::newRow("8-bit alpha 0 is left alone") << 200 << 255 << 100 << 0 << 100;
    // a = 2: 400 - 100 = 300, clamped.
    QTest::newRow("alpha 510 extrapolates, then clamps") << 200 << 510 << 100 << 255 << 255;
    // a = -1: -50 + 200.
    QTest::newRow("alpha -255 extrapolates") << 50 << -255 << 100 << 255 << 150;
}

void tst_SubImageKernels::embed_onePixel()
{
    QFETCH(int, colour);
    QFETCH(int, alpha);
    QFETCH(int, under);
    QFETCH(int, underAlpha);
    QFETCH(int, expected);
    // One value in all three colour channels lets a single expected number check each of them.
    const Samples pixel = {std::int16_t(colour), std::int16_t(colour), std::int16_t(colour), std::int16_t(alpha)};
    const Bytes photoPixel = {static_cast<unsigned char>(under), static_cast<unsigned char>(under),
                              static_cast<unsigned char>(under), static_cast<unsigned char>(underAlpha)};
    const DeviceSamples window(1, 1, pixel);
    const DeviceBytes photo(1, 1, photoPixel);
    QVERIFY(window.isValid() && photo.isValid());
    embedSubImageCuda(window.image(), photo.image(), 0, 0, 0);
    const Bytes got = photo.read();
    for (int k = 0; k < 3; ++k) {
        QCOMPARE(int(got[std::size_t(k)]), expected);
    }
    QCOMPARE(int(got[3]), underAlpha);
    // From the fifth byte on the buffer is guard band and must still hold the marker.
    QVERIFY(std::equal(got.begin() + 4, got.end(), photo.initial().begin() + 4));
    QVERIFY(window.read() == window.initial());
}

void tst_SubImageKernels::embed_padding_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("padding");
    QTest::addColumn<QRect>("written");
    QTest::newRow("padding 0 writes everything") << QSize(10, 10) << 0 << QRect(0, 0, 10, 10);
    QTest::newRow("padding 2 writes 2 <= x, y < 8") << QSize(10, 10) << 2 << QRect(2, 2, 6, 6);
    QTest::newRow("padding 4 leaves the middle 2 x 2") << QSize(10, 10) << 4 << QRect(4, 4, 2, 2);
    QTest::newRow("padding 5 writes nothing") << QSize(10, 10) << 5 << QRect();
    // Columns 1 ... 5 and rows 1 ... 2 remain of 7 x 4, hence the 5 x 2 rectangle.
    QTest::newRow("padding 1 on 7 x 4") << QSize(7, 4) << 1 << QRect(1, 1, 5, 2);
    QTest::newRow("negative padding writes nothing") << QSize(10, 10) << -1 << QRect();
    QTest::newRow("padding INT_MIN writes nothing") << QSize(10, 10) << INT_MIN << QRect();
    QTest::newRow("padding INT_MAX writes nothing") << QSize(10, 10) << INT_MAX << QRect();
}

void tst_SubImageKernels::embed_padding()
{
    QFETCH(QSize, size);
    QFETCH(int, padding);
    QFETCH(QRect, written);
    const int pixels = size.width() * size.height();
    Samples window(std::size_t(pixels) * 4);
    Bytes photo(std::size_t(pixels) * 4);
    for (int p = 0; p < pixels; ++p) {
        for (int k = 0; k < 4; ++k) {
            // An opaque 7 over an opaque 200 replaces it entirely, so each colour byte must be 7
            // where the embed wrote and 200 where it did not.
            window[std::size_t(p) * 4 + std::size_t(k)] = k == 3 ? 255 : 7;
            photo[std::size_t(p) * 4 + std::size_t(k)] = k == 3 ? 255 : 200;
        }
    }
    const DeviceSamples device16(size.width(), size.height(), window);
    const DeviceBytes device8(size.width(), size.height(), photo);
    QVERIFY(device16.isValid() && device8.isValid());
    embedSubImageCuda(device16.image(), device8.image(), 0, 0, padding);
    const Bytes got = device8.read();
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            const int expected = written.contains(x, y) ? 7 : 200;
            for (int k = 0; k < 3; ++k) {
                QCOMPARE(int(got[sampleIndex(size.width(), x, y, k)]), expected);
            }
            QCOMPARE(int(got[sampleIndex(size.width(), x, y, 3)]), 255);
        }
    }
}

void tst_SubImageKernels::embed_matchesReference_data()
{
    QTest::addColumn<QSize>("windowSize");
    QTest::addColumn<QSize>("photoSize");
    QTest::addColumn<QPoint>("offset");
    QTest::addColumn<int>("padding");
    QTest::newRow("1 x 1") << QSize(1, 1) << QSize(1, 1) << QPoint(0, 0) << 0;
    QTest::newRow("2 x 1 inside") << QSize(2, 1) << QSize(5, 5) << QPoint(3, 4) << 0;
    QTest::newRow("9 x 9 across the top-left corner, padding 1") << QSize(9, 9) << QSize(9, 9) << QPoint(-4, -4) << 1;
    QTest::newRow("257 x 3 inside a wider photo") << QSize(257, 3) << QSize(300, 5) << QPoint(40, 1) << 0;
    QTest::newRow("300 x 301 across two edges, padding 7") << QSize(300, 301) << QSize(290, 310) << QPoint(-5, 3) << 7;
    QTest::newRow("window larger than the photo") << QSize(12, 11) << QSize(4, 3) << QPoint(-3, -2) << 2;
    QTest::newRow("window beyond the photo") << QSize(4, 4) << QSize(4, 4) << QPoint(4, 0) << 0;
    QTest::newRow("offsets at the int limits") << QSize(4, 4) << QSize(4, 4) << QPoint(INT_MAX, INT_MIN) << 0;
}

void tst_SubImageKernels::embed_matchesReference()
{
    QFETCH(QSize, windowSize);
    QFETCH(QSize, photoSize);
    QFETCH(QPoint, offset);
    QFETCH(int, padding);
    const DeviceSamples window(windowSize.width(), windowSize.height(),
                               randomWorking(windowSize.width() * windowSize.height(), 3));
    // The photo gets random values for its guard pixels too. The reference starts from that same
    // buffer, so the comparison covers the guard.
    const DeviceBytes photo(photoSize.width(), photoSize.height(),
                            randomPhoto(photoSize.width() * photoSize.height() + guardPixels, 4));
    QVERIFY(window.isValid() && photo.isValid());
    embedSubImageCuda(window.image(), photo.image(), offset.x(), offset.y(), padding);
    QVERIFY(photo.read()
            == referenceEmbed(window.initial(), windowSize, photo.initial(), photoSize, offset, padding));
    QVERIFY(window.read() == window.initial());
}

void tst_SubImageKernels::toQImage16_recordsWithoutImageAreNull_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("hasData");
    QTest::newRow("width 0") << QSize(0, 5) << true;
    QTest::newRow("height 0") << QSize(5, 0) << true;
    QTest::newRow("the invalid image") << QSize(-1, -1) << false;
    QTest::newRow("null data") << QSize(5, 5) << false;
}

void tst_SubImageKernels::toQImage16_recordsWithoutImageAreNull()
{
    TAVO_SKIP_WITHOUT_HOST_CONTROLS();
    QFETCH(QSize, size);
    QFETCH(bool, hasData);
    // The buffer is valid memory, so the rows with hasData must be recognised as empty by their
    // sizes alone.
    const DeviceSamples backing(5, 5, Samples());
    QVERIFY(backing.isValid());
    const auto made = hostcuda::allocationStats().allocationsMade;
    const DeviceImage16 record{size.width(), size.height(), hasData ? backing.image().data : nullptr};
    QVERIFY(TavoStitchingBlender::deviceImageToQImage(record).isNull());
    // An unchanged count shows that null was returned before any device memory was asked for.
    QCOMPARE(hostcuda::allocationStats().allocationsMade, made);
}

void tst_SubImageKernels::toQImage16_alphaZeroGivesWhite()
{
    // The colours stay random, also far outside 0 ... 255: at alpha 0 the source's part is s * 0
    // and white's is 255 * 1, whatever s is.
    Samples samples = randomWorking(7 * 5, 5);
    for (std::size_t p = 3; p < samples.size(); p += 4) {
        samples[p] = 0;
    }
    const DeviceSamples image(7, 5, samples);
    QVERIFY(image.isValid());
    const QImage flat = TavoStitchingBlender::deviceImageToQImage(image.image());
    QCOMPARE(flat.size(), QSize(7, 5));
    QCOMPARE(flat.format(), QImage::Format_ARGB32);
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 7; ++x) {
            QCOMPARE(flat.pixel(x, y), 0xffffffffu);
        }
    }
}

void tst_SubImageKernels::toQImage16_flattensOntoWhite_data()
{
    QTest::addColumn<QSize>("size");
    QTest::newRow("1 x 1") << QSize(1, 1);
    QTest::newRow("9 x 9") << QSize(9, 9);
    QTest::newRow("257 x 3") << QSize(257, 3);
}

void tst_SubImageKernels::toQImage16_flattensOntoWhite()
{
    QFETCH(QSize, size);
    const int pixels = size.width() * size.height();
    const DeviceSamples image(size.width(), size.height(), randomWorking(pixels, 6));
    QVERIFY(image.isValid());
    const QImage flat = TavoStitchingBlender::deviceImageToQImage(image.image());
    QCOMPARE(flat.size(), size);
    QCOMPARE(flat.format(), QImage::Format_ARGB32);
    const Samples &samples = image.initial();
    for (int y = 0; y < size.height(); ++y) {
        const unsigned char *line = flat.constScanLine(y);
        for (int x = 0; x < size.width(); ++x) {
            const int alpha = samples[sampleIndex(size.width(), x, y, 3)];
            for (int k = 0; k < 3; ++k) {
                // White is the background, hence 255 as the value underneath; the line's bytes are
                // in the same channel order as the samples.
                QCOMPARE(line[x * 4 + k], composite(samples[sampleIndex(size.width(), x, y, k)], alpha, 255));
            }
            QCOMPARE(int(line[x * 4 + 3]), 255);
        }
    }
    QVERIFY(image.read() == image.initial());
}

void tst_SubImageKernels::toQImage16_allocationFailureGivesNull()
{
    TAVO_SKIP_WITHOUT_HOST_CONTROLS();
    const DeviceSamples image(4, 4, randomWorking(16, 7));
    QVERIFY(image.isValid());
    // Armed after the image has its own memory, so the first allocation that fails is one made by
    // the conversion.
    hostcuda::failAllocationNumber(1);
    QVERIFY(TavoStitchingBlender::deviceImageToQImage(image.image()).isNull());
    hostcuda::clearAllocationFailures();
    // The one allocation left is the test's own image: the failed conversion kept nothing.
    QCOMPARE(TavoTest::liveDeviceAllocations(), 1);
}

QTEST_GUILESS_MAIN(tst_SubImageKernels)
#include "tst_subimagekernels.moc"
