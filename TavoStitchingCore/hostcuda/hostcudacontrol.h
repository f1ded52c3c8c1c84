// Controls of the host backend that tests use to watch device memory and to
// drive the failure paths of allocation and device detection.
#ifndef TAVOSTITCHING_HOSTCUDA_CONTROL_H
#define TAVOSTITCHING_HOSTCUDA_CONTROL_H

#include "tavostitchingcore_export.h"

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hostcuda {

struct AllocationStats {
    std::int64_t liveAllocations;
    std::int64_t liveBytes;
    std::int64_t peakBytes;
    std::int64_t allocationsMade; // successful and failed calls since start
};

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

// What device detection sees. By default: the driver is present and one
// device describes this host.
TAVOSTITCHINGCORE_EXPORT void setDriverPresent(bool present);
TAVOSTITCHINGCORE_EXPORT bool driverPresent();
TAVOSTITCHINGCORE_EXPORT void setDeviceCountFails(bool fails);
TAVOSTITCHINGCORE_EXPORT void setDevices(const std::vector<cudaDeviceProp> &devices);
TAVOSTITCHINGCORE_EXPORT cudaDeviceProp hostDeviceProperties();

} // namespace hostcuda

#endif
