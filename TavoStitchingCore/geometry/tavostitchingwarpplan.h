// A warp planned once and carried out a band of output rows at a time, so
// that a blend can hold a few hundred rows of a large warp instead of all of
// it. Internal, not installed.
#ifndef TAVOSTITCHINGWARPPLAN_H
#define TAVOSTITCHINGWARPPLAN_H

#include "device/tavostitchingdeviceowner.h"

#include <QImage>
#include <QRect>
#include <QSize>
#include <QTransform>

namespace TavoStitchingWarpPlan {

struct Plan {
    QTransform inverse; // target frame to source pixels
    QRect box;          // the output, in the target frame: the warped outline taken outward
};

// False when transform cannot be inverted, the outline does not map to
// finite coordinates or its box does not fit int coordinates.
bool plan(QSize source, const QTransform &transform, Plan &planned);

// Rows firstRow ... firstRow + rowCount - 1 of the box (frame rows) of a
// warp of the device image source, whose first row is row sourceTop of the
// image planned for. Holds no image when the rows cannot be allocated.
OwnedImage warpRows(DeviceImage source, int sourceTop, const Plan &planned, int firstRow, int rowCount);

// The same from a host image packed as packedThirtyTwoBit gives it: only the
// source rows that these output rows reach are uploaded.
OwnedImage warpRows(const QImage &packedSource, const Plan &planned, int firstRow, int rowCount);

} // namespace TavoStitchingWarpPlan

#endif
