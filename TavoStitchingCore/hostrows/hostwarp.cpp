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

// The lanes of eight pixels that sample the source at (u, v), those whose
// bit in seen is set: the kernel's range test on the single-precision
// position, in ordered comparisons, so that NaN is outside.
TAVO_AVX2 inline void locate(Lanes &lanes, const DeviceImage &src, __m256 u, __m256 v, int seen)
{
    const __m256 zero = _mm256_setzero_ps();
    const __m256 uMax = _mm256_set1_ps(float(src.width - 1));
    const __m256 vMax = _mm256_set1_ps(float(src.height - 1));
    const __m256 inside =
        _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(u, zero, _CMP_GE_OQ), _mm256_cmp_ps(u, uMax, _CMP_LE_OQ)),
                      _mm256_and_ps(_mm256_cmp_ps(v, zero, _CMP_GE_OQ), _mm256_cmp_ps(v, vMax, _CMP_LE_OQ)));
    lanes.inside = _mm256_movemask_ps(inside) & seen;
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
    const __m256i interior = _mm256_and_si256(_mm256_cmpgt_epi32(_mm256_set1_epi32(src.width - 1), ix),
                                              _mm256_cmpgt_epi32(_mm256_set1_epi32(src.height - 1), iy));
    lanes.interior = _mm256_movemask_ps(_mm256_castsi256_ps(interior)) == 0xFF;
}

// Two groups of four single-precision values as one vector of eight.
TAVO_AVX2 inline __m256 joined(__m128 low, __m128 high)
{
    return _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1);
}

// The bilinear sampling of the warp kernels, eight pixels at a time.
class RowSampler
{
public:
    explicit RowSampler(const DeviceImage &src)
        : m_src(src)
    {
    }

    const DeviceImage &source() const { return m_src; }

    // Destination row out, width pixels, from the mapping of its pixels:
    // map(lanes, x0) maps columns x0 ... x0 + 7.
    template <typename Map>
    TAVO_AVX2 void row(unsigned char *out, int width, const Map &map) const
    {
        // A stretch of the row is mapped before it is sampled: the mapping
        // (two divisions deep) of one block then no longer waits for the
        // samples of the one before.
        constexpr int blocksPerStretch = 8;
        Lanes stretch[blocksPerStretch];
        for (int start = 0; start < width; start += 8 * blocksPerStretch) {
            const int blocks = std::min(blocksPerStretch, (width - start + 7) / 8);
            for (int b = 0; b < blocks; ++b) {
                map(stretch[b], start + 8 * b);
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

    DeviceImage m_src;
};

// The homography warp's mapping of one destination row: the matrix's rows
// m0, m1 * Y and m2, each in all four lanes.
class MatrixRow
{
public:
    TAVO_AVX2 MatrixRow(const DeviceImage &src, const CudaMatrix &m, int left, std::int64_t Y)
        : m_src(src)
        , m_left(left)
    {
        const double y = double(float(Y));
        for (int r = 0; r < 3; ++r) {
            m_m0[r] = _mm256_set1_pd(m.m[r][0]);
            m_m1Y[r] = _mm256_set1_pd(m.m[r][1] * y);
            m_m2[r] = _mm256_set1_pd(m.m[r][2]);
        }
    }

    // Destination columns x0 ... x0 + 7 of the row. Columns past the row are
    // computed and never used.
    TAVO_AVX2 void operator()(Lanes &lanes, int x0) const
    {
        // left + x, exact in double beyond the int range as the kernel's
        // 64-bit sum is, rounded once to float and widened again: the
        // kernel's X.
        const __m256d first = _mm256_set1_pd(double(m_left) + double(x0));
        const __m256d low = _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_add_pd(first, _mm256_setr_pd(0, 1, 2, 3))));
        const __m256d high = _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_add_pd(first, _mm256_setr_pd(4, 5, 6, 7))));
        __m256 u = project(0, low, high);
        __m256 v = project(1, low, high);
        const __m256 w = project(2, low, high);
        // Divided only where w != 0 (true for NaN, as in C); elsewhere the
        // quotient is computed and dropped.
        const __m256 divide = _mm256_cmp_ps(w, _mm256_setzero_ps(), _CMP_NEQ_UQ);
        u = _mm256_blendv_ps(u, _mm256_div_ps(u, w), divide);
        v = _mm256_blendv_ps(v, _mm256_div_ps(v, w), divide);
        locate(lanes, m_src, u, v, 0xFF);
    }

private:
    // (m0 * X + m1 * Y) + m2 in double precision for eight columns, rounded
    // to single precision.
    TAVO_AVX2 __m256 project(int r, __m256d low, __m256d high) const
    {
        return joined(_mm256_cvtpd_ps(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(m_m0[r], low), m_m1Y[r]), m_m2[r])),
                      _mm256_cvtpd_ps(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(m_m0[r], high), m_m1Y[r]), m_m2[r])));
    }

    DeviceImage m_src;
    int m_left;
    __m256d m_m0[3];
    __m256d m_m1Y[3];
    __m256d m_m2[3];
};

// The projection warp's mapping of destination row y: the kernel's steps in
// double precision in its order, four columns at a time, the products of
// the rotation's middle column with the row's Y once per row.
class CameraRow
{
public:
    TAVO_AVX2 CameraRow(const DeviceImage &src, const DeviceTable &columns, int width, const CudaCamera &camera,
                        double Y, double scale)
        : m_src(src)
        , m_columnX(columns.data)
        , m_columnZ(columns.data + width)
        , m_width(width)
        , m_scale(_mm256_set1_pd(scale))
        , m_threeK1(_mm256_set1_pd(3.0 * camera.k1))
        , m_k1(_mm256_set1_pd(camera.k1))
        , m_focal(_mm256_set1_pd(camera.focalPx))
        , m_principalX(_mm256_set1_pd(camera.principalX))
        , m_principalY(_mm256_set1_pd(camera.principalY))
    {
        for (int r = 0; r < 3; ++r) {
            m_r0[r] = _mm256_set1_pd(camera.rotation[r][0]);
            m_r1Y[r] = _mm256_set1_pd(camera.rotation[r][1] * Y);
            m_r2[r] = _mm256_set1_pd(camera.rotation[r][2]);
        }
    }

    // Destination columns x0 ... x0 + 7 of the row; the tables end with the
    // row, so a last block shorter than eight reads a copy of its columns.
    TAVO_AVX2 void operator()(Lanes &lanes, int x0) const
    {
        const double *columnX = m_columnX + x0;
        const double *columnZ = m_columnZ + x0;
        alignas(32) double tailX[8] = {};
        alignas(32) double tailZ[8] = {};
        const int count = std::min(8, m_width - x0);
        if (count < 8) {
            std::copy(columnX, columnX + count, tailX);
            std::copy(columnZ, columnZ + count, tailZ);
            columnX = tailX;
            columnZ = tailZ;
        }
        __m128 u[2];
        __m128 v[2];
        int seen = 0;
        for (int half = 0; half < 2; ++half) {
            const __m256d X = _mm256_mul_pd(_mm256_loadu_pd(columnX + 4 * half), m_scale);
            const __m256d Z = _mm256_mul_pd(_mm256_loadu_pd(columnZ + 4 * half), m_scale);
            const __m256d cx = rotated(0, X, Z);
            const __m256d cy = rotated(1, X, Z);
            const __m256d cz = rotated(2, X, Z);
            const __m256d px = _mm256_div_pd(cx, cz);
            const __m256d py = _mm256_div_pd(cy, cz);
            const __m256d r2 = _mm256_add_pd(_mm256_mul_pd(px, px), _mm256_mul_pd(py, py));
            const __m256d one = _mm256_set1_pd(1.0);
            // In front of the camera, and where the distortion still grows
            // with the radius; ordered, so that NaN fails both as in C.
            const __m256d front = _mm256_cmp_pd(cz, _mm256_setzero_pd(), _CMP_GT_OQ);
            const __m256d growing =
                _mm256_cmp_pd(_mm256_add_pd(one, _mm256_mul_pd(m_threeK1, r2)), _mm256_setzero_pd(), _CMP_GT_OQ);
            seen |= _mm256_movemask_pd(_mm256_and_pd(front, growing)) << (4 * half);
            const __m256d distortion = _mm256_add_pd(one, _mm256_mul_pd(m_k1, r2));
            u[half] = _mm256_cvtpd_ps(_mm256_add_pd(m_principalX, _mm256_mul_pd(m_focal, _mm256_mul_pd(px, distortion))));
            v[half] = _mm256_cvtpd_ps(_mm256_add_pd(m_principalY, _mm256_mul_pd(m_focal, _mm256_mul_pd(py, distortion))));
        }
        locate(lanes, m_src, joined(u[0], u[1]), joined(v[0], v[1]), seen);
    }

private:
    // (r0 X + r1 Y) + r2 Z for row r of the rotation.
    TAVO_AVX2 __m256d rotated(int r, __m256d X, __m256d Z) const
    {
        return _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(m_r0[r], X), m_r1Y[r]), _mm256_mul_pd(m_r2[r], Z));
    }

    DeviceImage m_src;
    const double *m_columnX;
    const double *m_columnZ;
    int m_width;
    __m256d m_scale;
    __m256d m_threeK1;
    __m256d m_k1;
    __m256d m_focal;
    __m256d m_principalX;
    __m256d m_principalY;
    __m256d m_r0[3];
    __m256d m_r1Y[3];
    __m256d m_r2[3];
};

// Every row y of dst sampled from src along rowAt(y), on the team; false
// where the processor lacks AVX2.
template <typename RowAt>
bool sampleRows(const DeviceImage &dst, const DeviceImage &src, const RowAt &rowAt)
{
    if (!__builtin_cpu_supports("avx2")) {
        return false;
    }
    TavoStitchingRowChunks::forEachRowChunk(0, dst.height, dst.width, [&](int begin, int end, int) {
        // One sampler per chunk: the compiler then knows that the byte stores
        // into dst cannot change it and keeps it in registers.
        const RowSampler sampler(src);
        for (int y = begin; y < end; ++y) {
            sampler.row(dst.data + std::size_t(y) * std::size_t(dst.width) * 4, dst.width, rowAt(y));
        }
    });
    return true;
}

#endif

} // namespace

namespace hostrows {

bool transformRows(DeviceImage dst, DeviceImage src, CudaMatrix inversedMatrix, int left, int top)
{
#if defined(__SSE2__)
    return sampleRows(dst, src, [&](int y) { return MatrixRow(src, inversedMatrix, left, std::int64_t(top) + y); });
#else
    (void)dst;
    (void)src;
    (void)inversedMatrix;
    (void)left;
    (void)top;
    return false;
#endif
}

bool projectRows(DeviceImage dst, DeviceImage src, DeviceTable columns, DeviceTable rows, CudaCamera camera)
{
#if defined(__SSE2__)
    return sampleRows(dst, src, [&](int y) {
        const double scale = rows.data[std::size_t(dst.height) + std::size_t(y)];
        return CameraRow(src, columns, dst.width, camera, rows.data[y], scale);
    });
#else
    (void)dst;
    (void)src;
    (void)columns;
    (void)rows;
    (void)camera;
    return false;
#endif
}

} // namespace hostrows
