// The whole run as a person sees it, from photo files to the written picture:
// the tavostitch tool against opencv_stitchpair (OpenCV's warp, gains,
// 8-band blender and imwrite) on the same two 4000 x 3000 JPEGs and the same
// homography, as separate processes on every core, alternating.
//
//   bench_endtoend [RUNS] [DIRECTORY]
//
// The views are made once into DIRECTORY (by default endtoend/ beside this
// program) from the photo "life", scaled up: the reference is a crop, the
// source the photo seen through a known homography (a translation by 55 % of
// the width, a 1.5 degree rotation, a small perspective term), darkened to
// 0.8 so that the gains have work. Prints the medians of RUNS runs (5) after
// a warm-up of each side, the ratio ours / OpenCV, and for the gain case the
// medians of the gain step alone (the tool's report, OpenCV's own clock).
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

const int viewWidth = 4000;
const int viewHeight = 3000;

bool makeViews(const QDir &dir)
{
    const cv::Mat photo = cv::imread(TAVO_SAMPLE_DATA_DIR "/photos/life_by_Aitzol_Berasategi.jpg", cv::IMREAD_COLOR);
    if (photo.empty()) {
        return false;
    }
    // Wide enough for the reference and the source beside it, with room for
    // the rotation.
    const int originX = viewWidth / 40;
    const double scale = std::max((originX + 1.65 * viewWidth) / photo.cols, 1.15 * viewHeight / photo.rows);
    cv::Mat scaled;
    cv::resize(photo, scaled, cv::Size(), scale, scale, cv::INTER_CUBIC);
    const int originY = (scaled.rows - viewHeight) / 2;
    const double angle = 1.5 * M_PI / 180.0;
    const cv::Matx33d homography(std::cos(angle), -std::sin(angle), 0.55 * viewWidth, std::sin(angle),
                                 std::cos(angle), 0.02 * viewHeight, 2e-6, 1e-6, 1.0);
    const cv::Matx33d sourceToPhoto = cv::Matx33d(1, 0, originX, 0, 1, originY, 0, 0, 1) * homography;
    cv::Mat source;
    cv::warpPerspective(scaled, source, sourceToPhoto, cv::Size(viewWidth, viewHeight),
                        cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
    source.convertTo(source, -1, 0.8);
    const std::vector<int> quality{cv::IMWRITE_JPEG_QUALITY, 95};
    QFile text(dir.filePath("H.txt"));
    if (!cv::imwrite(dir.filePath("B.jpg").toStdString(), scaled(cv::Rect(originX, originY, viewWidth, viewHeight)),
                     quality)
        || !cv::imwrite(dir.filePath("A.jpg").toStdString(), source, quality) || !text.open(QIODevice::WriteOnly)) {
        return false;
    }
    QByteArray rows;
    for (int r = 0; r < 3; ++r) {
        rows += QByteArray::number(homography(r, 0), 'g', 17) + ' ' + QByteArray::number(homography(r, 1), 'g', 17)
                + ' ' + QByteArray::number(homography(r, 2), 'g', 17) + '\n';
    }
    return text.write(rows) == rows.size() && text.flush();
}

struct Timing {
    double wallMs = -1.0; // negative when the run failed
    double gainMs = -1.0; // the gain step alone, when reported
};

Timing timedRun(const QString &program, const QStringList &arguments)
{
    QProcess process;
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    const bool finished = process.waitForFinished(-1);
    Timing timing;
    if (!finished || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program),
                     process.readAllStandardError().trimmed().constData());
        return timing;
    }
    timing.wallMs = timer.nsecsElapsed() / 1e6;
    const QRegularExpressionMatch gain =
        QRegularExpression("^gain: ([0-9.]+) ms", QRegularExpression::MultilineOption)
            .match(QString::fromLocal8Bit(process.readAllStandardOutput()));
    if (gain.hasMatch()) {
        timing.gainMs = gain.captured(1).toDouble();
    }
    return timing;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1.0 : values[values.size() / 2];
}

struct Case {
    const char *name;
    const char *output;
    bool gain;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, QString(argv[1]).toInt()) : 5;
    const QDir dir(argc > 2 ? QString(argv[2]) : QCoreApplication::applicationDirPath() + "/endtoend");
    if (!QDir().mkpath(dir.path())) {
        std::fprintf(stderr, "bench_endtoend: cannot make %s\n", qPrintable(dir.path()));
        return 1;
    }
    if (!QFileInfo::exists(dir.filePath("H.txt")) && !makeViews(dir)) {
        std::fprintf(stderr, "bench_endtoend: cannot make the views in %s\n", qPrintable(dir.path()));
        return 1;
    }
    const QString a = dir.filePath("A.jpg");
    const QString b = dir.filePath("B.jpg");
    const QString h = dir.filePath("H.txt");
    const QString report = dir.filePath("report.json");

    std::printf("%d x %d JPEG pair in %s, medians of %d runs, every core\n", viewWidth, viewHeight,
                qPrintable(dir.path()), runs);
    std::printf("%-16s %10s %10s %8s\n", "output", "ours s", "OpenCV s", "ratio");
    for (const Case &run : {Case{"PNG", "out.png", false}, Case{"JPEG", "out.jpg", false},
                            Case{"JPEG with gain", "out.jpg", true}}) {
        // The whole canvas, as OpenCV writes it; the gains only where both measure them.
        QStringList ours{a, b, "--homography-file", h, "-q", "--report", report, "-o", dir.filePath(run.output),
                         "--crop", "none", run.gain ? "--gain" : "--no-gain"};
        QStringList peer{a, b, h, dir.filePath(QString("opencv-") + run.output)};
        if (run.gain) {
            peer << "--gain";
        }
        std::vector<double> oursMs, peerMs, oursGainMs, peerGainMs;
        // The first round warms the page cache and the libraries.
        for (int i = 0; i <= runs; ++i) {
            const Timing mine = timedRun(TAVOSTITCH_PATH, ours);
            const Timing theirs = timedRun(OPENCV_STITCHPAIR_PATH, peer);
            if (mine.wallMs < 0 || theirs.wallMs < 0) {
                return 1;
            }
            if (i == 0) {
                continue;
            }
            oursMs.push_back(mine.wallMs);
            peerMs.push_back(theirs.wallMs);
            QFile file(report);
            if (run.gain && file.open(QIODevice::ReadOnly)) {
                const QJsonObject timings =
                    QJsonDocument::fromJson(file.readAll()).object().value("timings_ms").toObject();
                oursGainMs.push_back(timings.value("gain").toDouble());
            }
            peerGainMs.push_back(theirs.gainMs);
        }
        const double mine = median(oursMs);
        const double theirs = median(peerMs);
        std::printf("%-16s %10.2f %10.2f %8.2f\n", run.name, mine / 1000, theirs / 1000, mine / theirs);
        if (run.gain) {
            const double mineGain = median(oursGainMs);
            const double theirGain = median(peerGainMs);
            std::printf("%-16s %10.3f %10.3f %8.2f\n", "  gain step", mineGain / 1000, theirGain / 1000,
                        mineGain / theirGain);
        }
    }
    return 0;
}
