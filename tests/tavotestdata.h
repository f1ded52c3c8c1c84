// The shipped photographs and homographies, for tests of any component;
// needs nothing of the library.
#ifndef TAVOTESTDATA_H
#define TAVOTESTDATA_H

#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QString>
#include <QTest>
#include <QTransform>

#include <cmath>

namespace TavoTest {

// A homography file of the sample data: nine numbers, row by row, mapping
// source pixels to reference pixels as column vectors, '#' comments.
// As a QTransform that is the transpose. Identity when the file is unreadable.
inline QTransform sampleHomography(const QString &relativePath)
{
    QFile file(QStringLiteral(TAVO_SAMPLE_DATA_DIR "/") + relativePath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return QTransform();
    }
    QList<double> h;
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        const QString content = line.section(QLatin1Char('#'), 0, 0);
        for (const QString &word : content.split(QRegularExpression(QStringLiteral("[\\s,]+")), Qt::SkipEmptyParts)) {
            h.append(word.toDouble());
        }
    }
    if (h.size() != 9) {
        return QTransform();
    }
    return QTransform(h[0], h[3], h[6], h[1], h[4], h[7], h[2], h[5], h[8]);
}

inline QImage sampleImage(const QString &relativePath)
{
    return QImage(QStringLiteral(TAVO_SAMPLE_DATA_DIR "/") + relativePath).convertToFormat(QImage::Format_ARGB32);
}

// A view of photo through any map: view pixel (x, y) shows photo point
// viewToPhoto(QPointF(x, y)), sampled bilinearly, pixel centres at whole
// numbers; opaque, Format_ARGB32. Points outside the photo take its nearest
// edge pixel, so keep the view inside the photo.
template<typename ViewToPhoto>
QImage viewThrough(const QImage &photo, const ViewToPhoto &viewToPhoto, QSize size)
{
    const QImage source = photo.convertToFormat(QImage::Format_ARGB32);
    QImage view(size, QImage::Format_ARGB32);
    if (source.isNull() || view.isNull()) {
        return QImage();
    }
    const auto at = [&](int x, int y) {
        return source.pixel(qBound(0, x, source.width() - 1), qBound(0, y, source.height() - 1));
    };
    for (int y = 0; y < size.height(); ++y) {
        QRgb *line = reinterpret_cast<QRgb *>(view.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            const QPointF p = viewToPhoto(QPointF(x, y));
            const int x0 = int(std::floor(p.x()));
            const int y0 = int(std::floor(p.y()));
            const double fx = p.x() - x0;
            const double fy = p.y() - y0;
            const QRgb c[4] = {at(x0, y0), at(x0 + 1, y0), at(x0, y0 + 1), at(x0 + 1, y0 + 1)};
            const auto mix = [&](int (*channel)(QRgb)) {
                const double top = channel(c[0]) * (1 - fx) + channel(c[1]) * fx;
                const double bottom = channel(c[2]) * (1 - fx) + channel(c[3]) * fx;
                return qBound(0, int(std::lround(top * (1 - fy) + bottom * fy)), 255);
            };
            line[x] = qRgb(mix(qRed), mix(qGreen), mix(qBlue));
        }
    }
    return view;
}

// A view of photo through the homography viewToPhoto.
inline QImage viewOf(const QImage &photo, const QTransform &viewToPhoto, QSize size)
{
    return viewThrough(photo, [&](QPointF p) { return viewToPhoto.map(p); }, size);
}

// A turn by degrees and a scale about view point (cx, cy), then a shift to
// photo point (x, y): a view's pixels to the photo's.
inline QTransform viewPlacement(double x, double y, double degrees = 0, double scale = 1, double cx = 240,
                                double cy = 180)
{
    QTransform t;
    t.translate(x + cx, y + cy);
    t.rotate(degrees);
    t.scale(scale, scale);
    t.translate(-cx, -cy);
    return t;
}

// Views of one shipped photograph for panorama tests: view k shows photo
// point toPhoto[k](x, y) at its pixel (x, y), its colours times exposure[k].
struct ViewSet {
    QString photo; // under the sample data directory
    QSize size;
    QList<QTransform> toPhoto;
    QList<double> exposure;

    // View i's pixels to view j's.
    QTransform between(int i, int j) const { return toPhoto[i] * toPhoto[j].inverted(); }
};

// A pan of four views of "life", each a little turned and scaled, a third
// of a view apart.
inline ViewSet panViews()
{
    return {QStringLiteral("photos/life_by_Aitzol_Berasategi.jpg"), QSize(480, 360),
            {viewPlacement(300, 800), viewPlacement(620, 790, 2, 1.03), viewPlacement(940, 815, -1.5, 0.98),
             viewPlacement(1260, 800, 1, 1.02)},
            {1, 1, 1, 1}};
}

// Two rows of two views of "life".
inline ViewSet gridViews()
{
    QTransform perspective(1, 0, 2e-5, 0, 1, -1e-5, 0, 0, 1);
    return {QStringLiteral("photos/life_by_Aitzol_Berasategi.jpg"), QSize(480, 360),
            {viewPlacement(1400, 500), viewPlacement(1730, 510, 1.5), perspective * viewPlacement(1410, 750, -1),
             viewPlacement(1720, 760, 0.5, 1.04)},
            {1, 1, 1, 1}};
}

// Three rows of three views of "life", 400 x 300, each a little turned
// and scaled, 250 px apart across and 190 down; view 4 is the centre.
inline ViewSet nineGridViews()
{
    const double degrees[9] = {0.5, -1, 1.5, -0.5, 0, 1, 2, -1.5, 0.3};
    const double scales[9] = {1, 1.02, 0.98, 1.03, 1, 0.99, 1.01, 1, 0.97};
    QList<QTransform> toPhoto;
    for (int k = 0; k < 9; ++k) {
        toPhoto.append(viewPlacement(700 + 250 * (k % 3), 500 + 190 * (k / 3), degrees[k], scales[k], 200, 150));
    }
    return {QStringLiteral("photos/life_by_Aitzol_Berasategi.jpg"), QSize(400, 300), toPhoto, QList<double>(9, 1)};
}

// Three views of "seeding" in a row, the middle one a stop and a half darker.
inline ViewSet exposureStepViews()
{
    return {QStringLiteral("photos/seeding_by_Clements_Engelhardt.jpg"), QSize(480, 360),
            {viewPlacement(1180, 1200), viewPlacement(1490, 1190, 1.5), viewPlacement(1800, 1210, -1, 1.02)},
            {1, 0.7, 1}};
}

// A view of "seeding" that shares nothing with the views of "life".
inline QImage intruderView()
{
    return viewOf(sampleImage(QStringLiteral("photos/seeding_by_Clements_Engelhardt.jpg")),
                  viewPlacement(3500, 600), QSize(480, 360));
}

// View k of set with its content pushed about by waves across and down, a
// fortieth of the view's width high and half of it long: it shares most of
// its features with view k, yet no homography maps one onto the other.
inline QImage wavyView(const ViewSet &set, int k)
{
    const QTransform &toPhoto = set.toPhoto[k];
    const double width = set.size.width();
    const auto wave = [&](double t) { return width / 40 * std::sin(4 * M_PI * t / width); };
    return viewThrough(sampleImage(set.photo),
                       [&](QPointF p) { return toPhoto.map(p + QPointF(wave(p.y()), wave(p.x()))); }, set.size);
}

// The views of set, exposures applied.
inline QList<QImage> renderViews(const ViewSet &set)
{
    const QImage photo = sampleImage(set.photo);
    QList<QImage> views;
    for (qsizetype k = 0; k < set.toPhoto.size(); ++k) {
        QImage view = viewOf(photo, set.toPhoto[k], set.size);
        if (set.exposure[k] != 1) {
            for (int y = 0; y < view.height(); ++y) {
                QRgb *line = reinterpret_cast<QRgb *>(view.scanLine(y));
                for (int x = 0; x < view.width(); ++x) {
                    const auto scaled = [&](int c) { return qBound(0, int(std::lround(c * set.exposure[k])), 255); };
                    line[x] = qRgb(scaled(qRed(line[x])), scaled(qGreen(line[x])), scaled(qBlue(line[x])));
                }
            }
        }
        views.append(view);
    }
    return views;
}

} // namespace TavoTest

#endif
