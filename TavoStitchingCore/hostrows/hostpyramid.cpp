#include "hostrows.h"

#include "rowchunks.h"
#include "workteam.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

int clampIndex(std::int64_t p, int n)
{
    return int(p < 0 ? 0 : (p > n - 1 ? n - 1 : p));
}

const std::int16_t *sourceRow(const DeviceImage16 &image, int y)
{
    return image.data + std::size_t(y) * std::size_t(image.width) * 4;
}

std::int16_t *destinationRow(const DeviceImage16 &image, int y)
{
    return image.data + std::size_t(y) * std::size_t(image.width) * 4;
}

// Per thread: one row of 32-bit column sums, the four channels of a column
// side by side with room for replicated columns, and one row of finished
// destination pixels.
class ScratchRows
{
public:
    ScratchRows(std::size_t sumColumns, std::size_t linePixels)
        : m_sums(sumColumns * 4)
        , m_line(linePixels * 4)
    {
        const std::size_t threads = std::size_t(workteam::size());
        m_data = std::malloc(threads * bytesPerThread());
    }
    ~ScratchRows() { std::free(m_data); }
    ScratchRows(const ScratchRows &) = delete;
    ScratchRows &operator=(const ScratchRows &) = delete;

    bool isValid() const { return m_data != nullptr; }
    std::int32_t *sums(int thread) const
    {
        unsigned char *start = static_cast<unsigned char *>(m_data) + std::size_t(thread) * bytesPerThread();
        return reinterpret_cast<std::int32_t *>(start);
    }
    std::int16_t *line(int thread) const { return reinterpret_cast<std::int16_t *>(sums(thread) + m_sums); }

private:
    std::size_t bytesPerThread() const
    {
        // Rounded to whole 64-byte lines: threads never share one.
        const std::size_t bytes = m_sums * sizeof(std::int32_t) + m_line * sizeof(std::int16_t);
        return (bytes + 63) / 64 * 64;
    }

    std::size_t m_sums;
    std::size_t m_line;
    void *m_data = nullptr;
};

// The bits of channel 3 within one 8-byte pixel, whatever the byte order.
std::uint64_t alphaLaneMask()
{
    const std::int16_t lanes[4] = {0, 0, 0, -1};
    std::uint64_t mask;
    std::memcpy(&mask, lanes, sizeof mask);
    return mask;
}

const std::uint64_t alphaLane = alphaLaneMask();

// Copies channels 0 ... 2 of a row of finished pixels into dst. Whole 8-byte
// pixels keep the loop a plain vector loop; channel 3 goes back as it was read.
void storeColours(std::int16_t *out, const std::int16_t *line, int pixels)
{
    for (int x = 0; x < pixels; ++x) {
        std::uint64_t kept;
        std::uint64_t colours;
        std::memcpy(&kept, out + std::size_t(x) * 4, sizeof kept);
        std::memcpy(&colours, line + std::size_t(x) * 4, sizeof colours);
        kept = (kept & alphaLane) | (colours & ~alphaLane);
        std::memcpy(out + std::size_t(x) * 4, &kept, sizeof kept);
    }
}

// Columns -before ... -1 take column 0 and width ... lastColumn take column
// width - 1: clamped reads without a clamp in the inner loop.
void replicateEdgeColumns(std::int32_t *sums, int before, int width, std::int64_t lastColumn)
{
    for (int c = -before; c < 0; ++c) {
        std::copy(sums, sums + 4, sums + std::ptrdiff_t(c) * 4);
    }
    const std::int32_t *edge = sums + std::size_t(width - 1) * 4;
    for (std::int64_t c = width; c <= lastColumn; ++c) {
        std::copy(edge, edge + 4, sums + std::size_t(c) * 4);
    }
}

// The expansion of src, a row of dst at a time, each finished row handed to
// store(y, line) for dst's row y, which may overwrite the line.
template <typename Store>
bool expandInto(DeviceImage16 dst, DeviceImage16 src, Store store)
{
    // Destination column x reads source columns (x + j) / 2 for the even
    // x + j, j = -2 ... 2: from -1 up to (width + 1) / 2.
    const std::int64_t lastColumn = std::max<std::int64_t>(src.width - 1, (std::int64_t(dst.width) + 1) / 2);
    // Rounded up to whole pairs of destination pixels.
    const int linePairs = (dst.width + 1) / 2;
    ScratchRows scratch(std::size_t(lastColumn + 2), 2 * std::size_t(linePairs));
    if (!scratch.isValid()) {
        return false;
    }
    const std::size_t rowSamples = std::size_t(src.width) * 4;
    const auto rows = [=, &scratch](int firstRow, int endRow, int thread) {
        std::int32_t *sums = scratch.sums(thread) + 4;
        std::int16_t *line = scratch.line(thread);
        for (int y = firstRow; y < endRow; ++y) {
            // An even row takes 1 6 1 of source rows y/2 - 1, y/2, y/2 + 1;
            // an odd row 4 4 of (y - 1)/2 and (y + 1)/2.
            if (y % 2 == 0) {
                const std::int64_t half = y / 2;
                const std::int16_t *r0 = sourceRow(src, clampIndex(half - 1, src.height));
                const std::int16_t *r1 = sourceRow(src, clampIndex(half, src.height));
                const std::int16_t *r2 = sourceRow(src, clampIndex(half + 1, src.height));
                for (std::size_t n = 0; n < rowSamples; ++n) {
                    sums[n] = int(r0[n]) + 6 * int(r1[n]) + int(r2[n]);
                }
            } else {
                const std::int64_t half = (y - 1) / 2;
                const std::int16_t *r0 = sourceRow(src, clampIndex(half, src.height));
                const std::int16_t *r1 = sourceRow(src, clampIndex(half + 1, src.height));
                for (std::size_t n = 0; n < rowSamples; ++n) {
                    sums[n] = 4 * (int(r0[n]) + int(r1[n]));
                }
            }
            replicateEdgeColumns(sums, 1, src.width, lastColumn);
            // Columns in pairs: an even column x takes 1 6 1 of source columns
            // x/2 - 1, x/2, x/2 + 1, the odd one after it 4 4 of x/2 and
            // x/2 + 1. Truncation toward zero: collapse sums can be negative.
            for (int q = 0; q < linePairs; ++q) {
                const std::int32_t *p = sums + std::size_t(q) * 4;
                std::int16_t *pair = line + std::size_t(q) * 8;
                for (int k = 0; k < 4; ++k) {
                    pair[k] = std::int16_t((p[k - 4] + 6 * p[k] + p[k + 4]) / 64);
                }
                for (int k = 0; k < 4; ++k) {
                    pair[4 + k] = std::int16_t((4 * (p[k] + p[k + 4])) / 64);
                }
            }
            store(y, line);
        }
    };
    TavoStitchingRowChunks::forEachRowChunk(0, dst.height, dst.width, rows);
    return true;
}

} // namespace

namespace hostrows {

bool gaussianAndReduceRows(DeviceImage16 dst, DeviceImage16 src)
{
    // Destination column x reads source columns 2x - 2 ... 2x + 2. The column
    // sums are kept as even and odd columns apart, so that every horizontal
    // tap is a unit-stride read: column 2c + parity is pair c of its half.
    const std::int64_t lastColumn = std::max<std::int64_t>(src.width - 1, 2 * std::int64_t(dst.width));
    const std::ptrdiff_t pairs = std::ptrdiff_t(lastColumn / 2 + 2);
    ScratchRows scratch(2 * std::size_t(pairs), std::size_t(dst.width));
    if (!scratch.isValid()) {
        return false;
    }
    const int fullPairs = src.width / 2;
    const std::ptrdiff_t dstSamples = std::ptrdiff_t(dst.width) * 4;
    const auto rows = [=, &scratch](int firstRow, int endRow, int thread) {
        std::int32_t *even = scratch.sums(thread) + 4;
        std::int32_t *odd = even + pairs * 4;
        std::int16_t *line = scratch.line(thread);
        auto column = [&](std::int64_t c) { return (c % 2 != 0 ? odd : even) + (c >= 0 ? c / 2 : -1) * 4; };
        for (int y = firstRow; y < endRow; ++y) {
            const std::int64_t centre = 2 * std::int64_t(y);
            const std::int16_t *r0 = sourceRow(src, clampIndex(centre - 2, src.height));
            const std::int16_t *r1 = sourceRow(src, clampIndex(centre - 1, src.height));
            const std::int16_t *r2 = sourceRow(src, clampIndex(centre, src.height));
            const std::int16_t *r3 = sourceRow(src, clampIndex(centre + 1, src.height));
            const std::int16_t *r4 = sourceRow(src, clampIndex(centre + 2, src.height));
            // Vertical taps 1 4 6 4 1 over every source column, alpha included
            // (computed, never stored), four lanes at a time.
            auto vertical = [&](std::size_t n) {
                return int(r0[n]) + 4 * (int(r1[n]) + int(r3[n])) + 6 * int(r2[n]) + int(r4[n]);
            };
            for (int c = 0; c < fullPairs; ++c) {
                const std::size_t n = std::size_t(c) * 8;
                for (int k = 0; k < 4; ++k) {
                    even[std::size_t(c) * 4 + std::size_t(k)] = vertical(n + std::size_t(k));
                }
                for (int k = 0; k < 4; ++k) {
                    odd[std::size_t(c) * 4 + std::size_t(k)] = vertical(n + 4 + std::size_t(k));
                }
            }
            if (src.width % 2 != 0) {
                const std::size_t n = std::size_t(fullPairs) * 8;
                for (int k = 0; k < 4; ++k) {
                    even[std::size_t(fullPairs) * 4 + std::size_t(k)] = vertical(n + std::size_t(k));
                }
            }
            // Edge replication: columns -2 and -1 are column 0, columns past
            // the image its last column.
            for (std::int64_t c : {-2, -1}) {
                std::copy(even, even + 4, column(c));
            }
            const std::int32_t *edge = column(src.width - 1);
            for (std::int64_t c = src.width; c <= lastColumn; ++c) {
                std::copy(edge, edge + 4, column(c));
            }
            // Horizontal taps over columns 2x - 2 ... 2x + 2, sample by sample.
            // Integer division truncates toward zero, as the kernel's
            // float-to-int conversion does.
            for (std::ptrdiff_t n = 0; n < dstSamples; ++n) {
                const int sum = even[n - 4] + 4 * (odd[n - 4] + odd[n]) + 6 * even[n] + even[n + 4];
                line[n] = std::int16_t(sum / 256);
            }
            storeColours(destinationRow(dst, y), line, dst.width);
        }
    };
    TavoStitchingRowChunks::forEachRowChunk(0, dst.height, dst.width, rows);
    return true;
}

bool expandRows(DeviceImage16 dst, DeviceImage16 src)
{
    return expandInto(dst, src, [dst](int y, std::int16_t *line) {
        storeColours(destinationRow(dst, y), line, dst.width);
    });
}

// The kernels' wrap-around of the 32-bit sum to 16 bits. Each finished row
// of the expansion is combined in place, alpha lanes too, and then stored as
// expandRows stores it: whole pixels keep both loops plain vector loops, and
// channel 3 of dst stays as it was.
bool subtractExpandedRows(DeviceImage16 dst, DeviceImage16 fine, DeviceImage16 coarse)
{
    return expandInto(dst, coarse, [dst, fine](int y, std::int16_t *line) {
        const std::int16_t *in = sourceRow(fine, y);
        for (std::size_t n = 0; n < std::size_t(dst.width) * 4; ++n) {
            line[n] = std::int16_t(std::uint16_t(int(in[n]) - int(line[n])));
        }
        storeColours(destinationRow(dst, y), line, dst.width);
    });
}

bool addExpandedRows(DeviceImage16 dst, DeviceImage16 level, DeviceImage16 coarse)
{
    return expandInto(dst, coarse, [dst, level](int y, std::int16_t *line) {
        const std::int16_t *in = sourceRow(level, y);
        for (std::size_t n = 0; n < std::size_t(dst.width) * 4; ++n) {
            line[n] = std::int16_t(std::uint16_t(int(in[n]) + int(line[n])));
        }
        storeColours(destinationRow(dst, y), line, dst.width);
    });
}

bool blendByMaskRows(DeviceImage16 dst, DeviceImage16 img1, DeviceImage16 img2, DeviceImage16 mask)
{
    const auto rows = [=](int firstRow, int endRow, int) {
        for (int y = firstRow; y < endRow; ++y) {
            std::int16_t *out = destinationRow(dst, y);
            const std::int16_t *a = sourceRow(img1, y);
            const std::int16_t *b = sourceRow(img2, y);
            const std::int16_t *m = sourceRow(mask, y);
            for (std::size_t p = 0; p < std::size_t(dst.width) * 4; p += 4) {
                // All four lanes, the alpha lane then dropped: a plain vector
                // loop. The kernel's -((127 - sum) / 255) for a negative sum
                // is (sum - 127) / 255, both truncated toward zero.
                std::int16_t mixed[4];
                for (std::size_t k = 0; k < 4; ++k) {
                    const int weight = std::clamp(int(m[p + k]), 0, 255);
                    const int sum = int(a[p + k]) * (255 - weight) + int(b[p + k]) * weight;
                    const int rounded = (sum + (sum >= 0 ? 127 : -127)) / 255;
                    mixed[k] = std::int16_t(std::uint16_t(rounded));
                }
                std::uint64_t kept;
                std::uint64_t colours;
                std::memcpy(&kept, out + p, sizeof kept);
                std::memcpy(&colours, mixed, sizeof colours);
                kept = (kept & alphaLane) | (colours & ~alphaLane);
                std::memcpy(out + p, &kept, sizeof kept);
            }
        }
    };
    TavoStitchingRowChunks::forEachRowChunk(0, dst.height, dst.width, rows);
    return true;
}

bool extractSubImageRows(DeviceImage16 image16, DeviceImage ucharImage, int offsetX, int offsetY)
{
    // The window's columns [begin, end) lie on the photo, in 64 bits as the
    // kernel's positions are.
    const std::int64_t width = image16.width;
    const std::int64_t begin = std::clamp<std::int64_t>(-std::int64_t(offsetX), 0, width);
    const std::int64_t end = std::clamp<std::int64_t>(std::int64_t(ucharImage.width) - offsetX, begin, width);
    const auto rows = [=](int firstRow, int endRow, int) {
        for (int y = firstRow; y < endRow; ++y) {
            std::int16_t *out = destinationRow(image16, y);
            const std::int64_t sy = std::int64_t(offsetY) + y;
            if (sy < 0 || sy >= ucharImage.height || end == begin) {
                std::fill(out, out + width * 4, std::int16_t(0));
                continue;
            }
            std::fill(out, out + begin * 4, std::int16_t(0));
            const unsigned char *in =
                ucharImage.data + (std::size_t(sy) * std::size_t(ucharImage.width) + std::size_t(offsetX + begin)) * 4;
            std::int16_t *covered = out + begin * 4;
            for (std::size_t n = 0; n < std::size_t(end - begin) * 4; ++n) {
                covered[n] = std::int16_t(in[n]);
            }
            std::fill(out + end * 4, out + width * 4, std::int16_t(0));
        }
    };
    TavoStitchingRowChunks::forEachRowChunk(0, image16.height, image16.width, rows);
    return true;
}

} // namespace hostrows
