// The dispatch: the functions of tavostitchingblend.h, forwarded to the
// backend that this process chose, and the choice itself.
#include "tavostitchingdevice.h"

#include "device/devicebackend.h"
#include "hostsystem/hostmemory.h"

#include <QStringList>

#include <omp.h>

#include <atomic>
#include <limits>

// The backends that this build holds.
namespace {
#if defined(TAVO_DEVICE_ALL)
// Sends image operations to one backend, chosen on first need and kept for the life of the
// process. chooseBackend() weighs TAVO_DEVICE, the backends built in and what the device probe
// finds. The forwarding functions fetch the choice through runningBackend(), which also makes the
// chosen device current on the calling thread. The memory checks leave their last refusal in a
// per-thread record that the caller can read afterwards. The public probe functions query the
// devices anew on each call and do not touch the choice.
const DeviceBackend *const builtHost = &hostDeviceBackend;
const DeviceBackend *const builtCuda = &cudaDeviceBackend;
#elif defined(TAVO_DEVICE_HOST)
const DeviceBackend *const builtHost = &hostDeviceBackend;
const DeviceBackend *const builtCuda = nullptr;
#else
// With neither macro defined the build is CUDA only. In each of the three variants at least one of
// the two pointers is non-null, which detectionQueries() relies on.
const DeviceBackend *const builtHost = nullptr;
const DeviceBackend *const builtCuda = &cudaDeviceBackend;
#endif
} // namespace

namespace {

// Atomic because one thread may set it while another probes.
std::atomic<bool> standInDetection{false};

const DeviceQueries &detectionQueries()
{
    // The flag matters only when both backends are built: a host-only build uses the host's
    // queries anyway, and a CUDA-only build has no others. The order of the tests ensures that the
    // pointer dereferenced next is not null.
    const bool standIn = builtHost && (!builtCuda || standInDetection);
    return standIn ? builtHost->queries : builtCuda->queries;
}

// Capability 2.0 or later: 1.3 gives 13 and fails, 2.0 gives 20 and passes.
bool qualifies(const DeviceDescription &device)
{
    // Widened so that a nonsense capability cannot overflow.
    return qint64(device.major) * 10 + device.minor >= 20;
}

// Rounds down, so one byte less than 1024 MB reads as 1023.
quint64 megabytes(std::uint64_t bytes)
{
    return bytes / (1024 * 1024);
}

// What detection found, for a user who asked for the CUDA backend.
QString findingText(const DeviceProbe &probe)
{
    // Called when the probe selected no device, so a probe that did run either found none or found
    // only devices that do not qualify.
    switch (probe.outcome) {
    case DeviceProbe::DriverMissing:
        return QStringLiteral("the NVIDIA driver is not installed");
    case DeviceProbe::CountFailed:
        return QStringLiteral("cudaGetDeviceCount failed (the CUDA driver and runtime versions may be mismatched)");
    case DeviceProbe::Probed:
        break;
    }
    if (probe.devices.empty()) {
        return QStringLiteral("the driver reports no device");
    }
    // Lists each device with the figures that ruled it out, joined by semicolons, so that the user
    // can see why none was taken.
    QStringList devices;
    for (std::size_t i = 0; i < probe.devices.size(); ++i) {
        const DeviceDescription &device = probe.devices[i];
        devices.append(isEmulationDevice(device)
                           ? QStringLiteral("device %1 is the emulation device").arg(i)
                           : QStringLiteral("device %1 (%2) has compute capability %3.%4 and %5 MB")
                                 .arg(i)
                                 .arg(QString::fromLocal8Bit(device.name))
                                 .arg(device.major)
                                 .arg(device.minor)
                                 .arg(megabytes(device.totalGlobalMem)));
    }
    return QStringLiteral("no device of compute capability 2.0 or later with memory (%1)")
        .arg(devices.join(QStringLiteral("; ")));
}

QString noDeviceReason(const QString &finding)
{
    return QStringLiteral("no CUDA device is available: ") + finding;
}

// The backend of this process, chosen once.
struct BackendChoice {
    const DeviceBackend *backend = nullptr; // null: no image operation can run
    // Also set when the wanted backend cannot run; "none" remains only when TAVO_DEVICE has an
    // unknown value.
    const char *name = "none";
    // Stays -1 for the host backend; runningBackend() and deviceBackendDescription() tell the two
    // backends apart by it.
    int device = -1;
    DeviceDescription deviceDescription{};
    // Empty whenever backend is set.
    QString unavailableReason;
    QString cudaFinding; // why the CUDA backend was passed over, if it was
};

// The CUDA backend on the device that detection selects, when that device
// takes a context; else the reason why not.
bool chooseCuda(BackendChoice &choice)
{
    const DeviceProbe probe = probeDevices();
    if (probe.selected < 0) {
        choice.cudaFinding = findingText(probe);
        return false;
    }
    const DeviceDescription &device = probe.devices[std::size_t(probe.selected)];
    // The backend fields are filled in only after this succeeds. Until then choice.backend stays
    // null and only the finding is recorded, so chooseBackend() can go on to the host.
    if (!builtCuda->useDevice(probe.selected)) {
        choice.cudaFinding =
            QStringLiteral("device %1 (%2) cannot be used").arg(probe.selected).arg(QString::fromLocal8Bit(device.name));
        return false;
    }
    choice.backend = builtCuda;
    choice.name = builtCuda->name;
    choice.device = probe.selected;
    choice.deviceDescription = device;
    return true;
}

// CUDA is tried first, then the host. With TAVO_DEVICE unset or empty, a failed CUDA attempt falls
// back to the host; with "cuda" it does not, and with "host" CUDA is not tried at all.
BackendChoice chooseBackend()
{
    BackendChoice choice;
    const QByteArray forced = qgetenv("TAVO_DEVICE");
    // The comparison is case-sensitive, so "CUDA" is refused. A refused value selects nothing
    // rather than falling back to a default.
    if (!forced.isEmpty() && forced != "host" && forced != "cuda") {
        choice.unavailableReason =
            QStringLiteral("TAVO_DEVICE must be host or cuda, not '%1'").arg(QString::fromLocal8Bit(forced));
        return choice;
    }
    if (forced != "host" && builtCuda && chooseCuda(choice)) {
        return choice;
    }
    if (forced != "cuda" && builtHost) {
        choice.backend = builtHost;
        choice.name = builtHost->name;
        return choice;
    }
    // Reached when the wanted backend is not built in or CUDA found no usable device. An unset
    // variable counts as a wish for CUDA here, since that case gets this far only in a build
    // without the host backend.
    const bool wantsCuda = forced == "cuda" || (forced.isEmpty() && !builtHost);
    choice.name = wantsCuda ? "cuda" : "host";
    if (wantsCuda && builtCuda) {
        choice.unavailableReason = noDeviceReason(choice.cudaFinding);
    } else {
        // TAVO_DEVICE is never empty here: with it unset, either the host was returned above or
        // CUDA is built in and the other branch applies.
        choice.unavailableReason = QStringLiteral("TAVO_DEVICE=%1, but this library was built without the %2 backend")
                                       .arg(QLatin1String(forced), QLatin1String(wantsCuda ? "CUDA" : "host"));
    }
    return choice;
}

const BackendChoice &backendChoice()
{
    static const BackendChoice choice = chooseBackend();
    return choice;
}

// The chosen backend, with the chosen device current on the calling thread;
// null when no backend can run.
const DeviceBackend *runningBackend()
{
    const BackendChoice &choice = backendChoice();
    if (choice.device >= 0) {
        // The current device is a setting of each thread, so a thread selects it on its first
        // operation. A failed attempt leaves the flag false, and the thread's next operation tries
        // again.
        thread_local bool deviceCurrent = false;
        if (!deviceCurrent) {
            deviceCurrent = choice.backend->useDevice(choice.device);
        }
    }
    return choice.backend;
}

// One record per thread, so a caller reads the outcome of its own check; all zeros means that
// nothing was refused.
thread_local DeviceMemoryRefusal lastRefusal = {0, 0, false};

bool checkMemory(std::uint64_t bytes, std::uint64_t available, bool hostMemory)
{
    // Written on success too, which clears an earlier refusal. A request for exactly the available
    // amount passes.
    lastRefusal = bytes <= available ? DeviceMemoryRefusal{0, 0, false}
                                     : DeviceMemoryRefusal{bytes, available, hostMemory};
    return bytes <= available;
}

} // namespace

// ---------------------------------------------------------------------------
// Detection and the choice
// ---------------------------------------------------------------------------

namespace {

// Returns early with an empty device list when there is no driver or the count fails. With a count
// of 0 the outcome is still Probed, and the empty list tells the rest.
DeviceProbe probeThrough(const DeviceQueries &queries)
{
    DeviceProbe probe;
    if (!queries.driverPresent()) {
        return probe;
    }
    int count = 0;
    if (!queries.deviceCount(count)) {
        probe.outcome = DeviceProbe::CountFailed;
        return probe;
    }
    probe.outcome = DeviceProbe::Probed;
    // The comparison is strict: a device without memory never qualifies, and
    // on equal memory the lower index wins.
    std::uint64_t best = 0;
    for (int device = 0; device < count; ++device) {
        const DeviceDescription description = queries.deviceDescription(device);
        // Recorded before the test, so that findingText() can also describe the devices that were
        // passed over.
        probe.devices.push_back(description);
        // With qualifying devices of 4, 8 and 8 GB, index 0 is taken first, index 1 replaces it,
        // and index 2 does not.
        if (!isEmulationDevice(description) && description.totalGlobalMem > best && qualifies(description)) {
            best = description.totalGlobalMem;
            probe.selected = device;
        }
    }
    return probe;
}

} // namespace

DeviceProbe probeDevices()
{
    return probeThrough(detectionQueries());
}

// Probes a second time, through the host's queries, when the first probe selected nothing and the
// host backend may do the work.
DeviceProbe probeStitchingDevices()
{
    const DeviceQueries &queries = detectionQueries();
    const DeviceProbe probe = probeThrough(queries);
    // The order matters: hostBackendCanStitch() is true only if builtHost is not null, so the last
    // test can dereference it. That test avoids repeating a probe that already went through the
    // host's queries.
    if (probe.selected >= 0 || !hostBackendCanStitch() || &queries == &builtHost->queries) {
        return probe;
    }
    return probeThrough(builtHost->queries);
}

void useStandInDetection()
{
    // Affects the choice of backend only if set before the first call that needs it; probes made
    // later follow it in any case.
    standInDetection = true;
}

// Reads the environment on each call and does not consult the choice, so it can be true while the
// CUDA backend is the one running.
bool hostBackendCanStitch()
{
    const QByteArray forced = qgetenv("TAVO_DEVICE");
    return builtHost && (forced.isEmpty() || forced == "host");
}

QString deviceBackendDescription()
{
    const BackendChoice &choice = backendChoice();
    if (!choice.backend) {
        return QStringLiteral("backend: %1, unavailable: %2").arg(QLatin1String(choice.name), choice.unavailableReason);
    }
    if (choice.device >= 0) {
        return QStringLiteral("backend: cuda, %1, %2 MB")
            .arg(QString::fromLocal8Bit(choice.deviceDescription.name))
            .arg(megabytes(choice.deviceDescription.totalGlobalMem));
    }
    const QString threads = QStringLiteral("backend: host, %1 threads").arg(omp_get_max_threads());
    // A finding exists only if CUDA was tried and passed over, so a host forced by TAVO_DEVICE
    // shows just the thread count.
    return choice.cudaFinding.isEmpty() ? threads
                                        : threads + QStringLiteral(" (no CUDA device: %1)").arg(choice.cudaFinding);
}

QString deviceUnavailableReason()
{
    // Makes the choice if nothing has done so yet; an empty string means that a backend can run.
    return backendChoice().unavailableReason;
}

DeviceMemoryRefusal lastDeviceMemoryRefusal()
{
    return lastRefusal;
}

bool hostCanHold(std::uint64_t bytes)
{
    std::uint64_t available = 0;
    // If the available memory cannot be read, the answer is yes and the refusal record is left as
    // it was.
    return !hostmemory::availableBytes(available) || checkMemory(bytes, available, true);
}

const char *deviceBackendName()
{
    return backendChoice().name;
}

bool deviceCanHold(std::uint64_t bytes)
{
    return operationCanHold(bytes, 0);
}

bool operationCanHold(std::uint64_t deviceBytes, std::uint64_t hostBytes)
{
    // Cleared first, so that a return without a memory check, for want of a backend or of figures,
    // does not leave an older refusal to be read as this one's.
    lastRefusal = {0, 0, false};
    const DeviceBackend *backend = runningBackend();
    if (!backend) {
        return false;
    }
    // Figures that cannot be read leave the allocations to decide.
    std::uint64_t freeBytes = 0;
    std::uint64_t totalBytes = 0;
    const bool known = backend->memoryInfo(freeBytes, totalBytes);
    // On the host backend both amounts come out of the same memory, so they are checked as a sum:
    // 3 GB and 2 GB are refused with 4 GB free, though each would fit alone.
    if (backend == builtHost) {
        // The sum stops at the largest 64-bit value. Wrapped around, the largest value plus 1
        // would be 0 and would pass.
        const std::uint64_t bytes =
            hostBytes > std::numeric_limits<std::uint64_t>::max() - deviceBytes ? std::numeric_limits<std::uint64_t>::max()
                                                                                 : deviceBytes + hostBytes;
        return !known || checkMemory(bytes, freeBytes, true);
    }
    // Returns before the host check, which would overwrite the record of this refusal.
    if (known && !checkMemory(deviceBytes, freeBytes, false)) {
        return false;
    }
    return hostBytes == 0 || hostCanHold(hostBytes);
}

// ---------------------------------------------------------------------------
// Device memory and launches, forwarded; without a backend they do nothing
// and report failure
// ---------------------------------------------------------------------------

DeviceImage allocDeviceImage(int width, int height)
{
    const DeviceBackend *backend = runningBackend();
    // Without a backend the requested size is kept and the pixel pointer is null, so failure shows
    // in the pointer, not in the size.
    return backend ? backend->allocDeviceImage(width, height) : DeviceImage{width, height, nullptr};
}

DeviceImage16 allocDeviceImage16(int width, int height)
{
    const DeviceBackend *backend = runningBackend();
    return backend ? backend->allocDeviceImage16(width, height) : DeviceImage16{width, height, nullptr};
}

void freeDeviceImage(DeviceImage image)
{
    // The choice does not change during the process, so an image goes back to the backend that
    // allocated it.
    if (const DeviceBackend *backend = runningBackend()) {
        backend->freeDeviceImage(image);
    }
}

void freeDeviceImage(DeviceImage16 image)
{
    if (const DeviceBackend *backend = runningBackend()) {
        backend->freeDeviceImage16(image);
    }
}

bool copyToDevice(DeviceImage dst, const void *hostPixels)
{
    const DeviceBackend *backend = runningBackend();
    return backend && backend->copyToDevice(dst, hostPixels);
}

bool copyToDevice(DeviceImage16 dst, const void *hostSamples)
{
    const DeviceBackend *backend = runningBackend();
    // The overloads for 16-bit images and for tables forward to backend entries with names of
    // their own.
    return backend && backend->copyToDevice16(dst, hostSamples);
}

bool copyFromDevice(void *hostPixels, DeviceImage src)
{
    const DeviceBackend *backend = runningBackend();
    return backend && backend->copyFromDevice(hostPixels, src);
}

bool copyFromDevice(void *hostSamples, DeviceImage16 src)
{
    const DeviceBackend *backend = runningBackend();
    return backend && backend->copyFromDevice16(hostSamples, src);
}

bool fillDeviceImage(DeviceImage image, int byteValue)
{
    const DeviceBackend *backend = runningBackend();
    // byteValue is a value for single bytes, not for whole pixels: 255 sets all four channels of a
    // 32-bit pixel.
    return backend && backend->fillDeviceImage(image, byteValue);
}

DeviceTable allocDeviceTable(int count)
{
    const DeviceBackend *backend = runningBackend();
    return backend ? backend->allocDeviceTable(count) : DeviceTable{count, nullptr};
}

void freeDeviceTable(DeviceTable table)
{
    if (const DeviceBackend *backend = runningBackend()) {
        backend->freeDeviceTable(table);
    }
}

bool copyToDevice(DeviceTable dst, const double *hostValues)
{
    const DeviceBackend *backend = runningBackend();
    return backend && backend->copyTableToDevice(dst, hostValues);
}

void waitForDevice()
{
    if (const DeviceBackend *backend = runningBackend()) {
        backend->waitForDevice();
    }
}

// left and top give the place of dst's first pixel in the target plane, so a caller can warp a
// band of rows by passing the band's first row as top.
void transformCuda(DeviceImage dst, DeviceImage src, CudaMatrix inversedMatrix, int left, int top)
{
    // The launches return nothing: without a backend dst keeps its contents, and a caller learns
    // of it only through the allocations, copies or memory checks around the launch.
    if (const DeviceBackend *backend = runningBackend()) {
        backend->transformCuda(dst, src, inversedMatrix, left, top);
    }
}

void projectCuda(DeviceImage dst, DeviceImage src, DeviceTable columns, DeviceTable rows, CudaCamera camera)
{
    if (const DeviceBackend *backend = runningBackend()) {
        backend->projectCuda(dst, src, columns, rows, camera);
    }
}

void extractSubImageCuda(DeviceImage16 image16, DeviceImage ucharImage, int offsetX, int offsetY)
{
    if (const DeviceBackend *backend = runningBackend()) {
        backend->extractSubImageCuda(image16, ucharImage, offsetX, offsetY);
    }
}

void embedSubImageCuda(DeviceImage16 image16, DeviceImage ucharImage, int offsetX, int offsetY, int padding)
{
    if (const DeviceBackend *backend = runningBackend()) {
        backend->embedSubImageCuda(image16, ucharImage, offsetX, offsetY, padding);
    }
}

void gaussianAndReduceCuda(DeviceImage16 dst, DeviceImage16 src)
{
    if (const DeviceBackend *backend = runningBackend()) {
        backend->gaussianAndReduceCuda(dst, src);
    }
}

void expandCuda(DeviceImage16 dst, DeviceImage16 src)
{
    if (const DeviceBackend *backend = runningBackend()) {
        backend->expandCuda(dst, src);
    }
}

void subtractExpandedCuda(DeviceImage16 dst, DeviceImage16 fine, DeviceImage16 coarse)
{
    if (const DeviceBackend *backend = runningBackend()) {
        backend->subtractExpandedCuda(dst, fine, coarse);
    }
}

void addExpandedCuda(DeviceImage16 dst, DeviceImage16 level, DeviceImage16 coarse)
{
    if (const DeviceBackend *backend = runningBackend()) {
        backend->addExpandedCuda(dst, level, coarse);
    }
}

void substractCuda(DeviceImage16 dst, DeviceImage16 img1, DeviceImage16 img2)
{
    if (const DeviceBackend *backend = runningBackend()) {
        backend->substractCuda(dst, img1, img2);
    }
}

void addCuda(DeviceImage16 dst, DeviceImage16 img1, DeviceImage16 img2)
{
    if (const DeviceBackend *backend = runningBackend()) {
        backend->addCuda(dst, img1, img2);
    }
}

void laplacianBlendCudaGradient(DeviceImage16 dst, DeviceImage16 img1, DeviceImage16 img2)
{
    if (const DeviceBackend *backend = runningBackend()) {
        backend->laplacianBlendCudaGradient(dst, img1, img2);
    }
}

void fillUncoveredCuda(DeviceImage16 image1, DeviceImage16 image2)
{
    // Has no separate destination; both images are handed to the backend as they are.
    if (const DeviceBackend *backend = runningBackend()) {
        backend->fillUncoveredCuda(image1, image2);
    }
}

void blendByMaskCuda(DeviceImage16 dst, DeviceImage16 img1, DeviceImage16 img2, DeviceImage16 mask)
{
    if (const DeviceBackend *backend = runningBackend()) {
        backend->blendByMaskCuda(dst, img1, img2, mask);
    }
}
