// Host backend: fast forms of some kernels as whole rows, spread over the
// work team. Each computes exactly the bits of the kernel it stands for;
// the table in tavostitchingblend.cu says which kernel has one.
#ifndef TAVOSTITCHING_HOSTROWS_HOSTROWS_H
#define TAVOSTITCHING_HOSTROWS_HOSTROWS_H

#include "tavostitchingblend.h"

#include <atomic>

namespace hostrows {

// The warp: every pixel takes the kernel's own steps in the kernel's order
// (the projection in double precision per pixel, the division, the range
// test, two linear interpolations per channel in single precision, clamp and
// truncation), only eight pixels at a time. dst holds an image and src is
// safe to pass (the launch checks). Returns false without writing anything
// where the vector form is not built (no SSE2) or the processor lacks AVX2.
bool transformRows(DeviceImage dst, DeviceImage src, CudaMatrix inversedMatrix, int left, int top);

// The projection warp likewise: the kernel's ray, rotation, distortion and
// division in double precision in the kernel's order, four columns at a
// time, then the warp's sampling. The tables hold two values per column and
// row of dst (the launch checks).
bool projectRows(DeviceImage dst, DeviceImage src, DeviceTable columns, DeviceTable rows, CudaCamera camera);

// The pyramid filters in integer arithmetic: the reduce and expand sums
// S / 256 and S / 64, truncated toward zero, are exactly what the kernels
// compute in single precision, so separable filters give the same bits.
// Both take records that hold images, accept any pair of sizes (edges
// replicated) and change channels 0 ... 2 of dst only, storing channel 3 back
// as they read it. They return false without writing anything when their
// scratch rows cannot be allocated.
bool gaussianAndReduceRows(DeviceImage16 dst, DeviceImage16 src);
bool expandRows(DeviceImage16 dst, DeviceImage16 src);
// The expansion subtracted from or added to another image's channels 0 ... 2
// as each row is finished (fine and level have dst's size and may be dst).
bool subtractExpandedRows(DeviceImage16 dst, DeviceImage16 fine, DeviceImage16 coarse);
bool addExpandedRows(DeviceImage16 dst, DeviceImage16 level, DeviceImage16 coarse);

// The mix of two levels by a mask's level into dst's channels 0 ... 2, row
// by row; the four images have one size and dst may be img1.
bool blendByMaskRows(DeviceImage16 dst, DeviceImage16 img1, DeviceImage16 img2, DeviceImage16 mask);

// The window of a photo in a working image, row by row: the kernel's bytes
// widened to 16 bits, zeros off the photo.
bool extractSubImageRows(DeviceImage16 image16, DeviceImage ucharImage, int offsetX, int offsetY);

// On unless a test or benchmark switches the row forms off to run the
// per-pixel kernels, as the device does.
inline std::atomic<bool> rowPathsEnabled{true};

} // namespace hostrows

#endif
