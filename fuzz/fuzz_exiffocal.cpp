// Fuzzes the EXIF focal reader with arbitrary bytes as a JPEG file. Besides
// not reading outside the bytes: every figure is finite and not negative,
// and the orientation one of 0 ... 8.
#include "fuzzsupport.h"

#include <camera/exiffocal.h>

#include <QByteArray>

#include <cmath>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray file(reinterpret_cast<const char *>(data), qsizetype(size));
    const CameraModel::ExifFocal exif = CameraModel::readExifFocal(file);
    for (const double figure : {exif.focal35mm, exif.focalMm, exif.sensorWidthMm}) {
        TAVO_FUZZ_CHECK(std::isfinite(figure) && figure >= 0, "a figure is finite and not negative");
    }
    TAVO_FUZZ_CHECK(exif.orientation >= 0 && exif.orientation <= 8, "an orientation of 0 to 8");
    return 0;
}
