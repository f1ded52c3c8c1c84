// The test controls on the cuda backend: a real device keeps no account that
// the tests could read and takes no induced failures, so the controls do
// nothing and the tests that need them skip.
#include "testcontrols.h"

#include <tavostitchingdevice.h>

namespace testsupport {

bool hostControlsAvailable()
{
    return false;
}

bool deviceAvailable()
{
    return deviceUnavailableReason().isEmpty();
}

bool standInBuilt()
{
    return false;
}

bool realCudaDevicePresent()
{
    return deviceAvailable();
}

void setHostMemoryRoot(const char *) {}

} // namespace testsupport

namespace hostcuda {

AllocationStats allocationStats()
{
    return {0, 0, 0, 0, 0};
}

void resetPeakBytes() {}

void failAllocationNumber(std::int64_t) {}

void failAllocationsAbove(std::size_t) {}

void setTotalMemory(std::size_t) {}

void clearAllocationFailures() {}

void setDriverPresent(bool) {}

void setDeviceCountFails(bool) {}

void setDevices(const std::vector<cudaDeviceProp> &) {}

} // namespace hostcuda

namespace hostrows {

void setRowPathsEnabled(bool) {}

} // namespace hostrows
