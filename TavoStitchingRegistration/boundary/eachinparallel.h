// Independent pieces of work, such as each photo's copies or each pair's
// registration, run side by side on OpenCV's threads. OpenCV runs a
// parallel loop inside another on the calling thread, so the work's own
// loops stay whole, and so do their results.
#ifndef TAVOSTITCHINGREGISTRATION_BOUNDARY_EACHINPARALLEL_H
#define TAVOSTITCHINGREGISTRATION_BOUNDARY_EACHINPARALLEL_H

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <exception>
#include <vector>

namespace FeatureRegistration {

// Calls job(k) for every k from 0 to count - 1, each on its own, so that
// nothing depends on the threads. When jobs throw, every job still runs
// and the exception of the lowest k is rethrown after them, as a loop in
// order would have thrown it.
template <typename Job>
void eachInParallel(int count, const Job &job)
{
    std::vector<std::exception_ptr> thrown(size_t(std::max(0, count)));
    cv::parallel_for_(cv::Range(0, std::max(0, count)), [&](const cv::Range &range) {
        for (int k = range.start; k < range.end; ++k) {
            try {
                job(k);
            } catch (...) {
                thrown[size_t(k)] = std::current_exception();
            }
        }
    }, std::max(0, count));
    for (const std::exception_ptr &exception : thrown) {
        if (exception) {
            std::rethrow_exception(exception);
        }
    }
}

} // namespace FeatureRegistration

#endif
