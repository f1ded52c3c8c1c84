// The first half of a registration, done once per photo for callers that
// register one photo with several others: a grey copy, a smaller copy of
// about the detection size, and the strongest features on it, spread over
// the picture.
#ifndef TAVOSTITCHINGREGISTRATION_FEATURES_FEATURES_H
#define TAVOSTITCHINGREGISTRATION_FEATURES_FEATURES_H

#include "features/sift.h"
#include "tavostitchingregistration.h"

#include <QImage>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include <vector>

namespace FeatureRegistration {

// Photos with a side shorter than this are not registered.
constexpr int smallestSide = 32;

struct Features {
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
};

// A detection copy smaller than this scale of its photo takes a level
// half-way between them, at the scale's square root, in the refinement.
constexpr double halfwayBelow = 0.3;

struct DetectedPhoto {
    cv::Mat grey;  // full resolution
    cv::Mat small; // the copy features were found on
    double scale = 1; // of that copy
    // The half-way copy where scale is below halfwayBelow, made once for
    // all the photo's pairs; else empty.
    cv::Mat halfway;
    Features features; // in the copy's pixels
};

// photo at the refinement's level scale^exponent: the detection copy at 1,
// the photo at 0, the half-way copy at 0.5 where it was made.
cv::Mat levelCopy(const DetectedPhoto &photo, double exponent);

// A grey copy of image; empty when memory runs out.
cv::Mat greyCopy(const QImage &image);

// image resized by scale (INTER_AREA), or image itself when scale is 1 or more.
cv::Mat resizedCopy(const cv::Mat &image, double scale);

// The features of one photo, as registerPair finds them. May throw OpenCV's
// exceptions and std::bad_alloc: the caller catches them.
DetectedPhoto detectPhoto(const cv::Mat &grey, const TavoStitchingRegistrationOptions &options);

// detectPhoto in two steps, for callers that search several photos one
// after another: the grey photo with its copy of about the detection size
// and no features yet, then the features on that copy, its scale space
// built in space's buffers, which the next photo can reuse. Throw as
// detectPhoto does.
DetectedPhoto detectionCopies(const cv::Mat &grey, const TavoStitchingRegistrationOptions &options);
void findFeatures(DetectedPhoto &photo, const TavoStitchingRegistrationOptions &options, SiftScaleSpace &space);

} // namespace FeatureRegistration

#endif
