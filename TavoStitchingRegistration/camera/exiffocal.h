// The figures of a JPEG file's EXIF that give its focal length in pixels,
// and its orientation. Reads untrusted bytes: every read is bounds-checked.
#ifndef EXIFFOCAL_H
#define EXIFFOCAL_H

#include <QByteArray>

namespace CameraModel {

// Each figure 0 when the file does not hold it (or holds it out of range).
struct ExifFocal {
    double focal35mm = 0;     // FocalLengthIn35mmFilm
    double focalMm = 0;       // FocalLength
    // PixelXDimension / FocalPlaneXResolution in FocalPlaneResolutionUnit:
    // the width of the sensor that the stored photo spans.
    double sensorWidthMm = 0;
    int orientation = 0;      // 1 ... 8
};

// From the APP1 Exif segment of a JPEG file's bytes: IFD0 (Orientation) and
// its Exif sub-IFD, in either byte order. A file that is not a JPEG, has no
// Exif segment, or is truncated or malformed where the figures are gives
// them 0; nothing is read outside file.
ExifFocal readExifFocal(const QByteArray &file);

} // namespace CameraModel

#endif
