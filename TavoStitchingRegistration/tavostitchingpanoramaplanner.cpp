/*
 * Plans a panorama from a list of photos by running the planner's steps in a fixed order: detect
 * and rank, count cheap matches, register pairs, pick a group and its reference, then fit
 * homographies and, unless only those are wanted, cameras. The public plan() overloads check the
 * input and turn exceptions into a reason, while planRanked does the work. Inside it photos are
 * known by rank, and ranked.index leads back to the caller's indices.
 */
#include "tavostitchingpanoramaplanner.h"

#include "boundary/entrypoint.h"
#include "boundary/mappedmatrices.h"
#include "boundary/sidebyside.h"
#include "camera/exiffocal.h"
#include "camera/focalestimate.h"
#include "planner/camerasteps.h"
#include "planner/planningsteps.h"

#include <cmath>

namespace {

using namespace PanoramaPlanning;

// The hints of wide by rank: 0 where none is given or it is no length.
std::vector<double> hintsByRank(const RankedPhotos &ranked, const TavoStitchingPanoramaOptions &wide)
{
    std::vector<double> hints;
    for (int index : ranked.index) {
        // value() gives 0 past the end of the list, so a short or empty focalHintsPx needs no
        // check of its own. With ranked.index {2, 0}, rank 0 takes hint 2 and rank 1 takes hint 0.
        const double hint = wide.focalHintsPx.value(index);
        hints.push_back(std::isfinite(hint) && hint > 0 ? hint : 0);
    }
    return hints;
}

// Two plans are kept: plan holds what a refusal still reports, such as the pairs and the photos
// left out, and placed is a copy that receives the placement. A refusal after the fits returns
// plan, so no half-made placement reaches the caller. Exceptions are left to plan() to catch.
TavoStitchingPanoramaPlan planRanked(const QList<QImage> &photos, const QStringList &names,
                                     const TavoStitchingRegistrationOptions &options,
                                     const TavoStitchingPanoramaOptions &wide, const Progress &progress)
{
    const int n = int(photos.size());
    TavoStitchingPanoramaPlan plan;
    // Every photo gets its entries up front because homographies are later assigned by the
    // caller's index; a photo outside the group keeps the identity.
    for (int i = 0; i < n; ++i) {
        plan.homographies.append(HomographyGeometry::identity);
        plan.cameras.append(TavoStitchingCamera());
        plan.focalSources.append(QString());
    }
    RankedPhotos ranked;
    if (!detectAndRank(photos, names, options, progress, ranked, plan.reason)) {
        return plan;
    }
    const Candidates candidates = rankCandidates(ranked, options.ratioTest);
    // Unless the homographies are asked for, the photos may be of a camera
    // that turns.
    const bool turning = wide.model != TavoStitchingPanoramaOptions::HomographyModel;
    std::vector<PairTry> tries = registerPairs(ranked, candidates, options, turning, progress);
    // Must come before the loop below, which reads pair.dropped, and before pickGroup, which
    // builds the group from the same tries.
    dropContradictingPairs(ranked, tries);
    for (const PairTry &pair : tries) {
        TavoStitchingPanoramaPair entry{ranked.index[pair.first], ranked.index[pair.second], pair.result};
        entry.registration.reason =
            namedReason(pair.result.reason, ranked.names[pair.first], ranked.names[pair.second]);
        plan.pairs.append(entry);
        if (!pair.dropped.isEmpty()) {
            plan.droppedPairs.append({entry.source, entry.reference, pair.dropped});
        }
    }

    const Groups groups = pickGroup(n, tries);
    // Filled before the size check, so that the refusal below also carries the photos left out.
    plan.leftOut = leftOutPhotos(ranked, candidates, tries, groups);
    if (groups.group.size() < 2) {
        plan.reason = QStringLiteral("no two of the %1 photos overlap").arg(n);
        return plan;
    }

    const int reference = chooseReference(groups);
    const std::vector<int> order = placingOrder(groups, reference);
    // Indexed by rank, and only a start for the fit: toReference is read as a result only where
    // homographiesHeld is true.
    std::vector<Matrix3> toReference = chainedStart(groups, reference, order, tries);
    HomographyAdjustment::Outcome fit;
    // Where the homographies cannot hold the photos (a camera turning far
    // round), the reason stands unless the cameras can.
    QString homographyRefusal;
    bool homographiesHeld = false;
    const auto adjustHomographies = [&] {
        homographiesHeld = adjustAll(ranked, reference, groups, tries, toReference, fit, homographyRefusal);
    };
    std::vector<CameraModel::PairMatches> matches;
    const int threads = FeatureRegistration::threadCount(options.threads);
    CameraFit cameras;
    // The detection's large matrices are made no more: their memory goes
    // back beside the fits, which leave most threads idle, rather than
    // after them.
    if (wide.model == TavoStitchingPanoramaOptions::HomographyModel) {
        FeatureRegistration::sideBySide(threads, MappedMatrices::releaseKept, adjustHomographies);
    } else {
        // The cameras do not depend on the homographies' fit (a full turn
        // cannot be held by homographies into one photo's frame): the two
        // fits side by side.
        FeatureRegistration::sideBySide(
            threads,
            [&] {
                adjustHomographies();
                MappedMatrices::releaseKept();
            },
            [&] {
                // Has to precede fitCameras, which takes the matches; homographyRmsPx measures the
                // homographies over the same ones later.
                matches = cameraMatches(ranked, groups, tries);
                cameras =
                    fitCameras(ranked, reference, groups, tries, matches, hintsByRank(ranked, wide), wide, threads);
            });
    }
    // For the other models a failed homography fit is not final yet: chooseWideModel still decides
    // with the cameras.
    if (!homographiesHeld && wide.model == TavoStitchingPanoramaOptions::HomographyModel) {
        plan.reason = homographyRefusal;
        return plan;
    }

    TavoStitchingPanoramaPlan placed = plan;
    placed.reference = ranked.index[reference];
    for (int r : order) {
        placed.placed.append(ranked.index[r]);
        if (homographiesHeld) {
            placed.homographies[ranked.index[r]] = toReference[r];
        }
    }
    if (homographiesHeld) {
        placed.adjustedMatches = fit.matches;
        placed.adjustedRmsPx = fit.rmsPx;
    }
    if (wide.model == TavoStitchingPanoramaOptions::HomographyModel) {
        placed.modelReason = QStringLiteral("asked for");
        placed.valid = true;
        return placed;
    }

    // A failed homography fit enters the choice with an infinite error, since 0 would read as a
    // perfect fit.
    const double homographyRms = homographiesHeld ? homographyRmsPx(matches, toReference) : HUGE_VAL;
    if (!chooseWideModel(ranked, groups, cameras, homographiesHeld, homographyRms, wide, placed)) {
        plan.reason = placed.reason;
        return plan;
    }
    // placed.reference is already an index into the caller's list, as focalSources expects, and no
    // longer a rank.
    placed.focalSource = placed.focalSources[placed.reference];
    placed.valid = true;
    return placed;
}

} // namespace

TavoStitchingPanoramaPlan TavoStitchingPanoramaPlanner::plan(const QList<QImage> &photos, const QStringList &names,
                                                            const TavoStitchingRegistrationOptions &options,
                                                            const Progress &progress)
{
    return plan(photos, names, options, TavoStitchingPanoramaOptions(), progress);
}

TavoStitchingPanoramaPlan TavoStitchingPanoramaPlanner::plan(const QList<QImage> &photos, const QStringList &names,
                                                            const TavoStitchingRegistrationOptions &options,
                                                            const TavoStitchingPanoramaOptions &wide,
                                                            const Progress &progress)
{
    TavoStitchingPanoramaPlan plan;
    // This refusal, the next one and a caught exception return a plan whose lists per photo are
    // empty, whereas planRanked's refusals hold one homography per photo. Callers must therefore
    // look at valid before indexing.
    if (photos.size() != names.size()) {
        plan.reason = QStringLiteral("%1 photos but %2 names").arg(photos.size()).arg(names.size());
        return plan;
    }
    if (photos.size() < 2) {
        plan.reason = QStringLiteral("a panorama needs at least two photos, got %1").arg(photos.size());
        return plan;
    }
    try {
        // Both objects live until planRanked has returned or thrown and are then destroyed in
        // reverse order, so the thread setting outlasts the mapped matrices.
        const FeatureRegistration::OpenCvThreads threads(FeatureRegistration::threadCount(options.threads));
        const MappedMatrices mappedMatrices;
        return planRanked(photos, names, options, wide, progress);
    } catch (...) {
        plan.reason = FeatureRegistration::currentExceptionReason();
    }
    return plan;
}

// The result can go straight into focalHintsPx, where 0 counts as no hint.
double TavoStitchingPanoramaPlanner::exifFocalPx(const QByteArray &fileStart, QSize photoSize)
{
    return CameraModel::focalFromExif(CameraModel::readExifFocal(fileStart), photoSize).focalPx;
}
