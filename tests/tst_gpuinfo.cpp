/*
 * Feeds faked device tables, driver states and environment settings to the GPU info singleton and
 * compares what it selects and reports. A case sets its controls first, then makes the first
 * getInstance() call, which runs the probe, and afterwards compares the selected index, the memory
 * sizes and the recorded message boxes. The probe happens once per process, so a shared flag makes
 * init() skip whatever follows an earlier probe. main() picks the kind of application object from
 * the first argument, because one case has to run without widgets.
 */
#include "fakedevice.h"
#include "messageboxcloser.h"
#include "tavotestutil.h"

#include <tavostitchgpuinfo.h>

#include <QApplication>
#include <QMessageBox>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// The cast comes before the shift so that multiples keep 64 bits: 6 * GiB would not fit in 32.
constexpr quint64 GiB = quint64(1) << 30;

// These texts are compared whole, final newline included, so a change of wording in the library
// has to be made here too.
const QString driverMissingMessage =
    QStringLiteral("You dont have a CUDA enabled GPU. If you do have one, please install NVIDIA driver.\n");
const QString deviceCountMessage =
    QStringLiteral("cudaGetDeviceCount FAILED CUDA Driver and Runtime version may be mismatched.\n");
const QString noDeviceMessage = QStringLiteral("There are no available device(s) that support CUDA.\n");

// Every case probes a fresh instance, so a process runs exactly one of them.
bool instanceCreated = false;

// Where the host backend stitches a missing GPU is no error; the user hears
// of it when the CUDA backend must run.
void requireCudaBackend()
{
    // This has to happen before the first getInstance() call, since a later change cannot alter
    // the finished probe. Nothing restores the variable, which is fine with one probing case per
    // process.
    qputenv("TAVO_DEVICE", "cuda");
}

TavoStitchGpuInfo *firstInstance()
{
    // Set before the call, so the process counts as used while the probe is still running.
    instanceCreated = true;
    return TavoStitchGpuInfo::getInstance();
}

using TavoTest::fakeDevice;

using TavoTest::MessageBoxCloser;
using TavoTest::ShownBox;

// What the process writes to standard error while a function runs.
template <typename Function>
QByteArray standardErrorOf(Function function)
{
    // Standard error is redirected at the descriptor level, which also catches writes that bypass
    // stdio. The function runs synchronously in between, so its results are ready when this
    // returns.
    QTemporaryFile capture;
    if (!capture.open()) {
        // The function is not run in this case. The caller's pointer then stays null and its first
        // check fails.
        return QByteArray("cannot open the capture file");
    }
    // Text buffered earlier belongs to the real standard error; without this flush it would land
    // in the capture.
    std::fflush(stderr);
    // A second descriptor keeps the real standard error open while number 2 points at the file.
    const int saved = dup(STDERR_FILENO);
    dup2(capture.handle(), STDERR_FILENO);
    function();
    // Whatever the function left in the buffer must reach the file before descriptor 2 is switched
    // back.
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    // The duplicated descriptor shares its offset with the file, so after the writes reading would
    // start at the end.
    capture.seek(0);
    return capture.readAll();
}

} // namespace

class tst_GpuInfo : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void getInstance_selectsDevice_data();
    void getInstance_selectsDevice();
    void getInstance_failureShowsMessage_data();
    void getInstance_failureShowsMessage();
    void getInstance_failureWhereHostStitchesShowsNothing_data();
    void getInstance_failureWhereHostStitchesShowsNothing();
    void getInstance_secondCallShowsNothing();
    void getInstance_duringMessageBoxGivesTheSameInstance();
    void getInstance_hostDeviceQualifies();
    void getInstance_withoutWidgetApplicationWritesStandardError();

private:
    // Kept out of the slots, because Qt Test would run a private slot as a case of its own.
    void checkOneWarning(const QList<ShownBox> &boxes, const QString &message);
};

void tst_GpuInfo::initTestCase()
{
    // A skip in initTestCase() skips all cases of the run.
    if (!testsupport::standInBuilt()) {
        QSKIP("needs the host stand-in's detection table");
    }
}

void tst_GpuInfo::init()
{
    // Qt Test calls init() before every data row as well, so once one row has probed, the later
    // rows of the same case are skipped too.
    if (instanceCreated) {
        QSKIP("needs a fresh instance: run each case in its own process (ctest does)");
    }
}

void tst_GpuInfo::cleanup()
{
    // Widgets exist only under a QApplication. A box still open after a case would show up here.
    if (qobject_cast<QApplication *>(QCoreApplication::instance())) {
        QVERIFY(QApplication::topLevelWidgets().isEmpty());
    }
}

void tst_GpuInfo::checkOneWarning(const QList<ShownBox> &boxes, const QString &message)
{
    // The count is checked first because first() needs a non-empty list. A failed comparison
    // returns from this helper only, so the calling case is marked as failed but goes on.
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes.first().title, QStringLiteral("Error"));
    QCOMPARE(boxes.first().text, message);
    QCOMPARE(boxes.first().icon, QMessageBox::Warning);
    QCOMPARE(boxes.first().buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
}

void tst_GpuInfo::getInstance_selectsDevice_data()
{
    // selected is the expected device index, or -1 for none. memory is the full 64-bit size, and
    // an empty message means that no box may appear.
    QTest::addColumn<Devices>("devices");
    QTest::addColumn<int>("selected");
    QTest::addColumn<quint64>("memory");
    QTest::addColumn<QString>("message");

    // A later device has to hold strictly more memory to win, so index 0 stays selected at 1 GiB
    // each.
    QTest::newRow("equal memory selects the lower index")
        << Devices{fakeDevice(2, 0, GiB), fakeDevice(2, 0, GiB)} << 0 << GiB << QString();
    QTest::newRow("capability 1.3 never selected despite more memory")
        << Devices{fakeDevice(1, 3, 2 * GiB), fakeDevice(2, 1, GiB)} << 1 << GiB << QString();
    QTest::newRow("capability 1.9 fails and 2.0 passes")
        << Devices{fakeDevice(1, 9, 2 * GiB), fakeDevice(2, 0, GiB)} << 1 << GiB << QString();
    QTest::newRow("most memory wins over a later index")
        << Devices{fakeDevice(2, 0, GiB), fakeDevice(3, 5, 3 * GiB), fakeDevice(2, 1, 2 * GiB)} << 1 << 3 * GiB << QString();
    // The two devices fail for different reasons, 0 bytes and capability 1.3, so nothing is left
    // to select.
    QTest::newRow("zero bytes never selected")
        << Devices{fakeDevice(2, 0, 0), fakeDevice(1, 3, GiB)} << -1 << quint64(0) << QString();
    QTest::newRow("no devices") << Devices{} << -1 << quint64(0) << QString();
    // Wrapped to 32 bits the first would hold 2 GiB and lose to the second.
    QTest::newRow("over 4 GiB saturates")
        << Devices{fakeDevice(2, 0, 6 * GiB), fakeDevice(2, 0, 3 * GiB)} << 0 << 6 * GiB << QString();
    // The report and the selection are independent: the box appears for index 0, and index 1 is
    // still selected with its 1 GiB. With the same two devices swapped, the next row expects no
    // box.
    QTest::newRow("emulation device first is reported and skipped")
        << Devices{fakeDevice(9999, 9999, 4 * GiB), fakeDevice(2, 0, GiB)} << 1 << GiB << noDeviceMessage;
    QTest::newRow("emulation device later is skipped silently")
        << Devices{fakeDevice(2, 0, GiB), fakeDevice(9999, 9999, 4 * GiB)} << 0 << GiB << QString();
    QTest::newRow("emulation device alone")
        << Devices{fakeDevice(9999, 9999, GiB)} << -1 << quint64(0) << noDeviceMessage;
}

void tst_GpuInfo::getInstance_selectsDevice()
{
    QFETCH(Devices, devices);
    QFETCH(int, selected);
    QFETCH(quint64, memory);
    QFETCH(QString, message);

    requireCudaBackend();
    hostcuda::setDevices(devices);
    MessageBoxCloser closer;
    const TavoStitchGpuInfo *info = firstInstance();

    QVERIFY(info);
    QCOMPARE(info->isCudaCapable(), selected >= 0);
    QCOMPARE(info->maxMemoryGpu(), selected);
    QCOMPARE(info->gpuMemorySize64(), memory);
    // The 32-bit getter is expected to saturate: 6 GiB must come back as 4 GiB - 1, not as the 2
    // GiB left after wrapping.
    const quint64 memory32 = memory < 4 * GiB ? memory : 4 * GiB - 1;
    QCOMPARE(quint64(info->gpuMemorySize()), memory32);
    if (message.isEmpty()) {
        QVERIFY(closer.boxes.isEmpty());
    } else {
        checkOneWarning(closer.boxes, message);
    }
}

void tst_GpuInfo::getInstance_failureShowsMessage_data()
{
    QTest::addColumn<bool>("driverPresent");
    QTest::addColumn<bool>("deviceCountFails");
    QTest::addColumn<QString>("message");

    QTest::newRow("driver missing") << false << false << driverMissingMessage;
    QTest::newRow("device count fails") << true << true << deviceCountMessage;
    // With both failures switched on only the driver message may appear, which pins the order of
    // the two checks.
    QTest::newRow("driver missing before the count is asked") << false << true << driverMissingMessage;
}

void tst_GpuInfo::getInstance_failureShowsMessage()
{
    QFETCH(bool, driverPresent);
    QFETCH(bool, deviceCountFails);
    QFETCH(QString, message);

    requireCudaBackend();
    // A device that would qualify, so only the failure keeps it from being selected.
    hostcuda::setDevices({fakeDevice(2, 0, GiB)});
    hostcuda::setDriverPresent(driverPresent);
    hostcuda::setDeviceCountFails(deviceCountFails);
    MessageBoxCloser closer;
    const TavoStitchGpuInfo *info = firstInstance();

    QVERIFY(info);
    checkOneWarning(closer.boxes, message);
    QVERIFY(!info->isCudaCapable());
    QCOMPARE(info->maxMemoryGpu(), -1);
    QCOMPARE(info->gpuMemorySize(), 0u);
    QCOMPARE(info->gpuMemorySize64(), quint64(0));
}

void tst_GpuInfo::getInstance_failureWhereHostStitchesShowsNothing_data()
{
    QTest::addColumn<QByteArray>("forced");
    QTest::addColumn<bool>("driverPresent");
    QTest::addColumn<Devices>("devices");

    QTest::newRow("driver missing") << QByteArray() << false << Devices{fakeDevice(2, 0, GiB)};
    // The same device list gives a box in getInstance_selectsDevice(), where the CUDA backend is
    // required.
    QTest::newRow("emulation device first") << QByteArray() << true << Devices{fakeDevice(9999, 9999, GiB)};
    QTest::newRow("driver missing, host forced") << QByteArray("host") << false << Devices{fakeDevice(2, 0, GiB)};
}

void tst_GpuInfo::getInstance_failureWhereHostStitchesShowsNothing()
{
    QFETCH(QByteArray, forced);
    QFETCH(bool, driverPresent);
    QFETCH(Devices, devices);

    // An empty value leaves TAVO_DEVICE as the process received it, instead of setting it to an
    // empty string.
    if (!forced.isEmpty()) {
        qputenv("TAVO_DEVICE", forced);
    }
    hostcuda::setDevices(devices);
    hostcuda::setDriverPresent(driverPresent);
    MessageBoxCloser closer;
    const TavoStitchGpuInfo *info = firstInstance();

    QVERIFY(info);
    QVERIFY(closer.boxes.isEmpty());
    // What detection found stays as found: no device was selected.
    QVERIFY(!info->isCudaCapable());
    QCOMPARE(info->maxMemoryGpu(), -1);
}

void tst_GpuInfo::getInstance_secondCallShowsNothing()
{
    requireCudaBackend();
    hostcuda::setDevices({fakeDevice(2, 0, GiB)});
    hostcuda::setDriverPresent(false);
    MessageBoxCloser closer;
    TavoStitchGpuInfo *first = firstInstance();
    checkOneWarning(closer.boxes, driverMissingMessage);

    // The machine now has a driver, but the probe is never repeated.
    hostcuda::setDriverPresent(true);
    TavoStitchGpuInfo *second = TavoStitchGpuInfo::getInstance();
    QCOMPARE(second, first);
    // The closer is still alive during the second call, so another box would raise this count to
    // 2.
    QCOMPARE(closer.boxes.size(), 1);
    QVERIFY(!second->isCudaCapable());
    QCOMPARE(second->maxMemoryGpu(), -1);
}

void tst_GpuInfo::getInstance_duringMessageBoxGivesTheSameInstance()
{
    // The box runs an event loop, from which the editor may ask again: that
    // call gets the instance being probed, without a second probe or box.
    requireCudaBackend();
    hostcuda::setDevices({fakeDevice(2, 0, GiB)});
    hostcuda::setDriverPresent(false);
    QList<TavoStitchGpuInfo *> seen;
    // seen is declared before the closer, so it outlives the callback that refers to it. Exactly
    // one entry is expected later: one box, one nested call, the same pointer.
    MessageBoxCloser closer([&seen] { seen << TavoStitchGpuInfo::getInstance(); });
    TavoStitchGpuInfo *info = firstInstance();
    checkOneWarning(closer.boxes, driverMissingMessage);
    QCOMPARE(seen, QList<TavoStitchGpuInfo *>({info}));
    QCOMPARE(TavoStitchGpuInfo::getInstance(), info);
    QVERIFY(!info->isCudaCapable());
}

// Without the controls: the host flavour's stand-in, or where the library
// also holds the CUDA backend and no CUDA device answers, the host backend
// stands in, so that the editor knows stitching works.
void tst_GpuInfo::getInstance_hostDeviceQualifies()
{
    if (testsupport::realCudaDevicePresent()) {
        QSKIP("a CUDA device answers instead of the host");
    }
    MessageBoxCloser closer;
    const TavoStitchGpuInfo *info = firstInstance();

    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    // sysconf() returns -1 on failure, which the unsigned casts below would turn into a huge
    // number.
    QVERIFY(pages > 0 && pageSize > 0);
    // Both factors are widened before they are multiplied. With 4194304 pages of 4096 bytes this
    // gives 16 GiB, for which the 32-bit getter must report 4 GiB - 1.
    const quint64 hostMemory = quint64(pages) * quint64(pageSize);
    QVERIFY(closer.boxes.isEmpty());
    QVERIFY(info->isCudaCapable());
    QCOMPARE(info->maxMemoryGpu(), 0);
    QCOMPARE(info->gpuMemorySize64(), hostMemory);
    QCOMPARE(quint64(info->gpuMemorySize()), qMin(hostMemory, 4 * GiB - 1));
}

void tst_GpuInfo::getInstance_withoutWidgetApplicationWritesStandardError()
{
    if (qobject_cast<QApplication *>(QCoreApplication::instance())) {
        QSKIP("needs a process without a widget application");
    }
    requireCudaBackend();
    hostcuda::setDriverPresent(false);
    const TavoStitchGpuInfo *info = nullptr;
    // info is captured by reference because the helper's return value is already taken by the
    // captured text.
    const QByteArray written = standardErrorOf([&info] { info = firstInstance(); });

    QVERIFY(info);
    QVERIFY(!info->isCudaCapable());
    QVERIFY2(written.contains("Error"), written.constData());
    QVERIFY2(written.contains(driverMissingMessage.toLocal8Bit()), written.constData());
}

// One case runs without a widget application, where a message box would
// abort the process; every other case needs one to show its boxes.
int main(int argc, char *argv[])
{
    // Only the first argument is looked at, so the case name has to come before any options. The
    // prefix match still accepts a name followed by more text.
    const bool withoutWidgets =
        argc > 1 && QByteArray(argv[1]).startsWith("getInstance_withoutWidgetApplicationWritesStandardError");
    QScopedPointer<QCoreApplication> application(withoutWidgets ? new QCoreApplication(argc, argv)
                                                                : new QApplication(argc, argv));
    tst_GpuInfo test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_gpuinfo.moc"
