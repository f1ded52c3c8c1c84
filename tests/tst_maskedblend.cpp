// The multi-band blend along the seam of a mask: against Laplacian and
// Gaussian pyramids computed here from their definitions, and the
// invariants that hold whatever the seam.
#include "tavotestutil.h"

#include <tavostitchingblender.h>

#include <QTest>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// One colour channel of a working image: int samples, row by row.
struct Plane {
    // Row-major samples: (x, y) sits at y * width + x, and v holds width * height of them. at()
    // checks no bounds, so callers clamp their coordinates first. The samples are signed because
    // the bands of a Laplacian pyramid go below zero.
    int width = 0;
    int height = 0;
    std::vector<int> v;
    int &at(int x, int y) { return v[std::size_t(y) * std::size_t(width) + std::size_t(x)]; }
    int at(int x, int y) const { return v[std::size_t(y) * std::size_t(width) + std::size_t(x)]; }
};

Plane plane(int width, int height)
{
    return Plane{width, height, std::vector<int>(std::size_t(width) * std::size_t(height), 0)};
}

// The taps add up to 16, so the 5 x 5 product adds up to 256, which is the divisor in reduce().
constexpr int binomial[5] = {1, 4, 6, 4, 1};

// The 5 x 5 binomial filter at every other pixel, edges repeated, divided
// toward zero.
Plane reduce(const Plane &in)
{
    // An odd size drops its last column or row: 293 wide becomes 146.
    Plane out = plane(in.width / 2, in.height / 2);
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            long long sum = 0;
            for (int i = -2; i <= 2; ++i) {
                for (int j = -2; j <= 2; ++j) {
                    sum += binomial[i + 2] * binomial[j + 2]
                        * in.at(std::clamp(2 * x + j, 0, in.width - 1), std::clamp(2 * y + i, 0, in.height - 1));
                }
            }
            out.at(x, y) = int(sum / 256);
        }
    }
    return out;
}

// The same filter on the coarse plane spread over the even pixels of a
// plane of size width x height, four times the taps that land.
Plane expand(const Plane &in, int width, int height)
{
    Plane out = plane(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            long long sum = 0;
            for (int i = -2; i <= 2; ++i) {
                for (int j = -2; j <= 2; ++j) {
                    // Only even positions hold a coarse sample. For x = 4 the taps j = -2, 0, 2
                    // land on coarse 1, 2, 3 with weights 1, 6, 1; for x = 5 the taps j = -1, 1
                    // land on coarse 2, 3 with weights 4, 4. x + j can be as low as -2; adding 4
                    // keeps its parity and makes it non-negative.
                    if ((x + j + 4) % 2 == 0 && (y + i + 4) % 2 == 0) {
                        sum += binomial[i + 2] * binomial[j + 2]
                            * in.at(std::clamp((x + j) / 2, 0, in.width - 1), std::clamp((y + i) / 2, 0, in.height - 1));
                    }
                }
            }
            // The weights that land add up to 8 along each axis whatever the parity, 64 in all, so
            // a constant plane keeps its value, also at the edges, where clamped taps still count.
            out.at(x, y) = int(sum / 64);
        }
    }
    return out;
}

constexpr int depth = 8;
// Two margins add 256 = 2^8 pixels to each side, so after 8 halvings even the smallest picture
// still has a sample at the last level and the clamps keep a valid range.
constexpr int margin = 128;

// Gaussian levels 0 ... depth.
std::vector<Plane> gaussian(const Plane &base)
{
    std::vector<Plane> levels{base};
    for (int k = 1; k <= depth; ++k) {
        levels.push_back(reduce(levels.back()));
    }
    return levels;
}

// Bands 0 ... depth - 1 and the residual.
std::vector<Plane> laplacian(const Plane &base)
{
    std::vector<Plane> levels = gaussian(base);
    // Goes from fine to coarse in place: level k + 1 must still be Gaussian when it is expanded,
    // and it turns into a band only in the next round. The last level is left as it is and serves
    // as the residual.
    for (int k = 0; k < depth; ++k) {
        // The size is passed on because halving loses it: a level 18 wide may come from 36 or 37.
        const Plane coarse = expand(levels[std::size_t(k) + 1], levels[std::size_t(k)].width,
                                    levels[std::size_t(k)].height);
        for (std::size_t i = 0; i < coarse.v.size(); ++i) {
            levels[std::size_t(k)].v[i] -= coarse.v[i];
        }
    }
    return levels;
}

// Burt and Adelson on one channel of two opaque images of one size: the
// working region is the image and the margin, zero beyond the image, the
// mask's edge repeated; each level mixed by the mask's Gaussian level, the
// mix rounded to the nearest, the sum collapsed and clamped.
std::vector<int> referenceBlend(const QImage &source, const QImage &reference, const QImage &mask, int channel)
{
    const int w = source.width() + 2 * margin;
    const int h = source.height() + 2 * margin;
    Plane s = plane(w, h), r = plane(w, h), m = plane(w, h);
    const auto sample = [channel](QRgb p) { return channel == 0 ? qRed(p) : channel == 1 ? qGreen(p) : qBlue(p); };
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int ix = x - margin;
            const int iy = y - margin;
            // One test serves both pictures, so they must have the same size.
            if (source.rect().contains(ix, iy)) {
                s.at(x, y) = sample(source.pixel(ix, iy));
                r.at(x, y) = sample(reference.pixel(ix, iy));
            }
            m.at(x, y) = qGray(mask.pixel(std::clamp(ix, 0, mask.width() - 1), std::clamp(iy, 0, mask.height() - 1)));
        }
    }
    const std::vector<Plane> ls = laplacian(s), lr = laplacian(r), gm = gaussian(m);
    // Copied for the level sizes only; the loop below overwrites each sample.
    std::vector<Plane> mixed = lr;
    for (int k = 0; k <= depth; ++k) {
        for (std::size_t i = 0; i < mixed[std::size_t(k)].v.size(); ++i) {
            // 255 in the mask takes the source alone and 0 the reference alone. With a level value
            // of 102 the weight is 0.4, so bands of 10 and -5 mix to 4 - 3 = 1.
            const double weight = gm[std::size_t(k)].v[i] / 255.0;
            const double value = ls[std::size_t(k)].v[i] * weight + lr[std::size_t(k)].v[i] * (1 - weight);
            mixed[std::size_t(k)].v[i] = int(std::lround(value));
        }
    }
    // Collapsing repeats the expand() calls of laplacian() with the same truncation, so bands that
    // were not changed by the mixing add up to the original samples exactly.
    Plane sum = mixed[depth];
    for (int k = depth - 1; k >= 0; --k) {
        const Plane coarse = expand(sum, mixed[std::size_t(k)].width, mixed[std::size_t(k)].height);
        sum = mixed[std::size_t(k)];
        for (std::size_t i = 0; i < sum.v.size(); ++i) {
            sum.v[i] += coarse.v[i];
        }
    }
    std::vector<int> out;
    for (int y = 0; y < source.height(); ++y) {
        for (int x = 0; x < source.width(); ++x) {
            // The levels are mixed with different weights, so the sum can leave 0 ... 255 near a
            // seam. The margin is cut off here.
            out.push_back(std::clamp(sum.at(x + margin, y + margin), 0, 255));
        }
    }
    return out;
}

QImage halfMask(QSize size, int seamColumn)
{
    QImage mask(size, QImage::Format_Grayscale8);
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            // The seam column itself already belongs to the source.
            mask.scanLine(y)[x] = x < seamColumn ? 0 : 255;
        }
    }
    return mask;
}

// A smooth picture with some detail, unlike its partner.
QImage smoothPicture(QSize size, int seed)
{
    QImage image(size, QImage::Format_ARGB32);
    QRandomGenerator random(static_cast<quint32>(seed));
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            // wave stays within -100 ... 100. Red therefore stays in range by itself, while green
            // needs its clamp for larger seeds: seed 5 starts from 240.
            const int wave = int(60 * std::sin((x + 7 * seed) / 9.0) + 40 * std::cos(y / (5.0 + seed)));
            image.setPixel(x, y, qRgb(std::clamp(120 + wave + int(random.bounded(30)), 0, 255),
                                      std::clamp(90 + seed * 30 - wave / 2, 0, 255), int(random.bounded(256))));
        }
    }
    return image;
}

// A mask of random blobs: a seam of any course.
QImage blobMask(QSize size, quint32 seed)
{
    QImage mask(size, QImage::Format_Grayscale8);
    mask.fill(0);
    QRandomGenerator random(seed);
    for (int blob = 0; blob < 6; ++blob) {
        const int cx = int(random.bounded(size.width()));
        const int cy = int(random.bounded(size.height()));
        // Radii run from 5 to 34. The discs may overlap or reach past the border, and what they
        // leave at 0 belongs to the reference.
        const int radius = 5 + int(random.bounded(30));
        for (int y = 0; y < size.height(); ++y) {
            for (int x = 0; x < size.width(); ++x) {
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius) {
                    mask.scanLine(y)[x] = 255;
                }
            }
        }
    }
    return mask;
}

} // namespace

class tst_MaskedBlend : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void maskedMultiBandBlend_matchesPyramidDefinition_data();
    void maskedMultiBandBlend_matchesPyramidDefinition();
    void maskedMultiBandBlend_equalImagesComeBackWhateverTheSeam();
    void maskedMultiBandBlend_fullMaskGivesTheSourceWhereItCovers();
    void maskedMultiBandBlend_badInput();
};

void tst_MaskedBlend::initTestCase()
{
    // Qt Test runs initTestCase() first, and a skip in it leaves out all the tests below.
    TAVO_SKIP_WITHOUT_DEVICE();
}

void tst_MaskedBlend::maskedMultiBandBlend_matchesPyramidDefinition_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("seamColumn");
    QTest::newRow("seam in the middle") << QSize(64, 40) << 32;
    QTest::newRow("seam near the left edge") << QSize(50, 30) << 3;
    // With the margins this is 293 x 279, so halving drops a column and a row at the very first
    // level.
    QTest::newRow("odd sizes") << QSize(37, 23) << 20;
}

void tst_MaskedBlend::maskedMultiBandBlend_matchesPyramidDefinition()
{
    QFETCH(QSize, size);
    QFETCH(int, seamColumn);
    const QImage source = smoothPicture(size, 1);
    const QImage reference = smoothPicture(size, 2);
    const QImage mask = halfMask(size, seamColumn);
    const QImage blended = TavoStitchingBlender::maskedMultiBandBlend(source, reference, mask);
    QCOMPARE(blended.size(), size);
    QCOMPARE(blended.format(), QImage::Format_ARGB32);
    int worst = 0;
    for (int channel = 0; channel < 3; ++channel) {
        const std::vector<int> expected = referenceBlend(source, reference, mask, channel);
        for (int y = 0; y < size.height(); ++y) {
            for (int x = 0; x < size.width(); ++x) {
                const QRgb p = blended.pixel(x, y);
                const int got = channel == 0 ? qRed(p) : channel == 1 ? qGreen(p) : qBlue(p);
                // The largest difference over all channels is collected first, so that a failure
                // reports how far off the blend is and not just the first pixel that differs.
                worst = std::max(worst, std::abs(got - expected[std::size_t(y * size.width() + x)]));
                QCOMPARE(qAlpha(p), 255);
            }
        }
    }
    QVERIFY2(worst <= 1, qPrintable(QString::number(worst)));
}

void tst_MaskedBlend::maskedMultiBandBlend_equalImagesComeBackWhateverTheSeam()
{
    // With holes and translucent pixels, over several bands of rows.
    QImage image = smoothPicture(QSize(150, 700), 3);
    for (int y = 0; y < image.height(); y += 7) {
        // One pixel in every seventh row: row 0 gets alpha 0 but keeps 10, 20, 30 as its colour,
        // row 7 gets alpha 35 at column 91.
        image.setPixel((y * 13) % image.width(), y, qRgba(10, 20, 30, (y * 5) % 256));
    }
    for (quint32 seed = 1; seed <= 3; ++seed) {
        // Two equal values mix to that same value at any weight, so the result is compared
        // exactly, without the tolerance of one level used above.
        const QImage blended = TavoStitchingBlender::maskedMultiBandBlend(image, image, blobMask(image.size(), seed));
        QVERIFY(TavoTest::sameBytes(blended, image));
    }
}

void tst_MaskedBlend::maskedMultiBandBlend_fullMaskGivesTheSourceWhereItCovers()
{
    // The source covers the left two thirds, the reference the right two.
    const QSize size(120, 300);
    QImage source = smoothPicture(size, 4);
    QImage reference = smoothPicture(size, 5);
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            // Columns 0 ... 39 have the source only, 40 ... 79 both pictures, 80 ... 119 the
            // reference only.
            if (x >= 80) {
                source.setPixel(x, y, 0);
            }
            if (x < 40) {
                reference.setPixel(x, y, 0);
            }
        }
    }
    QImage full(size, QImage::Format_Grayscale8);
    full.fill(255);
    const QImage blended = TavoStitchingBlender::maskedMultiBandBlend(source, reference, full);
    QVERIFY(!blended.isNull());
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            // The mask names the source everywhere, so it must win in the overlap, and the
            // reference may show only where the source has no pixel. No colour may bleed across
            // column 80, hence the exact comparison.
            QCOMPARE(blended.pixel(x, y), x < 80 ? source.pixel(x, y) : reference.pixel(x, y));
        }
    }
}

void tst_MaskedBlend::maskedMultiBandBlend_badInput()
{
    const QImage image = smoothPicture(QSize(20, 10), 1);
    const QImage mask = halfMask(QSize(20, 10), 10);
    QVERIFY(TavoStitchingBlender::maskedMultiBandBlend(QImage(), image, mask).isNull());
    QVERIFY(TavoStitchingBlender::maskedMultiBandBlend(image, image, QImage()).isNull());
    // A reference one column too narrow, then a mask one row too tall: sizes that differ are
    // refused with a null image, not scaled or cropped to fit.
    QVERIFY(TavoStitchingBlender::maskedMultiBandBlend(image, image.copy(0, 0, 19, 10), mask).isNull());
    QVERIFY(TavoStitchingBlender::maskedMultiBandBlend(image, image, halfMask(QSize(20, 11), 10)).isNull());
}

QTEST_GUILESS_MAIN(tst_MaskedBlend)
#include "tst_maskedblend.moc"
