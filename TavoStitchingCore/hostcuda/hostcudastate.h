// What the stand-in runtime's answers depend on: its account of device
// memory, the limits past which an allocation fails, and the device table
// that the device queries report. The runtime keeps and reads this state;
// only the test controls (testsupport/) change it from outside.
#ifndef TAVOSTITCHING_HOSTCUDA_HOSTCUDASTATE_H
#define TAVOSTITCHING_HOSTCUDA_HOSTCUDASTATE_H

#include "cuda_runtime.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace hostcuda {

struct AllocationAccount {
    std::atomic<std::int64_t> liveAllocations{0};
    std::atomic<std::int64_t> liveBytes{0};
    std::atomic<std::int64_t> peakBytes{0};
    std::atomic<std::int64_t> allocationsMade{0}; // successful and failed calls since start
    std::atomic<std::int64_t> keptBytes{0};       // freed blocks kept whose pages the system cannot take
};

// Zero switches a limit off.
struct AllocationLimits {
    std::atomic<std::int64_t> failingAllocation{0}; // the value of allocationsMade that fails
    std::atomic<std::size_t> failAbove{0};
    std::atomic<std::size_t> reportedTotalMemory{0}; // what cudaMemGetInfo reports instead of the host's
};

// By default the driver is present and one device describes this host.
struct DeviceTable {
    std::mutex mutex;
    bool driverPresent = true;
    bool deviceCountFails = false;
    bool customDevices = false;
    std::vector<cudaDeviceProp> devices;
};

extern AllocationAccount allocationAccount;
extern AllocationLimits allocationLimits;
extern DeviceTable deviceTable;

} // namespace hostcuda

#endif
