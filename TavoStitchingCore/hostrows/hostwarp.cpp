#include "hostrows.h"

#include "tavostitchingrowchunks.h"

#include <cuda_runtime.h>

#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

#if defined(__SSE2__)

// Four pixels of a row mapped into the source: where each one samples and
// whether it lies inside.
struct Lanes {
    alignas(16) int ix[4];
    alignas(16) int iy[4];
    alignas(16) float fx[4];
    alignas(16) float fy[4];
    int inside;
    bool interior;
};

// One row of the matrix applied to two pixels: (m0 * X + m1 * Y) + m2 in
// double precision, m1 * Y computed once per row.
inline __m128d project(__m128d m0, __m128d m1Y, __m128d m2, __m128d X)
{
    return _mm_add_pd(_mm_add_pd(_mm_mul_pd(m0, X), m1Y), m2);
}

inline __m128 toFloats(__m128d low, __m128d high)
{
    return _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
}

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

class RowWarper
{
public:
    RowWarper(const DeviceImage &dst, const DeviceImage &src, const CudaMatrix &m, int left, int top)
        : m_dst(dst)
        , m_src(src)
        , m_left(left)
        , m_top(top)
        , m_uMax(_mm_set1_ps(float(src.width - 1)))
        , m_vMax(_mm_set1_ps(float(src.height - 1)))
        , m_lastColumn(_mm_set1_epi32(src.width - 1))
        , m_lastRow(_mm_set1_epi32(src.height - 1))
    {
        for (int r = 0; r < 3; ++r) {
            m_m0[r] = _mm_set1_pd(m.m[r][0]);
            m_m2[r] = _mm_set1_pd(m.m[r][2]);
            m_m1[r] = m.m[r][1];
        }
    }

    void row(int y) const
    {
        const double Y = double(float(int(unsigned(m_top) + unsigned(y))));
        __m128d m1Y[3];
        for (int r = 0; r < 3; ++r) {
            m1Y[r] = _mm_set1_pd(m_m1[r] * Y);
        }
        unsigned char *out = m_dst.data + std::size_t(y) * std::size_t(m_dst.width) * 4;
        const int width = m_dst.width;
        Lanes lanes;
        for (int x0 = 0; x0 < width; x0 += 4) {
            map(lanes, x0, m1Y);
            const int count = width - x0 < 4 ? width - x0 : 4;
            if (count == 4 && lanes.inside == 0xF && lanes.interior) {
                for (int j = 0; j < 4; ++j) {
                    sampleInterior(out + std::size_t(x0 + j) * 4, lanes.ix[j], lanes.iy[j], lanes.fx[j], lanes.fy[j]);
                }
                continue;
            }
            for (int j = 0; j < count; ++j) {
                unsigned char *pixel = out + std::size_t(x0 + j) * 4;
                if (lanes.inside & (1 << j)) {
                    sample(pixel, lanes.ix[j], lanes.iy[j], lanes.fx[j], lanes.fy[j]);
                } else {
                    std::memset(pixel, 0, 4);
                }
            }
        }
    }

private:
    // Destination columns x0 ... x0 + 3 of the row whose m1 * Y terms are
    // given. Columns past the row are computed and never used.
    void map(Lanes &lanes, int x0, const __m128d *m1Y) const
    {
        // left + x (wrapping where the kernel's int sum would overflow), the
        // float of it, widened to double: the kernel's X.
        const __m128i columns = _mm_add_epi32(_mm_set1_epi32(int(unsigned(m_left) + unsigned(x0))),
                                              _mm_setr_epi32(0, 1, 2, 3));
        const __m128 X = _mm_cvtepi32_ps(columns);
        const __m128d low = _mm_cvtps_pd(X);
        const __m128d high = _mm_cvtps_pd(_mm_movehl_ps(X, X));
        __m128 u = toFloats(project(m_m0[0], m1Y[0], m_m2[0], low), project(m_m0[0], m1Y[0], m_m2[0], high));
        __m128 v = toFloats(project(m_m0[1], m1Y[1], m_m2[1], low), project(m_m0[1], m1Y[1], m_m2[1], high));
        const __m128 w = toFloats(project(m_m0[2], m1Y[2], m_m2[2], low), project(m_m0[2], m1Y[2], m_m2[2], high));
        // Divided only where w != 0 (true for NaN, as in C); elsewhere the
        // quotient is computed and dropped.
        const __m128 zero = _mm_setzero_ps();
        const __m128 divide = _mm_cmpneq_ps(w, zero);
        u = _mm_or_ps(_mm_and_ps(divide, _mm_div_ps(u, w)), _mm_andnot_ps(divide, u));
        v = _mm_or_ps(_mm_and_ps(divide, _mm_div_ps(v, w)), _mm_andnot_ps(divide, v));
        // Ordered comparisons: NaN is outside.
        const __m128 inside = _mm_and_ps(_mm_and_ps(_mm_cmpge_ps(u, zero), _mm_cmple_ps(u, m_uMax)),
                                         _mm_and_ps(_mm_cmpge_ps(v, zero), _mm_cmple_ps(v, m_vMax)));
        lanes.inside = _mm_movemask_ps(inside);
        if (lanes.inside == 0) {
            return;
        }
        const __m128i ix = _mm_cvttps_epi32(u);
        const __m128i iy = _mm_cvttps_epi32(v);
        _mm_store_si128(reinterpret_cast<__m128i *>(lanes.ix), ix);
        _mm_store_si128(reinterpret_cast<__m128i *>(lanes.iy), iy);
        _mm_store_ps(lanes.fx, _mm_sub_ps(u, _mm_cvtepi32_ps(ix)));
        _mm_store_ps(lanes.fy, _mm_sub_ps(v, _mm_cvtepi32_ps(iy)));
        // All four with both right and lower neighbours inside the source.
        const __m128i interior = _mm_and_si128(_mm_cmplt_epi32(ix, m_lastColumn), _mm_cmplt_epi32(iy, m_lastRow));
        lanes.interior = _mm_movemask_ps(_mm_castsi128_ps(interior)) == 0xF;
    }

    // A pixel whose neighbours are (ix + 1, iy), (ix, iy + 1), (ix + 1, iy + 1).
    void sampleInterior(unsigned char *out, int ix, int iy, float fx, float fy) const
    {
        const std::size_t rowBytes = std::size_t(m_src.width) * 4;
        const unsigned char *upper = m_src.data + std::size_t(iy) * rowBytes + std::size_t(ix) * 4;
        __m128 a, b, c, d;
        pixelPair(upper, a, b);
        pixelPair(upper + rowBytes, c, d);
        const __m128 fxs = _mm_set1_ps(fx);
        storePixel(out, lerp(lerp(a, b, fxs), lerp(c, d, fxs), _mm_set1_ps(fy)));
    }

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
    int m_left;
    int m_top;
    __m128 m_uMax;
    __m128 m_vMax;
    __m128i m_lastColumn;
    __m128i m_lastRow;
    __m128d m_m0[3];
    __m128d m_m2[3];
    double m_m1[3];
};

#endif

} // namespace

namespace hostrows {

bool transformRows(DeviceImage dst, DeviceImage src, CudaMatrix inversedMatrix, int left, int top)
{
#if defined(__SSE2__)
    const long long pixels = (long long)dst.width * dst.height;
    const int chunkRows = TavoStitchingRowChunks::rowsPerChunk(dst.width, dst.height);
#pragma omp parallel if (pixels > hostcuda::serialGridThreads)
    {
        // One warper per thread: the compiler then knows that the byte
        // stores into dst cannot change it and keeps it in registers.
        const RowWarper warper(dst, src, inversedMatrix, left, top);
#pragma omp for schedule(dynamic, chunkRows)
        for (int y = 0; y < dst.height; ++y) {
            warper.row(y);
        }
    }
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
