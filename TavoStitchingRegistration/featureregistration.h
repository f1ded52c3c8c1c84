// The two halves of a registration, for callers that register one photo with
// several others: features found once per photo, then a pair registered
// from its two feature sets. Internal to the component.
#ifndef FEATUREREGISTRATION_H
#define FEATUREREGISTRATION_H

#include "tavostitchingregistration.h"

#include <QImage>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include <vector>

namespace FeatureRegistration {

struct Features {
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
};

struct DetectedPhoto {
    cv::Mat grey;  // full resolution
    cv::Mat small; // the copy features were found on
    double scale = 1; // of that copy
    Features features; // in the copy's pixels
};

// A matching feature of two photos, in full-resolution pixels of each.
struct Correspondence {
    cv::Point2d source;
    cv::Point2d reference;
};

// A grey copy of image; empty when memory runs out.
cv::Mat greyCopy(const QImage &image);

// The reason a registration gives when memory runs out.
QString outOfMemoryReason();

// The reason for the exception being handled, in plain words, never its own
// text; called only inside a catch block. The entry points catch everything
// and give this, so that nothing escapes them.
QString currentExceptionReason();

// The thread count that options.threads asks for.
int threadCount(int requested);

// OpenCV's thread count is global: set ours for the lifetime of the object,
// restore the caller's after.
class OpenCvThreads {
public:
    explicit OpenCvThreads(int count);
    ~OpenCvThreads();
    OpenCvThreads(const OpenCvThreads &) = delete;
    OpenCvThreads &operator=(const OpenCvThreads &) = delete;

private:
    int m_previous;
};

// The features of one photo, as registerPair finds them. May throw OpenCV's
// exceptions and std::bad_alloc: the caller catches them.
DetectedPhoto detectPhoto(const cv::Mat &grey, const TavoStitchingRegistrationOptions &options);

// Registers two detected photos exactly as registerPair registers the
// photos themselves. When inliers is given it receives the matches that
// agree with the final homography. Throws as detectPhoto does.
TavoStitchingRegistrationResult registerDetected(const DetectedPhoto &source, const DetectedPhoto &reference,
                                                 const TavoStitchingRegistrationOptions &options,
                                                 std::vector<Correspondence> *inliers = nullptr);

} // namespace FeatureRegistration

#endif
