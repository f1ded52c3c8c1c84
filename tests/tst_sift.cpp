// Our SIFT against OpenCV's cv::SIFT on the shipped photos and a rendered
// view: the same keypoints (count, order, position, size, angle, response,
// octave) and the same descriptors, to the bit where OpenCV 4.6 runs its
// AVX-512 build, whose arithmetic ours follows; within tight tolerances
// elsewhere, where OpenCV's own results move by a keypoint or so. And the
// same bits on one thread as on many.
#include "tavotestdata.h"

#include <features/sift.h>

#include <QTest>

#include <opencv2/core/utility.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

using FeatureRegistration::siftDescriptors;
using FeatureRegistration::siftKeypoints;

// Qt Test runs each slot once for every row that the slot of the same name with _data adds, and
// QFETCH finds a column by the text given to addColumn. The names on both sides have to change
// together.
class tst_Sift : public QObject {
    Q_OBJECT

private slots:
    void features_asOpenCv_data();
    void features_asOpenCv();
    void threads_sameBits_data();
    void threads_sameBits();
};

namespace {

// A grey copy of image scaled by scale, as the registration makes its
// detection copies.
cv::Mat greyOf(const QImage &image, double scale)
{
    // photo below wraps these bytes without copying them, so grey must live until copy is made.
    // QImage pads each line to a multiple of four bytes (a width of 5 takes 8), hence the explicit
    // step from bytesPerLine.
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    const cv::Mat photo(grey.height(), grey.width(), CV_8UC1, const_cast<uchar *>(grey.constBits()),
                        size_t(grey.bytesPerLine()));
    cv::Mat copy;
    if (scale == 1) {
        // clone gives the result its own memory; returning photo itself would hand out a pointer
        // into grey, which is destroyed when the function ends.
        copy = photo.clone();
    } else {
        cv::resize(photo, copy, cv::Size(), scale, scale, cv::INTER_AREA);
    }
    return copy;
}

// Whether OpenCV runs the build of SIFT whose arithmetic ours follows.
bool openCvAsOurs()
{
    // The OpenCV release, the processor and the build must all fit before bits are compared. The
    // opening parenthesis is part of the text looked for, so a bare mention of the instruction set
    // in the build summary does not count.
    const std::string build = cv::getBuildInformation();
    return CV_VERSION_MAJOR == 4 && CV_VERSION_MINOR == 6 && cv::checkHardwareSupport(CV_CPU_AVX512_SKX)
        && build.find("AVX512_SKX (") != std::string::npos;
}

bool sameBits(const cv::KeyPoint &a, const cv::KeyPoint &b)
{
    // Floats are compared as bytes and field by field: unlike ==, this tells -0.0 from 0.0 and
    // takes two NaNs of the same bits as equal.
    return std::memcmp(&a.pt, &b.pt, sizeof a.pt) == 0 && std::memcmp(&a.size, &b.size, sizeof a.size) == 0
        && std::memcmp(&a.angle, &b.angle, sizeof a.angle) == 0
        && std::memcmp(&a.response, &b.response, sizeof a.response) == 0 && a.octave == b.octave
        && a.class_id == b.class_id;
}

QString described(const cv::KeyPoint &k)
{
    // Nine significant digits tell any two different floats apart, so a one-bit mismatch shows in
    // the message.
    return QStringLiteral("(%1, %2) size %3 angle %4 response %5 octave %6")
        .arg(double(k.pt.x), 0, 'g', 9)
        .arg(double(k.pt.y), 0, 'g', 9)
        .arg(double(k.size), 0, 'g', 9)
        .arg(double(k.angle), 0, 'g', 9)
        .arg(double(k.response), 0, 'g', 9)
        .arg(k.octave, 0, 16);
}

// Near enough for a build of OpenCV that sums or rounds a little otherwise.
bool near(const cv::KeyPoint &a, const cv::KeyPoint &b)
{
    // Angles wrap at 360 degrees: 359.995 against 0.003 gives a turn of 359.992, and 360 - 359.992
    // = 0.008 passes as near.
    const float turn = std::abs(a.angle - b.angle);
    return a.octave == b.octave && std::abs(a.pt.x - b.pt.x) < 0.01f && std::abs(a.pt.y - b.pt.y) < 0.01f
        && std::abs(a.size - b.size) < 1e-4f * a.size && std::min(turn, 360 - turn) < 0.01f
        && std::abs(a.response - b.response) < 1e-4f * a.response;
}

int largestDifference(const float *a, const float *b, int n)
{
    int largest = 0;
    for (int k = 0; k < n; ++k) {
        // The cast truncates, so a difference of 2.9 counts as 2; the caller's limit of 2
        // therefore admits anything below 3.
        largest = std::max(largest, int(std::abs(a[k] - b[k])));
    }
    return largest;
}

} // namespace

void tst_Sift::features_asOpenCv_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<double>("scale");
    QTest::newRow("a painted wall") << TavoTest::sampleImage(QStringLiteral("graf/graf1.png")) << 0.7;
    QTest::newRow("a hand-held photo of a river") << TavoTest::sampleImage(QStringLiteral("river/river1.jpg")) << 0.6;
    QTest::newRow("a street, odd sizes") << TavoTest::sampleImage(QStringLiteral("leuven/leuvenA.jpg")) << 0.75;
    QTest::newRow("soft bokeh, few features")
        << TavoTest::sampleImage(QStringLiteral("photos/seeding_by_Clements_Engelhardt.jpg")) << 0.12;
    QTest::newRow("a rendered view, turned and scaled")
        << TavoTest::viewOf(TavoTest::sampleImage(QStringLiteral("photos/life_by_Aitzol_Berasategi.jpg")),
                            TavoTest::viewPlacement(700, 900, 7, 1.3), QSize(480, 360))
        << 1.0;
}

void tst_Sift::features_asOpenCv()
{
    QFETCH(QImage, image);
    QFETCH(double, scale);
    QVERIFY(!image.isNull());
    const cv::Mat grey = greyOf(image, scale);
    std::vector<cv::KeyPoint> expected;
    cv::Mat expectedDescriptors;
    cv::SIFT::create()->detectAndCompute(grey, cv::noArray(), expected, expectedDescriptors);
    // Guards against a comparison that passes because hardly anything was detected.
    QVERIFY(expected.size() > 100);

    FeatureRegistration::SiftScaleSpace space;
    // siftKeypoints fills space and siftDescriptors reads it, so the search has to run first and
    // space must not be reused for another picture in between.
    const std::vector<cv::KeyPoint> keypoints = siftKeypoints(grey, space);
    const cv::Mat descriptors = siftDescriptors(space, keypoints);
    QCOMPARE(descriptors.rows, int(keypoints.size()));
    QCOMPARE(descriptors.cols, expectedDescriptors.cols);
    QCOMPARE(descriptors.type(), expectedDescriptors.type());
    // Each keypoint is described on its own, so describing a few of them,
    // as the registration does, gives their rows of the whole.
    std::vector<cv::KeyPoint> everyThird;
    // Entry i of everyThird is keypoint 3 * i of the whole list, which is the row compared below:
    // of ten keypoints, rows 0, 3, 6 and 9.
    for (size_t i = 0; i < keypoints.size(); i += 3) {
        everyThird.push_back(keypoints[i]);
    }
    const cv::Mat someDescriptors = siftDescriptors(space, everyThird);
    for (int i = 0; i < int(everyThird.size()); ++i) {
        QVERIFY2(std::memcmp(someDescriptors.ptr(i), descriptors.ptr(3 * i), size_t(descriptors.cols) * sizeof(float))
                     == 0,
                 qPrintable(QStringLiteral("keypoint %1 described otherwise alone").arg(3 * i)));
    }

    if (openCvAsOurs()) {
        QCOMPARE(keypoints.size(), expected.size());
        for (size_t i = 0; i < keypoints.size(); ++i) {
            QVERIFY2(sameBits(keypoints[i], expected[i]),
                     qPrintable(QStringLiteral("keypoint %1: ours %2, OpenCV's %3")
                                    .arg(i)
                                    .arg(described(keypoints[i]), described(expected[i]))));
            QVERIFY2(std::memcmp(descriptors.ptr(int(i)), expectedDescriptors.ptr(int(i)),
                                 size_t(descriptors.cols) * sizeof(float))
                         == 0,
                     qPrintable(QStringLiteral("descriptor %1 differs by up to %2")
                                    .arg(i)
                                    .arg(largestDifference(descriptors.ptr<float>(int(i)),
                                                           expectedDescriptors.ptr<float>(int(i)), descriptors.cols))));
        }
        return;
    }
    // Both lists are sorted by x first: each of OpenCV's keypoints is looked
    // for among ours a little to either side.
    QVERIFY(std::abs(int(keypoints.size()) - int(expected.size())) <= 1 + int(expected.size()) / 500);
    // A sweep over two lists sorted by x: from moves forward and stays there, since a keypoint
    // left of this window is left of the later ones too. The inner loop starts at from without
    // moving it, because neighbouring windows can share keypoints.
    size_t found = 0;
    size_t from = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        while (from < keypoints.size() && keypoints[from].pt.x < expected[i].pt.x - 0.01f) {
            ++from;
        }
        for (size_t j = from; j < keypoints.size() && keypoints[j].pt.x < expected[i].pt.x + 0.01f; ++j) {
            if (near(keypoints[j], expected[i])) {
                ++found;
                QVERIFY2(largestDifference(descriptors.ptr<float>(int(j)), expectedDescriptors.ptr<float>(int(i)),
                                           descriptors.cols)
                             <= 2,
                         qPrintable(QStringLiteral("descriptor of %1").arg(described(expected[i]))));
                break;
            }
        }
    }
    // One in 200 may be missing: of 1000 expected keypoints at least 995 must be found. The break
    // above counts each expected keypoint at most once.
    QVERIFY2(found >= expected.size() - expected.size() / 200,
             qPrintable(QStringLiteral("%1 of OpenCV's %2 keypoints found").arg(found).arg(expected.size())));
}

// The buffers a scale space is built in: fresh, or those of another
// picture's search, larger, smaller or of the same size.
enum class Buffers { fresh, larger, smaller, sameSize };
// QTest columns carry values through QVariant, which needs the enum registered as a metatype.
Q_DECLARE_METATYPE(Buffers)

void tst_Sift::threads_sameBits_data()
{
    QTest::addColumn<int>("threads");
    QTest::addColumn<Buffers>("buffers");
    QTest::newRow("two threads") << 2 << Buffers::fresh;
    QTest::newRow("seven threads") << 7 << Buffers::fresh;
    QTest::newRow("seven threads, a larger picture's buffers") << 7 << Buffers::larger;
    QTest::newRow("seven threads, a smaller picture's buffers") << 7 << Buffers::smaller;
    QTest::newRow("one thread, the buffers of another picture of its size") << 1 << Buffers::sameSize;
}

void tst_Sift::threads_sameBits()
{
    QFETCH(int, threads);
    QFETCH(Buffers, buffers);
    const QImage photo = TavoTest::sampleImage(QStringLiteral("life-pair/A.png"));
    const cv::Mat grey = greyOf(photo, 0.6);
    // The thread count belongs to the whole process, so it is put back after the last computation
    // and before the result checks, which leave the function when they fail.
    const int previous = cv::getNumThreads();
    cv::setNumThreads(1);
    FeatureRegistration::SiftScaleSpace alone;
    const std::vector<cv::KeyPoint> expected = siftKeypoints(grey, alone);
    const cv::Mat expectedDescriptors = siftDescriptors(alone, expected);
    cv::setNumThreads(threads);
    FeatureRegistration::SiftScaleSpace space;
    if (buffers != Buffers::fresh) {
        cv::Mat other;
        if (buffers == Buffers::sameSize) {
            // Turned about both axes the picture keeps its size but holds other values, so
            // anything left over from the first search would show in the layers compared below.
            cv::flip(grey, other, -1);
        } else {
            other = greyOf(photo, buffers == Buffers::larger ? 0.8 : 0.3);
        }
        QVERIFY(!siftKeypoints(other, space).empty());
    }
    const std::vector<cv::KeyPoint> keypoints = siftKeypoints(grey, space);
    const cv::Mat descriptors = siftDescriptors(space, keypoints);
    cv::setNumThreads(previous);

    QVERIFY(expected.size() > 1000);
    QCOMPARE(alone.layers.size(), space.layers.size());
    for (size_t l = 0; l < space.layers.size(); ++l) {
        const cv::Mat &a = alone.layers[l];
        const cv::Mat &b = space.layers[l];
        QCOMPARE(b.size(), a.size());
        // Rows are compared one at a time over their pixels alone, so the two layers may differ in
        // the step between rows.
        for (int y = 0; y < a.rows; ++y) {
            QVERIFY2(std::memcmp(a.ptr(y), b.ptr(y), a.cols * a.elemSize()) == 0,
                     qPrintable(QStringLiteral("layer %1, row %2").arg(l).arg(y)));
        }
    }
    QCOMPARE(keypoints.size(), expected.size());
    for (size_t i = 0; i < keypoints.size(); ++i) {
        QVERIFY2(sameBits(keypoints[i], expected[i]), qPrintable(QStringLiteral("keypoint %1").arg(i)));
    }
    QCOMPARE(descriptors.rows, expectedDescriptors.rows);
    // This reads each matrix as one block and so relies on its rows lying without gaps.
    QVERIFY(std::memcmp(descriptors.data, expectedDescriptors.data, descriptors.total() * descriptors.elemSize()) == 0);
}

QTEST_GUILESS_MAIN(tst_Sift)
#include "tst_sift.moc"
