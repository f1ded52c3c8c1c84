/*
 * Tests the two brightness gains that calcGainCompensation() derives from a pair of 16-bit device
 * images. The expected values come from an independent solution in double precision and, for
 * random images, from the condition that the energy's gradient is zero. Further tests cover inputs
 * that must give exactly the neutral pair 1 and 1: equal means, no pixel opaque in both images,
 * and sizes that describe no usable image. The tests start both gains at 0, so an output left
 * unwritten fails.
 */
#include "tavotestutil.h"

#include <tavostitchingblend.h>
#include <tavostitchingblender.h>

#include <QTest>

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <vector>

namespace {

using Pixel = std::array<std::int16_t, 4>;

// Takes width * height pixels, row by row. The caller owns the returned image and has to release
// it, or cleanup() reports it as live.
DeviceImage16 upload(int width, int height, const std::vector<Pixel> &pixels)
{
    DeviceImage16 image = allocDeviceImage16(width, height);
    copyToDevice(image, pixels.data());
    return image;
}

// The expected gains: the minimum of
//   (g1 I1 - g2 I2)^2 / 100 + kappa ((1 - g1)^2 + (1 - g2)^2),
// found here by Gaussian elimination of its normal equations.
std::array<double, 2> expectedGains(double i1, double i2)
{
    const double alpha = 1.0 / 100.0;
    const double kappa = 1.0 / (0.1 * 0.1);
    double a[2][3] = {{alpha * i1 * i1 + kappa, -alpha * i1 * i2, kappa},
                      {-alpha * i1 * i2, alpha * i2 * i2 + kappa, kappa}};
    // No row exchange is needed: the pivot is kappa = 100 plus a square term, so it cannot be
    // zero. The factor is taken before the loop because the loop overwrites a[1][0].
    const double factor = a[1][0] / a[0][0];
    for (int j = 0; j < 3; ++j) {
        a[1][j] -= factor * a[0][j];
    }
    const double g2 = a[1][2] / a[1][1];
    const double g1 = (a[0][2] - a[0][1] * g2) / a[0][0];
    return {g1, g2};
}

} // namespace

class tst_GainCompensation : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void gains_matchClosedForm_data();
    void gains_matchClosedForm();
    void gains_minimiseTheModel();
    void degenerate_givesOneAndOne_data();
    void degenerate_givesOneAndOne();
    void sizes_withoutImageGiveOneAndOne_data();
    void sizes_withoutImageGiveOneAndOne();
    void sizes_withoutImageReadNothing_data();
    void sizes_withoutImageReadNothing();

private:
    // Declared outside the slots, so Qt Test does not call it; the two data slots for sizes share
    // it.
    void sizesWithoutImage_data();
};

void tst_GainCompensation::initTestCase()
{
    TAVO_SKIP_WITHOUT_DEVICE();
}

void tst_GainCompensation::cleanup()
{
    QCOMPARE(TavoTest::liveDeviceAllocations(), 0);
}

void tst_GainCompensation::gains_matchClosedForm_data()
{
    QTest::addColumn<QList<int>>("first");  // r, g, b, a per pixel
    QTest::addColumn<QList<int>>("second");
    QTest::addColumn<double>("mean1");
    QTest::addColumn<double>("mean2");
    QTest::newRow("darker first") << QList<int>{80, 80, 80, 255, 80, 80, 80, 255}
                                  << QList<int>{100, 100, 100, 255, 100, 100, 100, 255} << 80.0 << 100.0;
    // Integer division of the pixel's sum 4 by 3 would give 1 and thus different gains.
    QTest::newRow("mean not truncated: (1, 1, 2) counts 4/3")
        << QList<int>{1, 1, 2, 255} << QList<int>{3, 3, 3, 255} << 4.0 / 3.0 << 3.0;
    // The second pixel drops out through alpha 254 in the first image, the third through alpha 0
    // in the second. That leaves one pixel with means 10 and 20.
    QTest::newRow("only pixels opaque in both count")
        << QList<int>{10, 10, 10, 255, 200, 200, 200, 254, 50, 50, 50, 255}
        << QList<int>{20, 20, 20, 255, 90, 90, 90, 255, 70, 70, 70, 0} << 10.0 << 20.0;
    // The pixel means are -30 / 3 = -10 and 400, so the image mean is 195. Clamping to 0 ... 255
    // first would give 127.5.
    QTest::newRow("values beyond 0 ... 255 enter as they are")
        << QList<int>{-30, 0, 0, 255, 400, 400, 400, 255} << QList<int>{100, 100, 100, 255, 100, 100, 100, 255}
        << (-10.0 + 400.0) / 2.0 << 100.0;
}

void tst_GainCompensation::gains_matchClosedForm()
{
    QFETCH(QList<int>, first);
    QFETCH(QList<int>, second);
    QFETCH(double, mean1);
    QFETCH(double, mean2);
    // Four list entries make one pixel of a single-row image. The second list has to be as long as
    // the first, since the loop reads both with the same index.
    const int width = int(first.size() / 4);
    std::vector<Pixel> pixels1(width);
    std::vector<Pixel> pixels2(width);
    for (int i = 0; i < width * 4; ++i) {
        // Entry 6, for example, is channel 2 of pixel 1.
        pixels1[i / 4][i % 4] = std::int16_t(first[i]);
        pixels2[i / 4][i % 4] = std::int16_t(second[i]);
    }
    DeviceImage16 image1 = upload(width, 1, pixels1);
    DeviceImage16 image2 = upload(width, 1, pixels2);
    float gain1 = 0;
    float gain2 = 0;
    TavoStitchingBlender::calcGainCompensation(image1, image2, gain1, gain2);
    const auto expected = expectedGains(mean1, mean2);
    // The gains are floats and the expected values doubles, so the relative tolerance leaves room
    // for rounding to single precision, about 6e-8.
    QVERIFY2(std::abs(gain1 - expected[0]) <= 1e-6 * std::abs(expected[0]), qPrintable(QString::number(gain1)));
    QVERIFY2(std::abs(gain2 - expected[1]) <= 1e-6 * std::abs(expected[1]), qPrintable(QString::number(gain2)));
    freeDeviceImage(image1);
    freeDeviceImage(image2);
}

void tst_GainCompensation::gains_minimiseTheModel()
{
    // On random opaque images the energy's gradient vanishes at the gains and
    // the gains bring the two means closer.
    const int width = 37;
    const int height = 11;
    std::vector<Pixel> pixels1(width * height);
    std::vector<Pixel> pixels2(width * height);
    // The fixed seed gives the same pixels on each run.
    QRandomGenerator generator(5);
    double sum1 = 0;
    double sum2 = 0;
    for (int p = 0; p < width * height; ++p) {
        for (int k = 0; k < 3; ++k) {
            // The upper bound is exclusive, so the first image holds 60 ... 119 and the second 120
            // ... 199. The first mean is therefore below the second, which the checks on the
            // direction of the gains rely on.
            pixels1[p][k] = std::int16_t(generator.bounded(60, 120));
            pixels2[p][k] = std::int16_t(generator.bounded(120, 200));
        }
        // Full alpha in both images makes all pixels count, so the sums here cover the same pixels
        // as the call under test.
        pixels1[p][3] = pixels2[p][3] = 255;
        sum1 += (pixels1[p][0] + pixels1[p][1] + pixels1[p][2]) / 3.0;
        sum2 += (pixels2[p][0] + pixels2[p][1] + pixels2[p][2]) / 3.0;
    }
    const double i1 = sum1 / (width * height);
    const double i2 = sum2 / (width * height);
    DeviceImage16 image1 = upload(width, height, pixels1);
    DeviceImage16 image2 = upload(width, height, pixels2);
    float gain1 = 0;
    float gain2 = 0;
    TavoStitchingBlender::calcGainCompensation(image1, image2, gain1, gain2);
    const double kappa = 1.0 / (0.1 * 0.1);
    const double residual = gain1 * i1 - gain2 * i2;
    // These are the derivatives of the energy by gain1 and gain2; both are zero at its minimum.
    // With a second mean near 160, an error of 1e-5 in gain2 alone would move gradient2 by about
    // 0.007, well over the limit of 1e-3.
    const double gradient1 = 2 * residual * i1 / 100 - 2 * kappa * (1 - gain1);
    const double gradient2 = -2 * residual * i2 / 100 - 2 * kappa * (1 - gain2);
    QVERIFY2(std::abs(gradient1) < 1e-3 && std::abs(gradient2) < 1e-3,
             qPrintable(QStringLiteral("%1 %2").arg(gradient1).arg(gradient2)));
    QVERIFY(gain1 > 1 && gain2 < 1);
    QVERIFY(std::abs(gain1 * i1 - gain2 * i2) < std::abs(i1 - i2));
    freeDeviceImage(image1);
    freeDeviceImage(image2);
}

void tst_GainCompensation::degenerate_givesOneAndOne_data()
{
    QTest::addColumn<int>("alpha1");
    QTest::addColumn<int>("alpha2");
    QTest::addColumn<int>("value1");
    QTest::addColumn<int>("value2");
    // With equal means, gains of 1 and 1 make both terms of the energy zero, so they are the exact
    // minimum. This holds for zero and negative means too.
    QTest::newRow("equal means") << 255 << 255 << 100 << 100;
    QTest::newRow("equal means at zero") << 255 << 255 << 0 << 0;
    QTest::newRow("equal negative means") << 255 << 255 << -70 << -70;
    // No pixel is opaque in both images here, so there is no mean to work with. The values 10 and
    // 200 are far apart, so counting the pixels by mistake would move the gains away from 1.
    QTest::newRow("254 is not opaque") << 254 << 255 << 10 << 200;
    QTest::newRow("neither opaque") << 0 << 128 << 10 << 200;
}

void tst_GainCompensation::degenerate_givesOneAndOne()
{
    QFETCH(int, alpha1);
    QFETCH(int, alpha2);
    QFETCH(int, value1);
    QFETCH(int, value2);
    const int width = 9;
    const int height = 5;
    const Pixel p1{std::int16_t(value1), std::int16_t(value1), std::int16_t(value1), std::int16_t(alpha1)};
    const Pixel p2{std::int16_t(value2), std::int16_t(value2), std::int16_t(value2), std::int16_t(alpha2)};
    DeviceImage16 image1 = upload(width, height, std::vector<Pixel>(width * height, p1));
    DeviceImage16 image2 = upload(width, height, std::vector<Pixel>(width * height, p2));
    float gain1 = 0;
    float gain2 = 0;
    TavoStitchingBlender::calcGainCompensation(image1, image2, gain1, gain2);
    QCOMPARE(gain1, 1.0f);
    QCOMPARE(gain2, 1.0f);
    freeDeviceImage(image1);
    freeDeviceImage(image2);
}

void tst_GainCompensation::sizesWithoutImage_data()
{
    QTest::addColumn<int>("width1");
    QTest::addColumn<int>("height1");
    QTest::addColumn<int>("width2");
    QTest::addColumn<int>("height2");
    QTest::newRow("height 0") << 4 << 0 << 4 << 4;
    QTest::newRow("width 0") << 0 << 4 << 4 << 4;
    QTest::newRow("negative") << -1 << -1 << 4 << 4;
    // Both sizes are valid by themselves, but the second image has no fourth row to match the
    // first.
    QTest::newRow("second smaller than the first") << 4 << 4 << 4 << 3;
    // Two negative sides multiply to a positive pixel count.
    QTest::newRow("first -4 x -4") << -4 << -4 << 4 << 4;
    // The product is 16, the same count as the first image has, so comparing pixel counts would
    // not reject this row or the next one.
    QTest::newRow("second -4 x -4") << 4 << 4 << -4 << -4;
    QTest::newRow("second -16 x -1") << 4 << 4 << -16 << -1;
    QTest::newRow("second 0 x 5") << 4 << 4 << 0 << 5;
    QTest::newRow("second 5 x 0") << 4 << 4 << 5 << 0;
    QTest::newRow("second -1 x 3") << 4 << 4 << -1 << 3;
    QTest::newRow("first 3 x -1") << 3 << -1 << 4 << 4;
}

void tst_GainCompensation::sizes_withoutImageGiveOneAndOne_data()
{
    sizesWithoutImage_data();
}

void tst_GainCompensation::sizes_withoutImageGiveOneAndOne()
{
    QFETCH(int, width1);
    QFETCH(int, height1);
    QFETCH(int, width2);
    QFETCH(int, height2);
    // Real buffers of 4 x 4 opaque pixels of different brightness behind
    // records that claim other sizes.
    DeviceImage16 backing1 = upload(4, 4, std::vector<Pixel>(16, Pixel{50, 50, 50, 255}));
    DeviceImage16 backing2 = upload(4, 4, std::vector<Pixel>(16, Pixel{150, 150, 150, 255}));
    DeviceImage16 image1{width1, height1, backing1.data};
    DeviceImage16 image2{width2, height2, backing2.data};
    float gain1 = 0;
    float gain2 = 0;
    TavoStitchingBlender::calcGainCompensation(image1, image2, gain1, gain2);
    QCOMPARE(gain1, 1.0f);
    QCOMPARE(gain2, 1.0f);
    // Release goes through the backing records; image1 and image2 only borrow their pointers.
    freeDeviceImage(backing1);
    freeDeviceImage(backing2);
}

void tst_GainCompensation::sizes_withoutImageReadNothing_data()
{
    sizesWithoutImage_data();
}

void tst_GainCompensation::sizes_withoutImageReadNothing()
{
    // Host memory stands for device memory here.
    TAVO_SKIP_WITHOUT_HOST_CONTROLS();
    QFETCH(int, width1);
    QFETCH(int, height1);
    QFETCH(int, width2);
    QFETCH(int, height2);
    // Both records point at a page that faults on any access, so a call
    // that reads either buffer, or copies from it, ends the test.
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    // One page serves both records because nothing may touch it. It does not come from the device
    // allocator, so it must be unmapped here, not passed to freeDeviceImage().
    void *guard = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    QVERIFY(guard != MAP_FAILED);
    auto *nothing = static_cast<std::int16_t *>(guard);
    DeviceImage16 image1{width1, height1, nothing};
    DeviceImage16 image2{width2, height2, nothing};
    float gain1 = 0;
    float gain2 = 0;
    TavoStitchingBlender::calcGainCompensation(image1, image2, gain1, gain2);
    // Unmapped before the comparisons, because a failed QCOMPARE returns from the function at
    // once.
    munmap(guard, page);
    QCOMPARE(gain1, 1.0f);
    QCOMPARE(gain2, 1.0f);
}

QTEST_GUILESS_MAIN(tst_GainCompensation)
#include "tst_gaincompensation.moc"
