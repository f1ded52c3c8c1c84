// Shared by the fuzz targets that take images: the image header, a format
// from a selector byte, an image of raw bytes in any format, and a copy in a caller's
// buffer with padded rows.
#ifndef TAVOFUZZIMAGES_H
#define TAVOFUZZIMAGES_H

#include "fuzzsupport.h"

#include <QImage>
#include <QList>

#include <cstring>
#include <vector>

namespace TavoFuzz {

struct DecodedImage {
    QImage image;
    std::vector<uchar> storage; // the caller's buffer of an image with padded rows
};

// What an image's first eight bytes say: a format selector (0 for the null
// image), sides of 0 ... maxSide, one of `kinds` kinds of contents and the
// seed of its pixel noise.
struct ImageHeader {
    int selector;
    int width;
    int height;
    int contents;
    std::uint32_t seed;
};

inline ImageHeader readImageHeader(ByteReader &in, int maxSide, int kinds)
{
    ImageHeader header;
    header.selector = in.byte();
    header.width = in.byte() % (maxSide + 1);
    header.height = in.byte() % (maxSide + 1);
    header.contents = in.byte() % kinds;
    header.seed = in.word32();
    return header;
}

// Any of Qt's formats but the invalid one, for a selector of 1 or more.
inline QImage::Format formatFrom(int selector)
{
    return QImage::Format(1 + (selector - 1) % (QImage::NImageFormats - 1));
}

// Every byte of the rows from the noise (NaN and infinity in the
// floating-point formats), a colour table of noise for the indexed ones;
// null when Qt cannot make the image.
inline QImage rawImage(int width, int height, QImage::Format format, PixelNoise &noise)
{
    QImage image(width, height, format);
    if (image.isNull()) {
        return image;
    }
    if (format == QImage::Format_Mono || format == QImage::Format_MonoLSB || format == QImage::Format_Indexed8) {
        QList<QRgb> table;
        for (int i = 0; i < (format == QImage::Format_Indexed8 ? 256 : 2); ++i) {
            table.append(noise.next());
        }
        image.setColorTable(table);
    }
    for (int y = 0; y < height; ++y) {
        uchar *line = image.scanLine(y);
        for (qsizetype i = 0; i < image.bytesPerLine(); ++i) {
            line[i] = uchar(noise.next());
        }
    }
    return image;
}

// argb (Format_ARGB32) in a buffer of the caller's with padWords unused
// words after each row, filled with 0xa5.
inline DecodedImage paddedCopy(const QImage &argb, int padWords)
{
    DecodedImage decoded;
    const int width = argb.width();
    const int height = argb.height();
    const qsizetype bytesPerLine = qsizetype(width + padWords) * 4;
    decoded.storage.assign(std::size_t(bytesPerLine) * std::size_t(height), 0xa5);
    for (int y = 0; y < height; ++y) {
        std::memcpy(decoded.storage.data() + bytesPerLine * y, argb.constScanLine(y), std::size_t(width) * 4);
    }
    decoded.image = QImage(decoded.storage.data(), width, height, bytesPerLine, QImage::Format_ARGB32);
    return decoded;
}

} // namespace TavoFuzz

#endif
