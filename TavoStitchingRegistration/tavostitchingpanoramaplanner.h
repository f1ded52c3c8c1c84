// Planning a panorama from any number of photos given in any order: which
// photos overlap, the largest group joined by registered pairs, its centre
// photo as the reference and every photo's homography into that frame.
#ifndef TAVOSTITCHINGPANORAMAPLANNER_H
#define TAVOSTITCHINGPANORAMAPLANNER_H

#include "tavostitchingregistration.h"
#include "tavostitchingregistration_export.h"

#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>

// One pair the planner registered, by the photos' indices in the list given.
struct TAVOSTITCHINGREGISTRATION_EXPORT TavoStitchingPanoramaPair {
    int source = -1;
    int reference = -1;
    TavoStitchingRegistrationResult registration;
};

// A photo left out of the panorama and why, in plain words.
struct TAVOSTITCHINGREGISTRATION_EXPORT TavoStitchingPanoramaLeftOut {
    int photo = -1;
    QString reason;
};

// A registered pair the plan does not use, by the photos' indices, and why:
// its homography contradicts what the other pairs say, as a match between
// repeats of one pattern or the far ends of a sweep along a repeating scene
// does.
struct TAVOSTITCHINGREGISTRATION_EXPORT TavoStitchingPanoramaDroppedPair {
    int source = -1;
    int reference = -1;
    QString reason;
};

struct TAVOSTITCHINGREGISTRATION_EXPORT TavoStitchingPanoramaPlan {
    // False when no two photos could be joined; reason then says why.
    bool valid = false;
    QString reason;
    int reference = -1;  // the index of the photo whose pixel frame the panorama takes
    // The photos of the panorama, by index, from the reference outwards:
    // fewest hops first, then in the order of their content. Placed in this
    // order, each photo meets one already placed.
    QList<int> placed;
    // Per photo given: its pixels to the reference's pixels, row by row,
    // column vectors, h22 = 1; the identity for photos left out.
    QList<std::array<double, 9>> homographies;
    QList<TavoStitchingPanoramaLeftOut> leftOut; // by index
    QList<TavoStitchingPanoramaPair> pairs;      // every pair registered, accepted or refused
    int adjustedMatches = 0;    // the agreeing matches of all accepted pairs, fitted at once
    double adjustedRmsPx = 0;   // their distance apart in the reference frame after the fit
    // Accepted pairs left out of the fit as contradicting the others, in
    // the order of pairs; every photo's homography then passes the checks
    // of homographyDefect, and its scale stays near what its pairs give.
    QList<TavoStitchingPanoramaDroppedPair> droppedPairs;
};

class TAVOSTITCHINGREGISTRATION_EXPORT TavoStitchingPanoramaPlanner {
public:
    enum Stage { Detecting, Registering };
    // Called as the work goes on: step done of total in stage. While
    // registering, total is a bound on the pairs that only shrinks as the
    // photos find their partners, and ends equal to done.
    using Progress = std::function<void(Stage stage, int done, int total)>;

    // Plans the panorama of photos; names (one per photo, e.g. the file
    // names) only break ties between photos of identical content and name
    // them in the reasons. Every choice is made from the photos' content,
    // never from their order: the same photos in any order give the same
    // plan. Features are found once per photo; each photo's pairs are
    // registered with registerPair's checks, the most alike by a cheap
    // match count first, until a few are accepted: refused pairs take no
    // place, so an unrelated photo changes nothing for the others. The
    // largest group joined by accepted pairs is kept, its centre (fewest
    // hops to every other) is the reference, and all homographies are
    // fitted to all accepted pairs' matches at once, but for pairs that
    // contradict the others (see droppedPairs).
    // Never throws, never prints; an invalid plan when fewer than two photos
    // are joined, with every photo left out named, and when a fitted
    // homography fails the checks of one given by hand or scales its photo
    // far from what its pairs give: "the pairs disagree: ..." naming the
    // pair the fit tears farthest apart, or "one plane cannot hold the
    // photos: ..." (a camera turning far round), naming the photo.
    static TavoStitchingPanoramaPlan plan(const QList<QImage> &photos, const QStringList &names,
                                          const TavoStitchingRegistrationOptions &options = {},
                                          const Progress &progress = {});
};

#endif
