// The panorama planner on sets of views made from the shipped photos with
// known homographies, given in shuffled orders, with an intruder, and with
// nothing that overlaps.
#include "tavotestdata.h"

#include <tavostitchingpanoramaplanner.h>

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

} // namespace

class tst_PanoramaPlanner : public QObject
{
    Q_OBJECT

private slots:
    void plan_recoversEveryPairInAnyOrder_data();
    void plan_recoversEveryPairInAnyOrder();
    void plan_leavesOutAnIntruderAndKeepsTheRest();
    void plan_refusesPhotosThatDoNotOverlap();
    void plan_refusesFewerThanTwoPhotos();
};

void tst_PanoramaPlanner::plan_recoversEveryPairInAnyOrder_data()
{
    QTest::addColumn<int>("set");
    QTest::addColumn<QList<int>>("order");
    QTest::newRow("pan, in order") << 0 << QList<int>{0, 1, 2, 3};
    QTest::newRow("pan, shuffled") << 0 << QList<int>{2, 0, 3, 1};
    QTest::newRow("pan, reversed") << 0 << QList<int>{3, 2, 1, 0};
    QTest::newRow("2 x 2 grid, in order") << 1 << QList<int>{0, 1, 2, 3};
    QTest::newRow("2 x 2 grid, shuffled") << 1 << QList<int>{3, 1, 0, 2};
    QTest::newRow("exposure step, in order") << 2 << QList<int>{0, 1, 2};
    QTest::newRow("exposure step, shuffled") << 2 << QList<int>{1, 2, 0};
}

void tst_PanoramaPlanner::plan_recoversEveryPairInAnyOrder()
{
    QFETCH(int, set);
    QFETCH(QList<int>, order);
    const TavoTest::ViewSet views =
        set == 0 ? TavoTest::panViews() : set == 1 ? TavoTest::gridViews() : TavoTest::exposureStepViews();
    const QList<QImage> images = TavoTest::renderViews(views);
    const QStringList names = viewNames(int(images.size()));

    const TavoStitchingPanoramaPlan plan =
        TavoStitchingPanoramaPlanner::plan(permuted(images, order), permuted(names, order), {});
    QVERIFY2(plan.valid, qPrintable(plan.reason));
    QCOMPARE(plan.placed.size(), images.size());
    QVERIFY(plan.leftOut.isEmpty());
    QCOMPARE(plan.homographies.size(), images.size());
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
    const TavoStitchingPanoramaPlan inOrder = TavoStitchingPanoramaPlanner::plan(images, names, {});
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

void tst_PanoramaPlanner::plan_leavesOutAnIntruderAndKeepsTheRest()
{
    const TavoTest::ViewSet views = TavoTest::panViews();
    const QList<QImage> images = TavoTest::renderViews(views);
    const QStringList names = viewNames(int(images.size()));
    const TavoStitchingPanoramaPlan alone = TavoStitchingPanoramaPlanner::plan(images, names, {});
    QVERIFY2(alone.valid, qPrintable(alone.reason));

    // The intruder goes in the middle of the list.
    QList<QImage> withIntruder = images;
    QStringList namesWithIntruder = names;
    withIntruder.insert(2, TavoTest::intruderView());
    namesWithIntruder.insert(2, QStringLiteral("intruder.png"));
    const TavoStitchingPanoramaPlan plan = TavoStitchingPanoramaPlanner::plan(withIntruder, namesWithIntruder, {});
    QVERIFY2(plan.valid, qPrintable(plan.reason));
    QCOMPARE(plan.leftOut.size(), 1);
    QCOMPARE(plan.leftOut[0].photo, 2);
    QVERIFY2(!plan.leftOut[0].reason.isEmpty(), qPrintable(plan.leftOut[0].reason));
    QCOMPARE(plan.placed.size(), images.size());
    QVERIFY(!plan.placed.contains(2));
    // Every refused pair is one with the intruder, and it names the photos.
    for (const TavoStitchingPanoramaPair &pair : plan.pairs) {
        QCOMPARE(!pair.registration.accepted, pair.source == 2 || pair.reference == 2);
    }
    // The others are placed exactly as without it.
    const auto withoutIntruder = [](int k) { return k < 2 ? k : k - 1; };
    QCOMPARE(withoutIntruder(plan.reference), alone.reference);
    for (int k : plan.placed) {
        const double difference = cornerDistance(toTransform(plan.homographies[k]),
                                                 toTransform(alone.homographies[withoutIntruder(k)]), views.size);
        QVERIFY2(difference < 1e-6, qPrintable(QString::number(difference)));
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
