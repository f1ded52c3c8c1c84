// Wide panoramas as a person makes them, from JPEG files to the picture:
// the tavostitch tool against opencv_stitchwide (cv::Stitcher, PANORAMA, its
// defaults) on views of a camera turning about its centre, rendered with
// known cameras from the photo "life" by the tests' generator
// (tests/tavoturningcamera.h) and given in shuffled order. Separate
// processes on every core, the sides alternating. For each side and set:
// the median wall time, the registration time (ours from its report, the
// Stitcher's from its own clock), the median peak memory of a run (its
// process's maxrss, from wait4), and from the cameras it found:
// - reprojection: for every pair of views that overlap, the mean distance
//   between where a grid of view i's pixels lands in view j through the
//   found cameras and through the true ones; the mean and the worst pair;
// - horizon: the angle between the vertical of the found world, carried into
//   the true world through each camera and averaged, and the most level
//   vertical that the true cameras allow (the least-squares normal of their
//   x axes), so that neither side's choice of world frame counts;
// - canvas: the picture's size, its width over the arc at the photos' scale
//   (the views' span in radians times the true focal).
//
//   bench_wide [RUNS [DIRECTORY [SET ...]]]
//
// RUNS runs of each side a set (5), after one warm-up of each; DIRECTORY
// (wide/ beside this program) holds a folder per set, its views and
// cameras.json with the true cameras, made once; SET names the folders to
// run (all by default). Exits 1 when our side failed on a set.
#include "tavoturningcamera.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <opencv2/core.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

extern char **environ;

namespace {

using Ray = std::array<double, 3>;

struct WideSet {
    const char *folder;
    int count;
    QSize size;
    double focalPx;
    double arcDegrees; // 360: a full turn
    double k1;
};

// The 12-megapixel sets first: the main figures.
const WideSet wideSets[] = {
    {"large150", 6, QSize(4000, 3000), 4500, 150, 0},
    {"large150k1", 6, QSize(4000, 3000), 4500, 150, -0.06},
    {"small128", 5, QSize(1400, 1050), 1316, 128, 0},
    {"small148k1", 6, QSize(1600, 1200), 1500, 148, -0.06},
    {"small178", 7, QSize(1200, 900), 1130, 178, 0},
    {"small360", 10, QSize(1400, 1050), 1345, 360, 0},
};

// The photo spans the arc and this much more, so that no view reaches its
// ends; at 3 : 2 it then reaches 0.86 of the cylinder's radius above and
// below the horizon and more, the tallest view here with its pitch 0.43.
const double sceneMarginDegrees = 20;

// Small turns off the level, mean near zero, so that the most level vertical
// is close to the rendered one but not it.
const double pitchDegrees[] = {0.8, -0.6, 1.2, -1.1, 0.3, -0.4, 1.0, -0.9, 0.5, -0.2};
const double rollDegrees[] = {-0.7, 0.9, -0.3, 0.6, -1.0, 0.4, 0.2, -0.5, 0.8, -0.4};

double degrees(double radians)
{
    return radians * 180 / M_PI;
}

// Where camera sees world ray d, lens included; false behind it or beyond
// the fold of a barrel k1 (1 + 3 k1 |p|^2 <= 0), where the seen radius
// turns back towards the centre.
bool seenAt(const TavoStitchingCamera &camera, const Ray &d, double *x, double *y)
{
    const auto &r = camera.rotation;
    const double c[3] = {r[0] * d[0] + r[1] * d[1] + r[2] * d[2], r[3] * d[0] + r[4] * d[1] + r[5] * d[2],
                         r[6] * d[0] + r[7] * d[1] + r[8] * d[2]};
    if (!(c[2] > 0)) {
        return false;
    }
    const double px = c[0] / c[2];
    const double py = c[1] / c[2];
    const double q = camera.k1 * (px * px + py * py);
    if (!(1 + 3 * q > 0)) {
        return false;
    }
    const double m = 1 + q;
    *x = camera.principalX + camera.focalPx * px * m;
    *y = camera.principalY + camera.focalPx * py * m;
    return true;
}

// The horizontal angle of the ray that camera sees at pixel (x, y).
double yawOfPixel(const TavoStitchingCamera &camera, double x, double y)
{
    Ray d;
    TavoTest::viewRay(camera, x, y, &d);
    return std::atan2(d[0], d[2]);
}

// ---- The views ---------------------------------------------------------

QJsonArray numbers(const double *values, int count)
{
    QJsonArray array;
    for (int i = 0; i < count; ++i) {
        array.append(values[i]);
    }
    return array;
}

// Renders set into folder: the views as view01.jpg ... (quality 95), file k
// showing the view of yaw rank order[k], and cameras.json, written last.
bool makeSet(const WideSet &set, const QDir &folder)
{
    const QImage photo(QStringLiteral(TAVO_SAMPLE_DATA_DIR "/photos/life_by_Aitzol_Berasategi.jpg"));
    const bool fullTurn = set.arcDegrees >= 360;
    const TavoTest::CylinderScene scene = fullTurn ? TavoTest::fullTurnScene(photo)
                                                   : TavoTest::cylinderScene(photo, set.arcDegrees + sceneMarginDegrees);
    if (scene.photo.isNull()) {
        return false;
    }
    TavoTest::TurningView level;
    level.size = set.size;
    level.focalPx = set.focalPx;
    level.k1 = set.k1;
    // The yaws from the field that the lens gives, so that the outer views'
    // far edges span the arc.
    const double halfField = yawOfPixel(TavoTest::turningCamera(level), set.size.width() - 1,
                                        (set.size.height() - 1) / 2.0);
    const double step = fullTurn ? 360.0 / set.count : (set.arcDegrees - 2 * degrees(halfField)) / (set.count - 1);
    const double first = fullTurn ? -180 + step / 2 : -(set.count - 1) * step / 2;

    std::vector<int> order(set.count);
    for (int k = 0; k < set.count; ++k) {
        order[k] = k;
    }
    // Fisher and Yates on the generator's raw numbers, which the standard
    // fixes, so that every machine shuffles alike.
    std::mt19937 random(5489u + unsigned(set.count));
    for (int k = set.count - 1; k > 0; --k) {
        std::swap(order[k], order[random() % unsigned(k + 1)]);
    }

    QJsonArray views;
    for (int k = 0; k < set.count; ++k) {
        const int rank = order[k];
        TavoTest::TurningView view = level;
        view.yawDegrees = first + rank * step;
        view.pitchDegrees = pitchDegrees[rank];
        view.rollDegrees = rollDegrees[rank];
        const QImage image = TavoTest::renderTurningView(scene, view);
        for (int y = 0; y < image.height(); ++y) {
            const QRgb *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
            if (std::any_of(line, line + image.width(), [](QRgb c) { return qAlpha(c) != 255; })) {
                std::fprintf(stderr, "bench_wide: the scene does not cover view %d of %s\n", rank, set.folder);
                return false;
            }
        }
        const QString file = QStringLiteral("view%1.jpg").arg(k + 1, 2, 10, QLatin1Char('0'));
        if (!image.convertToFormat(QImage::Format_RGB32).save(folder.filePath(file), "JPG", 95)) {
            return false;
        }
        const TavoStitchingCamera camera = TavoTest::turningCamera(view);
        const double principal[2] = {camera.principalX, camera.principalY};
        views.append(QJsonObject{{"file", file},
                                 {"yaw_deg", view.yawDegrees},
                                 {"pitch_deg", view.pitchDegrees},
                                 {"roll_deg", view.rollDegrees},
                                 {"camera", QJsonObject{{"focal_px", camera.focalPx},
                                                        {"principal_point_px", numbers(principal, 2)},
                                                        {"rotation", numbers(camera.rotation.data(), 9)},
                                                        {"k1", camera.k1}}}});
    }
    QFile truth(folder.filePath("cameras.json"));
    const QByteArray json =
        QJsonDocument(QJsonObject{{"arc_deg", set.arcDegrees}, {"full_turn", fullTurn}, {"views", views}}).toJson();
    return truth.open(QIODevice::WriteOnly) && truth.write(json) == json.size() && truth.flush();
}

// ---- Running a side ----------------------------------------------------

struct Run {
    bool ok = false; // exited with status 0
    QString failure;
    double wallMs = 0;
    double peakMiB = 0;
    QByteArray out;
};

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// program in a process of its own, standard output and error into files.
// Its peak is the child's maxrss from wait4; the child of a spawn shares our
// memory until it execs, so ours (kept small: the views are made in a
// process of their own) is the floor of that figure.
Run runProcess(const QString &program, const QStringList &arguments, const QString &outPath, const QString &errPath)
{
    std::vector<QByteArray> texts{QFile::encodeName(program)};
    for (const QString &argument : arguments) {
        texts.push_back(QFile::encodeName(argument));
    }
    std::vector<char *> argv;
    for (QByteArray &text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    const QByteArray out = QFile::encodeName(outPath);
    const QByteArray err = QFile::encodeName(errPath);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    Run run;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        run.failure = QStringLiteral("cannot start %1: %2").arg(program, QString::fromLocal8Bit(std::strerror(spawned)));
        return run;
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) {
        run.failure = QStringLiteral("lost %1").arg(program);
        return run;
    }
    run.wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    run.peakMiB = usage.ru_maxrss / 1024.0;
    run.out = readAll(outPath);
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!run.ok) {
        const QList<QByteArray> lines = readAll(errPath).trimmed().split('\n');
        run.failure = (WIFEXITED(status) ? QStringLiteral("exit %1").arg(WEXITSTATUS(status))
                                         : QStringLiteral("signal %1").arg(WTERMSIG(status)))
                      + (lines.constLast().isEmpty() ? QString() : ": " + QString::fromLocal8Bit(lines.constLast()));
    }
    return run;
}

// ---- What a side found -------------------------------------------------

struct Found {
    QString failure; // why there are no cameras; empty when there are
    QHash<QString, TavoStitchingCamera> cameras; // by file name
    QSize canvas;
    QJsonObject timingsMs; // the side's own clock, step by step
    QString note;
};

TavoStitchingCamera cameraFrom(const QJsonObject &json, const QString &rotationKey, bool cameraToWorld)
{
    TavoStitchingCamera camera;
    camera.focalPx = json.value("focal_px").toDouble();
    const QJsonArray principal = json.value("principal_point_px").toArray();
    camera.principalX = principal.at(0).toDouble();
    camera.principalY = principal.at(1).toDouble();
    const QJsonArray rotation = json.value(rotationKey).toArray();
    for (int i = 0; i < 9; ++i) {
        camera.rotation[i] = rotation.at(cameraToWorld ? 3 * (i % 3) + i / 3 : i).toDouble();
    }
    camera.k1 = json.value("k1").toDouble();
    return camera;
}

bool validCamera(const TavoStitchingCamera &camera)
{
    return camera.focalPx > 0 && std::isfinite(camera.focalPx + camera.principalX + camera.principalY + camera.k1);
}

Found oursFound(const QByteArray &reportJson)
{
    Found found;
    const QJsonObject report = QJsonDocument::fromJson(reportJson).object();
    if (report.isEmpty()) {
        found.failure = QStringLiteral("no report");
        return found;
    }
    for (const QJsonValue &value : report.value("images").toArray()) {
        const QJsonObject image = value.toObject();
        if (image.contains("camera")) {
            const TavoStitchingCamera camera = cameraFrom(image.value("camera").toObject(), "rotation", false);
            if (validCamera(camera)) {
                found.cameras.insert(QFileInfo(image.value("file").toString()).fileName(), camera);
            }
        }
    }
    const QJsonArray canvas = report.value("canvas").toArray();
    found.canvas = QSize(canvas.at(0).toInt(), canvas.at(1).toInt());
    found.timingsMs = report.value("timings_ms").toObject();
    found.note = QStringLiteral("%1 model, %2").arg(report.value("model").toString("no"),
                                                    report.value("projection").toObject().value("kind").toString("no projection"));
    if (found.cameras.isEmpty()) {
        found.failure = QStringLiteral("the report has no cameras");
    } else if (found.cameras.constBegin()->k1 != 0) {
        found.note += QStringLiteral(", k1 %1").arg(found.cameras.constBegin()->k1, 0, 'f', 4);
    }
    return found;
}

Found stitcherFound(const QByteArray &printout)
{
    Found found;
    const QJsonObject json = QJsonDocument::fromJson(printout).object();
    if (json.isEmpty()) {
        found.failure = QStringLiteral("no printout");
        return found;
    }
    // Its ray adjustment keeps the aspect at 1, which TavoStitchingCamera
    // assumes.
    for (const QJsonValue &value : json.value("cameras").toArray()) {
        const QJsonObject camera = value.toObject();
        found.cameras.insert(QFileInfo(camera.value("file").toString()).fileName(), cameraFrom(camera, "R", true));
        if (camera.value("aspect").toDouble() != 1) {
            found.note = QStringLiteral("aspect %1 taken as 1").arg(camera.value("aspect").toDouble());
        }
    }
    const QJsonArray canvas = json.value("canvas").toArray();
    found.canvas = QSize(canvas.at(0).toInt(), canvas.at(1).toInt());
    found.timingsMs = json.value("timings_ms").toObject();
    const int status = json.value("status").toInt();
    const char *const statusNames[] = {"OK", "ERR_NEED_MORE_IMGS", "ERR_HOMOGRAPHY_EST_FAIL",
                                       "ERR_CAMERA_PARAMS_ADJUST_FAIL"};
    if (status != 0) {
        found.failure = QStringLiteral("cv::Stitcher status %1 %2")
                            .arg(status)
                            .arg(QLatin1String(status > 0 && status < 4 ? statusNames[status] : ""));
    }
    return found;
}

// ---- Accuracy ----------------------------------------------------------

struct Truth {
    QStringList files; // in the order given to both sides
    QList<TavoStitchingCamera> cameras;
    QSize size;
    double arcRadians = 0;
    double focalPx = 0;
};

bool readTruth(const QDir &folder, Truth *truth)
{
    const QJsonObject json = QJsonDocument::fromJson(readAll(folder.filePath("cameras.json"))).object();
    for (const QJsonValue &value : json.value("views").toArray()) {
        const QJsonObject view = value.toObject();
        truth->files.append(view.value("file").toString());
        truth->cameras.append(cameraFrom(view.value("camera").toObject(), "rotation", false));
    }
    if (truth->files.isEmpty()) {
        return false;
    }
    const TavoStitchingCamera &any = truth->cameras.constFirst();
    truth->size = QSize(int(std::lround(2 * any.principalX + 1)), int(std::lround(2 * any.principalY + 1)));
    truth->focalPx = any.focalPx;
    if (json.value("full_turn").toBool()) {
        truth->arcRadians = 2 * M_PI;
    } else {
        double left = HUGE_VAL;
        double right = -HUGE_VAL;
        for (const TavoStitchingCamera &camera : std::as_const(truth->cameras)) {
            left = std::min(left, yawOfPixel(camera, 0, camera.principalY));
            right = std::max(right, yawOfPixel(camera, truth->size.width() - 1, camera.principalY));
        }
        truth->arcRadians = right - left;
    }
    return true;
}

struct Accuracy {
    int placed = 0;
    int pairs = 0;  // pairs that overlap
    int missed = 0; // of them, pairs with a view the side did not place
    double meanPx = 0;
    double worstPx = 0;
    double horizonDegrees = 0;
};

// The grid of view i's pixels: 40 x 30 points at the centres of equal cells.
constexpr int gridColumns = 40;
constexpr int gridRows = 30;
// A pair overlaps when at least this share of each grid, on average, lands
// in the other view; its figure is the mean over both directions.
constexpr double overlapShare = 0.02;

struct Landings {
    int overlapping = 0; // grid points of view i that the true cameras land in view j
    double sumPx = 0;    // their distances to where the found cameras land them
};

// View i's grid landing in view j, through the true cameras and through
// the found ones (null: not placed, no distances).
Landings landings(const Truth &truth, int i, int j, const TavoStitchingCamera *foundI,
                  const TavoStitchingCamera *foundJ)
{
    const double w = truth.size.width();
    const double h = truth.size.height();
    Landings result;
    for (int row = 0; row < gridRows; ++row) {
        for (int column = 0; column < gridColumns; ++column) {
            const double x = (column + 0.5) * w / gridColumns - 0.5;
            const double y = (row + 0.5) * h / gridRows - 0.5;
            Ray d;
            double tx = 0;
            double ty = 0;
            if (!TavoTest::viewRay(truth.cameras[i], x, y, &d) || !seenAt(truth.cameras[j], d, &tx, &ty)
                || !(tx >= 0 && tx <= w - 1 && ty >= 0 && ty <= h - 1)) {
                continue;
            }
            ++result.overlapping;
            if (!foundI || !foundJ) {
                continue;
            }
            double fx = 0;
            double fy = 0;
            // A point that the found cameras lose counts as a whole
            // diagonal off.
            if (TavoTest::viewRay(*foundI, x, y, &d) && seenAt(*foundJ, d, &fx, &fy)) {
                result.sumPx += std::hypot(fx - tx, fy - ty);
            } else {
                result.sumPx += std::hypot(w, h);
            }
        }
    }
    return result;
}

Accuracy accuracy(const Truth &truth, const Found &found)
{
    Accuracy result;
    const int n = truth.files.size();
    QList<const TavoStitchingCamera *> foundCameras;
    for (const QString &file : truth.files) {
        const auto it = found.cameras.constFind(file);
        foundCameras.append(it == found.cameras.constEnd() ? nullptr : &*it);
        result.placed += it != found.cameras.constEnd();
    }
    std::vector<double> pairMeans;
    for (int i = 0; i < n; ++i) {
        for (int j = i + 1; j < n; ++j) {
            Landings both = landings(truth, i, j, foundCameras[i], foundCameras[j]);
            const Landings back = landings(truth, j, i, foundCameras[j], foundCameras[i]);
            both.overlapping += back.overlapping;
            both.sumPx += back.sumPx;
            if (both.overlapping < overlapShare * 2 * gridColumns * gridRows) {
                continue;
            }
            ++result.pairs;
            if (!foundCameras[i] || !foundCameras[j]) {
                ++result.missed;
                continue;
            }
            pairMeans.push_back(both.sumPx / both.overlapping);
        }
    }
    if (pairMeans.empty()) {
        result.meanPx = result.worstPx = -1;
    }
    for (const double mean : pairMeans) {
        result.meanPx += mean / pairMeans.size();
        result.worstPx = std::max(result.worstPx, mean);
    }

    // The most level vertical of the true world: the eigenvector of the
    // smallest eigenvalue of the sum of x x^T over the cameras' x axes,
    // pointing down as their y axes do.
    cv::Matx33d moment = cv::Matx33d::zeros();
    cv::Vec3d down(0, 0, 0);
    for (const TavoStitchingCamera &camera : truth.cameras) {
        const auto &r = camera.rotation;
        const cv::Vec3d x(r[0], r[1], r[2]);
        moment += x * x.t();
        down += cv::Vec3d(r[3], r[4], r[5]);
    }
    cv::Matx31d values;
    cv::Matx33d vectors;
    cv::eigen(moment, values, vectors);
    cv::Vec3d level(vectors(2, 0), vectors(2, 1), vectors(2, 2));
    if (level.dot(down) < 0) {
        level = -level;
    }
    // The found world's vertical (its Y, down) seen by each found camera,
    // carried into the true world by the same view's true camera.
    cv::Vec3d vertical(0, 0, 0);
    for (int k = 0; k < n; ++k) {
        if (!foundCameras[k]) {
            continue;
        }
        const auto &f = foundCameras[k]->rotation;
        const auto &t = truth.cameras[k].rotation;
        const cv::Vec3d seen(f[1], f[4], f[7]);
        vertical += cv::Vec3d(t[0] * seen[0] + t[3] * seen[1] + t[6] * seen[2],
                              t[1] * seen[0] + t[4] * seen[1] + t[7] * seen[2],
                              t[2] * seen[0] + t[5] * seen[1] + t[8] * seen[2]);
    }
    result.horizonDegrees =
        degrees(std::acos(std::clamp(vertical.dot(level) / (cv::norm(vertical) * cv::norm(level)), -1.0, 1.0)));
    return result;
}

// ---- The table ---------------------------------------------------------

// The steps that each side's clock reports (the tool's report, the
// Stitcher's printout).
const QStringList oursSteps{"load", "register", "gain", "blend", "save"};
const QStringList stitcherSteps{"read", "register", "compose", "save"};

struct Side {
    const char *name;
    QStringList steps; // the steps of its clock, in their order
    std::vector<double> wallMs, peakMiB;
    QHash<QString, std::vector<double>> stepMs;
    Found found;
    QString failure; // the last failed run's reason
    int failedRuns = 0;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

QString figure(double value, int decimals)
{
    return value < 0 ? QStringLiteral("-") : QString::number(value, 'f', decimals);
}

void addSteps(Side &side)
{
    for (const QString &step : std::as_const(side.steps)) {
        side.stepMs[step].push_back(side.found.timingsMs.value(step).toDouble(-1));
    }
}

// The medians of the side's steps: "load 116, register 1169, ...".
QString stepsText(const Side &side)
{
    QStringList parts;
    for (const QString &step : side.steps) {
        parts << QStringLiteral("%1 %2").arg(step, figure(median(side.stepMs.value(step)), 0));
    }
    return parts.join(QStringLiteral(", "));
}

void printSide(const Side &side, const Truth &truth)
{
    if (side.wallMs.empty()) {
        std::printf("%-9s %s\n", side.name, qPrintable(side.failure));
        return;
    }
    QString accuracyText = QStringLiteral("%1 %2 %3").arg(QStringLiteral("-"), 9).arg(QStringLiteral("-"), 9).arg(QStringLiteral("-"), 11);
    if (side.found.failure.isEmpty()) {
        const Accuracy a = accuracy(truth, side.found);
        accuracyText = QStringLiteral("%1 %2 %3")
                           .arg(figure(a.meanPx, 3), 9)
                           .arg(figure(a.worstPx, 3), 9)
                           .arg(a.horizonDegrees, 11, 'f', 3);
        if (a.placed < truth.files.size()) {
            accuracyText += QStringLiteral("  [%1 of %2 views placed, %3 of %4 pairs measured]")
                                .arg(a.placed)
                                .arg(truth.files.size())
                                .arg(a.pairs - a.missed)
                                .arg(a.pairs);
        }
    }
    const QSize canvas = side.found.canvas;
    const QString canvasText = QStringLiteral("%1 x %2 (%3 x arc)")
                                   .arg(canvas.width())
                                   .arg(canvas.height())
                                   .arg(canvas.width() / (truth.arcRadians * truth.focalPx), 0, 'f', 2);
    std::printf("%-9s %9.0f %11s %9.0f %s  %s", side.name, median(side.wallMs),
                qPrintable(figure(median(side.stepMs.value("register")), 0)), median(side.peakMiB), qPrintable(accuracyText),
                qPrintable(canvasText));
    QStringList notes;
    if (!side.found.note.isEmpty()) {
        notes << side.found.note;
    }
    if (!side.found.failure.isEmpty()) {
        notes << side.found.failure;
    }
    if (side.failedRuns > 0) {
        notes << QStringLiteral("%1 of %2 runs failed: %3")
                     .arg(side.failedRuns)
                     .arg(side.failedRuns + int(side.wallMs.size()))
                     .arg(side.failure);
    }
    std::printf("%s\n", notes.isEmpty() ? "" : qPrintable("  (" + notes.join("; ") + ')'));
}

QStringList paths(const QDir &folder, const QStringList &files)
{
    QStringList list;
    for (const QString &file : files) {
        list << folder.filePath(file);
    }
    return list;
}

struct Programs {
    QString ours;
    QString stitcher;
    bool oursWide = false; // the tool makes wide panoramas
};

// One run of each side on folder's views.
void runBoth(const Programs &programs, const QDir &folder, const Truth &truth, Side &ours, Side &stitcher)
{
    const QStringList views = paths(folder, truth.files);
    if (programs.oursWide) {
        const Run run = runProcess(programs.ours,
                                   views + QStringList{"-o", folder.filePath("ours.jpg"), "--report",
                                                       folder.filePath("ours.json"), "-q"},
                                   folder.filePath("ours.out"), folder.filePath("ours.err"));
        if (run.ok) {
            ours.wallMs.push_back(run.wallMs);
            ours.peakMiB.push_back(run.peakMiB);
            ours.found = oursFound(readAll(folder.filePath("ours.json")));
            addSteps(ours);
        } else {
            ours.failure = run.failure;
            ++ours.failedRuns;
        }
    }
    const Run run = runProcess(programs.stitcher, views + QStringList{folder.filePath("stitcher.jpg")},
                               folder.filePath("stitcher.json"), folder.filePath("stitcher.err"));
    if (run.ok) {
        stitcher.wallMs.push_back(run.wallMs);
        stitcher.peakMiB.push_back(run.peakMiB);
        stitcher.found = stitcherFound(run.out);
        addSteps(stitcher);
    } else {
        const Found found = stitcherFound(run.out);
        stitcher.failure = found.failure.isEmpty() ? run.failure : found.failure;
        ++stitcher.failedRuns;
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    if (arguments.value(0) == QLatin1String("--make")) {
        // The views are made here, in a process of their own, so that the
        // benchmark's own peak memory stays below the runs' figures.
        for (const WideSet &set : wideSets) {
            if (QLatin1String(set.folder) == arguments.value(2)) {
                return makeSet(set, QDir(arguments.value(1))) ? 0 : 1;
            }
        }
        return 2;
    }
    const int runs = std::max(1, arguments.isEmpty() ? 5 : arguments.value(0).toInt());
    const QDir dir(arguments.size() > 1 ? arguments.value(1) : QCoreApplication::applicationDirPath() + "/wide");
    const QStringList chosen = arguments.mid(2);

    Programs programs{TAVOSTITCH_PATH, OPENCV_STITCHWIDE_PATH};
    {
        const QString help = dir.filePath("help.txt");
        QDir().mkpath(dir.path());
        runProcess(programs.ours, {"--help"}, help, dir.filePath("help.err"));
        programs.oursWide = readAll(help).contains("--projection");
    }
    std::printf("wide panoramas: tavostitch against cv::Stitcher (PANORAMA, its defaults), %d cores, "
                "medians of %d runs after a warm-up, sides alternating, each run a process of its own\n",
                QThread::idealThreadCount(), runs);
    const Run floor = runProcess("/bin/true", {}, dir.filePath("true.out"), dir.filePath("true.err"));
    if (floor.ok) {
        std::printf("a spawned /bin/true peaks at %.0f MiB: the floor of the peak figures\n", floor.peakMiB);
    }
    if (!programs.oursWide) {
        std::printf("ours: this tavostitch has no --projection, so no wide panoramas yet: our side is skipped\n");
    }

    bool oursFailed = !programs.oursWide;
    for (const WideSet &set : wideSets) {
        if (!chosen.isEmpty() && !chosen.contains(QLatin1String(set.folder))) {
            continue;
        }
        const QDir folder(dir.filePath(set.folder));
        Truth truth;
        if (!readTruth(folder, &truth)) {
            QDir().mkpath(folder.path());
            const Run made = runProcess(QCoreApplication::applicationFilePath(), {"--make", folder.path(), set.folder},
                                        dir.filePath("make.out"), dir.filePath("make.err"));
            if (!made.ok || !readTruth(folder, &truth)) {
                std::fprintf(stderr, "bench_wide: cannot make the views in %s: %s\n", qPrintable(folder.path()),
                             qPrintable(made.failure));
                return 1;
            }
        }
        Side ours{"ours", oursSteps};
        Side stitcher{"stitcher", stitcherSteps};
        if (!programs.oursWide) {
            ours.failure = QStringLiteral("skipped: this tavostitch makes no wide panoramas");
        }
        // Each side once first, for the page cache and the libraries; then
        // the runs that count.
        Side ignoredOurs{"ours", oursSteps};
        Side ignoredStitcher{"stitcher", stitcherSteps};
        runBoth(programs, folder, truth, ignoredOurs, ignoredStitcher);
        for (int i = 0; i < runs; ++i) {
            runBoth(programs, folder, truth, ours, stitcher);
        }

        std::printf("\n%s: %d views of %d x %d (%.1f Mpx), f %.0f px, k1 %g, %s, files in shuffled order\n",
                    set.folder, set.count, set.size.width(), set.size.height(),
                    set.size.width() * double(set.size.height()) / 1e6, set.focalPx, set.k1,
                    set.arcDegrees >= 360 ? "a full turn" : qPrintable(QStringLiteral("over %1°").arg(set.arcDegrees)));
        std::printf("%-9s %9s %11s %9s %9s %9s %11s  %s\n", "", "wall ms", "register ms", "peak MiB", "mean px",
                    "worst px", "horizon deg", "canvas");
        printSide(ours, truth);
        printSide(stitcher, truth);
        if (!ours.wallMs.empty() && !stitcher.wallMs.empty()) {
            std::printf("ours / stitcher: wall time %.2f, peak memory %.2f\n",
                        median(ours.wallMs) / median(stitcher.wallMs), median(ours.peakMiB) / median(stitcher.peakMiB));
        } else {
            std::printf("ours / stitcher: -\n");
        }
        for (const Side *side : {&ours, &stitcher}) {
            if (!side->wallMs.empty()) {
                std::printf("%s steps, ms: %s\n", side->name, qPrintable(stepsText(*side)));
            }
        }
        oursFailed = oursFailed || ours.wallMs.size() != std::size_t(runs) || !ours.found.failure.isEmpty();
    }
    return oursFailed ? 1 : 0;
}
