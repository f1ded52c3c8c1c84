// Independent pieces of work, such as each photo's copies or each pair's
// registration, run side by side on OpenCV's threads or on threads of
// their own. OpenCV runs a parallel loop inside another, or beside another,
// on the calling thread, so the work's own loops stay whole, and so do
// their results.
#ifndef TAVOSTITCHINGREGISTRATION_BOUNDARY_EACHINPARALLEL_H
#define TAVOSTITCHINGREGISTRATION_BOUNDARY_EACHINPARALLEL_H

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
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

// Runs aside on a thread of its own while here runs on the caller's, and
// returns when both have ended; one after the other when threads is 1 or no
// thread can be had. Unlike eachInParallel's, their own loops run on
// OpenCV's threads, but for a loop that one starts while the other's runs:
// OpenCV keeps that one on its caller's thread. An exception of either is
// rethrown once both ended, here's first.
template <typename Aside, typename Here>
void sideBySide(int threads, const Aside &aside, const Here &here)
{
    std::exception_ptr asideThrew;
    const auto guarded = [&] {
        try {
            aside();
        } catch (...) {
            asideThrew = std::current_exception();
        }
    };
    std::thread thread;
    if (threads > 1) {
        try {
            thread = std::thread(guarded);
        } catch (const std::system_error &) {
            // No thread to spare: aside runs after here.
        }
    }
    std::exception_ptr hereThrew;
    try {
        here();
    } catch (...) {
        hereThrew = std::current_exception();
    }
    if (thread.joinable()) {
        thread.join();
    } else {
        guarded();
    }
    if (hereThrew) {
        std::rethrow_exception(hereThrew);
    }
    if (asideThrew) {
        std::rethrow_exception(asideThrew);
    }
}

} // namespace FeatureRegistration

#endif
