#include "bundleadjustment.h"

#include "camerageometry.h"
#include "rayerror.h"

#include "boundary/sidebyside.h"

#include <Eigen/Dense>
#include <ceres/ceres.h>
#include <ceres/rotation.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <tuple>

namespace CameraModel {

namespace {

// The unknowns, in the blocks that Ceres is given.
struct Parameters {
    std::vector<std::array<double, 3>> angleAxis; // per photo, world to camera
    std::vector<int> group;                       // per photo: its focal's index, -1 outside the pairs
    std::vector<double> focals;
    double k1 = 0;
    int gauge = -1;
    int free = 0; // the count of unknowns that the fit moves, k1 aside
};

// The pairs as one canonical list: each with source < reference, the same
// pair given twice merged, sorted by photos and their matches by
// coordinates, so that nothing of the input's order reaches Ceres. A pair
// without matches names no photo.
std::vector<PairMatches> canonicalPairs(const std::vector<PairMatches> &pairs)
{
    std::map<std::pair<int, int>, std::vector<PointMatch>> byPhotos;
    for (const PairMatches &pair : pairs) {
        if (pair.matches.empty()) {
            continue;
        }
        const bool swapped = pair.source > pair.reference;
        std::vector<PointMatch> &matches = byPhotos[std::minmax(pair.source, pair.reference)];
        for (const PointMatch &m : pair.matches) {
            matches.push_back(swapped ? PointMatch{m.referenceX, m.referenceY, m.sourceX, m.sourceY} : m);
        }
    }
    std::vector<PairMatches> canonical;
    for (auto &[photos, matches] : byPhotos) {
        const auto key = [](const PointMatch &m) {
            return std::make_tuple(m.sourceX, m.sourceY, m.referenceX, m.referenceY);
        };
        std::sort(matches.begin(), matches.end(),
                  [&](const PointMatch &a, const PointMatch &b) { return key(a) < key(b); });
        canonical.push_back({photos.first, photos.second, std::move(matches)});
    }
    return canonical;
}

// What makes the input unusable, in plain words; empty when fine.
QString inputDefect(const std::vector<QSize> &sizes, const std::vector<TavoStitchingCamera> &start,
                    const std::vector<PairMatches> &pairs, const BundleOptions &options)
{
    if (!(options.lossScalePx > 0) || !std::isfinite(options.lossScalePx)) {
        return QStringLiteral("the loss scale %1 px is not a positive length").arg(options.lossScalePx);
    }
    const int photos = int(sizes.size());
    if (int(start.size()) != photos) {
        return QStringLiteral("the cameras given are %1 for %2 photos").arg(start.size()).arg(photos);
    }
    int matches = 0;
    for (const PairMatches &pair : pairs) {
        if (pair.source < 0 || pair.reference < 0 || pair.source >= photos || pair.reference >= photos) {
            return QStringLiteral("a pair names photo %1 and %2 of %3").arg(pair.source).arg(pair.reference).arg(photos);
        }
        if (pair.source == pair.reference) {
            return QStringLiteral("a pair names photo %1 twice").arg(pair.source);
        }
        for (int photo : {pair.source, pair.reference}) {
            if (!(start[photo].focalPx > 0) || !std::isfinite(start[photo].focalPx)) {
                return QStringLiteral("photo %1 has no focal to start from").arg(photo);
            }
            if (sizes[photo].isEmpty()) {
                return QStringLiteral("photo %1 is empty").arg(photo);
            }
            const Eigen::Matrix3d r = toEigen(start[photo].rotation);
            if (!(r * r.transpose()).isIdentity(1e-6) || !(r.determinant() > 0)) {
                return QStringLiteral("the start of photo %1 holds no rotation").arg(photo);
            }
        }
        for (const PointMatch &m : pair.matches) {
            if (!std::isfinite(m.sourceX) || !std::isfinite(m.sourceY) || !std::isfinite(m.referenceX) ||
                !std::isfinite(m.referenceY)) {
                return QStringLiteral("a match of photo %1 and %2 is not a finite point")
                    .arg(pair.source)
                    .arg(pair.reference);
            }
        }
        matches += int(pair.matches.size());
    }
    if (matches == 0) {
        return QStringLiteral("there are no matches to fit");
    }
    return {};
}

Parameters startParameters(const std::vector<QSize> &sizes, const std::vector<TavoStitchingCamera> &start,
                           const std::vector<PairMatches> &pairs)
{
    Parameters p;
    const int photos = int(sizes.size());
    p.angleAxis.resize(photos);
    p.group.assign(photos, -1);
    std::vector<bool> named(photos, false);
    for (const PairMatches &pair : pairs) {
        named[pair.source] = named[pair.reference] = true;
    }
    std::vector<QSize> groupSizes;
    for (int photo = 0; photo < photos; ++photo) {
        ceres::RotationMatrixToAngleAxis(ceres::RowMajorAdapter3x3(start[photo].rotation.data()),
                                         p.angleAxis[photo].data());
        if (!named[photo]) {
            continue;
        }
        if (p.gauge < 0) {
            p.gauge = photo;
        } else {
            p.free += 3;
        }
        const auto same = std::find(groupSizes.begin(), groupSizes.end(), sizes[photo]);
        p.group[photo] = int(same - groupSizes.begin());
        if (same == groupSizes.end()) {
            groupSizes.push_back(sizes[photo]);
            p.focals.push_back(start[photo].focalPx);
            ++p.free;
        }
    }
    return p;
}

// The problem: a residual block per match (its two rays), a Cauchy loss on
// each, the gauge's rotation held, k1 held at its value unless fitted.
// Cauchy rather than Huber: with 3 % of the matches anywhere in the photo,
// Huber's pull, the same however far off a match is, left the rotations of
// the tests' sets 2 to 5 degrees off; Cauchy's, which fades, a few
// thousandths.
void buildProblem(const std::vector<QSize> &sizes, const std::vector<PairMatches> &pairs, const BundleOptions &options,
                  bool fitK1, Parameters &p, const CameraTurns &turns, ceres::Problem &problem)
{
    ceres::LossFunction *loss = new ceres::CauchyLoss(options.lossScalePx);
    for (const PairMatches &pair : pairs) {
        const Eigen::Vector2d sourceCentre = photoCentre(sizes[pair.source]);
        const Eigen::Vector2d referenceCentre = photoCentre(sizes[pair.reference]);
        double *sourceRotation = p.angleAxis[pair.source].data();
        double *referenceRotation = p.angleAxis[pair.reference].data();
        double *sourceFocal = &p.focals[p.group[pair.source]];
        double *referenceFocal = &p.focals[p.group[pair.reference]];
        for (const PointMatch &m : pair.matches) {
            const Observation source{m.sourceX, m.sourceY, sourceCentre.x(), sourceCentre.y()};
            const Observation reference{m.referenceX, m.referenceY, referenceCentre.x(), referenceCentre.y()};
            if (sourceFocal == referenceFocal) {
                problem.AddResidualBlock(new RayError(source, reference, turns, pair.source, pair.reference, true),
                                         loss, sourceRotation, referenceRotation, sourceFocal, &p.k1);
            } else {
                problem.AddResidualBlock(new RayError(source, reference, turns, pair.source, pair.reference, false),
                                         loss, sourceRotation, referenceRotation, sourceFocal, referenceFocal, &p.k1);
            }
        }
    }
    problem.SetParameterBlockConstant(p.angleAxis[p.gauge].data());
    if (!fitK1) {
        problem.SetParameterBlockConstant(&p.k1);
    }
}

ceres::Solver::Summary solve(const std::vector<QSize> &sizes, const std::vector<PairMatches> &pairs,
                             const BundleOptions &options, bool fitK1, Parameters &p)
{
    CameraTurns turns(p.angleAxis);
    ceres::Problem::Options problemOptions;
    problemOptions.evaluation_callback = &turns;
    ceres::Problem problem(problemOptions);
    buildProblem(sizes, pairs, options, fitK1, p, turns, problem);
    ceres::Solver::Options solver;
    // Each match ties two photos: sparse normal equations grow with the
    // photos, not their square; Eigen's factorisation runs no threads of its
    // own.
    solver.linear_solver_type = ceres::SPARSE_NORMAL_CHOLESKY;
    solver.sparse_linear_algebra_library_type = ceres::EIGEN_SPARSE;
    // Ceres sums the cost over its threads by the work each took, which
    // the scheduler decides, and the trust region follows the cost's last
    // bits. Its results came out the same on 1 to 15 threads on the tests'
    // sets, but nothing holds them so; four threads saved a quarter of the
    // 60 ms that a set of 7 photos takes.
    solver.num_threads = 1;
    solver.max_num_iterations = std::max(1, options.maxIterations);
    solver.function_tolerance = 1e-12;
    solver.parameter_tolerance = 1e-12;
    solver.gradient_tolerance = 1e-14;
    solver.logging_type = ceres::SILENT;
    solver.minimizer_progress_to_stdout = false;
    ceres::Solver::Summary summary;
    ceres::Solve(solver, &problem, &summary);
    return summary;
}

// k1 is kept when the fit with it lowers the robust error by more than a
// model with one more parameter would by chance: the cost falls by more
// than 6 % (the rms by about 3 %) and an F test of one parameter more
// passes at 0.1 % (F(1, n) > 10.83 for the large n of a set's matches).
bool k1Pays(double costWithout, double costWith, int residuals, int freeParameters)
{
    const double remaining = residuals - freeParameters - 1;
    if (remaining <= 0 || !(costWith >= 0) || !(costWith < 0.94 * costWithout)) {
        return false;
    }
    return (costWithout - costWith) / (std::max(costWith, 1e-300) / remaining) > 10.83;
}

BundleResult::Termination terminationOf(const ceres::Solver::Summary &summary)
{
    switch (summary.termination_type) {
    case ceres::CONVERGENCE:
        return BundleResult::Termination::Converged;
    case ceres::NO_CONVERGENCE:
        return BundleResult::Termination::IterationLimit;
    default:
        return BundleResult::Termination::Failure;
    }
}

TavoStitchingCamera cameraOf(const Parameters &p, int photo, QSize size, const TavoStitchingCamera &start)
{
    if (p.group[photo] < 0) {
        return start;
    }
    TavoStitchingCamera camera;
    camera.focalPx = p.focals[p.group[photo]];
    const Eigen::Vector2d centre = photoCentre(size);
    camera.principalX = centre.x();
    camera.principalY = centre.y();
    // The gauge's rotation as given, not through its angle-axis form.
    camera.rotation = start.rotation;
    if (photo != p.gauge) {
        ceres::AngleAxisToRotationMatrix(p.angleAxis[photo].data(), ceres::RowMajorAdapter3x3(camera.rotation.data()));
    }
    camera.k1 = p.k1;
    return camera;
}

// Where the world ray lands in the camera, in pixels; false behind it.
bool projectRay(const double *world, const double *rotation, double focal, double k1, const Eigen::Vector2d &centre,
                Eigen::Vector2d &pixel)
{
    double seen[3];
    ceres::AngleAxisRotatePoint(rotation, world, seen);
    if (!(seen[2] > 0)) {
        return false;
    }
    double x = seen[0] / seen[2];
    double y = seen[1] / seen[2];
    distort(k1, x, y);
    pixel = centre + focal * Eigen::Vector2d(x, y);
    return true;
}

// The per-pair and overall rms of the reprojection error, each match's ray
// sent both ways; false when a ray lands behind the other photo.
bool measure(const std::vector<QSize> &sizes, const std::vector<PairMatches> &pairs, const Parameters &p,
             BundleResult &result)
{
    double total = 0;
    for (const PairMatches &pair : pairs) {
        const Eigen::Vector2d centres[2] = {photoCentre(sizes[pair.source]), photoCentre(sizes[pair.reference])};
        const int photos[2] = {pair.source, pair.reference};
        double sum = 0;
        for (const PointMatch &m : pair.matches) {
            const Eigen::Vector2d points[2] = {{m.sourceX, m.sourceY}, {m.referenceX, m.referenceY}};
            for (int from = 0; from < 2; ++from) {
                const int to = 1 - from;
                const Observation seen{points[from].x(), points[from].y(), centres[from].x(), centres[from].y()};
                double world[3];
                worldRay(seen, p.angleAxis[photos[from]].data(), p.focals[p.group[photos[from]]], p.k1, world);
                Eigen::Vector2d landed;
                if (!projectRay(world, p.angleAxis[photos[to]].data(), p.focals[p.group[photos[to]]], p.k1,
                                centres[to], landed)) {
                    return false;
                }
                sum += (landed - points[to]).squaredNorm();
            }
        }
        const int n = int(pair.matches.size());
        result.pairs.push_back({pair.source, pair.reference, n, n ? std::sqrt(sum / (2.0 * n)) : 0});
        result.matches += n;
        total += sum;
    }
    result.rmsPx = std::sqrt(total / (2.0 * result.matches));
    return true;
}

BundleResult failure(const std::vector<TavoStitchingCamera> &start, const QString &reason)
{
    BundleResult result;
    result.cameras = start;
    result.termination = BundleResult::Termination::Failure;
    result.reason = reason;
    return result;
}

} // namespace

BundleResult adjustCameras(const std::vector<QSize> &sizes, const std::vector<TavoStitchingCamera> &start,
                           const std::vector<PairMatches> &pairs, const BundleOptions &options)
{
    try {
        const QString defect = inputDefect(sizes, start, pairs, options);
        if (!defect.isEmpty()) {
            return failure(start, defect);
        }
        const std::vector<PairMatches> canonical = canonicalPairs(pairs);
        Parameters p = startParameters(sizes, start, canonical);
        const bool fitFirst = options.lens == BundleOptions::Lens::FitK1;
        ceres::Solver::Summary summary;
        int iterations = 0;
        if (options.lens == BundleOptions::Lens::Auto) {
            // Each fit on one thread, from the same start: neither depends
            // on the other, nor on the threads.
            Parameters withK1 = p;
            ceres::Solver::Summary second;
            FeatureRegistration::sideBySide(
                options.threads, [&] { second = solve(sizes, canonical, options, true, withK1); },
                [&] { summary = solve(sizes, canonical, options, false, p); });
            iterations = int(summary.iterations.size()) + int(second.iterations.size()) - 2;
            if (terminationOf(summary) != BundleResult::Termination::Failure &&
                terminationOf(second) != BundleResult::Termination::Failure &&
                k1Pays(summary.final_cost, second.final_cost, second.num_residuals, p.free)) {
                p = withK1;
                summary = second;
            }
        } else {
            summary = solve(sizes, canonical, options, fitFirst, p);
            iterations = int(summary.iterations.size()) - 1;
        }
        BundleResult result;
        result.termination = terminationOf(summary);
        result.iterations = iterations;
        result.reason = QString::fromStdString(summary.message).simplified();
        if (result.termination == BundleResult::Termination::Failure) {
            return failure(start, result.reason);
        }
        if (!measure(sizes, canonical, p, result)) {
            return failure(start, QStringLiteral("a match's ray lands behind the other photo after the fit"));
        }
        for (int photo = 0; photo < int(sizes.size()); ++photo) {
            result.cameras.push_back(cameraOf(p, photo, sizes[photo], start[photo]));
        }
        return result;
    } catch (const std::bad_alloc &) {
        return failure(start, QStringLiteral("out of memory in the bundle adjustment"));
    } catch (...) {
        return failure(start, QStringLiteral("the bundle adjustment failed unexpectedly"));
    }
}

} // namespace CameraModel
