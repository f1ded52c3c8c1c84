// TavoStitchingSeamFinder: the photos in an order of their own, the distance
// labels, and the cut of every overlapping pair (seams/).
#include "tavostitchingseamfinder.h"

#include "seams/tavostitchingdistancelabels.h"
#include "seams/tavostitchingmaxflow.h"
#include "seams/tavostitchingpaircut.h"
#include "seams/tavostitchingphotoorder.h"

#include "workteam.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <new>

namespace {

using TavoStitchingSeams::PlacedPhoto;

// A pair of photos to cut, the lower rank first, and its wave: each pair is
// cut after every earlier pair (in rank order) whose region meets its own,
// so that a wave's pairs share no pixel and may be cut side by side, with
// the bits of cutting every pair in turn.
struct PairToCut {
    int first;
    int second;
    QRect region;
    int wave;
};

std::vector<PairToCut> pairsInWaves(const std::vector<PlacedPhoto> &photos, const std::vector<int> &order,
                                    const QRect &canvas)
{
    std::vector<PairToCut> pairs;
    for (std::size_t i = 0; i < order.size(); ++i) {
        for (std::size_t j = i + 1; j < order.size(); ++j) {
            PairToCut pair{order[i], order[j], QRect(), 0};
            pair.region = TavoStitchingSeams::pairRegion(canvas, photos[std::size_t(pair.first)].rect,
                                                         photos[std::size_t(pair.second)].rect);
            if (pair.region.isEmpty()) {
                continue;
            }
            for (const PairToCut &earlier : pairs) {
                if (earlier.region.intersects(pair.region)) {
                    pair.wave = std::max(pair.wave, earlier.wave + 1);
                }
            }
            pairs.push_back(pair);
        }
    }
    return pairs;
}

// Cuts every overlapping pair, wave by wave, the pairs of a wave side by
// side (workteam::sideBySide). Each pair's max-flow runs on one thread and
// its other steps are short calls on the team, which the pairs share: the
// four pairs of the benchmark's five views took about 65 of the finder's
// 85 ms one after another, 35 side by side. False when memory runs out.
bool cutPairs(const std::vector<PlacedPhoto> &photos, const std::vector<int> &order,
              const TavoStitchingSeams::LabelRows &labels)
{
    const std::vector<PairToCut> pairs = pairsInWaves(photos, order, labels.rect);
    // Kept from one wave to the next, one a pair side by side.
    std::vector<TavoStitchingSeams::PairScratch> scratch;
    const bool alone = workteam::size() == 1;
    for (int wave = 0;; ++wave) {
        std::vector<const PairToCut *> lanes;
        for (const PairToCut &pair : pairs) {
            if (pair.wave == wave) {
                lanes.push_back(&pair);
            }
        }
        if (lanes.empty()) {
            return true;
        }
        scratch.resize(std::max(scratch.size(), alone ? 1 : lanes.size()));
        const bool cut = workteam::sideBySide(int(lanes.size()), [&](int lane) {
            const PairToCut &pair = *lanes[std::size_t(lane)];
            return TavoStitchingSeams::cutPair(labels, photos[std::size_t(pair.first)], uchar(pair.first),
                                               photos[std::size_t(pair.second)], uchar(pair.second),
                                               scratch[alone ? 0 : std::size_t(lane)]);
        });
        if (!cut) {
            return false;
        }
    }
}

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
    const TavoStitchingSeams::LabelRows rows{labels.bits(), labels.bytesPerLine(), labels.rect()};
    return cutPairs(photos, order, rows) ? labels : QImage();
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
