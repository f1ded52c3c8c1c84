/*
 * Ranks placed photos by rectangle and pixels instead of by their position in the list. Pixels are
 * hashed only where photos share a rectangle, as the hash merely breaks ties there. inRankOrder
 * then inverts the ranks from contentRanks into a list of indices to walk.
 */
#include "seams/tavostitchingphotoorder.h"

#include <algorithm>
#include <numeric>
#include <tuple>

namespace TavoStitchingSeams {

namespace {

// A hash of a photo's pixels, to order photos that lie on the same rectangle.
quint64 contentHash(const QImage &image)
{
    quint64 hash = 14695981039346656037ull;
    for (int y = 0; y < image.height(); ++y) {
        const auto *row = reinterpret_cast<const quint32 *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            hash = (hash ^ row[x]) * 1099511628211ull;
        }
    }
    return hash;
}

} // namespace

std::vector<int> contentRanks(const std::vector<PlacedPhoto> &photos)
{
    const int n = int(photos.size());
    std::vector<quint64> hashes(std::size_t(n), 0);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            // A photo alone on its rectangle keeps 0, since its key differs from the others before
            // the hash is compared.
            if (i != j && photos[std::size_t(i)].rect == photos[std::size_t(j)].rect) {
                hashes[std::size_t(i)] = contentHash(photos[std::size_t(i)].image);
                break;
            }
        }
    }
    const auto key = [&](int k) {
        const QRect &r = photos[std::size_t(k)].rect;
        return std::make_tuple(r.top(), r.left(), r.height(), r.width(), hashes[std::size_t(k)]);
    };
    std::vector<int> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    // Photos with equal keys keep their input order and still get distinct ranks.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return key(a) < key(b); });
    std::vector<int> rank(static_cast<std::size_t>(n));
    for (int r = 0; r < n; ++r) {
        // An order of {2, 0, 1} gives the ranks {1, 2, 0}.
        rank[std::size_t(order[std::size_t(r)])] = r;
    }
    return rank;
}

std::vector<int> inRankOrder(const std::vector<int> &ranks)
{
    std::vector<int> order(ranks.size());
    for (std::size_t k = 0; k < ranks.size(); ++k) {
        // ranks must hold each of 0 to size - 1 once, as its values index order unchecked.
        order[std::size_t(ranks[k])] = int(k);
    }
    return order;
}

} // namespace TavoStitchingSeams
