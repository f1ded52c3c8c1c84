// Runs the built command-line program and checks what it writes, prints and
// returns.
#include "tavojsonnumbers.h"
#include "tavotestutil.h"
#include "tavoturningcamera.h"

#include <tavostitchingblend.h>
#include <tavostitchingblender.h>

#include <QBuffer>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QTest>
#include <QThread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Both paths come from macros of the build, so the tests run the tool just built on the photos
// shipped with the source, whatever the current directory is.
const QString toolPath = QStringLiteral(TAVOSTITCH_PATH);
const QString dataDir = QStringLiteral(TAVO_SAMPLE_DATA_DIR);

// A status of -1 means that the program did not start, crashed or ran out of time. The tool's own
// statuses in these tests are 0, 1 and 2, so such a run fails a check of any of them, and err says
// what happened.
struct Run {
    int status = -1;
    QString out;
    QString err;
};

Run runProgram(const QString &program, const QStringList &arguments,
               const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    Run run;
    // The limit is ten minutes. waitForFinished returns false for a program that could not be
    // started as well, and a process still running is killed when the QProcess goes out of scope.
    if (!process.waitForFinished(600000) || process.exitStatus() != QProcess::NormalExit) {
        run.err = QStringLiteral("did not finish normally: ") + process.errorString();
        return run;
    }
    run.status = process.exitCode();
    // QProcess collects both streams while it waits, so a child that prints a lot does not block
    // on a full pipe. The two are kept apart, as tests check that errors go to one and step lines
    // to the other.
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

Run runTool(const QStringList &arguments)
{
    return runProgram(toolPath, arguments);
}

// The tool run with the variable set to value in its environment.
Run runToolWith(const QString &variable, const QString &value, const QStringList &arguments)
{
    // The variable is added to a copy of the present environment, so the tool still finds its
    // libraries and locale as in a plain run.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(variable, value);
    return runProgram(toolPath, arguments, environment);
}

// A path as the tool's messages quote it.
QString quotedPath(const QString &path)
{
    return QLatin1Char('\'') + QDir::toNativeSeparators(path) + QLatin1Char('\'');
}

// H, row by row, mapping (x, y, 1) as a column vector.
struct Matrix {
    double m[3][3];
};

QPointF mapPoint(const Matrix &h, double x, double y)
{
    // The division by w makes this a projective map. Under smallHomography the source corner (60,
    // 0) has w = 0.0004 * 60 + 1 = 1.024 and lands at (84 / 1.024, 9 / 1.024), about (82.03,
    // 8.79). A point with w = 0 has no finite image.
    const double w = h.m[2][0] * x + h.m[2][1] * y + h.m[2][2];
    return QPointF((h.m[0][0] * x + h.m[0][1] * y + h.m[0][2]) / w, (h.m[1][0] * x + h.m[1][1] * y + h.m[1][2]) / w);
}

Matrix inverse(const Matrix &h)
{
    // The determinant stays in the result as a common factor. It cancels in mapPoint, but whoever
    // reads single entries must first divide by m[2][2], as the scale test does.
    const auto &a = h.m;
    Matrix adjugate{{{a[1][1] * a[2][2] - a[1][2] * a[2][1], a[0][2] * a[2][1] - a[0][1] * a[2][2],
                      a[0][1] * a[1][2] - a[0][2] * a[1][1]},
                     {a[1][2] * a[2][0] - a[1][0] * a[2][2], a[0][0] * a[2][2] - a[0][2] * a[2][0],
                      a[0][2] * a[1][0] - a[0][0] * a[1][2]},
                     {a[1][0] * a[2][1] - a[1][1] * a[2][0], a[0][1] * a[2][0] - a[0][0] * a[2][1],
                      a[0][0] * a[1][1] - a[0][1] * a[1][0]}}};
    // A homography is defined up to scale, so the adjugate is an inverse.
    return adjugate;
}

QString matrixText(const Matrix &h, const QString &separator)
{
    // Seventeen significant digits bring every double back exactly, so the tool works with the
    // same matrix as the test that computes the expected canvas.
    QStringList numbers;
    for (const auto &row : h.m) {
        for (double value : row) {
            numbers << QString::number(value, 'g', 17);
        }
    }
    return numbers.join(separator);
}

// Canvas of a stitch: the bounding box of the source's pixel-edge rectangle
// mapped by h and the reference's, taken outward, one pixel more each way.
struct Canvas {
    int x0;
    int y0;
    QSize size;
};

Canvas expectedCanvas(const Matrix &h, QSize source, QSize reference)
{
    // The box starts as the reference's own rectangle, so left and top are at most 0. The other
    // corners are at the pixel edges, width and height, not at the last pixel centres.
    double left = 0;
    double top = 0;
    double right = reference.width();
    double bottom = reference.height();
    for (const QPointF corner : {QPointF(0, 0), QPointF(source.width(), 0), QPointF(source.width(), source.height()),
                                 QPointF(0, source.height())}) {
        const QPointF mapped = mapPoint(h, corner.x(), corner.y());
        left = std::min(left, mapped.x());
        top = std::min(top, mapped.y());
        right = std::max(right, mapped.x());
        bottom = std::max(bottom, mapped.y());
    }
    // Taken outward: a left edge at -20.6 gives x0 = -21. For a 60 x 40 source shifted by (30, 12)
    // onto 80 x 50 the edges reach 90 and 52, so the canvas is 91 x 53.
    const int x0 = int(std::floor(left));
    const int y0 = int(std::floor(top));
    return Canvas{x0, y0, QSize(int(std::ceil(right)) - x0 + 1, int(std::ceil(bottom)) - y0 + 1)};
}

// The canvas offset, a shift by (-x0, -y0), applied after h.
Matrix shifted(const Matrix &h, double dx, double dy)
{
    // Adding dx times the third row to the first is the product of a translation with h: after the
    // division by w each point has moved by exactly (dx, dy), in perspective too.
    Matrix result = h;
    for (int c = 0; c < 3; ++c) {
        result.m[0][c] += dx * h.m[2][c];
        result.m[1][c] += dy * h.m[2][c];
    }
    return result;
}

// Largest distance between where a and b send the corners of an image of size.
double cornerDistance(const Matrix &a, const Matrix &b, QSize size)
{
    // Matrices are compared by what they do to an image, not entry by entry. A common factor makes
    // no difference, and the result is in pixels.
    double largest = 0;
    for (const QPointF corner : {QPointF(0, 0), QPointF(size.width(), 0), QPointF(size.width(), size.height()),
                                 QPointF(0, size.height())}) {
        const QPointF delta = mapPoint(a, corner.x(), corner.y()) - mapPoint(b, corner.x(), corner.y());
        largest = std::max(largest, std::hypot(delta.x(), delta.y()));
    }
    return largest;
}

QJsonObject readJson(const QString &path)
{
    // A missing file and malformed JSON both give an empty object, so callers check isEmpty before
    // they trust a value that is merely absent.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QJsonObject();
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    return error.error == QJsonParseError::NoError ? document.object() : QJsonObject();
}

Matrix flatMatrix(const QJsonArray &numbers)
{
    // Nine numbers in one flat list, row by row, as the report writes them. Missing entries read
    // as 0, so callers check the array's length where that matters.
    Matrix h{};
    for (int i = 0; i < 9; ++i) {
        h.m[i / 3][i % 3] = numbers.at(i).toDouble();
    }
    return h;
}

QSize jsonSize(const QJsonValue &value)
{
    const QJsonArray pair = value.toArray();
    // Anything but a pair of numbers gives an invalid size, which equals no picture's size.
    return pair.size() == 2 ? QSize(pair.at(0).toInt(), pair.at(1).toInt()) : QSize();
}

// The FLEVEL field of the zlib stream in a PNG's first IDAT chunk: 0 for
// deflate levels 0 and 1, 1 for 2 ... 5, 2 for 6, 3 for 7 ... 9; -1 when
// there is no IDAT chunk.
int deflateLevelClass(const QByteArray &png)
{
    // The walk starts after the 8-byte signature. A chunk is a 4-byte length, a 4-byte type, the
    // data and a 4-byte checksum, so the next one is 12 bytes plus the length further on.
    for (qsizetype at = 8; at + 8 <= png.size();) {
        const quint32 length = (quint32(uchar(png[at])) << 24) | (quint32(uchar(png[at + 1])) << 16)
                               | (quint32(uchar(png[at + 2])) << 8) | quint32(uchar(png[at + 3]));
        if (png.mid(at + 4, 4) == "IDAT") {
            // The zlib header is the first two bytes of the data, at + 8 and at + 9, and the level
            // field is the top two bits of the second: 0x9C >> 6 gives 2, the class of level 6.
            return at + 10 <= png.size() ? uchar(png[at + 9]) >> 6 : -1;
        }
        at += 12 + qsizetype(length);
    }
    return -1;
}

QJsonObject lifePairParameters()
{
    QFile file(dataDir + QStringLiteral("/life-pair/params.json"));
    if (!file.open(QIODevice::ReadOnly)) {
        return QJsonObject();
    }
    return QJsonDocument::fromJson(file.readAll()).object();
}

Matrix jsonMatrix(const QJsonArray &rows)
{
    // Here the matrix is three nested rows, as the pair's parameter file has it, unlike the flat
    // nine of the report.
    Matrix h{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            h.m[r][c] = rows.at(r).toArray().at(c).toDouble();
        }
    }
    return h;
}

// The nine numbers of the data element of an OpenCV FileStorage XML file.
Matrix xmlMatrix(const QString &path)
{
    Matrix h{};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return h;
    }
    const QString text = QString::fromUtf8(file.readAll());
    // The group takes everything up to the next angle bracket, line breaks included, so numbers
    // laid out over several lines are read as one list. A file that cannot be read or holds no
    // such element gives a matrix of zeros.
    const QString data = QRegularExpression(QStringLiteral("<data>([^<]*)</data>")).match(text).captured(1);
    const QStringList numbers = data.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    for (int i = 0; i < 9 && i < numbers.size(); ++i) {
        h.m[i / 3][i % 3] = numbers.at(i).toDouble();
    }
    return h;
}

QImage loadArgb(const QString &path)
{
    // A common pixel format lets QImage's == compare pictures that were loaded from different file
    // types. A file that cannot be loaded stays a null image.
    return QImage(path).convertToFormat(QImage::Format_ARGB32);
}

double grey(QRgb pixel)
{
    return (qRed(pixel) + qGreen(pixel) + qBlue(pixel)) / 3.0;
}

// Grey level of image at (x, y) by bilinear interpolation, pixel centres at
// whole numbers.
double bilinearGrey(const QImage &image, double x, double y)
{
    // Reads the pixels at ix, ix + 1, iy and iy + 1, so the caller has to keep x at or below width
    // - 2 and y at or below height - 2, and neither below 0.
    const int ix = int(std::floor(x));
    const int iy = int(std::floor(y));
    const double fx = x - ix;
    const double fy = y - iy;
    const auto at = [&](int px, int py) { return grey(image.pixel(px, py)); };
    return (1 - fy) * ((1 - fx) * at(ix, iy) + fx * at(ix + 1, iy))
           + fy * ((1 - fx) * at(ix, iy + 1) + fx * at(ix + 1, iy + 1));
}

// A smooth pattern that survives lossy formats recognisably.
QImage patternImage(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Each channel rises by a few levels per pixel along a direction of its own. Red wraps
            // at x = 64, green at y = 52, so a shifted or turned picture differs from the original
            // nearly everywhere.
            image.setPixel(x, y, qRgb((x * 4) % 256, (y * 5) % 256, ((x + y) * 2) % 256));
        }
    }
    return image;
}

QImage uniformImage(int width, int height, int level)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(qRgb(level, level, level));
    return image;
}

bool writeText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList lines(const QString &text)
{
    // Blank lines and the final line break do not count, so the size of the list is the number of
    // lines that say something.
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The small pair used where the photographs do not matter: the source shifted
// by (30, 12) and slightly tilted in perspective onto the reference.
const Matrix smallHomography{{{0.9, 0.1, 30}, {-0.05, 1.0, 12}, {0.0004, -0.0002, 1}}};
// The gains of the repeated library measurement, done plainly: every round
// warps nothing new but builds both 16-bit working images of the overlap with
// the gains so far (scaled, rounded, not capped at 255) and asks
// calcGainCompensation, until a round asks for less than 1e-4 of change.
struct RepeatedGains {
    // The factors are totals over the rounds so far, not those of the last measurement. Two zeros
    // and no rounds stand for a failed computation, which the test refuses because it needs more
    // than one round.
    double source = 1.0;
    double reference = 1.0;
    int rounds = 0;
};

RepeatedGains repeatedLibraryGains(const QImage &source, const QImage &reference, const QTransform &transform)
{
    RepeatedGains gains;
    QPoint topLeft;
    // topLeft comes back as the position of the warped picture in the reference's frame; the
    // overlap and each pixel lookup below depend on it.
    const DeviceImage warpedDevice = TavoStitchingBlender::transformImage(source, transform, nullptr, topLeft);
    const QImage warped = TavoStitchingBlender::deviceImageToQImage(warpedDevice);
    // The device image is freed as soon as its pixels are in the QImage, ahead of the early return
    // that follows.
    freeDeviceImage(warpedDevice);
    const QRect overlap = QRect(topLeft, warped.size()) & reference.rect();
    if (warped.isNull() || overlap.isEmpty()) {
        return RepeatedGains{0.0, 0.0, 0};
    }
    // Builds the samples of the overlap from one image: origin is where that image's first pixel
    // lies in the reference's frame, so the subtraction turns a frame position into a pixel of the
    // image.
    const auto working = [&](const QImage &image, QPoint origin, double gain) {
        std::vector<std::int16_t> samples;
        for (int y = overlap.top(); y <= overlap.bottom(); ++y) {
            for (int x = overlap.left(); x <= overlap.right(); ++x) {
                const QRgb pixel = image.pixel(x - origin.x(), y - origin.y());
                // Blue, green, red, alpha is the order of the 16-bit images. Values are limited at
                // 32767, the most a sample holds, and not at 255. Alpha is passed on without the
                // gain, since it decides which pixels are opaque enough to count.
                for (const int value : {qBlue(pixel), qGreen(pixel), qRed(pixel)}) {
                    samples.push_back(std::int16_t(std::min(32767L, std::lround(value * gain))));
                }
                samples.push_back(std::int16_t(qAlpha(pixel)));
            }
        }
        return samples;
    };
    DeviceImage16 first = allocDeviceImage16(overlap.width(), overlap.height());
    DeviceImage16 second = allocDeviceImage16(overlap.width(), overlap.height());
    // The increment runs after the round that settles, so that last measurement is counted: a pair
    // that needs no change ends with one round. The limit of 200 ends a computation that does not
    // settle.
    for (bool settled = false; !settled && gains.rounds < 200; ++gains.rounds) {
        if (!copyToDevice(first, working(warped, topLeft, gains.source).data())
            || !copyToDevice(second, working(reference, QPoint(0, 0), gains.reference).data())) {
            // The break skips the loop's increment, so rounds stays 0, and the two images are
            // still freed behind the loop.
            gains = RepeatedGains{0.0, 0.0, 0};
            break;
        }
        float g1 = 1.0f;
        float g2 = 1.0f;
        TavoStitchingBlender::calcGainCompensation(first, second, g1, g2);
        // Each measurement is made on pictures that already carry the gains so far, so it asks for
        // a further factor and the factors multiply.
        gains.source *= g1;
        gains.reference *= g2;
        settled = std::abs(g1 - 1.0) < 1e-4 && std::abs(g2 - 1.0) < 1e-4;
    }
    freeDeviceImage(first);
    freeDeviceImage(second);
    return gains;
}

// A grey image with its colour scaled by level / 255 over the pattern, and
// the alpha of holes punched in a grid.
QImage dimmedPatternWithHoles(int width, int height, int level, int holeAlpha)
{
    QImage image = patternImage(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const QRgb pixel = image.pixel(x, y);
            // Holes are 2 columns of every 9 by 3 rows of every 7. The colour under them is kept
            // and only alpha changes, so a computation that ignored alpha would take them for
            // ordinary pixels.
            const int alpha = (x % 9 < 2 && y % 7 < 3) ? holeAlpha : 255;
            image.setPixel(x, y, qRgba(qRed(pixel) * level / 255, qGreen(pixel) * level / 255,
                                       qBlue(pixel) * level / 255, alpha));
        }
    }
    return image;
}

Matrix product(const Matrix &a, const Matrix &b)
{
    Matrix result{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            for (int k = 0; k < 3; ++k) {
                // The result applies b first and then a, because points are column vectors:
                // product(inverse(viewBToPhoto), viewAToPhoto) takes a pixel of A to the photo and
                // from there to B.
                result.m[r][c] += a.m[r][k] * b.m[k][c];
            }
        }
    }
    return result;
}

// Qt maps row vectors: its matrix is the transpose.
QTransform toTransform(const Matrix &h)
{
    const auto &m = h.m;
    return QTransform(m[0][0], m[1][0], m[2][0], m[0][1], m[1][1], m[2][1], m[0][2], m[1][2], m[2][2]);
}

// Two views of the photograph "life" with a known homography between them,
// each view pixel mapped to the photo: A a plain crop, B turned by 4 degrees,
// enlarged by 5 % and seen slightly in perspective; they share about half
// of their width.
const QSize viewSize(480, 360);
const Matrix viewAToPhoto{{{1, 0, 1100}, {0, 1, 700}, {0, 0, 1}}};
// The angle is 4 degrees in radians, and the third row is small enough to bend the view only
// slightly: across 480 pixels w changes by less than 0.01.
const Matrix viewBToPhoto{{{1.05 * std::cos(0.0698131700797732), -1.05 * std::sin(0.0698131700797732), 1350},
                           {1.05 * std::sin(0.0698131700797732), 1.05 * std::cos(0.0698131700797732), 720},
                           {2e-5, -1e-5, 1}}};

// The nine numbers of a file --homography-out wrote; false unless nine.
bool readMatrix(const QString &path, Matrix &h)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QStringList numbers = QString::fromLatin1(file.readAll()).split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
    // Ten numbers are refused just like eight, so a file with anything appended does not pass as a
    // matrix.
    if (numbers.size() != 9) {
        return false;
    }
    for (int i = 0; i < 9; ++i) {
        h.m[i / 3][i % 3] = numbers.at(i).toDouble();
    }
    return true;
}

// The views of a camera turning about one point that the wide tests take,
// each pitched, rolled and exposed a little differently.
QList<TavoTest::TurningView> turningViews(int count, double stepYaw, double focal)
{
    // The same arguments give the same views: sines of the index stand in for random numbers, so
    // the files and the limits measured on them do not move from run to run.
    QList<TavoTest::TurningView> views;
    for (int k = 0; k < count; ++k) {
        // The yaws lie evenly about 0: ten views 36 degrees apart run from -162 to 162, and the
        // step from the last back to the first is 36 degrees as well. Tilt stays within 2 degrees,
        // roll within 1.5 and exposure within 6 percent of 1.
        views.append({(k - (count - 1) / 2.0) * stepYaw, 2 * std::sin(1.7 * k + 0.4), 1.5 * std::cos(2.3 * k + 0.2),
                      focal, QSize(480, 360), 0, 1 + 0.06 * std::sin(2.9 * k + 1)});
    }
    return views;
}

// A JPEG's bytes with an APP1 Exif segment after its SOI that gives only the
// 35 mm equivalent focal length: a big-endian TIFF whose IFD0 points to an
// Exif IFD of one SHORT, FocalLengthIn35mmFilm (0xA405).
QByteArray withExifFocal35mm(const QByteArray &jpeg, quint16 focal35mm)
{
    // TIFF data marked MM has its high byte first. The 32-bit helper is two 16-bit halves, the
    // upper one first.
    const auto be16 = [](quint16 v) { return QByteArray(1, char(v >> 8)) + char(v & 0xFF); };
    const auto be32 = [&](quint32 v) { return be16(quint16(v >> 16)) + be16(quint16(v & 0xFFFF)); };
    QByteArray tiff = QByteArray("MM") + be16(42) + be32(8);
    // The one entry of the first directory points to the second. That directory starts at byte 26:
    // 8 bytes of header, 2 of entry count, 12 for the entry and 4 for the next directory's offset.
    tiff += be16(1) + be16(0x8769) + be16(4) + be32(1) + be32(26) + be32(0);
    // Type 3 is a 16-bit value. In the four bytes of an entry's value field it stands first, so
    // two zero bytes follow it.
    tiff += be16(1) + be16(0xA405) + be16(3) + be32(1) + be16(focal35mm) + be16(0) + be32(0);
    // The length is given because the identifier ends in two zero bytes, at which a plain C string
    // would stop.
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    // The segment's length counts its own two bytes but not the marker. The payload here is 6 + 44
    // = 50 bytes, so the field holds 52. The rest of the JPEG follows from byte 2, after the start
    // marker.
    return jpeg.left(2) + QByteArray("\xFF\xE1", 2) + be16(quint16(payload.size() + 2)) + payload + jpeg.mid(2);
}

// Where a camera of the report sees photo pixel (x, y) on its projection's
// canvas, from the definitions the report's fields stand for; k1 0.
QPointF onCanvas(const QJsonObject &camera, const QJsonObject &projection, double x, double y)
{
    // The steps are pixel to ray in the camera, ray to world, and world direction to canvas. A ray
    // along the world's z axis has no angle across or down and lands on the projection's centre.
    const double f = camera.value("focal_px").toDouble();
    const QJsonArray c = camera.value("principal_point_px").toArray();
    const QJsonArray r = camera.value("rotation").toArray();
    const double p[3] = {(x - c.at(0).toDouble()) / f, (y - c.at(1).toDouble()) / f, 1};
    double d[3] = {};
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 3; ++k) {
            d[i] += r.at(3 * k + i).toDouble() * p[k]; // R^T p: the rotation is world to camera
        }
    }
    const double s = projection.value("scale_px").toDouble();
    const QJsonArray centre = projection.value("center_px").toArray();
    const QString kind = projection.value("kind").toString();
    const double theta = std::atan2(d[0], d[2]);
    // On a plane the position is the tangent of the angle, which has no finite value at 90
    // degrees. The other two kinds use the angle itself: at scale 400 a ray a quarter turn to the
    // right lies 400 * pi / 2, about 628 pixels, from the centre.
    const double across = kind == "plane" ? d[0] / d[2] : theta;
    // Three measures of height: against depth on a plane, against the horizontal distance from the
    // axis on a cylinder, and the elevation angle itself on a sphere.
    const double down = kind == "plane"         ? d[1] / d[2]
                        : kind == "cylindrical" ? d[1] / std::hypot(d[0], d[2])
                                                : std::asin(d[1] / std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
    return QPointF(centre.at(0).toDouble() + s * across, centre.at(1).toDouble() + s * down);
}

// The documented colour of photo k in a saved label map: hue k times the
// golden angle (137.50776405 degrees), saturation 0.55 for every third
// photo (k mod 3 = 2) and 1 else, value 0.7 for the odd ones and 1 else.
QRgb documentedSeamColour(int k)
{
    // Photo 0 is pure red. Photo 1 has hue 137.5 at value 0.7, photo 2 hue 275.0 at saturation
    // 0.55, and photo 3 has gone round once: 412.5 - 360 = 52.5.
    const double hue = std::fmod(k * 137.50776405, 360.0);
    return QColor::fromHsvF(float(hue / 360.0), k % 3 == 2 ? 0.55f : 1.0f, k % 2 == 1 ? 0.7f : 1.0f).rgb();
}

std::array<double, 3> channels(QRgb c)
{
    return {double(qRed(c)), double(qGreen(c)), double(qBlue(c))};
}

// picture's red, green and blue at a point, bilinear, its columns wrapping
// round (a full turn's picture); the point's row and the next inside.
std::array<double, 3> bilinearAround(const QImage &picture, QPointF at)
{
    const int x = int(std::floor(at.x()));
    const int y = int(std::floor(at.y()));
    const double fx = at.x() - x;
    const double fy = at.y() - y;
    const int width = picture.width();
    // The remainder of a negative number is negative in C++: column -1 of 100 would stay -1.
    // Adding the width and taking the remainder again gives 99. Rows are not wrapped.
    const int left = ((x % width) + width) % width;
    const int right = (left + 1) % width;
    const std::array<double, 3> a = channels(picture.pixel(left, y)), b = channels(picture.pixel(right, y));
    const std::array<double, 3> c = channels(picture.pixel(left, y + 1)), d = channels(picture.pixel(right, y + 1));
    std::array<double, 3> mixed{};
    for (int k = 0; k < 3; ++k) {
        mixed[k] = (a[k] * (1 - fx) + b[k] * fx) * (1 - fy) + (c[k] * (1 - fx) + d[k] * fx) * fy;
    }
    return mixed;
}

const QSize smallSourceSize(60, 40);
const QSize smallReferenceSize(80, 50);
const QString identity = QStringLiteral("1 0 0 0 1 0 0 0 1");

} // namespace

// The slots share one temporary directory that initTestCase fills once with photos, damaged files
// and rendered views; later slots read those by name. A slot that writes a file gives it a name of
// its own, since a reused name would change what another slot compares with.
class tst_TavoStitch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void sample_stitchesLifePairOnOutlineCanvas();
    void homography_everyFormGivesTheSameStitch_data();
    void homography_everyFormGivesTheSameStitch();
    void formats_readAndWrittenByExtension_data();
    void formats_readAndWrittenByExtension();
    void quiet_printsNothing();
    void names_shownPrintableInEveryLine_data();
    void names_shownPrintableInEveryLine();
    void names_anyBytesOpenTheirFile_data();
    void names_anyBytesOpenTheirFile();
    void quiet_silencesTheFeatureLibrary_data();
    void quiet_silencesTheFeatureLibrary();
    void centerWeight_mixesOverlap_data();
    void centerWeight_mixesOverlap();

    void errors_oneLineAndStatusAndOutputUntouched_data();
    void errors_oneLineAndStatusAndOutputUntouched();
    void outputs_neverReplaceAnInputOrEachOther_data();
    void outputs_neverReplaceAnInputOrEachOther();

    void report_describesTheStitch_data();
    void report_describesTheStitch();
    void report_onFailureHoldsTheError_data();
    void report_onFailureHoldsTheError();
    void report_numbersInTheirShortestForm();
    void homographyOut_readBackGivesTheSameStitch();
    void threads_sameResultOnAnyCount_data();
    void threads_sameResultOnAnyCount();
    void threads_fromEnvironmentInTheOptionsRange_data();
    void threads_fromEnvironmentInTheOptionsRange();
    void register_findsThePairsHomography();
    void register_parallaxPairStitchesWithoutOptions_data();
    void register_parallaxPairStitchesWithoutOptions();
    void register_cropsOfOnePhotoStitchWhereTheirEdgesMeet();
    void register_acceptsAsMinScoreAndMinMatchesSay();
    void panorama_stitchesViewsGivenInAnyOrder();
    void panorama_gainsEvenOutAnExposureStep_data();
    void panorama_gainsEvenOutAnExposureStep();
    void panorama_channelGainsEvenOutAWhiteBalanceStep();
    void panorama_progressOnlyOnATerminal_data();
    void panorama_progressOnlyOnATerminal();
    void panorama_leavesOutAnUnrelatedPhotoByName();
    void panorama_failureNamesEveryPhotoThenWhy();
    void panorama_usesAFileGivenTwiceOnce();
    void panorama_usesAHardLinkedPhotoOnce();
    void panorama_sweepAlongARepeatingSceneDropsTheContradictingPairs();
    void wide_fullTurnOnACylinderWhoseCamerasShowEveryPhoto();
    void wide_narrowViewsOnAPlaneWithHomographiesAndCameras();
    void wide_turnedPortraitsAsTheirOrientationShowsThem();
    void quality_asQtWritesTheCanvas_data();
    void quality_asQtWritesTheCanvas();
    void pngLevel_setsTheDeflateLevel_data();
    void pngLevel_setsTheDeflateLevel();
    void png_decodesToTheCanvas_data();
    void png_decodesToTheCanvas();
    void crop_keepsThePartAsked_data();
    void crop_keepsThePartAsked();
    void crop_leavesNoEmptyBorderInAJpeg_data();
    void crop_leavesNoEmptyBorderInAJpeg();
    void background_fillsWhatIsEmpty_data();
    void background_fillsWhatIsEmpty();
    void scale_blendsAtThatScale_data();
    void scale_blendsAtThatScale();
    void maxMegapixels_largestScaleThatFits_data();
    void maxMegapixels_largestScaleThatFits();

    void write_failureKeepsOutputAsItWas_data();
    void write_failureKeepsOutputAsItWas();

    void gain_recoversLifePairExposureRatio();
    void gain_byDefaultEvensOutTheSample_data();
    void gain_byDefaultEvensOutTheSample();
    void gain_evensOutUniformPair();
    void gain_asRepeatedLibraryMeasurement_data();
    void gain_asRepeatedLibraryMeasurement();
    void gain_onlyPixelsOpaqueInBothCount();

    void graf_wallContinuousAcrossOverlap_data();
    void graf_wallContinuousAcrossOverlap();

    void gpuInfo_reportsHostDevice();
    void device_cudaForcedWithoutDeviceSaysSo();
    void helpAndVersion_fromQtParser();
    void example_buildsAndStitches();

    void seams_savedMapReadBackGivesTheSamePicture_data();
    void seams_savedMapReadBackGivesTheSamePicture();
    void seams_straightPairIsTheMultiBandBlend();
    void seams_pairCanvasBeyondThePanoramasBound();
    void seams_refusedWithOneLineAndNothingWritten_data();
    void seams_refusedWithOneLineAndNothingWritten();

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    QString expand(QString text) const;
    QImage stitchedOnce(const QString &name, const QStringList &arguments) const;
    // The small pair under smallHomography, quietly; OUTPUT to be added.
    QStringList smallPairArguments() const
    {
        return {path("source.png"), path("reference.png"), "-H", matrixText(smallHomography, " "), "-q"};
    }

    // Removed with its contents when the test object is destroyed. Because it is a member, the
    // files made for the first slot are still there for the last.
    QTemporaryDir m_dir;
};

QString tst_TavoStitch::expand(QString text) const
{
    // Rows can be written with %dir for the temporary directory, in arguments and in the fragments
    // expected in messages alike. text is the function's own copy, as replace changes the string
    // in place.
    return text.replace(QLatin1String("%dir"), m_dir.path());
}

// The picture of a run with arguments writing name, made on first use and
// kept for the comparisons of later rows; null when the run fails.
QImage tst_TavoStitch::stitchedOnce(const QString &name, const QStringList &arguments) const
{
    // The file's presence is the whole memory of earlier calls: a name must go with one set of
    // arguments, or a later caller gets a picture made with others. The tool runs only when the
    // file is not there yet.
    if (!QFile::exists(path(name)) && runTool(arguments + QStringList{"-o", path(name)}).status != 0) {
        return QImage();
    }
    return loadArgb(path(name));
}

void tst_TavoStitch::initTestCase()
{
    // A skip here skips the whole test object, as nothing below can be stitched without a device.
    TAVO_SKIP_WITHOUT_DEVICE();
    QVERIFY(QFileInfo(toolPath).isExecutable());
    QVERIFY(m_dir.isValid());
    QVERIFY(patternImage(smallSourceSize.width(), smallSourceSize.height()).save(path("source.png")));
    // Mirrored, the reference is no copy of the source: a stitch that mixed the two up or placed
    // one wrongly would not look the same.
    QVERIFY(patternImage(smallReferenceSize.width(), smallReferenceSize.height())
                .mirrored(true, false)
                .save(path("reference.png")));
    QVERIFY(writeText(path("notimage.png"), "this is text, not a PNG\n"));
    // A second name for the same file on disk. Path comparison cannot see this, so the tool has to
    // look at the file itself to refuse it as the other photo of a pair.
    QCOMPARE(::link(QFile::encodeName(path("source.png")).constData(),
                    QFile::encodeName(path("source-link.png")).constData()),
             0);
    QVERIFY(QDir(m_dir.path()).mkpath("subdir"));
    QVERIFY(QDir(m_dir.path()).mkpath("out"));
    // A reference too wide for a JPEG once stitched (libjpeg stops at 65500).
    QVERIFY(uniformImage(66000, 2, 90).save(path("wide.png")));
    // One beyond what WebP holds (16383).
    QVERIFY(uniformImage(16384, 2, 90).save(path("wide16384.png")));
    // Wider than an icon holds (256).
    QVERIFY(uniformImage(300, 50, 90).save(path("wide300.png")));
    // Photos cut short: in the middle of the data, and a few bytes before the end.
    const QImage pattern = patternImage(120, 80);
    QVERIFY(pattern.save(path("whole.jpg"), "jpeg", 90));
    QVERIFY(pattern.save(path("whole.png")));
    const QByteArray jpeg = readAll(path("whole.jpg"));
    const QByteArray png = readAll(path("whole.png"));
    // Makes sure that the file ends with the end-of-image marker, so that the 40 bytes cut off
    // below do include it and the last coded pixels before it.
    QVERIFY(jpeg.endsWith("\xff\xd9"));
    QVERIFY(writeText(path("cut.jpg"), jpeg.left(jpeg.size() / 2)));
    // Few enough bytes are missing that nearly the whole picture can still be decoded. A tool that
    // looked only for a decoded image would accept it.
    QVERIFY(writeText(path("nearlywhole.jpg"), jpeg.chopped(40)));
    QVERIFY(writeText(path("cut.png"), png.left(png.size() / 2)));
    // A named pipe without a writer blocks whoever opens it for reading, so the tool must look at
    // the kind of file before it opens one.
    QCOMPARE(::mkfifo(QFile::encodeName(path("fifo.png")).constData(), 0600), 0);
    // Pairs to register: two views of one photograph, and a view of another.
    const QImage life = TavoTest::sampleImage("photos/life_by_Aitzol_Berasategi.jpg");
    const QImage seeding = TavoTest::sampleImage("photos/seeding_by_Clements_Engelhardt.jpg");
    QVERIFY(!life.isNull() && !seeding.isNull());
    QVERIFY(TavoTest::viewOf(life, toTransform(viewAToPhoto), viewSize).save(path("view-a.png")));
    QVERIFY(TavoTest::viewOf(life, toTransform(viewBToPhoto), viewSize).save(path("view-b.png")));
    QVERIFY(TavoTest::viewOf(seeding, QTransform::fromTranslate(800, 500), viewSize).save(path("unrelated.png")));
    QVERIFY(uniformImage(100, 80, 90).save(path("grey.png")));
    // A pan of four views, a view of another photo, and two views far apart.
    const QList<QImage> pan = TavoTest::renderViews(TavoTest::panViews());
    for (int k = 0; k < pan.size(); ++k) {
        QVERIFY(pan[k].save(path(QStringLiteral("pan%1.png").arg(k))));
    }
    const QList<QImage> step = TavoTest::renderViews(TavoTest::exposureStepViews());
    for (int k = 0; k < step.size(); ++k) {
        QVERIFY(step[k].save(path(QStringLiteral("step%1.png").arg(k))));
    }
    QVERIFY(TavoTest::intruderView().save(path("intruder.png")));
    QVERIFY(TavoTest::viewOf(life, TavoTest::viewPlacement(100, 100), QSize(320, 240)).save(path("far-a.png")));
    QVERIFY(TavoTest::viewOf(life, TavoTest::viewPlacement(1500, 1200), QSize(320, 240)).save(path("far-b.png")));
    QVERIFY(uniformImage(120, 90, 140).save(path("lightgrey.png")));
    // Two views of a tile of life 350 px across laid side by side: they
    // match as well at two offsets.
    QImage tiled(350 * 6, 350 * 3, QImage::Format_ARGB32);
    // The remainder repeats a 350 pixel square of the photo six times across and three times down,
    // so two places 350 pixels apart look exactly alike.
    for (int y = 0; y < tiled.height(); ++y) {
        for (int x = 0; x < tiled.width(); ++x) {
            tiled.setPixel(x, y, life.pixel(900 + x % 350, 700 + y % 350));
        }
    }
    // The crops start at 250 and 50, a shift of 200 pixels; shifting by 200 - 350 = -150 fits just
    // as well. The two overlaps are 280 and 330 of the 480 columns, so neither can be ruled out
    // for being small.
    QVERIFY(tiled.copy(250, 60, 480, 360).save(path("tiled-a.png")));
    QVERIFY(tiled.copy(50, 60, 480, 360).save(path("tiled-b.png")));
    // Photos of 10^6 x 10^6 pixels by their headers: 4 TB each once decoded.
    QVERIFY(writeText(path("huge-a.png"), TavoTest::pngHeaderOnly(1000000, 1000000)));
    QVERIFY(writeText(path("huge-b.png"), TavoTest::pngHeaderOnly(1000000, 1000000)));
    // Two crops of one photo, 600 pixels apart: the registered homography
    // puts their top edges within 1e-5 of each other.
    QVERIFY(life.copy(800, 0, 1000, 800).save(path("crop-left.png")));
    // The crops are 1000 pixels wide and start 600 apart, so they share 400 columns and together
    // cover 1600.
    QVERIFY(life.copy(1400, 0, 1000, 800).save(path("crop-right.png")));
    // A turning camera: a full turn of ten views 36 degrees apart as JPEGs
    // whose EXIF gives the focal (400 px across 480 is 30 mm of the 36 mm
    // frame), and three narrow views as PNGs, which hold no EXIF.
    const TavoTest::TurningSet turn =
        TavoTest::renderTurningSet(TavoTest::fullTurnScene(life), turningViews(10, 36, 400));
    for (int k = 0; k < turn.views.size(); ++k) {
        QBuffer jpeg;
        // The JPEG is made in memory because the Exif segment has to go into its bytes before they
        // are written to the file.
        QVERIFY(jpeg.open(QIODevice::WriteOnly) && turn.views[k].save(&jpeg, "jpeg", 95));
        QVERIFY(writeText(path(QStringLiteral("turn%1.jpg").arg(k)), withExifFocal35mm(jpeg.data(), 30)));
    }
    const TavoTest::TurningSet narrow =
        TavoTest::renderTurningSet(TavoTest::cylinderScene(life, 150), turningViews(3, 18, 600));
    for (int k = 0; k < narrow.views.size(); ++k) {
        QVERIFY(narrow.views[k].save(path(QStringLiteral("narrow%1.png").arg(k))));
    }
    // Portrait views of a turning camera: upright as PNGs and, as a camera
    // that records its turn writes them, a quarter turn to the left as JPEGs
    // whose EXIF orientation turns them back.
    QList<TavoTest::TurningView> portrait = turningViews(5, 20, 450);
    // The focal length and angles stay those of turningViews; only the frame is stood upright, 360
    // by 480.
    for (TavoTest::TurningView &view : portrait) {
        view.size = QSize(360, 480);
    }
    const TavoTest::TurningSet upright = TavoTest::renderTurningSet(TavoTest::cylinderScene(life, 180), portrait);
    for (int k = 0; k < upright.views.size(); ++k) {
        QVERIFY(upright.views[k].save(path(QStringLiteral("upright%1.png").arg(k))));
        const QString turned = path(QStringLiteral("turned%1.jpg").arg(k));
        // The stored pixels are turned a quarter to the left, 480 by 360, and turnedJpeg adds the
        // orientation that undoes it.
        QVERIFY(writeText(turned, TavoTest::turnedJpeg(upright.views[k].transformed(QTransform().rotate(-90)), 95)));
        // Checks the file itself with Qt's reader: with automatic transformation the picture must
        // come out 360 by 480. If the tag were missing it would be 480 by 360, and the portrait
        // test would be comparing something else.
        QImageReader shown(turned);
        shown.setAutoTransform(true);
        QCOMPARE(shown.read().size(), QSize(360, 480));
    }
}

void tst_TavoStitch::sample_stitchesLifePairOnOutlineCanvas()
{
    const QJsonObject parameters = lifePairParameters();
    QVERIFY(!parameters.isEmpty());
    const Matrix h = jsonMatrix(parameters.value("H_A_to_B").toArray());
    const QImage a = loadArgb(dataDir + "/life-pair/A.png");
    const QImage b = loadArgb(dataDir + "/life-pair/B.png");
    QCOMPARE(a.size(), QSize(1024, 768));

    // The generator's corners are those of the outermost pixel centres: check
    // the mapping of this test against them before relying on it.
    const QJsonArray corners = parameters.value("A_corners_in_B").toArray();
    // The last pixel centres of a 1024 x 768 photo are at 1023 and 767. Using 1024 and 768 would
    // move the mapped corners by about a pixel, far beyond the limit of 1e-6.
    const QPointF centres[] = {{0, 0}, {1023, 0}, {1023, 767}, {0, 767}};
    for (int i = 0; i < 4; ++i) {
        const QPointF mapped = mapPoint(h, centres[i].x(), centres[i].y());
        QVERIFY(std::abs(mapped.x() - corners.at(i).toArray().at(0).toDouble()) < 1e-6);
        QVERIFY(std::abs(mapped.y() - corners.at(i).toArray().at(1).toDouble()) < 1e-6);
    }

    // The sample registers its pair: the homography found is close to the
    // exact one, and the canvas is the one it implies.
    const QString output = path("sample.png");
    const QString found = path("sample-h.txt");
    // The whole canvas and unchanged exposure make the result predictable: its size follows from
    // the outlines, and the reference's pixels can be compared exactly.
    const Run run = runTool({"--sample", "-o", output, "--homography-out", found, "--crop", "none", "--no-gain"});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QVERIFY2(run.err.isEmpty(), qPrintable(run.err));
    Matrix registered;
    QVERIFY(readMatrix(found, registered));
    // The homography found is measured between the same pixel centres as the generator's corners,
    // and the result also serves to check the figure that the tool prints.
    const double distance = cornerDistance(registered, h, QSize(1023, 767));
    QVERIFY2(distance < 0.1, qPrintable(QString::number(distance)));
    const Canvas canvas = expectedCanvas(registered, a.size(), b.size());
    const QString size = QStringLiteral("%1 x %2").arg(canvas.size.width()).arg(canvas.size.height());
    const QStringList printed = lines(run.out);
    // Load, register, sample, blend and save. With gains off no gain line may appear, and the
    // sample line comes only with --sample.
    QCOMPARE(printed.size(), 5);
    // The sample's photos by the files the source ships.
    QVERIFY2(QRegularExpression("^load: data/life-pair/A\\.png 1024 x 768, data/life-pair/B\\.png 1024 x 768 "
                                "\\(\\d+ ms\\)$")
                 .match(printed[0])
                 .hasMatch(),
             qPrintable(printed[0]));
    QVERIFY2(QRegularExpression("^register: \\d+ of \\d+ matches agree, \\d+\\.\\d\\d px rms \\(\\d+ ms\\)$")
                 .match(printed[1])
                 .hasMatch(),
             qPrintable(printed[1]));
    // The distance is captured rather than matched against a fixed text, because it depends on the
    // registration; it is compared with the test's own measurement below.
    const QRegularExpressionMatch told =
        QRegularExpression("^sample: the homography found is (\\S+) px from the exact one at worst").match(printed[2]);
    QVERIFY2(told.hasMatch(), qPrintable(printed[2]));
    // Printed to three significant digits; the test measures between pixel
    // centres of the same corners.
    QVERIFY2(std::abs(told.captured(1).toDouble() - distance) <= 0.005 * distance + 1e-6,
             qPrintable(printed[2] + " against " + QString::number(distance)));
    QVERIFY2(
        QRegularExpression("^warp and blend \\(multiband\\): " + size + " \\(\\d+ ms\\)$").match(printed[3]).hasMatch(),
        qPrintable(printed[3]));
    QVERIFY2(QRegularExpression("^save: .*sample\\.png, png, " + size + " \\(\\d+ ms\\)$").match(printed[4]).hasMatch(),
             qPrintable(printed[4]));

    const QImage stitched = loadArgb(output);
    QCOMPARE(stitched.size(), canvas.size);
    // The sample's source starts 410 pixels into the reference, and the blend
    // reaches at most 128 pixels beyond the overlap: left of that, the canvas
    // is the reference itself, placed at frame point (0, 0).
    for (int y = 0; y < b.height(); ++y) {
        // 410 - 128 = 282 is the first column the blend can reach, so the 200 columns compared
        // keep well clear of it.
        for (int x = 0; x < 200; ++x) {
            if (stitched.pixel(x - canvas.x0, y - canvas.y0) != b.pixel(x, y)) {
                QFAIL(qPrintable(QStringLiteral("canvas differs from the reference at (%1, %2)").arg(x).arg(y)));
            }
        }
    }

    // The built-in pair is the shipped one.
    const QString fromFiles = path("sample-from-files.png");
    // The homography goes back in as the file that the sample run wrote, with the same crop and
    // gain options. The photos' origin is then the one difference between the two runs, and the
    // pictures must be equal pixel by pixel.
    const Run explicitRun = runTool({dataDir + "/life-pair/A.png", dataDir + "/life-pair/B.png", "--homography-file",
                                     found, "-o", fromFiles, "-q", "--crop", "none", "--no-gain"});
    QVERIFY2(explicitRun.status == 0, qPrintable(explicitRun.err));
    QVERIFY(loadArgb(fromFiles) == stitched);
}

void tst_TavoStitch::homography_everyFormGivesTheSameStitch_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QByteArray>("fileContents");

    const QByteArray spaced = matrixText(smallHomography, " ").toLatin1();
    // A common factor, even a negative one, does not change the map, so this file must give the
    // same picture once the tool has divided by h22.
    Matrix scaled = smallHomography;
    for (auto &row : scaled.m) {
        for (double &value : row) {
            value *= -2;
        }
    }
    // Commas, spaces and a trailing remark on each line test the text reader's separators and
    // comments together.
    QByteArray rows;
    for (const auto &row : smallHomography.m) {
        rows += QByteArray::number(row[0], 'g', 17) + ", " + QByteArray::number(row[1], 'g', 17) + ", "
                + QByteArray::number(row[2], 'g', 17) + "  # a row\n";
    }

    QTest::newRow("-H with spaces") << QStringList{"-H", QString::fromLatin1(spaced)} << QString() << QByteArray();
    QTest::newRow("-H with commas") << QStringList{"-H", matrixText(smallHomography, ",")} << QString() << QByteArray();
    QTest::newRow("text file with commas and comments")
        << QStringList() << "h.txt" << QByteArray("# source to reference\n" + rows);
    QTest::newRow("text file scaled by -2") << QStringList() << "scaled.txt" << matrixText(scaled, "\n").toLatin1();
    QTest::newRow("OpenCV XML") << QStringList() << "h.xml"
                                << QByteArray(
                                       "<?xml version=\"1.0\"?>\n<opencv_storage>\n<H type_id=\"opencv-matrix\">\n"
                                       "  <rows>3</rows>\n  <cols>3</cols>\n  <dt>d</dt>\n  <data>\n    "
                                       + spaced + "</data></H>\n</opencv_storage>\n");
    QByteArray yamlData = matrixText(smallHomography, ", ").toLatin1();
    // Breaks the list of numbers over two lines at the entry 30, as OpenCV does with long
    // matrices.
    yamlData.replace(", 30, ", ",\n       30, ");
    QTest::newRow("OpenCV YAML") << QStringList() << "h.yml"
                                 << QByteArray("%YAML:1.0\n---\nH: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n"
                                               "   data: [ "
                                               + yamlData + " ]\n");
}

void tst_TavoStitch::homography_everyFormGivesTheSameStitch()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, fileName);
    QFETCH(QByteArray, fileContents);

    // Rows with a file name have no arguments of their own. The file is written here and handed
    // over by --homography-file in place of -H.
    if (!fileName.isEmpty()) {
        QVERIFY(writeText(path(fileName), fileContents));
        arguments = QStringList{"--homography-file", path(fileName)};
    }
    // The row's name becomes part of the file name, so the rows do not overwrite each other's
    // pictures.
    const QString output = path("forms-" + QString(QTest::currentDataTag()).replace(' ', '-') + ".png");
    const Run run = runTool(QStringList{path("source.png"), path("reference.png"), "-o", output, "-q", "--crop", "none"}
                            + arguments);
    QVERIFY2(run.status == 0, qPrintable(run.err));
    const QImage stitched = loadArgb(output);
    QCOMPARE(stitched.size(), expectedCanvas(smallHomography, smallSourceSize, smallReferenceSize).size);

    // Every form describes one homography, so all give the same picture.
    const QImage baseline = stitchedOnce("forms-baseline.png", smallPairArguments() + QStringList{"--crop", "none"});
    // The baseline is made by the first row that runs and read from its file by the others, so
    // each form is compared with one and the same picture.
    QVERIFY(!baseline.isNull());
    QVERIFY(stitched == baseline);
}

void tst_TavoStitch::formats_readAndWrittenByExtension_data()
{
    QTest::addColumn<QString>("inputSuffix");
    QTest::addColumn<QString>("outputSuffix");
    QTest::addColumn<QByteArray>("outputFormat");

    QTest::newRow("png in, tiff out") << "png"
                                      << "tif" << QByteArray("tiff");
    QTest::newRow("jpeg in, webp out") << "jpg"
                                       << "webp" << QByteArray("webp");
    QTest::newRow("tiff in, jpeg out") << "tiff"
                                       << "jpg" << QByteArray("jpeg");
    QTest::newRow("webp in, bmp out") << "webp"
                                      << "bmp" << QByteArray("bmp");
    // The capital extension checks that the choice of format does not depend on the case of the
    // letters.
    QTest::newRow("bmp in, png out") << "bmp"
                                     << "PNG" << QByteArray("png");
}

void tst_TavoStitch::formats_readAndWrittenByExtension()
{
    QFETCH(QString, inputSuffix);
    QFETCH(QString, outputSuffix);
    QFETCH(QByteArray, outputFormat);

    const QString source = path("format-source." + inputSuffix);
    const QString reference = path("format-reference." + inputSuffix);
    // save picks the format from the extension, so the input really is a file of the kind the row
    // names.
    QVERIFY(loadArgb(path("source.png")).save(source));
    QVERIFY(loadArgb(path("reference.png")).save(reference));
    const QString output = path("format-output." + outputSuffix);
    const Run run = runTool({source, reference, "-H", "1 0 30 0 1 12 0 0 1", "-o", output});
    QVERIFY2(run.status == 0, qPrintable(run.err));

    QImageReader reader(output);
    // Without this the reader could go by the extension, and a PNG written under the name of a
    // TIFF would pass.
    reader.setDecideFormatFromContent(true);
    QCOMPARE(reader.format(), outputFormat);
    // The source shifted by (30, 12) covers 30 ... 89 by 12 ... 51, the
    // reference 0 ... 79 by 0 ... 49.
    QCOMPARE(reader.size(), QSize(90, 52));
}

void tst_TavoStitch::quiet_printsNothing()
{
    const QString output = path("quiet.png");
    // Gains and the gradient blend are asked for as well, so the steps they add have to stay
    // silent too.
    const Run run = runTool({path("source.png"), path("reference.png"), "-H", "1 0 30 0 1 12 0 0 1", "-o", output,
                             "--quiet", "--gain", "--blend", "gradient"});
    QCOMPARE(run.status, 0);
    QCOMPARE(run.out, QString());
    QCOMPARE(run.err, QString());
    QCOMPARE(QImageReader(output).size(), QSize(90, 52));
}

void tst_TavoStitch::names_shownPrintableInEveryLine_data()
{
    // Each copy's name holds a terminal's escape sequence (red text).
    QTest::addColumn<QStringList>("sources");
    QTest::addColumn<QStringList>("arguments");
    // A pair with a given homography and a registered panorama print different step lines, and
    // between them the lines of both kinds that show file names are covered.
    QTest::newRow("pair, given homography")
        << QStringList{"source.png", "reference.png"} << QStringList{"-H", "1 0 30 0 1 12 0 0 1", "--gain"};
    QTest::newRow("panorama with gains") << QStringList{"pan1.png", "pan0.png", "pan2.png"} << QStringList{"--gain"};
}

void tst_TavoStitch::names_shownPrintableInEveryLine()
{
    QFETCH(QStringList, sources);
    QFETCH(QStringList, arguments);
    const QString escape = QStringLiteral("\x1b[31m");
    QStringList run;
    for (const QString &source : sources) {
        const QString copy = path(escape + source);
        // QFile::copy does not overwrite, so a copy left by an earlier row has to go first.
        QFile::remove(copy);
        QVERIFY(QFile::copy(path(source), copy));
        run << copy;
    }
    const QString output = path(escape + "printable.png");
    const Run result = runTool(run + arguments + QStringList{"-o", output});
    QVERIFY2(result.status == 0, qPrintable(result.err));
    const QString printed = result.out + result.err;
    for (const QChar c : printed) {
        QVERIFY2(c == QLatin1Char('\n') || c.isPrint(),
                 qPrintable(QStringLiteral("U+%1 in %2").arg(c.unicode(), 4, 16, QLatin1Char('0')).arg(printed)));
    }
    // The names in the step lines: a pair's load line names both photos, a
    // panorama's register line its reference and its gain line every photo;
    // the save line names OUTPUT.
    QMap<QString, int> names;
    for (const QString &step : lines(result.out)) {
        // Counts the written-out form of the escape character, so the name must appear and must be
        // harmless to a terminal. The part before the first colon is the step, and the counts of
        // lines of the same step add up.
        names[step.section(QLatin1Char(':'), 0, 0)] += int(step.count("\\u{001b}[31m"));
    }
    const bool pair = sources.size() == 2;
    QCOMPARE(names.value("load"), pair ? 2 : 0);
    QCOMPARE(names.value("register"), pair ? 0 : 1);
    QCOMPARE(names.value("gain"), pair ? 0 : 3);
    QCOMPARE(names.value("save"), 1);
}

void tst_TavoStitch::names_anyBytesOpenTheirFile_data()
{
    // The names as bytes: \xff is no UTF-8, \xef\xbb\xbf is U+FEFF. The
    // photos are links to source.png and reference.png.
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QByteArray>("reference");
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("printed");
    const QByteArray bad("bad\xff.png");
    // The literal is in two pieces because a hex escape takes as many hex digits as follow: the b
    // of bom would become part of the last byte.
    const QByteArray bom("\xef\xbb\xbf" "bom.png");
    QTest::newRow("not UTF-8 and a byte-order mark")
        << bad << bom << QByteArray("out.png") << 0
        << "load: %names/bad\\x{ff}.png 60 x 40, %names/\\u{feff}bom.png 80 x 50";
    QTest::newRow("output with a byte-order mark")
        << bad << bom << QByteArray("\xef\xbb\xbf" "out.png") << 0 << "save: %names/\\u{feff}out.png, png";
    // The message shows the byte as \x{fe}, not as the replacement character, so the name can be
    // recognised even though it is no valid text.
    QTest::newRow("missing, not UTF-8") << bad << QByteArray("gone\xfe.png") << QByteArray("out.png") << 1
                                        << "tavostitch: REFERENCE '%names/gone\\x{fe}.png': no such file";
    // Two spellings that differ only by a ./ name one file. The message must quote both as given,
    // with the odd byte written out in each.
    QTest::newRow("one file under two names, not UTF-8")
        << bad << "./" + bad << QByteArray("out.png") << 2
        << "tavostitch: SOURCE '%names/bad\\x{ff}.png' and REFERENCE '%names/./bad\\x{ff}.png' are the same file";
    // Reading such names works, but an output name that is not UTF-8 is refused as wrong usage,
    // with status 2.
    QTest::newRow("output not UTF-8") << bad << bom << QByteArray("out\xff.png") << 2
                                      << "tavostitch: -o '%names/out\\x{ff}.png': the name is not UTF-8";
}

void tst_TavoStitch::names_anyBytesOpenTheirFile()
{
    QFETCH(QByteArray, source);
    QFETCH(QByteArray, reference);
    QFETCH(QByteArray, output);
    QFETCH(int, status);
    QFETCH(QString, printed);
    const QString names = path("names");
    QVERIFY(QDir().mkpath(names));
    const QByteArray dir = QFile::encodeName(names) + '/';
    // QTemporaryDir removes only what Qt can name: these go by their bytes.
    const auto removeByBytes = qScopeGuard([&] {
        for (const QByteArray &name : {QByteArray("bad\xff.png"), QByteArray("\xef\xbb\xbf" "bom.png"), output}) {
            ::unlink((dir + name).constData());
        }
    });
    // Links left by an earlier row are removed first, because link fails when the name exists.
    for (const auto &[target, name] : {std::pair{"source.png", QByteArray("bad\xff.png")},
                                       std::pair{"reference.png", QByteArray("\xef\xbb\xbf" "bom.png")}}) {
        ::unlink((dir + name).constData());
        QCOMPARE(::link(QFile::encodeName(path(target)).constData(), (dir + name).constData()), 0);
    }
    ::unlink((dir + output).constData());
    // A Qt program cannot pass a name that is not UTF-8: the shell's printf
    // makes the bytes from octal escapes.
    const auto octal = [](const QByteArray &name) {
        // Plain characters pass as they are and the rest become three octal digits, which printf
        // turns back into the byte: 0xff gives \377 and 0xfe gives \376.
        QString escaped;
        for (const char byte : name) {
            escaped += uchar(byte) < 0x80 ? QString(QLatin1Char(byte)) : QStringLiteral("\\%1").arg(uchar(byte), 3, 8);
        }
        return escaped;
    };
    // In the script $1 is the directory and $2 the tool; the word sh in the argument list below
    // only fills $0. exec replaces the shell by the tool, so the status received is the tool's
    // own.
    const QString script = QStringLiteral("exec \"$2\" \"$1/$(printf '%1')\" \"$1/$(printf '%2')\" "
                                          "-H '1 0 30 0 1 12 0 0 1' -o \"$1/$(printf '%3')\"")
                               .arg(octal(source), octal(reference), octal(output));
    const Run run = runProgram("/bin/sh", {"-c", script, "sh", names, toolPath});
    QCOMPARE(run.status, status);
    // Standard output and error are searched together, as the rows expect a step line in some
    // cases and an error in others. printed is copied first because replace changes the string it
    // is called on.
    QVERIFY2((run.out + run.err).contains(QString(printed).replace("%names", names)), qPrintable(run.out + run.err));
    if (status != 0) {
        return;
    }
    // The picture of the same photos under plain names, written under the bytes given.
    QVERIFY(!stitchedOnce("names-plain.png", {path("source.png"), path("reference.png"), "-H", "1 0 30 0 1 12 0 0 1",
                                              "-q"})
                 .isNull());
    // Opened by its bytes through the system call, since a path converted by Qt may not name the
    // same file. AutoCloseHandle passes the descriptor to QFile, which closes it.
    const int descriptor = ::open((dir + output).constData(), O_RDONLY);
    QVERIFY(descriptor >= 0);
    QFile picture;
    QVERIFY(picture.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle));
    QCOMPARE(picture.readAll(), readAll(path("names-plain.png")));
}

void tst_TavoStitch::quiet_silencesTheFeatureLibrary_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("output");
    QTest::newRow("registered pair") << QStringList{"%dir/view-b.png", "%dir/view-a.png"} << "%dir/quiet-pair.png";
    QTest::newRow("panorama") << QStringList{"%dir/pan1.png", "%dir/pan0.png", "%dir/pan2.png"}
                              << "%dir/quiet-pan.png";
}

void tst_TavoStitch::quiet_silencesTheFeatureLibrary()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, output);
    for (QString &argument : arguments) {
        argument = expand(argument);
    }
    arguments << "-o" << expand(output);
    // The feature library logs what it sets up at this level (on standard
    // output) and warns of a thread pool asked for more than the cores (on
    // standard error); -q hides both, and only -q.
    const Run told = runToolWith("OPENCV_LOG_LEVEL", "INFO", arguments);
    QVERIFY2(told.status == 0, qPrintable(told.err));
    // Shows that the library does log at this level. Without it, an empty output of the quiet run
    // could mean that there was nothing to silence.
    QVERIFY2((told.out + told.err).contains("INFO"), qPrintable(told.out + told.err));
    // 1024 threads are more than the cores of common machines, which is what draws the second kind
    // of message, the warning on standard error.
    const Run quiet = runToolWith("OPENCV_LOG_LEVEL", "INFO", arguments + QStringList{"-q", "--threads", "1024"});
    QVERIFY2(quiet.status == 0, qPrintable(quiet.err));
    QCOMPARE(quiet.out, QString());
    QCOMPARE(quiet.err, QString());
}

void tst_TavoStitch::centerWeight_mixesOverlap_data()
{
    QTest::addColumn<QStringList>("weightArguments");
    QTest::addColumn<int>("expected");

    // (1 - w) * 160 + w * 80, truncated.
    QTest::newRow("default 0.5") << QStringList() << 120;
    // The weight belongs to the source: 0.75 * 160 + 0.25 * 80 = 140.
    QTest::newRow("0.25") << QStringList{"--center-weight", "0.25"} << 140;
    // 0.1 * 160 + 0.9 * 80 = 16 + 72 = 88, close to the source's own 80.
    QTest::newRow("0.9") << QStringList{"--center-weight", "0.9"} << 88;
}

void tst_TavoStitch::centerWeight_mixesOverlap()
{
    QFETCH(QStringList, weightArguments);
    QFETCH(int, expected);

    // A horizontal shift of an equally tall source: every corner of the
    // overlap lies on both borders, so the whole overlap takes the one weight.
    QVERIFY(uniformImage(60, 40, 80).save(path("weight-source.png")));
    QVERIFY(uniformImage(80, 40, 160).save(path("weight-reference.png")));
    const QString output = path("weight.png");
    // Gains are off because they would bring the two greys to one level, and then no weight could
    // be told from another.
    const Run run = runTool(QStringList{path("weight-source.png"), path("weight-reference.png"), "-H",
                                        "1 0 40 0 1 0 0 0 1", "--blend", "gradient", "-o", output, "-q", "--no-gain"}
                            + weightArguments);
    QVERIFY2(run.status == 0, qPrintable(run.err));
    const QImage stitched = loadArgb(output);
    // The photos cover 0 ... 99 by 0 ... 39.
    QCOMPARE(stitched.size(), QSize(100, 40));
    // The overlap is columns 40 ... 79. Two points in it, one of them near its edge, must show the
    // same mixture; columns 20 and 90 lie in one photo each and must keep 160 and 80.
    QCOMPARE(stitched.pixel(60, 20), qRgb(expected, expected, expected));
    QCOMPARE(stitched.pixel(45, 35), qRgb(expected, expected, expected));
    QCOMPARE(stitched.pixel(20, 20), qRgb(160, 160, 160));
    QCOMPARE(stitched.pixel(90, 20), qRgb(80, 80, 80));
}

void tst_TavoStitch::errors_oneLineAndStatusAndOutputUntouched_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("fragments");

    const QString src = "%dir/source.png";
    const QString ref = "%dir/reference.png";
    const QString out = "%dir/out/out.png";
    const QStringList pair{src, ref};
    // The identity puts the small source inside the reference, so this command would succeed as it
    // stands. Rows that add one option to it fail because of that option.
    const QStringList stitch = pair + QStringList{"-H", identity, "-o", out};
    // Writes the file while the table is being built and returns a command that reads it, so that
    // contents and expected message stand together in one row. The files stay in the shared
    // directory, and each row therefore uses a name of its own.
    const auto withFile = [&](const QString &name, const QByteArray &contents) {
        writeText(path(name), contents);
        return pair + QStringList{"--homography-file", "%dir/" + name, "-o", out};
    };

    // The status separates two kinds of refusal: 2, as here, when the command makes no sense as
    // given, and 1 when it does but a file, a photo or the geometry stands in the way.
    QTest::newRow("no arguments") << QStringList() << 2 << QStringList{"no images", "--sample"};
    QTest::newRow("unknown option") << QStringList{"--frobnicate"} << 2 << QStringList{"frobnicate"};
    QTest::newRow("one image") << QStringList{src, "-H", identity, "-o", out} << 2
                               << QStringList{"SOURCE and REFERENCE", "got 1"};
    QTest::newRow("-H numbers not quoted")
        << (pair + QStringList{"-H", "1", "0", "0", "0", "1", "0", "0", "0", "1", "-o", out}) << 2
        << QStringList{"quote", "-H"};
    QTest::newRow("no output") << (pair + QStringList{"-H", identity}) << 2 << QStringList{"OUTPUT", "-o"};
    QTest::newRow("unrelated photos to register") << QStringList{"%dir/view-a.png", "%dir/unrelated.png", "-o", out}
                                                  << 1
                                                  << QStringList{"cannot register SOURCE '%dir/view-a.png' onto "
                                                                 "REFERENCE '%dir/unrelated.png'"};
    QTest::newRow("repeating pattern to register")
        << QStringList{"%dir/tiled-a.png", "%dir/tiled-b.png", "-o", out} << 1
        << QStringList{"cannot register SOURCE '%dir/tiled-a.png' onto REFERENCE '%dir/tiled-b.png'",
                       "the match is ambiguous"};
    QTest::newRow("featureless photos to register")
        << QStringList{"%dir/grey.png", "%dir/lightgrey.png", "-o", out} << 1
        << QStringList{"'%dir/grey.png'", "'%dir/lightgrey.png'", "too few distinctive features in SOURCE"};
    // The determinant is 1e-11, small but not zero, so the matrix is not singular. Its condition
    // number is about 4e11: the photo would be squeezed onto a line, which is the reason the
    // message must give.
    QTest::newRow("-H folds onto a line") << (pair + QStringList{"-H", "1 1 0 1 1.00000000001 0 0 0 1", "-o", out})
                                          << 1 << QStringList{"-H", "fold", "condition number"};
    QTest::newRow("homography file folds onto a line")
        << withFile("fold.txt", "1 1 0\n1 1.00000000001 0\n0 0 1\n") << 1
        << QStringList{"homography file '%dir/fold.txt'", "fold"};
    QTest::newRow("panorama with a photo missing")
        << QStringList{"%dir/pan0.png", "%dir/pan1.png", "%dir/nothing.png", "-o", out} << 1
        << QStringList{"photo '%dir/nothing.png'", "no such file"};
    QTest::newRow("panorama with a photo that is not an image")
        << QStringList{"%dir/pan0.png", "%dir/notimage.png", "%dir/pan1.png", "-o", out} << 1
        << QStringList{"photo '%dir/notimage.png'", "not an image"};
    // None of these 65 files exists. The row passes only if the number of photos is checked before
    // any of them is opened.
    QStringList many;
    for (int k = 0; k < 65; ++k) {
        many << QStringLiteral("%dir/many%1.png").arg(k);
    }
    QTest::newRow("panorama of 65 photos") << (many + QStringList{"-o", out}) << 2 << QStringList{"65 photos", "64"};
    QTest::newRow("panorama with -H") << QStringList{"%dir/pan0.png", "%dir/pan1.png", "%dir/pan2.png", "-H", identity,
                                                     "-o", out}
                                      << 2 << QStringList{"SOURCE and REFERENCE with a homography", "got 3"};
    QTest::newRow("panorama with --homography-out")
        << QStringList{"%dir/pan0.png", "%dir/pan1.png", "%dir/pan2.png", "--homography-out", "%dir/h.txt", "-o", out}
        << 2 << QStringList{"--homography-out", "pair"};
    // The third spelling differs by a ./, and still counts as the same photo: what remains is one
    // photo, not enough for a stitch.
    QTest::newRow("one photo given three times")
        << QStringList{"%dir/pan0.png", "%dir/pan0.png", "%dir/./pan0.png", "-o", out} << 2
        << QStringList{"'%dir/pan0.png' is given 3 times"};
    // x goes to 59 - x, which lays the 60 columns of the source onto themselves in reverse. The
    // matrix is finite and well conditioned, so the sign of its determinant is the only thing to
    // object to.
    QTest::newRow("-H mirrors") << (pair + QStringList{"-H", "-1 0 59 0 1 0 0 0 1", "-o", out}) << 1
                                << QStringList{"-H", "mirror"};
    QTest::newRow("two homographies") << (stitch + QStringList{"--homography-file", "%dir/x.txt"}) << 2
                                      << QStringList{"-H", "--homography-file"};
    QTest::newRow("-H with eight numbers") << (pair + QStringList{"-H", "1 0 0 0 1 0 0 0", "-o", out}) << 2
                                           << QStringList{"-H '1 0 0 0 1 0 0 0'", "8 numbers"};
    QTest::newRow("-H with a word") << (pair + QStringList{"-H", "1 0 0 0 1 0 0 0 one", "-o", out}) << 2
                                    << QStringList{"-H", "'one' is not a number"};
    QTest::newRow("-H with infinity") << (pair + QStringList{"-H", "1 0 inf 0 1 0 0 0 1", "-o", out}) << 2
                                      << QStringList{"-H", "not finite"};
    QTest::newRow("-H with NaN") << (pair + QStringList{"-H", "1 0 0 0 nan 0 0 0 1", "-o", out}) << 2
                                 << QStringList{"-H", "not finite"};
    // Each entry is finite, but 1e308 / 1e-308 is 1e616 and a double ends near 1.8e308.
    QTest::newRow("-H finite, not once divided by h22")
        << (pair + QStringList{"-H", "1e308 0 0 0 1e308 0 0 0 1e-308", "-o", out}) << 2
        << QStringList{"-H '1e308 0 0 0 1e308 0 0 0 1e-308'", "not finite once divided by h22"};
    // Each entry is finite here and after division by h22 = 1; the determinant, 1e200 * 1e200 =
    // 1e400, is not.
    QTest::newRow("-H whose determinant overflows")
        << (pair + QStringList{"-H", "1e200 0 0 0 1e200 0 0 0 1", "-o", out}) << 2
        << QStringList{"-H", "determinant is not finite"};
    // The second row is twice the first, so the determinant is exactly 0.
    QTest::newRow("-H singular") << (pair + QStringList{"-H", "1 2 3 2 4 6 0 0 1", "-o", out}) << 2
                                 << QStringList{"-H", "singular"};
    QTest::newRow("-H all zero") << (pair + QStringList{"-H", "0 0 0 0 0 0 0 0 0", "-o", out}) << 2
                                 << QStringList{"-H", "singular"};
    QTest::newRow("unknown blend") << (stitch + QStringList{"--blend", "feather"}) << 2
                                   << QStringList{"--blend feather"};
    QTest::newRow("center weight not a number")
        << (stitch + QStringList{"--blend", "gradient", "--center-weight", "half"}) << 2
        << QStringList{"--center-weight half"};
    // Values on either side of the range, a huge one, and one that is barely negative and would
    // round to 0 if it were tested after rounding. The message must show each as it was typed.
    for (const char *weight : {"-5", "2", "1e300", "-0.0001"}) {
        QTest::addRow("center weight %s", weight)
            << (stitch + QStringList{"--blend", "gradient", "--center-weight", weight}) << 2
            << QStringList{QStringLiteral("--center-weight %1: not a weight from 0 to 1").arg(weight)};
    }
    QTest::newRow("center weight without gradient")
        << (stitch + QStringList{"--center-weight", "0.3"}) << 2 << QStringList{"--center-weight", "gradient"};
    QTest::newRow("sample with images") << QStringList{"--sample", src, "-o", out} << 2 << QStringList{"--sample"};
    QTest::newRow("sample with homography")
        << QStringList{"--sample", "-H", identity, "-o", out} << 2 << QStringList{"--sample", "-H"};
    QTest::newRow("output without extension") << (pair + QStringList{"-H", identity, "-o", "%dir/out/picture"}) << 2
                                              << QStringList{"OUTPUT '%dir/out/picture'", "extension"};
    QTest::newRow("output format unknown") << (pair + QStringList{"-H", identity, "-o", "%dir/out/out.xyz"}) << 2
                                           << QStringList{"OUTPUT '%dir/out/out.xyz'", "'xyz'"};
    QTest::newRow("no threads") << (stitch + QStringList{"--threads", "0"}) << 2 << QStringList{"--threads 0"};
    QTest::newRow("threads not a number")
        << (stitch + QStringList{"--threads", "all"}) << 2 << QStringList{"--threads all", "whole number"};
    // Another spelling of the output's path: out/../out/out.png. Comparing the two texts would
    // miss it.
    QTest::newRow("report over the output") << (stitch + QStringList{"--report", "%dir/out/../out/out.png"}) << 2
                                            << QStringList{"--report '%dir/out/../out/out.png'", "-o"};
    QTest::newRow("homography over the report")
        << (stitch + QStringList{"--report", "%dir/r.json", "--homography-out", "%dir/r.json"}) << 2
        << QStringList{"--homography-out '%dir/r.json'", "--report"};
    QTest::newRow("report without a name") << (stitch + QStringList{"--report", ""}) << 2 << QStringList{"--report"};
    QTest::newRow("report in a missing directory")
        << (stitch + QStringList{"--report", "%dir/none/r.json"}) << 1 << QStringList{"--report '%dir/none/r.json'"};
    QTest::newRow("quality for png") << (stitch + QStringList{"--quality", "80"}) << 2
                                     << QStringList{"--quality", "JPEG and WebP", "'png'"};
    QTest::newRow("quality above 100")
        << (pair + QStringList{"-H", identity, "-o", "%dir/out/out.jpg", "--quality", "101"}) << 2
        << QStringList{"--quality 101", "0 to 100"};
    QTest::newRow("png level for jpeg")
        << (pair + QStringList{"-H", identity, "-o", "%dir/out/out.jpg", "--png-level", "3"}) << 2
        << QStringList{"--png-level", "'jpg'"};
    QTest::newRow("png level 10") << (stitch + QStringList{"--png-level", "10"}) << 2
                                  << QStringList{"--png-level 10", "0 to 9"};
    QTest::newRow("device not a backend")
        << (stitch + QStringList{"--device", "gpu"}) << 2 << QStringList{"--device", "host or cuda", "'gpu'"};
    QTest::newRow("gpu info with other arguments")
        << QStringList{"--gpu-info", "-o", out} << 2 << QStringList{"--gpu-info"};

    QTest::newRow("missing source") << QStringList{"%dir/nothing.png", ref, "-H", identity, "-o", out} << 1
                                    << QStringList{"SOURCE '%dir/nothing.png'", "no such file"};
    QTest::newRow("missing reference") << QStringList{src, "%dir/nothing.png", "-H", identity, "-o", out} << 1
                                       << QStringList{"REFERENCE '%dir/nothing.png'", "no such file"};
    QTest::newRow("source is a directory") << QStringList{"%dir/subdir", ref, "-H", identity, "-o", out} << 1
                                           << QStringList{"SOURCE '%dir/subdir'", "directory"};
    QTest::newRow("reference not an image") << QStringList{src, "%dir/notimage.png", "-H", identity, "-o", out} << 1
                                            << QStringList{"REFERENCE '%dir/notimage.png'", "decode"};
    QTest::newRow("neither is an image, source named")
        << QStringList{"%dir/notimage.png", "%dir/cut.png", "-H", identity, "-o", out} << 1
        << QStringList{"SOURCE '%dir/notimage.png'", "decode"};
    // Refused although the homography is given and nothing has to be registered: one photo twice
    // is no pair.
    QTest::newRow("pair of one file spelled twice")
        << QStringList{"%dir/source.png", "%dir/./source.png", "-H", identity, "-o", out} << 2
        << QStringList{"SOURCE '%dir/source.png' and REFERENCE '%dir/./source.png' are the same file"};
    QTest::newRow("pair of a file and its hard link")
        << QStringList{"%dir/source-link.png", "%dir/source.png", "-o", out} << 2
        << QStringList{"SOURCE '%dir/source-link.png' and REFERENCE '%dir/source.png' are the same file"};
    QTest::newRow("source cut short") << QStringList{"%dir/cut.jpg", ref, "-H", identity, "-o", out} << 1
                                      << QStringList{"SOURCE '%dir/cut.jpg'", "cut short", "premature end"};
    // The same message as for a file cut in half, though only the last 40 bytes are missing.
    QTest::newRow("reference short of its last bytes")
        << QStringList{src, "%dir/nearlywhole.jpg", "-H", identity, "-o", out} << 1
        << QStringList{"REFERENCE '%dir/nearlywhole.jpg'", "cut short", "premature end of data segment"};
    QTest::newRow("png cut short") << QStringList{src, "%dir/cut.png", "-H", identity, "-o", out} << 1
                                   << QStringList{"REFERENCE '%dir/cut.png'", "decode"};
    QTest::newRow("source is a pipe") << QStringList{"%dir/fifo.png", ref, "-H", identity, "-o", out} << 1
                                      << QStringList{"SOURCE '%dir/fifo.png'", "not a regular file"};
    QTest::newRow("missing homography file") << (pair + QStringList{"--homography-file", "%dir/none.txt", "-o", out})
                                             << 1 << QStringList{"'%dir/none.txt'", "no such file"};
    QTest::newRow("homography file is a directory")
        << (pair + QStringList{"--homography-file", "%dir/subdir", "-o", out}) << 1
        << QStringList{"'%dir/subdir'", "directory"};
    QTest::newRow("homography file with ten numbers")
        << withFile("ten.txt", "1 0 0\n0 1 0\n0 0 1\n7\n") << 1 << QStringList{"'%dir/ten.txt'", "10 numbers"};
    QTest::newRow("homography file with a word")
        << withFile("word.txt", "1 0 0 0 1 0 0 0 x1\n") << 1 << QStringList{"'%dir/word.txt'", "'x1' is not a number"};
    // What the file holds is shown printable and cut short: a terminal's
    // escape sequence, a line break or a page of digits cannot reach it.
    QTest::newRow("homography file with an escape sequence")
        << withFile("escape.txt", "1 0 0 0 1\x1b[2J 0 0 0 1\n") << 1
        << QStringList{"'%dir/escape.txt'", "'1\\u{001b}[2J' is not a number"};
    // The word is 5000 digits long; the message may show 40 of them and then three dots, so the
    // error stays one readable line.
    QTest::newRow("homography file with a long word")
        << withFile("long.txt", "1 0 0 0 1 " + QByteArray(5000, '7') + "x 0 0 1\n") << 1
        << QStringList{"'%dir/long.txt'", "'" + QString(40, '7') + "...' is not a number"};
    QTest::newRow("homography XML with rows over two lines")
        << withFile("rows.xml", "<?xml version=\"1.0\"?><opencv_storage><A type_id=\"opencv-matrix\"><rows>3\n4</rows>"
                                "<cols>3</cols><dt>d</dt><data>1 0 0 0 1 0 0 0 1</data></A></opencv_storage>")
        << 1 << QStringList{"'%dir/rows.xml'", "is 3\\u{000a}4 x 3"};
    QTest::newRow("homography file singular") << withFile("singular.txt", "# rank 2\n1 0 0\n0 1 0\n1 1 0\n") << 1
                                              << QStringList{"'%dir/singular.txt'", "singular"};
    // The numbers behind the 1.1 million spaces are good, so the size is the only reason to refuse
    // the file.
    QTest::newRow("homography file too large") << withFile("large.txt", QByteArray(1100000, ' ') + identity.toLatin1())
                                               << 1 << QStringList{"'%dir/large.txt'", "larger than"};
    QTest::newRow("homography XML of 2 x 3")
        << withFile("affine.xml", "<?xml version=\"1.0\"?><opencv_storage><A type_id=\"opencv-matrix\"><rows>2</rows>"
                                  "<cols>3</cols><dt>d</dt><data>1 0 0 0 1 0</data></A></opencv_storage>")
        << 1 << QStringList{"'%dir/affine.xml'", "2 x 3"};
    QTest::newRow("homography XML without matrix")
        << withFile("empty.xml", "<?xml version=\"1.0\"?><opencv_storage></opencv_storage>") << 1
        << QStringList{"'%dir/empty.xml'", "opencv-matrix"};
    QTest::newRow("homography XML not well-formed")
        << withFile("broken.xml", "<?xml version=\"1.0\"?><opencv_storage><A type_id=\"opencv-matrix\"><rows>3") << 1
        << QStringList{"'%dir/broken.xml'"};
    // The source begins at column 500 and the reference ends at 80.
    QTest::newRow("images do not overlap")
        << (pair + QStringList{"-H", "1 0 500 0 1 0 0 0 1", "-o", out}) << 1
        << QStringList{"'%dir/source.png'", "'%dir/reference.png'", "do not overlap"};
    // The divisor is 1 - 0.02 * x, which reaches 0 at x = 50, within the 60 columns of the source:
    // those pixels have no finite place on a canvas.
    QTest::newRow("source reaches the horizon") << (pair + QStringList{"-H", "1 0 0 0 1 0 -0.02 0 1", "-o", out}) << 1
                                                << QStringList{"SOURCE '%dir/source.png'", "infinity"};
    QTest::newRow("output directory missing") << (pair + QStringList{"-H", identity, "-o", "%dir/none/out.png"}) << 1
                                              << QStringList{"OUTPUT '%dir/none/out.png'"};
    QTest::newRow("output is a directory") << (pair + QStringList{"-H", identity, "-o", "%dir/subdir"}) << 1
                                           << QStringList{"OUTPUT '%dir/subdir'", "directory"};
    QTest::newRow("output is a pipe") << (pair + QStringList{"-H", identity, "-o", "%dir/fifo.png"}) << 1
                                      << QStringList{"OUTPUT '%dir/fifo.png'", "not a regular file"};
    QTest::newRow("output under a file")
        << (pair + QStringList{"-H", identity, "-o", "%dir/notimage.png/out.png"}) << 1
        << QStringList{"OUTPUT '%dir/notimage.png/out.png'", "Not a directory"};
    // The photos stitch without trouble; the 300 columns of the picture are more than an icon can
    // hold, which becomes an error of the output, with the size named.
    QTest::newRow("icon smaller than the canvas")
        << QStringList{src, "%dir/wide300.png", "-H", identity, "-o", "%dir/out/out.ico"} << 1
        << QStringList{"OUTPUT '%dir/out/out.ico'", "ico format", "of the 300 x 50 picture"};
    // Two million pixels away is still a place that an int can hold, so the reason given must be
    // the missing overlap.
    QTest::newRow("far translation") << (pair + QStringList{"-H", "1 0 2e6 0 1 2e6 0 0 1", "-o", out}) << 1
                                     << QStringList{"'%dir/source.png'", "'%dir/reference.png'", "do not overlap"};
    // 3e9 is beyond the largest 32-bit int, 2147483647. This has to be found in floating point,
    // before any coordinate is converted.
    QTest::newRow("beyond any canvas") << (pair + QStringList{"-H", "1 0 3e9 0 1 0 0 0 1", "-o", out}) << 1
                                       << QStringList{"SOURCE '%dir/source.png'", "no canvas can hold it"};
    // Refused by the headers' sizes before a decoder tries (which would find
    // no picture): two working images of 4 x 10^12 bytes, the canvas of
    // 4 (10^6 + 1)^2 bytes, in megabytes rounded up.
    QTest::newRow("photos beyond the host's memory")
        << QStringList{"%dir/huge-a.png", "%dir/huge-b.png", "-H", identity, "-o", out} << 1
        << QStringList{"not enough memory: the 2 photos take 7629395 MB decoded and the canvas about 3814705 MB, "
                       "11444100 MB in all; ",
                       "MB of host memory are available"};
    // The canvases are 66001 x 41 and 16385 x 41, the photos cover 66000 x 40
    // and 16384 x 40; the whole canvas is refused before the blend.
    QTest::newRow("output format cannot hold the canvas")
        << QStringList{src, "%dir/wide.png", "-H", identity, "-o", "%dir/out/out.jpg", "--crop", "none"} << 1
        << QStringList{"OUTPUT '%dir/out/out.jpg': the jpg format stores at most 65500 pixels a side, not the "
                       "66001 x 41 picture"};
    // Cropped to the covered part by default, so the size in the message is one less each way than
    // that of the whole canvas in the row before.
    QTest::newRow("output format cannot hold the covered part")
        << QStringList{src, "%dir/wide.png", "-H", identity, "--seam", "straight", "-o", "%dir/out/out.jpg"} << 1
        << QStringList{"OUTPUT '%dir/out/out.jpg': the jpg format stores at most 65500 pixels a side, not the "
                       "66000 x 40 picture"};
    // The views are listed out of order, so a row cannot pass because neighbours happen to stand
    // next to each other.
    const QStringList turn{"%dir/turn3.jpg", "%dir/turn0.jpg", "%dir/turn7.jpg", "%dir/turn1.jpg", "%dir/turn5.jpg",
                           "%dir/turn9.jpg", "%dir/turn2.jpg", "%dir/turn8.jpg", "%dir/turn4.jpg", "%dir/turn6.jpg"};
    const QStringList narrow{"%dir/narrow0.png", "%dir/narrow1.png", "%dir/narrow2.png"};
    QTest::newRow("output format cannot hold the covered part, along seams")
        << QStringList{src, "%dir/wide.png", "-H", identity, "-o", "%dir/out/out.jpg"} << 1
        << QStringList{"OUTPUT '%dir/out/out.jpg': the jpg format stores at most 65500 pixels a side, not the "
                       "66000 x 40 picture"};
    // A plane shows less than half a turn: the position grows with the tangent of the angle and
    // has no end at 90 degrees to either side. The message must offer the two projections that can
    // hold the turn.
    QTest::newRow("a plane asked for a full turn") << (turn + QStringList{"--projection", "plane", "-o", out}) << 1
        << QStringList{"a plane cannot hold", "360", "cylindrical", "spherical"};
    // A full turn is no homography into one photo's frame.
    QTest::newRow("homographies asked for a full turn") << (turn + QStringList{"--model", "homography", "-o", out})
                                                        << 1 << QStringList{"one plane cannot hold the photos"};
    QTest::newRow("unknown model") << (narrow + QStringList{"--model", "sideways", "-o", out}) << 2
                                   << QStringList{"--model 'sideways'", "auto, rotation, homography"};
    QTest::newRow("unknown projection") << (narrow + QStringList{"--projection", "cone", "-o", out}) << 2
                                        << QStringList{"--projection 'cone'", "plane, cylindrical, spherical"};
    QTest::newRow("unknown lens") << (narrow + QStringList{"--lens", "k2", "-o", out}) << 2
                                  << QStringList{"--lens 'k2'", "auto, none, k1"};
    QTest::newRow("a lens for a pair") << QStringList{"%dir/view-a.png", "%dir/view-b.png", "--lens", "k1", "-o", out}
                                       << 2 << QStringList{"--lens applies to a panorama"};
    QTest::newRow("a projection for homographies")
        << (narrow + QStringList{"--model", "homography", "--projection", "cylindrical", "-o", out}) << 2
        << QStringList{"--projection", "--model homography"};
    // One pixel beyond the limit: 16384 columns against 16383.
    QTest::newRow("webp cannot hold the canvas")
        << QStringList{src, "%dir/wide16384.png", "-H", identity, "--seam", "straight", "-o", "%dir/out/out.webp"} << 1
        << QStringList{"OUTPUT '%dir/out/out.webp': the webp format stores at most 16383 pixels a side, not the "
                       "16384 x 40 picture"};
    QTest::newRow("scale 0") << (stitch + QStringList{"--scale", "0"}) << 2
                             << QStringList{"--scale '0'", "above 0 and at most 1"};
    QTest::newRow("scale above 1") << (stitch + QStringList{"--scale", "1.5"}) << 2
                                   << QStringList{"--scale '1.5'", "above 0 and at most 1"};
    QTest::newRow("scale not a number") << (stitch + QStringList{"--scale", "half"}) << 2
                                        << QStringList{"--scale 'half'", "not a finite number"};
    QTest::newRow("scale NaN") << (stitch + QStringList{"--scale", "nan"}) << 2
                               << QStringList{"--scale 'nan'", "not a finite number"};
    QTest::newRow("megapixels 0") << (stitch + QStringList{"--max-megapixels", "0"}) << 2
                                  << QStringList{"--max-megapixels '0'", "not above 0"};
    // 1e-9 megapixels is a thousandth of a pixel, less than the smallest picture. The value itself
    // is above 0, so this is a failure with status 1 and not wrong usage as in the row before.
    QTest::newRow("megapixels below any canvas") << (stitch + QStringList{"--max-megapixels", "1e-9"}) << 1
                                                 << QStringList{"--max-megapixels 1e-09", "no scale"};
    // The shrunk photos are 1000 x 1000 on a canvas of 1001 x 1001.
    QTest::newRow("photos beyond the host's memory, canvas at scale 0.001")
        << QStringList{"%dir/huge-a.png", "%dir/huge-b.png", "-H", identity, "--scale", "0.001", "-o", out} << 1
        << QStringList{"not enough memory: the 2 photos take 7629395 MB decoded and the canvas about 4 MB, "
                       "7629399 MB in all; "};
    for (const char *score : {"1.5", "-0.1"}) {
        QTest::addRow("min score %s", score) << QStringList{"%dir/view-a.png", "%dir/view-b.png", "--min-score", score,
                                                           "-o", out}
                                             << 2 << QStringList{QStringLiteral("--min-score '%1'").arg(score), "0 to 1"};
    }
    QTest::newRow("min score not a number")
        << QStringList{"%dir/view-a.png", "%dir/view-b.png", "--min-score", "nan", "-o", out} << 2
        << QStringList{"--min-score 'nan'", "not a finite number"};
    // The numbers just outside each end of the range 4 ... 3000, and a word.
    for (const char *matches : {"3", "3001", "many"}) {
        QTest::addRow("min matches %s", matches)
            << QStringList{"%dir/view-a.png", "%dir/view-b.png", "--min-matches", matches, "-o", out} << 2
            << QStringList{QStringLiteral("--min-matches %1: not a whole number from 4 to 3000").arg(matches)};
    }
    QTest::newRow("min score with a homography given") << (stitch + QStringList{"--min-score", "0.5"}) << 2
                                                       << QStringList{"--min-score", "registered", "-H"};
    QTest::newRow("min matches with a homography file")
        << (pair + QStringList{"--homography-file", "%dir/h.txt", "--min-matches", "30", "-o", out}) << 2
        << QStringList{"--min-matches", "registered", "--homography-file"};
    QTest::newRow("gain and no gain") << (stitch + QStringList{"--gain", "--no-gain"}) << 2
                                      << QStringList{"--gain", "--no-gain"};
    QTest::newRow("unknown crop") << (stitch + QStringList{"--crop", "sideways"}) << 2
                                  << QStringList{"--crop 'sideways'", "covered, inner or none"};
    // Five hex digits are none of the forms in which a colour can be written.
    QTest::newRow("background not a colour") << (stitch + QStringList{"--background", "#12345"}) << 2
                                             << QStringList{"--background '#12345'", "not a colour"};
    // Eight digits put alpha first, so this is red at half opacity: a valid colour that cannot
    // serve to fill what is empty.
    QTest::newRow("background not opaque") << (stitch + QStringList{"--background", "#80ff0000"}) << 2
                                           << QStringList{"--background '#80ff0000'", "opaque"};
}

void tst_TavoStitch::errors_oneLineAndStatusAndOutputUntouched()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QStringList, fragments);

    for (QString &argument : arguments) {
        argument = expand(argument);
    }
    // Whatever OUTPUT held before a failed run, it still holds.
    const QDir outDir(path("out"));
    // Files of earlier rows are cleared first; the listing taken below then holds exactly the
    // names written next.
    for (const QString &name : outDir.entryList(QDir::Files)) {
        QVERIFY(QFile::remove(outDir.filePath(name)));
    }
    // One old file for each output name under out that the rows use, so whichever one a row aims
    // at has contents to lose.
    for (const QString &name : {"out.png", "out.xyz", "out.jpg", "out.ico", "out.webp", "picture"}) {
        QVERIFY(writeText(outDir.filePath(name), "old contents"));
    }
    const QStringList before = outDir.entryList(QDir::Files);

    const Run run = runTool(arguments);
    QCOMPARE(run.status, status);
    const QStringList errorLines = lines(run.err);
    // Exactly one line: neither a second message for the same failure nor warnings of the
    // libraries may reach the user.
    QCOMPARE(errorLines.size(), 1);
    QVERIFY2(errorLines[0].startsWith("tavostitch: "), qPrintable(errorLines[0]));
    for (const QString &fragment : fragments) {
        QVERIFY2(errorLines[0].contains(expand(fragment)), qPrintable(errorLines[0] + " lacks " + expand(fragment)));
    }
    // Comparing the names before and after also finds a temporary file that a failed run left
    // beside the output.
    QCOMPARE(outDir.entryList(QDir::Files), before);
    for (const QString &name : before) {
        QCOMPARE(readAll(outDir.filePath(name)), QByteArray("old contents"));
    }
    // A missing directory must not be created on the way to the error.
    QVERIFY(!QFile::exists(path("none/out.png")));
}

void tst_TavoStitch::outputs_neverReplaceAnInputOrEachOther_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("named");

    // In %clash: v0.png and v1.png, the pair; hard.png, a hard link of
    // v0.png; here, a link to the directory itself; h.txt, a homography file.
    const QStringList pair{"v0.png", "v1.png"};
    const QStringList given = pair + QStringList{"-H", "1 0 30 0 1 12 0 0 1"};
    // The report is written even when a run fails, so it can destroy a photo just as the picture
    // can. The message has to name both sides of the clash.
    QTest::newRow("report over the reference")
        << (given + QStringList{"-o", "out.png", "--report", "v1.png"})
        << QStringList{"--report 'v1.png'", "REFERENCE 'v1.png'"};
    QTest::newRow("output over the reference")
        << (given + QStringList{"-o", "v1.png"}) << QStringList{"-o 'v1.png'", "REFERENCE 'v1.png'"};
    QTest::newRow("registered pair, output over the source")
        << (pair + QStringList{"-o", "./v0.png"}) << QStringList{"-o './v0.png'", "SOURCE 'v0.png'"};
    // The output does not exist yet here, so there is no file to identify. The two names can be
    // matched only through the directory they lie in.
    QTest::newRow("report through a linked directory over the output")
        << (given + QStringList{"-o", "out.png", "--report", "here/out.png"})
        << QStringList{"--report 'here/out.png'", "-o 'out.png'"};
    QTest::newRow("existing output through a linked directory")
        << (given + QStringList{"-o", "old.png", "--homography-out", "here/old.png"})
        << QStringList{"--homography-out 'here/old.png'", "-o 'old.png'"};
    QTest::newRow("hard link of the source as output")
        << (given + QStringList{"-o", "hard.png"}) << QStringList{"-o 'hard.png'", "SOURCE 'v0.png'"};
    // The mirroring homography would make this run fail anyway, and a failed run writes its
    // report. The clash therefore has to be found first, or the error report would replace the
    // source.
    QTest::newRow("failing homography, report over the source")
        << (pair + QStringList{"-H", "-1 0 59 0 1 0 0 0 1", "-o", "out.png", "--report", "hard.png"})
        << QStringList{"--report 'hard.png'", "SOURCE 'v0.png'"};
    QTest::newRow("homography written over the homography file")
        << (pair + QStringList{"--homography-file", "h.txt", "-o", "out.png", "--homography-out", "here/h.txt"})
        << QStringList{"--homography-out 'here/h.txt'", "--homography-file 'h.txt'"};
    QTest::newRow("panorama output over a photo")
        << QStringList{"v1.png", "p2.png", "v0.png", "-o", "hard.png"}
        << QStringList{"-o 'hard.png'", "photo 'v0.png'"};
}

void tst_TavoStitch::outputs_neverReplaceAnInputOrEachOther()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, named);
    // Each row gets a directory of its own, so damage done by one failing row does not carry over
    // to the next.
    QTemporaryDir clash;
    QVERIFY(clash.isValid());
    const QDir dir(clash.path());
    QVERIFY(QFile::copy(path("source.png"), dir.filePath("v0.png")));
    QVERIFY(QFile::copy(path("reference.png"), dir.filePath("v1.png")));
    QVERIFY(QFile::copy(path("pan2.png"), dir.filePath("p2.png")));
    QCOMPARE(::link(QFile::encodeName(dir.filePath("v0.png")).constData(),
                    QFile::encodeName(dir.filePath("hard.png")).constData()),
             0);
    // A symbolic link to the directory itself: here/out.png and out.png are one file, although the
    // texts of the paths differ.
    QVERIFY(QFile::link(".", dir.filePath("here")));
    QVERIFY(writeText(dir.filePath("h.txt"), "1 0 30\n0 1 12\n0 0 1\n"));
    QVERIFY(writeText(dir.filePath("old.png"), "old contents"));
    // The map keeps its names in sorted order, which lets its keys be compared with a directory
    // listing below.
    QMap<QString, QByteArray> before;
    for (const QString &name : dir.entryList(QDir::Files | QDir::NoDotAndDotDot)) {
        before.insert(name, readAll(dir.filePath(name)));
    }

    // The tool is started directly and not through runTool because it needs the working directory:
    // the rows use bare names, and the messages must quote them that way.
    QProcess process;
    process.setWorkingDirectory(clash.path());
    process.start(toolPath, arguments);
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 2);
    const QStringList errorLines = lines(QString::fromLocal8Bit(process.readAllStandardError()));
    QCOMPARE(errorLines.size(), 1);
    for (const QString &name : named) {
        QVERIFY2(errorLines[0].contains(name), qPrintable(errorLines[0] + " lacks " + name));
    }
    // Nothing written, nothing left behind: every file as it was.
    QCOMPARE(dir.entryList(QDir::Files | QDir::NoDotAndDotDot), QStringList(before.keys()));
    // Contents are compared too, since a file that was overwritten keeps its name. The hard link
    // is listed as a file of its own and checked like the rest.
    for (auto file = before.cbegin(); file != before.cend(); ++file) {
        QVERIFY2(readAll(dir.filePath(file.key())) == file.value(), qPrintable(file.key()));
    }
}

void tst_TavoStitch::report_describesTheStitch_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("sourceFile");
    QTest::addColumn<QString>("referenceFile");
    QTest::addColumn<bool>("gain");

    const QString a = dataDir + "/life-pair/A.png";
    const QString b = dataDir + "/life-pair/B.png";
    QTest::newRow("life pair, multiband") << QStringList{a, b, "--homography-file", dataDir + "/life-pair/H_A_to_B.txt",
                                                         "--no-gain"}
                                          << a << b << false;
    QTest::newRow("life pair, gains by default")
        << QStringList{a, b, "--homography-file", dataDir + "/life-pair/H_A_to_B.txt"} << a << b << true;
    QTest::newRow("small pair, gradient with gain")
        << QStringList{"%dir/source.png", "%dir/reference.png", "-H", matrixText(smallHomography, " "), "--blend",
                       "gradient", "--gain"}
        << "%dir/source.png"
        << "%dir/reference.png" << true;
    QTest::newRow("sample") << QStringList{"--sample", "--no-gain"} << "data/life-pair/A.png"
                            << "data/life-pair/B.png" << false;
}

void tst_TavoStitch::report_describesTheStitch()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, sourceFile);
    QFETCH(QString, referenceFile);
    QFETCH(bool, gain);
    for (QString &argument : arguments) {
        argument = expand(argument);
    }
    sourceFile = expand(sourceFile);
    referenceFile = expand(referenceFile);

    const QString output = path("report.png");
    const QString reportPath = path("report.json");
    // A report left by the previous row must not be taken for this run's.
    QFile::remove(reportPath);
    // Without cropping the canvas is the box of the outlines, which expectedCanvas can work out
    // from the homography alone.
    const Run run = runTool(arguments + QStringList{"-o", output, "--report", reportPath, "--crop", "none"});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    const QJsonObject report = readJson(reportPath);
    QVERIFY2(!report.isEmpty(), qPrintable(QString::fromUtf8(readAll(reportPath))));

    QCOMPARE(report.value("output").toString(), output);
    QVERIFY(!report.contains("error"));
    const QImage stitched = loadArgb(output);
    QCOMPARE(jsonSize(report.value("canvas")), stitched.size());
    QCOMPARE(report.value("left_out").toArray(), QJsonArray());
    // Without -H or a homography file the pair is registered.
    const bool registered = !arguments.contains("-H") && !arguments.contains("--homography-file");
    const QJsonArray registration = report.value("registration").toArray();
    QCOMPARE(registration.size(), registered ? 1 : 0);
    // Inliers are a part of the matches, so they cannot exceed them. A positive rms shows that a
    // fit was measured: real detections do not agree to the last bit.
    if (registered) {
        const QJsonObject pair = registration.at(0).toObject();
        QCOMPARE(pair.value("source").toString(), sourceFile);
        QCOMPARE(pair.value("reference").toString(), referenceFile);
        QVERIFY(pair.value("accepted").toBool());
        QVERIFY(pair.value("inliers").toInt() > 0 && pair.value("inliers").toInt() <= pair.value("matches").toInt());
        QVERIFY(pair.value("rms_px").toDouble() > 0);
    }

    const QJsonArray images = report.value("images").toArray();
    QCOMPARE(images.size(), 2);
    const QJsonObject source = images.at(0).toObject();
    const QJsonObject reference = images.at(1).toObject();
    QCOMPARE(source.value("file").toString(), sourceFile);
    QCOMPARE(reference.value("file").toString(), referenceFile);
    // The sample is named as the source ships it.
    const auto shipped = [](const QString &file) {
        return file.startsWith("data/") ? dataDir + file.mid(4) : file;
    };
    // Sizes are read from the files' headers independently of the tool, so the report is not
    // checked against itself.
    const QSize sourceSize = QImageReader(shipped(sourceFile)).size();
    const QSize referenceSize = QImageReader(shipped(referenceFile)).size();
    QCOMPARE(jsonSize(source.value("size")), sourceSize);
    QCOMPARE(jsonSize(reference.value("size")), referenceSize);

    // Each image's homography is the canvas offset after its map into the
    // reference frame, computed here from the corners.
    // A registered homography is near the exact one, and the canvas is the
    // one it implies: the report's offset undone gives it back.
    const Matrix truth = arguments.contains("-H") ? smallHomography
                                                  : jsonMatrix(lifePairParameters().value("H_A_to_B").toArray());
    QCOMPARE(source.value("homography").toArray().size(), 9);
    QCOMPARE(reference.value("homography").toArray().size(), 9);
    // The report's matrices lead to the picture's pixels, not to the reference's frame: they
    // already include the shift by (-x0, -y0).
    const Matrix sourceToOutput = flatMatrix(source.value("homography").toArray());
    const Matrix referenceToOutput = flatMatrix(reference.value("homography").toArray());
    const Matrix h = registered ? shifted(sourceToOutput, -referenceToOutput.m[0][2], -referenceToOutput.m[1][2])
                                : truth;
    QVERIFY(cornerDistance(h, truth, sourceSize) < (registered ? 0.1 : 1e-9));
    const Canvas canvas = expectedCanvas(h, sourceSize, referenceSize);
    QCOMPARE(canvas.size, stitched.size());
    const Matrix identityMatrix{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    // Forward check: h and the offset worked out here must give the matrix reported for each
    // photo. The reference's own map into its frame is the identity, so for it only the shift
    // remains.
    QVERIFY(cornerDistance(sourceToOutput, shifted(h, -canvas.x0, -canvas.y0), sourceSize) < 1e-9);
    QVERIFY(cornerDistance(referenceToOutput, shifted(identityMatrix, -canvas.x0, -canvas.y0), referenceSize) < 1e-12);

    if (gain) {
        // The printed gains are compared with the reported ones. Six decimals are printed, so the
        // two may differ by half of the last one, 5e-7.
        const QRegularExpressionMatch printed =
            QRegularExpression("^gain: source ([0-9.]+) reference ([0-9.]+) ", QRegularExpression::MultilineOption)
                .match(run.out);
        QVERIFY2(printed.hasMatch(), qPrintable(run.out));
        QVERIFY(std::abs(source.value("gain").toDouble() - printed.captured(1).toDouble()) <= 5e-7);
        QVERIFY(std::abs(reference.value("gain").toDouble() - printed.captured(2).toDouble()) <= 5e-7);
        // A gain of exactly 1 would mean that the step was announced but changed nothing.
        QVERIFY(source.value("gain").toDouble() != 1.0);
    } else {
        QCOMPARE(source.value("gain").toDouble(), 1.0);
        QCOMPARE(reference.value("gain").toDouble(), 1.0);
    }

    const QJsonObject timings = report.value("timings_ms").toObject();
    for (const char *step : {"load", "register", "gain", "blend", "save"}) {
        QVERIFY2(timings.value(step).isDouble() && timings.value(step).toDouble() >= 0, step);
    }
    // A homography given is used as it is: nothing was registered.
    QCOMPARE(timings.value("register").toDouble() > 0, registered);
    // A step that was not asked for must report no time at all, which tells a skipped step from a
    // quick one.
    QCOMPARE(timings.value("gain").toDouble() > 0, gain);
    QVERIFY(timings.value("blend").toDouble() > 0);
}

void tst_TavoStitch::report_onFailureHoldsTheError_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("fragment");

    const QStringList pair{"%dir/source.png", "%dir/reference.png"};
    QTest::newRow("photos do not overlap") << (pair + QStringList{"-H", "1 0 500 0 1 0 0 0 1"}) << "do not overlap";
    QTest::newRow("missing source") << QStringList{"%dir/nothing.png", "%dir/reference.png", "-H", identity}
                                    << "no such file";
    QTest::newRow("missing homography file") << (pair + QStringList{"--homography-file", "%dir/none.txt"})
                                             << "no such file";
    QTest::newRow("photos cannot be registered") << QStringList{"%dir/view-a.png", "%dir/unrelated.png"}
                                                 << "cannot register";
    QTest::newRow("photos beyond the host's memory")
        << QStringList{"%dir/huge-a.png", "%dir/huge-b.png", "-H", identity} << "not enough memory";
    QTest::newRow("no two photos of a panorama overlap")
        << QStringList{"%dir/far-a.png", "%dir/far-b.png", "%dir/intruder.png"} << "no two of the 3 photos overlap";
}

void tst_TavoStitch::report_onFailureHoldsTheError()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, fragment);
    for (QString &argument : arguments) {
        argument = expand(argument);
    }
    const QString output = path("failed.png");
    const QString reportPath = path("failed.json");
    // Both files may be left from another row; without the removal the checks below could see an
    // old picture or read an old report.
    QFile::remove(output);
    QFile::remove(reportPath);
    const Run run = runTool(arguments + QStringList{"-o", output, "--report", reportPath});
    QCOMPARE(run.status, 1);
    QVERIFY(!QFile::exists(output));
    const QJsonObject report = readJson(reportPath);
    QVERIFY2(!report.isEmpty(), qPrintable(QString::fromUtf8(readAll(reportPath))));
    // The report holds the last line printed, without the program's name:
    // the run's error, after a line for each photo of a panorama left out.
    const QStringList errorLines = lines(run.err);
    QVERIFY(!errorLines.isEmpty());
    QCOMPARE("tavostitch: " + report.value("error").toString(), errorLines.constLast());
    // For a pair the list of photos left out is empty and one line remains. For a panorama there
    // is one line for each photo left out, and the error stands last.
    QCOMPARE(errorLines.size(), 1 + report.value("left_out").toArray().size());
    for (qsizetype k = 0; k + 1 < errorLines.size(); ++k) {
        const QJsonObject left = report.value("left_out").toArray().at(k).toObject();
        QCOMPARE(errorLines[k], "tavostitch: left out " + quotedPath(left.value("file").toString()) + ": "
                                    + left.value("reason").toString());
    }
    // The time each step took, the one that failed included: decoding
    // before a registration that was refused, and the registration.
    const QJsonObject timings = report.value("timings_ms").toObject();
    const bool registered = !arguments.contains("-H") && !arguments.contains("--homography-file");
    QVERIFY(timings.value("load").toDouble() > 0);
    QCOMPARE(timings.value("register").toDouble() > 0, registered && !fragment.contains("no such file"));
    QVERIFY2(report.value("error").toString().contains(fragment), qPrintable(report.value("error").toString()));
    // Nothing was placed, so there are no images to describe and no canvas size. The output is
    // still named, as what the run was asked to write.
    QCOMPARE(report.value("images").toArray(), QJsonArray());
    QVERIFY(!report.contains("canvas"));
    QCOMPARE(report.value("output").toString(), output);
    // A panorama that failed still names every photo it left out.
    if (arguments.size() > 2 && !arguments.contains("-H") && !arguments.contains("--homography-file")) {
        const QJsonArray leftOut = report.value("left_out").toArray();
        // No group of photos could be joined, so each of the photos given must be listed, not only
        // those that failed some test of their own.
        QCOMPARE(leftOut.size(), arguments.size());
        for (const QJsonValue &photo : leftOut) {
            QVERIFY(arguments.contains(photo.toObject().value("file").toString()));
            QVERIFY(!photo.toObject().value("reason").toString().isEmpty());
        }
        return;
    }
    // A refused registration still shows its evidence.
    if (!arguments.contains("-H") && !arguments.contains("--homography-file")) {
        const QJsonArray registration = report.value("registration").toArray();
        QCOMPARE(registration.size(), 1);
        const QJsonObject pair = registration.at(0).toObject();
        QCOMPARE(pair.value("source").toString(), arguments.at(0));
        QCOMPARE(pair.value("reference").toString(), arguments.at(1));
        // The default is true, so a report without the field fails here instead of passing as a
        // refusal.
        QCOMPARE(pair.value("accepted").toBool(true), false);
        QVERIFY(!pair.value("reason").toString().isEmpty());
        QVERIFY(report.value("error").toString().endsWith(pair.value("reason").toString()));
    }
}

void tst_TavoStitch::report_numbersInTheirShortestForm()
{
    // Gains, homographies and timings: values that 17 digits would write
    // with a tail of noise (0.9 as 0.90000000000000002, milliseconds from a
    // clock).
    const QString reportPath = path("shortest.json");
    QFile::remove(reportPath);
    const Run run =
        runTool(smallPairArguments() + QStringList{"--gain", "-o", path("shortest.png"), "--report", reportPath});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    const QByteArray json = readAll(reportPath);
    QVERIFY2(!readJson(reportPath).isEmpty(), json.constData());
    // The numbers are taken from the text of the file, because reading them as JSON values would
    // hide how they were written.
    const QByteArrayList numbers = TavoTest::jsonNumbers(json);
    // At least the canvas 2, images 2 x (size 2, homography 9, gain 1) and timings 5.
    QVERIFY2(numbers.size() >= 2 + 2 * 12 + 5, json.constData());
    // The floor of 2 + 24 + 5 = 31 numbers above keeps this loop from passing on a report that
    // holds almost nothing.
    for (const QByteArray &number : numbers) {
        QVERIFY2(TavoTest::isShortestNumber(number), number.constData());
    }
}

void tst_TavoStitch::homographyOut_readBackGivesTheSameStitch()
{
    // Thirds and sevenths need all 17 digits to come back as the same doubles.
    const Matrix h{
        {{1.0 / 3 + 0.8, 1.0 / 7, 100.0 / 3}, {-1.0 / 30, 1 + 1.0 / 9, 12.0 / 7}, {1.0 / 7000, -1.0 / 9000, 1}}};
    const QString written = path("written-h.txt");
    const QString first = path("first.png");
    const QString second = path("second.png");
    const Run run = runTool({path("source.png"), path("reference.png"), "-H", matrixText(h, " "), "-o", first,
                             "--homography-out", written, "-q"});
    QVERIFY2(run.status == 0, qPrintable(run.err));

    // Read as text first, since the next checks are about the written digits as well as about
    // their values.
    const QStringList numbers =
        QString::fromLatin1(readAll(written)).split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
    QCOMPARE(numbers.size(), 9);
    for (int i = 0; i < 9; ++i) {
        QCOMPARE(numbers.at(i).toDouble(), h.m[i / 3][i % 3]);
        // Counting digits shows that full precision was written. The one entry that is exactly 1
        // is exempt, having nothing more to show.
        QVERIFY2(numbers.at(i) == "1" || numbers.at(i).count(QRegularExpression("\\d")) >= 16,
                 qPrintable(numbers.at(i)));
    }

    const Run again = runTool({path("source.png"), path("reference.png"), "--homography-file", written, "-o", second,
                               "-q", "--homography-out", path("written-again.txt")});
    QVERIFY2(again.status == 0, qPrintable(again.err));
    // The two runs worked from equal doubles, so even the files must agree byte for byte, not just
    // nearly.
    QCOMPARE(readAll(second), readAll(first));
    QCOMPARE(readAll(path("written-again.txt")), readAll(written));
}

void tst_TavoStitch::threads_sameResultOnAnyCount_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("compared");
    const QString a = dataDir + "/life-pair/A.png";
    const QString b = dataDir + "/life-pair/B.png";
    // Takes the homography as given, so this row covers the gains, the blend and the PNG writer,
    // while the next one covers the registration.
    QTest::newRow("stitch with gains") << QStringList{a, b, "--homography-file", dataDir + "/life-pair/H_A_to_B.txt",
                                                      "--gain", "-o", "%dir/threads-%n.png"}
                                       << "%dir/threads-%n.png";
    // Compares the homography's text file and not the picture: with 17 digits written, a
    // difference in the last bit of an entry would show.
    QTest::newRow("registered homography")
        << QStringList{"%dir/view-b.png", "%dir/view-a.png", "-o", "%dir/threads-registered.png",
                       "--homography-out", "%dir/threads-h-%n.txt"}
        << "%dir/threads-h-%n.txt";
    QTest::newRow("panorama") << QStringList{"%dir/pan2.png", "%dir/pan0.png", "%dir/pan1.png", "--gain", "-o",
                                             "%dir/threads-pan-%n.png"}
                              << "%dir/threads-pan-%n.png";
}

void tst_TavoStitch::threads_sameResultOnAnyCount()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, compared);
    QByteArray first;
    // One thread is the plain case, 3 divides most picture heights unevenly, and 16 is more than
    // many machines have cores.
    for (const QString threads : {"1", "3", "16"}) {
        QStringList run = {"--threads", threads, "-q"};
        for (const QString &argument : arguments) {
            run << expand(argument).replace("%n", threads);
        }
        const Run result = runTool(run);
        QVERIFY2(result.status == 0, qPrintable(result.err));
        const QByteArray bytes = readAll(expand(compared).replace("%n", threads));
        // The first count's bytes become the measure for the others. They are checked for not
        // being empty, since three unreadable files would otherwise agree.
        if (first.isEmpty()) {
            first = bytes;
            QVERIFY(!first.isEmpty());
        } else {
            QVERIFY2(bytes == first, qPrintable(threads));
        }
    }
}

void tst_TavoStitch::threads_fromEnvironmentInTheOptionsRange_data()
{
    QTest::addColumn<QString>("variable");
    QTest::addColumn<int>("threads");
    // What the tool should fall back to when the variable gives no usable number: each core, but
    // no more than the option itself allows.
    const int everyCore = std::min(QThread::idealThreadCount(), 1024);
    QTest::newRow("far above the range") << "100000" << 1024;
    QTest::newRow("just above the range") << "1025" << 1024;
    QTest::newRow("in the range") << "3" << 3;
    // OpenMP allows a list with one number per nesting level, and the first is the one for the
    // outermost level.
    QTest::newRow("a list per nesting level") << "8,4" << 8;
    QTest::newRow("zero") << "0" << everyCore;
    QTest::newRow("not a number") << "many" << everyCore;
}

void tst_TavoStitch::threads_fromEnvironmentInTheOptionsRange()
{
    QFETCH(QString, variable);
    QFETCH(int, threads);
    // What the OpenMP runtime says of the variable before the program
    // starts is its own; anything else on standard error is a fault.
    const auto onlyRuntimeComplaints = [](const QString &err) {
        // Lines that begin with libgomp: come from the runtime and are let through; a single line
        // of any other origin fails the check.
        const QStringList printed = lines(err);
        return std::all_of(printed.cbegin(), printed.cend(),
                           [](const QString &line) { return line.startsWith("libgomp: "); });
    };
    const Run info = runToolWith("OMP_NUM_THREADS", variable, {"--gpu-info"});
    QCOMPARE(info.status, 0);
    // --gpu-info prints the number of threads in effect, which shows the outcome without timing
    // anything.
    QVERIFY2(info.out.startsWith(QStringLiteral("backend: host, %1 threads").arg(threads)), qPrintable(info.out));
    QVERIFY2(onlyRuntimeComplaints(info.err), qPrintable(info.err));

    // Registered, blended and written as on one thread.
    const QStringList pair{path("view-b.png"), path("view-a.png"), "-q"};
    // The picture made on one thread is produced once and shared by the rows, since the variable
    // must not change the result.
    const QImage alone = stitchedOnce("env-threads-1.png", pair + QStringList{"--threads", "1"});
    QVERIFY(!alone.isNull());
    const QString output = path("env-threads.png");
    const Run run = runToolWith("OMP_NUM_THREADS", variable, pair + QStringList{"-o", output});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QVERIFY2(onlyRuntimeComplaints(run.err), qPrintable(run.err));
    // The whole path is compared at the byte level, so a registration, a blend or a compression
    // that depended on the number of threads would show here.
    QCOMPARE(readAll(output), readAll(path("env-threads-1.png")));
}

void tst_TavoStitch::register_parallaxPairStitchesWithoutOptions_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("reference");
    QTest::newRow("street with pillars in front") << "leuvenA.jpg" << "leuvenB.jpg";
    QTest::newRow("the other way") << "leuvenB.jpg" << "leuvenA.jpg";
}

void tst_TavoStitch::register_parallaxPairStitchesWithoutOptions()
{
    QFETCH(QString, source);
    QFETCH(QString, reference);
    // The pillars in front move against the houses: the pair registers by
    // its houses, as the registration's own test measures.
    const QString output = path("leuven-" + source.left(7) + ".png");
    // No option is given but the output: the pair has to register with the tool's own limits for
    // score and matches.
    const Run run = runTool({dataDir + "/leuven/" + source, dataDir + "/leuven/" + reference, "-o", output});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QVERIFY2(QRegularExpression("^register: \\d+ of \\d+ matches agree, \\d+\\.\\d\\d px rms \\(\\d+ ms\\)$")
                 .match(lines(run.out).value(1))
                 .hasMatch(),
             qPrintable(run.out));
    QVERIFY(!QImage(output).isNull());
}

void tst_TavoStitch::register_findsThePairsHomography()
{
    // The exact map from A to B: a pixel of A goes to the photo by viewAToPhoto and from there
    // back into B.
    const Matrix truth = product(inverse(viewBToPhoto), viewAToPhoto);
    const QString a = path("view-a.png");
    const QString b = path("view-b.png");
    const QString output = path("registered.png");
    const QString reportPath = path("registered.json");
    const QString written = path("registered-h.txt");
    const Run run =
        runTool({a, b, "-o", output, "--report", reportPath, "--homography-out", written, "--crop", "none",
                 "--no-gain"});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QVERIFY2(run.err.isEmpty(), qPrintable(run.err));

    const QStringList printed = lines(run.out);
    // Load, register, blend and save. The sample's extra line must not appear for photos given by
    // name.
    QCOMPARE(printed.size(), 4);
    const QRegularExpressionMatch line =
        QRegularExpression("^register: (\\d+) of (\\d+) matches agree, (\\d+\\.\\d\\d) px rms \\(\\d+ ms\\)$")
            .match(printed[1]);
    QVERIFY2(line.hasMatch(), qPrintable(printed[1]));

    const QJsonObject report = readJson(reportPath);
    const QJsonArray registration = report.value("registration").toArray();
    QCOMPARE(registration.size(), 1);
    const QJsonObject pair = registration.at(0).toObject();
    QCOMPARE(pair.value("source").toString(), a);
    QCOMPARE(pair.value("reference").toString(), b);
    QCOMPARE(pair.value("accepted").toBool(), true);
    // An accepted pair gives no reason; the field belongs to refusals.
    QVERIFY(!pair.contains("reason"));
    QCOMPARE(pair.value("inliers").toInt(), line.captured(1).toInt());
    QCOMPARE(pair.value("matches").toInt(), line.captured(2).toInt());
    QVERIFY(pair.value("inliers").toInt() >= 20 && pair.value("inliers").toInt() <= pair.value("matches").toInt());
    // The printed value has two decimals, so it may be off by half of the second one.
    QVERIFY(std::abs(pair.value("rms_px").toDouble() - line.captured(3).toDouble()) <= 0.005);
    QVERIFY(report.value("timings_ms").toObject().value("register").toDouble() > 0);

    // The homography used is the one found, and it is the views' own.
    Matrix found;
    QVERIFY(readMatrix(written, found));
    // A third of a pixel at the worst corner: the views are resampled from the photo, so their
    // features do not lie exactly where the mathematics puts them.
    QVERIFY2(cornerDistance(found, truth, viewSize) < 0.3, qPrintable(matrixText(found, " ")));
    const QJsonArray images = report.value("images").toArray();
    QCOMPARE(images.size(), 2);
    const Canvas canvas = expectedCanvas(found, viewSize, viewSize);
    QCOMPARE(loadArgb(output).size(), canvas.size);
    QVERIFY(cornerDistance(flatMatrix(images.at(0).toObject().value("homography").toArray()),
                           shifted(found, -canvas.x0, -canvas.y0), viewSize)
            < 1e-9);
}

void tst_TavoStitch::register_cropsOfOnePhotoStitchWhereTheirEdgesMeet()
{
    const QString output = path("crops.png");
    const QString written = path("crops-h.txt");
    const Run run = runTool({path("crop-right.png"), path("crop-left.png"), "-o", output, "--homography-out", written,
                             "-q", "--crop", "none", "--no-gain"});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    Matrix found;
    QVERIFY(readMatrix(written, found));
    // SOURCE is the right-hand crop, and its first column is column 600 of the left-hand one.
    const Matrix shift{{{1, 0, 600}, {0, 1, 0}, {0, 0, 1}}};
    QVERIFY2(cornerDistance(found, shift, QSize(1000, 800)) < 0.1, qPrintable(matrixText(found, " ")));
    // The picture is the photo itself where either crop covers it.
    const Canvas canvas = expectedCanvas(found, QSize(1000, 800), QSize(1000, 800));
    const QImage stitched = loadArgb(output);
    QCOMPARE(stitched.size(), canvas.size);
    const QImage photo = TavoTest::sampleImage("photos/life_by_Aitzol_Berasategi.jpg");
    double difference = 0;
    int compared = 0;
    // A grid over the 1600 x 800 pixels that the crops cover together, ten pixels in from the
    // border. Steps of 7 keep the test short and still touch both crops and the overlap between
    // them.
    for (int y = 10; y < 790; y += 7) {
        for (int x = 10; x < 1590; x += 7) {
            difference += std::abs(grey(stitched.pixel(x - canvas.x0, y - canvas.y0)) - grey(photo.pixel(800 + x, y)));
            ++compared;
        }
    }
    QVERIFY2(difference / compared < 1.0, qPrintable(QString::number(difference / compared)));
}

void tst_TavoStitch::register_acceptsAsMinScoreAndMinMatchesSay()
{
    // The sample's score and agreeing matches as registration finds them
    // by default; just above either, the pair is refused.
    const QString reportPath = path("acceptance.json");
    Run run = runTool({"--sample", "-q", "-o", path("acceptance.png"), "--report", reportPath});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    const int inliers = readJson(reportPath).value("registration").toArray().at(0).toObject().value("inliers").toInt();
    QVERIFY(inliers > 20);

    // A score of 1 would be a perfect agreement, which two resampled photos do not reach, so the
    // refusal is certain and its message reveals the score.
    run = runTool({"--sample", "-q", "-o", path("acceptance.png"), "--min-score", "1"});
    QCOMPARE(run.status, 1);
    const QRegularExpressionMatch refused =
        QRegularExpression("do not agree where they overlap: score ([0-9.]+), at least 1 needed\\n$").match(run.err);
    QVERIFY2(refused.hasMatch(), qPrintable(run.err));
    const double score = refused.captured(1).toDouble();
    QVERIFY(score > 0.8 && score < 1);
    // Printed to four digits: a ten-thousandth below is below the score.
    run = runTool({"--sample", "-q", "-o", path("acceptance.png"), "--min-score", QString::number(score - 1e-4)});
    QVERIFY2(run.status == 0, qPrintable(run.err));

    // One more than the agreeing matches found before: the smallest number that has to be refused,
    // and a check that the limit is applied to the inliers and not to all the matches.
    run = runTool({"--sample", "-q", "-o", path("acceptance.png"), "--min-matches", QString::number(inliers + 1)});
    QCOMPARE(run.status, 1);
    QVERIFY2(run.err.contains("no consistent homography"), qPrintable(run.err));
    // The least that the options allow; both limits are wide open and the pair must pass.
    run = runTool({"--sample", "-q", "-o", path("acceptance.png"), "--min-matches", "4", "--min-score", "0"});
    QVERIFY2(run.status == 0, qPrintable(run.err));

    // A panorama's pairs are registered with the same options.
    const QStringList pan{path("pan0.png"), path("pan1.png"), path("pan2.png"), "-q", "-o", path("acceptance.png")};
    // The most that the option allows, above what these views can offer: no pair survives, so the
    // panorama fails as a whole with the message for that case.
    run = runTool(pan + QStringList{"--min-matches", "3000"});
    QCOMPARE(run.status, 1);
    QVERIFY2(lines(run.err).constLast() == "tavostitch: no two of the 3 photos overlap", qPrintable(run.err));
    run = runTool(pan + QStringList{"--min-score", "1"});
    QCOMPARE(run.status, 1);
    QVERIFY2(run.err.contains("score"), qPrintable(run.err));
}

namespace {

Matrix fromTransform(const QTransform &t)
{
    // The reverse of toTransform: Qt's matrix is transposed back, so that its maps can be compared
    // with those read from a report.
    return Matrix{{{t.m11(), t.m21(), t.m31()}, {t.m12(), t.m22(), t.m32()}, {t.m13(), t.m23(), t.m33()}}};
}

// The report's photos by file: size and homography into OUTPUT's pixels.
struct Placed {
    // The size goes along with the matrix because the outlines, and with them the canvas, need
    // both.
    QSize size;
    Matrix toOutput;
};

QMap<QString, Placed> placedPhotos(const QJsonObject &report)
{
    QMap<QString, Placed> placed;
    for (const QJsonValue &value : report.value("images").toArray()) {
        const QJsonObject image = value.toObject();
        // Keyed by file name, so photos can be compared between runs that listed them in different
        // orders.
        placed.insert(image.value("file").toString(),
                      {jsonSize(image.value("size")), flatMatrix(image.value("homography").toArray())});
    }
    return placed;
}

} // namespace

void tst_TavoStitch::panorama_stitchesViewsGivenInAnyOrder()
{
    const TavoTest::ViewSet views = TavoTest::panViews();
    const auto file = [&](int k) { return path(QStringLiteral("pan%1.png").arg(k)); };
    QByteArray firstPicture;
    QMap<QString, Placed> firstPlaced;
    // Two orders that begin with different photos, so the choice of the reference and the
    // numbering of the photos cannot simply follow the command line.
    for (const QList<int> &order : {QList<int>{2, 0, 3, 1}, QList<int>{1, 3, 0, 2}}) {
        QStringList arguments;
        for (int k : order) {
            arguments << file(k);
        }
        const QString output = path("pan-out.png");
        const QString reportPath = path("pan-report.json");
        QFile::remove(output);
        const Run run = runTool(arguments + QStringList{"-o", output, "--report", reportPath, "--crop", "none"});
        QVERIFY2(run.status == 0, qPrintable(run.err));
        // Standard error is no terminal here: no progress line.
        QVERIFY2(run.err.isEmpty(), qPrintable(run.err));
        // Three pairs in a chain join the four views, and the summary must say so. Its two
        // figures, matches and rms, are captured and checked against the report further down.
        const QRegularExpressionMatch summary =
            QRegularExpression("^register: 3 of 3 pairs agree, 4 photos placed in the frame of .*pan[0-9]\\.png, "
                               "(\\d+) matches ([0-9.]+) px rms \\(\\d+ ms\\)$",
                               QRegularExpression::MultilineOption)
                .match(run.out);
        QVERIFY2(summary.hasMatch(), qPrintable(run.out));

        const QJsonObject report = readJson(reportPath);
        QCOMPARE(report.value("left_out").toArray(), QJsonArray());
        const QJsonArray pairs = report.value("registration").toArray();
        QVERIFY(pairs.size() >= 3);
        // Three pairs join four photos without a loop: the fit keeps each
        // pair's homography, and the matches lie as far from it as the pair
        // found, their squares pooled.
        int matches = 0;
        double squares = 0;
        for (const QJsonValue &pair : pairs) {
            QVERIFY(pair.toObject().value("accepted").toBool());
            const int inliers = pair.toObject().value("inliers").toInt();
            // Squares are weighted by the number of matches: 100 matches at 0.1 px and 300 at 0.2
            // px pool to the root of (1 + 12) / 400, about 0.18 px, not to the plain mean of 0.15.
            matches += inliers;
            squares += inliers * std::pow(pair.toObject().value("rms_px").toDouble(), 2);
        }
        QCOMPARE(summary.captured(1).toInt(), matches);
        const double pooled = std::sqrt(squares / matches);
        QVERIFY2(pooled > 0.01 && std::abs(summary.captured(2).toDouble() - pooled) <= 0.005 + 1e-9,
                 qPrintable(summary.captured(0) + " against " + QString::number(pooled)));
        const QMap<QString, Placed> placed = placedPhotos(report);
        QCOMPARE(placed.size(), 4);
        // Every pair of views through OUTPUT's frame against the truth.
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                if (i != j) {
                    // From view i to the picture and back into view j. The place of the canvas and
                    // the choice of the reference cancel out, and what remains is the map between
                    // the two views, whose exact value is known.
                    const Matrix found = product(inverse(placed[file(j)].toOutput), placed[file(i)].toOutput);
                    const double error = cornerDistance(found, fromTransform(views.between(i, j)), views.size);
                    QVERIFY2(error < 0.3, qPrintable(QStringLiteral("view %1 to %2: %3 px").arg(i).arg(j).arg(error)));
                }
            }
        }
        // The canvas is the bounding box of all outlines, one pixel more each way.
        double left = HUGE_VAL, top = HUGE_VAL, right = -HUGE_VAL, bottom = -HUGE_VAL;
        // The bounds start at infinity with the signs reversed, so the first corner sets them
        // whatever its position. Unlike in expectedCanvas, no photo is assumed to lie at the
        // origin.
        for (const Placed &photo : placed) {
            const double w = photo.size.width();
            const double h = photo.size.height();
            for (const QPointF corner : {QPointF(0, 0), QPointF(w, 0), QPointF(w, h), QPointF(0, h)}) {
                const QPointF p = mapPoint(photo.toOutput, corner.x(), corner.y());
                left = std::min(left, p.x());
                top = std::min(top, p.y());
                right = std::max(right, p.x());
                bottom = std::max(bottom, p.y());
            }
        }
        // The homographies lead to the picture's own pixels, so the outermost corner must lie in
        // the first pixel: a larger floor would be a margin, a negative one a photo cut off.
        QCOMPARE(std::floor(left), 0.0);
        QCOMPARE(std::floor(top), 0.0);
        const QSize canvas(int(std::ceil(right)) + 1, int(std::ceil(bottom)) + 1);
        QCOMPARE(jsonSize(report.value("canvas")), canvas);
        QCOMPARE(loadArgb(output).size(), canvas);

        // The same photos in another order: the same picture and placement.
        if (firstPicture.isEmpty()) {
            firstPicture = readAll(output);
            firstPlaced = placed;
            continue;
        }
        // The bytes of the file are compared. Equal placement alone would not show whether the
        // blend took the photos in another order.
        QVERIFY(readAll(output) == firstPicture);
        for (int k = 0; k < 4; ++k) {
            QVERIFY(cornerDistance(placed[file(k)].toOutput, firstPlaced[file(k)].toOutput, views.size) < 1e-6);
        }
    }
}

void tst_TavoStitch::panorama_gainsEvenOutAnExposureStep_data()
{
    QTest::addColumn<QStringList>("gainArguments");
    QTest::addColumn<bool>("evened");
    QTest::newRow("--gain, as old scripts give it") << QStringList{"--gain"} << true;
    QTest::newRow("by default") << QStringList() << true;
    QTest::newRow("--no-gain") << QStringList{"--no-gain"} << false;
}

void tst_TavoStitch::panorama_gainsEvenOutAnExposureStep()
{
    QFETCH(QStringList, gainArguments);
    QFETCH(bool, evened);
    // The middle view was made at 0.7 of the others' exposure.
    const TavoTest::ViewSet views = TavoTest::exposureStepViews();
    const QString reportPath = path("step.json");
    const Run run = runTool(QStringList{path("step2.png"), path("step0.png"), path("step1.png"), "-o",
                                        path("step.png"), "--report", reportPath}
                            + gainArguments);
    QVERIFY2(run.status == 0, qPrintable(run.err));
    // The step line must appear exactly when gains are in use, both by default and when asked for.
    QCOMPARE(run.out.contains(QRegularExpression("^gain: ", QRegularExpression::MultilineOption)), evened);
    QMap<QString, double> gains;
    for (const QJsonValue &value : readJson(reportPath).value("images").toArray()) {
        gains.insert(value.toObject().value("file").toString(), value.toObject().value("gain").toDouble());
    }
    QCOMPARE(gains.size(), 3);
    if (!evened) {
        // The list has three ones, so each photo was left exactly as it was and not merely nearly
        // so.
        QCOMPARE(gains.values(), QList<double>(3, 1.0));
        QCOMPARE(readJson(reportPath).value("timings_ms").toObject().value("gain").toDouble(), 0.0);
        return;
    }
    for (int side : {0, 2}) {
        // Only ratios are compared, since a factor common to all the photos is free. With the
        // middle view at 0.7 of its neighbours' exposure, its gain has to be about 1 / 0.7 = 1.43
        // times theirs.
        const double ratio = gains[path("step1.png")] / gains[path(QStringLiteral("step%1.png").arg(side))];
        const double expected = views.exposure[side] / views.exposure[1];
        QVERIFY2(std::abs(ratio / expected - 1) < 0.02, qPrintable(QString::number(ratio)));
    }
}

void tst_TavoStitch::panorama_channelGainsEvenOutAWhiteBalanceStep()
{
    // The pan with the third view's red made 1.1 times: one gain per photo
    // would leave that view's part about 8 % redder than its neighbours'.
    QImage tinted = loadArgb(path("pan2.png"));
    // Only red is changed, limited at 255, and written back opaque. Green and blue keep their
    // values and serve as the measure below.
    for (int y = 0; y < tinted.height(); ++y) {
        auto *row = reinterpret_cast<QRgb *>(tinted.scanLine(y));
        for (int x = 0; x < tinted.width(); ++x) {
            row[x] = qRgb(std::min(255, int(std::lround(qRed(row[x]) * 1.1))), qGreen(row[x]), qBlue(row[x]));
        }
    }
    QVERIFY(tinted.save(path("tinted2.png")));
    // What was done to each file, and in the next map which picture shows its true colours. The
    // tinted view is compared with the one it was made from.
    const QMap<QString, double> tint{{path("pan0.png"), 1.0}, {path("pan1.png"), 1.0}, {path("tinted2.png"), 1.1},
                                     {path("pan3.png"), 1.0}};
    const QMap<QString, QString> untinted{{path("pan0.png"), path("pan0.png")}, {path("pan1.png"), path("pan1.png")},
                                          {path("tinted2.png"), path("pan2.png")}, {path("pan3.png"), path("pan3.png")}};
    const QString reportPath = path("tinted.json");
    // The saved map says which photo shows at each pixel, so the measurement can keep the views
    // apart without knowing how the seams were found.
    const Run run = runTool({path("pan1.png"), path("tinted2.png"), path("pan0.png"), path("pan3.png"), "-o",
                             path("tinted.png"), "--save-seams", path("tinted-map.png"), "--report", reportPath, "-q"});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    const QImage picture = loadArgb(path("tinted.png"));
    const QImage map = loadArgb(path("tinted-map.png"));
    QCOMPARE(map.size(), picture.size());
    const QJsonArray images = readJson(reportPath).value("images").toArray();
    QCOMPARE(images.size(), 4);
    // Per view, in the part the map gives it: the picture's red over green
    // against the untinted view's at the same place, and what the tint
    // times the channels' gains reported predict.
    QList<double> balances;
    // The place in the report's list is the number of the photo in the map, which is how its
    // colour is found.
    for (int k = 0; k < images.size(); ++k) {
        const QJsonObject image = images.at(k).toObject();
        const QString file = image.value("file").toString();
        const QJsonArray gains = image.value("channel_gains").toArray();
        QCOMPARE(gains.size(), 3);
        // The tint and the red gain multiply red, and the green gain multiplies green. If the
        // gains undo the tint fully, 1.1 times their ratio comes out as 1.
        const double predicted = tint.value(file) * gains.at(0).toDouble() / gains.at(1).toDouble();
        const QImage truth = loadArgb(untinted.value(file));
        const Matrix fromOutput = inverse(flatMatrix(image.value("homography").toArray()));
        double shown[2] = {0, 0};
        double own[2] = {0, 0};
        for (int y = 0; y < picture.height(); y += 2) {
            for (int x = 0; x < picture.width(); x += 2) {
                // Every second pixel each way is enough for sums over thousands of pixels; those
                // that the map gives to another photo are passed over.
                if (map.pixel(x, y) != documentedSeamColour(k)) {
                    continue;
                }
                const QPointF at = mapPoint(fromOutput, x, y);
                // Two pixels in from the view's edge, so that the bilinear lookup finds its
                // neighbours and the softened rim of the warped view does not count.
                if (at.x() < 2 || at.y() < 2 || at.x() > truth.width() - 3 || at.y() > truth.height() - 3) {
                    continue;
                }
                const std::array<double, 3> seen = channels(picture.pixel(x, y));
                const std::array<double, 3> there = bilinearAround(truth, at);
                shown[0] += seen[0];
                shown[1] += seen[1];
                own[0] += there[0];
                own[1] += there[1];
            }
        }
        QVERIFY2(own[1] > 1e5, qPrintable(file));
        // Red in the picture over red in the true view, divided by the same for green. An overall
        // change of brightness cancels, and the shift of colour balance remains.
        const double balance = (shown[0] / own[0]) / (shown[1] / own[1]);
        QVERIFY2(std::abs(balance / predicted - 1) < 0.005,
                 qPrintable(QStringLiteral("%1: %2, predicted %3").arg(file).arg(balance).arg(predicted)));
        balances << balance;
    }
    // No view's part redder than another's: the step is gone.
    const auto [least, most] = std::minmax_element(balances.begin(), balances.end());
    QVERIFY2(*most / *least < 1.01, qPrintable(QStringLiteral("%1 to %2").arg(*least).arg(*most)));
}

void tst_TavoStitch::panorama_progressOnlyOnATerminal_data()
{
    QTest::addColumn<bool>("quiet");
    QTest::newRow("terminal") << false;
    QTest::newRow("terminal, quiet") << true;
}

void tst_TavoStitch::panorama_progressOnlyOnATerminal()
{
    QFETCH(bool, quiet);
    // script runs the tool with a terminal for its standard output and error.
    const QString script = QStandardPaths::findExecutable("script");
    // The terminal comes from an external program, so a machine without it skips the test instead
    // of failing it.
    if (script.isEmpty()) {
        QSKIP("no script(1) to give the tool a terminal");
    }
    QStringList command{toolPath, path("pan0.png"), path("pan1.png"), path("pan2.png"), "-o", path("tty.png")};
    if (quiet) {
        command << "-q";
    }
    // The command is passed to a shell as one string, so each word is quoted to keep paths with
    // spaces whole.
    for (QString &word : command) {
        word = "'" + word + "'";
    }
    // -q drops script's own messages, -e returns the status of the command, and /dev/null takes
    // the place of the transcript file. Output and errors of the tool share the terminal, so both
    // arrive in run.out.
    const Run run = runProgram(script, {"-qec", command.join(' '), "/dev/null"});
    QVERIFY2(run.status == 0, qPrintable(run.out + run.err));
    // Each progress text starts with a carriage return, which rewrites the line in place. First
    // and last steps are looked for, so a display that stopped half way would be noticed.
    for (const char *step : {"\rregister: features of photo 3 of 3", "\rregister: pair ", "\rblend: photo 1 of 3",
                             "\rblend: photo 3 of 3"}) {
        QVERIFY2(run.out.contains(QLatin1String(step)) != quiet, step);
    }
    QCOMPARE(run.out.contains("save: "), !quiet);
}

void tst_TavoStitch::panorama_leavesOutAnUnrelatedPhotoByName()
{
    const auto file = [&](int k) { return path(QStringLiteral("pan%1.png").arg(k)); };
    const QString intruder = path("intruder.png");
    const QStringList pan{file(0), file(1), file(2), file(3)};
    // The pan without the stranger gives the placement to compare with. Its order of photos
    // differs from that of the second run as well.
    const Run alone = runTool(pan + QStringList{"-o", path("alone.png"), "--report", path("alone.json"), "-q"});
    QVERIFY2(alone.status == 0, qPrintable(alone.err));
    const Run run = runTool(QStringList{file(1), intruder, file(3), file(0), file(2), "-o", path("intruded.png"),
                                        "--report", path("intruded.json"), "-q"});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    // One line for the photo left out, even when quiet.
    const QStringList errorLines = lines(run.err);
    QCOMPARE(errorLines.size(), 1);
    QVERIFY2(errorLines[0].startsWith("tavostitch: left out " + quotedPath(intruder) + ": "), qPrintable(errorLines[0]));
    QVERIFY(run.out.isEmpty());

    const QJsonObject report = readJson(path("intruded.json"));
    const QJsonArray leftOut = report.value("left_out").toArray();
    QCOMPARE(leftOut.size(), 1);
    QCOMPARE(leftOut.at(0).toObject().value("file").toString(), intruder);
    QVERIFY(errorLines[0].endsWith(leftOut.at(0).toObject().value("reason").toString()));
    // Pairs with the intruder were tried and refused, with their reasons.
    for (const QJsonValue &value : report.value("registration").toArray()) {
        const QJsonObject pair = value.toObject();
        const bool withIntruder = pair.value("source").toString() == intruder
                                  || pair.value("reference").toString() == intruder;
        // The refusals must be exactly the pairs that contain the stranger, and just these carry a
        // reason: a true pair must not be lost because a foreign photo was tried as well.
        QCOMPARE(pair.value("accepted").toBool(), !withIntruder);
        QCOMPARE(pair.contains("reason"), withIntruder);
    }
    // The others are placed as without it: the same canvas and homographies.
    const QMap<QString, Placed> placed = placedPhotos(report);
    const QMap<QString, Placed> expected = placedPhotos(readJson(path("alone.json")));
    QCOMPARE(placed.keys(), expected.keys());
    // The homographies may differ in their last digits, since the photos were given in another
    // order; a millionth of a pixel is allowed for that.
    for (const QString &name : expected.keys()) {
        QVERIFY(cornerDistance(placed[name].toOutput, expected[name].toOutput, placed[name].size) < 1e-6);
    }
    QCOMPARE(report.value("canvas").toArray(), readJson(path("alone.json")).value("canvas").toArray());
}

void tst_TavoStitch::panorama_failureNamesEveryPhotoThenWhy()
{
    // Two places far apart in one photo and a view of another: each file can be read, but there is
    // nothing to join them by.
    const QStringList photos{path("far-a.png"), path("far-b.png"), path("intruder.png")};
    QVERIFY(writeText(path("out/failed-pan.png"), "old contents"));
    const Run run = runTool(photos + QStringList{"-o", path("out/failed-pan.png"), "-q"});
    QCOMPARE(run.status, 1);
    QCOMPARE(readAll(path("out/failed-pan.png")), QByteArray("old contents"));
    // A line for each photo with its reason, in the order given, then why
    // nothing was written.
    const QStringList errorLines = lines(run.err);
    QCOMPARE(errorLines.size(), 4);
    for (int k = 0; k < 3; ++k) {
        QVERIFY2(errorLines[k].startsWith("tavostitch: left out " + quotedPath(photos[k]) + ": "),
                 qPrintable(errorLines[k]));
        // The line must go on for more than ten characters after the name, so that an empty or
        // token reason does not pass.
        QVERIFY2(errorLines[k].size() > QString("tavostitch: left out " + quotedPath(photos[k]) + ": ").size() + 10,
                 qPrintable(errorLines[k]));
    }
    QCOMPARE(errorLines[3], QStringLiteral("tavostitch: no two of the 3 photos overlap"));
}

void tst_TavoStitch::panorama_usesAFileGivenTwiceOnce()
{
    // The path keeps its ./, and the message must quote this second spelling, the one that is
    // being dropped.
    const QString again = path("./pan1.png");
    const Run run = runTool({path("pan0.png"), path("pan1.png"), again, path("pan2.png"), "-o", path("twice.png"),
                             "--report", path("twice.json"), "-q"});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    const QStringList errorLines = lines(run.err);
    QCOMPARE(errorLines.size(), 1);
    QCOMPARE(errorLines[0], "tavostitch: " + quotedPath(again) + " is given more than once; used once");
    const QMap<QString, Placed> placed = placedPhotos(readJson(path("twice.json")));
    // The first spelling stays in the report. Three photos remain, and the repeated one is not
    // placed twice.
    QCOMPARE(placed.keys(), (QStringList{path("pan0.png"), path("pan1.png"), path("pan2.png")}));
}

void tst_TavoStitch::panorama_usesAHardLinkedPhotoOnce()
{
    const QString link = path("pan2-link.png");
    // link fails on an existing name, so one left behind is removed first.
    QFile::remove(link);
    QCOMPARE(::link(QFile::encodeName(path("pan2.png")).constData(), QFile::encodeName(link).constData()), 0);
    const Run run = runTool({path("pan2.png"), path("pan0.png"), link, path("pan1.png"), "-o", path("linked.png"),
                             "--report", path("linked.json"), "-q"});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QCOMPARE(lines(run.err),
             QStringList{"tavostitch: " + quotedPath(link) + " is the same file as " + quotedPath(path("pan2.png"))
                         + "; used once"});
    const QMap<QString, Placed> placed = placedPhotos(readJson(path("linked.json")));
    // The name given first is the one that stays, here pan2.png; the link, given third, is
    // dropped.
    QCOMPARE(placed.keys(), (QStringList{path("pan0.png"), path("pan1.png"), path("pan2.png")}));
}

// Views 300 px apart along a scene that repeats every 1200 px: the later
// views match the first ones again at another offset. Those pairs are
// dropped and named in the report; no photo is mirrored.
void tst_TavoStitch::panorama_sweepAlongARepeatingSceneDropsTheContradictingPairs()
{
    const QImage strip =
        TavoTest::sampleImage("photos/life_by_Aitzol_Berasategi.jpg").copy(0, 200, 1200, 400).convertToFormat(
            QImage::Format_ARGB32);
    QVERIFY(!strip.isNull());
    QImage scene(3600, 400, QImage::Format_ARGB32);
    for (int y = 0; y < scene.height(); ++y) {
        // Three copies of the strip side by side, 1200 pixels of four bytes each. The picture
        // repeats exactly, without noise that could tell the copies apart.
        for (int k = 0; k < 3; ++k) {
            std::memcpy(scene.scanLine(y) + k * 1200 * 4, strip.constScanLine(y), 1200 * 4);
        }
    }
    QStringList arguments;
    // Neighbouring views share 200 of their 500 columns. View 4 starts at 1200, one full period
    // on, and so shows the same pixels as view 0: as a pair they fit perfectly with no shift at
    // all, which contradicts the chain between them.
    for (int i = 0; i < 8; ++i) {
        const QString view = path(QStringLiteral("repeat%1.png").arg(i));
        QVERIFY(scene.copy(i * 300, 0, 500, 400).save(view));
        arguments << view;
    }
    const Run run = runTool(arguments + QStringList{"-o", path("repeat.png"), "--report", path("repeat.json"), "-q"});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    const QJsonObject report = readJson(path("repeat.json"));
    int dropped = 0;
    for (const QJsonValue &pair : report.value("registration").toArray()) {
        // Such a pair was accepted when it was looked at alone and dropped only when the pairs
        // were fitted together, so both facts have to be in the report.
        if (pair.toObject().contains("dropped")) {
            QVERIFY(pair.toObject().value("accepted").toBool());
            QVERIFY2(pair.toObject().value("dropped").toString().startsWith("contradicts the other pairs"),
                     qPrintable(pair.toObject().value("dropped").toString()));
            ++dropped;
        }
    }
    QVERIFY(dropped > 0);
    for (const Placed &placed : placedPhotos(report)) {
        const Matrix &h = placed.toOutput;
        // The 2 x 2 part's determinant keeps its sign: no photo mirrored.
        QVERIFY(h.m[0][0] * h.m[1][1] - h.m[0][1] * h.m[1][0] > 0);
    }
}

// Ten JPEGs of a full turn, given in two orders: the rotation model on a
// cylinder one turn wide, the focal from their EXIF, every photo's pixels
// where the report's camera and projection put them, and the same picture.
void tst_TavoStitch::wide_fullTurnOnACylinderWhoseCamerasShowEveryPhoto()
{
    QByteArray firstPicture;
    // Two shuffles of the same ten files. Neither begins at the first view, and in neither does
    // the sequence follow the turn.
    for (const QList<int> &order : {QList<int>{3, 0, 7, 1, 5, 9, 2, 8, 4, 6}, QList<int>{8, 2, 5, 0, 9, 6, 1, 4, 7, 3}}) {
        QStringList arguments;
        for (int k : order) {
            arguments << path(QStringLiteral("turn%1.jpg").arg(k));
        }
        const QString output = path("turn.png");
        const QString reportPath = path("turn.json");
        const Run run = runTool(arguments + QStringList{"-o", output, "--report", reportPath});
        QVERIFY2(run.status == 0, qPrintable(run.err));
        QVERIFY2(QRegularExpression(QStringLiteral("^model: rotation, cylindrical, 360\u00b0 x \\d+\u00b0 \\(.+ px "
                                                   "apart.*\\)$"),
                                    QRegularExpression::MultilineOption)
                     .match(run.out)
                     .hasMatch(),
                 qPrintable(run.out));

        const QJsonObject report = readJson(reportPath);
        QCOMPARE(report.value("model").toString(), QStringLiteral("rotation"));
        const QJsonObject projection = report.value("projection").toObject();
        QCOMPARE(projection.value("kind").toString(), QStringLiteral("cylindrical"));
        QVERIFY(projection.value("full_turn").toBool());
        const double scale = projection.value("scale_px").toDouble();
        // The scene was rendered with a focal length of 400 pixels, and the scale of the cylinder
        // should be that same length, within half a percent.
        QVERIFY2(std::abs(scale / 400 - 1) < 0.005, qPrintable(QString::number(scale)));
        const QImage picture = loadArgb(output);
        QCOMPARE(jsonSize(report.value("canvas")), picture.size());
        // Exactly one turn wide at its scale.
        QCOMPARE(picture.width(), int(std::lround(2 * M_PI * scale)));

        const QJsonArray images = report.value("images").toArray();
        QCOMPARE(images.size(), 10);
        // Two sums over the same samples: the error where the report puts the photo, and the error
        // one pixel further right, which gives the first something to be measured against.
        double difference = 0;
        double shiftedDifference = 0;
        int samples = 0;
        for (const QJsonValue &value : images) {
            const QJsonObject image = value.toObject();
            QVERIFY(!image.contains("homography"));
            QCOMPARE(image.value("focal_source").toString(), QStringLiteral("exif"));
            const QJsonObject camera = image.value("camera").toObject();
            QCOMPARE(camera.value("k1").toDouble(), 0.0);
            // The middle of the pixel centres of a 480 x 360 photo: (480 - 1) / 2 and (360 - 1) /
            // 2.
            QCOMPARE(camera.value("principal_point_px").toArray(), (QJsonArray{239.5, 179.5}));
            const QImage photo = loadArgb(image.value("file").toString());
            // The picture carries the gains, so the photo's own values are multiplied by them
            // before the two are compared.
            const QJsonArray gain = image.value("channel_gains").toArray();
            QCOMPARE(gain.size(), 3);
            for (int y = 20; y < photo.height() - 20; y += 20) {
                for (int x = 20; x < photo.width() - 20; x += 20) {
                    // Goes from the photo to the picture by the report's fields alone. A report
                    // whose rotation, focal length or centre did not describe what was drawn would
                    // fail here even if the picture looked right.
                    const QPointF at = onCanvas(camera, projection, x, y);
                    // Rows do not wrap, and the bilinear lookup also reads the next one, so the
                    // point has to lie above the last row.
                    QVERIFY2(at.y() >= 0 && at.y() < picture.height() - 1, qPrintable(QString::number(at.y())));
                    const std::array<double, 3> own = channels(photo.pixel(x, y));
                    const std::array<double, 3> shown = bilinearAround(picture, at);
                    const std::array<double, 3> beside = bilinearAround(picture, at + QPointF(1, 0));
                    for (int c = 0; c < 3; ++c) {
                        difference += std::abs(shown[c] - gain.at(c).toDouble() * own[c]);
                        shiftedDifference += std::abs(beside[c] - gain.at(c).toDouble() * own[c]);
                    }
                    ++samples;
                }
            }
        }
        // The picture mixes each photo with its neighbours where they
        // overlap, each with its own aliasing of the scene: well below what
        // one pixel off gives, not 0.
        QVERIFY2(difference < 0.7 * shiftedDifference,
                 qPrintable(QStringLiteral("%1 levels on average, %2 one pixel across")
                                .arg(difference / (3 * samples))
                                .arg(shiftedDifference / (3 * samples))));

        // The picture of the first order is kept and the second must equal it byte by byte.
        if (firstPicture.isEmpty()) {
            firstPicture = readAll(output);
        } else {
            QVERIFY(readAll(output) == firstPicture);
        }
    }
}

// Portrait JPEGs stored turned, their EXIF orientation saying so: the
// cameras are those of the same views given upright as PNGs, centred on the
// upright photo and levelled by its own x axis.
void tst_TavoStitch::wide_turnedPortraitsAsTheirOrientationShowsThem()
{
    // Each photo's camera by its view's number.
    const auto camerasOf = [&](const QStringList &files, QMap<int, QJsonObject> &cameras) {
        const QString reportPath = path("portrait.json");
        const Run run = runTool(files + QStringList{"-o", path("portrait.png"), "--report", reportPath});
        QVERIFY2(run.status == 0, qPrintable(run.err));
        const QJsonObject report = readJson(reportPath);
        QCOMPARE(report.value("model").toString(), QStringLiteral("rotation"));
        for (const QJsonValue &value : report.value("images").toArray()) {
            const QJsonObject image = value.toObject();
            // The digits just before the extension are the number of the view, so turned3.jpg and
            // upright3.png are stored under the same key.
            const QString number =
                QRegularExpression(QStringLiteral("(\\d+)\\.\\w+$")).match(image.value("file").toString()).captured(1);
            cameras.insert(number.toInt(), image.value("camera").toObject());
        }
        QCOMPARE(cameras.size(), 5);
    };
    // The two maps are filled by separate runs, and both runs write the same report file: each is
    // read before the next run replaces it.
    QMap<int, QJsonObject> turned;
    camerasOf({path("turned3.jpg"), path("turned0.jpg"), path("turned4.jpg"), path("turned1.jpg"), path("turned2.jpg")},
              turned);
    QMap<int, QJsonObject> upright;
    camerasOf({path("upright0.png"), path("upright1.png"), path("upright2.png"), path("upright3.png"),
               path("upright4.png")},
              upright);
    const auto rotationOf = [](const QJsonObject &camera) {
        const QJsonArray r = camera.value("rotation").toArray();
        std::array<double, 9> m{};
        for (int i = 0; i < 9; ++i) {
            m[std::size_t(i)] = r.at(i).toDouble();
        }
        return m;
    };
    for (int k = 0; k < 5; ++k) {
        const QJsonObject &a = turned[k];
        const QJsonObject &b = upright[k];
        // The middle of the photo as it is shown, 360 x 480. A tool that took the stored pixels
        // would report 239.5 and 179.5 here.
        QCOMPARE(a.value("principal_point_px").toArray(), (QJsonArray{179.5, 239.5}));
        const double focal = a.value("focal_px").toDouble();
        QVERIFY2(std::abs(focal / b.value("focal_px").toDouble() - 1) < 0.005, qPrintable(QString::number(focal)));
        // The angle of the rotation between the two cameras: trace of A B^T.
        const std::array<double, 9> ra = rotationOf(a);
        const std::array<double, 9> rb = rotationOf(b);
        // The trace of A times B transposed is the sum of the products of equal entries, so no
        // matrix product is needed.
        double trace = 0;
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                trace += ra[std::size_t(3 * i + j)] * rb[std::size_t(3 * i + j)];
            }
        }
        // The trace of a rotation by an angle is 1 + 2 cos(angle). Equal cameras give 3 and thus 0
        // degrees. Rounding can push the quotient slightly above 1, where acos is not defined,
        // hence the clamp.
        const double angleDeg = std::acos(std::clamp((trace - 1) / 2, -1.0, 1.0)) * 180 / M_PI;
        QVERIFY2(angleDeg < 0.1, qPrintable(QStringLiteral("view %1: %2 degrees").arg(k).arg(angleDeg)));
    }
}

// Three narrow PNGs: a plane, where each photo has a homography into OUTPUT
// as well as its camera, and the two agree; without straightening the
// reference's frame is the world's; asked for, homographies only.
void tst_TavoStitch::wide_narrowViewsOnAPlaneWithHomographiesAndCameras()
{
    const QStringList photos{path("narrow2.png"), path("narrow0.png"), path("narrow1.png")};
    const QString reportPath = path("narrow.json");
    // Without straightening the world's axes are those of the reference's camera, so exactly one
    // photo must have the identity as its rotation.
    const Run run = runTool(photos + QStringList{"-o", path("narrow.png"), "--report", reportPath, "--no-straighten"});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    const QJsonObject report = readJson(reportPath);
    QCOMPARE(report.value("model").toString(), QStringLiteral("rotation"));
    const QJsonObject projection = report.value("projection").toObject();
    QCOMPARE(projection.value("kind").toString(), QStringLiteral("plane"));
    int references = 0;
    for (const QJsonValue &value : report.value("images").toArray()) {
        const QJsonObject image = value.toObject();
        // PNGs carry no focal length here, so the tool has to work it out from the homographies
        // between the views.
        QCOMPARE(image.value("focal_source").toString(), QStringLiteral("homographies"));
        const QJsonObject camera = image.value("camera").toObject();
        const Matrix h = flatMatrix(image.value("homography").toArray());
        // Three corners and the middle in pixel centres. A homography that agrees with the camera
        // at these four points, no three of them in a line, agrees everywhere.
        for (const QPointF point : {QPointF(0, 0), QPointF(479, 0), QPointF(240, 180), QPointF(0, 359)}) {
            const QPointF byCamera = onCanvas(camera, projection, point.x(), point.y());
            const QPointF byHomography = mapPoint(h, point.x(), point.y());
            QVERIFY2(QLineF(byCamera, byHomography).length() < 1e-6,
                     qPrintable(QStringLiteral("%1, %2").arg(byCamera.x()).arg(byHomography.x())));
        }
        // The reference's camera looks along the world's axes.
        references += camera.value("rotation").toArray() == QJsonArray{1, 0, 0, 0, 1, 0, 0, 0, 1} ? 1 : 0;
    }
    QCOMPARE(references, 1);

    // At half the scale: the same cameras, the projection's scale halved.
    const QString halfReport = path("narrow-half.json");
    const Run half = runTool(photos + QStringList{"-o", path("narrow-half.png"), "--report", halfReport, "-q",
                                                  "--no-straighten", "--scale", "0.5"});
    QVERIFY2(half.status == 0, qPrintable(half.err));
    const QJsonObject halved = readJson(halfReport);
    // The cameras describe the original photos and stay the same; halving the picture shows only
    // in the projection's scale.
    QCOMPARE(halved.value("projection").toObject().value("scale_px").toDouble(),
             projection.value("scale_px").toDouble() / 2);
    QCOMPARE(halved.value("images").toArray().at(0).toObject().value("camera"),
             report.value("images").toArray().at(0).toObject().value("camera"));
    const QSize full = jsonSize(report.value("canvas"));
    const QSize shrunk = loadArgb(path("narrow-half.png")).size();
    // Twice the small size may be off by a few pixels, because the outline is taken outward and
    // the border cropped separately at each scale.
    QVERIFY2(std::abs(2 * shrunk.width() - full.width()) <= 4 && std::abs(2 * shrunk.height() - full.height()) <= 4,
             qPrintable(QStringLiteral("%1 x %2").arg(shrunk.width()).arg(shrunk.height())));

    // Overwrites the picture and the report of the first run, whose report has been read into
    // memory by now.
    const Run homographies = runTool(photos + QStringList{"-o", path("narrow.png"), "--report", reportPath, "-q",
                                                          "--model", "homography"});
    QVERIFY2(homographies.status == 0, qPrintable(homographies.err));
    const QJsonObject flat = readJson(reportPath);
    QCOMPARE(flat.value("model").toString(), QStringLiteral("homography"));
    QVERIFY(!flat.contains("projection"));
    for (const QJsonValue &value : flat.value("images").toArray()) {
        QVERIFY(value.toObject().contains("homography"));
        QVERIFY(!value.toObject().contains("camera"));
    }
}

void tst_TavoStitch::quality_asQtWritesTheCanvas_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QStringList>("qualityArguments");
    QTest::addColumn<int>("quality");

    QTest::newRow("jpeg by default at 95") << "jpg" << QByteArray("jpeg") << QStringList() << 95;
    QTest::newRow("jpeg at 60") << "jpeg" << QByteArray("jpeg") << QStringList{"--quality", "60"} << 60;
    QTest::newRow("webp at 30") << "webp" << QByteArray("webp") << QStringList{"--quality", "30"} << 30;
    // A quality of -1 tells Qt's writer to use its own default.
    QTest::newRow("webp by default as Qt writes it") << "webp" << QByteArray("webp") << QStringList() << -1;
}

void tst_TavoStitch::quality_asQtWritesTheCanvas()
{
    QFETCH(QString, suffix);
    QFETCH(QByteArray, format);
    QFETCH(QStringList, qualityArguments);
    QFETCH(int, quality);
    // WebP comes from a plugin that need not be installed. Without it the test could not make the
    // file to compare with.
    if (!QImageWriter::supportedImageFormats().contains(format)) {
        QSKIP("no Qt image plugin writes this format here");
    }

    // The canvas itself, losslessly, and the lossy file of the same run.
    const QStringList stitch = smallPairArguments();
    // The lossless picture of the same stitch is the input for Qt's own writer, so the two
    // encoders start from equal pixels.
    const QString canvasPath = path("quality-canvas.png");
    const QString lossyPath = path("quality." + suffix);
    Run run = runTool(stitch + QStringList{"-o", canvasPath});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    run = runTool(stitch + QStringList{"-o", lossyPath} + qualityArguments);
    QVERIFY2(run.status == 0, qPrintable(run.err));

    const QImage canvas(canvasPath);
    QVERIFY(!canvas.isNull());
    // Encodes the canvas with Qt at a given quality; a failed write gives no bytes, which the
    // check for emptiness below catches.
    const auto encoded = [&](int q) {
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, format);
        writer.setQuality(q);
        return writer.write(canvas) ? buffer.data() : QByteArray();
    };
    const QByteArray expected = encoded(quality);
    QVERIFY(!expected.isEmpty());
    // A quality certain to differ from the row's: 61 for the row at 60, and 60 for the others.
    const QByteArray other = encoded(quality == 60 ? 61 : 60);
    if (format == "jpeg") {
        // Written in strips side by side: other bytes, the same pixels.
        const QImage decoded = QImage::fromData(readAll(lossyPath), format);
        QVERIFY(!decoded.isNull());
        QVERIFY(decoded == QImage::fromData(expected, format));
        // The comparison can fail: another quality gives other pixels.
        QVERIFY(QImage::fromData(other, format) != QImage::fromData(expected, format));
    } else {
        QVERIFY(readAll(lossyPath) == expected);
        // The comparison can fail: another quality gives other bytes.
        QVERIFY(other != expected);
    }
}

void tst_TavoStitch::pngLevel_setsTheDeflateLevel_data()
{
    QTest::addColumn<QStringList>("levelArguments");
    QTest::addColumn<int>("levelClass");

    QTest::newRow("level 0, stored") << QStringList{"--png-level", "0"} << 0;
    QTest::newRow("level 1") << QStringList{"--png-level", "1"} << 0;
    // Levels 2 to 5 share one class in the stream's header, so this tells level 3 from 1 and from
    // 6, not from its neighbours.
    QTest::newRow("level 3") << QStringList{"--png-level", "3"} << 1;
    QTest::newRow("default, level 6") << QStringList() << 2;
    QTest::newRow("level 6") << QStringList{"--png-level", "6"} << 2;
    QTest::newRow("level 9") << QStringList{"--png-level", "9"} << 3;
}

void tst_TavoStitch::pngLevel_setsTheDeflateLevel()
{
    QFETCH(QStringList, levelArguments);
    QFETCH(int, levelClass);

    const QStringList stitch = smallPairArguments();
    const QString output = path("level.png");
    const Run run = runTool(stitch + QStringList{"-o", output} + levelArguments);
    QVERIFY2(run.status == 0, qPrintable(run.err));
    const QByteArray png = readAll(output);
    // The class is read from the file's own bytes. Comparing file sizes instead would depend on
    // the picture.
    QCOMPARE(deflateLevelClass(png), levelClass);
    const QImage stitched = loadArgb(output);
    // In the default row the argument list is empty; value(1) then gives an empty string where
    // at(1) would be out of range.
    if (levelArguments.value(1) == "0") {
        // Stored blocks: at least the raw scanlines, four bytes a pixel.
        QVERIFY(png.size() >= qsizetype(stitched.width()) * stitched.height() * 4);
    }
    // Every level holds the same picture.
    const QImage baseline = stitchedOnce("level-baseline.png", stitch + QStringList{"--png-level", "9"});
    // The picture is read back from a run at level 9, so the level changes the size of the file
    // and nothing else.
    QVERIFY(!baseline.isNull());
    QVERIFY(stitched == baseline);
}

void tst_TavoStitch::png_decodesToTheCanvas_data()
{
    QTest::addColumn<QStringList>("stitch");
    QTest::addColumn<QStringList>("levelArguments");

    const QString lifePair = dataDir + "/life-pair/";
    const QStringList life{lifePair + "A.png", lifePair + "B.png", "--homography-file", lifePair + "H_A_to_B.txt",
                           "-q"};
    QTest::newRow("small pair, default level") << smallPairArguments() << QStringList();
    QTest::newRow("life pair, default level") << life << QStringList();
    QTest::newRow("life pair, level 0") << life << QStringList{"--png-level", "0"};
    QTest::newRow("life pair, level 9, gradient, gain")
        << life + QStringList{"--blend", "gradient", "--gain"} << QStringList{"--png-level", "9"};
}

void tst_TavoStitch::png_decodesToTheCanvas()
{
    QFETCH(QStringList, stitch);
    QFETCH(QStringList, levelArguments);

    // The same run as TIFF, which Qt writes losslessly with its alpha, holds
    // the canvas the PNG must decode to.
    const QString png = path("canvas.png");
    const QString tiff = path("canvas.tif");
    // The level is passed to the PNG run alone, as it has no meaning for TIFF.
    Run run = runTool(stitch + levelArguments + QStringList{"-o", png});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    run = runTool(stitch + QStringList{"-o", tiff});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QImageReader reader(png);
    // The reader goes by the bytes, so the check that follows shows that the file really is a PNG.
    reader.setDecideFormatFromContent(true);
    QCOMPARE(reader.format(), QByteArray("png"));
    const QImage decoded = reader.read().convertToFormat(QImage::Format_ARGB32);
    const QImage canvas = loadArgb(tiff);
    QVERIFY(!canvas.isNull());
    // Without an alpha channel the comparison would leave out the pixels outside the photos.
    QVERIFY(canvas.hasAlphaChannel());
    QCOMPARE(decoded.size(), canvas.size());
    for (int y = 0; y < canvas.height(); ++y) {
        // All four bytes of each pixel are compared, alpha and the colour under transparent pixels
        // included. Going row by row lets the message say where the first difference lies.
        QVERIFY2(std::memcmp(decoded.constScanLine(y), canvas.constScanLine(y), std::size_t(canvas.width()) * 4) == 0,
                 qPrintable(QString("row %1 differs").arg(y)));
    }
}

namespace {

// The homographies of a report's images, by file.
QMap<QString, Matrix> reportHomographies(const QJsonObject &report)
{
    QMap<QString, Matrix> homographies;
    for (const QJsonValue &value : report.value("images").toArray()) {
        homographies.insert(value.toObject().value("file").toString(),
                            flatMatrix(value.toObject().value("homography").toArray()));
    }
    return homographies;
}

bool isOpaque(const QImage &image, const QRect &rect)
{
    // Stops at the first pixel that is not fully opaque. The rectangle has to lie within the
    // image, which callers see to before they ask.
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            if (qAlpha(image.pixel(x, y)) != 255) {
                return false;
            }
        }
    }
    return true;
}

// The largest area of a rectangle of opaque pixels, every rectangle tried.
qint64 largestOpaqueArea(const QImage &image)
{
    const int w = image.width();
    const int h = image.height();
    // Per column, the opaque run ending at each row.
    std::vector<int> run(std::size_t(w) * std::size_t(h), 0);
    // Each entry is the height of the opaque column that ends at that pixel: one more than the
    // entry above it, or 0 where the pixel is not opaque.
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const bool opaque = qAlpha(image.pixel(x, y)) == 255;
            run[std::size_t(y) * w + x] = opaque ? (y > 0 ? run[std::size_t(y - 1) * w + x] : 0) + 1 : 0;
        }
    }
    qint64 best = 0;
    // For each bottom row the rectangle is widened from left to right while its height is held to
    // the shortest column met. Columns of 2, 3 and 1 give 2, 4 and 3 from the first one and 3 and
    // 2 from the second, so the best is 4.
    for (int bottom = 0; bottom < h; ++bottom) {
        for (int left = 0; left < w; ++left) {
            int tallest = h;
            for (int right = left; right < w; ++right) {
                tallest = std::min(tallest, run[std::size_t(bottom) * w + right]);
                best = std::max(best, qint64(tallest) * (right - left + 1));
            }
        }
    }
    return best;
}

} // namespace

void tst_TavoStitch::crop_keepsThePartAsked_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("crop");
    QTest::addColumn<QString>("reference");

    // The small pair's perspective gives the warped source slanting edges, so the covered box and
    // the largest opaque rectangle are different parts.
    const QStringList pair{"%dir/source.png", "%dir/reference.png", "-H", matrixText(smallHomography, " ")};
    const QStringList pan{"%dir/pan1.png", "%dir/pan0.png", "%dir/pan2.png"};
    QTest::newRow("pair, by default") << pair << QString() << "%dir/reference.png";
    QTest::newRow("pair, covered") << pair << "covered" << "%dir/reference.png";
    QTest::newRow("pair, inner") << pair << "inner" << "%dir/reference.png";
    // The canvas starts at (-21, -11), the source's first pixel centres at
    // (-20.6, -10.3): the canvas's first row and column stay empty.
    const QStringList aside{"%dir/source.png", "%dir/reference.png", "-H", "1 0 -20.6 0 1 -10.3 0 0 1"};
    QTest::newRow("pair up and left, covered") << aside << "covered" << "%dir/reference.png";
    QTest::newRow("pair up and left, inner") << aside << "inner" << "%dir/reference.png";
    QTest::newRow("pair, gradient, inner") << pair + QStringList{"--blend", "gradient"} << "inner"
                                           << "%dir/reference.png";
    QTest::newRow("panorama, by default") << pan << QString() << "%dir/pan1.png";
    QTest::newRow("panorama, inner") << pan << "inner" << "%dir/pan1.png";
}

void tst_TavoStitch::crop_keepsThePartAsked()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, crop);
    QFETCH(QString, reference);
    for (QString &argument : arguments) {
        argument = expand(argument);
    }
    reference = expand(reference);
    // Spaces and commas of the row's name become hyphens, to make it part of a file name.
    const QString tag = QString(QTest::currentDataTag()).replace(QRegularExpression("[ ,]+"), "-");

    // The whole canvas, and the part asked for, of the same stitch.
    const QString canvasPath = path("crop-" + tag + "-canvas.png");
    const QString picturePath = path("crop-" + tag + ".png");
    // The whole canvas is the ground to compare with: each part that the crop can keep is a
    // rectangle of it.
    Run run =
        runTool(arguments + QStringList{"-q", "--crop", "none", "-o", canvasPath, "--report", canvasPath + ".json"});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    run = runTool(arguments + (crop.isEmpty() ? QStringList() : QStringList{"--crop", crop})
                  + QStringList{"-q", "-o", picturePath, "--report", picturePath + ".json"});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    const QImage canvas = loadArgb(canvasPath);
    const QImage picture = loadArgb(picturePath);
    const QJsonObject canvasReport = readJson(canvasPath + ".json");
    const QJsonObject pictureReport = readJson(picturePath + ".json");
    QCOMPARE(jsonSize(canvasReport.value("canvas")), canvas.size());
    QCOMPARE(jsonSize(pictureReport.value("canvas")), picture.size());

    // The reference's homography is a shift: the two shifts differ by the
    // part's corner on the canvas, and every photo moves by as much.
    const QMap<QString, Matrix> whole = reportHomographies(canvasReport);
    const QMap<QString, Matrix> part = reportHomographies(pictureReport);
    QCOMPARE(part.keys(), whole.keys());
    // A shift read from the matrices: if the reference lies at (21, 11) on the canvas and at (20,
    // 10) in the part, the part begins at (1, 1).
    const int left = int(std::lround(whole[reference].m[0][2] - part[reference].m[0][2]));
    const int top = int(std::lround(whole[reference].m[1][2] - part[reference].m[1][2]));
    const QRect kept(left, top, picture.width(), picture.height());
    for (const QString &file : whole.keys()) {
        // The corners of a 100 x 100 square stand in for each photo's own size, since the test is
        // whether the same shift was applied to the whole matrix.
        QVERIFY2(cornerDistance(part[file], shifted(whole[file], -left, -top), QSize(100, 100)) < 1e-9,
                 qPrintable(file));
    }
    QVERIFY(canvas.rect().contains(kept));
    QVERIFY(picture == canvas.copy(kept));

    // For covered, and for the default, which must be the same, the expected box is found by
    // looking at each pixel of the canvas.
    if (crop != "inner") {
        // The box of every pixel that is not wholly transparent.
        QRect covered;
        for (int y = 0; y < canvas.height(); ++y) {
            for (int x = 0; x < canvas.width(); ++x) {
                if (qAlpha(canvas.pixel(x, y)) != 0) {
                    covered |= QRect(x, y, 1, 1);
                }
            }
        }
        QCOMPARE(kept, covered);
        // The canvas has a row and column more than the photos need, so a crop that kept all of it
        // would have done nothing.
        QVERIFY(kept != canvas.rect());
        return;
    }
    // No pixel left empty, none that could be added on any side, and as
    // large as any rectangle of opaque pixels.
    QVERIFY(isOpaque(picture, picture.rect()));
    // Each side is moved out by one pixel in turn. The larger rectangle must either leave the
    // canvas or take in a pixel that is not opaque, or the part could have been larger.
    for (const QRect &grown : {kept.adjusted(-1, 0, 0, 0), kept.adjusted(0, -1, 0, 0), kept.adjusted(0, 0, 1, 0),
                               kept.adjusted(0, 0, 0, 1)}) {
        QVERIFY(!canvas.rect().contains(grown) || !isOpaque(canvas, grown));
    }
    // Trying all rectangles takes time that grows with the height and the square of the width, so
    // it is kept to the small canvases.
    if (canvas.width() * canvas.height() < 20000) {
        QCOMPARE(qint64(kept.width()) * kept.height(), largestOpaqueArea(canvas));
    }
}

void tst_TavoStitch::crop_leavesNoEmptyBorderInAJpeg_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("pair") << QStringList{"%dir/source.png", "%dir/reference.png", "-H",
                                         matrixText(smallHomography, " ")};
    QTest::newRow("panorama") << QStringList{"%dir/pan2.png", "%dir/pan0.png", "%dir/pan1.png", "%dir/pan3.png"};
}

void tst_TavoStitch::crop_leavesNoEmptyBorderInAJpeg()
{
    QFETCH(QStringList, arguments);
    for (QString &argument : arguments) {
        argument = expand(argument);
    }
    // The lines along the picture's four edges that are black, as JPEG
    // shows what is empty; the photos show none.
    const auto blackEdges = [](const QImage &picture) {
        int black = 0;
        // JPEG does not keep black exactly, so levels below 24 in the brightest channel count as
        // black.
        const auto dark = [&](int x, int y) { return qMax(qMax(qRed(picture.pixel(x, y)), qGreen(picture.pixel(x, y))),
                                                          qBlue(picture.pixel(x, y))) < 24; };
        // Two passes: rows first, at the top and the bottom, then columns, at the left and the
        // right. The result is a number from 0 to 4.
        for (const bool row : {true, false}) {
            for (const int at : {0, row ? picture.height() - 1 : picture.width() - 1}) {
                bool allDark = true;
                // An edge counts only if it is dark from end to end, so the search ends at the
                // first bright pixel.
                for (int k = 0; k < (row ? picture.width() : picture.height()) && allDark; ++k) {
                    allDark = row ? dark(k, at) : dark(at, k);
                }
                black += allDark ? 1 : 0;
            }
        }
        return black;
    };
    const QString tag = QTest::currentDataTag();
    const QString picture = path("border-" + tag + ".jpg");
    Run run = runTool(arguments + QStringList{"-q", "-o", picture});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QCOMPARE(blackEdges(QImage(picture)), 0);
    // The measure can fail: the whole canvas has black edges.
    const QString canvas = path("border-" + tag + "-canvas.jpg");
    run = runTool(arguments + QStringList{"-q", "--crop", "none", "-o", canvas});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QVERIFY(blackEdges(QImage(canvas)) > 0);
}

void tst_TavoStitch::background_fillsWhatIsEmpty_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QStringList>("backgroundArguments");
    QTest::addColumn<QColor>("background");

    QTest::newRow("bmp, black by default") << "bmp" << QStringList() << QColor(Qt::black);
    QTest::newRow("bmp, a colour name") << "bmp" << QStringList{"--background", "orange"} << QColor(255, 165, 0);
    QTest::newRow("bmp, #rrggbb") << "bmp" << QStringList{"--background", "#336699"} << QColor(0x33, 0x66, 0x99);
    QTest::newRow("png, a colour given") << "png" << QStringList{"--background", "white"} << QColor(Qt::white);
    // An invalid colour stands for no filling: the picture must then equal the canvas, transparent
    // pixels included.
    QTest::newRow("png, transparent by default") << "png" << QStringList() << QColor();
}

void tst_TavoStitch::background_fillsWhatIsEmpty()
{
    QFETCH(QString, suffix);
    QFETCH(QStringList, backgroundArguments);
    QFETCH(QColor, background);

    const QStringList stitch = smallPairArguments() + QStringList{"--crop", "none"};
    // The PNG without a background keeps its transparency and shows which pixels are empty; the
    // rows share this one run.
    const QImage canvas = stitchedOnce("background-canvas.png", stitch);
    QVERIFY(!canvas.isNull());
    const QString output = path("background." + suffix);
    const Run run = runTool(stitch + backgroundArguments + QStringList{"-o", output});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    const QImage picture = QImage(output).convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(picture.size(), canvas.size());
    if (!background.isValid()) {
        QVERIFY(picture == canvas);
        return;
    }
    // A filled picture has nothing transparent left, and the file must not claim an alpha channel.
    // This applies to the PNG row as well as to BMP.
    QVERIFY(!QImage(output).hasAlphaChannel());
    int empty = 0;
    for (int y = 0; y < canvas.height(); ++y) {
        for (int x = 0; x < canvas.width(); ++x) {
            const QRgb under = canvas.pixel(x, y);
            // The photos are opaque: a pixel is covered wholly or not at all.
            QVERIFY(qAlpha(under) == 0 || qAlpha(under) == 255);
            const QRgb expected =
                qAlpha(under) == 0 ? background.rgb() : qRgb(qRed(under), qGreen(under), qBlue(under));
            empty += qAlpha(under) == 0 ? 1 : 0;
            if (picture.pixel(x, y) != expected) {
                QFAIL(qPrintable(QStringLiteral("pixel (%1, %2) is %3, not %4")
                                     .arg(x)
                                     .arg(y)
                                     .arg(picture.pixel(x, y), 8, 16)
                                     .arg(expected, 8, 16)));
            }
        }
    }
    // The small pair leaves corners uncovered. With none, the comparison would not test the
    // background at all.
    QVERIFY(empty > 100);
}

namespace {

// A photo's pixels to those of its copy of size shrunk, pixel edges onto
// pixel edges: the edge coordinate x + 1/2 is stretched by each side's ratio.
Matrix shrinking(QSize size, QSize shrunk)
{
    // The ratios come from the rounded sides, not from the scale asked for: 50 rows at 0.37 become
    // 19, a ratio of 0.38. For a side halved from 100 to 50, pixel 0 goes to -0.25 and pixel 1 to
    // 0.25, evenly about the centre of the new pixel 0.
    const double sx = double(shrunk.width()) / size.width();
    const double sy = double(shrunk.height()) / size.height();
    // x' + 1/2 = sx (x + 1/2)
    return Matrix{{{sx, 0, sx / 2 - 0.5}, {0, sy, sy / 2 - 0.5}, {0, 0, 1}}};
}

// The box of the outlines of the report's photos shrunk by factor (their
// pixel-edge rectangles (0, 0) ... (w, h), as the blends place a photo) in
// OUTPUT's pixels, taken outward and one pixel larger each way: the whole
// canvas.
QSize outlinesCanvas(const QJsonObject &report, double factor)
{
    // The box starts empty, with reversed infinities, and grows with each corner of each photo.
    double left = HUGE_VAL, top = HUGE_VAL, right = -HUGE_VAL, bottom = -HUGE_VAL;
    for (const QJsonValue &value : report.value("images").toArray()) {
        const QSize original = jsonSize(value.toObject().value("size"));
        // Sides are rounded to whole pixels and kept at 1 or more: at 0.3 a 60 x 40 photo becomes
        // 18 x 12.
        const QSize size(std::max(1, int(std::lround(original.width() * factor))),
                         std::max(1, int(std::lround(original.height() * factor))));
        // The report's matrix starts from the original photo's pixels. Undoing the shrinking first
        // gives the matrix that starts from the shrunk copy, whose edges are the outline that was
        // blended.
        const Matrix h =
            product(flatMatrix(value.toObject().value("homography").toArray()), inverse(shrinking(original, size)));
        const double w = size.width();
        const double t = size.height();
        for (const QPointF corner : {QPointF(0, 0), QPointF(w, 0), QPointF(w, t), QPointF(0, t)}) {
            // Products taken another way: a corner on a whole pixel stays on it.
            const QPointF mapped = mapPoint(h, corner.x(), corner.y());
            // Rounding to a millionth removes the noise of the extra products: 90.0000000001 would
            // otherwise be taken outward to 91 and widen the canvas by one.
            const QPointF p(std::round(mapped.x() * 1e6) / 1e6, std::round(mapped.y() * 1e6) / 1e6);
            left = std::min(left, p.x());
            top = std::min(top, p.y());
            right = std::max(right, p.x());
            bottom = std::max(bottom, p.y());
        }
    }
    // One more than the distance between the outer whole pixels, as in expectedCanvas, though the
    // position of the canvas does not enter here.
    return QSize(int(std::ceil(right) - std::floor(left)) + 1, int(std::ceil(bottom) - std::floor(top)) + 1);
}

} // namespace

void tst_TavoStitch::scale_blendsAtThatScale_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("reference");
    QTest::addColumn<double>("factor");

    const QString lifePair = dataDir + "/life-pair/";
    QTest::newRow("life pair at 0.5") << QStringList{lifePair + "A.png", lifePair + "B.png", "--homography-file",
                                                     lifePair + "H_A_to_B.txt"}
                                      << lifePair + "B.png" << 0.5;
    QTest::newRow("small pair at 0.3, gradient")
        << QStringList{"%dir/source.png", "%dir/reference.png", "-H", matrixText(smallHomography, " "), "--blend",
                       "gradient"}
        << "%dir/reference.png" << 0.3;
    // The reference column names pan1.png, the middle view of the three, whose matrix is a plain
    // shift on the canvas.
    QTest::newRow("panorama at 0.5") << QStringList{"%dir/pan2.png", "%dir/pan0.png", "%dir/pan1.png"}
                                     << "%dir/pan1.png" << 0.5;
    QTest::newRow("panorama at 0.37, gradient")
        << QStringList{"%dir/pan2.png", "%dir/pan0.png", "%dir/pan1.png", "--blend", "gradient"} << "%dir/pan1.png"
        << 0.37;
}

void tst_TavoStitch::scale_blendsAtThatScale()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, reference);
    QFETCH(double, factor);
    for (QString &argument : arguments) {
        argument = expand(argument);
    }
    reference = expand(reference);
    const QString tag = QString(QTest::currentDataTag()).replace(QRegularExpression("[ ,.]+"), "-");
    const QString full = path("scale-" + tag + "-full.png");
    const QString small = path("scale-" + tag + ".png");
    arguments << "-q" << "--crop" << "none";
    Run run = runTool(arguments + QStringList{"-o", full, "--report", full + ".json"});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    run = runTool(arguments
                  + QStringList{"--scale", QString::number(factor), "-o", small, "--report", small + ".json"});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    const QJsonObject fullReport = readJson(full + ".json");
    const QJsonObject smallReport = readJson(small + ".json");
    QCOMPARE(smallReport.value("scale").toDouble(), factor);
    QCOMPARE(fullReport.value("scale").toDouble(), 1.0);
    QVERIFY(smallReport.value("timings_ms").toObject().value("scale").toDouble() > 0);

    // From the full picture to the small one: the reference shrunk, its
    // sides rounded; every photo goes the same way.
    const QMap<QString, Matrix> fullPlaced = reportHomographies(fullReport);
    const QMap<QString, Matrix> smallPlaced = reportHomographies(smallReport);
    QCOMPARE(smallPlaced.keys(), fullPlaced.keys());
    // Leads from the full picture back into the reference and on into the small picture. Being
    // worked out from one photo, it can then be tested on the others.
    const Matrix between = product(smallPlaced[reference], inverse(fullPlaced[reference]));
    const QSize referenceSize = QImageReader(reference).size();
    const QSize shrunk(int(std::lround(referenceSize.width() * factor)),
                       int(std::lround(referenceSize.height() * factor)));
    const Matrix expected = shrinking(referenceSize, shrunk);
    // The inverse carries a common factor, so entries are divided by m[2][2] before they are
    // compared with expected.
    const double w = between.m[2][2];
    QVERIFY(std::abs(between.m[0][0] / w - expected.m[0][0]) < 1e-12);
    QVERIFY(std::abs(between.m[1][1] / w - expected.m[1][1]) < 1e-12);
    QVERIFY(std::abs(between.m[0][1] / w) < 1e-12 && std::abs(between.m[1][0] / w) < 1e-12);
    QVERIFY(std::abs(between.m[2][0] / w) < 1e-15 && std::abs(between.m[2][1] / w) < 1e-15);
    // The other photos must follow the reference's change of scale to within a millionth of a
    // pixel, though their own sides were rounded separately.
    for (const QString &file : fullPlaced.keys()) {
        QVERIFY2(cornerDistance(smallPlaced[file], product(between, fullPlaced[file]), QSize(500, 500)) < 1e-6,
                 qPrintable(file));
    }

    // The canvas those homographies give, about factor times the full one.
    const QImage fullPicture = loadArgb(full);
    const QImage smallPicture = loadArgb(small);
    // The same function checks both pictures, at factor 1 and at the small factor, so an error of
    // its own at full size would show in the first line.
    QCOMPARE(fullPicture.size(), outlinesCanvas(fullReport, 1.0));
    QCOMPARE(smallPicture.size(), outlinesCanvas(smallReport, factor));
    QCOMPARE(jsonSize(smallReport.value("canvas")), smallPicture.size());
    QVERIFY(std::abs(smallPicture.width() - factor * fullPicture.width()) <= 2.0);
    QVERIFY(std::abs(smallPicture.height() - factor * fullPicture.height()) <= 2.0);

    // Only at one half does a small pixel stand for a whole block of full pixels; for other
    // factors the simple average below is not the right measure.
    if (factor != 0.5) {
        return;
    }
    // At half the scale a pixel shows about the average of the two by two
    // pixels of the full picture around the point it stands for (the photos
    // resampled at another scale differ by a few levels where they are
    // warped), and clearly not the average one pixel beside them.
    const Matrix back = inverse(between);
    double difference[2] = {0, 0};
    int compared = 0;
    for (int y = 0; y < smallPicture.height(); ++y) {
        for (int x = 0; x < smallPicture.width(); ++x) {
            // The centre of a small pixel falls midway between two full pixels: pixel 0 goes to 2
            // * (0 + 0.5) - 0.5 = 0.5, plus the shift between the canvases. Rounding down gives
            // the first of the two.
            const QPointF centre = mapPoint(back, x, y);
            const int u = int(std::floor(centre.x()));
            const int v = int(std::floor(centre.y()));
            // Three columns and two rows have to be opaque, because the second average below
            // starts one column further right and both must be taken over the same pixels.
            if (qAlpha(smallPicture.pixel(x, y)) != 255 || !isOpaque(fullPicture, QRect(u, v, 3, 2))) {
                continue;
            }
            // Index 0 is the block that the pixel stands for and index 1 the block one column
            // beside it. The second is the yardstick for the first.
            for (int beside = 0; beside < 2; ++beside) {
                const double average =
                    (grey(fullPicture.pixel(u + beside, v)) + grey(fullPicture.pixel(u + beside + 1, v))
                     + grey(fullPicture.pixel(u + beside, v + 1)) + grey(fullPicture.pixel(u + beside + 1, v + 1)))
                    / 4;
                difference[beside] += std::abs(grey(smallPicture.pixel(x, y)) - average);
            }
            ++compared;
        }
    }
    // At least a third of the picture has to take part, so that the averages do not rest on a few
    // pixels.
    QVERIFY(compared > smallPicture.width() * smallPicture.height() / 3);
    const QString figures =
        QStringLiteral("%1 against %2 beside").arg(difference[0] / compared).arg(difference[1] / compared);
    QVERIFY2(difference[0] / compared < 3.5, qPrintable(figures));
    // The absolute limit above could be met by a flat picture even if it were misplaced. Being at
    // most half as far off as the neighbouring block shows that the place is right.
    QVERIFY2(difference[0] < 0.5 * difference[1], qPrintable(figures));
}

void tst_TavoStitch::maxMegapixels_largestScaleThatFits_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<double>("megapixels");

    const QString lifePair = dataDir + "/life-pair/";
    const QStringList life{lifePair + "A.png", lifePair + "B.png", "--homography-file", lifePair + "H_A_to_B.txt"};
    QTest::newRow("pair") << life << 0.3;
    // At 0.2 the canvas is well below the bound already, so the bound must not raise or lower the
    // scale.
    QTest::newRow("pair, --scale lower") << life + QStringList{"--scale", "0.2"} << 0.3;
    QTest::newRow("panorama") << QStringList{"%dir/pan2.png", "%dir/pan0.png", "%dir/pan1.png"} << 0.1;
}

void tst_TavoStitch::maxMegapixels_largestScaleThatFits()
{
    QFETCH(QStringList, arguments);
    QFETCH(double, megapixels);
    for (QString &argument : arguments) {
        argument = expand(argument);
    }
    arguments << "-q" << "--crop" << "none";
    const QString tag = QString(QTest::currentDataTag()).replace(QRegularExpression("[ ,-]+"), "-");
    const QString bounded = path("bounded-" + tag + ".png");
    const Run run = runTool(arguments + QStringList{"--max-megapixels", QString::number(megapixels), "-o", bounded,
                                                    "--report", bounded + ".json"});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    const double factor = readJson(bounded + ".json").value("scale").toDouble();
    const QImage picture = loadArgb(bounded);
    // The bound is in millions of pixels: 0.3 allows 300000.
    QVERIFY(picture.width() * picture.height() <= megapixels * 1e6);
    const qsizetype given = arguments.indexOf("--scale");
    if (given >= 0) {
        // The bound holds already at --scale.
        QCOMPARE(factor, arguments.at(given + 1).toDouble());
        return;
    }
    // The largest scale: 0.1 % more makes a canvas beyond the bound, the
    // scale itself gives the same picture.
    QVERIFY(factor > 0 && factor < 1);
    // A scale that was lowered but is more than a thousandth below the largest possible would
    // still fit when raised by that much, and the check below would fail.
    const QString larger = path("bounded-" + tag + "-larger.png");
    Run again = runTool(arguments + QStringList{"--scale", QString::number(factor * 1.001, 'g', 17), "-o", larger});
    QVERIFY2(again.status == 0, qPrintable(again.err));
    const QImage largerPicture(larger);
    QVERIFY(largerPicture.width() * largerPicture.height() > megapixels * 1e6);
    const QString same = path("bounded-" + tag + "-same.png");
    // Seventeen digits hand the very same double back to the tool, so even the files have to be
    // equal.
    again = runTool(arguments + QStringList{"--scale", QString::number(factor, 'g', 17), "-o", same});
    QVERIFY2(again.status == 0, qPrintable(again.err));
    QCOMPARE(readAll(same), readAll(bounded));
}

void tst_TavoStitch::write_failureKeepsOutputAsItWas_data()
{
    QTest::addColumn<bool>("ownFileSystem");
    QTest::addColumn<QString>("lock");
    QTest::addColumn<QString>("reason");

    // lock runs after OUTPUT holds its old contents, in a shell; with
    // ownFileSystem the directory is a 200 KiB tmpfs of a user namespace.
    QTest::newRow("file size limit") << false << "ulimit -f 100" << "File too large";
    // The small file system holds the old file, and while the new one is being written the space
    // runs out, so the error comes in the middle of the output.
    QTest::newRow("full file system") << true << "" << "No space left on device";
    // The remount comes after the old contents are in place and stops the tool from creating
    // anything in the directory.
    QTest::newRow("read-only file system") << true << "mount -o remount,ro \"$D\"" << "Read-only file system";
    // The old file could still be opened, but no new name can be made beside it. The expected
    // message shows that the tool needs to create one there.
    QTest::newRow("read-only directory") << false << "chmod 555 \"$D\"" << "Permission denied";
}

void tst_TavoStitch::write_failureKeepsOutputAsItWas()
{
    QFETCH(bool, ownFileSystem);
    QFETCH(QString, lock);
    QFETCH(QString, reason);

    // Open to all: as root, the read-only directory binds only another user.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // QTemporaryDir makes a directory for its owner alone. These permissions let others enter and
    // read, as the run under another user needs.
    QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                  | QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup
                                                  | QFile::ExeGroup));
    QStringList wrapper{"sh", "-c"};
    if (ownFileSystem) {
        // Tries the mount once, in a namespace of its own that ends with the command. Where that
        // is not allowed the row is skipped, since the failure would say nothing about the tool.
        const Run probe = runProgram("unshare", {"-rm", "sh", "-c", "mount -t tmpfs tmpfs \"$0\"", dir.path()});
        if (probe.status != 0) {
            QSKIP("no user namespace here to mount a small file system in");
        }
        wrapper = QStringList{"-rm", "sh", "-c"};
    }
    // Root may write into a directory whatever its permission bits say, so under root the tool is
    // run as an unprivileged user. Otherwise the prefix is empty.
    const QString runAs = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    if (lock.startsWith("chmod") && !runAs.isEmpty()) {
        // The other user must reach the build and the photos: a checkout
        // under a private directory (mktemp -d, /root) keeps it out.
        const Run probe = runProgram("sh", {"-c", runAs + "\"$0\" --version >/dev/null && " + runAs
                                                      + "cat \"$1\" >/dev/null",
                                            toolPath, dataDir + "/life-pair/A.png"});
        if (probe.status != 0) {
            QSKIP("another user cannot reach this build's tool and photos");
        }
    }
    // $0 is the directory, $1 the tool and the rest its files. Status 99 means that the
    // preparation failed, before the tool ran. Afterwards the script prints the tool's status, the
    // names in the directory and the contents of the output, and it does so inside the namespace,
    // as the mounted directory cannot be seen from outside.
    const QString script =
        QString("D=\"$0\"; %1 printf 'old contents' > \"$D/out.png\" && %2 || exit 99; "
                "%3\"$1\" \"$2\" \"$3\" --homography-file \"$4\" -q -o \"$D/out.png\"; echo \"status $?\"; "
                "ls -A \"$D\"; cat \"$D/out.png\"")
            .arg(ownFileSystem ? "mount -t tmpfs -o size=200k tmpfs \"$D\" &&" : "", lock.isEmpty() ? "true" : lock,
                 lock.startsWith("chmod") ? runAs : "");
    // With its own file system the program is unshare and the whole wrapper is its arguments;
    // otherwise the program is sh, and the wrapper's first word is left out.
    const Run run = runProgram(ownFileSystem ? "unshare" : "sh",
                               wrapper.mid(ownFileSystem ? 0 : 1)
                                   + QStringList{script, dir.path(), toolPath, dataDir + "/life-pair/A.png",
                                                 dataDir + "/life-pair/B.png", dataDir + "/life-pair/H_A_to_B.txt"});
    QVERIFY2(run.status == 0, qPrintable(run.err + run.out));
    // Three lines check three things: the failure was reported, no temporary file stays beside the
    // output, and the old contents are intact.
    QCOMPARE(lines(run.out), (QStringList{"status 1", "out.png", "old contents"}));
    const QStringList errorLines = lines(run.err);
    QCOMPARE(errorLines.size(), 1);
    const QString expected = "tavostitch: OUTPUT '" + dir.path() + "/out.png': cannot be written: " + reason;
    QCOMPARE(errorLines[0], expected);
}

void tst_TavoStitch::gain_recoversLifePairExposureRatio()
{
    const QJsonObject parameters = lifePairParameters();
    // A was darkened to gain_A of B's exposure, so evening them out asks for
    // gain(B) / gain(A) = gain_A / gain_B.
    const double expectedRatio = parameters.value("gain_A").toDouble() / parameters.value("gain_B").toDouble();
    // Pins the parameters of the shipped pair, so a changed data set is noticed here and not as an
    // odd gain later.
    QCOMPARE(expectedRatio, 0.8);

    // The exact homography is given, so an error in the ratio comes from the measurement of the
    // gains and not from the registration.
    const Run run =
        runTool({dataDir + "/life-pair/A.png", dataDir + "/life-pair/B.png", "--homography-file",
                 dataDir + "/life-pair/H_A_to_B.txt", "--gain", "--blend", "gradient", "-o", path("life-gain.png")});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    const QRegularExpressionMatch gain =
        QRegularExpression("^gain: source ([0-9.]+) reference ([0-9.]+) after (\\d+) measurement\\(s\\) \\(\\d+ ms\\)$",
                           QRegularExpression::MultilineOption)
            .match(run.out);
    QVERIFY2(gain.hasMatch(), qPrintable(run.out));
    // Reference over source: the darker source needs the larger gain. If the source gets 1.25
    // times the reference's gain, the ratio is 0.8.
    const double ratio = gain.captured(2).toDouble() / gain.captured(1).toDouble();
    QVERIFY2(std::abs(ratio / expectedRatio - 1.0) < 0.02, qPrintable(QString::number(ratio)));
}

void tst_TavoStitch::gain_byDefaultEvensOutTheSample_data()
{
    QTest::addColumn<QStringList>("gainArguments");
    QTest::addColumn<bool>("evened");
    QTest::newRow("by default") << QStringList() << true;
    QTest::newRow("--gain, as old scripts give it") << QStringList{"--gain"} << true;
    QTest::newRow("--no-gain") << QStringList{"--no-gain"} << false;
}

void tst_TavoStitch::gain_byDefaultEvensOutTheSample()
{
    QFETCH(QStringList, gainArguments);
    QFETCH(bool, evened);
    const QString reportPath = path("sample-gain.json");
    const Run run = runTool(QStringList{"--sample", "-o", path("sample-gain.png"), "--report", reportPath}
                            + gainArguments);
    QVERIFY2(run.status == 0, qPrintable(run.err));
    const QRegularExpressionMatch printed =
        QRegularExpression("^gain: source ([0-9.]+) reference ([0-9.]+) ", QRegularExpression::MultilineOption)
            .match(run.out);
    // Gains are on without being asked for; only --no-gain may make the line disappear.
    QCOMPARE(printed.hasMatch(), evened);
    const QJsonArray images = readJson(reportPath).value("images").toArray();
    QCOMPARE(images.size(), 2);
    const double sourceGain = images.at(0).toObject().value("gain").toDouble();
    const double referenceGain = images.at(1).toObject().value("gain").toDouble();
    if (evened) {
        // The printed numbers have six decimals, hence the limit of half a millionth.
        QVERIFY(std::abs(sourceGain - printed.captured(1).toDouble()) <= 5e-7);
        QVERIFY(std::abs(referenceGain - printed.captured(2).toDouble()) <= 5e-7);
    } else {
        QCOMPARE(sourceGain, 1.0);
        QCOMPARE(referenceGain, 1.0);
    }

    // The photos with the gains the report lists (scaled, rounded, held to
    // 0 ... 255), the source warped by the exact homography: their mean
    // intensities over the overlap.
    const QImage a = loadArgb(dataDir + "/life-pair/A.png");
    const QImage b = loadArgb(dataDir + "/life-pair/B.png");
    const auto withGain = [](QImage image, double gain) {
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QRgb pixel = image.pixel(x, y);
                const auto scaled = [&](int value) { return int(std::clamp(std::lround(value * gain), 0L, 255L)); };
                image.setPixel(x, y, qRgb(scaled(qRed(pixel)), scaled(qGreen(pixel)), scaled(qBlue(pixel))));
            }
        }
        return image;
    };
    const QImage source = withGain(a, sourceGain);
    const QImage reference = withGain(b, referenceGain);
    // The exact map from the reference's pixels back to the source's, so that each pixel of the
    // reference is compared with the same point of the scene.
    const Matrix back = inverse(jsonMatrix(lifePairParameters().value("H_A_to_B").toArray()));
    double sourceSum = 0;
    double referenceSum = 0;
    for (int y = 0; y < reference.height(); ++y) {
        for (int x = 0; x < reference.width(); ++x) {
            const QPointF p = mapPoint(back, x, y);
            // Keeps the point within the source, with a neighbour to the right and below for the
            // interpolation.
            if (p.x() < 0 || p.y() < 0 || p.x() > source.width() - 2 || p.y() > source.height() - 2) {
                continue;
            }
            sourceSum += bilinearGrey(source, p.x(), p.y());
            referenceSum += grey(reference.pixel(x, y));
        }
    }
    // A ratio of sums is a ratio of means here, because both sums run over the same pixels.
    const double ratio = sourceSum / referenceSum;
    if (evened) {
        QVERIFY2(std::abs(ratio - 1) < 0.01, qPrintable(QString::number(ratio)));
    } else {
        // The source was darkened to 0.8 of the reference's exposure.
        QVERIFY2(std::abs(ratio - 0.8) < 0.01, qPrintable(QString::number(ratio)));
    }
}

void tst_TavoStitch::gain_evensOutUniformPair()
{
    // Grey 80 shifted by (40, 5) onto grey 160: the gains must bring both to
    // one level, and the photographs must show it where each stands alone.
    QVERIFY(uniformImage(60, 40, 80).save(path("grey80.png")));
    QVERIFY(uniformImage(80, 50, 160).save(path("grey160.png")));
    const QString output = path("grey-gain.png");
    // The gradient blend mixes only inside the overlap, so beyond it each photo shows its own
    // level times its gain.
    const Run run = runTool({path("grey80.png"), path("grey160.png"), "-H", "1 0 40 0 1 5 0 0 1", "--gain", "--blend",
                             "gradient", "-o", output});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    const QRegularExpressionMatch gain =
        QRegularExpression("^gain: source ([0-9.]+) reference ([0-9.]+) ", QRegularExpression::MultilineOption)
            .match(run.out);
    QVERIFY2(gain.hasMatch(), qPrintable(run.out));
    const double sourceGain = gain.captured(1).toDouble();
    const double referenceGain = gain.captured(2).toDouble();
    // The two corrected levels may differ by one grey level, which leaves room for the rounding of
    // the values that are measured.
    QVERIFY2(std::abs(80 * sourceGain - 160 * referenceGain) <= 1.0, qPrintable(run.out));

    const QImage stitched = loadArgb(output);
    // The photos cover 0 ... 99 by 0 ... 49.
    QCOMPARE(stitched.size(), QSize(100, 50));
    // Column 10 lies left of the source, which begins at 40, and column 95 right of the reference,
    // which ends at 79: each pixel shows one photo alone.
    const QRgb referenceOnly = stitched.pixel(10, 20);
    const QRgb sourceOnly = stitched.pixel(95, 30);
    QCOMPARE(qAlpha(referenceOnly), 255);
    QCOMPARE(qAlpha(sourceOnly), 255);
    // A stored level is a rounded one, so it may lie half a level from the exact product. The
    // small addition allows for the digits cut off in the printed gain.
    QVERIFY(std::abs(qRed(referenceOnly) - 160 * referenceGain) <= 0.5 + 1e-6);
    QVERIFY(std::abs(qRed(sourceOnly) - 80 * sourceGain) <= 0.5 + 1e-6);
    QVERIFY(std::abs(qRed(referenceOnly) - qRed(sourceOnly)) <= 1);
}

void tst_TavoStitch::gain_asRepeatedLibraryMeasurement_data()
{
    QTest::addColumn<QImage>("source");
    QTest::addColumn<QImage>("reference");
    QTest::addColumn<QString>("homography");

    QTest::newRow("dim pattern onto bright, holes in both")
        << dimmedPatternWithHoles(60, 40, 150, 0) << dimmedPatternWithHoles(80, 50, 255, 128).mirrored(true, false)
        << "1 0 25 0 1 6 0 0 1";
    QTest::newRow("rotated and tilted: soft warped edges")
        << dimmedPatternWithHoles(60, 40, 255, 254) << dimmedPatternWithHoles(80, 50, 120, 255)
        << "0.97 -0.17 22 0.16 0.98 -3 0.0004 0.0002 1";
    // Most of the source lies beyond the reference's right edge.
    QTest::newRow("long source reaching past the reference, tilted")
        << dimmedPatternWithHoles(160, 60, 200, 0) << dimmedPatternWithHoles(80, 50, 255, 255)
        << "0.98 -0.05 30 0.04 1.01 -4 0.0003 -0.0001 1";
    // Stripes of 250 and 10 onto grey 230: the gains lift the source's bright
    // stripes beyond 255 in the measurement, which does not cap them.
    QImage stripes = uniformImage(60, 40, 10);
    // Even columns are 250 and odd ones stay 10, so the mean is 130 against 230. The source's gain
    // has to rise, and from 1.02 on the bright stripes pass 255.
    for (int x = 0; x < stripes.width(); x += 2) {
        for (int y = 0; y < stripes.height(); ++y) {
            stripes.setPixel(x, y, qRgb(250, 250, 250));
        }
    }
    QTest::newRow("bright source values lifted beyond 255")
        << stripes << uniformImage(80, 50, 230) << "1 0 30 0 1 4 0 0 1";
}

void tst_TavoStitch::gain_asRepeatedLibraryMeasurement()
{
    QFETCH(QImage, source);
    QFETCH(QImage, reference);
    QFETCH(QString, homography);

    const QString sourcePath = path("gain-source.png");
    const QString referencePath = path("gain-reference.png");
    QVERIFY(source.save(sourcePath));
    QVERIFY(reference.save(referencePath));
    const Run run = runTool({sourcePath, referencePath, "-H", homography, "--gain", "-o", path("gain-out.png")});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    const QRegularExpressionMatch gain =
        QRegularExpression("^gain: source ([0-9.]+) reference ([0-9.]+) after (\\d+) measurement\\(s\\) ",
                           QRegularExpression::MultilineOption)
            .match(run.out);
    QVERIFY2(gain.hasMatch(), qPrintable(run.out));

    const QStringList numbers = homography.split(' ');
    // Qt takes the transpose, so the numbers are picked column by column: entries 0, 3 and 6 of
    // the row-by-row text come first.
    const QTransform transform(numbers[0].toDouble(), numbers[3].toDouble(), numbers[6].toDouble(),
                               numbers[1].toDouble(), numbers[4].toDouble(), numbers[7].toDouble(),
                               numbers[2].toDouble(), numbers[5].toDouble(), numbers[8].toDouble());
    const RepeatedGains expected = repeatedLibraryGains(loadArgb(sourcePath), loadArgb(referencePath), transform);
    // More than one round shows that the repetition matters for this pair. It also fails on the
    // zeros that stand for a computation that did not work.
    QVERIFY(expected.rounds > 1);
    const QString both = QString("tool: %1; repeated: %2 %3 after %4")
                             .arg(run.out.trimmed())
                             .arg(expected.source, 0, 'f', 6)
                             .arg(expected.reference, 0, 'f', 6)
                             .arg(expected.rounds);
    // The expected gains come from warping and measuring the pictures anew in each round. The tool
    // may take another way, but it has to arrive within a thousandth.
    QVERIFY2(std::abs(gain.captured(1).toDouble() - expected.source) < 1e-3, qPrintable(both));
    QVERIFY2(std::abs(gain.captured(2).toDouble() - expected.reference) < 1e-3, qPrintable(both));
    // The number of rounds must agree too: the tool has to stop by the same rule, at a change
    // below 1e-4 in both gains.
    QVERIFY2(gain.captured(3).toInt() == expected.rounds, qPrintable(both));
}

void tst_TavoStitch::gain_onlyPixelsOpaqueInBothCount()
{
    // Worked by hand: grey 100 wherever both are opaque, so the first
    // measurement asks for no change. The source's transparent black columns
    // and the reference's nearly opaque white ones fall inside the overlap and
    // would pull the means apart if they counted.
    QImage source = uniformImage(60, 40, 100);
    QImage reference = uniformImage(80, 50, 100);
    // Shifted by (10, 5) these columns become 10 ... 24 of the reference's frame, inside the
    // overlap of 10 ... 69.
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 15; ++x) {
            source.setPixel(x, y, qRgba(0, 0, 0, 0));
        }
    }
    // Alpha 254 is one short of opaque and looks like a solid white band. It must be left out like
    // a hole.
    for (int y = 0; y < 50; ++y) {
        for (int x = 40; x < 55; ++x) {
            reference.setPixel(x, y, qRgba(250, 250, 250, 254));
        }
    }
    QVERIFY(source.save(path("holes-source.png")));
    QVERIFY(reference.save(path("holes-reference.png")));
    const Run run = runTool({path("holes-source.png"), path("holes-reference.png"), "-H", "1 0 10 0 1 5 0 0 1",
                             "--gain", "-o", path("holes-out.png")});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    // Both gains come out as exactly 1 and the first measurement already settles, so the count is
    // 1. Had the black or white columns taken part, the means would differ.
    QVERIFY2(run.out.contains(QRegularExpression(
                 "^gain: source 1.000000 reference 1.000000 after 1 measurement\\(s\\) ",
                 QRegularExpression::MultilineOption)),
             qPrintable(run.out));
}

void tst_TavoStitch::graf_wallContinuousAcrossOverlap_data()
{
    QTest::addColumn<QString>("method");
    QTest::newRow("multiband") << "multiband";
    QTest::newRow("gradient") << "gradient";
}

void tst_TavoStitch::graf_wallContinuousAcrossOverlap()
{
    QFETCH(QString, method);
    const QString xml = dataDir + "/graf/H1to3p.xml";
    // The test reads the matrix from the same file as the tool does, with its own simple reader,
    // and uses it both for the canvas and for the comparison.
    const Matrix h = xmlMatrix(xml);
    const Matrix back = inverse(h);
    const QImage graf1 = loadArgb(dataDir + "/graf/graf1.png");
    const QImage graf3 = loadArgb(dataDir + "/graf/graf3.png");
    QVERIFY(!graf1.isNull() && !graf3.isNull());

    const QString output = path("graf-" + method + ".png");
    const Run run = runTool({dataDir + "/graf/graf1.png", dataDir + "/graf/graf3.png", "--homography-file", xml,
                             "--blend", method, "-o", output, "-q", "--crop", "none"});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    const QImage stitched = loadArgb(output);
    const Canvas canvas = expectedCanvas(h, graf1.size(), graf3.size());
    QCOMPARE(stitched.size(), canvas.size);

    // Over the overlap, the stitch must look like the reference wall and like
    // graf1 warped onto it (bilinearly, here): continuous, not doubled.
    double toReference = 0;
    // The three sums run over the same pixels: the stitch against each of the two photos, and the
    // two photos against each other as they are.
    double toWarped = 0;
    double unwarped = 0;
    int count = 0;
    for (int y = 0; y < graf3.height(); ++y) {
        for (int x = 0; x < graf3.width(); ++x) {
            const QPointF p = mapPoint(back, x, y);
            // The point must lie at least one pixel inside graf1, so the interpolation has its
            // neighbours and the edge of the photo does not count.
            if (p.x() < 1 || p.y() < 1 || p.x() > graf1.width() - 2 || p.y() > graf1.height() - 2) {
                continue;
            }
            const double stitchedGrey = grey(stitched.pixel(x - canvas.x0, y - canvas.y0));
            toReference += std::abs(stitchedGrey - grey(graf3.pixel(x, y)));
            toWarped += std::abs(stitchedGrey - bilinearGrey(graf1, p.x(), p.y()));
            // Compares the photos at equal coordinates, without the homography; this is how far
            // apart the figures would be if the warp were wrong.
            unwarped += std::abs(grey(graf1.pixel(x, y)) - grey(graf3.pixel(x, y)));
            ++count;
        }
    }
    QVERIFY(count > 100000);
    const QString figures = QStringLiteral("to reference %1, to warped graf1 %2, unwarped %3")
                                .arg(toReference / count)
                                .arg(toWarped / count)
                                .arg(unwarped / count);
    // The limits on both sides guard against a blend that simply copies one photo, if the other
    // differs from it, as well as against a doubled image.
    QVERIFY2(toReference / count < 20.0, qPrintable(figures));
    QVERIFY2(toWarped / count < 20.0, qPrintable(figures));
    // The measure can fail: the views without the warp are far apart.
    QVERIFY2(unwarped / count > 40.0, qPrintable(figures));
}

void tst_TavoStitch::gpuInfo_reportsHostDevice()
{
    const Run run = runTool({"--gpu-info"});
    QCOMPARE(run.status, 0);
    QCOMPARE(run.err, QString());
    QVERIFY2(run.out.startsWith(QStringLiteral("backend: host, %1 threads").arg(QThread::idealThreadCount())),
             qPrintable(run.out));
    QVERIFY2(run.out.contains("device 0"), qPrintable(run.out));
    // The host backend's one device has the host's physical memory.
    const QRegularExpressionMatch memory = QRegularExpression("(\\d+(?:\\.\\d+)?) (MiB|GiB)").match(run.out);
    QVERIFY2(memory.hasMatch(), qPrintable(run.out));
    // Brought to MiB, the unit of the computed figure, whichever unit the tool has chosen.
    const double printed = memory.captured(1).toDouble() * (memory.captured(2) == "GiB" ? 1024.0 : 1.0);
    const double physical = double(sysconf(_SC_PHYS_PAGES)) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
    // The value is printed with one decimal, so in GiB it may be off by 0.05; the limit of 0.051
    // GiB, in MiB, leaves a little for the comparison itself.
    QVERIFY2(std::abs(printed - physical) <= 0.051 * 1024.0, qPrintable(run.out));
}

void tst_TavoStitch::device_cudaForcedWithoutDeviceSaysSo()
{
    // With a real device the forced backend would work, and the refusal examined here would not
    // happen.
    if (testsupport::realCudaDevicePresent()) {
        QSKIP("this machine has a CUDA device");
    }
    const QString output = path("forced-cuda.png");
    // The sample needs no files of its own, so the missing device is the one thing that can go
    // wrong.
    const Run run = runTool({"--sample", "--device", "cuda", "-o", output});
    QCOMPARE(run.status, 1);
    // One line about the device, never a memory message.
    QCOMPARE(run.err.count(QLatin1Char('\n')), 1);
    // A library with the CUDA backend names what detection found; one
    // without it says that it lacks the backend.
    QVERIFY2(run.err.startsWith("tavostitch: no CUDA device is available: ")
                 || run.err.startsWith("tavostitch: TAVO_DEVICE=cuda, but this library was built without the CUDA "
                                       "backend"),
             qPrintable(run.err));
    QVERIFY2(!run.err.contains("memory"), qPrintable(run.err));
    QVERIFY(!QFile::exists(output));

    // A panorama stops as early, before any photo is read.
    const Run panorama = runTool({dataDir + "/life-pair/A.png", dataDir + "/life-pair/B.png",
                                  dataDir + "/river/river1.jpg", "--device", "cuda", "-o", output});
    QCOMPARE(panorama.status, 1);
    QCOMPARE(panorama.err, run.err);
    QVERIFY(!QFile::exists(output));

    // Asking about the device is answered on standard output, with the reason, yet the status
    // still says that the backend cannot be used.
    const Run info = runTool({"--gpu-info", "--device", "cuda"});
    QCOMPARE(info.status, 1);
    QVERIFY2(info.out.startsWith("backend: cuda, unavailable: "), qPrintable(info.out));

    // The same command with the other backend succeeds, which shows that the refusal came from the
    // choice of device. Until here the output did not exist.
    const Run host = runTool({"--sample", "--device", "host", "-o", output, "-q"});
    QCOMPARE(host.status, 0);
    QVERIFY(QFile::exists(output));
}

void tst_TavoStitch::helpAndVersion_fromQtParser()
{
    const Run help = runTool({"--help"});
    QCOMPARE(help.status, 0);
    // The program by its name, not by the path it was started by.
    QVERIFY2(help.out.startsWith("Usage: tavostitch [options] SOURCE REFERENCE [PHOTO ...]\n"),
             qPrintable(lines(help.out).value(0)));
    for (const char *expected :
         {"SOURCE", "REFERENCE", "-H, --homography", "--homography-file", "-o, --output", "--blend", "--center-weight",
          "--gain", "--no-gain", "--min-score <S>", "--min-matches <N>", "--scale <F>", "--max-megapixels <N>", "--crop <part>", "--background <colour>",
          "--gpu-info", "--sample", "--quiet", "--version", "--report", "--homography-out", "--threads", "--quality",
          "--png-level", "--device", "--model", "--projection", "--lens", "--no-straighten",
          "CC-BY-4.0", "Aitzol Berasategi"}) {
        QVERIFY2(help.out.contains(QLatin1String(expected)), expected);
    }
    // Qt's parser adds --help-all by itself; it has to give the tool's own text and not one that
    // starts with the path of the program.
    QCOMPARE(runTool({"--help-all"}).out, help.out);
    const Run version = runTool({"--version"});
    QCOMPARE(version.status, 0);
    // The number comes from the build's own macro, so the test needs no change when it is raised.
    QCOMPARE(version.out.trimmed(), QStringLiteral("tavostitch " TAVO_PROJECT_VERSION));
}

void tst_TavoStitch::example_buildsAndStitches()
{
    // The README shows the example's source as it stands.
    const QByteArray example = readAll(QStringLiteral(TAVO_SOURCE_DIR "/tools/example/example.cpp"));
    QVERIFY(!example.isEmpty());
    // The source must appear in the README character for character, line breaks included, so a
    // change to one has to be made in the other.
    QVERIFY(readAll(QStringLiteral(TAVO_SOURCE_DIR "/README.md")).contains(example));

    // It shifts the source 400 pixels to the right.
    QVERIFY(patternImage(500, 300).save(path("example-source.png")));
    // Mirrored as in initTestCase, so that the two pictures are not the same.
    QVERIFY(patternImage(500, 300).mirrored(true, false).save(path("example-reference.png")));
    const Run run = runProgram(QStringLiteral(TAVO_EXAMPLE_PATH),
                               {path("example-source.png"), path("example-reference.png"), path("example.png")});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    // 500 + 400 = 900 columns and 300 rows are covered, and the canvas adds one each way.
    QCOMPARE(QImageReader(path("example.png")).size(), QSize(901, 301));
}

void tst_TavoStitch::seams_savedMapReadBackGivesTheSamePicture_data()
{
    QTest::addColumn<QStringList>("photos");
    QTest::addColumn<QStringList>("more");
    QTest::addColumn<QStringList>("seam");
    const QStringList pairHomography{"-H", matrixText(smallHomography, " ")};
    const QStringList pair{"source.png", "reference.png"};
    // Out of order on purpose: the legend and the colours have to follow the map's own numbering,
    // whatever the command line says.
    const QStringList panorama{"pan2.png", "pan0.png", "pan3.png", "pan1.png"};
    QTest::newRow("pair, graph cut") << pair << pairHomography << QStringList();
    QTest::newRow("pair, distance labels") << pair << pairHomography << QStringList{"--seam", "distance"};
    QTest::newRow("pair, whole canvas") << pair << (pairHomography + QStringList{"--crop", "none"}) << QStringList();
    QTest::newRow("panorama") << panorama << QStringList() << QStringList();
    QTest::newRow("panorama, inner part") << panorama << QStringList{"--crop", "inner"} << QStringList();
    const QStringList turning{"narrow2.png", "narrow0.png", "narrow1.png"};
    QTest::newRow("turning camera") << turning << QStringList() << QStringList();
    QTest::newRow("turning camera, inner part") << turning << QStringList{"--crop", "inner"} << QStringList();
}

void tst_TavoStitch::seams_savedMapReadBackGivesTheSamePicture()
{
    QFETCH(QStringList, photos);
    QFETCH(QStringList, more);
    QFETCH(QStringList, seam);
    QStringList arguments;
    for (const QString &photo : std::as_const(photos)) {
        arguments << path(photo);
    }
    arguments << more;
    const QString map = path("seams-map.png");
    // The run is not quiet, because the legend is part of what it prints.
    const Run saved = runTool(arguments + seam + QStringList{"-o", path("seams-a.png"), "--save-seams", map});
    QVERIFY2(saved.status == 0, qPrintable(saved.err));
    // The legend: each photo's file and its colour, in the map's order.
    QString legend;
    for (const QString &line : lines(saved.out)) {
        if (line.startsWith("seams: ")) {
            legend = line;
        }
    }
    // A slash is not among the characters allowed, so the match starts after the last one and
    // yields the bare file name, followed by the six hex digits of the colour.
    const QRegularExpression entry("([\\w.-]+\\.png) (#[0-9a-f]{6})");
    QStringList named;
    QList<QRgb> colours;
    for (auto match = entry.globalMatch(legend); match.hasNext();) {
        const QRegularExpressionMatch m = match.next();
        named << m.captured(1);
        colours << QColor(m.captured(2)).rgb();
    }
    QCOMPARE(named.size(), photos.size());
    for (const QString &photo : std::as_const(photos)) {
        QVERIFY2(named.contains(photo), qPrintable(legend));
    }
    for (int k = 0; k < colours.size(); ++k) {
        // The order of the legend gives the number k of each photo, and the colour must be the
        // documented one for that number: this is what lets another program read the map.
        QCOMPARE(colours[k], documentedSeamColour(k));
    }
    // Every pixel black or a photo's colour, every photo's colour shown;
    // the map lies on the picture written: black exactly where no photo
    // shows.
    const QImage labels = loadArgb(map);
    const QImage picture = loadArgb(path("seams-a.png"));
    QCOMPARE(labels.size(), picture.size());
    // Counts the pixels of each colour, so that a photo listed in the legend but given no part of
    // the picture is found below.
    QMap<QRgb, int> seen;
    for (int y = 0; y < labels.height(); ++y) {
        for (int x = 0; x < labels.width(); ++x) {
            const QRgb colour = labels.pixel(x, y);
            QVERIFY2(colour == qRgb(0, 0, 0) || colours.contains(colour),
                     qPrintable(QStringLiteral("(%1, %2): %3").arg(x).arg(y).arg(colour, 8, 16)));
            QVERIFY2((colour == qRgb(0, 0, 0)) == (qAlpha(picture.pixel(x, y)) == 0),
                     qPrintable(QStringLiteral("(%1, %2): map %3, picture %4")
                                    .arg(x)
                                    .arg(y)
                                    .arg(colour, 8, 16)
                                    .arg(picture.pixel(x, y), 8, 16)));
            ++seen[colour];
        }
    }
    for (const QRgb colour : std::as_const(colours)) {
        // A photo without a single pixel in the map would mean that its part was lost, though its
        // name stands in the legend.
        QVERIFY(seen.value(colour) > 0);
    }
    // Read back, the map gives the picture again, byte for byte.
    const Run loaded = runTool(arguments + QStringList{"-o", path("seams-b.png"), "--load-seams", map, "-q"});
    QVERIFY2(loaded.status == 0, qPrintable(loaded.err));
    QCOMPARE(readAll(path("seams-b.png")), readAll(path("seams-a.png")));
}

void tst_TavoStitch::seams_straightPairIsTheMultiBandBlend()
{
    const QImage source = loadArgb(path("source.png"));
    const QImage reference = loadArgb(path("reference.png"));
    // Calls the library directly, with the matrix transposed for Qt, so the tool's result is
    // compared with the function and not with an earlier run of the tool.
    const QImage blended =
        TavoStitchingBlender::multiBandBlend(source, reference, toTransform(smallHomography), nullptr, 0.0f);
    QVERIFY(!blended.isNull());
    // The whole canvas, exposure as given: what the pair blend returns.
    const QStringList asBlended{"--crop", "none", "--no-gain"};
    const Run straight =
        runTool(smallPairArguments() + asBlended + QStringList{"--seam", "straight", "-o", path("straight.png")});
    QVERIFY2(straight.status == 0, qPrintable(straight.err));
    QCOMPARE(loadArgb(path("straight.png")), blended);
    // Along the seam found the canvas is the same.
    const Run cut = runTool(smallPairArguments() + asBlended + QStringList{"-o", path("graphcut.png")});
    QVERIFY2(cut.status == 0, qPrintable(cut.err));
    // Only the sizes can agree here: a seam that goes round the differences chooses other pixels
    // than a straight one.
    QCOMPARE(loadArgb(path("graphcut.png")).size(), blended.size());
}

void tst_TavoStitch::seams_pairCanvasBeyondThePanoramasBound()
{
    // SOURCE five times magnified around REFERENCE: a canvas of 5 x 100 + 1
    // by 5 x 40 + 1 pixels, 12.6 times the photos' area, beyond the 8 times
    // that a panorama allows. A pair has no such bound, along seams as at the
    // straight seam.
    const QImage life = TavoTest::sampleImage("photos/life_by_Aitzol_Berasategi.jpg");
    QVERIFY(life.copy(1000, 800, 100, 40).save(path("magnified-source.png")));
    QVERIFY(life.copy(1200, 880, 100, 40).save(path("magnified-reference.png")));
    // The source spans -250 ... 250 by -100 ... 100 in the reference's frame and so contains the
    // whole of the reference, 0 ... 100 by 0 ... 40.
    const QStringList pair{path("magnified-source.png"), path("magnified-reference.png"), "-H", "5 0 -250 0 5 -100 0 0 1",
                           "--crop", "none", "-q"};
    const Run straight = runTool(pair + QStringList{"--seam", "straight", "-o", path("magnified-straight.png")});
    QVERIFY2(straight.status == 0, qPrintable(straight.err));
    const Run cut = runTool(pair + QStringList{"-o", path("magnified-cut.png"), "--save-seams", path("magnified-map.png")});
    QVERIFY2(cut.status == 0, qPrintable(cut.err));
    // Both kinds of seam must accept the canvas and give it the same size, one pixel more than the
    // 500 x 200 of the magnified source.
    QCOMPARE(loadArgb(path("magnified-straight.png")).size(), QSize(501, 201));
    QCOMPARE(loadArgb(path("magnified-cut.png")).size(), QSize(501, 201));
    const QImage map = loadArgb(path("magnified-map.png"));
    QCOMPARE(map.size(), QSize(501, 201));
    // This pixel is (-200, -50) in the reference's frame, which only the source covers, so it must
    // have the colour of photo 0.
    QCOMPARE(map.pixel(50, 50), documentedSeamColour(0));
}

void tst_TavoStitch::seams_refusedWithOneLineAndNothingWritten_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("fragments");
    // A map of the small pair, then three that the pair cannot be joined
    // along.
    const QStringList pair{path("source.png"), path("reference.png"), "-H", matrixText(smallHomography, " ")};
    // The maps are made by the tool while the table is being built, so the altered ones below
    // differ from a good map in one point each.
    QVERIFY(runTool(pair + QStringList{"-o", path("refusal-base.png"), "--save-seams", path("pair-map.png"), "-q"})
                .status
            == 0);
    const QImage map = loadArgb(path("pair-map.png"));
    QVERIFY(!map.isNull());
    // The map of the whole canvas, wider than the picture that --crop
    // covered keeps.
    QVERIFY(runTool(pair + QStringList{"-o", path("refusal-canvas.png"), "--crop", "none", "--save-seams",
                                       path("canvas-map.png"), "-q"})
                .status
            == 0);
    // The size goes into the expected message. The check that follows makes sure that the two maps
    // do differ, or that row would load a map that fits.
    const QSize canvasMap = QImageReader(path("canvas-map.png")).size();
    QVERIFY(canvasMap.width() > map.width());
    // One column less and nothing else changed: the size alone has to be enough to refuse the map.
    QVERIFY(map.copy(0, 0, map.width() - 1, map.height()).save(path("narrow-map.png")));
    QImage stray = map;
    // A single pixel in a colour that belongs to no photo. The message must give its position and
    // the colour in the form #123456.
    stray.setPixel(17, 9, qRgb(0x12, 0x34, 0x56));
    QVERIFY(stray.save(path("stray-map.png")));
    QImage third = map;
    // The colour of photo 2 is a valid map colour, but a pair has only photos 0 and 1. The message
    // therefore names the photo and not an unknown colour.
    third.setPixel(40, 30, documentedSeamColour(2));
    QVERIFY(third.save(path("third-map.png")));
    const QString out = path("out/refused.png");
    const QString saved = path("out/refused-map.png");
    // Asks for a saved map as well, so a run refused for its options can be checked for both
    // files.
    const QStringList stitch = pair + QStringList{"-o", out, "--save-seams", saved};

    QTest::newRow("map one column narrower")
        << (pair + QStringList{"-o", out, "--load-seams", path("narrow-map.png")}) << 1
        << QStringList{"--load-seams", quotedPath(path("narrow-map.png")),
                       QStringLiteral("is %1 x %2, the picture %3 x %2").arg(map.width() - 1).arg(map.height()).arg(map.width())};
    QTest::newRow("the whole canvas's map for the part kept")
        << (pair + QStringList{"-o", out, "--load-seams", path("canvas-map.png")}) << 1
        << QStringList{"--load-seams", quotedPath(path("canvas-map.png")),
                       QStringLiteral("is %1 x %2, the picture %3 x %4")
                           .arg(canvasMap.width())
                           .arg(canvasMap.height())
                           .arg(map.width())
                           .arg(map.height())};
    QTest::newRow("a colour of no photo") << (pair + QStringList{"-o", out, "--load-seams", path("stray-map.png")}) << 1
                                          << QStringList{quotedPath(path("stray-map.png")), "pixel (17, 9)", "#123456"};
    QTest::newRow("a third photo's colour in a pair's map")
        << (pair + QStringList{"-o", out, "--load-seams", path("third-map.png")}) << 1
        << QStringList{quotedPath(path("third-map.png")), "names photo 2 at pixel (40, 30)"};
    QTest::newRow("no such map") << (pair + QStringList{"-o", out, "--load-seams", path("nomap.png")}) << 1
                                 << QStringList{quotedPath(path("nomap.png"))};
    QTest::newRow("unknown method") << (stitch + QStringList{"--seam", "voronoi"}) << 2
                                    << QStringList{"--seam 'voronoi'", "graphcut, distance or straight"};
    QTest::newRow("map in a lossy format")
        << (pair + QStringList{"-o", out, "--save-seams", path("out/map.jpg")}) << 2
        << QStringList{"--save-seams", "png, bmp, ppm or tiff"};
    QTest::newRow("seams with the gradient blend") << (stitch + QStringList{"--blend", "gradient"}) << 2
                                                   << QStringList{"--save-seams applies to --blend multiband"};
    QTest::newRow("graph cut with the gradient blend")
        << (pair + QStringList{"-o", out, "--blend", "gradient", "--seam", "graphcut"}) << 2
        << QStringList{"--seam graphcut applies to --blend multiband"};
    QTest::newRow("a map loaded and a seam asked for")
        << (pair + QStringList{"-o", out, "--load-seams", path("pair-map.png"), "--seam", "distance"}) << 2
        << QStringList{"--load-seams", "drop --seam"};
    // A straight seam is worked out from the overlap without giving pixels to photos, so there is
    // nothing to save.
    QTest::newRow("straight seams saved") << (stitch + QStringList{"--seam", "straight"}) << 2
                                          << QStringList{"--save-seams", "no label map"};
    // A map is written like any other output and must not replace a photo; the test compares the
    // source's bytes before and after.
    QTest::newRow("map saved over a photo") << (pair + QStringList{"-o", out, "--save-seams", path("source.png")}) << 2
                                            << QStringList{"--save-seams", "the same file as SOURCE"};
}

void tst_TavoStitch::seams_refusedWithOneLineAndNothingWritten()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QStringList, fragments);
    QFile::remove(path("out/refused.png"));
    QFile::remove(path("out/refused-map.png"));
    // Taken before the run, for the row that tries to save the map over the source photo.
    const QByteArray sourceBytes = readAll(path("source.png"));
    const Run run = runTool(arguments);
    QCOMPARE(run.status, status);
    const QStringList errorLines = lines(run.err);
    QCOMPARE(errorLines.size(), 1);
    QVERIFY2(errorLines[0].startsWith("tavostitch: "), qPrintable(errorLines[0]));
    for (const QString &fragment : fragments) {
        QVERIFY2(errorLines[0].contains(fragment), qPrintable(errorLines[0] + " lacks " + fragment));
    }
    // Neither the picture nor the map may exist, so the tool has to find the fault before it
    // writes the first of them.
    QVERIFY(!QFile::exists(path("out/refused.png")));
    QVERIFY(!QFile::exists(path("out/refused-map.png")));
    // The file of the row with the lossy format. It is not removed beforehand, as no other row
    // writes it.
    QVERIFY(!QFile::exists(path("out/map.jpg")));
    QCOMPARE(readAll(path("source.png")), sourceBytes);
}

QTEST_GUILESS_MAIN(tst_TavoStitch)
#include "tst_tavostitch.moc"
