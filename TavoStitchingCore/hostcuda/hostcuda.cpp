#include "hostcudastate.h"

#include "hostmemory.h"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

// Kept blocks are poisoned for AddressSanitizer, so that a use after free
// inside the pool is reported as it would be after a real free.
#if defined(__SANITIZE_ADDRESS__)
#define HOSTCUDA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOSTCUDA_ASAN 1
#endif
#endif
#if defined(HOSTCUDA_ASAN)
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#endif

namespace hostcuda {

AllocationAccount allocationAccount;
AllocationLimits allocationLimits;
DeviceTable deviceTable;

} // namespace hostcuda

namespace {

using hostcuda::allocationAccount;
using hostcuda::allocationLimits;
using hostcuda::deviceTable;

// Every block starts with a header that remembers its size and capacity, so
// that cudaFree can keep the byte account without a lookup table.
constexpr std::size_t blockAlignment = 64;
constexpr std::size_t headerSize = blockAlignment;

std::size_t physicalMemory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    return pages > 0 && pageSize > 0 ? std::size_t(pages) * std::size_t(pageSize) : 0;
}

// Freed blocks are kept for reuse by a later allocation of about the same
// size: fresh memory from the system arrives as pages that the kernel faults
// in and zeroes on first touch, which costs more than most kernels. A block
// serves requests down to 3/4 of its capacity, so that a buffer freed early
// in a blend (an upload, a pyramid temporary) carries the next one of a
// similar size instead of sitting idle beside it. Small blocks come cheaply
// from malloc's own heap and are not kept.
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

// The header of a block: the size that cudaMalloc was asked for, then the
// capacity of the block behind it.
struct BlockHeader {
    std::size_t size;
    std::size_t capacity;
};
static_assert(sizeof(BlockHeader) <= headerSize, "the header must fit before the aligned data");

std::size_t blockBytes(std::size_t size)
{
    return (headerSize + size + blockAlignment - 1) / blockAlignment * blockAlignment;
}

// Kept blocks come in size classes an eighth of a power of two apart, so that
// buffers of nearly the same size (an upload, a working image a little larger)
// can carry one another. The pages beyond what a request uses are never
// touched and cost no memory.
std::size_t capacityFor(std::size_t total)
{
    if (total < smallestPooledBlock) {
        return total;
    }
    std::size_t power = smallestPooledBlock;
    while (power <= total / 2) {
        power *= 2;
    }
    const std::size_t step = power / 8;
    return (total + step - 1) / step * step;
}

// A kept block of at least total bytes and at most a third more, the
// smallest such; null when there is none.
unsigned char *takePooledBlock(std::size_t total, std::size_t &capacity)
{
    if (total < smallestPooledBlock) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(poolMutex);
    const auto found = pool.lower_bound(total);
    if (found == pool.end() || found->first > total + total / 3) {
        return nullptr;
    }
    capacity = found->first;
    unsigned char *block = found->second;
    pool.erase(found);
    pooledBytes -= capacity;
    ASAN_UNPOISON_MEMORY_REGION(block, capacity);
    return block;
}

void releaseBlock(unsigned char *block, std::size_t capacity)
{
    if (capacity >= smallestPooledBlock) {
        std::lock_guard<std::mutex> lock(poolMutex);
        if (pooledBytes + capacity <= poolLimit()) {
            ASAN_POISON_MEMORY_REGION(block, capacity);
            pool.emplace(capacity, block);
            pooledBytes += capacity;
            return;
        }
    }
    std::free(block);
}

void raisePeak(std::int64_t bytes)
{
    std::int64_t peak = allocationAccount.peakBytes.load();
    while (bytes > peak && !allocationAccount.peakBytes.compare_exchange_weak(peak, bytes)) {
    }
}

// The one device of the default table: this host.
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

// The devices that the queries report; called with the table locked.
int tableDeviceCount()
{
    return deviceTable.customDevices ? int(deviceTable.devices.size()) : 1;
}

} // namespace

cudaError_t cudaMalloc(void **devicePointer, std::size_t size)
{
    if (!devicePointer) {
        return cudaErrorInvalidValue;
    }
    *devicePointer = nullptr;
    const std::int64_t number = ++allocationAccount.allocationsMade;
    const std::int64_t failing = allocationLimits.failingAllocation.load();
    const std::size_t limit = allocationLimits.failAbove.load();
    if ((failing != 0 && number == failing) || (limit != 0 && size > limit)
        || size > std::size_t(PTRDIFF_MAX) - headerSize - blockAlignment) {
        return cudaErrorMemoryAllocation;
    }
    const std::size_t total = blockBytes(size);
    std::size_t capacity = capacityFor(total);
    unsigned char *block = takePooledBlock(total, capacity);
    if (!block) {
        block = static_cast<unsigned char *>(std::aligned_alloc(blockAlignment, capacity));
    }
    if (!block) {
        return cudaErrorMemoryAllocation;
    }
    const BlockHeader header = {size, capacity};
    std::memcpy(block, &header, sizeof header);
    ++allocationAccount.liveAllocations;
    raisePeak(allocationAccount.liveBytes += std::int64_t(size));
    *devicePointer = block + headerSize;
    return cudaSuccess;
}

cudaError_t cudaFree(void *devicePointer)
{
    if (!devicePointer) {
        return cudaSuccess;
    }
    auto *block = static_cast<unsigned char *>(devicePointer) - headerSize;
    BlockHeader header;
    std::memcpy(&header, block, sizeof header);
    --allocationAccount.liveAllocations;
    allocationAccount.liveBytes -= std::int64_t(header.size);
    releaseBlock(block, header.capacity);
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

// Free is what the host can give now, blocks kept for reuse included; the
// total less what is live when a test sets the total or the host's figures
// cannot be read.
cudaError_t cudaMemGetInfo(std::size_t *freeBytes, std::size_t *totalBytes)
{
    const std::size_t reported = allocationLimits.reportedTotalMemory.load();
    const std::size_t total = reported != 0 ? reported : physicalMemory();
    const std::size_t used = std::size_t(std::max<std::int64_t>(0, allocationAccount.liveBytes.load()));
    std::size_t free = used < total ? total - used : 0;
    std::uint64_t available = 0;
    if (reported == 0 && hostmemory::availableBytes(available)) {
        std::lock_guard<std::mutex> lock(poolMutex);
        free = std::size_t(std::min<std::uint64_t>(total, available + pooledBytes));
    }
    if (freeBytes) {
        *freeBytes = free;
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

cudaError_t cudaSetDevice(int device)
{
    std::lock_guard<std::mutex> lock(deviceTable.mutex);
    return device >= 0 && device < tableDeviceCount() ? cudaSuccess : cudaErrorInvalidValue;
}

cudaError_t cudaGetDeviceCount(int *count)
{
    std::lock_guard<std::mutex> lock(deviceTable.mutex);
    if (!count) {
        return cudaErrorInvalidValue;
    }
    if (deviceTable.deviceCountFails) {
        *count = 0;
        return cudaErrorInsufficientDriver;
    }
    *count = tableDeviceCount();
    return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp *properties, int device)
{
    std::lock_guard<std::mutex> lock(deviceTable.mutex);
    if (!properties) {
        return cudaErrorInvalidValue;
    }
    if (device < 0 || device >= tableDeviceCount()) {
        *properties = cudaDeviceProp{};
        return cudaErrorInvalidValue;
    }
    *properties = deviceTable.customDevices ? deviceTable.devices[std::size_t(device)] : hostDeviceProperties();
    return cudaSuccess;
}

bool hostcuda::driverPresent()
{
    std::lock_guard<std::mutex> lock(deviceTable.mutex);
    return deviceTable.driverPresent;
}
