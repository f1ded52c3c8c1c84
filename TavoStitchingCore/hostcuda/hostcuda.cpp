#include "hostcudastate.h"

#include "hostmemory.h"
#include "workteam.h"

#include <omp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <vector>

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
// A kept block, and whether its pages are lent back to the kernel.
struct KeptBlock {
    unsigned char *block;
    bool lent;
};
auto &pool = *new std::multimap<std::size_t, KeptBlock>;
std::size_t pooledBytes = 0;
std::size_t lentBytes = 0; // of pooledBytes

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

// A block from the system. From 2 MiB on it is mapped from the kernel on a
// 2 MiB boundary, spanning whole 2 MiB steps, with transparent huge pages
// asked for: its first touch, which the kernels make from every thread at
// once, then faults in 2 MiB at a time instead of 4 KiB, without the
// page-table contention that made a 192-megapixel blend 3.5 times as slow per
// pixel as a 12-megapixel one. Where the kernel has no huge page to give, the
// advice does nothing. Mapped rather than taken from malloc, such a block
// leaves the process when it is returned; malloc may keep a freed block on
// its lists, resident, depending on the sizes it has seen freed before.
constexpr std::size_t hugePage = std::size_t(2) << 20;

// The capacity of a fresh block that holds capacity bytes.
std::size_t freshCapacity(std::size_t capacity)
{
    return capacity < hugePage ? capacity : (capacity + hugePage - 1) / hugePage * hugePage;
}

unsigned char *freshBlock(std::size_t &capacity)
{
    if (capacity < hugePage) {
        return static_cast<unsigned char *>(std::aligned_alloc(blockAlignment, capacity));
    }
    capacity = freshCapacity(capacity);
    void *mapped = mmap(nullptr, capacity + hugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        return nullptr;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const auto aligned = (start + hugePage - 1) / hugePage * hugePage;
    if (aligned > start) {
        munmap(mapped, aligned - start);
    }
    munmap(reinterpret_cast<void *>(aligned + capacity), start + hugePage - aligned);
    auto *block = reinterpret_cast<unsigned char *>(aligned);
    madvise(block, capacity, MADV_HUGEPAGE);
    return block;
}

// Gives a block back to where freshBlock took it from, unpoisoned: a later
// mapping at the same address must not inherit the pool's poison.
void returnToSystem(unsigned char *block, std::size_t capacity)
{
    ASAN_UNPOISON_MEMORY_REGION(block, capacity);
    if (capacity < hugePage) {
        std::free(block);
    } else {
        munmap(block, capacity);
    }
}

// The smallest kept block of at least total bytes and at most three times
// as many (or a fresh block's rounding); null when there is none. A block
// larger than the request carries it: its pages are resident whether it is
// kept or used, while a fresh block would fault in and zero every page that
// the request touches. Bounded to a third above the request, the requests
// of a masked join's bands just above a block they had left (8.1 MiB
// against 8, 1.9 against 4) missed at every band, and each miss took fresh
// memory: 300 to 650 MiB of zeroed pages for each photo of the benchmark's
// panorama. Unbounded, small requests took the large blocks that the large
// ones then had to take afresh: the wide benchmark's peak rose from 566 to
// 597 MiB.
unsigned char *takePooledBlock(std::size_t total, std::size_t &capacity)
{
    if (total < smallestPooledBlock) {
        return nullptr;
    }
    const std::size_t largest = std::max(3 * total, freshCapacity(capacity));
    std::lock_guard<std::mutex> lock(poolMutex);
    const auto found = pool.lower_bound(total);
    if (found == pool.end() || found->first > largest) {
        return nullptr;
    }
    capacity = found->first;
    unsigned char *block = found->second.block;
    lentBytes -= found->second.lent ? capacity : 0;
    pool.erase(found);
    pooledBytes -= capacity;
    allocationAccount.keptBytes = std::int64_t(pooledBytes - lentBytes);
    ASAN_UNPOISON_MEMORY_REGION(block, capacity);
    return block;
}

// Lends the whole pages inside a kept block to the kernel; madvise refuses a
// start that is not on a page, which blocks from malloc's heap seldom are.
void lendPages(unsigned char *block, std::size_t capacity)
{
    const auto pageSize = std::uintptr_t(sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(block) + pageSize - 1) / pageSize * pageSize;
    const auto end = (reinterpret_cast<std::uintptr_t>(block) + capacity) / pageSize * pageSize;
    if (end > begin) {
        madvise(reinterpret_cast<void *>(begin), end - begin, MADV_FREE);
    }
}

// Kept blocks beyond the bytes in use are lent back to the kernel
// (MADV_FREE): it takes their pages only when it needs memory, and until then
// a reuse costs nothing, while a fresh block costs a fault and a zeroed page
// per touch. So once a call has returned, or while a blend paints its canvas
// after releasing its pyramids, what the pool holds is the system's to take.
void releaseBlock(unsigned char *block, std::size_t capacity)
{
    if (capacity < smallestPooledBlock) {
        returnToSystem(block, capacity);
        return;
    }
    const auto live = std::size_t(std::max<std::int64_t>(0, allocationAccount.liveBytes.load()));
    std::lock_guard<std::mutex> lock(poolMutex);
    if (pooledBytes + capacity > poolLimit()) {
        returnToSystem(block, capacity);
        return;
    }
    ASAN_POISON_MEMORY_REGION(block, capacity);
    pool.emplace(capacity, KeptBlock{block, false});
    pooledBytes += capacity;
    for (auto kept = pool.rbegin(); kept != pool.rend() && pooledBytes - lentBytes > live; ++kept) {
        if (!kept->second.lent) {
            lendPages(kept->second.block, kept->first);
            kept->second.lent = true;
            lentBytes += kept->first;
        }
    }
    allocationAccount.keptBytes = std::int64_t(pooledBytes - lentBytes);
}

// Lent blocks go back to the system before fresh memory is taken from it:
// none of them could carry the request, and the kernel reclaims lent pages
// only under pressure, so until then they would stay resident beside the new
// block and the process's footprint would grow with every new size of blend.
// As many as the fresh block's bytes, the smallest first, so that the blocks
// that carry a blend's other buffers stay for them.
void returnLentBlocks(std::size_t bytes)
{
    std::lock_guard<std::mutex> lock(poolMutex);
    std::size_t returned = 0;
    for (auto kept = pool.begin(); kept != pool.end() && returned < bytes;) {
        if (kept->second.lent) {
            returned += kept->first;
            returnToSystem(kept->second.block, kept->first);
            pooledBytes -= kept->first;
            lentBytes -= kept->first;
            kept = pool.erase(kept);
        } else {
            ++kept;
        }
    }
    allocationAccount.keptBytes = std::int64_t(pooledBytes - lentBytes);
}

// Copies and fills of 1 MiB and more run over the team in chunks of 256 KiB,
// so that fresh pages are first touched by every thread at once and the copy
// runs at the memory's bandwidth rather than one core's. (From 4 MiB on in
// chunks of 1 MiB, a 1-megapixel blend spent an eighth of its time in
// uploads on one thread.)
template <typename Part>
void inParallelChunks(std::size_t count, Part part)
{
    constexpr std::size_t chunk = std::size_t(1) << 18;
    if (count < 4 * chunk) {
        part(0, count);
        return;
    }
    const auto chunks = static_cast<std::int64_t>((count + chunk - 1) / chunk);
    workteam::run(chunks, workteam::size(), [&](std::int64_t i, int) {
        const std::size_t begin = std::size_t(i) * chunk;
        part(begin, std::min(chunk, count - begin));
    });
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
        if (total >= smallestPooledBlock) {
            returnLentBlocks(freshCapacity(capacity));
        }
        block = freshBlock(capacity);
    }
    if (!block) {
        return cudaErrorMemoryAllocation;
    }
    const BlockHeader header = {size, capacity};
    std::memcpy(block, &header, sizeof header);
    // The capacity beyond the request is poisoned, so that AddressSanitizer
    // reports a kernel that overruns its buffer, as malloc's redzone would.
    ASAN_POISON_MEMORY_REGION(block + headerSize + size, capacity - headerSize - size);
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
    inParallelChunks(count, [&](std::size_t begin, std::size_t bytes) {
        std::memcpy(static_cast<unsigned char *>(dst) + begin, static_cast<const unsigned char *>(src) + begin, bytes);
    });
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
    inParallelChunks(count, [&](std::size_t begin, std::size_t bytes) {
        std::memset(static_cast<unsigned char *>(devicePointer) + begin, value, bytes);
    });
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
        // Lent blocks are counted in the available memory already.
        free = std::size_t(std::min<std::uint64_t>(total, available + (pooledBytes - lentBytes)));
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
