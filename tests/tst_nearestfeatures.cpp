// The two nearest features by descriptor: the same matches, distances to the
// bit, as OpenCV's brute-force matcher finds them, on SIFT's descriptors of a
// shipped pair and on small tables with ties, duplicates and values that are
// not whole numbers.
#include "tavotestdata.h"

#include <features/nearestfeatures.h>

#include <QTest>

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>

Q_DECLARE_METATYPE(cv::Mat)

class tst_NearestFeatures : public QObject {
    Q_OBJECT

private slots:
    void twoNearest_asTheMatcher_data();
    void twoNearest_asTheMatcher();
};

namespace {

constexpr int length = 128;

// SIFT's descriptors of a shipped photo, found on a copy of about 0.2
// megapixels to keep the test quick.
cv::Mat descriptorsOf(const QString &path)
{
    const QImage grey = TavoTest::sampleImage(path).convertToFormat(QImage::Format_Grayscale8);
    const cv::Mat photo(grey.height(), grey.width(), CV_8UC1, const_cast<uchar *>(grey.constBits()),
                        size_t(grey.bytesPerLine()));
    cv::Mat small;
    cv::resize(photo, small, cv::Size(), 0.6, 0.6, cv::INTER_AREA);
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
    cv::SIFT::create(700)->detectAndCompute(small, cv::noArray(), keypoints, descriptors);
    return descriptors;
}

// Rows of descriptors, each given by its first values; the rest are zero.
cv::Mat rows(std::initializer_list<std::initializer_list<float>> values)
{
    cv::Mat m = cv::Mat::zeros(int(values.size()), length, CV_32F);
    int r = 0;
    for (const std::initializer_list<float> &row : values) {
        std::copy(row.begin(), row.end(), m.ptr<float>(r++));
    }
    return m;
}

// A row whose squared length is squares: values of 255 while more than two
// squares remain, the rest a sum of four squares; false when none is found.
bool fillWithSquaredLength(float *row, int squares)
{
    int k = 0;
    while (squares > 2 * 255 * 255 && k < length - 4) {
        row[k++] = 255;
        squares -= 255 * 255;
    }
    for (int a = 0; a <= 255 && a * a <= squares; ++a) {
        for (int b = 0; b <= 255 && a * a + b * b <= squares; ++b) {
            for (int c = 0; c <= 255 && a * a + b * b + c * c <= squares; ++c) {
                const int d = int(std::lround(std::sqrt(double(squares - a * a - b * b - c * c))));
                if (d <= 255 && a * a + b * b + c * c + d * d == squares) {
                    const float last[4] = {float(a), float(b), float(c), float(d)};
                    std::copy(last, last + 4, row + k);
                    return true;
                }
            }
        }
    }
    return false;
}

// Two rows at squared distances from the zero row one apart whose roots are
// the same float, the farther first: near 2^23 the floats are 2^-12 apart and
// the roots of neighbouring whole numbers about 2^-12.5.
cv::Mat sameRootApartByOne()
{
    int squares = 120 * 255 * 255;
    while (std::sqrt(float(squares)) != std::sqrt(float(squares - 1))) {
        --squares;
    }
    cv::Mat train = cv::Mat::zeros(2, length, CV_32F);
    if (!fillWithSquaredLength(train.ptr<float>(0), squares)
        || !fillWithSquaredLength(train.ptr<float>(1), squares - 1)) {
        return cv::Mat();
    }
    return train;
}

QString describe(const cv::DMatch &match)
{
    float distance = match.distance;
    quint32 bits;
    std::memcpy(&bits, &distance, sizeof bits);
    return QStringLiteral("(%1, %2, %3, %4 = 0x%5)")
        .arg(match.queryIdx)
        .arg(match.trainIdx)
        .arg(match.imgIdx)
        .arg(double(distance))
        .arg(bits, 8, 16, QLatin1Char('0'));
}

} // namespace

void tst_NearestFeatures::twoNearest_asTheMatcher_data()
{
    QTest::addColumn<cv::Mat>("query");
    QTest::addColumn<cv::Mat>("train");
    // The first query row's nearest rows of train, as many as given, worked
    // out by hand; none where only the matcher says.
    QTest::addColumn<QList<int>>("firstNearest");

    const cv::Mat a = descriptorsOf(QStringLiteral("life-pair/A.png"));
    const cv::Mat b = descriptorsOf(QStringLiteral("life-pair/B.png"));
    QTest::newRow("SIFT's descriptors of a shipped pair") << a << b << QList<int>();
    QTest::newRow("a slice of them, the other way round") << b.rowRange(37, 250) << a << QList<int>();
    QTest::newRow("a photo's own, each its own nearest") << a.rowRange(0, 90) << a << QList<int>{0};

    QTest::newRow("duplicates: the lower row first")
        << rows({{10, 20, 30}}) << rows({{90}, {10, 20, 31}, {10, 20, 31}, {10, 20, 31}}) << QList<int>{1, 2};
    QTest::newRow("the same distance on either side")
        << rows({{10, 20}}) << rows({{0}, {12, 20}, {8, 20}, {10, 20, 2}}) << QList<int>{1, 2};
    QTest::newRow("a nearer row after a farther one")
        << rows({{5, 5}}) << rows({{9, 9}, {6, 5}, {5, 7}}) << QList<int>{1, 2};
    const cv::Mat sameRoot = sameRootApartByOne();
    QVERIFY(!sameRoot.empty());
    QVERIFY(sameRoot.row(0).dot(sameRoot.row(0)) == sameRoot.row(1).dot(sameRoot.row(1)) + 1);
    QTest::newRow("the same root though one square is smaller: the first row stays first")
        << rows({{}}) << sameRoot << QList<int>{0, 1};
    QTest::newRow("one row to find: one match") << rows({{1, 2}, {3}}) << rows({{4}}) << QList<int>{0};
    QTest::newRow("all of 255 against all of 0")
        << cv::Mat(3, length, CV_32F, cv::Scalar(255)) << cv::Mat(5, length, CV_32F, cv::Scalar(0))
        << QList<int>{0, 1};
    QTest::newRow("fractions, found as the matcher finds them")
        << rows({{10.5f, 3}, {2}}) << rows({{10, 3}, {11, 3}, {2.25f}}) << QList<int>{0, 1};
    QTest::newRow("values beyond 255 and below 0")
        << rows({{300, 3}, {-2}}) << rows({{256, 3}, {255, 3}, {-1}}) << QList<int>{0, 1};
    QTest::newRow("a NaN among the values")
        << rows({{1, 2}}) << rows({{std::nanf(""), 2}, {1, 3}, {4}}) << QList<int>{1, 2};
    QTest::newRow("short descriptors") << a.colRange(0, 37).clone() << b.colRange(0, 37).clone() << QList<int>();
}

void tst_NearestFeatures::twoNearest_asTheMatcher()
{
    QFETCH(cv::Mat, query);
    QFETCH(cv::Mat, train);
    QFETCH(QList<int>, firstNearest);
    QVERIFY(query.rows > 0 && train.rows > 0);

    std::vector<std::vector<cv::DMatch>> expected;
    cv::BFMatcher(cv::NORM_L2).knnMatch(query, train, expected, 2);
    const std::vector<std::vector<cv::DMatch>> found = FeatureRegistration::twoNearest(query, train);
    QCOMPARE(found.size(), expected.size());
    for (size_t q = 0; q < found.size(); ++q) {
        QCOMPARE(found[q].size(), expected[q].size());
        for (size_t k = 0; k < found[q].size(); ++k) {
            const cv::DMatch &f = found[q][k];
            const cv::DMatch &e = expected[q][k];
            if (f.queryIdx != e.queryIdx || f.trainIdx != e.trainIdx || f.imgIdx != e.imgIdx
                || std::memcmp(&f.distance, &e.distance, sizeof f.distance) != 0) {
                QFAIL(qPrintable(QStringLiteral("row %1, nearest %2: %3 where the matcher gives %4")
                                     .arg(q)
                                     .arg(k)
                                     .arg(describe(f), describe(e))));
            }
        }
    }
    if (!firstNearest.isEmpty()) {
        QList<int> first;
        for (const cv::DMatch &match : found[0]) {
            first.append(match.trainIdx);
        }
        QCOMPARE(first.mid(0, firstNearest.size()), firstNearest);
    }
}

QTEST_GUILESS_MAIN(tst_NearestFeatures)
#include "tst_nearestfeatures.moc"
