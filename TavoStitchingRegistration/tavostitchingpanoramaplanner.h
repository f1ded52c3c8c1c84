// Planning a panorama from any number of photos given in any order: which
// photos overlap, the largest group joined by registered pairs, its centre
// photo as the reference, every photo's homography into that frame and,
// for photos of a camera turning about one point, every photo's camera and
// the surface that holds them.
#ifndef TAVOSTITCHINGPANORAMAPLANNER_H
#define TAVOSTITCHINGPANORAMAPLANNER_H

#include "tavostitchingregistration.h"
#include "tavostitchingregistration_export.h"

#include <tavostitchingcamera.h>

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QSize>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <optional>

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

// How a panorama's photos are modelled: by a homography each into the
// reference's frame, or as a camera turning about one point, each photo a
// rotation of it, drawn on a projection.
struct TAVOSTITCHINGREGISTRATION_EXPORT TavoStitchingPanoramaOptions {
    enum Model {
        AutoModel,       // the rotation model where it explains the matches as well, or the photos span too wide
        RotationModel,   // the turning camera; the plan is invalid when it cannot be fitted
        HomographyModel, // homographies only: no camera is fitted
    };
    enum Lens {
        AutoLens,   // k1 kept where it lowers the error beyond what one more parameter explains
        NoLens,     // k1 stays 0
        RadialLens, // k1 fitted
    };
    Model model = AutoModel;
    Lens lens = AutoLens;
    // The world's vertical made as level as the photos allow and its forward
    // direction put at the middle of their yaws; false keeps the reference
    // photo's frame.
    bool straighten = true;
    // Per photo given: its focal length in pixels as its EXIF gives it (see
    // exifFocalPx), 0 for none. Missing entries count as 0.
    QList<double> focalHintsPx;
    // The projection of the rotation model; none chooses by the span: a
    // plane up to 90 degrees across and down, a cylinder beyond that across
    // up to 100 down, else a sphere.
    std::optional<TavoStitchingProjection::Kind> projection;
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
    // False when no two photos could be joined, or no model holds them;
    // reason then says why.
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

    // The model chosen. Under Homography the homographies above place the
    // photos; under Rotation the cameras do (the homographies are then the
    // homography model's where its fit held, the identity where it failed).
    enum Model { Homography, Rotation };
    Model model = Homography;
    // One line: why this model ("asked for", the figures that chose it, or
    // why the cameras could not be had).
    QString modelReason;
    // Per photo given: its fitted camera (whichever model was chosen),
    // rotation world to camera in the levelled world (Y down, Z forward at
    // the panorama's centre); a default camera (focal 0) for photos left out
    // and for all when no camera was fitted.
    QList<TavoStitchingCamera> cameras;
    // Where the reference photo's first focal came from: "exif", "homographies"
    // or "default"; per photo given in focalSources (empty for photos left out).
    QString focalSource;
    QStringList focalSources;
    // Both models' distance apart over the same matches (the accepted pairs'
    // agreeing matches, found again at full resolution), each match sent
    // both ways, root mean square in photo pixels; 0 where a model was not
    // fitted or, for the homographies, sends a match to infinity.
    int cameraMatches = 0;
    double homographyRmsPx = 0;
    double cameraRmsPx = 0;
    // The photos' span through the fitted cameras, in degrees: across (360
    // for a full turn) and down; 0 when no camera was fitted.
    double spanAcrossDeg = 0;
    double spanDownDeg = 0;
    bool fullTurn = false;
    TavoStitchingProjection::Kind projection = TavoStitchingProjection::Plane; // the rotation model's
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
    // The plan of the overload below with the default
    // TavoStitchingPanoramaOptions: the model chosen automatically.
    static TavoStitchingPanoramaPlan plan(const QList<QImage> &photos, const QStringList &names,
                                          const TavoStitchingRegistrationOptions &options = {},
                                          const Progress &progress = {});

    // As plan, and then, unless wide asks for homographies only, the model
    // of a camera turning about one point, whether or not the homographies
    // held (a full turn cannot be held by them): a first focal from the
    // hints, else from the pairs' homographies, else a 50 degree field of
    // view; first rotations chained from the pairs' homographies; all
    // rotations, the focals and the lens fitted to the accepted pairs'
    // agreeing matches at once; the world levelled; the span measured; the
    // model and the projection chosen. Where the cameras cannot be had (the
    // focal estimates disagree, the fit does not converge, its focal is no
    // camera's) the plan keeps the homography model and modelReason says why;
    // it is invalid when the homographies failed too, when RotationModel was
    // asked for, or when a plane was asked for photos beyond what a plane
    // holds (the reason then names the projections that hold them).
    static TavoStitchingPanoramaPlan plan(const QList<QImage> &photos, const QStringList &names,
                                          const TavoStitchingRegistrationOptions &options,
                                          const TavoStitchingPanoramaOptions &wide, const Progress &progress = {});

    // The focal length in pixels that a JPEG file's EXIF gives for the photo
    // shown at photoSize (its orientation applied): from the 35 mm equivalent
    // focal length (36 mm across the long side), else from the focal length
    // and the sensor's width. fileStart is the file or its start: the EXIF
    // segment is at most 64 KiB and comes near the start, so the first
    // 128 KiB hold it. 0 when absent or unreadable.
    static double exifFocalPx(const QByteArray &fileStart, QSize photoSize);
};

#endif
