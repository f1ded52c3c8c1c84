/*
 * Turns the rows of a QImage into PNG scanline bytes and picks a filter for them. layoutFor
 * chooses colour type, bit depth and packing, converting the image first where no direct packing
 * exists; packRow then writes one row in PNG byte order, and filteredRow compares the five PNG
 * filters on packed bytes. No state is kept between calls: the layout carries the pixels, and the
 * caller supplies the output and candidate buffers.
 */
#include "png/tavostitchingpngrows.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// The sum of the filtered bytes read as signed magnitudes.
quint64 signedMagnitudeSum(const unsigned char *bytes, size_t count)
{
    quint64 sum = 0;
    for (size_t i = 0; i < count; ++i) {
        // A filtered byte is a difference modulo 256, so 255 counts as 1 and 128 as 128; small
        // steps down cost as little as small steps up.
        const int value = static_cast<signed char>(bytes[i]);
        sum += unsigned(value < 0 ? -value : value);
    }
    return sum;
}

} // namespace

namespace TavoStitchingPngRows {

// The layout is filled in even when the result is false, which happens for a null image or when a
// conversion yields one.
bool layoutFor(const QImage &image, Layout *layout)
{
    auto set = [layout](const QImage &pixels, RowPacking packing, unsigned char colourType, unsigned char bitDepth,
                        int bytesPerPixel) {
        layout->pixels = pixels;
        layout->packing = packing;
        layout->colourType = colourType;
        layout->bitDepth = bitDepth;
        layout->bytesPerPixel = bytesPerPixel;
        // Without the padding of QImage's 32-bit aligned lines: five RGB888 pixels give 15 bytes,
        // not 16.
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
    // PNG stores colour not multiplied by alpha, so the premultiplied form is converted first.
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

void packRow(const Layout &layout, int y, unsigned char *out)
{
    const uchar *line = layout.pixels.constScanLine(y);
    const int width = layout.pixels.width();
    switch (layout.packing) {
    case RowPacking::Argb32ToRgba: {
        const auto *pixel = reinterpret_cast<const quint32 *>(line);
        for (int x = 0; x < width; ++x) {
            // Shifts on the whole 32-bit value make the result independent of the host's byte
            // order: 0x80FF4020 is written as FF 40 20 80.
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
        // Counts samples, not pixels, so one loop serves both grey and RGBA.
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
                // The source advances four samples a pixel and the output six bytes; the fourth
                // sample is skipped.
                out[6 * x + 2 * c] = uchar(sample[4 * x + c] >> 8);
                out[6 * x + 2 * c + 1] = uchar(sample[4 * x + c]);
            }
        }
        break;
    }
    }
}

// The loops read only unfiltered bytes: no iteration waits for another.
const unsigned char *filteredRow(const unsigned char *row, const unsigned char *prior, size_t count, int bpp,
                                 unsigned char *candidates)
{
    const size_t left = std::min(size_t(bpp), count);
    // Five candidates lie back to back, a filter type byte before count bytes in each, so the
    // buffer needs 5 * (count + 1) bytes. The result points into it and lasts until the buffer is
    // reused.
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
    // The first pixel has no left neighbour, so a and c count as zero; Paeth then always predicts
    // the byte above. For an image's first row, PNG takes prior as zeros.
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
        // The sum is formed in int and keeps its ninth bit: 255 and 255 average to 255.
        average[1 + i] = uchar(row[i] - ((row[i - bpp] + prior[i]) >> 1));
    }
    for (size_t i = left; i < count; ++i) {
        const int a = row[i - bpp];
        const int b = prior[i];
        const int c = prior[i - bpp];
        const int pa = std::abs(b - c);
        const int pb = std::abs(a - c);
        const int pc = std::abs(a + b - 2 * c);
        // Ties must resolve in the order a, b, c, as a PNG decoder does. With a = 11, b = 8, c =
        // 10 the distances are 2, 1, 1, and b is taken.
        const int predictor = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        paeth[1 + i] = uchar(row[i] - predictor);
    }
    const unsigned char *best = none;
    quint64 bestSum = signedMagnitudeSum(none + 1, count);
    for (const unsigned char *candidate : {sub, up, average, paeth}) {
        const quint64 sum = signedMagnitudeSum(candidate + 1, count);
        // Strictly less, so a tie keeps the earlier candidate; a row of zeros stays unfiltered.
        if (sum < bestSum) {
            best = candidate;
            bestSum = sum;
        }
    }
    return best;
}

} // namespace TavoStitchingPngRows
