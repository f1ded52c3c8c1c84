// The way between a photo's pixels, the world's rays and a projection's
// canvas, in double precision on the host: the forward map that places a
// photo on the canvas, and the host's side of the projection warp (its ray
// tables). Internal, not installed.
#ifndef TAVOSTITCHINGPROJECTIONMAP_H
#define TAVOSTITCHINGPROJECTIONMAP_H

#include "tavostitchingcamera.h"

#include <QPointF>
#include <QSize>

#include <vector>

namespace TavoStitchingProjectionMap {

// A direction, of any length.
struct Ray {
    double x = 0;
    double y = 0;
    double z = 0;
};

// Where a photo lies on a canvas, in canvas pixels.
struct Box {
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;
};

// The largest photo side that the projection warp takes: it compares
// single-precision positions with the photo's last column and row.
constexpr int largestPhotoSide = 1 << 24;

// A positive finite focal length and finite values throughout; the rotation
// is taken as it is.
bool usableCamera(const TavoStitchingCamera &camera);
// A known kind, a positive finite scale, a finite centre; a full turn on a
// cylinder or a sphere only. The canvas size is not looked at.
bool usableProjection(const TavoStitchingProjection &projection);

// The world ray that photo pixel point shows; false where no ray is seen
// there (beyond the radius where the distortion, turning back, is largest).
bool pixelToRay(const TavoStitchingCamera &camera, QPointF point, Ray &ray);
// The photo pixel where the camera sees the world ray: false behind the
// camera or beyond where the distortion folds back, as the warp kernel has it.
bool rayToPixel(const TavoStitchingCamera &camera, const Ray &ray, QPointF &point);

// The azimuth theta of the camera's optical axis.
double axisTheta(const TavoStitchingCamera &camera);
// The canvas position of the world ray, theta taken within pi of
// thetaAround; false where the projection has no place for it (on a plane at
// or beyond the horizon, on a cylinder straight up or down).
bool rayToCanvas(const TavoStitchingProjection &projection, const Ray &ray, double thetaAround, QPointF &position);
// The world ray that canvas position position shows, built as the warp
// kernel builds it from its tables.
Ray canvasToRay(const TavoStitchingProjection &projection, QPointF position);

// The tables of projectCuda for canvas columns left ... left + count - 1
// (each column's x, then each column's z factor) and for canvas rows top ...
// top + count - 1 (each row's y, then each row's factor of x and z).
std::vector<double> columnTable(const TavoStitchingProjection &projection, int left, int count);
std::vector<double> rowTable(const TavoStitchingProjection &projection, int top, int count);

// The box on the canvas of the pixel-edge rectangle of a photo of size seen
// by camera, theta unwrapped around the photo's own axis; on a sphere, a
// photo that holds a pole spans a whole turn around its axis. False where
// part of the photo has no place on the canvas or no ray, or a side exceeds
// largestPhotoSide.
bool photoBox(QSize size, const TavoStitchingCamera &camera, const TavoStitchingProjection &projection, Box &box);

} // namespace TavoStitchingProjectionMap

#endif
