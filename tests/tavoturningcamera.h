// Views of a camera turning about one point, rendered from a photo read as
// a cylinder around it, with the cameras that took them: sets of known
// rotation, focal and lens for the tests and benchmarks of wide panoramas.
// Needs nothing of the library but its camera record.
#ifndef TAVOTURNINGCAMERA_H
#define TAVOTURNINGCAMERA_H

#include <tavostitchingcamera.h>

#include <QImage>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <array>

namespace TavoTest {

// The world as tavostitchingcamera.h has it: X right, Y down, Z forward.
// The camera's axes are first turned by roll about its optical axis
// (positive: clockwise as the photographer sees it, so the scene turns
// anticlockwise in the view), then pitched about its X axis (positive: up,
// the scene moves down in the view), then turned by yaw about the world's
// vertical (positive: to the right, towards +X; the scene moves left). As
// matrices acting on column vectors, camera to world is
//   C = Ry(yaw) Rx(pitch) Rz(roll),
//   Ry(a) = [cos a, 0, sin a; 0, 1, 0; -sin a, 0, cos a]
//   Rx(a) = [1, 0, 0; 0, cos a, -sin a; 0, sin a, cos a]
//   Rz(a) = [cos a, -sin a, 0; sin a, cos a, 0; 0, 0, 1],
// and the rotation returned, world to camera, row by row, is its transpose.
std::array<double, 9> turningRotation(double yawDegrees, double pitchDegrees, double rollDegrees);

// A photo wrapped round the camera on the cylinder of radius 1: the ray at
// horizontal angle theta = atan2(X, Z) and height y = Y / sqrt(X^2 + Z^2)
// shows photo point (W / 2 + r theta, H / 2 + r y), r = W / span, pixel
// centres at whole numbers, sampled bilinearly in double precision. A ray
// whose point lies outside [0, W - 1] x [0, H - 1] shows outside; a full
// turn wraps across, photo column W - 1 followed by column 0.
struct CylinderScene {
    QImage photo; // Format_ARGB32
    double spanRadians = 0;
    bool fullTurn = false;
    QRgb outside = 0;

    double radiusPx() const { return photo.width() / spanRadians; } // r
};

// photo spanning spanDegrees (at most 360); a ray that misses it shows
// outside, transparent unless asked. A null photo gives a null scene photo.
CylinderScene cylinderScene(const QImage &photo, double spanDegrees, QRgb outside = qRgba(0, 0, 0, 0));

// A full turn: photo beside its mirror image, spanning 360 degrees, so that
// each end continues into the other (photo columns W - 1 and 0 meet the
// same columns of the mirror). The ray theta = 0 lands on the mirror's first
// column, theta = +-pi on the photo's first; a ray above or below the photo
// shows outside.
CylinderScene fullTurnScene(const QImage &photo, QRgb outside = qRgba(0, 0, 0, 0));

// One view: the camera's turn (see turningRotation), its focal length in
// pixels, the picture's size, the radial term k1 of tavostitchingcamera.h
// and a gain that multiplies the red, green and blue of every pixel shown,
// rounded and clipped to 255.
struct TurningView {
    double yawDegrees = 0;
    double pitchDegrees = 0;
    double rollDegrees = 0;
    double focalPx = 500;
    QSize size = QSize(480, 360);
    double k1 = 0;
    double gain = 1;
};

// The true camera of view: its rotation, focal, k1 and principal point
// ((w - 1) / 2, (h - 1) / 2).
TavoStitchingCamera turningCamera(const TurningView &view);

// The world ray (not normalised) that camera sees at view pixel, the k1 map
// inverted by Newton's method on the radius. False where no ideal point is
// seen there (beyond the fold of a strong barrel k1).
bool viewRay(const TavoStitchingCamera &camera, double x, double y, std::array<double, 3> *ray);

// View of scene, Format_ARGB32: each pixel shows the cylinder where its ray
// meets it, times the view's gain (outside shown as it is). Null when the
// scene's photo or the size is null.
QImage renderTurningView(const CylinderScene &scene, const TurningView &view);

struct TurningSet {
    QList<QImage> views;
    QList<TavoStitchingCamera> cameras;
};

// Every view of scene with its true camera, in the order given.
TurningSet renderTurningSet(const CylinderScene &scene, const QList<TurningView> &views);

// Pastes onto view the ellipse inscribed in rect (the pixels of rect whose
// centres lie inside the ellipse through the middles of its sides), each
// pixel texture's at textureOrigin + (x - rect.left(), y - rect.top()) times
// gain, opaque; pixels whose texture pixel lies outside texture are left.
// Returns the mask of what was pasted: Format_Grayscale8 of view's size,
// 255 pasted and 0 elsewhere. Null, view untouched, when view or texture
// is null.
QImage pasteEllipse(QImage &view, const QRect &rect, const QImage &texture, QPoint textureOrigin, double gain = 1);

// How a full turn's picture steps across its left and right edges, against
// how it steps between the columns beside them (the mean of the two sides),
// summed over the middle half of its rows, away from the tilted top and
// bottom, where every view covers; opaqueEdges says whether both edge
// columns are opaque there.
struct WrapSteps {
    double across = 0;
    double beside = 0;
    int rows = 0;
    bool opaqueEdges = true;
};
WrapSteps wrapSteps(const QImage &picture);

} // namespace TavoTest

#endif
