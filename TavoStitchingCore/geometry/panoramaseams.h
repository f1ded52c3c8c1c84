// The panorama's join along a label map: the photos placed on the mosaic,
// their label map found or checked, and each photo joined along its mask.
// Internal, not installed.
#ifndef TAVOSTITCHINGPANORAMASEAMS_H
#define TAVOSTITCHINGPANORAMASEAMS_H

#include "geometry/tavostitchingbandedblend.h"
#include "tavostitchingpanorama.h"

#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>

#include <functional>
#include <vector>

namespace TavoStitchingPanoramaSeams {

// A photo placed on the mosaic: its pixels warped or projected
// (Format_ARGB32, packed; null while they are not held), the mosaic pixels
// they cover, and the index of the photo (a full turn places a photo more
// than once, all its placements of one size).
struct Placement {
    QImage image;
    QRect rect;
    int photo = 0;
};

// A photo's pixels warped or projected again, as a placement holds them;
// null when memory runs out.
using PhotoPixels = std::function<QImage(int photo)>;

// The label map as the mosaic sees it: mosaic column x shows the labels'
// column x - left, on a full turn taken modulo their width (the mosaic is
// then wider than the picture on both sides).
struct LabelView {
    QImage labels; // Format_Grayscale8, the mosaic's height
    int left = 0;
    bool wraps = false;
};

// Why labels cannot be joined along for photoCount photos on a picture of
// size: a line naming what is wrong; empty when they can.
QString labelMapDefect(const QImage &labels, QSize size, int photoCount);

// Why options.labels cannot be joined along for photoCount photos on a
// picture of size (of their own size when they are for a part of it, which
// labelsToJoinAlong checks), as labelMapDefect says; empty when they can.
QString givenLabelsDefect(const TavoStitchingPanorama::Options &options, QSize size, int photoCount);

// The label map of the placements (their pixels held) on a mosaic of
// mosaicSize by method, its columns [left, left + width) naming photos;
// null, and reason set, when there are more placements than labels or
// memory runs out.
QImage findLabels(const std::vector<Placement> &placements, QSize mosaicSize, int left, int width,
                  TavoStitchingPanorama::Seam seam, QString &reason);

// The label map to join the placements along, over the mosaic's columns
// [left, left + width): options.labels when given for the whole picture;
// given for a part of it, those labels in the part that options.labelsPart
// tells from the placements' coverage and, where a photo shows beyond it,
// the ones that findLabels finds; else the one of options.seam. The
// placements' pixels are taken from pixels for all of them at once (a
// photo's placements share its pixels) and, unless keepPixels, released once
// the labels are made; kept, the joins take them from the placements. Null,
// and reason set, when memory runs out, findLabels refuses or the part is
// not of the labels' size within the picture.
QImage labelsToJoinAlong(std::vector<Placement> &placements, QSize mosaicSize, int left, int width,
                         const TavoStitchingPanorama::Options &options, const PhotoPixels &pixels, bool keepPixels,
                         QString &reason);

// Joins every placement into mosaic (Format_ARGB32, transparent where
// nothing is joined yet) along labels: the photos in an order of their
// content, each photo's placements in the order given. A photo's pixels are
// those its placements hold or, when they hold none, pixels's, taken when
// the photo is joined and released once it is: beside the mosaic and the
// labels only one photo is held. progress hears of each photo of
// photoCount. Each join blends bandRows rows at a time (see joinAlongMask).
// False when memory runs out.
bool joinAlongLabels(QImage &mosaic, std::vector<Placement> &placements, int photoCount, const LabelView &labels,
                     const PhotoPixels &pixels, const TavoStitchingPanorama::Progress &progress,
                     int bandRows = TavoStitchingBandedBlend::maskedBandRows);

} // namespace TavoStitchingPanoramaSeams

#endif
