// Shared by the fuzz targets: a reader that turns the fuzzer's bytes into
// values, and the check that stops the run when a property does not hold.
#ifndef TAVOFUZZSUPPORT_H
#define TAVOFUZZSUPPORT_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

// Aborts, so that libFuzzer keeps the input and the replay test fails.
#define TAVO_FUZZ_CHECK(condition, what)                                                                    \
    do {                                                                                                   \
        if (!(condition)) {                                                                                \
            std::fprintf(stderr, "%s:%d: check failed: %s (%s)\n", __FILE__, __LINE__, #condition, what); \
            std::abort();                                                                                  \
        }                                                                                                  \
    } while (false)

namespace TavoFuzz {

// Reads the input front to back; past its end every read gives zeros, so
// any prefix of a good input is a valid input too.
class ByteReader
{
public:
    ByteReader(const std::uint8_t *data, std::size_t size)
        : m_data(data)
        , m_size(size)
    {
    }

    std::uint8_t byte()
    {
        return m_offset < m_size ? m_data[m_offset++] : 0;
    }

    std::uint16_t word16()
    {
        const std::uint16_t low = byte();
        return std::uint16_t(low | (std::uint16_t(byte()) << 8));
    }

    std::uint32_t word32()
    {
        const std::uint32_t low = word16();
        return low | (std::uint32_t(word16()) << 16);
    }

    double rawDouble()
    {
        std::uint64_t bits = word32();
        bits |= std::uint64_t(word32()) << 32;
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    // A matrix element or a parameter, drawn from the kinds of value that
    // break geometry code: exact small numbers, halves, huge and tiny
    // magnitudes, values next to 1, NaN, infinities and denormals.
    double value()
    {
        const int kind = byte() % 12;
        const double sign = byte() & 1 ? -1.0 : 1.0;
        switch (kind) {
        case 0:
            return 0.0;
        case 1:
            return sign;
        case 2:
            return double(std::int8_t(byte())) / 4.0;
        case 3:
            return double(std::int16_t(word16())) / 16.0;
        case 4:
            return rawDouble();
        case 5:
            return sign * std::pow(10.0, double(int(byte() % 81) - 40));
        case 6:
            return std::numeric_limits<double>::quiet_NaN();
        case 7:
            return sign * std::numeric_limits<double>::infinity();
        case 8:
            return sign * std::numeric_limits<double>::denorm_min() * double(1 + byte());
        case 9:
            return sign * std::numeric_limits<double>::max() / double(1 + byte());
        case 10:
            return 1.0 + double(std::int8_t(byte())) * 0x1p-30;
        default:
            return double(std::int8_t(byte())) * 1e-9;
        }
    }

    std::size_t remaining() const
    {
        return m_offset < m_size ? m_size - m_offset : 0;
    }

private:
    const std::uint8_t *m_data;
    std::size_t m_size;
    std::size_t m_offset = 0;
};

// A small deterministic generator for pixel contents, so that an image costs
// the input a few bytes rather than width x height x 4.
class PixelNoise
{
public:
    explicit PixelNoise(std::uint32_t seed)
        : m_state(seed | 1u)
    {
    }

    std::uint32_t next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 17;
        m_state ^= m_state << 5;
        return m_state;
    }

private:
    std::uint32_t m_state;
};

} // namespace TavoFuzz

#endif
