// The minimum cut of a graph whose nodes each have up to four neighbours (a
// grid, or any part of one), by the augmenting-tree algorithm of Boykov and
// Kolmogorov: search trees grow from both terminals and are reused after
// every augmentation. Integer capacities keep it exact; it visits nodes in
// index order only, so the cut depends on the graph alone. Internal, not
// installed.
#ifndef TAVOSTITCHINGMAXFLOW_H
#define TAVOSTITCHINGMAXFLOW_H

#include <cstdint>
#include <vector>

namespace TavoStitchingSeams {

class MaxFlow
{
public:
    // Directions of a node's arcs; each has its reverse at the neighbour in
    // the opposite direction (d ^ 1).
    enum Direction { Right = 0, Left = 1, Down = 2, Up = 3 };
    static constexpr int noNeighbour = -1;

    explicit MaxFlow(int nodes);

    int nodes() const { return int(m_terminal.size()); }
    // Links v and its neighbour u in direction d (u's direction towards v is
    // d ^ 1) with capacity in both directions.
    void link(int v, Direction d, int u, std::int32_t capacity);
    // Adds the costs of putting v on the sink side (toSource: the capacity
    // from the source) and on the source side (toSink).
    void addTerminals(int v, std::int64_t toSource, std::int64_t toSink);

    // The value of the minimum cut; afterwards sourceSide tells the side of
    // each node: the nodes the source still reaches through unsaturated
    // arcs, the rest on the sink's.
    std::int64_t solve();
    bool sourceSide(int v) const { return m_tree[std::size_t(v)] == sourceTree; }

private:
    enum Tree : std::uint8_t { freeNode = 0, sourceTree = 1, sinkTree = 2 };
    static constexpr std::int8_t terminalParent = 4;
    static constexpr std::int8_t noParent = -1;

    int neighbour(int v, int d) const { return m_neighbour[std::size_t(v) * 4 + std::size_t(d)]; }
    std::int32_t &residual(int v, int d) { return m_residual[std::size_t(v) * 4 + std::size_t(d)]; }
    // The residual capacity along a tree edge, in the tree's direction of
    // flow: from parent to child in the source tree, child to parent in the
    // sink tree.
    std::int32_t &treeResidual(int child, int parentDirection, Tree tree);
    void activate(int v);
    // Grows the trees; returns the source-tree node and direction of an arc
    // into the sink tree, or false when the trees have met nowhere.
    bool grow(int &from, int &direction);
    void augment(int from, int direction);
    void adopt();
    void adoptOrphan(int v);

    std::vector<int> m_neighbour;
    std::vector<std::int32_t> m_residual;
    // Positive: residual capacity from the source; negative: to the sink.
    std::vector<std::int64_t> m_terminal;
    std::vector<std::uint8_t> m_tree;
    std::vector<std::int8_t> m_parent;
    std::vector<std::uint8_t> m_active;
    // The distance heuristic of the algorithm: when a node's distance to its
    // terminal was last found, and that distance.
    std::vector<std::int64_t> m_stamp;
    std::vector<int> m_distance;
    std::vector<int> m_queue;
    std::size_t m_queueHead = 0;
    std::vector<int> m_orphans;
    std::int64_t m_time = 0;
    std::int64_t m_flow = 0;
};

} // namespace TavoStitchingSeams

#endif
