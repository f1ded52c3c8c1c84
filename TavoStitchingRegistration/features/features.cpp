#include "features/features.h"

#include "features/sortinparallel.h"

#include <QtGlobal>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <tuple>

namespace FeatureRegistration {

namespace {

// The strongest keypoints, at most maxFeatures, with a share reserved for
// each cell of an 8 x 8 grid so that one busy corner cannot take them all.
// The order is total (ties broken on every field), so the same picture gives
// the same list whatever the threads did.
std::vector<cv::KeyPoint> strongestSpread(const std::vector<cv::KeyPoint> &keypoints, QSize size, int maxFeatures)
{
    std::vector<int> order(keypoints.size());
    std::iota(order.begin(), order.end(), 0);
    sortInParallel(order, [&](int a, int b) {
        const cv::KeyPoint &p = keypoints[a];
        const cv::KeyPoint &q = keypoints[b];
        return std::make_tuple(-p.response, p.pt.y, p.pt.x, p.size, p.angle, p.octave, a)
            < std::make_tuple(-q.response, q.pt.y, q.pt.x, q.size, q.angle, q.octave, b);
    });
    constexpr int grid = 8;
    const int quota = std::max(1, maxFeatures / (grid * grid));
    std::vector<int> perCell(grid * grid, 0);
    std::vector<char> taken(keypoints.size(), 0);
    int count = 0;
    for (int index : order) {
        const cv::Point2f &pt = keypoints[index].pt;
        const int cx = std::clamp(int(pt.x * grid / size.width()), 0, grid - 1);
        const int cy = std::clamp(int(pt.y * grid / size.height()), 0, grid - 1);
        if (count < maxFeatures && perCell[cy * grid + cx] < quota) {
            ++perCell[cy * grid + cx];
            taken[index] = 1;
            ++count;
        }
    }
    for (int index : order) {
        if (count >= maxFeatures) {
            break;
        }
        if (!taken[index]) {
            taken[index] = 1;
            ++count;
        }
    }
    std::vector<cv::KeyPoint> kept;
    kept.reserve(size_t(count));
    for (int index : order) {
        if (taken[index]) {
            kept.push_back(keypoints[index]);
        }
    }
    return kept;
}

// Only the kept keypoints are described: the choice needs none of the
// descriptors, and describing all of them took a third of the search.
Features detect(const cv::Mat &grey, int maxFeatures, SiftScaleSpace &space)
{
    Features kept;
    kept.keypoints
        = strongestSpread(siftKeypoints(grey, space), QSize(grey.cols, grey.rows), std::max(1, maxFeatures));
    kept.descriptors = siftDescriptors(space, kept.keypoints);
    return kept;
}

} // namespace

cv::Mat greyCopy(const QImage &image)
{
    cv::Mat grey;
    switch (image.format()) {
    case QImage::Format_Grayscale8:
        return cv::Mat(image.height(), image.width(), CV_8UC1, const_cast<uchar *>(image.constBits()),
                       size_t(image.bytesPerLine()))
            .clone();
    case QImage::Format_RGB888:
        cv::cvtColor(cv::Mat(image.height(), image.width(), CV_8UC3, const_cast<uchar *>(image.constBits()),
                             size_t(image.bytesPerLine())),
                     grey, cv::COLOR_RGB2GRAY);
        return grey;
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
        if (Q_BYTE_ORDER == Q_LITTLE_ENDIAN) {
            cv::cvtColor(cv::Mat(image.height(), image.width(), CV_8UC4, const_cast<uchar *>(image.constBits()),
                                 size_t(image.bytesPerLine())),
                         grey, cv::COLOR_BGRA2GRAY);
            return grey;
        }
        break;
    case QImage::Format_RGBA8888:
        cv::cvtColor(cv::Mat(image.height(), image.width(), CV_8UC4, const_cast<uchar *>(image.constBits()),
                             size_t(image.bytesPerLine())),
                     grey, cv::COLOR_RGBA2GRAY);
        return grey;
    default:
        break;
    }
    // Through RGBA8888, not Qt's grey conversion: that one depends on tables
    // that Qt fills lazily, so that the same indexed image gave other grey
    // levels once an image of another format had been converted to grey.
    const QImage converted = image.convertToFormat(QImage::Format_RGBA8888);
    if (converted.isNull()) {
        return grey;
    }
    return greyCopy(converted);
}

cv::Mat resizedCopy(const cv::Mat &image, double scale)
{
    if (scale >= 1) {
        return image;
    }
    cv::Mat small;
    cv::resize(image, small,
               cv::Size(std::max(1, int(std::lround(image.cols * scale))), std::max(1, int(std::lround(image.rows * scale)))),
               0, 0, cv::INTER_AREA);
    return small;
}

// Each photo on its own copy: the features are scale invariant.
DetectedPhoto detectionCopies(const cv::Mat &grey, const TavoStitchingRegistrationOptions &options)
{
    DetectedPhoto photo;
    photo.grey = grey;
    const double detectionPixels = std::max(0.01, options.detectionMegapixels) * 1e6;
    photo.scale = std::min(1.0, std::sqrt(detectionPixels / double(grey.total())));
    photo.small = resizedCopy(grey, photo.scale);
    if (photo.scale < halfwayBelow) {
        photo.halfway = resizedCopy(grey, std::pow(photo.scale, 0.5));
    }
    return photo;
}

cv::Mat levelCopy(const DetectedPhoto &photo, double exponent)
{
    if (exponent == 1) {
        return photo.small;
    }
    if (exponent == 0.5 && !photo.halfway.empty()) {
        return photo.halfway;
    }
    return resizedCopy(photo.grey, std::pow(photo.scale, exponent));
}

void findFeatures(DetectedPhoto &photo, const TavoStitchingRegistrationOptions &options, SiftScaleSpace &space)
{
    photo.features = detect(photo.small, options.maxFeatures, space);
}

DetectedPhoto detectPhoto(const cv::Mat &grey, const TavoStitchingRegistrationOptions &options)
{
    DetectedPhoto photo = detectionCopies(grey, options);
    SiftScaleSpace space;
    findFeatures(photo, options, space);
    return photo;
}

} // namespace FeatureRegistration
