// Throughput of the projection warp and the blending kernels on one
// 4000 x 3000 working image, on one thread and on every core, beside a plain
// copy of the same bytes.
//
//   bench_kernels [runs [threads]]
//
// threads: the team of the second column, every core by default.
// Megapixels per second count the pixels of the 4000 x 3000 working image
// (the finer image of a reduce or expand). Each figure is the median of the
// runs after one warm-up; the clock stops after waiting for the device.
#include "benchutil.h"

#include <tavostitchingblend.h>
#include <testcontrols.h>

#include <omp.h>

#include <QRandomGenerator>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>


namespace {

// Fills a set of device images from fixed seeds, then times a table of kernels that work on them
// and prints a row of figures for each timing. The table holds closures over the shared images;
// report runs a closure at two team sizes, and medianSeconds does the timing. Kernels with a row
// form are reported twice, with the row paths on and then off, where the host controls are
// available. Some closures overwrite images that later ones read, so the table's order decides
// what data a kernel sees.
constexpr int width = 4000;
constexpr int height = 3000;
constexpr double megapixels = double(width) * height / 1e6;

// Needs runs of at least 1, which main ensures: with none, the last line would index an empty
// vector. For an even count it returns the upper of the two middle times, for example the third
// smallest of four.
double medianSeconds(int runs, const std::function<void()> &work)
{
    work();
    // Without this wait, work still pending from the warm-up could be counted in the first timed
    // run.
    waitForDevice();
    std::vector<double> seconds;
    for (int r = 0; r < runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        work();
        waitForDevice();
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(seconds.begin(), seconds.begin() + seconds.size() / 2, seconds.end());
    return seconds[seconds.size() / 2];
}

// Fills an image with random samples from low to high, both included, and copies it to the device.
// The seed makes the data the same in each run of the program. The sample type follows the image's
// data pointer, so one template serves 8-bit and 16-bit images. Returns false when the host buffer
// cannot be allocated or the copy fails.
template <typename Record>
bool upload(Record image, quint32 seed, int low, int high, bool opaque)
{
    using Sample = std::remove_pointer_t<decltype(image.data)>;
    const std::size_t count = std::size_t(image.width) * std::size_t(image.height) * 4;
    std::unique_ptr<Sample[]> samples(new (std::nothrow) Sample[count]);
    if (!samples) {
        return false;
    }
    QRandomGenerator generator(seed);
    for (std::size_t i = 0; i < count; ++i) {
        // The upper limit of bounded is exclusive, hence high + 1. With opaque set, samples 3, 7,
        // 11 and so on, the fourth of each pixel, become 255.
        samples[i] = Sample(opaque && i % 4 == 3 ? 255 : generator.bounded(low, high + 1));
    }
    return copyToDevice(image, samples.get());
}

struct Kernel {
    const char *name;
    // True where the kernel also has a row form that can be switched off, which earns it two rows
    // in the output.
    bool hasRowPath;
    std::function<void()> run;
};

} // namespace

int main(int argc, char **argv)
{
    // atoi gives 0 for text that is not a number, and max lifts that to one run.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int teamSize = argc > 2 ? std::max(1, std::atoi(argv[2])) : omp_get_num_procs();

    DeviceImage photo = allocDeviceImage(width, height);
    DeviceImage16 first = allocDeviceImage16(width, height);
    DeviceImage16 second = allocDeviceImage16(width, height);
    DeviceImage16 result = allocDeviceImage16(width, height);
    DeviceImage16 half = allocDeviceImage16(width / 2, height / 2);
    // Four 16-bit samples make 8 bytes a pixel, so 4000 x 3000 pixels take 96,000,000 bytes.
    const std::size_t workingBytes = std::size_t(width) * height * 8;
    std::unique_ptr<unsigned char[]> copyFrom(new (std::nothrow) unsigned char[workingBytes]);
    std::unique_ptr<unsigned char[]> copyTo(new (std::nothrow) unsigned char[workingBytes]);
    // The order matters: && stops at the first failure, so no upload starts unless all the
    // allocations above succeeded.
    const bool ready = photo.data && first.data && second.data && result.data && half.data && copyFrom && copyTo
        && upload(photo, 1, 0, 255, true) && upload(first, 2, 0, 255, false) && upload(second, 3, -255, 255, false)
        && upload(half, 4, -255, 255, false);
    if (!ready) {
        std::fprintf(stderr, "bench_kernels: not enough memory for a %d x %d working image\n", width, height);
        freeDeviceImage(photo);
        freeDeviceImage(first);
        freeDeviceImage(second);
        freeDeviceImage(result);
        freeDeviceImage(half);
        return 1;
    }
    // Writing both buffers brings their pages into memory before the copy is timed.
    std::memset(copyFrom.get(), 1, workingBytes);
    std::memset(copyTo.get(), 2, workingBytes);

    // The projection warp of the photo onto the cylinder of a camera that
    // sees it at a focal of 4500 px: every canvas pixel within the photo.
    constexpr double focal = 4500;
    // Each table holds two halves: sines then cosines of the column angles, and row heights then
    // ones. Column 0 has the angle -1999.5 / 4500, about -0.444 rad, so its sine is at index 0 and
    // its cosine at index 4000.
    std::vector<double> columnValues(2 * width);
    std::vector<double> rowValues(2 * height);
    for (int x = 0; x < width; ++x) {
        const double theta = (x - (width - 1) / 2.0) / focal;
        columnValues[std::size_t(x)] = std::sin(theta);
        columnValues[std::size_t(width + x)] = std::cos(theta);
    }
    for (int y = 0; y < height; ++y) {
        rowValues[std::size_t(y)] = (y - (height - 1) / 2.0) / focal;
        rowValues[std::size_t(height + y)] = 1;
    }
    DeviceTable columns = allocDeviceTable(2 * width);
    DeviceTable rows = allocDeviceTable(2 * height);
    DeviceImage projected = allocDeviceImage(width, height);
    if (!copyToDevice(columns, columnValues.data()) || !copyToDevice(rows, rowValues.data()) || !projected.data) {
        std::fprintf(stderr, "bench_kernels: not enough memory for the projection warp\n");
        return 1;
    }
    CudaCamera camera = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, focal, (width - 1) / 2.0, (height - 1) / 2.0, 0};
    CudaCamera distorted = camera;
    // The cameras differ in k1 alone, so the two project rows show what a nonzero k1 costs.
    distorted.k1 = -0.06;

    // The closures capture by reference and run in this order. extractSubImage and embedSubImage
    // replace the random data in first with the photo, and gaussianAndReduce then replaces half,
    // so the kernels after them read those results and not the uploads.
    const Kernel kernels[] = {
        {"project", true, [&] { projectCuda(projected, photo, columns, rows, camera); }},
        {"project, k1 -0.06", true, [&] { projectCuda(projected, photo, columns, rows, distorted); }},
        {"extractSubImage", true, [&] { extractSubImageCuda(first, photo, 0, 0); }},
        {"embedSubImage", false, [&] { embedSubImageCuda(first, photo, 0, 0, 0); }},
        {"gaussianAndReduce", true, [&] { gaussianAndReduceCuda(half, first); }},
        {"expand", true, [&] { expandCuda(result, half); }},
        {"substract", false, [&] { substractCuda(result, first, second); }},
        {"add", false, [&] { addCuda(result, first, second); }},
        {"subtractExpanded", true, [&] { subtractExpandedCuda(result, first, half); }},
        {"addExpanded", true, [&] { addExpandedCuda(result, first, half); }},
        {"blendByMask", true, [&] { blendByMaskCuda(result, second, first, first); }},
        {"laplacianBlendGradient", false, [&] { laplacianBlendCudaGradient(result, first, second); }},
    };

    std::printf("working image %d x %d (%.0f MP, %.0f MB of 16-bit samples), median of %d runs, %d cores\n\n",
                width, height, megapixels, double(workingBytes) / 1e6, runs, omp_get_num_procs());
    const std::string team = std::to_string(teamSize);
    std::printf("%-34s %12s %12s %10s %10s\n", "", "1 thread", (team + " threads").c_str(), "ms (1)",
                ("ms (" + team + ")").c_str());

    // Times the work on one thread, then on the full team, and leaves the team size set. A median
    // of 0.006 s prints as 12 / 0.006 = 2000 MP/s and 6.0 ms.
    auto report = [&](const char *label, const std::function<void()> &work) {
        omp_set_num_threads(1);
        const double single = medianSeconds(runs, work);
        omp_set_num_threads(teamSize);
        const double all = medianSeconds(runs, work);
        std::printf("%-34s %7.0f MP/s %7.0f MP/s %10.1f %10.1f\n", label, megapixels / single, megapixels / all,
                    single * 1e3, all * 1e3);
        // Shows a finished row at once even when the output goes to a pipe or file.
        std::fflush(stdout);
    };

    report("memcpy of the working image", [&] { Bench::parallelCopy(copyTo.get(), copyFrom.get(), workingBytes); });
    for (const Kernel &kernel : kernels) {
        const std::string label = kernel.name;
        // Only the host has row forms to switch off.
        if (kernel.hasRowPath && testsupport::hostControlsAvailable()) {
            hostrows::setRowPathsEnabled(true);
            report((label + " (row path)").c_str(), kernel.run);
            hostrows::setRowPathsEnabled(false);
            report((label + " (per-pixel kernel)").c_str(), kernel.run);
            // The switch outlasts this kernel, so it is turned back on for those that follow.
            hostrows::setRowPathsEnabled(true);
        } else {
            report(label.c_str(), kernel.run);
        }
    }

    freeDeviceImage(photo);
    freeDeviceImage(first);
    freeDeviceImage(second);
    freeDeviceImage(result);
    freeDeviceImage(half);
    freeDeviceImage(projected);
    freeDeviceTable(columns);
    freeDeviceTable(rows);
    return 0;
}
