#include "tavostitchinggainmodel.h"

#include <cmath>

bool gainsFromMeanIntensities(double mean1, double mean2, float &gain1, float &gain2)
{
    gain1 = 1.0f;
    gain2 = 1.0f;
    const double alpha = 1.0 / 100.0;
    const double kappa = 1.0 / (0.1 * 0.1);
    // The gradient of the model is a 2 x 2 linear system, solved by Cramer's
    // rule. The terms are ordered so that equal means give exactly 1 and 1.
    const double determinant = kappa * ((alpha * mean1 * mean1 + alpha * mean2 * mean2) + kappa);
    const double numerator1 = kappa * ((alpha * mean2 * mean2 + alpha * mean1 * mean2) + kappa);
    const double numerator2 = kappa * ((alpha * mean1 * mean1 + alpha * mean1 * mean2) + kappa);
    if (!(determinant != 0.0) || !std::isfinite(determinant) || !std::isfinite(numerator1)
        || !std::isfinite(numerator2)) {
        return false;
    }
    gain1 = float(numerator1 / determinant);
    gain2 = float(numerator2 / determinant);
    return true;
}
