// gradientBlend end to end on two 4000 x 3000 views with a 40 % overlap,
// once as a pure translation and once with a slight rotation on top.
#include "benchutil.h"

#include <tavostitchingblender.h>

#include <QCoreApplication>

#include <omp.h>

#include <cstdio>

// Times gradientBlend on one pair of views, for each transform first on one thread and then on the
// full team, and prints the median time with the size of the resulting canvas. The views are built
// once and shared by all the measurements, so only the transform and the thread count differ
// between rows.
int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const Bench::Views views = Bench::translatedViews(4000, 3000, 0.4);
    QTransform rotated = views.sourceToReference;
    // QTransform applies a new rotation before the existing mapping, so the source turns about its
    // own origin and is then shifted.
    rotated.rotate(1.0);

    struct Case {
        const char *name;
        QTransform transform;
    };
    const Case cases[] = {{"translation", views.sourceToReference}, {"translation + 1 degree", rotated}};
    const int runs = 7;
    // Read before the loop, because omp_set_num_threads(1) would make it return 1.
    const int allCores = omp_get_max_threads();
    std::printf("gradientBlend, %d x %d views, 40 %% overlap, median of %d runs\n", views.source.width(),
                views.source.height(), runs);
    for (const Case &c : cases) {
        for (int threads : {1, allCores}) {
            omp_set_num_threads(threads);
            QImage result;
            const double ms = Bench::medianMilliseconds(runs, [&] {
                result = TavoStitchingBlender::gradientBlend(views.source, views.reference, c.transform, nullptr,
                                                             0.5f);
            });
            std::printf("  %-24s %2d threads: %8.1f ms   canvas %d x %d\n", c.name, threads, ms, result.width(),
                        result.height());
        }
    }
    std::printf("  process peak resident %.0f MiB\n", Bench::peakResidentMiB());
    return 0;
}
