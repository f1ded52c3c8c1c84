#include "features/nearestfeatures.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/features2d.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

// Where the processor has AVX2, the search takes its 16-bit products twice
// as wide, picked when the program loads (3000 features against 3000: 17 ms
// instead of 28 on one thread): the same whole numbers either way.
#if defined(__x86_64__) && defined(__GNUC__)
#define NEAREST_SEARCH_TARGETS __attribute__((target_clones("avx2", "default")))
#else
#define NEAREST_SEARCH_TARGETS
#endif

namespace FeatureRegistration {

namespace {

// SIFT's descriptors hold whole numbers 0 to 255 in floats. Their squared
// distances are then whole numbers below 2^24 for up to this many values, so
// that OpenCV's float sums are exact in any order, and so are 16-bit
// products summed in 32 bits: the same distances, found on the build's
// baseline instructions three times faster than OpenCV's float search
// (3000 features against 3000 on one thread: 28 ms instead of 86).
constexpr int longestExact = 258; // 258 * 255^2 < 2^24
constexpr uint32_t largestBits = 0x437f0000; // 255.0f
// Rows of query searched on one thread, each stripe with its own copies,
// small enough that no thread keeps a large block of memory once done:
// the stripe's rows (64 KB at 128 values), and the rows of train that stay
// in the first-level cache meanwhile (16 KB); and rows of query that share
// each load of a row of train.
constexpr int queryStripe = 256;
constexpr int trainBlock = 64;
constexpr int queryBlock = 4;

// The 16-bit copy of m's rows first to end - 1 into values, one after
// another, with their squared lengths; false when a value is not a whole
// number 0 to 255.
bool wholeNumbers(const cv::Mat &m, int first, int end, int16_t *values, int32_t *lengths)
{
    for (int r = first; r < end; ++r) {
        const float *row = m.ptr<float>(r);
        int16_t *out = values + size_t(r - first) * size_t(m.cols);
        int32_t length = 0;
        uint32_t notWhole = 0;
        for (int k = 0; k < m.cols; ++k) {
            // On the float's bits, so that the loop runs on vectors: a
            // value beyond 255, below 0 (or -0) or NaN is out of range, and
            // is converted as 0 so that the conversion stays defined.
            uint32_t bits;
            std::memcpy(&bits, row + k, sizeof bits);
            const uint32_t outside = bits > largestBits;
            const uint32_t keptBits = bits & (outside - 1u);
            float kept;
            std::memcpy(&kept, &keptBits, sizeof kept);
            const int32_t value = int32_t(kept);
            notWhole |= outside | uint32_t(float(value) != kept);
            out[k] = int16_t(value);
            length += value * value;
        }
        if (notWhole) {
            return false;
        }
        lengths[r - first] = length;
    }
    return true;
}

struct Nearest {
    int32_t squared[2] = {INT32_MAX, INT32_MAX};
    float distance[2] = {FLT_MAX, FLT_MAX};
    int index[2] = {-1, -1};
};

// cv::batchDistance's rule, train's rows taken in order: a row replaces the
// second when strictly nearer, and goes before the first when the first is
// strictly farther. The float distance decides, as there: squared distances
// near 2^24 apart by one can have the same root.
void keep(Nearest &nearest, int32_t squared, int index)
{
    if (squared > nearest.squared[1]) {
        return; // its root cannot be below the second's
    }
    const float distance = std::sqrt(float(squared));
    if (!(distance < nearest.distance[1])) {
        return;
    }
    const int at = nearest.distance[0] > distance ? 0 : 1;
    if (at == 0) {
        nearest.squared[1] = nearest.squared[0];
        nearest.distance[1] = nearest.distance[0];
        nearest.index[1] = nearest.index[0];
    }
    nearest.squared[at] = squared;
    nearest.distance[at] = distance;
    nearest.index[at] = index;
}

// The nearest rows of train of query's rows first to first + queryStripe - 1
// (those there are), into nearest; false when a value is not a whole number.
NEAREST_SEARCH_TARGETS
bool searchStripe(const cv::Mat &query, int first, const cv::Mat &train, Nearest *nearest)
{
    const int cols = query.cols;
    const int rows = std::min(queryStripe, query.rows - first);
    // Padded with zero rows to whole blocks, whose matches nobody reads.
    const int padded = (rows + queryBlock - 1) / queryBlock * queryBlock;
    std::vector<int16_t> values(size_t(padded) * size_t(cols), 0);
    std::vector<int32_t> lengths(size_t(padded), 0);
    std::vector<int16_t> block(size_t(trainBlock) * size_t(cols));
    int32_t blockLengths[trainBlock];
    std::vector<Nearest> found(static_cast<size_t>(padded));
    if (!wholeNumbers(query, first, first + rows, values.data(), lengths.data())) {
        return false;
    }
    for (int t0 = 0; t0 < train.rows; t0 += trainBlock) {
        const int t1 = std::min(train.rows, t0 + trainBlock);
        if (!wholeNumbers(train, t0, t1, block.data(), blockLengths)) {
            return false;
        }
        for (int q = 0; q < padded; q += queryBlock) {
            const int16_t *a0 = values.data() + size_t(q) * size_t(cols);
            const int16_t *a1 = a0 + cols;
            const int16_t *a2 = a1 + cols;
            const int16_t *a3 = a2 + cols;
            for (int t = t0; t < t1; ++t) {
                const int16_t *b = block.data() + size_t(t - t0) * size_t(cols);
                int32_t dot0 = 0, dot1 = 0, dot2 = 0, dot3 = 0;
                for (int k = 0; k < cols; ++k) {
                    const int32_t value = b[k];
                    dot0 += a0[k] * value;
                    dot1 += a1[k] * value;
                    dot2 += a2[k] * value;
                    dot3 += a3[k] * value;
                }
                const int32_t length = blockLengths[t - t0];
                keep(found[size_t(q)], lengths[size_t(q)] + length - 2 * dot0, t);
                keep(found[size_t(q) + 1], lengths[size_t(q) + 1] + length - 2 * dot1, t);
                keep(found[size_t(q) + 2], lengths[size_t(q) + 2] + length - 2 * dot2, t);
                keep(found[size_t(q) + 3], lengths[size_t(q) + 3] + length - 2 * dot3, t);
            }
        }
    }
    std::copy(found.begin(), found.begin() + rows, nearest + first);
    return true;
}

std::vector<std::vector<cv::DMatch>> matcherNearest(const cv::Mat &query, const cv::Mat &train)
{
    std::vector<std::vector<cv::DMatch>> nearest;
    cv::BFMatcher(cv::NORM_L2).knnMatch(query, train, nearest, 2);
    return nearest;
}

} // namespace

std::vector<std::vector<cv::DMatch>> twoNearest(const cv::Mat &query, const cv::Mat &train)
{
    if (query.type() != CV_32FC1 || train.type() != CV_32FC1 || query.cols != train.cols || query.cols < 1
        || query.cols > longestExact || query.empty() || train.empty()) {
        return matcherNearest(query, train);
    }
    const int stripes = (query.rows + queryStripe - 1) / queryStripe;
    std::vector<Nearest> nearest(size_t(query.rows));
    std::vector<char> whole(size_t(stripes), 0);
    cv::parallel_for_(cv::Range(0, stripes), [&](const cv::Range &range) {
        for (int s = range.start; s < range.end; ++s) {
            whole[size_t(s)] = searchStripe(query, s * queryStripe, train, nearest.data());
        }
    });
    if (std::find(whole.begin(), whole.end(), 0) != whole.end()) {
        return matcherNearest(query, train);
    }
    std::vector<std::vector<cv::DMatch>> matches(size_t(query.rows));
    for (int q = 0; q < query.rows; ++q) {
        for (int k = 0; k < 2 && nearest[size_t(q)].index[k] >= 0; ++k) {
            matches[size_t(q)].emplace_back(q, nearest[size_t(q)].index[k], 0, nearest[size_t(q)].distance[k]);
        }
    }
    return matches;
}

} // namespace FeatureRegistration
