/*
 * Turns the list of tried pairs into groups of connected photos, keeps the largest and words a
 * reason for each photo left out. pickGroup merges photos over the joining pairs in a disjoint-set
 * forest and derives roots, sizes and neighbours from it. leftOutPhotos reads those results
 * together with the cheap counts and the pairs' own refusals, so it must run on the same ranks and
 * tries. Ranks are used throughout, and only the finished list goes back to the caller's photo
 * indices.
 */
#include "planner/planningsteps.h"

#include "graph/disjointsets.h"

#include <QLatin1Char>
#include <QLatin1String>

#include <algorithm>
#include <numeric>

namespace PanoramaPlanning {

namespace {

// Why a photo of usable size that no accepted pair joins to another is left
// out: the refusal of its most alike pair, or too few shared features for
// any pair to be tried.
QString aloneReason(int rank, const RankedPhotos &ranked, const Candidates &candidates,
                    const std::vector<PairTry> &tries)
{
    const PairTry *best = nullptr;
    for (const PairTry &pair : tries) {
        // The strict comparison lets the earliest of equally matched pairs supply the reason.
        if ((pair.first == rank || pair.second == rank) && (!best || pair.cheapMatches > best->cheapMatches)) {
            best = &pair;
        }
    }
    if (best) {
        const QString &other = ranked.names[best->first == rank ? best->second : best->first];
        return QStringLiteral("overlaps none of the other photos; with %1: %2")
            .arg(quotedName(other),
                 namedReason(best->result.reason, ranked.names[best->first], ranked.names[best->second]));
    }
    // No pair was tried with this photo, so the reason quotes its best cheap count instead. The
    // zero on the diagonal cannot raise the maximum.
    int mostShared = 0;
    for (int count : candidates.cheap[rank]) {
        mostShared = std::max(mostShared, count);
    }
    return QStringLiteral("shares too few features with any other photo to be registered: at "
                          "most %1 of its strongest %2 match, at least %3 needed")
        .arg(mostShared)
        .arg(cheapFeatures)
        .arg(leastCheapMatches);
}

} // namespace

Groups pickGroup(int count, const std::vector<PairTry> &tries)
{
    Groups groups;
    std::vector<int> parent(count);
    std::iota(parent.begin(), parent.end(), 0);
    groups.neighbours.resize(count);
    for (const PairTry &pair : tries) {
        if (pair.joins()) {
            // Hangs the second photo's root under the first's. Pairs (0,1), (2,3), (1,3) set
            // parent[1] = 0, parent[3] = 2, then parent[2] = 0, leaving one group with root 0. A
            // pair within one group just sets a root to itself.
            parent[disjointSetRoot(parent, pair.second)] = disjointSetRoot(parent, pair.first);
            groups.neighbours[pair.first].push_back(pair.second);
            groups.neighbours[pair.second].push_back(pair.first);
        }
    }
    for (std::vector<int> &list : groups.neighbours) {
        std::sort(list.begin(), list.end());
    }
    groups.root.resize(count);
    groups.size.assign(count, 0);
    for (int r = 0; r < count; ++r) {
        groups.root[r] = disjointSetRoot(parent, r);
        // Sizes are counted at the roots only; at any other rank the entry stays 0.
        ++groups.size[groups.root[r]];
    }
    for (int r = 0; r < count; ++r) {
        const int root = groups.root[r];
        // Going up the ranks with a strict comparison gives a tie to the group met first. Pairs
        // (0,3) and (1,2) among five photos give roots 0, 1, 1, 0, 4 and sizes 2, 2, 0, 0, 1, so
        // root 0 is kept.
        if (groups.kept < 0 || groups.size[root] > groups.size[groups.kept]) {
            groups.kept = root;
        }
    }
    for (int r = 0; r < count; ++r) {
        if (groups.inKept(r)) {
            groups.group.push_back(r);
        }
    }
    return groups;
}

QString quotedName(const QString &name)
{
    return QLatin1Char('\'') + name + QLatin1Char('\'');
}

// Every occurrence of the role words is replaced, case-sensitively, so a pair's reason must write
// them in capitals.
QString namedReason(const QString &reason, const QString &source, const QString &reference)
{
    QString named = reason;
    named.replace(QLatin1String("SOURCE"), quotedName(source));
    named.replace(QLatin1String("REFERENCE"), quotedName(reference));
    return named;
}

QList<TavoStitchingPanoramaLeftOut> leftOutPhotos(const RankedPhotos &ranked, const Candidates &candidates,
                                                  const std::vector<PairTry> &tries, const Groups &groups)
{
    const int n = int(ranked.index.size());
    QList<TavoStitchingPanoramaLeftOut> leftOut;
    for (int r = 0; r < n; ++r) {
        // A kept group of one is no panorama, so its photo is reported too.
        if (groups.inKept(r) && groups.group.size() > 1) {
            continue;
        }
        QString reason;
        // Size is tested first, since a photo too small to register has no meaningful pairs or
        // counts to explain it by.
        if (!ranked.usable[r]) {
            reason = QStringLiteral("not an image that can be registered (at least %1 x %1 pixels)")
                         .arg(FeatureRegistration::smallestSide);
        } else if (groups.size[groups.root[r]] > 1) {
            // Lists the whole group, including photos that this one reaches only through others.
            QStringList others;
            for (int o = 0; o < n; ++o) {
                if (o != r && groups.root[o] == groups.root[r]) {
                    others << quotedName(ranked.names[o]);
                }
            }
            // This photo is outside the kept group, so equal sizes mean its group lost the tie.
            // With groups {0,3} and {1,2}, photos 1 and 2 get this wording.
            if (groups.size[groups.root[r]] == int(groups.group.size())) {
                reason = QStringLiteral("overlaps only %1, in a group as large as the %2 photos kept: of groups "
                                        "that tie, the one holding the photo first by content is kept")
                             .arg(others.join(QStringLiteral(", ")))
                             .arg(groups.group.size());
            } else {
                reason = QStringLiteral("overlaps only %1, apart from the largest group of %2 photos")
                             .arg(others.join(QStringLiteral(", ")))
                             .arg(groups.group.size());
            }
        } else {
            reason = aloneReason(r, ranked, candidates, tries);
        }
        leftOut.append({ranked.index[r], reason});
    }
    return leftOut;
}

} // namespace PanoramaPlanning
