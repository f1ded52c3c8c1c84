// The panorama's world: its vertical as level as the photos allow, its
// forward direction at the middle of the photos' yaws.
#ifndef STRAIGHTEN_H
#define STRAIGHTEN_H

#include "camerageometry.h"

#include <tavostitchingcamera.h>

#include <vector>

namespace CameraModel {

// The world's down direction, in the cameras' world: the unit vector closest
// to perpendicular to every camera's x axis (the eigenvector of the smallest
// eigenvalue of the sum of x x^T), signed to agree with the cameras' y axes,
// which point down. Where the x axes leave it open (they are all parallel:
// one photo, or a column shot by tilting), the cameras' mean y axis made
// perpendicular to their mean x axis.
Eigen::Vector3d levelDown(const std::vector<TavoStitchingCamera> &cameras);

// The forward direction, perpendicular to down: the middle of the arc that
// the cameras' optical axes span around down, which is the complement of
// the largest gap between their yaws (for a full turn, the gap that comes
// first). Cameras that look straight up or down have no yaw and count for
// nothing.
Eigen::Vector3d middleForward(const std::vector<TavoStitchingCamera> &cameras, const Eigen::Vector3d &down);

// The world rotation w that straightens the cameras, applied as R_i <- R_i w
// (rotateWorld): its columns are the new world's x (right), y (down) and z
// (forward) in the cameras' world. The identity for no cameras.
Matrix3 straighten(const std::vector<TavoStitchingCamera> &cameras);

} // namespace CameraModel

#endif
