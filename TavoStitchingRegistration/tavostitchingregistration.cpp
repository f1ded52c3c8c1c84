// TavoStitchingRegistration: a pair registered from the photos themselves,
// and the check of a homography given by hand.
#include "tavostitchingregistration.h"

#include "boundary/entrypoint.h"
#include "features/features.h"
#include "geometry/homographygeometry.h"
#include "pair/pairchecks.h"
#include "pair/pairregistration.h"

QTransform TavoStitchingRegistrationResult::transform() const
{
    const std::array<double, 9> &h = homography;
    // QTransform multiplies row vectors from the left, so H goes in column by column. A shift by
    // (40, 10) has h[2] = 40 and h[5] = 10, which land in m31 and m32, Qt's dx and dy.
    return QTransform(h[0], h[3], h[6], h[1], h[4], h[7], h[2], h[5], h[8]);
}

TavoStitchingRegistrationResult TavoStitchingRegistration::registerPair(const QImage &source, const QImage &reference,
                                                                        const TavoStitchingRegistrationOptions &options)
{
    TavoStitchingRegistrationResult result;
    // SOURCE is checked first, so when both images are unusable the reason names SOURCE alone.
    result.reason = FeatureRegistration::imageDefect(source, "SOURCE");
    if (result.reason.isEmpty()) {
        result.reason = FeatureRegistration::imageDefect(reference, "REFERENCE");
    }
    if (!result.reason.isEmpty()) {
        return result;
    }
    try {
        using namespace FeatureRegistration;
        const OpenCvThreads threads(threadCount(options.threads));
        const cv::Mat sourceGrey = greyCopy(source);
        const cv::Mat referenceGrey = greyCopy(reference);
        // Both images have passed imageDefect by now, so an empty copy is reported as a lack of
        // memory.
        if (sourceGrey.empty() || referenceGrey.empty()) {
            result.reason = outOfMemoryReason();
            return result;
        }
        // The final false is the turning argument, which the panorama planner sets to true unless
        // homographies alone are asked for.
        return registerDetected(detectPhoto(sourceGrey, options), detectPhoto(referenceGrey, options), options, false);
    } catch (...) {
        result.reason = FeatureRegistration::currentExceptionReason();
    }
    return result;
}

QString TavoStitchingRegistration::homographyDefect(const std::array<double, 9> &h, QSize source)
{
    return HomographyGeometry::defect(h, source, FeatureRegistration::handLimits);
}
