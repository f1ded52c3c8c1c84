// The part of a stitched canvas that becomes the picture, and what shows
// where no photo lies in a format that stores no alpha.
#ifndef CROPPING_H
#define CROPPING_H

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QRect>

enum class Crop {
    Covered, // the box of the pixels some photo covers
    Inner,   // the largest rectangle covered everywhere
    None,    // the whole canvas
};

// The box of the pixels of picture (Format_ARGB32) that are not wholly
// transparent; empty when there is none.
QRect coveredBox(const QImage &picture);

// The largest axis-aligned rectangle of opaque pixels of picture
// (Format_ARGB32): of the largest area, the topmost, then the leftmost, then
// the widest, so that the answer is one whatever the thread count. Empty
// when no pixel is opaque. Rows are swept in bands side by side, each band
// starting from the column heights that the bands above leave.
QRect largestOpaqueRectangle(const QImage &picture);

// The part of picture that crop keeps, in its pixels; empty when no pixel
// qualifies.
QRect cropRect(const QImage &picture, Crop crop);

// The part rect of picture as an image of its own that shares the
// picture's pixels rather than copying them; the part keeps them alive.
// picture is best moved in, so that taking its pixels does not detach them.
QImage croppedPicture(QImage picture, const QRect &rect);

// True for the formats whose files keep an alpha channel (PNG, TIFF, WebP,
// the icon formats); JPEG, BMP and the others store colour only.
bool formatKeepsAlpha(const QByteArray &format);

// Lays picture (Format_ARGB32) over the opaque colour background, source
// over, in place: an empty pixel becomes background, a partly covered one
// its mix. The picture becomes Format_RGB32.
void flattenOnto(QImage &picture, QColor background);

#endif
