// Host backend: the pyramid steps as whole rows in integer arithmetic, spread
// over the OpenMP team. The reduce and expand sums S / 256 and S / 64,
// truncated toward zero, are exactly what the kernels compute in single
// precision, so these forms give the same bits with separable filters.
#ifndef TAVOSTITCHING_HOSTCUDA_HOSTPYRAMID_H
#define TAVOSTITCHING_HOSTCUDA_HOSTPYRAMID_H

#include "tavostitchingblend.h"
#include "tavostitchingcore_export.h"

namespace hostcuda {

// Each takes records that hold images (the launch wrappers check) and changes
// channels 0 ... 2 of dst only; the filters store channel 3 back as they read
// it. The filters accept any pair of sizes, edges replicated, and return false
// without writing anything when their scratch rows cannot be allocated.
bool gaussianAndReduceRows(DeviceImage16 dst, DeviceImage16 src);
bool expandRows(DeviceImage16 dst, DeviceImage16 src);
// img1, img2 and dst have one size; dst may be img1 or img2.
void substractRows(DeviceImage16 dst, DeviceImage16 img1, DeviceImage16 img2);
void addRows(DeviceImage16 dst, DeviceImage16 img1, DeviceImage16 img2);

// On by default. Tests and benchmarks switch the row forms off to run the
// per-pixel kernels, as the device does.
TAVOSTITCHINGCORE_EXPORT void setPyramidRowPathsEnabled(bool enabled);
TAVOSTITCHINGCORE_EXPORT bool pyramidRowPathsEnabled();

} // namespace hostcuda

#endif
