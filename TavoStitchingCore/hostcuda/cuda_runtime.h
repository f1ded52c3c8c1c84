// Host backend: our own stand-in for the part of the CUDA runtime that the
// library uses. It carries the runtime's call names so that the device source
// compiles unchanged with a C++ compiler; kernels run on all CPU cores. Its
// calls have C++ linkage and the real runtime's C linkage, so a library that
// holds both backends links the two side by side.
#ifndef TAVOSTITCHING_HOSTCUDA_CUDA_RUNTIME_H
#define TAVOSTITCHING_HOSTCUDA_CUDA_RUNTIME_H

#include "rowchunks.h"

#include <cstddef>

#define __global__
#define __device__
#define __host__

enum cudaError_t {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorNoDevice = 100,
    cudaErrorInsufficientDriver = 35,
};

enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
};

using cudaStream_t = struct HostCudaStream *;

struct uint3 {
    unsigned int x, y, z;
};

struct dim3 {
    unsigned int x, y, z;
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
};

// The fields of the runtime's property record that callers read.
struct cudaDeviceProp {
    char name[256];
    std::size_t totalGlobalMem;
    int major;
    int minor;
    int multiProcessorCount;
};

// Each host thread that runs kernel code sees the coordinates of the
// CUDA thread it is playing at that moment. Kernels read these once per
// pixel: the build asks for TLS descriptors, which keep that cheap in a
// library that may be opened with dlopen, where static TLS is not to be had.
#define HOSTCUDA_THREAD_LOCAL inline thread_local
HOSTCUDA_THREAD_LOCAL uint3 threadIdx;
HOSTCUDA_THREAD_LOCAL uint3 blockIdx;
HOSTCUDA_THREAD_LOCAL dim3 blockDim;
HOSTCUDA_THREAD_LOCAL dim3 gridDim;
#undef HOSTCUDA_THREAD_LOCAL

cudaError_t cudaMalloc(void **devicePointer, std::size_t size);
cudaError_t cudaFree(void *devicePointer);
cudaError_t cudaMemcpy(void *dst, const void *src, std::size_t count, cudaMemcpyKind kind);
cudaError_t cudaMemset(void *devicePointer, int value, std::size_t count);
cudaError_t cudaMemGetInfo(std::size_t *freeBytes, std::size_t *totalBytes);
cudaError_t cudaDeviceSynchronize();
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDeviceCount(int *count);
cudaError_t cudaGetDeviceProperties(cudaDeviceProp *properties, int device);

namespace hostcuda {

// Whether the stand-in plays an installed driver: the library's driver probe
// asks this instead of loading the driver's library.
bool driverPresent();

// Runs the block rows [first, end) of the grid, pixels row by row. The
// arguments arrive as parameters of their own, so that the compiler keeps
// them in registers: a byte store of the kernel could change them otherwise.
template <auto kernel, typename... Args>
__attribute__((flatten)) void runBlockRows(dim3 grid, dim3 block, long long first, long long end, Args... args)
{
    for (long long row = first; row < end; ++row) {
        blockDim = block;
        gridDim = grid;
        const unsigned int by = (unsigned int)(row % grid.y);
        const unsigned int bz = (unsigned int)(row / grid.y);
        for (unsigned int tz = 0; tz < block.z; ++tz) {
            for (unsigned int ty = 0; ty < block.y; ++ty) {
                for (unsigned int bx = 0; bx < grid.x; ++bx) {
                    blockIdx = {bx, by, bz};
                    for (unsigned int tx = 0; tx < block.x; ++tx) {
                        threadIdx = {tx, ty, tz};
                        kernel(args...);
                    }
                }
            }
        }
    }
}

// Launches kernel over the grid and returns when every thread has run, which
// gives the in-order completion of the default stream. The kernel is a
// template argument so that its body is compiled into the loop. Block rows
// are handed to the work team in chunks, as its threads come free.
template <auto kernel, typename... Args>
cudaError_t launchKernel(dim3 grid, dim3 block, Args... args)
{
    if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 || block.z == 0) {
        return cudaErrorInvalidConfiguration;
    }
    const long long blockRows = (long long)grid.y * grid.z;
    const long long threadsPerBlockRow = (long long)grid.x * block.x * block.y * block.z;
    TavoStitchingRowChunks::forEachRowChunk(0, blockRows, threadsPerBlockRow,
                                            [=](long long begin, long long end, int) {
                                                runBlockRows<kernel>(grid, block, begin, end, args...);
                                            });
    return cudaSuccess;
}

} // namespace hostcuda

#endif
