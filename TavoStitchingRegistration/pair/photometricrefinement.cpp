#include "pair/photometricrefinement.h"

#include "pair/medians.h"

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <utility>

namespace PhotometricRefinement {

namespace {

using HomographyGeometry::Matrix3;

// Eight homography entries (h22 = 1), a gain and an offset.
constexpr int parameterCount = 10;
constexpr int triangleSize = parameterCount * (parameterCount + 1) / 2;
// Sums are formed per chunk of this many points and added in chunk order,
// so that the result does not depend on how the chunks meet the threads.
constexpr int chunkSize = 1024;
// Roughly this many pixels take part, one per cell of a grid over SOURCE.
constexpr double targetPoints = 30000;
// Grey levels per pixel (sum of both central differences) below which a
// pixel carries too little structure to steer the fit, and to have its
// gradient's direction scored. Asked for weak detail too, the fit takes
// every cell down to minWeakGradient: a sky of soft clouds is all weak
// gradients, and over a strip of detail along its horizon only they pin
// the far corners.
constexpr int minGradient = 8;
constexpr int minWeakGradient = 2;
// Grey levels treated as clipped: such pixels obey no gain.
constexpr int darkest = 3;
constexpr int brightest = 252;
constexpr int minPoints = 100;

struct Sample {
    float x;
    float y;
    float value;
    float gradientX;
    float gradientY;
};

// Full sums of one chunk: upper triangle of J^T W J, J^T W r.
struct Sums {
    double normal[triangleSize] = {};
    double right[parameterCount] = {};
    double squares = 0; // weighted squared residuals
    int count = 0;
};

using Normal = cv::Matx<double, parameterCount, parameterCount>;
using Jacobian = std::array<double, parameterCount>;

// The samples of a chunk that take part, with their weights.
struct Weighted {
    int count = 0;
    int index[chunkSize];
    double weight[chunkSize];
};

// Row a of the chunk's sums (its part of the upper triangle, and of the
// right side) over its samples in their order, as a loop over the samples
// that adds to every row gives it; one row after another, so that a row's
// sums stay in registers: the sums in 60 % of the time.
template <int a>
void addRow(const std::vector<Jacobian> &jacobians, const std::vector<double> &residuals, const Weighted &weighted,
            Sums &sum)
{
    constexpr int first = a * parameterCount - a * (a - 1) / 2;
    double row[parameterCount - a] = {};
    double right = 0;
    for (int m = 0; m < weighted.count; ++m) {
        const Jacobian &j = jacobians[size_t(weighted.index[m])];
        const double wa = weighted.weight[m] * j[a];
        for (int b = a; b < parameterCount; ++b) {
            row[b - a] += wa * j[b];
        }
        right -= wa * residuals[size_t(weighted.index[m])];
    }
    std::copy(std::begin(row), std::end(row), sum.normal + first);
    sum.right[a] = right;
}

template <int... a>
void addRows(std::integer_sequence<int, a...>, const std::vector<Jacobian> &jacobians,
             const std::vector<double> &residuals, const Weighted &weighted, Sums &sum)
{
    (addRow<a>(jacobians, residuals, weighted, sum), ...);
}

// Pixel coordinates to coordinates in about -1 ... 1: keeps the normal
// equations well conditioned.
struct Normalisation {
    double centreX;
    double centreY;
    double scale;
    explicit Normalisation(const cv::Mat &image)
        : centreX(image.cols / 2.0), centreY(image.rows / 2.0), scale(std::max(image.cols, image.rows) / 2.0)
    {
    }
    Matrix3 toUnit() const { return {{1 / scale, 0, -centreX / scale, 0, 1 / scale, -centreY / scale, 0, 0, 1}}; }
    Matrix3 fromUnit() const { return {{scale, 0, centreX, 0, scale, centreY, 0, 0, 1}}; }
};

// Keys' cubic convolution (a = -0.5) of the four pixels around offset t in
// [0, 1): their weights and the weights' derivatives by t.
void cubicWeights(double t, double weights[4], double slopes[4])
{
    constexpr double a = -0.5;
    const double distance[4] = {1 + t, t, 1 - t, 2 - t};
    for (int i = 0; i < 4; ++i) {
        const double u = distance[i];
        const double sign = i < 2 ? 1 : -1; // d(distance)/dt
        if (u <= 1) {
            weights[i] = ((a + 2) * u - (a + 3)) * u * u + 1;
            slopes[i] = sign * (3 * (a + 2) * u - 2 * (a + 3)) * u;
        } else {
            weights[i] = ((a * u - 5 * a) * u + 8 * a) * u - 4 * a;
            slopes[i] = sign * ((3 * a * u - 10 * a) * u + 8 * a);
        }
    }
}

// The bicubic intensity of image at (x, y) and its exact derivatives there,
// for 1 <= x < cols - 2 and 1 <= y < rows - 2.
void bicubic(const cv::Mat &image, double x, double y, double *value, double *dx, double *dy)
{
    const int x0 = int(x);
    const int y0 = int(y);
    double wx[4], sx[4], wy[4], sy[4];
    cubicWeights(x - x0, wx, sx);
    cubicWeights(y - y0, wy, sy);
    double v = 0, vx = 0, vy = 0;
    for (int j = 0; j < 4; ++j) {
        const uchar *row = image.ptr<uchar>(y0 - 1 + j) + x0 - 1;
        double across = 0, slope = 0;
        for (int i = 0; i < 4; ++i) {
            across += wx[i] * row[i];
            slope += sx[i] * row[i];
        }
        v += wy[j] * across;
        vx += wy[j] * slope;
        vy += sy[j] * across;
    }
    *value = v;
    *dx = vx;
    *dy = vy;
}

bool clipped(int value)
{
    return value < darkest || value > brightest;
}

// A pixel's gradient strength (the sum of both central differences' sizes),
// or -1 where it or a pixel of those differences is clipped, for the pixels
// from first to end of row y, 16 at a time where the processor can.
void rowStrengths(const cv::Mat &source, int y, int first, int end, short *strengths)
{
    const uchar *row = source.ptr<uchar>(y);
    const uchar *above = source.ptr<uchar>(y - 1);
    const uchar *below = source.ptr<uchar>(y + 1);
    int x = first;
#if CV_SIMD128
    const cv::v_uint8x16 darkestLevel = cv::v_setall_u8(uchar(darkest));
    const cv::v_uint8x16 brightestLevel = cv::v_setall_u8(uchar(brightest));
    for (; x + 16 <= end; x += 16) {
        const cv::v_uint8x16 left = cv::v_load(row + x - 1);
        const cv::v_uint8x16 centre = cv::v_load(row + x);
        const cv::v_uint8x16 right = cv::v_load(row + x + 1);
        const cv::v_uint8x16 up = cv::v_load(above + x);
        const cv::v_uint8x16 down = cv::v_load(below + x);
        cv::v_uint16x8 across0, across1, upDown0, upDown1;
        cv::v_expand(cv::v_absdiff(right, left), across0, across1);
        cv::v_expand(cv::v_absdiff(down, up), upDown0, upDown1);
        const cv::v_uint8x16 lowest = cv::v_min(cv::v_min(cv::v_min(left, centre), right), cv::v_min(up, down));
        const cv::v_uint8x16 highest = cv::v_max(cv::v_max(cv::v_max(left, centre), right), cv::v_max(up, down));
        // 0xff where one of the five is clipped, widened to all 16 bits: the
        // strength becomes -1 there.
        cv::v_uint16x8 clipped0, clipped1;
        cv::v_expand((lowest < darkestLevel) | (highest > brightestLevel), clipped0, clipped1);
        cv::v_store(strengths + x, cv::v_reinterpret_as_s16((across0 + upDown0) | clipped0 | (clipped0 << 8)));
        cv::v_store(strengths + x + 8, cv::v_reinterpret_as_s16((across1 + upDown1) | clipped1 | (clipped1 << 8)));
    }
#endif
    for (; x < end; ++x) {
        const int strength = std::abs(row[x + 1] - row[x - 1]) + std::abs(below[x] - above[x]);
        const bool anyClipped =
            clipped(row[x]) || clipped(row[x + 1]) || clipped(row[x - 1]) || clipped(below[x]) || clipped(above[x]);
        strengths[x] = short(anyClipped ? -1 : strength);
    }
}

// The strongest-gradient unclipped pixel of each grid cell of region whose
// centre lands well inside the reference, when its gradient reaches least:
// of several as strong, the first, row by row. The strengths of a band of
// cells are found a row at a time, the strongest of each cell from their
// maxima down the band's columns (in half the time of a cell after
// another, pixel by pixel).
std::vector<Sample> selectSamples(const cv::Mat &source, const cv::Mat &reference, const Matrix3 &h,
                                  const Region &region, int least = minGradient)
{
    const int cell = std::max(4, int(std::sqrt(double(source.cols) * source.rows / targetPoints)));
    const int cellColumns = (source.cols - 2) / cell;
    const int cellRows = (source.rows - 2) / cell;
    std::vector<std::vector<Sample>> rows(std::max(0, cellRows));
    cv::parallel_for_(cv::Range(0, std::max(0, cellRows)), [&](const cv::Range &range) {
        const size_t width = size_t(source.cols);
        std::vector<short> band(width * size_t(cell)); // the strengths of the band's rows
        std::vector<short> columnMax(width);
        std::vector<int> taking; // the band's cells that take part
        for (int cellRow = range.start; cellRow < range.end; ++cellRow) {
            const int y0 = 1 + cellRow * cell;
            taking.clear();
            for (int cellColumn = 0; cellColumn < cellColumns; ++cellColumn) {
                const int x0 = 1 + cellColumn * cell;
                double mx, my;
                if (region.contains(x0 + cell / 2.0, y0 + cell / 2.0, source.size())
                    && HomographyGeometry::mapPoint(h, x0 + cell / 2.0, y0 + cell / 2.0, &mx, &my) && mx >= 2
                    && my >= 2 && mx <= reference.cols - 3 && my <= reference.rows - 3) {
                    taking.push_back(cellColumn);
                }
            }
            if (taking.empty()) {
                continue;
            }
            const int first = 1 + taking.front() * cell;
            const int end = 1 + (taking.back() + 1) * cell;
            for (int r = 0; r < cell; ++r) {
                rowStrengths(source, y0 + r, first, end, band.data() + size_t(r) * width);
            }
            std::copy(band.begin() + first, band.begin() + end, columnMax.begin() + first);
            for (int r = 1; r < cell; ++r) {
                const short *strengths = band.data() + size_t(r) * width;
                for (int x = first; x < end; ++x) {
                    columnMax[size_t(x)] = std::max(columnMax[size_t(x)], strengths[x]);
                }
            }
            for (int cellColumn : taking) {
                const int x0 = 1 + cellColumn * cell;
                const short strongest = *std::max_element(columnMax.begin() + x0, columnMax.begin() + x0 + cell);
                if (strongest < least) {
                    continue;
                }
                int r = 0;
                int x = x0;
                for (;; ++r) {
                    const short *strengths = band.data() + size_t(r) * width;
                    x = int(std::find(strengths + x0, strengths + x0 + cell, strongest) - strengths);
                    if (x < x0 + cell) {
                        break;
                    }
                }
                const int y = y0 + r;
                const uchar *pixels = source.ptr<uchar>(y);
                const int gx = pixels[x + 1] - pixels[x - 1];
                const int gy = source.ptr<uchar>(y + 1)[x] - source.ptr<uchar>(y - 1)[x];
                rows[size_t(cellRow)].push_back({float(x), float(y), float(pixels[x]), gx / 2.0f, gy / 2.0f});
            }
        }
    });
    std::vector<Sample> samples;
    for (const std::vector<Sample> &row : rows) {
        samples.insert(samples.end(), row.begin(), row.end());
    }
    return samples;
}

// Where sample lands and the reference's intensity and gradient there; false
// when it lands outside the reference or on clipped pixels.
struct Landing {
    double x, y, w;
    double value, gradientX, gradientY;
};

// Sampled bilinearly, with the gradient from central differences: sharp
// and aliased detail, as a photo's edges, is matched best so. Smooth shading
// is matched best bicubically, with the exact gradient: bilinear
// interpolation flattens its curvature, and where faint gradients are all
// there is, the fit leans towards that error.
bool land(const cv::Mat &reference, const Matrix3 &h, const Sample &sample, Landing *landing,
          bool smooth = false)
{
    const double w = h[6] * sample.x + h[7] * sample.y + h[8];
    if (!(w > 0)) {
        return false;
    }
    const double x = (h[0] * sample.x + h[1] * sample.y + h[2]) / w;
    const double y = (h[3] * sample.x + h[4] * sample.y + h[5]) / w;
    if (!(x >= 1 && y >= 1 && x < reference.cols - 2 && y < reference.rows - 2)) {
        return false;
    }
    if (smooth) {
        double value, gradientX, gradientY;
        bicubic(reference, x, y, &value, &gradientX, &gradientY);
        if (value < darkest || value > brightest) {
            return false;
        }
        *landing = {x, y, w, value, gradientX, gradientY};
        return true;
    }
    const double value = bilinear(reference, x, y);
    if (value < darkest || value > brightest) {
        return false;
    }
    *landing = {x, y, w, value, (bilinear(reference, x + 1, y) - bilinear(reference, x - 1, y)) / 2,
                (bilinear(reference, x, y + 1) - bilinear(reference, x, y - 1)) / 2};
    return true;
}

int chunkCount(size_t points)
{
    return int((points + chunkSize - 1) / chunkSize);
}

// Whether sample lies on an edge strong enough for its gradient's direction
// to be measured.
bool strongEdge(const Sample &sample)
{
    return 2 * (std::abs(sample.gradientX) + std::abs(sample.gradientY)) >= minGradient;
}

// The cosine between sample's gradient in SOURCE and REFERENCE's gradient
// pulled back through h; false when the sample lands outside REFERENCE or
// on clipped pixels.
bool gradientCosine(const cv::Mat &reference, const Matrix3 &h, const Sample &sample, double *cosine)
{
    Landing at;
    if (!land(reference, h, sample, &at)) {
        return false;
    }
    // d(reference o h)/dp = J^T grad, J the Jacobian of h at the sample.
    const double jxx = (h[0] - at.x * h[6]) / at.w, jxy = (h[1] - at.x * h[7]) / at.w;
    const double jyx = (h[3] - at.y * h[6]) / at.w, jyy = (h[4] - at.y * h[7]) / at.w;
    const double pulledX = at.gradientX * jxx + at.gradientY * jyx;
    const double pulledY = at.gradientX * jxy + at.gradientY * jyy;
    const double energy = (double(sample.gradientX) * sample.gradientX + double(sample.gradientY) * sample.gradientY)
        * (pulledX * pulledX + pulledY * pulledY);
    *cosine = energy > 0 ? (sample.gradientX * pulledX + sample.gradientY * pulledY) / std::sqrt(energy) : 0;
    return true;
}

// The median, over the samples, of the cosine between SOURCE's gradient and
// REFERENCE's gradient pulled back through h: gains cancel, misplaced edges
// point anywhere, and the median ignores what moved between the shots.
Outcome gradientScore(const cv::Mat &reference, const Matrix3 &h, const std::vector<Sample> &samples)
{
    std::vector<double> cosines;
    cosines.reserve(samples.size());
    for (const Sample &sample : samples) {
        double cosine;
        if (strongEdge(sample) && gradientCosine(reference, h, sample, &cosine)) {
            cosines.push_back(cosine);
        }
    }
    Outcome outcome;
    if (int(cosines.size()) < minPoints) {
        return outcome;
    }
    outcome.points = int(cosines.size());
    outcome.score = std::clamp(median(cosines), 0.0, 1.0);
    return outcome;
}

int cellOf(const Region &region, double x, double y, cv::Size size)
{
    const int column = std::clamp(int((x + 0.5) * region.columns / size.width), 0, region.columns - 1);
    const int row = std::clamp(int((y + 0.5) * region.rows / size.height), 0, region.rows - 1);
    return row * region.columns + column;
}

// How far, root mean square, one grey level of intensity noise moves the
// worst corner of the source outline: the covariance of the homography
// entries for unit noise, inverse(normal), carried to each corner through its
// Jacobian. Infinite when the normal equations are singular.
double cornerSensitivity(const Normal &normal, const Matrix3 &unit, QSize source, const Normalisation &sourceUnit,
                         const Normalisation &referenceUnit)
{
    Normal inverse;
    if (cv::invert(normal, inverse, cv::DECOMP_CHOLESKY) == 0) {
        return HUGE_VAL;
    }
    double largest = 0;
    const double w = source.width(), h = source.height();
    for (const auto &corner : {std::pair<double, double>(0, 0), {w, 0}, {w, h}, {0, h}}) {
        const double px = (corner.first - sourceUnit.centreX) / sourceUnit.scale;
        const double py = (corner.second - sourceUnit.centreY) / sourceUnit.scale;
        const double d = unit[6] * px + unit[7] * py + 1;
        if (!(d > 0)) {
            return HUGE_VAL;
        }
        const double qx = (unit[0] * px + unit[1] * py + unit[2]) / d;
        const double qy = (unit[3] * px + unit[4] * py + unit[5]) / d;
        const double s = referenceUnit.scale / d;
        const double gx[8] = {s * px, s * py, s, 0, 0, 0, -s * qx * px, -s * qx * py};
        const double gy[8] = {0, 0, 0, s * px, s * py, s, -s * qy * px, -s * qy * py};
        double varianceX = 0, varianceY = 0;
        for (int a = 0; a < 8; ++a) {
            for (int b = 0; b < 8; ++b) {
                varianceX += gx[a] * inverse(a, b) * gx[b];
                varianceY += gy[a] * inverse(a, b) * gy[b];
            }
        }
        largest = std::max(largest, std::sqrt(std::max(0.0, varianceX + varianceY)));
    }
    return largest;
}

} // namespace

bool Region::contains(double x, double y, cv::Size size) const
{
    return cells.empty() || cells[size_t(cellOf(*this, x, y, size))] != 0;
}

Region regionAround(const std::vector<cv::Point2f> &points, cv::Size size, int cellsAcross)
{
    Region region;
    const double side = double(std::max(size.width, size.height)) / std::max(1, cellsAcross);
    region.columns = std::max(1, int(std::ceil(size.width / side)));
    region.rows = std::max(1, int(std::ceil(size.height / side)));
    region.cells.assign(size_t(region.columns) * region.rows, 0);
    for (const cv::Point2f &p : points) {
        region.cells[size_t(cellOf(region, p.x, p.y, size))] = 1;
    }
    return region;
}

Region withAgreeingCells(const cv::Mat &source, const cv::Mat &reference, const Matrix3 &h, const Region &region,
                         double bar)
{
    // A cell's median says something from this many samples on.
    constexpr size_t leastSamples = 5;
    std::vector<std::vector<double>> cosines(region.cells.size());
    for (const Sample &sample : selectSamples(source, reference, h, Region())) {
        double cosine;
        if (gradientCosine(reference, h, sample, &cosine)) {
            cosines[size_t(cellOf(region, sample.x, sample.y, source.size()))].push_back(cosine);
        }
    }
    Region grown = region;
    for (size_t k = 0; k < cosines.size(); ++k) {
        if (cosines[k].size() >= leastSamples && median(cosines[k]) >= bar) {
            grown.cells[k] = 1;
        }
    }
    return grown;
}

double overlapScore(const cv::Mat &source, const cv::Mat &reference, const Matrix3 &h)
{
    return gradientScore(reference, h, selectSamples(source, reference, h, Region())).score;
}

Outcome refine(const cv::Mat &source, const cv::Mat &reference, Matrix3 &h, double stopPx, int maxIterations,
               const Region &region, bool weakDetail)
{
    const std::vector<Sample> samples =
        selectSamples(source, reference, h, region, weakDetail ? minWeakGradient : minGradient);
    if (int(samples.size()) < minPoints) {
        return Outcome();
    }
    const Normalisation sourceUnit(source);
    const Normalisation referenceUnit(reference);
    Matrix3 unit = HomographyGeometry::normalized(
        HomographyGeometry::multiply(referenceUnit.toUnit(), HomographyGeometry::multiply(h, sourceUnit.fromUnit())));
    // reference ~ gain * (source - 128) / 128 + offset
    double gain = 128;
    double offset = 128;
    const int chunks = chunkCount(samples.size());
    std::vector<double> residuals(samples.size());
    std::vector<Jacobian> jacobians(samples.size());
    std::vector<char> valid(samples.size());
    std::vector<Sums> sums(chunks);
    Matrix3 current = h;
    Normal lastNormal = Normal::zeros();
    double lastVariance = 0;
    double lastMedian = -1; // none yet
    for (int iteration = 0; iteration < maxIterations; ++iteration) {
        const Matrix3 pixels = current;
        cv::parallel_for_(cv::Range(0, chunks), [&](const cv::Range &range) {
            for (int chunk = range.start; chunk < range.end; ++chunk) {
                const size_t end = std::min(samples.size(), size_t(chunk + 1) * chunkSize);
                for (size_t i = size_t(chunk) * chunkSize; i < end; ++i) {
                    const Sample &sample = samples[i];
                    Landing at;
                    valid[i] = land(reference, pixels, sample, &at, weakDetail);
                    if (!valid[i]) {
                        continue;
                    }
                    const double sourceLevel = (sample.value - 128) / 128.0;
                    residuals[i] = at.value - (gain * sourceLevel + offset);
                    // In unit coordinates: q = (u, v) / w with p the sample.
                    const double px = (sample.x - sourceUnit.centreX) / sourceUnit.scale;
                    const double py = (sample.y - sourceUnit.centreY) / sourceUnit.scale;
                    const double w = unit[6] * px + unit[7] * py + 1;
                    const double qx = (unit[0] * px + unit[1] * py + unit[2]) / w;
                    const double qy = (unit[3] * px + unit[4] * py + unit[5]) / w;
                    const double gx = at.gradientX * referenceUnit.scale / w;
                    const double gy = at.gradientY * referenceUnit.scale / w;
                    jacobians[i] = {{gx * px, gx * py, gx, gy * px, gy * py, gy, -(gx * qx + gy * qy) * px,
                                     -(gx * qx + gy * qy) * py, -sourceLevel, -1}};
                }
            }
        });
        std::vector<double> magnitudes;
        magnitudes.reserve(samples.size());
        for (size_t i = 0; i < samples.size(); ++i) {
            if (valid[i]) {
                magnitudes.push_back(std::abs(residuals[i]));
            }
        }
        if (int(magnitudes.size()) < minPoints) {
            return Outcome();
        }
        // The last iteration's median is near this one's.
        lastMedian = medianNear(magnitudes, lastMedian);
        // Huber weights: residuals beyond 1.345 sigma (sigma from the median
        // absolute residual) count linearly, so that moving objects and
        // changed pixels pull less.
        const double huber = 1.345 * std::max(1.0, 1.4826 * lastMedian);
        cv::parallel_for_(cv::Range(0, chunks), [&](const cv::Range &range) {
            for (int chunk = range.start; chunk < range.end; ++chunk) {
                Sums &sum = sums[chunk];
                sum = Sums();
                Weighted weighted;
                const size_t end = std::min(samples.size(), size_t(chunk + 1) * chunkSize);
                for (size_t i = size_t(chunk) * chunkSize; i < end; ++i) {
                    if (!valid[i]) {
                        continue;
                    }
                    const double magnitude = std::abs(residuals[i]);
                    weighted.index[weighted.count] = int(i);
                    weighted.weight[weighted.count++] = magnitude <= huber ? 1.0 : huber / magnitude;
                }
                addRows(std::make_integer_sequence<int, parameterCount>(), jacobians, residuals, weighted, sum);
                for (int m = 0; m < weighted.count; ++m) {
                    const double residual = residuals[size_t(weighted.index[m])];
                    sum.squares += weighted.weight[m] * residual * residual;
                }
                sum.count = weighted.count;
            }
        });
        Normal normal = Normal::zeros();
        cv::Vec<double, parameterCount> right = cv::Vec<double, parameterCount>::all(0);
        double squares = 0;
        int count = 0;
        for (const Sums &sum : sums) {
            squares += sum.squares;
            count += sum.count;
            int k = 0;
            for (int a = 0; a < parameterCount; ++a) {
                for (int b = a; b < parameterCount; ++b) {
                    normal(a, b) += sum.normal[k++];
                }
                right[a] += sum.right[a];
            }
        }
        for (int a = 0; a < parameterCount; ++a) {
            for (int b = 0; b < a; ++b) {
                normal(a, b) = normal(b, a);
            }
        }
        cv::Vec<double, parameterCount> step;
        if (!cv::solve(normal, right, step, cv::DECOMP_CHOLESKY)) {
            break;
        }
        lastNormal = normal;
        lastVariance = squares / std::max(1, count - parameterCount);
        Matrix3 nextUnit = unit;
        for (int i = 0; i < 8; ++i) {
            nextUnit[i] += step[i];
        }
        const Matrix3 next = HomographyGeometry::multiply(referenceUnit.fromUnit(),
                                                          HomographyGeometry::multiply(nextUnit, sourceUnit.toUnit()));
        const double moved = HomographyGeometry::largestCornerDistance(next, current, QSize(source.cols, source.rows));
        if (!std::isfinite(moved)) {
            break;
        }
        unit = nextUnit;
        gain += step[8];
        offset += step[9];
        current = next;
        if (!(moved > stopPx)) {
            break;
        }
    }
    h = HomographyGeometry::normalized(current);
    Outcome outcome = gradientScore(reference, h, samples);
    outcome.cornerSensitivityPx = cornerSensitivity(lastNormal, unit, QSize(source.cols, source.rows), sourceUnit,
                                                    referenceUnit);
    outcome.residualSigma = std::sqrt(lastVariance);
    return outcome;
}

} // namespace PhotometricRefinement
