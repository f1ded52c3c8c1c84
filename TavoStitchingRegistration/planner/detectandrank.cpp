#include "planner/planningsteps.h"

#include "boundary/entrypoint.h"
#include "boundary/sidebyside.h"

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
    // A photo's grey copy and detection copies; false when memory ran out.
    const auto copy = [&](int i) {
        const QImage &photo = photos.at(i);
        if (photo.isNull() || photo.width() < FeatureRegistration::smallestSide
            || photo.height() < FeatureRegistration::smallestSide) {
            return true;
        }
        const cv::Mat grey = FeatureRegistration::greyCopy(photo);
        if (grey.empty()) {
            return false;
        }
        detected[i] = FeatureRegistration::detectionCopies(grey, options);
        usable[i] = 1;
        return true;
    };
    // The features one photo after another, each search on all threads and
    // in the same buffers, and beside it only its photo's content key, which
    // starts no loops of OpenCV's. The next photo's copies were made beside
    // the search while OpenCV built its pyramid on one thread; beside ours
    // their loops and its took turns on the threads (seven photos of 1.1
    // megapixels found in 104 ms instead of 106, six of 12 in the same time,
    // with their copies on all threads before each search). Two searches
    // side by side held two pyramids at once, about 100 MB more (668 MiB
    // instead of 564).
    const int threads = FeatureRegistration::threadCount(options.threads);
    FeatureRegistration::SiftScaleSpace space;
    bool copied = true;
    for (int i = 0; i < n && copied; ++i) {
        copied = copy(i);
        if (copied && usable[i]) {
            FeatureRegistration::sideBySide(
                threads, [&] { keys[i] = contentKey(detected[i].grey, detected[i]); },
                [&] { FeatureRegistration::findFeatures(detected[i], options, space); });
        }
        if (progress) {
            progress(TavoStitchingPanoramaPlanner::Detecting, i + 1, n);
        }
    }
    if (!copied) {
        reason = FeatureRegistration::outOfMemoryReason();
        return false;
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
