// The device backends behind the functions of tavostitchingblend.h. Each
// compilation of the kernel source (nvcc for the CUDA runtime, the C++
// compiler for the host stand-in) publishes one table of its operations; the
// dispatch (tavostitchingdevice.cpp) picks a table at the first image
// operation and forwards every call to it. Private to the library.
#ifndef TAVOSTITCHING_DEVICEBACKEND_H
#define TAVOSTITCHING_DEVICEBACKEND_H

#include "tavostitchingblend.h"

#include <cstdint>
#include <vector>

// What device detection reads of one device, in the same form for both
// runtimes.
struct DeviceDescription {
    char name[256];
    std::uint64_t totalGlobalMem;
    int major;
    int minor;
    int multiProcessorCount;
};

// The runtime's view of the machine, for device detection.
struct DeviceQueries {
    // Whether the driver is installed (its library loads).
    bool (*driverPresent)();
    // False when the runtime cannot count its devices.
    bool (*deviceCount)(int &count);
    // Zeroed when the query fails.
    DeviceDescription (*deviceDescription)(int device);
};

struct DeviceBackend {
    const char *name;
    DeviceQueries queries;
    // Makes the device current for the calling thread; false when it cannot
    // be used. The host backend has nothing to select.
    bool (*useDevice)(int device);
    // Memory the backend can give out now, and all it has, in bytes.
    bool (*memoryInfo)(std::uint64_t &freeBytes, std::uint64_t &totalBytes);

    DeviceImage (*allocDeviceImage)(int width, int height);
    DeviceImage16 (*allocDeviceImage16)(int width, int height);
    void (*freeDeviceImage)(DeviceImage image);
    void (*freeDeviceImage16)(DeviceImage16 image);
    bool (*copyToDevice)(DeviceImage dst, const void *hostPixels);
    bool (*copyToDevice16)(DeviceImage16 dst, const void *hostSamples);
    bool (*copyFromDevice)(void *hostPixels, DeviceImage src);
    bool (*copyFromDevice16)(void *hostSamples, DeviceImage16 src);
    bool (*fillDeviceImage)(DeviceImage image, int byteValue);
    DeviceTable (*allocDeviceTable)(int count);
    void (*freeDeviceTable)(DeviceTable table);
    bool (*copyTableToDevice)(DeviceTable dst, const double *hostValues);
    void (*waitForDevice)();

    void (*transformCuda)(DeviceImage dst, DeviceImage src, CudaMatrix inversedMatrix, int left, int top);
    void (*projectCuda)(DeviceImage dst, DeviceImage src, DeviceTable columns, DeviceTable rows, CudaCamera camera);
    void (*extractSubImageCuda)(DeviceImage16 image16, DeviceImage ucharImage, int offsetX, int offsetY);
    void (*embedSubImageCuda)(DeviceImage16 image16, DeviceImage ucharImage, int offsetX, int offsetY,
                              int padding);
    void (*gaussianAndReduceCuda)(DeviceImage16 dst, DeviceImage16 src);
    void (*expandCuda)(DeviceImage16 dst, DeviceImage16 src);
    void (*subtractExpandedCuda)(DeviceImage16 dst, DeviceImage16 fine, DeviceImage16 coarse);
    void (*addExpandedCuda)(DeviceImage16 dst, DeviceImage16 level, DeviceImage16 coarse);
    void (*substractCuda)(DeviceImage16 dst, DeviceImage16 img1, DeviceImage16 img2);
    void (*addCuda)(DeviceImage16 dst, DeviceImage16 img1, DeviceImage16 img2);
    void (*laplacianBlendCudaGradient)(DeviceImage16 dst, DeviceImage16 img1, DeviceImage16 img2);
    void (*fillUncoveredCuda)(DeviceImage16 image1, DeviceImage16 image2);
    void (*blendByMaskCuda)(DeviceImage16 dst, DeviceImage16 img1, DeviceImage16 img2, DeviceImage16 mask);
};

// Defined by the compilations of tavostitchingblend.cu that the build holds.
extern const DeviceBackend hostDeviceBackend;
extern const DeviceBackend cudaDeviceBackend;

// What detection found: the devices in index order and the one selected
// (compute capability 2.0 or later, the most memory, the lower index on a
// tie; -1 when none qualifies).
struct DeviceProbe {
    enum Outcome { DriverMissing, CountFailed, Probed };
    Outcome outcome = DriverMissing;
    std::vector<DeviceDescription> devices;
    int selected = -1;
};

// The runtime's emulation device reports capability 9999.9999: no real
// device.
inline bool isEmulationDevice(const DeviceDescription &device)
{
    return device.major == 9999 && device.minor == 9999;
}

// Probes through the queries of the runtime that detection uses: the CUDA
// runtime where the build has it, else the host stand-in; the test controls
// may put the stand-in's table in its place. The backend choice rests on it.
DeviceProbe probeDevices();
// What TavoStitchGpuInfo reports, so that the editor knows whether stitching
// works: probeDevices(), or, where that selects no device and the host
// backend stitches, the host stand-in's one device that describes the host.
DeviceProbe probeStitchingDevices();
// The test controls' switch: detection asks the host stand-in's table from
// now on.
void useStandInDetection();
// True when the host backend will stitch in this process, so that a missing
// GPU is no error for the user.
bool hostBackendCanStitch();

#endif
