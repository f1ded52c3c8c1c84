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
                for (int cx = 0; cx < cellsWide; ++cx) {
                    int sources = 0;
                    int undecideds = 0;
                    const int end = std::min(width, (cx + 1) * ownerCell);
                    for (int x = cx * ownerCell; x < end; ++x) {
                        const uchar value = side[row[x]];
                        row[x] = value;
                        sources += value == sourceSide;
                        undecideds += value == undecided;
                    }
                    const int joineds = end - cx * ownerCell - sources - undecideds;
                    open[cx] |= undecideds > 0;
                    balance[std::size_t(cx)] += sources - joineds;
                    seeds[std::size_t(cx)] += sources + joineds;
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

// The greatest alpha of the placements (their pixels held) at each pixel of
// the mosaic's columns [left, left + width); null when memory runs out.
QImage coverage(const std::vector<Placement> &placements, int height, int left, int width)
{
    QImage covered(width, height, QImage::Format_Alpha8);
    if (covered.isNull()) {
        return QImage();
    }
    covered.fill(0);
    uchar *const bits = covered.bits();
    const qsizetype stride = covered.bytesPerLine();
    for (const Placement &placement : placements) {
        const QRect rect = placement.rect.translated(-left, 0);
        const QRect onPicture = rect & covered.rect();
        TavoStitchingRowChunks::forEachRowChunk(onPicture.top(), onPicture.height(), onPicture.width(),
                                                [&](int begin, int end, int) {
            for (int y = begin; y < end; ++y) {
                const auto *from = reinterpret_cast<const QRgb *>(placement.image.constScanLine(y - rect.top()))
                    - rect.left();
                uchar *to = bits + qsizetype(y) * stride;
                for (int x = onPicture.left(); x <= onPicture.right(); ++x) {
                    to[x] = std::max(to[x], uchar(qAlpha(from[x])));
                }
            }
        });
    }
    return covered;
}

// The given labels for a part of the picture, in the part that labelsPart
// tells from the placements' coverage; beyond it those the seam finder
// finds where a photo shows, else none.
QImage partLabels(const std::vector<Placement> &placements, QSize mosaicSize, int left, int width,
                  const TavoStitchingPanorama::Options &options, QString &reason)
{
    const QImage covered = coverage(placements, mosaicSize.height(), left, width);
    if (covered.isNull()) {
        reason = QStringLiteral("memory ran out");
        return QImage();
    }
    const QRect part = options.labelsPart(covered);
    if (part.size() != options.labels.size() || !covered.rect().contains(part)) {
        reason = QStringLiteral("the label map is %1 x %2, the part of the picture it is for %3 x %4")
                     .arg(options.labels.width())
                     .arg(options.labels.height())
                     .arg(part.width())
                     .arg(part.height());
        return QImage();
    }
    bool beyond = false;
    for (int y = 0; y < covered.height() && !beyond; ++y) {
        const uchar *row = covered.constScanLine(y);
        const bool inPart = y >= part.top() && y <= part.bottom();
        for (int x = 0; x < covered.width() && !beyond; ++x) {
            beyond = row[x] != 0 && !(inPart && x >= part.left() && x <= part.right());
        }
    }
    QImage labels;
    if (beyond) {
        labels = findLabels(placements, mosaicSize, left, width, options.seam, reason);
    } else {
        labels = QImage(covered.size(), QImage::Format_Grayscale8);
        if (!labels.isNull()) {
            labels.fill(noPhoto);
        }
    }
    if (labels.isNull()) {
        reason = beyond ? reason : QStringLiteral("memory ran out");
        return QImage();
    }
    for (int y = 0; y < part.height(); ++y) {
        std::copy_n(options.labels.constScanLine(y), part.width(), labels.scanLine(part.top() + y) + part.left());
    }
    return labels;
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

QString givenLabelsDefect(const TavoStitchingPanorama::Options &options, QSize size, int photoCount)
{
    return labelMapDefect(options.labels, options.labelsPart ? options.labels.size() : size, photoCount);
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
    QImage found = TavoStitchingSeamFinder::findSeams(
        photos, mosaicSize,
        seam == TavoStitchingPanorama::Distance ? TavoStitchingSeamFinder::Distance : TavoStitchingSeamFinder::GraphCut);
    // Where the labels are the whole mosaic's, they are renamed in place.
    const bool whole = left == 0 && width == mosaicSize.width();
    QImage labels = whole ? std::move(found) : QImage(width, mosaicSize.height(), QImage::Format_Grayscale8);
    if ((!whole && found.isNull()) || labels.isNull()) {
        reason = QStringLiteral("memory ran out while finding the seams");
        return QImage();
    }
    uchar *const bits = labels.bits();
    const qsizetype stride = labels.bytesPerLine();
    TavoStitchingRowChunks::forEachRowChunk(0, labels.height(), width, [&](int begin, int end, int) {
        for (int y = begin; y < end; ++y) {
            const uchar *from = (whole ? labels : found).constScanLine(y) + left;
            uchar *to = bits + qsizetype(y) * stride;
            for (int x = 0; x < width; ++x) {
                to[x] = from[x] == noPhoto ? noPhoto : uchar(placements[from[x]].photo);
            }
        }
    });
    return labels;
}

QImage labelsToJoinAlong(std::vector<Placement> &placements, QSize mosaicSize, int left, int width,
                         const TavoStitchingPanorama::Options &options, const PhotoPixels &pixels, bool keepPixels,
                         QString &reason)
{
    if (!options.labels.isNull() && !options.labelsPart) {
        return options.labels;
    }
    for (std::size_t i = 0; i < placements.size(); ++i) {
        const bool again = i > 0 && placements[i - 1].photo == placements[i].photo;
        placements[i].image = again ? placements[i - 1].image : pixels(placements[i].photo);
        if (placements[i].image.isNull()) {
            reason = QStringLiteral("memory ran out");
            return QImage();
        }
    }
    const QImage labels = options.labels.isNull()
        ? findLabels(placements, mosaicSize, left, width, options.seam, reason)
        : partLabels(placements, mosaicSize, left, width, options, reason);
    for (Placement &placed : placements) {
        if (!keepPixels || labels.isNull()) {
            placed.image = QImage();
        }
    }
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
