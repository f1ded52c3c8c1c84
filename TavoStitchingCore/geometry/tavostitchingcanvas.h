// Geometry and painting shared by the warp and the two blend drivers: the
// outlines of both images in the reference frame, their overlap, and the
// canvas that holds their union.
#ifndef TAVOSTITCHINGCANVAS_H
#define TAVOSTITCHINGCANVAS_H

#include "tavostitchingblend.h"
#include "tavostitchingcore_export.h"

#include <QImage>
#include <QPoint>
#include <QPolygonF>
#include <QRectF>
#include <QSize>
#include <QTransform>

namespace TavoStitchingCanvas {

struct Layout {
    QPolygonF sourceOutline;    // the source's pixel-edge rectangle, mapped
    QPolygonF referenceOutline; // (0, 0), (w, 0), (w, h), (0, h)
    QPolygonF overlap;          // their intersection
    int x0 = 0;                 // canvas pixel (i, j) shows frame point (x0 + i, y0 + j)
    int y0 = 0;
    int width = 0;
    int height = 0;
    bool valid = false; // false when the outline is not finite or the canvas cannot exist
};

// Outlines, overlap and canvas placement of a blend of a source of size
// source, mapped by transform, with a reference of size reference. Exported
// for the command-line tool, which reports the canvas before it blends.
TAVOSTITCHINGCORE_EXPORT Layout layout(QSize source, QSize reference, const QTransform &transform);

// The pixel-edge rectangle (0, 0), (w, 0), (w, h), (0, h) of an image of
// this size, mapped by transform.
QPolygonF mappedOutline(QSize size, const QTransform &transform);

// The integer box that covers bounds, taken outward with one pixel more than
// the extent in each direction; false, and nothing written, when it does not
// fit the int coordinates of an image.
bool outwardBox(const QRectF &bounds, int &left, int &top, int &width, int &height);

// The pixels of a QImage as one tightly packed block of 32-bit words:
// 32-bit images as they are, others converted to Format_ARGB32. Null for a
// null image or when memory runs out.
QImage packedThirtyTwoBit(const QImage &image);

// The pixels of a blend input: Format_ARGB32 words, tightly packed. The
// blends mix and paint non-premultiplied words, so every other format,
// premultiplied ones included, is converted. Null as above.
QImage packedArgb32(const QImage &image);

// What both blends start from: the photographs as blend inputs (see
// packedArgb32) and their layout.
struct BlendInputs {
    QImage source;
    QImage reference;
    Layout layout;
};

// Fills inputs; false, for the blend to return a null QImage, when an image
// is null or cannot be converted, the layout is not valid or the images do
// not overlap.
bool prepareBlend(const QImage &source, const QImage &reference, const QTransform &transform, BlendInputs &inputs);

// A Format_ARGB32 image of size, every pixel transparent black, its pages
// cleared by the whole team at once as paintedCanvas's are. Null when memory
// runs out.
QImage transparentCanvas(QSize size);

// A packed copy of the part rect of image (32 bits a pixel, rect within
// it), its pages touched by the whole team at once as transparentCanvas's
// are: QImage::copy copied a full turn's picture of 37 MB out of its mosaic
// on one thread in 15 ms. Null when memory runs out.
QImage copiedPart(const QImage &image, const QRect &rect);

// A Format_ARGB32 canvas for layout, transparent black, with reference
// (Format_ARGB32, tightly packed: see packedArgb32) and then the device image
// warped painted over it, source-over, at frame positions (0, 0) and
// warpedTopLeft. The warped image is read back straight into the canvas.
// Null when the canvas cannot be allocated or the read-back fails.
QImage paintedCanvas(const Layout &layout, const QImage &reference, DeviceImage warped, QPoint warpedTopLeft);

// Draws the device image, placed at canvas pixel at, source-over onto
// canvas (Format_ARGB32) as paintedCanvas draws its warped image, reading it
// back straight into the composition. False when the canvas has another
// format, the record holds no image or the read-back fails.
bool drawOver(QImage &canvas, DeviceImage image, QPoint at);

} // namespace TavoStitchingCanvas

#endif
