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
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <set>
#include <vector>

namespace {

using TavoStitchingSeams::PlacedPhoto;

// A pair of photos to cut, the lower rank first, and the earlier pairs (in
// rank order) whose regions meet its own: it is cut after all of them, so
// that pairs cut side by side share no pixel, with the bits of cutting every
// pair in turn.
struct PairToCut {
    int first;
    int second;
    QRect region;
    std::vector<int> after;
};

std::vector<PairToCut> pairsToCut(const std::vector<PlacedPhoto> &photos, const std::vector<int> &order,
                                  const QRect &canvas)
{
    std::vector<PairToCut> pairs;
    for (std::size_t i = 0; i < order.size(); ++i) {
        for (std::size_t j = i + 1; j < order.size(); ++j) {
            PairToCut pair{order[i], order[j], QRect(), {}};
            pair.region = TavoStitchingSeams::pairRegion(canvas, photos[std::size_t(pair.first)].rect,
                                                         photos[std::size_t(pair.second)].rect);
            if (pair.region.isEmpty()) {
                continue;
            }
            for (std::size_t earlier = 0; earlier < pairs.size(); ++earlier) {
                if (pairs[earlier].region.intersects(pair.region)) {
                    pair.after.push_back(int(earlier));
                }
            }
            pairs.push_back(std::move(pair));
        }
    }
    return pairs;
}

// Cuts every overlapping pair, side by side (workteam::sideBySide): each lane
// takes the first pair whose earlier pairs are all cut. Each pair's max-flow
// runs on one thread and its other steps are short calls on the team, which
// the pairs share. Cut in waves, each waiting for the slowest pair of the
// wave before, the 11 pairs of a cylinder of seven 1200 x 900 views took
// 27-29 ms; a pair waiting only for those it meets, 23-24. False when memory
// runs out.
bool cutPairs(const std::vector<PlacedPhoto> &photos, const std::vector<int> &order,
              const TavoStitchingSeams::LabelRows &labels)
{
    const std::vector<PairToCut> pairs = pairsToCut(photos, order, labels.rect);
    if (pairs.empty()) {
        return true;
    }
    std::vector<std::vector<int>> unblocks(pairs.size());
    std::vector<std::size_t> waiting(pairs.size());
    std::set<int> ready;
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        waiting[k] = pairs[k].after.size();
        for (const int earlier : pairs[k].after) {
            unblocks[std::size_t(earlier)].push_back(int(k));
        }
        if (waiting[k] == 0) {
            ready.insert(int(k));
        }
    }
    std::size_t left = pairs.size();
    bool failed = false;
    std::mutex mutex;
    std::condition_variable changed;
    const int lanes = workteam::size() == 1 ? 1 : std::min(int(pairs.size()), std::max(1, workteam::size() / 2));
    std::vector<TavoStitchingSeams::PairScratch> scratch(static_cast<std::size_t>(lanes));
    return workteam::sideBySide(lanes, [&](int lane) {
        for (;;) {
            int k = -1;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return failed || left == 0 || !ready.empty(); });
                if (failed || left == 0) {
                    return !failed;
                }
                k = *ready.begin();
                ready.erase(ready.begin());
            }
            const PairToCut &pair = pairs[std::size_t(k)];
            bool cut = false;
            try {
                cut = TavoStitchingSeams::cutPair(labels, photos[std::size_t(pair.first)], uchar(pair.first),
                                                  photos[std::size_t(pair.second)], uchar(pair.second),
                                                  scratch[std::size_t(lane)]);
            } catch (const std::bad_alloc &) {
                cut = false;
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                failed = failed || !cut;
                --left;
                for (const int later : unblocks[std::size_t(k)]) {
                    if (--waiting[std::size_t(later)] == 0) {
                        ready.insert(later);
                    }
                }
            }
            changed.notify_all();
        }
    });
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
