#include "cropping.h"

#include <tavostitchingworkteam.h>

#include <algorithm>
#include <vector>

#include <omp.h>

namespace {

// Fewer rows than this a band cost more in their column heights than the
// threads save.
constexpr int leastRowsPerBand = 64;

// Rows of a picture flattened as one part.
constexpr int flattenRows = 16;

bool isOpaque(QRgb pixel)
{
    return qAlpha(pixel) == 255;
}

// One order over all rectangles, so that every split of the rows into bands
// keeps the same one.
bool isBetter(const QRect &a, const QRect &b)
{
    const qint64 areaA = qint64(a.width()) * a.height();
    const qint64 areaB = qint64(b.width()) * b.height();
    if (areaA != areaB) {
        return areaA > areaB;
    }
    if (a.top() != b.top()) {
        return a.top() < b.top();
    }
    if (a.left() != b.left()) {
        return a.left() < b.left();
    }
    return a.width() > b.width();
}

// The best rectangle whose bottom row is bottom, given each column's count
// of opaque pixels ending there: the largest rectangle under a histogram, by
// a stack of rising bars. A bar is closed where a lower or equal one comes;
// the last of equal bars is closed with their whole width, so that every
// rectangle that cannot grow sideways is seen.
void bestOverRow(const std::vector<int> &heights, int bottom, std::vector<int> &stack, QRect &best)
{
    stack.clear();
    const int width = int(heights.size());
    for (int x = 0; x <= width; ++x) {
        const int height = x < width ? heights[std::size_t(x)] : 0;
        while (!stack.empty() && heights[std::size_t(stack.back())] >= height) {
            const int tall = heights[std::size_t(stack.back())];
            stack.pop_back();
            const int left = stack.empty() ? 0 : stack.back() + 1;
            const QRect candidate(left, bottom - tall + 1, x - left, tall);
            if (tall > 0 && (best.isEmpty() || isBetter(candidate, best))) {
                best = candidate;
            }
        }
        stack.push_back(x);
    }
}

} // namespace

QRect coveredBox(const QImage &picture)
{
    // On one thread, reading of each row only what lies beyond the box found
    // so far: most rows meet a covered pixel a few pixels in from either end,
    // and the rows above and below the box are few. Over OpenMP's threads it
    // took 0.8 ms of a 9.4-megapixel full turn on a quiet machine and 6 to
    // 20 ms on a busy one, where two of the region's threads took turns on
    // one core; alone, 0.15.
    const int width = picture.width();
    const int height = picture.height();
    const auto line = [&](int y) { return reinterpret_cast<const QRgb *>(picture.constScanLine(y)); };
    // The first and the last covered pixel of row y in [from, to); -1 when none.
    const auto firstIn = [&](int y, int from, int to) {
        const QRgb *row = line(y);
        for (int x = from; x < to; ++x) {
            if (qAlpha(row[x]) != 0) {
                return x;
            }
        }
        return -1;
    };
    const auto lastIn = [&](int y, int from, int to) {
        const QRgb *row = line(y);
        for (int x = to - 1; x >= from; --x) {
            if (qAlpha(row[x]) != 0) {
                return x;
            }
        }
        return -1;
    };
    int top = 0;
    int left = -1;
    while (top < height && (left = firstIn(top, 0, width)) < 0) {
        ++top;
    }
    if (top == height) {
        return QRect();
    }
    int bottom = height - 1;
    while (firstIn(bottom, 0, width) < 0) {
        --bottom;
    }
    int right = lastIn(top, 0, width);
    for (int y = top + 1; y <= bottom; ++y) {
        const int further = firstIn(y, 0, left);
        left = further >= 0 ? further : left;
        const int beyond = lastIn(y, right + 1, width);
        right = beyond >= 0 ? beyond : right;
    }
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

QRect largestOpaqueRectangle(const QImage &picture)
{
    const int width = picture.width();
    const int height = picture.height();
    if (width <= 0 || height <= 0) {
        return QRect();
    }
    const int bands = std::clamp(height / leastRowsPerBand, 1, 4 * omp_get_max_threads());
    const int rowsPerBand = (height + bands - 1) / bands;
    const auto bandTop = [&](int band) { return std::min(height, band * rowsPerBand); };

    // First each band alone: the opaque run each column ends it with.
    std::vector<std::vector<int>> runs(std::size_t(bands), std::vector<int>(std::size_t(width), 0));
#pragma omp parallel for schedule(static)
    for (int band = 0; band < bands; ++band) {
        std::vector<int> &run = runs[std::size_t(band)];
        for (int y = bandTop(band); y < bandTop(band + 1); ++y) {
            const auto *line = reinterpret_cast<const QRgb *>(picture.constScanLine(y));
            for (int x = 0; x < width; ++x) {
                run[std::size_t(x)] = isOpaque(line[x]) ? run[std::size_t(x)] + 1 : 0;
            }
        }
    }
    // Then, band after band, the column heights above each band's first row:
    // a column opaque through a band carries the heights above it on.
    std::vector<int> above(std::size_t(width), 0);
    for (int band = 0; band < bands; ++band) {
        const int rows = bandTop(band + 1) - bandTop(band);
        std::vector<int> &run = runs[std::size_t(band)];
        for (int x = 0; x < width; ++x) {
            const int ended = run[std::size_t(x)];
            run[std::size_t(x)] = above[std::size_t(x)];
            above[std::size_t(x)] = ended == rows ? above[std::size_t(x)] + rows : ended;
        }
    }

    // Last, each band's rows from its true heights.
    std::vector<QRect> best(static_cast<std::size_t>(bands));
#pragma omp parallel for schedule(static)
    for (int band = 0; band < bands; ++band) {
        std::vector<int> &heights = runs[std::size_t(band)];
        std::vector<int> stack;
        stack.reserve(std::size_t(width) + 1);
        for (int y = bandTop(band); y < bandTop(band + 1); ++y) {
            const auto *line = reinterpret_cast<const QRgb *>(picture.constScanLine(y));
            for (int x = 0; x < width; ++x) {
                heights[std::size_t(x)] = isOpaque(line[x]) ? heights[std::size_t(x)] + 1 : 0;
            }
            bestOverRow(heights, y, stack, best[std::size_t(band)]);
        }
    }
    QRect largest;
    for (const QRect &candidate : best) {
        if (!candidate.isEmpty() && (largest.isEmpty() || isBetter(candidate, largest))) {
            largest = candidate;
        }
    }
    return largest;
}

QRect cropRect(const QImage &picture, Crop crop)
{
    switch (crop) {
    case Crop::Covered:
        return coveredBox(picture);
    case Crop::Inner:
        return largestOpaqueRectangle(picture);
    case Crop::None:
        break;
    }
    return picture.rect();
}

QImage croppedPicture(QImage picture, const QRect &rect)
{
    if (rect == picture.rect() || picture.isNull()) {
        return picture;
    }
    auto *kept = new QImage(std::move(picture));
    const qsizetype stride = kept->bytesPerLine();
    uchar *first = kept->bits() + rect.top() * stride + qsizetype(rect.left()) * 4;
    return QImage(
        first, rect.width(), rect.height(), stride, kept->format(),
        [](void *image) { delete static_cast<QImage *>(image); }, kept);
}

bool formatKeepsAlpha(const QByteArray &format)
{
    for (const char *withAlpha : {"png", "tif", "tiff", "webp", "ico", "cur", "icns", "xpm"}) {
        if (format == withAlpha) {
            return true;
        }
    }
    return false;
}

void flattenOnto(QImage &picture, QColor background)
{
    const int backdrop[3] = {background.red(), background.green(), background.blue()};
    const int width = picture.width();
    const int height = picture.height();
    // Detached before the threads write to it.
    uchar *bits = picture.bits();
    const qsizetype stride = picture.bytesPerLine();
    TavoStitchingWorkTeam::run((height + flattenRows - 1) / flattenRows, [&](int chunk) {
        for (int y = chunk * flattenRows; y < std::min(height, (chunk + 1) * flattenRows); ++y) {
            auto *line = reinterpret_cast<QRgb *>(bits + y * stride);
            for (int x = 0; x < width; ++x) {
                const QRgb pixel = line[x];
                const int alpha = qAlpha(pixel);
                if (alpha == 255) {
                    continue;
                }
                const int channel[3] = {qRed(pixel), qGreen(pixel), qBlue(pixel)};
                int mixed[3];
                for (int c = 0; c < 3; ++c) {
                    mixed[c] = (channel[c] * alpha + backdrop[c] * (255 - alpha) + 127) / 255;
                }
                line[x] = qRgb(mixed[0], mixed[1], mixed[2]);
            }
        }
    });
    picture.reinterpretAsFormat(QImage::Format_RGB32);
}
