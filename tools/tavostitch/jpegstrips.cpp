#include "jpegstrips.h"

#include <tavostitchingworkteam.h>

#include <QBuffer>
#include <QColorSpace>
#include <QImageWriter>

#include <algorithm>
#include <vector>

namespace {

constexpr uchar markerSof0 = 0xC0;
constexpr uchar markerDht = 0xC4;
constexpr uchar markerRst0 = 0xD0;
constexpr uchar markerSoi = 0xD8;
constexpr uchar markerEoi = 0xD9;
constexpr uchar markerSos = 0xDA;
constexpr uchar markerDqt = 0xDB;
constexpr uchar markerDri = 0xDD;
constexpr uchar markerCom = 0xFE;

// libjpeg's largest MCU height with its default sampling; a strip's height
// is a multiple of it, and of the 8 rows of a grey picture's MCU.
constexpr int stripRowUnit = 16;
constexpr int largestRestartInterval = 65535;

// A strip as Qt wrote it: the segments before the scan, where in them the
// frame's height lies, the scan's header and its entropy-coded data.
struct StripParts {
    QByteArrayView headers;
    qsizetype heightAt = 0;
    int mcuWidth = 0;
    int mcuHeight = 0;
    QByteArrayView scanHeader;
    QByteArrayView entropy;
};

int bigEndian16(const uchar *at)
{
    return at[0] << 8 | at[1];
}

// The baseline frame's MCU size, or false for a frame libjpeg's restart
// rule does not meet here (not 8 bits, a grey picture's odd sampling).
bool readFrame(const uchar *segment, int length, StripParts &parts)
{
    if (length < 8 || segment[0] != 8) {
        return false;
    }
    const int components = segment[5];
    if (components < 1 || length != 6 + 3 * components) {
        return false;
    }
    int widest = 1;
    int tallest = 1;
    for (int c = 0; c < components; ++c) {
        const int sampling = segment[6 + 3 * c + 1];
        widest = std::max(widest, sampling >> 4);
        tallest = std::max(tallest, sampling & 15);
    }
    // One component is coded block by block whatever its sampling.
    if (components == 1 && (widest != 1 || tallest != 1)) {
        return false;
    }
    parts.mcuWidth = 8 * widest;
    parts.mcuHeight = 8 * tallest;
    return true;
}

// Splits a JPEG that Qt wrote into its parts; false for anything but one
// baseline frame and one scan of all its components, no restart markers,
// and nothing after the scan but the end of the image.
bool splitStrip(const QByteArray &jpeg, StripParts &parts)
{
    const auto *bytes = reinterpret_cast<const uchar *>(jpeg.constData());
    const qsizetype size = jpeg.size();
    if (size < 4 || bytes[0] != 0xFF || bytes[1] != markerSoi || bytes[size - 2] != 0xFF
        || bytes[size - 1] != markerEoi) {
        return false;
    }
    qsizetype at = 2;
    int components = 0;
    while (at + 4 <= size && bytes[at] == 0xFF) {
        const uchar marker = bytes[at + 1];
        const int length = bigEndian16(bytes + at + 2);
        if (length < 2 || at + 2 + length > size) {
            return false;
        }
        const uchar *segment = bytes + at + 4;
        if (marker == markerSof0) {
            if (components != 0 || !readFrame(segment, length - 2, parts)) {
                return false;
            }
            components = segment[5];
            parts.heightAt = at + 5;
        } else if (marker == markerSos) {
            // One interleaved scan of every component over all 64 coefficients.
            if (components == 0 || length != 6 + 2 * components || segment[0] != components
                || segment[1 + 2 * components] != 0 || segment[2 + 2 * components] != 63
                || segment[3 + 2 * components] != 0) {
                return false;
            }
            parts.headers = QByteArrayView(bytes, at);
            parts.scanHeader = QByteArrayView(bytes + at, 2 + length);
            const qsizetype start = at + 2 + length;
            const qsizetype end = size - 2;
            // Byte stuffing leaves no 0xFF but before a 0x00 unless a marker
            // (a restart) is there.
            for (qsizetype i = start; i < end; ++i) {
                if (bytes[i] == 0xFF) {
                    if (i + 1 >= end || bytes[i + 1] != 0x00) {
                        return false;
                    }
                    ++i;
                }
            }
            parts.entropy = QByteArrayView(bytes + start, end - start);
            return true;
        } else if (!(marker >= 0xE0 && marker <= 0xEF) && marker != markerCom && marker != markerDqt
                   && marker != markerDht) {
            // Other frames, a restart interval of its own, arithmetic coding.
            return false;
        }
        at += 2 + length;
    }
    return false;
}

// The same headers but for the frame's height.
bool sameTables(const StripParts &a, const StripParts &b)
{
    return a.heightAt == b.heightAt && a.mcuWidth == b.mcuWidth && a.mcuHeight == b.mcuHeight
           && a.headers.first(a.heightAt) == b.headers.first(b.heightAt)
           && a.headers.sliced(a.heightAt + 2) == b.headers.sliced(b.heightAt + 2) && a.scanHeader == b.scanHeader;
}

// Rows first..first+rows of picture as an image sharing its pixels, with
// what Qt writes of it into the headers.
QImage stripOf(const QImage &picture, int first, int rows)
{
    QImage strip(picture.constScanLine(first), picture.width(), rows, picture.bytesPerLine(), picture.format());
    strip.setColorTable(picture.colorTable());
    strip.setDotsPerMeterX(picture.dotsPerMeterX());
    strip.setDotsPerMeterY(picture.dotsPerMeterY());
    strip.setColorSpace(picture.colorSpace());
    for (const QString &key : picture.textKeys()) {
        strip.setText(key, picture.text(key));
    }
    return strip;
}

bool encodeStrip(const QImage &strip, int quality, QByteArray &jpeg)
{
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(quality);
    return writer.write(strip);
}

void appendMarker(QByteArray &out, uchar marker)
{
    out.append(char(0xFF));
    out.append(char(marker));
}

} // namespace

QByteArray encodeJpegInStrips(const QImage &picture, int quality, int strips)
{
    const int width = picture.width();
    const int height = picture.height();
    if (picture.isNull() || strips < 2) {
        return {};
    }
    // Rows a strip, so that even 8 × 8 MCUs keep the restart interval in 16 bits.
    const int mostRows = largestRestartInterval / ((width + 7) / 8) * 8 / stripRowUnit * stripRowUnit;
    const int evenRows = ((height + strips - 1) / strips + stripRowUnit - 1) / stripRowUnit * stripRowUnit;
    const int stripRows = std::min(evenRows, mostRows);
    if (stripRows == 0 || stripRows >= height) {
        return {};
    }
    const int count = (height + stripRows - 1) / stripRows;
    std::vector<QByteArray> encoded(count);
    std::vector<StripParts> parts(count);
    std::vector<char> split(count, 0);
    TavoStitchingWorkTeam::run(count, [&](int k) {
        const int first = k * stripRows;
        const QImage strip = stripOf(picture, first, std::min(stripRows, height - first));
        split[k] = encodeStrip(strip, quality, encoded[k]) && splitStrip(encoded[k], parts[k]);
    });
    for (int k = 0; k < count; ++k) {
        if (!split[k] || !sameTables(parts[0], parts[k])) {
            return {};
        }
    }
    const StripParts &head = parts[0];
    if (stripRows % head.mcuHeight != 0) {
        return {};
    }
    const qsizetype interval = qsizetype(stripRows / head.mcuHeight) * ((width + head.mcuWidth - 1) / head.mcuWidth);
    if (interval > largestRestartInterval) {
        return {};
    }

    qsizetype total = head.headers.size() + 6 + head.scanHeader.size() + 2 * count;
    for (const StripParts &strip : parts) {
        total += strip.entropy.size();
    }
    QByteArray out;
    out.reserve(total);
    out.append(head.headers);
    out[head.heightAt] = char(height >> 8);
    out[head.heightAt + 1] = char(height & 0xFF);
    appendMarker(out, markerDri);
    out.append(char(0));
    out.append(char(4));
    out.append(char(interval >> 8));
    out.append(char(interval & 0xFF));
    out.append(head.scanHeader);
    for (int k = 0; k < count; ++k) {
        if (k > 0) {
            appendMarker(out, uchar(markerRst0 + (k - 1) % 8));
        }
        out.append(parts[k].entropy);
    }
    appendMarker(out, markerEoi);
    return out;
}
