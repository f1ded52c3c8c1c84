// The seam between two photos where they overlap, moved to where their
// content agrees: a minimum cut over the overlap. Internal, not installed.
#ifndef TAVOSTITCHINGPAIRCUT_H
#define TAVOSTITCHINGPAIRCUT_H

#include "seams/tavostitchingplacedphoto.h"

#include <cstdint>
#include <vector>

namespace TavoStitchingSeams {

// The per-pixel memory of the cuts, kept from one pair to the next so that
// each pair does not fault in and clear tens of megabytes afresh. Start with
// it empty; cutPair leaves it ready for the next pair.
struct PairScratch {
    std::vector<std::uint8_t> pixelClass;
    std::vector<std::uint8_t> side;
    std::vector<std::uint8_t> ties;
    std::vector<std::uint8_t> marks;
};

// The rows of the canvas's labels (a detached Format_Grayscale8 image), as
// the pairs cut side by side share them: a detaching scanLine() from their
// threads would race.
struct LabelRows {
    uchar *bits;
    qsizetype stride;
    QRect rect;

    uchar *row(int y) const { return bits + qsizetype(y) * stride; }
};

// The pixels of the canvas that cutPair reads for two photos' rectangles:
// their overlap and a ring of one pixel around it; null when they do not
// overlap. A pair writes labels only there, so pairs whose regions do not
// intersect may be cut in any order, or side by side.
QRect pairRegion(const QRect &canvas, const QRect &first, const QRect &second);

// Relabels the pixels of labels (the canvas) that both
// photos cover and that show first or second, so that the seam between them
// runs where cutting costs least: across pixels where the photos agree,
// relative to their gradients. Pixels shown by one of them that the other
// does not cover keep their label, and so do those of any other photo. The
// cut is found on a coarse grid of at most maxCoarseCells cells, then again
// on cells half as large in a band around the seam found, down to full
// resolution. first is the
// cut's source: give the pair in an order of their content for a result
// that does not depend on the order of the photos. False when memory runs
// out.
bool cutPair(const LabelRows &labels, const PlacedPhoto &first, uchar firstLabel, const PlacedPhoto &second,
             uchar secondLabel, PairScratch &scratch);

// The coarse grid's size limit.
constexpr qint64 maxCoarseCells = 4096;

} // namespace TavoStitchingSeams

#endif
