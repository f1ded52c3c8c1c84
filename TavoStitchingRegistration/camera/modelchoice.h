// Which model and which projection a set of photos takes: the angles they
// span, the surface that holds them, and rotation against homography.
#ifndef MODELCHOICE_H
#define MODELCHOICE_H

#include <tavostitchingcamera.h>

#include <QSize>
#include <QString>

#include <vector>

namespace CameraModel {

// In degrees. across: 360 less the largest gap between the photos' yaw
// ranges; down: from the highest to the lowest ray that a photo sees.
struct PhotoSpan {
    double acrossDeg = 0;
    double downDeg = 0;
    bool fullTurn = false; // the yaw ranges close the circle
};

// The span of the photos' outlines (lens distortion included) in the world
// of the cameras, which straighten() has levelled: world Y down. A photo
// that sees straight up or down spans every yaw. Cameras without a focal
// count for nothing.
PhotoSpan photoSpan(const std::vector<TavoStitchingCamera> &cameras, const std::vector<QSize> &sizes);

// A plane when the photos span at most 90 degrees across and down, a
// cylinder when more across and at most 100 down, else a sphere.
TavoStitchingProjection::Kind chooseProjection(double acrossDeg, double downDeg);

// Why a plane cannot hold the photos (a full turn, or beyond 150 degrees
// either way, where its canvas grows without bound), naming the
// projections that can; empty when it can.
QString planeRefusal(const PhotoSpan &span);

enum class CameraModelKind { Rotation, Homography };

// The rotation model where it explains the matches as well as the
// homography model does (its rms within 1.2 times the homography model's and
// under 1 px: with fewer parameters it cannot do better), or where the
// photos span more than a plane holds (120 degrees across) and its rms is
// under 1 px; else the homography model. A homography rms that is not
// finite stands for no homography model.
CameraModelKind chooseModel(double rotationRmsPx, double homographyRmsPx, double acrossDeg);

} // namespace CameraModel

#endif
