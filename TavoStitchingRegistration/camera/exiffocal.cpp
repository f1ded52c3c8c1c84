#include "exiffocal.h"

#include <cmath>
#include <cstdint>

namespace CameraModel {

namespace {

constexpr std::uint16_t orientationTag = 0x0112;
constexpr std::uint16_t exifIfdTag = 0x8769;
constexpr std::uint16_t focalLengthTag = 0x920A;
constexpr std::uint16_t pixelXDimensionTag = 0xA002;
constexpr std::uint16_t focalPlaneXResolutionTag = 0xA20E;
constexpr std::uint16_t focalPlaneResolutionUnitTag = 0xA210;
constexpr std::uint16_t focal35mmTag = 0xA405;

constexpr std::uint16_t typeShort = 3;
constexpr std::uint16_t typeLong = 4;
constexpr std::uint16_t typeRational = 5;

// A byte range of the file; every read says whether it fitted. Offsets are
// 64-bit so that offset + length never wraps.
class Bytes {
public:
    Bytes(const unsigned char *data, std::uint64_t size, bool bigEndian = true)
        : m_data(data), m_size(size), m_bigEndian(bigEndian)
    {
    }
    std::uint64_t size() const { return m_size; }
    void setBigEndian(bool bigEndian) { m_bigEndian = bigEndian; }

    bool u8(std::uint64_t at, std::uint32_t &value) const
    {
        if (at >= m_size) {
            return false;
        }
        value = m_data[at];
        return true;
    }
    bool u16(std::uint64_t at, std::uint32_t &value) const
    {
        if (m_size < 2 || at > m_size - 2) {
            return false;
        }
        const std::uint32_t a = m_data[at];
        const std::uint32_t b = m_data[at + 1];
        value = m_bigEndian ? (a << 8 | b) : (b << 8 | a);
        return true;
    }
    bool u32(std::uint64_t at, std::uint32_t &value) const
    {
        std::uint32_t high, low;
        if (!u16(at, m_bigEndian ? high : low) || !u16(at + 2, m_bigEndian ? low : high)) {
            return false;
        }
        value = high << 16 | low;
        return true;
    }
    Bytes sub(std::uint64_t at, std::uint64_t length) const
    {
        if (at > m_size || length > m_size - at) {
            return Bytes(m_data, 0, m_bigEndian);
        }
        return Bytes(m_data + at, length, m_bigEndian);
    }
    bool startsWith(const char *text, std::uint64_t length) const
    {
        if (length > m_size) {
            return false;
        }
        for (std::uint64_t i = 0; i < length; ++i) {
            if (m_data[i] != static_cast<unsigned char>(text[i])) {
                return false;
            }
        }
        return true;
    }

private:
    const unsigned char *m_data;
    std::uint64_t m_size;
    bool m_bigEndian;
};

// One entry of an IFD, as found in the TIFF block.
struct Entry {
    std::uint32_t type = 0;
    std::uint32_t count = 0;
    std::uint64_t valueAt = 0; // the inline value field, 4 bytes
};

// The single value of a SHORT or LONG entry.
bool integerValue(const Bytes &tiff, const Entry &entry, std::uint32_t &value)
{
    if (entry.count != 1) {
        return false;
    }
    if (entry.type == typeShort) {
        return tiff.u16(entry.valueAt, value);
    }
    return entry.type == typeLong && tiff.u32(entry.valueAt, value);
}

// The single value of a RATIONAL entry, stored at the offset in its value
// field; 0 for a zero denominator.
bool rationalValue(const Bytes &tiff, const Entry &entry, double &value)
{
    std::uint32_t offset, numerator, denominator;
    if (entry.type != typeRational || entry.count != 1 || !tiff.u32(entry.valueAt, offset) ||
        !tiff.u32(std::uint64_t(offset), numerator) || !tiff.u32(std::uint64_t(offset) + 4, denominator)) {
        return false;
    }
    value = denominator ? double(numerator) / denominator : 0;
    return true;
}

// Calls visit(tag, entry) for every entry of the IFD at offset that lies
// inside the block; false when the IFD's count does not.
template <typename Visit>
bool visitIfd(const Bytes &tiff, std::uint64_t offset, Visit visit)
{
    std::uint32_t count;
    if (!tiff.u16(offset, count)) {
        return false;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t at = offset + 2 + 12 * std::uint64_t(i);
        std::uint32_t tag;
        Entry entry;
        if (!tiff.u16(at, tag) || !tiff.u16(at + 2, entry.type) || !tiff.u32(at + 4, entry.count) ||
            tiff.sub(at + 8, 4).size() != 4) {
            return true;
        }
        entry.valueAt = at + 8;
        visit(tag, entry);
    }
    return true;
}

// Millimetres per FocalPlaneResolutionUnit; 0 for "no unit" and unknown
// codes. 4 and 5 (mm, um) are not in the standard but are written.
double unitMm(std::uint32_t unit)
{
    switch (unit) {
    case 2:
        return 25.4;
    case 3:
        return 10;
    case 4:
        return 1;
    case 5:
        return 0.001;
    default:
        return 0;
    }
}

ExifFocal readTiff(Bytes tiff)
{
    ExifFocal exif;
    if (tiff.startsWith("II", 2)) {
        tiff.setBigEndian(false);
    } else if (!tiff.startsWith("MM", 2)) {
        return exif;
    }
    std::uint32_t magic, ifd0;
    if (!tiff.u16(2, magic) || magic != 42 || !tiff.u32(4, ifd0)) {
        return exif;
    }
    std::uint32_t exifIfd = 0;
    visitIfd(tiff, ifd0, [&](std::uint32_t tag, const Entry &entry) {
        std::uint32_t value;
        if (tag == orientationTag && integerValue(tiff, entry, value) && value >= 1 && value <= 8) {
            exif.orientation = int(value);
        } else if (tag == exifIfdTag && integerValue(tiff, entry, value)) {
            exifIfd = value;
        }
    });
    if (exifIfd == 0) {
        return exif;
    }
    double resolution = 0;
    std::uint32_t unit = 2; // inches, the standard's default
    std::uint32_t pixelWidth = 0;
    visitIfd(tiff, exifIfd, [&](std::uint32_t tag, const Entry &entry) {
        std::uint32_t value;
        double rational;
        if (tag == focal35mmTag && integerValue(tiff, entry, value)) {
            exif.focal35mm = value;
        } else if (tag == focalLengthTag && rationalValue(tiff, entry, rational)) {
            exif.focalMm = rational;
        } else if (tag == focalPlaneXResolutionTag && rationalValue(tiff, entry, rational)) {
            resolution = rational;
        } else if (tag == focalPlaneResolutionUnitTag && integerValue(tiff, entry, value)) {
            unit = value;
        } else if (tag == pixelXDimensionTag && integerValue(tiff, entry, value)) {
            pixelWidth = value;
        }
    });
    if (resolution > 0 && pixelWidth > 0 && unitMm(unit) > 0) {
        exif.sensorWidthMm = pixelWidth / resolution * unitMm(unit);
    }
    if (!std::isfinite(exif.sensorWidthMm)) {
        exif.sensorWidthMm = 0;
    }
    return exif;
}

} // namespace

ExifFocal readExifFocal(const QByteArray &file)
{
    const Bytes jpeg(reinterpret_cast<const unsigned char *>(file.constData()), std::uint64_t(file.size()));
    std::uint32_t soi;
    if (!jpeg.u16(0, soi) || soi != 0xFFD8) {
        return {};
    }
    // The segments before the scan: a marker (0xFF, any fill bytes 0xFF, the
    // code) and, but for the standalone codes, a length that counts itself.
    std::uint64_t at = 2;
    for (;;) {
        std::uint32_t byte;
        if (!jpeg.u8(at, byte) || byte != 0xFF) {
            return {};
        }
        while (jpeg.u8(at, byte) && byte == 0xFF) {
            ++at;
        }
        std::uint32_t code;
        if (!jpeg.u8(at, code) || code == 0xD9 || code == 0xDA) {
            return {};
        }
        ++at;
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) {
            continue;
        }
        std::uint32_t length;
        if (!jpeg.u16(at, length) || length < 2) {
            return {};
        }
        const Bytes segment = jpeg.sub(at + 2, length - 2);
        if (segment.size() != length - 2) {
            return {};
        }
        if (code == 0xE1 && segment.startsWith("Exif\0\0", 6)) {
            return readTiff(segment.sub(6, segment.size() - 6));
        }
        at += length;
    }
}

} // namespace CameraModel
