/*
 * Assigns each canvas pixel the index of the photo that lies deepest inside its own opaque area
 * there, writing the result into an 8-bit label image. distanceLabels works per pixel: a column
 * pass and a row pass give each photo's distance to its nearest pixel that is not opaque, and a
 * running maximum over the photos picks the label. distanceLabelsOnCells runs the same two passes
 * on 8 x 8 pixel cells and goes down to pixels only in cells that some photo fills partly. In
 * both, photos are taken one after another in rank order while rows run in parallel, because the
 * running maximum is shared between photos and ties depend on that order.
 */
#include "seams/tavostitchingdistancelabels.h"

#include "rowchunks.h"
#include "seams/tavostitchingphotoorder.h"
#include "workteam.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace TavoStitchingSeams {

namespace {

// Distances are kept in eighths of a pixel: 16 bits then reach 8191 pixels
// from an edge, and pixels closer than that never tie by rounding with a
// photo whose edge is more than an eighth of a pixel nearer or farther.
constexpr double distanceSteps = 8.0;
// A task owns 256 columns and walks them row by row, so memory is read along the rows although the
// recurrence runs down the columns. A width of 600 gives 3 tasks, the last covering columns 512 to
// 599.
constexpr int columnStrip = 256;

// For each opaque pixel of image, the distance in its column to the nearest
// pixel that is not opaque (rows -1 and height count as such); 0 elsewhere.
void columnDistances(const QImage &image, std::vector<std::uint16_t> &column)
{
    const int width = image.width();
    const int height = image.height();
    const std::int64_t strips = (width + columnStrip - 1) / columnStrip;
    // Each strip reads and writes only its own columns of the shared buffer, so the strips need no
    // locking and may finish in any order.
    workteam::run(strips, workteam::size(), [&](std::int64_t strip, int) {
        const int begin = int(strip) * columnStrip;
        const int end = std::min(width, begin + columnStrip);
        for (int y = 0; y < height; ++y) {
            const auto *row = reinterpret_cast<const QRgb *>(image.constScanLine(y));
            std::uint16_t *out = column.data() + std::size_t(y) * std::size_t(width);
            const std::uint16_t *above = y > 0 ? out - width : nullptr;
            for (int x = begin; x < end; ++x) {
                const int before = above ? above[x] : 0;
                // Downward pass: the count of opaque pixels since the last one that was not,
                // starting from 0 above row 0. It stops at 65535 instead of wrapping to 0, which
                // would read as not opaque.
                out[x] = qAlpha(row[x]) == 255 ? std::uint16_t(std::min(before + 1, 65535)) : 0;
            }
        }
        // Upward pass, which needs the finished downward counts. Five opaque rows hold 1 2 3 4 5
        // after the first pass and 1 2 3 2 1 after this one. A pixel that is not opaque stays 0,
        // as the minimum cannot raise it.
        for (int y = height - 1; y >= 0; --y) {
            std::uint16_t *out = column.data() + std::size_t(y) * std::size_t(width);
            const std::uint16_t *below = y + 1 < height ? out + width : nullptr;
            for (int x = begin; x < end; ++x) {
                const int after = below ? below[x] : 0;
                out[x] = std::min<std::uint16_t>(out[x], std::uint16_t(std::min(after + 1, 65535)));
            }
        }
    });
}

// The squared Euclidean distances of one row from the column distances, as
// the lower envelope of parabolas (Felzenszwalb and Huttenlocher); the
// columns -1 and width count as not opaque. Exact in double precision.
struct RowScratch {
    // Squared column distances, shifted by one so that entry 0 is column -1 and the last entry is
    // column width.
    std::vector<double> f;
    // Positions of the parabolas on the envelope, from left to right.
    std::vector<int> v;
    // Parabola v[k] is the lowest between z[k] and z[k + 1], hence one entry more than the other
    // two arrays.
    std::vector<double> z;
};

// Fills out with width distances in eighths of a pixel. An opaque pixel gets at least 8, since its
// nearest other pixel is at least one pixel away, and one that is not opaque gets exactly 0; the
// callers use 0 to mean not opaque. The scratch is resized here and carries nothing between calls,
// but two threads must not share one.
void rowDistances(const std::uint16_t *column, int width, RowScratch &scratch, std::uint16_t *out)
{
    const int n = width + 2;
    scratch.f.resize(std::size_t(n));
    scratch.v.resize(std::size_t(n));
    scratch.z.resize(std::size_t(n) + 1);
    double *f = scratch.f.data();
    int *v = scratch.v.data();
    double *z = scratch.z.data();
    f[0] = 0;
    f[n - 1] = 0;
    for (int x = 0; x < width; ++x) {
        f[x + 1] = double(column[x]) * double(column[x]);
    }
    int k = 0;
    v[0] = 0;
    z[0] = -std::numeric_limits<double>::infinity();
    z[1] = std::numeric_limits<double>::infinity();
    // The position where the parabolas rooted at q and p cross; q must be greater than p, or the
    // division fails or the sides swap. With f[2] = 0 and f[0] = 0 it gives 4 / 4 = 1, halfway.
    const auto meet = [&](int q, int p) {
        return ((f[q] + double(q) * q) - (f[p] + double(p) * p)) / (2.0 * (q - p));
    };
    for (int q = 1; q < n; ++q) {
        double s = meet(q, v[k]);
        // z[0] is minus infinity: k never passes below 0.
        while (s <= z[k]) {
            // The newcomer undercuts parabola k from the very point where k would begin, so k is
            // nowhere needed. For a single opaque pixel f is 0 1 0: q = 1 enters at 1, q = 2 meets
            // it at 1 as well, so it is dropped and q = 2 meets v[0] at 1 instead.
            --k;
            s = meet(q, v[k]);
        }
        ++k;
        v[k] = q;
        z[k] = s;
        z[k + 1] = std::numeric_limits<double>::infinity();
    }
    // The positions rise, so k only moves forward and the whole scan stays linear in the width.
    k = 0;
    for (int q = 1; q <= width; ++q) {
        while (z[k + 1] < q) {
            ++k;
        }
        const double squared = double(q - v[k]) * (q - v[k]) + f[v[k]];
        // Rounded down and capped at 65535. A nearest pixel 3 rows and 4 columns away gives a
        // squared distance of 25, stored as 40; a diagonal neighbour gives 1.41 x 8, stored as 11.
        out[q - 1] = std::uint16_t(std::min(65535.0, std::floor(std::sqrt(squared) * distanceSteps)));
    }
}

// The cells of the coarse labels: eight pixels a side, canvas pixel (0, 0)
// at a cell's corner.
constexpr int labelCell = 8;

int cellOf(int pixel)
{
    // Rounds towards minus infinity, as photos may start left of or above the canvas. Pixels -1
    // and -8 fall in cell -1 and pixel -9 in cell -2; plain division would put -1 in cell 0 and
    // make that cell 15 pixels wide.
    return pixel >= 0 ? pixel / labelCell : -((labelCell - 1 - pixel) / labelCell);
}

// What a photo's pixels in a cell are: all opaque, some showing, none.
enum CellClass : std::uint8_t { emptyCell = 0, partCell = 1, fullCell = 2 };

// A photo on the cells: the cells its rectangle meets, what each holds, and
// for each full cell the distance to the nearest cell that is not, in
// eighths of a cell.
struct PhotoCells {
    QRect cells; // in cell coordinates
    std::vector<std::uint8_t> cellClass;
    // Since a cell is 8 pixels wide, one unit here is one pixel of length. Cells that are not full
    // hold 0 and full ones at least 8.
    std::vector<std::uint16_t> distance;

    // The cell must lie within cells; nothing is checked here.
    std::size_t index(int cx, int cy) const
    {
        return std::size_t(cy - cells.top()) * std::size_t(cells.width()) + std::size_t(cx - cells.left());
    }
};

// Counts opaque and showing pixels per cell, then treats the full cells as opaque pixels of a
// small image, so that columnDistances and rowDistances serve for cells unchanged. The scratch
// needs one entry per worker.
PhotoCells photoCells(const PlacedPhoto &photo, std::vector<RowScratch> &scratch)
{
    PhotoCells result;
    const QRect &rect = photo.rect;
    result.cells = QRect(QPoint(cellOf(rect.left()), cellOf(rect.top())), QPoint(cellOf(rect.right()), cellOf(rect.bottom())));
    const int cellsWide = result.cells.width();
    const int cellsHigh = result.cells.height();
    result.cellClass.assign(std::size_t(cellsWide) * std::size_t(cellsHigh), emptyCell);
    // Whole cells inside the rectangle, every pixel opaque, are full.
    QImage full(cellsWide, cellsHigh, QImage::Format_ARGB32);
    full.fill(0);
    // Taken once before the parallel part, because bits() may detach the image; the workers then
    // write separate rows through this pointer.
    uchar *const fullBits = full.bits();
    TavoStitchingRowChunks::forEachRowChunk(0, cellsHigh, std::int64_t(rect.width()) * labelCell, [&](int begin, int end, int) {
        std::vector<int> opaque(static_cast<std::size_t>(cellsWide));
        std::vector<int> showing(static_cast<std::size_t>(cellsWide));
        for (int cy = begin; cy < end; ++cy) {
            std::fill(opaque.begin(), opaque.end(), 0);
            std::fill(showing.begin(), showing.end(), 0);
            // Clipped to the photo, so a cell on its border counts fewer than 64 pixels and cannot
            // be full. A photo whose top is 5 adds only rows 5 to 7 to cell row 0, at most 24
            // pixels.
            const int top = std::max(rect.top(), (result.cells.top() + cy) * labelCell);
            const int bottom = std::min(rect.bottom(), (result.cells.top() + cy + 1) * labelCell - 1);
            const int firstColumn = result.cells.left() * labelCell;
            for (int y = top; y <= bottom; ++y) {
                // Shifted left by the photo's left edge so that canvas x indexes the row directly;
                // only x inside the rectangle may be used.
                const QRgb *row = reinterpret_cast<const QRgb *>(photo.image.constScanLine(y - rect.top())) - rect.left();
                // Cell by cell, the counts kept in registers.
                for (int cx = 0; cx < cellsWide; ++cx) {
                    const int left = std::max(rect.left(), firstColumn + cx * labelCell);
                    const int right = std::min(rect.right() + 1, firstColumn + (cx + 1) * labelCell);
                    int opaqueHere = 0;
                    int showingHere = 0;
                    for (int x = left; x < right; ++x) {
                        const int alpha = qAlpha(row[x]);
                        opaqueHere += alpha == 255;
                        showingHere += alpha != 0;
                    }
                    opaque[std::size_t(cx)] += opaqueHere;
                    showing[std::size_t(cx)] += showingHere;
                }
            }
            auto *fullRow = reinterpret_cast<QRgb *>(fullBits + qsizetype(cy) * full.bytesPerLine());
            for (int cx = 0; cx < cellsWide; ++cx) {
                const std::uint8_t c = opaque[std::size_t(cx)] == labelCell * labelCell ? fullCell
                    : showing[std::size_t(cx)] > 0                                    ? partCell
                                                                                      : emptyCell;
                result.cellClass[std::size_t(cy) * std::size_t(cellsWide) + std::size_t(cx)] = c;
                fullRow[cx] = c == fullCell ? 0xff000000u : 0u;
            }
        }
    });
    std::vector<std::uint16_t> column(result.cellClass.size());
    columnDistances(full, column);
    result.distance.resize(result.cellClass.size());
    TavoStitchingRowChunks::forEachRowChunk(0, cellsHigh, cellsWide, [&](int begin, int end, int worker) {
        for (int cy = begin; cy < end; ++cy) {
            const std::size_t row = std::size_t(cy) * std::size_t(cellsWide);
            rowDistances(column.data() + row, cellsWide, scratch[std::size_t(worker)], result.distance.data() + row);
        }
    });
    return result;
}

} // namespace

// Coarser than distanceLabels, as all pixels of a full cell share one distance. Labels are photo
// indices stored in a uchar, so every index must fit in one and differ from noLabel. The label
// image need not be cleared first: the cells cover the canvas and each pixel is written.
bool distanceLabelsOnCells(const std::vector<PlacedPhoto> &photos, const std::vector<int> &rank, QImage &labels)
{
    const QRect canvasCells(QPoint(0, 0), QPoint(cellOf(labels.width() - 1), cellOf(labels.height() - 1)));
    const int canvasWide = canvasCells.width();
    const std::size_t canvasCellCount = std::size_t(canvasWide) * std::size_t(canvasCells.height());
    const std::vector<int> order = inRankOrder(rank);
    std::vector<RowScratch> scratch(static_cast<std::size_t>(workteam::size()));
    std::vector<PhotoCells> cells(photos.size());
    // Per canvas cell: the farthest full photo's distance and index, and
    // whether some photo shows only part of the cell.
    std::vector<std::uint16_t> farthest(canvasCellCount, 0);
    std::vector<uchar> chosen(canvasCellCount, noLabel);
    std::vector<std::uint8_t> mixed(canvasCellCount, 0);
    // In rank order with strict comparisons: a tie keeps the lower rank.
    for (const int k : order) {
        PhotoCells &photo = cells[std::size_t(k)];
        photo = photoCells(photos[std::size_t(k)], scratch);
        // Cells outside the canvas still counted for the distances, so the canvas border does not
        // act as an edge of the photo.
        const QRect on = photo.cells & canvasCells;
        TavoStitchingRowChunks::forEachRowChunk(on.top(), on.height(), on.width(), [&](int begin, int end, int) {
            for (int cy = begin; cy < end; ++cy) {
                for (int cx = on.left(); cx <= on.right(); ++cx) {
                    const std::size_t mine = photo.index(cx, cy);
                    const std::size_t canvas = std::size_t(cy) * std::size_t(canvasWide) + std::size_t(cx);
                    if (photo.cellClass[mine] == partCell) {
                        // One such photo is enough to send the cell to the pixel loop, even if
                        // another photo fills it.
                        mixed[canvas] = 1;
                    } else if (photo.cellClass[mine] == fullCell && photo.distance[mine] > farthest[canvas]) {
                        farthest[canvas] = photo.distance[mine];
                        chosen[canvas] = uchar(k);
                    }
                }
            }
        });
    }
    uchar *const bits = labels.bits();
    const qsizetype stride = labels.bytesPerLine();
    TavoStitchingRowChunks::forEachRowChunk(0, canvasCells.height(), std::int64_t(labels.width()) * labelCell, [&](int begin, int end, int) {
        for (int cy = begin; cy < end; ++cy) {
            const int top = cy * labelCell;
            const int bottom = std::min(labels.height(), top + labelCell);
            for (int cx = 0; cx < canvasWide; ++cx) {
                const std::size_t canvas = std::size_t(cy) * std::size_t(canvasWide) + std::size_t(cx);
                const int left = cx * labelCell;
                const int right = std::min(labels.width(), left + labelCell);
                // Here each photo either fills the cell or shows nothing in it, so one label holds
                // for all its pixels, and it stays noLabel where no photo fills the cell.
                if (!mixed[canvas]) {
                    for (int y = top; y < bottom; ++y) {
                        std::fill(bits + qsizetype(y) * stride + left, bits + qsizetype(y) * stride + right, chosen[canvas]);
                    }
                    continue;
                }
                // Pixel by pixel: of the photos that cover it, the one full
                // cell farthest inside; where none covers it, the most
                // opaque.
                for (int y = top; y < bottom; ++y) {
                    for (int x = left; x < right; ++x) {
                        // Below 0, so that an opaque pixel in a partly filled cell, whose value is
                        // 0, can still win. Full cells score at least 8 and beat it whatever the
                        // order; between two values of 0 the lower rank stays.
                        int best = -1;
                        int mostAlpha = 0;
                        uchar label = noLabel;
                        uchar seen = noLabel;
                        for (const int k : order) {
                            const PhotoCells &photo = cells[std::size_t(k)];
                            const PlacedPhoto &placed = photos[std::size_t(k)];
                            // Also guards the reads below: a pixel inside the rectangle has its
                            // cell inside photo.cells, which index() relies on.
                            if (!placed.rect.contains(x, y)) {
                                continue;
                            }
                            const int alpha = qAlpha(placed.at(x, y));
                            const std::size_t mine = photo.index(cx, cy);
                            const int value = photo.cellClass[mine] == fullCell ? photo.distance[mine] : 0;
                            if (alpha == 255 && value > best) {
                                best = value;
                                label = uchar(k);
                            }
                            if (alpha > mostAlpha) {
                                mostAlpha = alpha;
                                seen = uchar(k);
                            }
                        }
                        bits[qsizetype(y) * stride + x] = label != noLabel ? label : seen;
                    }
                }
            }
        }
    });
    return true;
}

// Every photo's distances are compared at full resolution, then a second pass fills the pixels
// where no photo is opaque. Labels are photo indices in a uchar, with the same limits as on cells.
bool distanceLabels(const std::vector<PlacedPhoto> &photos, const std::vector<int> &rank, QImage &labels)
{
    const int canvasWidth = labels.width();
    const QRect canvas = labels.rect();
    // Needed by the second pass, which takes noLabel to mean that no photo has claimed the pixel;
    // it also remains where every photo is fully transparent.
    labels.fill(noLabel);
    std::vector<std::uint16_t> farthest(std::size_t(canvasWidth) * std::size_t(labels.height()), 0);
    const std::vector<int> order = inRankOrder(rank);

    const int workers = workteam::size();
    std::vector<RowScratch> scratch(static_cast<std::size_t>(workers));
    std::vector<std::vector<std::uint16_t>> rowOut(static_cast<std::size_t>(workers));
    const qsizetype labelStride = labels.bytesPerLine();
    uchar *labelBits = labels.bits();
    // One buffer for every photo, which columnDistances writes whole: its
    // pages are faulted in once.
    std::vector<std::uint16_t> column;
    // In rank order with strict comparisons: a tie keeps the lower rank.
    for (const int k : order) {
        const PlacedPhoto &photo = photos[std::size_t(k)];
        const QRect onCanvas = photo.rect & canvas;
        if (onCanvas.isEmpty()) {
            continue;
        }
        column.resize(std::size_t(photo.rect.width()) * std::size_t(photo.rect.height()));
        // Runs over the whole photo, even the part off the canvas, so that distances refer to the
        // photo's own edges. The row pass can then skip rows outside the canvas, as each row needs
        // only its own column distances.
        columnDistances(photo.image, column);
        TavoStitchingRowChunks::forEachRowChunk(
            onCanvas.top(), onCanvas.height(), photo.rect.width(), [&](int begin, int end, int worker) {
                std::vector<std::uint16_t> &out = rowOut[std::size_t(worker)];
                out.resize(std::size_t(photo.rect.width()));
                for (int y = begin; y < end; ++y) {
                    const int row = y - photo.rect.top();
                    rowDistances(column.data() + std::size_t(row) * std::size_t(photo.rect.width()),
                                 photo.rect.width(), scratch[std::size_t(worker)], out.data());
                    std::uint16_t *best = farthest.data() + std::size_t(y) * std::size_t(canvasWidth);
                    uchar *label = labelBits + qsizetype(y) * labelStride;
                    for (int x = onCanvas.left(); x <= onCanvas.right(); ++x) {
                        const std::uint16_t distance = out[std::size_t(x - photo.rect.left())];
                        // A distance of 0 never exceeds the initial 0, so only opaque pixels claim
                        // a label and best[x] stays 0 exactly where no photo is opaque.
                        if (distance > best[x]) {
                            best[x] = distance;
                            label[x] = uchar(k);
                        }
                    }
                }
            });
    }
    // Where no photo is opaque, the most opaque one shows.
    for (const int k : order) {
        const PlacedPhoto &photo = photos[std::size_t(k)];
        const QRect onCanvas = photo.rect & canvas;
        TavoStitchingRowChunks::forEachRowChunk(
            onCanvas.top(), onCanvas.height(), onCanvas.width(), [&](int begin, int end, int) {
                for (int y = begin; y < end; ++y) {
                    const std::uint16_t *best = farthest.data() + std::size_t(y) * std::size_t(canvasWidth);
                    uchar *label = labelBits + qsizetype(y) * labelStride;
                    for (int x = onCanvas.left(); x <= onCanvas.right(); ++x) {
                        const int alpha = qAlpha(photo.at(x, y));
                        if (best[x] != 0 || alpha == 0) {
                            continue;
                        }
                        // With best[x] at 0, a label already present was set by an earlier photo
                        // in this same pass, so that photo covers the pixel and its alpha can be
                        // read. With alphas 90, 200, 200 in rank order, the second photo keeps the
                        // pixel.
                        if (label[x] == noLabel || alpha > qAlpha(photos[label[x]].at(x, y))) {
                            label[x] = uchar(k);
                        }
                    }
                }
            });
    }
    return true;
}

} // namespace TavoStitchingSeams
