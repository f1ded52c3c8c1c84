// The warp kernel on an opaque random image (4000 x 3000 unless given)
// under a 1.5 degree rotation with a shift and a slight perspective, beside
// OpenCV's warpPerspective (bilinear, 8-bit four channels) on the same pixels.
//
//   bench_warp [runs] [WIDTHxHEIGHT]
//
// Each figure is the median of the runs after one warm-up, on one thread and
// on every core; the clock stops after waiting for the device.
#include <tavostitchingblend.h>
#include <testcontrols.h>

#include <omp.h>

#include <QRandomGenerator>
#include <QTransform>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>


#ifdef TAVO_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

struct Case {
    const char *name;
    std::function<void()> work;
    int threads;
    std::vector<double> times;
};

// The cases take turns run by run, so that a busy machine slows them alike
// and their ratios hold.
void timeInTurns(std::vector<Case> &cases, int runs)
{
    const int cores = omp_get_max_threads();
    for (int r = 0; r <= runs; ++r) {
        for (Case &c : cases) {
            omp_set_num_threads(c.threads);
            const auto start = std::chrono::steady_clock::now();
            c.work();
            waitForDevice();
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            omp_set_num_threads(cores);
            // Run 0 is the warm-up.
            if (r > 0) {
                c.times.push_back(ms);
            }
        }
    }
}

double median(std::vector<double> times)
{
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

void report(const char *name, double pixels, double oneThread, double allCores)
{
    std::printf("%-28s %9.1f ms %6.1f ns/px   %9.1f ms %6.1f ns/px\n", name, oneThread, oneThread * 1e6 / pixels,
                allCores, allCores * 1e6 / pixels);
}

} // namespace

int main(int argc, char **argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    int width = 4000;
    int height = 3000;
    if (argc > 2 && (std::sscanf(argv[2], "%dx%d", &width, &height) != 2 || width < 1 || height < 1)) {
        std::fprintf(stderr, "bench_warp: the size %s is not WIDTHxHEIGHT\n", argv[2]);
        return 2;
    }
    const double pixels = double(width) * height;
    const int cores = omp_get_max_threads();

    std::vector<unsigned char> bytes(std::size_t(width) * height * 4);
    QRandomGenerator random(20240611);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = i % 4 == 3 ? 255 : static_cast<unsigned char>(random.bounded(256));
    }
    DeviceImage src = allocDeviceImage(width, height);
    DeviceImage dst = allocDeviceImage(width, height);
    if (!src.data || !dst.data || !copyToDevice(src, bytes.data())) {
        std::fprintf(stderr, "bench_warp: cannot allocate the images\n");
        return 1;
    }
    QTransform forward(1.0, 0.0, 2e-6, 0.0, 1.0, 1e-6, 35.25, -20.5, 1.0);
    forward.rotate(1.5);
    const QTransform inverse = forward.inverted();
    const CudaMatrix m = {{{inverse.m11(), inverse.m21(), inverse.m31()},
                           {inverse.m12(), inverse.m22(), inverse.m32()},
                           {inverse.m13(), inverse.m23(), inverse.m33()}}};

    std::printf("warp %d x %d, median of %d   %-20s %-20s\n", width, height, runs, "1 thread",
                (std::to_string(cores) + " threads").c_str());
    auto rowPath = [&] {
        hostrows::setRowPathsEnabled(true);
        transformCuda(dst, src, m, 0, 0);
    };
    auto perPixel = [&] {
        hostrows::setRowPathsEnabled(false);
        transformCuda(dst, src, m, 0, 0);
        hostrows::setRowPathsEnabled(true);
    };
    // Only the host has a row form to switch off.
    const bool hasPerPixelSwitch = testsupport::hostControlsAvailable();
    std::vector<std::pair<const char *, std::function<void()>>> forms;
    forms.emplace_back(hasPerPixelSwitch ? "transformCuda, row path" : "transformCuda", rowPath);
    if (hasPerPixelSwitch) {
        forms.emplace_back("transformCuda, per pixel", perPixel);
    }
#ifdef TAVO_BENCH_OPENCV
    const cv::Mat input(height, width, CV_8UC4, bytes.data());
    cv::Mat output(height, width, CV_8UC4);
    const cv::Matx33d matrix(m.m[0][0], m.m[0][1], m.m[0][2], m.m[1][0], m.m[1][1], m.m[1][2], m.m[2][0],
                             m.m[2][1], m.m[2][2]);
    forms.emplace_back("cv::warpPerspective", [&] {
        cv::warpPerspective(input, output, matrix, output.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                            cv::BORDER_CONSTANT);
    });
#endif
    std::vector<Case> cases;
    for (const auto &form : forms) {
        for (int threads : {1, cores}) {
#ifdef TAVO_BENCH_OPENCV
            // OpenCV keeps its own pool: its size follows the case.
            auto work = [&form, threads] {
                cv::setNumThreads(threads);
                form.second();
            };
#else
            auto work = form.second;
#endif
            cases.push_back({form.first, work, threads, {}});
        }
    }
    timeInTurns(cases, runs);
    for (std::size_t i = 0; i + 1 < cases.size(); i += 2) {
        report(cases[i].name, pixels, median(cases[i].times), median(cases[i + 1].times));
    }

    freeDeviceImage(dst);
    freeDeviceImage(src);
    return 0;
}
