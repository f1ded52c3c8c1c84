// A panorama of five 4000 x 3000 views in a row, made from the life photo
// (scaled up 5 times) by known homographies: ours (the planner, the gains
// and the multi-band assembly along graph-cut seams, as the Stitcher finds
// its seams by a graph cut too) against OpenCV's cv::Stitcher in
// PANORAMA mode with a plane warper, in one process, with each side's
// error against the known homographies (the largest corner distance of
// every pair of neighbours) and the peak memory of one run of each, measured
// alone in a process of its own.
//
//   bench_panorama [runs]          timings (median of runs, default 3), errors, memory
//   bench_panorama --memory ours|stitcher
//                                  peak memory of one run (MiB above the views)
#include "benchopencv.h"
#include "benchpanoramaviews.h"
#include "benchutil.h"

#include <tavostitchingpanorama.h>
#include <tavostitchingpanoramaplanner.h>

#include <QCoreApplication>
#include <QProcess>
#include <QThread>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/stitching.hpp>

#include <array>
#include <cmath>

namespace {

using Bench::Inputs;
using Bench::makeInputs;
using Bench::viewCount;
using Bench::viewSize;
using Bench::wrap;

// The largest distance between where a and b send the corners of a view.
double cornerError(const cv::Matx33d &a, const cv::Matx33d &b)
{
    double largest = 0;
    for (const cv::Vec3d corner : {cv::Vec3d(0, 0, 1), cv::Vec3d(viewSize.width() - 1, 0, 1),
                                   cv::Vec3d(viewSize.width() - 1, viewSize.height() - 1, 1),
                                   cv::Vec3d(0, viewSize.height() - 1, 1)}) {
        const cv::Vec3d p = a * corner;
        const cv::Vec3d q = b * corner;
        largest = std::max(largest, std::hypot(p[0] / p[2] - q[0] / q[2], p[1] / p[2] - q[1] / q[2]));
    }
    return largest;
}

// The worst neighbour pair: found[k] maps view k into one common frame.
double worstNeighbourError(const Inputs &in, const std::vector<cv::Matx33d> &found)
{
    double worst = 0;
    for (int k = 0; k + 1 < viewCount; ++k) {
        const cv::Matx33d truth = in.toPhoto[k + 1].inv() * in.toPhoto[k];
        worst = std::max(worst, cornerError(found[k + 1].inv() * found[k], truth));
    }
    return worst;
}

struct OursResult {
    QImage picture;
    std::vector<cv::Matx33d> toFrame;
    double registrationMs = 0;
};

OursResult ours(const Inputs &in)
{
    OursResult result;
    QStringList names;
    for (int k = 0; k < viewCount; ++k) {
        names << QStringLiteral("view%1").arg(k);
    }
    TavoStitchingPanoramaPlan found;
    result.registrationMs = Bench::milliseconds([&] { found = TavoStitchingPanoramaPlanner::plan(in.views, names); });
    if (!found.valid || found.placed.size() != viewCount) {
        std::printf("ours: %s\n", qPrintable(found.reason));
        return result;
    }
    QList<QImage> photos;
    QList<QTransform> toFrame;
    for (int k = 0; k < viewCount; ++k) {
        const std::array<double, 9> &h = found.homographies[k];
        result.toFrame.push_back(cv::Matx33d(h.data()));
    }
    for (int k : std::as_const(found.placed)) {
        const std::array<double, 9> &h = found.homographies[k];
        photos.append(in.views[k]);
        toFrame.append(QTransform(h[0], h[3], h[6], h[1], h[4], h[7], h[2], h[5], h[8]));
    }
    // The tool's gains: the one figure it reports and the channels' it applies.
    const QList<double> gains = TavoStitchingPanorama::exposureGains(photos, toFrame);
    const QList<TavoStitchingPanorama::ChannelGains> channelGains =
        TavoStitchingPanorama::exposureChannelGains(photos, toFrame);
    Q_UNUSED(gains);
    Q_UNUSED(channelGains);
    TavoStitchingPanorama::Options options;
    options.seam = TavoStitchingPanorama::GraphCut;
    result.picture = TavoStitchingPanorama::assemble(photos, toFrame, options).picture;
    return result;
}

struct StitcherResult {
    int status = -1;
    cv::Size size;
    std::vector<cv::Matx33d> toFrame;
};

StitcherResult stitcher(const Inputs &in)
{
    std::vector<cv::Mat> images;
    for (const QImage &view : in.views) {
        cv::Mat bgr;
        cv::cvtColor(wrap(view), bgr, cv::COLOR_BGRA2BGR);
        images.push_back(bgr);
    }
    cv::Ptr<cv::Stitcher> s = cv::Stitcher::create(cv::Stitcher::PANORAMA);
    s->setWarper(cv::makePtr<cv::PlaneWarper>());
    cv::Mat pano;
    StitcherResult result;
    result.status = int(s->stitch(images, pano));
    result.size = pano.size();
    if (result.status != int(cv::Stitcher::OK) || int(s->component().size()) != viewCount) {
        return result;
    }
    // The plane warper sends view k's pixel p along the ray R_k K_k^-1 p:
    // view i to view j is K_j R_j^-1 R_i K_i^-1, the common frame R K^-1.
    // Its cameras stay at the scale of the copies it registered on.
    const double workScale = std::min(1.0, std::sqrt(s->registrationResol() * 1e6 / (double(viewSize.width()) * viewSize.height())));
    const cv::Matx33d toWork(workScale, 0, 0, 0, workScale, 0, 0, 0, 1);
    for (const cv::detail::CameraParams &camera : s->cameras()) {
        cv::Mat k, r;
        camera.K().convertTo(k, CV_64F);
        camera.R.convertTo(r, CV_64F);
        result.toFrame.push_back(cv::Matx33d(cv::Mat(r * k.inv())) * toWork);
    }
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments().mid(1);
    const Inputs in = makeInputs();

    if (arguments.value(0) == QLatin1String("--memory")) {
        const bool isOurs = arguments.value(1) == QLatin1String("ours");
        if (!isOurs && arguments.value(1) != QLatin1String("stitcher")) {
            return 2;
        }
        // The high-water mark drops to the current use, so that what it
        // climbs to is the run's own peak.
        std::FILE *clear = std::fopen("/proc/self/clear_refs", "w");
        if (!clear || std::fputs("5", clear) < 0 || std::fclose(clear) != 0) {
            return 1;
        }
        const double before = Bench::statusMiB("VmRSS");
        if (isOurs) {
            ours(in);
        } else {
            stitcher(in);
        }
        std::printf("%.0f\n", Bench::statusMiB("VmHWM") - before);
        return 0;
    }

    const int actualRuns = arguments.isEmpty() ? 3 : std::max(1, arguments.value(0).toInt());
    std::printf("%d views of %d x %d in a row, known homographies, %d cores; median of %d runs, sides alternating\n",
                viewCount, viewSize.width(), viewSize.height(), QThread::idealThreadCount(), actualRuns);
    OursResult a;
    StitcherResult b;
    std::vector<double> ourTimes, theirTimes, registrationTimes;
    for (int i = 0; i < actualRuns; ++i) {
        ourTimes.push_back(Bench::milliseconds([&] { a = ours(in); }));
        registrationTimes.push_back(a.registrationMs);
        theirTimes.push_back(Bench::milliseconds([&] { b = stitcher(in); }));
    }
    const double ourMs = Bench::median(ourTimes);
    const double theirMs = Bench::median(theirTimes);
    std::printf("%-10s %10s %14s %14s %22s\n", "", "wall ms", "register ms", "canvas", "worst neighbour px");
    std::printf("%-10s %10.0f %14.0f %7d x %-5d %22.4f\n", "ours", ourMs, Bench::median(registrationTimes),
                a.picture.width(), a.picture.height(),
                a.toFrame.size() == viewCount ? worstNeighbourError(in, a.toFrame) : HUGE_VAL);
    std::printf("%-10s %10.0f %14s %7d x %-5d %22.4f%s\n", "stitcher", theirMs, "-", b.size.width, b.size.height,
                b.toFrame.size() == viewCount ? worstNeighbourError(in, b.toFrame) : HUGE_VAL,
                b.status == 0 ? "" : qPrintable(QStringLiteral("  (status %1)").arg(b.status)));
    std::printf("ours / stitcher wall time: %.2f\n", ourMs / theirMs);

    std::printf("\npeak memory of one run, alone in a process (MiB above the views)\n");
    for (const char *side : {"ours", "stitcher"}) {
        QProcess child;
        child.start(application.applicationFilePath(), {QStringLiteral("--memory"), QString::fromLatin1(side)});
        child.waitForFinished(-1);
        std::printf("%-10s %s\n", side, child.readAllStandardOutput().trimmed().constData());
    }
    const double canvasMiB = double(a.picture.width()) * a.picture.height() * 4 / (1 << 20);
    std::printf("our canvas as 8-bit RGBA: %.0f MiB; the views: %.0f MiB\n", canvasMiB,
                viewCount * double(viewSize.width()) * viewSize.height() * 4 / (1 << 20));
    return 0;
}
