// Writing files: each goes to a temporary file beside its path that replaces
// the path only when complete, so that a failed run leaves it as it was.
#ifndef WRITING_H
#define WRITING_H

#include <QByteArray>
#include <QImage>
#include <QSaveFile>
#include <QSize>
#include <QString>

// How the picture is encoded: OUTPUT's format and its settings.
struct Encoding {
    QByteArray format; // lower case, as Qt names it
    int quality = -1;  // JPEG and WebP, 0 ... 100; -1 for the default (JPEG 95, WebP Qt's)
    int pngLevel = 6;  // zlib's level for PNG, 0 ... 9
};

// Opens the temporary file of file; done before the work, so that a bad
// directory fails at once. role names the file in messages (OUTPUT,
// --report). An existing path that is not a regular file is refused. On
// failure returns false with the reason in error.
bool openForWriting(QSaveFile &file, const QString &role, QString &error);

// Refuses a picture of size wider or taller than the format stores (JPEG
// 65500 pixels a side, WebP 16383), naming OUTPUT and both sizes in error:
// before the blend where the whole canvas is the picture, else once the
// part kept is known.
bool checkFormatHolds(const QString &outputPath, const Encoding &encoding, QSize picture, QString &error);

// Encodes picture and replaces OUTPUT with it. On failure the temporary
// file is removed and error names OUTPUT and the reason.
bool writePicture(QSaveFile &output, const QImage &picture, const Encoding &encoding, QString &error);

// Writes bytes to file and replaces the path with it; failure as above.
bool writeBytes(QSaveFile &file, const QString &role, const QByteArray &bytes, QString &error);

#endif
