// TavoStitchingSeamFinder: the photos in an order of their own, the distance
// labels, and the cut of every overlapping pair (seams/).
#include "tavostitchingseamfinder.h"

#include "seams/tavostitchingdistancelabels.h"
#include "seams/tavostitchingmaxflow.h"
#include "seams/tavostitchingpaircut.h"
#include "seams/tavostitchingphotoorder.h"

#include <algorithm>
#include <climits>
#include <new>

namespace {

using TavoStitchingSeams::PlacedPhoto;

QImage labelMap(const std::vector<PlacedPhoto> &photos, QSize canvasSize, TavoStitchingSeamFinder::Method method)
{
    QImage labels(canvasSize, QImage::Format_Grayscale8);
    if (labels.isNull()) {
        return QImage();
    }
    const std::vector<int> rank = TavoStitchingSeams::contentRanks(photos);
    // The cut moves every seam between two photos; where the labels start
    // it needs to know only to a cell or two.
    const bool started = method == TavoStitchingSeamFinder::Distance
        ? TavoStitchingSeams::distanceLabels(photos, rank, labels)
        : TavoStitchingSeams::distanceLabelsOnCells(photos, rank, labels);
    if (!started) {
        return QImage();
    }
    if (method == TavoStitchingSeamFinder::Distance) {
        return labels;
    }
    const std::vector<int> order = TavoStitchingSeams::inRankOrder(rank);
    // Pairs in rank order, the lower rank as the cut's source.
    TavoStitchingSeams::PairScratch scratch;
    for (std::size_t i = 0; i < order.size(); ++i) {
        for (std::size_t j = i + 1; j < order.size(); ++j) {
            const int a = order[i];
            const int b = order[j];
            if (!TavoStitchingSeams::cutPair(labels, photos[std::size_t(a)], uchar(a), photos[std::size_t(b)],
                                             uchar(b), scratch)) {
                return QImage();
            }
        }
    }
    return labels;
}

} // namespace

QImage TavoStitchingSeamFinder::findSeams(const QList<Photo> &photos, QSize canvasSize, Method method)
{
    if (canvasSize.isEmpty() || photos.size() > maxPhotos) {
        return QImage();
    }
    try {
        std::vector<PlacedPhoto> placed;
        placed.reserve(std::size_t(photos.size()));
        for (const Photo &photo : photos) {
            if (photo.image.isNull()) {
                return QImage();
            }
            const QImage image = photo.image.format() == QImage::Format_ARGB32
                ? photo.image
                : photo.image.convertToFormat(QImage::Format_ARGB32);
            if (image.isNull()) {
                return QImage();
            }
            placed.push_back(PlacedPhoto{image, QRect(photo.topLeft, image.size())});
        }
        return labelMap(placed, canvasSize, method);
    } catch (const std::bad_alloc &) {
        return QImage();
    }
}

std::int64_t TavoStitchingSeamFinder::minimumCut(const CutGrid &grid, std::vector<unsigned char> &sinkSide)
{
    sinkSide.clear();
    const std::size_t n = std::size_t(std::max(grid.width, 0)) * std::size_t(std::max(grid.height, 0));
    // Each node holds four arcs, counted in int.
    if (grid.width <= 0 || grid.height <= 0 || n > std::size_t(INT_MAX / 4) || grid.right.size() != n || grid.down.size() != n
        || grid.toSource.size() != n || grid.toSink.size() != n) {
        return -1;
    }
    const auto negative = [](auto value) { return value < 0; };
    if (std::any_of(grid.right.begin(), grid.right.end(), negative)
        || std::any_of(grid.down.begin(), grid.down.end(), negative)
        || std::any_of(grid.toSource.begin(), grid.toSource.end(), negative)
        || std::any_of(grid.toSink.begin(), grid.toSink.end(), negative)) {
        return -1;
    }
    try {
        using TavoStitchingSeams::MaxFlow;
        MaxFlow flow(static_cast<int>(n));
        for (int y = 0; y < grid.height; ++y) {
            for (int x = 0; x < grid.width; ++x) {
                const int v = y * grid.width + x;
                if (x + 1 < grid.width) {
                    flow.link(v, MaxFlow::Right, v + 1, grid.right[std::size_t(v)]);
                }
                if (y + 1 < grid.height) {
                    flow.link(v, MaxFlow::Down, v + grid.width, grid.down[std::size_t(v)]);
                }
                flow.addTerminals(v, grid.toSource[std::size_t(v)], grid.toSink[std::size_t(v)]);
            }
        }
        const std::int64_t cut = flow.solve();
        sinkSide.resize(n);
        for (std::size_t v = 0; v < n; ++v) {
            sinkSide[v] = flow.sourceSide(int(v)) ? 0 : 1;
        }
        return cut;
    } catch (const std::bad_alloc &) {
        sinkSide.clear();
        return -1;
    }
}
