// Finding the homography between two overlapping photographs from their
// content: features, robust matching and intensity refinement.
#ifndef TAVOSTITCHINGREGISTRATION_H
#define TAVOSTITCHINGREGISTRATION_H

#include "tavostitchingregistration_export.h"

#include <QImage>
#include <QString>
#include <QTransform>

#include <array>

class TavoStitchingGlobalSettings;

// What registration may accept and how hard it tries. The defaults are the
// ones the library is measured with.
struct TAVOSTITCHINGREGISTRATION_EXPORT TavoStitchingRegistrationOptions {
    // Lowe's ratio test: a match is kept when its best distance is below
    // ratioTest times the second best.
    double ratioTest = 0.75;
    // Largest transfer error, in full-resolution REFERENCE pixels, of a match
    // that counts as agreeing with the homography.
    double inlierDistancePx = 3.0;
    // Iteration cap of the robust estimator.
    int maxIterations = 10000;
    // Acceptance score in 0 ... 1 that the photometric check of the refined
    // overlap must reach.
    double minScore = 0.5;
    // Fewest agreeing matches that can be accepted.
    int minInliers = 20;
    // Threads for the whole registration; 0 means every core (OMP_NUM_THREADS
    // honoured). The result is bit-identical whatever the count.
    int threads = 0;
};

// The outcome of one registration. accepted is false when no homography was
// found; reason then says in plain words which photo lacks what.
struct TAVOSTITCHINGREGISTRATION_EXPORT TavoStitchingRegistrationResult {
    bool accepted = false;
    // SOURCE pixels to REFERENCE pixels, row by row, column vectors
    // ([x', y', 1]^T ~ H [x, y, 1]^T), h22 = 1. Identity when not accepted.
    std::array<double, 9> homography{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    int matches = 0;         // matches that passed the ratio test
    int inliers = 0;         // of those, the ones that agree with the homography
    double rmsPx = 0;        // their transfer error, root mean square, in REFERENCE pixels
    double sourceOverlap = 0;    // share of SOURCE's area that lands inside REFERENCE
    double referenceOverlap = 0; // share of REFERENCE's area covered by SOURCE
    QString reason;          // empty when accepted

    // The homography as the library's blends take it (the transpose of H).
    QTransform transform() const;
};

class TAVOSTITCHINGREGISTRATION_EXPORT TavoStitchingRegistration {
public:
    // Registers source onto reference. Never throws, never prints, keeps no
    // state between calls; a null or unusable image gives a refusal.
    static TavoStitchingRegistrationResult registerPair(const QImage &source, const QImage &reference,
                                                        const TavoStitchingRegistrationOptions &options = {});

    // The editor's feature-matching parameters as registration options:
    // ambiguity is the ratio test, threshold the inlier distance in
    // full-resolution pixels, iteration the estimator's iteration cap and
    // minScore the acceptance score. Values outside their sensible range
    // keep the default.
    static TavoStitchingRegistrationOptions optionsFromSettings(const TavoStitchingGlobalSettings &settings);
};

#endif
