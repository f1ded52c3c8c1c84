// A photo as the seam finder reads it: its Format_ARGB32 pixels and where
// they lie on the canvas. Internal, not installed.
#ifndef TAVOSTITCHINGPLACEDPHOTO_H
#define TAVOSTITCHINGPLACEDPHOTO_H

#include <QImage>
#include <QRect>
#include <QRgb>

namespace TavoStitchingSeams {

struct PlacedPhoto {
    QImage image; // Format_ARGB32
    QRect rect;   // its pixels on the canvas

    // The pixel at canvas position (x, y), which must lie in rect.
    QRgb at(int x, int y) const
    {
        return reinterpret_cast<const QRgb *>(image.constScanLine(y - rect.top()))[x - rect.left()];
    }
    // Whether the photo covers canvas position (x, y): opaque there.
    bool covers(int x, int y) const { return rect.contains(x, y) && qAlpha(at(x, y)) == 255; }
};

// The label map's value where no photo shows.
constexpr uchar noLabel = 255;

} // namespace TavoStitchingSeams

#endif
