// Joining any number of photographs, each with its homography into one
// common frame, into one canvas with the library's blends; and the exposure
// gains of all of them at once.
#ifndef TAVOSTITCHINGPANORAMA_H
#define TAVOSTITCHINGPANORAMA_H

#include "tavostitchingcore_export.h"

#include <QImage>
#include <QList>
#include <QSize>
#include <QTransform>

#include <functional>

class TAVOSTITCHINGCORE_EXPORT TavoStitchingPanorama
{
public:
    enum Blend { MultiBand, Gradient };

    // Where the canvas lies in the common frame: canvas pixel (i, j) shows
    // frame point (x0 + i, y0 + j). It is the bounding box of every photo's
    // pixel-edge rectangle mapped into the frame, taken outward, one pixel
    // more each way, as the pair blends make it.
    struct Canvas {
        qint64 x0 = 0;
        qint64 y0 = 0;
        qint64 width = 0;
        qint64 height = 0;
        // False when a transform sends part of its photo to or beyond the
        // horizon or to coordinates beyond 2^31 - 1 (in the frame or, shifted,
        // on the canvas), or the lists differ in length.
        bool valid = false;
    };
    static Canvas canvas(const QList<QSize> &sizes, const QList<QTransform> &toFrame);

    // The largest canvas, in pixels, that assemble makes: 8 times the photos'
    // areas together. A larger one means a homography close to the horizon.
    static qint64 canvasLimit(const QList<QSize> &sizes);

    // The gains that even out the photos' exposure: the least-squares model
    // of calcGainCompensation over every pair that overlaps (the mean
    // intensities of each photo's opaque pixels that land on the other's),
    // all gains at once, each pulled towards 1. As with one pair the
    // measurement closes only part of a difference, so it is repeated with
    // the gains so far applied (the means scale with the gains; clipping is
    // not modelled) until no gain changes by more than 1e-4 (at most 200
    // rounds). A photo that overlaps none keeps 1; all are 1 when the lists
    // differ in length or a transform cannot be inverted.
    static QList<double> exposureGains(const QList<QImage> &photos, const QList<QTransform> &toFrame);

    // Called after each photo is placed: done of total.
    using Progress = std::function<void(int done, int total)>;

    // The panorama of photos, photo k mapped into the frame by toFrame[k]
    // (QTransform's row-vector convention, as the pair blends take it), on
    // the canvas above. The photos are placed in the order given, each
    // joined by blend with what the canvas holds where they meet (for
    // Gradient, centerWeight is the new photo's weight at the overlap's
    // centre). MultiBand joins a photo a band of its rows at a time, so that
    // beside the canvas it holds working images of a few hundred rows; near
    // a band's edge the picture may differ from a pair blend of the whole
    // overlap by a level or two. Returns a null QImage when the canvas is
    // invalid or larger than canvasLimit, a photo is null, or memory runs out.
    static QImage assemble(const QList<QImage> &photos, const QList<QTransform> &toFrame, Blend blend,
                           float centerWeight = 0.5f, const Progress &progress = {});
};

#endif
