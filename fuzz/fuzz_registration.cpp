// Fuzzes registration with two small images in any QImage format (sizes of
// 0 and 1 pixel, constant images, raw bytes) and options decoded from the
// input: ratios, thresholds and scores of any value, NaN and infinities
// included, iteration and feature caps of 0 and below. The reference is
// often cut, scaled or turned from the source, so that the paths past the
// matching are reached. Also fuzzes homographyDefect with nine arbitrary
// numbers and a size.
//
// Input: operation, then for registration the source image, how the
// reference is made, the options; for the defect the size and nine values.
#include "fuzzimages.h"

#include <tavostitchingregistration.h>

#include <QImage>
#include <QPointF>
#include <QRect>
#include <QTransform>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Past 100 x 100 pixels the detection copy is smaller than the photo, which
// opens the coarse-to-fine path.
constexpr int maxSide = 128;

using TavoFuzz::DecodedImage;
using TavoFuzz::formatFrom;

// Smooth value noise: random levels on a grid of 3 ... 8 pixels, bilinear
// between them, kept off the clipped ends, so that SIFT finds blobs.
void fillTexture(QImage &argb, TavoFuzz::PixelNoise &noise)
{
    const int cell = 3 + int(noise.next() % 6);
    const int columns = argb.width() / cell + 2;
    const int rows = argb.height() / cell + 2;
    std::vector<int> levels(std::size_t(columns) * std::size_t(rows));
    for (int &level : levels) {
        level = 20 + int(noise.next() % 216);
    }
    for (int y = 0; y < argb.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(argb.scanLine(y));
        const int gy = y / cell;
        const double fy = double(y % cell) / cell;
        for (int x = 0; x < argb.width(); ++x) {
            const int gx = x / cell;
            const double fx = double(x % cell) / cell;
            const auto at = [&](int i, int j) { return double(levels[std::size_t(j) * columns + i]); };
            const double top = at(gx, gy) + fx * (at(gx + 1, gy) - at(gx, gy));
            const double bottom = at(gx, gy + 1) + fx * (at(gx + 1, gy + 1) - at(gx, gy + 1));
            const int v = int(top + fy * (bottom - top));
            line[x] = qRgb(v, std::min(255, v + 8), std::max(0, v - 8));
        }
    }
}

// Selector 0 is the null image; any other picks one of Qt's formats. Sides
// 0 ... 128. Contents: 0 texture, 1 noise with any alpha, 2 one colour,
// 3 raw bytes of the format, 4 texture in a caller's buffer with padded rows.
DecodedImage decodeImage(TavoFuzz::ByteReader &in)
{
    DecodedImage decoded;
    const auto [selector, width, height, contents, seed] = TavoFuzz::readImageHeader(in, maxSide, 5);
    TavoFuzz::PixelNoise noise(seed);
    if (selector == 0) {
        return decoded;
    }
    const QImage::Format format = formatFrom(selector);

    if (contents == 3) {
        decoded.image = TavoFuzz::rawImage(width, height, format, noise);
        return decoded;
    }

    QImage argb(width, height, QImage::Format_ARGB32);
    if (argb.isNull()) {
        decoded.image = QImage(width, height, format);
        return decoded;
    }
    if (contents == 0 || contents == 4) {
        fillTexture(argb, noise);
    } else {
        const QRgb uniform = noise.next() | 0xff000000u;
        for (int y = 0; y < height; ++y) {
            auto *line = reinterpret_cast<QRgb *>(argb.scanLine(y));
            for (int x = 0; x < width; ++x) {
                line[x] = contents == 2 ? uniform : noise.next();
            }
        }
    }
    if (contents == 4) {
        return TavoFuzz::paddedCopy(argb, 1 + selector % 5);
    }
    decoded.image = format == QImage::Format_ARGB32 ? argb : argb.convertToFormat(format);
    return decoded;
}

// 0 an image of its own; 1 the source itself; 2 a part of the source, cut
// up to 32 pixels in from any side; 3 the source scaled by 0.75 ... 1.25,
// then cut; 4 the source turned by up to 12 degrees. Then, for a nonzero
// selector, converted to another format.
QImage decodeReference(TavoFuzz::ByteReader &in, const QImage &source)
{
    const int relation = in.byte() % 5;
    if (relation == 0) {
        return decodeImage(in).image;
    }
    QImage reference = source;
    if (source.isNull()) {
        return reference;
    }
    if (relation == 3) {
        const double factor = 0.75 + in.byte() / 510.0;
        reference = source.scaled(int(source.width() * factor), int(source.height() * factor), Qt::IgnoreAspectRatio,
                                  Qt::SmoothTransformation);
    } else if (relation == 4) {
        const double angle = double(std::int8_t(in.byte())) * (12.0 / 128.0);
        reference = source.transformed(QTransform().rotate(angle), Qt::SmoothTransformation);
    }
    if (relation == 2 || relation == 3) {
        const int dx = int(in.byte() % 65) - 32;
        const int dy = int(in.byte() % 65) - 32;
        const QRect kept = QRect(std::max(0, dx), std::max(0, dy), reference.width() - std::abs(dx),
                                 reference.height() - std::abs(dy));
        reference = reference.copy(kept);
    }
    const int selector = in.byte();
    if (selector != 0 && !reference.isNull()) {
        reference = reference.convertToFormat(formatFrom(selector));
    }
    return reference;
}

// A real option: mostly the default or a value in its sensible range, else
// any value the reader gives (NaN, infinities, huge, tiny, negative).
double realOption(TavoFuzz::ByteReader &in, double defaultValue, double low, double high)
{
    switch (in.byte() % 5) {
    case 0:
    case 1:
        return defaultValue;
    case 2:
    case 3:
        return low + (high - low) * in.byte() / 255.0;
    default:
        return in.value();
    }
}

// A count: the default, a value in low ... high, 0, negative, INT_MIN or
// largest (INT_MAX for the counts whose size costs nothing; the iteration
// cap stays at what a run can afford).
int intOption(TavoFuzz::ByteReader &in, int defaultValue, int low, int high, int largest)
{
    switch (in.byte() % 8) {
    case 0:
    case 1:
    case 2:
        return defaultValue;
    case 3:
        return 0;
    case 4:
        return -1 - in.byte();
    case 5:
        return INT_MIN;
    case 6:
        return low + in.byte() % (high - low + 1);
    default:
        return largest;
    }
}

TavoStitchingRegistrationOptions decodeOptions(TavoFuzz::ByteReader &in)
{
    TavoStitchingRegistrationOptions options;
    options.ratioTest = realOption(in, options.ratioTest, 0.3, 1.0);
    options.inlierDistancePx = realOption(in, options.inlierDistancePx, 0.25, 20);
    options.maxIterations = intOption(in, options.maxIterations, 1, 2000, 20000);
    options.minScore = realOption(in, options.minScore, 0, 1);
    options.maxNoiseSensitivityPx = realOption(in, options.maxNoiseSensitivityPx, 0, 5);
    options.minInliers = intOption(in, options.minInliers, 1, 64, INT_MAX);
    options.detectionMegapixels = realOption(in, options.detectionMegapixels, 0, 0.02);
    options.maxFeatures = intOption(in, options.maxFeatures, 1, 300, INT_MAX);
    options.threads = 1;
    return options;
}

bool sameBits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool sameResult(const TavoStitchingRegistrationResult &a, const TavoStitchingRegistrationResult &b)
{
    for (int i = 0; i < 9; ++i) {
        if (!sameBits(a.homography[i], b.homography[i])) {
            return false;
        }
    }
    return a.accepted == b.accepted && a.matches == b.matches && a.inliers == b.inliers && sameBits(a.rmsPx, b.rmsPx)
        && sameBits(a.sourceOverlap, b.sourceOverlap) && sameBits(a.referenceOverlap, b.referenceOverlap)
        && sameBits(a.score, b.score) && sameBits(a.cornerUncertaintyPx, b.cornerUncertaintyPx)
        && a.reason == b.reason;
}

bool isOneLine(const QString &message)
{
    return !message.isEmpty() && !message.contains(QLatin1Char('\n')) && !message.contains(QLatin1Char('\r'));
}

TavoStitchingRegistrationResult registerOnce(const QImage &source, const QImage &reference,
                                             const TavoStitchingRegistrationOptions &options)
{
    try {
        return TavoStitchingRegistration::registerPair(source, reference, options);
    } catch (...) {
        TAVO_FUZZ_CHECK(false, "registerPair threw");
    }
    return {};
}

// A refusal is the identity with a one-line reason; an acceptance a finite
// homography with h22 = 1 that the hand check accepts too, with evidence
// that meets the options.
void checkRegistration(const TavoStitchingRegistrationResult &result, const QImage &source,
                       const TavoStitchingRegistrationOptions &options)
{
    if (!result.accepted) {
        TAVO_FUZZ_CHECK(isOneLine(result.reason), "refusal has a one-line reason");
        TAVO_FUZZ_CHECK(result.homography == (std::array<double, 9>{{1, 0, 0, 0, 1, 0, 0, 0, 1}}),
                        "refusal gives the identity");
        return;
    }
    TAVO_FUZZ_CHECK(result.reason.isEmpty(), "acceptance has no reason");
    for (double element : result.homography) {
        TAVO_FUZZ_CHECK(std::isfinite(element), "accepted homography is finite");
    }
    TAVO_FUZZ_CHECK(result.homography[8] == 1.0, "accepted homography has h22 = 1");
    TAVO_FUZZ_CHECK(TavoStitchingRegistration::homographyDefect(result.homography, source.size()).isEmpty(),
                    "homographyDefect accepts what registration accepted");
    TAVO_FUZZ_CHECK(result.inliers >= std::max(4, options.minInliers) && result.inliers <= result.matches,
                    "inliers between the minimum and the matches");
    TAVO_FUZZ_CHECK(result.score >= options.minScore && result.score <= 1, "score reaches minScore");
    TAVO_FUZZ_CHECK(result.sourceOverlap > 0 && result.sourceOverlap <= 1 && result.referenceOverlap > 0
                        && result.referenceOverlap <= 1,
                    "overlap shares in (0, 1]");
    TAVO_FUZZ_CHECK(std::isfinite(result.rmsPx) && result.rmsPx >= 0, "rms error is a distance");
}

void fuzzRegistration(TavoFuzz::ByteReader &in)
{
    const DecodedImage source = decodeImage(in);
    const QImage reference = decodeReference(in, source.image);
    const TavoStitchingRegistrationOptions options = decodeOptions(in);

    const TavoStitchingRegistrationResult first = registerOnce(source.image, reference, options);
    checkRegistration(first, source.image, options);
    const TavoStitchingRegistrationResult second = registerOnce(source.image, reference, options);
    TAVO_FUZZ_CHECK(sameResult(first, second), "the same input gives the same bits");
}

// A side: small, 0, negative, INT_MAX, or any 32-bit value.
int decodeSide(TavoFuzz::ByteReader &in)
{
    switch (in.byte() % 6) {
    case 0:
    case 1:
        return in.byte();
    case 2:
        return 0;
    case 3:
        return -1 - in.byte();
    case 4:
        return INT_MAX;
    default:
        return int(in.word32());
    }
}

QString defectOnce(const std::array<double, 9> &h, QSize size)
{
    try {
        return TavoStitchingRegistration::homographyDefect(h, size);
    } catch (...) {
        TAVO_FUZZ_CHECK(false, "homographyDefect threw");
    }
    return {};
}

// H and -H are the same mapping: exact negation must give the same verdict
// word for word. A usable h maps every corner in front of the camera to a
// finite point.
void fuzzDefect(TavoFuzz::ByteReader &in)
{
    const int width = decodeSide(in);
    const QSize size(width, decodeSide(in));
    std::array<double, 9> h;
    for (double &element : h) {
        element = in.value();
    }
    const QString defect = defectOnce(h, size);
    TAVO_FUZZ_CHECK(defect == defectOnce(h, size), "the same input gives the same verdict");
    std::array<double, 9> negated;
    for (int i = 0; i < 9; ++i) {
        negated[i] = -h[i];
    }
    TAVO_FUZZ_CHECK(defect == defectOnce(negated, size), "H and -H get the same verdict");
    if (!defect.isEmpty()) {
        TAVO_FUZZ_CHECK(isOneLine(defect), "defect is one line");
        return;
    }
    TAVO_FUZZ_CHECK(!size.isEmpty(), "an empty picture has no usable homography");
    int inFront = 0;
    for (const QPointF &corner : {QPointF(0, 0), QPointF(size.width(), 0), QPointF(size.width(), size.height()),
                                  QPointF(0, size.height())}) {
        const double w = h[6] * corner.x() + h[7] * corner.y() + h[8];
        const double x = (h[0] * corner.x() + h[1] * corner.y() + h[2]) / w;
        const double y = (h[3] * corner.x() + h[4] * corner.y() + h[5]) / w;
        TAVO_FUZZ_CHECK(std::isfinite(x) && std::isfinite(y), "usable homography maps corners to finite points");
        inFront += w > 0 ? 1 : 0;
    }
    TAVO_FUZZ_CHECK(inFront == 0 || inFront == 4, "usable homography keeps the picture on one side of the horizon");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    TavoFuzz::ByteReader in(data, size);
    if (in.byte() % 4 == 3) {
        fuzzDefect(in);
    } else {
        fuzzRegistration(in);
    }
    return 0;
}
