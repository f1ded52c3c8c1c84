// The panorama planner on sets of views made from the shipped photos with
// known homographies, given in shuffled orders, with an intruder, and with
// nothing that overlaps.
#include "tavotestdata.h"
#include "tavoturningcamera.h"

#include <tavostitchingpanoramaplanner.h>

#include <QHash>
#include <QPainter>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <array>
#include <cmath>

namespace {

QTransform toTransform(const std::array<double, 9> &h)
{
    return QTransform(h[0], h[3], h[6], h[1], h[4], h[7], h[2], h[5], h[8]);
}

// The largest distance between where a and b send the corners of a view.
double cornerDistance(const QTransform &a, const QTransform &b, QSize size)
{
    double largest = 0;
    for (const QPointF corner : {QPointF(0, 0), QPointF(size.width() - 1, 0),
                                 QPointF(size.width() - 1, size.height() - 1), QPointF(0, size.height() - 1)}) {
        const QPointF delta = a.map(corner) - b.map(corner);
        largest = std::max(largest, std::hypot(delta.x(), delta.y()));
    }
    return largest;
}

QStringList viewNames(int count)
{
    QStringList names;
    for (int k = 0; k < count; ++k) {
        names << QStringLiteral("view%1.png").arg(k);
    }
    return names;
}

// The view sets the tables name by number.
TavoTest::ViewSet viewSet(int set)
{
    switch (set) {
    case 0:
        return TavoTest::panViews();
    case 1:
        return TavoTest::gridViews();
    case 2:
        return TavoTest::exposureStepViews();
    default:
        return TavoTest::nineGridViews();
    }
}

using Step = std::array<int, 3>; // stage, done, total

// What is wrong with the progress reported while planning for photos that
// registered pairs: every photo's features, then the pairs registered, one
// at a time, of a total that never grows and ends at the pairs; empty when
// nothing is.
QString progressFault(const QList<Step> &steps, int photos, int pairs)
{
    if (steps.size() <= photos) {
        return QStringLiteral("%1 steps for %2 photos").arg(steps.size()).arg(photos);
    }
    for (int k = 0; k < int(steps.size()); ++k) {
        const Step &step = steps[k];
        const QString shown = QStringLiteral("step %1: stage %2, %3 of %4").arg(k).arg(step[0]).arg(step[1]).arg(step[2]);
        if (k < photos) {
            if (step != Step{TavoStitchingPanoramaPlanner::Detecting, k + 1, photos}) {
                return shown;
            }
            continue;
        }
        const Step before = k == photos ? Step{0, 0, step[2]} : steps[k - 1];
        const bool next = step[1] == before[1] + 1 && step[2] <= before[2];
        const bool shrunk = step[1] == before[1] && step[2] < before[2];
        if (step[0] != TavoStitchingPanoramaPlanner::Registering || step[2] < step[1] || !(next || shrunk)) {
            return shown;
        }
    }
    if (steps.last()[1] != pairs || steps.last()[2] != pairs) {
        return QStringLiteral("ends at %1 of %2 with %3 pairs").arg(steps.last()[1]).arg(steps.last()[2]).arg(pairs);
    }
    return QString();
}

// The photos and names in the order order gives: order[k] is the view at place k.
template<typename T>
QList<T> permuted(const QList<T> &items, const QList<int> &order)
{
    QList<T> result;
    for (int k : order) {
        result.append(items[k]);
    }
    return result;
}

// tile of photo set count times across and rows times down: views that lie
// a tile's width apart show the same pixels.
QImage repeated(const QImage &photo, const QRect &tile, int count, int rows = 1)
{
    QImage scene(tile.width() * count, tile.height() * rows, QImage::Format_ARGB32);
    QPainter painter(&scene);
    for (int row = 0; row < rows; ++row) {
        for (int k = 0; k < count; ++k) {
            painter.drawImage(QPoint(k * tile.width(), row * tile.height()), photo, tile);
        }
    }
    return scene;
}

// views of scene, 480 x 360, step apart along a row.
QList<QImage> viewsAlong(const QImage &scene, int count, int step, QPoint first)
{
    QList<QImage> views;
    for (int k = 0; k < count; ++k) {
        views.append(TavoTest::viewOf(scene, TavoTest::viewPlacement(first.x() + k * step, first.y()), QSize(480, 360)));
    }
    return views;
}

// What is wrong with t as a photo's place in the frame, by the picture's
// own derivatives (central differences of the mapped points): a mirror
// image or a fold (the determinant of the Jacobian not above 0), or a
// scale beyond a quarter to four times the reference's, at a corner or the
// centre. Empty when none is.
QString placementFault(const QTransform &t, QSize size)
{
    const double w = size.width() - 1;
    const double h = size.height() - 1;
    for (const QPointF p : {QPointF(0, 0), QPointF(w, 0), QPointF(w, h), QPointF(0, h), QPointF(w / 2, h / 2)}) {
        const double d = 0.5;
        const QPointF dx = (t.map(p + QPointF(d, 0)) - t.map(p - QPointF(d, 0))) / (2 * d);
        const QPointF dy = (t.map(p + QPointF(0, d)) - t.map(p - QPointF(0, d))) / (2 * d);
        const double determinant = dx.x() * dy.y() - dx.y() * dy.x();
        if (!(determinant > 0 && std::sqrt(determinant) <= 4 && std::sqrt(determinant) >= 0.25)) {
            return QStringLiteral("Jacobian determinant %1 at (%2, %3)").arg(determinant).arg(p.x()).arg(p.y());
        }
    }
    return QString();
}

} // namespace

class tst_PanoramaPlanner : public QObject
{
    Q_OBJECT

private slots:
    void plan_recoversEveryPairInAnyOrder_data();
    void plan_recoversEveryPairInAnyOrder();
    void plan_leavesOutAnIntruderAndKeepsTheRest_data();
    void plan_leavesOutAnIntruderAndKeepsTheRest();
    void plan_repeatingScene_dropsWhatContradicts_data();
    void plan_repeatingScene_dropsWhatContradicts();
    void plan_tiledTexture_pairsRefusedAsAmbiguous();
    void plan_fullTurn_keepsItsLoop();
    void plan_tieOfGroups_decidedByContentAndSaid();
    void plan_refusesPhotosThatDoNotOverlap();
    void plan_refusesFewerThanTwoPhotos();

private:
    TavoStitchingPanoramaPlan planInOrder(int set);

    QHash<int, TavoStitchingPanoramaPlan> m_plansInOrder;
};

// The plan of a view set given in the order of its views, made once for
// the tests that compare with it.
TavoStitchingPanoramaPlan tst_PanoramaPlanner::planInOrder(int set)
{
    if (!m_plansInOrder.contains(set)) {
        const QList<QImage> images = TavoTest::renderViews(viewSet(set));
        m_plansInOrder.insert(set, TavoStitchingPanoramaPlanner::plan(images, viewNames(int(images.size())), {}));
    }
    return m_plansInOrder.value(set);
}

void tst_PanoramaPlanner::plan_recoversEveryPairInAnyOrder_data()
{
    QTest::addColumn<int>("set");
    QTest::addColumn<QList<int>>("order");
    // The views that are fewest hops from all the others.
    QTest::addColumn<QList<int>>("centres");
    const QList<int> pan{1, 2};
    const QList<int> grid{0, 1, 2, 3};
    QTest::newRow("pan, in order") << 0 << QList<int>{0, 1, 2, 3} << pan;
    QTest::newRow("pan, shuffled") << 0 << QList<int>{2, 0, 3, 1} << pan;
    QTest::newRow("pan, reversed") << 0 << QList<int>{3, 2, 1, 0} << pan;
    QTest::newRow("2 x 2 grid, in order") << 1 << QList<int>{0, 1, 2, 3} << grid;
    QTest::newRow("2 x 2 grid, shuffled") << 1 << QList<int>{3, 1, 0, 2} << grid;
    QTest::newRow("exposure step, in order") << 2 << QList<int>{0, 1, 2} << QList<int>{1};
    QTest::newRow("exposure step, shuffled") << 2 << QList<int>{1, 2, 0} << QList<int>{1};
    // The centre has eight neighbours, more than the pairs a photo needs.
    QTest::newRow("3 x 3 grid, shuffled") << 3 << QList<int>{7, 2, 4, 0, 8, 5, 1, 6, 3} << QList<int>{4};
}

void tst_PanoramaPlanner::plan_recoversEveryPairInAnyOrder()
{
    QFETCH(int, set);
    QFETCH(QList<int>, order);
    QFETCH(QList<int>, centres);
    const TavoTest::ViewSet views = viewSet(set);
    const QList<QImage> images = TavoTest::renderViews(views);
    const QStringList names = viewNames(int(images.size()));

    QList<Step> steps;
    const TavoStitchingPanoramaPlan plan = TavoStitchingPanoramaPlanner::plan(
        permuted(images, order), permuted(names, order), {},
        [&](TavoStitchingPanoramaPlanner::Stage stage, int done, int total) { steps.append({stage, done, total}); });
    QVERIFY2(plan.valid, qPrintable(plan.reason));
    const QString fault = progressFault(steps, int(images.size()), int(plan.pairs.size()));
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    QCOMPARE(plan.placed.size(), images.size());
    QVERIFY(plan.leftOut.isEmpty());
    QCOMPARE(plan.homographies.size(), images.size());
    QVERIFY2(centres.contains(order[plan.reference]), qPrintable(QString::number(order[plan.reference])));
    // The reference's homography is the identity.
    QVERIFY(cornerDistance(toTransform(plan.homographies[plan.reference]), QTransform(), views.size) < 1e-12);

    // Every pair of views, neighbours or not, against the truth: view i's
    // pixels into the reference frame and back out into view j's.
    for (int a = 0; a < int(order.size()); ++a) {
        for (int b = 0; b < int(order.size()); ++b) {
            if (a == b) {
                continue;
            }
            const QTransform found =
                toTransform(plan.homographies[a]) * toTransform(plan.homographies[b]).inverted();
            const double error = cornerDistance(found, views.between(order[a], order[b]), views.size);
            QVERIFY2(error < 0.3, qPrintable(QStringLiteral("view %1 to view %2: %3 px")
                                                 .arg(order[a])
                                                 .arg(order[b])
                                                 .arg(error)));
        }
    }
    // The same photos in the order given by the table's first row of this
    // set give the same reference and the same homographies.
    const TavoStitchingPanoramaPlan inOrder = planInOrder(set);
    QVERIFY(inOrder.valid);
    QCOMPARE(order[plan.reference], inOrder.reference);
    for (int a = 0; a < int(order.size()); ++a) {
        const double difference = cornerDistance(toTransform(plan.homographies[a]),
                                                 toTransform(inOrder.homographies[order[a]]), views.size);
        QVERIFY2(difference < 1e-6, qPrintable(QString::number(difference)));
    }
    QCOMPARE(plan.pairs.size(), inOrder.pairs.size());
    QVERIFY(plan.adjustedMatches > 0);
    QCOMPARE(plan.adjustedMatches, inOrder.adjustedMatches);
}

void tst_PanoramaPlanner::plan_leavesOutAnIntruderAndKeepsTheRest_data()
{
    QTest::addColumn<int>("set");
    QTest::addColumn<QImage>("intruder");
    QTest::addColumn<int>("at"); // its place in the list
    // The view the intruder shares the most features with, or -1.
    QTest::addColumn<int>("rival");
    QTest::newRow("pan, a view of another photo") << 0 << TavoTest::intruderView() << 2 << -1;
    // It shares more features with the centre than any true neighbour does:
    // were its refusal counted, it would take the place of one of the
    // centre's eight neighbours.
    QTest::newRow("3 x 3 grid, the centre's content in waves")
        << 3 << TavoTest::wavyView(TavoTest::nineGridViews(), 4) << 4 << 4;
}

void tst_PanoramaPlanner::plan_leavesOutAnIntruderAndKeepsTheRest()
{
    QFETCH(int, set);
    QFETCH(QImage, intruder);
    QFETCH(int, at);
    QFETCH(int, rival);
    const TavoTest::ViewSet views = viewSet(set);
    const QList<QImage> images = TavoTest::renderViews(views);
    const QStringList names = viewNames(int(images.size()));
    const TavoStitchingPanoramaPlan alone = planInOrder(set);
    QVERIFY2(alone.valid, qPrintable(alone.reason));

    QList<QImage> withIntruder = images;
    QStringList namesWithIntruder = names;
    withIntruder.insert(at, intruder);
    namesWithIntruder.insert(at, QStringLiteral("intruder.png"));
    QList<Step> steps;
    const TavoStitchingPanoramaPlan plan = TavoStitchingPanoramaPlanner::plan(
        withIntruder, namesWithIntruder, {},
        [&](TavoStitchingPanoramaPlanner::Stage stage, int done, int total) { steps.append({stage, done, total}); });
    QVERIFY2(plan.valid, qPrintable(plan.reason));
    const QString fault = progressFault(steps, int(withIntruder.size()), int(plan.pairs.size()));
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    QCOMPARE(plan.leftOut.size(), 1);
    QCOMPARE(plan.leftOut[0].photo, at);
    QVERIFY2(!plan.leftOut[0].reason.isEmpty(), qPrintable(plan.leftOut[0].reason));
    QCOMPARE(plan.placed.size(), images.size());
    QVERIFY(!plan.placed.contains(at));
    const auto withoutIntruder = [&](int k) { return k < at ? k : k - 1; };
    const auto involves = [](const TavoStitchingPanoramaPair &pair, int k) {
        return pair.source == k || pair.reference == k;
    };
    // Every refused pair is one with the intruder, and the others are the
    // pairs registered without it.
    QList<std::pair<int, int>> truePairs;
    for (const TavoStitchingPanoramaPair &pair : plan.pairs) {
        QCOMPARE(!pair.registration.accepted, involves(pair, at));
        if (!involves(pair, at)) {
            truePairs.append({withoutIntruder(pair.source), withoutIntruder(pair.reference)});
        }
    }
    QList<std::pair<int, int>> pairsAlone;
    for (const TavoStitchingPanoramaPair &pair : alone.pairs) {
        pairsAlone.append({pair.source, pair.reference});
    }
    QCOMPARE(truePairs, pairsAlone);
    if (rival >= 0) {
        // The rival's pair with the intruder was registered and refused,
        // and it shares more matches than any of the rival's true pairs.
        const int rivalAt = rival < at ? rival : rival + 1;
        const auto found = std::find_if(plan.pairs.begin(), plan.pairs.end(), [&](const TavoStitchingPanoramaPair &pair) {
            return involves(pair, at) && involves(pair, rivalAt);
        });
        QVERIFY(found != plan.pairs.end());
        QVERIFY(!found->registration.accepted);
        for (const TavoStitchingPanoramaPair &pair : alone.pairs) {
            if (involves(pair, rival)) {
                QVERIFY2(pair.registration.matches < found->registration.matches,
                         qPrintable(QStringLiteral("%1 against %2")
                                        .arg(pair.registration.matches)
                                        .arg(found->registration.matches)));
            }
        }
    }
    // The others are placed exactly as without it.
    QCOMPARE(withoutIntruder(plan.reference), alone.reference);
    for (int k : plan.placed) {
        const double difference = cornerDistance(toTransform(plan.homographies[k]),
                                                 toTransform(alone.homographies[withoutIntruder(k)]), views.size);
        QVERIFY2(difference < 1e-6, qPrintable(QString::number(difference)));
    }
}

void tst_PanoramaPlanner::plan_repeatingScene_dropsWhatContradicts_data()
{
    QTest::addColumn<QList<QImage>>("views");
    const QImage life = TavoTest::sampleImage(QStringLiteral("photos/life_by_Aitzol_Berasategi.jpg"));
    // The later views see the first again, as round a full turn, but
    // along a plane: no homography closes the loop.
    QTest::newRow("8 views 300 px apart, the scene repeating every 4")
        << viewsAlong(repeated(life, QRect(600, 800, 1200, 600), 4), 8, 300, QPoint(0, 100));
    QTest::newRow("6 views 200 px apart, the scene repeating every 6")
        << viewsAlong(repeated(life, QRect(1400, 900, 1200, 600), 3), 6, 200, QPoint(0, 100));
    QTest::newRow("7 views 250 px apart, the scene repeating every 6")
        << viewsAlong(repeated(life, QRect(200, 500, 1500, 600), 3), 7, 250, QPoint(0, 100));
}

void tst_PanoramaPlanner::plan_repeatingScene_dropsWhatContradicts()
{
    QFETCH(QList<QImage>, views);
    const TavoStitchingPanoramaPlan plan = TavoStitchingPanoramaPlanner::plan(views, viewNames(int(views.size())), {});
    QVERIFY2(plan.valid, qPrintable(plan.reason));
    // Some view was matched to its repeat, and that pair is left out.
    QVERIFY(!plan.droppedPairs.isEmpty());
    for (const TavoStitchingPanoramaDroppedPair &dropped : plan.droppedPairs) {
        QVERIFY2(dropped.reason.startsWith("contradicts the other pairs: "), qPrintable(dropped.reason));
    }
    const auto isDropped = [&](const TavoStitchingPanoramaPair &pair) {
        return std::any_of(plan.droppedPairs.begin(), plan.droppedPairs.end(), [&](const auto &dropped) {
            return dropped.source == pair.source && dropped.reference == pair.reference;
        });
    };
    for (int k : plan.placed) {
        const QString fault = placementFault(toTransform(plan.homographies[k]), views[k].size());
        QVERIFY2(fault.isEmpty(), qPrintable(QStringLiteral("view %1: %2").arg(k).arg(fault)));
    }
    // Every pair the plan keeps holds in it; every dropped pair was accepted.
    for (const TavoStitchingPanoramaPair &pair : plan.pairs) {
        if (isDropped(pair)) {
            QVERIFY(pair.registration.accepted);
        } else if (pair.registration.accepted) {
            const QTransform placed = toTransform(plan.homographies[pair.source])
                * toTransform(plan.homographies[pair.reference]).inverted();
            const double error = cornerDistance(placed, pair.registration.transform(), views[pair.source].size());
            QVERIFY2(error < 1, qPrintable(QStringLiteral("view %1 onto view %2: %3 px")
                                               .arg(pair.source)
                                               .arg(pair.reference)
                                               .arg(error)));
        }
    }
}

void tst_PanoramaPlanner::plan_tiledTexture_pairsRefusedAsAmbiguous()
{
    // A tile 350 px across: each view holds a tile and more, so each pair
    // matches as well at two offsets a tile apart.
    const QImage life = TavoTest::sampleImage(QStringLiteral("photos/life_by_Aitzol_Berasategi.jpg"));
    const QList<QImage> views = viewsAlong(repeated(life, QRect(900, 700, 350, 350), 6, 3), 3, 200, QPoint(50, 60));
    const TavoStitchingPanoramaPlan plan = TavoStitchingPanoramaPlanner::plan(views, viewNames(3), {});
    QVERIFY(!plan.valid);
    QCOMPARE(plan.pairs.size(), 3);
    for (const TavoStitchingPanoramaPair &pair : plan.pairs) {
        QVERIFY(!pair.registration.accepted);
        QVERIFY2(pair.registration.reason.startsWith("the match is ambiguous: "), qPrintable(pair.registration.reason));
    }
    QCOMPARE(plan.leftOut.size(), 3);
    for (const TavoStitchingPanoramaLeftOut &left : plan.leftOut) {
        QVERIFY2(left.reason.contains("the match is ambiguous"), qPrintable(left.reason));
    }
}

void tst_PanoramaPlanner::plan_fullTurn_keepsItsLoop()
{
    // Ten views all the way round with a little barrel distortion: their
    // chained homographies miss the first view again by hundreds of pixels,
    // yet the loop is the camera's, not a contradiction.
    const TavoTest::CylinderScene scene =
        TavoTest::fullTurnScene(TavoTest::sampleImage(QStringLiteral("photos/life_by_Aitzol_Berasategi.jpg")));
    QList<TavoTest::TurningView> turn;
    for (int k = 0; k < 10; ++k) {
        TavoTest::TurningView view;
        view.yawDegrees = 36 * k;
        view.focalPx = 461;
        view.k1 = -0.06;
        turn.append(view);
    }
    const TavoTest::TurningSet set = TavoTest::renderTurningSet(scene, turn);
    const TavoStitchingPanoramaPlan plan = TavoStitchingPanoramaPlanner::plan(set.views, viewNames(10), {});
    // Each view's pair with the next, the last with the first included.
    for (int k = 0; k < 10; ++k) {
        const int next = (k + 1) % 10;
        const auto found = std::find_if(plan.pairs.begin(), plan.pairs.end(), [&](const TavoStitchingPanoramaPair &pair) {
            return std::minmax(pair.source, pair.reference) == std::minmax(k, next);
        });
        QVERIFY2(found != plan.pairs.end() && found->registration.accepted, qPrintable(QString::number(k)));
    }
    QVERIFY2(plan.droppedPairs.isEmpty(), qPrintable(plan.droppedPairs.value(0).reason));
    // One plane cannot hold a full turn: a plan of homographies says so.
    const QRegularExpression planeRefusal("^(one plane cannot hold the photos|the pairs disagree): '");
    QVERIFY2(plan.valid || planeRefusal.match(plan.reason).hasMatch(), qPrintable(plan.reason));
    for (int k : plan.placed) {
        const QString fault = placementFault(toTransform(plan.homographies[k]), set.views[k].size());
        QVERIFY2(!plan.valid || fault.isEmpty(), qPrintable(QStringLiteral("view %1: %2").arg(k).arg(fault)));
    }
}

void tst_PanoramaPlanner::plan_tieOfGroups_decidedByContentAndSaid()
{
    // Two pairs of views of two photos: two groups of two, neither larger.
    const QImage life = TavoTest::sampleImage(QStringLiteral("photos/life_by_Aitzol_Berasategi.jpg"));
    const QImage seeding = TavoTest::sampleImage(QStringLiteral("photos/seeding_by_Clements_Engelhardt.jpg"));
    const QList<QImage> images{TavoTest::viewOf(life, TavoTest::viewPlacement(1400, 500), QSize(480, 360)),
                               TavoTest::viewOf(life, TavoTest::viewPlacement(1700, 520), QSize(480, 360)),
                               TavoTest::viewOf(seeding, TavoTest::viewPlacement(1180, 1200), QSize(480, 360)),
                               TavoTest::viewOf(seeding, TavoTest::viewPlacement(1480, 1190), QSize(480, 360))};
    const QStringList names{"life1.png", "life2.png", "seeding1.png", "seeding2.png"};
    QList<int> kept;
    for (const QList<int> &order : {QList<int>{0, 1, 2, 3}, QList<int>{3, 2, 1, 0}, QList<int>{2, 0, 3, 1}}) {
        const TavoStitchingPanoramaPlan plan =
            TavoStitchingPanoramaPlanner::plan(permuted(images, order), permuted(names, order), {});
        QVERIFY2(plan.valid, qPrintable(plan.reason));
        QCOMPARE(plan.placed.size(), 2);
        QList<int> placed;
        for (int k : plan.placed) {
            placed.append(order[k]);
        }
        std::sort(placed.begin(), placed.end());
        // The same group whatever the order: the choice is the content's.
        if (kept.isEmpty()) {
            kept = placed;
        }
        QCOMPARE(placed, kept);
        QVERIFY(placed == (QList<int>{0, 1}) || placed == (QList<int>{2, 3}));
        QCOMPARE(plan.leftOut.size(), 2);
        for (const TavoStitchingPanoramaLeftOut &left : plan.leftOut) {
            QVERIFY2(left.reason.contains("in a group as large as the 2 photos kept") && left.reason.contains("tie")
                         && !left.reason.contains("largest"),
                     qPrintable(left.reason));
        }
    }
}

void tst_PanoramaPlanner::plan_refusesPhotosThatDoNotOverlap()
{
    // Views of one photo a view apart and more, and of another.
    const QImage life = TavoTest::sampleImage(QStringLiteral("photos/life_by_Aitzol_Berasategi.jpg"));
    const QList<QImage> images{TavoTest::viewOf(life, TavoTest::viewPlacement(100, 100), QSize(320, 240)),
                               TavoTest::viewOf(life, TavoTest::viewPlacement(1500, 1200), QSize(320, 240)),
                               TavoTest::intruderView()};
    const QStringList names{"a.png", "b.png", "c.png"};
    const TavoStitchingPanoramaPlan plan = TavoStitchingPanoramaPlanner::plan(images, names, {});
    QVERIFY(!plan.valid);
    QVERIFY2(plan.reason.contains("no two"), qPrintable(plan.reason));
    QVERIFY(plan.placed.isEmpty());
    QCOMPARE(plan.leftOut.size(), 3);
    for (const TavoStitchingPanoramaLeftOut &left : plan.leftOut) {
        QVERIFY(!left.reason.isEmpty());
        QVERIFY(!left.reason.contains("SOURCE") && !left.reason.contains("REFERENCE"));
    }
}

void tst_PanoramaPlanner::plan_refusesFewerThanTwoPhotos()
{
    const QImage one = TavoTest::intruderView();
    QVERIFY(!TavoStitchingPanoramaPlanner::plan({one}, {"one.png"}, {}).valid);
    QVERIFY(!TavoStitchingPanoramaPlanner::plan({}, {}, {}).valid);
    const TavoStitchingPanoramaPlan mismatched = TavoStitchingPanoramaPlanner::plan({one, one}, {"one.png"}, {});
    QVERIFY(!mismatched.valid);
    QVERIFY(!mismatched.reason.isEmpty());
}

QTEST_GUILESS_MAIN(tst_PanoramaPlanner)
#include "tst_panoramaplanner.moc"
