// The camera model's first guesses and choices: the focal from a
// homography, a set of them and EXIF; EXIF read from hand-built bytes,
// hostile ones too; rotations chained over the strongest pairs; the
// straightened world; the photos' span, the projection and the model.
#include "tavocamerarig.h"

#include <camera/exiffocal.h>
#include <camera/focalestimate.h>
#include <camera/initialrotations.h>
#include <camera/modelchoice.h>
#include <camera/straighten.h>

#include <QTest>

#include <cstdint>
#include <limits>

using TavoCameraRig::Rig;

class tst_CameraModel : public QObject {
    Q_OBJECT

private slots:
    void focalFromHomography_exact_data();
    void focalFromHomography_exact();
    void focalFromHomography_noRotationGivesNone();
    void focalFromHomographies_medianOfPairs();
    void rotationMisfit_data();
    void rotationMisfit();
    void focalFromExif_data();
    void focalFromExif();
    void defaultFocal_fiftyDegrees();

    void readExifFocal_data();
    void readExifFocal();
    void readExifFocal_everyTruncationGivesNothing();

    void initialRotations_exactHomographies();
    void initialRotations_strongestPairsWin_data();
    void initialRotations_strongestPairsWin();
    void initialRotations_unjoinedPhotoKeepsItsRotation();

    void straighten_recoversTheLevelWorld();
    void straighten_levelsAFullTurn();
    void straighten_rolledPhotosAsLevelAsTheyAllow();
    void straighten_onePhotoTakesItsOwnFrame();
    void straighten_centreAtTheMiddleOfTheYaws();

    void photoSpan_data();
    void photoSpan();
    void chooseProjection_data();
    void chooseProjection();
    void planeRefusal_data();
    void planeRefusal();
    void chooseModel_data();
    void chooseModel();
};

namespace {

// Photo j of a rig turned from photo i: H = K_j R_j R_i^T K_i^-1.
CameraModel::PairHomography pairOf(const Rig &rig, int source, int reference, int matches = 100)
{
    return {source, reference, TavoCameraRig::exactHomography(rig.cameras[source], rig.cameras[reference]), matches};
}

// A level rig: yaw and pitch only, so every camera's x axis is horizontal.
Rig levelRig(const std::vector<double> &yaws, double focal = 1000)
{
    Rig rig;
    for (size_t i = 0; i < yaws.size(); ++i) {
        TavoCameraRig::addPhoto(rig, QSize(1200, 900), focal, yaws[i], 4 * std::sin(2.0 * i));
    }
    return rig;
}

// The whole rig turned: the cameras' world is the level one rotated by q.
std::vector<TavoStitchingCamera> turnedWorld(const Rig &rig, const Eigen::Matrix3d &q)
{
    std::vector<TavoStitchingCamera> cameras = rig.cameras;
    CameraModel::rotateWorld(cameras, CameraModel::fromEigen(q));
    return cameras;
}

// The largest angle, in degrees, of a camera's x axis above or below the
// horizontal plane of world Y down.
double largestTiltDeg(const std::vector<TavoStitchingCamera> &cameras)
{
    double largest = 0;
    for (const TavoStitchingCamera &camera : cameras) {
        const double y = TavoCameraRig::rotationOf(camera)(0, 1);
        largest = std::max(largest, std::abs(std::asin(y)) * 180 / M_PI);
    }
    return largest;
}

// The yaw of a camera's optical axis in a world of Y down, degrees.
double yawDeg(const TavoStitchingCamera &camera)
{
    const Eigen::Vector3d z = TavoCameraRig::rotationOf(camera).row(2);
    return std::atan2(z.x(), z.z()) * 180 / M_PI;
}

// A little TIFF writer for EXIF blocks: IFD0 and an Exif sub-IFD, in the
// byte order asked for.
class TiffWriter {
public:
    struct Entry {
        std::uint16_t tag;
        std::uint16_t type;
        std::uint32_t count;
        std::uint32_t value;      // inline value, or
        std::uint32_t numerator;  // for a rational, stored after the IFDs
        std::uint32_t denominator;
    };

    explicit TiffWriter(bool bigEndian) : m_bigEndian(bigEndian) {}

    static Entry shortEntry(std::uint16_t tag, std::uint32_t value) { return {tag, 3, 1, value, 0, 0}; }
    static Entry longEntry(std::uint16_t tag, std::uint32_t value) { return {tag, 4, 1, value, 0, 0}; }
    static Entry rationalEntry(std::uint16_t tag, std::uint32_t n, std::uint32_t d) { return {tag, 5, 1, 0, n, d}; }

    // exif empty: no sub-IFD, and no pointer to one unless exifPointer is
    // given, which then replaces the computed offset.
    QByteArray block(const std::vector<Entry> &ifd0, const std::vector<Entry> &exif,
                     std::int64_t exifPointer = -1) const
    {
        std::vector<Entry> first = ifd0;
        const std::uint32_t ifd0At = 8;
        const std::uint32_t ifd0Size = 2 + 12 * std::uint32_t(first.size() + (exif.empty() ? 0 : 1)) + 4;
        const std::uint32_t exifAt = ifd0At + ifd0Size;
        const std::uint32_t exifSize = exif.empty() ? 0 : 2 + 12 * std::uint32_t(exif.size()) + 4;
        if (!exif.empty() || exifPointer >= 0) {
            first.push_back(longEntry(0x8769, exifPointer >= 0 ? std::uint32_t(exifPointer) : exifAt));
        }
        std::uint32_t rationalsAt = exifAt + exifSize;
        QByteArray out;
        out += m_bigEndian ? "MM" : "II";
        put16(out, 42);
        put32(out, ifd0At);
        QByteArray rationals;
        writeIfd(out, first, rationalsAt, rationals);
        if (!exif.empty()) {
            writeIfd(out, exif, rationalsAt, rationals);
        }
        return out + rationals;
    }

private:
    void put16(QByteArray &out, std::uint32_t v) const
    {
        const char a = char(v >> 8 & 0xFF), b = char(v & 0xFF);
        out += m_bigEndian ? a : b;
        out += m_bigEndian ? b : a;
    }
    void put32(QByteArray &out, std::uint32_t v) const
    {
        put16(out, m_bigEndian ? v >> 16 : v & 0xFFFF);
        put16(out, m_bigEndian ? v & 0xFFFF : v >> 16);
    }
    void writeIfd(QByteArray &out, const std::vector<Entry> &entries, std::uint32_t &rationalsAt,
                  QByteArray &rationals) const
    {
        put16(out, std::uint32_t(entries.size()));
        for (const Entry &e : entries) {
            put16(out, e.tag);
            put16(out, e.type);
            put32(out, e.count);
            if (e.type == 5) {
                put32(out, rationalsAt);
                put32(rationals, e.numerator);
                put32(rationals, e.denominator);
                rationalsAt += 8;
            } else if (e.type == 3) {
                // A SHORT sits in the first two bytes of the value field.
                put16(out, e.value);
                put16(out, 0);
            } else {
                put32(out, e.value);
            }
        }
        put32(out, 0);
    }

    bool m_bigEndian;
};

QByteArray segment(std::uint8_t code, const QByteArray &payload)
{
    const int length = int(payload.size()) + 2;
    QByteArray out;
    out += char(0xFF);
    out += char(code);
    out += char(length >> 8 & 0xFF);
    out += char(length & 0xFF);
    return out + payload;
}

// A JPEG's head: SOI, a JFIF APP0, the APP1 Exif segment of tiff, then the
// start of a scan with a few bytes of data.
QByteArray jpegWithExif(const QByteArray &tiff, const QByteArray &before = {})
{
    QByteArray out("\xFF\xD8", 2);
    out += segment(0xE0, QByteArray("JFIF\0\x01\x02\0\0\x01\0\x01\0\0", 14));
    out += before;
    out += segment(0xE1, QByteArray("Exif\0\0", 6) + tiff);
    out += segment(0xDA, QByteArray(10, '\x11'));
    out += QByteArray("\x12\x34\xFF\xD9", 4);
    return out;
}

// Orientation 6, 28 mm equivalent, 4.5 mm focal, and a sensor 6.4 mm wide
// for 4000 pixels at 6250 pixels per centimetre.
QByteArray fullExif(bool bigEndian)
{
    const TiffWriter w(bigEndian);
    return w.block({TiffWriter::shortEntry(0x0112, 6)},
                   {TiffWriter::rationalEntry(0x920A, 45, 10), TiffWriter::longEntry(0xA002, 4000),
                    TiffWriter::rationalEntry(0xA20E, 6250, 1), TiffWriter::shortEntry(0xA210, 3),
                    TiffWriter::shortEntry(0xA405, 28)});
}

} // namespace

void tst_CameraModel::focalFromHomography_exact_data()
{
    QTest::addColumn<double>("sourceFocal");
    QTest::addColumn<double>("referenceFocal");
    QTest::addColumn<QSize>("sourceSize");
    QTest::addColumn<QSize>("referenceSize");
    QTest::addColumn<double>("yawDeg");
    QTest::addColumn<double>("pitchDeg");
    QTest::addColumn<double>("rollDeg");

    // A pure yaw leaves h6 h7 = 0: only the equal norms give the focal.
    QTest::newRow("pure yaw") << 1200.0 << 1200.0 << QSize(1200, 900) << QSize(1200, 900) << 25.0 << 0.0 << 0.0;
    QTest::newRow("yaw, pitch and roll") << 1100.0 << 1100.0 << QSize(1200, 900) << QSize(1200, 900) << 28.0 << -6.0
                                         << 3.0;
    QTest::newRow("two focals") << 1000.0 << 1400.0 << QSize(1200, 900) << QSize(1600, 1200) << -20.0 << 4.0 << -2.0;
    QTest::newRow("pitch alone") << 1300.0 << 1300.0 << QSize(900, 1200) << QSize(900, 1200) << 0.0 << 30.0 << 0.0;
}

void tst_CameraModel::focalFromHomography_exact()
{
    QFETCH(double, sourceFocal);
    QFETCH(double, referenceFocal);
    QFETCH(QSize, sourceSize);
    QFETCH(QSize, referenceSize);
    QFETCH(double, yawDeg);
    QFETCH(double, pitchDeg);
    QFETCH(double, rollDeg);

    Rig rig;
    TavoCameraRig::addPhoto(rig, sourceSize, sourceFocal, 0, 1.5, -1);
    TavoCameraRig::addPhoto(rig, referenceSize, referenceFocal, yawDeg, pitchDeg, rollDeg);
    const CameraModel::Matrix3 h = TavoCameraRig::exactHomography(rig.cameras[0], rig.cameras[1]);
    const double ofReference = CameraModel::focalFromHomography(h, sourceSize, referenceSize);
    QVERIFY2(std::abs(ofReference / referenceFocal - 1) < 1e-6, qPrintable(QString::number(ofReference)));
    const CameraModel::Matrix3 inverse =
        CameraModel::fromEigen(CameraModel::toEigen(h).inverse());
    const double ofSource = CameraModel::focalFromHomography(inverse, referenceSize, sourceSize);
    QVERIFY2(std::abs(ofSource / sourceFocal - 1) < 1e-6, qPrintable(QString::number(ofSource)));
}

// A shift of the picture holds no rotation about a common centre.
void tst_CameraModel::focalFromHomography_noRotationGivesNone()
{
    const CameraModel::Matrix3 shift{{1, 0, 40, 0, 1, -7, 0, 0, 1}};
    QCOMPARE(CameraModel::focalFromHomography(shift, QSize(1200, 900), QSize(1200, 900)), 0.0);
    const CameraModel::Matrix3 singular{{0, 0, 0, 0, 0, 0, 0, 0, 1}};
    QCOMPARE(CameraModel::focalFromHomography(singular, QSize(1200, 900), QSize(1200, 900)), 0.0);
}

void tst_CameraModel::rotationMisfit_data()
{
    QTest::addColumn<CameraModel::Matrix3>("h");
    QTest::addColumn<QSize>("sourceSize");
    QTest::addColumn<QSize>("referenceSize");
    QTest::addColumn<bool>("rotation");

    const auto turned = [](QSize sourceSize, double sourceFocal, QSize referenceSize, double referenceFocal,
                           double yawDeg, double pitchDeg, double rollDeg) {
        Rig rig;
        TavoCameraRig::addPhoto(rig, sourceSize, sourceFocal, 0, 1.5, -1);
        TavoCameraRig::addPhoto(rig, referenceSize, referenceFocal, yawDeg, pitchDeg, rollDeg);
        return TavoCameraRig::exactHomography(rig.cameras[0], rig.cameras[1]);
    };
    const QSize wide(480, 360);
    QTest::newRow("a wide lens turned 40 degrees") << turned(wide, 300, wide, 300, 40, 2, 1) << wide << wide << true;
    QTest::newRow("two focals, turned up and across")
        << turned(QSize(1200, 900), 1000, QSize(1600, 1200), 1400, -20, 25, -2) << QSize(1200, 900)
        << QSize(1600, 1200) << true;
    CameraModel::Matrix3 negated = turned(wide, 300, wide, 300, -35, -3, 2);
    for (double &value : negated) {
        value = -value;
    }
    QTest::newRow("negated: the same mapping") << negated << wide << wide << true;

    // A flat wall seen from two places, f 1000: H = K (I - t n^T / d) K^-1
    // about the centre, the camera stepping 0.3 of the wall's distance
    // sideways and 0.2 towards it, the wall facing it at an angle.
    Eigen::Matrix3d k;
    k << 1000, 0, 599.5, 0, 1000, 449.5, 0, 0, 1;
    const Eigen::Vector3d step(0.3, 0.05, 0.2);
    const Eigen::Vector3d facing = Eigen::Vector3d(0.4, 0, 1).normalized();
    const Eigen::Matrix3d wall = k * (Eigen::Matrix3d::Identity() - step * facing.transpose()) * k.inverse();
    QTest::newRow("a wall seen from two places")
        << CameraModel::fromEigen(wall / wall(2, 2)) << QSize(1200, 900) << QSize(1200, 900) << false;
    QTest::newRow("a shift") << CameraModel::Matrix3{{1, 0, 40, 0, 1, -7, 0, 0, 1}} << wide << wide << false;
    QTest::newRow("a zoom about the centre")
        << CameraModel::Matrix3{{3, 0, -2 * 239.5, 0, 3, -2 * 179.5, 0, 0, 1}} << wide << wide << false;
    QTest::newRow("a shear") << CameraModel::Matrix3{{1, 0.4, 0, 0, 1, 0, 0.0004, 0.0002, 1}} << wide << wide
                             << false;
}

// A rotation's homography fits one exactly; what no camera turning about
// its centre can give misses by far more than the registration tolerates.
void tst_CameraModel::rotationMisfit()
{
    QFETCH(CameraModel::Matrix3, h);
    QFETCH(QSize, sourceSize);
    QFETCH(QSize, referenceSize);
    QFETCH(bool, rotation);

    const double misfit = CameraModel::rotationMisfit(h, sourceSize, referenceSize);
    if (rotation) {
        QVERIFY2(misfit < 1e-9, qPrintable(QString::number(misfit)));
    } else {
        QVERIFY2(misfit > 0.1, qPrintable(QString::number(misfit)));
    }
}

void tst_CameraModel::focalFromHomographies_medianOfPairs()
{
    // Photos 0-3 of focal 1200; photo 4 of focal 1000 beside photo 5 of
    // 1440, whose pair gives their geometric mean, 1200 again; one pair
    // whose homography is a shift gives nothing, and one of photos out of
    // the list is passed over. The pairs' estimates: 1200 (three times),
    // 1200 from the mixed pair, and one from a homography scaled into a
    // wrong focal of 1320: the median is 1200.
    Rig rig;
    for (int i = 0; i < 4; ++i) {
        TavoCameraRig::addPhoto(rig, QSize(1200, 900), 1200, 25 * i, i, -i);
    }
    TavoCameraRig::addPhoto(rig, QSize(1200, 900), 1000, 0);
    TavoCameraRig::addPhoto(rig, QSize(1200, 900), 1440, 20, 3, 1);
    Rig wrong;
    TavoCameraRig::addPhoto(wrong, QSize(1200, 900), 1320, 0);
    TavoCameraRig::addPhoto(wrong, QSize(1200, 900), 1320, 22, -2, 0);
    std::vector<CameraModel::PairHomography> pairs = {pairOf(rig, 0, 1), pairOf(rig, 1, 2), pairOf(rig, 3, 2),
                                                      pairOf(rig, 4, 5), pairOf(wrong, 0, 1)};
    pairs.push_back({0, 3, {{1, 0, 40, 0, 1, 0, 0, 0, 1}}, 50});
    pairs.push_back({0, 9, pairs[0].homography, 50});
    const CameraModel::FocalEstimate estimate = CameraModel::focalFromHomographies(pairs, rig.sizes);
    QCOMPARE(estimate.source, CameraModel::FocalSource::Homographies);
    QVERIFY2(std::abs(estimate.focalPx / 1200 - 1) < 1e-9, qPrintable(QString::number(estimate.focalPx)));
    QCOMPARE(CameraModel::focalSourceName(estimate.source), "homographies");

    // Two estimates, 1200 and 1320: the mean of the middle two.
    const CameraModel::FocalEstimate two =
        CameraModel::focalFromHomographies({pairOf(rig, 0, 1), pairOf(wrong, 0, 1)}, rig.sizes);
    QVERIFY(std::abs(two.focalPx - 1260) < 1e-6);

    // The mixed pair alone: sqrt(1000 x 1440).
    const CameraModel::FocalEstimate mixed = CameraModel::focalFromHomographies({pairs[3]}, rig.sizes);
    QVERIFY(std::abs(mixed.focalPx - 1200) < 1e-6);

    const CameraModel::FocalEstimate none = CameraModel::focalFromHomographies({pairs[5]}, rig.sizes);
    QCOMPARE(none.focalPx, 0.0);
}

void tst_CameraModel::focalFromExif_data()
{
    QTest::addColumn<double>("focal35mm");
    QTest::addColumn<double>("focalMm");
    QTest::addColumn<double>("sensorWidthMm");
    QTest::addColumn<int>("orientation");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<double>("expected");

    // 28 mm on the 36 mm frame: 28 / 36 of the long side.
    QTest::newRow("35 mm equivalent") << 28.0 << 0.0 << 0.0 << 1 << QSize(4000, 3000) << 3111.111111111111;
    QTest::newRow("35 mm equivalent, portrait") << 28.0 << 0.0 << 0.0 << 6 << QSize(3000, 4000) << 3111.111111111111;
    QTest::newRow("35 mm equivalent wins over the sensor") << 28.0 << 4.5 << 6.4 << 1 << QSize(4000, 3000)
                                                           << 3111.111111111111;
    // 4.5 mm on a sensor 6.4 mm wide across 4000 pixels: 2812.5.
    QTest::newRow("focal and sensor width") << 0.0 << 4.5 << 6.4 << 1 << QSize(4000, 3000) << 2812.5;
    // Turned by a quarter: the sensor's width is the picture's height.
    QTest::newRow("focal and sensor width, turned") << 0.0 << 4.5 << 6.4 << 8 << QSize(3000, 4000) << 2812.5;
    QTest::newRow("focal without a sensor width") << 0.0 << 4.5 << 0.0 << 1 << QSize(4000, 3000) << 0.0;
    QTest::newRow("nothing") << 0.0 << 0.0 << 0.0 << 0 << QSize(4000, 3000) << 0.0;
}

void tst_CameraModel::focalFromExif()
{
    QFETCH(double, focal35mm);
    QFETCH(double, focalMm);
    QFETCH(double, sensorWidthMm);
    QFETCH(int, orientation);
    QFETCH(QSize, size);
    QFETCH(double, expected);

    CameraModel::ExifFocal exif;
    exif.focal35mm = focal35mm;
    exif.focalMm = focalMm;
    exif.sensorWidthMm = sensorWidthMm;
    exif.orientation = orientation;
    const CameraModel::FocalEstimate estimate = CameraModel::focalFromExif(exif, size);
    QCOMPARE(estimate.source, CameraModel::FocalSource::Exif);
    QVERIFY2(std::abs(estimate.focalPx - expected) < 1e-9, qPrintable(QString::number(estimate.focalPx, 'g', 17)));
}

void tst_CameraModel::defaultFocal_fiftyDegrees()
{
    const CameraModel::FocalEstimate estimate = CameraModel::defaultFocal(QSize(1200, 900));
    QCOMPARE(estimate.source, CameraModel::FocalSource::Default);
    QCOMPARE(CameraModel::focalSourceName(estimate.source), "default");
    // The photo's edges, 600 pixels either side, are 25 degrees off its axis.
    QVERIFY(std::abs(2 * std::atan(600 / estimate.focalPx) * 180 / M_PI - 50) < 1e-9);
}

void tst_CameraModel::readExifFocal_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<double>("focal35mm");
    QTest::addColumn<double>("focalMm");
    QTest::addColumn<double>("sensorWidthMm");
    QTest::addColumn<int>("orientation");

    using E = TiffWriter;
    const TiffWriter little(false);
    const TiffWriter big(true);
    QTest::newRow("little-endian") << jpegWithExif(fullExif(false)) << 28.0 << 4.5 << 6.4 << 6;
    QTest::newRow("big-endian") << jpegWithExif(fullExif(true)) << 28.0 << 4.5 << 6.4 << 6;
    // 4000 / 15875 inches = 6.4 mm; the unit left out is inches.
    QTest::newRow("resolution per inch, the default unit")
        << jpegWithExif(big.block({}, {E::shortEntry(0xA002, 4000), E::rationalEntry(0xA20E, 15875, 1)})) << 0.0
        << 0.0 << 6.4 << 0;
    QTest::newRow("resolution per millimetre")
        << jpegWithExif(little.block({}, {E::longEntry(0xA002, 4000), E::rationalEntry(0xA20E, 625, 1),
                                          E::shortEntry(0xA210, 4)}))
        << 0.0 << 0.0 << 6.4 << 0;
    QTest::newRow("resolution without a unit")
        << jpegWithExif(little.block({}, {E::longEntry(0xA002, 4000), E::rationalEntry(0xA20E, 625, 1),
                                          E::shortEntry(0xA210, 1)}))
        << 0.0 << 0.0 << 0.0 << 0;
    QTest::newRow("orientation alone") << jpegWithExif(big.block({E::shortEntry(0x0112, 3)}, {})) << 0.0 << 0.0
                                       << 0.0 << 3;
    QTest::newRow("an XMP segment first") << jpegWithExif(fullExif(false),
                                                          segment(0xE1, "http://ns.adobe.com/xap/1.0/\0<x/>"))
                                          << 28.0 << 4.5 << 6.4 << 6;
    QTest::newRow("fill bytes before a marker")
        << jpegWithExif(fullExif(true), QByteArray("\xFF\xFF", 2) + segment(0xEC, "Ducky")) << 28.0 << 4.5 << 6.4
        << 6;

    // Hostile or broken files: what is broken reads as absent, the rest
    // as written.
    QTest::newRow("not a JPEG") << fullExif(false) << 0.0 << 0.0 << 0.0 << 0;
    QTest::newRow("empty") << QByteArray() << 0.0 << 0.0 << 0.0 << 0;
    QTest::newRow("no Exif segment") << QByteArray("\xFF\xD8\xFF\xDA\0\x02\xFF\xD9", 8) << 0.0 << 0.0 << 0.0 << 0;
    QByteArray wrongMagic = fullExif(false);
    wrongMagic[2] = 43;
    QTest::newRow("wrong TIFF magic") << jpegWithExif(wrongMagic) << 0.0 << 0.0 << 0.0 << 0;
    QByteArray ifd0Beyond = fullExif(true);
    ifd0Beyond[4] = char(0x7F);
    QTest::newRow("IFD0 beyond the block") << jpegWithExif(ifd0Beyond) << 0.0 << 0.0 << 0.0 << 0;
    QTest::newRow("Exif IFD beyond the block")
        << jpegWithExif(little.block({E::shortEntry(0x0112, 8)}, {}, 0xFFFFFFF0)) << 0.0 << 0.0 << 0.0 << 8;
    QTest::newRow("Exif IFD pointing at IFD0")
        << jpegWithExif(big.block({E::shortEntry(0x0112, 2)}, {}, 8)) << 0.0 << 0.0 << 0.0 << 2;
    QTest::newRow("rational beyond the block")
        << jpegWithExif(little.block({}, {{0x920A, 5, 1, 0xFFFFFFFC, 0, 0}})) << 0.0 << 0.0 << 0.0 << 0;
    QTest::newRow("zero denominator")
        << jpegWithExif(little.block({}, {E::rationalEntry(0x920A, 45, 0), E::shortEntry(0xA405, 35)})) << 35.0
        << 0.0 << 0.0 << 0;
    QTest::newRow("focal length as a short")
        << jpegWithExif(big.block({}, {E::shortEntry(0x920A, 45)})) << 0.0 << 0.0 << 0.0 << 0;
    QTest::newRow("count of two")
        << jpegWithExif(big.block({}, {{0xA405, 3, 2, 28, 0, 0}})) << 0.0 << 0.0 << 0.0 << 0;
    QTest::newRow("orientation 9") << jpegWithExif(big.block({E::shortEntry(0x0112, 9)}, {})) << 0.0 << 0.0 << 0.0
                                   << 0;
    QTest::newRow("zero resolution")
        << jpegWithExif(little.block({}, {E::longEntry(0xA002, 4000), E::rationalEntry(0xA20E, 0, 1)})) << 0.0
        << 0.0 << 0.0 << 0;
    QTest::newRow("huge resolution")
        << jpegWithExif(little.block({}, {E::longEntry(0xA002, 1), E::rationalEntry(0xA20E, 0xFFFFFFFF, 1)})) << 0.0
        << 0.0 << 1 / 4294967295.0 * 25.4 << 0;
    // An IFD that claims 65535 entries: those inside the block are read.
    QByteArray manyEntries = little.block({}, {E::shortEntry(0xA405, 50)});
    manyEntries[26] = char(0xFF);
    manyEntries[27] = char(0xFF);
    QTest::newRow("entry count beyond the block") << jpegWithExif(manyEntries) << 50.0 << 0.0 << 0.0 << 0;
    QByteArray longSegment = jpegWithExif(fullExif(false));
    const int app1 = int(longSegment.indexOf("\xFF\xE1"));
    longSegment[app1 + 2] = char(0x7F);
    QTest::newRow("segment longer than the file") << longSegment << 0.0 << 0.0 << 0.0 << 0;
    QByteArray shortLength = jpegWithExif(fullExif(false));
    shortLength[app1 + 2] = 0;
    shortLength[app1 + 3] = 1;
    QTest::newRow("segment length below two") << shortLength << 0.0 << 0.0 << 0.0 << 0;
}

void tst_CameraModel::readExifFocal()
{
    QFETCH(QByteArray, file);
    QFETCH(double, focal35mm);
    QFETCH(double, focalMm);
    QFETCH(double, sensorWidthMm);
    QFETCH(int, orientation);

    const CameraModel::ExifFocal exif = CameraModel::readExifFocal(file);
    QCOMPARE(exif.focal35mm, focal35mm);
    QVERIFY2(std::abs(exif.focalMm - focalMm) < 1e-12, qPrintable(QString::number(exif.focalMm)));
    QVERIFY2(std::abs(exif.sensorWidthMm - sensorWidthMm) < 1e-12 * std::max(1.0, sensorWidthMm),
             qPrintable(QString::number(exif.sensorWidthMm, 'g', 17)));
    QCOMPARE(exif.orientation, orientation);
}

// Every prefix of the file that ends inside the Exif segment gives
// nothing; from its end on, everything.
void tst_CameraModel::readExifFocal_everyTruncationGivesNothing()
{
    for (const bool bigEndian : {false, true}) {
        const QByteArray file = jpegWithExif(fullExif(bigEndian));
        const int exifEnd = int(file.indexOf("\xFF\xDA"));
        for (int length = 0; length < file.size(); ++length) {
            const CameraModel::ExifFocal exif = CameraModel::readExifFocal(file.left(length));
            if (length < exifEnd) {
                QVERIFY2(exif.focal35mm == 0 && exif.focalMm == 0 && exif.sensorWidthMm == 0 && exif.orientation == 0,
                         qPrintable(QStringLiteral("%1 bytes").arg(length)));
            } else {
                QCOMPARE(exif.focal35mm, 28.0);
                QCOMPARE(exif.orientation, 6);
            }
        }
    }
}

void tst_CameraModel::initialRotations_exactHomographies()
{
    const Rig rig = TavoCameraRig::turningRig(7, -75, 25, 1200);
    // Pairs given either way round, some scaled by a negative factor (the
    // same homography), and one weak pair that closes a loop.
    std::vector<CameraModel::PairHomography> pairs;
    for (int i = 0; i + 1 < 7; ++i) {
        pairs.push_back(i % 2 ? pairOf(rig, i + 1, i, 80 + i) : pairOf(rig, i, i + 1, 80 + i));
        if (i % 3 == 0) {
            for (double &h : pairs.back().homography) {
                h *= -2.5;
            }
        }
    }
    pairs.push_back(pairOf(rig, 2, 4, 30));
    std::vector<TavoStitchingCamera> cameras = rig.cameras;
    for (TavoStitchingCamera &camera : cameras) {
        camera.rotation = {{0, 0, 0, 0, 0, 0, 0, 0, 0}};
    }
    QCOMPARE(CameraModel::initialRotations(pairs, 3, cameras), 7);
    QVERIFY(TavoCameraRig::rotationOf(cameras[3]).isIdentity(0));
    for (const TavoStitchingCamera &camera : cameras) {
        const Eigen::Matrix3d r = TavoCameraRig::rotationOf(camera);
        QVERIFY((r * r.transpose()).isIdentity(1e-12));
        QVERIFY(std::abs(r.determinant() - 1) < 1e-12);
    }
    QVERIFY(TavoCameraRig::largestRelativeErrorDeg(cameras, rig.cameras) < 1e-9);
}

void tst_CameraModel::initialRotations_strongestPairsWin_data()
{
    QTest::addColumn<int>("wrongMatches");
    QTest::addColumn<int>("wrongSource");
    QTest::addColumn<int>("wrongReference");
    QTest::addColumn<bool>("wrongUsed");

    // A triangle of photos 0, 1, 2: two true pairs of 100 matches and a
    // false homography for the third (the identity: the photos taken for
    // one). The tree takes two of the three.
    QTest::newRow("weaker false pair passed over") << 99 << 0 << 2 << false;
    QTest::newRow("stronger false pair taken") << 101 << 1 << 2 << true;
    QTest::newRow("tie: 0-2 comes before 1-2") << 100 << 0 << 2 << true;
    QTest::newRow("tie: 1-2 comes after 0-2") << 100 << 1 << 2 << false;
}

void tst_CameraModel::initialRotations_strongestPairsWin()
{
    QFETCH(int, wrongMatches);
    QFETCH(int, wrongSource);
    QFETCH(int, wrongReference);
    QFETCH(bool, wrongUsed);

    Rig rig;
    for (int i = 0; i < 3; ++i) {
        TavoCameraRig::addPhoto(rig, QSize(1200, 900), 1100, 20 * i, 2 * i, -i);
    }
    // The true pairs of the triangle but the one that the false pair takes
    // the place of.
    std::vector<CameraModel::PairHomography> pairs;
    for (const auto &[a, b] : {std::pair(0, 1), std::pair(0, 2), std::pair(1, 2)}) {
        if (a != wrongSource || b != wrongReference) {
            pairs.push_back(pairOf(rig, a, b));
        }
    }
    pairs.push_back({wrongSource, wrongReference, {{1, 0, 0, 0, 1, 0, 0, 0, 1}}, wrongMatches});
    std::vector<TavoStitchingCamera> cameras = rig.cameras;
    QCOMPARE(CameraModel::initialRotations(pairs, 0, cameras), 3);
    const auto relative = [](const std::vector<TavoStitchingCamera> &c, int a, int b) {
        return Eigen::Matrix3d(TavoCameraRig::rotationOf(c[b]) * TavoCameraRig::rotationOf(c[a]).transpose());
    };
    const double trueError = TavoCameraRig::largestRelativeErrorDeg(cameras, rig.cameras);
    if (wrongUsed) {
        // The identity homography of equal focals: the two cameras turned
        // alike.
        QVERIFY(relative(cameras, wrongSource, wrongReference).isIdentity(1e-12));
        QVERIFY(trueError > 1);
    } else {
        QVERIFY(trueError < 1e-9);
    }
}

void tst_CameraModel::initialRotations_unjoinedPhotoKeepsItsRotation()
{
    const Rig rig = TavoCameraRig::turningRig(4, 0, 25, 1200);
    std::vector<TavoStitchingCamera> cameras = rig.cameras;
    cameras[3].rotation = {{0, 1, 0, -1, 0, 0, 0, 0, 1}};
    const std::vector<CameraModel::PairHomography> pairs = {pairOf(rig, 0, 1), pairOf(rig, 2, 1),
                                                            pairOf(rig, 3, 3), pairOf(rig, 3, 7)};
    QCOMPARE(CameraModel::initialRotations(pairs, 1, cameras), 3);
    QCOMPARE(cameras[3].rotation, (CameraModel::Matrix3{{0, 1, 0, -1, 0, 0, 0, 0, 1}}));
    QCOMPARE(CameraModel::initialRotations(pairs, 4, cameras), 0);
    QCOMPARE(CameraModel::initialRotations(pairs, -1, cameras), 0);
}

// A level rig whose yaws centre on 0, seen from a world turned by a known
// rotation: straightening gives the level rig back, camera by camera.
void tst_CameraModel::straighten_recoversTheLevelWorld()
{
    const Rig level = levelRig({-75, -50, -25, 0, 25, 50, 75});
    const Eigen::Matrix3d q = TavoCameraRig::cameraToWorld(30, -5, 8);
    std::vector<TavoStitchingCamera> cameras = turnedWorld(level, q);
    QVERIFY(largestTiltDeg(cameras) > 5);
    CameraModel::rotateWorld(cameras, CameraModel::straighten(cameras));
    QVERIFY2(largestTiltDeg(cameras) < 0.01, qPrintable(QString::number(largestTiltDeg(cameras))));
    for (size_t i = 0; i < cameras.size(); ++i) {
        QVERIFY(TavoCameraRig::rotationOf(cameras[i]).isApprox(TavoCameraRig::rotationOf(level.cameras[i]), 1e-12));
    }
}

void tst_CameraModel::straighten_levelsAFullTurn()
{
    std::vector<double> yaws;
    for (int i = 0; i < 10; ++i) {
        yaws.push_back(36 * i);
    }
    std::vector<TavoStitchingCamera> cameras = turnedWorld(levelRig(yaws), TavoCameraRig::cameraToWorld(-40, 12, -9));
    CameraModel::rotateWorld(cameras, CameraModel::straighten(cameras));
    QVERIFY2(largestTiltDeg(cameras) < 0.01, qPrintable(QString::number(largestTiltDeg(cameras))));
    for (const TavoStitchingCamera &camera : cameras) {
        // Y down: the cameras' own y axes point down, not up.
        QVERIFY(TavoCameraRig::rotationOf(camera)(1, 1) > 0.9);
    }
}

// Photos each rolled their own way: no vertical is perpendicular to all
// their x axes; the one chosen is where the sum of the squared heights of
// the x axes is least, so its derivative is zero in both directions that
// tilt the vertical: sum x_y x_x = sum x_y x_z = 0 in the straightened
// world. Turned a little either way, the vertical gives a larger sum.
void tst_CameraModel::straighten_rolledPhotosAsLevelAsTheyAllow()
{
    Rig rig;
    const double rolls[] = {3, -2, 4, 1, -5, 2};
    for (int i = 0; i < 6; ++i) {
        TavoCameraRig::addPhoto(rig, QSize(1200, 900), 1000, 30 * i, 5 - 2 * i, rolls[i]);
    }
    std::vector<TavoStitchingCamera> cameras = turnedWorld(rig, TavoCameraRig::cameraToWorld(10, 6, -4));
    CameraModel::rotateWorld(cameras, CameraModel::straighten(cameras));
    const auto heights = [](const std::vector<TavoStitchingCamera> &c, const Eigen::Matrix3d &tilt) {
        double sum = 0;
        double sx = 0, sz = 0;
        for (const TavoStitchingCamera &camera : c) {
            const Eigen::Vector3d x = tilt * TavoCameraRig::rotationOf(camera).row(0).transpose();
            sum += x.y() * x.y();
            sx += x.y() * x.x();
            sz += x.y() * x.z();
        }
        return std::array<double, 3>{sum, sx, sz};
    };
    const std::array<double, 3> at = heights(cameras, Eigen::Matrix3d::Identity());
    QVERIFY(std::abs(at[1]) < 1e-12 && std::abs(at[2]) < 1e-12);
    for (const Eigen::Vector3d &axis : {Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitZ()}) {
        for (const double angle : {-1e-3, 1e-3}) {
            QVERIFY(heights(cameras, Eigen::AngleAxisd(angle, axis).toRotationMatrix())[0] > at[0]);
        }
    }
}

void tst_CameraModel::straighten_onePhotoTakesItsOwnFrame()
{
    Rig rig;
    TavoCameraRig::addPhoto(rig, QSize(1200, 900), 1000, 40, -12, 7);
    std::vector<TavoStitchingCamera> cameras = rig.cameras;
    CameraModel::rotateWorld(cameras, CameraModel::straighten(cameras));
    QVERIFY(TavoCameraRig::rotationOf(cameras[0]).isIdentity(1e-12));
    QCOMPARE(CameraModel::straighten({}), (CameraModel::Matrix3{{1, 0, 0, 0, 1, 0, 0, 0, 1}}));
}

void tst_CameraModel::straighten_centreAtTheMiddleOfTheYaws()
{
    // Axes at -10, 20 and 100 degrees, given out of order: the middle of
    // their arc is 45. Across the back: 160, -170 (190) and -120 (240)
    // have the middle 200, which a plain mean of the angles would miss.
    const std::vector<std::vector<double>> sets = {{100, -10, 20}, {-170, 160, -120}};
    const double middles[] = {45, 200};
    for (int s = 0; s < 2; ++s) {
        const Rig level = levelRig(sets[s]);
        std::vector<TavoStitchingCamera> cameras = level.cameras;
        CameraModel::rotateWorld(cameras, CameraModel::straighten(cameras));
        for (size_t i = 0; i < cameras.size(); ++i) {
            const double expected = std::remainder(sets[s][i] - middles[s], 360);
            QVERIFY2(std::abs(yawDeg(cameras[i]) - expected) < 1e-9,
                     qPrintable(QStringLiteral("%1 for %2").arg(yawDeg(cameras[i])).arg(expected)));
        }
    }
}

void tst_CameraModel::photoSpan_data()
{
    QTest::addColumn<std::vector<TavoStitchingCamera>>("cameras");
    QTest::addColumn<std::vector<QSize>>("sizes");
    QTest::addColumn<double>("acrossDeg");
    QTest::addColumn<double>("downDeg");
    QTest::addColumn<bool>("fullTurn");
    QTest::addColumn<double>("toleranceDeg");

    const auto degrees = [](double radians) { return radians * 180 / M_PI; };
    // A level 1200 x 900 photo of focal 1000 reaches 600 and 450 pixels
    // from its centre to its edges.
    const double across = 2 * degrees(std::atan(0.6));
    const double down = 2 * degrees(std::atan(0.45));

    const Rig one = levelRig({0});
    QTest::newRow("one level photo") << one.cameras << one.sizes << across << down << false << 1e-6;
    // Pitched, its height is its own, but its upper corners, nearer the
    // zenith, spread wider in yaw than its sides.
    Rig pitched;
    TavoCameraRig::addPhoto(pitched, QSize(1200, 900), 1000, 0, 20);
    const Eigen::Vector3d corner = TavoCameraRig::rotationOf(pitched.cameras[0]).transpose() *
                                   Eigen::Vector3d(600, 450, 1000);
    const Eigen::Vector3d otherCorner = TavoCameraRig::rotationOf(pitched.cameras[0]).transpose() *
                                        Eigen::Vector3d(600, -450, 1000);
    const double pitchedAcross =
        2 * degrees(std::max(std::atan2(corner.x(), corner.z()), std::atan2(otherCorner.x(), otherCorner.z())));
    QVERIFY(pitchedAcross > across + 1);
    QTest::newRow("one photo pitched") << pitched.cameras << pitched.sizes << pitchedAcross << down << false << 1e-6;
    Rig portrait;
    TavoCameraRig::addPhoto(portrait, QSize(1200, 900), 1000, 10, 0, 90);
    QTest::newRow("one photo rolled upright") << portrait.cameras << portrait.sizes << down << across << false << 1e-6;
    Rig two;
    TavoCameraRig::addPhoto(two, QSize(1200, 900), 1000, -30);
    TavoCameraRig::addPhoto(two, QSize(1200, 900), 1000, 30);
    QTest::newRow("two photos 60 degrees apart") << two.cameras << two.sizes << 60 + across << down << false << 1e-6;
    // Across the back of the circle: -165 and 165.
    Rig back;
    TavoCameraRig::addPhoto(back, QSize(1200, 900), 1000, 165);
    TavoCameraRig::addPhoto(back, QSize(1200, 900), 1000, -165);
    QTest::newRow("two photos across the back") << back.cameras << back.sizes << 30 + across << down << false << 1e-6;
    std::vector<double> eight;
    for (int i = 0; i < 8; ++i) {
        eight.push_back(45 * i);
    }
    Rig ring;
    for (double yaw : eight) {
        TavoCameraRig::addPhoto(ring, QSize(1200, 900), 1000, yaw);
    }
    QTest::newRow("eight photos close the circle") << ring.cameras << ring.sizes << 360.0 << down << true << 1e-6;
    // Of focal 2000, 2 atan(0.3) = 33.4 degrees each: eight gaps of 11.6.
    Rig sparse;
    for (double yaw : eight) {
        TavoCameraRig::addPhoto(sparse, QSize(1200, 900), 2000, yaw);
    }
    QTest::newRow("eight narrow photos leave gaps")
        << sparse.cameras << sparse.sizes << 360 - (45 - 2 * degrees(std::atan(0.3)))
        << 2 * degrees(std::atan(450.0 / 2000)) << false << 1e-6;
    // Looking straight down, the photo holds the nadir: every yaw, and
    // from the nadir up to the photo's upper corners (the farthest of its
    // outline from the nadir), seen at atan(sqrt(600^2 + 450^2) / 1000)
    // off the axis.
    Rig nadir;
    TavoCameraRig::addPhoto(nadir, QSize(1200, 900), 1000, 0, -90);
    QTest::newRow("a photo of the nadir spans every yaw")
        << nadir.cameras << nadir.sizes << 360.0 << degrees(std::atan(0.75)) << true << 1e-6;
    Rig zenith;
    TavoCameraRig::addPhoto(zenith, QSize(1200, 900), 1000, 0, 90, 30);
    QTest::newRow("a photo of the zenith spans every yaw")
        << zenith.cameras << zenith.sizes << 360.0 << degrees(std::atan(0.75)) << true << 1e-6;
    // Barrel distortion: a point seen at radius r_d has the ideal radius r
    // of r (1 - 0.06 r^2) = r_d (bisection here). Across, the corners see
    // farthest out; down, the top edge is searched densely for its highest
    // ray, which lies between its middle and its corners: the span samples
    // the outline more coarsely.
    const auto ideal = [](double x, double y) -> Eigen::Vector2d {
        const double seen = std::hypot(x, y);
        double low = seen, high = 2 * seen + 1;
        for (int i = 0; i < 200; ++i) {
            const double mid = (low + high) / 2;
            (mid * (1 - 0.06 * mid * mid) < seen ? low : high) = mid;
        }
        return Eigen::Vector2d(x, y) * (seen > 0 ? low / seen : 1);
    };
    const double cornerX = ideal(0.6, 0.45).x();
    double highest = 0;
    for (int i = 0; i <= 12000; ++i) {
        const Eigen::Vector2d p = ideal(-0.6 + i * 1e-4, 0.45);
        highest = std::max(highest, std::atan(p.y() / std::hypot(1.0, p.x())));
    }
    Rig barrel;
    TavoCameraRig::addPhoto(barrel, QSize(1200, 900), 1000, 0, 0, 0, -0.06);
    QTest::newRow("barrel distortion widens the view")
        << barrel.cameras << barrel.sizes << 2 * degrees(std::atan(cornerX)) << 2 * degrees(highest) << false << 0.01;
    std::vector<TavoStitchingCamera> noFocal = one.cameras;
    noFocal[0].focalPx = 0;
    QTest::newRow("no focal, no span") << noFocal << one.sizes << 0.0 << 0.0 << false << 1e-6;
}

void tst_CameraModel::photoSpan()
{
    QFETCH(std::vector<TavoStitchingCamera>, cameras);
    QFETCH(std::vector<QSize>, sizes);
    QFETCH(double, acrossDeg);
    QFETCH(double, downDeg);
    QFETCH(bool, fullTurn);
    QFETCH(double, toleranceDeg);

    const CameraModel::PhotoSpan span = CameraModel::photoSpan(cameras, sizes);
    QVERIFY2(std::abs(span.acrossDeg - acrossDeg) < toleranceDeg,
             qPrintable(QStringLiteral("%1 for %2").arg(span.acrossDeg, 0, 'g', 12).arg(acrossDeg, 0, 'g', 12)));
    QVERIFY2(std::abs(span.downDeg - downDeg) < toleranceDeg,
             qPrintable(QStringLiteral("%1 for %2").arg(span.downDeg, 0, 'g', 12).arg(downDeg, 0, 'g', 12)));
    QCOMPARE(span.fullTurn, fullTurn);
}

void tst_CameraModel::chooseProjection_data()
{
    QTest::addColumn<double>("acrossDeg");
    QTest::addColumn<double>("downDeg");
    QTest::addColumn<int>("kind");

    QTest::newRow("narrow: plane") << 62.0 << 48.0 << int(TavoStitchingProjection::Plane);
    QTest::newRow("90 by 90: plane") << 90.0 << 90.0 << int(TavoStitchingProjection::Plane);
    QTest::newRow("wider than 90: cylinder") << 90.5 << 48.0 << int(TavoStitchingProjection::Cylindrical);
    QTest::newRow("150 by 100: cylinder") << 150.0 << 100.0 << int(TavoStitchingProjection::Cylindrical);
    QTest::newRow("full turn: cylinder") << 360.0 << 62.0 << int(TavoStitchingProjection::Cylindrical);
    QTest::newRow("150 by 101: sphere") << 150.0 << 101.0 << int(TavoStitchingProjection::Spherical);
    QTest::newRow("a tall column: sphere") << 60.0 << 120.0 << int(TavoStitchingProjection::Spherical);
    QTest::newRow("just taller than 90: sphere") << 80.0 << 90.5 << int(TavoStitchingProjection::Spherical);
}

void tst_CameraModel::chooseProjection()
{
    QFETCH(double, acrossDeg);
    QFETCH(double, downDeg);
    QFETCH(int, kind);
    QCOMPARE(int(CameraModel::chooseProjection(acrossDeg, downDeg)), kind);
}

void tst_CameraModel::planeRefusal_data()
{
    QTest::addColumn<double>("acrossDeg");
    QTest::addColumn<double>("downDeg");
    QTest::addColumn<bool>("fullTurn");
    QTest::addColumn<bool>("refused");

    QTest::newRow("150 across: held") << 150.0 << 60.0 << false << false;
    QTest::newRow("151 across: refused") << 151.0 << 60.0 << false << true;
    QTest::newRow("151 down: refused") << 60.0 << 151.0 << false << true;
    QTest::newRow("full turn: refused") << 360.0 << 60.0 << true << true;
}

void tst_CameraModel::planeRefusal()
{
    QFETCH(double, acrossDeg);
    QFETCH(double, downDeg);
    QFETCH(bool, fullTurn);
    QFETCH(bool, refused);

    CameraModel::PhotoSpan span;
    span.acrossDeg = acrossDeg;
    span.downDeg = downDeg;
    span.fullTurn = fullTurn;
    const QString reason = CameraModel::planeRefusal(span);
    QCOMPARE(!reason.isEmpty(), refused);
    if (refused) {
        QVERIFY2(reason.contains("cylindrical") && reason.contains("spherical"), qPrintable(reason));
        QVERIFY(reason.contains(QString::number(std::lround(acrossDeg))));
        QVERIFY(!reason.contains('\n'));
    }
}

void tst_CameraModel::chooseModel_data()
{
    QTest::addColumn<double>("rotationRmsPx");
    QTest::addColumn<double>("homographyRmsPx");
    QTest::addColumn<double>("acrossDeg");
    QTest::addColumn<bool>("rotation");

    const double none = std::numeric_limits<double>::infinity();
    QTest::newRow("as good as the homographies") << 0.3 << 0.28 << 60.0 << true;
    QTest::newRow("at 1.2 times") << 0.6 << 0.5 << 60.0 << true;
    QTest::newRow("beyond 1.2 times on a narrow set") << 0.61 << 0.5 << 60.0 << false;
    QTest::newRow("beyond 1.2 times, but wider than a plane") << 0.61 << 0.5 << 121.0 << true;
    QTest::newRow("within 1.2 times but 1 px") << 1.0 << 0.9 << 60.0 << false;
    QTest::newRow("wide but 1 px") << 1.0 << 0.9 << 200.0 << false;
    QTest::newRow("flat scene: homographies far better") << 3.0 << 0.2 << 80.0 << false;
    QTest::newRow("no homography model") << 0.4 << none << 178.0 << true;
    QTest::newRow("no homography model, poor rotation fit") << 1.5 << none << 178.0 << false;
    QTest::newRow("rotation fit not a number") << std::nan("") << 0.4 << 60.0 << false;
}

void tst_CameraModel::chooseModel()
{
    QFETCH(double, rotationRmsPx);
    QFETCH(double, homographyRmsPx);
    QFETCH(double, acrossDeg);
    QFETCH(bool, rotation);
    QCOMPARE(CameraModel::chooseModel(rotationRmsPx, homographyRmsPx, acrossDeg) == CameraModel::CameraModelKind::Rotation,
             rotation);
}

QTEST_APPLESS_MAIN(tst_CameraModel)
#include "tst_cameramodel.moc"
