// Reading the photographs and the homography file.
#ifndef LOADING_H
#define LOADING_H

#include "homographyfile.h"

#include <QImage>
#include <QString>

struct Photos {
    QImage source;    // Format_ARGB32
    QImage reference; // Format_ARGB32
};

// Decodes SOURCE and REFERENCE, each with its orientation tag applied. On
// failure returns false and names the file and the reason in error.
bool loadPhotos(const QString &sourcePath, const QString &referencePath, Photos &photos, QString &error);

// Reads and normalises the homography of a file. On failure returns false
// and names the file and the reason in error.
bool readHomographyFile(const QString &path, Homography &homography, QString &error);

#endif
