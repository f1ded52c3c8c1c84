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

// A view of photo: view pixel (x, y) shows photo point viewToPhoto(x, y),
// sampled bilinearly, pixel centres at whole numbers; opaque, Format_ARGB32.
// Points outside the photo take its nearest edge pixel, so keep the view
// inside the photo.
inline QImage viewOf(const QImage &photo, const QTransform &viewToPhoto, QSize size)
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
            const QPointF p = viewToPhoto.map(QPointF(x, y));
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

} // namespace TavoTest

#endif
