// The starting labels of the seam finder: each canvas pixel to the photo
// that shows it farthest from that photo's own edge. Internal, not installed.
#ifndef TAVOSTITCHINGDISTANCELABELS_H
#define TAVOSTITCHINGDISTANCELABELS_H

#include "seams/tavostitchingplacedphoto.h"

#include <vector>

namespace TavoStitchingSeams {

// Fills labels (Format_Grayscale8, the canvas) with, at each pixel, the
// index of the photo whose opaque pixels reach farthest around it (the
// Euclidean distance to its nearest pixel that is not opaque, the photo's
// outside counting as such); where no photo is opaque, the most opaque
// photo there; noLabel where none shows. Ties go to the lower rank
// (rank[k] is photo k's place in an order that does not depend on the order
// the photos came in). False when memory runs out.
bool distanceLabels(const std::vector<PlacedPhoto> &photos, const std::vector<int> &rank, QImage &labels);

} // namespace TavoStitchingSeams

#endif
