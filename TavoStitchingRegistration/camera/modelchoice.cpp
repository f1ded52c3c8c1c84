#include "modelchoice.h"

#include "camerageometry.h"
#include "lensdistortion.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>

namespace CameraModel {

namespace {

constexpr double degrees = 180 / M_PI;
constexpr double fullCircle = 2 * M_PI;
constexpr int samplesPerSide = 16;

// A photo's range of yaws, from start to start + length, and of heights.
struct Range {
    double yawStart = 0;
    double yawLength = 0;
    double leastDown = 0; // asin(Y / |d|) of its rays, Y down
    double mostDown = 0;
};

// Whether the world direction is seen inside the photo.
bool sees(const TavoStitchingCamera &camera, QSize size, const Eigen::Vector3d &direction)
{
    const Eigen::Vector3d c = toEigen(camera.rotation) * direction;
    if (!(c.z() > 0)) {
        return false;
    }
    double x = c.x() / c.z();
    double y = c.y() / c.z();
    distort(camera.k1, x, y);
    x = camera.principalX + camera.focalPx * x;
    y = camera.principalY + camera.focalPx * y;
    return x >= -0.5 && x <= size.width() - 0.5 && y >= -0.5 && y <= size.height() - 0.5;
}

// The yaw and height ranges of the rays through the photo's outline (pixel
// edges at -0.5 and size - 0.5).
Range photoRange(const TavoStitchingCamera &camera, QSize size)
{
    const Eigen::Matrix3d toWorld = toEigen(camera.rotation).transpose();
    const Eigen::Vector3d axis = toWorld.col(2);
    const double axisYaw = std::atan2(axis.x(), axis.z());
    Range range;
    range.leastDown = M_PI / 2;
    range.mostDown = -M_PI / 2;
    double least = 0;
    double most = 0;
    const double right = size.width() - 0.5;
    const double bottom = size.height() - 0.5;
    for (int i = 0; i < 4 * samplesPerSide; ++i) {
        const int side = i / samplesPerSide;
        const double t = double(i % samplesPerSide) / samplesPerSide;
        const double px[4] = {-0.5 + t * (right + 0.5), right, right - t * (right + 0.5), -0.5};
        const double py[4] = {-0.5, -0.5 + t * (bottom + 0.5), bottom, bottom - t * (bottom + 0.5)};
        double x = (px[side] - camera.principalX) / camera.focalPx;
        double y = (py[side] - camera.principalY) / camera.focalPx;
        undistort(camera.k1, x, y);
        const Eigen::Vector3d ray = toWorld * Eigen::Vector3d(x, y, 1).normalized();
        // Yaws about the optical axis's, in (-pi, pi]: a photo narrower than a
        // turn has its outline within half a turn of its axis.
        const double yaw = std::remainder(std::atan2(ray.x(), ray.z()) - axisYaw, fullCircle);
        least = std::min(least, yaw);
        most = std::max(most, yaw);
        const double height = std::asin(std::clamp(ray.y(), -1.0, 1.0));
        range.leastDown = std::min(range.leastDown, height);
        range.mostDown = std::max(range.mostDown, height);
    }
    range.yawStart = axisYaw + least;
    range.yawLength = most - least;
    if (sees(camera, size, Eigen::Vector3d::UnitY())) {
        range.mostDown = M_PI / 2;
        range.yawLength = fullCircle;
    }
    if (sees(camera, size, -Eigen::Vector3d::UnitY())) {
        range.leastDown = -M_PI / 2;
        range.yawLength = fullCircle;
    }
    return range;
}

} // namespace

PhotoSpan photoSpan(const std::vector<TavoStitchingCamera> &cameras, const std::vector<QSize> &sizes)
{
    std::vector<Range> ranges;
    for (size_t i = 0; i < cameras.size() && i < sizes.size(); ++i) {
        if (cameras[i].focalPx > 0 && !sizes[i].isEmpty()) {
            ranges.push_back(photoRange(cameras[i], sizes[i]));
        }
    }
    PhotoSpan span;
    if (ranges.empty()) {
        return span;
    }
    double leastDown = M_PI / 2;
    double mostDown = -M_PI / 2;
    for (Range &r : ranges) {
        r.yawStart = std::fmod(r.yawStart + 2 * fullCircle, fullCircle);
        leastDown = std::min(leastDown, r.leastDown);
        mostDown = std::max(mostDown, r.mostDown);
    }
    span.downDeg = (mostDown - leastDown) * degrees;
    std::sort(ranges.begin(), ranges.end(), [](const Range &a, const Range &b) { return a.yawStart < b.yawStart; });
    // Sweep the ranges by start, from the farthest that any range reaches a
    // turn before (its end less a turn, which also holds the ranges that
    // wrap past a turn): a gap where the arc covered so far ends before the
    // next range starts.
    double covered = -fullCircle;
    for (const Range &r : ranges) {
        covered = std::max(covered, r.yawStart + r.yawLength - fullCircle);
    }
    double widestGap = 0;
    for (const Range &r : ranges) {
        widestGap = std::max(widestGap, r.yawStart - covered);
        covered = std::max(covered, r.yawStart + r.yawLength);
    }
    span.fullTurn = !(widestGap > 0);
    span.acrossDeg = span.fullTurn ? 360 : (fullCircle - widestGap) * degrees;
    return span;
}

TavoStitchingProjection::Kind chooseProjection(double acrossDeg, double downDeg)
{
    if (acrossDeg <= 90 && downDeg <= 90) {
        return TavoStitchingProjection::Plane;
    }
    if (acrossDeg > 90 && downDeg <= 100) {
        return TavoStitchingProjection::Cylindrical;
    }
    return TavoStitchingProjection::Spherical;
}

QString planeRefusal(const PhotoSpan &span)
{
    constexpr double widestPlaneDeg = 150;
    if (!span.fullTurn && span.acrossDeg <= widestPlaneDeg && span.downDeg <= widestPlaneDeg) {
        return {};
    }
    return QStringLiteral("a plane cannot hold photos that span %1\u00b0 x %2\u00b0: use the cylindrical or "
                          "spherical projection")
        .arg(std::lround(span.acrossDeg))
        .arg(std::lround(span.downDeg));
}

CameraModelKind chooseModel(double rotationRmsPx, double homographyRmsPx, double acrossDeg)
{
    constexpr double goodPx = 1;
    constexpr double asGoodRatio = 1.2;
    constexpr double widestPlaneDeg = 120;
    if (!(rotationRmsPx < goodPx)) {
        return CameraModelKind::Homography;
    }
    if (!std::isfinite(homographyRmsPx) || rotationRmsPx <= asGoodRatio * homographyRmsPx ||
        acrossDeg > widestPlaneDeg) {
        return CameraModelKind::Rotation;
    }
    return CameraModelKind::Homography;
}

} // namespace CameraModel
