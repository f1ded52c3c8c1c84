// The steps that every multi-band blend on the device shares: its depth and
// working margin, the Laplacian pyramid of a working image built level by
// level and summed back, and rows of a host image uploaded. Internal, not
// installed.
#ifndef TAVOSTITCHINGPYRAMIDS_H
#define TAVOSTITCHINGPYRAMIDS_H

#include "device/tavostitchingdeviceowner.h"
#include "tavostitchingblend.h"

#include <QImage>

#include <utility>

namespace TavoStitchingPyramids {

constexpr int pyramidDepth = 8;
// The working region reaches this far beyond the overlap on every side, so
// that eight halvings leave at least one pixel; the embed skips the same
// border, so exactly the overlap is written back.
constexpr int workingMargin = 128;
// Halving an int size more often than this leaves no pixel.
constexpr int deepestPyramid = 30;

// Hands the count bands of image to keep, finest first, then its residual
// (as level count); keep takes each level over.
// Each band is computed straight from the level and the reduced one, so that
// one level's temporaries are a reduced image and the band.
template <typename Keep>
bool forEachLevel(DeviceImage16 image, int count, Keep keep)
{
    // current is image, then the last reduced level, which reduced owns.
    OwnedImage16 reduced;
    DeviceImage16 current = image;
    for (int i = 0; i < count; ++i) {
        OwnedImage16 next(current.width / 2, current.height / 2);
        OwnedImage16 band(current.width, current.height);
        if (!next || !band) {
            return false;
        }
        gaussianAndReduceCuda(next.get(), current);
        subtractExpandedCuda(band.get(), current, next.get());
        keep(i, std::move(band));
        reduced = std::move(next);
        current = reduced.get();
    }
    keep(count, std::move(reduced));
    return true;
}

// As forEachLevel, image taken over: each band is computed in the buffer of
// its level, so that one level's temporary is the reduced image alone.
template <typename Keep>
bool forEachLevelInPlace(OwnedImage16 &&image, int count, Keep keep)
{
    OwnedImage16 current = std::move(image);
    for (int i = 0; i < count; ++i) {
        OwnedImage16 next(current.get().width / 2, current.get().height / 2);
        if (!next) {
            return false;
        }
        gaussianAndReduceCuda(next.get(), current.get());
        subtractExpandedCuda(current.get(), current.get(), next.get());
        keep(i, std::move(current));
        current = std::move(next);
    }
    keep(count, std::move(current));
    return true;
}

// Fills levels[0 .. count] with the count bands of image and its residual.
bool buildPyramid(DeviceImage16 image, OwnedImage16 *levels, int count);

// Sums the pyramid levels[0 .. count] into out. The partial sums are held
// in the levels themselves when they may be overwritten, else in images of
// their own.
bool collapsePyramid(DeviceImage16 out, const DeviceImage16 *levels, int count, bool overwriteLevels);

// Rows [first, end) of image as a device image, in one copy: padded rows (a
// panorama's reference is a view of its canvas) are packed on the host first,
// since a copy per row would cost a GPU a round trip each.
OwnedImage uploadRows(const QImage &image, int first, int end);

} // namespace TavoStitchingPyramids

#endif
