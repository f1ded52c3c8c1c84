/*
 * Computes the sizes, homographies and pixels of shrunken photos, and searches for the largest
 * factor at which the caller's canvas keeps within a pixel limit.
 */
#include "scaling.h"

#include <algorithm>
#include <cmath>

QSize scaledSize(QSize original, double factor)
{
    const auto side = [&](int length) { return std::max(1, int(std::lround(length * factor))); };
    return QSize(side(original.width()), side(original.height()));
}

Homography pixelScaling(QSize original, QSize scaled)
{
    const double sx = double(scaled.width()) / original.width();
    const double sy = double(scaled.height()) / original.height();
    Homography scaling;
    scaling.h[0][0] = sx;
    // With centres at whole numbers the left edge lies at -0.5 and must stay there: a side of 4
    // halved gives sx = 0.5 and an offset of -0.25, and 0.5 * -0.5 - 0.25 = -0.5.
    scaling.h[0][2] = (sx - 1.0) / 2.0;
    scaling.h[1][1] = sy;
    scaling.h[1][2] = (sy - 1.0) / 2.0;
    return scaling;
}

QImage scaledPhoto(const QImage &photo, QSize size)
{
    if (size == photo.size()) {
        return photo;
    }
    return photo.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).convertToFormat(QImage::Format_ARGB32);
}

double pictureScale(double scale, double maxPixels, const std::function<qint64(double)> &canvasPixelsAt)
{
    const auto fits = [&](double factor) {
        const qint64 pixels = canvasPixelsAt(factor);
        return pixels >= 0 && double(pixels) <= maxPixels;
    };
    if (maxPixels <= 0.0 || fits(scale)) {
        return scale;
    }
    // The canvas grows with the factor, by whole pixels: the fit's edge
    // lies between a factor that fits and one that does not.
    double fitting = 0.0;
    double beyond = scale;
    for (int step = 0; step < 60; ++step) {
        const double middle = (fitting + beyond) / 2.0;
        (fits(middle) ? fitting : beyond) = middle;
    }
    // This holds 0 or a factor that passed fits(), unlike beyond, so the result never lies past
    // maxPixels.
    return fitting;
}
