// Photos joined by pairs, as disjoint sets: the planner's groups and the
// spanning trees of the pairs' homographies and cameras.
#ifndef DISJOINTSETS_H
#define DISJOINTSETS_H

#include <vector>

// The root of element's set in parent (each element's parent, roots their
// own), halving the path on the way.
inline int disjointSetRoot(std::vector<int> &parent, int element)
{
    while (parent[element] != element) {
        parent[element] = parent[parent[element]];
        element = parent[element];
    }
    return element;
}

#endif
