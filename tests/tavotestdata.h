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

} // namespace TavoTest

#endif
