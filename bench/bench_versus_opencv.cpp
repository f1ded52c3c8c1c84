// Our library and OpenCV on the same photos, in one process, alternating:
// warp, pyramid, multi-band and gradient blends end to end, gain measurement,
// and one memcpy pass over the working region as the bandwidth floor.
//
//   bench_versus_opencv [WIDTHxHEIGHT]          timings, 1 thread and all cores
//   bench_versus_opencv --memory SIDE CASE [WIDTHxHEIGHT]
//                                                peak memory of one call, alone
#include "benchopencv.h"
#include "benchutil.h"

#include <tavostitchingblend.h>
#include <tavostitchingblender.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/blenders.hpp>
#include <opencv2/stitching/detail/exposure_compensate.hpp>

#include <omp.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>

namespace {

// Builds one synthetic photo pair with a known homography and runs the same jobs on it through
// this library and through OpenCV. makeInputs prepares the pixels in both libraries' formats, and
// makeCases wraps each job as a pair of callables that refer to those inputs by reference, so the
// inputs, working images and buffers must outlive the map. In timing mode main alternates the two
// sides and prints medians, then starts its own executable again with --memory once per case and
// side. Such a child performs a single call and prints one number, which the parent reads back
// from its standard output.
struct Inputs {
    QImage source;    // darkened to 0.8
    QImage reference;
    QTransform transform; // source to reference
    cv::Mat sourceBgra;
    cv::Mat referenceBgra;
    cv::Mat sourceBgr;
    cv::Mat referenceBgr;
    cv::Matx33d homography;
    QRect warpedRect;  // the warped source's box in the reference frame
    QRect overlap;     // the warped box and the reference, shared
    QRect canvas;      // the union of both boxes
};

using Bench::wrap;

// The reference is a crop of the seeding photo, scaled up; the source is the
// photo seen through H = translation by 60 % of the width, a 1.5 degree
// rotation and a small perspective term, darkened to 0.8.
Inputs makeInputs(int width, int height)
{
    const QImage photo(QStringLiteral(TAVO_SAMPLE_DATA_DIR "/photos/seeding_by_Clements_Engelhardt.jpg"));
    // Wide enough for the reference and the source beside it, with room for
    // the rotation.
    const int originX = width / 40;
    // The larger factor wins so that the photo covers both directions. For 4000 x 3000, originX is
    // 100, so the scaled photo must be about 6900 wide and 3450 high, and one of the two ends up
    // larger than needed.
    const double scale = std::max((originX + 1.7 * width) / photo.width(), 1.15 * height / photo.height());
    const QImage scaledPhoto = photo.scaled(int(photo.width() * scale), int(photo.height() * scale),
                                            Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                   .convertToFormat(QImage::Format_ARGB32);
    // Centres the crop vertically; at 3000 rows the 1.15 factor leaves about 225 spare rows above
    // and below for the rotated source.
    const int originY = (scaledPhoto.height() - height) / 2;
    Inputs in;
    in.reference = scaledPhoto.copy(originX, originY, width, height);
    const double angle = 1.5 * M_PI / 180.0;
    // The perspective terms are divided by the width so that the distortion looks alike at any
    // size: at x = width the first adds 0.008 to the denominator, whether the width is 1000 or
    // 4000.
    in.homography = cv::Matx33d(std::cos(angle), -std::sin(angle), 0.6 * width, std::sin(angle), std::cos(angle),
                                0.01 * height, 2e-6 * 4000.0 / width, 1e-6 * 4000.0 / width, 1.0);
    // Source pixels go to the reference frame first and then, by adding the crop's origin, to the
    // scaled photo. The order of the product matters, because the origin is a shift in photo
    // pixels.
    const cv::Matx33d sourceToPhoto = cv::Matx33d(1, 0, originX, 0, 1, originY, 0, 0, 1) * in.homography;
    cv::Mat sourceMat;
    // WARP_INVERSE_MAP makes OpenCV use the matrix as it stands, from output pixel to photo
    // position. Without the flag it would invert the matrix first and the source would show the
    // wrong part of the photo.
    cv::warpPerspective(wrap(scaledPhoto), sourceMat, sourceToPhoto, cv::Size(width, height),
                        cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
    sourceMat.convertTo(sourceMat, CV_8UC4, 0.8);
    in.source = QImage(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<quint32 *>(in.source.scanLine(y));
        // Copied row by row because the matrix and the QImage each have their own row stride.
        std::memcpy(line, sourceMat.ptr(y), std::size_t(width) * 4);
        for (int x = 0; x < width; ++x) {
            // The darkening scaled all four channels, so alpha fell from 255 to 204; this makes
            // the source opaque again.
            line[x] |= 0xff000000u;
        }
    }
    const cv::Matx33d &h = in.homography;
    // QTransform multiplies row vectors while the OpenCV matrix multiplies column vectors, so the
    // elements are passed transposed: the shift h(0, 2), h(1, 2) becomes the third row.
    in.transform = QTransform(h(0, 0), h(1, 0), h(2, 0), h(0, 1), h(1, 1), h(2, 1), h(0, 2), h(1, 2), h(2, 2));
    // wrap only aliases the QImage's pixels; the clones give the OpenCV side memory of its own.
    in.sourceBgra = wrap(in.source).clone();
    in.referenceBgra = wrap(in.reference).clone();
    cv::cvtColor(in.sourceBgra, in.sourceBgr, cv::COLOR_BGRA2BGR);
    cv::cvtColor(in.referenceBgra, in.referenceBgr, cv::COLOR_BGRA2BGR);
    const QRectF bounds = in.transform.map(QPolygonF(QRectF(0, 0, width, height))).boundingRect();
    // A QRect built from two points includes both corners. Bounds from 10.2 to 20.5 become columns
    // 10 to 21, a width of 12, so the box covers every pixel the warped outline touches.
    in.warpedRect = QRect(QPoint(int(std::floor(bounds.left())), int(std::floor(bounds.top()))),
                          QPoint(int(std::ceil(bounds.right())), int(std::ceil(bounds.bottom()))));
    in.overlap = in.warpedRect & QRect(0, 0, width, height);
    in.canvas = in.warpedRect | QRect(0, 0, width, height);
    return in;
}

// The warped source as OpenCV makes it: 8UC3 or 8UC4 over its box, with
// the mask of its footprint.
void opencvWarp(const Inputs &in, const cv::Mat &source, cv::Mat &warped, cv::Mat *mask)
{
    // Shifts the result so that the box's top left corner becomes pixel (0, 0). At 4000 x 3000 the
    // box starts at x = 2314, so the source's origin, which maps to x = 2400, lands in column 86.
    const cv::Matx33d shifted =
        cv::Matx33d(1, 0, -in.warpedRect.left(), 0, 1, -in.warpedRect.top(), 0, 0, 1) * in.homography;
    const cv::Size size(in.warpedRect.width(), in.warpedRect.height());
    cv::warpPerspective(source, warped, shifted, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    if (mask) {
        // Nearest neighbour keeps the mask at exactly 0 or 255; linear filtering would leave
        // values in between along the edge.
        cv::warpPerspective(cv::Mat(source.size(), CV_8U, cv::Scalar(255)), *mask, shifted, size, cv::INTER_NEAREST,
                            cv::BORDER_CONSTANT);
    }
}

cv::Point corner(const QRect &rect)
{
    return cv::Point(rect.left(), rect.top());
}

cv::Rect cvRect(const QRect &rect)
{
    // Built from width and height, since QRect's right() is left + width - 1 and would make the
    // box one pixel short.
    return cv::Rect(rect.left(), rect.top(), rect.width(), rect.height());
}

// Runs a whole OpenCV blend, with the warp and the conversion to 16 bits inside the measured time.
// The blender needs prepare first, then one feed per image, then blend; the corners passed to feed
// are in the same reference frame as the canvas.
template <typename Blender>
void opencvBlend(const Inputs &in, Blender &blender)
{
    cv::Mat warped;
    cv::Mat mask;
    opencvWarp(in, in.sourceBgr, warped, &mask);
    // As OpenCV's own stitching pipeline does, the blender gets 16-bit images.
    cv::Mat reference16;
    cv::Mat warped16;
    in.referenceBgr.convertTo(reference16, CV_16S);
    warped.convertTo(warped16, CV_16S);
    blender.prepare(cvRect(in.canvas));
    blender.feed(reference16, cv::Mat(in.referenceBgr.size(), CV_8U, cv::Scalar(255)), cv::Point(0, 0));
    blender.feed(warped16, mask, corner(in.warpedRect));
    cv::Mat result;
    cv::Mat resultMask;
    blender.blend(result, resultMask);
}

// The two 16-bit working images of the blend: the overlap and 128 pixels on
// every side, cut from the reference and from the warped source.
struct WorkingImages {
    // The empty defaults matter: main uses a default WorkingImages when no case needs the pixels,
    // and sizes its buffers from these zeros. The struct does not free the device images; main
    // does.
    DeviceImage16 reference{0, 0, nullptr};
    DeviceImage16 warped{0, 0, nullptr};
    cv::Mat referenceMat;
    cv::Mat warpedMat;
};

// Cuts both images to the same region, so that a pixel at one position in either shows the same
// point of the reference frame, and keeps host copies for OpenCV.
WorkingImages makeWorkingImages(const Inputs &in)
{
    WorkingImages working;
    // The margin adds 256 to each dimension, so a shared area of any size still leaves at least
    // one pixel after the pyramid's eight halvings.
    const QRect region = in.overlap.adjusted(-128, -128, 128, 128);
    DeviceImage reference = allocDeviceImage(in.reference.width(), in.reference.height());
    copyToDevice(reference, in.reference.constBits());
    QPoint topLeft;
    const DeviceImage warped = TavoStitchingBlender::transformImage(in.source, in.transform, nullptr, topLeft);
    working.reference = allocDeviceImage16(region.width(), region.height());
    working.warped = allocDeviceImage16(region.width(), region.height());
    extractSubImageCuda(working.reference, reference, region.left(), region.top());
    // The warped image starts at topLeft in the reference frame, so that offset is subtracted to
    // turn the region's position into the image's own coordinates.
    extractSubImageCuda(working.warped, warped, region.left() - topLeft.x(), region.top() - topLeft.y());
    working.referenceMat = cv::Mat(region.height(), region.width(), CV_16SC4);
    working.warpedMat = cv::Mat(region.height(), region.width(), CV_16SC4);
    // The matrices were just allocated in one piece with four 16-bit channels, so the pixels can
    // be written straight through the data pointer.
    copyFromDevice(working.referenceMat.data, working.reference);
    copyFromDevice(working.warpedMat.data, working.warped);
    freeDeviceImage(reference);
    freeDeviceImage(warped);
    return working;
}

// Builds an eight-level Laplacian pyramid and collapses it again, the same round trip as
// ourPyramid.
void opencvPyramid(const cv::Mat &image)
{
    std::vector<cv::Mat> gaussian(9);
    std::vector<cv::Mat> bands(9);
    gaussian[0] = image;
    for (int k = 0; k < 8; ++k) {
        // The size is given because it rounds down, where OpenCV's default rounds up: 971 columns
        // become 485, not 486.
        cv::pyrDown(gaussian[k], gaussian[k + 1], cv::Size(gaussian[k].cols / 2, gaussian[k].rows / 2));
        cv::Mat expanded;
        // The finer level's own size is passed so that odd sizes come back exactly: 485 columns
        // would otherwise expand to 970, and the subtraction from 971 would fail.
        cv::pyrUp(gaussian[k + 1], expanded, gaussian[k].size());
        // Differences can be negative, which the signed 16-bit pixels hold.
        cv::subtract(gaussian[k], expanded, bands[k]);
    }
    bands[8] = gaussian[8];
    cv::Mat current = bands[8];
    for (int k = 7; k >= 0; --k) {
        cv::Mat expanded;
        cv::pyrUp(current, expanded, bands[k].size());
        // At first current shares its pixels with bands[8]. The sum is larger than current at each
        // step, so OpenCV allocates a new result and leaves the band untouched.
        cv::add(bands[k], expanded, current);
    }
}

void ourPyramid(const WorkingImages &working, DeviceImage16 out)
{
    // Eight difference bands and the coarsest remainder; they are freed after each call so that
    // repeated runs do not pile up memory.
    DeviceImage16 levels[9];
    TavoStitchingBlender::buildLaplacianPyramid(working.reference, levels, 8);
    TavoStitchingBlender::collapseLaplacianPyramid(out, levels, 8);
    for (DeviceImage16 level : levels) {
        freeDeviceImage(level);
    }
}

void opencvGain(const Inputs &in)
{
    cv::Mat warped;
    cv::Mat mask;
    opencvWarp(in, in.sourceBgr, warped, &mask);
    std::vector<cv::UMat> images(2);
    in.referenceBgr.copyTo(images[0]);
    warped.copyTo(images[1]);
    std::vector<std::pair<cv::UMat, uchar>> masks(2);
    cv::Mat(in.referenceBgr.size(), CV_8U, cv::Scalar(255)).copyTo(masks[0].first);
    mask.copyTo(masks[1].first);
    // The value that marks a valid pixel in each mask, matching the 255 written above.
    masks[0].second = masks[1].second = 255;
    cv::detail::GainCompensator compensator(1);
    compensator.feed({cv::Point(0, 0), corner(in.warpedRect)}, images, masks);
}

// A case with an empty opencv side is timed alone, without a ratio.
struct Case {
    std::function<void()> ours;
    std::function<void()> opencv;
};

// The lambdas capture the parameters by reference, hence the caller's own objects, and the
// returned map is usable only while those live.
std::map<std::string, Case> makeCases(const Inputs &in, WorkingImages &working, DeviceImage16 &pyramidOut,
                                      std::vector<unsigned char> &copyFrom, std::vector<unsigned char> &copyTo)
{
    std::map<std::string, Case> cases;
    cases["warp"] = {[&] {
                         QPoint topLeft;
                         freeDeviceImage(TavoStitchingBlender::transformImage(in.source, in.transform, nullptr, topLeft));
                     },
                     [&] {
                         cv::Mat warped;
                         opencvWarp(in, in.sourceBgra, warped, nullptr);
                     }};
    cases["pyramid"] = {[&] { ourPyramid(working, pyramidOut); }, [&] { opencvPyramid(working.referenceMat); }};
    cases["multiband"] = {[&] { TavoStitchingBlender::multiBandBlend(in.source, in.reference, in.transform, nullptr, 0); },
                          [&] {
                              // The eight bands match the depth of the pyramid case; false keeps
                              // this blender off the GPU.
                              cv::detail::MultiBandBlender blender(false, 8);
                              opencvBlend(in, blender);
                          }};
    cases["gradient"] = {[&] { TavoStitchingBlender::gradientBlend(in.source, in.reference, in.transform, nullptr, 0.5f); },
                         [&] {
                             cv::detail::FeatherBlender blender;
                             opencvBlend(in, blender);
                         }};
    cases["gain"] = {[&] {
                         float gain1 = 0;
                         float gain2 = 0;
                         TavoStitchingBlender::calcGainCompensation(working.warped, working.reference, gain1, gain2);
                     },
                     [&] { opencvGain(in); }};
    cases["memcpy"] = {[&] { std::memcpy(copyTo.data(), copyFrom.data(), copyFrom.size()); }, {}};
    return cases;
}

// Reads "4000x3000" as 4000 by 3000. Text that does not split into exactly two parts, such as
// "4000", gives a default QSize, which main rejects as invalid.
QSize parseSize(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('x'));
    return parts.size() == 2 ? QSize(parts[0].toInt(), parts[1].toInt()) : QSize();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QStringList arguments = application.arguments().mid(1);
    const bool memoryMode = arguments.value(0) == QLatin1String("--memory");
    const QString side = memoryMode ? arguments.value(1) : QString();
    const std::string caseName = memoryMode ? arguments.value(2).toStdString() : std::string();
    // The size follows the side and the case in memory mode, so it sits at index 3 there and at 0
    // otherwise.
    const QSize size = parseSize(arguments.value(memoryMode ? 3 : 0, QStringLiteral("4000x3000")));
    if (!size.isValid()) {
        std::fprintf(stderr, "usage: bench_versus_opencv [WIDTHxHEIGHT] | --memory ours|opencv CASE [WIDTHxHEIGHT]\n");
        return 2;
    }

    const Inputs in = makeInputs(size.width(), size.height());
    // The working images are made only where a case needs them: in memory
    // mode the device blocks they free would otherwise be reused by the call
    // under measurement and hide part of its peak.
    const bool needsWorking = !memoryMode || caseName == "pyramid" || caseName == "gain";
    WorkingImages working = needsWorking ? makeWorkingImages(in) : WorkingImages();
    DeviceImage16 pyramidOut = allocDeviceImage16(working.reference.width, working.reference.height);
    // Eight bytes per pixel, as in the four-channel 16-bit working images: a region of 1942 x 3226
    // makes about 50 MB. Filling both vectors here also touches their pages before the first timed
    // copy.
    std::vector<unsigned char> copyFrom(std::size_t(working.reference.width) * working.reference.height * 8, 1);
    std::vector<unsigned char> copyTo(copyFrom.size(), 0);
    std::map<std::string, Case> cases = makeCases(in, working, pyramidOut, copyFrom, copyTo);

    if (memoryMode) {
        const auto found = cases.find(caseName);
        if (found == cases.end() || (side != QLatin1String("ours") && side != QLatin1String("opencv"))) {
            return 2;
        }
        // What remains above the current use is the call's own peak.
        const long before = Bench::resetPeakResidentKiB();
        (side == QLatin1String("ours") ? found->second.ours : found->second.opencv)();
        // Prints the bare number in whole MiB, rounded towards zero, because the parent process
        // parses the entire output as an integer.
        std::printf("%ld\n", (Bench::procFieldKiB("/proc/self/status", "VmHWM:") - before) / 1024);
        return 0;
    }

    const int runs = 7;
    std::printf("inputs %d x %d, overlap %d x %d, working region %d x %d, canvas %d x %d; median of %d runs after a "
                "warm-up, sides alternating\n",
                size.width(), size.height(), in.overlap.width(), in.overlap.height(), working.reference.width,
                working.reference.height, in.canvas.width(), in.canvas.height(), runs);
    const std::vector<std::string> order = {"warp", "pyramid", "multiband", "gradient", "gain", "memcpy"};
    for (int threads : {1, omp_get_num_procs()}) {
        // The two libraries take their thread counts from different settings, so both are changed
        // together to keep the comparison even.
        omp_set_num_threads(threads);
        cv::setNumThreads(threads);
        std::printf("\n%d thread%s\n%-10s %12s %12s %8s\n", threads, threads == 1 ? "" : "s", "case", "ours ms",
                    "opencv ms", "ratio");
        for (const std::string &name : order) {
            const Case &c = cases[name];
            if (!c.opencv) {
                std::printf("%-10s %12.1f\n", name.c_str(), Bench::medianMilliseconds(runs, c.ours));
                continue;
            }
            std::vector<double> ours;
            std::vector<double> theirs;
            // One untimed call per side as the warm-up, so first-use costs stay out of the median.
            c.ours();
            c.opencv();
            for (int i = 0; i < runs; ++i) {
                ours.push_back(Bench::milliseconds(c.ours));
                theirs.push_back(Bench::milliseconds(c.opencv));
            }
            std::sort(ours.begin(), ours.end());
            std::sort(theirs.begin(), theirs.end());
            // With seven sorted runs this is index 3, with three times on either side. The ratio
            // printed from the two medians is ours over OpenCV's: 100 ms against 200 ms gives
            // 0.50, so below 1 this library is faster.
            const double a = ours[runs / 2];
            const double b = theirs[runs / 2];
            std::printf("%-10s %12.1f %12.1f %8.2f\n", name.c_str(), a, b, a / b);
        }
    }

    std::printf("\npeak memory of one call, each side in a process of its own (MiB above the inputs)\n");
    // None of these three cases needs the working images, so each child starts its measurement
    // without them.
    for (const std::string &name : {std::string("multiband"), std::string("gradient"), std::string("warp")}) {
        long peak[2] = {0, 0};
        for (int s = 0; s < 2; ++s) {
            QProcess child;
            // A fresh process keeps memory left over from the timing runs out of the figure, and
            // passing on the same size argument gives the child the same inputs.
            child.start(application.applicationFilePath(),
                        {QStringLiteral("--memory"), s == 0 ? QStringLiteral("ours") : QStringLiteral("opencv"),
                         QString::fromStdString(name), arguments.value(0, QStringLiteral("4000x3000"))});
            child.waitForFinished(-1);
            // Output that is not a number, or none at all, becomes 0; the ratio below is then
            // guarded against dividing by zero.
            peak[s] = child.readAllStandardOutput().trimmed().toLong();
        }
        std::printf("%-10s ours %6ld   opencv %6ld   ratio %.2f\n", name.c_str(), peak[0], peak[1],
                    peak[1] > 0 ? double(peak[0]) / peak[1] : 0.0);
    }
    // Freed only now because the cases refer to these images up to the last timed run.
    freeDeviceImage(working.reference);
    freeDeviceImage(working.warped);
    freeDeviceImage(pyramidOut);
    return 0;
}
