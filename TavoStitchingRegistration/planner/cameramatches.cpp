#include "planner/camerasteps.h"

#include "pair/photometricrefinement.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cmath>
#include <optional>

namespace PanoramaPlanning {

namespace {

// The pair's matches were moved to where its refined homography sends them,
// which is exact for a flat scene and for a camera turning about its centre
// with a pinhole lens, but a homography cannot hold lens distortion: there
// it misplaces the matches by up to a pixel or two, and the camera model
// would be fitted to the homography's error. The features' own places are
// no better: found on a copy of about half a megapixel, they sit to a
// pixel of that copy, several of a large photo. So each match is found
// again at full resolution: the patch around its source pixel is aligned in
// the reference, shaped by the homography's local affine map, moved by a
// translation, with a gain and an offset between the photos (Gauss-Newton).
constexpr int maxSteps = 20;
constexpr double stopPx = 1e-3;
// Grey levels treated as clipped: such pixels obey no gain.
constexpr int darkest = 3;
constexpr int brightest = 252;
// Below this correlation of the aligned patches, or this spread of grey
// levels in the source's, the match is dropped.
constexpr double leastCorrelation = 0.9;
constexpr double leastSpread = 2;

// Half the patch's side in full-resolution pixels: the detail a feature was
// found by spans a few pixels of the copy it was found on. A large patch is
// sampled every stride pixels, at most 17 x 17 samples.
int patchHalf(double detectionScale)
{
    return std::clamp(int(std::lround(6 / detectionScale)), 7, 24);
}

int patchStride(int half)
{
    return (half + 7) / 8;
}

struct Sample {
    double dx, dy; // where the source pixel lies from the patch's centre, through the local affine map
    double value;
};

// Where reference shows source's patch around pixel (px, py), which h sends
// near the match's place; nothing when the patch leaves either photo, has
// too little detail, the alignment does not settle within maxShiftPx of
// where h sends it, or the patches do not correlate.
std::optional<cv::Point2d> alignedMatch(const cv::Mat &source, const cv::Mat &reference, const Matrix3 &h, int px,
                                        int py, int half, double maxShiftPx)
{
    if (px - half < 0 || py - half < 0 || px + half >= source.cols || py + half >= source.rows) {
        return std::nullopt;
    }
    const double w = h[6] * px + h[7] * py + h[8];
    if (!(w > 0)) {
        return std::nullopt;
    }
    const double qx = (h[0] * px + h[1] * py + h[2]) / w;
    const double qy = (h[3] * px + h[4] * py + h[5]) / w;
    const double a00 = (h[0] - qx * h[6]) / w, a01 = (h[1] - qx * h[7]) / w;
    const double a10 = (h[3] - qy * h[6]) / w, a11 = (h[4] - qy * h[7]) / w;
    std::vector<Sample> samples;
    const int stride = patchStride(half);
    const int side = 2 * (half / stride) + 1;
    samples.reserve(size_t(side) * side);
    double sum = 0, squares = 0;
    for (int dy = -half / stride * stride; dy <= half; dy += stride) {
        const uchar *row = source.ptr<uchar>(py + dy);
        for (int dx = -half / stride * stride; dx <= half; dx += stride) {
            const int value = row[px + dx];
            if (value < darkest || value > brightest) {
                continue;
            }
            samples.push_back({a00 * dx + a01 * dy, a10 * dx + a11 * dy, double(value)});
            sum += value;
            squares += double(value) * value;
        }
    }
    const double count = double(samples.size());
    if (2 * samples.size() < size_t(side) * side ||
        !(squares / count - (sum / count) * (sum / count) >= leastSpread * leastSpread)) {
        return std::nullopt;
    }
    double tx = 0, ty = 0, gain = 1, offset = 0;
    bool settled = false;
    double correlation = 0;
    for (int step = 0; step < maxSteps && !settled; ++step) {
        cv::Matx44d normal = cv::Matx44d::zeros();
        cv::Vec4d right(0, 0, 0, 0);
        double sr = 0, srr = 0, ssr = 0;
        for (const Sample &s : samples) {
            const double x = qx + tx + s.dx;
            const double y = qy + ty + s.dy;
            if (!(x >= 1 && y >= 1 && x < reference.cols - 2 && y < reference.rows - 2)) {
                return std::nullopt;
            }
            const double value = PhotometricRefinement::bilinear(reference, x, y);
            const double gx = (PhotometricRefinement::bilinear(reference, x + 1, y) - PhotometricRefinement::bilinear(reference, x - 1, y)) / 2;
            const double gy = (PhotometricRefinement::bilinear(reference, x, y + 1) - PhotometricRefinement::bilinear(reference, x, y - 1)) / 2;
            const double residual = value - (gain * s.value + offset);
            const cv::Vec4d j(gx, gy, -s.value, -1);
            for (int a = 0; a < 4; ++a) {
                for (int b = a; b < 4; ++b) {
                    normal(a, b) += j[a] * j[b];
                }
                right[a] -= j[a] * residual;
            }
            sr += value;
            srr += value * value;
            ssr += s.value * value;
        }
        const double covariance = ssr / count - (sum / count) * (sr / count);
        const double spreads = (squares / count - (sum / count) * (sum / count)) * (srr / count - (sr / count) * (sr / count));
        correlation = spreads > 0 ? covariance / std::sqrt(spreads) : 0;
        for (int a = 0; a < 4; ++a) {
            for (int b = 0; b < a; ++b) {
                normal(a, b) = normal(b, a);
            }
        }
        cv::Vec4d change;
        if (!cv::solve(normal, right, change, cv::DECOMP_CHOLESKY)) {
            return std::nullopt;
        }
        tx += change[0];
        ty += change[1];
        gain += change[2];
        offset += change[3];
        settled = std::hypot(change[0], change[1]) < stopPx;
        if (!(std::hypot(tx, ty) <= maxShiftPx)) {
            return std::nullopt;
        }
    }
    if (!settled || !(correlation >= leastCorrelation)) {
        return std::nullopt;
    }
    return cv::Point2d(qx + tx, qy + ty);
}

// The matches of a pair that the cameras are fitted to: of the agreeing
// matches, about 900 a pair on the wide benchmark's sets, this many spread
// over the source photo put the views 0.011 to 0.027 px apart on average
// where all gave 0.010 to 0.025, in a third of the adjustment's time.
constexpr int matchesPerPair = 300;
constexpr int spreadCells = 8;

// The indices of inliers to re-match, ascending: round by round, each cell
// of a spreadCells x spreadCells grid over the source photo gives its next
// match, the features' own order (the strongest first) within a cell,
// until matchesPerPair are taken.
std::vector<int> spreadMatches(const std::vector<Correspondence> &inliers, QSize sourceSize)
{
    std::vector<std::vector<int>> cells(spreadCells * spreadCells);
    for (int k = 0; k < int(inliers.size()); ++k) {
        const cv::Point2d &at = inliers[k].source;
        const int cx = std::clamp(int(at.x * spreadCells / sourceSize.width()), 0, spreadCells - 1);
        const int cy = std::clamp(int(at.y * spreadCells / sourceSize.height()), 0, spreadCells - 1);
        cells[cy * spreadCells + cx].push_back(k);
    }
    std::vector<int> chosen;
    for (size_t round = 0; int(chosen.size()) < std::min(matchesPerPair, int(inliers.size())); ++round) {
        for (const std::vector<int> &cell : cells) {
            if (round < cell.size() && int(chosen.size()) < matchesPerPair) {
                chosen.push_back(cell[round]);
            }
        }
    }
    std::sort(chosen.begin(), chosen.end());
    return chosen;
}

// Where h sends (x, y) whatever the sign of its scale: a product of
// homographies into a reference may carry a negative one for photos that
// face away from it. False where h sends the point to infinity.
bool mapProjectively(const Matrix3 &h, double x, double y, double &mappedX, double &mappedY)
{
    const double w = h[6] * x + h[7] * y + h[8];
    mappedX = (h[0] * x + h[1] * y + h[2]) / w;
    mappedY = (h[3] * x + h[4] * y + h[5]) / w;
    return std::isfinite(mappedX) && std::isfinite(mappedY);
}

} // namespace

std::vector<CameraModel::PairMatches> cameraMatches(const RankedPhotos &ranked, const Groups &groups,
                                                    const std::vector<PairTry> &tries)
{
    // Every chosen match of every pair, to be found again.
    struct Chosen {
        const PairTry *pair;
        int inlier;
    };
    std::vector<Chosen> chosen;
    std::vector<const PairTry *> pairs;
    std::vector<size_t> firstOfPair;
    for (const PairTry &pair : tries) {
        if (!pair.result.accepted || !groups.inKept(pair.first)) {
            continue;
        }
        pairs.push_back(&pair);
        firstOfPair.push_back(chosen.size());
        for (int k : spreadMatches(pair.inliers, ranked.sizes[pair.first])) {
            chosen.push_back({&pair, k});
        }
    }
    firstOfPair.push_back(chosen.size());
    std::vector<std::optional<cv::Point2d>> found(chosen.size());
    std::vector<cv::Point> pixels(chosen.size());
    // Each match on its own, all pairs' in one loop: the same result on any
    // thread count, and no pair waits for the last match of the one before.
    cv::parallel_for_(cv::Range(0, int(chosen.size())), [&](const cv::Range &range) {
        for (int k = range.start; k < range.end; ++k) {
            const PairTry &pair = *chosen[k].pair;
            const DetectedPhoto &source = ranked.detected[pair.first];
            const DetectedPhoto &reference = ranked.detected[pair.second];
            // The matches agreed with the pair's first homography to a pixel
            // of the detection copy; distortion may move them as far again.
            const double maxShiftPx = std::max(4.0, 2 / reference.scale);
            const cv::Point2d &at = pair.inliers[chosen[k].inlier].source;
            pixels[k] = cv::Point(int(std::lround(at.x)), int(std::lround(at.y)));
            found[k] = alignedMatch(source.grey, reference.grey, pair.result.homography, pixels[k].x, pixels[k].y,
                                    patchHalf(source.scale), maxShiftPx);
        }
    });
    std::vector<CameraModel::PairMatches> all;
    for (size_t p = 0; p < pairs.size(); ++p) {
        CameraModel::PairMatches matches{pairs[p]->first, pairs[p]->second, {}};
        for (size_t k = firstOfPair[p]; k < firstOfPair[p + 1]; ++k) {
            if (found[k]) {
                matches.matches.push_back({double(pixels[k].x), double(pixels[k].y), found[k]->x, found[k]->y});
            }
        }
        all.push_back(std::move(matches));
    }
    return all;
}

double homographyRmsPx(const std::vector<CameraModel::PairMatches> &matches, const std::vector<Matrix3> &toReference)
{
    double squares = 0;
    long long count = 0;
    for (const CameraModel::PairMatches &pair : matches) {
        Matrix3 fromReference;
        if (!HomographyGeometry::invert(toReference[pair.reference], &fromReference)) {
            return HUGE_VAL;
        }
        const Matrix3 forward = HomographyGeometry::multiply(fromReference, toReference[pair.source]);
        Matrix3 backward;
        if (!HomographyGeometry::invert(forward, &backward)) {
            return HUGE_VAL;
        }
        for (const CameraModel::PointMatch &m : pair.matches) {
            double x, y, u, v;
            if (!mapProjectively(forward, m.sourceX, m.sourceY, x, y) ||
                !mapProjectively(backward, m.referenceX, m.referenceY, u, v)) {
                return HUGE_VAL;
            }
            squares += (x - m.referenceX) * (x - m.referenceX) + (y - m.referenceY) * (y - m.referenceY) +
                       (u - m.sourceX) * (u - m.sourceX) + (v - m.sourceY) * (v - m.sourceY);
            count += 2;
        }
    }
    return count ? std::sqrt(squares / double(count)) : HUGE_VAL;
}

} // namespace PanoramaPlanning
