// The exposure model behind calcGainCompensation, for callers that gather
// the two mean intensities themselves (for instance from histograms of an
// overlap, to repeat the measurement without repeating the warp).
#ifndef TAVOSTITCHINGGAINMODEL_H
#define TAVOSTITCHINGGAINMODEL_H

#include "tavostitchingcore_export.h"

// The gains that calcGainCompensation derives from mean intensities mean1
// and mean2 over the common opaque pixels: the minimum of
// (g1 mean1 - g2 mean2)^2 / 100 + kappa ((1 - g1)^2 + (1 - g2)^2), with
// kappa = 1 / (0.1 * 0.1). Equal means give exactly 1 and 1; a model without
// a unique solution gives 1 and 1 and returns false.
TAVOSTITCHINGCORE_EXPORT bool gainsFromMeanIntensities(double mean1, double mean2, float &gain1, float &gain2);

#endif
