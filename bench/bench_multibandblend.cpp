// multiBandBlend end to end on two 4000 x 3000 views with a 40 % overlap.
#include "benchutil.h"

#include <hostcudacontrol.h>
#include <tavostitchingblender.h>

#include <QCoreApplication>

#include <omp.h>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const Bench::Views views = Bench::translatedViews(4000, 3000, 0.4);
    const int runs = 7;
    std::printf("multiBandBlend, %d x %d views, 40 %% overlap, median of %d runs\n", views.source.width(),
                views.source.height(), runs);
    for (int threads : {1, omp_get_max_threads()}) {
        omp_set_num_threads(threads);
        hostcuda::resetPeakBytes();
        QImage result;
        const double ms = Bench::medianMilliseconds(runs, [&] {
            result = TavoStitchingBlender::multiBandBlend(views.source, views.reference, views.sourceToReference,
                                                          nullptr, 0.5f);
        });
        std::printf("  %2d threads: %8.1f ms   canvas %d x %d   device peak %.0f MiB\n", threads, ms, result.width(),
                    result.height(), hostcuda::allocationStats().peakBytes / 1048576.0);
    }
    std::printf("  process peak resident %.0f MiB\n", Bench::peakResidentMiB());
    return 0;
}
