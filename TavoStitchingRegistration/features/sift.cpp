// SIFT step for step as OpenCV 4.6 implements it (modules/features2d/src/
// sift.dispatch.cpp and sift.simd.hpp, Apache-2.0, itself after Rob Hess's
// code; see data/licenses/opencv-sift.notice), because the registration was
// tuned on those features. OpenCV builds the Gaussian pyramid on one thread
// (about 25 of its 47 ms for a 0.5 Mpx copy on 15 threads) and describes
// every keypoint where we keep a third of them; here the large octaves'
// blurs run in row strips on all threads, the small ones' beside the
// extrema, which are sought in row bands, and only the kept keypoints are
// described.
//
// The arithmetic is OpenCV's in the same order, with its hal functions where
// it calls them. Its build for AVX-512 processors, which this machine's
// OpenCV dispatches to, fuses multiply-adds, in its vector code and where the
// compiler contracted its scalar code, and sums in 16 lanes; so does this,
// with std::fma, on every processor: the same keypoints and descriptors to
// the bit as cv::SIFT there (OpenCV's own narrower builds find a keypoint
// more or less on some photos).
#include "features/sift.h"

#include "boundary/eachinparallel.h"
#include "features/sortinparallel.h"

#include <opencv2/core/hal/hal.hpp>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>

// The fused multiply-adds below are std::fma, exact on any processor; where
// it has them as instructions they are inlined, picked when the program
// loads (8750 keypoints described on one thread in 152 ms instead of 195).
#if defined(__x86_64__) && defined(__GNUC__)
#define SIFT_FUSED_TARGETS __attribute__((target_clones("fma", "default")))
#else
#define SIFT_FUSED_TARGETS
#endif

namespace FeatureRegistration {

namespace {

constexpr int octaveLayers = 3;
constexpr double contrastThreshold = 0.04;
constexpr float edgeThreshold = 10;
constexpr double sigma = 1.6;
constexpr int firstOctave = -1; // the picture is doubled first
constexpr float initialSigma = 0.5f;
constexpr int imageBorder = 5;
constexpr int interpolationSteps = 5;
constexpr int orientationBins = 36;
constexpr float orientationSigmaFactor = 1.5f;
constexpr float orientationRadius = 3 * orientationSigmaFactor;
constexpr float orientationPeakRatio = 0.8f;
constexpr int descriptorWidth = 4;
constexpr int descriptorBins = 8;
constexpr float descriptorScaleFactor = 3.f;
constexpr float descriptorMagnitudeThreshold = 0.2f;
constexpr float descriptorIntFactor = 512.f;
// The lanes of OpenCV's vector loops, and how many bins of the orientation
// histogram its vector smoothing covers (whole vectors of 16 lanes).
constexpr int lanes = 16;
constexpr int fusedSmoothingBins = 32;

// Rows a strip of the blurs, a band of the extrema and a chunk of the
// descriptors: small enough to spread, large enough to cost nothing.
constexpr int stripRows = 32;
constexpr int bandRows = 16;
constexpr int keypointChunk = 32;

int layerIndex(int octave, int layer)
{
    return octave * (octaveLayers + 3) + layer;
}

// GaussianBlur by row strips: a strip without BORDER_ISOLATED reads the
// rows beyond it from the whole picture, so the strips give its bits.
void blurInStrips(const cv::Mat &src, cv::Mat &dst, double s)
{
    dst.create(src.size(), src.type());
    const int strips = (src.rows + stripRows - 1) / stripRows;
    eachInParallel(strips, [&](int k) {
        const cv::Range rows(k * stripRows, std::min(src.rows, (k + 1) * stripRows));
        cv::Mat out = dst.rowRange(rows);
        cv::GaussianBlur(src.rowRange(rows), out, cv::Size(), s, s);
    });
}

// The doubled picture, blurred to sigma, into base; doubled holds it
// unblurred.
void initialImage(const cv::Mat &grey, cv::Mat &doubled, cv::Mat &base)
{
    cv::Mat floating;
    grey.convertTo(floating, CV_32F);
    cv::resize(floating, doubled, cv::Size(floating.cols * 2, floating.rows * 2), 0, 0, cv::INTER_LINEAR);
    const float s = float(sigma);
    const float difference = std::sqrt(std::max(s * s - initialSigma * initialSigma * 4, 0.01f));
    blurInStrips(doubled, base, difference);
}

// The differences of Gaussians of one octave, each the later layer less
// the earlier as cv::subtract gives it, found where they are read: held
// whole they took 53 MB a 0.5 Mpx photo, and their writing and reading
// more time than their subtractions.
class OctaveDifferences {
public:
    OctaveDifferences(const SiftScaleSpace &space, int octave)
        : first(&space.layers[size_t(layerIndex(octave, 0))])
    {
    }
    float at(int layer, int r, int c) const
    {
        return first[layer + 1].at<float>(r, c) - first[layer].at<float>(r, c);
    }
    int rows() const { return first->rows; }
    int cols() const { return first->cols; }

private:
    const cv::Mat *first;
};

// The Hessian system solved as Matx33f::solve does it (Cramer's rule, the
// inverse determinant times each cofactor sum), with the products fused
// where OpenCV's compiled SIFT fuses them; (0, 0, 0) when it is singular.
cv::Vec3f solveHessian(float xx, float yy, float ss, float xy, float xs, float ys, const cv::Vec3f &b)
{
    const float s1 = std::fma(yy, ss, -(ys * ys));
    const float s2 = std::fma(xy, ss, -(xs * ys));
    const float s3 = std::fma(xy, ys, -(xs * yy));
    float d = std::fma(xs, s3, std::fma(xx, s1, -(xy * s2)));
    if (d == 0) {
        return cv::Vec3f(0, 0, 0);
    }
    d = 1 / d;
    const float t1 = std::fma(b[1], ss, -(ys * b[2]));
    const float t2 = std::fma(b[1], ys, -(yy * b[2]));
    const float t3 = std::fma(xy, b[2], -(b[1] * xs));
    const float t4 = std::fma(-b[1], ys, yy * b[2]);
    return cv::Vec3f(d * std::fma(xs, t2, std::fma(b[0], s1, -(xy * t1))),
                     d * std::fma(xs, t3, std::fma(xx, t1, -(b[0] * s2))),
                     d * std::fma(b[0], s3, std::fma(xx, t4, -(xy * t3))));
}

// The extremum's place and scale refined to subpixel accuracy, as Lowe's
// paper does it; false for low contrast, edges and no convergence.
bool adjustLocalExtremum(const OctaveDifferences &dog, cv::KeyPoint &kpt, int octave, int &layer, int &r, int &c)
{
    const float imageScale = 1.f / 255;
    const float derivativeScale = imageScale * 0.5f;
    const float secondDerivativeScale = imageScale;
    const float crossDerivativeScale = imageScale * 0.25f;
    // The difference's gradient across the picture and the scales.
    const auto gradient = [&](int at, int y, int x) {
        return cv::Vec3f((dog.at(at, y, x + 1) - dog.at(at, y, x - 1)) * derivativeScale,
                         (dog.at(at, y + 1, x) - dog.at(at, y - 1, x)) * derivativeScale,
                         (dog.at(at + 1, y, x) - dog.at(at - 1, y, x)) * derivativeScale);
    };
    float xi = 0;
    float xr = 0;
    float xc = 0;
    int step = 0;
    for (; step < interpolationSteps; ++step) {
        const auto img = [&](int y, int x) { return dog.at(layer, y, x); };
        const auto prev = [&](int y, int x) { return dog.at(layer - 1, y, x); };
        const auto next = [&](int y, int x) { return dog.at(layer + 1, y, x); };
        const cv::Vec3f dD = gradient(layer, r, c);
        const float v2 = img(r, c) * 2;
        const float dxx = (img(r, c + 1) + img(r, c - 1) - v2) * secondDerivativeScale;
        const float dyy = (img(r + 1, c) + img(r - 1, c) - v2) * secondDerivativeScale;
        const float dss = (next(r, c) + prev(r, c) - v2) * secondDerivativeScale;
        const float dxy = (img(r + 1, c + 1) - img(r + 1, c - 1) - img(r - 1, c + 1)
                           + img(r - 1, c - 1))
            * crossDerivativeScale;
        const float dxs = (next(r, c + 1) - next(r, c - 1) - prev(r, c + 1)
                           + prev(r, c - 1))
            * crossDerivativeScale;
        const float dys = (next(r + 1, c) - next(r - 1, c) - prev(r + 1, c)
                           + prev(r - 1, c))
            * crossDerivativeScale;
        const cv::Vec3f X = solveHessian(dxx, dyy, dss, dxy, dxs, dys, dD);
        xi = -X[2];
        xr = -X[1];
        xc = -X[0];
        if (std::abs(xi) < 0.5f && std::abs(xr) < 0.5f && std::abs(xc) < 0.5f) {
            break;
        }
        if (std::abs(xi) > float(INT_MAX / 3) || std::abs(xr) > float(INT_MAX / 3)
            || std::abs(xc) > float(INT_MAX / 3)) {
            return false;
        }
        c += cvRound(xc);
        r += cvRound(xr);
        layer += cvRound(xi);
        if (layer < 1 || layer > octaveLayers || c < imageBorder || c >= dog.cols() - imageBorder || r < imageBorder
            || r >= dog.rows() - imageBorder) {
            return false;
        }
    }
    if (step >= interpolationSteps) {
        return false;
    }
    const auto img = [&](int y, int x) { return dog.at(layer, y, x); };
    const cv::Vec3f dD = gradient(layer, r, c);
    const float t = std::fma(dD[2], xi, std::fma(dD[1], xr, dD[0] * xc));
    const float contrast = std::fma(img(r, c), imageScale, t * 0.5f);
    if (std::abs(contrast) * octaveLayers < float(contrastThreshold)) {
        return false;
    }
    // The principal curvatures from the trace and determinant of the Hessian.
    const float v2 = img(r, c) * 2.f;
    const float dxx = (img(r, c + 1) + img(r, c - 1) - v2) * secondDerivativeScale;
    const float dyy = (img(r + 1, c) + img(r - 1, c) - v2) * secondDerivativeScale;
    const float dxy = (img(r + 1, c + 1) - img(r + 1, c - 1) - img(r - 1, c + 1)
                       + img(r - 1, c - 1))
        * crossDerivativeScale;
    const float tr = dxx + dyy;
    const float det = std::fma(dxx, dyy, -(dxy * dxy));
    if (det <= 0 || tr * tr * edgeThreshold >= (edgeThreshold + 1) * (edgeThreshold + 1) * det) {
        return false;
    }
    kpt.pt.x = (c + xc) * (1 << octave);
    kpt.pt.y = (r + xr) * (1 << octave);
    kpt.octave = octave + (layer << 8) + (cvRound((xi + 0.5) * 255) << 16);
    kpt.size = float(sigma) * powf(2.f, (layer + xi) / octaveLayers) * (1 << octave) * 2;
    kpt.response = std::abs(contrast);
    return true;
}

// Buffers for the gradients of a keypoint's neighbourhood, reused from one
// keypoint to the next.
struct Gradients {
    std::vector<float> x, y, magnitude, orientation, weight, rowBin, columnBin;

    void reserve(int length)
    {
        for (std::vector<float> *v : {&x, &y, &magnitude, &orientation, &weight, &rowBin, &columnBin}) {
            v->resize(size_t(std::max(length, 1)));
        }
    }
};

// The smoothed histogram of gradient orientations around pt; returns its
// largest bin.
SIFT_FUSED_TARGETS float orientationHistogram(const cv::Mat &img, cv::Point pt, int radius, float s, float *hist, Gradients &g)
{
    const int n = orientationBins;
    g.reserve((radius * 2 + 1) * (radius * 2 + 1));
    const float expScale = -1.f / (2.f * s * s);
    int len = 0;
    for (int i = -radius; i <= radius; ++i) {
        const int y = pt.y + i;
        if (y <= 0 || y >= img.rows - 1) {
            continue;
        }
        for (int j = -radius; j <= radius; ++j) {
            const int x = pt.x + j;
            if (x <= 0 || x >= img.cols - 1) {
                continue;
            }
            g.x[size_t(len)] = img.at<float>(y, x + 1) - img.at<float>(y, x - 1);
            g.y[size_t(len)] = img.at<float>(y - 1, x) - img.at<float>(y + 1, x);
            g.weight[size_t(len)] = (i * i + j * j) * expScale;
            ++len;
        }
    }
    cv::hal::exp32f(g.weight.data(), g.weight.data(), len);
    cv::hal::fastAtan2(g.y.data(), g.x.data(), g.orientation.data(), len, true);
    cv::hal::magnitude32f(g.x.data(), g.y.data(), g.magnitude.data(), len);

    float raw[orientationBins + 4] = {};
    float *temp = raw + 2;
    for (int k = 0; k < len; ++k) {
        int bin = cvRound((n / 360.f) * g.orientation[size_t(k)]);
        if (bin >= n) {
            bin -= n;
        }
        if (bin < 0) {
            bin += n;
        }
        // OpenCV's vectors multiply, its scalar tail fuses.
        const float w = g.weight[size_t(k)];
        const float m = g.magnitude[size_t(k)];
        temp[bin] = k < len - len % lanes ? temp[bin] + w * m : std::fma(w, m, temp[bin]);
    }
    temp[-1] = temp[n - 1];
    temp[-2] = temp[n - 2];
    temp[n] = temp[0];
    temp[n + 1] = temp[1];
    for (int i = 0; i < fusedSmoothingBins; ++i) {
        hist[i] = std::fma(temp[i - 2] + temp[i + 2], 1.f / 16.f,
                           std::fma(temp[i - 1] + temp[i + 1], 4.f / 16.f, temp[i] * (6.f / 16.f)));
    }
    for (int i = fusedSmoothingBins; i < n; ++i) {
        hist[i] = std::fma(temp[i], 6.f / 16.f,
                           (temp[i - 2] + temp[i + 2]) * (1.f / 16.f) + (temp[i - 1] + temp[i + 1]) * (4.f / 16.f));
    }
    float largest = hist[0];
    for (int i = 1; i < n; ++i) {
        largest = std::max(largest, hist[i]);
    }
    return largest;
}

// The columns of a row, from imageBorder on, whose value is beyond
// threshold from zero and at least as far as its 26 neighbours in space and
// scale, in order; rows[l][y] is row y of the three around it of the layer
// before (l 0), its own (1) and the one after (2). The neighbours' largest
// and smallest taken a vector at a time: the same comparisons as one by
// one, since the maximum is exact.
void rowExtrema(const float *const (&rows)[3][3], int cols, float threshold, std::vector<int> &columns)
{
    columns.clear();
    const float *cur = rows[1][1];
    const int end = cols - imageBorder;
    const auto extremum = [&](int c) {
        const float val = cur[c];
        if (!(std::abs(val) > threshold)) {
            return false;
        }
        for (int l = 0; l < 3; ++l) {
            for (int y = 0; y < 3; ++y) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const float other = rows[l][y][c + dx];
                    if ((l != 1 || y != 1 || dx != 0) && !(val > 0 ? val >= other : val <= other)) {
                        return false;
                    }
                }
            }
        }
        return true;
    };
    int c = imageBorder;
#if CV_SIMD
    const int width = cv::v_float32::nlanes;
    const cv::v_float32 above = cv::vx_setall_f32(threshold);
    const cv::v_float32 below = cv::vx_setall_f32(-threshold);
    for (; c + width <= end; c += width) {
        const cv::v_float32 val = cv::vx_load(cur + c);
        cv::v_float32 largest = cv::vx_load(cur + c - 1);
        cv::v_float32 smallest = largest;
        const auto take = [&](const float *at) {
            const cv::v_float32 other = cv::vx_load(at);
            largest = cv::v_max(largest, other);
            smallest = cv::v_min(smallest, other);
        };
        take(cur + c + 1);
        for (int l = 0; l < 3; ++l) {
            for (int y = 0; y < 3; ++y) {
                if (l != 1 || y != 1) {
                    take(rows[l][y] + c - 1);
                    take(rows[l][y] + c);
                    take(rows[l][y] + c + 1);
                }
            }
        }
        const cv::v_float32 found = ((val > above) & (val >= largest)) | ((val < below) & (val <= smallest));
        if (cv::v_check_any(found)) {
            for (int k = 0; k < width; ++k) {
                if (extremum(c + k)) {
                    columns.push_back(c + k);
                }
            }
        }
    }
#endif
    for (; c < end; ++c) {
        if (extremum(c)) {
            columns.push_back(c);
        }
    }
}

// The keypoints of one band of rows of one octave, in the order of rows,
// layers, columns and orientation peaks.
void findExtrema(const SiftScaleSpace &space, int octave, cv::Range rows, std::vector<cv::KeyPoint> &found)
{
    const int n = orientationBins;
    const int threshold = cvFloor(0.5 * contrastThreshold / octaveLayers * 255);
    const OctaveDifferences dog(space, octave);
    const int cols = dog.cols();
    // The differences of the three rows around the one searched, for every
    // layer, in a ring of three rows.
    constexpr int differences = octaveLayers + 2;
    std::vector<float> ring(size_t(3 * differences * cols));
    const auto ringRow = [&](int layer, int y) { return ring.data() + (size_t(y % 3) * differences + layer) * cols; };
    const auto subtract = [&](int y) {
        for (int l = 0; l < differences; ++l) {
            const float *later = space.layers[size_t(layerIndex(octave, l + 1))].ptr<float>(y);
            const float *earlier = space.layers[size_t(layerIndex(octave, l))].ptr<float>(y);
            float *d = ringRow(l, y);
            for (int x = 0; x < cols; ++x) {
                d[x] = later[x] - earlier[x];
            }
        }
    };
    Gradients gradients;
    float hist[orientationBins];
    std::vector<int> columns;
    subtract(rows.start - 1);
    subtract(rows.start);
    for (int r = rows.start; r < rows.end; ++r) {
        subtract(r + 1);
        for (int layer = 1; layer <= octaveLayers; ++layer) {
            const float *const around[3][3] = {
                {ringRow(layer - 1, r - 1), ringRow(layer - 1, r), ringRow(layer - 1, r + 1)},
                {ringRow(layer, r - 1), ringRow(layer, r), ringRow(layer, r + 1)},
                {ringRow(layer + 1, r - 1), ringRow(layer + 1, r), ringRow(layer + 1, r + 1)},
            };
            rowExtrema(around, cols, float(threshold), columns);
            for (int c : columns) {
                cv::KeyPoint kpt;
                int r1 = r;
                int c1 = c;
                int layer1 = layer;
                if (!adjustLocalExtremum(dog, kpt, octave, layer1, r1, c1)) {
                    continue;
                }
                const float octaveScale = kpt.size * 0.5f / (1 << octave);
                const float largest = orientationHistogram(space.layers[size_t(layerIndex(octave, layer1))],
                                                           cv::Point(c1, r1), cvRound(orientationRadius * octaveScale),
                                                           orientationSigmaFactor * octaveScale, hist, gradients);
                const float peakThreshold = float(largest * orientationPeakRatio);
                for (int j = 0; j < n; ++j) {
                    const int left = j > 0 ? j - 1 : n - 1;
                    const int right = j < n - 1 ? j + 1 : 0;
                    if (hist[j] > hist[left] && hist[j] > hist[right] && hist[j] >= peakThreshold) {
                        float bin = j + 0.5f * (hist[left] - hist[right]) / (hist[left] - 2 * hist[j] + hist[right]);
                        bin = bin < 0 ? n + bin : bin >= n ? bin - n : bin;
                        kpt.angle = std::fma(-(360.f / n), bin, 360.f);
                        if (std::abs(kpt.angle - 360.f) < FLT_EPSILON) {
                            kpt.angle = 0.f;
                        }
                        found.push_back(kpt);
                    }
                }
            }
        }
    }
}

// OpenCV's 16-lane sum of squares: fused in each lane, then the lanes
// added by halves.
float laneSumOfSquares(const float *values, int length)
{
    float lane[lanes] = {};
    for (int k = 0; k < length; ++k) {
        lane[k % lanes] = std::fma(values[k], values[k], lane[k % lanes]);
    }
    for (int width = lanes / 2; width >= 4; width /= 2) {
        for (int i = 0; i < width; ++i) {
            lane[i] += lane[i + width];
        }
    }
    return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

// Samples first to end - 1, each magnitude spread over the eight nearest
// bins of the descriptor's histogram (trilinear interpolation); fused as
// OpenCV's scalar tail is, plain as its vectors are.
template <bool fused>
void addSamples(const Gradients &g, int first, int end, float ori, float binsPerDegree, float *hist)
{
    const int d = descriptorWidth;
    const int n = descriptorBins;
    for (int k = first; k < end; ++k) {
        float rbin = g.rowBin[size_t(k)];
        float cbin = g.columnBin[size_t(k)];
        float obin = (g.orientation[size_t(k)] - ori) * binsPerDegree;
        const float mag = g.magnitude[size_t(k)] * g.weight[size_t(k)];
        const int r0 = cvFloor(rbin);
        const int c0 = cvFloor(cbin);
        int o0 = cvFloor(obin);
        rbin -= r0;
        cbin -= c0;
        obin -= o0;
        if (o0 < 0) {
            o0 += n;
        }
        if (o0 >= n) {
            o0 -= n;
        }
        const float vR1 = mag * rbin;
        const float vR0 = mag - vR1;
        const float vRc11 = vR1 * cbin;
        const float vRc10 = vR1 - vRc11;
        const float vRc01 = vR0 * cbin;
        const float vRc00 = vR0 - vRc01;
        const int idx = ((r0 + 1) * (d + 2) + c0 + 1) * (n + 2) + o0;
        const int offsets[4] = {0, n + 2, (d + 2) * (n + 2), (d + 3) * (n + 2)};
        const float weights[4] = {vRc00, vRc01, vRc10, vRc11};
        for (int q = 0; q < 4; ++q) {
            float *bin = hist + idx + offsets[q];
            const float w = weights[q];
            if (fused) {
                bin[0] += std::fma(-w, obin, w);
                bin[1] = std::fma(w, obin, bin[1]);
            } else {
                const float upper = w * obin;
                bin[0] += w - upper;
                bin[1] += upper;
            }
        }
    }
}

SIFT_FUSED_TARGETS void describe(const cv::Mat &img, cv::Point2f ptf, float ori, float scl, float *dst, Gradients &g)
{
    const int d = descriptorWidth;
    const int n = descriptorBins;
    const cv::Point pt(cvRound(ptf.x), cvRound(ptf.y));
    float cosT = cosf(ori * float(CV_PI / 180));
    float sinT = sinf(ori * float(CV_PI / 180));
    const float binsPerDegree = n / 360.f;
    const float expScale = -1.f / (d * d * 0.5f);
    const float histWidth = descriptorScaleFactor * scl;
    int radius = cvRound(histWidth * 1.4142135623730951f * (d + 1) * 0.5f);
    radius = std::min(radius, int(std::sqrt(double(img.cols) * img.cols + double(img.rows) * img.rows)));
    cosT /= histWidth;
    sinT /= histWidth;
    g.reserve((radius * 2 + 1) * (radius * 2 + 1));
    constexpr int histLength = (descriptorWidth + 2) * (descriptorWidth + 2) * (descriptorBins + 2);
    float hist[histLength] = {};
    int len = 0;
    for (int i = -radius; i <= radius; ++i) {
        for (int j = -radius; j <= radius; ++j) {
            // The sample's place in the histogram array, turned by ori; the
            // half keeps a sample at the middle of a row wholly in that row.
            const float cRot = std::fma(float(j), cosT, -(i * sinT));
            const float rRot = std::fma(float(j), sinT, i * cosT);
            const float rbin = rRot + d / 2 - 0.5f;
            const float cbin = cRot + d / 2 - 0.5f;
            const int r = pt.y + i;
            const int c = pt.x + j;
            if (rbin > -1 && rbin < d && cbin > -1 && cbin < d && r > 0 && r < img.rows - 1 && c > 0
                && c < img.cols - 1) {
                g.x[size_t(len)] = img.at<float>(r, c + 1) - img.at<float>(r, c - 1);
                g.y[size_t(len)] = img.at<float>(r - 1, c) - img.at<float>(r + 1, c);
                g.rowBin[size_t(len)] = rbin;
                g.columnBin[size_t(len)] = cbin;
                g.weight[size_t(len)] = std::fma(cRot, cRot, rRot * rRot) * expScale;
                ++len;
            }
        }
    }
    cv::hal::fastAtan2(g.y.data(), g.x.data(), g.orientation.data(), len, true);
    cv::hal::magnitude32f(g.x.data(), g.y.data(), g.magnitude.data(), len);
    cv::hal::exp32f(g.weight.data(), g.weight.data(), len);
    addSamples<false>(g, 0, len - len % lanes, ori, binsPerDegree, hist);
    addSamples<true>(g, len - len % lanes, len, ori, binsPerDegree, hist);
    // The orientation histograms are circular.
    constexpr int length = descriptorWidth * descriptorWidth * descriptorBins;
    float raw[length];
    for (int i = 0; i < d; ++i) {
        for (int j = 0; j < d; ++j) {
            const int idx = ((i + 1) * (d + 2) + (j + 1)) * (n + 2);
            hist[idx] += hist[idx + n];
            hist[idx + 1] += hist[idx + n + 1];
            for (int k = 0; k < n; ++k) {
                raw[(i * d + j) * n + k] = hist[idx + k];
            }
        }
    }
    const float threshold = std::sqrt(laneSumOfSquares(raw, length)) * descriptorMagnitudeThreshold;
    float nrm2 = 0;
    for (int k = 0; k < length; ++k) {
        const float val = std::min(raw[k], threshold);
        raw[k] = val;
        nrm2 = std::fma(val, val, nrm2);
    }
    nrm2 = descriptorIntFactor / std::max(std::sqrt(nrm2), FLT_EPSILON);
    for (int k = 0; k < length; ++k) {
        dst[k] = cv::saturate_cast<uchar>(raw[k] * nrm2);
    }
}

// Octave o of the scale space from the one before, or from its base for
// the first, each layer from the one before it: in row strips on all
// threads, or whole on this one.
void buildOctave(std::vector<cv::Mat> &layers, int o, bool inStrips)
{
    // Each layer's blur from the one before: sigma_total^2 = sigma_i^2 + sigma_{i-1}^2.
    const double k = std::pow(2., 1. / octaveLayers);
    for (int i = 0; i < octaveLayers + 3; ++i) {
        cv::Mat &dst = layers[size_t(layerIndex(o, i))];
        if (i == 0) {
            if (o > 0) {
                // An octave starts from the layer of twice the sigma of the one before, halved.
                const cv::Mat &src = layers[size_t(layerIndex(o - 1, octaveLayers))];
                cv::resize(src, dst, cv::Size(src.cols / 2, src.rows / 2), 0, 0, cv::INTER_NEAREST);
            }
            continue;
        }
        const double previous = std::pow(k, double(i - 1)) * sigma;
        const double total = previous * k;
        const double s = std::sqrt(total * total - previous * previous);
        const cv::Mat &src = layers[size_t(layerIndex(o, i - 1))];
        if (inStrips) {
            blurInStrips(src, dst, s);
        } else {
            cv::GaussianBlur(src, dst, cv::Size(), s, s);
        }
    }
}

} // namespace

std::vector<cv::KeyPoint> siftKeypoints(const cv::Mat &grey, SiftScaleSpace &space)
{
    // The unblurred doubled picture in the buffer of a layer the octave
    // writes later, so that it costs none of its own.
    std::vector<cv::Mat> &layers = space.layers;
    layers.resize(std::max(layers.size(), size_t(octaveLayers + 3)));
    cv::Mat &base = layers[size_t(layerIndex(0, 0))];
    initialImage(grey, layers[size_t(layerIndex(0, octaveLayers + 2))], base);
    const int octaves = std::max(
        0, cvRound(std::log(double(std::min(base.cols, base.rows))) / std::log(2.) - 2) - firstOctave);
    layers.resize(size_t(octaves * (octaveLayers + 3)));
    // The large octaves' blurs in strips on all threads; the small ones',
    // too short to spread, on one thread while the others seek the large
    // octaves' extrema, which do not read them.
    constexpr int spreadOctaves = 2;
    const int spread = std::min(octaves, spreadOctaves);
    for (int o = 0; o < spread; ++o) {
        buildOctave(layers, o, true);
    }
    struct Band {
        int octave;
        cv::Range rows;
    };
    std::vector<Band> bands;
    const auto addBands = [&](int first, int end) {
        for (int o = first; o < end; ++o) {
            const int rows = layers[size_t(layerIndex(o, 0))].rows;
            for (int r = imageBorder; r < rows - imageBorder; r += bandRows) {
                bands.push_back({o, cv::Range(r, std::min(rows - imageBorder, r + bandRows))});
            }
        }
    };
    std::vector<std::vector<cv::KeyPoint>> found;
    const auto extrema = [&](int k) {
        const Band &band = bands[size_t(k)];
        findExtrema(space, band.octave, band.rows, found[size_t(k)]);
    };
    addBands(0, spread);
    const int spreadBands = int(bands.size());
    found.resize(bands.size());
    eachInParallel(1 + spreadBands, [&](int k) {
        if (k == 0) {
            for (int o = spread; o < octaves; ++o) {
                buildOctave(layers, o, false);
            }
        } else {
            extrema(k - 1);
        }
    });
    addBands(spread, octaves);
    found.resize(bands.size());
    eachInParallel(int(bands.size()) - spreadBands, [&](int k) { extrema(spreadBands + k); });
    std::vector<cv::KeyPoint> keypoints;
    for (const std::vector<cv::KeyPoint> &band : found) {
        keypoints.insert(keypoints.end(), band.begin(), band.end());
    }
    // KeyPointsFilter::removeDuplicatedSorted's order, total on every
    // field, and its duplicates: the same place, size and angle.
    sortInParallel(keypoints, [](const cv::KeyPoint &a, const cv::KeyPoint &b) {
        if (a.pt.x != b.pt.x) {
            return a.pt.x < b.pt.x;
        }
        if (a.pt.y != b.pt.y) {
            return a.pt.y < b.pt.y;
        }
        if (a.size != b.size) {
            return a.size > b.size;
        }
        if (a.angle != b.angle) {
            return a.angle < b.angle;
        }
        if (a.response != b.response) {
            return a.response > b.response;
        }
        if (a.octave != b.octave) {
            return a.octave > b.octave;
        }
        return a.class_id > b.class_id;
    });
    keypoints.erase(std::unique(keypoints.begin(), keypoints.end(),
                                [](const cv::KeyPoint &a, const cv::KeyPoint &b) {
                                    return a.pt == b.pt && a.size == b.size && a.angle == b.angle;
                                }),
                    keypoints.end());
    // Back to the picture's pixels from the doubled copy's.
    const float scale = 1.f / float(1 << -firstOctave);
    for (cv::KeyPoint &kpt : keypoints) {
        kpt.octave = (kpt.octave & ~255) | ((kpt.octave + firstOctave) & 255);
        kpt.pt *= scale;
        kpt.size *= scale;
    }
    return keypoints;
}

cv::Mat siftDescriptors(const SiftScaleSpace &space, const std::vector<cv::KeyPoint> &keypoints)
{
    constexpr int length = descriptorWidth * descriptorWidth * descriptorBins;
    cv::Mat descriptors(int(keypoints.size()), length, CV_32F);
    const int chunks = (int(keypoints.size()) + keypointChunk - 1) / keypointChunk;
    eachInParallel(chunks, [&](int chunk) {
        Gradients gradients;
        const int end = std::min(int(keypoints.size()), (chunk + 1) * keypointChunk);
        for (int i = chunk * keypointChunk; i < end; ++i) {
            const cv::KeyPoint &kpt = keypoints[size_t(i)];
            int octave = kpt.octave & 255;
            const int layer = (kpt.octave >> 8) & 255;
            octave = octave < 128 ? octave : (-128 | octave);
            const float scale = octave >= 0 ? 1.f / (1 << octave) : float(1 << -octave);
            const float size = kpt.size * scale;
            const cv::Point2f ptf(kpt.pt.x * scale, kpt.pt.y * scale);
            const cv::Mat &img = space.layers[size_t(layerIndex(octave - firstOctave, layer))];
            float angle = 360.f - kpt.angle;
            if (std::abs(angle - 360.f) < FLT_EPSILON) {
                angle = 0.f;
            }
            describe(img, ptf, angle, size * 0.5f, descriptors.ptr<float>(i), gradients);
        }
    });
    return descriptors;
}

} // namespace FeatureRegistration
