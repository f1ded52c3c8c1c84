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
constexpr int columnStrip = 256;

// For each opaque pixel of image, the distance in its column to the nearest
// pixel that is not opaque (rows -1 and height count as such); 0 elsewhere.
void columnDistances(const QImage &image, std::vector<std::uint16_t> &column)
{
    const int width = image.width();
    const int height = image.height();
    const std::int64_t strips = (width + columnStrip - 1) / columnStrip;
    workteam::run(strips, workteam::size(), [&](std::int64_t strip, int) {
        const int begin = int(strip) * columnStrip;
        const int end = std::min(width, begin + columnStrip);
        for (int y = 0; y < height; ++y) {
            const auto *row = reinterpret_cast<const QRgb *>(image.constScanLine(y));
            std::uint16_t *out = column.data() + std::size_t(y) * std::size_t(width);
            const std::uint16_t *above = y > 0 ? out - width : nullptr;
            for (int x = begin; x < end; ++x) {
                const int before = above ? above[x] : 0;
                out[x] = qAlpha(row[x]) == 255 ? std::uint16_t(std::min(before + 1, 65535)) : 0;
            }
        }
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
    std::vector<double> f;
    std::vector<int> v;
    std::vector<double> z;
};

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
    const auto meet = [&](int q, int p) {
        return ((f[q] + double(q) * q) - (f[p] + double(p) * p)) / (2.0 * (q - p));
    };
    for (int q = 1; q < n; ++q) {
        double s = meet(q, v[k]);
        // z[0] is minus infinity: k never passes below 0.
        while (s <= z[k]) {
            --k;
            s = meet(q, v[k]);
        }
        ++k;
        v[k] = q;
        z[k] = s;
        z[k + 1] = std::numeric_limits<double>::infinity();
    }
    k = 0;
    for (int q = 1; q <= width; ++q) {
        while (z[k + 1] < q) {
            ++k;
        }
        const double squared = double(q - v[k]) * (q - v[k]) + f[v[k]];
        out[q - 1] = std::uint16_t(std::min(65535.0, std::floor(std::sqrt(squared) * distanceSteps)));
    }
}

} // namespace

bool distanceLabels(const std::vector<PlacedPhoto> &photos, const std::vector<int> &rank, QImage &labels)
{
    const int canvasWidth = labels.width();
    const QRect canvas = labels.rect();
    labels.fill(noLabel);
    std::vector<std::uint16_t> farthest(std::size_t(canvasWidth) * std::size_t(labels.height()), 0);
    const std::vector<int> order = inRankOrder(rank);

    const int workers = workteam::size();
    std::vector<RowScratch> scratch(static_cast<std::size_t>(workers));
    std::vector<std::vector<std::uint16_t>> rowOut(static_cast<std::size_t>(workers));
    const qsizetype labelStride = labels.bytesPerLine();
    uchar *labelBits = labels.bits();
    // In rank order with strict comparisons: a tie keeps the lower rank.
    for (const int k : order) {
        const PlacedPhoto &photo = photos[std::size_t(k)];
        const QRect onCanvas = photo.rect & canvas;
        if (onCanvas.isEmpty()) {
            continue;
        }
        std::vector<std::uint16_t> column(std::size_t(photo.rect.width()) * std::size_t(photo.rect.height()));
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
