// Two independent pieces of work at once, each on a thread: a feature
// search and its photo's content key, the homographies' and the cameras'
// fits, the adjustment's fits with and without the lens term. OpenCV runs a
// parallel loop started beside another, or inside another, on its caller's
// thread, so each piece's own loops stay whole, and so do their results.
#ifndef TAVOSTITCHINGREGISTRATION_BOUNDARY_SIDEBYSIDE_H
#define TAVOSTITCHINGREGISTRATION_BOUNDARY_SIDEBYSIDE_H

#include <exception>
#include <system_error>
#include <thread>

namespace FeatureRegistration {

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
