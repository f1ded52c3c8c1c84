// The nearest features of one photo's among another's, by the Euclidean
// distance of their descriptors, as cv::BFMatcher(NORM_L2) finds them.
#ifndef TAVOSTITCHINGREGISTRATION_FEATURES_NEARESTFEATURES_H
#define TAVOSTITCHINGREGISTRATION_FEATURES_NEARESTFEATURES_H

#include <opencv2/core.hpp>

#include <vector>

namespace FeatureRegistration {

// For each row of query, the two nearest rows of train (one when train has
// one row), nearest first: the same matches, distances to the bit, as
// cv::BFMatcher(cv::NORM_L2).knnMatch(query, train, nearest, 2) gives. Of
// rows as far, the lower row of train comes first. Throws as OpenCV's
// matcher does (descriptors of another type or length, std::bad_alloc).
std::vector<std::vector<cv::DMatch>> twoNearest(const cv::Mat &query, const cv::Mat &train);

} // namespace FeatureRegistration

#endif
