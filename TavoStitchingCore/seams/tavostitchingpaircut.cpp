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
    std::vector<std::uint8_t> pixelClass;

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
        const int cx = rect.left();
        const int cy = rect.top();
        const QRgb ap = first.at(cx + px, cy + py);
        const QRgb bp = second.at(cx + px, cy + py);
        const QRgb aq = first.at(cx + qx, cy + qy);
        const QRgb bq = second.at(cx + qx, cy + qy);
        const int difference = colourDistance(ap, bp) + colourDistance(aq, bq);
        const int gradient = colourStep(ap, aq) + colourStep(bp, bq);
        return 1 + 16 * difference / (gradient + 16);
    }
};

constexpr int dx[4] = {1, -1, 0, 0};
constexpr int dy[4] = {0, 0, 1, -1};

// The cut on cells of scale x scale pixels: a cell is a node when it holds
// a pixel of the graph (within band, when there is one), the arc between two
// cells sums the pixel arcs that cross from one to the other, and a cell is
// tied to a photo when one of its pixels is next to a pixel only that photo
// covers. A pixel arc into a cell that is no node ties the cell to that
// pixel's side by the arc's cost. A cut of cells thus costs what its blocky
// seam costs at full resolution. Writes the sides of the nodes' pixels into
// side (1 the first photo's, 2 the second's); tied tells whether any cell
// was tied to a photo.
void cutCells(const PairRegion &region, int scale, const std::vector<std::uint8_t> *band, const QRect &within,
              std::vector<std::uint8_t> &side, bool &tied)
{
    const int width = region.width();
    const int height = region.height();
    // The cells that meet within, which holds every pixel of the band.
    const int firstCellX = within.left() / scale;
    const int firstCellY = within.top() / scale;
    const int cellsWide = within.right() / scale - firstCellX + 1;
    const int cellsHigh = within.bottom() / scale - firstCellY + 1;
    const int firstX = firstCellX * scale;
    const int endX = std::min(width, (firstCellX + cellsWide) * scale);
    const auto cellOf = [&](int x, int y) {
        return std::size_t(y / scale - firstCellY) * std::size_t(cellsWide) + std::size_t(x / scale - firstCellX);
    };
    const auto inCells = [&](int x, int y) {
        return x >= firstX && x < endX && y >= firstCellY * scale && y / scale < firstCellY + cellsHigh;
    };
    const auto inCut = [&](std::size_t i) { return region.pixelClass[i] == inGraph && (!band || (*band)[i]); };
    std::vector<std::int32_t> cellNode(std::size_t(cellsWide) * std::size_t(cellsHigh), -1);
    // A row of cells writes its own cells only.
    const auto forEachCellRow = [&](const auto &rows) {
        TavoStitchingRowChunks::forEachRowChunk(firstCellY, cellsHigh, std::int64_t(endX - firstX) * scale,
                                                [&](int begin, int end, int) {
                                                    for (int cy = begin; cy < end; ++cy) {
                                                        for (int y = cy * scale; y < std::min(height, (cy + 1) * scale); ++y) {
                                                            rows(y);
                                                        }
                                                    }
                                                });
    };
    forEachCellRow([&](int y) {
        for (int x = firstX; x < endX; ++x) {
            if (inCut(region.index(x, y))) {
                cellNode[cellOf(x, y)] = 0;
            }
        }
    });
    int nodes = 0;
    for (std::int32_t &node : cellNode) {
        if (node == 0) {
            node = nodes++;
        }
    }
    std::vector<std::int64_t> right(std::size_t(nodes), 0);
    std::vector<std::int64_t> down(std::size_t(nodes), 0);
    std::vector<std::int64_t> toFirst(std::size_t(nodes), 0);
    std::vector<std::int64_t> toSecond(std::size_t(nodes), 0);
    std::vector<std::uint8_t> tie(std::size_t(nodes), 0);
    forEachCellRow([&](int y) {
        for (int x = firstX; x < endX; ++x) {
            const std::size_t cell = cellOf(x, y);
            const int v = cellNode[cell];
            if (v < 0 || region.classAt(x, y) != inGraph) {
                continue;
            }
            for (int d = 0; d < 4; ++d) {
                const int nx = x + dx[d];
                const int ny = y + dy[d];
                if (nx < 0 || ny < 0 || nx >= width || ny >= height) {
                    continue;
                }
                const std::uint8_t c = region.classAt(nx, ny);
                if (c == fixedFirst || c == fixedSecond) {
                    tie[std::size_t(v)] |= c == fixedFirst ? 1 : 2;
                    continue;
                }
                if (c != inGraph) {
                    continue;
                }
                const std::size_t other = inCells(nx, ny) ? cellOf(nx, ny) : cellNode.size();
                if (other == cell) {
                    continue;
                }
                const int u = other < cellNode.size() ? cellNode[other] : -1;
                if (u < 0) {
                    const std::int32_t cost = region.cost(x, y, nx, ny);
                    (side[region.index(nx, ny)] == 1 ? toFirst : toSecond)[std::size_t(v)] += cost;
                } else if (d == MaxFlow::Right) {
                    right[std::size_t(v)] += region.cost(x, y, nx, ny);
                } else if (d == MaxFlow::Down) {
                    down[std::size_t(v)] += region.cost(x, y, nx, ny);
                }
            }
        }
    });
    tied = std::any_of(tie.begin(), tie.end(), [](std::uint8_t t) { return t != 0; });
    MaxFlow flow(nodes);
    for (int cy = 0; cy < cellsHigh; ++cy) {
        for (int cx = 0; cx < cellsWide; ++cx) {
            const std::size_t cell = std::size_t(cy) * std::size_t(cellsWide) + std::size_t(cx);
            const int v = cellNode[cell];
            if (v < 0) {
                continue;
            }
            const int rightCell = cx + 1 < cellsWide ? cellNode[cell + 1] : -1;
            const int downCell = cy + 1 < cellsHigh ? cellNode[cell + std::size_t(cellsWide)] : -1;
            if (rightCell >= 0 && right[std::size_t(v)] > 0) {
                flow.link(v, MaxFlow::Right, rightCell, std::int32_t(std::min(right[std::size_t(v)], maxArc)));
            }
            if (downCell >= 0 && down[std::size_t(v)] > 0) {
                flow.link(v, MaxFlow::Down, downCell, std::int32_t(std::min(down[std::size_t(v)], maxArc)));
            }
            const std::uint8_t t = tie[std::size_t(v)];
            flow.addTerminals(v, (t & 1 ? hardLink : 0) + toFirst[std::size_t(v)],
                              (t & 2 ? hardLink : 0) + toSecond[std::size_t(v)]);
        }
    }
    flow.solve();
    forEachCellRow([&](int y) {
        for (int x = firstX; x < endX; ++x) {
            const std::size_t i = region.index(x, y);
            const int v = cellNode[cellOf(x, y)];
            if (v >= 0 && region.pixelClass[i] == inGraph) {
                side[i] = flow.sourceSide(v) ? 1 : 2;
            }
        }
    });
}

// For every pixel, whether one of a seam within seams lies within radius
// (Chebyshev): the band in which the next cut may move the seam. side holds
// 1 and 2 for the two photos, 0 for neither; bandRect receives the band's
// bounds.
std::vector<std::uint8_t> bandAroundSeams(const std::vector<std::uint8_t> &side, int width, int height, int radius,
                                          const QRect &seams, QRect &bandRect)
{
    // Only seams within seams count, and the band lies within radius of
    // them.
    bandRect = seams.adjusted(-radius, -radius, radius, radius) & QRect(0, 0, width, height);
    const int left = bandRect.left();
    const int right = bandRect.right() + 1;
    // A pixel of a seam has a 4-neighbour on the other side.
    std::vector<std::uint8_t> seamDistance(side.size(), 255);
    TavoStitchingRowChunks::forEachRowChunk(bandRect.top(), bandRect.height(), bandRect.width(), [&](int begin, int end, int) {
        for (int y = begin; y < end; ++y) {
            const std::uint8_t *row = side.data() + std::size_t(y) * std::size_t(width);
            std::uint8_t *distance = seamDistance.data() + std::size_t(y) * std::size_t(width);
            for (int x = left; x < right; ++x) {
                bool seam = false;
                if (row[x] != 0 && seams.contains(x, y)) {
                    for (int d = 0; d < 4; ++d) {
                        const int nx = x + dx[d];
                        const int ny = y + dy[d];
                        if (nx >= 0 && ny >= 0 && nx < width && ny < height) {
                            const std::uint8_t other = side[std::size_t(ny) * std::size_t(width) + std::size_t(nx)];
                            seam = seam || (other != 0 && other != row[x]);
                        }
                    }
                }
                distance[x] = seam ? 0 : 255;
            }
            // Distance along the row to the nearest seam pixel, up to 255.
            for (int x = left + 1; x < right; ++x) {
                distance[x] = std::uint8_t(std::min<int>(distance[x], distance[x - 1] + 1));
            }
            for (int x = right - 2; x >= left; --x) {
                distance[x] = std::uint8_t(std::min<int>(distance[x], distance[x + 1] + 1));
            }
        }
    });
    // Then along the columns over the pixels that reach one in their row.
    std::vector<std::uint8_t> band(side.size(), 0);
    constexpr int strip = 256;
    workteam::run((bandRect.width() + strip - 1) / strip, workteam::size(), [&](std::int64_t s, int) {
        const int begin = left + int(s) * strip;
        const int end = std::min(right, begin + strip);
        std::vector<int> last(std::size_t(end - begin), -1000000);
        for (int y = bandRect.top(); y <= bandRect.bottom(); ++y) {
            for (int x = begin; x < end; ++x) {
                const std::size_t i = std::size_t(y) * std::size_t(width) + std::size_t(x);
                if (seamDistance[i] <= radius) {
                    last[std::size_t(x - begin)] = y;
                }
                band[i] = y - last[std::size_t(x - begin)] <= radius;
            }
        }
        std::fill(last.begin(), last.end(), 1000000 + height);
        for (int y = bandRect.bottom(); y >= bandRect.top(); --y) {
            for (int x = begin; x < end; ++x) {
                const std::size_t i = std::size_t(y) * std::size_t(width) + std::size_t(x);
                if (seamDistance[i] <= radius) {
                    last[std::size_t(x - begin)] = y;
                }
                band[i] = band[i] || last[std::size_t(x - begin)] - y <= radius;
            }
        }
    });
    return band;
}

} // namespace

bool cutPair(QImage &labels, const PlacedPhoto &first, uchar firstLabel, const PlacedPhoto &second,
             uchar secondLabel)
{
    const QRect overlap = first.rect & second.rect & labels.rect();
    if (overlap.isEmpty()) {
        return true;
    }
    PairRegion region{first, second, overlap.adjusted(-1, -1, 1, 1) & labels.rect(), {}};
    const int width = region.width();
    const int height = region.height();
    region.pixelClass.assign(std::size_t(width) * std::size_t(height), outside);
    TavoStitchingRowChunks::forEachRowChunk(0, height, width, [&](int begin, int end, int) {
        for (int y = begin; y < end; ++y) {
            const int cy = region.rect.top() + y;
            const uchar *label = labels.constScanLine(cy);
            for (int x = 0; x < width; ++x) {
                const int cx = region.rect.left() + x;
                const uchar shown = label[cx];
                if (shown != firstLabel && shown != secondLabel) {
                    continue;
                }
                const bool both = overlap.contains(cx, cy) && first.covers(cx, cy) && second.covers(cx, cy);
                region.pixelClass[region.index(x, y)] = both ? inGraph : shown == firstLabel ? fixedFirst : fixedSecond;
            }
        }
    });

    // The sides so far: the distance labels where the cut decides.
    std::vector<std::uint8_t> side(region.pixelClass.size(), 0);
    TavoStitchingRowChunks::forEachRowChunk(0, height, width, [&](int begin, int end, int) {
        for (int y = begin; y < end; ++y) {
            const uchar *label = labels.constScanLine(region.rect.top() + y) + region.rect.left();
            for (int x = 0; x < width; ++x) {
                const std::size_t i = region.index(x, y);
                const std::uint8_t c = region.pixelClass[i];
                side[i] = c == inGraph ? (label[x] == firstLabel ? 1 : 2) : c == fixedFirst ? 1 : c == fixedSecond ? 2 : 0;
            }
        }
    });
    // The whole overlap on cells of a power of two, then, halving them, in a
    // band around the seam so far that reaches two of the coarser cells
    // either way, down to single pixels. The coarsest cut alone visits the
    // whole overlap; the long paths of its augmentations across it cost the
    // max-flow far more than the short ones of the narrow bands.
    int scale = 1;
    while (qint64((width + scale - 1) / scale) * ((height + scale - 1) / scale) > maxCoarseCells) {
        scale *= 2;
    }
    bool tied = false;
    QRect cut(0, 0, width, height);
    cutCells(region, scale, nullptr, cut, side, tied);
    if (!tied) {
        // Nothing ties the overlap to either photo: no seam needs to cross
        // it, and the distance labels stand.
        return true;
    }
    for (scale /= 2; scale >= 1; scale /= 2) {
        // A cut moves seams only within what it cut and onto its border.
        const std::vector<std::uint8_t> band =
            bandAroundSeams(side, width, height, std::min(250, 4 * scale), cut.adjusted(-1, -1, 1, 1), cut);
        if (cut.isEmpty()) {
            break;
        }
        cutCells(region, scale, &band, cut, side, tied);
    }

    // Taken once: a detaching scanLine() from the team's threads would race.
    uchar *const bits = labels.bits();
    const qsizetype stride = labels.bytesPerLine();
    TavoStitchingRowChunks::forEachRowChunk(0, height, width, [&](int begin, int end, int) {
        for (int y = begin; y < end; ++y) {
            uchar *label = bits + qsizetype(region.rect.top() + y) * stride + region.rect.left();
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
