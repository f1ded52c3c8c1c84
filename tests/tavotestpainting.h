// Helpers for the blend tests that paint with QPainter or call the library.
#ifndef TAVOTESTPAINTING_H
#define TAVOTESTPAINTING_H

#include <tavostitchingblend.h>
#include <tavostitchingblender.h>

#include <QImage>
#include <QPainter>
#include <QPoint>
#include <QSize>
#include <QTransform>

namespace TavoTest {

inline QImage uniformImage(int width, int height, QRgb colour)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

// The reference with the warped source painted over it, on a canvas that
// starts at frame point origin: what a blend must equal where it mixes
// nothing.
// The source warped into the reference frame, read back whole; topLeft
// receives its frame position.
inline QImage warpedImage(const QImage &src, const QTransform &transform, QPoint &topLeft)
{
    const DeviceImage warped = TavoStitchingBlender::transformImage(src, transform, nullptr, topLeft);
    const QImage image = TavoStitchingBlender::deviceImageToQImage(warped);
    freeDeviceImage(warped);
    return image;
}

inline QImage plainPainting(const QImage &src, const QImage &ref, const QTransform &transform, QPoint origin,
                            QSize size)
{
    QPoint topLeft;
    const QImage warpedImage = TavoTest::warpedImage(src, transform, topLeft);
    QImage canvas(size, QImage::Format_ARGB32);
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    painter.drawImage(-origin, ref);
    painter.drawImage(topLeft - origin, warpedImage);
    painter.end();
    return canvas;
}

} // namespace TavoTest

#endif
