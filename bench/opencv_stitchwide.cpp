// The OpenCV peer of tavostitch for the wide-panorama benchmark:
// cv::Stitcher in PANORAMA mode with all its defaults (spherical warper, ray
// bundle adjustment, horizontal wave correction, block gains, graph-cut
// seams, multi-band blend). Reads the photos with imread, stitches them and
// writes OUTPUT with imwrite.
//
//   opencv_stitchwide PHOTO... OUTPUT
//
// Prints one JSON object on standard output: the status, the canvas, for
// every photo it kept its camera as it composes it (K at the photos' full
// resolution, R camera to world, row by row) and its own clock. Exits 1,
// the status printed, when the Stitcher fails.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/stitching.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The file name as JSON: the benchmark's names need no escapes but these.
std::string quoted(const std::string &text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + '"';
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: opencv_stitchwide PHOTO PHOTO [PHOTO ...] OUTPUT\n");
        return 2;
    }
    const std::vector<std::string> files(argv + 1, argv + argc - 1);
    const char *output = argv[argc - 1];

    auto start = Clock::now();
    std::vector<cv::Mat> photos;
    for (const std::string &file : files) {
        photos.push_back(cv::imread(file, cv::IMREAD_COLOR));
        if (photos.back().empty()) {
            std::fprintf(stderr, "opencv_stitchwide: cannot read %s\n", file.c_str());
            return 1;
        }
    }
    const double readMs = msSince(start);

    cv::Ptr<cv::Stitcher> stitcher = cv::Stitcher::create(cv::Stitcher::PANORAMA);
    start = Clock::now();
    cv::Stitcher::Status status = stitcher->estimateTransform(photos);
    const double registerMs = msSince(start);
    // Its cameras stand at the scale of the copies it registered on; the
    // composition at full resolution divides K by that scale, and so do we.
    // Taken before composePanorama, which rescales them in place.
    const std::vector<cv::detail::CameraParams> cameras = stitcher->cameras();
    const std::vector<int> kept = stitcher->component();
    const double workScale = stitcher->workScale();

    cv::Mat pano;
    double composeMs = 0;
    double saveMs = 0;
    if (status == cv::Stitcher::OK) {
        start = Clock::now();
        status = stitcher->composePanorama(pano);
        composeMs = msSince(start);
    }
    if (status == cv::Stitcher::OK) {
        start = Clock::now();
        if (!cv::imwrite(output, pano)) {
            std::fprintf(stderr, "opencv_stitchwide: cannot write %s\n", output);
            return 1;
        }
        saveMs = msSince(start);
    }

    std::printf("{\n  \"status\": %d,\n  \"canvas\": [%d, %d],\n  \"work_scale\": %.17g,\n  \"cameras\": [", int(status),
                pano.cols, pano.rows, workScale);
    for (std::size_t k = 0; k < cameras.size() && k < kept.size(); ++k) {
        const cv::detail::CameraParams &camera = cameras[k];
        cv::Mat r;
        camera.R.convertTo(r, CV_64F);
        std::printf("%s\n    {\"file\": %s, \"focal_px\": %.17g, \"aspect\": %.17g, \"principal_point_px\": [%.17g, "
                    "%.17g], \"R\": [",
                    k ? "," : "", quoted(files[std::size_t(kept[k])]).c_str(), camera.focal / workScale,
                    camera.aspect, camera.ppx / workScale, camera.ppy / workScale);
        for (int i = 0; i < 9; ++i) {
            std::printf("%s%.17g", i ? ", " : "", r.at<double>(i / 3, i % 3));
        }
        std::printf("]}");
    }
    std::printf("\n  ],\n  \"timings_ms\": {\"read\": %.1f, \"register\": %.1f, \"compose\": %.1f, \"save\": %.1f}\n}\n",
                readMs, registerMs, composeMs, saveMs);
    return status == cv::Stitcher::OK ? 0 : 1;
}
