// Registration on pairs made from the shipped photos by known homographies,
// on the real graffiti pair, and on pairs that must be refused.
#include "tavotestdata.h"

#include <tavostitchingglobalsettings.h>
#include <tavostitchingregistration.h>

#include <QBuffer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <limits>
#include <cmath>
#include <cstring>
#include <functional>

using Matrix = std::array<double, 9>;
// A Matrix holds a 3 x 3 homography row by row: index 2 and 5 are the shift, 6 and 7 the
// perspective terms, 8 the bottom right. The declaration lets QTest carry it through a data
// column, since addColumn and QFETCH work on registered types.
Q_DECLARE_METATYPE(Matrix)

namespace {

// A deep copy of a Format_ARGB32 image as a four-channel matrix.
cv::Mat toMat(const QImage &image)
{
    // The cv::Mat built next is only a header over this image's pixels, and argb dies when the
    // function returns, so the final clone is what keeps the result valid. constBits avoids a
    // detach, and the explicit stride covers rows that are padded.
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    return cv::Mat(argb.height(), argb.width(), CV_8UC4, const_cast<uchar *>(argb.constBits()),
                   size_t(argb.bytesPerLine()))
        .clone();
}

// The inverse of toMat. It expects CV_8UC4, since it copies width * 4 bytes a row, and goes row by
// row because the two strides may differ, for instance when the matrix is a region of a larger
// one.
QImage toImage(const cv::Mat &mat)
{
    QImage image(mat.cols, mat.rows, QImage::Format_ARGB32);
    for (int y = 0; y < mat.rows; ++y) {
        std::memcpy(image.scanLine(y), mat.ptr(y), size_t(mat.cols) * 4);
    }
    return image;
}

// Copies the nine values in the same row order, so the result acts on column vectors (x, y, 1).
cv::Matx33d toMatx(const Matrix &h)
{
    return cv::Matx33d(h.data());
}

// The photo the views are cut from, lightly smoothed so that views at half
// and double scale see the same detail without aliasing.
const cv::Mat &scene()
{
    // Loaded and smoothed once, at the first call, then shared by every test that asks for it. A
    // copied cv::Mat header still points at these pixels, so a test that wants to change them must
    // clone first or write into a fresh matrix.
    static const cv::Mat smoothed = [] {
        cv::Mat photo = toMat(TavoTest::sampleImage(QStringLiteral("photos/life_by_Aitzol_Berasategi.jpg")));
        cv::GaussianBlur(photo, photo, cv::Size(), 1.0);
        return photo;
    }();
    return smoothed;
}

// The view whose pixel p shows scene point viewToScene * p (pixel centres
// at integers, as cv::warpPerspective takes them).
QImage view(const cv::Mat &photo, const cv::Matx33d &viewToScene, cv::Size size)
{
    // WARP_INVERSE_MAP makes OpenCV use the matrix as it stands, from output pixel to photo;
    // without the flag it would invert it first and the view would show the opposite motion.
    // BORDER_REFLECT fills what lies outside the photo with mirrored detail, so a view gets no
    // hard black edge.
    cv::Mat out;
    cv::warpPerspective(photo, out, viewToScene, size, cv::INTER_CUBIC | cv::WARP_INVERSE_MAP, cv::BORDER_REFLECT);
    return toImage(out);
}

// Source to reference: turn by degrees and scale about the source's centre,
// tilt by the perspective terms, and put that centre at (cx, cy) of the
// reference.
Matrix knownHomography(double degrees, double scale, double px, double py, double cx, double cy, QSize source)
{
    // Example without turn, tilt or scale: an 800 x 600 source placed at (700, 380) first moves by
    // (-400, -300), then by (700, 380), together a shift of (300, 80). Its pixel (0, 0) therefore
    // lands on (300, 80) of the reference.
    const double c = std::cos(degrees * M_PI / 180) * scale;
    const double s = std::sin(degrees * M_PI / 180) * scale;
    const cv::Matx33d centre(1, 0, -source.width() / 2.0, 0, 1, -source.height() / 2.0, 0, 0, 1);
    const cv::Matx33d turn(c, -s, 0, s, c, 0, px, py, 1);
    const cv::Matx33d place(1, 0, cx, 0, 1, cy, 0, 0, 1);
    // Read from the right: the source's centre goes to the origin, the picture turns, scales and
    // tilts there, and the origin goes to (cx, cy). In another order the turn would swing the
    // picture about its corner and (cx, cy) would no longer be where the centre lands.
    const cv::Matx33d h = place * turn * centre;
    Matrix m;
    // The tilt acts on centred coordinates, so the last element becomes 1 - px * w / 2 - py * h /
    // 2. For 2e-4, -1e-4 and 800 x 600 that is 1 - 0.08 + 0.03 = 0.95. Dividing by it leaves the
    // mapping alone and brings the last element back to 1.
    for (int i = 0; i < 9; ++i) {
        m[i] = h.val[i] / h.val[8];
    }
    return m;
}

// Both homographies are compared by where they put the source's four corners, in reference pixels,
// because their elements have different units and no common tolerance. The division by the third
// coordinate also makes a common factor in either matrix irrelevant. The corners are where a small
// error in turn or tilt shows most.
double largestCornerError(const Matrix &found, const Matrix &truth, QSize source)
{
    double largest = 0;
    const double w = source.width(), h = source.height();
    for (const cv::Vec3d corner : {cv::Vec3d(0, 0, 1), cv::Vec3d(w, 0, 1), cv::Vec3d(w, h, 1), cv::Vec3d(0, h, 1)}) {
        const cv::Vec3d a = toMatx(found) * corner;
        const cv::Vec3d b = toMatx(truth) * corner;
        largest = std::max(largest, std::hypot(a[0] / a[2] - b[0] / b[2], a[1] / a[2] - b[1] / b[2]));
    }
    return largest;
}

// What is done to both pictures of a pair after the views are cut, so that the geometry stays
// exactly known while the pixels differ from the scene.
enum class Degradation { None, BrighterClipped, Jpeg60, Noise };

// The seed matters for Noise alone. Callers pass a different one for source and reference; with
// the same seed both pictures would carry the same noise pattern, which could itself be matched.
QImage degraded(const QImage &image, Degradation degradation, quint32 seed)
{
    switch (degradation) {
    case Degradation::None:
        return image;
    case Degradation::BrighterClipped: {
        cv::Mat mat = toMat(image);
        // Each channel becomes 1.6 * v + 10 and saturates: 100 gives 170, while everything from
        // 153 up gives 255, so bright areas lose their detail for good. An opaque alpha stays at
        // 255.
        mat.convertTo(mat, -1, 1.6, 10);
        return toImage(mat);
    }
    case Degradation::Jpeg60: {
        // The picture goes through an encoder and a decoder in memory, so it comes back with real
        // block artefacts. The conversion at the end restores the pixel format the other cases
        // return.
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPEG", 60);
        return QImage::fromData(buffer.data(), "JPEG").convertToFormat(QImage::Format_ARGB32);
    }
    case Degradation::Noise: {
        cv::Mat mat = toMat(image);
        // The noise has a standard deviation of 4 grey levels and is as often negative as
        // positive, so it needs a signed type. The sum is written straight to 8 bits with
        // saturation, so 254 + 5 stays at 255 and does not wrap round to 3.
        cv::Mat noise(mat.size(), CV_16SC4);
        cv::RNG(seed).fill(noise, cv::RNG::NORMAL, 0, 4);
        cv::Mat sum;
        cv::add(mat, noise, sum, cv::noArray(), CV_8UC4);
        return toImage(sum);
    }
    }
    // Each enumerator has returned by now; this line only gives the function a value for anything
    // outside the enumeration.
    return image;
}

// The two pictures in the order registerPair takes them: the homography leads from source to
// reference.
struct Pair {
    QImage source;
    QImage reference;
};

// Reference: the scene's 800 x 600 crop at (1000, 600); source: the view
// that truth maps onto it.
Pair exactPair(const Matrix &truth, QSize sourceSize)
{
    // A source pixel goes through truth into the reference and from there into the scene, which is
    // why the source view takes the product in this order. With a shift of (300, 80), source pixel
    // (0, 0) is reference pixel (300, 80) and scene point (1300, 680).
    const cv::Matx33d referenceToScene(1, 0, 1000, 0, 1, 600, 0, 0, 1);
    return {view(scene(), referenceToScene * toMatx(truth), cv::Size(sourceSize.width(), sourceSize.height())),
            view(scene(), referenceToScene, cv::Size(800, 600))};
}

Matrix graftruth()
{
    // Reads the nine numbers between the data tags, in row order and split at any white space
    // including line breaks. If the file cannot be opened the matrix comes back all zero, and if
    // numbers are lacking the rest stay zero.
    QFile file(QStringLiteral(TAVO_SAMPLE_DATA_DIR "/graf/H1to3p.xml"));
    Matrix h{};
    if (!file.open(QIODevice::ReadOnly)) {
        return h;
    }
    const QString text = QString::fromUtf8(file.readAll());
    const QString data = text.section(QStringLiteral("<data>"), 1).section(QStringLiteral("</data>"), 0, 0);
    const QStringList numbers = data.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    for (int i = 0; i < 9 && i < numbers.size(); ++i) {
        h[i] = numbers[i].toDouble();
    }
    return h;
}

// QTransform multiplies row vectors from the left, x' = m11 x + m21 y + m31, so its columns are
// the rows of a Matrix. Hence the shift m31, m32 goes to index 2 and 5, and the perspective terms
// m13, m23 to 6 and 7.
Matrix fromTransform(const QTransform &t)
{
    return {{t.m11(), t.m21(), t.m31(), t.m12(), t.m22(), t.m32(), t.m13(), t.m23(), t.m33()}};
}

} // namespace

// These have to stand at global scope and after the types they name, so this one comes below the
// unnamed namespace that defines Degradation.
Q_DECLARE_METATYPE(Degradation)
Q_DECLARE_METATYPE(cv::Point2d)
Q_DECLARE_METATYPE(TavoStitchingRegistrationOptions)

class tst_Registration : public QObject {
    Q_OBJECT

private slots:
    // QTest runs a slot once for each row that the slot of the same name with _data sets up. The
    // names must match exactly, or the test runs without its rows and QFETCH finds no data.
    void registerPair_exactPair_data();
    void registerPair_exactPair();
    void registerPair_overlapShares();
    void registerPair_imageFormats_data();
    void registerPair_imageFormats();
    void registerPair_shippedPairs_data();
    void registerPair_shippedPairs();
    void registerPair_parallaxPair_accepted_data();
    void registerPair_parallaxPair_accepted();
    void registerPair_skyOverAStrip_withinATenth();
    void registerPair_lowTexture_refusedOrRight_data();
    void registerPair_lowTexture_refusedOrRight();
    void registerPair_refused_data();
    void registerPair_refused();
    void registerPair_tighterOptionsRefuse_data();
    void registerPair_tighterOptionsRefuse();
    void registerPair_sameBitsOnOneThreadAndAllCores();
    void optionsFromSettings_mapping();
    void homographyDefect_data();
    void homographyDefect();
    void transform_isTheTranspose();
};

void tst_Registration::registerPair_exactPair_data()
{
    QTest::addColumn<Matrix>("truth");
    QTest::addColumn<QSize>("sourceSize");
    QTest::addColumn<Degradation>("degradation");
    QTest::addColumn<double>("tolerancePx");

    // The size given to knownHomography and the one in the sourceSize column must be the same,
    // because the homography turns about the centre of that size. Rows with another source size
    // therefore name it twice.
    const QSize size(800, 600);
    QTest::newRow("shifted") << knownHomography(0, 1, 0, 0, 700, 380, size) << size << Degradation::None << 0.1;
    QTest::newRow("rotated 3 degrees") << knownHomography(3, 1, 0, 0, 650, 360, size) << size << Degradation::None << 0.1;
    QTest::newRow("rotated 30 degrees") << knownHomography(30, 1, 0, 0, 600, 330, size) << size << Degradation::None << 0.1;
    QTest::newRow("rotated 90 degrees") << knownHomography(90, 1, 0, 0, 520, 300, size) << size << Degradation::None << 0.1;
    QTest::newRow("scaled 0.5") << knownHomography(5, 0.5, 0, 0, 560, 330, QSize(1000, 750)) << QSize(1000, 750)
                                << Degradation::None << 0.1;
    // At double scale the 500 x 400 source covers about 1000 x 800 reference pixels, so the
    // reference lies wholly inside it. In the row before, the half-scale source covers only about
    // 500 x 375.
    QTest::newRow("scaled 2") << knownHomography(-4, 2, 0, 0, 420, 300, QSize(500, 400)) << QSize(500, 400)
                              << Degradation::None << 0.1;
    QTest::newRow("source of four times the pixels")
        << knownHomography(8, 0.5, 0, 0, 560, 330, QSize(1600, 1200)) << QSize(1600, 1200) << Degradation::None << 0.1;
    QTest::newRow("perspective") << knownHomography(6, 1.1, 2e-4, -1e-4, 640, 320, size) << size
                                 << Degradation::None << 0.1;
    QTest::newRow("brighter with clipping") << knownHomography(2, 1, 0, 0, 640, 350, size) << size
                                            << Degradation::BrighterClipped << 0.1;
    // Compression and noise move the features themselves, so these two rows get twice the
    // tolerance of the others.
    QTest::newRow("jpeg quality 60") << knownHomography(-3, 1.05, 0, 0, 630, 340, size) << size
                                     << Degradation::Jpeg60 << 0.2;
    QTest::newRow("noise") << knownHomography(4, 0.95, 0, 0, 660, 320, size) << size << Degradation::Noise << 0.2;
}

void tst_Registration::registerPair_exactPair()
{
    QFETCH(Matrix, truth);
    QFETCH(QSize, sourceSize);
    QFETCH(Degradation, degradation);
    QFETCH(double, tolerancePx);

    const Pair pair = exactPair(truth, sourceSize);
    const TavoStitchingRegistrationResult result = TavoStitchingRegistration::registerPair(
        degraded(pair.source, degradation, 1), degraded(pair.reference, degradation, 2));
    QVERIFY2(result.accepted, qPrintable(result.reason));
    QVERIFY(result.reason.isEmpty());
    // The result is judged against the homography that cut the views, so no second estimate and no
    // hand measurement enters the error.
    const double error = largestCornerError(result.homography, truth, sourceSize);
    QVERIFY2(error <= tolerancePx, qPrintable(QStringLiteral("largest corner error %1 px").arg(error)));
    // Besides the homography, the figures that come with it must fit together: no more inliers
    // than matches, at least the 20 that the default options ask for, and shares of the pictures
    // that never exceed the whole.
    QVERIFY(result.inliers >= 20 && result.inliers <= result.matches);
    QVERIFY(result.score >= TavoStitchingRegistrationOptions().minScore && result.score <= 1);
    QVERIFY(result.sourceOverlap > 0.2 && result.sourceOverlap <= 1);
    QVERIFY(result.referenceOverlap > 0.2 && result.referenceOverlap <= 1);
}

void tst_Registration::registerPair_overlapShares()
{
    // Source shifted by (300, 80): both photos share 500 x 520 pixels.
    const Matrix truth{{1, 0, 300, 0, 1, 80, 0, 0, 1}};
    const Pair pair = exactPair(truth, QSize(800, 600));
    const TavoStitchingRegistrationResult result = TavoStitchingRegistration::registerPair(pair.source, pair.reference);
    QVERIFY2(result.accepted, qPrintable(result.reason));
    // The shared area is 260000 of 480000 pixels, 0.5417. Both shares are equal because nothing is
    // scaled and both pictures have the same size. The tolerance of 0.001 allows for 480 pixels.
    QVERIFY(std::abs(result.sourceOverlap - 500.0 * 520 / (800 * 600)) < 1e-3);
    QVERIFY(std::abs(result.referenceOverlap - 500.0 * 520 / (800 * 600)) < 1e-3);
    QVERIFY(result.rmsPx < 1);
}

void tst_Registration::registerPair_imageFormats_data()
{
    QTest::addColumn<QImage::Format>("format");

    QTest::newRow("grayscale 8") << QImage::Format_Grayscale8;
    QTest::newRow("rgb 888") << QImage::Format_RGB888;
    QTest::newRow("premultiplied argb 32") << QImage::Format_ARGB32_Premultiplied;
    QTest::newRow("rgba 64") << QImage::Format_RGBA64;
    QTest::newRow("indexed 8") << QImage::Format_Indexed8;
}

void tst_Registration::registerPair_imageFormats()
{
    QFETCH(QImage::Format, format);

    // The same views are used for all the formats, so a row that fails points at how registerPair
    // reads that format and not at the geometry.
    const Matrix truth = knownHomography(5, 1, 0, 0, 640, 340, QSize(800, 600));
    const Pair pair = exactPair(truth, QSize(800, 600));
    const TavoStitchingRegistrationResult result = TavoStitchingRegistration::registerPair(
        pair.source.convertToFormat(format), pair.reference.convertToFormat(format));
    QVERIFY2(result.accepted, qPrintable(result.reason));
    // Indexed colours lose detail; the others keep every grey level.
    const double tolerancePx = format == QImage::Format_Indexed8 ? 0.5 : 0.1;
    const double error = largestCornerError(result.homography, truth, QSize(800, 600));
    QVERIFY2(error <= tolerancePx, qPrintable(QStringLiteral("largest corner error %1 px").arg(error)));
}

void tst_Registration::registerPair_shippedPairs_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("reference");
    QTest::addColumn<Matrix>("truth");
    QTest::addColumn<double>("tolerancePx");

    // The published homography of the graffiti wall is itself only good to
    // about a pixel.
    QTest::newRow("graffiti wall") << "graf/graf1.png" << "graf/graf3.png" << graftruth() << 1.5;
    QTest::newRow("life pair, darker source")
        << "life-pair/A.png" << "life-pair/B.png"
        << fromTransform(TavoTest::sampleHomography(QStringLiteral("life-pair/H_A_to_B.txt"))) << 0.1;
    // Hand-held, with parallax; the shipped homography is another estimate
    // (about a pixel in the middle, more at the far corners).
    QTest::newRow("river, hand-held") << "river/river1.jpg" << "river/river2.jpg"
        << fromTransform(TavoTest::sampleHomography(QStringLiteral("river/H_river1_to_river2.txt"))) << 5.0;
}

void tst_Registration::registerPair_shippedPairs()
{
    QFETCH(QString, source);
    QFETCH(QString, reference);
    QFETCH(Matrix, truth);
    QFETCH(double, tolerancePx);

    // Kept in a variable because the error is measured at the corners of this picture, so its size
    // is needed after the registration.
    const QImage sourceImage = TavoTest::sampleImage(source);
    const TavoStitchingRegistrationResult result
        = TavoStitchingRegistration::registerPair(sourceImage, TavoTest::sampleImage(reference));
    QVERIFY2(result.accepted, qPrintable(result.reason));
    const double error = largestCornerError(result.homography, truth, sourceImage.size());
    QVERIFY2(error <= tolerancePx, qPrintable(QStringLiteral("largest corner error %1 px").arg(error)));
}

void tst_Registration::registerPair_parallaxPair_accepted_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("reference");
    QTest::addColumn<QList<QPointF>>("sourcePoints");
    QTest::addColumn<QList<QPointF>>("referencePoints");

    // A street turned through about 60 degrees with pillars and walls in
    // front of the houses: over the whole overlap the photos agree at a
    // score of 0.12 to 0.24. The points lie on the far house's face,
    // measured by hand (data/README.md).
    const QList<QPointF> a{{366.25, 164.75}, {363, 200}, {370, 293}};
    const QList<QPointF> b{{591.75, 198}, {590, 228}, {600.5, 310.5}};
    QTest::newRow("street with pillars in front") << "leuven/leuvenA.jpg" << "leuven/leuvenB.jpg" << a << b;
    // The point lists change places together with the pictures, so entry k of both lists still
    // names the same spot on the house. The homography found here should be close to the inverse
    // of the one in the row above.
    QTest::newRow("street with pillars in front, the other way")
        << "leuven/leuvenB.jpg" << "leuven/leuvenA.jpg" << b << a;
}

void tst_Registration::registerPair_parallaxPair_accepted()
{
    QFETCH(QString, source);
    QFETCH(QString, reference);
    QFETCH(QList<QPointF>, sourcePoints);
    QFETCH(QList<QPointF>, referencePoints);

    const TavoStitchingRegistrationResult result =
        TavoStitchingRegistration::registerPair(TavoTest::sampleImage(source), TavoTest::sampleImage(reference));
    QVERIFY2(result.accepted, qPrintable(result.reason));
    QVERIFY(result.score >= TavoStitchingRegistrationOptions().minScore && result.score <= 1);
    // The homography of the houses, not one pulled towards the pillars and
    // the ground: within the hand measurement's pixel and the fit's.
    for (qsizetype k = 0; k < sourcePoints.size(); ++k) {
        // No true homography exists for the whole of these photos, so the result is checked at the
        // measured points only, and not at the corners as elsewhere.
        const QPointF found = result.transform().map(sourcePoints[k]);
        const double error = std::hypot(found.x() - referencePoints[k].x(), found.y() - referencePoints[k].y());
        QVERIFY2(error < 3, qPrintable(QStringLiteral("point %1: %2 px").arg(k).arg(error)));
    }
}

void tst_Registration::registerPair_skyOverAStrip_withinATenth()
{
    // The scene's rows above 1200 become a sky of soft clouds (the photo
    // blurred far, faint and light, brightening downwards), those below a
    // darkened horizon; views 800 x 600 show a strip of it 10 to 30 % high.
    const cv::Mat &photo = scene();
    cv::Mat soft;
    cv::GaussianBlur(photo, soft, cv::Size(), 6);
    constexpr int horizon = 1200;
    // A deep copy, since scene() is shared with the other tests and the loop below overwrites the
    // pixels.
    cv::Mat sky = photo.clone();
    for (int y = 0; y < sky.rows; ++y) {
        for (int x = 0; x < sky.cols; ++x) {
            cv::Vec4b &pixel = sky.at<cv::Vec4b>(y, x);
            for (int k = 0; k < 3; ++k) {
                // The sky keeps 30 % of the blurred photo's contrast. At the top a value of 0
                // gives 131.6 and 255 gives 208.1; just above the horizon both are about 40
                // higher, at most 248.1, so nothing clips and the clouds stay faint but present.
                // The loop over three channels leaves alpha as it was.
                pixel[k] = y < horizon
                    ? cv::saturate_cast<uchar>(170 + 0.3 * (soft.at<cv::Vec4b>(y, x)[k] - 128) + 40.0 * y / horizon)
                    : cv::saturate_cast<uchar>(pixel[k] * 0.5);
            }
        }
    }
    const QSize size(800, 600);
    // The shifts say where the source's centre lands, and (400, 300) would be no motion at all:
    // the first row moves the picture by only (0.37, 0.42). Fractions keep the truths off whole
    // pixels, where a result rounded to the pixel grid could pass.
    const struct {
        double degrees, scale, perspective, shiftX, shiftY;
    } motions[] = {{0, 1, 0, 400.37, 300.42}, {2, 1.01, 0, 350.61, 310.77}, {-3, 1.02, 0, 300.13, 290.25},
                   {1, 1, 0, 380.85, 305.5}, {4, 1.01, 1e-4, 320.5, 295.9}};
    const struct {
        double strip, left;
    } views[] = {{0.1, 200}, {0.15, 700}, {0.2, 1200}, {0.3, 1700}};
    // Four views with five motions make 20 pairs. The final check needs within * 100 >= 95 * 20,
    // so 19 of them must be within a tenth of a pixel. A refused pair still enters found and so
    // counts as a miss.
    int within = 0;
    QStringList found;
    for (const auto &where : views) {
        // Places the view so that the horizon falls at the wanted height. For a strip of 0.1 the
        // top row is 1200 - 0.9 * 600 = 660, and the 60 rows from 1200 to 1259 show the ground.
        const cv::Matx33d referenceToScene(1, 0, where.left, 0, 1, horizon - (1 - where.strip) * size.height(), 0, 0, 1);
        for (const auto &motion : motions) {
            const Matrix truth = knownHomography(motion.degrees, motion.scale, motion.perspective, 0, motion.shiftX,
                                                 motion.shiftY, size);
            const TavoStitchingRegistrationResult result = TavoStitchingRegistration::registerPair(
                view(sky, referenceToScene * toMatx(truth), cv::Size(800, 600)),
                view(sky, referenceToScene, cv::Size(800, 600)));
            // The -1 only stands for no error measured; both uses below look at accepted first, so
            // a refusal is never taken for a small error.
            const double error = result.accepted ? largestCornerError(result.homography, truth, size) : -1;
            within += result.accepted && error <= 0.1 ? 1 : 0;
            found << (result.accepted ? QString::number(error, 'f', 3) : result.reason);
            // Refused only for too little detail; never accepted far off.
            QVERIFY2(result.accepted ? error <= 0.25 : result.reason.startsWith("the overlap has too little detail"),
                     qPrintable(found.last()));
        }
    }
    // At least 95 % of them within a tenth of a pixel at the corners.
    QVERIFY2(within * 100 >= 95 * int(found.size()), qPrintable(found.join(QStringLiteral(", "))));
}

void tst_Registration::registerPair_lowTexture_refusedOrRight_data()
{
    // The origin is the photo's point under the reference's top left pixel, and blur is the sigma
    // of the Gaussian, with 0 for none.
    QTest::addColumn<cv::Point2d>("origin");
    QTest::addColumn<double>("blur");
    QTest::addColumn<Matrix>("truth");
    QTest::addColumn<bool>("noisy");

    // The seeding photo is mostly soft bokeh around a few sharp leaves.
    const QSize size(800, 600);
    const Matrix truth = knownHomography(4, 1.02, 1e-4, -5e-5, 630, 330, size);
    const Matrix smaller = knownHomography(-10, 0.8, 0, 2e-4, 560, 300, size);
    QTest::newRow("leaves in bokeh") << cv::Point2d(300, 1200) << 0.0 << truth << false;
    QTest::newRow("leaves in bokeh, softened") << cv::Point2d(300, 1200) << 1.0 << truth << false;
    QTest::newRow("leaves in bokeh, blurred") << cv::Point2d(300, 1200) << 2.0 << truth << false;
    QTest::newRow("stem, blurred") << cv::Point2d(1200, 1000) << 2.0 << truth << false;
    QTest::newRow("bokeh corner") << cv::Point2d(100, 100) << 0.0 << truth << false;
    QTest::newRow("bokeh only") << cv::Point2d(3000, 2000) << 0.0 << truth << false;
    // Pairs that the geometric checks and the gradient score alone let
    // through 0.5 to 0.65 px off.
    QTest::newRow("few leaves, softened") << cv::Point2d(1800, 1500) << 1.5 << truth << false;
    QTest::newRow("few leaves, blurred, smaller") << cv::Point2d(1500, 1500) << 3.0 << smaller << false;
    QTest::newRow("few leaves, blurred, noisy") << cv::Point2d(600, 600) << 3.0 << truth << true;
}

void tst_Registration::registerPair_lowTexture_refusedOrRight()
{
    QFETCH(cv::Point2d, origin);
    QFETCH(double, blur);
    QFETCH(Matrix, truth);
    QFETCH(bool, noisy);

    // Read once and kept for all the rows, as the photo is the same in each.
    static const cv::Mat photo = toMat(TavoTest::sampleImage(QStringLiteral("photos/seeding_by_Clements_Engelhardt.jpg")));
    // A fresh matrix: blurring into a copy of the header would blur the photo.
    cv::Mat soft;
    if (blur > 0) {
        cv::GaussianBlur(photo, soft, cv::Size(), blur);
    } else {
        // This shares the photo's pixels instead of copying them. That holds because soft is only
        // read from here on.
        soft = photo;
    }
    const cv::Matx33d referenceToScene(1, 0, origin.x, 0, 1, origin.y, 0, 0, 1);
    const Degradation noise = noisy ? Degradation::Noise : Degradation::None;
    const QImage source = degraded(view(soft, referenceToScene * toMatx(truth), cv::Size(800, 600)), noise, 3);
    const QImage reference = degraded(view(soft, referenceToScene, cv::Size(800, 600)), noise, 4);
    const TavoStitchingRegistrationResult result = TavoStitchingRegistration::registerPair(source, reference);
    // Either outcome passes: an accepted pair has to be within half a pixel, a refused one has to
    // say why. What fails the test is a wrong homography reported as good, so a change that
    // accepts more of these pairs must also keep them accurate.
    if (result.accepted) {
        const double error = largestCornerError(result.homography, truth, source.size());
        QVERIFY2(error <= 0.5, qPrintable(QStringLiteral("accepted %1 px off").arg(error)));
    } else {
        QVERIFY(!result.reason.isEmpty());
    }
}

void tst_Registration::registerPair_refused_data()
{
    QTest::addColumn<QImage>("source");
    QTest::addColumn<QImage>("reference");
    QTest::addColumn<QString>("reasonPattern");

    const Pair textured = exactPair(knownHomography(0, 1, 0, 0, 600, 330, QSize(800, 600)), QSize(800, 600));
    const cv::Mat otherPhoto = toMat(TavoTest::sampleImage(QStringLiteral("photos/seeding_by_Clements_Engelhardt.jpg")));
    cv::Mat unrelated;
    // INTER_AREA averages the pixels it merges, so shrinking adds no false fine detail that might
    // produce chance matches.
    cv::resize(otherPhoto, unrelated, cv::Size(1062, 598), 0, 0, cv::INTER_AREA);
    QTest::newRow("unrelated photos") << textured.source << toImage(unrelated)
                                      << "^(no consistent homography|the photos do not appear to overlap)";

    // A sky: a smooth vertical gradient with faint, heavily blurred cloud.
    cv::Mat sky(900, 1400, CV_8UC4);
    // Blurring unit noise with a sigma of 40 leaves a standard deviation of about 0.007, which the
    // factor 300 below turns into roughly 2 grey levels. The fixed seed gives the same cloud in
    // each run.
    cv::Mat cloud(sky.size(), CV_32F);
    cv::RNG(7).fill(cloud, cv::RNG::NORMAL, 0, 1);
    cv::GaussianBlur(cloud, cloud, cv::Size(), 40);
    for (int y = 0; y < sky.rows; ++y) {
        for (int x = 0; x < sky.cols; ++x) {
            const double light = 150 + 60.0 * y / sky.rows + 300 * cloud.at<float>(y, x);
            const uchar v = cv::saturate_cast<uchar>(light);
            sky.at<cv::Vec4b>(y, x) = cv::Vec4b(cv::saturate_cast<uchar>(light + 40), v, cv::saturate_cast<uchar>(light - 30), 255);
        }
    }
    // The crops do share 300 x 350 pixels, from (500, 250) to (800, 600) of the sky. They are
    // refused for lack of features and not for lack of overlap, which is why the pattern asks for
    // exactly that reason.
    QTest::newRow("two crops of a featureless sky")
        << toImage(sky(cv::Rect(0, 0, 800, 600)).clone()) << toImage(sky(cv::Rect(500, 250, 800, 600)).clone())
        << "^too few distinctive features in SOURCE: \\d+, at least 20 needed$";

    // This view begins at scene point (2200, 1400), while the reference ends at (1800, 1200), so a
    // gap of 400 pixels across and 200 down lies between them.
    const cv::Matx33d farAway(1, 0, 2200, 0, 1, 1400, 0, 0, 1);
    QTest::newRow("two views of one photo that do not overlap")
        << textured.reference << view(scene(), farAway, cv::Size(800, 600))
        << "^(no consistent homography|the photos do not appear to overlap)";
    // Each view holds a tile 350 px across and more: the views match as
    // well 200 px apart as 150 px the other way.
    cv::Mat tiled;
    // Source and reference start 200 pixels apart, and the pattern repeats every 350, so source
    // pixel x matches reference x + 200 as well as x - 150. The two overlaps are 280 and 330
    // pixels wide, so neither wins clearly by its number of matches.
    cv::repeat(scene()(cv::Rect(900, 700, 350, 350)), 3, 6, tiled);
    QTest::newRow("two views of a tiled texture")
        << view(tiled, cv::Matx33d(1, 0, 250, 0, 1, 60, 0, 0, 1), cv::Size(480, 360))
        << view(tiled, cv::Matx33d(1, 0, 50, 0, 1, 60, 0, 0, 1), cv::Size(480, 360))
        << "^the match is ambiguous: \\d+ of the other matches agree with a second homography";
    // A reflection has no valid homography to find here, but which check stops the pair depends on
    // how many features happen to match, so the pattern admits three reasons.
    QTest::newRow("mirror image") << textured.reference.mirrored(true, false) << textured.reference
                                  << "^(no consistent homography|the homography would mirror|the photos do not appear)";
    // A copy pushed about by waves agrees with its neighbours in bits: over a
    // small overlap in a corner, and in scattered cells over a larger one.
    const TavoTest::ViewSet grid = TavoTest::nineGridViews();
    const QList<QImage> gridViews = TavoTest::renderViews(grid);
    const QImage wavy = TavoTest::wavyView(grid, 4);
    const QString lookalikeRefusal =
        "^(the photos do not agree where they overlap|the overlap has too little detail|no consistent homography)";
    QTest::newRow("lookalike in waves, a corner overlapping") << wavy << gridViews[0] << lookalikeRefusal;
    QTest::newRow("lookalike in waves, a side overlapping") << gridViews[5] << wavy << lookalikeRefusal;
    QTest::newRow("null source") << QImage() << textured.reference << "^SOURCE is not an image$";
    QTest::newRow("tiny reference") << textured.source << textured.reference.copy(0, 0, 20, 300)
                                    << "^REFERENCE is too small: 20 x 300 pixels";
}

void tst_Registration::registerPair_refused()
{
    QFETCH(QImage, source);
    QFETCH(QImage, reference);
    QFETCH(QString, reasonPattern);

    const TavoStitchingRegistrationResult result = TavoStitchingRegistration::registerPair(source, reference);
    QVERIFY(!result.accepted);
    // The patterns start with a caret, so the reason must begin with the expected check; a later
    // mention of the same words does not count.
    QVERIFY2(QRegularExpression(reasonPattern).match(result.reason).hasMatch(), qPrintable(result.reason));
    QVERIFY(!result.reason.contains(QLatin1Char('\n')));
    // A refusal must hand back the identity, not the matrix that failed a check, so a refused
    // result never carries a half-trusted motion.
    const Matrix identity{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    QCOMPARE(result.homography, identity);
}

void tst_Registration::registerPair_tighterOptionsRefuse_data()
{
    QTest::addColumn<TavoStitchingRegistrationOptions>("options");
    QTest::addColumn<QString>("reasonPattern");

    // A row stores a copy of the options, so one object can serve them all. It is reset between
    // rows so that each differs from the defaults in a single value, and the refusal can be traced
    // to that value.
    TavoStitchingRegistrationOptions options;
    options.ratioTest = 0.05;
    QTest::newRow("ratio test 0.05") << options << "^the photos do not appear to overlap: \\d+ features match, at least 20";
    options = TavoStitchingRegistrationOptions();
    options.minInliers = 100000;
    QTest::newRow("100000 inliers needed") << options << "^too few distinctive features in SOURCE: \\d+, at least 100000";
    // More features and matches than that, but a few of the matches do
    // not agree: the refusal names the count, not a lack of consensus.
    options = TavoStitchingRegistrationOptions();
    // This number is tied to the pair used below: the pattern wants 1190 to 1999 matches of which
    // 1100 to 1189 agree. A change to the feature detection, the matching or the inlier distance
    // can shift these counts, and then the number and the pattern have to be chosen anew.
    options.minInliers = 1190;
    QTest::newRow("1190 agreeing matches needed")
        << options << "^no consistent homography: 11[0-8]\\d of 1(19\\d|[2-9]\\d\\d) matches agree, at least 1190 needed "
                      "\\(the fewest that can be accepted\\)$";
    options = TavoStitchingRegistrationOptions();
    options.maxNoiseSensitivityPx = 1e-4;
    QTest::newRow("noise may move a corner 0.0001 px")
        << options << "^the overlap has too little detail to fix the homography: .* at most 0\\.0001$";
    options = TavoStitchingRegistrationOptions();
    options.minScore = 0.9999;
    QTest::newRow("score 0.9999 needed")
        << options << "^the photos do not agree where they overlap: score 0\\.\\d+, at least 0\\.9999 needed$";
    // A score that cannot be reached must never let the photometric check pass.
    options.minScore = std::numeric_limits<double>::quiet_NaN();
    // Any comparison with NaN is false, so a check written as "refuse if score < minScore" would
    // let this pass. It has to accept on score >= minScore instead.
    QTest::newRow("score NaN needed") << options << "^the photos do not agree where they overlap: score 0\\.\\d+";
}

void tst_Registration::registerPair_tighterOptionsRefuse()
{
    QFETCH(TavoStitchingRegistrationOptions, options);
    QFETCH(QString, reasonPattern);

    // Accepted with the defaults (see the jpeg row of exactPair).
    const Matrix truth = knownHomography(-3, 1.05, 0, 0, 630, 340, QSize(800, 600));
    // The same pair and degradation as the jpeg row, with only the options changed, so the refusal
    // comes from the tightened value and not from the pictures.
    const Pair pair = exactPair(truth, QSize(800, 600));
    const TavoStitchingRegistrationResult result = TavoStitchingRegistration::registerPair(
        degraded(pair.source, Degradation::Jpeg60, 1), degraded(pair.reference, Degradation::Jpeg60, 2), options);
    QVERIFY(!result.accepted);
    QVERIFY2(QRegularExpression(reasonPattern).match(result.reason).hasMatch(), qPrintable(result.reason));
}

void tst_Registration::registerPair_sameBitsOnOneThreadAndAllCores()
{
    const Pair pair = exactPair(knownHomography(7, 1.05, 1e-4, 0, 620, 330, QSize(800, 600)), QSize(800, 600));
    // OpenCV's thread count is global to the process. registerPair may change it while it works
    // but has to put the caller's value back, which is checked after the single-threaded call and
    // again after the last one.
    const int callersThreads = cv::getNumThreads();
    TavoStitchingRegistrationOptions options;
    options.threads = 1;
    const TavoStitchingRegistrationResult one = TavoStitchingRegistration::registerPair(pair.source, pair.reference, options);
    QCOMPARE(cv::getNumThreads(), callersThreads);
    options.threads = 0;
    const TavoStitchingRegistrationResult all = TavoStitchingRegistration::registerPair(pair.source, pair.reference, options);
    options.threads = 3;
    const TavoStitchingRegistrationResult three = TavoStitchingRegistration::registerPair(pair.source, pair.reference, options);
    QVERIFY2(one.accepted, qPrintable(one.reason));
    // memcmp compares the bits, so even 0.0 and -0.0 would count as different, which == would not
    // notice. Only the first result is checked for acceptance: a refusal gives the identity, which
    // cannot equal the homography of this turned and scaled pair.
    QCOMPARE(std::memcmp(one.homography.data(), all.homography.data(), sizeof(Matrix)), 0);
    QCOMPARE(std::memcmp(one.homography.data(), three.homography.data(), sizeof(Matrix)), 0);
    QCOMPARE(one.inliers, all.inliers);
    QCOMPARE(one.matches, all.matches);
    QCOMPARE(one.score, all.score);
    QCOMPARE(cv::getNumThreads(), callersThreads);
}

void tst_Registration::optionsFromSettings_mapping()
{
    TavoStitchingGlobalSettings *settings = TavoStitchingGlobalSettings::getInstance(nullptr);
    QVERIFY(settings);
    // The settings object is shared, so the test starts from known values and sets the defaults
    // again at its end for whatever runs later.
    settings->setDefault();
    TavoStitchingRegistrationOptions options = TavoStitchingRegistration::optionsFromSettings(*settings);
    // The settings hold floats, and 0.6f widened to double is about 0.600000024, too far from 0.6
    // for QCOMPARE. Values such as 2.5 and 0.25 are exact in both types and need no such cast.
    QCOMPARE(options.ratioTest, double(0.6f));
    QCOMPARE(options.inlierDistancePx, 5.0);
    QCOMPARE(options.maxIterations, 10000);
    QCOMPARE(options.minScore, double(0.8f));

    settings->setAmbiguity(0.7f);
    settings->setThreshold(2.5f);
    settings->setIteration(500);
    settings->setMinScore(0.25f);
    options = TavoStitchingRegistration::optionsFromSettings(*settings);
    QCOMPARE(options.ratioTest, double(0.7f));
    QCOMPARE(options.inlierDistancePx, 2.5);
    QCOMPARE(options.maxIterations, 500);
    QCOMPARE(options.minScore, 0.25);

    // Values that mean nothing keep the defaults.
    settings->setAmbiguity(1.5f);
    settings->setThreshold(-1);
    settings->setIteration(0);
    settings->setMinScore(std::nanf(""));
    options = TavoStitchingRegistration::optionsFromSettings(*settings);
    const TavoStitchingRegistrationOptions defaults;
    QCOMPARE(options.ratioTest, defaults.ratioTest);
    QCOMPARE(options.inlierDistancePx, defaults.inlierDistancePx);
    QCOMPARE(options.maxIterations, defaults.maxIterations);
    QCOMPARE(options.minScore, defaults.minScore);
    settings->setDefault();
}

void tst_Registration::homographyDefect_data()
{
    QTest::addColumn<Matrix>("h");
    QTest::addColumn<QString>("reasonPattern");

    QTest::newRow("identity") << Matrix{{1, 0, 0, 0, 1, 0, 0, 0, 1}} << "";
    QTest::newRow("graffiti wall") << graftruth() << "";
    // All nine signs are flipped, so dividing by the last element gives a plain shift by (5, 5).
    // The full determinant is -1, the same as for the mirror row below, so that sign alone cannot
    // tell a reflection; the matrix has to be normalised or the mapped corners examined.
    QTest::newRow("negated, same mapping") << Matrix{{-1, 0, -5, 0, -1, -5, 0, 0, -1}} << "";
    QTest::newRow("mirror image") << Matrix{{-1, 0, 800, 0, 1, 0, 0, 0, 1}} << "mirror";
    // The determinant is not quite zero, about 1e-11, so a test against exactly zero would let it
    // through, although the 800 x 640 picture shrinks to an area of some 5e-6 pixels. The next row
    // is exactly singular: all its points fall on y = 2x.
    QTest::newRow("fold onto a line") << Matrix{{1, 1, 0, 1, 1.00000000001, 0, 0, 0, 1}} << "fold the picture onto a line";
    QTest::newRow("singular") << Matrix{{1, 2, 0, 2, 4, 0, 0, 0, 1}} << "fold the picture onto a line";
    // The divisor is 1 - 0.002 x, which is 0 at x = 500 and -0.6 at the right edge. The right
    // corners thus lie behind the horizon and are thrown to the other side, although the left ones
    // do not move.
    QTest::newRow("part beyond the horizon")
        << Matrix{{1, 0, 0, 0, 1, 0, -0.002, 0, 1}} << "not a convex quadrilateral";
    // A scale of 0.05 leaves 40 x 32 pixels, 1/400 of the area, and the next row's scale of 11
    // multiplies the area by 121. Both are plain scalings, so no other defect can hide the one
    // expected.
    QTest::newRow("area 1/400") << Matrix{{0.05, 0, 0, 0, 0.05, 0, 0, 0, 1}} << "shrink";
    QTest::newRow("area 121 times") << Matrix{{11, 0, 0, 0, 11, 0, 0, 0, 1}} << "enlarge";
    QTest::newRow("not finite") << Matrix{{1, 0, std::nan(""), 0, 1, 0, 0, 0, 1}} << "not finite";
}

void tst_Registration::homographyDefect()
{
    QFETCH(Matrix, h);
    QFETCH(QString, reasonPattern);

    const QString defect = TavoStitchingRegistration::homographyDefect(h, QSize(800, 640));
    // An empty pattern means that no defect is expected. It needs its own branch, because contains
    // is true of any text when given an empty string, and a usable matrix reported as defective
    // would pass.
    if (reasonPattern.isEmpty()) {
        QVERIFY2(defect.isEmpty(), qPrintable(defect));
    } else {
        QVERIFY2(defect.contains(reasonPattern), qPrintable(defect));
    }
}

void tst_Registration::transform_isTheTranspose()
{
    // Only the homography is filled in, by hand, so this checks the conversion to QTransform
    // without a registration. Left untransposed, the shift would land in the perspective terms and
    // the point would come out far from the expected one.
    TavoStitchingRegistrationResult result;
    result.homography = graftruth();
    const QPointF mapped = result.transform().map(QPointF(800, 0));
    // The README's corner of graf1 in graf3's frame.
    QVERIFY(std::abs(mapped.x() - 654.47) < 0.01);
    QVERIFY(std::abs(mapped.y() - 149.18) < 0.01);
}

// The guiless main creates a QCoreApplication, enough for QImage, so the tests run without a
// display. The moc file has to be included here because the class with Q_OBJECT is defined in this
// source file and not in a header.
QTEST_GUILESS_MAIN(tst_Registration)
#include "tst_registration.moc"
