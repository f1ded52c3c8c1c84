/*
 * Prints the backend's description and the result of device detection on standard output, then
 * turns availability into the exit status. The finding comes from the TavoStitchGpuInfo singleton,
 * the status from deviceUnavailableReason().
 */
#include "deviceinfo.h"

#include "messages.h"

#include <tavostitchgpuinfo.h>
#include <tavostitchingblender.h>
#include <tavostitchingdevice.h>

#include <cstring>

namespace {

bool hostBackend()
{
    return std::strcmp(deviceBackendName(), "host") == 0;
}

QString memoryText(quint64 bytes)
{
    const double mebibytes = double(bytes) / (1024.0 * 1024.0);
    // 1536 MiB prints as "1.5 GiB". The choice is made before rounding, so 1023.7 MiB still prints
    // as "1024 MiB".
    if (mebibytes >= 1024.0) {
        return QStringLiteral("%1 GiB").arg(mebibytes / 1024.0, 0, 'f', 1);
    }
    return QStringLiteral("%1 MiB").arg(qRound64(mebibytes));
}

} // namespace

int reportDeviceInfo()
{
    const TavoStitchGpuInfo *info = TavoStitchGpuInfo::getInstance();
    printLine(stdout, deviceBackendDescription());
    if (info->isCudaCapable()) {
        const QString memory = memoryText(info->gpuMemorySize64());
        // The second arg call fills %2 and %3 together, after %1 has been replaced.
        printLine(stdout,
                  QStringLiteral("Capable device found: device %1 with %2 of memory%3.")
                      .arg(info->maxMemoryGpu())
                      .arg(memory, hostBackend() ? QStringLiteral(" (the host's physical memory)") : QString()));
    } else {
        printLine(stdout, QStringLiteral("No capable device found: no CUDA device of compute capability 2.0 or later "
                                         "with memory."));
    }
    return deviceUnavailableReason().isEmpty() ? Success : Failure;
}
