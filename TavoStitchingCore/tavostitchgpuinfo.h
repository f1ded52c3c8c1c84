#ifndef TAVOSTITCHGPUINFO_H
#define TAVOSTITCHGPUINFO_H

#include "tavostitchingcore_export.h"

#include <QList>
#include <QtGlobal>

// The runtime's device property record. Only the source that probes needs
// its fields, so users of this header need no CUDA header; every member that
// touches the list is defined out of line.
struct cudaDeviceProp;

// Tells whether the machine has a GPU good enough for stitching, which one it
// is and how much memory it has. Probes once, on the first getInstance, and
// tells the user in a warning box when the driver or a device is missing and
// the CUDA backend must run: where the host backend stitches, a missing GPU
// is no error (tavostitchingdevice.h says which backend runs). Purely
// informative: the blending operations do not consult it.
class TAVOSTITCHINGCORE_EXPORT TavoStitchGpuInfo
{
public:
    // The single instance, created and probed on the first call (which may
    // show a message box, so make it from the GUI thread); never destroyed.
    static TavoStitchGpuInfo *getInstance();

    TavoStitchGpuInfo(const TavoStitchGpuInfo &other);
    TavoStitchGpuInfo &operator=(const TavoStitchGpuInfo &other);
    ~TavoStitchGpuInfo();

    // True when a device of compute capability 2.0 or later with memory was
    // found.
    bool isCudaCapable() const;
    // The runtime's index of the selected device (the one with the most
    // memory, the lower index on a tie); -1 when none qualifies.
    int maxMemoryGpu() const;
    // Global memory of the selected device in bytes, saturated at 4 GiB - 1;
    // 0 when no device was selected.
    unsigned int gpuMemorySize() const;
    // The same without the 32-bit limit.
    quint64 gpuMemorySize64() const;

private:
    TavoStitchGpuInfo();
    void detectGpu();

    QList<cudaDeviceProp> deviceProperties;
    bool cudaCapable;
    int deviceCount;
    int selectedDevice;

    static TavoStitchGpuInfo *m_instance;
};

#endif
