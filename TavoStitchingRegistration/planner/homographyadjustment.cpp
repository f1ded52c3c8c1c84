/*
 * Fits the homographies of all linked photos together by damped least squares. The start is
 * rewritten in normalised coordinates, then each pass builds the normal equations from the
 * matches, solves them and keeps a step only if the cost does not rise. mapWithJacobian serves
 * both sides of a match: cost uses it for positions alone, the assembly for derivatives too. The
 * damping is carried from pass to pass. Pixels return only at the end, so a fit without an
 * accepted step leaves the caller's homographies untouched.
 */
#include "planner/homographyadjustment.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>

namespace HomographyAdjustment {

namespace {

using HomographyGeometry::Matrix3;

constexpr int parametersPerPhoto = 8;
constexpr int maxIterations = 100;
// Stop when a step moves no match by more than this many pixels.
constexpr double stopPx = 1e-7;

// Photo pixels to coordinates of about -1 ... 1 around the photo's centre:
// the entries of a homography in those coordinates are of one order of
// magnitude, which keeps the normal equations well conditioned.
struct Normalisation {
    double cx = 0;
    double cy = 0;
    double f = 1;
    // Takes pixel x to (x - cx) / f, and backward undoes it. For a 4000 x 3000 photo cx is 1999.5
    // and f is 2000, so pixel 0 becomes -0.99975 and pixel 3999 becomes 0.99975.
    Matrix3 forward() const { return {{1 / f, 0, -cx / f, 0, 1 / f, -cy / f, 0, 0, 1}}; }
    Matrix3 backward() const { return {{f, 0, cx, 0, f, cy, 0, 0, 1}}; }
};

Normalisation normalisation(QSize size)
{
    Normalisation n;
    n.cx = (size.width() - 1) / 2.0;
    n.cy = (size.height() - 1) / 2.0;
    // The floor of 1 keeps f at 0.5 or more, so an empty size cannot make the divisions by f
    // divide by zero.
    n.f = std::max(1, std::max(size.width(), size.height())) / 2.0;
    return n;
}

struct Match {
    int source;
    int reference;
    double sx, sy; // normalised source point
    double rx, ry; // normalised reference point
};

// Maps (x, y) by g and, when jacobian is given, writes d(u, v)/d(g0 ... g7),
// two rows of eight.
void mapWithJacobian(const Matrix3 &g, double x, double y, double &u, double &v, double *jacobian)
{
    const double w = g[6] * x + g[7] * y + g[8];
    u = (g[0] * x + g[1] * y + g[2]) / w;
    v = (g[3] * x + g[4] * y + g[5]) / w;
    if (!jacobian) {
        return;
    }
    // Quotient rule on u = N / w: g0 enters only N and gives x / w, while g6 enters only w and
    // gives -N * x / w^2, that is -u * x / w. The ninth entry has no column because no step
    // changes it.
    const double d[8] = {x / w, y / w, 1 / w, 0, 0, 0, -u * x / w, -u * y / w};
    const double e[8] = {0, 0, 0, x / w, y / w, 1 / w, -v * x / w, -v * y / w};
    std::copy(d, d + 8, jacobian);
    std::copy(e, e + 8, jacobian + 8);
}

double cost(const std::vector<Match> &matches, const std::vector<Matrix3> &g)
{
    double sum = 0;
    for (const Match &m : matches) {
        double su, sv, ru, rv;
        mapWithJacobian(g[m.source], m.sx, m.sy, su, sv, nullptr);
        mapWithJacobian(g[m.reference], m.rx, m.ry, ru, rv, nullptr);
        sum += (su - ru) * (su - ru) + (sv - rv) * (sv - rv);
    }
    return sum;
}

} // namespace

// sizes and homographies are both indexed by photo, the reference and the links' indices must lie
// within them, and every link must point to a list of matches.
Outcome adjust(const std::vector<QSize> &sizes, int reference, const std::vector<Link> &links,
               std::vector<Matrix3> &homographies)
{
    Outcome outcome;
    const int photos = int(sizes.size());
    // The unknowns: eight per photo named by a link, the reference excepted.
    std::vector<int> slot(photos, -1);
    int unknowns = 0;
    for (const Link &link : links) {
        for (int photo : {link.source, link.reference}) {
            // A slot is the photo's first row in the system; -1 marks a photo held fixed. With
            // links 0-1 and 1-2 and reference 1, photo 0 gets slot 0, photo 2 gets slot 8 and
            // unknowns ends at 16.
            if (photo != reference && slot[photo] < 0) {
                slot[photo] = unknowns;
                unknowns += parametersPerPhoto;
            }
        }
    }
    std::vector<Normalisation> norms(photos);
    for (int i = 0; i < photos; ++i) {
        norms[i] = normalisation(sizes[i]);
    }
    const Normalisation &frame = norms[reference];
    std::vector<Matrix3> g(photos, HomographyGeometry::identity);
    for (int i = 0; i < photos; ++i) {
        // Read from the right: normalised photo point to pixels, through the homography, then into
        // the reference's normalised frame. The write-back at the end applies the exact reverse,
        // so the two must change together.
        g[i] = HomographyGeometry::normalized(HomographyGeometry::multiply(
            frame.forward(), HomographyGeometry::multiply(homographies[i], norms[i].backward())));
    }
    std::vector<Match> matches;
    for (const Link &link : links) {
        const Normalisation &s = norms[link.source];
        const Normalisation &r = norms[link.reference];
        for (const FeatureRegistration::Correspondence &c : *link.matches) {
            matches.push_back({link.source, link.reference, (c.source.x - s.cx) / s.f, (c.source.y - s.cy) / s.f,
                               (c.reference.x - r.cx) / r.f, (c.reference.y - r.cy) / r.f});
        }
    }
    outcome.matches = int(matches.size());
    // Beyond this point there is at least one match, which the divisions by matches.size() below
    // rely on.
    if (unknowns == 0 || matches.empty()) {
        return outcome;
    }

    double current = cost(matches, g);
    double lambda = 1e-3;
    for (int iteration = 0; iteration < maxIterations && std::isfinite(current); ++iteration) {
        cv::Mat normal = cv::Mat::zeros(unknowns, unknowns, CV_64F);
        cv::Mat gradient = cv::Mat::zeros(unknowns, 1, CV_64F);
        for (const Match &m : matches) {
            double su, sv, ru, rv, js[16], jr[16];
            mapWithJacobian(g[m.source], m.sx, m.sy, su, sv, js);
            mapWithJacobian(g[m.reference], m.rx, m.ry, ru, rv, jr);
            for (int i = 0; i < 16; ++i) {
                // The residual is source minus reference, so the reference side's derivatives
                // enter with the opposite sign.
                jr[i] = -jr[i];
            }
            const double residual[2] = {su - ru, sv - rv};
            const struct {
                int slot;
                const double *jacobian;
            } blocks[2] = {{slot[m.source], js}, {slot[m.reference], jr}};
            for (const auto &a : blocks) {
                // A fixed photo still shapes the residual but has no rows or columns of its own.
                if (a.slot < 0) {
                    continue;
                }
                for (int row = 0; row < 2; ++row) {
                    for (int i = 0; i < parametersPerPhoto; ++i) {
                        gradient.at<double>(a.slot + i) += a.jacobian[row * 8 + i] * residual[row];
                    }
                }
                for (const auto &b : blocks) {
                    if (b.slot < 0) {
                        continue;
                    }
                    for (int i = 0; i < parametersPerPhoto; ++i) {
                        // Adds one 8 x 8 block of J^T J. Both orders of a and b are visited, so
                        // the blocks off the diagonal are filled on either side and the matrix
                        // stays symmetric.
                        double *line = normal.ptr<double>(a.slot + i) + b.slot;
                        for (int j = 0; j < parametersPerPhoto; ++j) {
                            line[j] += a.jacobian[i] * b.jacobian[j] + a.jacobian[8 + i] * b.jacobian[8 + j];
                        }
                    }
                }
            }
        }
        bool improved = false;
        while (!improved && lambda < 1e12) {
            cv::Mat damped = normal.clone();
            for (int i = 0; i < unknowns; ++i) {
                // Scaling the diagonal, rather than adding a constant, damps each unknown in
                // proportion to its own curvature. A large lambda gives a short, cautious step, a
                // small one nearly a Gauss-Newton step.
                damped.at<double>(i, i) *= 1 + lambda;
            }
            cv::Mat step;
            // Cholesky fails when the matrix is not positive definite; more damping is then tried
            // on a fresh copy of normal.
            if (!cv::solve(damped, -gradient, step, cv::DECOMP_CHOLESKY)) {
                lambda *= 10;
                continue;
            }
            std::vector<Matrix3> trial = g;
            for (int photo = 0; photo < photos; ++photo) {
                if (slot[photo] >= 0) {
                    for (int i = 0; i < parametersPerPhoto; ++i) {
                        trial[photo][i] += step.at<double>(slot[photo] + i);
                    }
                }
            }
            const double trialCost = cost(matches, trial);
            // An equal cost is accepted as well: the step then counts as no movement and ends the
            // fit below, instead of driving lambda up to its limit.
            if (std::isfinite(trialCost) && trialCost <= current) {
                // How far the step moved the matches, in reference pixels.
                const double moved = std::sqrt(std::max(0.0, current - trialCost) / double(matches.size())) * frame.f;
                double largestStep = 0;
                for (int i = 0; i < unknowns; ++i) {
                    largestStep = std::max(largestStep, std::abs(step.at<double>(i)));
                }
                g = trial;
                current = trialCost;
                lambda = std::max(1e-9, lambda / 10);
                improved = true;
                outcome.converged = true;
                // Either test is enough to stop. With f = 2000 and 100 matches, a fall in cost of
                // 1e-8 gives moved = sqrt(1e-10) * 2000 = 0.02 px, so the fit goes on unless the
                // largest step is tiny.
                if (largestStep * frame.f < stopPx || moved < stopPx) {
                    iteration = maxIterations;
                }
            } else {
                lambda *= 10;
            }
        }
        // No damping up to the limit gave an acceptable step, so g stays at the last accepted one.
        if (!improved) {
            break;
        }
    }
    for (int i = 0; i < photos && outcome.converged; ++i) {
        if (slot[i] >= 0) {
            homographies[i] = HomographyGeometry::normalized(HomographyGeometry::multiply(
                frame.backward(), HomographyGeometry::multiply(g[i], norms[i].forward())));
        }
    }
    // The cost is in squared normalised units, and frame.f brings its root back to reference
    // pixels: a cost of 1e-4 over 100 matches with f = 2000 gives 2 px.
    outcome.rmsPx = std::sqrt(current / double(matches.size())) * frame.f;
    return outcome;
}

} // namespace HomographyAdjustment
