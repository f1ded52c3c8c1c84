#include "geometry/panoramaseams.h"

#include "device/tavostitchingpyramids.h"
#include "geometry/tavostitchingbandedblend.h"
#include "rowchunks.h"
#include "seams/tavostitchingphotoorder.h"
#include "tavostitchingseamfinder.h"

#include <QRect>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

namespace TavoStitchingPanoramaSeams {

namespace {

constexpr uchar noPhoto = uchar(TavoStitchingSeamFinder::uncovered);

// The mask's values while it is made: the source's side, the side of the
// photos joined before, and neither yet.
constexpr uchar sourceSide = 255;
constexpr uchar joinedSide = 0;
constexpr uchar undecided = 1;

// Pixels whose label names neither side take the side of the nearer one,
// measured between cells of this many pixels: where the two sides meet no
// such pixel lies, and farther away only the blend's coarse levels see it.
constexpr int ownerCell = 8;

// The labels of mosaic row y over columns [left, left + width), into row.
void labelRow(const LabelView &view, int y, int left, int width, uchar *row)
{
    const int labelsWidth = view.labels.width();
    const uchar *labels = view.labels.constScanLine(y);
    int column = left - view.left;
    if (view.wraps) {
        column %= labelsWidth;
        column += column < 0 ? labelsWidth : 0;
        // Runs up to the labels' right edge, then again from their left.
        for (int x = 0; x < width;) {
            const int run = std::min(width - x, labelsWidth - column);
            std::copy(labels + column, labels + column + run, row + x);
            x += run;
            column = 0;
        }
        return;
    }
    for (int x = 0; x < width; ++x, ++column) {
        row[x] = column >= 0 && column < labelsWidth ? labels[column] : noPhoto;
    }
}

// The mask of photo's join over window of the mosaic: the source's side
// where the labels name it, the joined photos' where they name one of
// those, elsewhere (a photo still to come, none) the side of the nearer,
// found between cells of ownerCell pixels: each cell holding pixels of
// either side takes the side most of them are on (the joined photos' on a
// tie), and every other cell the side of the nearest such cell by a 3-4
// chamfer distance (the joined photos' where none holds any). The later
// photos then find each seam of theirs continued under them by the photo
// that meets them there. Null when memory runs out.
QImage joinMask(const LabelView &view, const QRect &window, int photo, const std::vector<std::uint8_t> &joined)
{
    QImage mask(window.size(), QImage::Format_Grayscale8);
    if (mask.isNull()) {
        return QImage();
    }
    uchar side[256];
    for (int label = 0; label < 256; ++label) {
        side[label] = label == photo ? sourceSide
            : std::size_t(label) < joined.size() && joined[std::size_t(label)] ? joinedSide
                                                                               : undecided;
    }
    const int width = window.width();
    const int height = window.height();
    const int cellsWide = (width + ownerCell - 1) / ownerCell;
    const int cellsHigh = (height + ownerCell - 1) / ownerCell;
    enum Owner : std::uint8_t { none, joinedOwner, sourceOwner };
    std::vector<std::uint8_t> owner(std::size_t(cellsWide) * std::size_t(cellsHigh), none);
    // The cells that hold undecided pixels.
    std::vector<std::uint8_t> unsettled(owner.size(), 0);
    uchar *const bits = mask.bits();
    const qsizetype stride = mask.bytesPerLine();
    TavoStitchingRowChunks::forEachRowChunk(0, cellsHigh, std::int64_t(width) * ownerCell, [&](int begin, int end,
                                                                                               int) {
        std::vector<int> balance(static_cast<std::size_t>(cellsWide));
        std::vector<int> seeds(static_cast<std::size_t>(cellsWide));
        for (int cy = begin; cy < end; ++cy) {
            std::fill(balance.begin(), balance.end(), 0);
            std::fill(seeds.begin(), seeds.end(), 0);
            std::uint8_t *open = unsettled.data() + std::size_t(cy) * std::size_t(cellsWide);
            for (int y = cy * ownerCell; y < std::min(height, (cy + 1) * ownerCell); ++y) {
                uchar *row = bits + qsizetype(y) * stride;
                labelRow(view, window.top() + y, window.left(), width, row);
                for (int x = 0; x < width; ++x) {
                    const uchar value = side[row[x]];
                    row[x] = value;
                    const std::size_t cell = std::size_t(x / ownerCell);
                    if (value == undecided) {
                        open[cell] = 1;
                    } else {
                        balance[cell] += value == sourceSide ? 1 : -1;
                        ++seeds[cell];
                    }
                }
            }
            for (int cx = 0; cx < cellsWide; ++cx) {
                owner[std::size_t(cy) * std::size_t(cellsWide) + std::size_t(cx)] =
                    seeds[std::size_t(cx)] == 0 ? none : balance[std::size_t(cx)] > 0 ? sourceOwner : joinedOwner;
            }
        }
    });
    if (std::none_of(unsettled.begin(), unsettled.end(), [](std::uint8_t u) { return u != 0; })) {
        return mask;
    }
    constexpr int far = INT_MAX / 2;
    std::vector<int> distance(owner.size());
    for (std::size_t cell = 0; cell < owner.size(); ++cell) {
        distance[cell] = owner[cell] == none ? far : 0;
    }
    const auto relax = [&](int cx, int cy, int nx, int ny, int step) {
        if (nx < 0 || ny < 0 || nx >= cellsWide || ny >= cellsHigh) {
            return;
        }
        const std::size_t cell = std::size_t(cy) * std::size_t(cellsWide) + std::size_t(cx);
        const std::size_t from = std::size_t(ny) * std::size_t(cellsWide) + std::size_t(nx);
        if (distance[from] + step < distance[cell]) {
            distance[cell] = distance[from] + step;
            owner[cell] = owner[from];
        }
    };
    for (int cy = 0; cy < cellsHigh; ++cy) {
        for (int cx = 0; cx < cellsWide; ++cx) {
            relax(cx, cy, cx - 1, cy, 3);
            relax(cx, cy, cx - 1, cy - 1, 4);
            relax(cx, cy, cx, cy - 1, 3);
            relax(cx, cy, cx + 1, cy - 1, 4);
        }
    }
    for (int cy = cellsHigh - 1; cy >= 0; --cy) {
        for (int cx = cellsWide - 1; cx >= 0; --cx) {
            relax(cx, cy, cx + 1, cy, 3);
            relax(cx, cy, cx + 1, cy + 1, 4);
            relax(cx, cy, cx, cy + 1, 3);
            relax(cx, cy, cx - 1, cy + 1, 4);
        }
    }
    TavoStitchingRowChunks::forEachRowChunk(0, cellsHigh, std::int64_t(width) * ownerCell, [&](int begin, int end,
                                                                                               int) {
        for (int cy = begin; cy < end; ++cy) {
            const std::size_t cells = std::size_t(cy) * std::size_t(cellsWide);
            for (int cx = 0; cx < cellsWide; ++cx) {
                if (!unsettled[cells + std::size_t(cx)]) {
                    continue;
                }
                const uchar value = owner[cells + std::size_t(cx)] == sourceOwner ? sourceSide : joinedSide;
                for (int y = cy * ownerCell; y < std::min(height, (cy + 1) * ownerCell); ++y) {
                    uchar *row = bits + qsizetype(y) * stride;
                    for (int x = cx * ownerCell; x < std::min(width, (cx + 1) * ownerCell); ++x) {
                        row[x] = row[x] == undecided ? value : row[x];
                    }
                }
            }
        }
    });
    return mask;
}

} // namespace

QString labelMapDefect(const QImage &labels, QSize size, int photoCount)
{
    if (labels.isNull()) {
        return QStringLiteral("the label map is empty");
    }
    if (labels.format() != QImage::Format_Grayscale8) {
        return QStringLiteral("the label map is not 8-bit grey (Format_Grayscale8)");
    }
    if (labels.size() != size) {
        return QStringLiteral("the label map is %1 x %2, the picture %3 x %4")
            .arg(labels.width())
            .arg(labels.height())
            .arg(size.width())
            .arg(size.height());
    }
    // The first such pixel in row order, whatever the threads.
    std::vector<QPoint> first(static_cast<std::size_t>(workteam::size()), QPoint(-1, INT_MAX));
    TavoStitchingRowChunks::forEachRowChunk(0, labels.height(), labels.width(), [&](int begin, int end, int worker) {
        QPoint &mine = first[std::size_t(worker)];
        for (int y = begin; y < end && y < mine.y(); ++y) {
            const uchar *row = labels.constScanLine(y);
            for (int x = 0; x < labels.width(); ++x) {
                if (row[x] >= photoCount && row[x] != noPhoto) {
                    mine = QPoint(x, y);
                    return;
                }
            }
        }
    });
    const auto earliest = std::min_element(first.begin(), first.end(), [](QPoint a, QPoint b) {
        return a.y() < b.y();
    });
    if (earliest->y() == INT_MAX) {
        return QString();
    }
    return QStringLiteral("the label map names photo %1 at pixel (%2, %3), but the photos are 0 to %4")
        .arg(labels.constScanLine(earliest->y())[earliest->x()])
        .arg(earliest->x())
        .arg(earliest->y())
        .arg(photoCount - 1);
}

QImage findLabels(const std::vector<Placement> &placements, QSize mosaicSize, int left, int width,
                  TavoStitchingPanorama::Seam seam, QString &reason)
{
    if (placements.size() > std::size_t(TavoStitchingSeamFinder::maxPhotos)) {
        reason = QStringLiteral("the seams of more than %1 placed photos cannot be labelled (%2 placed)")
                     .arg(TavoStitchingSeamFinder::maxPhotos)
                     .arg(placements.size());
        return QImage();
    }
    QList<TavoStitchingSeamFinder::Photo> photos;
    for (const Placement &placement : placements) {
        photos.append({placement.image, placement.rect.topLeft()});
    }
    const QImage found = TavoStitchingSeamFinder::findSeams(
        photos, mosaicSize,
        seam == TavoStitchingPanorama::Distance ? TavoStitchingSeamFinder::Distance : TavoStitchingSeamFinder::GraphCut);
    QImage labels(width, mosaicSize.height(), QImage::Format_Grayscale8);
    if (found.isNull() || labels.isNull()) {
        reason = QStringLiteral("memory ran out while finding the seams");
        return QImage();
    }
    uchar *const bits = labels.bits();
    const qsizetype stride = labels.bytesPerLine();
    TavoStitchingRowChunks::forEachRowChunk(0, labels.height(), width, [&](int begin, int end, int) {
        for (int y = begin; y < end; ++y) {
            const uchar *from = found.constScanLine(y) + left;
            uchar *to = bits + qsizetype(y) * stride;
            for (int x = 0; x < width; ++x) {
                to[x] = from[x] == noPhoto ? noPhoto : uchar(placements[from[x]].photo);
            }
        }
    });
    return labels;
}

bool joinAlongLabels(QImage &mosaic, std::vector<Placement> &placements, int photoCount, const LabelView &labels,
                     const PhotoPixels &pixels, const TavoStitchingPanorama::Progress &progress, int bandRows)
{
    // The photos in the order of their first placements' content; their
    // pixels are read only where two lie on one rectangle.
    std::vector<TavoStitchingSeams::PlacedPhoto> firsts;
    std::vector<int> photoOf;
    std::vector<std::uint8_t> placed(static_cast<std::size_t>(photoCount), 0);
    for (const Placement &placement : placements) {
        if (!placed[std::size_t(placement.photo)]) {
            placed[std::size_t(placement.photo)] = 1;
            firsts.push_back({placement.image, placement.rect});
            photoOf.push_back(placement.photo);
        }
    }
    for (std::size_t i = 0; i < firsts.size(); ++i) {
        for (std::size_t j = 0; j < firsts.size(); ++j) {
            if (i != j && firsts[i].rect == firsts[j].rect && firsts[i].image.isNull()) {
                firsts[i].image = pixels(photoOf[i]);
                if (firsts[i].image.isNull()) {
                    return false;
                }
            }
        }
    }
    const std::vector<int> byContent = TavoStitchingSeams::inRankOrder(TavoStitchingSeams::contentRanks(firsts));
    firsts.clear();
    // From the first in that order, each next the photo whose placements
    // share most pixels with those of the photos joined so far (the first in
    // the order on a tie): a photo then meets what the canvas holds on as few
    // sides as it can, and its blend reaches over only that part of it.
    const std::size_t n = std::size_t(photoCount);
    std::vector<qint64> between(n * n, 0);
    for (const Placement &a : placements) {
        for (const Placement &b : placements) {
            if (a.photo != b.photo) {
                const QRect both = a.rect & b.rect;
                between[std::size_t(a.photo) * n + std::size_t(b.photo)] += qint64(both.width()) * both.height();
            }
        }
    }
    std::vector<qint64> shared(n, 0);
    std::vector<std::uint8_t> chosen(n, 0);
    std::vector<int> order;
    while (order.size() < byContent.size()) {
        int next = -1;
        for (const int candidate : byContent) {
            const std::size_t photo = std::size_t(photoOf[std::size_t(candidate)]);
            if (!chosen[photo] && (next < 0 || shared[photo] > shared[std::size_t(photoOf[std::size_t(next)])])) {
                next = candidate;
            }
        }
        order.push_back(next);
        const std::size_t photo = std::size_t(photoOf[std::size_t(next)]);
        chosen[photo] = 1;
        for (std::size_t other = 0; other < n; ++other) {
            shared[other] += between[other * n + photo];
        }
    }
    std::vector<std::uint8_t> joined(static_cast<std::size_t>(photoCount), 0);
    int done = 0;
    for (const int first : order) {
        const int photo = photoOf[std::size_t(first)];
        QImage image;
        for (Placement &placement : placements) {
            if (placement.photo != photo) {
                continue;
            }
            if (image.isNull()) {
                image = placement.image.isNull() ? pixels(photo) : placement.image;
                if (image.size() != placement.rect.size()) {
                    return false;
                }
            }
            placement.image = QImage();
            const int margin = TavoStitchingPyramids::workingMargin;
            const QRect window = placement.rect.adjusted(-margin, -margin, margin, margin) & mosaic.rect();
            if (!window.isEmpty()) {
                const QImage mask = joinMask(labels, window, photo, joined);
                if (mask.isNull()
                    || !TavoStitchingBandedBlend::joinAlongMask(mosaic, image, placement.rect.topLeft(), mask,
                                                                window.topLeft(), bandRows)) {
                    return false;
                }
            }
        }
        joined[std::size_t(photo)] = 1;
        if (progress) {
            progress(++done, photoCount);
        }
    }
    // Photos that no placement shows are done too.
    while (progress && done < photoCount) {
        progress(++done, photoCount);
    }
    return true;
}

} // namespace TavoStitchingPanoramaSeams
