// multiBandBlend end to end on two 4000 x 3000 views with a 40 % overlap.
#include "benchutil.h"

#include <tavostitchingblender.h>
#include <testcontrols.h>

#include <QCoreApplication>

#include <omp.h>

#include <cstdio>

// The host backend keeps an account of device memory; a GPU's is not read
// (the controls then report 0).
static void resetDevicePeak()
{
    hostcuda::resetPeakBytes();
}

static double devicePeakMiB()
{
    return hostcuda::allocationStats().peakBytes / 1048576.0;
}

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const int runs = 7;
    std::printf("multiBandBlend, 4000 x 3000 views, median of %d runs\n", runs);
    double time[2][2] = {};
    const double overlaps[2] = {0.2, 0.4};
    for (int o = 0; o < 2; ++o) {
        const Bench::Views views = Bench::translatedViews(4000, 3000, overlaps[o]);
        const int threadCounts[2] = {1, omp_get_num_procs()};
        for (int t = 0; t < 2; ++t) {
            omp_set_num_threads(threadCounts[t]);
            resetDevicePeak();
            QImage result;
            time[o][t] = Bench::medianMilliseconds(runs, [&] {
                result = TavoStitchingBlender::multiBandBlend(views.source, views.reference,
                                                              views.sourceToReference, nullptr, 0.5f);
            });
            std::printf("  overlap %2.0f %%, %2d threads: %8.1f ms   canvas %d x %d   device peak %.0f MiB\n",
                        overlaps[o] * 100, threadCounts[t], time[o][t], result.width(), result.height(),
                        devicePeakMiB());
        }
    }
    // The working region is the overlap and a fixed margin, so twice the
    // overlap should cost at most about twice the time.
    std::printf("  twice the overlap: %.2f x the time on 1 thread, %.2f x on all cores\n", time[1][0] / time[0][0],
                time[1][1] / time[0][1]);
    std::printf("  process peak resident %.0f MiB\n", Bench::peakResidentMiB());
    return 0;
}
