#include "straighten.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>

namespace CameraModel {

namespace {

// Camera i's axes in the world are the rows of R_i (world to camera).
Eigen::Vector3d axis(const TavoStitchingCamera &camera, int row)
{
    return toEigen(camera.rotation).row(row).transpose();
}

// A unit vector perpendicular to v: the world axis least along v, made
// perpendicular.
Eigen::Vector3d perpendicular(const Eigen::Vector3d &v)
{
    Eigen::Index least;
    v.cwiseAbs().minCoeff(&least);
    const Eigen::Vector3d e = Eigen::Vector3d::Unit(least);
    return (e - e.dot(v) * v).normalized();
}

} // namespace

Eigen::Vector3d levelDown(const std::vector<TavoStitchingCamera> &cameras)
{
    Eigen::Matrix3d moment = Eigen::Matrix3d::Zero();
    Eigen::Vector3d meanX = Eigen::Vector3d::Zero();
    Eigen::Vector3d meanY = Eigen::Vector3d::Zero();
    for (const TavoStitchingCamera &camera : cameras) {
        const Eigen::Vector3d x = axis(camera, 0);
        moment += x * x.transpose();
        meanX += x;
        meanY += axis(camera, 1);
    }
    // Ascending eigenvalues. The middle one is the spread of the x axes
    // across their mean; below 1e-12 of the count (x axes within about
    // 1e-6 rad of each other) it decides nothing but rounding.
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(moment);
    Eigen::Vector3d down;
    if (eigen.info() == Eigen::Success && eigen.eigenvalues()(1) > 1e-12 * double(cameras.size())) {
        down = eigen.eigenvectors().col(0);
    } else if (meanX.norm() > 0) {
        const Eigen::Vector3d x = meanX.normalized();
        down = meanY - meanY.dot(x) * x;
    } else {
        down = meanY;
    }
    if (!(down.norm() > 0)) {
        return Eigen::Vector3d::UnitY();
    }
    down.normalize();
    return down.dot(meanY) < 0 ? Eigen::Vector3d(-down) : down;
}

Eigen::Vector3d middleForward(const std::vector<TavoStitchingCamera> &cameras, const Eigen::Vector3d &down)
{
    // Yaws measured in the plane perpendicular to down, from the first
    // camera's optical axis where it has one.
    Eigen::Vector3d start = perpendicular(down);
    for (const TavoStitchingCamera &camera : cameras) {
        const Eigen::Vector3d z = axis(camera, 2);
        const Eigen::Vector3d flat = z - z.dot(down) * down;
        if (flat.norm() > 1e-9) {
            start = flat.normalized();
            break;
        }
    }
    const Eigen::Vector3d side = down.cross(start);
    std::vector<double> yaws;
    for (const TavoStitchingCamera &camera : cameras) {
        const Eigen::Vector3d z = axis(camera, 2);
        const Eigen::Vector3d flat = z - z.dot(down) * down;
        if (flat.norm() > 1e-9) {
            yaws.push_back(std::atan2(flat.dot(side), flat.dot(start)));
        }
    }
    if (yaws.empty()) {
        return start;
    }
    std::sort(yaws.begin(), yaws.end());
    // The gap after yaws[i] runs to yaws[i + 1], the last one round to the
    // first. The arc the cameras span starts after the largest.
    size_t widest = yaws.size() - 1;
    double widestGap = yaws.front() + 2 * M_PI - yaws.back();
    for (size_t i = 0; i + 1 < yaws.size(); ++i) {
        if (yaws[i + 1] - yaws[i] > widestGap) {
            widestGap = yaws[i + 1] - yaws[i];
            widest = i;
        }
    }
    const double first = yaws[(widest + 1) % yaws.size()];
    const double middle = first + (2 * M_PI - widestGap) / 2;
    return std::cos(middle) * start + std::sin(middle) * side;
}

Matrix3 straighten(const std::vector<TavoStitchingCamera> &cameras)
{
    if (cameras.empty()) {
        return fromEigen(Eigen::Matrix3d::Identity());
    }
    const Eigen::Vector3d down = levelDown(cameras);
    const Eigen::Vector3d forward = middleForward(cameras, down);
    Eigen::Matrix3d w;
    w.col(0) = down.cross(forward);
    w.col(1) = down;
    w.col(2) = forward;
    return fromEigen(w);
}

} // namespace CameraModel
