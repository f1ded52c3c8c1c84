// A match's two rays and their distance: the bundle adjustment's residual,
// with its derivatives.
#ifndef RAYERROR_H
#define RAYERROR_H

#include "lensdistortion.h"

#include <ceres/ceres.h>
#include <ceres/evaluation_callback.h>
#include <ceres/rotation.h>

#include <array>
#include <cmath>
#include <vector>

namespace CameraModel {

// A match's point in one photo, with that photo's principal point.
struct Observation {
    double x, y, cx, cy;
};

// The unit ray through the observed point, in the camera's frame; without
// the lens, as if k1 were 0.
template <typename T>
void cameraRay(const Observation &o, const T &focal, const T &k1, T *ray, bool lens = true)
{
    using std::sqrt;
    T x = (T(o.x) - T(o.cx)) / focal;
    T y = (T(o.y) - T(o.cy)) / focal;
    if (lens) {
        undistort(k1, x, y);
    }
    const T length = sqrt(x * x + y * y + T(1));
    ray[0] = x / length;
    ray[1] = y / length;
    ray[2] = T(1) / length;
}

// The unit world ray through the observed point of a camera.
template <typename T>
void worldRay(const Observation &o, const T *rotation, const T &focal, const T &k1, T *world)
{
    T ray[3];
    cameraRay(o, focal, k1, ray);
    const T inverse[3] = {-rotation[0], -rotation[1], -rotation[2]};
    ceres::AngleAxisRotatePoint(inverse, ray, world);
}

// A camera's turn from its frame to the world's and its derivatives by the
// camera's angle-axis.
struct CameraTurn {
    double toWorld[3][3];       // [world axis][camera axis]
    double byRotation[3][3][3]; // [angle-axis component][world axis][camera axis]
};

inline CameraTurn cameraTurn(const double *rotation)
{
    using Turn = ceres::Jet<double, 3>;
    Turn inverse[3];
    for (int k = 0; k < 3; ++k) {
        inverse[k] = Turn(-rotation[k], k);
        inverse[k].v = -inverse[k].v;
    }
    Turn matrix[9];
    ceres::AngleAxisToRotationMatrix(inverse, ceres::RowMajorAdapter3x3(matrix));
    CameraTurn turn;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            turn.toWorld[r][c] = matrix[3 * r + c].a;
            for (int k = 0; k < 3; ++k) {
                turn.byRotation[k][r][c] = matrix[3 * r + c].v[k];
            }
        }
    }
    return turn;
}

// Every photo's turn at the point that Ceres evaluates next, made once per
// photo rather than once per match and side: the sines and the derivatives
// of a turn took half of a residual's time. Ceres writes the point into
// angleAxis before it calls PrepareForEvaluation.
class CameraTurns : public ceres::EvaluationCallback {
public:
    explicit CameraTurns(const std::vector<std::array<double, 3>> &angleAxis)
        : m_angleAxis(angleAxis), m_turns(angleAxis.size())
    {
        PrepareForEvaluation(true, true);
    }
    void PrepareForEvaluation(bool, bool) override
    {
        for (size_t photo = 0; photo < m_angleAxis.size(); ++photo) {
            m_turns[photo] = cameraTurn(m_angleAxis[photo].data());
        }
    }
    const CameraTurn &operator[](int photo) const { return m_turns[photo]; }

private:
    const std::vector<std::array<double, 3>> &m_angleAxis;
    std::vector<CameraTurn> m_turns;
};

// A world ray with its derivatives by the camera's angle-axis, focal and k1.
struct TracedRay {
    double world[3];
    double byRotation[3][3]; // [world axis][angle-axis component]
    double byFocal[3];
    double byK1[3];
};

// The lens part depends on the focal and k1 only, the turn on the rotation
// only: the lens is differentiated by its two unknowns, the turn comes with
// its own, and the two are joined by the chain rule, where one automatic
// derivative by all eight unknowns of a match carried eight derivatives
// through the lens's Newton steps and the turn's sines. The fit's
// derivatives take a third of their time so.
inline void traceRay(const Observation &o, const CameraTurn &turn, double focal, double k1, bool lens,
                     TracedRay &traced)
{
    using Lens = ceres::Jet<double, 2>; // by the focal, by k1
    Lens ray[3];
    cameraRay(o, Lens(focal, 0), Lens(k1, 1), ray, lens);
    for (int r = 0; r < 3; ++r) {
        traced.world[r] = 0;
        traced.byFocal[r] = 0;
        traced.byK1[r] = 0;
        for (int c = 0; c < 3; ++c) {
            traced.world[r] += turn.toWorld[r][c] * ray[c].a;
            traced.byFocal[r] += turn.toWorld[r][c] * ray[c].v[0];
            traced.byK1[r] += turn.toWorld[r][c] * ray[c].v[1];
        }
        for (int k = 0; k < 3; ++k) {
            traced.byRotation[r][k] = 0;
            for (int c = 0; c < 3; ++c) {
                traced.byRotation[r][k] += turn.byRotation[k][r][c] * ray[c].a;
            }
        }
    }
}

// The world ray alone.
inline void turnedRay(const Observation &o, const CameraTurn &turn, double focal, double k1, bool lens,
                      double *world)
{
    double ray[3];
    cameraRay(o, focal, k1, ray, lens);
    for (int r = 0; r < 3; ++r) {
        world[r] = turn.toWorld[r][0] * ray[0] + turn.toWorld[r][1] * ray[1] + turn.toWorld[r][2] * ray[2];
    }
}

// The two rays of a match, apart by their chord times the geometric mean of
// the two focals: the distance in pixels near the photos' centres. Measured
// on the synthetic sets of the tests (ten seeds each) against the
// reprojection error sent both ways (two residuals of two per match), it
// reaches the same accuracy (rotation and focal errors alike within the
// noise), in up to 15 % fewer iterations, at 1.6 times the speed, and it has
// no point behind a camera nor beyond the lens's fold: the reprojection
// failed once in ten from a start 20 degrees off, where this converged.
// Photos of the same size share their focal, and Ceres takes a parameter
// block once per residual: the shared form has one focal block
// (source rotation, reference rotation, focal, k1), the other two (source
// rotation, reference rotation, source focal, reference focal, k1).
class RayError : public ceres::CostFunction {
public:
    // The photos' turns are read from turns, the rotation blocks' values
    // that Ceres passes are not.
    RayError(const Observation &source, const Observation &reference, const CameraTurns &turns, int sourcePhoto,
             int referencePhoto, bool sharedFocal)
        : m_source(source), m_reference(reference), m_turns(turns), m_sourcePhoto(sourcePhoto),
          m_referencePhoto(referencePhoto), m_sharedFocal(sharedFocal)
    {
        set_num_residuals(3);
        std::vector<int> &blocks = *mutable_parameter_block_sizes();
        blocks = {3, 3, 1};
        if (!sharedFocal) {
            blocks.push_back(1);
        }
        blocks.push_back(1);
    }

    bool Evaluate(double const *const *parameters, double *residuals, double **jacobians) const override
    {
        const CameraTurn &sourceTurn = m_turns[m_sourcePhoto];
        const CameraTurn &referenceTurn = m_turns[m_referencePhoto];
        const double sourceFocal = parameters[2][0];
        const double referenceFocal = m_sharedFocal ? sourceFocal : parameters[3][0];
        const int k1Block = m_sharedFocal ? 3 : 4;
        const double k1 = parameters[k1Block][0];
        const double scale = std::sqrt(sourceFocal * referenceFocal);
        // k1 at 0 leaves a ray and its derivative by the focal as they are,
        // to the bit: the fit without the lens term skips the lens's Newton
        // steps, a third of its time.
        const bool lens = k1 != 0 || (jacobians && jacobians[k1Block]);
        if (!jacobians) {
            double a[3], b[3];
            turnedRay(m_source, sourceTurn, sourceFocal, k1, lens, a);
            turnedRay(m_reference, referenceTurn, referenceFocal, k1, lens, b);
            for (int i = 0; i < 3; ++i) {
                residuals[i] = scale * (a[i] - b[i]);
            }
            return true;
        }
        TracedRay a, b;
        traceRay(m_source, sourceTurn, sourceFocal, k1, lens, a);
        traceRay(m_reference, referenceTurn, referenceFocal, k1, lens, b);
        double apart[3];
        for (int i = 0; i < 3; ++i) {
            apart[i] = a.world[i] - b.world[i];
            residuals[i] = scale * apart[i];
        }
        // d scale / d source focal and / d reference focal.
        const double bySource = 0.5 * referenceFocal / scale;
        const double byReference = 0.5 * sourceFocal / scale;
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                if (jacobians[0]) {
                    jacobians[0][3 * i + j] = scale * a.byRotation[i][j];
                }
                if (jacobians[1]) {
                    jacobians[1][3 * i + j] = -scale * b.byRotation[i][j];
                }
            }
            if (m_sharedFocal) {
                if (jacobians[2]) {
                    jacobians[2][i] = scale * (a.byFocal[i] - b.byFocal[i]) + apart[i] * (bySource + byReference);
                }
            } else {
                if (jacobians[2]) {
                    jacobians[2][i] = scale * a.byFocal[i] + apart[i] * bySource;
                }
                if (jacobians[3]) {
                    jacobians[3][i] = -scale * b.byFocal[i] + apart[i] * byReference;
                }
            }
            if (jacobians[k1Block]) {
                jacobians[k1Block][i] = scale * (a.byK1[i] - b.byK1[i]);
            }
        }
        return true;
    }

private:
    Observation m_source;
    Observation m_reference;
    const CameraTurns &m_turns;
    int m_sourcePhoto;
    int m_referencePhoto;
    bool m_sharedFocal;
};

} // namespace CameraModel

#endif
