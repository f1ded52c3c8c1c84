#include "hostpyramid.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

std::atomic<bool> rowPathsEnabled{true};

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

// The low 16 bits of a sum, read as a signed sample: 16-bit wrap-around.
std::int16_t low16(int value)
{
    return std::int16_t(std::uint16_t(unsigned(value)));
}

// One row of 32-bit column sums per thread, the four channels of a column
// side by side, with room for replicated columns on both sides.
class ScratchRows
{
public:
    explicit ScratchRows(std::size_t columns)
        : m_samples(columns * 4)
    {
        const std::size_t threads = std::size_t(std::max(omp_get_max_threads(), 1));
        m_data = static_cast<std::int32_t *>(std::malloc(threads * m_samples * sizeof(std::int32_t)));
    }
    ~ScratchRows() { std::free(m_data); }
    ScratchRows(const ScratchRows &) = delete;
    ScratchRows &operator=(const ScratchRows &) = delete;

    bool isValid() const { return m_data != nullptr; }
    std::int32_t *forThread(int thread) const { return m_data + std::size_t(thread) * m_samples; }

private:
    std::size_t m_samples;
    std::int32_t *m_data = nullptr;
};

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

template <typename Combine>
void combineRows(DeviceImage16 dst, DeviceImage16 img1, DeviceImage16 img2, Combine combine)
{
    const std::size_t samples = std::size_t(dst.width) * 4;
#pragma omp parallel for schedule(static)
    for (int y = 0; y < dst.height; ++y) {
        const std::size_t begin = std::size_t(y) * samples;
        const std::int16_t *a = img1.data + begin;
        const std::int16_t *b = img2.data + begin;
        std::int16_t *out = dst.data + begin;
        for (std::size_t p = 0; p < samples; p += 4) {
            out[p] = combine(a[p], b[p]);
            out[p + 1] = combine(a[p + 1], b[p + 1]);
            out[p + 2] = combine(a[p + 2], b[p + 2]);
        }
    }
}

} // namespace

namespace hostcuda {

bool gaussianAndReduceRows(DeviceImage16 dst, DeviceImage16 src)
{
    // Destination column x reads source columns 2x - 2 ... 2x + 2.
    const std::int64_t lastColumn = std::max<std::int64_t>(src.width - 1, 2 * std::int64_t(dst.width));
    ScratchRows scratch(std::size_t(lastColumn + 3));
    if (!scratch.isValid()) {
        return false;
    }
    const std::size_t rowSamples = std::size_t(src.width) * 4;
#pragma omp parallel
    {
        std::int32_t *sums = scratch.forThread(omp_get_thread_num()) + 2 * 4;
#pragma omp for schedule(static)
        for (int y = 0; y < dst.height; ++y) {
            const std::int64_t centre = 2 * std::int64_t(y);
            const std::int16_t *r0 = sourceRow(src, clampIndex(centre - 2, src.height));
            const std::int16_t *r1 = sourceRow(src, clampIndex(centre - 1, src.height));
            const std::int16_t *r2 = sourceRow(src, clampIndex(centre, src.height));
            const std::int16_t *r3 = sourceRow(src, clampIndex(centre + 1, src.height));
            const std::int16_t *r4 = sourceRow(src, clampIndex(centre + 2, src.height));
            // Vertical taps 1 4 6 4 1 over every source column, alpha included
            // (computed, never stored): the loop stays a plain vector loop.
            for (std::size_t n = 0; n < rowSamples; ++n) {
                sums[n] = int(r0[n]) + 4 * (int(r1[n]) + int(r3[n])) + 6 * int(r2[n]) + int(r4[n]);
            }
            replicateEdgeColumns(sums, 2, src.width, lastColumn);
            std::int16_t *out = destinationRow(dst, y);
            for (int x = 0; x < dst.width; ++x) {
                const std::int32_t *p = sums + std::size_t(x) * 8;
                // All four lanes at once (one vector), three of them stored.
                // Integer division truncates toward zero, as the kernel's
                // float-to-int conversion does.
                std::int16_t pixel[4];
                for (int k = 0; k < 4; ++k) {
                    pixel[k] = std::int16_t((p[k - 8] + 4 * (p[k - 4] + p[k + 4]) + 6 * p[k] + p[k + 8]) / 256);
                }
                std::copy(pixel, pixel + 3, out + std::size_t(x) * 4);
            }
        }
    }
    return true;
}

bool expandRows(DeviceImage16 dst, DeviceImage16 src)
{
    // Destination column x reads source columns (x + j) / 2 for the even
    // x + j, j = -2 ... 2: from -1 up to (width + 1) / 2.
    const std::int64_t lastColumn = std::max<std::int64_t>(src.width - 1, (std::int64_t(dst.width) + 1) / 2);
    ScratchRows scratch(std::size_t(lastColumn + 2));
    if (!scratch.isValid()) {
        return false;
    }
    const std::size_t rowSamples = std::size_t(src.width) * 4;
#pragma omp parallel
    {
        std::int32_t *sums = scratch.forThread(omp_get_thread_num()) + 4;
#pragma omp for schedule(static)
        for (int y = 0; y < dst.height; ++y) {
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
            // Columns in pairs: an even column takes 1 6 1 of source columns
            // x/2 - 1, x/2, x/2 + 1, the odd one after it 4 4 of x/2 and
            // x/2 + 1. Truncation toward zero: collapse sums can be negative.
            std::int16_t *out = destinationRow(dst, y);
            for (int x = 0; x < dst.width; x += 2) {
                const std::int32_t *p = sums + std::size_t(x / 2) * 4;
                std::int16_t even[4];
                std::int16_t odd[4];
                for (int k = 0; k < 4; ++k) {
                    even[k] = std::int16_t((p[k - 4] + 6 * p[k] + p[k + 4]) / 64);
                    odd[k] = std::int16_t((4 * (p[k] + p[k + 4])) / 64);
                }
                std::copy(even, even + 3, out + std::size_t(x) * 4);
                if (x + 1 < dst.width) {
                    std::copy(odd, odd + 3, out + std::size_t(x + 1) * 4);
                }
            }
        }
    }
    return true;
}

void substractRows(DeviceImage16 dst, DeviceImage16 img1, DeviceImage16 img2)
{
    combineRows(dst, img1, img2, [](std::int16_t a, std::int16_t b) { return low16(int(a) - int(b)); });
}

void addRows(DeviceImage16 dst, DeviceImage16 img1, DeviceImage16 img2)
{
    combineRows(dst, img1, img2, [](std::int16_t a, std::int16_t b) { return low16(int(a) + int(b)); });
}

void setPyramidRowPathsEnabled(bool enabled)
{
    rowPathsEnabled = enabled;
}

bool pyramidRowPathsEnabled()
{
    return rowPathsEnabled;
}

} // namespace hostcuda
