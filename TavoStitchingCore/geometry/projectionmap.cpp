#include "geometry/projectionmap.h"

#include <algorithm>
#include <cmath>

namespace TavoStitchingProjectionMap {

namespace {

constexpr double pi = 3.14159265358979323846;
// Newton on the radius converges in a handful of steps except right at the
// fold, where the slope vanishes; beyond this many it is not converging.
constexpr int maxNewtonSteps = 100;

bool finite(double value)
{
    return std::isfinite(value);
}

// The ideal normalised point (x, y) that is seen at (xd, yd): the radius r
// with r (1 + k1 r^2) = |(xd, yd)| on the side of the fold where that grows
// with r. From r = rd Newton approaches the root from one side, the function
// being concave for k1 < 0 and convex for k1 > 0, so it never crosses the
// fold on the way.
bool undistorted(double k1, double xd, double yd, double &x, double &y)
{
    const double rd = std::hypot(xd, yd);
    if (k1 == 0.0 || rd == 0.0) {
        x = xd;
        y = yd;
        return true;
    }
    double r = rd;
    for (int step = 0; step < maxNewtonSteps; ++step) {
        const double slope = 1.0 + 3.0 * k1 * r * r;
        if (!(slope > 0.0)) {
            return false;
        }
        const double change = (r + k1 * r * r * r - rd) / slope;
        r -= change;
        if (!(std::abs(change) > 1e-15 * r)) {
            break;
        }
    }
    if (!(1.0 + 3.0 * k1 * r * r > 0.0) || !(std::abs(r + k1 * r * r * r - rd) <= 1e-12 * rd)) {
        return false;
    }
    x = xd * (r / rd);
    y = yd * (r / rd);
    return true;
}

// The factors of a canvas column and row in the ray (x * scale, y, z * scale).
void columnFactors(const TavoStitchingProjection &projection, double u, double &x, double &z)
{
    const double a = (u - projection.centerX) / projection.scalePx;
    if (projection.kind == TavoStitchingProjection::Plane) {
        x = a;
        z = 1.0;
    } else {
        x = std::sin(a);
        z = std::cos(a);
    }
}

void rowFactors(const TavoStitchingProjection &projection, double v, double &y, double &scale)
{
    const double b = (v - projection.centerY) / projection.scalePx;
    if (projection.kind == TavoStitchingProjection::Spherical) {
        y = std::sin(b);
        scale = std::cos(b);
    } else {
        y = b;
        scale = 1.0;
    }
}

bool insideEdges(QPointF point, QSize size)
{
    return point.x() >= -0.5 && point.x() <= size.width() - 0.5 && point.y() >= -0.5
        && point.y() <= size.height() - 0.5;
}

} // namespace

bool usableCamera(const TavoStitchingCamera &camera)
{
    bool usable = camera.focalPx > 0 && finite(camera.focalPx) && finite(camera.principalX)
        && finite(camera.principalY) && finite(camera.k1);
    for (double element : camera.rotation) {
        usable = usable && finite(element);
    }
    return usable;
}

bool usableProjection(const TavoStitchingProjection &projection)
{
    const bool knownKind = projection.kind == TavoStitchingProjection::Plane
        || projection.kind == TavoStitchingProjection::Cylindrical
        || projection.kind == TavoStitchingProjection::Spherical;
    return knownKind && projection.scalePx > 0 && finite(projection.scalePx) && finite(projection.centerX)
        && finite(projection.centerY) && !(projection.fullTurn && projection.kind == TavoStitchingProjection::Plane);
}

bool pixelToRay(const TavoStitchingCamera &camera, QPointF point, Ray &ray)
{
    double x = 0;
    double y = 0;
    if (!undistorted(camera.k1, (point.x() - camera.principalX) / camera.focalPx,
                     (point.y() - camera.principalY) / camera.focalPx, x, y)) {
        return false;
    }
    // The camera ray (x, y, 1) turned back into the world: R transposed.
    const auto &r = camera.rotation;
    ray = {r[0] * x + r[3] * y + r[6], r[1] * x + r[4] * y + r[7], r[2] * x + r[5] * y + r[8]};
    return true;
}

bool rayToPixel(const TavoStitchingCamera &camera, const Ray &ray, QPointF &point)
{
    const auto &r = camera.rotation;
    const double cx = r[0] * ray.x + r[1] * ray.y + r[2] * ray.z;
    const double cy = r[3] * ray.x + r[4] * ray.y + r[5] * ray.z;
    const double cz = r[6] * ray.x + r[7] * ray.y + r[8] * ray.z;
    const double px = cx / cz;
    const double py = cy / cz;
    const double r2 = px * px + py * py;
    if (!(cz > 0.0) || !(1.0 + 3.0 * camera.k1 * r2 > 0.0)) {
        return false;
    }
    const double distortion = 1.0 + camera.k1 * r2;
    point = QPointF(camera.principalX + camera.focalPx * (px * distortion),
                    camera.principalY + camera.focalPx * (py * distortion));
    return true;
}

double axisTheta(const TavoStitchingCamera &camera)
{
    // The optical axis (0, 0, 1) in the world is the rotation's last row.
    return std::atan2(camera.rotation[6], camera.rotation[8]);
}

bool rayToCanvas(const TavoStitchingProjection &projection, const Ray &ray, double thetaAround, QPointF &position)
{
    const double s = projection.scalePx;
    double u = 0;
    double v = 0;
    if (projection.kind == TavoStitchingProjection::Plane) {
        if (!(ray.z > 0.0)) {
            return false;
        }
        u = projection.centerX + s * (ray.x / ray.z);
        v = projection.centerY + s * (ray.y / ray.z);
    } else {
        const double horizontal = std::hypot(ray.x, ray.z);
        const double theta = thetaAround + std::remainder(std::atan2(ray.x, ray.z) - thetaAround, 2.0 * pi);
        u = projection.centerX + s * theta;
        if (projection.kind == TavoStitchingProjection::Cylindrical) {
            if (!(horizontal > 0.0)) {
                return false;
            }
            v = projection.centerY + s * (ray.y / horizontal);
        } else {
            // asin(Y / |d|), better conditioned near the poles.
            v = projection.centerY + s * std::atan2(ray.y, horizontal);
        }
    }
    if (!finite(u) || !finite(v)) {
        return false;
    }
    position = QPointF(u, v);
    return true;
}

Ray canvasToRay(const TavoStitchingProjection &projection, QPointF position)
{
    double x = 0;
    double z = 0;
    double y = 0;
    double scale = 0;
    columnFactors(projection, position.x(), x, z);
    rowFactors(projection, position.y(), y, scale);
    return {x * scale, y, z * scale};
}

std::vector<double> columnTable(const TavoStitchingProjection &projection, int left, int count)
{
    std::vector<double> table(2 * std::size_t(count));
    for (int i = 0; i < count; ++i) {
        columnFactors(projection, double(left) + i, table[std::size_t(i)], table[std::size_t(count) + i]);
    }
    return table;
}

std::vector<double> rowTable(const TavoStitchingProjection &projection, int top, int count)
{
    std::vector<double> table(2 * std::size_t(count));
    for (int i = 0; i < count; ++i) {
        rowFactors(projection, double(top) + i, table[std::size_t(i)], table[std::size_t(count) + i]);
    }
    return table;
}

bool photoBox(QSize size, const TavoStitchingCamera &camera, const TavoStitchingProjection &projection, Box &box)
{
    if (size.width() > largestPhotoSide || size.height() > largestPhotoSide) {
        return false;
    }
    const double theta = axisTheta(camera);
    box = {HUGE_VAL, HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    const auto add = [&](QPointF point) {
        Ray ray;
        QPointF at;
        if (!pixelToRay(camera, point, ray) || !rayToCanvas(projection, ray, theta, at)) {
            return false;
        }
        box = {std::min(box.left, at.x()), std::min(box.top, at.y()), std::max(box.right, at.x()),
               std::max(box.bottom, at.y())};
        return true;
    };
    // Samples a pixel apart along each edge, from each corner on: at an
    // extreme of a curved edge the canvas position stands still, so between
    // two samples it passes the nearer one by a small fraction of a pixel.
    const double w = size.width();
    const double h = size.height();
    const QPointF corners[4] = {{-0.5, -0.5}, {w - 0.5, -0.5}, {w - 0.5, h - 0.5}, {-0.5, h - 0.5}};
    for (int edge = 0; edge < 4; ++edge) {
        const QPointF from = corners[edge];
        const QPointF to = corners[(edge + 1) % 4];
        const double length = std::max(std::abs(to.x() - from.x()), std::abs(to.y() - from.y()));
        const int steps = std::max(1, int(std::ceil(length)));
        for (int i = 0; i < steps; ++i) {
            if (!add(from + (to - from) * (double(i) / steps))) {
                return false;
            }
        }
    }
    if (projection.kind == TavoStitchingProjection::Plane) {
        return true;
    }
    // Theta and the height have no extreme inside a photo unless it holds a
    // pole; around a pole theta takes every value.
    const double s = projection.scalePx;
    for (const double pole : {-1.0, 1.0}) {
        QPointF at;
        if (!rayToPixel(camera, Ray{0, pole, 0}, at) || !insideEdges(at, size)) {
            continue;
        }
        if (projection.kind == TavoStitchingProjection::Cylindrical) {
            return false;
        }
        box.left = std::min(box.left, projection.centerX + s * (theta - pi));
        box.right = std::max(box.right, projection.centerX + s * (theta + pi));
        const double poleRow = projection.centerY + s * pole * (pi / 2);
        box.top = std::min(box.top, poleRow);
        box.bottom = std::max(box.bottom, poleRow);
    }
    return true;
}

} // namespace TavoStitchingProjectionMap
