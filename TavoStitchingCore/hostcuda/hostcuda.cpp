#include "hostcudacontrol.h"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {

// Every block starts with a header that remembers its size, so that cudaFree
// can keep the byte account without a lookup table.
constexpr std::size_t blockAlignment = 64;
constexpr std::size_t headerSize = blockAlignment;

std::atomic<std::int64_t> liveAllocations{0};
std::atomic<std::int64_t> liveBytes{0};
std::atomic<std::int64_t> peakBytes{0};
std::atomic<std::int64_t> allocationsMade{0};
std::atomic<std::int64_t> failingAllocation{0};
std::atomic<std::size_t> failAbove{0};
std::atomic<std::size_t> reportedTotalMemory{0};

std::mutex deviceMutex;
bool driverIsPresent = true;
bool deviceCountFails = false;
bool customDevices = false;
std::vector<cudaDeviceProp> devices;

std::size_t physicalMemory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    return pages > 0 && pageSize > 0 ? std::size_t(pages) * std::size_t(pageSize) : 0;
}

// Freed blocks are kept for reuse by a later allocation of the same size:
// fresh memory from the system arrives as pages that the kernel faults in and
// zeroes on first touch, which costs more than most kernels. Small blocks
// come cheaply from malloc's own heap and are not kept.
constexpr std::size_t smallestPooledBlock = std::size_t(1) << 16;
// Never destroyed, so that kept blocks stay reachable until the process ends.
std::mutex poolMutex;
auto &pool = *new std::multimap<std::size_t, unsigned char *>;
std::size_t pooledBytes = 0;

std::size_t poolLimit()
{
    static const std::size_t limit = std::min<std::size_t>(std::size_t(1) << 30, physicalMemory() / 8);
    return limit;
}

unsigned char *takePooledBlock(std::size_t total)
{
    if (total < smallestPooledBlock) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(poolMutex);
    const auto found = pool.find(total);
    if (found == pool.end()) {
        return nullptr;
    }
    unsigned char *block = found->second;
    pool.erase(found);
    pooledBytes -= total;
    return block;
}

void releaseBlock(unsigned char *block, std::size_t total)
{
    if (total >= smallestPooledBlock) {
        std::lock_guard<std::mutex> lock(poolMutex);
        if (pooledBytes + total <= poolLimit()) {
            pool.emplace(total, block);
            pooledBytes += total;
            return;
        }
    }
    std::free(block);
}

std::size_t blockBytes(std::size_t size)
{
    return (headerSize + size + blockAlignment - 1) / blockAlignment * blockAlignment;
}

void raisePeak(std::int64_t bytes)
{
    std::int64_t peak = peakBytes.load();
    while (bytes > peak && !peakBytes.compare_exchange_weak(peak, bytes)) {
    }
}

} // namespace

cudaError_t cudaMalloc(void **devicePointer, std::size_t size)
{
    if (!devicePointer) {
        return cudaErrorInvalidValue;
    }
    *devicePointer = nullptr;
    const std::int64_t number = ++allocationsMade;
    const std::int64_t failing = failingAllocation.load();
    const std::size_t limit = failAbove.load();
    if ((failing != 0 && number == failing) || (limit != 0 && size > limit)
        || size > std::size_t(PTRDIFF_MAX) - headerSize - blockAlignment) {
        return cudaErrorMemoryAllocation;
    }
    const std::size_t total = blockBytes(size);
    unsigned char *block = takePooledBlock(total);
    if (!block) {
        block = static_cast<unsigned char *>(std::aligned_alloc(blockAlignment, total));
    }
    if (!block) {
        return cudaErrorMemoryAllocation;
    }
    std::memcpy(block, &size, sizeof size);
    ++liveAllocations;
    raisePeak(liveBytes += std::int64_t(size));
    *devicePointer = block + headerSize;
    return cudaSuccess;
}

cudaError_t cudaFree(void *devicePointer)
{
    if (!devicePointer) {
        return cudaSuccess;
    }
    auto *block = static_cast<unsigned char *>(devicePointer) - headerSize;
    std::size_t size;
    std::memcpy(&size, block, sizeof size);
    --liveAllocations;
    liveBytes -= std::int64_t(size);
    releaseBlock(block, blockBytes(size));
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void *dst, const void *src, std::size_t count, cudaMemcpyKind)
{
    if (count == 0) {
        return cudaSuccess;
    }
    if (!dst || !src) {
        return cudaErrorInvalidValue;
    }
    std::memcpy(dst, src, count);
    return cudaSuccess;
}

cudaError_t cudaMemset(void *devicePointer, int value, std::size_t count)
{
    if (count == 0) {
        return cudaSuccess;
    }
    if (!devicePointer) {
        return cudaErrorInvalidValue;
    }
    std::memset(devicePointer, value, count);
    return cudaSuccess;
}

cudaError_t cudaMemGetInfo(std::size_t *freeBytes, std::size_t *totalBytes)
{
    const std::size_t reported = reportedTotalMemory.load();
    const std::size_t total = reported != 0 ? reported : physicalMemory();
    const std::int64_t used = liveBytes.load();
    if (freeBytes) {
        *freeBytes = used > 0 && std::size_t(used) < total ? total - std::size_t(used) : total;
    }
    if (totalBytes) {
        *totalBytes = total;
    }
    return cudaSuccess;
}

// Kernels run to completion inside their launch, so there is never
// outstanding work to wait for.
cudaError_t cudaDeviceSynchronize()
{
    return cudaSuccess;
}

cudaError_t cudaGetDeviceCount(int *count)
{
    std::lock_guard<std::mutex> lock(deviceMutex);
    if (!count) {
        return cudaErrorInvalidValue;
    }
    if (deviceCountFails) {
        *count = 0;
        return cudaErrorInsufficientDriver;
    }
    *count = customDevices ? int(devices.size()) : 1;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp *properties, int device)
{
    std::lock_guard<std::mutex> lock(deviceMutex);
    if (!properties) {
        return cudaErrorInvalidValue;
    }
    const int count = customDevices ? int(devices.size()) : 1;
    if (device < 0 || device >= count) {
        *properties = cudaDeviceProp{};
        return cudaErrorInvalidValue;
    }
    *properties = customDevices ? devices[std::size_t(device)] : hostcuda::hostDeviceProperties();
    return cudaSuccess;
}

namespace hostcuda {

AllocationStats allocationStats()
{
    return {liveAllocations.load(), liveBytes.load(), peakBytes.load(), allocationsMade.load()};
}

void resetPeakBytes()
{
    peakBytes = liveBytes.load();
}

void failAllocationNumber(std::int64_t n)
{
    failingAllocation = n > 0 ? allocationsMade.load() + n : 0;
}

void failAllocationsAbove(std::size_t bytes)
{
    failAbove = bytes;
}

void setTotalMemory(std::size_t bytes)
{
    reportedTotalMemory = bytes;
}

void clearAllocationFailures()
{
    failingAllocation = 0;
    failAbove = 0;
}

void setDriverPresent(bool present)
{
    std::lock_guard<std::mutex> lock(deviceMutex);
    driverIsPresent = present;
}

bool driverPresent()
{
    std::lock_guard<std::mutex> lock(deviceMutex);
    return driverIsPresent;
}

void setDeviceCountFails(bool fails)
{
    std::lock_guard<std::mutex> lock(deviceMutex);
    deviceCountFails = fails;
}

void setDevices(const std::vector<cudaDeviceProp> &list)
{
    std::lock_guard<std::mutex> lock(deviceMutex);
    customDevices = true;
    devices = list;
}

cudaDeviceProp hostDeviceProperties()
{
    cudaDeviceProp properties{};
    std::strncpy(properties.name, "Host CPU (TavoStitchingCore host backend)", sizeof properties.name - 1);
    properties.totalGlobalMem = physicalMemory();
    // The host runs every kernel, so it reports a capability that qualifies.
    properties.major = 2;
    properties.minor = 0;
    properties.multiProcessorCount = omp_get_num_procs();
    return properties;
}

} // namespace hostcuda
