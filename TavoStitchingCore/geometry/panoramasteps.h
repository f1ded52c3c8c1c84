// The steps that the panorama of homographies and the panorama of cameras
// share: joining one photo with what the canvas holds, and the joint gains
// of photos from where their pixels land in each other. Internal, not
// installed.
#ifndef TAVOSTITCHINGPANORAMASTEPS_H
#define TAVOSTITCHINGPANORAMASTEPS_H

#include "tavostitchingpanorama.h"

#include <QImage>
#include <QList>
#include <QPointF>
#include <QTransform>

#include <functional>

namespace TavoStitchingPanoramaSteps {

// Joins photo, mapped onto mosaic (Format_ARGB32) by toMosaic, by blend with
// what the mosaic holds under it, as assemble joins each photo, and paints it
// over the mosaic. False when the photo's corners reach the horizon or memory
// runs out.
bool joinPhoto(QImage &mosaic, const QImage &photo, const QTransform &toMosaic, TavoStitchingPanorama::Blend blend,
               float centerWeight);

// Where a pixel of one photo lands in another, pixel centres at whole
// numbers; a point outside the other photo (NaN included) where it lands
// nowhere.
using PairMap = std::function<QPointF(QPointF)>;
// The map from photo i into photo j, for i < j; called from several threads
// at once.
using PairMaps = std::function<PairMap(int i, int j)>;

// The gains of exposureGains, with the overlaps sampled through pairMaps.
// All 1 when a photo cannot be converted to Format_ARGB32.
QList<double> jointGains(const QList<QImage> &photos, const PairMaps &pairMaps);

// The gains of exposureChannelGains, sampled as jointGains samples.
QList<TavoStitchingPanorama::ChannelGains> jointChannelGains(const QList<QImage> &photos, const PairMaps &pairMaps);

// Both, from one sampling of the overlaps.
TavoStitchingPanorama::Gains jointBothGains(const QList<QImage> &photos, const PairMaps &pairMaps);

} // namespace TavoStitchingPanoramaSteps

#endif
