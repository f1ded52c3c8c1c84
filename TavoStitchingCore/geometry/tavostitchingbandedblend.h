// The multi-band blends of a photo with a reference, carried out a band of
// rows at a time: a panorama joins photos of many megapixels while holding
// working images of a few hundred rows. Internal, not installed.
#ifndef TAVOSTITCHINGBANDEDBLEND_H
#define TAVOSTITCHINGBANDEDBLEND_H

#include "device/tavostitchingdeviceowner.h"

#include <QImage>
#include <QPoint>
#include <QTransform>

#include <functional>

namespace TavoStitchingBandedBlend {

// Receives one band: warped shows the frame from topLeft on; its rows
// firstRow ... firstRow + rowCount - 1 are the band's own, the others the
// context it was blended with. False stops the blend.
using TakeBand = std::function<bool(OwnedImage &&warped, QPoint topLeft, int firstRow, int rowCount)>;

// Warps source (packed 32-bit words, see packedThirtyTwoBit) by transform
// into the frame of reference (Format_ARGB32, rows may be padded) and blends
// it with reference around their overlap, bandRows rows of the warp at a time
// (all at once when bandRows reaches its height), handing the bands to take
// from top to bottom. Each band is blended with the working margin of rows
// around it; a reference row is read for the last time before take gets a
// band that covers it, so take may paint over reference. Near its edges a
// band thus differs from a blend of the whole by what the coarsest levels
// see beyond that margin: a level or two of 255. False when the transform
// cannot be used, memory runs out or take stops.
bool blendedWarp(const QImage &source, const QImage &reference, const QTransform &transform, int bandRows,
                 const TakeBand &take);

// Rows that joinAlongMask blends at once unless told otherwise, with the
// working margin above and below: working images of a few megabytes per
// thousand columns.
constexpr int maskedBandRows = 256;

// Joins source (Format_ARGB32, packed), its pixel (0, 0) on canvas pixel
// sourceAt, with what canvas (Format_ARGB32) holds by the multi-band blend
// along mask (Format_Grayscale8, the source's weight; its pixel (0, 0) on
// canvas pixel maskAt, its nearest edge pixel beyond it), as
// maskedMultiBandBlend joins two images, and paints the result into canvas
// over the source's rectangle: within the rectangle around the pixels that
// both cover, every pixel that either covers takes the blend; elsewhere the
// more opaque of the two, on a tie the one the mask weighs more. The blend
// works a band of bandRows rows at a time, reading the canvas's rows before
// it paints them. False when a format differs, bandRows is not positive or
// memory runs out; the canvas may then be partly painted.
bool joinAlongMask(QImage &canvas, const QImage &source, QPoint sourceAt, const QImage &mask, QPoint maskAt,
                   int bandRows = maskedBandRows);

} // namespace TavoStitchingBandedBlend

#endif
