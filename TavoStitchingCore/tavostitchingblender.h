#ifndef TAVOSTITCHINGBLENDER_H
#define TAVOSTITCHINGBLENDER_H

#include "tavostitchingblend.h"
#include "tavostitchingcore_export.h"

#include <QImage>
#include <QPoint>
#include <QPointF>
#include <QTransform>

// The image operations of the library: warping, the two ways of joining two
// photographs, and the exposure measurement. All are static, keep no state
// between calls and release every device buffer they allocate, except the
// image that transformImage returns to its caller.
class TAVOSTITCHINGCORE_EXPORT TavoStitchingBlender
{
public:
    TavoStitchingBlender();
    ~TavoStitchingBlender();
    TavoStitchingBlender &operator=(const TavoStitchingBlender &other);

    // Maps a point through the row-major matrix m with the projective
    // division; w = 0 gives infinite or NaN coordinates.
    static QPointF transformPoint(QPointF point, double (*m)[3]);

    // Warps a device image through transform into a new device image that
    // covers the warped outline; topLeft receives its position. Returns the
    // invalid image {-1, -1, null} (topLeft untouched) when the transform
    // cannot be inverted, the outline does not map to finite coordinates, or
    // the output cannot be allocated. The caller releases the result with
    // freeDeviceImage. matrix is not read.
    static DeviceImage transformImage(DeviceImage image, QTransform transform, float (*matrix)[3], QPoint &topLeft);
    // The same for a host image; images not in a 32-bit format are converted
    // to QImage::Format_ARGB32 first. A null image gives the invalid image.
    static DeviceImage transformImage(QImage image, QTransform transform, float (*matrix)[3], QPoint &topLeft);

    // Reads a device image back as a QImage::Format_ARGB32 image; a null
    // QImage for a record without an image or when the copy fails.
    static QImage deviceImageToQImage(DeviceImage image);
    // A 16-bit working image composited over opaque white; a null QImage for a
    // record without an image or when device memory runs out.
    static QImage deviceImageToQImage(DeviceImage16 image);

    // Joins srcImage, warped by transform, and refImage by multi-band blending
    // of their overlap. Returns a null QImage when the images do not overlap,
    // the transform cannot be inverted, an image is null or device memory
    // runs out. matrix and the last argument are not read.
    static QImage multiBandBlend(QImage srcImage, QImage refImage, QTransform transform, float (*matrix)[3],
                                 float unused);
    // Joins two images of one canvas (one size; other formats converted to
    // QImage::Format_ARGB32) by multi-band blending along the seam of
    // sourceMask, whose grey value is the source's weight (255 the source
    // alone, 0 the reference alone; other formats converted to
    // Format_Grayscale8): every level of the Laplacian pyramids of source
    // and reference mixed by the same level of the mask's Gaussian pyramid,
    // as Burt and Adelson join photos along any seam. The pyramids are those
    // of the pair blend: eight levels of the pixels that both cover and a
    // margin of 128 around them (beyond the images zero, the mask its edge
    // continued), where one alone covers the other taking its colour, worked
    // a band of 256 rows at a time. Within the rectangle around the pixels
    // both cover, each pixel that either covers takes the blend; every other
    // pixel is that of the more opaque image, on a tie of the one the mask
    // weighs more. Two equal images give themselves back whatever the mask.
    // Returns a null QImage when an image is null, the sizes differ or
    // memory runs out; the pair blends keep their vertical seam.
    static QImage maskedMultiBandBlend(QImage source, QImage reference, QImage sourceMask);
    // Writes into the colour channels of out the blend of left and right,
    // joined at the middle column in every band. All three have one size.
    static void blendLaplacianPyramids(DeviceImage16 out, DeviceImage16 left, DeviceImage16 right);
    // Fills levels[0 .. count] with new images: count bands and the residual.
    // On allocation failure every level is left without an image.
    static void buildLaplacianPyramid(DeviceImage16 image, DeviceImage16 *levels, int count);
    // Collapses levels[0 .. count] into the colour channels of out.
    static void collapseLaplacianPyramid(DeviceImage16 out, DeviceImage16 *levels, int count);

    // Measures the mean intensities of two working images over the pixels
    // opaque in both and derives a gain for each; 1 and 1 when nothing is
    // measured or the model has no unique solution.
    static void calcGainCompensation(DeviceImage16 &image1, DeviceImage16 &image2, float &gain1, float &gain2);

    // Joins srcImage, warped by transform, and refImage with a weight that
    // ramps linearly across the overlap; centerWeight is the source weight at
    // the overlap's centre. Returns a null QImage when the images do not
    // overlap, the transform cannot be inverted, an image is null or the
    // canvas cannot be allocated. matrix is not read.
    static QImage gradientBlend(QImage srcImage, QImage refImage, QTransform transform, float (*matrix)[3],
                                float centerWeight);
    // The line through p1 and p2 as a * x + b * y + c = 0, not normalised.
    static void calcLineParam(QPointF p1, QPointF p2, double &a, double &b, double &c);
    // Distance from p to the line a * x + b * y + c = 0.
    static double calcDistanceToLine(QPointF p, double a, double b, double c);
};

#endif
