/*
 * Fits a camera turning about one point to the kept group's photos, then decides whether those
 * cameras or the homographies make the panorama. The fit runs in a fixed order: first focals per
 * photo size, first rotations from the pairs' homographies, the bundle adjustment, and the turning
 * of the world. A step that cannot go on leaves a reason in the fit instead of cameras, and the
 * choice of model passes that reason on to the plan. Work inside is by rank; photo indices appear
 * only when the plan is filled in.
 */
#include "planner/camerasteps.h"

#include "camera/bundleadjustment.h"
#include "camera/initialrotations.h"
#include "camera/straighten.h"

#include <algorithm>
#include <cmath>

namespace PanoramaPlanning {

namespace {

using CameraModel::FocalSource;

// Hints of photos of one size that differ by more than this are not one
// lens's; a hint and the pairs' estimate that differ by more than this
// factor either way are not one camera's.
constexpr double hintsAgree = 1.1;
constexpr double hintAndPairsAgree = 2;
// A focal beyond these multiples of the long side (about 157 and 3 degrees
// across it) is no lens's: the photos are not of a turning camera, as a
// scan or a flat scene shot from places side by side is not, and the fit
// ran off towards the homographies' parallel projection.
constexpr double shortestFocal = 0.1;
constexpr double longestFocal = 20;

// The photos of the kept group that share a size, and so a focal.
struct SizeGroup {
    // Sizes must be equal in both directions, so 4000 x 3000 and 3000 x 4000 photos form two
    // groups, each with its own hints and first focal.
    QSize size;
    std::vector<int> ranks;
};

std::vector<SizeGroup> sizeGroups(const RankedPhotos &ranked, const Groups &groups)
{
    std::vector<SizeGroup> bySize;
    for (int r : groups.group) {
        const auto same = std::find_if(bySize.begin(), bySize.end(),
                                       [&](const SizeGroup &g) { return g.size == ranked.sizes[r]; });
        if (same == bySize.end()) {
            bySize.push_back({ranked.sizes[r], {r}});
        } else {
            same->ranks.push_back(r);
        }
    }
    return bySize;
}

// The inlier count goes along with each homography. Focals and first rotations are both worked out
// from this one list.
std::vector<CameraModel::PairHomography> pairHomographies(const Groups &groups, const std::vector<PairTry> &tries)
{
    std::vector<CameraModel::PairHomography> pairs;
    for (const PairTry &pair : tries) {
        if (pair.result.accepted && groups.inKept(pair.first)) {
            pairs.push_back({pair.first, pair.second, pair.result.homography, pair.result.inliers});
        }
    }
    return pairs;
}

QString sizeText(QSize size)
{
    return QStringLiteral("%1 x %2").arg(size.width()).arg(size.height());
}

QString pixelsText(double px)
{
    // Below 10 px two decimals are kept, as match distances need them: 3.456 reads 3.46. Focals
    // and other larger values are rounded to whole pixels.
    return QString::number(px, 'f', px < 10 ? 2 : 0);
}

// The first focal of every photo of the group, by size: the median of the
// size's hints, else the pairs' estimate from the homographies among photos
// of that size, else of all, else a 50 degree view. Empty, with the reason,
// when the estimates disagree.
QString firstFocals(const RankedPhotos &ranked, const Groups &groups, const std::vector<CameraModel::PairHomography> &pairs,
                    const std::vector<double> &hintsByRank, std::vector<TavoStitchingCamera> &cameras,
                    std::vector<FocalSource> &sources)
{
    const std::vector<QSize> sizes(ranked.sizes.begin(), ranked.sizes.end());
    // Worked out once over the pairs of all sizes, as the fallback for a size whose own pairs give
    // no focal.
    const CameraModel::FocalEstimate fromAll = CameraModel::focalFromHomographies(pairs, sizes);
    for (const SizeGroup &group : sizeGroups(ranked, groups)) {
        std::vector<double> hints;
        for (int r : group.ranks) {
            if (hintsByRank[r] > 0) {
                hints.push_back(hintsByRank[r]);
            }
        }
        std::vector<CameraModel::PairHomography> within;
        for (const CameraModel::PairHomography &pair : pairs) {
            if (sizes[pair.source] == group.size && sizes[pair.reference] == group.size) {
                within.push_back(pair);
            }
        }
        const CameraModel::FocalEstimate fromPairs = CameraModel::focalFromHomographies(within, sizes);
        CameraModel::FocalEstimate estimate;
        if (!hints.empty()) {
            std::sort(hints.begin(), hints.end());
            // With the hints sorted, the two ends decide for all of them: 3000 and 3200 px pass,
            // since 3200 is below 3300, and their median is 3100. With 3000 and 3400 px the fit is
            // refused.
            if (hints.back() > hintsAgree * hints.front()) {
                return QStringLiteral("the EXIF focal lengths of the %1 photos disagree: %2 to %3 px")
                    .arg(sizeText(group.size), pixelsText(hints.front()), pixelsText(hints.back()));
            }
            const size_t middle = hints.size() / 2;
            estimate.focalPx = hints.size() % 2 ? hints[middle] : (hints[middle - 1] + hints[middle]) / 2;
            estimate.source = FocalSource::Exif;
            // Checked only when this size's own pairs gave a focal, and in both directions. A hint
            // of 3000 px against 1400 px from the pairs is refused, since 3000 is more than 2800;
            // against 1600 px it stands, and the hint is used rather than the pairs' figure.
            if (fromPairs.focalPx > 0 && (estimate.focalPx > hintAndPairsAgree * fromPairs.focalPx ||
                                          fromPairs.focalPx > hintAndPairsAgree * estimate.focalPx)) {
                return QStringLiteral("the EXIF focal length of the %1 photos, %2 px, and their pairs', %3 px, "
                                      "disagree")
                    .arg(sizeText(group.size), pixelsText(estimate.focalPx), pixelsText(fromPairs.focalPx));
            }
        } else if (fromPairs.focalPx > 0) {
            // Without hints the nearest evidence wins: pairs within this size, then the pairs of
            // all sizes, then the default view. The source is kept with the focal, so the plan can
            // say where it came from.
            estimate = fromPairs;
        } else if (fromAll.focalPx > 0) {
            estimate = fromAll;
        } else {
            estimate = CameraModel::defaultFocal(group.size);
        }
        // Only the focal and the principal point, at the photo's centre, are set here. The
        // rotations are left to the next step, which needs the focals first.
        for (int r : group.ranks) {
            const Eigen::Vector2d centre = CameraModel::photoCentre(group.size);
            cameras[r].focalPx = estimate.focalPx;
            cameras[r].principalX = centre.x();
            cameras[r].principalY = centre.y();
            sources[r] = estimate.source;
        }
    }
    return {};
}

CameraModel::BundleOptions::Lens lensOf(TavoStitchingPanoramaOptions::Lens lens)
{
    switch (lens) {
    case TavoStitchingPanoramaOptions::NoLens:
        return CameraModel::BundleOptions::Lens::None;
    case TavoStitchingPanoramaOptions::RadialLens:
        return CameraModel::BundleOptions::Lens::FitK1;
    case TavoStitchingPanoramaOptions::AutoLens:
        break;
    }
    // Auto is reached by leaving the switch, so a value that is none of the listed lenses ends
    // here as well.
    return CameraModel::BundleOptions::Lens::Auto;
}

// Why the adjusted cameras cannot be used; empty when they can.
QString adjustmentDefect(const CameraModel::BundleResult &adjusted, const RankedPhotos &ranked, const Groups &groups)
{
    using Termination = CameraModel::BundleResult::Termination;
    // The order of the checks decides which reason is given. A focal out of range is reported
    // before the iteration limit, because it says more about the photos than a lack of convergence
    // does.
    if (adjusted.termination == Termination::Failure) {
        return QStringLiteral("the adjustment of the cameras failed: %1").arg(adjusted.reason);
    }
    // A fit that ran off to a focal no lens has stops there or at its limit.
    for (const SizeGroup &group : sizeGroups(ranked, groups)) {
        // One camera stands for its whole size group, as photos of one size share a focal.
        const double focal = adjusted.cameras[group.ranks.front()].focalPx;
        const double longSide = std::max(group.size.width(), group.size.height());
        // For photos with a long side of 4000 px the focal must lie from 400 to 80000 px. The
        // negated form also refuses a focal that is not a number.
        if (!(focal >= shortestFocal * longSide && focal <= longestFocal * longSide)) {
            return QStringLiteral("the cameras' fitted focal of %1 px is no lens's for photos of %2: "
                                  "the photos are not of a camera turning about one point")
                .arg(pixelsText(focal), sizeText(group.size));
        }
    }
    if (adjusted.termination == Termination::IterationLimit) {
        return QStringLiteral("the adjustment of the cameras did not converge in %1 iterations")
            .arg(adjusted.iterations);
    }
    return {};
}

QString degreesText(double degrees)
{
    return QString::number(std::lround(degrees)) + QChar(0x00b0);
}

} // namespace

// Every early return leaves held false and reason filled, since held is set only at the very end.
// The caller must look at held before it uses the cameras.
CameraFit fitCameras(const RankedPhotos &ranked, int reference, const Groups &groups,
                     const std::vector<PairTry> &tries, const std::vector<CameraModel::PairMatches> &matches,
                     const std::vector<double> &hintsByRank, const TavoStitchingPanoramaOptions &wide, int threads)
{
    const int n = int(ranked.index.size());
    CameraFit fit;
    // Sized for all ranks, so photos outside the kept group keep a default camera and ranks can be
    // used as indices throughout.
    fit.cameras.resize(n);
    fit.focalSources.assign(n, FocalSource::Default);
    const std::vector<CameraModel::PairHomography> pairs = pairHomographies(groups, tries);
    std::vector<TavoStitchingCamera> start(n);
    fit.reason = firstFocals(ranked, groups, pairs, hintsByRank, start, fit.focalSources);
    if (!fit.reason.isEmpty()) {
        return fit;
    }
    // Photos outside the kept group take no part: none of their pairs is given.
    CameraModel::initialRotations(pairs, reference, start);
    const std::vector<QSize> sizes(ranked.sizes.begin(), ranked.sizes.end());
    CameraModel::BundleOptions options;
    options.lens = lensOf(wide.lens);
    options.threads = threads;
    const CameraModel::BundleResult adjusted = CameraModel::adjustCameras(sizes, start, matches, options);
    fit.reason = adjustmentDefect(adjusted, ranked, groups);
    if (!fit.reason.isEmpty()) {
        return fit;
    }

    // The group's cameras are packed together, so that levelling and span see no default cameras.
    // Entry k belongs to rank groups.group[k], the order that the sizes and the copying back rely
    // on.
    std::vector<TavoStitchingCamera> cameras;
    std::vector<QSize> groupSizes;
    for (int r : groups.group) {
        cameras.push_back(adjusted.cameras[r]);
        groupSizes.push_back(sizes[r]);
    }
    // The reference's place within the packed cameras, not its rank: in a group of ranks 2, 5 and
    // 7, reference 5 is at 1. The reference has to belong to the kept group, as this place is used
    // as an index.
    const auto at = std::find(groups.group.begin(), groups.group.end(), reference) - groups.group.begin();
    // Without levelling, the world is turned by the inverse of the reference's rotation, which for
    // a rotation is its transpose.
    const CameraModel::Matrix3 world =
        wide.straighten ? CameraModel::straighten(cameras)
                        : CameraModel::fromEigen(CameraModel::toEigen(cameras[at].rotation).transpose());
    CameraModel::rotateWorld(cameras, world);
    for (size_t k = 0; k < groups.group.size(); ++k) {
        fit.cameras[groups.group[k]] = cameras[k];
    }
    // Measured after the turn, so the span describes the cameras as they are handed out.
    fit.span = CameraModel::photoSpan(cameras, groupSizes);
    fit.matches = adjusted.matches;
    fit.rmsPx = adjusted.rmsPx;
    fit.held = true;
    return fit;
}

// Settles the model first, then the projection, and copies the figures last. When it returns
// false, plan.reason is set, but model fields of the plan may already have been written, so the
// caller has to go by the return value.
bool chooseWideModel(const RankedPhotos &ranked, const Groups &groups, const CameraFit &fit, bool homographiesHeld,
                     double homographyRms, const TavoStitchingPanoramaOptions &wide, TavoStitchingPanoramaPlan &plan)
{
    const QString homographyPx = pixelsText(homographyRms);
    const QString cameraPx = pixelsText(fit.rmsPx);
    bool rotation = false;
    if (!fit.held) {
        if (wide.model == TavoStitchingPanoramaOptions::RotationModel) {
            plan.reason = QStringLiteral("the rotation model cannot be fitted: %1").arg(fit.reason);
            return false;
        }
        if (!homographiesHeld) {
            plan.reason = QStringLiteral("the adjustment of the homographies failed, and %1").arg(fit.reason);
            return false;
        }
        // The homographies are the fallback here, and the plan notes why there are no cameras.
        plan.modelReason = fit.reason;
    } else if (wide.model == TavoStitchingPanoramaOptions::RotationModel) {
        // A model that was asked for is not compared with the homographies, however much closer
        // those put the matches.
        rotation = true;
        plan.modelReason = QStringLiteral("asked for; the cameras put the matches %1 px apart").arg(cameraPx);
    } else {
        // Homographies that failed count as infinitely far apart, whatever figure was passed in.
        // The same value picks the wording below, so no meaningless distance is shown.
        const double homographies = homographiesHeld ? homographyRms : HUGE_VAL;
        rotation = CameraModel::chooseModel(fit.rmsPx, homographies, fit.span.acrossDeg) ==
                   CameraModel::CameraModelKind::Rotation;
        const QString figures =
            std::isfinite(homographies)
                ? QStringLiteral("the cameras put the matches %1 px apart, the homographies %2 px, over %3 across")
                      .arg(cameraPx, homographyPx, degreesText(fit.span.acrossDeg))
                : QStringLiteral("the cameras put the matches %1 px apart, over %2 across, and the homographies "
                                 "cannot hold the photos")
                      .arg(cameraPx, degreesText(fit.span.acrossDeg));
        if (!rotation && !homographiesHeld) {
            plan.reason = QStringLiteral("neither model holds the photos: %1").arg(figures);
            return false;
        }
        plan.modelReason = figures;
    }

    plan.model = rotation ? TavoStitchingPanoramaPlan::Rotation : TavoStitchingPanoramaPlan::Homography;
    plan.projection = TavoStitchingProjection::Plane;
    if (rotation) {
        // A projection that was asked for goes before the one chosen from the span. The homography
        // model does not get here and stays on the plane.
        plan.projection = wide.projection ? *wide.projection
                                          : CameraModel::chooseProjection(fit.span.acrossDeg, fit.span.downDeg);
        // Only a plane can be refused, whether it was asked for or chosen.
        const QString refusal = plan.projection == TavoStitchingProjection::Plane ? CameraModel::planeRefusal(fit.span)
                                                                                  : QString();
        if (!refusal.isEmpty()) {
            plan.reason = refusal;
            return false;
        }
    }
    if (std::isfinite(homographyRms) && homographiesHeld) {
        plan.homographyRmsPx = homographyRms;
    }
    // The cameras' figures are recorded whenever the fit held, even if the homographies were
    // chosen, so both models can be compared from the plan.
    if (fit.held) {
        plan.cameraMatches = fit.matches;
        plan.cameraRmsPx = fit.rmsPx;
        plan.spanAcrossDeg = fit.span.acrossDeg;
        plan.spanDownDeg = fit.span.downDeg;
        plan.fullTurn = fit.span.fullTurn;
        for (int r : groups.group) {
            // From rank back to the photo's own index: if rank 0 is photo 3, its camera goes to
            // entry 3.
            plan.cameras[ranked.index[r]] = fit.cameras[r];
            plan.focalSources[ranked.index[r]] = QString::fromLatin1(CameraModel::focalSourceName(fit.focalSources[r]));
        }
    }
    return true;
}

} // namespace PanoramaPlanning
