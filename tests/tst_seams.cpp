// The seam finder: its minimum cut against every cut of small grids, its
// distance labels against distances measured pixel by pixel, and its seams
// on crops of one photograph, where whatever is pasted into one photo only
// must come out whole or not at all.
#include "tavotestdata.h"
#include "tavotestutil.h"

#include <tavostitchingblender.h>
#include <tavostitchingseamfinder.h>

#include <QSet>
#include <QTest>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

namespace {

using Grid = TavoStitchingSeamFinder::CutGrid;
using Photo = TavoStitchingSeamFinder::Photo;

// What labelling sink (1: sink side) costs on grid, term by term.
std::int64_t cutCost(const Grid &grid, const std::vector<unsigned char> &sink)
{
    std::int64_t cost = 0;
    for (int y = 0; y < grid.height; ++y) {
        for (int x = 0; x < grid.width; ++x) {
            const std::size_t i = std::size_t(y * grid.width + x);
            cost += sink[i] ? grid.toSource[i] : grid.toSink[i];
            if (x + 1 < grid.width && sink[i] != sink[i + 1]) {
                cost += grid.right[i];
            }
            if (y + 1 < grid.height && sink[i] != sink[i + std::size_t(grid.width)]) {
                cost += grid.down[i];
            }
        }
    }
    return cost;
}

// The least cost over every labelling of the grid.
std::int64_t cheapestByEnumeration(const Grid &grid)
{
    const int n = grid.width * grid.height;
    std::int64_t best = std::numeric_limits<std::int64_t>::max();
    std::vector<unsigned char> sink(static_cast<std::size_t>(n));
    for (std::uint32_t bits = 0; bits < (1u << n); ++bits) {
        for (int i = 0; i < n; ++i) {
            sink[std::size_t(i)] = (bits >> i) & 1;
        }
        best = std::min(best, cutCost(grid, sink));
    }
    return best;
}

// Costs drawn at random; terminal links on about one pixel in tiedEvery,
// hard ones (far beyond any sum of arcs) on one in hardEvery.
Grid randomGrid(int width, int height, quint32 seed, int maxArc, int tiedEvery, int hardEvery)
{
    QRandomGenerator random(seed);
    Grid grid;
    grid.width = width;
    grid.height = height;
    const std::size_t n = std::size_t(width * height);
    grid.right.resize(n);
    grid.down.resize(n);
    grid.toSource.assign(n, 0);
    grid.toSink.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        grid.right[i] = std::int32_t(random.bounded(maxArc + 1));
        grid.down[i] = std::int32_t(random.bounded(maxArc + 1));
        if (random.bounded(tiedEvery) == 0) {
            grid.toSource[i] = random.bounded(3 * maxArc + 1);
        }
        if (random.bounded(tiedEvery) == 0) {
            grid.toSink[i] = random.bounded(3 * maxArc + 1);
        }
        if (hardEvery > 0 && random.bounded(hardEvery) == 0) {
            (random.bounded(2) ? grid.toSource[i] : grid.toSink[i]) = std::int64_t(1) << 40;
        }
    }
    return grid;
}

QImage crop(const QImage &photo, const QRect &rect)
{
    return photo.copy(rect).convertToFormat(QImage::Format_ARGB32);
}

int grey(QRgb pixel)
{
    return (qRed(pixel) + qGreen(pixel) + qBlue(pixel)) / 3;
}

// The canvas that labels paint: each pixel from the photo it names.
QImage paintByLabels(const QList<Photo> &photos, const QImage &labels)
{
    QImage canvas(labels.size(), QImage::Format_ARGB32);
    canvas.fill(0);
    for (int y = 0; y < labels.height(); ++y) {
        for (int x = 0; x < labels.width(); ++x) {
            const int label = labels.constScanLine(y)[x];
            if (label != TavoStitchingSeamFinder::uncovered) {
                const Photo &photo = photos[label];
                canvas.setPixel(x, y, photo.image.pixel(QPoint(x, y) - photo.topLeft));
            }
        }
    }
    return canvas;
}

// The photo on a transparent canvas.
QImage onCanvas(const Photo &photo, QSize canvas)
{
    QImage image(canvas, QImage::Format_ARGB32);
    image.fill(0);
    for (int y = 0; y < photo.image.height(); ++y) {
        for (int x = 0; x < photo.image.width(); ++x) {
            const QPoint at = photo.topLeft + QPoint(x, y);
            if (image.rect().contains(at)) {
                image.setPixel(at, photo.image.pixel(x, y));
            }
        }
    }
    return image;
}

// 255 where labels name photo k, 0 elsewhere.
QImage labelMask(const QImage &labels, int k)
{
    QImage mask(labels.size(), QImage::Format_Grayscale8);
    for (int y = 0; y < labels.height(); ++y) {
        for (int x = 0; x < labels.width(); ++x) {
            mask.scanLine(y)[x] = labels.constScanLine(y)[x] == k ? 255 : 0;
        }
    }
    return mask;
}

// A disc-and-bar figure of stripes and speckles, unlike any photo, and its
// mask on the canvas.
struct Shape {
    QRect bounds;
    std::vector<unsigned char> mask; // over bounds
    bool contains(int x, int y) const
    {
        return bounds.contains(x, y)
            && mask[std::size_t((y - bounds.top()) * bounds.width() + (x - bounds.left()))];
    }
};

Shape figure(QPoint centre, int radius)
{
    Shape shape;
    shape.bounds = QRect(centre.x() - radius, centre.y() - 2 * radius, 2 * radius + 1, 4 * radius + 1);
    shape.mask.resize(std::size_t(shape.bounds.width()) * std::size_t(shape.bounds.height()));
    for (int y = shape.bounds.top(); y <= shape.bounds.bottom(); ++y) {
        for (int x = shape.bounds.left(); x <= shape.bounds.right(); ++x) {
            const int u = x - centre.x();
            const int v = y - centre.y();
            // A head above a body.
            const bool head = u * u + (v + radius) * (v + radius) <= radius * radius / 2;
            const bool body = std::abs(u) <= radius * 2 / 3 && v >= 0 && v <= 2 * radius;
            shape.mask[std::size_t((y - shape.bounds.top()) * shape.bounds.width() + (x - shape.bounds.left()))] =
                head || body;
        }
    }
    return shape;
}

void paste(QImage &photo, QPoint photoTopLeft, const Shape &shape, quint32 seed)
{
    QRandomGenerator random(seed);
    for (int y = shape.bounds.top(); y <= shape.bounds.bottom(); ++y) {
        for (int x = shape.bounds.left(); x <= shape.bounds.right(); ++x) {
            const int speckle = int(random.bounded(60));
            if (shape.contains(x, y)) {
                const int stripe = ((x + 2 * y) / 5) % 2 ? 200 : 40;
                photo.setPixel(QPoint(x, y) - photoTopLeft, qRgb(stripe + speckle / 2, 255 - stripe, 90 + speckle));
            }
        }
    }
}

// How the shape came out in picture: the shares of its pixels, eroded by
// four, that lie more than 12 grey levels from both views (ghost) and
// within 12 of the better of the two (whole).
struct ShapeOutcome {
    double ghost = 1;
    double whole = 0;
};

ShapeOutcome outcome(const QImage &picture, const QImage &withShape, QPoint withTopLeft, const QImage &without,
                     QPoint withoutTopLeft, const Shape &shape)
{
    int count = 0, ghost = 0, likeWith = 0, likeWithout = 0;
    for (int y = shape.bounds.top(); y <= shape.bounds.bottom(); ++y) {
        for (int x = shape.bounds.left(); x <= shape.bounds.right(); ++x) {
            bool inside = true;
            for (int v = -4; v <= 4 && inside; ++v) {
                for (int u = -4; u <= 4 && inside; ++u) {
                    inside = u * u + v * v > 16 || shape.contains(x + u, y + v);
                }
            }
            if (!inside) {
                continue;
            }
            const int g = grey(picture.pixel(x, y));
            const bool a = std::abs(g - grey(withShape.pixel(QPoint(x, y) - withTopLeft))) <= 12;
            const bool b = std::abs(g - grey(without.pixel(QPoint(x, y) - withoutTopLeft))) <= 12;
            ++count;
            ghost += !a && !b;
            likeWith += a;
            likeWithout += b;
        }
    }
    ShapeOutcome result;
    if (count > 0) {
        result.ghost = double(ghost) / count;
        result.whole = double(std::max(likeWith, likeWithout)) / count;
    }
    return result;
}

// Every pixel that one photo alone covers must be that photo's, every pixel
// covered by some photo must name one that covers it; where none covers
// it, one that shows through, else none.
QString labelDefect(const QList<Photo> &photos, const QImage &labels)
{
    for (int y = 0; y < labels.height(); ++y) {
        for (int x = 0; x < labels.width(); ++x) {
            QList<int> covering;
            QList<int> showing;
            for (int k = 0; k < photos.size(); ++k) {
                const QPoint p = QPoint(x, y) - photos[k].topLeft;
                const int alpha = photos[k].image.rect().contains(p) ? qAlpha(photos[k].image.pixel(p)) : 0;
                if (alpha == 255) {
                    covering.append(k);
                }
                if (alpha > 0) {
                    showing.append(k);
                }
            }
            const int label = labels.constScanLine(y)[x];
            const bool fine = !covering.isEmpty() ? covering.contains(label)
                : !showing.isEmpty()              ? showing.contains(label)
                                                  : label == TavoStitchingSeamFinder::uncovered;
            if (!fine) {
                return QStringLiteral("pixel (%1, %2) is labelled %3").arg(x).arg(y).arg(label);
            }
        }
    }
    return QString();
}

QImage lifePhoto()
{
    return TavoTest::sampleImage(QStringLiteral("photos/life_by_Aitzol_Berasategi.jpg"));
}

// Overlapping crops of "life" in a row, each on the canvas where it was cut
// from (relative to the first).
QList<Photo> cropsInARow(int count, QSize size, int step, QPoint origin = QPoint(600, 700))
{
    const QImage photo = lifePhoto();
    QList<Photo> photos;
    for (int k = 0; k < count; ++k) {
        const QPoint at(k * step, (k % 2) * 7);
        photos.append({crop(photo, QRect(origin + at, size)), at});
    }
    return photos;
}

QSize canvasOf(const QList<Photo> &photos)
{
    QRect all;
    for (const Photo &photo : photos) {
        all |= QRect(photo.topLeft, photo.image.size());
    }
    return QSize(all.right() + 1, all.bottom() + 1);
}

} // namespace

class tst_Seams : public QObject
{
    Q_OBJECT

private slots:
    void minimumCut_matchesEnumeration_data();
    void minimumCut_matchesEnumeration();
    void minimumCut_badInput();

    void distance_farthestFromOwnEdge();
    void findSeams_badInput();
    void graphCut_shapeComesOutWholeOrAbsent_data();
    void graphCut_shapeComesOutWholeOrAbsent();
    void graphCut_keepsWhatOnePhotoAloneCovers();
    void graphCut_photosThatAgreeNowhereStillMeet();
    void graphCut_overlapShownByAThirdPhoto();
    void findSeams_sameLabelsInAnyOrder_data();
    void findSeams_sameLabelsInAnyOrder();
    void findSeams_sameOnAnyThreadCount_data();
    void findSeams_sameOnAnyThreadCount();
};

void tst_Seams::minimumCut_matchesEnumeration_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("maxArc");
    QTest::addColumn<int>("tiedEvery");
    QTest::addColumn<int>("hardEvery");
    QTest::newRow("3 x 3, terminals everywhere") << 3 << 3 << 20 << 1 << 0;
    QTest::newRow("4 x 3, few terminals") << 4 << 3 << 50 << 4 << 0;
    QTest::newRow("4 x 4, hard links") << 4 << 4 << 30 << 3 << 5;
    QTest::newRow("1 x 12, a chain") << 12 << 1 << 9 << 2 << 0;
    QTest::newRow("5 x 3, many zero arcs") << 5 << 3 << 1 << 2 << 0;
    QTest::newRow("4 x 4, large arcs") << 4 << 4 << (1 << 29) << 2 << 6;
}

void tst_Seams::minimumCut_matchesEnumeration()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, maxArc);
    QFETCH(int, tiedEvery);
    QFETCH(int, hardEvery);
    for (quint32 seed = 1; seed <= 40; ++seed) {
        const Grid grid = randomGrid(width, height, seed, maxArc, tiedEvery, hardEvery);
        std::vector<unsigned char> sink;
        const std::int64_t cut = TavoStitchingSeamFinder::minimumCut(grid, sink);
        QCOMPARE(sink.size(), std::size_t(width * height));
        // The flow's value is the cost of the cut it returns, and no cut
        // costs less.
        QCOMPARE(cutCost(grid, sink), cut);
        QCOMPARE(cut, cheapestByEnumeration(grid));
    }
}

void tst_Seams::minimumCut_badInput()
{
    std::vector<unsigned char> sink{1, 2, 3};
    Grid grid = randomGrid(3, 2, 7, 10, 1, 0);
    Grid shortVector = grid;
    shortVector.down.pop_back();
    QCOMPARE(TavoStitchingSeamFinder::minimumCut(shortVector, sink), std::int64_t(-1));
    QVERIFY(sink.empty());
    Grid negative = grid;
    negative.toSink[2] = -1;
    QCOMPARE(TavoStitchingSeamFinder::minimumCut(negative, sink), std::int64_t(-1));
    Grid empty;
    QCOMPARE(TavoStitchingSeamFinder::minimumCut(empty, sink), std::int64_t(-1));
}

void tst_Seams::distance_farthestFromOwnEdge()
{
    // Two photos with holes and a ragged edge; each pixel's distance to the
    // nearest pixel a photo does not cover is measured by trying them all.
    QList<Photo> photos;
    QRandomGenerator random(5);
    for (int k = 0; k < 2; ++k) {
        QImage image(23, 17, QImage::Format_ARGB32);
        image.fill(qRgb(10 * k, 20, 30));
        for (int hole = 0; hole < 6; ++hole) {
            image.setPixel(int(random.bounded(23)), int(random.bounded(17)), qRgba(0, 0, 0, 0));
        }
        image.setPixel(0, 5, qRgba(0, 0, 0, 100));
        photos.append({image, k == 0 ? QPoint(0, 1) : QPoint(11, 0)});
    }
    const QSize canvas(40, 20);
    const QImage labels = TavoStitchingSeamFinder::findSeams(photos, canvas, TavoStitchingSeamFinder::Distance);
    QCOMPARE(labels.format(), QImage::Format_Grayscale8);
    QCOMPARE(labels.size(), canvas);
    QCOMPARE(labelDefect(photos, labels), QString());
    // 0 where the photo does not cover the pixel.
    const auto distance = [&](int k, int x, int y) {
        const auto covered = [&](QPoint p) {
            return photos[k].image.rect().contains(p) && qAlpha(photos[k].image.pixel(p)) == 255;
        };
        const QPoint here = QPoint(x, y) - photos[k].topLeft;
        if (!covered(here)) {
            return 0.0;
        }
        double best = HUGE_VAL;
        for (int v = -1; v <= 17; ++v) {
            for (int u = -1; u <= 23; ++u) {
                if (!covered(QPoint(u, v))) {
                    best = std::min(best, std::hypot(double(here.x() - u), double(here.y() - v)));
                }
            }
        }
        return best;
    };
    int compared = 0;
    for (int y = 0; y < canvas.height(); ++y) {
        for (int x = 0; x < canvas.width(); ++x) {
            const double d0 = distance(0, x, y);
            const double d1 = distance(1, x, y);
            // Both cover it and one is clearly farther from its edge.
            if (d0 > 0 && d1 > 0 && std::abs(d0 - d1) > 0.25) {
                QCOMPARE(int(labels.constScanLine(y)[x]), d0 > d1 ? 0 : 1);
                ++compared;
            }
        }
    }
    QVERIFY(compared > 50);
    // Covered by no photo, seen through photo 0's translucent pixel.
    QCOMPARE(int(labels.constScanLine(6)[0]), 0);
}

void tst_Seams::findSeams_badInput()
{
    const QList<Photo> photos = {{TavoTest::randomImage(8, 8, 1, true), QPoint(0, 0)}};
    QVERIFY(TavoStitchingSeamFinder::findSeams(photos, QSize(0, 5)).isNull());
    QVERIFY(TavoStitchingSeamFinder::findSeams({{QImage(), QPoint(0, 0)}}, QSize(8, 8)).isNull());
    QVERIFY(TavoStitchingSeamFinder::findSeams(QList<Photo>(256, photos[0]), QSize(8, 8)).isNull());
    // No photo: nothing shows anywhere.
    const QImage none = TavoStitchingSeamFinder::findSeams({}, QSize(4, 3));
    QCOMPARE(none.size(), QSize(4, 3));
    QCOMPARE(int(none.constScanLine(2)[3]), TavoStitchingSeamFinder::uncovered);
    // A photo partly beyond the canvas is labelled where it lies on it.
    const QImage partly = TavoStitchingSeamFinder::findSeams({{photos[0].image, QPoint(-3, 5)}}, QSize(8, 8));
    QCOMPARE(int(partly.constScanLine(7)[4]), 0);
    QCOMPARE(int(partly.constScanLine(4)[4]), TavoStitchingSeamFinder::uncovered);
}

void tst_Seams::graphCut_shapeComesOutWholeOrAbsent_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("radius");
    QTest::addColumn<bool>("intoSecond");
    // An overlap small enough to be cut at full resolution at once (at most
    // 4096 pixels), and ones that are cut coarse first, then refined.
    QTest::newRow("tiny overlap, shape in the first") << QSize(110, 80) << 60 << 10 << false;
    QTest::newRow("tiny overlap, shape in the second") << QSize(110, 80) << 60 << 10 << true;
    QTest::newRow("small overlap, shape in the first") << QSize(300, 240) << 180 << 14 << false;
    QTest::newRow("small overlap, shape in the second") << QSize(300, 240) << 180 << 14 << true;
    QTest::newRow("coarse then fine, shape in the first") << QSize(1100, 800) << 500 << 60 << false;
    QTest::newRow("coarse then fine, shape in the second") << QSize(1100, 800) << 500 << 60 << true;
}

void tst_Seams::graphCut_shapeComesOutWholeOrAbsent()
{
    QFETCH(QSize, size);
    QFETCH(int, step);
    QFETCH(int, radius);
    QFETCH(bool, intoSecond);
    QList<Photo> photos = cropsInARow(2, size, step, QPoint(300, 300));
    const int with = intoSecond ? 1 : 0;
    // On the middle line of the overlap, where the distance labels cut.
    const int middle = (step + size.width()) / 2;
    const Shape shape = figure(QPoint(middle, size.height() / 2), radius);
    const QImage without = photos[1 - with].image;
    paste(photos[with].image, photos[with].topLeft, shape, 11);
    const QSize canvas = canvasOf(photos);

    // The distance labels cut it in two: the fixture shows the fault.
    const QImage distance = TavoStitchingSeamFinder::findSeams(photos, canvas, TavoStitchingSeamFinder::Distance);
    const ShapeOutcome cutInTwo = outcome(paintByLabels(photos, distance), photos[with].image, photos[with].topLeft,
                                          without, photos[1 - with].topLeft, shape);
    QVERIFY2(cutInTwo.whole < 0.9, qPrintable(QString::number(cutInTwo.whole)));

    const QImage labels = TavoStitchingSeamFinder::findSeams(photos, canvas);
    QCOMPARE(labelDefect(photos, labels), QString());
    const ShapeOutcome seam = outcome(paintByLabels(photos, labels), photos[with].image, photos[with].topLeft,
                                      without, photos[1 - with].topLeft, shape);
    QVERIFY2(seam.ghost <= 0.03, qPrintable(QString::number(seam.ghost)));
    QVERIFY2(seam.whole >= 0.95, qPrintable(QString::number(seam.whole)));

    // Blended along that seam, the shape's low frequencies stay on its side.
    TAVO_SKIP_WITHOUT_DEVICE();
    const QImage blended = TavoStitchingBlender::maskedMultiBandBlend(
        onCanvas(photos[1], canvas), onCanvas(photos[0], canvas), labelMask(labels, 1));
    const ShapeOutcome kept = outcome(blended, photos[with].image, photos[with].topLeft, without,
                                      photos[1 - with].topLeft, shape);
    QVERIFY2(kept.ghost <= 0.03, qPrintable(QString::number(kept.ghost)));
    QVERIFY2(kept.whole >= 0.95, qPrintable(QString::number(kept.whole)));
}

void tst_Seams::graphCut_keepsWhatOnePhotoAloneCovers()
{
    // Four crops, two rows of two, one turned so that its edge is ragged and
    // translucent; where they meet any seam may run, elsewhere each keeps
    // its own pixels.
    const QImage photo = lifePhoto();
    QList<Photo> photos = {{crop(photo, QRect(500, 500, 260, 200)), QPoint(0, 0)},
                           {crop(photo, QRect(700, 510, 260, 200)), QPoint(200, 10)},
                           {crop(photo, QRect(510, 660, 260, 200)), QPoint(10, 160)},
                           {crop(photo, QRect(690, 650, 260, 200)), QPoint(190, 150)}};
    TAVO_SKIP_WITHOUT_DEVICE();
    QPoint topLeft;
    const DeviceImage turned =
        TavoStitchingBlender::transformImage(photos[3].image, TavoTest::rotation(3, 0, 0), nullptr, topLeft);
    photos[3].image = TavoStitchingBlender::deviceImageToQImage(turned);
    photos[3].topLeft += topLeft;
    freeDeviceImage(turned);
    QVERIFY(!photos[3].image.isNull());
    const QSize canvas(500, 420);
    const QImage labels = TavoStitchingSeamFinder::findSeams(photos, canvas);
    QCOMPARE(labelDefect(photos, labels), QString());
}

void tst_Seams::graphCut_photosThatAgreeNowhereStillMeet()
{
    // Noise against noise: every seam crosses differences, the cheapest is
    // taken, and each photo keeps what it alone covers.
    const QList<Photo> photos = {{TavoTest::randomImage(90, 60, 3, true), QPoint(0, 0)},
                                 {TavoTest::randomImage(90, 60, 4, true), QPoint(50, 4)}};
    const QImage labels = TavoStitchingSeamFinder::findSeams(photos, QSize(140, 64));
    QVERIFY(!labels.isNull());
    QCOMPARE(labelDefect(photos, labels), QString());
    // Both show in every row of the overlap but its corners, which are tied
    // to both photos: the seam crosses it.
    for (int y = 5; y < 59; ++y) {
        QCOMPARE(int(labels.constScanLine(y)[50]), 0);
        QCOMPARE(int(labels.constScanLine(y)[89]), 1);
    }
}

void tst_Seams::graphCut_overlapShownByAThirdPhoto()
{
    // The overlap of the first two lies deep inside the third, which the
    // distance labels give all of it: that pair has nothing left to cut.
    const QImage photo = lifePhoto();
    const QList<Photo> photos = {{crop(photo, QRect(600, 600, 100, 60)), QPoint(30, 30)},
                                 {crop(photo, QRect(660, 600, 100, 60)), QPoint(90, 30)},
                                 {crop(photo, QRect(550, 540, 160, 120)), QPoint(50, 0)}};
    const QImage labels = TavoStitchingSeamFinder::findSeams(photos, QSize(220, 120));
    QVERIFY(!labels.isNull());
    QCOMPARE(labelDefect(photos, labels), QString());
    for (int x = 90; x < 130; ++x) {
        QCOMPARE(int(labels.constScanLine(60)[x]), 2);
    }
}

void tst_Seams::findSeams_sameLabelsInAnyOrder_data()
{
    QTest::addColumn<QList<int>>("order");
    QTest::newRow("reversed") << QList<int>{3, 2, 1, 0};
    QTest::newRow("shuffled") << QList<int>{2, 0, 3, 1};
    QTest::newRow("first two swapped") << QList<int>{1, 0, 2, 3};
}

void tst_Seams::findSeams_sameLabelsInAnyOrder()
{
    QFETCH(QList<int>, order);
    // Four crops that overlap three at a time in places, with a shape in
    // one of them.
    QList<Photo> photos = cropsInARow(4, QSize(420, 300), 150);
    paste(photos[1].image, photos[1].topLeft, figure(QPoint(360, 150), 18), 5);
    const QSize canvas = canvasOf(photos);
    const QImage given = TavoStitchingSeamFinder::findSeams(photos, canvas);
    QList<Photo> shuffled;
    for (const int k : order) {
        shuffled.append(photos[k]);
    }
    const QImage other = TavoStitchingSeamFinder::findSeams(shuffled, canvas);
    QVERIFY(!given.isNull() && !other.isNull());
    for (int y = 0; y < canvas.height(); ++y) {
        for (int x = 0; x < canvas.width(); ++x) {
            const int label = other.constScanLine(y)[x];
            const int back = label == TavoStitchingSeamFinder::uncovered ? label : order[label];
            if (back != given.constScanLine(y)[x]) {
                QFAIL(qPrintable(QStringLiteral("pixel (%1, %2): %3, in the other order %4")
                                     .arg(x).arg(y).arg(given.constScanLine(y)[x]).arg(back)));
            }
        }
    }
}

void tst_Seams::findSeams_sameOnAnyThreadCount_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("step");
    QTest::addColumn<QPoint>("origin");
    QTest::addColumn<int>("radius");
    QTest::addColumn<QList<QPoint>>("shapes"); // centres on the canvas, one on each overlap's middle line
    // Each photo overlaps the next two: every pair waits for the one before.
    QTest::newRow("three, each overlapping the next two")
        << 3 << QSize(1000, 700) << 450 << QPoint(600, 700) << 50 << QList<QPoint>{QPoint(720, 350)};
    // Only neighbours overlap: on many threads the pairs are cut side by
    // side, on one in turn.
    QTest::newRow("five, only neighbours overlapping")
        << 5 << QSize(700, 500) << 520 << QPoint(100, 700) << 30
        << QList<QPoint>{QPoint(610, 250), QPoint(1130, 220), QPoint(1650, 280), QPoint(2170, 240)};
}

void tst_Seams::findSeams_sameOnAnyThreadCount()
{
    QFETCH(int, count);
    QFETCH(QSize, size);
    QFETCH(int, step);
    QFETCH(QPoint, origin);
    QFETCH(int, radius);
    QFETCH(QList<QPoint>, shapes);
    QList<Photo> photos = cropsInARow(count, size, step, origin);
    for (int k = 0; k < shapes.size(); ++k) {
        // Shape k in photo k or k + 1 in turn.
        const int in = k % 2 == 0 ? k : k + 1;
        paste(photos[in].image, photos[in].topLeft, figure(shapes[k], radius), quint32(8 + k));
    }
    const QSize canvas = canvasOf(photos);
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    const QImage alone = TavoStitchingSeamFinder::findSeams(photos, canvas);
    omp_set_num_threads(std::max(threads, 4));
    const QImage many = TavoStitchingSeamFinder::findSeams(photos, canvas);
    omp_set_num_threads(threads);
    QVERIFY(!alone.isNull());
    QVERIFY(TavoTest::sameBytes(alone, many));
    // Every pair was cut: no seam runs through a shape, which the starting
    // labels would halve.
    for (const QPoint centre : shapes) {
        const Shape shape = figure(centre, radius);
        QSet<int> sides;
        for (int y = shape.bounds.top(); y <= shape.bounds.bottom(); ++y) {
            for (int x = shape.bounds.left(); x <= shape.bounds.right(); ++x) {
                if (shape.contains(x, y)) {
                    sides.insert(many.constScanLine(y)[x]);
                }
            }
        }
        QVERIFY2(sides.size() == 1, qPrintable(QStringLiteral("the shape at (%1, %2) is cut")
                                                   .arg(centre.x()).arg(centre.y())));
    }
}

QTEST_GUILESS_MAIN(tst_Seams)
#include "tst_seams.moc"
