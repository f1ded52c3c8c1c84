/*
 * Tests a PNG encoder by checking its output in three ways: with Qt's own decoder, with a chunk
 * parser, row unfilter and checksums written out here, and against files that Qt's writer makes
 * from the same image. Generated images go through pngBytes(), which encodes into memory and
 * returns an empty array on failure. The structural test passes those bytes to pngChunks(),
 * inflates the joined IDAT data and runs unfilteredRows() on it, which must give expectedRows() of
 * the source. The OpenMP thread count is process-wide state that one test changes, so cleanup()
 * resets it.
 */
#include <tavostitchingpngwriter.h>

#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QImageWriter>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <omp.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <limits>

namespace {

// Smooth ramps, a checker texture and noise, so that every filter type wins
// on some rows; translucent images add runs of transparent pixels and
// partial alpha.
QImage patternImage(int width, int height, bool translucent)
{
    // The format decides what the encoder has to store: ARGB32 has an alpha channel, while RGB32
    // leads to three bytes per pixel in expectedRows().
    QImage image(width, height, translucent ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    // The generator is seeded from the size alone, so two calls with the same arguments give
    // identical pixels. The failing-device test relies on this when it measures the file length
    // from one image and then writes another.
    quint32 state = quint32(width) * 2654435761u + quint32(height);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            state = state * 1664525u + 1013904223u;
            // The top five bits give noise from 0 to 31, so blue peaks at 160 + 31 = 191 and stays
            // within its byte.
            const int noise = int(state >> 27);
            // A one-pixel-wide image would divide by zero without the lower bound of 1. For wider
            // images red runs from 0 in the first column to 255 in the last.
            const int red = (x * 255) / std::max(1, width - 1);
            const int green = (y * 3 + x) & 255;
            const int blue = (((x >> 3) ^ (y >> 3)) & 1) * 160 + noise;
            int alpha = 255;
            if (translucent) {
                // The first test wins: x = 1, y = 6 gives 0 because 7 % 7 is 0. Otherwise x = 3, y
                // = 1 gives 255, and x = 5, y = 3 gives 64 + 15 = 79; such partial values lie
                // between 64 and 191.
                alpha = (x + y) % 7 == 0 ? 0 : (x % 3 == 0 ? 255 : 64 + ((x * y) & 127));
            }
            line[x] = qRgba(red, green, blue, alpha);
        }
    }
    return image;
}

// The prediction of PNG filter type 0 to 4 from the left (a), upper (b) and
// upper-left (c) samples, as the PNG format defines it.
int predicted(int filterType, int a, int b, int c)
{
    // The arguments are bytes from 0 to 255, with 0 for neighbours outside the image, so the
    // halving in type 3 rounds down.
    switch (filterType) {
    case 1: return a;
    case 2: return b;
    case 3: return (a + b) / 2;
    case 4: {
        const int p = a + b - c;
        const int pa = std::abs(p - a);
        const int pb = std::abs(p - b);
        const int pc = std::abs(p - c);
        // The order of the comparisons settles ties: left before upper, upper before upper-left.
        // With a = 30, b = 15, c = 20 the estimate is 25, the distances are 5, 10 and 5, and the
        // left sample 30 is taken although upper-left is as near.
        return pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
    }
    default: return 0;
    }
}

// An image whose every sample is its prediction by filterType plus a little
// noise, so that this filter wins on every row, its first pixel included.
QImage predictedImage(int width, int height, int filterType)
{
    QImage image(width, height, QImage::Format_ARGB32);
    quint32 state = 977u + quint32(filterType);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        // The row above is already finished at this point, so predictions use final samples. The
        // first row has no row above and predicts from zeros.
        const QRgb *above = y > 0 ? reinterpret_cast<const QRgb *>(image.constScanLine(y - 1)) : nullptr;
        for (int x = 0; x < width; ++x) {
            int channels[4];
            for (int k = 0; k < 4; ++k) {
                // The four bytes of a pixel are predicted separately, each from the same byte of
                // its neighbours. Their order within the QRgb therefore does not matter to the
                // filter.
                const int shift = 8 * k;
                const int a = x > 0 ? int((line[x - 1] >> shift) & 0xff) : 0;
                const int b = above ? int((above[x] >> shift) & 0xff) : 0;
                const int c = above && x > 0 ? int((above[x - 1] >> shift) & 0xff) : 0;
                const int value = predicted(filterType, a, b, c);
                state = state * 1664525u + 1013904223u;
                // Adding 37 to 40 to the prediction leaves residuals in that narrow band for the
                // chosen filter, even where the sum wraps: a prediction of 250 becomes 250 + 38 -
                // 256 = 32, and 32 - 250 is again 38 modulo 256.
                channels[k] = (value + 37 + int(state >> 30)) & 0xff;
            }
            line[x] = quint32(channels[0]) | quint32(channels[1]) << 8 | quint32(channels[2]) << 16
                | quint32(channels[3]) << 24;
        }
    }
    return image;
}

// The empty result on failure keeps the signature simple; the reason goes to the test log as a
// warning.
QByteArray pngBytes(const QImage &image, int level)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QString error;
    if (!TavoStitchingPngWriter::write(image, &buffer, level, &error)) {
        qWarning("writing failed: %s", qPrintable(error));
        return QByteArray();
    }
    return buffer.data();
}

// The reference encoding uses Qt's default compression, so it serves for comparing decoded pixels.
// The size test sets up its own writer to control the level.
QByteArray qtPngBytes(const QImage &image)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    return writer.write(image) ? buffer.data() : QByteArray();
}

// Rows equal byte for byte over the pixels (not the row padding).
bool samePixels(const QImage &actual, const QImage &expected)
{
    // Size and format come first because the row comparison below reads both images with the row
    // length of the first.
    if (actual.size() != expected.size() || actual.format() != expected.format()) {
        qWarning("got %d x %d format %d, expected %d x %d format %d", actual.width(), actual.height(),
                 int(actual.format()), expected.width(), expected.height(), int(expected.format()));
        return false;
    }
    // Scan lines are padded to four bytes: an RGB888 row of 257 pixels has 771 pixel bytes in a
    // 772-byte line. Comparing the padding could report differences that are not in the picture.
    const size_t rowBytes = size_t(actual.width()) * size_t(actual.depth()) / 8;
    for (int y = 0; y < actual.height(); ++y) {
        if (std::memcmp(actual.constScanLine(y), expected.constScanLine(y), rowBytes) != 0) {
            qWarning("row %d differs", y);
            return false;
        }
    }
    return true;
}

// The CRC-32 of PNG chunks, computed here from its polynomial.
quint32 pngCrc(const QByteArray &bytes)
{
    // The table holds the CRC of each possible byte, worked out bit by bit with the reflected
    // polynomial, so the loop below handles a byte per step. It is built on the first call and
    // kept.
    static const auto table = [] {
        std::array<quint32, 256> entries{};
        for (quint32 n = 0; n < 256; ++n) {
            quint32 c = n;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            }
            entries[n] = c;
        }
        return entries;
    }();
    // The register starts as all ones and is inverted at the end, as PNG requires. For no bytes at
    // all the two cancel and the result is 0.
    quint32 crc = 0xffffffffu;
    for (const char byte : bytes) {
        crc = table[(crc ^ quint8(byte)) & 0xff] ^ (crc >> 8);
    }
    return crc ^ 0xffffffffu;
}

// Adler-32 straight from its definition, reduced after each byte so that neither sum can overflow.
// For the bytes 97, 98 the sums are a = 196 and b = 98 + 196 = 294, giving 0x012600C4.
quint32 plainAdler32(const QByteArray &bytes)
{
    quint32 a = 1;
    quint32 b = 0;
    for (const char byte : bytes) {
        a = (a + quint8(byte)) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

// The parts of a parsed file. An empty problem means that parsing succeeded; otherwise the other
// fields hold just what was read before the fault.
struct PngChunks {
    QByteArray header;          // IHDR data
    QByteArray stream;          // the IDAT data joined
    QList<QByteArray> types;
    QString problem;
};

// Splits a PNG file into its chunks, checking the signature and every CRC.
PngChunks pngChunks(const QByteArray &file)
{
    PngChunks chunks;
    if (!file.startsWith(QByteArray("\x89PNG\r\n\x1a\n", 8))) {
        chunks.problem = QStringLiteral("no PNG signature");
        return chunks;
    }
    qsizetype at = 8;
    // A chunk takes at least 12 bytes: length, type and CRC of four bytes each, around data that
    // may be empty.
    while (at + 12 <= file.size()) {
        // The length is read as unsigned and widened, so a huge value fails the bounds check below
        // instead of turning negative. Leaving the loop there keeps at short of the file size,
        // which is reported at the end.
        const qsizetype length = qFromBigEndian<quint32>(file.constData() + at);
        if (at + 12 + length > file.size()) {
            break;
        }
        // The CRC covers the type and the data but not the length field, so both are cut out
        // together.
        const QByteArray typeAndData = file.mid(at + 4, 4 + length);
        const QByteArray type = typeAndData.left(4);
        if (qFromBigEndian<quint32>(file.constData() + at + 8 + length) != pngCrc(typeAndData)) {
            chunks.problem = QStringLiteral("bad CRC in a %1 chunk").arg(QString::fromLatin1(type));
            return chunks;
        }
        chunks.types.append(type);
        if (type == "IHDR") {
            chunks.header = typeAndData.mid(4);
        } else if (type == "IDAT") {
            // An encoder may split its compressed stream over several IDAT chunks at arbitrary
            // points, so the pieces only make sense once joined in file order.
            chunks.stream += typeAndData.mid(4);
        }
        at += 12 + length;
    }
    // This catches a truncated chunk, stray bytes after the last chunk, and a further chunk after
    // IEND.
    if (at != file.size() || chunks.types.isEmpty() || chunks.types.last() != "IEND") {
        chunks.problem = QStringLiteral("the file does not end with IEND");
    }
    return chunks;
}

// Undoes the PNG row filters, from their definitions.
QByteArray unfilteredRows(const QByteArray &filtered, int height, qsizetype rowBytes, int bpp, QString *problem)
{
    // The caller passes at least height * (rowBytes + 1) filtered bytes, since each filtered row
    // starts with its filter type. The result drops those bytes.
    QByteArray rows(height * rowBytes, '\0');
    auto *raw = reinterpret_cast<quint8 *>(rows.data());
    for (int y = 0; y < height; ++y) {
        const auto *in = reinterpret_cast<const quint8 *>(filtered.constData()) + y * (rowBytes + 1);
        quint8 *out = raw + y * rowBytes;
        const quint8 *prior = y > 0 ? out - rowBytes : nullptr;
        if (in[0] > 4) {
            *problem = QStringLiteral("row %1 has filter type %2").arg(y).arg(in[0]);
            return QByteArray();
        }
        for (qsizetype i = 0; i < rowBytes; ++i) {
            // Neighbours come from the bytes already restored in out and the row before it, not
            // from the filtered input. The left neighbour lies bpp bytes back, so it is the same
            // channel of the previous pixel.
            const int a = i >= bpp ? out[i - bpp] : 0;
            const int b = prior ? prior[i] : 0;
            const int c = prior && i >= bpp ? prior[i - bpp] : 0;
            // The sum is cut to eight bits on purpose, as filtering works modulo 256: a stored 250
            // with prediction 10 gives 260 - 256 = 4.
            out[i] = quint8(in[1 + i] + predicted(in[0], a, b, c));
        }
    }
    return rows;
}

// The PNG rows of a Format_ARGB32 (RGBA) or Format_RGB32 (RGB) image.
QByteArray expectedRows(const QImage &image)
{
    // Samples are appended as red, green, blue and then alpha, the order of PNG, whatever the byte
    // order of QRgb in memory.
    const bool alpha = image.hasAlphaChannel();
    QByteArray rows;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            rows += char(qRed(pixel));
            rows += char(qGreen(pixel));
            rows += char(qBlue(pixel));
            if (alpha) {
                rows += char(qAlpha(pixel));
            }
        }
    }
    return rows;
}

// A write-only device that takes a fixed number of bytes and then fails, standing for a full disk.
// Its error string is what the writer must pass on to its caller.
class FailingDevice : public QIODevice
{
public:
    explicit FailingDevice(qint64 acceptedBytes) : m_acceptedBytes(acceptedBytes)
    {
        open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *, qint64 size) override
    {
        // A write that would cross the limit is refused whole, never in part. With a limit of 20,
        // a first write of 8 bytes succeeds and a following one of 25 fails, since 33 is more than
        // 20.
        if (m_written + size > m_acceptedBytes) {
            setErrorString(QStringLiteral("disk full"));
            return -1;
        }
        m_written += size;
        return size;
    }

private:
    qint64 m_acceptedBytes;
    qint64 m_written = 0;
};

} // namespace

class tst_PngWriter : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void write_decodesToTheImage_data() { images_data(); }
    void write_decodesToTheImage();
    void write_isOneValidZlibStream_data() { images_data(); }
    void write_isOneValidZlibStream();
    void write_formatsAsQtWrites_data();
    void write_formatsAsQtWrites();
    void write_keepsColourSpaceOffsetAndResolution();
    void write_sizeLikeQt_data();
    void write_sizeLikeQt();
    void write_sameBytesForEveryThreadCount_data();
    void write_sameBytesForEveryThreadCount();
    void write_failingDeviceReportsReason_data();
    void write_failingDeviceReportsReason();
    void write_badArgumentsFailSoftly_data();
    void write_badArgumentsFailSoftly();
    void writeFile_replacesOnlyWhenComplete();

private:
    void images_data();
};

void tst_PngWriter::cleanup()
{
    // This runs after each data row, even a failed one, so a thread count set by one test can't
    // affect the next.
    omp_set_num_threads(omp_get_num_procs());
}

// Shapes against the strip cut (about 512 KiB of rows) and the thread count,
// at every level.
void tst_PngWriter::images_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<int>("level");
    struct Shape {
        const char *name;
        int width;
        int height;
        bool translucent;
    };
    // With a filter byte per row, 400 x 700 RGBA makes 1601 * 700 = 1120700 bytes, a little over
    // two cuts of 524288, and 500 x 800 RGB makes 1501 * 800 = 1200800. A single RGBA row of
    // 140000 pixels takes 560001 bytes and so exceeds the cut by itself.
    const Shape shapes[] = {
        {"1 x 1 translucent", 1, 1, true},
        {"1 x 1 opaque", 1, 1, false},
        {"1 x 300 column", 1, 300, true},
        {"300 x 1 row", 300, 1, false},
        {"odd 257 x 129 opaque", 257, 129, false},
        {"odd 257 x 129 translucent", 257, 129, true},
        {"3 rows, fewer than threads", 1000, 3, true},
        {"400 x 700, more rows than threads, three strips", 400, 700, true},
        {"500 x 800 opaque, three strips", 500, 800, false},
        {"rows wider than a strip", 140000, 3, true},
    };
    QList<QPair<const char *, QImage>> images;
    for (const Shape &shape : shapes) {
        images.append({shape.name, patternImage(shape.width, shape.height, shape.translucent)});
    }
    images.append({"every row best left-filtered", predictedImage(97, 61, 1)});
    images.append({"every row best up-filtered", predictedImage(97, 61, 2)});
    images.append({"every row best average-filtered", predictedImage(97, 61, 3)});
    images.append({"every row best Paeth-filtered", predictedImage(97, 61, 4)});
    images.append({"three strips, every row best average-filtered", predictedImage(400, 700, 3)});
    // The 15 images at 10 levels make 150 rows for each test that uses them. QImage shares its
    // pixels between copies, so the table holds one buffer per image, not one per row.
    for (const auto &[name, image] : images) {
        for (int level = 0; level <= 9; ++level) {
            QTest::addRow("%s, level %d", name, level) << image << level;
        }
    }
}

void tst_PngWriter::write_decodesToTheImage()
{
    QFETCH(QImage, image);
    QFETCH(int, level);
    const QByteArray file = pngBytes(image, level);
    QVERIFY(!file.isEmpty());
    const QImage decoded = QImage::fromData(file, "PNG");
    // The format is compared too, so translucent images must decode to ARGB32 and opaque ones to
    // RGB32.
    QVERIFY(samePixels(decoded, image));
}

void tst_PngWriter::write_isOneValidZlibStream()
{
    QFETCH(QImage, image);
    QFETCH(int, level);
    const PngChunks chunks = pngChunks(pngBytes(image, level));
    QVERIFY2(chunks.problem.isEmpty(), qPrintable(chunks.problem));
    QCOMPARE(chunks.types.first(), QByteArray("IHDR"));
    QCOMPARE(chunks.header.size(), 13);
    QCOMPARE(qFromBigEndian<quint32>(chunks.header.constData()), quint32(image.width()));
    QCOMPARE(qFromBigEndian<quint32>(chunks.header.constData() + 4), quint32(image.height()));
    const bool alpha = image.hasAlphaChannel();
    // The last five IHDR bytes are the bit depth 8, the colour type (6 for RGBA, 2 for RGB) and
    // zeros for compression, filter method and no interlacing.
    QCOMPARE(chunks.header.mid(8), QByteArray::fromHex(alpha ? "0806000000" : "0802000000"));

    // One zlib stream: header without a preset dictionary, and an Adler-32
    // trailer over all rows.
    const QByteArray &stream = chunks.stream;
    // Two header bytes and the four-byte trailer are the least a zlib stream can have; the reads
    // below depend on them.
    QVERIFY(stream.size() >= 6);
    const int method = quint8(stream[0]);
    const int flags = quint8(stream[1]);
    QCOMPARE(method & 0x0f, 8);
    // The two header bytes, read as one number, must be a multiple of 31. The common pair 0x78
    // 0x9C is 30876 = 31 * 996.
    QCOMPARE((method * 256 + flags) % 31, 0);
    QCOMPARE(flags & 0x20, 0);

    const int bpp = alpha ? 4 : 3;
    const qsizetype rowBytes = qsizetype(image.width()) * bpp;
    const qsizetype expectedSize = (rowBytes + 1) * image.height();
    // The spare byte gives an overlong stream room to show itself: it would push total_out past
    // expectedSize.
    QByteArray filtered(expectedSize + 1, '\0');
    z_stream inflater{};
    QCOMPARE(inflateInit(&inflater), Z_OK);
    inflater.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(stream.constData()));
    inflater.avail_in = uInt(stream.size());
    inflater.next_out = reinterpret_cast<Bytef *>(filtered.data());
    inflater.avail_out = uInt(filtered.size());
    const int status = inflate(&inflater, Z_FINISH);
    const uLong inflated = inflater.total_out;
    const uInt left = inflater.avail_in;
    // The results are copied out and the inflater released before the first check, because a
    // failing QCOMPARE returns at once and would leak its state.
    inflateEnd(&inflater);
    QCOMPARE(status, Z_STREAM_END);
    // Bytes left over would mean that something follows the end of the stream, such as a second
    // stream from another strip.
    QCOMPARE(left, 0u);
    QCOMPARE(qsizetype(inflated), expectedSize);
    filtered.chop(1);
    // The spare byte has to be gone before this sum, which covers the filtered rows with their
    // filter bytes.
    QCOMPARE(qFromBigEndian<quint32>(stream.constData() + stream.size() - 4), plainAdler32(filtered));

    QString problem;
    const QByteArray rows = unfilteredRows(filtered, image.height(), rowBytes, bpp, &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QVERIFY(rows == expectedRows(image));
}

void tst_PngWriter::write_formatsAsQtWrites_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<bool>("qtWritesTrueColour");
    const QImage translucent = patternImage(61, 37, true);
    const QImage opaque = patternImage(61, 37, false);
    struct Row {
        const char *name;
        QImage::Format format;
        bool translucent;
    };
    const Row rows[] = {
        {"ARGB32", QImage::Format_ARGB32, true},
        {"ARGB32 premultiplied", QImage::Format_ARGB32_Premultiplied, true},
        {"RGB32", QImage::Format_RGB32, false},
        {"RGB888", QImage::Format_RGB888, false},
        {"BGR888", QImage::Format_BGR888, false},
        {"RGBA8888", QImage::Format_RGBA8888, true},
        {"RGBX8888", QImage::Format_RGBX8888, false},
        {"RGB16", QImage::Format_RGB16, false},
        {"ARGB8565 premultiplied", QImage::Format_ARGB8565_Premultiplied, true},
        {"A2RGB30 premultiplied", QImage::Format_A2RGB30_Premultiplied, true},
        {"Grayscale8", QImage::Format_Grayscale8, false},
        {"Grayscale16", QImage::Format_Grayscale16, false},
        {"RGBA64", QImage::Format_RGBA64, true},
        {"RGBA64 premultiplied", QImage::Format_RGBA64_Premultiplied, true},
        {"RGBX64", QImage::Format_RGBX64, false},
        {"RGBA16FPx4", QImage::Format_RGBA16FPx4, true},
        {"RGBA32FPx4 premultiplied", QImage::Format_RGBA32FPx4_Premultiplied, true},
    };
    for (const Row &row : rows) {
        QTest::newRow(row.name) << (row.translucent ? translucent : opaque).convertToFormat(row.format) << true;
    }
    // Qt writes these as palettes; here they become true colour.
    QTest::newRow("Indexed8 with alpha") << translucent.convertToFormat(QImage::Format_Indexed8) << false;
    QTest::newRow("Mono") << opaque.convertToFormat(QImage::Format_Mono) << false;
}

void tst_PngWriter::write_formatsAsQtWrites()
{
    QFETCH(QImage, image);
    QFETCH(bool, qtWritesTrueColour);
    const QImage ours = QImage::fromData(pngBytes(image, 6), "PNG");
    const QImage qt = QImage::fromData(qtPngBytes(image), "PNG");
    QVERIFY(!ours.isNull());
    QVERIFY(!qt.isNull());
    if (qtWritesTrueColour) {
        QVERIFY(samePixels(ours, qt));
    } else {
        // Qt's file decodes to a palette image here, so it is brought to the format of the other
        // before the bytes are compared.
        QVERIFY(samePixels(ours, qt.convertToFormat(ours.format())));
    }
    // Agreeing with Qt's file is not enough, as both could lose the same detail; the source
    // converted to the decoded format must match as well.
    QVERIFY(samePixels(ours, image.convertToFormat(ours.format())));
}

void tst_PngWriter::write_keepsColourSpaceOffsetAndResolution()
{
    for (const QColorSpace::NamedColorSpace space : {QColorSpace::SRgb, QColorSpace::DisplayP3}) {
        QImage image = patternImage(40, 30, true);
        image.setColorSpace(space);
        // The two resolutions differ and the offset has a negative part, so swapped axes or a lost
        // sign would show.
        image.setDotsPerMeterX(5000);
        image.setDotsPerMeterY(4000);
        image.setOffset(QPoint(3, -2));
        const QImage ours = QImage::fromData(pngBytes(image, 6), "PNG");
        const QImage qt = QImage::fromData(qtPngBytes(image), "PNG");
        QVERIFY(ours.colorSpace().isValid());
        QCOMPARE(ours.colorSpace(), qt.colorSpace());
        QCOMPARE(ours.colorSpace(), image.colorSpace());
        QCOMPARE(ours.dotsPerMeterX(), 5000);
        QCOMPARE(ours.dotsPerMeterY(), 4000);
        QCOMPARE(ours.offset(), qt.offset());
        QCOMPARE(ours.offset(), QPoint(3, -2));
    }
}

void tst_PngWriter::write_sizeLikeQt_data()
{
    QTest::addColumn<int>("level");
    for (const int level : {1, 6, 9}) {
        QTest::addRow("level %d", level) << level;
    }
}

// A photo on a transparent margin, as a stitched canvas looks, is about as
// small as Qt makes it at the same level: the row filters are chosen alike.
void tst_PngWriter::write_sizeLikeQt()
{
    QFETCH(int, level);
    const QImage photo(QStringLiteral(TAVO_SAMPLE_DATA_DIR "/photos/life_by_Aitzol_Berasategi.jpg"));
    QVERIFY(!photo.isNull());
    QImage canvas(1100, 800, QImage::Format_ARGB32);
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    // The photo fills 1000 x 720 of the 1100 x 800 canvas, which leaves transparent margins of 50
    // columns at the sides and 40 rows above and below.
    painter.drawImage(QPoint(50, 40), photo.scaled(1000, 720, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    painter.end();

    const qsizetype ours = pngBytes(canvas, level).size();
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    // Adding 8 rounds the division up, so that Qt's truncating map returns the same level. Level 6
    // gives 554 / 9 = 61 and 61 * 9 / 91 = 6, while rounding down to 60 would give 5.
    writer.setCompression((level * 91 + 8) / 9); // Qt maps 0 to 100 to levels by c * 9 / 91
    QVERIFY(writer.write(canvas));
    const qsizetype qt = buffer.data().size();
    qInfo("level %d: %lld bytes, Qt's writer %lld", level, qlonglong(ours), qlonglong(qt));
    QVERIFY(ours > 0);
    // The file may be up to 2 percent larger than Qt's; there is no lower bound except that it is
    // not empty.
    QVERIFY2(double(ours) <= 1.02 * double(qt), qPrintable(QStringLiteral("%1 against %2").arg(ours).arg(qt)));
}

void tst_PngWriter::write_sameBytesForEveryThreadCount_data()
{
    QTest::addColumn<int>("level");
    for (const int level : {0, 1, 6}) {
        QTest::addRow("level %d", level) << level;
    }
}

void tst_PngWriter::write_sameBytesForEveryThreadCount()
{
    QFETCH(int, level);
    const QImage image = patternImage(600, 900, true); // five strips
    omp_set_num_threads(1);
    const QByteArray oneThread = pngBytes(image, level);
    // The single-threaded file is the yardstick for the others, so it is first shown to decode to
    // the image.
    QVERIFY(samePixels(QImage::fromData(oneThread, "PNG"), image));
    // The counts lie below and above the number of strips, so strips are shared out unevenly and
    // some threads may get none.
    for (const int threads : {2, 3, 7, 64}) {
        omp_set_num_threads(threads);
        QVERIFY2(pngBytes(image, level) == oneThread, qPrintable(QStringLiteral("%1 threads").arg(threads)));
    }
}

void tst_PngWriter::write_failingDeviceReportsReason_data()
{
    QTest::addColumn<qint64>("acceptedBytes");
    // The test must write this same image at this same level, or the limits derived from the total
    // would no longer hit the intended places.
    const qint64 total = pngBytes(patternImage(600, 900, true), 1).size();
    QTest::newRow("fails at the signature") << qint64(0);
    // The signature takes 8 bytes and the IHDR chunk 25, so a limit of 20 falls inside that chunk.
    QTest::newRow("fails in the header") << qint64(20);
    QTest::newRow("fails in the pixels") << total / 2;
    // The closing IEND chunk is 12 bytes long, so the limit falls in its middle: nearly the whole
    // file is accepted before the failure.
    QTest::newRow("fails at the end") << total - 6;
}

void tst_PngWriter::write_failingDeviceReportsReason()
{
    QFETCH(qint64, acceptedBytes);
    FailingDevice device(acceptedBytes);
    QString error;
    QVERIFY(!TavoStitchingPngWriter::write(patternImage(600, 900, true), &device, 1, &error));
    QVERIFY2(error.contains(QStringLiteral("disk full")), qPrintable(error));
    QVERIFY(!error.contains(QLatin1Char('\n')));
}

void tst_PngWriter::write_badArgumentsFailSoftly_data()
{
    QTest::addColumn<QImage>("image");
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("openMode");
    QTest::addColumn<QString>("reason");
    const QImage image = patternImage(5, 5, true);
    const int writeOnly = int(QIODevice::WriteOnly);
    QTest::newRow("null image") << QImage() << 6 << writeOnly << QStringLiteral("null");
    QTest::newRow("level -1") << image << -1 << writeOnly << QStringLiteral("level -1");
    QTest::newRow("level 10") << image << 10 << writeOnly << QStringLiteral("level 10");
    // The most negative int has no positive counterpart, so a range check that negated the level
    // would overflow here.
    QTest::newRow("INT_MIN level") << image << std::numeric_limits<int>::min() << writeOnly << QStringLiteral("level");
    QTest::newRow("device not open") << image << 6 << int(QIODevice::NotOpen) << QStringLiteral("not open for writing");
    QTest::newRow("device open for reading")
        << image << 6 << int(QIODevice::ReadOnly) << QStringLiteral("not open for writing");
}

void tst_PngWriter::write_badArgumentsFailSoftly()
{
    QFETCH(QImage, image);
    QFETCH(int, level);
    QFETCH(int, openMode);
    QFETCH(QString, reason);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (openMode != int(QIODevice::NotOpen)) {
        buffer.open(QIODevice::OpenMode(openMode));
    }
    QString error;
    QVERIFY(!TavoStitchingPngWriter::write(image, &buffer, level, &error));
    QVERIFY2(error.contains(reason), qPrintable(error));
    // Arguments must be rejected before the first byte goes out, so the buffer behind the device
    // stays empty.
    QVERIFY(bytes.isEmpty());
    // The error argument is optional, and the failure has to work without it.
    QVERIFY(!TavoStitchingPngWriter::write(image, &buffer, level));
    // The cast picks the device overload, as write() can also take a path.
    QVERIFY(!TavoStitchingPngWriter::write(image, static_cast<QIODevice *>(nullptr), level, &error));
}

void tst_PngWriter::writeFile_replacesOnlyWhenComplete()
{
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    const QString path = directory.filePath(QStringLiteral("picture.png"));
    {
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        // The block closes the file at its end, so the old content is on disk before the writer is
        // given the same path.
        old.write("old");
    }
    const QImage image = patternImage(30, 20, true);
    QString error;
    QVERIFY(!TavoStitchingPngWriter::write(image, path, 12, &error));
    QVERIFY2(error.contains(QStringLiteral("level 12")), qPrintable(error));
    QFile kept(path);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    // A failed write must leave the earlier file as it was, neither truncated nor removed.
    QCOMPARE(kept.readAll(), QByteArray("old"));
    // Closed before the later write replaces it, since some platforms refuse to replace an open
    // file.
    kept.close();

    const QString missing = directory.filePath(QStringLiteral("no such folder/picture.png"));
    QVERIFY(!TavoStitchingPngWriter::write(image, missing, 6, &error));
    QVERIFY2(error.contains(missing), qPrintable(error));

    QVERIFY2(TavoStitchingPngWriter::write(image, path, 6, &error), qPrintable(error));
    QVERIFY(samePixels(QImage(path, "PNG"), image));
}

QTEST_MAIN(tst_PngWriter)
#include "tst_pngwriter.moc"
