#include "tavostitchingpanoramaplanner.h"

#include "boundary/entrypoint.h"
#include "boundary/mappedmatrices.h"
#include "planner/planningsteps.h"

namespace {

using namespace PanoramaPlanning;

TavoStitchingPanoramaPlan planRanked(const QList<QImage> &photos, const QStringList &names,
                                     const TavoStitchingRegistrationOptions &options, const Progress &progress)
{
    const int n = int(photos.size());
    TavoStitchingPanoramaPlan plan;
    for (int i = 0; i < n; ++i) {
        plan.homographies.append(HomographyGeometry::identity);
    }
    RankedPhotos ranked;
    if (!detectAndRank(photos, names, options, progress, ranked, plan.reason)) {
        return plan;
    }
    const Candidates candidates = rankCandidates(ranked, options.ratioTest);
    std::vector<PairTry> tries = registerPairs(ranked, candidates, options, progress);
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
    plan.leftOut = leftOutPhotos(ranked, candidates, tries, groups);
    if (groups.group.size() < 2) {
        plan.reason = QStringLiteral("no two of the %1 photos overlap").arg(n);
        return plan;
    }

    const int reference = chooseReference(groups);
    const std::vector<int> order = placingOrder(groups, reference);
    std::vector<Matrix3> toReference = chainedStart(groups, reference, order, tries);
    HomographyAdjustment::Outcome fit;
    if (!adjustAll(ranked, reference, groups, tries, toReference, fit, plan.reason)) {
        return plan;
    }

    plan.valid = true;
    plan.reference = ranked.index[reference];
    for (int r : order) {
        plan.placed.append(ranked.index[r]);
        plan.homographies[ranked.index[r]] = toReference[r];
    }
    plan.adjustedMatches = fit.matches;
    plan.adjustedRmsPx = fit.rmsPx;
    return plan;
}

} // namespace

TavoStitchingPanoramaPlan TavoStitchingPanoramaPlanner::plan(const QList<QImage> &photos, const QStringList &names,
                                                            const TavoStitchingRegistrationOptions &options,
                                                            const Progress &progress)
{
    TavoStitchingPanoramaPlan plan;
    if (photos.size() != names.size()) {
        plan.reason = QStringLiteral("%1 photos but %2 names").arg(photos.size()).arg(names.size());
        return plan;
    }
    if (photos.size() < 2) {
        plan.reason = QStringLiteral("a panorama needs at least two photos, got %1").arg(photos.size());
        return plan;
    }
    try {
        const FeatureRegistration::OpenCvThreads threads(FeatureRegistration::threadCount(options.threads));
        const MappedMatrices mappedMatrices;
        return planRanked(photos, names, options, progress);
    } catch (...) {
        plan.reason = FeatureRegistration::currentExceptionReason();
    }
    return plan;
}
