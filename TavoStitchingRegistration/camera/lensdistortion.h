// The camera model's one radial term: the ideal normalised point p is seen
// at p (1 + k1 |p|^2). Templates, so that the adjustment's automatic
// derivatives go through the same code as plain doubles.
#ifndef LENSDISTORTION_H
#define LENSDISTORTION_H

#include <cmath>

namespace CameraModel {

// For k1 < 0 the seen radius r (1 + k1 r^2) stops growing at
// k1 r^2 = -1/3 and folds back beyond: a ray from far outside the photo
// would land inside it, and an outlier's ray could find a place there to
// agree with. Such a point is held at the fold radius, on its own bearing:
// beyond the farthest the lens shows.
template <typename T>
void distort(const T &k1, T &x, T &y)
{
    using std::sqrt;
    const T q = k1 * (x * x + y * y);
    if (q < T(-1.0 / 3)) {
        const T toFold = sqrt(T(-1.0 / 3) / q);
        x *= toFold;
        y *= toFold;
    }
    const T factor = T(1) + k1 * (x * x + y * y);
    x *= factor;
    y *= factor;
}

// The ideal point that is seen at (x, y). With p = s (x, y), s solves
// s (1 + q s^2) = 1 for q = k1 |(x, y)|^2: Newton from s = 1, a fixed number
// of steps, so that every call takes the same path, and no square root,
// whose derivative breaks down at the centre. Six steps meet the root to
// the last bit for q from -0.14 up; a root exists only above -4/27 (the
// fold), and a point seen farther out takes the factor of q = -0.14.
template <typename T>
void undistort(const T &k1, T &x, T &y)
{
    T q = k1 * (x * x + y * y);
    if (q < T(-0.14)) {
        q = T(-0.14);
    }
    T s(1);
    for (int step = 0; step < 6; ++step) {
        s -= (s + q * s * s * s - T(1)) / (T(1) + T(3) * q * s * s);
    }
    x *= s;
    y *= s;
}

} // namespace CameraModel

#endif
