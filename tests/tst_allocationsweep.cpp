#include "tavotestutil.h"

#include <tavostitchingblend.h>
#include <tavostitchingblender.h>

#include <QTest>

#include <cstring>
#include <vector>

namespace {

using TavoTest::rotation;
using TavoTest::sameBytes;

enum class Operation { WarpHostImage, WarpDeviceImage, MultiBandBlend, GradientBlend, ReadBack16 };

struct Outcome {
    QImage image;         // the result; for a warp, its read-back
    QPoint topLeft;       // warps only
    bool invalid = false; // a warp gave exactly {-1, -1, null}
    std::int64_t allocations = 0;
};

const QPoint untouched(-4321, 1234);

// A working image with colours beyond 0 ... 255 and alphas of 0, 128, 255
// and beyond, as blends leave them.
std::vector<std::int16_t> workingSamples(int width, int height)
{
    std::vector<std::int16_t> samples(std::size_t(width) * std::size_t(height) * 4);
    QRandomGenerator generator(31);
    const std::int16_t alphas[] = {0, 128, 255, 255, 300};
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = i % 4 == 3 ? alphas[generator.bounded(5)] : std::int16_t(generator.bounded(-40, 300));
    }
    return samples;
}

// Runs the operation once, with the failing-th device allocation of the call
// itself failing (0: none). Inputs that the caller would own already, the
// device image to warp or to read back, are made before the count starts.
Outcome run(Operation operation, const QImage &src, const QImage &ref, const QTransform &transform,
            std::int64_t failing)
{
    Outcome outcome;
    DeviceImage input = {0, 0, nullptr};
    DeviceImage16 input16 = {0, 0, nullptr};
    if (operation == Operation::WarpDeviceImage) {
        input = allocDeviceImage(src.width(), src.height());
        copyToDevice(input, src.constBits());
    } else if (operation == Operation::ReadBack16) {
        input16 = allocDeviceImage16(src.width(), src.height());
        copyToDevice(input16, workingSamples(src.width(), src.height()).data());
    }

    hostcuda::failAllocationNumber(failing);
    const std::int64_t before = hostcuda::allocationStats().allocationsMade;
    DeviceImage warped = {0, 0, nullptr};
    outcome.topLeft = untouched;
    switch (operation) {
    case Operation::WarpHostImage:
        warped = TavoStitchingBlender::transformImage(src, transform, nullptr, outcome.topLeft);
        break;
    case Operation::WarpDeviceImage:
        warped = TavoStitchingBlender::transformImage(input, transform, nullptr, outcome.topLeft);
        break;
    case Operation::MultiBandBlend:
        outcome.image = TavoStitchingBlender::multiBandBlend(src, ref, transform, nullptr, 0.5f);
        break;
    case Operation::GradientBlend:
        outcome.image = TavoStitchingBlender::gradientBlend(src, ref, transform, nullptr, 0.5f);
        break;
    case Operation::ReadBack16:
        outcome.image = TavoStitchingBlender::deviceImageToQImage(input16);
        break;
    }
    outcome.allocations = hostcuda::allocationStats().allocationsMade - before;
    hostcuda::clearAllocationFailures();

    if (operation == Operation::WarpHostImage || operation == Operation::WarpDeviceImage) {
        outcome.invalid = warped.width == -1 && warped.height == -1 && !warped.data;
        outcome.image = TavoStitchingBlender::deviceImageToQImage(warped);
        freeDeviceImage(warped);
    }
    freeDeviceImage(input);
    freeDeviceImage(input16);
    return outcome;
}

bool isWarp(Operation operation)
{
    return operation == Operation::WarpHostImage || operation == Operation::WarpDeviceImage;
}

// Device allocations of one multi-band blend: the reference upload, the
// warp's upload and output, two working images; per pyramid level two (the
// next level, and the band) in each of two pyramids, the second joined into
// the first as it is made; and none in the collapse, whose partial sums are
// held in the levels.
constexpr int multiBandAllocations(int depth)
{
    return 1 + 2 + 2 + 2 * 2 * depth;
}

} // namespace

Q_DECLARE_METATYPE(Operation)

class tst_AllocationSweep : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void sweep_failsSoftlyAndLeaksNothing_data();
    void sweep_failsSoftlyAndLeaksNothing();
    void pool_holdsNothingOnceDone_data();
    void pool_holdsNothingOnceDone();
    void pool_carriesTheNextAllocationOfItsSize_data();
    void pool_carriesTheNextAllocationOfItsSize();
    void pool_carriesSmallerAllocationsDownToAThird_data();
    void pool_carriesSmallerAllocationsDownToAThird();
    void pyramid_failsSoftlyAndLeaksNothing();
};

void tst_AllocationSweep::initTestCase()
{
    TAVO_SKIP_WITHOUT_DEVICE();
    TAVO_SKIP_WITHOUT_HOST_CONTROLS();
}

void tst_AllocationSweep::cleanup()
{
    hostcuda::clearAllocationFailures();
    QCOMPARE(TavoTest::liveDeviceAllocations(), 0);
}

void tst_AllocationSweep::sweep_failsSoftlyAndLeaksNothing_data()
{
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<QImage>("src");
    QTest::addColumn<QImage>("ref");
    QTest::addColumn<QTransform>("transform");
    QTest::addColumn<int>("allocations");

    const QImage picture = TavoTest::randomImage(150, 90, 41, true);
    const QImage left = picture.copy(0, 0, 90, 90);
    const QImage right = picture.copy(60, 0, 90, 90);
    const QImage translucent = TavoTest::randomImage(30, 20, 42);
    const QTransform mirroredPerspective(-0.9, 0.05, 0.002, 0.1, 1.1, -0.001, 40, 3, 1);

    // The warp: the upload of the image (host form only) and the output.
    QTest::newRow("transformImage of a QImage, rotation")
        << Operation::WarpHostImage << translucent << QImage() << rotation(17, 5.5, -3) << 2;
    QTest::newRow("transformImage of a QImage, mirrored perspective")
        << Operation::WarpHostImage << translucent.convertToFormat(QImage::Format_RGB888) << QImage()
        << mirroredPerspective << 2;
    QTest::newRow("transformImage of a DeviceImage")
        << Operation::WarpDeviceImage << translucent << QImage() << rotation(-40, 0, 12) << 1;
    QTest::newRow("multiBandBlend, source right of the reference")
        << Operation::MultiBandBlend << right << left << QTransform::fromTranslate(60.25, 0.5)
        << multiBandAllocations(8);
    QTest::newRow("multiBandBlend, source left, rotated, other formats")
        << Operation::MultiBandBlend << left.convertToFormat(QImage::Format_RGB16) << right
        << rotation(4, -58, 2) << multiBandAllocations(8);
    // The gradient blend keeps everything but the warp on the host.
    QTest::newRow("gradientBlend, rotation") << Operation::GradientBlend << right << left << rotation(3, 58, 1) << 2;
    QTest::newRow("gradientBlend, translucent perspective")
        << Operation::GradientBlend << translucent << left << mirroredPerspective << 2;
    // The read-back of a working image: the white image it is composited on.
    QTest::newRow("deviceImageToQImage of a DeviceImage16")
        << Operation::ReadBack16 << QImage(37, 23, QImage::Format_ARGB32) << QImage() << QTransform() << 1;
}

void tst_AllocationSweep::sweep_failsSoftlyAndLeaksNothing()
{
    QFETCH(Operation, operation);
    QFETCH(QImage, src);
    QFETCH(QImage, ref);
    QFETCH(QTransform, transform);
    QFETCH(int, allocations);

    const Outcome full = run(operation, src, ref, transform, 0);
    QVERIFY(!full.image.isNull());
    QCOMPARE(full.allocations, std::int64_t(allocations));
    QCOMPARE(TavoTest::liveDeviceAllocations(), 0);

    // One run past the last allocation: nothing fails, the result is whole.
    for (std::int64_t failing = 1; failing <= full.allocations + 1; ++failing) {
        const Outcome outcome = run(operation, src, ref, transform, failing);
        const QByteArray where = "allocation " + QByteArray::number(failing);
        if (failing > full.allocations) {
            QVERIFY2(sameBytes(outcome.image, full.image), where.constData());
            QCOMPARE(outcome.topLeft, full.topLeft);
        } else {
            QVERIFY2(outcome.image.isNull(), where.constData());
            if (isWarp(operation)) {
                QVERIFY2(outcome.invalid, where.constData());
                QCOMPARE(outcome.topLeft, untouched);
            }
        }
        QVERIFY2(TavoTest::liveDeviceAllocations() == 0, where.constData());
    }
}

void tst_AllocationSweep::pool_holdsNothingOnceDone_data()
{
    sweep_failsSoftlyAndLeaksNothing_data();
}

void tst_AllocationSweep::pool_holdsNothingOnceDone()
{
    // Blocks freed during the call may stay in the pool, but only as pages
    // that the system can take back whenever it needs them.
    QFETCH(Operation, operation);
    QFETCH(QImage, src);
    QFETCH(QImage, ref);
    QFETCH(QTransform, transform);
    const Outcome outcome = run(operation, src, ref, transform, 0);
    QVERIFY(!outcome.image.isNull());
    QCOMPARE(hostcuda::allocationStats().keptBytes, std::int64_t(0));
}

void tst_AllocationSweep::pool_carriesTheNextAllocationOfItsSize_data()
{
    QTest::addColumn<QSize>("size");
    // 4 bytes a pixel: below 2 MiB, just above (a fresh block then spans
    // 4 MiB, more than a third above the request), about 5 MiB (6 MiB) and
    // 24 MiB (whole steps).
    QTest::newRow("300 KiB") << QSize(320, 240);
    QTest::newRow("2.4 MiB") << QSize(800, 800);
    QTest::newRow("5.1 MiB") << QSize(1200, 1120);
    QTest::newRow("24 MiB") << QSize(3072, 2048);
}

void tst_AllocationSweep::pool_carriesTheNextAllocationOfItsSize()
{
    // While a larger image stays allocated, a freed block is kept as it is
    // (not lent to the system) and counts in keptBytes until an allocation
    // of the same size takes it again.
    QFETCH(QSize, size);
    const DeviceImage holder = allocDeviceImage(4096, 4096);
    QVERIFY(holder.data);
    const std::int64_t before = hostcuda::allocationStats().keptBytes;
    DeviceImage image = allocDeviceImage(size.width(), size.height());
    QVERIFY(image.data);
    freeDeviceImage(image);
    QVERIFY(hostcuda::allocationStats().keptBytes > before);
    image = allocDeviceImage(size.width(), size.height());
    QVERIFY(image.data);
    QCOMPARE(hostcuda::allocationStats().keptBytes, before);
    freeDeviceImage(image);
    freeDeviceImage(holder);
}

void tst_AllocationSweep::pool_carriesSmallerAllocationsDownToAThird_data()
{
    QTest::addColumn<QSize>("asked");
    QTest::addColumn<bool>("carried");
    // 4 bytes a pixel, against the kept block of 8192 x 7000, 218.75 MiB and
    // its header in the class of 224 MiB (128 MiB and six eighths of it);
    // larger than any block the other tests leave, so that no other kept
    // block can carry them.
    QTest::newRow("77.2 MiB: more than a third of it") << QSize(4500, 4500) << true;
    QTest::newRow("70.5 MiB: less than a third") << QSize(4300, 4300) << false;
}

void tst_AllocationSweep::pool_carriesSmallerAllocationsDownToAThird()
{
    // A kept block carries a smaller allocation rather than fresh memory
    // being faulted in, but not one so small that a large allocation after
    // it would find its block taken.
    QFETCH(QSize, asked);
    QFETCH(bool, carried);
    DeviceImage kept = allocDeviceImage(8192, 7000);
    QVERIFY(kept.data);
    void *const block = kept.data;
    freeDeviceImage(kept);
    DeviceImage image = allocDeviceImage(asked.width(), asked.height());
    void *const taken = image.data;
    freeDeviceImage(image);
    QVERIFY(taken);
    QCOMPARE(taken == block, carried);
}

void tst_AllocationSweep::pyramid_failsSoftlyAndLeaksNothing()
{
    // Odd sizes, so that every halving rounds down.
    constexpr int width = 301;
    constexpr int height = 259;
    constexpr int depth = 8;
    const std::size_t sampleCount = std::size_t(width) * height * 4;
    const std::vector<std::int16_t> samples = workingSamples(width, height);
    const std::vector<std::int16_t> untouchedOut(sampleCount, 7);
    DeviceImage16 image = allocDeviceImage16(width, height);
    DeviceImage16 out = allocDeviceImage16(width, height);
    QVERIFY(copyToDevice(image, samples.data()));

    // The build: per level the next level and the band.
    constexpr int buildAllocations = 2 * depth;
    DeviceImage16 levels[depth + 1];
    for (int failing = 1; failing <= buildAllocations + 1; ++failing) {
        const QByteArray where = "build, allocation " + QByteArray::number(failing);
        for (DeviceImage16 &level : levels) {
            level = DeviceImage16{5, 5, nullptr};
        }
        const std::int64_t live = TavoTest::liveDeviceAllocations();
        hostcuda::failAllocationNumber(failing);
        TavoStitchingBlender::buildLaplacianPyramid(image, levels, depth);
        hostcuda::clearAllocationFailures();
        if (failing <= buildAllocations) {
            for (const DeviceImage16 &level : levels) {
                QVERIFY2(level.width == 0 && level.height == 0 && !level.data, where.constData());
            }
            QVERIFY2(TavoTest::liveDeviceAllocations() == live, where.constData());
        } else {
            for (int k = 0; k <= depth; ++k) {
                QVERIFY2(levels[k].width == width >> k && levels[k].height == height >> k && levels[k].data,
                         where.constData());
            }
            QVERIFY2(TavoTest::liveDeviceAllocations() == live + depth + 1, where.constData());
        }
    }

    // The collapse: a sum for every level but the finest, which is out
    // itself. Failing, it leaves out as it was.
    constexpr int collapseAllocations = depth - 1;
    std::vector<std::int16_t> collapsed(sampleCount);
    for (int failing = 1; failing <= collapseAllocations + 1; ++failing) {
        const QByteArray where = "collapse, allocation " + QByteArray::number(failing);
        QVERIFY(copyToDevice(out, untouchedOut.data()));
        const std::int64_t live = TavoTest::liveDeviceAllocations();
        hostcuda::failAllocationNumber(failing);
        TavoStitchingBlender::collapseLaplacianPyramid(out, levels, depth);
        hostcuda::clearAllocationFailures();
        QVERIFY2(TavoTest::liveDeviceAllocations() == live, where.constData());
        QVERIFY(copyFromDevice(collapsed.data(), out));
        if (failing <= collapseAllocations) {
            QVERIFY2(collapsed == untouchedOut, where.constData());
            continue;
        }
        // The bands sum back to the colour channels; channel 3 is not written.
        for (std::size_t i = 0; i < sampleCount; ++i) {
            QVERIFY2(collapsed[i] == (i % 4 == 3 ? untouchedOut[i] : samples[i]), where.constData());
        }
    }

    for (DeviceImage16 level : levels) {
        freeDeviceImage(level);
    }
    freeDeviceImage(out);
    freeDeviceImage(image);
}

QTEST_GUILESS_MAIN(tst_AllocationSweep)
#include "tst_allocationsweep.moc"
