// The command-line program's cropping of a stitched canvas, built into the
// test from its source: the covered box, the largest opaque rectangle
// against a search of every rectangle, the part that shares the canvas's
// pixels, and the flattening onto a background.
#include "cropping.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QPolygonF>
#include <QRandomGenerator>
#include <QTest>

#include <omp.h>

#include <cmath>
#include <vector>

namespace {

// A canvas as a stitch leaves it: turned and tilted outlines filled opaque
// on transparent black, a few pixels punched out, a few left just short of
// opaque.
QImage outlinesWithHoles(QSize size, int outlines, int holes, int translucent, quint32 seed)
{
    QImage canvas(size, QImage::Format_ARGB32);
    canvas.fill(Qt::transparent);
    QRandomGenerator random(seed);
    const auto coordinate = [&](int extent) { return random.bounded(double(extent)); };
    {
        QPainter painter(&canvas);
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(120, 90, 60));
        for (int k = 0; k < outlines; ++k) {
            QPolygonF outline;
            const QPointF centre(coordinate(size.width()), coordinate(size.height()));
            const double angle = random.bounded(0.6) - 0.3;
            const double halfWidth = 4 + coordinate(size.width() / 2);
            const double halfHeight = 4 + coordinate(size.height() / 2);
            for (const QPointF corner : {QPointF(-1, -1), QPointF(1, -1), QPointF(1, 1), QPointF(-1, 1)}) {
                const double x = corner.x() * halfWidth * (1 + 0.1 * corner.y());
                const double y = corner.y() * halfHeight;
                outline << centre + QPointF(x * std::cos(angle) - y * std::sin(angle),
                                            x * std::sin(angle) + y * std::cos(angle));
            }
            painter.drawPolygon(outline);
        }
    }
    for (int k = 0; k < holes + translucent; ++k) {
        const int x = int(random.bounded(size.width()));
        const int y = int(random.bounded(size.height()));
        canvas.setPixel(x, y, k < holes ? qRgba(0, 0, 0, 0) : qRgba(120, 90, 60, 254));
    }
    return canvas;
}

// A tall canvas whose largest rectangle runs through every band of rows:
// columns 4 ... 15 opaque from row 10 to 389, and pixels beside them.
QImage opaqueStrip()
{
    QImage canvas(20, 400, QImage::Format_ARGB32);
    canvas.fill(Qt::transparent);
    for (int y = 10; y < 390; ++y) {
        for (int x = 4; x < 16; ++x) {
            canvas.setPixel(x, y, qRgb(7, 8, 9));
        }
        canvas.setPixel(y % 3, y, qRgb(7, 8, 9));
    }
    return canvas;
}

// Of the largest rectangles of opaque pixels, the topmost, then the
// leftmost, then the widest: every rectangle tried, its opaque pixels
// counted from sums over the rows and columns above and left of each pixel.
QRect largestBySearch(const QImage &image)
{
    const int w = image.width();
    const int h = image.height();
    std::vector<int> sums(std::size_t((w + 1) * (h + 1)), 0);
    const auto sum = [&](int x, int y) -> int & { return sums[std::size_t(y * (w + 1) + x)]; };
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            sum(x + 1, y + 1) = sum(x, y + 1) + sum(x + 1, y) - sum(x, y) + (qAlpha(image.pixel(x, y)) == 255 ? 1 : 0);
        }
    }
    QRect best;
    qint64 bestArea = 0;
    for (int top = 0; top < h; ++top) {
        for (int left = 0; left < w; ++left) {
            for (int bottom = top; bottom < h; ++bottom) {
                for (int right = w - 1; right >= left; --right) {
                    const qint64 area = qint64(right - left + 1) * (bottom - top + 1);
                    if (area <= bestArea) {
                        break;
                    }
                    const int opaque = sum(right + 1, bottom + 1) - sum(left, bottom + 1) - sum(right + 1, top)
                                       + sum(left, top);
                    if (opaque == area) {
                        best = QRect(QPoint(left, top), QPoint(right, bottom));
                        bestArea = area;
                        break;
                    }
                }
            }
        }
    }
    return best;
}

QRect boxBySearch(const QImage &image)
{
    QRect box;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(image.pixel(x, y)) != 0) {
                box |= QRect(x, y, 1, 1);
            }
        }
    }
    return box;
}

} // namespace

class tst_Cropping : public QObject
{
    Q_OBJECT

private slots:
    void largestOpaqueRectangle_asEveryRectangleTried_data();
    void largestOpaqueRectangle_asEveryRectangleTried();
    void largestOpaqueRectangle_byHand_data();
    void largestOpaqueRectangle_byHand();
    void coveredBox_asEveryPixelLooked_data();
    void coveredBox_asEveryPixelLooked();
    void croppedPicture_sharesTheCanvasPixels();
    void flattenOnto_mixesWithTheBackground();
    void formatKeepsAlpha_asQtWritesIt();
};

void tst_Cropping::largestOpaqueRectangle_asEveryRectangleTried_data()
{
    QTest::addColumn<QImage>("canvas");
    // Taller than a band of rows: the bands must carry their heights on.
    QTest::newRow("one outline") << outlinesWithHoles(QSize(40, 30), 1, 0, 0, 1);
    QTest::newRow("two outlines, holes") << outlinesWithHoles(QSize(50, 40), 2, 6, 0, 2);
    QTest::newRow("three outlines, short of opaque") << outlinesWithHoles(QSize(45, 35), 3, 0, 8, 3);
    QTest::newRow("tall, over several bands") << outlinesWithHoles(QSize(30, 300), 3, 5, 5, 4);
    QTest::newRow("tall, one outline through the bands") << outlinesWithHoles(QSize(24, 290), 1, 0, 0, 5);
    QTest::newRow("wide") << outlinesWithHoles(QSize(280, 24), 4, 10, 0, 6);
    QTest::newRow("many holes") << outlinesWithHoles(QSize(40, 200), 4, 200, 50, 7);
    QTest::newRow("strip through every band of rows") << opaqueStrip();
}

void tst_Cropping::largestOpaqueRectangle_asEveryRectangleTried()
{
    QFETCH(QImage, canvas);
    const QRect expected = largestBySearch(canvas);
    QVERIFY(!expected.isEmpty());
    // The bands depend on the thread count; the answer may not.
    const int threads = omp_get_max_threads();
    for (const int count : {1, 2, 3, 8}) {
        omp_set_num_threads(count);
        const QRect found = largestOpaqueRectangle(canvas);
        omp_set_num_threads(threads);
        QCOMPARE(found, expected);
        QCOMPARE(cropRect(canvas, Crop::Inner), expected);
    }
}

void tst_Cropping::largestOpaqueRectangle_byHand_data()
{
    QTest::addColumn<QImage>("canvas");
    QTest::addColumn<QRect>("expected");

    QImage empty(7, 5, QImage::Format_ARGB32);
    empty.fill(Qt::transparent);
    QTest::newRow("nothing opaque") << empty << QRect();
    QImage full(7, 5, QImage::Format_ARGB32);
    full.fill(Qt::white);
    QTest::newRow("everything opaque") << full << QRect(0, 0, 7, 5);
    // A plus sign of arms 3 wide: the bar across (9 x 3) beats the one down (3 x 7).
    QImage plus(9, 7, QImage::Format_ARGB32);
    plus.fill(Qt::transparent);
    for (int y = 0; y < 7; ++y) {
        for (int x = 0; x < 9; ++x) {
            if ((x >= 3 && x < 6) || (y >= 2 && y < 5)) {
                plus.setPixel(x, y, qRgb(1, 2, 3));
            }
        }
    }
    QTest::newRow("plus sign") << plus << QRect(0, 2, 9, 3);
    // Two squares of 3 x 3 apart: the same area, the upper one.
    QImage squares(10, 8, QImage::Format_ARGB32);
    squares.fill(Qt::transparent);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 3; ++x) {
            squares.setPixel(6 + x, 1 + y, qRgb(9, 9, 9));
            squares.setPixel(1 + x, 4 + y, qRgb(9, 9, 9));
        }
    }
    QTest::newRow("equal squares, the upper") << squares << QRect(6, 1, 3, 3);
    // A pixel of alpha 254 in the middle of an opaque 5 x 5: the largest
    // rectangle beside it is 5 x 2.
    QImage almost(5, 5, QImage::Format_ARGB32);
    almost.fill(Qt::white);
    almost.setPixel(2, 2, qRgba(255, 255, 255, 254));
    QTest::newRow("not quite opaque pixel") << almost << QRect(0, 0, 5, 2);
    // An L of two arms of 6 x 2 from one corner: the same area, the same
    // corner, the wider.
    QImage corner(8, 8, QImage::Format_ARGB32);
    corner.fill(Qt::transparent);
    for (int k = 0; k < 6; ++k) {
        for (int t = 0; t < 2; ++t) {
            corner.setPixel(1 + k, 1 + t, qRgb(5, 5, 5));
            corner.setPixel(1 + t, 1 + k, qRgb(5, 5, 5));
        }
    }
    QTest::newRow("two arms alike, the wider") << corner << QRect(1, 1, 6, 2);
    QTest::newRow("strip through every band of rows") << opaqueStrip() << QRect(4, 10, 12, 380);
}

void tst_Cropping::largestOpaqueRectangle_byHand()
{
    QFETCH(QImage, canvas);
    QFETCH(QRect, expected);
    QCOMPARE(largestOpaqueRectangle(canvas), expected);
}

void tst_Cropping::coveredBox_asEveryPixelLooked_data()
{
    QTest::addColumn<QImage>("canvas");
    QTest::newRow("two outlines") << outlinesWithHoles(QSize(60, 50), 2, 0, 0, 11);
    QTest::newRow("tall, holes") << outlinesWithHoles(QSize(30, 300), 3, 40, 10, 12);
    QImage faint(20, 10, QImage::Format_ARGB32);
    faint.fill(Qt::transparent);
    faint.setPixel(3, 8, qRgba(0, 0, 0, 1));
    faint.setPixel(17, 2, qRgba(200, 0, 0, 1));
    QTest::newRow("two faint pixels") << faint;
    // The box widens a pixel a row, to the right, then, past rows that cover
    // nothing, to the left.
    QImage widening(30, 24, QImage::Format_ARGB32);
    widening.fill(Qt::transparent);
    widening.setPixel(14, 2, qRgba(0, 0, 0, 255));
    for (int y = 4; y < 9; ++y) {
        widening.setPixel(15 + y - 4, y, qRgba(0, 0, 0, 9));
    }
    for (int y = 12; y < 18; ++y) {
        widening.setPixel(13 - (y - 12), y, qRgba(0, 0, 0, 255));
    }
    QTest::newRow("widening") << widening;
    QImage empty(20, 10, QImage::Format_ARGB32);
    empty.fill(Qt::transparent);
    QTest::newRow("nothing covered") << empty;
}

void tst_Cropping::coveredBox_asEveryPixelLooked()
{
    QFETCH(QImage, canvas);
    QCOMPARE(coveredBox(canvas), boxBySearch(canvas));
    QCOMPARE(cropRect(canvas, Crop::Covered), boxBySearch(canvas));
    QCOMPARE(cropRect(canvas, Crop::None), canvas.rect());
}

void tst_Cropping::croppedPicture_sharesTheCanvasPixels()
{
    QImage canvas = outlinesWithHoles(QSize(64, 48), 3, 30, 30, 21);
    const QImage expected = canvas.copy(5, 7, 40, 30);
    const uchar *pixels = canvas.constBits();
    const qsizetype stride = canvas.bytesPerLine();
    QImage part = croppedPicture(std::move(canvas), QRect(5, 7, 40, 30));
    // The canvas is gone from here: the part keeps its pixels.
    canvas = QImage();
    QCOMPARE(part.size(), QSize(40, 30));
    QCOMPARE(part.constBits(), pixels + 7 * stride + 5 * 4);
    QCOMPARE(part, expected);
    // The whole canvas is the canvas itself.
    QImage whole = expected;
    const uchar *wholePixels = whole.constBits();
    QCOMPARE(croppedPicture(std::move(whole), expected.rect()).constBits(), wholePixels);
}

void tst_Cropping::flattenOnto_mixesWithTheBackground()
{
    QImage picture(4, 1, QImage::Format_ARGB32);
    picture.setPixel(0, 0, qRgba(10, 20, 30, 255));
    picture.setPixel(1, 0, qRgba(10, 20, 30, 0));
    picture.setPixel(2, 0, qRgba(255, 0, 101, 128));
    picture.setPixel(3, 0, qRgba(200, 7, 90, 1));
    const QColor background(40, 250, 3);
    flattenOnto(picture, background);
    QCOMPARE(picture.format(), QImage::Format_RGB32);
    // c a / 255 + b (255 - a) / 255, rounded.
    const auto mix = [](int c, int b, int a) { return int(std::lround((c * a + b * (255 - a)) / 255.0)); };
    QCOMPARE(picture.pixel(0, 0), qRgb(10, 20, 30));
    QCOMPARE(picture.pixel(1, 0), qRgb(40, 250, 3));
    QCOMPARE(picture.pixel(2, 0), qRgb(mix(255, 40, 128), mix(0, 250, 128), mix(101, 3, 128)));
    QCOMPARE(picture.pixel(3, 0), qRgb(mix(200, 40, 1), mix(7, 250, 1), mix(90, 3, 1)));
}

void tst_Cropping::formatKeepsAlpha_asQtWritesIt()
{
    // Every format Qt writes here: a transparent pixel written and read back.
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(qRgba(30, 60, 90, 255));
    image.setPixel(5, 5, qRgba(0, 0, 0, 0));
    int tried = 0;
    for (const QByteArray &format : QImageWriter::supportedImageFormats()) {
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, format);
        if (!writer.write(image)) {
            continue;
        }
        buffer.close();
        buffer.open(QIODevice::ReadOnly);
        const QImage back = QImageReader(&buffer, format).read();
        if (back.size() != image.size()) {
            continue;
        }
        ++tried;
        const bool kept = back.hasAlphaChannel() && qAlpha(back.pixel(5, 5)) == 0 && qAlpha(back.pixel(6, 5)) == 255;
        QVERIFY2(formatKeepsAlpha(format) == kept, format.constData());
    }
    QVERIFY(tried >= 3);
}

QTEST_GUILESS_MAIN(tst_Cropping)
#include "tst_cropping.moc"
