// The median of a refinement's values: its residuals' sizes each
// iteration, its cosines.
#ifndef TAVOSTITCHINGREGISTRATION_PAIR_MEDIANS_H
#define TAVOSTITCHINGREGISTRATION_PAIR_MEDIANS_H

#include <algorithm>
#include <cstddef>
#include <vector>

namespace PhotometricRefinement {

// The size / 2-th smallest of values (not empty), which it reorders.
inline double median(std::vector<double> &values)
{
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// The median of values as median() finds it, searched for among the values
// within a tenth of guess when it lies there: a count over all and a search
// of the few near guess take about half the time of a search of all. values
// are reordered, or overwritten beyond the part searched.
inline double medianNear(std::vector<double> &values, double guess)
{
    const size_t middle = values.size() / 2;
    const double low = 0.9 * guess;
    const double high = 1.1 * guess;
    size_t below = 0, within = 0, above = 0;
    for (double value : values) {
        below += value < low;
        within += (value >= low) & (value <= high);
        above += value > high;
    }
    // A NaN is in no count.
    if (!(guess >= 0) || below + within + above != values.size() || middle < below || middle >= below + within) {
        return median(values);
    }
    size_t kept = 0;
    for (double value : values) {
        if (value >= low && value <= high) {
            values[kept++] = value;
        }
    }
    std::nth_element(values.begin(), values.begin() + (middle - below), values.begin() + kept);
    return values[middle - below];
}

} // namespace PhotometricRefinement

#endif
