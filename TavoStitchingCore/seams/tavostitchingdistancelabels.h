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

// The same labels from the photos' cells of 8 x 8 canvas pixels: in a cell
// that every photo there shows whole, the photo whose whole cells reach
// farthest around it (in whole cells); in any other, pixel by pixel the
// photo of those that cover the pixel whose cell there is whole and reaches
// farthest, where none covers it the most opaque. Near where two photos'
// distances meet, the labels may thus differ from distanceLabels' by a cell
// or two; every pixel still goes to a photo that covers it.
bool distanceLabelsOnCells(const std::vector<PlacedPhoto> &photos, const std::vector<int> &rank, QImage &labels);

} // namespace TavoStitchingSeams

#endif
