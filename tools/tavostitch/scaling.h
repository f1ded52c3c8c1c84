// A picture smaller than the photos: they are shrunk before the blend, so
// that it runs at the picture's scale, and every homography follows them.
#ifndef SCALING_H
#define SCALING_H

#include "homographyfile.h"

#include <QImage>
#include <QSize>

#include <functional>

// The size of a photo of size original at factor: each side rounded, at
// least a pixel.
QSize scaledSize(QSize original, double factor);

// From a photo's pixels to those of its copy of size scaled: pixel edges
// onto pixel edges, each side stretched by its own ratio s (with centres at
// whole numbers, x' = s x + (s - 1) / 2). The way back is
// pixelScaling(scaled, original).
Homography pixelScaling(QSize original, QSize scaled);

// photo shrunk to size, each pixel the average of the area it covers (Qt's
// smooth scaling, which averages over boxes when it shrinks);
// Format_ARGB32. Null when memory runs out.
QImage scaledPhoto(const QImage &photo, QSize size);

// The factor the picture is made at: scale, or where its canvas
// (canvasPixelsAt a factor, negative when there is none) would hold more
// than maxPixels, the largest factor below scale that keeps it within them,
// found by halving the interval. maxPixels 0 sets no bound. 0 when not even
// the smallest factor keeps the canvas within them.
double pictureScale(double scale, double maxPixels, const std::function<qint64(double)> &canvasPixelsAt);

#endif
