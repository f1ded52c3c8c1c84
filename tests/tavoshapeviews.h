// Views of a pan with textured ellipses pasted into one view of each overlap,
// right on its middle line, where a straight seam cuts them; and how each
// ellipse came out in a panorama of the views: whole from its own view or
// absent, or cut and ghosted. Needs TavoTurningCamera for the pasting.
#ifndef TAVOSHAPEVIEWS_H
#define TAVOSHAPEVIEWS_H

#include "tavotestdata.h"
#include "tavoturningcamera.h"

#include <QImage>
#include <QList>
#include <QPointF>
#include <QSize>
#include <QTransform>

#include <algorithm>
#include <cmath>

namespace TavoTest {

struct PastedShape {
    int view = 0;  // the view it is pasted into
    int other = 0; // the view that shows the same place without it
    QImage mask;   // Format_Grayscale8 over the view's pixels, 255 pasted
};

struct ShapeViews {
    QList<QImage> views;
    QList<QTransform> toFirst; // view k's pixels to view 0's
    QList<PastedShape> shapes;
};

// The views of set, each view's colours times its exposure, with two
// ellipses of the other shipped photo ("seeding" on views of "life" and the
// other way round; ellipse in size, each a different part of the photo) on
// the middle line of the overlap of each pair of neighbours k and k + 1,
// halfway between their centres: the upper one, a sixth of a view above the
// middle, pasted into view k, the lower one into view k + 1.
inline ShapeViews shapeViews(const ViewSet &set, QSize ellipse)
{
    const QImage photo = sampleImage(set.photo);
    const QString seeding = QStringLiteral("photos/seeding_by_Clements_Engelhardt.jpg");
    const QImage texture =
        sampleImage(set.photo == seeding ? QStringLiteral("photos/life_by_Aitzol_Berasategi.jpg") : seeding);
    ShapeViews result;
    for (int k = 0; k < set.toPhoto.size(); ++k) {
        QImage view = viewOf(photo, set.toPhoto[k], set.size);
        if (set.exposure[k] != 1) {
            for (int y = 0; y < view.height(); ++y) {
                auto *row = reinterpret_cast<QRgb *>(view.scanLine(y));
                for (int x = 0; x < view.width(); ++x) {
                    const auto scaled = [&](int c) { return std::clamp(int(std::lround(c * set.exposure[k])), 0, 255); };
                    row[x] = qRgb(scaled(qRed(row[x])), scaled(qGreen(row[x])), scaled(qBlue(row[x])));
                }
            }
        }
        result.views.append(view);
        result.toFirst.append(set.between(k, 0));
    }
    const QPointF centre((set.size.width() - 1) / 2.0, (set.size.height() - 1) / 2.0);
    for (int k = 0; k + 1 < set.toPhoto.size(); ++k) {
        const QPointF middle = (set.toPhoto[k].map(centre) + set.toPhoto[k + 1].map(centre)) / 2;
        for (int lower = 0; lower < 2; ++lower) {
            const int into = k + lower;
            const QPointF at = middle + QPointF(0, (lower ? 1 : -1) * set.size.height() / 6.0);
            const QPointF inView = set.toPhoto[into].inverted().map(at);
            const QRect rect(int(std::lround(inView.x() - ellipse.width() / 2.0)),
                             int(std::lround(inView.y() - ellipse.height() / 2.0)), ellipse.width(), ellipse.height());
            const QPoint textureOrigin(400 + 150 * (2 * k + lower), 300 + 90 * (2 * k + lower));
            const QImage mask = pasteEllipse(result.views[into], rect, texture, textureOrigin);
            result.shapes.append({into, lower ? k : k + 1, mask});
        }
    }
    return result;
}

// The grey level (r + g + b) / 3 of image at point, sampled bilinearly
// (pixel centres at whole numbers), in double precision.
inline double greyAt(const QImage &image, QPointF point)
{
    const int x0 = int(std::floor(point.x()));
    const int y0 = int(std::floor(point.y()));
    const double fx = point.x() - x0;
    const double fy = point.y() - y0;
    const auto grey = [&](int x, int y) {
        const QRgb c = image.pixel(std::clamp(x, 0, image.width() - 1), std::clamp(y, 0, image.height() - 1));
        return (qRed(c) + qGreen(c) + qBlue(c)) / 3.0;
    };
    return (grey(x0, y0) * (1 - fx) + grey(x0 + 1, y0) * fx) * (1 - fy)
        + (grey(x0, y0 + 1) * (1 - fx) + grey(x0 + 1, y0 + 1) * fx) * fy;
}

struct ShapeOutcome {
    double ghost = 1; // the share more than 12 levels from both views
    double whole = 0; // the larger share within 12 levels of one view
    int pixels = 0;
};

// How shape came out in picture, the panorama of views: over the pixels of
// within that land in the shape's mask eroded by a disc of 4 px, the
// picture's grey against each view's there, times the gain applied to that
// view. toView(view, picturePoint, viewPoint) says where a picture pixel lies
// in a view, false where it lies in none.
template <typename ToView>
ShapeOutcome shapeOutcome(const QImage &picture, const QRect &within, const QList<QImage> &views,
                          const PastedShape &shape, const ToView &toView, const QList<double> &gains)
{
    const QImage &mask = shape.mask;
    const auto inMask = [&](int x, int y) {
        return mask.rect().contains(x, y) && mask.constScanLine(y)[x] == 255;
    };
    QImage kept(mask.size(), QImage::Format_Grayscale8);
    kept.fill(0);
    for (int y = 0; y < mask.height(); ++y) {
        for (int x = 0; x < mask.width(); ++x) {
            bool inside = inMask(x, y);
            for (int v = -4; v <= 4 && inside; ++v) {
                for (int u = -4; u <= 4 && inside; ++u) {
                    inside = u * u + v * v > 16 || inMask(x + u, y + v);
                }
            }
            kept.scanLine(y)[x] = inside ? 255 : 0;
        }
    }
    ShapeOutcome outcome;
    int ghost = 0, likeOwn = 0, likeOther = 0;
    const QRect area = within & picture.rect();
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            QPointF own;
            QPointF other;
            if (!toView(shape.view, QPointF(x, y), own)) {
                continue;
            }
            const int vx = int(std::lround(own.x()));
            const int vy = int(std::lround(own.y()));
            if (!kept.rect().contains(vx, vy) || kept.constScanLine(vy)[vx] != 255
                || !toView(shape.other, QPointF(x, y), other)) {
                continue;
            }
            const QRgb c = picture.pixel(x, y);
            const double g = (qRed(c) + qGreen(c) + qBlue(c)) / 3.0;
            const bool likeShape = std::abs(g - gains[shape.view] * greyAt(views[shape.view], own)) <= 12;
            const bool likeBack = std::abs(g - gains[shape.other] * greyAt(views[shape.other], other)) <= 12;
            ++outcome.pixels;
            ghost += !likeShape && !likeBack;
            likeOwn += likeShape;
            likeOther += likeBack;
        }
    }
    if (outcome.pixels > 0) {
        outcome.ghost = double(ghost) / outcome.pixels;
        outcome.whole = double(std::max(likeOwn, likeOther)) / outcome.pixels;
    }
    return outcome;
}

// The same for a panorama of set's views placed by toPicture (view pixels
// to picture pixels).
inline ShapeOutcome shapeOutcome(const QImage &picture, const ShapeViews &set, const PastedShape &shape,
                                 const QList<QTransform> &toPicture, const QList<double> &gains)
{
    QRect box;
    for (int y = 0; y < shape.mask.height(); ++y) {
        for (int x = 0; x < shape.mask.width(); ++x) {
            if (shape.mask.constScanLine(y)[x] == 255) {
                box |= QRect(x, y, 1, 1);
            }
        }
    }
    const QRect within = toPicture[shape.view].mapRect(QRectF(box)).toAlignedRect().adjusted(-1, -1, 1, 1);
    const auto toView = [&](int view, QPointF point, QPointF &inView) {
        inView = toPicture[view].inverted().map(point);
        return true;
    };
    return shapeOutcome(picture, within, set.views, shape, toView, gains);
}

} // namespace TavoTest

#endif
