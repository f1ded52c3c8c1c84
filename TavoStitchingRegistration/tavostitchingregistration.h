// Finding the homography between two overlapping photographs from their
// content: features, robust matching and intensity refinement.
#ifndef TAVOSTITCHINGREGISTRATION_H
#define TAVOSTITCHINGREGISTRATION_H

#include "tavostitchingregistration_export.h"

#include <QImage>
#include <QSize>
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
    // that counts as agreeing with the homography. Features are located to
    // about a pixel of the copy they are found on, so the distance used is
    // never below one pixel of that copy.
    double inlierDistancePx = 3.0;
    // Iteration cap of the robust estimator.
    int maxIterations = 10000;
    // Acceptance score in 0 ... 1 that the photometric check of the refined
    // overlap must reach: the median, over SOURCE's strongest-gradient pixels
    // in the overlap, of the cosine between the two photos' gradient
    // directions there (1 when SOURCE's edges lie on REFERENCE's, about 0 for
    // unrelated content; exposure differences do not change it). When the
    // whole overlap falls short but at least 40 % of the matches agree, as
    // where parallax moves a part of the scene, the homography is refined
    // again and scored on the part where the features agree (the cells of
    // SOURCE that hold agreeing matches and those where that refinement
    // makes the photos agree), with every other check as before.
    double minScore = 0.8;
    // Largest shift, in REFERENCE pixels, that one grey level of intensity
    // noise may cause at the worst corner of SOURCE's outline after
    // refinement; above it the overlap has too little detail to pin the
    // homography down.
    double maxNoiseSensitivityPx = 0.5;
    // Fewest agreeing matches that can be accepted.
    int minInliers = 20;
    // Features are found on grey copies of about this many megapixels
    // (never enlarged); the homography is then refined at full resolution.
    double detectionMegapixels = 0.5;
    // The strongest features kept per photo, spread over the picture.
    int maxFeatures = 3000;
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
    double score = 0;        // the photometric agreement of the refined overlap, or of its part (see minScore)
    // How far, in REFERENCE pixels, the intensity noise of the refinement may
    // move the worst corner of SOURCE's outline (root mean square): its
    // sensitivity to noise times the residual's robust spread.
    double cornerUncertaintyPx = 0;
    QString reason;          // empty when accepted

    // The homography as the library's blends take it (the transpose of H).
    QTransform transform() const;
};

class TAVOSTITCHINGREGISTRATION_EXPORT TavoStitchingRegistration {
public:
    // Registers source onto reference. Never throws, never prints, keeps no
    // state between calls; a null or unusable image gives a refusal.
    // OpenCV's thread count is process-wide: it is set to options.threads
    // for the call and put back after, so concurrent calls share it.
    static TavoStitchingRegistrationResult registerPair(const QImage &source, const QImage &reference,
                                                        const TavoStitchingRegistrationOptions &options = {});

    // The editor's feature-matching parameters as registration options:
    // ambiguity is the ratio test, threshold the inlier distance in
    // full-resolution pixels, iteration the estimator's iteration cap and
    // minScore the acceptance score. Values outside their sensible range
    // keep the default.
    static TavoStitchingRegistrationOptions optionsFromSettings(const TavoStitchingGlobalSettings &settings);

    // What is wrong with homography h (SOURCE pixels to REFERENCE pixels, row
    // by row) for a SOURCE of the given size, in plain words: a number that
    // is not finite, part of the picture sent beyond the horizon, a mirror
    // image, a fold onto a line (condition number of the upper-left 2 x 2
    // above 1000), a warped outline that is not a convex quadrilateral, or an
    // area changed by more than 100 times either way. Empty when h is usable.
    // Registration itself accepts far less than this.
    static QString homographyDefect(const std::array<double, 9> &h, QSize source);
};

#endif
