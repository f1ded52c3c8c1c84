// SIFT as OpenCV 4.6's cv::SIFT::create() finds and describes it, with its
// default settings, built on all of OpenCV's threads: the features the
// registration was tuned on, in less than half the time.
#ifndef TAVOSTITCHINGREGISTRATION_FEATURES_SIFT_H
#define TAVOSTITCHINGREGISTRATION_FEATURES_SIFT_H

#include <opencv2/core.hpp>

#include <vector>

namespace FeatureRegistration {

// The Gaussian scale space of a grey picture: the octaves of its doubled
// copy, each of siftLayers + 3 blurred layers. Kept from one picture to the
// next, its buffers are written over where the sizes match: fresh ones cost
// their page faults, and their unmapping, about a quarter of a search on
// all threads.
struct SiftScaleSpace {
    std::vector<cv::Mat> layers;
};

// The keypoints of an 8-bit grey picture, in its pixels, as cv::SIFT's
// detect gives them (duplicates removed, in KeyPointsFilter's sorted order),
// whatever the thread count; its scale space is left in space, whatever
// that held. May throw OpenCV's exceptions and std::bad_alloc.
std::vector<cv::KeyPoint> siftKeypoints(const cv::Mat &grey, SiftScaleSpace &space);

// The 128 float descriptors of keypoints found on space, a row each, as
// cv::SIFT's compute gives them.
cv::Mat siftDescriptors(const SiftScaleSpace &space, const std::vector<cv::KeyPoint> &keypoints);

} // namespace FeatureRegistration

#endif
