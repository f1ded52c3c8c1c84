// The steps between the decoded photographs and the stitched picture: where
// the source lands, the exposure gains, the blend.
#ifndef STITCHSTEPS_H
#define STITCHSTEPS_H

#include "exposure.h"
#include "homographyfile.h"
#include "loading.h"
#include "options.h"

#include "geometry/tavostitchingcanvas.h"

#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>

// The layout of the stitch of photos of these sizes, from the library's own
// geometry. Fails, naming the files, when the homography sends part of
// SOURCE to infinity, when the photographs do not overlap or when no canvas
// can hold them.
bool placePhotos(QSize source, QSize reference, const Homography &homography, const QString &sourcePath,
                 const QString &referencePath, TavoStitchingCanvas::Layout &layout, QString &error);

// Measures the exposure gains over the overlap and applies them to photos.
bool evenExposure(Photos &photos, const Homography &homography, ExposureGains &gains, QString &error);

// The stitched picture of the library's multi-band or gradient blend.
bool blendPhotos(const Photos &photos, const Homography &homography, bool gradient, double centerWeight,
                 const TavoStitchingCanvas::Layout &layout, QImage &stitched, QString &error);

// What stands in for the canvas before the photos are placed: their area,
// pixels of the full-size photos, at --scale, and at most --max-megapixels.
quint64 scaledCanvasBound(quint64 area, const Options &options);

// The picture written of a stitched canvas: the part that options.crop
// keeps (its place on the canvas in kept), laid over the background where
// OUTPUT's format keeps no alpha or a background is given. Fails when no
// pixel qualifies for the crop or OUTPUT's format cannot hold the part.
bool framePicture(QImage &picture, const Options &options, QRect &kept, QString &error);

// "1520 x 864" for the whole canvas, else "1520 x 864 canvas, covered part
// 1518 x 862": for the blend's step line.
QString framedSizeText(QSize canvas, QSize kept, Crop crop);

#endif
