// The generator of a turning camera's views: each pixel against the cylinder
// formula worked out here from the camera record forwards, the full turn's
// ends, the sense of yaw, pitch and roll and the lens term as the content
// moves, and the pasted shapes.
#include "tavotestdata.h"
#include "tavoturningcamera.h"

#include <QTest>

#include <algorithm>
#include <cmath>

using TavoTest::TurningView;

// Lets a QVariant hold a TurningView, which is how addColumn and QFETCH carry a view from a data
// row into its test. The macro has to stand at global scope, outside the namespaces.
Q_DECLARE_METATYPE(TavoTest::TurningView)

namespace {

using Ray = std::array<double, 3>;

// The pixel comparisons loop over these three; alpha is left out because it must be exactly 255
// where a colour is shown and is compared on its own.
int (*const colourChannels[])(QRgb) = {qRed, qGreen, qBlue};

// Where camera sees world ray d, straight from the record's definition.
QPointF projected(const TavoStitchingCamera &camera, const Ray &d)
{
    // The rotation is stored row by row and takes world to camera: each row is one camera axis
    // written in world coordinates, so c[2] is the depth along the view.
    const auto &r = camera.rotation;
    const double c[3] = {r[0] * d[0] + r[1] * d[1] + r[2] * d[2], r[3] * d[0] + r[4] * d[1] + r[5] * d[2],
                         r[6] * d[0] + r[7] * d[1] + r[8] * d[2]};
    // There is no guard for a depth of zero or less, so the ray must point ahead of the camera.
    // Rays from rayAt do when cast through a camera near enough in direction, as in these tests.
    const double px = c[0] / c[2];
    const double py = c[1] / c[2];
    // The lens factor acts on the normalised point, before the focal length scales it. With k1 =
    // -0.06 a point at p = (0.5, 0) gets m = 0.985 and is seen at 0.4925.
    const double m = 1 + camera.k1 * (px * px + py * py);
    return QPointF(camera.principalX + camera.focalPx * px * m, camera.principalY + camera.focalPx * py * m);
}

// A ray that camera sees at (x, y): the lens undone by fixed-point steps
// p = q / (1 + k1 |p|^2), then the rotation's transpose.
Ray rayAt(const TavoStitchingCamera &camera, double x, double y)
{
    const double qx = (x - camera.principalX) / camera.focalPx;
    const double qy = (y - camera.principalY) / camera.focalPx;
    double px = qx;
    double py = qy;
    // Each step divides the seen point q by the factor at the current estimate, which settles for
    // the small k1 values used here. With k1 = -0.06 and q = 0.5 the estimates run 0.5, 0.50761,
    // 0.50785. Nothing here tests for convergence; the cylinder test does so by projecting the ray
    // back.
    for (int i = 0; i < 100; ++i) {
        const double m = 1 + camera.k1 * (px * px + py * py);
        px = qx / m;
        py = qy / m;
    }
    const auto &r = camera.rotation;
    // This multiplies the transpose by (px, py, 1), which undoes the rotation only because its
    // rows are orthonormal. The ray is not scaled to unit length; the users of it depend on ratios
    // alone.
    return {r[0] * px + r[3] * py + r[6], r[1] * px + r[4] * py + r[7], r[2] * px + r[5] * py + r[8]};
}

QImage lifePhoto()
{
    return TavoTest::sampleImage(QStringLiteral("photos/life_by_Aitzol_Berasategi.jpg"));
}

// The weights add up to 1, so white stays 255. The result stays a double, so sums over patches and
// columns carry no rounding to whole levels.
double grey(QRgb c)
{
    return 0.299 * qRed(c) + 0.587 * qGreen(c) + 0.114 * qBlue(c);
}

// Reads the pixel at floor(x), floor(y) and its right and lower neighbours even when the fraction
// is 0. The position must therefore satisfy 0 <= x < width - 1 and 0 <= y < height - 1, or pixel()
// is asked for a place outside the image.
double greyAt(const QImage &image, double x, double y)
{
    const int x0 = int(std::floor(x));
    const int y0 = int(std::floor(y));
    const double fx = x - x0;
    const double fy = y - y0;
    return (grey(image.pixel(x0, y0)) * (1 - fx) + grey(image.pixel(x0 + 1, y0)) * fx) * (1 - fy)
           + (grey(image.pixel(x0, y0 + 1)) * (1 - fx) + grey(image.pixel(x0 + 1, y0 + 1)) * fx) * fy;
}

// Where b shows the (2 half + 1)-square patch of a centred on pa (sampled
// bilinearly), turned by
// turnDegrees (clockwise on the screen), searched over whole pixels within
// radius of guess and refined by a parabola through the neighbours. False
// when the best match is not clearly better than the rest of the search:
// at least twice as close as the median.
bool findPatch(const QImage &a, QPointF pa, const QImage &b, QPoint guess, int radius, int half, double turnDegrees,
               QPointF *found)
{
    // With y pointing down, a positive angle turns clockwise on the screen: at 90 degrees the
    // patch offset (1, 0) is looked up in b at (0, 1), below the centre.
    const double c = std::cos(turnDegrees * M_PI / 180);
    const double s = std::sin(turnDegrees * M_PI / 180);
    const int side = 2 * radius + 1;
    // One cost for each candidate, row by row: entry j * side + i belongs to the position guess +
    // (i - radius, j - radius). A radius of 12 gives 25 x 25 = 625 candidates.
    QList<double> costs(side * side);
    for (int j = 0; j < side; ++j) {
        for (int i = 0; i < side; ++i) {
            double sum = 0;
            for (int dy = -half; dy <= half; ++dy) {
                for (int dx = -half; dx <= half; ++dx) {
                    sum += std::abs(greyAt(a, pa.x() + dx, pa.y() + dy)
                                    - greyAt(b, guess.x() + i - radius + c * dx - s * dy,
                                             guess.y() + j - radius + s * dx + c * dy));
                }
            }
            costs[j * side + i] = sum;
        }
    }
    // min_element returns the first of equal minima, so the entries before it, including the left
    // and upper neighbours, are strictly larger. The parabola step relies on that.
    const qsizetype best = std::min_element(costs.begin(), costs.end()) - costs.begin();
    const int i = int(best % side);
    const int j = int(best / side);
    // A minimum on the rim lacks a neighbour on one side for the parabola, and the true minimum
    // may lie beyond the searched square.
    if (i == 0 || j == 0 || i == side - 1 || j == side - 1) {
        return false;
    }
    // Offset of the lowest point of the parabola through three costs one pixel apart. Costs 4, 1,
    // 2 give 0.5 * 2 / 4 = 0.25, a shift towards the smaller neighbour. As before > at and after
    // >= at, the divisor is positive and the result stays within half a pixel.
    const auto vertex = [](double before, double at, double after) {
        return 0.5 * (before - after) / (before - 2 * at + after);
    };
    *found = QPointF(guess.x() + i - radius + vertex(costs[best - 1], costs[best], costs[best + 1]),
                     guess.y() + j - radius + vertex(costs[best - side], costs[best], costs[best + side]));
    // Sorting a copy keeps costs in position order, since costs[best] is still read below. By then
    // *found is already written, so it holds a position even when the median comparison returns
    // false.
    QList<double> sorted = costs;
    std::sort(sorted.begin(), sorted.end());
    return costs[best] < 0.5 * sorted.at(sorted.size() / 2);
}

} // namespace

// The tests share nothing but the photo. QTest pairs each slot with the slot of the same name plus
// _data, which supplies its rows, so the two names must change together.
class tst_TurningCamera : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void view_showsTheCylinderWhereItsRaysMeetIt_data();
    void view_showsTheCylinderWhereItsRaysMeetIt();
    void fullTurn_endsJoinWithoutASeam_data();
    void fullTurn_endsJoinWithoutASeam();
    void rotation_movesTheSceneAsTheConventionSays_data();
    void rotation_movesTheSceneAsTheConventionSays();
    void lens_k1MovesACornerAsTheFormulaSays_data();
    void lens_k1MovesACornerAsTheFormulaSays();
    void pasteEllipse_pastesTheShapeAndKeepsItsMask();

private:
    // Loaded once in initTestCase and only read afterwards; the tests that alter pixels do so on
    // their own copies of rendered views.
    QImage m_life;
};

void tst_TurningCamera::initTestCase()
{
    m_life = lifePhoto();
    // A failed check in initTestCase stops QTest from running the test functions, so none of them
    // has to deal with a null photo.
    QVERIFY(!m_life.isNull());
}

void tst_TurningCamera::view_showsTheCylinderWhereItsRaysMeetIt_data()
{
    QTest::addColumn<double>("spanDegrees"); // 360: a full turn
    QTest::addColumn<TurningView>("view");
    QTest::addColumn<QRgb>("outside");

    // Transparent black has two uses: it is the colour handed to the scene for places off the
    // cylinder, and it tells the test that the row's view must not contain such a place.
    const QRgb none = qRgba(0, 0, 0, 0);
    QTest::newRow("level, the span's centre") << 120.0 << TurningView{0, 0, 0, 500, QSize(480, 360)} << none;
    QTest::newRow("turned, pitched and rolled") << 120.0 << TurningView{-25, 6, -4, 450, QSize(480, 360)} << none;
    QTest::newRow("barrel lens") << 120.0 << TurningView{15, -3, 2, 480, QSize(480, 360), -0.06} << none;
    QTest::newRow("pincushion lens") << 120.0 << TurningView{-10, 2, 0, 480, QSize(480, 360), 0.05} << none;
    QTest::newRow("portrait") << 120.0 << TurningView{30, 0, 1, 420, QSize(300, 450)} << none;
    QTest::newRow("darker") << 120.0 << TurningView{5, 0, 0, 500, QSize(480, 360), 0, 0.6} << none;
    QTest::newRow("brighter, clipped") << 120.0 << TurningView{5, 0, 0, 500, QSize(480, 360), 0, 1.5} << none;
    QTest::newRow("past the span's edge and top, marked")
        << 90.0 << TurningView{35, 10, 0, 500, QSize(480, 360)} << qRgb(255, 0, 255);
    // At yaw 180 the view's middle looks at the joint where the turn's last column meets its
    // first, so sampling has to wrap there.
    QTest::newRow("full turn, across its ends") << 360.0 << TurningView{180, 0, 0, 500, QSize(480, 360)} << none;
    QTest::newRow("full turn, across its middle") << 360.0 << TurningView{0, -5, 0, 500, QSize(480, 360)} << none;
    QTest::newRow("full turn, barrel, rolled across its ends")
        << 360.0 << TurningView{-170, 4, 5, 450, QSize(480, 360), -0.06} << none;
}

// Works backwards from each output pixel: the camera record gives its ray, the ray gives a place
// (u, v) on the cylinder, and a bilinear sample of the photo there, times the gain, gives the
// expected colour. The generator and its record are thereby tested together.
void tst_TurningCamera::view_showsTheCylinderWhereItsRaysMeetIt()
{
    QFETCH(double, spanDegrees);
    QFETCH(TurningView, view);
    QFETCH(QRgb, outside);

    const bool fullTurn = spanDegrees == 360;
    const TavoTest::CylinderScene scene =
        fullTurn ? TavoTest::fullTurnScene(m_life) : TavoTest::cylinderScene(m_life, spanDegrees, outside);
    const TavoTest::TurningSet set = TavoTest::renderTurningSet(scene, {view});
    QCOMPARE(set.views.size(), 1);
    QCOMPARE(set.cameras.size(), 1);
    const QImage &image = set.views.at(0);
    const TavoStitchingCamera &camera = set.cameras.at(0);
    QCOMPARE(image.size(), view.size);
    QCOMPARE(camera.focalPx, view.focalPx);
    QCOMPARE(camera.k1, view.k1);
    QCOMPARE(camera.principalX, (view.size.width() - 1) / 2.0);
    QCOMPARE(camera.principalY, (view.size.height() - 1) / 2.0);

    // The cylinder's picture: a full turn's is the photo, then its mirror.
    const int w = m_life.width();
    const int h = m_life.height();
    // Mirroring doubles the picture's width, so a full turn spreads 2 w columns over 360 degrees.
    const int cylinderWidth = fullTurn ? 2 * w : w;
    // The radius in pixels, which is also the number of columns per radian: 3000 columns over 120
    // degrees give 3000 / 2.0944 = 1432.4.
    const double r = cylinderWidth / (spanDegrees * M_PI / 180);
    // Adding the width after the first remainder brings negative columns into range. For w = 4,
    // column -1 becomes 7 and then 0, and column 4 becomes 3, so the photo's end columns sit
    // beside their own copies at both joints.
    const auto cylinderPixel = [&](int x, int y) {
        if (fullTurn) {
            x = (x % cylinderWidth + cylinderWidth) % cylinderWidth;
            x = x < w ? x : cylinderWidth - 1 - x;
        }
        return m_life.pixel(qBound(0, x, w - 1), qBound(0, y, h - 1));
    };
    int outsidePixels = 0;
    int insidePixels = 0;
    for (int y = 0; y < view.size.height(); ++y) {
        for (int x = 0; x < view.size.width(); ++x) {
            const Ray d = rayAt(camera, x, y);
            const QPointF back = projected(camera, d);
            // Tests the expected side itself: a lens inversion that had not settled, or a rotation
            // that is not orthonormal, stops here instead of showing up as a wrong colour.
            QVERIFY(std::abs(back.x() - x) < 1e-9 && std::abs(back.y() - y) < 1e-9);
            // atan2 is 0 straight ahead along z, which puts that direction at the picture's middle
            // column, and it grows towards x, to the right.
            const double u = cylinderWidth / 2.0 + r * std::atan2(d[0], d[2]);
            // Dividing by the horizontal distance finds the height where the ray meets the
            // cylinder's wall. The ray (0, 0.1, 1) lands 0.1 r below the middle row.
            const double v = h / 2.0 + r * d[1] / std::hypot(d[0], d[2]);
            const QRgb shown = image.pixel(x, y);
            // Rounding may put a place this close to an edge on either side of it, so such pixels
            // are counted neither as inside nor as outside. A full turn has only a top and a
            // bottom edge.
            const double margin = 1e-6;
            if ((!fullTurn && (u < -margin || u > w - 1 + margin)) || v < -margin || v > h - 1 + margin) {
                QCOMPARE(shown, outside);
                ++outsidePixels;
                continue;
            }
            if ((!fullTurn && (u < margin || u > w - 1 - margin)) || v < margin || v > h - 1 - margin) {
                continue;
            }
            const int x0 = int(std::floor(u));
            const int y0 = int(std::floor(v));
            const double fx = u - x0;
            const double fy = v - y0;
            const QRgb c[4] = {cylinderPixel(x0, y0), cylinderPixel(x0 + 1, y0), cylinderPixel(x0, y0 + 1),
                               cylinderPixel(x0 + 1, y0 + 1)};
            for (int (*channel)(QRgb) : colourChannels) {
                const double value = (channel(c[0]) * (1 - fx) + channel(c[1]) * fx) * (1 - fy)
                                     + (channel(c[2]) * (1 - fx) + channel(c[3]) * fx) * fy;
                // The gain multiplies the interpolated value and clipping comes last: 200 at a
                // gain of 1.5 is 300 and is expected as 255.
                const double expected = std::min(255.0, value * view.gain);
                // Half a level allows rounding to the nearest value but not truncation: for 127.6
                // expected, 128 passes and 127 does not.
                if (std::abs(channel(shown) - expected) > 0.5 + 1e-9) {
                    QFAIL(qPrintable(QStringLiteral("(%1, %2): %3 shown, %4 expected")
                                         .arg(x)
                                         .arg(y)
                                         .arg(channel(shown))
                                         .arg(expected)));
                }
            }
            QCOMPARE(qAlpha(shown), 255);
            ++insidePixels;
        }
    }
    // Guards against passing with little compared: more than half the view must have gone through
    // the colour comparison.
    QVERIFY(insidePixels > view.size.width() * view.size.height() / 2);
    // The row marked with a colour must really reach past the cylinder, and the other rows must
    // not. At yaw 35 the right edge looks about 35 + 25.6 degrees aside, past the 45 degrees of a
    // 90 degree span.
    QCOMPARE(outsidePixels > 0, outside != qRgba(0, 0, 0, 0));
}

void tst_TurningCamera::fullTurn_endsJoinWithoutASeam_data()
{
    QTest::addColumn<double>("yawDegrees");
    QTest::newRow("the photo's first column, at the ends") << 180.0;
    QTest::newRow("the photo's last column, beside its mirror") << 0.0;
}

// Measures the mean grey step between neighbouring columns over the whole height. Entry x of steps
// lies between columns x and x + 1, so the joint is entry 239.
void tst_TurningCamera::fullTurn_endsJoinWithoutASeam()
{
    QFETCH(double, yawDegrees);

    // The joint lies on the view's middle, between columns 239 and 240.
    const TurningView view{yawDegrees, 0, 0, 500, QSize(480, 360)};
    const QImage image = TavoTest::renderTurningView(TavoTest::fullTurnScene(m_life), view);
    QCOMPARE(image.size(), view.size);
    QList<double> steps;
    for (int x = 0; x + 1 < image.width(); ++x) {
        double sum = 0;
        for (int y = 0; y < image.height(); ++y) {
            QCOMPARE(qAlpha(image.pixel(x, y)), 255);
            sum += std::abs(grey(image.pixel(x + 1, y)) - grey(image.pixel(x, y)));
        }
        steps.append(sum / image.height());
    }
    // Two photo columns that do not continue each other would make the
    // step at the joint one of the largest; continued, it is below the
    // typical step.
    const double atJoint = steps.at(239);
    // Sorting destroys the column order, which is why the joint's step is read first.
    std::sort(steps.begin(), steps.end());
    const double median = steps.at(steps.size() / 2);
    QVERIFY2(atJoint < median, qPrintable(QStringLiteral("step %1 at the joint, median %2").arg(atJoint).arg(median)));
}

void tst_TurningCamera::rotation_movesTheSceneAsTheConventionSays_data()
{
    QTest::addColumn<TurningView>("view");
    QTest::addColumn<QPointF>("seenAt"); // a point of the level view, from its centre
    QTest::addColumn<QPointF>("expected"); // where the turned view shows it, from its centre

    const double f = 500;
    // A turn of 10 degrees moves the point straight ahead by f tan 10 = 88.16 pixels.
    const double shift = f * std::tan(10 * M_PI / 180);
    const double d = 120;
    const double c = std::cos(10 * M_PI / 180);
    const double s = std::sin(10 * M_PI / 180);
    // The view's size is not given in these rows and keeps its default; the test builds its level
    // view with the same size, so both share one principal point. Expected offsets have y pointing
    // down.
    QTest::newRow("yaw +10: the scene moves left") << TurningView{10, 0, 0, f} << QPointF(0, 0) << QPointF(-shift, 0);
    QTest::newRow("yaw -10: the scene moves right") << TurningView{-10, 0, 0, f} << QPointF(0, 0) << QPointF(shift, 0);
    QTest::newRow("pitch +10, up: the scene moves down")
        << TurningView{0, 10, 0, f} << QPointF(0, 0) << QPointF(0, shift);
    // The point (120, 0) is expected at (118.18, -20.84), which is up and thus anticlockwise on
    // the screen.
    QTest::newRow("roll +10, clockwise: the scene turns anticlockwise")
        << TurningView{0, 0, 10, f} << QPointF(d, 0) << QPointF(d * c, -d * s);
    QTest::newRow("roll -10, anticlockwise: the scene turns clockwise")
        << TurningView{0, 0, -10, f} << QPointF(0, d) << QPointF(-d * s, d * c);
    // Yaw about the world's vertical after pitch about the camera's own
    // axis: the centre looks 15 degrees right at 8 degrees up.
    const QPointF aside(f * std::tan(15 * M_PI / 180), -f * std::tan(8 * M_PI / 180) / std::cos(15 * M_PI / 180));
    // The point lies at (133.97, -72.75). The division by cos 15 tells the two orders of rotation
    // apart: pitch about the world's axis after the yaw would put it at (135.29, -70.27) instead.
    QTest::newRow("yaw +15 and pitch +8: the centre looks right and up")
        << TurningView{15, 8, 0, f} << aside << QPointF(0, 0);
}

// Each row is tested twice, once through the camera records alone and once in the rendered
// pictures. A sign that is wrong in both in the same way would still miss the expected position
// worked out in the data.
void tst_TurningCamera::rotation_movesTheSceneAsTheConventionSays()
{
    QFETCH(TurningView, view);
    QFETCH(QPointF, seenAt);
    QFETCH(QPointF, expected);

    const TavoTest::CylinderScene scene = TavoTest::cylinderScene(m_life, 120);
    const TurningView level{0, 0, 0, view.focalPx, view.size};
    const QImage before = TavoTest::renderTurningView(scene, level);
    const QImage after = TavoTest::renderTurningView(scene, view);
    const TavoStitchingCamera levelCamera = TavoTest::turningCamera(level);
    const TavoStitchingCamera camera = TavoTest::turningCamera(view);
    const QPointF centre(camera.principalX, camera.principalY);

    // The record: the ray that the level camera sees at seenAt, projected
    // through the turned camera.
    const Ray d = rayAt(levelCamera, centre.x() + seenAt.x(), centre.y() + seenAt.y());
    const QPointF recorded = projected(camera, d) - centre;
    QVERIFY2(std::abs(recorded.x() - expected.x()) < 1e-9 && std::abs(recorded.y() - expected.y()) < 1e-9,
             qPrintable(QStringLiteral("(%1, %2)").arg(recorded.x()).arg(recorded.y())));

    // The pictures: the level view's patch there is found where expected,
    // turned as the scene turns (-roll on the screen).
    const QPointF exact = centre + expected;
    QPointF found;
    // The guess is the exact position rounded to a whole pixel, and the 15 x 15 patch is searched
    // up to 12 pixels around it. The minus sign is needed because the camera's roll turns the
    // picture the other way.
    QVERIFY(findPatch(before, centre + seenAt, after, exact.toPoint(), 12, 7, -view.rollDegrees, &found));
    QVERIFY2(std::hypot(found.x() - exact.x(), found.y() - exact.y()) < 0.5,
             qPrintable(QStringLiteral("found at (%1, %2), expected (%3, %4)")
                            .arg(found.x())
                            .arg(found.y())
                            .arg(exact.x())
                            .arg(exact.y())));
}

void tst_TurningCamera::lens_k1MovesACornerAsTheFormulaSays_data()
{
    QTest::addColumn<double>("k1");
    QTest::newRow("barrel: towards the centre") << -0.06;
    QTest::newRow("pincushion: towards the corner") << 0.05;
}

// Renders the same camera with and without the lens term and looks for one patch in both, so any
// movement between the pictures comes from k1.
void tst_TurningCamera::lens_k1MovesACornerAsTheFormulaSays()
{
    QFETCH(double, k1);

    // A point near the top-left corner: its ideal normalised point p is
    // seen at p (1 + k1 |p|^2).
    const double f = 400;
    const TurningView ideal{8, -2, 0, f, QSize(480, 360)};
    TurningView lens = ideal;
    lens.k1 = k1;
    const TavoTest::CylinderScene scene = TavoTest::cylinderScene(m_life, 120);
    const QImage before = TavoTest::renderTurningView(scene, ideal);
    const QImage after = TavoTest::renderTurningView(scene, lens);
    const QPoint corner(25, 20);
    const double px = (corner.x() - 239.5) / f;
    const double py = (corner.y() - 179.5) / f;
    // Here |p|^2 is 0.4466. With k1 = -0.06, m is 0.9732 and (25, 20) moves to (30.75, 24.27);
    // with 0.05, m is 1.0223 and it moves to (20.21, 16.44).
    const double m = 1 + k1 * (px * px + py * py);
    const QPointF expected(239.5 + f * px * m, 179.5 + f * py * m);
    const QPointF moved = expected - QPointF(corner);
    // The shifts are about 7.2 and 6.0 pixels, far beyond the half pixel allowed below, so a
    // render that ignored k1 could not pass.
    QVERIFY(std::hypot(moved.x(), moved.y()) > 5);

    QPointF found;
    // The radius and the patch are small enough to stay in the picture: from the rounded guess
    // (20, 16) the search reaches 8 + 6 pixels, to (6, 2).
    QVERIFY(findPatch(before, corner, after, expected.toPoint(), 8, 6, 0, &found));
    QVERIFY2(std::hypot(found.x() - expected.x(), found.y() - expected.y()) < 0.5,
             qPrintable(QStringLiteral("found at (%1, %2), expected (%3, %4)")
                            .arg(found.x())
                            .arg(found.y())
                            .arg(expected.x())
                            .arg(expected.y())));
}

// Uses the returned mask as the guide: where it is 255 the view must show the scaled texture, and
// where it is 0 the view must equal the copy kept from before.
void tst_TurningCamera::pasteEllipse_pastesTheShapeAndKeepsItsMask()
{
    const QImage texture = TavoTest::sampleImage(QStringLiteral("photos/seeding_by_Clements_Engelhardt.jpg"));
    QVERIFY(!texture.isNull());
    const QImage original =
        TavoTest::renderTurningView(TavoTest::cylinderScene(m_life, 120), TurningView{0, 0, 0, 300, QSize(200, 150)});
    const QPoint origin(2000, 1000);
    const double gain = 0.8;

    // An ellipse 61 x 41 inside the view, its centre on pixel (80, 60).
    QImage view = original;
    // The rectangle covers columns 50 to 110 and rows 40 to 80, both ends included.
    const QRect rect(50, 40, 61, 41);
    const QImage mask = TavoTest::pasteEllipse(view, rect, texture, origin, gain);
    QCOMPARE(mask.size(), view.size());
    QCOMPARE(mask.format(), QImage::Format_Grayscale8);
    int pasted = 0;
    for (int y = 0; y < view.height(); ++y) {
        for (int x = 0; x < view.width(); ++x) {
            const int value = mask.pixelColor(x, y).value();
            QVERIFY(value == 0 || value == 255);
            if (value == 0) {
                QCOMPARE(view.pixel(x, y), original.pixel(x, y));
                continue;
            }
            ++pasted;
            QVERIFY(rect.contains(x, y));
            // The rectangle's top-left pixel takes the texture pixel at origin, so view pixel (80,
            // 60) takes texture pixel (2030, 1020).
            const QRgb c = texture.pixel(origin + QPoint(x, y) - rect.topLeft());
            const QRgb shown = view.pixel(x, y);
            QCOMPARE(qAlpha(shown), 255);
            for (int (*channel)(QRgb) : colourChannels) {
                QVERIFY(std::abs(channel(shown) - channel(c) * gain) <= 0.5 + 1e-9);
            }
        }
    }
    // The area of a 30.5 x 20.5 half-axes ellipse; the middles of its sides
    // pasted and the corners of its box not.
    QVERIFY2(std::abs(pasted - M_PI * 30.5 * 20.5) < 0.02 * M_PI * 30.5 * 20.5, qPrintable(QString::number(pasted)));
    // The centre and the four outermost pixels of the ellipse, one on each side of the rectangle.
    for (const QPoint p : {QPoint(80, 60), QPoint(50, 60), QPoint(110, 60), QPoint(80, 40), QPoint(80, 80)}) {
        QCOMPARE(mask.pixelColor(p).value(), 255);
    }
    // Two pixels just beyond the sides, two corners of the box, and (52, 42), which is in the box
    // but outside the curve: (28 / 30.5)^2 + (18 / 20.5)^2 is 1.61.
    for (const QPoint p : {QPoint(49, 60), QPoint(111, 60), QPoint(50, 40), QPoint(110, 80), QPoint(52, 42)}) {
        QCOMPARE(mask.pixelColor(p).value(), 0);
    }

    // Across the view's corner and the texture's left edge: view pixel
    // (x, y) takes texture pixel (x - 5, y + 10), so nothing left of x = 5.
    QImage corner = original;
    // The rectangle hangs over the view's left and top edges and the texture origin is left of the
    // texture, so pasting must be cut by both images.
    const QImage cut = TavoTest::pasteEllipse(corner, QRect(-20, -10, 60, 40), texture, QPoint(-25, 0), 1);
    QCOMPARE(cut.size(), corner.size());
    for (int y = 0; y < corner.height(); ++y) {
        for (int x = 0; x < corner.width(); ++x) {
            if (cut.pixelColor(x, y).value() == 0) {
                QCOMPARE(corner.pixel(x, y), original.pixel(x, y));
                continue;
            }
            QVERIFY(x >= 5);
            QCOMPARE(corner.pixel(x, y), texture.pixel(x - 5, y + 10));
        }
    }
    // This pixel is inside the ellipse, but its texture column would be 2 - 5 = -3, so it must
    // stay unpasted.
    QCOMPARE(cut.pixelColor(2, 5).value(), 0);
    QCOMPARE(cut.pixelColor(10, 10).value(), 255);

    QImage untouched = original;
    // An empty texture gives a null mask instead of an all-zero one, and the view must keep its
    // pixels.
    QVERIFY(TavoTest::pasteEllipse(untouched, rect, QImage(), origin).isNull());
    QCOMPARE(untouched, original);
}

// Runs on a QCoreApplication: QImage needs no window system, so the test also works without a
// display.
QTEST_GUILESS_MAIN(tst_TurningCamera)
#include "tst_turningcamera.moc"
