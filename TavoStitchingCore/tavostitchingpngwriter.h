#ifndef TAVOSTITCHINGPNGWRITER_H
#define TAVOSTITCHINGPNGWRITER_H

#include "tavostitchingcore_export.h"

#include <QString>

class QImage;
class QIODevice;

// Writes PNG files on every core: the rows are filtered and deflated in
// strips side by side and joined into one standard zlib stream. The file
// decodes to the pixels that Qt's PNG writer would store for the same image.
class TAVOSTITCHINGCORE_EXPORT TavoStitchingPngWriter
{
public:
    TavoStitchingPngWriter() = delete;

    // Writes image as PNG to device, which must be open for writing, with
    // zlib level 0 (stored) to 9 (smallest); 6 is the size Qt's writer gives
    // by default. Images with an alpha channel become 8-bit RGBA, opaque
    // ones 8-bit RGB, Format_Grayscale8 8-bit grey; Format_RGBA64 (and its
    // premultiplied form), Format_RGBX64 and Format_Grayscale16 keep 16 bits
    // per sample. Other formats are converted first, as Qt's writer does.
    // The bytes written do not depend on the number of threads.
    // Returns false, and a one-line reason in error when given, for a null
    // image, a level outside 0 to 9, a missing or unwritable device, a failed
    // write or exhausted memory; the device may then hold part of a file.
    static bool write(const QImage &image, QIODevice *device, int level = 6, QString *error = nullptr);

    // The same into the file fileName, which is replaced only when the whole
    // picture is written: on failure an existing file is left as it was.
    static bool write(const QImage &image, const QString &fileName, int level = 6, QString *error = nullptr);
};

#endif
