// TavoStitchingRegistration: the editor's global settings as registration
// options.
#include "tavostitchingregistration.h"

#include <tavostitchingglobalsettings.h>

// Builds registration options from the global settings, taking over a value only when it lies in
// its accepted range. Anything outside, NaN included since its comparisons are false, leaves that
// field as the options' own default.
TavoStitchingRegistrationOptions TavoStitchingRegistration::optionsFromSettings(
    const TavoStitchingGlobalSettings &settings)
{
    // The getters change nothing but are not declared const.
    TavoStitchingGlobalSettings &values = const_cast<TavoStitchingGlobalSettings &>(settings);
    TavoStitchingRegistrationOptions options;
    const double ambiguity = values.getAmbiguity();
    if (ambiguity > 0 && ambiguity <= 1) {
        options.ratioTest = ambiguity;
    }
    const double threshold = values.getThreshold();
    if (threshold > 0 && threshold <= 100) {
        options.inlierDistancePx = threshold;
    }
    const int iteration = values.getIteration();
    if (iteration > 0 && iteration <= 1000000) {
        options.maxIterations = iteration;
    }
    const double minScore = values.getMinScore();
    // Zero is accepted here, unlike for the three values above, so a minimum score of 0 replaces
    // the default.
    if (minScore >= 0 && minScore <= 1) {
        options.minScore = minScore;
    }
    return options;
}
