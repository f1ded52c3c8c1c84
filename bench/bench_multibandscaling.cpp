// multiBandBlend as the photos grow, against the memory-traffic floor, and
// with half the cores busy.
//
//   bench_multibandscaling [largest-megapixels [runs]]
//
// Sizes: two 4:3 views of the seeding photo, 40 % overlap, of 1, 12, 48 and
// 192 megapixels each, up to largest-megapixels (192 by default); a size
// whose estimated peak exceeds the memory available now is skipped. For each
// size it prints the median time on every core, the time per photo pixel
// against the smallest size, and the memory-traffic floor: the bytes that
// the pipeline's steps must read and write at the least, over the copy
// bandwidth measured at the start of the same run. Then, at 12 megapixels,
// one thread against every core, and every core on a quiet machine against
// every core while half of them run a spinning load that the benchmark
// starts itself.
#include "benchutil.h"

#include <tavostitchingblender.h>
#include <testcontrols.h>

#include <QCoreApplication>
#include <QRect>
#include <QSize>

#include <omp.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace {

constexpr double overlapFraction = 0.4;
constexpr int pyramidDepth = 8;
constexpr int workingMargin = 128;

QSize photoSize(double megapixels)
{
    const int width = int(std::lround(std::sqrt(megapixels * 1e6 * 4.0 / 3.0)));
    return QSize(width, int(std::lround(width * 0.75)));
}

// Bytes per second of a parallel copy of 1 GiB (read and write counted),
// the best of five after a warm-up: the bandwidth that the floor assumes.
double copyBandwidth()
{
    const std::size_t bytes = std::size_t(1) << 30;
    std::unique_ptr<unsigned char[]> from(new (std::nothrow) unsigned char[bytes]);
    std::unique_ptr<unsigned char[]> to(new (std::nothrow) unsigned char[bytes]);
    if (!from || !to) {
        return 0;
    }
    // Touched by the team first, as the copy will use it.
    Bench::parallelCopy(from.get(), to.get(), bytes);
    Bench::parallelCopy(to.get(), from.get(), bytes);
    double best = 1e30;
    for (int i = 0; i < 5; ++i) {
        best = std::min(best, Bench::milliseconds([&] { Bench::parallelCopy(to.get(), from.get(), bytes); }));
    }
    return 2.0 * double(bytes) / (best / 1e3);
}

// The least that the multi-band pipeline must read and write, in bytes, for
// a source and reference of size photo translated into a canvas: every step
// reads each input sample and writes each output sample once (8-bit pixels 4
// bytes, working pixels 8).
double trafficFloorBytes(QSize photo, QSize canvas, QSize warped, QRect overlap)
{
    const double s = double(photo.width()) * photo.height();
    const double w = double(warped.width()) * warped.height();
    const double o = double(overlap.width()) * overlap.height();
    const double c = double(canvas.width()) * canvas.height();
    // Pixels of the pyramid levels of the working region.
    std::vector<double> level;
    int lw = overlap.width() + 2 * workingMargin;
    int lh = overlap.height() + 2 * workingMargin;
    for (int k = 0; k <= pyramidDepth; ++k) {
        level.push_back(double(lw) * lh);
        lw /= 2;
        lh /= 2;
    }
    const double a = level[0];
    double bytes = 0;
    bytes += 8 * s + 4 * s + 4 * w;   // upload and warp the source
    bytes += 8 * s;                   // upload the reference
    bytes += 2 * (4 * a + 8 * a);     // both working images cut out
    bytes += 16 * a;                  // uncovered positions filled
    for (int k = 0; k < pyramidDepth; ++k) {
        // Two builds: reduce, expand, subtract.
        bytes += 2 * ((8 * level[k] + 8 * level[k + 1]) + (8 * level[k + 1] + 8 * level[k]) + 24 * level[k]);
        // One collapse: expand, add.
        bytes += (8 * level[k + 1] + 8 * level[k]) + 24 * level[k];
    }
    for (double pixels : level) {
        bytes += 24 * pixels; // the merge
    }
    bytes += 8 * o + 8 * o;     // the blend written back into the warp
    bytes += 4 * c + 4 * s + 4 * w; // the canvas painted
    return bytes;
}

// A busy core's worth of work for each of count threads, until stopped.
class SpinningLoad
{
public:
    explicit SpinningLoad(int count)
    {
        for (int i = 0; i < count; ++i) {
            m_threads.emplace_back([this] {
                volatile double x = 1.0;
                while (!m_stop.load(std::memory_order_relaxed)) {
                    x = x * 1.0000001 + 1e-9;
                }
            });
        }
    }
    ~SpinningLoad()
    {
        m_stop = true;
        for (std::thread &thread : m_threads) {
            thread.join();
        }
    }

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

struct Measured {
    double milliseconds = 0;
    QSize canvas;
};

Measured timeBlend(const Bench::Views &views, int runs)
{
    Measured measured;
    measured.milliseconds = Bench::medianMilliseconds(runs, [&] {
        const QImage result = TavoStitchingBlender::multiBandBlend(views.source, views.reference,
                                                                   views.sourceToReference, nullptr, 0.5f);
        measured.canvas = result.size();
    });
    return measured;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const double largest = argc > 1 ? std::atof(argv[1]) : 192;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const int cores = omp_get_num_procs();
    omp_set_num_threads(cores);

    const double bandwidth = copyBandwidth();
    std::printf("multiBandBlend scaling, two 4:3 views, %.0f %% overlap, %d cores, median of up to %d runs\n",
                overlapFraction * 100, cores, runs);
    // Waiting team threads that spin hold cores that a descheduled thread of
    // the same team needs: on a loaded machine the policy decides the time.
    const char *waitPolicy = std::getenv("OMP_WAIT_POLICY");
    std::printf("OMP_WAIT_POLICY=%s; copy bandwidth (1 GiB, read + write): %.1f GB/s\n\n",
                waitPolicy ? waitPolicy : "(unset)", bandwidth / 1e9);
    std::printf("%8s %13s %13s %10s %9s %9s %10s %9s %11s\n", "MP", "photo", "canvas", "ms", "ns/px", "vs 1 MP",
                "floor ms", "/ floor", "device MiB");

    double smallestCost = 0;
    double previousPeakKiB = 0;
    double previousMegapixels = 0;
    for (double megapixels : {1.0, 12.0, 48.0, 192.0}) {
        if (megapixels > largest) {
            break;
        }
        // The memory that a size takes grows with its pixels: estimated from
        // the previous size, with room to spare.
        const double availableKiB = double(Bench::procFieldKiB("/proc/meminfo", "MemAvailable:"));
        const double neededKiB = previousMegapixels > 0 ? previousPeakKiB * megapixels / previousMegapixels * 1.2 : 0;
        const long residentKiB = Bench::resetPeakResidentKiB();
        if (neededKiB > availableKiB) {
            std::printf("%8.0f skipped: needs about %.1f GiB, %.1f GiB available\n", megapixels,
                        neededKiB / 1048576.0, availableKiB / 1048576.0);
            continue;
        }
        const QSize photo = photoSize(megapixels);
        const Bench::Views views = Bench::translatedViews(photo.width(), photo.height(), overlapFraction);
        hostcuda::resetPeakBytes();
        // Fewer runs where one takes seconds.
        const Measured measured = timeBlend(views, megapixels >= 48 ? std::min(runs, 3) : runs);
        const double pixels = double(photo.width()) * photo.height();
        const double cost = measured.milliseconds * 1e6 / pixels;
        if (smallestCost == 0) {
            smallestCost = cost;
        }
        QPoint topLeft;
        const DeviceImage warped =
            TavoStitchingBlender::transformImage(views.source, views.sourceToReference, nullptr, topLeft);
        const QSize warpedSize(warped.width, warped.height);
        freeDeviceImage(warped);
        const QRect overlap = QRect(topLeft, warpedSize) & views.reference.rect();
        const double floorMs = trafficFloorBytes(photo, measured.canvas, warpedSize, overlap) / bandwidth * 1e3;
        std::printf("%8.0f %6d x %-5d %6d x %-5d %10.1f %9.2f %9.2f %10.1f %9.2f %11.0f\n", megapixels,
                    photo.width(), photo.height(), measured.canvas.width(), measured.canvas.height(),
                    measured.milliseconds, cost, cost / smallestCost, floorMs, measured.milliseconds / floorMs,
                    hostcuda::allocationStats().peakBytes / 1048576.0);
        std::fflush(stdout);
        previousPeakKiB = double(Bench::procFieldKiB("/proc/self/status", "VmHWM:") - residentKiB);
        previousMegapixels = megapixels;
    }

    const QSize photo = photoSize(12);
    const Bench::Views views = Bench::translatedViews(photo.width(), photo.height(), overlapFraction);
    omp_set_num_threads(1);
    const double single = timeBlend(views, runs).milliseconds;
    omp_set_num_threads(cores);
    const double quiet = timeBlend(views, runs).milliseconds;
    const int spinning = cores / 2;
    double busy = 0;
    {
        const SpinningLoad load(spinning);
        busy = timeBlend(views, runs).milliseconds;
    }
    std::printf("\n12 MP: 1 thread %.1f ms, %d threads %.1f ms: %.2f x faster on every core\n", single, cores, quiet,
                single / quiet);
    std::printf("12 MP, %d threads: quiet %.1f ms, with %d cores spinning %.1f ms: busy / quiet %.2f\n", cores, quiet,
                spinning, busy, busy / quiet);
    return 0;
}
