// An order of placed photos that comes from their content alone, so that the
// seam finder and the panorama's join give the same result for the photos
// in any order. Internal, not installed.
#ifndef TAVOSTITCHINGPHOTOORDER_H
#define TAVOSTITCHINGPHOTOORDER_H

#include "seams/tavostitchingplacedphoto.h"

#include <vector>

namespace TavoStitchingSeams {

// Each photo's place in an order of the photos' rectangles (top, left,
// height, width), then, among photos on one rectangle, a hash of their
// pixels: the same photos in any order get the same ranks.
std::vector<int> contentRanks(const std::vector<PlacedPhoto> &photos);

// The photos' indices in the order of ranks.
std::vector<int> inRankOrder(const std::vector<int> &ranks);

} // namespace TavoStitchingSeams

#endif
