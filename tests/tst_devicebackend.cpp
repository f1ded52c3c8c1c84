/*
 * Checks how the library settles on the host or the CUDA backend, and what callers get when the
 * chosen one cannot run or memory is short. The choice follows the fake detection table unless
 * TAVO_DEVICE names a backend, so a case sets both up before its first library call. The memory
 * tests point the host backend at a temporary tree of proc and cgroup files and compare its limits
 * to the byte. Failures are expected to be soft: null images, false answers, and a reason or a
 * refusal record to read afterwards.
 */
#include "fakedevice.h"
#include "tavotestutil.h"

#include <tavostitchingblend.h>
#include <tavostitchingblender.h>
#include <tavostitchingdevice.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <omp.h>

#include <cstring>
#include <limits>
#include <vector>

namespace {

constexpr quint64 MiB = quint64(1) << 20;
constexpr quint64 GiB = quint64(1) << 30;

using TavoTest::fakeDevice;

// What detection is made to see: a device table, or a missing driver.
struct Detection {
    // Independent of the table, so that a missing driver can be combined with a device that would
    // otherwise qualify.
    bool driverPresent;
    Devices devices;
};

// Must run before the first call that asks for a backend; a later change would not move a choice
// already made.
void setDetection(const Detection &detection)
{
    hostcuda::setDevices(detection.devices);
    hostcuda::setDriverPresent(detection.driverPresent);
}

// The choice is made once per process: every case runs in its own, and
// none may touch an image operation before it has set the stage.
bool choiceMade = false;

// A tree of /proc and /sys/fs/cgroup files, relative paths to contents.
using Files = QList<QPair<QString, QByteArray>>;

bool writeTree(const QString &root, const Files &files)
{
    for (const auto &file : files) {
        const QString path = root + QLatin1Char('/') + file.first;
        QDir().mkpath(QFileInfo(path).path());
        QFile out(path);
        // A short write counts as a failure too, so no test reads a truncated file. A failed
        // mkpath needs no check of its own, because the open then fails.
        if (!out.open(QIODevice::WriteOnly) || out.write(file.second) != file.second.size()) {
            return false;
        }
    }
    return true;
}

// Takes KiB, as the kernel's file does: 1048576 gives 1 GiB. MemFree stays at 100000 kB, so a
// reader that picked the wrong line would report a different figure.
QByteArray meminfo(quint64 availableKiB)
{
    return "MemTotal:       65536000 kB\nMemFree:          100000 kB\nMemAvailable:   "
        + QByteArray::number(availableKiB) + " kB\nBuffers:           20000 kB\n";
}

QImage photo(int seed)
{
    return TavoTest::randomImage(300, 200, seed, true);
}

} // namespace

// Lets Detection travel through the test table as a QVariant, and has to stand outside the
// namespaces. Files needs no such line, since Qt declares lists and pairs of known types itself.
Q_DECLARE_METATYPE(Detection)

class tst_DeviceBackend : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void choice_followsDetection_data();
    void choice_followsDetection();
    void forcedCuda_imageOperationsFailSoftly_data();
    void forcedCuda_imageOperationsFailSoftly();
    void forcedHost_stitchesDespiteCapableDevice();
    void invalidValue_imageOperationsFailSoftly();
    void hostCanHold_availableMemory_data();
    void hostCanHold_availableMemory();
    void multiBandBlend_refusalGivesBothFigures();

private:
    // Kept out of the slots so that QTest does not run it as a test; the two _data slots call it.
    void detection_data(bool withChoice);
};

void tst_DeviceBackend::initTestCase()
{
    if (!testsupport::standInBuilt()) {
        QSKIP("needs the host stand-in's detection table");
    }
}

void tst_DeviceBackend::init()
{
    // QTest calls init before each case and each row, and a skip here skips that case. Running the
    // whole program by hand therefore executes one case and skips the rest.
    if (choiceMade) {
        QSKIP("needs a fresh choice: run each case in its own process (ctest does)");
    }
    choiceMade = true;
}

// The detections under which the host backend is the only one that runs,
// with what the reason names; with the choice column, a row of the capable
// device that the library uses.
void tst_DeviceBackend::detection_data(bool withChoice)
{
    QTest::addColumn<Detection>("detection");
    QTest::addColumn<QString>("finding");
    if (withChoice) {
        QTest::addColumn<bool>("cuda");
    }
    // Appends the third value only when its column was declared, because a row has to fill exactly
    // the declared columns.
    const auto row = [withChoice](const char *name, const Detection &detection, const QString &finding) {
        QTestData &data = QTest::newRow(name) << detection << finding;
        if (withChoice) {
            data << false;
        }
    };
    // The table lists a 2.0 device with 1 GiB, the same as in the capable row, so the missing
    // driver alone must decide.
    row("driver missing", {false, {fakeDevice(2, 0, GiB)}}, QStringLiteral("the NVIDIA driver is not installed"));
    row("no device", {true, {}}, QStringLiteral("the driver reports no device"));
    // This row and the next each fail one criterion: here 4 GiB is ample but the capability is too
    // low, there 3.5 is high enough but the memory is 0.
    row("device too small: capability 1.3", {true, {fakeDevice(1, 3, 4 * GiB)}},
        QStringLiteral("device 0 (test device) has compute capability 1.3 and 4096 MB"));
    row("device too small: no memory", {true, {fakeDevice(3, 5, 0)}},
        QStringLiteral("device 0 (test device) has compute capability 3.5 and 0 MB"));
    if (withChoice) {
        // The usable device comes first and the larger, incapable one second, so the 1024 MB in
        // the expected description shows that device 0 was taken. The finding is empty because
        // this path never reads it.
        QTest::newRow("capable device") << Detection{true, {fakeDevice(2, 0, GiB), fakeDevice(1, 3, 8 * GiB)}} << QString()
                                        << true;
    }
}

void tst_DeviceBackend::choice_followsDetection_data()
{
    detection_data(true);
}

void tst_DeviceBackend::choice_followsDetection()
{
    QFETCH(Detection, detection);
    QFETCH(QString, finding);
    QFETCH(bool, cuda);

    setDetection(detection);
    // The fake table can steer the choice, but an actual CUDA runtime is needed to carry it out.
    if (cuda && !testsupport::realCudaDevicePresent()) {
        QSKIP("a capable device is used only where the CUDA runtime finds one");
    }
    QCOMPARE(QString::fromLatin1(deviceBackendName()), cuda ? QStringLiteral("cuda") : QStringLiteral("host"));
    // Falling back to the host is not an error: the reason stays empty as long as the chosen
    // backend can run.
    QCOMPARE(deviceUnavailableReason(), QString());
    const QString description = deviceBackendDescription();
    if (cuda) {
        QCOMPARE(description, QStringLiteral("backend: cuda, test device, 1024 MB"));
        return;
    }
    // Compares only the start, because a note on the rejected CUDA device may follow the thread
    // count. The check after it is an implication: if the note is there, it must contain the row's
    // finding.
    QVERIFY2(description.startsWith(QStringLiteral("backend: host, %1 threads").arg(omp_get_max_threads())),
             qPrintable(description));
    // A library that also holds the CUDA backend says why it passed it over.
    QVERIFY2(!description.contains(QLatin1String("no CUDA device")) || description.contains(finding),
             qPrintable(description));
    // The host backend runs: a blend gives a picture.
    QVERIFY(!TavoStitchingBlender::gradientBlend(photo(1), photo(2), QTransform::fromTranslate(100, 0), nullptr, 0.5f)
                 .isNull());
}

void tst_DeviceBackend::forcedCuda_imageOperationsFailSoftly_data()
{
    detection_data(false);
}

void tst_DeviceBackend::forcedCuda_imageOperationsFailSoftly()
{
    QFETCH(Detection, detection);
    QFETCH(QString, finding);

    // Forcing CUDA rules out the fallback, so the same detections that led to the host backend now
    // leave no usable one.
    qputenv("TAVO_DEVICE", "cuda");
    setDetection(detection);

    QCOMPARE(QString::fromLatin1(deviceBackendName()), QStringLiteral("cuda"));
    const QString reason = deviceUnavailableReason();
    QVERIFY2(!reason.contains(QLatin1Char('\n')), qPrintable(reason));
    // Two reasons are accepted because the text depends on the build: a library with the CUDA
    // backend names the finding, one without it says so. The second is refused where a real device
    // is present.
    const QString builtWithout = QStringLiteral("TAVO_DEVICE=cuda, but this library was built without the CUDA backend");
    QVERIFY2((reason.startsWith(QLatin1String("no CUDA device is available: ")) && reason.contains(finding))
                 || (reason == builtWithout && !testsupport::realCudaDevicePresent()),
             qPrintable(reason));
    QCOMPARE(deviceBackendDescription(), QStringLiteral("backend: cuda, unavailable: ") + reason);

    // With no backend to run, an allocation returns null data and even a single byte does not fit.
    // Null results also mean that this test has nothing to free.
    const DeviceImage image = allocDeviceImage(4, 4);
    QVERIFY(image.data == nullptr);
    QVERIFY(!deviceCanHold(1));
    QVERIFY(!operationCanHold(1, 1));
    QPoint topLeft;
    const DeviceImage warped = TavoStitchingBlender::transformImage(photo(3), QTransform(), nullptr, topLeft);
    QVERIFY(warped.data == nullptr);
    const QTransform shift = QTransform::fromTranslate(100, 0);
    QVERIFY(TavoStitchingBlender::multiBandBlend(photo(4), photo(5), shift, nullptr, 0.5f).isNull());
    QVERIFY(TavoStitchingBlender::gradientBlend(photo(4), photo(5), shift, nullptr, 0.5f).isNull());
    // No memory figure to mistake for the missing device.
    const DeviceMemoryRefusal refusal = lastDeviceMemoryRefusal();
    QCOMPARE(refusal.requestedBytes, quint64(0));
    QCOMPARE(refusal.availableBytes, quint64(0));
}

void tst_DeviceBackend::forcedHost_stitchesDespiteCapableDevice()
{
    qputenv("TAVO_DEVICE", "host");
    // A device that would qualify shows that the environment variable outranks detection. No real
    // CUDA device is needed, as the host does the work.
    setDetection({true, {fakeDevice(7, 5, 8 * GiB)}});
    QCOMPARE(QString::fromLatin1(deviceBackendName()), QStringLiteral("host"));
    QCOMPARE(deviceUnavailableReason(), QString());
    // Compared in full, unlike the automatic choice: when the host was asked for, no note about a
    // rejected device may follow.
    QCOMPARE(deviceBackendDescription(), QStringLiteral("backend: host, %1 threads").arg(omp_get_max_threads()));
    QVERIFY(!TavoStitchingBlender::multiBandBlend(photo(6), photo(7), QTransform::fromTranslate(100, 0), nullptr, 0.5f)
                 .isNull());
}

void tst_DeviceBackend::invalidValue_imageOperationsFailSoftly()
{
    // An unknown value is not ignored in favour of detection; the backend becomes none and the
    // reason quotes the value. Detection is left unset because it plays no part.
    qputenv("TAVO_DEVICE", "gpu");
    QCOMPARE(QString::fromLatin1(deviceBackendName()), QStringLiteral("none"));
    QCOMPARE(deviceUnavailableReason(), QStringLiteral("TAVO_DEVICE must be host or cuda, not 'gpu'"));
    QVERIFY(allocDeviceImage(4, 4).data == nullptr);
    QVERIFY(TavoStitchingBlender::gradientBlend(photo(8), photo(9), QTransform::fromTranslate(100, 0), nullptr, 0.5f)
                .isNull());
}

// The expected figure is the smallest of MemAvailable and, for each cgroup on the path, its limit
// minus usage plus the page cache it can drop. In the first cgroup row that is 1024 - 256 + 64 =
// 832 MiB, below the 4096 MiB in meminfo.
void tst_DeviceBackend::hostCanHold_availableMemory_data()
{
    QTest::addColumn<Files>("files");
    QTest::addColumn<quint64>("available");

    QTest::newRow("MemAvailable without a cgroup") << Files{{"proc/meminfo", meminfo(1048576)}} << GiB;
    // Falls back to MemFree: 204800 kB is 200 MiB.
    QTest::newRow("old kernel without MemAvailable")
        << Files{{"proc/meminfo", "MemTotal: 8000000 kB\nMemFree: 204800 kB\n"}} << 200 * MiB;
    // 1 GiB limit, 256 MiB used of which 64 MiB page cache the cgroup can drop.
    QTest::newRow("cgroup v2 limit below MemAvailable")
        << Files{{"proc/meminfo", meminfo(4194304)},
                 {"proc/self/cgroup", "0::/user/app\n"},
                 {"sys/fs/cgroup/user/app/memory.max", "1073741824\n"},
                 {"sys/fs/cgroup/user/app/memory.current", "268435456\n"},
                 {"sys/fs/cgroup/user/app/memory.stat", "anon 201326592\ninactive_file 67108864\n"}}
        << 832 * MiB;
    // The child has no limit of its own; its parent leaves 512 - 400 MiB.
    QTest::newRow("cgroup v2 parent tighter than child")
        << Files{{"proc/meminfo", meminfo(4194304)},
                 {"proc/self/cgroup", "0::/user/app\n"},
                 {"sys/fs/cgroup/user/app/memory.max", "max\n"},
                 {"sys/fs/cgroup/user/app/memory.current", "104857600\n"},
                 {"sys/fs/cgroup/user/memory.max", "536870912\n"},
                 {"sys/fs/cgroup/user/memory.current", "419430400\n"}}
        << 112 * MiB;
    // The cgroup would allow 1024 MiB, but the machine has just 102400 kB left, so 100 MiB wins.
    // The path / puts the files directly under the cgroup mount.
    QTest::newRow("cgroup v2 limit above MemAvailable")
        << Files{{"proc/meminfo", meminfo(102400)},
                 {"proc/self/cgroup", "0::/\n"},
                 {"sys/fs/cgroup/memory.max", "1073741824\n"},
                 {"sys/fs/cgroup/memory.current", "0\n"}}
        << 100 * MiB;
    // The memory controller has to be found by name, as it is neither the first nor the last line.
    // Then 2048 - 1536 leaves 512 MiB, with no cache to add back.
    QTest::newRow("cgroup v1 limit")
        << Files{{"proc/meminfo", meminfo(4194304)},
                 {"proc/self/cgroup", "5:devices:/docker/abc\n4:memory:/docker/abc\n0::/\n"},
                 {"sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "2147483648\n"},
                 {"sys/fs/cgroup/memory/docker/abc/memory.usage_in_bytes", "1610612736\n"},
                 {"sys/fs/cgroup/memory/docker/abc/memory.stat", "cache 0\ntotal_inactive_file 0\n"}}
        << 512 * MiB;
    // v1 writes LLONG_MAX rounded down to a page for "no limit".
    QTest::newRow("cgroup v1 without a limit")
        << Files{{"proc/meminfo", meminfo(307200)},
                 {"proc/self/cgroup", "4:memory:/\n"},
                 {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
                 {"sys/fs/cgroup/memory/memory.usage_in_bytes", "1610612736\n"}}
        << 300 * MiB;
    // 200 MiB used against a limit of 100 MiB must be clamped to 0; an unsigned subtraction would
    // wrap round to an enormous figure.
    QTest::newRow("usage beyond the limit leaves nothing")
        << Files{{"proc/meminfo", meminfo(4194304)},
                 {"proc/self/cgroup", "0::/app\n"},
                 {"sys/fs/cgroup/app/memory.max", "104857600\n"},
                 {"sys/fs/cgroup/app/memory.current", "209715200\n"}}
        << quint64(0);
}

void tst_DeviceBackend::hostCanHold_availableMemory()
{
    QFETCH(Files, files);
    QFETCH(quint64, available);

    if (!testsupport::hostControlsAvailable()) {
        QSKIP("needs the host backend's controls");
    }
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // The tree must be complete and the root set before the first memory query below.
    QVERIFY(writeTree(root.path(), files));
    testsupport::setHostMemoryRoot(root.path().toLocal8Bit().constData());

    // The limit is inclusive: the exact figure fits and records no refusal, while one byte more is
    // refused with both numbers.
    QVERIFY(hostCanHold(available));
    QCOMPARE(lastDeviceMemoryRefusal().requestedBytes, quint64(0));
    QVERIFY(!hostCanHold(available + 1));
    DeviceMemoryRefusal refusal = lastDeviceMemoryRefusal();
    QCOMPARE(refusal.requestedBytes, available + 1);
    QCOMPARE(refusal.availableBytes, available);
    QVERIFY(refusal.hostMemory);
    // The host backend's device memory is the same memory; nothing is kept
    // for reuse yet in this process, so the figures agree.
    QVERIFY(!deviceCanHold(available + 1));
    refusal = lastDeviceMemoryRefusal();
    QCOMPARE(refusal.requestedBytes, available + 1);
    QCOMPARE(refusal.availableBytes, available);
    QVERIFY(refusal.hostMemory);
    // An operation's device buffers and host copies share the host's memory.
    QVERIFY(operationCanHold(available / 2, available - available / 2));
    // The two parts are added before the comparison. For 832 MiB they are 416 MiB and 416 MiB plus
    // one byte: each fits alone, but the sum is one byte over.
    QVERIFY(!operationCanHold(available / 2, available - available / 2 + 1));
    refusal = lastDeviceMemoryRefusal();
    QCOMPARE(refusal.requestedBytes, available + 1);
    QCOMPARE(refusal.availableBytes, available);
    // The sum has to saturate. Adding 1 GiB to the largest 64-bit value would wrap to 1 GiB - 1
    // and seem to fit.
    QVERIFY(!operationCanHold(available, std::numeric_limits<std::uint64_t>::max()));
    QCOMPARE(lastDeviceMemoryRefusal().requestedBytes, std::numeric_limits<std::uint64_t>::max());
    testsupport::setHostMemoryRoot("");
}

// Here the backend runs but memory gives out in the middle of a blend. The caller gets a null
// image and tells the cause apart by an empty unavailable reason together with a filled refusal
// record, the reverse of the forced CUDA case.
void tst_DeviceBackend::multiBandBlend_refusalGivesBothFigures()
{
    if (!testsupport::hostControlsAvailable()) {
        QSKIP("needs the host backend's controls");
    }
    // 2 MiB: the uploads and the warp fit, the pyramids of a 300 x 200
    // overlap grown by 128 pixels on each side do not.
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // 2048 kB gives the 2 MiB budget, with no cgroup file to lower it.
    QVERIFY(writeTree(root.path(), {{"proc/meminfo", meminfo(2048)}}));
    testsupport::setHostMemoryRoot(root.path().toLocal8Bit().constData());
    const QImage result =
        TavoStitchingBlender::multiBandBlend(photo(10), photo(11), QTransform::fromTranslate(100, 0), nullptr, 0.5f);
    testsupport::setHostMemoryRoot("");

    QVERIFY(result.isNull());
    QCOMPARE(deviceUnavailableReason(), QString());
    const DeviceMemoryRefusal refusal = lastDeviceMemoryRefusal();
    // Blocks freed during the blend are kept for reuse and count as free.
    QVERIFY2(refusal.availableBytes >= 2 * MiB, qPrintable(QString::number(refusal.availableBytes)));
    // The record must explain itself: a refusal whose request was no larger than the free amount
    // would mislead whoever reads the figures.
    QVERIFY2(refusal.requestedBytes > refusal.availableBytes, qPrintable(QString::number(refusal.requestedBytes)));
    QVERIFY(refusal.hostMemory);
}

QTEST_GUILESS_MAIN(tst_DeviceBackend)
#include "tst_devicebackend.moc"
