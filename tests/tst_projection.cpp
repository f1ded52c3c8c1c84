// Photos of a camera that turns about one point, projected onto a plane, a
// cylinder or a sphere: the projection warp against the model's formulas,
// the map between photo and canvas, the fitted canvas, the assembly (a full
// turn whose edges meet) and the joint gains.
#include "tavoshapeviews.h"
#include "tavotestutil.h"
#include "tavoturningcamera.h"

#include <tavostitchingblend.h>
#include <tavostitchingblender.h>
#include <tavostitchingcamera.h>
#include <tavostitchingpanorama.h>

#include <testcontrols.h>

#include <QTest>

#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

using TavoTest::sameBytes;

namespace {

constexpr double pi = 3.14159265358979323846;

double radians(double degrees)
{
    return degrees * pi / 180.0;
}

using Matrix = std::array<double, 9>;

Matrix product(const Matrix &a, const Matrix &b)
{
    Matrix c{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 3; ++k) {
                c[i * 3 + j] += a[i * 3 + k] * b[k * 3 + j];
            }
        }
    }
    return c;
}

Matrix transposed(const Matrix &a)
{
    return {a[0], a[3], a[6], a[1], a[4], a[7], a[2], a[5], a[8]};
}

// The camera of a w x h photo that looks along yaw (about the world's down
// axis, from Z towards X), then pitch (up positive) and roll about its axis.
TavoStitchingCamera turnedCamera(int w, int h, double focal, double yaw, double pitch, double roll, double k1)
{
    const double a = radians(yaw);
    const double b = radians(pitch);
    const double c = radians(roll);
    const Matrix turn = {std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a)};
    const Matrix tilt = {1, 0, 0, 0, std::cos(b), -std::sin(b), 0, std::sin(b), std::cos(b)};
    const Matrix spin = {std::cos(c), -std::sin(c), 0, std::sin(c), std::cos(c), 0, 0, 0, 1};
    TavoStitchingCamera camera;
    camera.focalPx = focal;
    camera.principalX = (w - 1) / 2.0;
    camera.principalY = (h - 1) / 2.0;
    // Camera to world is turn * tilt * spin; the record holds world to camera.
    camera.rotation = transposed(product(product(turn, tilt), spin));
    camera.k1 = k1;
    return camera;
}

struct Vector {
    double x, y, z;
};

Vector rotated(const Matrix &m, const Vector &v)
{
    return {m[0] * v.x + m[1] * v.y + m[2] * v.z, m[3] * v.x + m[4] * v.y + m[5] * v.z,
            m[6] * v.x + m[7] * v.y + m[8] * v.z};
}

// The world ray of canvas pixel (u, v), from the projection's formulas.
Vector canvasRay(const TavoStitchingProjection &p, double u, double v)
{
    const double a = (u - p.centerX) / p.scalePx;
    const double b = (v - p.centerY) / p.scalePx;
    switch (p.kind) {
    case TavoStitchingProjection::Plane:
        return {a, b, 1};
    case TavoStitchingProjection::Cylindrical:
        return {std::sin(a), b, std::cos(a)};
    case TavoStitchingProjection::Spherical:
        break;
    }
    return {std::cos(b) * std::sin(a), std::sin(b), std::cos(b) * std::cos(a)};
}

// The photo position that the camera sees the ray at; false behind it or
// where the distortion no longer grows with the radius.
bool seenAt(const TavoStitchingCamera &camera, const Vector &ray, double &x, double &y)
{
    const Vector c = rotated(camera.rotation, ray);
    if (c.z <= 0) {
        return false;
    }
    const double px = c.x / c.z;
    const double py = c.y / c.z;
    const double r2 = px * px + py * py;
    if (1 + 3 * camera.k1 * r2 <= 0) {
        return false;
    }
    x = camera.principalX + camera.focalPx * px * (1 + camera.k1 * r2);
    y = camera.principalY + camera.focalPx * py * (1 + camera.k1 * r2);
    return true;
}

// The world ray that photo position (x, y) shows, the distortion undone by
// bisection on the radius; false beyond the largest radius it reaches.
bool rayAt(const TavoStitchingCamera &camera, double x, double y, Vector &ray)
{
    const double xd = (x - camera.principalX) / camera.focalPx;
    const double yd = (y - camera.principalY) / camera.focalPx;
    const double rd = std::hypot(xd, yd);
    double low = 0;
    double high = camera.k1 < 0 ? 1 / std::sqrt(-3 * camera.k1) : rd;
    if (high * (1 + camera.k1 * high * high) < rd) {
        return false;
    }
    for (int i = 0; i < 200; ++i) {
        const double r = (low + high) / 2;
        (r * (1 + camera.k1 * r * r) < rd ? low : high) = r;
    }
    const double scale = rd > 0 ? low / rd : 1;
    ray = rotated(transposed(camera.rotation), Vector{xd * scale, yd * scale, 1});
    return true;
}

// The canvas position of a ray by the formulas, theta within pi of around.
bool canvasAt(const TavoStitchingProjection &p, const Vector &d, double around, double &u, double &v)
{
    if (p.kind == TavoStitchingProjection::Plane) {
        if (d.z <= 0) {
            return false;
        }
        u = p.centerX + p.scalePx * d.x / d.z;
        v = p.centerY + p.scalePx * d.y / d.z;
        return true;
    }
    double theta = std::atan2(d.x, d.z);
    while (theta > around + pi) {
        theta -= 2 * pi;
    }
    while (theta < around - pi) {
        theta += 2 * pi;
    }
    u = p.centerX + p.scalePx * theta;
    const double horizontal = std::sqrt(d.x * d.x + d.z * d.z);
    const double length = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    v = p.centerY
        + p.scalePx * (p.kind == TavoStitchingProjection::Cylindrical ? d.y / horizontal : std::asin(d.y / length));
    return true;
}

double axisTheta(const TavoStitchingCamera &camera)
{
    const Vector axis = rotated(transposed(camera.rotation), Vector{0, 0, 1});
    return std::atan2(axis.x, axis.z);
}

// The definition of the warp's sampling in double precision: two linear
// interpolations, truncated; transparent outside the pixel centres.
QRgb sampled(const QImage &photo, double x, double y)
{
    if (!(x >= 0 && x <= photo.width() - 1 && y >= 0 && y <= photo.height() - 1)) {
        return 0;
    }
    const int ix = int(x);
    const int iy = int(y);
    const int ix1 = std::min(ix + 1, photo.width() - 1);
    const int iy1 = std::min(iy + 1, photo.height() - 1);
    const double fx = x - ix;
    const double fy = y - iy;
    const QRgb p[4] = {photo.pixel(ix, iy), photo.pixel(ix1, iy), photo.pixel(ix, iy1), photo.pixel(ix1, iy1)};
    int channel[4];
    for (int k = 0; k < 4; ++k) {
        const int shift = 8 * k;
        const auto at = [&](int i) { return double((p[i] >> shift) & 0xff); };
        const double upper = at(0) + fx * (at(1) - at(0));
        const double lower = at(2) + fx * (at(3) - at(2));
        channel[k] = std::clamp(int(upper + fy * (lower - upper)), 0, 255);
    }
    return QRgb(channel[0] | channel[1] << 8 | channel[2] << 16 | quint32(channel[3]) << 24);
}

int channelDifference(QRgb a, QRgb b)
{
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b)),
                     std::abs(qAlpha(a) - qAlpha(b))});
}

// A smooth panorama all the way round: a colour for each direction, periodic
// in theta, with detail of about forty pixels at the views' scale.
QRgb sceneColour(const Vector &d)
{
    const double theta = std::atan2(d.x, d.z);
    const double phi = std::asin(d.y / std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z));
    const double r = 128 + 70 * std::sin(5 * theta) * std::cos(3 * phi) + 30 * std::sin(17 * theta + 5 * phi);
    const double g = 128 + 90 * std::cos(3 * theta + 2 * phi);
    const double b = 128 + 60 * std::sin(11 * theta) + 40 * std::cos(9 * phi);
    return qRgb(int(std::lround(r)), int(std::lround(g)), int(std::lround(b)));
}

// What the camera sees of the scene: every pixel the colour of its own ray,
// times gain.
QImage viewOfScene(const TavoStitchingCamera &camera, QSize size, double gain)
{
    QImage view(size, QImage::Format_ARGB32);
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            Vector ray{};
            const QRgb colour = rayAt(camera, x, y, ray) ? sceneColour(ray) : qRgb(0, 0, 0);
            const auto scaled = [&](int level) { return std::min(255, int(std::lround(level * gain))); };
            view.setPixel(x, y, qRgb(scaled(qRed(colour)), scaled(qGreen(colour)), scaled(qBlue(colour))));
        }
    }
    return view;
}

QImage filledPhoto(int width, int height, int level)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(qRgb(level, level, level));
    return image;
}

QString kindName(int kind)
{
    return kind == TavoStitchingProjection::Plane         ? QStringLiteral("plane")
         : kind == TavoStitchingProjection::Cylindrical ? QStringLiteral("cylinder")
                                                        : QStringLiteral("sphere");
}

// The tables of projectCuda for a size.width() x size.height() canvas of a
// cylinder whose columns run through the angles first ... last (radians) and
// whose rows run through the heights top ... bottom.
struct CanvasTables {
    std::vector<double> columns;
    std::vector<double> rows;
};

CanvasTables cylinderTables(QSize size, double first, double last, double top, double bottom)
{
    CanvasTables tables;
    const int w = size.width();
    const int h = size.height();
    tables.columns.resize(std::size_t(2 * w));
    tables.rows.resize(std::size_t(2 * h));
    for (int x = 0; x < w; ++x) {
        const double theta = first + (last - first) * x / std::max(1, w - 1);
        tables.columns[std::size_t(x)] = std::sin(theta);
        tables.columns[std::size_t(w + x)] = std::cos(theta);
    }
    for (int y = 0; y < h; ++y) {
        tables.rows[std::size_t(y)] = top + (bottom - top) * y / std::max(1, h - 1);
        tables.rows[std::size_t(h + y)] = 1;
    }
    return tables;
}

// A random source projected through the tables by the host's row form and
// by the per-pixel kernel: where their bytes first differ, or an empty
// string when they agree.
QString projectRowPathMismatch(QSize sourceSize, QSize size, const CanvasTables &tables,
                               const TavoStitchingCamera &camera)
{
    const QImage src = TavoTest::randomImage(sourceSize.width(), sourceSize.height(),
                                             quint32(sourceSize.width() + 13 * sourceSize.height()));
    DeviceImage deviceSrc = allocDeviceImage(sourceSize.width(), sourceSize.height());
    DeviceTable columns = allocDeviceTable(int(tables.columns.size()));
    DeviceTable rows = allocDeviceTable(int(tables.rows.size()));
    bool ran = copyToDevice(deviceSrc, src.constBits()) && copyToDevice(columns, tables.columns.data())
        && copyToDevice(rows, tables.rows.data());
    CudaCamera seen;
    for (int i = 0; i < 9; ++i) {
        seen.rotation[i / 3][i % 3] = camera.rotation[std::size_t(i)];
    }
    seen.focalPx = camera.focalPx;
    seen.principalX = camera.principalX;
    seen.principalY = camera.principalY;
    seen.k1 = camera.k1;
    const int width = size.width();
    const int height = size.height();
    // Different markers: a pixel that one form leaves unwritten shows.
    auto run = [&](bool rowPath, int marker) {
        hostrows::setRowPathsEnabled(rowPath);
        DeviceImage dst = allocDeviceImage(width, height);
        std::vector<unsigned char> bytes(std::size_t(width) * height * 4);
        ran = ran && fillDeviceImage(dst, marker);
        projectCuda(dst, deviceSrc, columns, rows, seen);
        ran = ran && copyFromDevice(bytes.data(), dst);
        freeDeviceImage(dst);
        return bytes;
    };
    const std::vector<unsigned char> byRows = run(true, 0xAB);
    const std::vector<unsigned char> byPixels = run(false, 0xCD);
    hostrows::setRowPathsEnabled(true);
    freeDeviceImage(deviceSrc);
    freeDeviceTable(columns);
    freeDeviceTable(rows);
    if (!ran) {
        return QStringLiteral("the device images could not be made or read");
    }
    return TavoTest::firstRowPathDifference(byRows, byPixels, width);
}

} // namespace

class tst_Projection : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void warp_integerShiftCopiesPixels();
    void project_matchesTheFormulas_data();
    void project_matchesTheFormulas();
    void project_sameBitsOnAnyTeamSize();
    void project_rowPathMatchesKernel_data();
    void project_rowPathMatchesKernel();
    void map_roundTrip_data();
    void map_roundTrip();
    void map_photoAcrossTheTurnStaysInOnePiece();
    void fitProjection_boundsEveryBorderPixel_data();
    void fitProjection_boundsEveryBorderPixel();
    void fitProjection_refusesWhatNoCanvasHolds();
    void assemble_identityCameraOnAPlaneIsThePhoto_data();
    void assemble_identityCameraOnAPlaneIsThePhoto();
    void assemble_fullTurnEdgesContinue_data();
    void assemble_fullTurnEdgesContinue();
    void alongSeams_fullTurnShapesWholeInAnyOrder();
    void assemble_failsSoftly();
    void exposureGains_evenOutOverlapsThroughTheCameras();

private:
    QList<QImage> m_sceneViews;
    QList<QImage> m_shadedViews; // the same, each exposed differently
    QList<TavoStitchingCamera> m_sceneCameras;
};

void tst_Projection::initTestCase()
{
    TAVO_SKIP_WITHOUT_DEVICE();
    // Eight views round the scene, 60 degrees across, a little tilted each;
    // the turn's edges (theta = +-pi) fall between two of them.
    const QSize size(120, 90);
    const double focal = 60 / std::tan(radians(30));
    for (int k = 0; k < 8; ++k) {
        const int turn = (k * 5) % 8; // shuffled
        m_sceneCameras << turnedCamera(size.width(), size.height(), focal, 22.5 + 45 * turn + (turn % 3 - 1) * 2,
                                       (turn % 2 ? 2.5 : -2), (turn % 3 - 1) * 1.5, 0);
        m_sceneViews << viewOfScene(m_sceneCameras.last(), size, 1);
        m_shadedViews << viewOfScene(m_sceneCameras.last(), size, 1 + 0.12 * (turn % 3 - 1));
    }
}

void tst_Projection::warp_integerShiftCopiesPixels()
{
    // The projected photos are joined through the warp of a whole-pixel
    // shift, which must hand every pixel over unchanged.
    const QImage photo = TavoTest::randomImage(67, 41, 5);
    QPoint topLeft;
    const DeviceImage device =
        TavoStitchingBlender::transformImage(photo, QTransform::fromTranslate(-3000, 12), nullptr, topLeft);
    const QImage warped = TavoStitchingBlender::deviceImageToQImage(device);
    freeDeviceImage(device);
    QCOMPARE(topLeft, QPoint(-3000, 12));
    QCOMPARE(warped.size(), QSize(68, 42));
    QVERIFY(sameBytes(warped.copy(0, 0, 67, 41), photo));
    for (int y = 0; y < 42; ++y) {
        QCOMPARE(warped.pixel(67, y), 0u);
    }
}

void tst_Projection::project_matchesTheFormulas_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<double>("k1");
    for (const int kind :
         {TavoStitchingProjection::Plane, TavoStitchingProjection::Cylindrical, TavoStitchingProjection::Spherical}) {
        QTest::newRow(qPrintable(kindName(kind) + QStringLiteral(", barrel"))) << kind << -0.12;
        QTest::newRow(qPrintable(kindName(kind) + QStringLiteral(", pincushion"))) << kind << 0.08;
    }
}

void tst_Projection::project_matchesTheFormulas()
{
    QFETCH(int, kind);
    QFETCH(double, k1);
    // A turned, tilted, rolled camera; the canvas at a smaller scale than
    // the photo, ten pixels wider than the photo's box each way, so that the
    // box itself is checked: beyond it the formulas see nothing either.
    const QImage photo = TavoTest::randomImage(64, 48, 17, true);
    const TavoStitchingCamera camera = turnedCamera(64, 48, 58, 35, -12, 7, k1);
    TavoStitchingProjection projection =
        TavoStitchingPanorama::fitProjection({photo.size()}, {camera}, TavoStitchingProjection::Kind(kind), 50, false);
    QVERIFY(projection.width > 0);
    projection.centerX += 10;
    projection.centerY += 10;
    projection.width += 20;
    projection.height += 20;
    const QImage canvas =
        TavoStitchingPanorama::assemble({photo}, {camera}, projection, TavoStitchingPanorama::MultiBand);
    QCOMPARE(canvas.size(), QSize(projection.width, projection.height));

    int largest = 0;
    int opaque = 0;
    for (int v = 0; v < canvas.height(); ++v) {
        for (int u = 0; u < canvas.width(); ++u) {
            double x = -1;
            double y = -1;
            seenAt(camera, canvasRay(projection, u, v), x, y);
            // Within a rounding of the last column or row, single precision
            // may fall either side.
            const bool edge = std::abs(x) < 1e-3 || std::abs(y) < 1e-3 || std::abs(x - 63) < 1e-3
                || std::abs(y - 47) < 1e-3;
            if (edge) {
                continue;
            }
            const QRgb want = sampled(photo, x, y);
            const QRgb got = canvas.pixel(u, v);
            opaque += qAlpha(want) == 255 ? 1 : 0;
            largest = std::max(largest, channelDifference(got, want));
            if (largest > 1) {
                QFAIL(qPrintable(QStringLiteral("canvas (%1, %2), photo (%3, %4): %5 against %6")
                                     .arg(u)
                                     .arg(v)
                                     .arg(x)
                                     .arg(y)
                                     .arg(got, 8, 16)
                                     .arg(want, 8, 16)));
            }
        }
    }
    // Most of the photo's 3072 pixels are shown at the smaller scale.
    QVERIFY2(opaque > 1500, qPrintable(QString::number(opaque)));
}

void tst_Projection::project_sameBitsOnAnyTeamSize()
{
    // Two photos large enough for the work team, joined by both blends.
    const QImage a = TavoTest::randomImage(400, 300, 3, true);
    const QImage b = TavoTest::randomImage(400, 300, 4, true);
    const QList<TavoStitchingCamera> cameras = {turnedCamera(400, 300, 350, -20, 3, 1, -0.05),
                                                turnedCamera(400, 300, 350, 25, -2, -1, -0.05)};
    const TavoStitchingProjection projection = TavoStitchingPanorama::fitProjection(
        {a.size(), b.size()}, cameras, TavoStitchingProjection::Spherical, 350, false);
    QVERIFY(projection.width > 0);
    const int defaultTeam = omp_get_max_threads();
    for (const auto blend : {TavoStitchingPanorama::MultiBand, TavoStitchingPanorama::Gradient}) {
        omp_set_num_threads(1);
        const QImage single = TavoStitchingPanorama::assemble({a, b}, cameras, projection, blend);
        QVERIFY(!single.isNull());
        for (int threads : {2, omp_get_num_procs()}) {
            omp_set_num_threads(threads);
            const QImage parallel = TavoStitchingPanorama::assemble({a, b}, cameras, projection, blend);
            QVERIFY2(sameBytes(parallel, single), qPrintable(QString::number(threads)));
        }
    }
    omp_set_num_threads(defaultTeam);
}

void tst_Projection::project_rowPathMatchesKernel_data()
{
    QTest::addColumn<QSize>("sourceSize");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<double>("first");
    QTest::addColumn<double>("last");
    QTest::addColumn<double>("k1");
    QTest::addColumn<double>("focal");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A cylinder all the way round and a little more: every column behind
    // the camera too, the photo's edges in every lane of a block of eight.
    for (const int width : {1, 7, 8, 61, 203}) {
        const QByteArray wide = QByteArray::number(width) + " wide";
        QTest::newRow(wide + ", full turn") << QSize(37, 29) << QSize(width, 9) << -3.5 << 3.5 << 0.0 << 30.0;
        QTest::newRow(wide + ", barrel that folds back")
            << QSize(37, 29) << QSize(width, 9) << -1.4 << 1.4 << -0.3 << 30.0;
        QTest::newRow(wide + ", pincushion") << QSize(37, 29) << QSize(width, 9) << -1.4 << 1.4 << 0.08 << 30.0;
    }
    // The canvas at a larger scale than the photo: neighbours everywhere,
    // the last column and row their own.
    QTest::newRow("magnified") << QSize(37, 29) << QSize(300, 41) << -0.5 << 0.5 << -0.06 << 30.0;
    QTest::newRow("source one pixel wide") << QSize(1, 29) << QSize(64, 9) << -0.2 << 0.2 << 0.0 << 30.0;
    QTest::newRow("source one pixel high") << QSize(37, 1) << QSize(64, 9) << -1.0 << 1.0 << 0.0 << 30.0;
    QTest::newRow("NaN in the tables") << QSize(37, 29) << QSize(24, 9) << nan << 1.0 << 0.0 << 30.0;
    QTest::newRow("NaN focal length") << QSize(37, 29) << QSize(24, 9) << -1.0 << 1.0 << 0.0 << nan;
}

void tst_Projection::project_rowPathMatchesKernel()
{
    TAVO_SKIP_WITHOUT_HOST_CONTROLS();
    QFETCH(QSize, sourceSize);
    QFETCH(QSize, size);
    QFETCH(double, first);
    QFETCH(double, last);
    QFETCH(double, k1);
    QFETCH(double, focal);
    // Turned, tilted and rolled, so that no column lines up with the photo.
    TavoStitchingCamera camera = turnedCamera(sourceSize.width(), sourceSize.height(), focal, 8, -6, 11, k1);
    const CanvasTables tables = cylinderTables(size, first, last, -0.6, 0.7);
    const QString mismatch = projectRowPathMismatch(sourceSize, size, tables, camera);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
}

void tst_Projection::map_roundTrip_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<double>("k1");
    for (const int kind :
         {TavoStitchingProjection::Plane, TavoStitchingProjection::Cylindrical, TavoStitchingProjection::Spherical}) {
        QTest::newRow(qPrintable(kindName(kind) + QStringLiteral(", barrel"))) << kind << -0.06;
        QTest::newRow(qPrintable(kindName(kind) + QStringLiteral(", pincushion"))) << kind << 0.1;
    }
}

void tst_Projection::map_roundTrip()
{
    QFETCH(int, kind);
    QFETCH(double, k1);
    const TavoStitchingCamera camera = turnedCamera(1600, 1200, 1400, -25, 10, 3, k1);
    TavoStitchingProjection projection;
    projection.kind = TavoStitchingProjection::Kind(kind);
    projection.scalePx = 1250;
    projection.centerX = 2000.5;
    projection.centerY = 900;
    double worst = 0;
    double worstFormula = 0;
    for (double y = -0.5; y <= 1199.5; y += 1200 / 7.0) {
        for (double x = -0.5; x <= 1599.5; x += 1600 / 9.0) {
            QPointF onCanvas;
            QPointF back;
            QVERIFY(TavoStitchingPanorama::mapToCanvas(camera, projection, QPointF(x, y), onCanvas));
            QVERIFY(TavoStitchingPanorama::mapToPhoto(camera, projection, onCanvas, back));
            worst = std::max(worst, std::hypot(back.x() - x, back.y() - y));
            // And where the formulas put it.
            Vector ray{};
            double u = 0;
            double v = 0;
            QVERIFY(rayAt(camera, x, y, ray) && canvasAt(projection, ray, axisTheta(camera), u, v));
            worstFormula = std::max(worstFormula, std::hypot(onCanvas.x() - u, onCanvas.y() - v));
        }
    }
    QVERIFY2(worst < 1e-6, qPrintable(QString::number(worst)));
    QVERIFY2(worstFormula < 1e-6, qPrintable(QString::number(worstFormula)));
}

void tst_Projection::map_photoAcrossTheTurnStaysInOnePiece()
{
    // Looking back along theta = pi: the photo's two sides lie a photo's
    // width apart, not a turn.
    const TavoStitchingCamera camera = turnedCamera(600, 400, 520, 178, 0, 0, 0);
    TavoStitchingProjection projection;
    projection.kind = TavoStitchingProjection::Cylindrical;
    projection.scalePx = 520;
    projection.centerX = 1634;
    projection.fullTurn = true;
    QPointF left;
    QPointF right;
    QVERIFY(TavoStitchingPanorama::mapToCanvas(camera, projection, QPointF(-0.5, 200), left));
    QVERIFY(TavoStitchingPanorama::mapToCanvas(camera, projection, QPointF(599.5, 200), right));
    const double across = 2 * 520 * std::atan(300 / 520.0);
    QVERIFY2(std::abs(right.x() - left.x() - across) < 1e-6, qPrintable(QString::number(right.x() - left.x())));
    QVERIFY(right.x() > 1634 + 520 * pi);
}

void tst_Projection::fitProjection_boundsEveryBorderPixel_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("fullTurn");
    QTest::addColumn<double>("k1");
    QTest::newRow("plane") << int(TavoStitchingProjection::Plane) << false << 0.0;
    QTest::newRow("plane, barrel") << int(TavoStitchingProjection::Plane) << false << -0.1;
    QTest::newRow("cylinder, pincushion") << int(TavoStitchingProjection::Cylindrical) << false << 0.05;
    QTest::newRow("sphere, barrel") << int(TavoStitchingProjection::Spherical) << false << -0.1;
    QTest::newRow("cylinder, full turn") << int(TavoStitchingProjection::Cylindrical) << true << 0.0;
    QTest::newRow("sphere, full turn, barrel") << int(TavoStitchingProjection::Spherical) << true << -0.05;
}

void tst_Projection::fitProjection_boundsEveryBorderPixel()
{
    QFETCH(int, kind);
    QFETCH(bool, fullTurn);
    QFETCH(double, k1);
    // Three photos of two sizes, turned and tilted (the third rolled by
    // 30 degrees, so that its edges curve most), the first one's principal
    // point between pixels.
    const QList<QSize> sizes = {QSize(300, 200), QSize(301, 221), QSize(300, 200)};
    const QList<TavoStitchingCamera> cameras = {turnedCamera(300, 200, 260, -30, 8, 0, k1),
                                                turnedCamera(301, 221, 270, 5, -14, 4, k1),
                                                turnedCamera(300, 200, 260, 38, 3, 30, k1)};
    const double scale = 255.3;
    const TavoStitchingProjection fitted = TavoStitchingPanorama::fitProjection(
        sizes, cameras, TavoStitchingProjection::Kind(kind), scale, fullTurn);
    QVERIFY(fitted.width > 0 && fitted.height > 0);
    QCOMPARE(int(fitted.kind), kind);
    QCOMPARE(fitted.fullTurn, fullTurn);
    QCOMPARE(fitted.centerX - std::floor(fitted.centerX), 0.5);
    QCOMPARE(fitted.centerY - std::floor(fitted.centerY), 0.5);
    if (fullTurn) {
        QCOMPARE(fitted.width, int(std::lround(2 * pi * scale)));
        QVERIFY(std::abs(fitted.scalePx * 2 * pi - fitted.width) < 1e-9);
    } else {
        QCOMPARE(fitted.scalePx, scale);
    }

    // Every border pixel's outer edge, half a pixel apart, by the formulas.
    double left = HUGE_VAL;
    double top = HUGE_VAL;
    double right = -HUGE_VAL;
    double bottom = -HUGE_VAL;
    for (qsizetype k = 0; k < sizes.size(); ++k) {
        const double w = sizes[k].width();
        const double h = sizes[k].height();
        QList<QPointF> border;
        for (double x = -0.5; x <= w - 0.5; x += 0.5) {
            border << QPointF(x, -0.5) << QPointF(x, h - 0.5);
        }
        for (double y = -0.5; y <= h - 0.5; y += 0.5) {
            border << QPointF(-0.5, y) << QPointF(w - 0.5, y);
        }
        for (const QPointF &point : std::as_const(border)) {
            Vector ray{};
            double u = 0;
            double v = 0;
            QVERIFY(rayAt(cameras[k], point.x(), point.y(), ray)
                    && canvasAt(fitted, ray, axisTheta(cameras[k]), u, v));
            left = std::min(left, u);
            right = std::max(right, u);
            top = std::min(top, v);
            bottom = std::max(bottom, v);
        }
    }
    // Inside the canvas's pixel centres, and the first and last rows (and
    // columns, but on a full turn) reach them: taken outward by less than a
    // pixel.
    const double slack = 0.01;
    QVERIFY2(top >= 0 && bottom <= fitted.height - 1, qPrintable(QStringLiteral("%1 %2").arg(top).arg(bottom)));
    QVERIFY2(top < 1 + slack && bottom > fitted.height - 2 - slack,
             qPrintable(QStringLiteral("%1 %2 of %3").arg(top).arg(bottom).arg(fitted.height)));
    if (!fullTurn) {
        QVERIFY2(left >= 0 && right <= fitted.width - 1, qPrintable(QStringLiteral("%1 %2").arg(left).arg(right)));
        QVERIFY2(left < 1 + slack && right > fitted.width - 2 - slack,
                 qPrintable(QStringLiteral("%1 %2 of %3").arg(left).arg(right).arg(fitted.width)));
    }
}

void tst_Projection::fitProjection_refusesWhatNoCanvasHolds()
{
    const QSize size(300, 200);
    const double f = 260; // 60 degrees across
    const auto fit = [&](const QList<TavoStitchingCamera> &cameras, int kind, bool fullTurn = false) {
        return TavoStitchingPanorama::fitProjection(QList<QSize>(cameras.size(), size), cameras,
                                                    TavoStitchingProjection::Kind(kind), f, fullTurn);
    };
    const TavoStitchingCamera ahead = turnedCamera(300, 200, f, 0, 0, 0, 0);
    QVERIFY(fit({ahead}, TavoStitchingProjection::Plane).width > 0);
    // Turned 70 degrees, the photo's far side passes the plane's horizon;
    // 50 degrees, it stays in front but stretches far beyond 8 times its
    // area. A cylinder or a sphere holds both.
    const TavoStitchingCamera beyond = turnedCamera(300, 200, f, 70, 0, 0, 0);
    const TavoStitchingCamera stretched = turnedCamera(300, 200, f, 58, 0, 0, 0);
    QCOMPARE(fit({ahead, beyond}, TavoStitchingProjection::Plane).width, 0);
    QCOMPARE(fit({ahead, stretched}, TavoStitchingProjection::Plane).width, 0);
    QVERIFY(fit({ahead, beyond}, TavoStitchingProjection::Cylindrical).width > 0);
    QVERIFY(fit({ahead, stretched}, TavoStitchingProjection::Spherical).width > 0);
    // Straight up: a cylinder has no place for the zenith, a sphere spans
    // the whole turn around it.
    const TavoStitchingCamera up = turnedCamera(300, 200, f, 0, 90, 0, 0);
    QCOMPARE(fit({up}, TavoStitchingProjection::Cylindrical).width, 0);
    const TavoStitchingProjection sphere = fit({up}, TavoStitchingProjection::Spherical);
    QVERIFY2(sphere.width >= 2 * pi * f && sphere.width <= 2 * pi * f + 3, qPrintable(QString::number(sphere.width)));
    // No full turn on a plane; lists that do not match; no usable camera;
    // a corner beyond the radius where the distortion turns back.
    QCOMPARE(fit({ahead}, TavoStitchingProjection::Plane, true).width, 0);
    QCOMPARE(TavoStitchingPanorama::fitProjection({size, size}, {ahead}, TavoStitchingProjection::Spherical, f, false)
                 .width,
             0);
    TavoStitchingCamera unfocused = ahead;
    unfocused.focalPx = 0;
    QCOMPARE(fit({unfocused}, TavoStitchingProjection::Spherical).width, 0);
    QCOMPARE(fit({turnedCamera(300, 200, f, 0, 0, 0, -1.5)}, TavoStitchingProjection::Spherical).width, 0);
    QCOMPARE(TavoStitchingPanorama::fitProjection({size}, {ahead}, TavoStitchingProjection::Spherical, 0, false).width,
             0);
}

void tst_Projection::assemble_identityCameraOnAPlaneIsThePhoto_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("blend");
    QTest::newRow("odd by even, multi-band") << QSize(101, 80) << int(TavoStitchingPanorama::MultiBand);
    QTest::newRow("even by odd, gradient") << QSize(120, 75) << int(TavoStitchingPanorama::Gradient);
}

void tst_Projection::assemble_identityCameraOnAPlaneIsThePhoto()
{
    QFETCH(QSize, size);
    QFETCH(int, blend);
    const QImage photo = TavoTest::randomImage(size.width(), size.height(), 23, true);
    const TavoStitchingCamera camera = turnedCamera(size.width(), size.height(), 90, 0, 0, 0, 0);
    const TavoStitchingProjection plane =
        TavoStitchingPanorama::fitProjection({size}, {camera}, TavoStitchingProjection::Plane, 90, false);
    const QImage canvas =
        TavoStitchingPanorama::assemble({photo}, {camera}, plane, TavoStitchingPanorama::Blend(blend));
    // The pixel-edge rectangle lands half a pixel inside the outer columns
    // and rows: one more pixel each way.
    QCOMPARE(canvas.size(), size + QSize(2, 2));
    QCOMPARE(plane.centerX - camera.principalX, 1.0);
    QCOMPARE(plane.centerY - camera.principalY, 1.0);
    QVERIFY(sameBytes(canvas.copy(1, 1, size.width(), size.height()), photo));
    for (int y = 0; y < canvas.height(); ++y) {
        for (int x = 0; x < canvas.width(); ++x) {
            if (x == 0 || y == 0 || x == canvas.width() - 1 || y == canvas.height() - 1) {
                QCOMPARE(canvas.pixel(x, y), 0u);
            }
        }
    }
}

void tst_Projection::assemble_fullTurnEdgesContinue_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("blend");
    QTest::addColumn<bool>("shaded");
    QTest::addColumn<int>("seam");
    const int sphere = TavoStitchingProjection::Spherical;
    const int cylinder = TavoStitchingProjection::Cylindrical;
    const int multiBand = TavoStitchingPanorama::MultiBand;
    const int gradient = TavoStitchingPanorama::Gradient;
    const int straight = TavoStitchingPanorama::Straight;
    const int graphCut = TavoStitchingPanorama::GraphCut;
    QTest::newRow("sphere, multi-band") << sphere << multiBand << false << straight;
    QTest::newRow("cylinder, gradient") << cylinder << gradient << false << straight;
    // The views that meet across the edges are exposed differently: only
    // their join on both edges makes the edges meet.
    QTest::newRow("sphere, multi-band, exposures differ") << sphere << multiBand << true << straight;
    QTest::newRow("cylinder, gradient, exposures differ") << cylinder << gradient << true << straight;
    // Along seams the labels continue across the edges too.
    QTest::newRow("sphere, graph cut") << sphere << multiBand << false << graphCut;
    QTest::newRow("cylinder, graph cut, exposures differ") << cylinder << multiBand << true << graphCut;
    QTest::newRow("sphere, distance labels, exposures differ")
        << sphere << multiBand << true << int(TavoStitchingPanorama::Distance);
}

void tst_Projection::assemble_fullTurnEdgesContinue()
{
    QFETCH(int, kind);
    QFETCH(int, blend);
    QFETCH(bool, shaded);
    QFETCH(int, seam);
    const QList<QImage> &views = shaded ? m_shadedViews : m_sceneViews;
    TavoStitchingPanorama::Options options;
    options.blend = TavoStitchingPanorama::Blend(blend);
    options.seam = TavoStitchingPanorama::Seam(seam);
    QList<QSize> sizes;
    for (const QImage &view : std::as_const(m_sceneViews)) {
        sizes << view.size();
    }
    const TavoStitchingProjection projection = TavoStitchingPanorama::fitProjection(
        sizes, m_sceneCameras, TavoStitchingProjection::Kind(kind), m_sceneCameras[0].focalPx, true);
    QVERIFY(projection.width > 0);
    const TavoStitchingPanorama::Assembly assembly =
        TavoStitchingPanorama::assemble(views, m_sceneCameras, projection, options);
    const QImage &picture = assembly.picture;
    QCOMPARE(picture.size(), QSize(projection.width, projection.height));
    QCOMPARE(assembly.labels.isNull(), seam == TavoStitchingPanorama::Straight);
    if (!assembly.labels.isNull()) {
        QCOMPARE(assembly.labels.size(), picture.size());
    }

    // Across the edges, in the rows that every view covers (away from the
    // tilted top and bottom), the picture steps as between the columns
    // beside them.
    const int last = picture.width() - 1;
    const int firstRow = picture.height() / 4;
    const int lastRow = picture.height() * 3 / 4;
    const auto checkEdges = [](const QImage &image) {
        const TavoTest::WrapSteps steps = TavoTest::wrapSteps(image);
        QVERIFY(steps.opaqueEdges);
        QVERIFY2(steps.across <= 1.25 * steps.beside + steps.rows / 2.0,
                 qPrintable(QStringLiteral("across the edges %1, beside them %2").arg(steps.across).arg(steps.beside)));
    };
    checkEdges(picture);
    if (QTest::currentTestFailed()) {
        return;
    }

    // Every pixel shows the scene in its own direction, up to the bilinear
    // sampling of the views and the blend's rounding.
    if (!shaded) {
        int largest = 0;
        double total = 0;
        for (int y = firstRow; y <= lastRow; ++y) {
            for (int x = 0; x <= last; ++x) {
                const int difference = channelDifference(picture.pixel(x, y), sceneColour(canvasRay(projection, x, y)));
                largest = std::max(largest, difference);
                total += difference;
            }
        }
        const double mean = total / ((lastRow - firstRow + 1) * double(picture.width()));
        QVERIFY2(largest <= 4 && mean < 1.2, qPrintable(QStringLiteral("largest %1, mean %2").arg(largest).arg(mean)));
    }

    // The world turned by a third of a turn gives the same picture turned as
    // far: where the edges fall changes nothing.
    const int third = picture.width() / 3;
    const double angle = 2 * pi * third / picture.width();
    const Matrix turn = {std::cos(angle), 0, std::sin(angle), 0, 1, 0, -std::sin(angle), 0, std::cos(angle)};
    QList<TavoStitchingCamera> turned = m_sceneCameras;
    for (TavoStitchingCamera &camera : turned) {
        camera.rotation = product(camera.rotation, turn);
    }
    const QImage turnedPicture = TavoStitchingPanorama::assemble(views, turned, projection, options).picture;
    QCOMPARE(turnedPicture.size(), picture.size());
    checkEdges(turnedPicture);
    if (QTest::currentTestFailed()) {
        return;
    }
    // Seams found in the turned world may run elsewhere, which shows where
    // the views' exposures differ.
    if (shaded && seam != TavoStitchingPanorama::Straight) {
        return;
    }
    int largestTurned = 0;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x <= last; ++x) {
            const QRgb same = picture.pixel((x + third) % picture.width(), y);
            largestTurned = std::max(largestTurned, channelDifference(turnedPicture.pixel(x, y), same));
        }
    }
    QVERIFY2(largestTurned <= 2, qPrintable(QString::number(largestTurned)));
}

void tst_Projection::alongSeams_fullTurnShapesWholeInAnyOrder()
{
    // Seven views of "life" and its mirror all round, 70 degrees across,
    // 51.4 apart: the turn's edges run through the middle of the overlap of
    // the two views that look back. On that overlap's middle line and on
    // another's, an ellipse of "seeding" in one view of the two, another in
    // the other.
    const TavoTest::CylinderScene scene =
        TavoTest::fullTurnScene(TavoTest::sampleImage(QStringLiteral("photos/life_by_Aitzol_Berasategi.jpg")));
    const QSize size(400, 300);
    const double step = 360.0 / 7;
    QList<TavoTest::TurningView> turning;
    for (int k = 0; k < 7; ++k) {
        TavoTest::TurningView view;
        view.yawDegrees = 180 - step / 2 + step * ((k * 3) % 7); // shuffled
        view.focalPx = 200 / std::tan(radians(35));
        view.size = size;
        turning << view;
    }
    const TavoTest::TurningSet set = TavoTest::renderTurningSet(scene, turning);
    const QImage texture = TavoTest::sampleImage(QStringLiteral("photos/seeding_by_Clements_Engelhardt.jpg"));
    QList<QImage> views = set.views;
    QList<TavoTest::PastedShape> shapes;
    const auto viewAt = [&](double yawDegrees) {
        for (int k = 0; k < 7; ++k) {
            if (std::abs(std::remainder(turning[k].yawDegrees - yawDegrees, 360.0)) < 1) {
                return k;
            }
        }
        return -1;
    };
    for (const double middle : {180.0, 180 + 3 * step}) {
        const int before = viewAt(middle - step / 2);
        const int after = viewAt(middle + step / 2);
        for (int lower = 0; lower < 2; ++lower) {
            const int into = lower ? after : before;
            const double phi = radians(lower ? 8 : -8);
            double x = 0, y = 0;
            QVERIFY(seenAt(set.cameras[into],
                           {std::cos(phi) * std::sin(radians(middle)), std::sin(phi),
                            std::cos(phi) * std::cos(radians(middle))},
                           x, y));
            const QRect rect(int(std::lround(x)) - 18, int(std::lround(y)) - 35, 36, 70);
            const QPoint origin(700 + 300 * shapes.size(), 900);
            shapes.append({into, lower ? before : after, TavoTest::pasteEllipse(views[into], rect, texture, origin)});
        }
    }
    QList<QSize> sizes(7, size);
    const TavoStitchingProjection projection = TavoStitchingPanorama::fitProjection(
        sizes, set.cameras, TavoStitchingProjection::Cylindrical, turning[0].focalPx, true);
    QVERIFY(projection.width > 0);
    const auto toView = [&](int view, QPointF point, QPointF &inView) {
        double x = 0, y = 0;
        const bool seen = seenAt(set.cameras[view], canvasRay(projection, point.x(), point.y()), x, y);
        inView = QPointF(x, y);
        return seen && x >= 0 && y >= 0 && x <= size.width() - 1 && y <= size.height() - 1;
    };
    const QList<double> gains(7, 1.0);
    const auto cutShapes = [&](const QImage &picture) {
        QStringList cut;
        for (const TavoTest::PastedShape &shape : shapes) {
            const TavoTest::ShapeOutcome outcome =
                TavoTest::shapeOutcome(picture, picture.rect(), views, shape, toView, gains);
            if (outcome.pixels < 1000 || outcome.ghost > 0.03 || outcome.whole < 0.95) {
                cut << QStringLiteral("in view %1: %2 pixels, %3 ghost, %4 whole")
                           .arg(shape.view).arg(outcome.pixels).arg(outcome.ghost).arg(outcome.whole);
            }
        }
        return cut;
    };
    // The distance labels cut them on the middle lines: the fixture shows
    // the fault.
    TavoStitchingPanorama::Options options;
    options.seam = TavoStitchingPanorama::Distance;
    const QImage middle = TavoStitchingPanorama::assemble(views, set.cameras, projection, options).picture;
    QVERIFY(!middle.isNull());
    QVERIFY(cutShapes(middle).size() >= 3);
    options.seam = TavoStitchingPanorama::GraphCut;
    const TavoStitchingPanorama::Assembly joined = TavoStitchingPanorama::assemble(views, set.cameras, projection, options);
    QVERIFY2(!joined.picture.isNull(), qPrintable(joined.reason));
    const QStringList cut = cutShapes(joined.picture);
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral("; "))));

    // In another order, and along the labels found, the same picture.
    const QList<int> order{4, 6, 1, 0, 3, 5, 2};
    QList<QImage> reordered;
    QList<TavoStitchingCamera> cameras;
    for (const int k : order) {
        reordered << views[k];
        cameras << set.cameras[k];
    }
    const TavoStitchingPanorama::Assembly other = TavoStitchingPanorama::assemble(reordered, cameras, projection, options);
    QVERIFY(sameBytes(other.picture, joined.picture));
    options.labels = other.labels;
    QVERIFY(sameBytes(TavoStitchingPanorama::assemble(reordered, cameras, projection, options).picture, joined.picture));
    for (int y = 0; y < joined.labels.height(); ++y) {
        for (int x = 0; x < joined.labels.width(); ++x) {
            const int label = other.labels.constScanLine(y)[x];
            QCOMPARE(label == 255 ? 255 : order[label], int(joined.labels.constScanLine(y)[x]));
        }
    }

    // Handed over, each photo let go once projected: the same pictures, at
    // the straight seam too, and the list left empty.
    options.labels = QImage();
    for (const auto seam : {TavoStitchingPanorama::GraphCut, TavoStitchingPanorama::Straight}) {
        options.seam = seam;
        const QImage kept = TavoStitchingPanorama::assemble(reordered, cameras, projection, options).picture;
        QList<QImage> handed = reordered;
        const QImage taken = TavoStitchingPanorama::assemble(std::move(handed), cameras, projection, options).picture;
        QVERIFY(handed.isEmpty());
        QVERIFY(!kept.isNull());
        QVERIFY(sameBytes(taken, kept));
    }
}

void tst_Projection::assemble_failsSoftly()
{
    const QImage photo = TavoTest::randomImage(80, 60, 9, true);
    const TavoStitchingCamera camera = turnedCamera(80, 60, 70, 10, 0, 0, -0.05);
    const TavoStitchingCamera other = turnedCamera(80, 60, 70, 45, 0, 0, -0.05);
    const TavoStitchingProjection projection = TavoStitchingPanorama::fitProjection(
        {photo.size(), photo.size()}, {camera, other}, TavoStitchingProjection::Cylindrical, 70, false);
    QVERIFY(projection.width > 0);
    const auto assemble = [&](const QList<QImage> &photos, const QList<TavoStitchingCamera> &cameras,
                              const TavoStitchingProjection &onto) {
        return TavoStitchingPanorama::assemble(photos, cameras, onto, TavoStitchingPanorama::MultiBand);
    };
    const QImage full = assemble({photo, photo}, {camera, other}, projection);
    QVERIFY(!full.isNull());
    QVERIFY(assemble({photo, QImage()}, {camera, other}, projection).isNull());
    QVERIFY(assemble({photo, photo}, {camera}, projection).isNull());
    TavoStitchingCamera unfocused = other;
    unfocused.focalPx = -70;
    QVERIFY(assemble({photo, photo}, {camera, unfocused}, projection).isNull());
    TavoStitchingProjection empty = projection;
    empty.width = 0;
    QVERIFY(assemble({photo, photo}, {camera, other}, empty).isNull());
    TavoStitchingProjection huge = projection;
    huge.height = 100000;
    QVERIFY(assemble({photo, photo}, {camera, other}, huge).isNull());

    // Any device allocation that fails gives the null image, and nothing is
    // left allocated; along seams too.
    if (!testsupport::hostControlsAvailable()) {
        return;
    }
    for (const auto seam : {TavoStitchingPanorama::Straight, TavoStitchingPanorama::GraphCut}) {
        TavoStitchingPanorama::Options options;
        options.seam = seam;
        const QImage whole = TavoStitchingPanorama::assemble({photo, photo}, {camera, other}, projection, options).picture;
        QVERIFY(!whole.isNull());
        for (int failing = 1;; ++failing) {
            hostcuda::failAllocationNumber(failing);
            const TavoStitchingPanorama::Assembly result =
                TavoStitchingPanorama::assemble({photo, photo}, {camera, other}, projection, options);
            hostcuda::clearAllocationFailures();
            QCOMPARE(TavoTest::liveDeviceAllocations(), 0);
            if (!result.picture.isNull()) {
                QVERIFY2(sameBytes(result.picture, whole), qPrintable(QString::number(failing)));
                QVERIFY2(failing > 4, qPrintable(QString::number(failing)));
                break;
            }
            QCOMPARE(result.reason, QStringLiteral("memory ran out"));
            QVERIFY(failing < 200);
        }
    }
}

void tst_Projection::exposureGains_evenOutOverlapsThroughTheCameras()
{
    // Views 40 degrees apart, 60 across, in halves of two levels: a view
    // overlaps the next over its right and the next's left third only. A
    // fourth looks the other way and overlaps none.
    const auto halves = [](int left, int right) {
        QImage image = filledPhoto(200, 150, left);
        for (int y = 0; y < 150; ++y) {
            for (int x = 100; x < 200; ++x) {
                image.setPixel(x, y, qRgb(right, right, right));
            }
        }
        return image;
    };
    const QList<QImage> photos{halves(60, 100), halves(150, 30), filledPhoto(200, 150, 100), filledPhoto(200, 150, 30)};
    const double f = 100 / std::tan(radians(30));
    const QList<TavoStitchingCamera> cameras = {
        turnedCamera(200, 150, f, 0, 0, 0, -0.05), turnedCamera(200, 150, f, 40, 3, 2, -0.05),
        turnedCamera(200, 150, f, 80, -2, 0, -0.05), turnedCamera(200, 150, f, 200, 0, 0, -0.05)};
    const QList<double> gains = TavoStitchingPanorama::exposureGains(photos, cameras);
    QCOMPARE(gains.size(), 4);
    QVERIFY2(std::abs(gains[0] * 100 - gains[1] * 150) < 0.05,
             qPrintable(QString::number(gains[0] * 100 - gains[1] * 150)));
    QVERIFY2(std::abs(gains[1] * 30 - gains[2] * 100) < 0.05,
             qPrintable(QString::number(gains[1] * 30 - gains[2] * 100)));
    QCOMPARE(gains[3], 1.0);
    QCOMPARE(TavoStitchingPanorama::exposureGains(photos, cameras.mid(1)), (QList<double>{1, 1, 1, 1}));
    QList<TavoStitchingCamera> unusable = cameras;
    unusable[2].rotation[4] = qQNaN();
    QCOMPARE(TavoStitchingPanorama::exposureGains(photos, unusable), (QList<double>{1, 1, 1, 1}));

    // Per channel through the same cameras: the red of photos whose red
    // alone differs is evened out, green and blue agree already.
    QList<QImage> tinted = photos;
    for (int k = 0; k < 3; ++k) {
        for (int y = 0; y < tinted[k].height(); ++y) {
            for (int x = 0; x < tinted[k].width(); ++x) {
                const QRgb c = photos[k].pixel(x, y);
                tinted[k].setPixel(x, y, qRgb(qRed(c) * (k == 1 ? 1.2 : 1.0), 90, 120));
            }
        }
    }
    const QList<TavoStitchingPanorama::ChannelGains> channels =
        TavoStitchingPanorama::exposureChannelGains(tinted, cameras);
    QCOMPARE(channels.size(), 4);
    QVERIFY2(std::abs(channels[0].red * 100 - channels[1].red * qRed(tinted[1].pixel(10, 10))) < 0.05,
             qPrintable(QString::number(channels[0].red * 100 - channels[1].red * qRed(tinted[1].pixel(10, 10)))));
    for (int k = 0; k < 3; ++k) {
        QVERIFY(std::abs(channels[k].green - 1) < 1e-9 && std::abs(channels[k].blue - 1) < 1e-9);
    }
    QCOMPARE(TavoStitchingPanorama::exposureChannelGains(tinted, unusable)[1].red, 1.0);

    // Both kinds from one measurement: the same bits as each alone.
    const TavoStitchingPanorama::Gains both = TavoStitchingPanorama::exposureBothGains(tinted, cameras);
    QCOMPARE(both.exposure, TavoStitchingPanorama::exposureGains(tinted, cameras));
    QCOMPARE(both.channels.size(), 4);
    for (int k = 0; k < 4; ++k) {
        QCOMPARE(both.channels[k].red, channels[k].red);
        QCOMPARE(both.channels[k].green, channels[k].green);
        QCOMPARE(both.channels[k].blue, channels[k].blue);
    }
    const TavoStitchingPanorama::Gains none = TavoStitchingPanorama::exposureBothGains(tinted, unusable);
    QCOMPARE(none.exposure, (QList<double>{1, 1, 1, 1}));
    QCOMPARE(none.channels.size(), 4);
    QCOMPARE(none.channels[1].red, 1.0);
}

QTEST_GUILESS_MAIN(tst_Projection)
#include "tst_projection.moc"
