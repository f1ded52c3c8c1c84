// Host backend: our own stand-in for the part of the CUDA runtime that the
// library uses. It carries the runtime's call names so that the device source
// compiles unchanged with a C++ compiler; kernels run on all CPU cores.
#ifndef TAVOSTITCHING_HOSTCUDA_CUDA_RUNTIME_H
#define TAVOSTITCHING_HOSTCUDA_CUDA_RUNTIME_H

#include "tavostitchingcore_export.h"

#include <cstddef>
#include <tuple>
#include <utility>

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
// CUDA thread it is playing at that moment. Static TLS: kernels read these
// once per pixel, and the general model would cost a call each time.
#define HOSTCUDA_THREAD_LOCAL inline thread_local __attribute__((tls_model("initial-exec")))
HOSTCUDA_THREAD_LOCAL uint3 threadIdx;
HOSTCUDA_THREAD_LOCAL uint3 blockIdx;
HOSTCUDA_THREAD_LOCAL dim3 blockDim;
HOSTCUDA_THREAD_LOCAL dim3 gridDim;
#undef HOSTCUDA_THREAD_LOCAL

TAVOSTITCHINGCORE_EXPORT cudaError_t cudaMalloc(void **devicePointer, std::size_t size);
TAVOSTITCHINGCORE_EXPORT cudaError_t cudaFree(void *devicePointer);
TAVOSTITCHINGCORE_EXPORT cudaError_t cudaMemcpy(void *dst, const void *src, std::size_t count, cudaMemcpyKind kind);
TAVOSTITCHINGCORE_EXPORT cudaError_t cudaMemset(void *devicePointer, int value, std::size_t count);
TAVOSTITCHINGCORE_EXPORT cudaError_t cudaMemGetInfo(std::size_t *freeBytes, std::size_t *totalBytes);
TAVOSTITCHINGCORE_EXPORT cudaError_t cudaDeviceSynchronize();
TAVOSTITCHINGCORE_EXPORT cudaError_t cudaGetDeviceCount(int *count);
TAVOSTITCHINGCORE_EXPORT cudaError_t cudaGetDeviceProperties(cudaDeviceProp *properties, int device);

namespace hostcuda {

// Runs blockBody(blockX, blockY, blockZ) for every block of the grid, the
// blocks spread over the OpenMP team; returns when the whole grid is done,
// which gives the in-order completion of the default stream.
TAVOSTITCHINGCORE_EXPORT void runGrid(dim3 grid, void (*blockBody)(void *context, dim3 block), void *context);

template <typename Kernel, typename Arguments>
struct GridLaunch {
    Kernel kernel;
    Arguments arguments;
    dim3 grid;
    dim3 block;

    static void runBlock(void *context, dim3 blockIndex)
    {
        auto *launch = static_cast<GridLaunch *>(context);
        blockIdx = {blockIndex.x, blockIndex.y, blockIndex.z};
        blockDim = launch->block;
        gridDim = launch->grid;
        for (unsigned int tz = 0; tz < launch->block.z; ++tz) {
            for (unsigned int ty = 0; ty < launch->block.y; ++ty) {
                for (unsigned int tx = 0; tx < launch->block.x; ++tx) {
                    threadIdx = {tx, ty, tz};
                    std::apply(launch->kernel, launch->arguments);
                }
            }
        }
    }
};

template <typename... Params, std::size_t... Index>
std::tuple<Params...> unpackArguments(void **arguments, std::index_sequence<Index...>)
{
    return std::tuple<Params...>(*static_cast<Params *>(arguments[Index])...);
}

} // namespace hostcuda

// The runtime's typed launch: arguments arrive as an array of pointers, one
// per kernel parameter, as on the device.
template <typename... Params>
cudaError_t cudaLaunchKernel(void (*kernel)(Params...), dim3 grid, dim3 block, void **arguments,
                             std::size_t sharedMemory = 0, cudaStream_t stream = nullptr)
{
    (void)stream;
    if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 || block.z == 0
        || sharedMemory != 0) {
        return cudaErrorInvalidConfiguration;
    }
    using Launch = hostcuda::GridLaunch<void (*)(Params...), std::tuple<Params...>>;
    Launch launch{kernel, hostcuda::unpackArguments<Params...>(arguments, std::index_sequence_for<Params...>{}),
                  grid, block};
    hostcuda::runGrid(grid, &Launch::runBlock, &launch);
    return cudaSuccess;
}

#endif
