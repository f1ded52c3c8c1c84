// The panorama's join along a label map: the photos placed on the mosaic,
// their label map found or checked, and each photo joined along its mask.
// Internal, not installed.
#ifndef TAVOSTITCHINGPANORAMASEAMS_H
#define TAVOSTITCHINGPANORAMASEAMS_H

#include "tavostitchingpanorama.h"

#include <QImage>
#include <QPoint>
#include <QSize>
#include <QString>

#include <vector>

namespace TavoStitchingPanoramaSeams {

// A photo placed on the mosaic: its pixels warped or projected
// (Format_ARGB32, packed), the mosaic pixel of their (0, 0), and the index
// of the photo (a full turn places a photo more than once).
struct Placement {
    QImage image;
    QPoint topLeft;
    int photo = 0;
};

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

// The label map of the placements on a mosaic of mosaicSize by method, its
// columns [view.left, view.left + width) naming photos; null, and reason
// set, when there are more placements than labels or memory runs out.
QImage findLabels(const std::vector<Placement> &placements, QSize mosaicSize, int left, int width,
                  TavoStitchingPanorama::Seam seam, QString &reason);

// Joins every placement into mosaic (Format_ARGB32, transparent where
// nothing is joined yet) along labels: the photos in an order of their
// content, each photo's placements in the order given, each placement's
// pixels released once it is joined. progress hears of each photo of
// photoCount. False when memory runs out.
bool joinAlongLabels(QImage &mosaic, std::vector<Placement> &placements, int photoCount, const LabelView &labels,
                     const TavoStitchingPanorama::Progress &progress);

} // namespace TavoStitchingPanoramaSeams

#endif
