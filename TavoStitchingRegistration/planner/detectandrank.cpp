#include "planner/planningsteps.h"

#include "boundary/eachinparallel.h"
#include "boundary/entrypoint.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCryptographicHash>

#include <algorithm>
#include <numeric>
#include <tuple>

namespace PanoramaPlanning {

namespace {

// The content's key: the photo's size and the copy features were found on,
// which is far smaller than the photo.
QByteArray contentKey(const cv::Mat &grey, const DetectedPhoto &detected)
{
    const cv::Mat &small = detected.small;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const int size[2] = {grey.cols, grey.rows};
    hash.addData(QByteArrayView(reinterpret_cast<const char *>(size), sizeof size));
    for (int y = 0; y < small.rows; ++y) {
        hash.addData(QByteArrayView(small.ptr<char>(y), small.cols));
    }
    return hash.result();
}

} // namespace

bool detectAndRank(const QList<QImage> &photos, const QStringList &names,
                   const TavoStitchingRegistrationOptions &options, const Progress &progress, RankedPhotos &ranked,
                   QString &reason)
{
    const int n = int(photos.size());
    std::vector<DetectedPhoto> detected(n);
    std::vector<QByteArray> keys(n);
    std::vector<char> usable(n, 0);
    std::vector<char> outOfMemory(n, 0);
    // The grey photos and their detection copies side by side (six photos
    // of 12 megapixels in 29 ms instead of about 120).
    FeatureRegistration::eachInParallel(n, [&](int i) {
        const QImage &photo = photos.at(i);
        if (photo.isNull() || photo.width() < FeatureRegistration::smallestSide
            || photo.height() < FeatureRegistration::smallestSide) {
            return;
        }
        const cv::Mat grey = FeatureRegistration::greyCopy(photo);
        if (grey.empty()) {
            outOfMemory[i] = 1;
            return;
        }
        detected[i] = FeatureRegistration::detectionCopies(grey, options);
        usable[i] = 1;
    });
    if (std::find(outOfMemory.begin(), outOfMemory.end(), 1) != outOfMemory.end()) {
        reason = FeatureRegistration::outOfMemoryReason();
        return false;
    }
    // The features one photo after another, each search on all threads.
    // Two side by side took about 50 ms off five photos of 1.5 megapixels
    // (OpenCV builds a scale pyramid on one thread), but each search holds
    // about 100 MB while it runs, and the second raised the peak of six
    // photos of 12 megapixels from 564 to 668 MiB.
    for (int i = 0; i < n; ++i) {
        if (usable[i]) {
            FeatureRegistration::findFeatures(detected[i], options);
            keys[i] = contentKey(detected[i].grey, detected[i]);
        }
        if (progress) {
            progress(TavoStitchingPanoramaPlanner::Detecting, i + 1, n);
        }
    }
    std::vector<int> byRank(n);
    std::iota(byRank.begin(), byRank.end(), 0);
    std::sort(byRank.begin(), byRank.end(), [&](int a, int b) {
        return std::tie(keys[a], names.at(a)) < std::tie(keys[b], names.at(b));
    });
    ranked = RankedPhotos();
    for (int i : byRank) {
        ranked.index.push_back(i);
        ranked.names.push_back(names.at(i));
        ranked.sizes.push_back(photos.at(i).size());
        ranked.usable.push_back(usable[i] != 0);
        ranked.detected.push_back(std::move(detected[i]));
    }
    return true;
}

} // namespace PanoramaPlanning
