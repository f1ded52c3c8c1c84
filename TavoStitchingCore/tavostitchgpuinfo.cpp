#include "tavostitchgpuinfo.h"

#include "services/tavostitchingmessage.h"

#include "device/devicebackend.h"

// The property record that the list holds: the CUDA runtime's, or the host
// stand-in's where the build has no CUDA runtime.
#if defined(TAVO_DEVICE_HOST)
#include <cuda_runtime.h>
#else
#include <cuda_runtime_api.h>
#endif

#include <QMutex>
#include <QObject>

#include <cstring>
#include <limits>
#include <new>

namespace {

// Where the host backend stitches, a missing GPU is no error: the user is
// told only when the CUDA backend is the one that must run.
void showError(const QString &message)
{
    if (!hostBackendCanStitch()) {
        TavoStitchingMessage::showWarning(QObject::tr("Error"), message);
    }
}

cudaDeviceProp propertyRecord(const DeviceDescription &description)
{
    cudaDeviceProp properties{};
    std::memcpy(properties.name, description.name, sizeof properties.name - 1);
    properties.totalGlobalMem = std::size_t(description.totalGlobalMem);
    properties.major = description.major;
    properties.minor = description.minor;
    properties.multiProcessorCount = description.multiProcessorCount;
    return properties;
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
    const DeviceProbe probe = probeStitchingDevices();
    if (probe.outcome == DeviceProbe::DriverMissing) {
        showError(QObject::tr("You dont have a CUDA enabled GPU. If you do have one, please install NVIDIA driver.\n"));
        return;
    }
    if (probe.outcome == DeviceProbe::CountFailed) {
        showError(QObject::tr("cudaGetDeviceCount FAILED CUDA Driver and Runtime version may be mismatched.\n"));
        return;
    }
    deviceCount = int(probe.devices.size());
    for (const DeviceDescription &device : probe.devices) {
        deviceProperties.append(propertyRecord(device));
    }
    if (!probe.devices.empty() && isEmulationDevice(probe.devices.front())) {
        showError(QObject::tr("There are no available device(s) that support CUDA.\n"));
    }
    selectedDevice = probe.selected;
    cudaCapable = selectedDevice >= 0;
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
