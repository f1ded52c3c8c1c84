// Reading the photographs and the homography file.
#ifndef LOADING_H
#define LOADING_H

#include "homographyfile.h"

#include <QImage>
#include <QList>
#include <QSize>
#include <QString>
#include <QStringList>

struct Photos {
    QImage source;    // Format_ARGB32
    QImage reference; // Format_ARGB32
};

// A photo to load, and what its header says of it.
struct PhotoHeader {
    QString role; // names the file in messages: SOURCE, REFERENCE, photo
    QString path;
    QSize size;                                   // as viewers show it, the orientation tag applied
    QImage::Format format = QImage::Format_Invalid; // what the decoder gives; invalid when it cannot tell
    bool reoriented = false;                      // the orientation tag turns or mirrors the decoded picture

    // The bytes of the working image (Format_ARGB32).
    quint64 workingBytes() const;
    // The most that decoding takes beside the working image at one moment:
    // the decoder's own picture where it cannot become the working image in
    // place, the turned copy where the orientation tag turns it.
    quint64 decodingBytes() const;
};

// Fills in the headers of photos (role and path given), in order; on failure
// returns false and names the first file that is missing, not a readable
// regular file, or not an image that Qt can decode, and why.
bool readPhotoHeaders(QList<PhotoHeader> &photos, QString &error);

// The photos' pixels together: the canvas's size when the homography is
// not known yet.
quint64 totalArea(const QList<PhotoHeader> &photos);

// Refuses, before any photo is decoded, a run whose decoded photos (each
// decoded with the largest decoding beside them, one at a time) and canvas
// of canvasPixels the host cannot hold now (its available memory, below its
// memory group's limit). The reason gives what is needed and what is free.
bool checkRunMemory(const QList<PhotoHeader> &photos, quint64 canvasPixels, QString &error);

// Decodes every photo, a few at a time, each with its orientation tag
// applied, into images (Format_ARGB32, in the order of photos); a photo
// whose decoding takes memory beside its working image decodes alone. On
// failure returns false and names the first file that failed and why.
bool decodePhotos(const QList<PhotoHeader> &photos, QList<QImage> &images, QString &error);

// Reads and normalises the homography of a file. On failure returns false
// and names the file and the reason in error.
bool readHomographyFile(const QString &path, Homography &homography, QString &error);

#endif
