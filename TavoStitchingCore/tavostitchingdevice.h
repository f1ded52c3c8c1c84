// Which device backend runs the image operations in this process, why none
// may, and what a refused memory check asked for. A library built with both
// backends chooses at the first image operation: a CUDA device of compute
// capability 2.0 or later (the one with the most memory), else the host's
// CPU cores. The environment variable TAVO_DEVICE=host or TAVO_DEVICE=cuda
// forces one; forcing a backend that cannot run makes every image operation
// fail softly, and deviceUnavailableReason() says why.
#ifndef TAVOSTITCHINGDEVICE_H
#define TAVOSTITCHINGDEVICE_H

#include "tavostitchingcore_export.h"

#include <QString>

#include <cstdint>

// One line naming the backend that runs the image operations:
// "backend: host, 15 threads", "backend: cuda, <device name>, <memory> MB",
// or "backend: cuda, unavailable: <reason>". Chooses the backend when no
// image operation has yet.
TAVOSTITCHINGCORE_EXPORT QString deviceBackendDescription();

// Why every image operation fails in this process, in one line (for
// instance "no CUDA device is available: the NVIDIA driver is not
// installed"); QString() when the backend runs them.
TAVOSTITCHINGCORE_EXPORT QString deviceUnavailableReason();

// The figures of a refused memory check: what was asked for and what the
// memory held free then, in bytes, and whether that memory was the host's
// (the host backend, or a host buffer on any backend) or the CUDA device's.
struct DeviceMemoryRefusal {
    std::uint64_t requestedBytes;
    std::uint64_t availableBytes;
    bool hostMemory;
};

// The refusal of the last memory check (deviceCanHold, hostCanHold) made on
// the calling thread; all zero when that check passed or none was made. An
// image operation that returns nothing after such a refusal ran out of
// memory rather than of devices.
TAVOSTITCHINGCORE_EXPORT DeviceMemoryRefusal lastDeviceMemoryRefusal();

// True when the host can give this many bytes now (its available memory,
// below the cgroup's limit when one is set); for host buffers such as
// canvases and read-back images on every backend. True when the host's
// figures cannot be read.
TAVOSTITCHINGCORE_EXPORT bool hostCanHold(std::uint64_t bytes);

// True when an operation can have deviceBytes of device buffers and
// hostBytes of host copies (decoded inputs, read-back images, the canvas) at
// once: on the host backend both come from the host's memory, on a CUDA
// device each from its own. False when no backend can run.
TAVOSTITCHINGCORE_EXPORT bool operationCanHold(std::uint64_t deviceBytes, std::uint64_t hostBytes);

#endif
