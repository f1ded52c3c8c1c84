#include "tavostitchgpuinfo.h"

#include "tavostitchingmessage.h"

#include <cuda_runtime.h>

#include <QMutex>
#include <QObject>

#include <limits>
#include <new>

// The driver probe: whether the NVIDIA driver is installed. Loading its
// library proves it; the library is released again at once. On the host
// backend the stand-in runtime plays the driver.
#if defined(TAVO_DEVICE_HOST)
namespace {
bool driverInstalled()
{
    return hostcuda::driverPresent();
}
} // namespace
#elif defined(_WIN32)
#include <windows.h>

namespace {
bool driverInstalled()
{
    HMODULE driver = LoadLibraryW(L"nvcuda.dll");
    if (!driver) {
        return false;
    }
    FreeLibrary(driver);
    return true;
}
} // namespace
#else
#include <dlfcn.h>

namespace {
bool driverInstalled()
{
    void *driver = dlopen("libcuda.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (!driver) {
        return false;
    }
    dlclose(driver);
    return true;
}
} // namespace
#endif

namespace {

// The runtime's emulation device, which reports 9999.9999: no real device.
constexpr int emulationCapability = 9999;

void showError(const QString &message)
{
    TavoStitchingMessage::showWarning(QObject::tr("Error"), message);
}

bool qualifies(const cudaDeviceProp &properties)
{
    // Widened so that a nonsense capability cannot overflow.
    return qint64(properties.major) * 10 + properties.minor >= 20;
}

} // namespace

TavoStitchGpuInfo *TavoStitchGpuInfo::m_instance = nullptr;

namespace {

// Guards m_instance. Held through the probe, so that a call from another
// thread waits for its results; recursive, because the probe's message box
// runs an event loop from which the same thread may call again.
QRecursiveMutex instanceMutex;
// The instance whose constructor is probing: what such a nested call gets,
// since m_instance is set only once the probe has finished.
TavoStitchGpuInfo *probing = nullptr;

} // namespace

TavoStitchGpuInfo *TavoStitchGpuInfo::getInstance()
{
    QMutexLocker locker(&instanceMutex);
    if (!m_instance) {
        if (probing) {
            return probing;
        }
        // Constructed in place, so that the address is known while the
        // constructor probes.
        auto *info = static_cast<TavoStitchGpuInfo *>(::operator new(sizeof(TavoStitchGpuInfo)));
        probing = info;
        new (info) TavoStitchGpuInfo;
        probing = nullptr;
        m_instance = info;
    }
    return m_instance;
}

TavoStitchGpuInfo::TavoStitchGpuInfo()
    : cudaCapable(false)
    , deviceCount(0)
    , selectedDevice(-1)
{
    detectGpu();
}

TavoStitchGpuInfo::TavoStitchGpuInfo(const TavoStitchGpuInfo &other) = default;
TavoStitchGpuInfo &TavoStitchGpuInfo::operator=(const TavoStitchGpuInfo &other) = default;
TavoStitchGpuInfo::~TavoStitchGpuInfo() = default;

void TavoStitchGpuInfo::detectGpu()
{
    cudaCapable = false;
    if (!driverInstalled()) {
        showError(QObject::tr("You dont have a CUDA enabled GPU. If you do have one, please install NVIDIA driver.\n"));
        return;
    }
    // Counted into a local: a failing runtime may leave anything in it.
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess) {
        showError(QObject::tr("cudaGetDeviceCount FAILED CUDA Driver and Runtime version may be mismatched.\n"));
        return;
    }
    deviceCount = count;

    // The comparison is strict: a device without memory never qualifies, and
    // on equal memory the lower index wins.
    quint64 best = 0;
    for (int device = 0; device < deviceCount; ++device) {
        // Zeroed, since the status is not examined and a failed query may
        // leave the record unwritten.
        cudaDeviceProp properties{};
        cudaGetDeviceProperties(&properties, device);
        deviceProperties.append(properties);
        if (properties.major == emulationCapability && properties.minor == emulationCapability) {
            if (device == 0) {
                showError(QObject::tr("There are no available device(s) that support CUDA.\n"));
            }
            continue;
        }
        const quint64 memory = properties.totalGlobalMem;
        if (memory > best && qualifies(properties)) {
            best = memory;
            selectedDevice = device;
            cudaCapable = true;
        }
    }
}

bool TavoStitchGpuInfo::isCudaCapable() const
{
    return cudaCapable;
}

int TavoStitchGpuInfo::maxMemoryGpu() const
{
    return selectedDevice;
}

unsigned int TavoStitchGpuInfo::gpuMemorySize() const
{
    constexpr quint64 largest = std::numeric_limits<unsigned int>::max();
    const quint64 memory = gpuMemorySize64();
    return unsigned(memory > largest ? largest : memory);
}

quint64 TavoStitchGpuInfo::gpuMemorySize64() const
{
    if (!cudaCapable || selectedDevice < 0 || selectedDevice >= deviceProperties.size()) {
        return 0;
    }
    return deviceProperties.at(selectedDevice).totalGlobalMem;
}
