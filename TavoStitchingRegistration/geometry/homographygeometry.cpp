/*
 * Judges and measures homographies held as nine doubles, row by row, whose third row gives the
 * divisor w. The defect check looks at the upper-left 2 x 2 and at the four warped corners; the
 * overlap then cuts the source's outline down to what lands in the reference and compares areas.
 * It counts on a matrix the check has accepted, since it needs w to keep one sign over the whole
 * source.
 */
#include "geometry/homographygeometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace HomographyGeometry {

namespace {

struct Point {
    double x;
    double y;
};

// Half the absolute sum of the edges' cross products, so the direction of travel does not matter:
// (0, 0), (2, 0), (2, 3), (0, 3) give 0 + 6 + 6 + 0 = 12, area 6. A point repeated in a row, as
// clipped() may leave, adds nothing.
double polygonArea(const std::vector<Point> &polygon)
{
    double twice = 0;
    for (size_t i = 0; i < polygon.size(); ++i) {
        const Point &a = polygon[i];
        const Point &b = polygon[(i + 1) % polygon.size()];
        twice += a.x * b.y - b.x * a.y;
    }
    return std::abs(twice) / 2;
}

// Keeps the part of the polygon where a x + b y + c >= 0.
std::vector<Point> clipped(const std::vector<Point> &polygon, double a, double b, double c)
{
    std::vector<Point> kept;
    for (size_t i = 0; i < polygon.size(); ++i) {
        const Point &p = polygon[i];
        const Point &q = polygon[(i + 1) % polygon.size()];
        const double sp = a * p.x + b * p.y + c;
        const double sq = a * q.x + b * q.y + c;
        if (sp >= 0) {
            kept.push_back(p);
        }
        // The ends lie on different sides, so sp - sq is not zero. With sp = 3 and sq = -1 the
        // crossing is t = 0.75 of the way from p to q.
        if ((sp >= 0) != (sq >= 0)) {
            const double t = sp / (sp - sq);
            kept.push_back({p.x + t * (q.x - p.x), p.y + t * (q.y - p.y)});
        }
    }
    return kept;
}

// In this order, with y down, the turns have positive cross products; defect() tells a mirrored
// picture by their sign.
std::array<Point, 4> outline(QSize size)
{
    const double w = size.width();
    const double h = size.height();
    return {{{0, 0}, {w, 0}, {w, h}, {0, h}}};
}

QString number(double value)
{
    return QString::number(value, 'g', 4);
}

} // namespace

Matrix3 multiply(const Matrix3 &a, const Matrix3 &b)
{
    Matrix3 product{};
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            double sum = 0;
            for (int k = 0; k < 3; ++k) {
                sum += a[row * 3 + k] * b[k * 3 + column];
            }
            product[row * 3 + column] = sum;
        }
    }
    return product;
}

// Divides the transposed cofactors by the determinant. They are all computed before the first
// write, so inverse may point at h itself; on failure it is left untouched.
bool invert(const Matrix3 &h, Matrix3 *inverse)
{
    const Matrix3 cofactor{{h[4] * h[8] - h[5] * h[7], h[2] * h[7] - h[1] * h[8], h[1] * h[5] - h[2] * h[4],
                            h[5] * h[6] - h[3] * h[8], h[0] * h[8] - h[2] * h[6], h[2] * h[3] - h[0] * h[5],
                            h[3] * h[7] - h[4] * h[6], h[1] * h[6] - h[0] * h[7], h[0] * h[4] - h[1] * h[3]}};
    const double determinant = h[0] * cofactor[0] + h[1] * cofactor[3] + h[2] * cofactor[6];
    if (determinant == 0 || !std::isfinite(determinant)) {
        return false;
    }
    for (int i = 0; i < 9; ++i) {
        (*inverse)[i] = cofactor[i] / determinant;
    }
    return true;
}

Matrix3 normalized(const Matrix3 &h)
{
    if (h[8] == 0) {
        return h;
    }
    Matrix3 scaled;
    for (int i = 0; i < 9; ++i) {
        scaled[i] = h[i] / h[8];
    }
    scaled[8] = 1;
    return scaled;
}

bool mapPoint(const Matrix3 &h, double x, double y, double *mappedX, double *mappedY)
{
    const double w = h[6] * x + h[7] * y + h[8];
    // Written so that a NaN fails too. The sign of h matters here: -h is the same mapping but is
    // refused wherever h is accepted.
    if (!(w > 0)) {
        return false;
    }
    *mappedX = (h[0] * x + h[1] * y + h[2]) / w;
    *mappedY = (h[3] * x + h[4] * y + h[5]) / w;
    return true;
}

// The sides of full divide, so it must not be empty. From 4000 to 1000 pixels sx is 0.25 and the
// shift -0.375: x = 1.5, the middle of the first four pixels, maps to 0.
Matrix3 resizeMatrix(QSize full, QSize scaled)
{
    const double sx = double(scaled.width()) / full.width();
    const double sy = double(scaled.height()) / full.height();
    return {{sx, 0, 0.5 * sx - 0.5, 0, sy, 0.5 * sy - 0.5, 0, 0, 1}};
}

double largestCornerDistance(const Matrix3 &a, const Matrix3 &b, QSize source)
{
    double largest = 0;
    for (const Point &corner : outline(source)) {
        double ax, ay, bx, by;
        if (!mapPoint(a, corner.x, corner.y, &ax, &ay) || !mapPoint(b, corner.x, corner.y, &bx, &by)) {
            // A corner that either matrix cannot place makes the distance infinite, beyond any
            // finite tolerance.
            return std::numeric_limits<double>::infinity();
        }
        largest = std::max(largest, std::hypot(ax - bx, ay - by));
    }
    return largest;
}

QString defect(const Matrix3 &given, QSize source, const Limits &limits)
{
    // This and the finite check go first: the area ratio divides by the source's size, and a NaN
    // would slip through the comparisons with the area and determinant limits.
    if (source.isEmpty()) {
        return QStringLiteral("the picture is empty");
    }
    for (double value : given) {
        if (!std::isfinite(value)) {
            return QStringLiteral("the homography holds a number that is not finite");
        }
    }
    const Matrix3 unit = normalized(given);
    const double a = unit[0], b = unit[1], c = unit[3], d = unit[4];
    const double determinant = a * d - b * c;
    const double squares = a * a + b * b + c * c + d * d;
    // Squared singular values: (S +- sqrt(S^2 - 4 D^2)) / 2, so the condition
    // number is the larger one over |D|.
    const double largestSquared = (squares + std::sqrt(std::max(0.0, squares * squares - 4 * determinant * determinant))) / 2;
    // With a = 2, d = 1, b = c = 0: S = 5, D = 2, the larger square is (5 + 3) / 2 = 4 and the
    // condition number 2, the ratio of the two stretches. The max() above keeps rounding from
    // putting a negative number under the root.
    const double condition = determinant == 0 ? std::numeric_limits<double>::infinity()
                                              : largestSquared / std::abs(determinant);
    if (!(condition <= limits.maxCondition)) {
        return QStringLiteral("the homography would fold the picture onto a line: condition number %1, at most %2")
            .arg(number(condition), number(limits.maxCondition));
    }
    // H and -H are the same mapping, and the corners divided by w do not
    // tell them apart: the outline's shape is checked on those.
    const std::array<Point, 4> corners = outline(source);
    std::vector<Point> warped;
    int infront = 0;
    for (const Point &corner : corners) {
        const double w = given[6] * corner.x + given[7] * corner.y + given[8];
        if (w == 0) {
            return QStringLiteral("the homography would send part of the picture beyond the horizon");
        }
        infront += w > 0 ? 1 : 0;
        warped.push_back({(given[0] * corner.x + given[1] * corner.y + given[2]) / w,
                          (given[3] * corner.x + given[4] * corner.y + given[5]) / w});
    }
    int turnsLeft = 0;
    int turnsRight = 0;
    // Four turns of one sign mean a convex outline. A crossed one has two of each, and three
    // corners in line give a zero that counts for neither side, so both are refused.
    for (int i = 0; i < 4; ++i) {
        const Point &p = warped[i];
        const Point &q = warped[(i + 1) % 4];
        const Point &r = warped[(i + 2) % 4];
        const double turn = (q.x - p.x) * (r.y - q.y) - (q.y - p.y) * (r.x - q.x);
        turnsLeft += turn > 0 ? 1 : 0;
        turnsRight += turn < 0 ? 1 : 0;
    }
    if (turnsLeft != 4 && turnsRight != 4) {
        return QStringLiteral("the homography would fold the picture: its outline is not a convex quadrilateral");
    }
    if (infront != 0 && infront != 4) {
        return QStringLiteral("the homography would send part of the picture beyond the horizon");
    }
    // In image coordinates (y down) the outline turns right-handed (positive
    // cross products) unless it is mirrored.
    if (turnsRight == 4) {
        return QStringLiteral("the homography would mirror the picture");
    }
    // Without perspective this ratio equals the determinant's size; with it the two differ, so
    // each has its own limits.
    const double areaRatio = polygonArea(warped) / (double(source.width()) * source.height());
    if (areaRatio < limits.minAreaRatio) {
        return QStringLiteral("the homography would shrink the picture to %1 of its area, at least %2 allowed")
            .arg(number(areaRatio), number(limits.minAreaRatio));
    }
    if (areaRatio > limits.maxAreaRatio) {
        return QStringLiteral("the homography would enlarge the picture %1 times, at most %2 allowed")
            .arg(number(areaRatio), number(limits.maxAreaRatio));
    }
    if (determinant < limits.minDeterminant || determinant > limits.maxDeterminant) {
        return QStringLiteral("the homography would scale the picture too much: determinant %1, allowed %2 ... %3")
            .arg(number(determinant), number(limits.minDeterminant), number(limits.maxDeterminant));
    }
    return QString();
}

Overlap overlap(const Matrix3 &given, QSize source, QSize reference)
{
    Matrix3 h = given;
    // w is linear in x and y, so when the four corners share its sign the centre does too.
    // Negating all nine numbers then makes w positive over the source and leaves the mapping as it
    // was.
    if (h[6] * source.width() / 2.0 + h[7] * source.height() / 2.0 + h[8] < 0) {
        for (double &value : h) {
            value = -value;
        }
    }
    const std::array<Point, 4> corners = outline(source);
    std::vector<Point> polygon(corners.begin(), corners.end());
    // With w > 0 over SOURCE, "H p inside REFERENCE" is four linear
    // conditions on p: u >= 0, W w - u >= 0, v >= 0, H w - v >= 0.
    const double width = reference.width();
    const double height = reference.height();
    // The cuts are made in the source's pixels, at the reference's left, right, top and bottom
    // edges. For two 100 x 100 pictures and a shift of 25 to the right, u = x + 25 and the second
    // cut keeps x <= 75, so both shares come to 0.75.
    polygon = clipped(polygon, h[0], h[1], h[2]);
    polygon = clipped(polygon, width * h[6] - h[0], width * h[7] - h[1], width * h[8] - h[2]);
    polygon = clipped(polygon, h[3], h[4], h[5]);
    polygon = clipped(polygon, height * h[6] - h[3], height * h[7] - h[4], height * h[8] - h[5]);
    Overlap shares;
    if (polygon.size() < 3) {
        return shares;
    }
    std::vector<Point> mapped;
    // With w > 0 straight edges stay straight, so the mapped corners bound the same overlap in the
    // reference's pixels.
    for (const Point &p : polygon) {
        Point q;
        if (!mapPoint(h, p.x, p.y, &q.x, &q.y)) {
            return shares;
        }
        mapped.push_back(q);
    }
    // Rounding may carry a full cover a hair above 1.
    shares.sourceShare = std::min(1.0, polygonArea(polygon) / (double(source.width()) * source.height()));
    shares.referenceShare = std::min(1.0, polygonArea(mapped) / (width * height));
    return shares;
}

} // namespace HomographyGeometry
