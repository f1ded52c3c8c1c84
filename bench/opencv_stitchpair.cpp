// The OpenCV peer of tavostitch for the end-to-end benchmark: the same job
// with OpenCV's stitching pieces and their defaults. Reads two photos and the
// homography from SOURCE to REFERENCE (nine numbers, row by row; lines
// starting with # are skipped), warps SOURCE, optionally evens out the
// exposure with GainCompensator, joins both with an 8-band MultiBandBlender
// and writes OUTPUT with imwrite.
//
//   opencv_stitchpair SOURCE REFERENCE HOMOGRAPHY OUTPUT [--gain]
//
// Prints the time of the gain step when --gain is given.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching/detail/blenders.hpp>
#include <opencv2/stitching/detail/exposure_compensate.hpp>
#include <opencv2/stitching/detail/util.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool readHomography(const char *path, cv::Matx33d &h)
{
    std::ifstream file(path);
    std::stringstream numbers;
    for (std::string line; std::getline(file, line);) {
        if (line.empty() || line[0] != '#') {
            numbers << line << ' ';
        }
    }
    for (int i = 0; i < 9; ++i) {
        if (!(numbers >> h.val[i])) {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: opencv_stitchpair SOURCE REFERENCE HOMOGRAPHY OUTPUT [--gain]\n");
        return 2;
    }
    const bool gain = argc > 5 && std::strcmp(argv[5], "--gain") == 0;
    const cv::Mat source = cv::imread(argv[1], cv::IMREAD_COLOR);
    const cv::Mat reference = cv::imread(argv[2], cv::IMREAD_COLOR);
    cv::Matx33d h;
    if (source.empty() || reference.empty() || !readHomography(argv[3], h)) {
        std::fprintf(stderr, "opencv_stitchpair: cannot read the inputs\n");
        return 1;
    }

    // The warped source on its own bounding box, as the stitching pipeline
    // warps each image into its own corner and size.
    const std::vector<cv::Point2f> outline{{0.0f, 0.0f},
                                           {float(source.cols), 0.0f},
                                           {float(source.cols), float(source.rows)},
                                           {0.0f, float(source.rows)}};
    std::vector<cv::Point2f> warpedOutline;
    cv::perspectiveTransform(outline, warpedOutline, cv::Mat(h));
    const cv::Rect box = cv::boundingRect(warpedOutline);
    const cv::Matx33d toBox = cv::Matx33d(1, 0, -box.x, 0, 1, -box.y, 0, 0, 1) * h;
    std::vector<cv::UMat> images(2);
    std::vector<cv::UMat> masks(2);
    cv::warpPerspective(source, images[0], toBox, box.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    cv::warpPerspective(cv::Mat(source.size(), CV_8U, cv::Scalar(255)), masks[0], toBox, box.size(),
                        cv::INTER_NEAREST, cv::BORDER_CONSTANT);
    reference.copyTo(images[1]);
    masks[1].create(reference.size(), CV_8U);
    masks[1].setTo(cv::Scalar(255));
    const std::vector<cv::Point> corners{box.tl(), cv::Point(0, 0)};

    if (gain) {
        const auto start = std::chrono::steady_clock::now();
        cv::detail::GainCompensator compensator;
        std::vector<std::pair<cv::UMat, uchar>> levelMasks;
        for (const cv::UMat &mask : masks) {
            levelMasks.emplace_back(mask, uchar(255));
        }
        compensator.feed(corners, images, levelMasks);
        for (int i = 0; i < 2; ++i) {
            compensator.apply(i, corners[i], images[i], masks[i]);
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::printf("gain: %.1f ms\n", ms);
    }

    cv::detail::MultiBandBlender blender(false, 8);
    const std::vector<cv::Size> sizes{images[0].size(), images[1].size()};
    blender.prepare(cv::detail::resultRoi(corners, sizes));
    for (int i = 0; i < 2; ++i) {
        cv::UMat widened;
        images[i].convertTo(widened, CV_16S);
        blender.feed(widened, masks[i], corners[i]);
    }
    cv::Mat blended;
    cv::Mat blendedMask;
    blender.blend(blended, blendedMask);
    blended.convertTo(blended, CV_8U);
    if (!cv::imwrite(argv[4], blended)) {
        std::fprintf(stderr, "opencv_stitchpair: cannot write %s\n", argv[4]);
        return 1;
    }
    return 0;
}
