// The camera model's records and matrices: what it takes of a registered
// pair (its homography, its agreeing matches), a camera's rotation and pixel
// matrix as Eigen matrices, and the world turned under a set of cameras.
// Internal to the registration component.
#ifndef CAMERAGEOMETRY_H
#define CAMERAGEOMETRY_H

#include <tavostitchingcamera.h>

#include <QSize>

#include <Eigen/Core>

#include <array>
#include <vector>

namespace CameraModel {

using Matrix3 = std::array<double, 9>; // row by row

// A registered pair: source pixels to reference pixels (column vectors),
// and the count of matches that agree with it.
struct PairHomography {
    int source = -1;
    int reference = -1;
    Matrix3 homography{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    int matches = 0;
};

// A matching feature of two photos, in full-resolution pixels of each.
struct PointMatch {
    double sourceX = 0;
    double sourceY = 0;
    double referenceX = 0;
    double referenceY = 0;
};

// The agreeing matches of one registered pair, by the photos' indices.
struct PairMatches {
    int source = -1;
    int reference = -1;
    std::vector<PointMatch> matches;
};

inline Eigen::Matrix3d toEigen(const Matrix3 &m)
{
    return Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(m.data());
}

inline Matrix3 fromEigen(const Eigen::Matrix3d &m)
{
    Matrix3 out;
    Eigen::Map<Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(out.data()) = m;
    return out;
}

// ((w - 1) / 2, (h - 1) / 2): pixel centres are at whole numbers.
inline Eigen::Vector2d photoCentre(QSize size)
{
    return {(size.width() - 1) / 2.0, (size.height() - 1) / 2.0};
}

// Normalised camera coordinates to pixels, lens distortion aside.
inline Eigen::Matrix3d pixelMatrix(const TavoStitchingCamera &camera)
{
    Eigen::Matrix3d k;
    k << camera.focalPx, 0, camera.principalX, 0, camera.focalPx, camera.principalY, 0, 0, 1;
    return k;
}

// R_i <- R_i w for every camera: w's columns are the new world's axes in the
// old world's coordinates.
inline void rotateWorld(std::vector<TavoStitchingCamera> &cameras, const Matrix3 &w)
{
    for (TavoStitchingCamera &camera : cameras) {
        camera.rotation = fromEigen(toEigen(camera.rotation) * toEigen(w));
    }
}

} // namespace CameraModel

#endif
