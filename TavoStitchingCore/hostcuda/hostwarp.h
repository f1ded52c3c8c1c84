// Host backend: the warp as whole rows. Every pixel takes the kernel's own
// steps in the kernel's order (the projection in double precision per pixel,
// the division, the range test, two linear interpolations per channel in
// single precision, clamp and truncation), only several lanes at a time, so
// the bits are the kernel's.
#ifndef TAVOSTITCHING_HOSTCUDA_HOSTWARP_H
#define TAVOSTITCHING_HOSTCUDA_HOSTWARP_H

#include "tavostitchingblend.h"
#include "tavostitchingcore_export.h"

namespace hostcuda {

// dst holds an image and src is safe to pass (the launch wrapper checks).
// Returns false without writing anything where the vector form is not built
// (no SSE2); the caller then launches the kernel.
bool transformRows(DeviceImage dst, DeviceImage src, CudaMatrix inversedMatrix, int left, int top);

// On by default. Tests and benchmarks switch the row form off to run the
// per-pixel kernel, as the device does.
TAVOSTITCHINGCORE_EXPORT void setWarpRowPathEnabled(bool enabled);
TAVOSTITCHINGCORE_EXPORT bool warpRowPathEnabled();

} // namespace hostcuda

#endif
