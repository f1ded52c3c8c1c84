#include "hostrows.h"

#include "rowchunks.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

#if defined(__SSE2__)

// The row form is built for AVX2 and chosen at run time, so that the library
// itself still runs on any x86-64. No FMA: the kernel multiplies and adds
// separately.
#define TAVO_AVX2 __attribute__((target("avx2")))

// The four bytes of a pixel as four floats, channel k in lane k.
inline __m128 loadPixel(const unsigned char *pixel)
{
    int bits;
    std::memcpy(&bits, pixel, sizeof bits);
    const __m128i zero = _mm_setzero_si128();
    const __m128i bytes = _mm_cvtsi32_si128(bits);
    return _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero));
}

// Two neighbouring pixels as two vectors of four floats.
inline void pixelPair(const unsigned char *pixels, __m128 &first, __m128 &second)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i words = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(pixels)), zero);
    first = _mm_cvtepi32_ps(_mm_unpacklo_epi16(words, zero));
    second = _mm_cvtepi32_ps(_mm_unpackhi_epi16(words, zero));
}

// a + f * (b - a), lane by lane; separate multiply and add, as the kernel.
inline __m128 lerp(__m128 a, __m128 b, __m128 f)
{
    return _mm_add_ps(a, _mm_mul_ps(f, _mm_sub_ps(b, a)));
}

TAVO_AVX2 inline __m256 lerp(__m256 a, __m256 b, __m256 f)
{
    return _mm256_add_ps(a, _mm256_mul_ps(f, _mm256_sub_ps(b, a)));
}

// The kernel's clamp: max(v, 0) yields 0 when v is NaN (the second operand),
// then min(., 255), then truncation toward zero.
inline void storePixel(unsigned char *out, __m128 value)
{
    const __m128 low = _mm_max_ps(value, _mm_setzero_ps());
    const __m128 clamped = _mm_min_ps(low, _mm_set1_ps(255.0f));
    const __m128i ints = _mm_cvttps_epi32(clamped);
    const __m128i words = _mm_packs_epi32(ints, ints);
    const int bits = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
    std::memcpy(out, &bits, sizeof bits);
}

// Eight pixels of a row mapped into the source: where each one samples and
// whether it lies inside.
struct Lanes {
    alignas(32) int ix[8];
    alignas(32) int iy[8];
    alignas(32) float fx[8];
    alignas(32) float fy[8];
    int inside;
    bool interior;
};

// One row of the matrix for one destination row: m0, m1 * Y and m2, each in
// all four lanes.
struct Projection {
    __m256d m0[3];
    __m256d m1Y[3];
    __m256d m2[3];
};

// (m0 * X + m1 * Y) + m2 in double precision for eight columns, rounded to
// single precision.
TAVO_AVX2 inline __m256 project(const Projection &p, int r, __m256d low, __m256d high)
{
    const __m128 first = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(p.m0[r], low), p.m1Y[r]), p.m2[r]));
    const __m128 second =
        _mm256_cvtpd_ps(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(p.m0[r], high), p.m1Y[r]), p.m2[r]));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(first), second, 1);
}

class RowWarper
{
public:
    RowWarper(const DeviceImage &dst, const DeviceImage &src, const CudaMatrix &m, int left, int top)
        : m_dst(dst)
        , m_src(src)
        , m_matrix(m)
        , m_left(left)
        , m_top(top)
    {
    }

    TAVO_AVX2 void row(int y) const
    {
        const double Y = double(float(std::int64_t(m_top) + y));
        Projection p;
        for (int r = 0; r < 3; ++r) {
            p.m0[r] = _mm256_set1_pd(m_matrix.m[r][0]);
            p.m1Y[r] = _mm256_set1_pd(m_matrix.m[r][1] * Y);
            p.m2[r] = _mm256_set1_pd(m_matrix.m[r][2]);
        }
        unsigned char *out = m_dst.data + std::size_t(y) * std::size_t(m_dst.width) * 4;
        const int width = m_dst.width;
        // A stretch of the row is mapped before it is sampled: the mapping
        // (two divisions deep) of one block then no longer waits for the
        // samples of the one before.
        constexpr int blocksPerStretch = 8;
        Lanes stretch[blocksPerStretch];
        for (int start = 0; start < width; start += 8 * blocksPerStretch) {
            const int blocks = std::min(blocksPerStretch, (width - start + 7) / 8);
            for (int b = 0; b < blocks; ++b) {
                map(stretch[b], start + 8 * b, p);
            }
            for (int b = 0; b < blocks; ++b) {
                sampleBlock(out, width, start + 8 * b, stretch[b]);
            }
        }
    }

private:
    // Destination columns x0 ... x0 + 7 of a row, those before width, from
    // their mapping.
    TAVO_AVX2 void sampleBlock(unsigned char *out, int width, int x0, const Lanes &lanes) const
    {
        unsigned char *pixels = out + std::size_t(x0) * 4;
        const int count = std::min(8, width - x0);
        if (count == 8 && lanes.inside == 0xFF && lanes.interior) {
            sampleEight(pixels, lanes);
        } else if (lanes.inside == 0) {
            std::memset(pixels, 0, std::size_t(count) * 4);
        } else {
            for (int j = 0; j < count; ++j) {
                if (lanes.inside & (1 << j)) {
                    sample(pixels + j * 4, lanes.ix[j], lanes.iy[j], lanes.fx[j], lanes.fy[j]);
                } else {
                    std::memset(pixels + j * 4, 0, 4);
                }
            }
        }
    }

    // Destination columns x0 ... x0 + 7 of the row whose projection is given.
    // Columns past the row are computed and never used.
    TAVO_AVX2 void map(Lanes &lanes, int x0, const Projection &p) const
    {
        // left + x, exact in double beyond the int range as the kernel's
        // 64-bit sum is, rounded once to float and widened again: the
        // kernel's X.
        const __m256d first = _mm256_set1_pd(double(m_left) + double(x0));
        const __m256d low = _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_add_pd(first, _mm256_setr_pd(0, 1, 2, 3))));
        const __m256d high = _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_add_pd(first, _mm256_setr_pd(4, 5, 6, 7))));
        __m256 u = project(p, 0, low, high);
        __m256 v = project(p, 1, low, high);
        const __m256 w = project(p, 2, low, high);
        // Divided only where w != 0 (true for NaN, as in C); elsewhere the
        // quotient is computed and dropped.
        const __m256 zero = _mm256_setzero_ps();
        const __m256 divide = _mm256_cmp_ps(w, zero, _CMP_NEQ_UQ);
        u = _mm256_blendv_ps(u, _mm256_div_ps(u, w), divide);
        v = _mm256_blendv_ps(v, _mm256_div_ps(v, w), divide);
        // Ordered comparisons: NaN is outside.
        const __m256 uMax = _mm256_set1_ps(float(m_src.width - 1));
        const __m256 vMax = _mm256_set1_ps(float(m_src.height - 1));
        const __m256 inside =
            _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(u, zero, _CMP_GE_OQ), _mm256_cmp_ps(u, uMax, _CMP_LE_OQ)),
                          _mm256_and_ps(_mm256_cmp_ps(v, zero, _CMP_GE_OQ), _mm256_cmp_ps(v, vMax, _CMP_LE_OQ)));
        lanes.inside = _mm256_movemask_ps(inside);
        if (lanes.inside == 0) {
            return;
        }
        const __m256i ix = _mm256_cvttps_epi32(u);
        const __m256i iy = _mm256_cvttps_epi32(v);
        _mm256_store_si256(reinterpret_cast<__m256i *>(lanes.ix), ix);
        _mm256_store_si256(reinterpret_cast<__m256i *>(lanes.iy), iy);
        _mm256_store_ps(lanes.fx, _mm256_sub_ps(u, _mm256_cvtepi32_ps(ix)));
        _mm256_store_ps(lanes.fy, _mm256_sub_ps(v, _mm256_cvtepi32_ps(iy)));
        // All eight with both right and lower neighbours inside the source.
        const __m256i interior = _mm256_and_si256(_mm256_cmpgt_epi32(_mm256_set1_epi32(m_src.width - 1), ix),
                                                  _mm256_cmpgt_epi32(_mm256_set1_epi32(m_src.height - 1), iy));
        lanes.interior = _mm256_movemask_ps(_mm256_castsi256_ps(interior)) == 0xFF;
    }

    // Eight pixels whose neighbours are (ix + 1, iy), (ix, iy + 1) and
    // (ix + 1, iy + 1). The values lie in [0, 255] up to a rounding, so
    // truncation and the saturating packs give the kernel's clamp.
    TAVO_AVX2 void sampleEight(unsigned char *out, const Lanes &lanes) const
    {
        const std::size_t rowBytes = std::size_t(m_src.width) * 4;
        // Per pixel the upper row's value in the low half, the lower row's in
        // the high half: one interpolation across the columns does both.
        __m256 rows[8];
        for (int j = 0; j < 8; ++j) {
            const unsigned char *upper = m_src.data + std::size_t(lanes.iy[j]) * rowBytes + std::size_t(lanes.ix[j]) * 4;
            const __m256 abovePair = _mm256_cvtepi32_ps(
                _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(upper))));
            const __m256 belowPair = _mm256_cvtepi32_ps(
                _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(upper + rowBytes))));
            const __m256 leftColumn = _mm256_permute2f128_ps(abovePair, belowPair, 0x20);
            const __m256 rightColumn = _mm256_permute2f128_ps(abovePair, belowPair, 0x31);
            rows[j] = lerp(leftColumn, rightColumn, _mm256_broadcast_ss(&lanes.fx[j]));
        }
        // Then the interpolation across the rows, two pixels at a time.
        const __m256 fy = _mm256_load_ps(lanes.fy);
        __m256i values[4];
        for (int k = 0; k < 4; ++k) {
            const int j = 2 * k;
            const __m256 uppers = _mm256_permute2f128_ps(rows[j], rows[j + 1], 0x20);
            const __m256 lowers = _mm256_permute2f128_ps(rows[j], rows[j + 1], 0x31);
            const __m256 fys = _mm256_permutevar8x32_ps(fy, _mm256_setr_epi32(j, j, j, j, j + 1, j + 1, j + 1, j + 1));
            values[k] = _mm256_cvttps_epi32(lerp(uppers, lowers, fys));
        }
        // The packs work within 128-bit halves: pixels come out as
        // 0 2 4 6 | 1 3 5 7.
        const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(values[0], values[1]),
                                                  _mm256_packs_epi32(values[2], values[3]));
        const __m256i ordered = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), ordered);
    }

    // One pixel anywhere in the source; at the last column or row the
    // neighbour is the pixel itself.
    void sample(unsigned char *out, int ix, int iy, float fx, float fy) const
    {
        const std::size_t rowBytes = std::size_t(m_src.width) * 4;
        const unsigned char *upper = m_src.data + std::size_t(iy) * rowBytes + std::size_t(ix) * 4;
        const unsigned char *lower = iy + 1 < m_src.height - 1 ? upper + rowBytes
                                                               : m_src.data + std::size_t(m_src.height - 1) * rowBytes
                                                                   + std::size_t(ix) * 4;
        __m128 a, b, c, d;
        if (ix + 1 < m_src.width) {
            // Both columns in one 8-byte read per row.
            pixelPair(upper, a, b);
            pixelPair(lower, c, d);
        } else {
            // The right neighbour clamped to the last column.
            const std::ptrdiff_t last = std::ptrdiff_t(m_src.width - 1 - ix) * 4;
            a = loadPixel(upper);
            b = loadPixel(upper + last);
            c = loadPixel(lower);
            d = loadPixel(lower + last);
        }
        const __m128 fxs = _mm_set1_ps(fx);
        storePixel(out, lerp(lerp(a, b, fxs), lerp(c, d, fxs), _mm_set1_ps(fy)));
    }

    DeviceImage m_dst;
    DeviceImage m_src;
    CudaMatrix m_matrix;
    int m_left;
    int m_top;
};

#endif

} // namespace

namespace hostrows {

bool transformRows(DeviceImage dst, DeviceImage src, CudaMatrix inversedMatrix, int left, int top)
{
#if defined(__SSE2__)
    if (!__builtin_cpu_supports("avx2")) {
        return false;
    }
    TavoStitchingRowChunks::forEachRowChunk(0, dst.height, dst.width, [&](int begin, int end, int) {
        // One warper per chunk: the compiler then knows that the byte stores
        // into dst cannot change it and keeps it in registers.
        const RowWarper warper(dst, src, inversedMatrix, left, top);
        for (int y = begin; y < end; ++y) {
            warper.row(y);
        }
    });
    return true;
#else
    (void)dst;
    (void)src;
    (void)inversedMatrix;
    (void)left;
    (void)top;
    return false;
#endif
}

} // namespace hostrows
