// Reading the photographs and the homography file.
#ifndef LOADING_H
#define LOADING_H

#include "homographyfile.h"

#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>

struct Photos {
    QImage source;    // Format_ARGB32
    QImage reference; // Format_ARGB32
};

// Decodes SOURCE and REFERENCE, each with its orientation tag applied. On
// failure returns false and names the file and the reason in error.
bool loadPhotos(const QString &sourcePath, const QString &referencePath, Photos &photos, QString &error);

// Decodes every photo of paths, a few at a time, each with its orientation
// tag applied, into photos (Format_ARGB32, in the order of paths). On
// failure returns false and names the first file that failed and why.
bool loadPhotoList(const QStringList &paths, QList<QImage> &photos, QString &error);

// Reads and normalises the homography of a file. On failure returns false
// and names the file and the reason in error.
bool readHomographyFile(const QString &path, Homography &homography, QString &error);

#endif
