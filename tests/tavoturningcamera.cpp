/*
 * Renders what a camera turning about one point would see of a photo wrapped round it as a
 * cylinder, and keeps the true camera beside each picture. A scene fixes the cylinder's radius and
 * edge rule, and a view's angles become a world-to-camera rotation. For each output pixel, the
 * lens is inverted, the ray turned into the world, its angle and height converted to a photo
 * point, and that point sampled. Pasting an ellipse into a view and measuring the steps across a
 * picture's side edges work on finished images and need no scene.
 */
#include "tavoturningcamera.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace TavoTest {

namespace {

using Matrix = std::array<double, 9>;

// Row-major 3 x 3 product a b: acting on a column vector, b applies first. The sums accumulate in
// place, so c has to start at zero.
Matrix product(const Matrix &a, const Matrix &b)
{
    Matrix c{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 3; ++k) {
                c[3 * i + j] += a[3 * i + k] * b[3 * k + j];
            }
        }
    }
    return c;
}

// Clips before rounding, so lround never sees a value outside 0 to 255: 300 gives 255 and -4 gives
// 0. A NaN becomes 0, because fmax returns its other argument.
int channel(double value)
{
    return int(std::lround(std::fmin(std::fmax(value, 0.0), 255.0)));
}

// The scene's photo at point (x, y), bilinear, its red, green and blue
// times gain, rounded once; false outside the photo.
bool sample(const CylinderScene &scene, double x, double y, double gain, QRgb *colour)
{
    const QImage &photo = scene.photo;
    const int width = photo.width();
    const int height = photo.height();
    // Written as a negated range test so that a NaN y is rejected too. A ray straight up or down
    // has no finite height on the cylinder and ends here.
    if (!(y >= 0 && y <= height - 1) || !std::isfinite(x)) {
        return false;
    }
    if (scene.fullTurn) {
        // Brings x into one turn: with width 100, -30 becomes 70 and 250 becomes 50.
        x -= width * std::floor(x / width);
    } else if (!(x >= 0 && x <= width - 1)) {
        return false;
    }
    // A tiny negative x can round to exactly width after wrapping. The cap then gives the last
    // column with fx = 1, which blends fully to column 0 instead of reading past the row.
    const int x0 = qMin(int(std::floor(x)), width - 1);
    const int y0 = qMin(int(std::floor(y)), height - 1);
    const double fx = x - x0;
    const double fy = y - y0;
    // Across a full turn's seam the right neighbour of the last column is
    // the first; elsewhere a point on the last column or row needs none.
    const int x1 = scene.fullTurn ? (x0 + 1) % width : qMin(x0 + 1, width - 1);
    const int y1 = qMin(y0 + 1, height - 1);
    const QRgb *top = reinterpret_cast<const QRgb *>(photo.constScanLine(y0));
    const QRgb *bottom = reinterpret_cast<const QRgb *>(photo.constScanLine(y1));
    const QRgb c[4] = {top[x0], top[x1], bottom[x0], bottom[x1]};
    // Returns the unrounded blend, so that gain is applied before the single rounding in
    // channel(). Alpha is mixed without gain.
    const auto mix = [&](int (*part)(QRgb)) {
        const double upper = part(c[0]) * (1 - fx) + part(c[1]) * fx;
        const double lower = part(c[2]) * (1 - fx) + part(c[3]) * fx;
        return upper * (1 - fy) + lower * fy;
    };
    *colour = qRgba(channel(gain * mix(qRed)), channel(gain * mix(qGreen)), channel(gain * mix(qBlue)),
                    channel(mix(qAlpha)));
    return true;
}

} // namespace

std::array<double, 9> turningRotation(double yawDegrees, double pitchDegrees, double rollDegrees)
{
    const double yaw = yawDegrees * M_PI / 180;
    const double pitch = pitchDegrees * M_PI / 180;
    const double roll = rollDegrees * M_PI / 180;
    const Matrix ry{std::cos(yaw), 0, std::sin(yaw), 0, 1, 0, -std::sin(yaw), 0, std::cos(yaw)};
    const Matrix rx{1, 0, 0, 0, std::cos(pitch), -std::sin(pitch), 0, std::sin(pitch), std::cos(pitch)};
    const Matrix rz{std::cos(roll), -std::sin(roll), 0, std::sin(roll), std::cos(roll), 0, 0, 0, 1};
    // Roll acts first and yaw last. The transpose below is the inverse, as this is a pure
    // rotation: at yaw 90 the result takes world +X to (0, 0, 1), the camera's forward axis.
    const Matrix cameraToWorld = product(ry, product(rx, rz));
    Matrix worldToCamera{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            worldToCamera[3 * i + j] = cameraToWorld[3 * j + i];
        }
    }
    return worldToCamera;
}

CylinderScene cylinderScene(const QImage &photo, double spanDegrees, QRgb outside)
{
    // spanDegrees must be above zero, since radiusPx() divides by the span.
    return {photo.convertToFormat(QImage::Format_ARGB32), spanDegrees * M_PI / 180, false, outside};
}

CylinderScene fullTurnScene(const QImage &photo, QRgb outside)
{
    const QImage source = photo.convertToFormat(QImage::Format_ARGB32);
    const int width = source.width();
    QImage both(width * 2, source.height(), QImage::Format_ARGB32);
    if (source.isNull() || both.isNull()) {
        return {QImage(), 2 * M_PI, true, outside};
    }
    for (int y = 0; y < source.height(); ++y) {
        const QRgb *from = reinterpret_cast<const QRgb *>(source.constScanLine(y));
        QRgb *to = reinterpret_cast<QRgb *>(both.scanLine(y));
        std::copy(from, from + width, to);
        // A row 1 2 3 becomes 1 2 3 3 2 1, so equal columns meet both in the middle and across the
        // wrap. The doubled width covers the whole turn, making the radius the source width over
        // pi.
        std::reverse_copy(from, from + width, to + width);
    }
    return {both, 2 * M_PI, true, outside};
}

TavoStitchingCamera turningCamera(const TurningView &view)
{
    TavoStitchingCamera camera;
    camera.focalPx = view.focalPx;
    // Pixel centres are whole numbers, so 480 columns run from 0 to 479 and their middle is 239.5.
    camera.principalX = (view.size.width() - 1) / 2.0;
    camera.principalY = (view.size.height() - 1) / 2.0;
    camera.rotation = turningRotation(view.yawDegrees, view.pitchDegrees, view.rollDegrees);
    camera.k1 = view.k1;
    return camera;
}

bool viewRay(const TavoStitchingCamera &camera, double x, double y, std::array<double, 3> *ray)
{
    const double qx = (x - camera.principalX) / camera.focalPx;
    const double qy = (y - camera.principalY) / camera.focalPx;
    // The ideal point lies on the seen point's radius: s (1 + k1 s^2) = t.
    const double t = std::hypot(qx, qy);
    // Newton starts from the seen radius. For k1 = -0.1 and t = 1 the first step moves s from 1 to
    // about 1.143, and it settles near 1.154.
    double s = t;
    if (camera.k1 != 0 && t > 0) {
        for (int i = 0; i < 50; ++i) {
            // The slope of s + k1 s^3 reaches zero at the fold, beyond which a larger s no longer
            // gives a larger t. With k1 = -0.1 that is s = 1.83, where t peaks near 1.22.
            const double slope = 1 + 3 * camera.k1 * s * s;
            if (!(slope > 0)) {
                return false;
            }
            const double step = (s + camera.k1 * s * s * s - t) / slope;
            s -= step;
            if (std::abs(step) <= 1e-15 * (1 + s)) {
                break;
            }
        }
        // Accepts s only if it is non-negative and reproduces t; the loop can also end by running
        // out of steps. A NaN fails the first test.
        if (!(s >= 0) || std::abs(s + camera.k1 * s * s * s - t) > 1e-12 * (1 + t)) {
            return false;
        }
    }
    // On the optical axis t is 0 and the ratio would be 0 / 0, so the scale is 1.
    const double scale = t > 0 ? s / t : 1;
    const double p[3] = {qx * scale, qy * scale, 1};
    // The rotation is world to camera: its transpose takes the camera's ray out.
    const Matrix &r = camera.rotation;
    for (int i = 0; i < 3; ++i) {
        (*ray)[i] = r[i] * p[0] + r[3 + i] * p[1] + r[6 + i] * p[2];
    }
    return true;
}

QImage renderTurningView(const CylinderScene &scene, const TurningView &view)
{
    if (scene.photo.isNull() || view.size.isEmpty()) {
        return QImage();
    }
    QImage image(view.size, QImage::Format_ARGB32);
    if (image.isNull()) {
        return QImage();
    }
    const TavoStitchingCamera camera = turningCamera(view);
    // Pixels per radian, used for height as well so the photo keeps its proportions. A photo 3600
    // wide over a full turn gives about 573, so a ray 90 degrees to the right lands 900 columns
    // right of centre.
    const double r = scene.radiusPx();
    const double centreX = scene.photo.width() / 2.0;
    const double centreY = scene.photo.height() / 2.0;
    const int width = view.size.width();
    const int height = view.size.height();
#pragma omp parallel for schedule(dynamic, 8)
    for (int y = 0; y < height; ++y) {
        // Rows can be filled in parallel: image shares its data with no other QImage, so
        // scanLine() does not detach, and each row belongs to one iteration.
        QRgb *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            std::array<double, 3> d;
            QRgb colour = scene.outside;
            if (viewRay(camera, x, y, &d)) {
                const double theta = std::atan2(d[0], d[2]);
                const double level = d[1] / std::hypot(d[0], d[2]);
                if (!sample(scene, centreX + r * theta, centreY + r * level, view.gain, &colour)) {
                    colour = scene.outside;
                }
            }
            line[x] = colour;
        }
    }
    return image;
}

TurningSet renderTurningSet(const CylinderScene &scene, const QList<TurningView> &views)
{
    TurningSet set;
    for (const TurningView &view : views) {
        // A view that cannot be rendered still adds its null image, so views[i] and cameras[i]
        // stay paired.
        set.views.append(renderTurningView(scene, view));
        set.cameras.append(turningCamera(view));
    }
    return set;
}

QImage pasteEllipse(QImage &view, const QRect &rect, const QImage &texture, QPoint textureOrigin, double gain)
{
    if (view.isNull() || texture.isNull()) {
        return QImage();
    }
    // The rows are written as QRgb below, so the caller's image is converted in place and may come
    // back in a different format.
    if (view.format() != QImage::Format_ARGB32) {
        view.convertTo(QImage::Format_ARGB32);
    }
    const QImage source = texture.convertToFormat(QImage::Format_ARGB32);
    QImage mask(view.size(), QImage::Format_Grayscale8);
    if (source.isNull() || mask.isNull()) {
        return QImage();
    }
    mask.fill(0);
    const double a = rect.width() / 2.0;
    const double b = rect.height() / 2.0;
    // The half pixel puts the centre between pixel centres for even sizes: left 10 and width 4
    // give 11.5, with columns 10 to 13 at u = -0.75, -0.25, 0.25 and 0.75.
    const double centreX = rect.left() - 0.5 + a;
    const double centreY = rect.top() - 0.5 + b;
    // Clips the loop to the view, while ellipse and texture positions are still measured from rect
    // itself, so a rect hanging over the edge shows the matching part of the texture.
    const QRect inside = rect & view.rect();
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        QRgb *line = reinterpret_cast<QRgb *>(view.scanLine(y));
        uchar *maskLine = mask.scanLine(y);
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const double u = (x - centreX) / a;
            const double v = (y - centreY) / b;
            const QPoint from = textureOrigin + QPoint(x - rect.left(), y - rect.top());
            if (u * u + v * v > 1 || !source.rect().contains(from)) {
                continue;
            }
            const QRgb c = source.pixel(from);
            line[x] = qRgb(channel(qRed(c) * gain), channel(qGreen(c) * gain), channel(qBlue(c) * gain));
            maskLine[x] = 255;
        }
    }
    return mask;
}

// The rows are read as QRgb, so picture must have a 32-bit format, and at least two columns for
// the neighbours beside the edges.
WrapSteps wrapSteps(const QImage &picture)
{
    const auto step = [](QRgb a, QRgb b) {
        // Mean absolute difference of red, green and blue, alpha left out: (10, 20, 30) against
        // (16, 20, 27) gives 3.
        return (std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b))) / 3.0;
    };
    const int last = picture.width() - 1;
    WrapSteps steps;
    // Both end rows count: a height of 8 covers rows 2 to 6, five in total.
    for (int y = picture.height() / 4; y <= picture.height() * 3 / 4; ++y) {
        const auto *row = reinterpret_cast<const QRgb *>(picture.constScanLine(y));
        steps.opaqueEdges = steps.opaqueEdges && qAlpha(row[0]) == 255 && qAlpha(row[last]) == 255;
        steps.across += step(row[last], row[0]);
        // Halved so that beside holds one step per row, as across does, and the two sums compare
        // directly.
        steps.beside += (step(row[last - 1], row[last]) + step(row[0], row[1])) / 2;
        ++steps.rows;
    }
    return steps;
}

} // namespace TavoTest
