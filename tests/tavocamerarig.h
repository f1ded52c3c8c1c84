// Synthetic cameras turning about one point, and the matches between their
// photos made by sending random rays into both photos of a pair, with the
// camera model written here from its definition: the ideal normalised
// point p = (x / z, y / z) of a camera ray seen at p (1 + k1 |p|^2), at pixel
// (cx + f px, cy + f py).
#ifndef TAVOCAMERARIG_H
#define TAVOCAMERARIG_H

#include <camera/camerageometry.h>

#include <tavostitchingcamera.h>

#include <QRandomGenerator>
#include <QSize>

#include <Eigen/Dense>

#include <cmath>
#include <vector>

namespace TavoCameraRig {

struct Rig {
    std::vector<QSize> sizes;
    std::vector<TavoStitchingCamera> cameras;
};

inline double radians(double degrees)
{
    return degrees * M_PI / 180;
}

// Camera to world: yaw about Y (to the right), then pitch about X, then roll
// about Z; the camera's rotation is the transpose.
inline Eigen::Matrix3d cameraToWorld(double yawDeg, double pitchDeg, double rollDeg)
{
    return (Eigen::AngleAxisd(radians(yawDeg), Eigen::Vector3d::UnitY()) *
            Eigen::AngleAxisd(radians(pitchDeg), Eigen::Vector3d::UnitX()) *
            Eigen::AngleAxisd(radians(rollDeg), Eigen::Vector3d::UnitZ()))
        .toRotationMatrix();
}

inline Eigen::Matrix3d rotationOf(const TavoStitchingCamera &camera)
{
    return CameraModel::toEigen(camera.rotation);
}

inline void addPhoto(Rig &rig, QSize size, double focal, double yawDeg, double pitchDeg = 0, double rollDeg = 0,
                     double k1 = 0)
{
    TavoStitchingCamera camera;
    camera.focalPx = focal;
    camera.principalX = (size.width() - 1) / 2.0;
    camera.principalY = (size.height() - 1) / 2.0;
    camera.rotation = CameraModel::fromEigen(cameraToWorld(yawDeg, pitchDeg, rollDeg).transpose());
    camera.k1 = k1;
    rig.sizes.push_back(size);
    rig.cameras.push_back(camera);
}

// photos of size, their optical axes from firstYaw in steps of stepYaw, with
// a small pitch and roll that change from photo to photo.
inline Rig turningRig(int photos, double firstYawDeg, double stepYawDeg, double focal, double k1 = 0,
                      QSize size = QSize(1200, 900))
{
    Rig rig;
    for (int i = 0; i < photos; ++i) {
        addPhoto(rig, size, focal, firstYawDeg + i * stepYawDeg, 2.5 * std::sin(1.7 * i), 1.5 * std::cos(2.3 * i), k1);
    }
    return rig;
}

// Where the world direction d lands in the photo; false behind the camera
// or outside the photo (pixel edges at -0.5 and size - 0.5).
inline bool project(const TavoStitchingCamera &camera, QSize size, const Eigen::Vector3d &d, Eigen::Vector2d &pixel)
{
    const Eigen::Vector3d c = rotationOf(camera) * d;
    if (c.z() <= 0) {
        return false;
    }
    const Eigen::Vector2d p(c.x() / c.z(), c.y() / c.z());
    // Beyond the radius where p (1 + k1 |p|^2) stops growing, a lens shows
    // nothing: the model folds back there.
    if (1 + 3 * camera.k1 * p.squaredNorm() <= 0) {
        return false;
    }
    pixel = Eigen::Vector2d(camera.principalX, camera.principalY) + camera.focalPx * (1 + camera.k1 * p.squaredNorm()) * p;
    return pixel.x() >= -0.5 && pixel.x() <= size.width() - 0.5 && pixel.y() >= -0.5 &&
           pixel.y() <= size.height() - 0.5;
}

inline double gaussian(QRandomGenerator &random)
{
    const double u = 1 - random.generateDouble();
    return std::sqrt(-2 * std::log(u)) * std::cos(2 * M_PI * random.generateDouble());
}

struct Noise {
    double sigmaPx = 0;        // added to both points of a match
    double outlierShare = 0;   // of the matches, whose reference point is anywhere in its photo
    int perPair = 150;         // matches sought per pair
    int leastPerPair = 40;     // fewer and the pair is left out, as a registration would
};

// The matches of every pair of photos that overlap, from directions drawn
// uniformly over the source photo's ideal image.
inline std::vector<CameraModel::PairMatches> rigMatches(const Rig &rig, const Noise &noise, quint32 seed = 7)
{
    QRandomGenerator random(seed);
    std::vector<CameraModel::PairMatches> pairs;
    const int photos = int(rig.cameras.size());
    for (int i = 0; i < photos; ++i) {
        for (int j = i + 1; j < photos; ++j) {
            const TavoStitchingCamera &a = rig.cameras[i];
            const TavoStitchingCamera &b = rig.cameras[j];
            CameraModel::PairMatches pair{i, j, {}};
            // Ideal points a little beyond the photo, so that barrel
            // distortion's corners are reached too.
            const double halfWidth = 0.6 * rig.sizes[i].width() / a.focalPx;
            const double halfHeight = 0.6 * rig.sizes[i].height() / a.focalPx;
            for (int attempt = 0; attempt < 40 * noise.perPair && int(pair.matches.size()) < noise.perPair;
                 ++attempt) {
                const Eigen::Vector3d ray((2 * random.generateDouble() - 1) * halfWidth,
                                          (2 * random.generateDouble() - 1) * halfHeight, 1);
                const Eigen::Vector3d d = rotationOf(a).transpose() * ray;
                Eigen::Vector2d pa, pb;
                if (!project(a, rig.sizes[i], d, pa) || !project(b, rig.sizes[j], d, pb)) {
                    continue;
                }
                if (random.generateDouble() < noise.outlierShare) {
                    pb = Eigen::Vector2d(random.generateDouble() * rig.sizes[j].width(),
                                         random.generateDouble() * rig.sizes[j].height());
                }
                pa += noise.sigmaPx * Eigen::Vector2d(gaussian(random), gaussian(random));
                pb += noise.sigmaPx * Eigen::Vector2d(gaussian(random), gaussian(random));
                pair.matches.push_back({pa.x(), pa.y(), pb.x(), pb.y()});
            }
            if (int(pair.matches.size()) >= noise.leastPerPair) {
                pairs.push_back(pair);
            }
        }
    }
    return pairs;
}

// The homography of a pair without lens distortion: K_b R_b R_a^T K_a^-1.
inline CameraModel::Matrix3 exactHomography(const TavoStitchingCamera &a, const TavoStitchingCamera &b)
{
    const auto k = [](const TavoStitchingCamera &c) {
        Eigen::Matrix3d m;
        m << c.focalPx, 0, c.principalX, 0, c.focalPx, c.principalY, 0, 0, 1;
        return m;
    };
    const Eigen::Matrix3d h = k(b) * rotationOf(b) * rotationOf(a).transpose() * k(a).inverse();
    return CameraModel::fromEigen(h / h(2, 2));
}

// The angle of the rotation a b^T, in degrees.
inline double angleBetweenDeg(const Eigen::Matrix3d &a, const Eigen::Matrix3d &b)
{
    return Eigen::AngleAxisd(a * b.transpose()).angle() * 180 / M_PI;
}

// The largest angle, over all pairs of photos, between the fitted rotation
// from one photo's camera to the other's and the true one.
inline double largestRelativeErrorDeg(const std::vector<TavoStitchingCamera> &fitted,
                                      const std::vector<TavoStitchingCamera> &truth)
{
    double largest = 0;
    for (size_t i = 0; i < truth.size(); ++i) {
        for (size_t j = i + 1; j < truth.size(); ++j) {
            const Eigen::Matrix3d f = rotationOf(fitted[j]) * rotationOf(fitted[i]).transpose();
            const Eigen::Matrix3d t = rotationOf(truth[j]) * rotationOf(truth[i]).transpose();
            largest = std::max(largest, angleBetweenDeg(f, t));
        }
    }
    return largest;
}

} // namespace TavoCameraRig

#endif
