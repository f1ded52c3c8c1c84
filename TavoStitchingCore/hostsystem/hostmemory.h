// How much memory the host can give this process now. The host backend's
// device memory is host memory, and the canvases and read-back images of
// every backend live there.
#ifndef TAVOSTITCHING_HOSTMEMORY_H
#define TAVOSTITCHING_HOSTMEMORY_H

#include <cstdint>
#include <string>

namespace hostmemory {

// The kernel's MemAvailable, lowered to the room left under the memory limit
// of the process's cgroup (v2 or v1, the tightest of its own and its
// ancestors') when one is set; the page cache that the cgroup can drop
// counts as room. False when /proc/meminfo cannot be read.
bool availableBytes(std::uint64_t &bytes);

// Reads /proc and /sys/fs/cgroup under root instead of "/"; an empty root
// restores the real files. For the test controls.
void setSourceRoot(const std::string &root);

} // namespace hostmemory

#endif
