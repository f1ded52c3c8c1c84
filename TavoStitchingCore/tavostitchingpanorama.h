// Joining any number of photographs, each with its homography into one
// common frame or with the camera that took it onto a projection's canvas,
// into one canvas with the library's blends; and the exposure gains of all
// of them at once.
#ifndef TAVOSTITCHINGPANORAMA_H
#define TAVOSTITCHINGPANORAMA_H

#include "tavostitchingcamera.h"
#include "tavostitchingcore_export.h"

#include <QImage>
#include <QList>
#include <QPointF>
#include <QRect>
#include <QSize>
#include <QString>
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

    // A gain for each colour channel of a photo.
    struct ChannelGains {
        double red = 1;
        double green = 1;
        double blue = 1;
    };

    // Scales each colour channel of every pixel of photo by its gain,
    // rounded to the nearest and clamped to 0 ... 255; alpha stays. Other
    // formats than Format_RGB32 and Format_ARGB32 are converted to
    // Format_ARGB32 first; a null photo stays null.
    static void applyExposureGain(QImage &photo, const ChannelGains &gains);
    // The same gain on all three channels.
    static void applyExposureGain(QImage &photo, double gain);
    // The gains of the same model applied to each channel's means on its
    // own: for photos whose white balance differs as well as their exposure
    // (one gain per photo leaves a photo whose red alone is 1.1 times the
    // others' about 6 % too red, and its seams show). All 1 as above.
    static QList<ChannelGains> exposureChannelGains(const QList<QImage> &photos, const QList<QTransform> &toFrame);

    // Both of the above from one measurement of the overlaps, which costs
    // as much as either alone.
    struct Gains {
        QList<double> exposure;
        QList<ChannelGains> channels;
    };
    static Gains exposureBothGains(const QList<QImage> &photos, const QList<QTransform> &toFrame);

    // Called after each photo is placed: done of total.
    using Progress = std::function<void(int done, int total)>;

    // Where the multi-band join puts the seams between photos.
    enum Seam {
        // Each photo joined with what the canvas holds under it at the
        // straight seam through the middle of their overlap, as the pair
        // blend joins two photos, in the order given.
        Straight,
        // Along the label map of TavoStitchingSeamFinder::GraphCut over the
        // photos warped onto the canvas: seams where the photos agree.
        GraphCut,
        // Along the seam finder's Distance labels.
        Distance,
    };

    // How assemble joins the photos. Seams other than Straight, and a given
    // label map, are for MultiBand; Gradient always joins at the straight
    // seam and reads neither.
    struct Options {
        Blend blend = MultiBand;
        // For Gradient: the new photo's weight at the overlap's centre.
        float centerWeight = 0.5f;
        Seam seam = Straight;
        // A label map to join along instead of finding one (seam is then not
        // read): Format_Grayscale8 of the canvas's size, at each pixel the
        // index of the photo that shows it or 255 (TavoStitchingSeamFinder's
        // labels).
        QImage labels;
        // When set, labels is the map of a part of the picture, as a crop
        // keeps it, rather than of all of it: labelsPart is called with the
        // picture's coverage (Format_Alpha8 of the picture's size, at each
        // pixel the greatest alpha of the photos there, which is the
        // picture's alpha along any labels) and returns the part, of the
        // labels' size. Beyond it the photos are joined along the labels
        // that seam finds (GraphCut unless Distance), read only where a
        // photo shows there.
        std::function<QRect(const QImage &coverage)> labelsPart;
        // False lifts canvasLimit from the assembly of photos placed by
        // homographies, for a caller that placed them itself and knows the
        // canvas is meant, as the pair blends' is; the canvas must then fit
        // the host's memory. (A projection's canvas is fitProjection's,
        // within canvasLimit.)
        bool boundCanvas = true;
        Progress progress;
    };

    // What assemble made.
    struct Assembly {
        QImage picture; // null when the photos could not be joined
        // The label map joined along: the one given or the one found, of the
        // picture's size; null for Straight and Gradient.
        QImage labels;
        // Why the picture is null, in one line.
        QString reason;
    };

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

    // The same panorama joined as options say. Along a label map (seam
    // GraphCut or Distance, or labels given) every photo is first warped
    // onto the canvas; each is then joined, in an order of the photos'
    // content rather than the order given, by maskedMultiBandBlend's blend
    // with what the canvas holds, its mask 255 where the labels name it and
    // 0 where they name a photo joined before it (elsewhere the side of the
    // nearer of the two), a band of rows at a time. The same photos in any
    // order (the labels' indices permuted with them) give the same picture.
    // The picture is null, and reason says why, as above, and when the
    // labels given are not Format_Grayscale8, differ from the canvas (or the
    // part that labelsPart returns) in size or name a photo that is not
    // there.
    static Assembly assemble(const QList<QImage> &photos, const QList<QTransform> &toFrame, const Options &options);

    // Why labels cannot be joined along for photoCount photos on a canvas
    // (a picture) of size, in the line that assemble would give; empty when
    // they can.
    static QString labelMapDefect(const QImage &labels, QSize size, int photoCount);

    // Photos of a camera that turns about one point, each with its camera,
    // on the canvas of a projection (see tavostitchingcamera.h).

    // The canvas of kind at scale scalePx that holds every photo: the box of
    // each photo's pixel-edge rectangle mapped onto it (its theta within pi
    // of the photo's own axis), taken outward, one pixel more each way, as
    // canvas() takes it. The canvas pixels follow the first photo's: centerX
    // and centerY have the fractional parts of its principal point, so that a
    // photo looking along the centre at the photos' scale keeps its pixel
    // grid. A full turn is round(2 pi scalePx) pixels wide, and its scale is
    // set to exactly that width / (2 pi), so that the two edges meet; theta 0
    // lies at the middle. Returns a projection of width 0 when the lists
    // differ in length or are empty, a photo is empty or has a side beyond
    // 2^24 pixels, its camera is unusable (a focal that is not positive, a
    // value that is not finite), part of a photo has no place on the canvas
    // (on a plane at or beyond the horizon, on a cylinder a pole, anywhere
    // beyond the radius where the distortion turns back) or the canvas
    // exceeds int coordinates or canvasLimit; a full turn on a plane is
    // refused too.
    static TavoStitchingProjection fitProjection(const QList<QSize> &sizes, const QList<TavoStitchingCamera> &cameras,
                                                 TavoStitchingProjection::Kind kind, double scalePx, bool fullTurn);

    // The panorama of photos, photo k seen by cameras[k], on projection's
    // canvas: each photo is projected onto the canvas (bilinear, as the
    // homography warp samples; nothing where a ray lies beyond the radius at
    // which the distortion folds back) and joined by blend with what the
    // canvas holds where they meet, exactly as the other assemble joins a
    // photo. On a full turn the picture is projection.width wide and its left
    // and right edges continue each other: a photo that reaches over one edge
    // is joined on the other too, and the join across the edges is blended
    // like any other. Returns a null QImage when the lists differ in length, a photo
    // is null, a camera or the projection is unusable, a photo has no place
    // on the canvas (see fitProjection), the canvas is larger than
    // canvasLimit, or memory runs out.
    static QImage assemble(const QList<QImage> &photos, const QList<TavoStitchingCamera> &cameras,
                           const TavoStitchingProjection &projection, Blend blend, float centerWeight = 0.5f,
                           const Progress &progress = {});

    // The same panorama joined as options say, as the other assemble with
    // options joins, each photo projected onto the canvas first. The label
    // map is projection.width x projection.height; on a full turn its left
    // and right columns are neighbours, and the seams found continue across
    // the edges.
    static Assembly assemble(const QList<QImage> &photos, const QList<TavoStitchingCamera> &cameras,
                             const TavoStitchingProjection &projection, const Options &options);
    // The same, the photos taken over (photos is left empty): each is let go
    // once it is projected, so that where nothing else holds them the
    // assembly holds their projections instead of both.
    static Assembly assemble(QList<QImage> &&photos, const QList<TavoStitchingCamera> &cameras,
                             const TavoStitchingProjection &projection, const Options &options);

    // The gains of the other exposureGains, photo i's samples mapped into
    // photo j through their cameras (photo pixel, world ray, the other
    // camera's pixel). All 1 when the lists differ in length or a camera is
    // unusable.
    static QList<double> exposureGains(const QList<QImage> &photos, const QList<TavoStitchingCamera> &cameras);
    // The same per channel, through the cameras.
    static QList<ChannelGains> exposureChannelGains(const QList<QImage> &photos,
                                                    const QList<TavoStitchingCamera> &cameras);
    // Both at once, through the cameras.
    static Gains exposureBothGains(const QList<QImage> &photos, const QList<TavoStitchingCamera> &cameras);

    // Where pixel point of a photo seen by camera lies on projection's
    // canvas, theta within pi of the photo's own axis (so on a full turn a
    // photo keeps one piece, and may reach beyond an edge). False where it
    // has no place there (see fitProjection) or the camera or projection is
    // unusable.
    static bool mapToCanvas(const TavoStitchingCamera &camera, const TavoStitchingProjection &projection,
                            QPointF point, QPointF &canvasPoint);
    // The photo position that canvas position canvasPoint shows, as the
    // projection warp samples it (it may lie outside the photo): false where
    // the ray lies behind the camera or beyond where the distortion folds
    // back (1 + 3 k1 |p|^2 <= 0), or the camera or projection is unusable.
    static bool mapToPhoto(const TavoStitchingCamera &camera, const TavoStitchingProjection &projection,
                           QPointF canvasPoint, QPointF &point);
};

#endif
