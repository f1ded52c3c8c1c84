// JPEG on every core: horizontal strips of the picture encoded side by side
// by Qt, joined into one baseline file with a restart marker between strips.
#ifndef JPEGSTRIPS_H
#define JPEGSTRIPS_H

#include <QByteArray>
#include <QImage>

// Encodes picture at quality (0 ... 100) as about strips strips, each a whole
// number of MCU rows, and splices them into one JPEG whose pixels decode as
// those of Qt's encode of the whole picture. Returns an empty array where
// that cannot be promised: fewer than two strips, a strip that Qt fails to
// write, or one whose coding is not baseline, has restart markers of its
// own or tables unlike the first strip's; the caller then encodes whole.
QByteArray encodeJpegInStrips(const QImage &picture, int quality, int strips);

#endif
