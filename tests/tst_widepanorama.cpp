// The panorama planner on views of a camera turning about one point,
// rendered from a shipped photo with the cameras known exactly: the model
// and the projection it chooses, its cameras against the true ones pair by
// pair, the level of its world, the full turn's picture across its ends,
// and the same plan and picture from the views in another order.
#include "tavotestdata.h"
#include "tavoturningcamera.h"

#include <tavostitchingdevice.h>
#include <tavostitchingpanorama.h>
#include <tavostitchingpanoramaplanner.h>

#include <QHash>
#include <QTest>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstring>

using TavoTest::TurningView;

namespace {

using Ray = std::array<double, 3>;
using Matrix = Eigen::Matrix<double, 3, 3, Eigen::RowMajor>;

Matrix rotationOf(const TavoStitchingCamera &camera)
{
    return Eigen::Map<const Matrix>(camera.rotation.data());
}

// Where camera sees world ray d, from the camera record's definition; false
// behind it.
bool project(const TavoStitchingCamera &camera, const Eigen::Vector3d &d, Eigen::Vector2d &pixel)
{
    const Eigen::Vector3d c = rotationOf(camera) * d;
    if (!(c.z() > 0)) {
        return false;
    }
    const double px = c.x() / c.z();
    const double py = c.y() / c.z();
    const double m = 1 + camera.k1 * (px * px + py * py);
    pixel = {camera.principalX + camera.focalPx * px * m, camera.principalY + camera.focalPx * py * m};
    return true;
}

// Where photo pixel (x, y) of camera a lands in camera b's photo.
bool transfer(const TavoStitchingCamera &a, const TavoStitchingCamera &b, double x, double y, Eigen::Vector2d &pixel)
{
    Ray ray;
    return TavoTest::viewRay(a, x, y, &ray) && project(b, Eigen::Vector3d(ray[0], ray[1], ray[2]), pixel);
}

struct PairError {
    int points = 0;     // grid points of photo a that the truth sends inside photo b
    double meanPx = 0;  // how far the found cameras put them from where the true ones do
};

// Photo a's pixels on a grid, sent into photo b by the true cameras and by
// the found ones.
PairError pairError(const TavoStitchingCamera &trueA, const TavoStitchingCamera &trueB,
                    const TavoStitchingCamera &foundA, const TavoStitchingCamera &foundB, QSize sizeA, QSize sizeB)
{
    constexpr int steps = 24;
    PairError error;
    double sum = 0;
    for (int j = 0; j <= steps; ++j) {
        for (int i = 0; i <= steps; ++i) {
            const double x = (sizeA.width() - 1) * double(i) / steps;
            const double y = (sizeA.height() - 1) * double(j) / steps;
            Eigen::Vector2d truth, found;
            if (!transfer(trueA, trueB, x, y, truth) || truth.x() < 0 || truth.y() < 0 ||
                truth.x() > sizeB.width() - 1 || truth.y() > sizeB.height() - 1) {
                continue;
            }
            if (!transfer(foundA, foundB, x, y, found)) {
                return {1, HUGE_VAL};
            }
            sum += (found - truth).norm();
            ++error.points;
        }
    }
    error.meanPx = error.points ? sum / error.points : 0;
    return error;
}

// The world's down direction that levels the cameras the most, in camera
// 0's frame: perpendicular to every camera's x axis as nearly as can be (the
// eigenvector of the least eigenvalue of the sum of x x^T), signed as their
// y axes point.
Eigen::Vector3d mostLevelDownInFirstCamera(const QList<TavoStitchingCamera> &cameras)
{
    Eigen::Matrix3d moment = Eigen::Matrix3d::Zero();
    Eigen::Vector3d y = Eigen::Vector3d::Zero();
    for (const TavoStitchingCamera &camera : cameras) {
        const Eigen::Vector3d x = rotationOf(camera).row(0).transpose();
        moment += x * x.transpose();
        y += rotationOf(camera).row(1).transpose();
    }
    Eigen::Vector3d down = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(moment).eigenvectors().col(0);
    if (down.dot(y) < 0) {
        down = -down;
    }
    return rotationOf(cameras[0]) * down;
}

double angleDeg(const Eigen::Vector3d &a, const Eigen::Vector3d &b)
{
    return std::atan2(a.cross(b).norm(), a.dot(b)) * 180 / M_PI;
}

QImage lifePhoto()
{
    return TavoTest::sampleImage(QStringLiteral("photos/life_by_Aitzol_Berasategi.jpg"));
}

// The sets the tables name. Each view's pitch, roll and gain vary a little,
// as a hand-held camera's do.
struct WideSet {
    TavoTest::CylinderScene scene;
    QList<TurningView> views;
};

QList<TurningView> turningViews(int count, double firstYaw, double stepYaw, double focal, QSize size, double k1 = 0)
{
    QList<TurningView> views;
    for (int k = 0; k < count; ++k) {
        views.append(TurningView{firstYaw + k * stepYaw, 2 * std::sin(1.7 * k + 0.4), 1.5 * std::cos(2.3 * k + 0.2),
                                 focal, size, k1, 1 + 0.06 * std::sin(2.9 * k + 1)});
    }
    return views;
}

WideSet wideSet(const QString &name)
{
    const QImage photo = lifePhoto();
    if (name == QLatin1String("narrow")) {
        return {TavoTest::cylinderScene(photo, 150), turningViews(3, -18, 18, 600, QSize(480, 360))};
    }
    if (name == QLatin1String("150 degrees")) {
        return {TavoTest::cylinderScene(photo, 210), turningViews(6, -49.5, 19.8, 500, QSize(480, 360))};
    }
    if (name == QLatin1String("full turn")) {
        return {TavoTest::fullTurnScene(photo), turningViews(10, 0, 36, 400, QSize(480, 360))};
    }
    if (name == QLatin1String("barrel lens")) {
        return {TavoTest::cylinderScene(photo, 200), turningViews(5, -44, 22, 520, QSize(480, 360), -0.06)};
    }
    if (name == QLatin1String("two sizes")) {
        // Every other view larger, at the same field of view.
        QList<TurningView> views = turningViews(5, -40, 20, 500, QSize(480, 360));
        for (int k = 1; k < int(views.size()); k += 2) {
            views[k].size = QSize(600, 450);
            views[k].focalPx = 625;
        }
        return {TavoTest::cylinderScene(photo, 180), views};
    }
    if (name == QLatin1String("wide lens")) {
        // 77 degrees across, turned 40 between shots: a pair's homography
        // stretches the far side of its photo 15 to 17 times.
        return {TavoTest::cylinderScene(photo, 300), turningViews(5, -80, 40, 300, QSize(480, 360))};
    }
    if (name == QLatin1String("three rows")) {
        // Three yaws, each looked at level, above and below: the views reach
        // about 56 degrees up and down, more than a cylinder holds well.
        QList<TurningView> views;
        for (int k = 0; k < 9; ++k) {
            views.append(TurningView{-40.0 + 40 * (k / 3), 30.0 * (k % 3 - 1) + std::sin(1.7 * k + 0.4),
                                     1.5 * std::cos(2.3 * k + 0.2), 400, QSize(480, 400), 0,
                                     1 + 0.06 * std::sin(2.9 * k + 1)});
        }
        return {TavoTest::cylinderScene(photo, 300), views};
    }
    return {TavoTest::cylinderScene(photo, 180), turningViews(5, -40, 20, 450, QSize(360, 480))};
}

// How far the true views reach over the rays through their outlines: across,
// the widest yaw less the narrowest (no ray of these sets turns behind the
// world's forward axis); down, the lowest height asin(Y / |d|) less the
// highest.
struct Span {
    double acrossDeg = 0;
    double downDeg = 0;
};

Span trueSpan(const TavoTest::TurningSet &views)
{
    double least = HUGE_VAL;
    double most = -HUGE_VAL;
    double highest = HUGE_VAL;
    double lowest = -HUGE_VAL;
    for (int k = 0; k < int(views.views.size()); ++k) {
        const QSize size = views.views[k].size();
        constexpr int steps = 32;
        for (int i = 0; i <= steps; ++i) {
            const double t = double(i) / steps;
            const double x = t * (size.width() - 1);
            const double y = t * (size.height() - 1);
            for (const QPointF &point : {QPointF(x, 0), QPointF(x, size.height() - 1), QPointF(0, y),
                                         QPointF(size.width() - 1, y)}) {
                Ray ray;
                if (TavoTest::viewRay(views.cameras[k], point.x(), point.y(), &ray)) {
                    const double yaw = std::atan2(ray[0], ray[2]) * 180 / M_PI;
                    least = std::min(least, yaw);
                    most = std::max(most, yaw);
                    const double length = std::sqrt(ray[0] * ray[0] + ray[1] * ray[1] + ray[2] * ray[2]);
                    const double height = std::asin(ray[1] / length) * 180 / M_PI;
                    highest = std::min(highest, height);
                    lowest = std::max(lowest, height);
                }
            }
        }
    }
    return {most - least, lowest - highest};
}

QStringList viewNames(int count)
{
    QStringList names;
    for (int k = 0; k < count; ++k) {
        names << QStringLiteral("view%1.png").arg(k);
    }
    return names;
}

template <typename T>
QList<T> permuted(const QList<T> &items, const QList<int> &order)
{
    QList<T> result;
    for (int k : order) {
        result.append(items[k]);
    }
    return result;
}

// A shuffle of count items that moves every one.
QList<int> shuffled(int count)
{
    QList<int> order;
    for (int k = 0; k < count; ++k) {
        order.append((3 * k + 2) % count == k ? (k + 1) % count : (3 * k + 2) % count);
    }
    QList<int> seen = order;
    std::sort(seen.begin(), seen.end());
    if (std::unique(seen.begin(), seen.end()) != seen.end()) {
        order.clear();
        for (int k = 0; k < count; ++k) {
            order.append(count - 1 - k);
        }
    }
    return order;
}

bool sameCamera(const TavoStitchingCamera &a, const TavoStitchingCamera &b)
{
    return a.focalPx == b.focalPx && a.principalX == b.principalX && a.principalY == b.principalY &&
           a.rotation == b.rotation && a.k1 == b.k1;
}

} // namespace

Q_DECLARE_METATYPE(TavoStitchingProjection::Kind)

class tst_WidePanorama : public QObject
{
    Q_OBJECT

private slots:
    void plan_findsTheTurningCamera_data();
    void plan_findsTheTurningCamera();
    void assemble_fullTurnEdgesContinueInAnyOrder();
    void plan_followsTheOptions();
    void plan_refusesWhatTheModelsCannotHold();
    void plan_flatSetsKeepTheHomographyModel();

private:
    TavoTest::TurningSet renderedSet(const QString &name);
    TavoStitchingPanoramaPlan planOf(const QString &name, const TavoStitchingPanoramaOptions &wide = {});

    QHash<QString, TavoTest::TurningSet> m_sets;
};

TavoTest::TurningSet tst_WidePanorama::renderedSet(const QString &name)
{
    if (!m_sets.contains(name)) {
        const WideSet set = wideSet(name);
        m_sets.insert(name, TavoTest::renderTurningSet(set.scene, set.views));
    }
    return m_sets.value(name);
}

TavoStitchingPanoramaPlan tst_WidePanorama::planOf(const QString &name, const TavoStitchingPanoramaOptions &wide)
{
    const TavoTest::TurningSet views = renderedSet(name);
    return TavoStitchingPanoramaPlanner::plan(views.views, viewNames(int(views.views.size())), {}, wide);
}

void tst_WidePanorama::plan_findsTheTurningCamera_data()
{
    QTest::addColumn<QString>("set");
    QTest::addColumn<TavoStitchingProjection::Kind>("projection");
    QTest::addColumn<bool>("fullTurn");
    QTest::addColumn<double>("k1");
    QTest::addColumn<double>("meanErrorPx"); // the largest a pair's mean may be
    const auto plane = TavoStitchingProjection::Plane;
    const auto cylinder = TavoStitchingProjection::Cylindrical;
    const auto sphere = TavoStitchingProjection::Spherical;
    QTest::newRow("3 narrow views") << "narrow" << plane << false << 0.0 << 0.1;
    QTest::newRow("6 views over 150 degrees") << "150 degrees" << cylinder << false << 0.0 << 0.1;
    QTest::newRow("a full turn") << "full turn" << cylinder << true << 0.0 << 0.1;
    QTest::newRow("barrel lens") << "barrel lens" << cylinder << false << -0.06 << 0.2;
    QTest::newRow("portrait") << "portrait" << cylinder << false << 0.0 << 0.1;
    QTest::newRow("two sizes") << "two sizes" << cylinder << false << 0.0 << 0.1;
    QTest::newRow("a wide lens turned far") << "wide lens" << cylinder << false << 0.0 << 0.1;
    QTest::newRow("three rows, 113 degrees down") << "three rows" << sphere << false << 0.0 << 0.1;
}

void tst_WidePanorama::plan_findsTheTurningCamera()
{
    QFETCH(QString, set);
    QFETCH(TavoStitchingProjection::Kind, projection);
    QFETCH(bool, fullTurn);
    QFETCH(double, k1);
    QFETCH(double, meanErrorPx);
    const TavoTest::TurningSet views = renderedSet(set);
    const int n = int(views.views.size());
    const TavoStitchingPanoramaPlan plan = planOf(set);
    QVERIFY2(plan.valid, qPrintable(plan.reason));
    QCOMPARE(plan.model, TavoStitchingPanoramaPlan::Rotation);
    QVERIFY2(plan.modelReason.startsWith("the cameras put the matches"), qPrintable(plan.modelReason));
    QCOMPARE(plan.projection, projection);
    QCOMPARE(plan.fullTurn, fullTurn);
    QCOMPARE(plan.placed.size(), n);
    QCOMPARE(plan.cameras.size(), n);
    QCOMPARE(plan.focalSource, QStringLiteral("homographies"));
    QVERIFY(plan.cameraMatches > 0);
    QVERIFY2(plan.cameraRmsPx > 0 && plan.cameraRmsPx < 0.2, qPrintable(QString::number(plan.cameraRmsPx)));
    // A homography cannot hold the lens: only there are the cameras far better.
    QCOMPARE(plan.homographyRmsPx > 2 * plan.cameraRmsPx, k1 != 0);
    for (const TavoStitchingCamera &camera : plan.cameras) {
        QVERIFY2(std::abs(camera.k1 - k1) < 0.002, qPrintable(QString::number(camera.k1)));
    }

    // Every pair that overlaps, through the found cameras against the true ones.
    for (int a = 0; a < n; ++a) {
        for (int b = 0; b < n; ++b) {
            const PairError error = a == b ? PairError() : pairError(views.cameras[a], views.cameras[b],
                                                                     plan.cameras[a], plan.cameras[b],
                                                                     views.views[a].size(), views.views[b].size());
            QVERIFY2(error.points < 25 || error.meanPx < meanErrorPx,
                     qPrintable(QStringLiteral("view %1 into view %2: %3 px").arg(a).arg(b).arg(error.meanPx)));
        }
    }
    // The found world's down is the most level one of the true cameras, seen
    // from each camera (the found world may be turned about it).
    const Eigen::Vector3d trueDown = mostLevelDownInFirstCamera(views.cameras);
    const Matrix firstTrue = rotationOf(views.cameras[0]);
    for (int k = 0; k < n; ++k) {
        const Eigen::Vector3d expected = rotationOf(views.cameras[k]) * firstTrue.transpose() * trueDown;
        const double level = angleDeg(expected, rotationOf(plan.cameras[k]) * Eigen::Vector3d::UnitY());
        QVERIFY2(level < 0.1, qPrintable(QStringLiteral("view %1: %2 degrees").arg(k).arg(level)));
    }
    // The spans, from the true cameras' photos.
    const Span span = trueSpan(views);
    const double expectedSpan = fullTurn ? 360 : span.acrossDeg;
    QVERIFY2(std::abs(plan.spanAcrossDeg - expectedSpan) < 3,
             qPrintable(QStringLiteral("%1 for %2").arg(plan.spanAcrossDeg).arg(expectedSpan)));
    QVERIFY2(std::abs(plan.spanDownDeg - span.downDeg) < 3,
             qPrintable(QStringLiteral("%1 for %2").arg(plan.spanDownDeg).arg(span.downDeg)));

    // The same views in another order, on another count of threads, give
    // the same bits.
    const QList<int> order = shuffled(n);
    TavoStitchingRegistrationOptions threeThreads;
    threeThreads.threads = 3;
    const TavoStitchingPanoramaPlan again = TavoStitchingPanoramaPlanner::plan(
        permuted(views.views, order), permuted(viewNames(n), order), threeThreads, TavoStitchingPanoramaOptions());
    QVERIFY2(again.valid, qPrintable(again.reason));
    QCOMPARE(order[again.reference], plan.reference);
    QCOMPARE(again.projection, plan.projection);
    QCOMPARE(again.cameraRmsPx, plan.cameraRmsPx);
    QCOMPARE(again.homographyRmsPx, plan.homographyRmsPx);
    for (int k = 0; k < n; ++k) {
        QVERIFY2(sameCamera(again.cameras[k], plan.cameras[order[k]]), qPrintable(QString::number(k)));
    }
}

// The full turn assembled from the plan: its left and right edges continue
// each other, and the views given in another order make the same picture.
void tst_WidePanorama::assemble_fullTurnEdgesContinueInAnyOrder()
{
    if (!deviceUnavailableReason().isEmpty()) {
        QSKIP("no CUDA device");
    }
    const TavoTest::TurningSet views = renderedSet(QStringLiteral("full turn"));
    const int n = int(views.views.size());
    const auto picture = [&](const QList<int> &order) {
        const TavoStitchingPanoramaPlan plan = TavoStitchingPanoramaPlanner::plan(
            permuted(views.views, order), permuted(viewNames(n), order), {}, TavoStitchingPanoramaOptions());
        if (!plan.valid || !plan.fullTurn) {
            return QImage();
        }
        QList<QImage> photos;
        QList<QSize> sizes;
        QList<TavoStitchingCamera> cameras;
        for (int k : plan.placed) {
            photos << permuted(views.views, order)[k];
            sizes << photos.last().size();
            cameras << plan.cameras[k];
        }
        const TavoStitchingProjection projection = TavoStitchingPanorama::fitProjection(
            sizes, cameras, plan.projection, cameras[0].focalPx, true);
        return TavoStitchingPanorama::assemble(photos, cameras, projection, TavoStitchingPanorama::MultiBand);
    };
    QList<int> inOrder;
    for (int k = 0; k < n; ++k) {
        inOrder << k;
    }
    const QImage first = picture(inOrder);
    QVERIFY(!first.isNull());
    // One turn at the views' scale.
    QVERIFY2(std::abs(first.width() - 2 * M_PI * views.cameras[0].focalPx) < 0.01 * first.width(),
             qPrintable(QString::number(first.width())));

    const TavoTest::WrapSteps steps = TavoTest::wrapSteps(first);
    QVERIFY(steps.opaqueEdges);
    QVERIFY2(steps.across <= 1.25 * steps.beside + steps.rows / 2.0,
             qPrintable(QStringLiteral("across the edges %1, beside them %2").arg(steps.across).arg(steps.beside)));

    const QImage second = picture(shuffled(n));
    QCOMPARE(second.size(), first.size());
    QCOMPARE(second.format(), first.format());
    QVERIFY(std::memcmp(second.constBits(), first.constBits(), size_t(first.sizeInBytes())) == 0);
}

void tst_WidePanorama::plan_followsTheOptions()
{
    // Homographies only: no camera.
    TavoStitchingPanoramaOptions homographies;
    homographies.model = TavoStitchingPanoramaOptions::HomographyModel;
    const TavoStitchingPanoramaPlan flat = planOf(QStringLiteral("150 degrees"), homographies);
    QVERIFY2(flat.valid, qPrintable(flat.reason));
    QCOMPARE(flat.model, TavoStitchingPanoramaPlan::Homography);
    QCOMPARE(flat.cameras.size(), flat.homographies.size());
    for (const TavoStitchingCamera &camera : flat.cameras) {
        QCOMPARE(camera.focalPx, 0.0);
    }
    QCOMPARE(flat.homographies, planOf(QStringLiteral("150 degrees")).homographies);
    // ... and the pairs' homographies keep the moderate stretch that a flat
    // scene's registration allows: the wide lens's pairs turned 40 degrees
    // are refused.
    const TavoStitchingPanoramaPlan stretched = planOf(QStringLiteral("wide lens"), homographies);
    QVERIFY(stretched.placed.size() < renderedSet(QStringLiteral("wide lens")).views.size());

    // No lens: k1 stays 0, and the distorted views end further apart.
    TavoStitchingPanoramaOptions noLens;
    noLens.lens = TavoStitchingPanoramaOptions::NoLens;
    const TavoStitchingPanoramaPlan pinhole = planOf(QStringLiteral("barrel lens"), noLens);
    QVERIFY2(pinhole.valid, qPrintable(pinhole.reason));
    for (int k : pinhole.placed) {
        QCOMPARE(pinhole.cameras[k].k1, 0.0);
    }
    QVERIFY2(pinhole.cameraRmsPx > 2 * planOf(QStringLiteral("barrel lens")).cameraRmsPx,
             qPrintable(QString::number(pinhole.cameraRmsPx)));

    // Not straightened: the reference's frame is the world's.
    TavoStitchingPanoramaOptions asShot;
    asShot.straighten = false;
    const TavoStitchingPanoramaPlan reference = planOf(QStringLiteral("narrow"), asShot);
    QVERIFY2(reference.valid, qPrintable(reference.reason));
    QVERIFY((rotationOf(reference.cameras[reference.reference]) - Matrix::Identity()).norm() < 1e-12);

    // A projection asked for; focal hints as EXIF gives them.
    TavoStitchingPanoramaOptions sphere;
    sphere.projection = TavoStitchingProjection::Spherical;
    const TavoTest::TurningSet views = renderedSet(QStringLiteral("150 degrees"));
    for (const TavoStitchingCamera &camera : views.cameras) {
        sphere.focalHintsPx << 1.05 * camera.focalPx;
    }
    const TavoStitchingPanoramaPlan hinted = planOf(QStringLiteral("150 degrees"), sphere);
    QVERIFY2(hinted.valid, qPrintable(hinted.reason));
    QCOMPARE(hinted.projection, TavoStitchingProjection::Spherical);
    QCOMPARE(hinted.focalSource, QStringLiteral("exif"));
    QCOMPARE(hinted.focalSources, QStringList(QList<QString>(views.views.size(), QStringLiteral("exif"))));
    QVERIFY2(std::abs(hinted.cameras[0].focalPx / views.cameras[0].focalPx - 1) < 1e-3,
             qPrintable(QString::number(hinted.cameras[0].focalPx)));
}

void tst_WidePanorama::plan_refusesWhatTheModelsCannotHold()
{
    // A plane cannot hold a full turn: the reason names what can.
    TavoStitchingPanoramaOptions plane;
    plane.projection = TavoStitchingProjection::Plane;
    const TavoStitchingPanoramaPlan turn = planOf(QStringLiteral("full turn"), plane);
    QVERIFY(!turn.valid);
    QVERIFY2(turn.reason.contains("cylindrical") && turn.reason.contains("spherical"), qPrintable(turn.reason));
    QVERIFY(turn.placed.isEmpty());

    // Hints of one lens that disagree: the homography model, saying why.
    TavoStitchingPanoramaOptions disagreeing;
    const TavoTest::TurningSet views = renderedSet(QStringLiteral("narrow"));
    for (int k = 0; k < int(views.views.size()); ++k) {
        disagreeing.focalHintsPx << views.cameras[k].focalPx * (1 + 0.3 * k);
    }
    const TavoStitchingPanoramaPlan fallback = planOf(QStringLiteral("narrow"), disagreeing);
    QVERIFY2(fallback.valid, qPrintable(fallback.reason));
    QCOMPARE(fallback.model, TavoStitchingPanoramaPlan::Homography);
    QVERIFY2(fallback.modelReason.contains("disagree"), qPrintable(fallback.modelReason));
    QVERIFY(!fallback.modelReason.contains('\n'));
    // Asked for, the rotation model then refuses.
    disagreeing.model = TavoStitchingPanoramaOptions::RotationModel;
    const TavoStitchingPanoramaPlan refused = planOf(QStringLiteral("narrow"), disagreeing);
    QVERIFY(!refused.valid);
    QVERIFY2(refused.reason.contains("disagree"), qPrintable(refused.reason));

    // A flat photo seen from places side by side is no turning camera.
    TavoStitchingPanoramaOptions rotation;
    rotation.model = TavoStitchingPanoramaOptions::RotationModel;
    const QList<QImage> pan = TavoTest::renderViews(TavoTest::panViews());
    const TavoStitchingPanoramaPlan sliding =
        TavoStitchingPanoramaPlanner::plan(pan, viewNames(int(pan.size())), {}, rotation);
    QVERIFY(!sliding.valid);
    QVERIFY2(sliding.reason.startsWith("the rotation model cannot be fitted"), qPrintable(sliding.reason));
}

// The planar sets of the planner's own tests: the homography model, with
// the homographies of the plan without options.
void tst_WidePanorama::plan_flatSetsKeepTheHomographyModel()
{
    for (const TavoTest::ViewSet &views : {TavoTest::panViews(), TavoTest::gridViews(), TavoTest::exposureStepViews(),
                                           TavoTest::nineGridViews()}) {
        const QList<QImage> images = TavoTest::renderViews(views);
        const QStringList names = viewNames(int(images.size()));
        const TavoStitchingPanoramaPlan plan =
            TavoStitchingPanoramaPlanner::plan(images, names, {}, TavoStitchingPanoramaOptions());
        QVERIFY2(plan.valid, qPrintable(plan.reason));
        QCOMPARE(plan.model, TavoStitchingPanoramaPlan::Homography);
        QVERIFY2(!plan.modelReason.isEmpty() && !plan.modelReason.contains('\n'), qPrintable(plan.modelReason));
        TavoStitchingPanoramaOptions homographies;
        homographies.model = TavoStitchingPanoramaOptions::HomographyModel;
        QCOMPARE(plan.homographies, TavoStitchingPanoramaPlanner::plan(images, names, {}, homographies).homographies);
    }
}

QTEST_GUILESS_MAIN(tst_WidePanorama)
#include "tst_widepanorama.moc"
