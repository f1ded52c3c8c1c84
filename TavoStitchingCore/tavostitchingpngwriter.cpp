#include "tavostitchingpngwriter.h"

#include <QColorSpace>
#include <QIODevice>
#include <QImage>
#include <QSaveFile>
#include <QtEndian>

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Rows are deflated in strips of about this many bytes, fixed by the image
// and not by the thread count, so that the file never depends on the
// machine. Each strip starts without a history: on a 4000 x 3000 canvas at
// level 6, 512 KiB strips cost 0.09 % of the size (256 KiB 0.26 %), and they
// are small enough to keep 15 cores busy (1 MiB took 1.45 x the time).
constexpr size_t stripTargetBytes = size_t(1) << 19;
constexpr size_t idatChunkBytes = size_t(1) << 18;
// zlib counts in 32-bit words: larger buffers are fed in pieces.
constexpr size_t zlibPieceBytes = size_t(1) << 30;

// A malloc'd byte buffer that reports a failed allocation instead of throwing.
class ByteBuffer
{
public:
    ByteBuffer() = default;
    ByteBuffer(const ByteBuffer &) = delete;
    ByteBuffer &operator=(const ByteBuffer &) = delete;
    ~ByteBuffer() { std::free(m_data); }

    bool reserve(size_t capacity)
    {
        if (capacity <= m_capacity) {
            return true;
        }
        void *grown = std::realloc(m_data, capacity);
        if (!grown) {
            return false;
        }
        m_data = static_cast<unsigned char *>(grown);
        m_capacity = capacity;
        return true;
    }
    unsigned char *data() const { return m_data; }
    size_t size() const { return m_size; }
    size_t capacity() const { return m_capacity; }
    void setSize(size_t size) { m_size = size; }
    bool append(const unsigned char *bytes, size_t count)
    {
        if (!reserve(m_size + count)) {
            return false;
        }
        std::memcpy(m_data + m_size, bytes, count);
        m_size += count;
        return true;
    }

private:
    unsigned char *m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

enum class RowPacking { Argb32ToRgba, Rgb32ToRgb, Copy, BigEndian16, BigEndian16DropX };

// The image in a format whose rows map directly to PNG rows.
struct PngLayout {
    QImage pixels;
    RowPacking packing = RowPacking::Copy;
    unsigned char colourType = 0; // 0 grey, 2 RGB, 6 RGBA
    unsigned char bitDepth = 8;
    int bytesPerPixel = 1;
    size_t rowBytes = 0; // without the filter type byte
};

bool layoutFor(const QImage &image, PngLayout *layout)
{
    auto set = [layout](const QImage &pixels, RowPacking packing, unsigned char colourType, unsigned char bitDepth,
                        int bytesPerPixel) {
        layout->pixels = pixels;
        layout->packing = packing;
        layout->colourType = colourType;
        layout->bitDepth = bitDepth;
        layout->bytesPerPixel = bytesPerPixel;
        layout->rowBytes = size_t(pixels.width()) * size_t(bytesPerPixel);
        return !pixels.isNull();
    };
    switch (image.format()) {
    case QImage::Format_ARGB32:
        return set(image, RowPacking::Argb32ToRgba, 6, 8, 4);
    case QImage::Format_RGB32:
        return set(image, RowPacking::Rgb32ToRgb, 2, 8, 3);
    case QImage::Format_RGBA8888:
        return set(image, RowPacking::Copy, 6, 8, 4);
    case QImage::Format_RGB888:
        return set(image, RowPacking::Copy, 2, 8, 3);
    case QImage::Format_Grayscale8:
        return set(image, RowPacking::Copy, 0, 8, 1);
    case QImage::Format_Grayscale16:
        return set(image, RowPacking::BigEndian16, 0, 16, 2);
    case QImage::Format_RGBA64:
        return set(image, RowPacking::BigEndian16, 6, 16, 8);
    case QImage::Format_RGBA64_Premultiplied:
        return set(image.convertToFormat(QImage::Format_RGBA64), RowPacking::BigEndian16, 6, 16, 8);
    case QImage::Format_RGBX64:
        return set(image, RowPacking::BigEndian16DropX, 2, 16, 6);
    default:
        // Qt's writer stores every other format, the floating-point ones
        // included, as 8-bit RGBA or RGB (palettes as true colour here).
        if (image.hasAlphaChannel()) {
            return set(image.convertToFormat(QImage::Format_ARGB32), RowPacking::Argb32ToRgba, 6, 8, 4);
        }
        return set(image.convertToFormat(QImage::Format_RGB32), RowPacking::Rgb32ToRgb, 2, 8, 3);
    }
}

void packRow(const PngLayout &layout, int y, unsigned char *out)
{
    const uchar *line = layout.pixels.constScanLine(y);
    const int width = layout.pixels.width();
    switch (layout.packing) {
    case RowPacking::Argb32ToRgba: {
        const auto *pixel = reinterpret_cast<const quint32 *>(line);
        for (int x = 0; x < width; ++x) {
            out[4 * x] = uchar(pixel[x] >> 16);
            out[4 * x + 1] = uchar(pixel[x] >> 8);
            out[4 * x + 2] = uchar(pixel[x]);
            out[4 * x + 3] = uchar(pixel[x] >> 24);
        }
        break;
    }
    case RowPacking::Rgb32ToRgb: {
        const auto *pixel = reinterpret_cast<const quint32 *>(line);
        for (int x = 0; x < width; ++x) {
            out[3 * x] = uchar(pixel[x] >> 16);
            out[3 * x + 1] = uchar(pixel[x] >> 8);
            out[3 * x + 2] = uchar(pixel[x]);
        }
        break;
    }
    case RowPacking::Copy:
        std::memcpy(out, line, layout.rowBytes);
        break;
    case RowPacking::BigEndian16: {
        const auto *sample = reinterpret_cast<const quint16 *>(line);
        for (size_t i = 0; i < layout.rowBytes / 2; ++i) {
            out[2 * i] = uchar(sample[i] >> 8);
            out[2 * i + 1] = uchar(sample[i]);
        }
        break;
    }
    case RowPacking::BigEndian16DropX: {
        const auto *sample = reinterpret_cast<const quint16 *>(line);
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) {
                out[6 * x + 2 * c] = uchar(sample[4 * x + c] >> 8);
                out[6 * x + 2 * c + 1] = uchar(sample[4 * x + c]);
            }
        }
        break;
    }
    }
}

// The sum of the filtered bytes read as signed magnitudes.
quint64 signedMagnitudeSum(const unsigned char *bytes, size_t count)
{
    quint64 sum = 0;
    for (size_t i = 0; i < count; ++i) {
        const int value = static_cast<signed char>(bytes[i]);
        sum += unsigned(value < 0 ? -value : value);
    }
    return sum;
}

// Filters one row (count bytes) by each of the five PNG filters into
// candidates (five rows of count + 1 bytes, the type byte first) and returns
// the one with the smallest signed magnitude sum, the earlier on a tie: the
// heuristic that libpng applies, so that sizes stay like Qt's writer's.
// The loops read only unfiltered bytes: no iteration waits for another.
const unsigned char *filteredRow(const unsigned char *row, const unsigned char *prior, size_t count, int bpp,
                                 unsigned char *candidates)
{
    const size_t left = std::min(size_t(bpp), count);
    unsigned char *none = candidates;
    unsigned char *sub = none + count + 1;
    unsigned char *up = sub + count + 1;
    unsigned char *average = up + count + 1;
    unsigned char *paeth = average + count + 1;
    none[0] = 0;
    sub[0] = 1;
    up[0] = 2;
    average[0] = 3;
    paeth[0] = 4;
    std::memcpy(none + 1, row, count);
    for (size_t i = 0; i < left; ++i) {
        sub[1 + i] = row[i];
        average[1 + i] = uchar(row[i] - (prior[i] >> 1));
        paeth[1 + i] = uchar(row[i] - prior[i]);
    }
    for (size_t i = left; i < count; ++i) {
        sub[1 + i] = uchar(row[i] - row[i - bpp]);
    }
    for (size_t i = 0; i < count; ++i) {
        up[1 + i] = uchar(row[i] - prior[i]);
    }
    for (size_t i = left; i < count; ++i) {
        average[1 + i] = uchar(row[i] - ((row[i - bpp] + prior[i]) >> 1));
    }
    for (size_t i = left; i < count; ++i) {
        const int a = row[i - bpp];
        const int b = prior[i];
        const int c = prior[i - bpp];
        const int pa = std::abs(b - c);
        const int pb = std::abs(a - c);
        const int pc = std::abs(a + b - 2 * c);
        const int predictor = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        paeth[1 + i] = uchar(row[i] - predictor);
    }
    const unsigned char *best = none;
    quint64 bestSum = signedMagnitudeSum(none + 1, count);
    for (const unsigned char *candidate : {sub, up, average, paeth}) {
        const quint64 sum = signedMagnitudeSum(candidate + 1, count);
        if (sum < bestSum) {
            best = candidate;
            bestSum = sum;
        }
    }
    return best;
}

// Ends a zlib stream however the caller leaves.
struct DeflateStream {
    z_stream stream{};
    bool initialised = false;
    ~DeflateStream()
    {
        if (initialised) {
            deflateEnd(&stream);
        }
    }
};

// Deflates size bytes with the flush mode given, growing out as needed.
bool deflateInto(z_stream *stream, const unsigned char *data, size_t size, int flush, ByteBuffer *out)
{
    for (;;) {
        const size_t piece = std::min(size, zlibPieceBytes);
        stream->next_in = const_cast<unsigned char *>(data);
        stream->avail_in = uInt(piece);
        const int pieceFlush = piece == size ? flush : Z_NO_FLUSH;
        for (;;) {
            if (out->size() == out->capacity() && !out->reserve(out->capacity() + out->capacity() / 2 + 4096)) {
                return false;
            }
            const size_t room = std::min(out->capacity() - out->size(), zlibPieceBytes);
            stream->next_out = out->data() + out->size();
            stream->avail_out = uInt(room);
            const int status = deflate(stream, pieceFlush);
            out->setSize(out->size() + room - stream->avail_out);
            if (status == Z_STREAM_ERROR) {
                return false;
            }
            if (pieceFlush == Z_FINISH ? status == Z_STREAM_END : (stream->avail_in == 0 && stream->avail_out != 0)) {
                break;
            }
        }
        data += piece;
        size -= piece;
        if (size == 0) {
            return true;
        }
    }
}

struct Strip {
    ByteBuffer deflated; // the first strip's starts with the zlib header, the last's ends with the Adler-32
    ByteBuffer chunkCrcs; // big-endian, one per IDAT chunk cut from deflated
    uLong adler = 1; // of the filtered rows, the stream's uncompressed data
    size_t filteredBytes = 0;
    bool done = false;
};

// Filters and deflates rows firstRow .. endRow - 1 as raw deflate with no
// history from earlier strips. A strip before the last ends in a sync flush
// (an empty stored block, byte-aligned and not final), so that the next
// strip's blocks follow it in one valid stream.
bool deflateStrip(const PngLayout &layout, int firstRow, int endRow, int level, bool last, Strip *strip)
{
    const size_t count = layout.rowBytes;
    ByteBuffer work;
    if (!work.reserve(2 * count + 5 * (count + 1))) {
        return false;
    }
    unsigned char *prior = work.data();
    unsigned char *row = prior + count;
    unsigned char *candidates = row + count;
    if (firstRow == 0) {
        std::memset(prior, 0, count);
    } else {
        packRow(layout, firstRow - 1, prior);
    }

    // libpng's strategy for filtered rows, for sizes like Qt's writer's.
    DeflateStream deflater;
    if (deflateInit2(&deflater.stream, level, Z_DEFLATED, -15, 8, Z_FILTERED) != Z_OK) {
        return false;
    }
    deflater.initialised = true;
    strip->filteredBytes = size_t(endRow - firstRow) * (count + 1);
    if (!strip->deflated.reserve(deflateBound(&deflater.stream, uLong(strip->filteredBytes)) + 64)) {
        return false;
    }
    for (int y = firstRow; y < endRow; ++y) {
        packRow(layout, y, row);
        const unsigned char *filtered = filteredRow(row, prior, count, layout.bytesPerPixel, candidates);
        for (size_t done = 0; done < count + 1; done += zlibPieceBytes) {
            const size_t piece = std::min(count + 1 - done, zlibPieceBytes);
            strip->adler = adler32(strip->adler, filtered + done, uInt(piece));
        }
        if (!deflateInto(&deflater.stream, filtered, count + 1, Z_NO_FLUSH, &strip->deflated)) {
            return false;
        }
        std::swap(prior, row);
    }
    return deflateInto(&deflater.stream, nullptr, 0, last ? Z_FINISH : Z_SYNC_FLUSH, &strip->deflated);
}

uLong crcOf(uLong crc, const unsigned char *data, size_t size)
{
    for (size_t done = 0; done < size; done += zlibPieceBytes) {
        crc = crc32(crc, data + done, uInt(std::min(size - done, zlibPieceBytes)));
    }
    return crc;
}

bool writeChunk(QIODevice *device, const char type[4], const unsigned char *data, size_t size,
                const unsigned char crc[4])
{
    unsigned char head[8];
    qToBigEndian(quint32(size), head);
    std::memcpy(head + 4, type, 4);
    return device->write(reinterpret_cast<const char *>(head), 8) == 8
        && (size == 0 || device->write(reinterpret_cast<const char *>(data), qint64(size)) == qint64(size))
        && device->write(reinterpret_cast<const char *>(crc), 4) == 4;
}

bool writeChunk(QIODevice *device, const char type[4], const unsigned char *data, size_t size)
{
    unsigned char crc[4];
    qToBigEndian(quint32(crcOf(crc32(0, reinterpret_cast<const Bytef *>(type), 4), data, size)), crc);
    return writeChunk(device, type, data, size, crc);
}

// Cuts a strip's bytes into IDAT chunks of idatChunkBytes, the last shorter,
// and keeps their CRCs, so that the CRCs are computed on every core too.
bool cutIdatChunks(Strip *strip)
{
    const size_t size = strip->deflated.size();
    const size_t chunks = (size + idatChunkBytes - 1) / idatChunkBytes;
    if (!strip->chunkCrcs.reserve(4 * chunks)) {
        return false;
    }
    const uLong typeCrc = crc32(0, reinterpret_cast<const Bytef *>("IDAT"), 4);
    for (size_t k = 0; k < chunks; ++k) {
        const size_t piece = std::min(idatChunkBytes, size - k * idatChunkBytes);
        const uLong crc = crcOf(typeCrc, strip->deflated.data() + k * idatChunkBytes, piece);
        qToBigEndian(quint32(crc), strip->chunkCrcs.data() + 4 * k);
    }
    strip->chunkCrcs.setSize(4 * chunks);
    return true;
}

bool writeIdatChunks(QIODevice *device, const Strip &strip)
{
    const size_t size = strip.deflated.size();
    for (size_t k = 0; k * idatChunkBytes < size; ++k) {
        const size_t piece = std::min(idatChunkBytes, size - k * idatChunkBytes);
        if (!writeChunk(device, "IDAT", strip.deflated.data() + k * idatChunkBytes, piece,
                        strip.chunkCrcs.data() + 4 * k)) {
            return false;
        }
    }
    return true;
}

// A PNG keyword: Latin-1 letters and single inner spaces, 1 to 79 bytes.
QByteArray pngKeyword(const QString &text)
{
    QByteArray keyword;
    for (const char byte : text.toLatin1()) {
        const auto code = static_cast<unsigned char>(byte);
        const bool printable = (code > 32 && code < 127) || code > 160;
        if (printable) {
            keyword += byte;
        } else if (!keyword.isEmpty() && !keyword.endsWith(' ')) {
            keyword += ' ';
        }
    }
    keyword = keyword.left(79).trimmed();
    return keyword.isEmpty() ? QByteArrayLiteral("Custom") : keyword;
}

// The chunks Qt's writer puts before the pixels: the colour space as an ICC
// profile, the offset and the resolution. Text is not written.
bool writeAncillaryChunks(QIODevice *device, const QImage &image)
{
    if (image.colorSpace().isValid()) {
        const QByteArray profile = image.colorSpace().iccProfile();
        if (!profile.isEmpty()) {
            QByteArray chunk = pngKeyword(image.colorSpace().description());
            chunk += '\0';
            chunk += '\0'; // deflate
            uLongf packedSize = compressBound(uLong(profile.size()));
            const qsizetype head = chunk.size();
            chunk.resize(head + qsizetype(packedSize));
            if (compress2(reinterpret_cast<Bytef *>(chunk.data() + head), &packedSize,
                          reinterpret_cast<const Bytef *>(profile.constData()), uLong(profile.size()),
                          Z_DEFAULT_COMPRESSION)
                != Z_OK) {
                return false;
            }
            chunk.resize(head + qsizetype(packedSize));
            if (!writeChunk(device, "iCCP", reinterpret_cast<const unsigned char *>(chunk.constData()),
                            size_t(chunk.size()))) {
                return false;
            }
        }
    }
    const QPoint offset = image.offset();
    if (!offset.isNull()) {
        unsigned char data[9];
        qToBigEndian(qint32(offset.x()), data);
        qToBigEndian(qint32(offset.y()), data + 4);
        data[8] = 0; // pixels
        if (!writeChunk(device, "oFFs", data, sizeof data)) {
            return false;
        }
    }
    if (image.dotsPerMeterX() > 0 || image.dotsPerMeterY() > 0) {
        unsigned char data[9];
        qToBigEndian(quint32(std::max(image.dotsPerMeterX(), 0)), data);
        qToBigEndian(quint32(std::max(image.dotsPerMeterY(), 0)), data + 4);
        data[8] = 1; // per metre
        if (!writeChunk(device, "pHYs", data, sizeof data)) {
            return false;
        }
    }
    return true;
}

bool fail(QString *error, const QString &reason)
{
    if (error) {
        *error = reason;
    }
    return false;
}

bool checkArguments(const QImage &image, int level, QString *error)
{
    if (image.isNull()) {
        return fail(error, QStringLiteral("the image is null"));
    }
    if (level < 0 || level > 9) {
        return fail(error, QStringLiteral("PNG level %1 is outside 0 to 9").arg(level));
    }
    return true;
}

} // namespace

bool TavoStitchingPngWriter::write(const QImage &image, QIODevice *device, int level, QString *error)
{
    if (!checkArguments(image, level, error)) {
        return false;
    }
    if (!device || !device->isWritable()) {
        return fail(error, QStringLiteral("the output device is not open for writing"));
    }
    PngLayout layout;
    if (!layoutFor(image, &layout)) {
        return fail(error, QStringLiteral("out of memory converting the %1 x %2 image")
                               .arg(image.width())
                               .arg(image.height()));
    }

    // The zlib header as deflate would write it: a 32 KiB window, the level
    // class in FLEVEL, and the check bits that make it a multiple of 31.
    const unsigned char method = 0x78;
    const unsigned char levelClass = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    unsigned char flags = static_cast<unsigned char>(levelClass << 6);
    flags = static_cast<unsigned char>(flags + 31 - (method * 256 + flags) % 31);
    const unsigned char zlibHeader[2] = {method, flags};

    const int height = image.height();
    const int stripRows = int(std::clamp<size_t>(stripTargetBytes / (layout.rowBytes + 1), 1, size_t(height)));
    const int stripCount = (height + stripRows - 1) / stripRows;
    std::unique_ptr<Strip[]> strips(new (std::nothrow) Strip[size_t(stripCount)]);
    if (!strips) {
        return fail(error, QStringLiteral("out of memory compressing the image"));
    }
#pragma omp parallel for schedule(dynamic, 1)
    for (int s = 0; s < stripCount; ++s) {
        Strip &strip = strips[s];
        const int firstRow = s * stripRows;
        const int endRow = std::min(height, firstRow + stripRows);
        const bool last = s == stripCount - 1;
        // The last strip is cut once the Adler-32 of all strips is known.
        strip.done = (s > 0 || strip.deflated.append(zlibHeader, 2))
            && deflateStrip(layout, firstRow, endRow, level, last, &strip) && (last || cutIdatChunks(&strip));
    }
    uLong adler = adler32(0, nullptr, 0);
    for (int s = 0; s < stripCount; ++s) {
        if (!strips[s].done) {
            return fail(error, QStringLiteral("out of memory compressing the image"));
        }
        adler = adler32_combine(adler, strips[s].adler, z_off_t(strips[s].filteredBytes));
    }
    unsigned char zlibTrailer[4];
    qToBigEndian(quint32(adler), zlibTrailer);
    if (!strips[stripCount - 1].deflated.append(zlibTrailer, 4) || !cutIdatChunks(&strips[stripCount - 1])) {
        return fail(error, QStringLiteral("out of memory compressing the image"));
    }

    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    unsigned char header[13];
    qToBigEndian(quint32(image.width()), header);
    qToBigEndian(quint32(height), header + 4);
    header[8] = layout.bitDepth;
    header[9] = layout.colourType;
    header[10] = 0; // deflate
    header[11] = 0; // adaptive filtering
    header[12] = 0; // not interlaced

    bool written = device->write(reinterpret_cast<const char *>(signature), 8) == 8
        && writeChunk(device, "IHDR", header, sizeof header) && writeAncillaryChunks(device, image);
    for (int s = 0; written && s < stripCount; ++s) {
        written = writeIdatChunks(device, strips[s]);
    }
    written = written && writeChunk(device, "IEND", nullptr, 0);
    if (!written) {
        const QString reason = device->errorString();
        return fail(error, QStringLiteral("writing the PNG failed: %1")
                               .arg(reason.isEmpty() ? QStringLiteral("unknown error") : reason));
    }
    return true;
}

bool TavoStitchingPngWriter::write(const QImage &image, const QString &fileName, int level, QString *error)
{
    if (!checkArguments(image, level, error)) {
        return false;
    }
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly)) {
        return fail(error, QStringLiteral("cannot write %1: %2").arg(fileName, file.errorString()));
    }
    QString reason;
    if (!write(image, &file, level, &reason)) {
        file.cancelWriting();
        return fail(error, QStringLiteral("cannot write %1: %2").arg(fileName, reason));
    }
    if (!file.commit()) {
        return fail(error, QStringLiteral("cannot write %1: %2").arg(fileName, file.errorString()));
    }
    return true;
}
