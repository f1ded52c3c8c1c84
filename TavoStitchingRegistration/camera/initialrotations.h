// The first guess of the cameras' rotations, from the registered pairs'
// homographies and the cameras' first focals.
#ifndef INITIALROTATIONS_H
#define INITIALROTATIONS_H

#include "camerageometry.h"

#include <tavostitchingcamera.h>

#include <vector>

namespace CameraModel {

// The rotation from the source camera's frame to the reference's that
// K_ref^-1 H K_src is closest to: its sign made positive, orthonormalised by
// SVD with determinant +1.
Eigen::Matrix3d relativeRotation(const PairHomography &pair, const TavoStitchingCamera &source,
                                 const TavoStitchingCamera &reference);

// Sets the rotation of cameras[root] to the identity and chains the pairs'
// relative rotations out from it over a maximum spanning tree: the pairs
// with the most agreeing matches first, ties going to the pair of the lower
// photo indices. cameras give the focals and principal points and receive
// the rotations; a photo that no chain of pairs joins to root keeps its
// rotation. Returns how many photos were placed, root included; 0 when root
// is not a camera's index. Pairs that name no camera are passed over.
int initialRotations(const std::vector<PairHomography> &pairs, int root, std::vector<TavoStitchingCamera> &cameras);

} // namespace CameraModel

#endif
