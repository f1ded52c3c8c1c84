// Writing the stitched picture: to a temporary file beside OUTPUT that
// replaces it only when complete, so that a failed run leaves OUTPUT as it was.
#ifndef WRITING_H
#define WRITING_H

#include <QByteArray>
#include <QImage>
#include <QSaveFile>
#include <QString>

// Opens the temporary file; done before the work, so that a bad directory
// fails at once. On failure returns false with the reason in error.
bool openOutput(QSaveFile &output, QString &error);

// Encodes picture in format and replaces OUTPUT with it. On failure the
// temporary file is removed and error names OUTPUT and the reason.
bool writePicture(QSaveFile &output, const QImage &picture, const QByteArray &format, QString &error);

#endif
