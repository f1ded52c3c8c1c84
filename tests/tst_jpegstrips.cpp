// The command-line program's JPEG written in strips side by side, built into
// the test from its source: the spliced file decodes to the pixels of Qt's
// encode of the whole picture, keeps its headers, numbers its restarts in
// turn, and is refused where the strips cannot be joined.
#include "jpegstrips.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImageReader>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QTest>

namespace {

// Smooth colour with noise on it, so that every strip has both flat parts
// and bytes that need stuffing.
QImage noisyGradient(QSize size, QImage::Format format, quint32 seed)
{
    QImage picture(size, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    for (int y = 0; y < size.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(picture.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            const int noise = int(random.bounded(64u));
            line[x] = qRgb((x * 7 + noise) & 255, (y * 5 + 2 * noise) & 255, ((x + y) * 3 + noise / 2) & 255);
        }
    }
    return picture.convertToFormat(format);
}

QByteArray wholeEncode(const QImage &picture, int quality)
{
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(quality);
    return writer.write(picture) ? jpeg : QByteArray();
}

QImage decoded(const QByteArray &jpeg)
{
    QBuffer buffer;
    buffer.setData(jpeg);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jpeg");
    return reader.read();
}

// Where the segment with marker starts, walking the segments from the
// start of the image; -1 when there is none before the scan.
qsizetype segmentAt(const QByteArray &jpeg, uchar marker)
{
    qsizetype at = 2;
    while (at + 4 <= jpeg.size() && uchar(jpeg[at]) == 0xFF) {
        if (uchar(jpeg[at + 1]) == marker) {
            return at;
        }
        if (uchar(jpeg[at + 1]) == 0xDA) {
            return -1;
        }
        at += 2 + (uchar(jpeg[at + 2]) << 8 | uchar(jpeg[at + 3]));
    }
    return -1;
}

} // namespace

class tst_JpegStrips : public QObject {
    Q_OBJECT

private slots:
    void encodeJpegInStrips_decodesAsWhole_data();
    void encodeJpegInStrips_decodesAsWhole();
};

void tst_JpegStrips::encodeJpegInStrips_decodesAsWhole_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QImage::Format>("format");
    QTest::addColumn<int>("quality");
    QTest::addColumn<int>("strips");
    // How many restart markers the file has; -1 where it is refused.
    QTest::addColumn<int>("restarts");

    const auto rgb = QImage::Format_RGB32;
    QTest::newRow("1 x 1") << QSize(1, 1) << rgb << 95 << 4 << -1;
    QTest::newRow("one thread") << QSize(64, 64) << rgb << 95 << 1 << -1;
    QTest::newRow("exactly one strip high") << QSize(40, 16) << rgb << 95 << 4 << -1;
    QTest::newRow("one row past a strip") << QSize(40, 17) << rgb << 95 << 4 << 1;
    QTest::newRow("multiples of 16") << QSize(64, 48) << rgb << 95 << 3 << 2;
    QTest::newRow("neither a multiple of 16") << QSize(37, 53) << rgb << 80 << 3 << 1;
    QTest::newRow("one column") << QSize(1, 70) << rgb << 95 << 4 << 2;
    QTest::newRow("12 strips, restarts wrap") << QSize(45, 181) << rgb << 95 << 12 << 11;
    QTest::newRow("quality 100") << QSize(50, 100) << rgb << 100 << 4 << 3;
    QTest::newRow("quality 10") << QSize(50, 100) << rgb << 10 << 4 << 3;
    QTest::newRow("quality 0") << QSize(33, 90) << rgb << 0 << 5 << 2;
    QTest::newRow("alpha, written as colour") << QSize(30, 70) << QImage::Format_ARGB32 << 95 << 3 << 2;
    QTest::newRow("grey, 8-row MCUs") << QSize(29, 41) << QImage::Format_Grayscale8 << 90 << 2 << 1;
    // 20000 / 16 MCUs a row: the interval of 16 bits holds 13 MCU rows (208
    // rows), not the 256 that two strips would take.
    QTest::newRow("wide, interval bounds the strips") << QSize(20000, 500) << rgb << 95 << 2 << 2;
}

void tst_JpegStrips::encodeJpegInStrips_decodesAsWhole()
{
    QFETCH(QSize, size);
    QFETCH(QImage::Format, format);
    QFETCH(int, quality);
    QFETCH(int, strips);
    QFETCH(int, restarts);

    QImage picture = noisyGradient(size, format, quint32(size.width() * 131 + size.height()));
    picture.setText(QStringLiteral("Description"), QStringLiteral("strips"));
    picture.setDotsPerMeterX(5000);
    picture.setDotsPerMeterY(4000);
    const QByteArray spliced = encodeJpegInStrips(picture, quality, strips);
    if (restarts < 0) {
        QVERIFY(spliced.isEmpty());
        return;
    }
    QVERIFY(!spliced.isEmpty());
    const QByteArray whole = wholeEncode(picture, quality);
    QVERIFY(!whole.isEmpty());

    const QImage fromStrips = decoded(spliced);
    const QImage fromWhole = decoded(whole);
    QCOMPARE(fromStrips.size(), size);
    QCOMPARE(fromStrips.format(), fromWhole.format());
    QVERIFY(fromStrips == fromWhole);

    // The whole encode's headers, then the restart interval, then its scan header.
    const qsizetype scan = segmentAt(whole, 0xDA);
    QVERIFY(scan > 0);
    QCOMPARE(spliced.left(scan), whole.left(scan));
    QCOMPARE(segmentAt(spliced, 0xDD), scan);
    const qsizetype scanLength = 2 + (uchar(whole[scan + 2]) << 8 | uchar(whole[scan + 3]));
    QCOMPARE(spliced.mid(scan + 6, scanLength), whole.mid(scan, scanLength));

    // The interval is whole MCU rows: 16 × 16 MCUs in colour, 8 × 8 in grey.
    const int mcu = format == QImage::Format_Grayscale8 ? 8 : 16;
    const int mcusPerRow = (size.width() + mcu - 1) / mcu;
    const int interval = uchar(spliced[scan + 4]) << 8 | uchar(spliced[scan + 5]);
    QCOMPARE(interval % mcusPerRow, 0);
    QVERIFY(interval / mcusPerRow * mcu < size.height());

    // Restarts numbered 0 ... 7 in turn, one between each two strips, and no
    // other marker in the coded data.
    int seen = 0;
    for (qsizetype i = scan + 6 + scanLength; i + 2 < spliced.size(); ++i) {
        if (uchar(spliced[i]) != 0xFF) {
            continue;
        }
        const uchar next = uchar(spliced[i + 1]);
        if (next != 0x00) {
            QCOMPARE(int(next), 0xD0 + seen % 8);
            ++seen;
        }
        ++i;
    }
    QCOMPARE(seen, restarts);
    QVERIFY(spliced.endsWith("\xFF\xD9"));
}

QTEST_GUILESS_MAIN(tst_JpegStrips)
#include "tst_jpegstrips.moc"
