/*
 * Derives a focal in pixels from homographies, EXIF figures or a fixed field of view, and measures
 * how far a homography is from a pure rotation. Homographies are first moved to coordinates about
 * the photos' centres, which makes the camera matrices diagonal, so that two closed-form
 * conditions give the focal of the photo mapped into; the inverse homography gives the other
 * photo's. The functions share no state and need no order of calls.
 */
#include "focalestimate.h"

#include "exiffocal.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>

namespace CameraModel {

namespace {

// Pixels to coordinates about the photo's centre.
Eigen::Matrix3d centring(QSize size)
{
    const Eigen::Vector2d c = photoCentre(size);
    Eigen::Matrix3d t = Eigen::Matrix3d::Identity();
    // A shift by minus the centre, so the inverse adds it back: in a photo 4001 pixels wide, x =
    // 2000 becomes 0.
    t(0, 2) = -c.x();
    t(1, 2) = -c.y();
    return t;
}

// The reference's focal from a homography in centred coordinates. With
// K = diag(f, f, 1), the columns of K_ref^-1 H K_src are f_src times
// (h0 / f, h3 / f, h6), (h1 / f, h4 / f, h7) for f = f_ref: orthogonal when
// (h0 h1 + h3 h4) / f^2 + h6 h7 = 0, of equal length when
// (h0^2 + h3^2 - h1^2 - h4^2) / f^2 = h7^2 - h6^2.
double focalFromCentred(const Eigen::Matrix3d &h)
{
    const double orthogonalNumerator = -(h(0, 0) * h(0, 1) + h(1, 0) * h(1, 1));
    const double orthogonalDenominator = h(2, 0) * h(2, 1);
    const double normsNumerator = h(0, 0) * h(0, 0) + h(1, 0) * h(1, 0) - h(0, 1) * h(0, 1) - h(1, 1) * h(1, 1);
    const double normsDenominator = h(2, 1) * h(2, 1) - h(2, 0) * h(2, 0);
    struct Candidate {
        double squared;
        double weight;
    };
    // A zero denominator yields infinity or NaN, which the loop drops. For a 30 degree turn about
    // the vertical axis at f = 1000, h1, h3 and h7 are 0: the first candidate is 0 / 0, the second
    // -0.25 / -2.5e-7 = 1e6, hence 1000.
    const Candidate candidates[2] = {{orthogonalNumerator / orthogonalDenominator, std::abs(orthogonalDenominator)},
                                     {normsNumerator / normsDenominator, std::abs(normsDenominator)}};
    double best = 0;
    double bestWeight = -1;
    for (const Candidate &c : candidates) {
        // Scaling h multiplies both weights alike, so the choice does not depend on the
        // homography's scale.
        if (std::isfinite(c.squared) && c.squared > 0 && c.weight > bestWeight) {
            best = std::sqrt(c.squared);
            bestWeight = c.weight;
        }
    }
    return best;
}

// For a long side of 4000 pixels this accepts 400 to 80000. NaN fails the comparisons, and so does
// the 0 that stands for no focal when the photo has a positive size.
bool plausible(double focal, QSize size)
{
    const double longSide = std::max(size.width(), size.height());
    return focal >= 0.1 * longSide && focal <= 20 * longSide;
}

} // namespace

const char *focalSourceName(FocalSource source)
{
    switch (source) {
    case FocalSource::Exif:
        return "exif";
    case FocalSource::Homographies:
        return "homographies";
    case FocalSource::Default:
        break;
    }
    return "default";
}

double focalFromHomography(const Matrix3 &h, QSize source, QSize reference)
{
    // The right factor takes centred source coordinates back to pixels before h applies; the left
    // one centres the result in the reference.
    return focalFromCentred(centring(reference) * toEigen(h) * centring(source).inverse());
}

double rotationMisfit(const Matrix3 &h, QSize source, QSize reference)
{
    const Eigen::Matrix3d given = toEigen(h);
    Eigen::Matrix3d inverse;
    bool invertible = false;
    given.computeInverseWithCheck(inverse, invertible);
    const double ofReference = focalFromHomography(h, source, reference);
    // Without an inverse the source's focal is 0, which the check below turns into an infinite
    // misfit.
    const double ofSource = invertible ? focalFromHomography(fromEigen(inverse), reference, source) : 0;
    if (!plausible(ofReference, reference) || !plausible(ofSource, source)) {
        return HUGE_VAL;
    }
    const Eigen::Matrix3d m = Eigen::DiagonalMatrix<double, 3>(1 / ofReference, 1 / ofReference, 1)
        * centring(reference) * given * centring(source).inverse()
        * Eigen::DiagonalMatrix<double, 3>(ofSource, ofSource, 1);
    // h and -h are one mapping: the sign that makes the determinant positive.
    const double scale = std::cbrt(m.determinant());
    if (!std::isfinite(scale) || scale == 0) {
        return HUGE_VAL;
    }
    // Scaling a 3 x 3 matrix by s multiplies its determinant by s cubed, hence the cube root: for
    // m = 2R the determinant is 8 and the scale 2, which leaves R. The root keeps a negative sign,
    // so -h gives the same result as h.
    const Eigen::Matrix3d rotation = m / scale;
    // Columns that are orthogonal but 1 % too long would give 1.01 squared - 1 = 0.0201.
    return (rotation.transpose() * rotation - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff();
}

FocalEstimate focalFromHomographies(const std::vector<PairHomography> &pairs, const std::vector<QSize> &sizes)
{
    std::vector<double> estimates;
    for (const PairHomography &pair : pairs) {
        if (pair.source < 0 || pair.reference < 0 || pair.source >= int(sizes.size()) ||
            pair.reference >= int(sizes.size())) {
            continue;
        }
        const QSize source = sizes[pair.source];
        const QSize reference = sizes[pair.reference];
        const Eigen::Matrix3d h = toEigen(pair.homography);
        Eigen::Matrix3d inverse;
        bool invertible = false;
        h.computeInverseWithCheck(inverse, invertible);
        double ofReference = focalFromHomography(pair.homography, source, reference);
        double ofSource = invertible ? focalFromHomography(fromEigen(inverse), reference, source) : 0;
        ofReference = plausible(ofReference, reference) ? ofReference : 0;
        ofSource = plausible(ofSource, source) ? ofSource : 0;
        if (ofReference > 0 && ofSource > 0) {
            // The geometric mean weighs ratios evenly: 1000 and 4000 give 2000.
            estimates.push_back(std::sqrt(ofReference * ofSource));
        } else if (ofReference > 0 || ofSource > 0) {
            // At most one of the two is nonzero here, so the maximum picks it.
            estimates.push_back(std::max(ofReference, ofSource));
        }
    }
    FocalEstimate estimate;
    estimate.source = FocalSource::Homographies;
    if (estimates.empty()) {
        return estimate;
    }
    std::sort(estimates.begin(), estimates.end());
    const size_t middle = estimates.size() / 2;
    // The median keeps one bad pair from pulling the result: 900, 1000 and 5000 give 1000. An even
    // count averages the middle two.
    estimate.focalPx = estimates.size() % 2 ? estimates[middle] : (estimates[middle - 1] + estimates[middle]) / 2;
    return estimate;
}

FocalEstimate focalFrom35mm(double focal35mm, QSize size)
{
    FocalEstimate estimate;
    estimate.source = FocalSource::Exif;
    const int longSide = std::max(size.width(), size.height());
    if (focal35mm > 0 && std::isfinite(focal35mm) && longSide > 0) {
        // Using the long side gives upright and sideways photos the same focal: 24 mm at 6000
        // pixels is 4000.
        estimate.focalPx = focal35mm / 36 * longSide;
    }
    return estimate;
}

FocalEstimate focalFromSensor(double focalMm, double sensorWidthMm, int widthPx)
{
    FocalEstimate estimate;
    estimate.source = FocalSource::Exif;
    if (focalMm > 0 && sensorWidthMm > 0 && widthPx > 0 && std::isfinite(focalMm) && std::isfinite(sensorWidthMm)) {
        estimate.focalPx = focalMm / sensorWidthMm * widthPx;
    }
    return estimate;
}

FocalEstimate focalFromExif(const ExifFocal &exif, QSize size)
{
    const FocalEstimate from35mm = focalFrom35mm(exif.focal35mm, size);
    if (from35mm.focalPx > 0) {
        return from35mm;
    }
    // Orientations 5 to 8 swap width and height. A photo shown at 4000 x 6000 with orientation 6
    // is stored 6000 wide, so the sensor width spans the shown height. An absent orientation, 0,
    // counts as unturned.
    const bool quarterTurn = exif.orientation >= 5 && exif.orientation <= 8;
    return focalFromSensor(exif.focalMm, exif.sensorWidthMm, quarterTurn ? size.height() : size.width());
}

FocalEstimate defaultFocal(QSize size)
{
    FocalEstimate estimate;
    estimate.source = FocalSource::Default;
    constexpr double halfFieldOfView = 25 * M_PI / 180;
    // Half the width over the tangent of half the angle: 4000 pixels give about 4289. The lower
    // bound of 1 keeps the focal positive for an empty size.
    estimate.focalPx = std::max(1, size.width()) / 2.0 / std::tan(halfFieldOfView);
    return estimate;
}

} // namespace CameraModel
