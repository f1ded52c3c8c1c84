// Controls that tests, fuzzers and benchmarks use to watch device memory, to
// drive the failure paths of allocation and device detection, and to switch
// the host's row forms off. They act on the host backend's stand-in runtime;
// where the image operations run on a CUDA device they do nothing, and
// hostControlsAvailable() is false.
#ifndef TAVOSTITCHING_TESTSUPPORT_TESTCONTROLS_H
#define TAVOSTITCHING_TESTSUPPORT_TESTCONTROLS_H

#include "tavostitchingcore_export.h"

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport {

// True when the controls below act: the image operations run on the host
// backend. Asking makes the library choose its backend.
TAVOSTITCHINGCORE_EXPORT bool hostControlsAvailable();
// True when the image operations can run: on the host backend, or on a CUDA
// device that the library chose. Asking makes the library choose.
TAVOSTITCHINGCORE_EXPORT bool deviceAvailable();
// True when the library holds the host backend's stand-in runtime, whose
// device table the detection controls below set; asking chooses nothing.
TAVOSTITCHINGCORE_EXPORT bool standInBuilt();
// True when the real CUDA runtime finds a device on this machine.
TAVOSTITCHINGCORE_EXPORT bool realCudaDevicePresent();
// The host's available memory is read from root + "/proc/meminfo" and the
// cgroup files under root + "/sys/fs/cgroup"; an empty root restores "/".
TAVOSTITCHINGCORE_EXPORT void setHostMemoryRoot(const char *root);

} // namespace testsupport

namespace hostcuda {

struct AllocationStats {
    std::int64_t liveAllocations;
    std::int64_t liveBytes;
    std::int64_t peakBytes;
    std::int64_t allocationsMade; // successful and failed calls since start
    std::int64_t keptBytes;       // freed blocks kept for reuse whose pages the system cannot take
};

// All zero on the cuda backend.
TAVOSTITCHINGCORE_EXPORT AllocationStats allocationStats();
TAVOSTITCHINGCORE_EXPORT void resetPeakBytes();

// The n-th cudaMalloc from now (1 = the next one) fails; 0 switches it off.
TAVOSTITCHINGCORE_EXPORT void failAllocationNumber(std::int64_t n);
// Every cudaMalloc of more than this many bytes fails; 0 switches it off.
TAVOSTITCHINGCORE_EXPORT void failAllocationsAbove(std::size_t bytes);
// The device memory that cudaMemGetInfo reports; 0 restores the host's own.
TAVOSTITCHINGCORE_EXPORT void setTotalMemory(std::size_t bytes);
// Switches off both kinds of induced failure.
TAVOSTITCHINGCORE_EXPORT void clearAllocationFailures();

// What device detection sees. By default, on the host backend alone: the
// driver is present and one device describes this host; where the library
// also holds the CUDA backend, the real runtime's answers until one of these
// is called.
TAVOSTITCHINGCORE_EXPORT void setDriverPresent(bool present);
TAVOSTITCHINGCORE_EXPORT void setDeviceCountFails(bool fails);
TAVOSTITCHINGCORE_EXPORT void setDevices(const std::vector<cudaDeviceProp> &devices);

} // namespace hostcuda

namespace hostrows {

// On by default. Off runs every kernel per pixel, as the device does.
TAVOSTITCHINGCORE_EXPORT void setRowPathsEnabled(bool enabled);

} // namespace hostrows

#endif
