#include "png/tavostitchingpngstream.h"

#include "workteam.h"

#include <QColorSpace>
#include <QIODevice>
#include <QImage>
#include <QtEndian>

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

using TavoStitchingPngRows::Layout;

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

} // namespace

struct TavoStitchingPngStream::DeflatedRows::Strip {
    ByteBuffer deflated; // the first strip's starts with the zlib header, the last's ends with the Adler-32
    ByteBuffer chunkCrcs; // big-endian, one per IDAT chunk cut from deflated
    uLong adler = 1; // of the filtered rows, the stream's uncompressed data
    size_t filteredBytes = 0;
    bool done = false;
};

namespace {

using Strip = TavoStitchingPngStream::DeflatedRows::Strip;

// Filters and deflates rows firstRow .. endRow - 1 as raw deflate with no
// history from earlier strips. A strip before the last ends in a sync flush
// (an empty stored block, byte-aligned and not final), so that the next
// strip's blocks follow it in one valid stream.
bool deflateStrip(const Layout &layout, int firstRow, int endRow, int level, bool last, Strip *strip)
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
        TavoStitchingPngRows::packRow(layout, firstRow - 1, prior);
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
        TavoStitchingPngRows::packRow(layout, y, row);
        const unsigned char *filtered =
            TavoStitchingPngRows::filteredRow(row, prior, count, layout.bytesPerPixel, candidates);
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

} // namespace

namespace TavoStitchingPngStream {

DeflatedRows::DeflatedRows() = default;
DeflatedRows::~DeflatedRows() = default;

bool DeflatedRows::deflate(const Layout &layout, int level)
{
    // The zlib header as deflate would write it: a 32 KiB window, the level
    // class in FLEVEL, and the check bits that make it a multiple of 31.
    const unsigned char method = 0x78;
    const unsigned char levelClass = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    unsigned char flags = static_cast<unsigned char>(levelClass << 6);
    flags = static_cast<unsigned char>(flags + 31 - (method * 256 + flags) % 31);
    const unsigned char zlibHeader[2] = {method, flags};

    const int height = layout.pixels.height();
    const int stripRows = int(std::clamp<size_t>(stripTargetBytes / (layout.rowBytes + 1), 1, size_t(height)));
    const int stripCount = (height + stripRows - 1) / stripRows;
    m_strips.reset(new (std::nothrow) Strip[size_t(stripCount)]);
    m_stripCount = m_strips ? stripCount : 0;
    if (!m_strips) {
        return false;
    }
    Strip *strips = m_strips.get();
    workteam::run(stripCount, workteam::size(), [&](std::int64_t s, int) {
        Strip &strip = strips[s];
        const int firstRow = int(s) * stripRows;
        const int endRow = std::min(height, firstRow + stripRows);
        const bool last = s == stripCount - 1;
        // The last strip is cut once the Adler-32 of all strips is known.
        strip.done = (s > 0 || strip.deflated.append(zlibHeader, 2))
            && deflateStrip(layout, firstRow, endRow, level, last, &strip) && (last || cutIdatChunks(&strip));
    });
    uLong adler = adler32(0, nullptr, 0);
    for (int s = 0; s < stripCount; ++s) {
        if (!strips[s].done) {
            return false;
        }
        adler = adler32_combine(adler, strips[s].adler, z_off_t(strips[s].filteredBytes));
    }
    unsigned char zlibTrailer[4];
    qToBigEndian(quint32(adler), zlibTrailer);
    return strips[stripCount - 1].deflated.append(zlibTrailer, 4) && cutIdatChunks(&strips[stripCount - 1]);
}

bool DeflatedRows::writeIdatChunks(QIODevice *device) const
{
    for (int s = 0; s < m_stripCount; ++s) {
        const Strip &strip = m_strips[s];
        const size_t size = strip.deflated.size();
        for (size_t k = 0; k * idatChunkBytes < size; ++k) {
            const size_t piece = std::min(idatChunkBytes, size - k * idatChunkBytes);
            if (!writeChunk(device, "IDAT", strip.deflated.data() + k * idatChunkBytes, piece,
                            strip.chunkCrcs.data() + 4 * k)) {
                return false;
            }
        }
    }
    return true;
}

bool writePng(QIODevice *device, const QImage &image, const Layout &layout, const DeflatedRows &rows)
{
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    unsigned char header[13];
    qToBigEndian(quint32(image.width()), header);
    qToBigEndian(quint32(image.height()), header + 4);
    header[8] = layout.bitDepth;
    header[9] = layout.colourType;
    header[10] = 0; // deflate
    header[11] = 0; // adaptive filtering
    header[12] = 0; // not interlaced

    return device->write(reinterpret_cast<const char *>(signature), 8) == 8
        && writeChunk(device, "IHDR", header, sizeof header) && writeAncillaryChunks(device, image)
        && rows.writeIdatChunks(device) && writeChunk(device, "IEND", nullptr, 0);
}

} // namespace TavoStitchingPngStream
