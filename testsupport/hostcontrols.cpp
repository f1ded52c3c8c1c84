// The test controls of the host backend: they set the stand-in runtime's
// state and the row-form switch from inside the test flavour of the library.
#include "testcontrols.h"

#include "device/devicebackend.h"
#include <hostcudastate.h>
#include "hostsystem/hostmemory.h"
#include <hostrows.h>
#include <tavostitchingdevice.h>

#include <cstring>
#include <mutex>

namespace {
#if defined(TAVO_DEVICE_ALL)
bool cudaRuntimeFindsDevice()
{
    // Asks the CUDA backend's own queries, whichever backend the library chose; a count of 0 is no
    // device, and without a driver the count is not asked.
    const DeviceQueries &queries = cudaDeviceBackend.queries;
    int count = 0;
    return queries.driverPresent() && queries.deviceCount(count) && count > 0;
}
#else
bool cudaRuntimeFindsDevice()
{
    return false;
}
#endif
} // namespace

namespace testsupport {

bool hostControlsAvailable()
{
    // False on the host backend too while detection finds no usable device, for instance after a
    // test has set one up to fail.
    return std::strcmp(deviceBackendName(), "host") == 0 && deviceUnavailableReason().isEmpty();
}

bool deviceAvailable()
{
    return deviceUnavailableReason().isEmpty();
}

bool standInBuilt()
{
    return true;
}

bool realCudaDevicePresent()
{
    return cudaRuntimeFindsDevice();
}

void setHostMemoryRoot(const char *root)
{
    hostmemory::setSourceRoot(root ? root : "");
}

} // namespace testsupport

namespace hostcuda {

AllocationStats allocationStats()
{
    // Each counter is loaded on its own, so the values agree with one another only while no other
    // thread allocates.
    return {allocationAccount.liveAllocations.load(), allocationAccount.liveBytes.load(),
            allocationAccount.peakBytes.load(), allocationAccount.allocationsMade.load(),
            allocationAccount.keptBytes.load()};
}

void resetPeakBytes()
{
    // The peak restarts from what is still held, not from 0: with 300 bytes live, a peak of 900
    // becomes 300.
    allocationAccount.peakBytes = allocationAccount.liveBytes.load();
}

void failAllocationNumber(std::int64_t n)
{
    // Stored as an absolute call number: after 7 calls, n = 1 stores 8. Zero or a negative n
    // stores 0, which is off.
    allocationLimits.failingAllocation = n > 0 ? allocationAccount.allocationsMade.load() + n : 0;
}

void failAllocationsAbove(std::size_t bytes)
{
    allocationLimits.failAbove = bytes;
}

void setTotalMemory(std::size_t bytes)
{
    allocationLimits.reportedTotalMemory = bytes;
}

void clearAllocationFailures()
{
    // The total set by setTotalMemory stays in force.
    allocationLimits.failingAllocation = 0;
    allocationLimits.failAbove = 0;
}

void setDriverPresent(bool present)
{
    useStandInDetection();
    std::lock_guard<std::mutex> lock(deviceTable.mutex);
    deviceTable.driverPresent = present;
}

void setDeviceCountFails(bool fails)
{
    useStandInDetection();
    std::lock_guard<std::mutex> lock(deviceTable.mutex);
    deviceTable.deviceCountFails = fails;
}

void setDevices(const std::vector<cudaDeviceProp> &devices)
{
    useStandInDetection();
    std::lock_guard<std::mutex> lock(deviceTable.mutex);
    // Set for an empty list too, which keeps "no devices" distinct from a table never set.
    deviceTable.customDevices = true;
    deviceTable.devices = devices;
}

} // namespace hostcuda

namespace hostrows {

void setRowPathsEnabled(bool enabled)
{
    rowPathsEnabled = enabled;
}

} // namespace hostrows
