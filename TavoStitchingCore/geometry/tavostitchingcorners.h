// The corners of a rectangle mapped through a homography, with the horizon
// test that every box taken from them needs. Header only, so that the tool,
// which links the shipped library, maps its corners the same way. Internal,
// not installed.
#ifndef TAVOSTITCHINGCORNERS_H
#define TAVOSTITCHINGCORNERS_H

#include <QPointF>
#include <QRectF>
#include <QTransform>

#include <array>
#include <cmath>
#include <cstddef>

namespace TavoStitchingCorners {

// The corners of rect (pixel edges), top left, top right, bottom right and
// bottom left, mapped by transform. False when a corner lies on or beyond
// the horizon (its projective weight is not above 0) or maps to a point that
// is not finite; corners is then not all written. The weight is affine, so
// positive at the four corners means positive over the whole rectangle.
inline bool mappedCorners(const QRectF &rect, const QTransform &transform, std::array<QPointF, 4> &corners)
{
    const std::array<QPointF, 4> outline{rect.topLeft(), rect.topRight(), rect.bottomRight(), rect.bottomLeft()};
    for (std::size_t k = 0; k < outline.size(); ++k) {
        const QPointF &corner = outline[k];
        const double weight = transform.m13() * corner.x() + transform.m23() * corner.y() + transform.m33();
        if (!(weight > 0)) {
            return false;
        }
        const QPointF mapped = transform.map(corner);
        if (!std::isfinite(mapped.x()) || !std::isfinite(mapped.y())) {
            return false;
        }
        corners[k] = mapped;
    }
    return true;
}

} // namespace TavoStitchingCorners

#endif
