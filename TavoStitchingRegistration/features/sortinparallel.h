// A sort on all threads, for the few thousand keypoints of a search, which
// took a tenth of it on one.
#ifndef TAVOSTITCHINGREGISTRATION_FEATURES_SORTINPARALLEL_H
#define TAVOSTITCHINGREGISTRATION_FEATURES_SORTINPARALLEL_H

#include "boundary/eachinparallel.h"

#include <algorithm>
#include <vector>

namespace FeatureRegistration {

// Sorts values by less, which must order them totally (no two unequal
// values equivalent), so that the result is std::sort's whatever the
// threads did: runs sorted side by side, then merged in pairs.
template <typename T, typename Less>
void sortInParallel(std::vector<T> &values, const Less &less)
{
    constexpr size_t run = 512;
    const size_t n = values.size();
    eachInParallel(int((n + run - 1) / run), [&](int k) {
        std::sort(values.begin() + std::ptrdiff_t(k * run), values.begin() + std::ptrdiff_t(std::min(n, (k + 1) * run)),
                  less);
    });
    std::vector<T> merged(n);
    for (size_t width = run; width < n; width *= 2) {
        eachInParallel(int((n + 2 * width - 1) / (2 * width)), [&](int k) {
            const auto at = [&](size_t i) { return values.begin() + std::ptrdiff_t(std::min(n, i)); };
            const size_t first = size_t(k) * 2 * width;
            std::merge(at(first), at(first + width), at(first + width), at(first + 2 * width),
                       merged.begin() + std::ptrdiff_t(first), less);
        });
        values.swap(merged);
    }
}

} // namespace FeatureRegistration

#endif
