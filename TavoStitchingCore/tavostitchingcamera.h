// The camera of a photo taken by turning about one point, and the surface
// that a wide panorama is drawn on. Plain values: the registration fills
// them in, the panorama's warp reads them.
#ifndef TAVOSTITCHINGCAMERA_H
#define TAVOSTITCHINGCAMERA_H

#include "tavostitchingcore_export.h"

#include <array>

// A world ray d is seen by the camera along R d (rotation, world to camera,
// row by row); the ideal normalised point p = (x/z, y/z) of that camera ray
// is seen at p (1 + k1 |p|^2), which lands on photo pixel
// (cx + f px, cy + f py). Pixel centres are at whole numbers, 0-based, so the
// principal point of a w x h photo is ((w - 1) / 2, (h - 1) / 2).
struct TAVOSTITCHINGCORE_EXPORT TavoStitchingCamera {
    double focalPx = 0;
    double principalX = 0;
    double principalY = 0;
    std::array<double, 9> rotation = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    double k1 = 0;
};

// How a world ray (X, Y, Z), Y down and Z forward at the panorama's centre,
// with theta = atan2(X, Z), lands on a canvas pixel (whole-number centres,
// 0-based):
//   Plane        (x0 + s X / Z,  y0 + s Y / Z)
//   Cylindrical  (x0 + s theta,  y0 + s Y / sqrt(X^2 + Z^2))
//   Spherical    (x0 + s theta,  y0 + s asin(Y / |d|))
// A full turn's canvas is 2 pi s wide and its left and right edges continue
// each other.
struct TAVOSTITCHINGCORE_EXPORT TavoStitchingProjection {
    enum Kind { Plane, Cylindrical, Spherical };
    Kind kind = Spherical;
    double scalePx = 0;  // s
    double centerX = 0;  // x0
    double centerY = 0;  // y0
    int width = 0;       // the canvas, in pixels
    int height = 0;
    bool fullTurn = false;
};

#endif
