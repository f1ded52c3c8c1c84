// Fuzzes the gain measurement and the 16-bit read-back with arbitrary
// signed 16-bit working images: any samples, alphas of 0, 254, 255 and
// beyond, sizes of zero and below, records without a buffer, and a second
// image smaller than the first.
//
// Input: size of image 1, how image 2 is sized, records without buffers,
// then per image a contents style and a seed; style 3 takes the samples
// from the rest of the input.
#include "fuzzsupport.h"

#include <testcontrols.h>
#include <tavostitchingblend.h>
#include <tavostitchingblender.h>

#include <QImage>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr double intensityWeight = 1.0 / 100.0;
const double gainPull = 1.0 / (0.1 * 0.1);

struct WorkingImage {
    DeviceImage16 record{0, 0, nullptr};
    std::vector<std::int16_t> samples; // what was uploaded, width x height x 4
};

int decodeSide(TavoFuzz::ByteReader &in)
{
    return int(in.byte() % 40) - 2;
}

std::int16_t alphaSample(std::uint32_t noise)
{
    switch (noise % 6) {
    case 0:
        return 0;
    case 1:
        return 254;
    case 2:
    case 3:
        return 255;
    default:
        return std::int16_t(noise >> 8);
    }
}

// Styles: 0 raw samples; 1 colours 0 ... 255, opaque; 2 colours 0 ... 255
// and alphas of 0, 254, 255 or anything; 3 raw samples from the input.
void fill(WorkingImage &image, TavoFuzz::ByteReader &in)
{
    const int style = in.byte() % 4;
    TavoFuzz::PixelNoise noise(in.word32());
    for (std::size_t i = 0; i < image.samples.size(); ++i) {
        const bool alpha = i % 4 == 3;
        const std::uint32_t r = noise.next();
        switch (style) {
        case 0:
            image.samples[i] = std::int16_t(r);
            break;
        case 1:
            image.samples[i] = alpha ? 255 : std::int16_t(r & 0xff);
            break;
        case 2:
            image.samples[i] = alpha ? alphaSample(r) : std::int16_t(r & 0xff);
            break;
        default:
            image.samples[i] = std::int16_t(in.word16());
            break;
        }
    }
}

WorkingImage makeImage(int width, int height, bool withoutBuffer, TavoFuzz::ByteReader &in)
{
    WorkingImage image;
    image.record = {width, height, nullptr};
    if (width > 0 && height > 0) {
        image.samples.resize(std::size_t(width) * std::size_t(height) * 4);
        fill(image, in);
        if (!withoutBuffer) {
            image.record = allocDeviceImage16(width, height);
            copyToDevice(image.record, image.samples.data());
        }
    }
    return image;
}

bool holdsImage(const DeviceImage16 &record)
{
    return record.width > 0 && record.height > 0 && record.data;
}

double modelCost(double gain1, double gain2, double i1, double i2)
{
    const double difference = gain1 * i1 - gain2 * i2;
    return intensityWeight * difference * difference
        + gainPull * ((1 - gain1) * (1 - gain1) + (1 - gain2) * (1 - gain2));
}

// Gains from the definition: the means over the pixels opaque in both, read
// with image 1's geometry; 1 and 1 when nothing is measured; otherwise the
// gains cost the model no more than leaving both at 1.
void checkGains(const WorkingImage &image1, const WorkingImage &image2, float gain1, float gain2)
{
    TAVO_FUZZ_CHECK(std::isfinite(gain1) && std::isfinite(gain2), "gains are finite");
    const bool measurable = holdsImage(image1.record) && holdsImage(image2.record)
        && image2.samples.size() >= image1.samples.size();
    if (!measurable) {
        TAVO_FUZZ_CHECK(gain1 == 1.0f && gain2 == 1.0f, "nothing to measure gives 1 and 1");
        return;
    }
    std::int64_t count = 0;
    double sum1 = 0;
    double sum2 = 0;
    for (std::size_t p = 0; p < image1.samples.size(); p += 4) {
        if (image1.samples[p + 3] == 255 && image2.samples[p + 3] == 255) {
            ++count;
            sum1 += (image1.samples[p] + image1.samples[p + 1] + image1.samples[p + 2]) / 3.0;
            sum2 += (image2.samples[p] + image2.samples[p + 1] + image2.samples[p + 2]) / 3.0;
        }
    }
    if (count == 0) {
        TAVO_FUZZ_CHECK(gain1 == 1.0f && gain2 == 1.0f, "no common opaque pixel gives 1 and 1");
        return;
    }
    const double i1 = sum1 / double(count);
    const double i2 = sum2 / double(count);
    if (i1 == i2) {
        TAVO_FUZZ_CHECK(gain1 == 1.0f && gain2 == 1.0f, "equal means give exactly 1 and 1");
        return;
    }
    const double unchanged = modelCost(1, 1, i1, i2);
    TAVO_FUZZ_CHECK(modelCost(gain1, gain2, i1, i2) <= unchanged * (1 + 1e-6) + 1e-9,
                    "gains cost more than leaving both at 1");
    TAVO_FUZZ_CHECK(std::abs(gain1 * i1 - gain2 * i2) <= std::abs(i1 - i2) * (1 + 1e-6) + 1e-6,
                    "gains bring the means closer");
}

// The read-back composites over opaque white: colour S a + 255 (1 - a) with
// a = alpha / 255, clamped and truncated, alpha 255. One step of tolerance
// for where single and double precision round a value across an integer.
void checkReadBack(const WorkingImage &image)
{
    const QImage back = TavoStitchingBlender::deviceImageToQImage(image.record);
    if (!holdsImage(image.record)) {
        TAVO_FUZZ_CHECK(back.isNull(), "read-back of no image is null");
        return;
    }
    TAVO_FUZZ_CHECK(back.size() == QSize(image.record.width, image.record.height), "read-back size");
    TAVO_FUZZ_CHECK(back.format() == QImage::Format_ARGB32, "read-back format");
    for (int y = 0; y < back.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(back.constScanLine(y));
        for (int x = 0; x < back.width(); ++x) {
            const std::int16_t *s = &image.samples[(std::size_t(y) * std::size_t(back.width()) + std::size_t(x)) * 4];
            const float a = float(s[3]) / 255.0f;
            const int channels[3] = {qBlue(line[x]), qGreen(line[x]), qRed(line[x])};
            for (int k = 0; k < 3; ++k) {
                const double value = std::clamp(double(float(s[k]) * a) + 255.0 * (1.0 - double(a)), 0.0, 255.0);
                TAVO_FUZZ_CHECK(std::abs(channels[k] - std::trunc(value)) <= 1.0, "read-back colour");
            }
            TAVO_FUZZ_CHECK(qAlpha(line[x]) == 255, "read-back is opaque");
        }
    }
}

void checkUnchanged(const WorkingImage &image, const DeviceImage16 &record)
{
    TAVO_FUZZ_CHECK(record.width == image.record.width && record.height == image.record.height
                        && record.data == image.record.data,
                    "record unchanged");
    if (holdsImage(record)) {
        std::vector<std::int16_t> now(image.samples.size());
        copyFromDevice(now.data(), record);
        TAVO_FUZZ_CHECK(now == image.samples, "samples unchanged");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    TavoFuzz::ByteReader in(data, size);
    const std::int64_t live = hostcuda::allocationStats().liveAllocations;

    const int width1 = decodeSide(in);
    const int height1 = decodeSide(in);
    // 0 the same size as image 1 (the expected use), 1 a size of its own,
    // 2 a copy of image 1 (equal means).
    const int secondKind = in.byte() % 3;
    int width2 = width1;
    int height2 = height1;
    if (secondKind == 1) {
        width2 = decodeSide(in);
        height2 = decodeSide(in);
    }
    const int withoutBuffer = in.byte();

    WorkingImage image1 = makeImage(width1, height1, withoutBuffer & 1, in);
    WorkingImage image2;
    if (secondKind == 2) {
        image2.samples = image1.samples;
        image2.record = {width1, height1, nullptr};
        if (holdsImage(image1.record) && !(withoutBuffer & 2)) {
            image2.record = allocDeviceImage16(width1, height1);
            copyToDevice(image2.record, image2.samples.data());
        }
    } else {
        image2 = makeImage(width2, height2, withoutBuffer & 2, in);
    }

    DeviceImage16 record1 = image1.record;
    DeviceImage16 record2 = image2.record;
    float gain1 = -7.0f;
    float gain2 = -7.0f;
    TavoStitchingBlender::calcGainCompensation(record1, record2, gain1, gain2);
    checkUnchanged(image1, record1);
    checkUnchanged(image2, record2);
    checkGains(image1, image2, gain1, gain2);

    checkReadBack(image1);
    checkUnchanged(image1, image1.record);

    freeDeviceImage(image1.record);
    freeDeviceImage(image2.record);
    TAVO_FUZZ_CHECK(hostcuda::allocationStats().liveAllocations == live, "device buffers left allocated");
    return 0;
}
