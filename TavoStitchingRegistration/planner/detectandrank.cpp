#include "planner/planningsteps.h"

#include "boundary/eachinparallel.h"
#include "boundary/entrypoint.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCryptographicHash>

#include <algorithm>
#include <exception>
#include <numeric>
#include <system_error>
#include <thread>
#include <tuple>

namespace PanoramaPlanning {

namespace {

// The features of this many photos are searched at once, each search's
// loops on all threads but for those it meets inside the other's, which
// OpenCV runs on the search's own thread: one photo's scale pyramid, built
// on one thread, no longer leaves the other threads idle. In alternating
// runs on 15 loaded cores, five photos of 1.5 megapixels took 217 to 237 ms
// instead of 269 to 284, ten 356 to 496 instead of 513 to 531, six of 12
// megapixels 250 to 356 instead of 323 to 334; three at once were slower,
// and each search holds about 100 MB while it runs.
constexpr int searchesAtOnce = 2;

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
    const int atOnce = std::min(searchesAtOnce, FeatureRegistration::threadCount(options.threads));
    std::vector<std::exception_ptr> thrown(n);
    const auto search = [&](int i) {
        try {
            if (usable[i]) {
                FeatureRegistration::findFeatures(detected[i], options);
                keys[i] = contentKey(detected[i].grey, detected[i]);
            }
        } catch (...) {
            thrown[i] = std::current_exception();
        }
    };
    for (int first = 0; first < n; first += atOnce) {
        const int end = std::min(n, first + atOnce);
        std::vector<std::thread> aside;
        int next = first + 1;
        try {
            for (; next < end; ++next) {
                aside.emplace_back(search, next);
            }
        } catch (const std::system_error &) {
            // No thread to spare: the rest here, one after another.
        }
        search(first);
        for (std::thread &thread : aside) {
            thread.join();
        }
        for (; next < end; ++next) {
            search(next);
        }
        for (int i = first; i < end; ++i) {
            if (thrown[i]) {
                std::rethrow_exception(thrown[i]);
            }
            if (progress) {
                progress(TavoStitchingPanoramaPlanner::Detecting, i + 1, n);
            }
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
