#include "seams/tavostitchingpaircut.h"

#include "rowchunks.h"
#include "seams/tavostitchingmaxflow.h"
#include "workteam.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace TavoStitchingSeams {

namespace {

// What a pixel of the pair's region is to the cut.
enum PixelClass : std::uint8_t {
    outside = 0,     // shown by neither photo of the pair: no part of the cut
    inGraph = 1,     // covered by both and shown by one: the cut decides
    fixedFirst = 2,  // shown by the first, which the second does not cover
    fixedSecond = 3, // the same the other way round
};

// Beyond any seam's cost: a pixel next to one that only one photo covers
// keeps to that photo.
constexpr std::int64_t hardLink = std::int64_t(1) << 40;
// A coarse arc sums many pixel arcs; kept within the arcs' type.
constexpr std::int64_t maxArc = std::int64_t(1) << 29;
// What finding a cell's neighbours among the nodes costs, in pixels of a
// loop over the image (see TavoStitchingRowChunks).
constexpr std::int64_t nodeSearchCost = 128;

int squared(int value)
{
    return value * value;
}

int colourDistance(QRgb a, QRgb b)
{
    return squared(qRed(a) - qRed(b)) + squared(qGreen(a) - qGreen(b)) + squared(qBlue(a) - qBlue(b));
}

int colourStep(QRgb a, QRgb b)
{
    return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
}

// The pair's view of the canvas: the overlap and a ring of one pixel around
// it (within the canvas), where the cut's neighbours outside the overlap
// lie.
struct PairRegion {
    const PlacedPhoto &first;
    const PlacedPhoto &second;
    QRect rect;
    std::vector<std::uint8_t> &pixelClass;
    // Each photo's rows by region row (null off the photo) and the offset of
    // region column 0 in them: the costs read four pixels each, for every
    // arc of every cut.
    std::vector<const QRgb *> firstRows;
    std::vector<const QRgb *> secondRows;
    int firstColumn = 0;
    int secondColumn = 0;

    void findRows()
    {
        const auto rows = [&](const PlacedPhoto &photo, std::vector<const QRgb *> &out, int &column) {
            out.assign(std::size_t(rect.height()), nullptr);
            for (int y = 0; y < rect.height(); ++y) {
                const int row = rect.top() + y - photo.rect.top();
                if (row >= 0 && row < photo.rect.height()) {
                    out[std::size_t(y)] = reinterpret_cast<const QRgb *>(photo.image.constScanLine(row));
                }
            }
            column = rect.left() - photo.rect.left();
        };
        rows(first, firstRows, firstColumn);
        rows(second, secondRows, secondColumn);
    }

    int width() const { return rect.width(); }
    int height() const { return rect.height(); }
    std::size_t index(int x, int y) const { return std::size_t(y) * std::size_t(rect.width()) + std::size_t(x); }
    std::uint8_t classAt(int x, int y) const { return pixelClass[index(x, y)]; }

    // The cost of a seam between region pixels p and q, both covered by
    // both photos: their colour differences, squared so that a seam
    // prefers many small differences to one large one, over the gradients
    // of both photos across the pair, as in the graph-cut texture papers
    // (a seam along an edge shows less). At least 1, so that among seams
    // through identical content the shortest wins.
    std::int32_t cost(int px, int py, int qx, int qy) const
    {
        const QRgb ap = firstRows[std::size_t(py)][px + firstColumn];
        const QRgb bp = secondRows[std::size_t(py)][px + secondColumn];
        const QRgb aq = firstRows[std::size_t(qy)][qx + firstColumn];
        const QRgb bq = secondRows[std::size_t(qy)][qx + secondColumn];
        const int difference = colourDistance(ap, bp) + colourDistance(aq, bq);
        const int gradient = colourStep(ap, aq) + colourStep(bp, bq);
        return 1 + 16 * difference / (gradient + 16);
    }
};

// What one pair's cuts share: the region, the sides so far, and per pixel
// or cell the scratch of a level, each kept clear between levels.
struct PairCut {
    const PairRegion &region;
    std::vector<std::uint8_t> &side; // 1 the first photo's, 2 the second's, 0 neither
    // Per pixel of the graph: 1 next to a pixel only the first photo covers,
    // 2 next to one only the second covers.
    std::vector<std::uint8_t> &ties;
    // Per cell of the next level while its band is found.
    std::vector<std::uint8_t> &marks;
};

// The cells of scale x scale pixels over the region, row by row.
struct CellGrid {
    int scale;
    int cellsWide;
    int cellsHigh;

    CellGrid(const PairRegion &region, int cellScale)
        : scale(cellScale)
        , cellsWide((region.width() + cellScale - 1) / cellScale)
        , cellsHigh((region.height() + cellScale - 1) / cellScale)
    {
    }
    std::int64_t cells() const { return std::int64_t(cellsWide) * cellsHigh; }
    std::int64_t cellOf(int x, int y) const { return std::int64_t(y / scale) * cellsWide + x / scale; }
    // The cell's pixels: [x0, x1) x [y0, y1).
    QRect pixels(std::int64_t cell, const PairRegion &region) const
    {
        const int x0 = int(cell % cellsWide) * scale;
        const int y0 = int(cell / cellsWide) * scale;
        return QRect(QPoint(x0, y0), QPoint(std::min(region.width(), x0 + scale) - 1,
                                            std::min(region.height(), y0 + scale) - 1));
    }
};

// Runs work(begin, end) over [0, count) in chunks on the team.
template <typename Work>
void forEachChunk(std::int64_t count, std::int64_t itemCost, const Work &work)
{
    TavoStitchingRowChunks::forEachRowChunk(0, count, itemCost, [&](int begin, int end, int) { work(begin, end); });
}

// The cut on cells of the grid: a cell is a node when it holds a pixel of
// the graph (among the listed cells, all of them when cells is null), the arc
// between two cells sums the pixel arcs that cross from one to the other, and
// a cell is tied to a photo when one of its pixels is next to a pixel only
// that photo covers. A pixel arc into a cell that is no node ties the cell to
// that pixel's side by the arc's cost. A cut of cells thus costs what its
// blocky seam costs at full resolution, and only the pixels on the cells'
// borders are read for the arcs. Writes the sides of the nodes' pixels into
// side and returns the nodes' cells in order; tied tells whether any cell
// was tied to a photo.
std::vector<std::int64_t> cutCells(PairCut &cut, const CellGrid &grid, const std::vector<std::int64_t> *cells,
                                   bool &tied)
{
    const PairRegion &region = cut.region;
    const int width = region.width();
    const int height = region.height();
    const std::int64_t candidates = cells ? std::int64_t(cells->size()) : grid.cells();
    const auto candidate = [&](std::int64_t k) { return cells ? (*cells)[std::size_t(k)] : k; };
    const std::int64_t cellPixels = std::int64_t(grid.scale) * grid.scale;
    // Which candidates hold a pixel of the graph, and what their pixels are
    // tied to.
    std::vector<std::uint8_t> found(static_cast<std::size_t>(candidates), 0);
    forEachChunk(candidates, cellPixels, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t k = begin; k < end; ++k) {
            const QRect pixels = grid.pixels(candidate(k), region);
            std::uint8_t seen = 0;
            for (int y = pixels.top(); y <= pixels.bottom(); ++y) {
                const std::size_t row = region.index(0, y);
                for (int x = pixels.left(); x <= pixels.right(); ++x) {
                    if (region.pixelClass[row + std::size_t(x)] == inGraph) {
                        seen |= 4 | cut.ties[row + std::size_t(x)];
                    }
                }
            }
            found[std::size_t(k)] = seen;
        }
    });
    // In order, as the candidates are.
    std::vector<std::int64_t> nodes;
    std::vector<std::uint8_t> tie;
    for (std::int64_t k = 0; k < candidates; ++k) {
        if (found[std::size_t(k)] & 4) {
            nodes.push_back(candidate(k));
            tie.push_back(found[std::size_t(k)] & 3);
        }
    }
    found = std::vector<std::uint8_t>();
    const int count = int(nodes.size());
    // The node of a cell, -1 when it is none: found among the nodes rather
    // than kept per cell, which at full resolution took 4 bytes a pixel of
    // the region for each pair cut side by side.
    const auto nodeOf = [&](std::int64_t cell) {
        const auto at = std::lower_bound(nodes.begin(), nodes.end(), cell);
        return at != nodes.end() && *at == cell ? int(at - nodes.begin()) : -1;
    };
    // Each node's neighbours on the right and below.
    std::vector<std::int32_t> rightNode(std::size_t(count), -1);
    std::vector<std::int32_t> downNode(std::size_t(count), -1);
    std::vector<std::int64_t> right(std::size_t(count), 0);
    std::vector<std::int64_t> down(std::size_t(count), 0);
    std::vector<std::int64_t> toFirst(std::size_t(count), 0);
    std::vector<std::int64_t> toSecond(std::size_t(count), 0);
    // The pixel arcs across each node's borders: into a node on the right or
    // below they add to the arc to it (one on the left or above counts them
    // itself), into a pixel of a cell that is no node they tie the node to
    // that pixel's side. A node's four searches among the nodes cost about
    // 200 ns whatever the scale: counted as the 4 * scale pixels of its
    // borders alone, the fine levels' thousands of nodes ran on one thread,
    // 0.3 to 1.6 ms a level of a 700 x 880 overlap.
    forEachChunk(count, 4 * grid.scale + nodeSearchCost, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t v = begin; v < end; ++v) {
            const std::int64_t cell = nodes[std::size_t(v)];
            const int cx = int(cell % grid.cellsWide);
            const int cy = int(cell / grid.cellsWide);
            rightNode[std::size_t(v)] = cx + 1 < grid.cellsWide ? nodeOf(cell + 1) : -1;
            downNode[std::size_t(v)] = cy + 1 < grid.cellsHigh ? nodeOf(cell + grid.cellsWide) : -1;
            const bool leftIsNode = cx > 0 && nodeOf(cell - 1) >= 0;
            const bool upIsNode = cy > 0 && nodeOf(cell - grid.cellsWide) >= 0;
            const QRect pixels = grid.pixels(cell, region);
            // q lies in the neighbouring cell on that side, a node or not.
            const auto across = [&](int px, int py, int qx, int qy, bool node, std::int64_t *toNode) {
                if (qx < 0 || qy < 0 || qx >= width || qy >= height || region.classAt(px, py) != inGraph
                    || region.classAt(qx, qy) != inGraph) {
                    return;
                }
                if (node && !toNode) {
                    return;
                }
                const std::int32_t cost = region.cost(px, py, qx, qy);
                std::int64_t &sum = node ? *toNode : (cut.side[region.index(qx, qy)] == 1 ? toFirst : toSecond)[std::size_t(v)];
                sum += cost;
            };
            const bool rightIsNode = rightNode[std::size_t(v)] >= 0;
            const bool downIsNode = downNode[std::size_t(v)] >= 0;
            for (int y = pixels.top(); y <= pixels.bottom(); ++y) {
                across(pixels.right(), y, pixels.right() + 1, y, rightIsNode, &right[std::size_t(v)]);
                across(pixels.left(), y, pixels.left() - 1, y, leftIsNode, nullptr);
            }
            for (int x = pixels.left(); x <= pixels.right(); ++x) {
                across(x, pixels.bottom(), x, pixels.bottom() + 1, downIsNode, &down[std::size_t(v)]);
                across(x, pixels.top(), x, pixels.top() - 1, upIsNode, nullptr);
            }
        }
    });
    tied = std::any_of(tie.begin(), tie.end(), [](std::uint8_t t) { return t != 0; });
    MaxFlow flow(count);
    for (int v = 0; v < count; ++v) {
        const std::size_t n = std::size_t(v);
        if (rightNode[n] >= 0 && right[n] > 0) {
            flow.link(v, MaxFlow::Right, rightNode[n], std::int32_t(std::min(right[n], maxArc)));
        }
        if (downNode[n] >= 0 && down[n] > 0) {
            flow.link(v, MaxFlow::Down, downNode[n], std::int32_t(std::min(down[n], maxArc)));
        }
        const std::uint8_t t = tie[std::size_t(v)];
        flow.addTerminals(v, (t & 1 ? hardLink : 0) + toFirst[std::size_t(v)],
                          (t & 2 ? hardLink : 0) + toSecond[std::size_t(v)]);
    }
    flow.solve();
    forEachChunk(count, grid.scale * grid.scale, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t v = begin; v < end; ++v) {
            const QRect pixels = grid.pixels(nodes[std::size_t(v)], region);
            const std::uint8_t to = flow.sourceSide(int(v)) ? 1 : 2;
            for (int y = pixels.top(); y <= pixels.bottom(); ++y) {
                for (int x = pixels.left(); x <= pixels.right(); ++x) {
                    const std::size_t i = region.index(x, y);
                    if (region.pixelClass[i] == inGraph) {
                        cut.side[i] = to;
                    }
                }
            }
        }
    });
    return nodes;
}

// The cells of the finer grid that the next cut may move: those within
// two of them (Chebyshev) of a cell holding a pixel of a seam, a pixel of
// either side next to one of the other. The seams lie in the nodes just cut
// (cells of the coarser grid) and on their borders. In order.
std::vector<std::int64_t> bandAroundSeams(PairCut &cut, const CellGrid &coarser, const std::vector<std::int64_t> &nodes,
                                          const CellGrid &finer)
{
    constexpr int radius = 2;
    const PairRegion &region = cut.region;
    const int width = region.width();
    const int height = region.height();
    std::vector<std::vector<std::int64_t>> found(static_cast<std::size_t>(workteam::size()));
    TavoStitchingRowChunks::forEachRowChunk(
        0, std::int64_t(nodes.size()), std::int64_t(coarser.scale) * coarser.scale, [&](int begin, int end, int worker) {
            std::vector<std::int64_t> &seams = found[std::size_t(worker)];
            for (int k = begin; k < end; ++k) {
                const QRect pixels = coarser.pixels(nodes[std::size_t(k)], region);
                // Each pixel against its right and lower neighbours, those on
                // the cell's left and upper borders against the outside too.
                for (int y = pixels.top(); y <= pixels.bottom(); ++y) {
                    const std::uint8_t *row = cut.side.data() + region.index(0, y);
                    const std::uint8_t *below = y + 1 < height ? row + width : nullptr;
                    const std::uint8_t *above = y == pixels.top() && y > 0 ? row - width : nullptr;
                    const int last = std::min(pixels.right(), width - 2);
                    const auto against = [&](std::uint8_t here, std::uint8_t there, int x, int qx, int qy) {
                        if (there != 0 && there != here) {
                            seams.push_back(finer.cellOf(x, y));
                            seams.push_back(finer.cellOf(qx, qy));
                        }
                    };
                    for (int x = pixels.left(); x <= pixels.right(); ++x) {
                        const std::uint8_t here = row[x];
                        if (here == 0) {
                            continue;
                        }
                        if (x <= last) {
                            against(here, row[x + 1], x, x + 1, y);
                        }
                        if (below) {
                            against(here, below[x], x, x, y + 1);
                        }
                        if (x == pixels.left() && x > 0) {
                            against(here, row[x - 1], x, x - 1, y);
                        }
                        if (above) {
                            against(here, above[x], x, x, y - 1);
                        }
                    }
                }
            }
        });
    // Widened across, then down, each cell listed once.
    std::vector<std::int64_t> across;
    for (const std::vector<std::int64_t> &seams : found) {
        for (const std::int64_t cell : seams) {
            const int cx = int(cell % finer.cellsWide);
            for (int x = std::max(0, cx - radius); x <= std::min(finer.cellsWide - 1, cx + radius); ++x) {
                const std::int64_t c = cell - cx + x;
                if (!(cut.marks[std::size_t(c)] & 1)) {
                    cut.marks[std::size_t(c)] |= 1;
                    across.push_back(c);
                }
            }
        }
    }
    std::vector<std::int64_t> band;
    for (const std::int64_t cell : across) {
        const int cy = int(cell / finer.cellsWide);
        for (int y = std::max(0, cy - radius); y <= std::min(finer.cellsHigh - 1, cy + radius); ++y) {
            const std::int64_t c = cell + std::int64_t(y - cy) * finer.cellsWide;
            if (!(cut.marks[std::size_t(c)] & 2)) {
                cut.marks[std::size_t(c)] |= 2;
                band.push_back(c);
            }
        }
    }
    for (const std::int64_t cell : band) {
        cut.marks[std::size_t(cell)] = 0;
    }
    for (const std::int64_t cell : across) {
        cut.marks[std::size_t(cell)] = 0;
    }
    std::sort(band.begin(), band.end());
    return band;
}

} // namespace

QRect pairRegion(const QRect &canvas, const QRect &first, const QRect &second)
{
    const QRect overlap = first & second & canvas;
    return overlap.isEmpty() ? QRect() : overlap.adjusted(-1, -1, 1, 1) & canvas;
}

bool cutPair(const LabelRows &labels, const PlacedPhoto &first, uchar firstLabel, const PlacedPhoto &second,
             uchar secondLabel, PairScratch &scratch)
{
    const QRect overlap = first.rect & second.rect & labels.rect;
    if (overlap.isEmpty()) {
        return true;
    }
    PairRegion region{first, second, pairRegion(labels.rect, first.rect, second.rect), scratch.pixelClass, {}, {}};
    region.findRows();
    const int width = region.width();
    const int height = region.height();
    const std::size_t pixels = std::size_t(width) * std::size_t(height);
    // Written whole below, or only where they are read: no need to clear.
    region.pixelClass.resize(pixels);
    scratch.ties.resize(pixels);
    // The sides so far: the distance labels where the cut decides.
    std::vector<std::uint8_t> &side = scratch.side;
    side.resize(pixels);
    // Clear from the last pair on, as every level leaves them.
    scratch.marks.resize(pixels, 0);
    // A photo's row of canvas row y, indexed by canvas column; null off it.
    const auto rowOf = [](const PlacedPhoto &photo, int y) {
        return y < photo.rect.top() || y > photo.rect.bottom()
            ? nullptr
            : reinterpret_cast<const QRgb *>(photo.image.constScanLine(y - photo.rect.top())) - photo.rect.left();
    };
    TavoStitchingRowChunks::forEachRowChunk(0, height, width, [&](int begin, int end, int) {
        for (int y = begin; y < end; ++y) {
            const int cy = region.rect.top() + y;
            const uchar *label = labels.row(cy) + region.rect.left();
            const QRgb *a = rowOf(first, cy);
            const QRgb *b = rowOf(second, cy);
            const bool inOverlap = cy >= overlap.top() && cy <= overlap.bottom();
            std::uint8_t *classes = region.pixelClass.data() + region.index(0, y);
            std::uint8_t *sides = side.data() + region.index(0, y);
            for (int x = 0; x < width; ++x) {
                const uchar shown = label[x];
                if (shown != firstLabel && shown != secondLabel) {
                    classes[x] = outside;
                    sides[x] = 0;
                    continue;
                }
                const int cx = region.rect.left() + x;
                const bool both = inOverlap && cx >= overlap.left() && cx <= overlap.right() && qAlpha(a[cx]) == 255
                    && qAlpha(b[cx]) == 255;
                classes[x] = both ? inGraph : shown == firstLabel ? fixedFirst : fixedSecond;
                sides[x] = shown == firstLabel ? 1 : 2;
            }
        }
    });
    // Next to a pixel that only one photo covers, a pixel of the graph keeps
    // to that photo.
    PairCut cut{region, side, scratch.ties, scratch.marks};
    TavoStitchingRowChunks::forEachRowChunk(0, height, width, [&](int begin, int end, int) {
        const auto fixedSide = [](std::uint8_t c) { return c == fixedFirst ? 1 : c == fixedSecond ? 2 : 0; };
        for (int y = begin; y < end; ++y) {
            const std::uint8_t *classes = region.pixelClass.data() + region.index(0, y);
            const std::uint8_t *above = y > 0 ? classes - width : nullptr;
            const std::uint8_t *below = y + 1 < height ? classes + width : nullptr;
            std::uint8_t *ties = cut.ties.data() + region.index(0, y);
            for (int x = 0; x < width; ++x) {
                if (classes[x] != inGraph) {
                    continue;
                }
                ties[x] = std::uint8_t((x > 0 ? fixedSide(classes[x - 1]) : 0) | (x + 1 < width ? fixedSide(classes[x + 1]) : 0)
                                       | (above ? fixedSide(above[x]) : 0) | (below ? fixedSide(below[x]) : 0));
            }
        }
    });
    // The whole overlap on cells of a power of two, then, halving them, in a
    // band of one of the coarser cells either way around the seam so far,
    // down to single pixels. The coarsest cut alone visits the whole
    // overlap; the long paths of its augmentations across it cost the
    // max-flow far more than the short ones of the narrow bands.
    int scale = 1;
    while (qint64((width + scale - 1) / scale) * ((height + scale - 1) / scale) > maxCoarseCells) {
        scale *= 2;
    }
    bool tied = false;
    CellGrid grid(region, scale);
    std::vector<std::int64_t> nodes = cutCells(cut, grid, nullptr, tied);
    if (!tied) {
        // Nothing ties the overlap to either photo: no seam needs to cross
        // it, and the distance labels stand.
        return true;
    }
    while (grid.scale > 1) {
        const CellGrid finer(region, grid.scale / 2);
        const std::vector<std::int64_t> band = bandAroundSeams(cut, grid, nodes, finer);
        if (band.empty()) {
            break;
        }
        nodes = cutCells(cut, finer, &band, tied);
        grid = finer;
    }

    TavoStitchingRowChunks::forEachRowChunk(0, height, width, [&](int begin, int end, int) {
        for (int y = begin; y < end; ++y) {
            uchar *label = labels.row(region.rect.top() + y) + region.rect.left();
            for (int x = 0; x < width; ++x) {
                const std::size_t i = region.index(x, y);
                if (region.pixelClass[i] == inGraph) {
                    label[x] = side[i] == 1 ? firstLabel : secondLabel;
                }
            }
        }
    });
    return true;
}

} // namespace TavoStitchingSeams
