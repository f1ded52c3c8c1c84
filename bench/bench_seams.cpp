// Seam finding on the panorama benchmark's five 4000 x 3000 views, each
// warped onto the canvas by its known homography: the graph-cut and the
// distance labels against the multi-band assembly of the same views (the
// panorama's blend), then the whole assembly along graph-cut seams (warps,
// seams, joins), medians of runs; and the peak memory above the inputs of
// the seam finder and of each assembly.
//
//   bench_seams [runs]     timings (median of runs after a warm-up, default 3) and memory
#include "benchpanoramaviews.h"
#include "benchutil.h"

#include <tavostitchingblender.h>
#include <tavostitchingpanorama.h>
#include <tavostitchingseamfinder.h>

#include <QCoreApplication>
#include <QThread>

#include <cstdio>
#include <functional>
#include <vector>

namespace {

QTransform asTransform(const cv::Matx33d &h)
{
    return QTransform(h(0, 0), h(1, 0), h(2, 0), h(0, 1), h(1, 1), h(2, 1), h(0, 2), h(1, 2), h(2, 2));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const Bench::Inputs in = Bench::makeInputs();
    QList<QSize> sizes;
    QList<QTransform> toFrame;
    // The middle view's frame, as the planner would choose it.
    const cv::Matx33d fromPhoto = in.toPhoto[Bench::viewCount / 2].inv();
    for (int k = 0; k < Bench::viewCount; ++k) {
        sizes.append(in.views[k].size());
        toFrame.append(asTransform(fromPhoto * in.toPhoto[k]));
    }
    const TavoStitchingPanorama::Canvas canvas = TavoStitchingPanorama::canvas(sizes, toFrame);
    QList<TavoStitchingSeamFinder::Photo> placed;
    for (int k = 0; k < Bench::viewCount; ++k) {
        QPoint topLeft;
        const QTransform toCanvas = toFrame[k] * QTransform::fromTranslate(-canvas.x0, -canvas.y0);
        const DeviceImage warped = TavoStitchingBlender::transformImage(in.views[k], toCanvas, nullptr, topLeft);
        placed.append({TavoStitchingBlender::deviceImageToQImage(warped), topLeft});
        freeDeviceImage(warped);
    }
    const QSize canvasSize(int(canvas.width), int(canvas.height));
    std::printf("%d views of %d x %d on a canvas of %d x %d, %d threads, median of %d runs\n", Bench::viewCount,
                Bench::viewSize.width(), Bench::viewSize.height(), canvasSize.width(), canvasSize.height(),
                QThread::idealThreadCount(), runs);

    const long before = Bench::resetPeakResidentKiB();
    QImage labels = TavoStitchingSeamFinder::findSeams(placed, canvasSize);
    const double seamPeak = (Bench::procFieldKiB("/proc/self/status", "VmHWM:") - before) / 1024.0;
    if (labels.isNull()) {
        std::fprintf(stderr, "bench_seams: no labels\n");
        return 1;
    }
    QImage picture;
    const auto straight = [&] {
        picture = TavoStitchingPanorama::assemble(in.views, toFrame, TavoStitchingPanorama::MultiBand);
    };
    TavoStitchingPanorama::Options alongSeams;
    alongSeams.seam = TavoStitchingPanorama::GraphCut;
    const auto seams = [&] { picture = TavoStitchingPanorama::assemble(in.views, toFrame, alongSeams).picture; };
    // Alternating, after a warm-up of each, so that the ratios hold on a
    // machine whose load changes.
    std::vector<double> graphCuts, distances, blends, alongCuts;
    for (int run = 0; run <= runs; ++run) {
        const double graphCut = Bench::milliseconds([&] {
            labels = TavoStitchingSeamFinder::findSeams(placed, canvasSize, TavoStitchingSeamFinder::GraphCut);
        });
        const double distance = Bench::milliseconds([&] {
            labels = TavoStitchingSeamFinder::findSeams(placed, canvasSize, TavoStitchingSeamFinder::Distance);
        });
        labels = QImage();
        const double blend = Bench::milliseconds(straight);
        picture = QImage();
        const double alongCut = Bench::milliseconds(seams);
        picture = QImage();
        if (run > 0) {
            graphCuts.push_back(graphCut);
            distances.push_back(distance);
            blends.push_back(blend);
            alongCuts.push_back(alongCut);
        }
    }
    const double graphCut = Bench::median(graphCuts);
    const double distance = Bench::median(distances);
    const double blend = Bench::median(blends);
    const double alongCut = Bench::median(alongCuts);
    placed.clear();
    const auto peakOf = [&](const std::function<void()> &run) {
        const long start = Bench::resetPeakResidentKiB();
        run();
        return (Bench::procFieldKiB("/proc/self/status", "VmHWM:") - start) / 1024.0;
    };
    const double straightPeak = peakOf(straight);
    picture = QImage();
    const double seamsPeak = peakOf(seams);
    std::printf("%-32s %10s %14s\n", "", "ms", "/ assembly");
    std::printf("%-32s %10.1f %14.2f\n", "seams, graph cut", graphCut, graphCut / blend);
    std::printf("%-32s %10.1f %14.2f\n", "seams, distance labels", distance, distance / blend);
    std::printf("%-32s %10.1f %14.2f\n", "multi-band assembly", blend, 1.0);
    std::printf("%-32s %10.1f %14.2f\n", "assembly along graph-cut seams", alongCut, alongCut / blend);
    std::printf("peak memory above the inputs (MiB): seam finder %.0f, assembly %.0f, along seams %.0f; canvas %.0f\n",
                seamPeak, straightPeak, seamsPeak, canvas.width * canvas.height * 4 / 1048576.0);
    return picture.isNull() ? 1 : 0;
}
