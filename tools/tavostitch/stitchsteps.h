// The steps between the decoded photographs and the stitched picture: where
// the source lands, the exposure gains, the blend.
#ifndef STITCHSTEPS_H
#define STITCHSTEPS_H

#include "exposure.h"
#include "homographyfile.h"
#include "loading.h"

#include "geometry/tavostitchingcanvas.h"

#include <QImage>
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

#endif
