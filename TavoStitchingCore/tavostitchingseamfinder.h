// Where each photo of a panorama shows: a label map over the canvas whose
// seams between photos run where their content agrees, around whatever
// moved between the shots.
#ifndef TAVOSTITCHINGSEAMFINDER_H
#define TAVOSTITCHINGSEAMFINDER_H

#include "tavostitchingcore_export.h"

#include <QImage>
#include <QList>
#include <QPoint>
#include <QSize>

#include <cstdint>
#include <vector>

class TAVOSTITCHINGCORE_EXPORT TavoStitchingSeamFinder
{
public:
    enum Method {
        // The distance labels, then each overlap's seam moved by a minimum
        // cut to where the two photos agree.
        GraphCut,
        // Each pixel to the photo whose edge is farthest from it.
        Distance,
    };

    // A photo placed on the canvas: its pixel (0, 0) lies on canvas pixel
    // topLeft. Alpha 255 marks the pixels it covers.
    struct Photo {
        QImage image;
        QPoint topLeft;
    };

    // The label of a canvas pixel that no photo shows.
    static constexpr int uncovered = 255;
    // At most this many photos: their labels are 0 ... 254.
    static constexpr int maxPhotos = 255;

    // A Format_Grayscale8 image of canvasSize holding at each pixel the
    // index in photos of the photo that shows it, uncovered where none does.
    // Among the photos that cover a pixel, Distance takes the one whose
    // nearest pixel that it does not cover lies farthest away; where none
    // covers it, the most opaque one. GraphCut starts there and, for each
    // pair of overlapping photos, relabels the pixels that both cover and
    // that show one of the two by the least costly seam, tying those next to
    // pixels that only one of them covers to that one. A seam's cost grows
    // with the colour differences of the two photos on both of its sides,
    // relative to their gradients: it runs where they agree and around what
    // is in one photo only; where they agree nowhere the least costly seam is
    // still taken. The same photos in any order give the same labels (the
    // indices permuted), on any number of threads. Images in other formats
    // are converted to Format_ARGB32. A null QImage when canvasSize is
    // empty, a photo is null, there are more than maxPhotos, or memory runs
    // out.
    static QImage findSeams(const QList<Photo> &photos, QSize canvasSize, Method method = GraphCut);

    // A two-label problem on a grid of 4-neighbours, index y * width + x:
    // right[i] is the cost of separating pixel i from its right neighbour
    // (unused in the last column), down[i] from the one below (unused in the
    // last row), toSource[i] the cost of putting i on the sink's side and
    // toSink[i] on the source's. Costs must not be negative.
    struct CutGrid {
        int width = 0;
        int height = 0;
        std::vector<std::int32_t> right;
        std::vector<std::int32_t> down;
        std::vector<std::int64_t> toSource;
        std::vector<std::int64_t> toSink;
    };
    // The minimum cut of grid, by the max-flow that findSeams uses; sinkSide
    // receives 1 for each pixel on the sink's side, 0 on the source's. -1,
    // and sinkSide emptied, when the size is not positive, a vector holds
    // other than width * height entries or a cost is negative.
    static std::int64_t minimumCut(const CutGrid &grid, std::vector<unsigned char> &sinkSide);
};

#endif
