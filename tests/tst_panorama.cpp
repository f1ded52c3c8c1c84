// The assembly of several photos on one canvas and their exposure gains,
// on photos placed by whole-pixel shifts, where every pixel that one photo
// alone covers must be that photo's own.
#include "tavotestdata.h"
#include "tavotestutil.h"

#include <tavostitchingblender.h>
#include <tavostitchingpanorama.h>

#include <QTest>

#include <cfloat>
#include <cmath>

namespace {

// A photo whose pixels tell where they are: no two in a photo alike.
QImage labelledPhoto(int width, int height, int seed)
{
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            image.setPixel(x, y, qRgb((x * 7 + seed * 40) % 256, (y * 5 + seed * 90) % 256, (x + y + seed * 17) % 256));
        }
    }
    return image;
}

// Random pixels: a view of them shows any misplaced row or column.
QImage noisePhoto(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32);
    quint32 state = 12345;
    for (int y = 0; y < height; ++y) {
        auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            state = state * 1664525u + 1013904223u;
            row[x] = qRgb(int(state >> 24), int(state >> 16) & 255, int(state >> 8) & 255);
        }
    }
    return image;
}

QImage filledPhoto(int width, int height, int level)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(qRgb(level, level, level));
    return image;
}

} // namespace

class tst_Panorama : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void canvas_boundsEveryOutline();
    void canvas_invalidBeyondTheHorizon();
    void canvas_placesAPhotoInFrontOfTheHorizonOnly_data();
    void canvas_placesAPhotoInFrontOfTheHorizonOnly();
    void assemble_keepsEachPhotoWhereItIsAlone_data();
    void assemble_keepsEachPhotoWhereItIsAlone();
    void assemble_blendsWherePhotosMeet_data() { assemble_keepsEachPhotoWhereItIsAlone_data(); }
    void assemble_blendsWherePhotosMeet();
    void assemble_joinsTallPhotosAsTheirPairBlend();
    void assemble_joinsEveryPhotoUnderTheNext_data() { assemble_keepsEachPhotoWhereItIsAlone_data(); }
    void assemble_joinsEveryPhotoUnderTheNext();
    void assemble_refusesACanvasBeyondTheLimit();
    void exposureGains_evenOutEveryOverlap();
    void exposureGains_photoOverlappingNoneKeepsOne();
    void exposureGains_samplesOnlyWhereThePhotosMeet();
};

void tst_Panorama::initTestCase()
{
    TAVO_SKIP_WITHOUT_DEVICE();
}

void tst_Panorama::canvas_boundsEveryOutline()
{
    // Pixel-edge outlines: [0, 200] x [0, 120], [150.5, 350.5] x [10, 130]
    // and, turned a quarter, x in [400 - 120, 400] and y in [-5, 195]; the
    // box taken outward and one pixel more each way.
    QTransform quarter;
    quarter.translate(400, -5);
    quarter.rotate(90);
    const TavoStitchingPanorama::Canvas canvas = TavoStitchingPanorama::canvas(
        {QSize(200, 120), QSize(200, 120), QSize(200, 120)},
        {QTransform(), QTransform::fromTranslate(150.5, 10), quarter});
    QVERIFY(canvas.valid);
    QCOMPARE(canvas.x0, qint64(0));
    QCOMPARE(canvas.y0, qint64(-5));
    QCOMPARE(canvas.width, qint64(401));
    QCOMPARE(canvas.height, qint64(201));
    QCOMPARE(TavoStitchingPanorama::canvasLimit({QSize(200, 120), QSize(10, 10)}), qint64(8 * (24000 + 100)));
}

void tst_Panorama::canvas_invalidBeyondTheHorizon()
{
    const QTransform tilted(1, 0, -0.01, 0, 1, 0, 0, 0, 1); // w = 1 - 0.01 x: 0 at x = 100
    QVERIFY(!TavoStitchingPanorama::canvas({QSize(200, 120), QSize(200, 120)}, {QTransform(), tilted}).valid);
    QVERIFY(!TavoStitchingPanorama::canvas({QSize(200, 120)}, {}).valid);
    QVERIFY(TavoStitchingPanorama::assemble({filledPhoto(200, 120, 90), filledPhoto(200, 120, 90)},
                                            {QTransform(), tilted}, TavoStitchingPanorama::MultiBand)
                .isNull());
    // Finite in the frame (its corners land at x = 0 and x = -22), but
    // its element of the largest double times the canvas's shift of 22 is
    // infinite: no place on the canvas.
    const QTransform overflowing(-27.5, 0, 0.25, 0, 0, DBL_MAX, 0, 0, 1);
    QVERIFY(!TavoStitchingPanorama::canvas({QSize(13, 1), QSize(1, 3)}, {QTransform(), overflowing}).valid);
}

void tst_Panorama::canvas_placesAPhotoInFrontOfTheHorizonOnly_data()
{
    // The second photo is 256 x 120 beside a first of 200 x 120 at the
    // origin. Tilted by w = 1 - x / 512 its right edge, where w = 1/2, lands
    // at x = 512 and reaches from y = 0 to 240: a canvas of 513 x 241.
    QTest::addColumn<QTransform>("transform");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<qint64>("width");
    QTest::addColumn<qint64>("height");
    const double tilt = -1.0 / 512;
    QTest::newRow("in front of the horizon") << QTransform(1, 0, tilt, 0, 1, 0, 0, 0, 1) << true << qint64(513)
                                             << qint64(241);
    // Defined up to scale: weights of about 6e-8 place it just the same.
    const double s = std::ldexp(1.0, -24);
    QTest::newRow("the same scaled by 2^-24") << QTransform(s, 0, s * tilt, 0, s, 0, 0, 0, s) << true << qint64(513)
                                              << qint64(241);
    QTest::newRow("a corner on the horizon") << QTransform(1, 0, -1.0 / 256, 0, 1, 0, 0, 0, 1) << false << qint64(0)
                                             << qint64(0);
    QTest::newRow("every corner behind the eye") << QTransform(-1, 0, 0, 0, -1, 0, 0, 0, -1) << false << qint64(0)
                                                 << qint64(0);
    QTest::newRow("a corner sent to infinity") << QTransform(DBL_MAX, 0, 0, 0, 1, 0, 0, 0, 1) << false << qint64(0)
                                               << qint64(0);
}

void tst_Panorama::canvas_placesAPhotoInFrontOfTheHorizonOnly()
{
    QFETCH(QTransform, transform);
    QFETCH(bool, valid);
    QFETCH(qint64, width);
    QFETCH(qint64, height);
    const TavoStitchingPanorama::Canvas canvas =
        TavoStitchingPanorama::canvas({QSize(200, 120), QSize(256, 120)}, {QTransform(), transform});
    QCOMPARE(canvas.valid, valid);
    if (valid) {
        QCOMPARE(canvas.x0, qint64(0));
        QCOMPARE(canvas.y0, qint64(0));
        QCOMPARE(canvas.width, width);
        QCOMPARE(canvas.height, height);
    }
}

void tst_Panorama::assemble_keepsEachPhotoWhereItIsAlone_data()
{
    QTest::addColumn<int>("blend");
    QTest::newRow("multi-band") << int(TavoStitchingPanorama::MultiBand);
    QTest::newRow("gradient") << int(TavoStitchingPanorama::Gradient);
}

void tst_Panorama::assemble_keepsEachPhotoWhereItIsAlone()
{
    QFETCH(int, blend);
    // Three photos in a row, each by a whole-pixel shift, the third placed
    // first so that the second joins two photos at once.
    const QList<QImage> photos{labelledPhoto(200, 120, 1), labelledPhoto(200, 120, 2), labelledPhoto(200, 120, 3)};
    const QList<QPoint> at{QPoint(300, -5), QPoint(0, 0), QPoint(150, 10)};
    QList<QTransform> toFrame;
    for (const QPoint &p : at) {
        toFrame << QTransform::fromTranslate(p.x(), p.y());
    }
    const QImage canvas = TavoStitchingPanorama::assemble(photos, toFrame, TavoStitchingPanorama::Blend(blend));
    QVERIFY(!canvas.isNull());
    // x from 0 to 500, y from -5 to 130, one more pixel each way.
    QCOMPARE(canvas.size(), QSize(501, 136));
    const QPoint origin(0, -5);

    for (int y = -5; y < 131; ++y) {
        for (int x = 0; x < 501; ++x) {
            QList<int> covering;
            for (int k = 0; k < 3; ++k) {
                if (QRect(at[k], photos[k].size()).contains(x, y)) {
                    covering << k;
                }
            }
            const QRgb pixel = canvas.pixel(QPoint(x, y) - origin);
            if (covering.isEmpty()) {
                if (qAlpha(pixel) != 0) {
                    QFAIL(qPrintable(QStringLiteral("(%1, %2) covered by no photo is not transparent").arg(x).arg(y)));
                }
                continue;
            }
            if (qAlpha(pixel) != 255) {
                QFAIL(qPrintable(QStringLiteral("(%1, %2) covered by a photo is not opaque").arg(x).arg(y)));
            }
            // Away from the others by more than a blend reaches, a photo is itself.
            const int k = covering.first();
            bool alone = covering.size() == 1;
            for (int other = 0; other < 3 && alone; ++other) {
                alone = other == k || !QRect(at[other], photos[other].size()).adjusted(-130, -130, 130, 130).contains(x, y);
            }
            if (alone && pixel != photos[k].pixel(QPoint(x, y) - at[k])) {
                QFAIL(qPrintable(QStringLiteral("(%1, %2) differs from photo %3's own pixel").arg(x).arg(y).arg(k)));
            }
        }
    }
}

void tst_Panorama::assemble_blendsWherePhotosMeet()
{
    QFETCH(int, blend);
    // A dark photo and a light one, the second half over the first: across
    // the overlap the canvas goes from one to the other without a step.
    const QList<QImage> photos{filledPhoto(200, 120, 60), filledPhoto(200, 120, 180)};
    const QList<QTransform> toFrame{QTransform(), QTransform::fromTranslate(100, 0)};
    const QImage canvas = TavoStitchingPanorama::assemble(photos, toFrame, TavoStitchingPanorama::Blend(blend));
    QVERIFY(!canvas.isNull());
    int previous = 0;
    int between = 0;
    for (int x = 0; x < 300; ++x) {
        const int level = qGreen(canvas.pixel(x, 60));
        QVERIFY2(level >= previous, qPrintable(QStringLiteral("falls at x = %1").arg(x)));
        between += level > 60 && level < 180 ? 1 : 0;
        previous = level;
    }
    QCOMPARE(qGreen(canvas.pixel(0, 60)), 60);
    QCOMPARE(qGreen(canvas.pixel(299, 60)), 180);
    QVERIFY2(between >= 10, qPrintable(QString::number(between)));
}

void tst_Panorama::assemble_joinsTallPhotosAsTheirPairBlend()
{
    // Two views of random pixels, 1300 rows tall, the second turned and
    // scaled, which the assembly joins a few hundred rows at a time: the
    // canvas must be the pair blend of the whole (the same box), except where
    // a band's coarsest levels see less of the photos than the whole does.
    const QImage noise = noisePhoto(2000, 1800);
    const QSize size(900, 1300);
    const QTransform aToPhoto = TavoTest::viewPlacement(100, 200, 0, 1, 450, 650);
    const QTransform bToPhoto = TavoTest::viewPlacement(750, 220, 2, 0.95, 450, 650);
    const QImage a = TavoTest::viewOf(noise, aToPhoto, size);
    const QImage b = TavoTest::viewOf(noise, bToPhoto, size);
    const QTransform bToA = bToPhoto * aToPhoto.inverted();
    const QImage assembled =
        TavoStitchingPanorama::assemble({a, b}, {QTransform(), bToA}, TavoStitchingPanorama::MultiBand);
    const QImage pair = TavoStitchingBlender::multiBandBlend(b, a, bToA, nullptr, 0);
    QVERIFY(!assembled.isNull() && !pair.isNull());
    QCOMPARE(assembled.size(), pair.size());

    int largest = 0;
    qint64 differing = 0;
    qint64 outlinePixels = 0;
    for (int y = 0; y < pair.height(); ++y) {
        const auto *got = reinterpret_cast<const QRgb *>(assembled.constScanLine(y));
        const auto *want = reinterpret_cast<const QRgb *>(pair.constScanLine(y));
        for (int x = 0; x < pair.width(); ++x) {
            // Pixels on the turned outline may fall either side of it.
            if (qAlpha(got[x]) != qAlpha(want[x])) {
                ++outlinePixels;
                continue;
            }
            const int difference = std::max({std::abs(qRed(got[x]) - qRed(want[x])),
                                             std::abs(qGreen(got[x]) - qGreen(want[x])),
                                             std::abs(qBlue(got[x]) - qBlue(want[x]))});
            largest = std::max(largest, difference);
            differing += difference > 0 ? 1 : 0;
        }
    }
    QVERIFY2(largest <= 3, qPrintable(QString::number(largest)));
    // The outline is about 2 x 2200 pixels long.
    QVERIFY2(outlinePixels <= 100, qPrintable(QString::number(outlinePixels)));
    QVERIFY2(differing < qint64(pair.width()) * pair.height() / 20, qPrintable(QString::number(differing)));
}

void tst_Panorama::assemble_joinsEveryPhotoUnderTheNext()
{
    QFETCH(int, blend);
    // Two dark photos 500 rows apart, then a light one over the right half of
    // both: what the canvas holds under it lies in rows far apart, which the
    // threads search apart. Over each dark photo the two must be mixed;
    // painted over, as where the canvas holds nothing, it would be light.
    const QList<QImage> photos{filledPhoto(200, 100, 60), filledPhoto(200, 100, 60), filledPhoto(200, 600, 180)};
    const QList<QTransform> toFrame{QTransform(), QTransform::fromTranslate(0, 500), QTransform::fromTranslate(100, 0)};
    const QImage canvas = TavoStitchingPanorama::assemble(photos, toFrame, TavoStitchingPanorama::Blend(blend));
    QVERIFY(!canvas.isNull());
    QCOMPARE(canvas.size(), QSize(301, 601));
    for (const int firstRow : {0, 500}) {
        for (int y = firstRow; y < firstRow + 100; ++y) {
            for (int x = 100; x < 200; ++x) {
                const int level = qGreen(canvas.pixel(x, y));
                if (level <= 60 || level >= 180) {
                    QFAIL(qPrintable(QStringLiteral("(%1, %2) is %3, not a mix of 60 and 180").arg(x).arg(y).arg(level)));
                }
            }
        }
    }
}

void tst_Panorama::assemble_refusesACanvasBeyondTheLimit()
{
    // Two photos of 100 x 100, the second at (300, 300): the box of 401 x 401
    // is just over 8 x their 20,000 pixels.
    const QList<QImage> photos{filledPhoto(100, 100, 90), filledPhoto(100, 100, 90)};
    const QList<QTransform> apart{QTransform(), QTransform::fromTranslate(300, 300)};
    const TavoStitchingPanorama::Canvas canvas = TavoStitchingPanorama::canvas({QSize(100, 100), QSize(100, 100)}, apart);
    QVERIFY(canvas.valid);
    QVERIFY(canvas.width * canvas.height > TavoStitchingPanorama::canvasLimit({QSize(100, 100), QSize(100, 100)}));
    QVERIFY(TavoStitchingPanorama::assemble(photos, apart, TavoStitchingPanorama::MultiBand).isNull());
    // Well inside the limit, the same photos are joined.
    const QList<QTransform> near{QTransform(), QTransform::fromTranslate(150, 150)};
    QVERIFY(!TavoStitchingPanorama::assemble(photos, near, TavoStitchingPanorama::Gradient).isNull());
}

void tst_Panorama::exposureGains_evenOutEveryOverlap()
{
    // Uniform photos at 80, 120 and 100 in a row: the gains must make every
    // overlapping pair equal (up to the settling tolerance), and stay near 1
    // together (the model pulls each towards 1).
    const QList<QImage> photos{filledPhoto(200, 100, 80), filledPhoto(200, 100, 120), filledPhoto(200, 100, 100)};
    const QList<QTransform> toFrame{QTransform(), QTransform::fromTranslate(120, 5), QTransform::fromTranslate(240, -5)};
    const QList<double> gains = TavoStitchingPanorama::exposureGains(photos, toFrame);
    QCOMPARE(gains.size(), 3);
    QVERIFY2(std::abs(gains[0] * 80 - gains[1] * 120) < 0.05, qPrintable(QString::number(gains[0] * 80 - gains[1] * 120)));
    QVERIFY(std::abs(gains[1] * 120 - gains[2] * 100) < 0.05);
    QVERIFY(gains[0] > 1 && gains[1] < 1);
    const double mean = (gains[0] + gains[1] + gains[2]) / 3;
    QVERIFY2(mean > 0.8 && mean < 1.25, qPrintable(QString::number(mean)));
}

void tst_Panorama::exposureGains_photoOverlappingNoneKeepsOne()
{
    const QList<QImage> photos{filledPhoto(100, 100, 80), filledPhoto(100, 100, 160), filledPhoto(100, 100, 30)};
    const QList<QTransform> toFrame{QTransform(), QTransform::fromTranslate(50, 0), QTransform::fromTranslate(1000, 0)};
    const QList<double> gains = TavoStitchingPanorama::exposureGains(photos, toFrame);
    QCOMPARE(gains.size(), 3);
    QCOMPARE(gains[2], 1.0);
    QVERIFY(std::abs(gains[0] * 80 - gains[1] * 160) < 0.05);
    // Lists that do not match: all 1.
    QCOMPARE(TavoStitchingPanorama::exposureGains(photos, {QTransform()}), (QList<double>{1, 1, 1}));
}

void tst_Panorama::exposureGains_samplesOnlyWhereThePhotosMeet()
{
    // The first photo stretched 1e20 times across: of its columns only the
    // first (level 40) lies on the second photo (level 120); the others
    // (level 200) land beyond 2^63 pixels, where rounding to a column is
    // unspecified.
    QImage stepped = filledPhoto(100, 100, 200);
    for (int y = 0; y < 100; ++y) {
        stepped.setPixel(0, y, qRgb(40, 40, 40));
    }
    const QList<double> gains = TavoStitchingPanorama::exposureGains(
        {stepped, filledPhoto(100, 100, 120)}, {QTransform::fromScale(1e20, 1), QTransform()});
    QCOMPARE(gains.size(), 2);
    QVERIFY2(std::abs(gains[0] * 40 - gains[1] * 120) < 0.5,
             qPrintable(QStringLiteral("%1 %2").arg(gains[0]).arg(gains[1])));
}

QTEST_MAIN(tst_Panorama)
#include "tst_panorama.moc"
