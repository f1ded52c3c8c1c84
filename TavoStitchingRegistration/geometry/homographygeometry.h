// Plain geometry of homographies in pixel coordinates: products, mapping,
// the resize convention, the outline checks and the overlap of two photos.
#ifndef HOMOGRAPHYGEOMETRY_H
#define HOMOGRAPHYGEOMETRY_H

#include <QSize>
#include <QString>

#include <array>

namespace HomographyGeometry {

using Matrix3 = std::array<double, 9>;

constexpr Matrix3 identity{{1, 0, 0, 0, 1, 0, 0, 0, 1}};

Matrix3 multiply(const Matrix3 &a, const Matrix3 &b);
// False when h is singular.
bool invert(const Matrix3 &h, Matrix3 *inverse);
// Scaled so that h22 = 1; unchanged when h22 is zero.
Matrix3 normalized(const Matrix3 &h);
// False when the point lands on or beyond the horizon (w <= 0).
bool mapPoint(const Matrix3 &h, double x, double y, double *mappedX, double *mappedY);

// Full-resolution pixels to those of a copy resized to `scaled` by
// cv::resize (INTER_AREA or INTER_LINEAR), which keeps pixel centres
// aligned: x_scaled = (x + 0.5) * scaled / full - 0.5.
Matrix3 resizeMatrix(QSize full, QSize scaled);

// The largest distance between where a and b send the corners of an image
// of the given size.
double largestCornerDistance(const Matrix3 &a, const Matrix3 &b, QSize source);

struct Limits {
    double maxCondition;      // of the upper-left 2 x 2
    double minAreaRatio;      // warped outline area over the source's
    double maxAreaRatio;
    double minDeterminant;    // of the upper-left 2 x 2, h22 = 1
    double maxDeterminant;
};
// What makes h unusable under the limits, in plain words; empty when fine.
QString defect(const Matrix3 &h, QSize source, const Limits &limits);

struct Overlap {
    double sourceShare = 0;    // of SOURCE's area landing inside REFERENCE
    double referenceShare = 0; // of REFERENCE's area covered by SOURCE
};
// For an h that defect() accepted.
Overlap overlap(const Matrix3 &h, QSize source, QSize reference);

} // namespace HomographyGeometry

#endif
