/*
 * Gives every photo that the pairs connect to the root a starting rotation, by chaining pairwise
 * rotations outward from it. A spanning tree of the pairs with the most matches fixes the path to
 * each photo, and a breadth-first walk multiplies the rotations along it. The cameras' focals and
 * principal points must be set beforehand, since they turn a homography into a rotation. Only
 * rotations are written, and photos out of reach keep theirs.
 */
#include "initialrotations.h"

#include "graph/disjointsets.h"

#include <Eigen/Dense>

#include <algorithm>
#include <numeric>
#include <tuple>

namespace CameraModel {

namespace {

// Kruskal's algorithm: the pairs, strongest first, each taken when it joins
// two photos not yet joined.
std::vector<const PairHomography *> maximumSpanningTree(const std::vector<PairHomography> &pairs, int photos)
{
    // Pointers into the caller's vector, which must stay unchanged while the tree is in use.
    std::vector<const PairHomography *> order;
    for (const PairHomography &pair : pairs) {
        if (pair.source >= 0 && pair.reference >= 0 && pair.source < photos && pair.reference < photos &&
            pair.source != pair.reference) {
            order.push_back(&pair);
        }
    }
    const auto key = [](const PairHomography *p) {
        // Negated matches put the strongest pair first. The photo indices break ties, so that
        // equal counts do not leave the choice to the order of the input.
        return std::make_tuple(-p->matches, std::min(p->source, p->reference), std::max(p->source, p->reference),
                               p->source);
    };
    std::stable_sort(order.begin(), order.end(),
                     [&](const PairHomography *a, const PairHomography *b) { return key(a) < key(b); });
    std::vector<int> parent(photos);
    std::iota(parent.begin(), parent.end(), 0);
    std::vector<const PairHomography *> tree;
    for (const PairHomography *pair : order) {
        const int a = disjointSetRoot(parent, pair->source);
        const int b = disjointSetRoot(parent, pair->reference);
        if (a != b) {
            // Linking the roots merges both sets whole. A later pair within the merged set finds
            // equal roots and is left out, which keeps the tree free of loops.
            parent[std::max(a, b)] = std::min(a, b);
            tree.push_back(pair);
        }
    }
    return tree;
}

} // namespace

Eigen::Matrix3d relativeRotation(const PairHomography &pair, const TavoStitchingCamera &source,
                                 const TavoStitchingCamera &reference)
{
    Eigen::Matrix3d m = pixelMatrix(reference).inverse() * toEigen(pair.homography) * pixelMatrix(source);
    // A homography is known up to scale, its sign too: K_ref^-1 H K_src is
    // lambda R, whose determinant has lambda's sign.
    if (m.determinant() < 0) {
        m = -m;
    }
    // U V^T is the orthogonal matrix nearest to m; dropping the singular values removes the
    // unknown scale as well as the noise's stretching.
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d u = svd.matrixU();
    if ((u * svd.matrixV().transpose()).determinant() < 0) {
        // The last column belongs to the smallest singular value, so flipping it turns a
        // reflection into a rotation at the least cost.
        u.col(2) = -u.col(2);
    }
    return u * svd.matrixV().transpose();
}

int initialRotations(const std::vector<PairHomography> &pairs, int root, std::vector<TavoStitchingCamera> &cameras)
{
    const int photos = int(cameras.size());
    if (root < 0 || root >= photos) {
        return 0;
    }
    const std::vector<const PairHomography *> tree = maximumSpanningTree(pairs, photos);
    // Each pair is listed under both its photos, so the walk can cross it from either end.
    std::vector<std::vector<const PairHomography *>> links(photos);
    for (const PairHomography *pair : tree) {
        links[pair->source].push_back(pair);
        links[pair->reference].push_back(pair);
    }
    // The tree holds one path from root to each photo: the order of the walk
    // changes nothing.
    std::vector<bool> placed(photos, false);
    std::vector<int> queue{root};
    placed[root] = true;
    cameras[root].rotation = fromEigen(Eigen::Matrix3d::Identity());
    // The queue grows inside the loop, hence an index and not an iterator.
    for (size_t next = 0; next < queue.size(); ++next) {
        const int photo = queue[next];
        for (const PairHomography *pair : links[photo]) {
            const int other = pair->source == photo ? pair->reference : pair->source;
            if (placed[other]) {
                continue;
            }
            // R_ref = R_rel R_src, world to camera.
            const Eigen::Matrix3d rel = relativeRotation(*pair, cameras[pair->source], cameras[pair->reference]);
            const Eigen::Matrix3d known = toEigen(cameras[photo].rotation);
            // Reached from its reference, the pair is undone: R_src = R_rel^T R_ref, as a
            // rotation's transpose is its inverse.
            cameras[other].rotation = fromEigen(pair->source == photo ? Eigen::Matrix3d(rel * known)
                                                                      : Eigen::Matrix3d(rel.transpose() * known));
            placed[other] = true;
            queue.push_back(other);
        }
    }
    // Counts the root too: 1 when no pair reaches it, and fewer than the cameras when the pairs
    // leave separate groups.
    return int(queue.size());
}

} // namespace CameraModel
