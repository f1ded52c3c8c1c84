// The first guess of the focal length, in pixels: from the photos' EXIF,
// else from the registered pairs' homographies, else a 50 degree field of
// view. Each estimate says where it came from.
#ifndef FOCALESTIMATE_H
#define FOCALESTIMATE_H

#include "camerageometry.h"

#include <QSize>

#include <vector>

namespace CameraModel {

struct ExifFocal;

enum class FocalSource { Exif, Homographies, Default };

// "exif", "homographies" or "default", as the report writes it.
const char *focalSourceName(FocalSource source);

struct FocalEstimate {
    double focalPx = 0; // 0 when there is no estimate
    FocalSource source = FocalSource::Default;
};

// The focal of the photo that h maps into, for h = K_ref R K_src^-1 with both
// principal points at the photos' centres: the first two columns of
// K_ref^-1 H K_src are orthogonal and of equal length whatever the source's
// focal, and each condition alone gives the reference's focal squared. Of
// the positive ones, the better conditioned (larger denominator). 0 when
// neither is positive (h holds no rotation about a common centre).
double focalFromHomography(const Matrix3 &h, QSize source, QSize reference);

// How far h is from the homography of a camera turning about its centre,
// h = K_ref R K_src^-1 with both principal points at the photos' centres and
// the focals h gives for its two photos (plausible ones: 0.1 to 20 times the
// photo's long side): the largest entry of M^T M - I for
// M = K_ref^-1 h K_src scaled to determinant 1, 0 for a rotation.
// Infinity when h gives no plausible focal for either photo.
double rotationMisfit(const Matrix3 &h, QSize source, QSize reference);

// The set's focal from its pairs: a pair's estimate is the geometric mean of
// the focals that its homography gives for its two photos (the one where
// the other has none), and the set's the median of the pairs' estimates that
// are plausible (0.1 to 20 times the photo's long side). sizes are by photo
// index. focalPx 0 when no pair gives one.
FocalEstimate focalFromHomographies(const std::vector<PairHomography> &pairs, const std::vector<QSize> &sizes);

// f = f35 / 36 x the long side in pixels: 36 mm is the long side of the
// 35 mm frame. focalPx 0 unless f35 > 0.
FocalEstimate focalFrom35mm(double focal35mm, QSize size);

// f = focal / sensor width x the width in pixels that the sensor width spans.
// focalPx 0 unless all three are positive.
FocalEstimate focalFromSensor(double focalMm, double sensorWidthMm, int widthPx);

// The photo's EXIF figures for a photo shown at size (its orientation
// applied): the 35 mm equivalent when present, else focal and sensor width
// (across the photo as stored, which is its height when the orientation
// turns it by a quarter). focalPx 0 when neither is there.
FocalEstimate focalFromExif(const ExifFocal &exif, QSize size);

// A 50 degree field of view across the photo's width.
FocalEstimate defaultFocal(QSize size);

} // namespace CameraModel

#endif
