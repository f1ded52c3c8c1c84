/*
 * Splits a graph into a source side and a sink side by pushing flow from one to the other. The
 * links and terminal costs go in first, then solve runs, and the tree each node ends in gives its
 * side. solve repeats three steps: grow extends the two search trees until an arc joins them,
 * augment pushes flow along the joined path, and adopt repairs the links this saturated. Node
 * state lies in flat arrays by node index, arcs at node * 4 + direction. No orphan may be left
 * when grow runs again, as it follows parents without checking whole paths.
 */
#include "seams/tavostitchingmaxflow.h"

#include <algorithm>
#include <limits>

namespace TavoStitchingSeams {

namespace {
// Larger than real distances, so it serves both as the mark of a cut-off path and as the starting
// value of a minimum.
constexpr int unreachable = std::numeric_limits<int>::max();
}

MaxFlow::MaxFlow(int nodes)
    : m_neighbour(std::size_t(nodes) * 4, noNeighbour)
    , m_residual(std::size_t(nodes) * 4, 0)
    , m_terminal(std::size_t(nodes), 0)
    , m_tree(std::size_t(nodes), freeNode)
    , m_parent(std::size_t(nodes), noParent)
    , m_active(std::size_t(nodes), 0)
    , m_stamp(std::size_t(nodes), 0)
    , m_distance(std::size_t(nodes), 0)
{
}

void MaxFlow::link(int v, Direction d, int u, std::int32_t capacity)
{
    // Direction d ^ 1 swaps 0 with 1 and 2 with 3. Linking node 5 to node 6 on its right fills
    // slot 20 (5 * 4 + 0) and slot 25 (6 * 4 + 1).
    m_neighbour[std::size_t(v) * 4 + std::size_t(d)] = u;
    m_neighbour[std::size_t(u) * 4 + std::size_t(d ^ 1)] = v;
    // The two residuals of a link keep the sum 2 * capacity, and one may take it all, so capacity
    // must not exceed half the range of int32. A second link in the same slot replaces the first.
    residual(v, d) = capacity;
    residual(u, d ^ 1) = capacity;
}

void MaxFlow::addTerminals(int v, std::int64_t toSource, std::int64_t toSink)
{
    // Only the difference matters for the cut; the common part is flow that
    // any cut pays.
    std::int64_t &net = m_terminal[std::size_t(v)];
    // Unfolds the net value again so that repeated calls add up. With net 5, adding 2 and 10 gives
    // 7 against 10: 7 goes to the flow and net becomes -3.
    const std::int64_t fromSource = std::max<std::int64_t>(net, 0) + toSource;
    const std::int64_t intoSink = std::max<std::int64_t>(-net, 0) + toSink;
    m_flow += std::min(fromSource, intoSink);
    net = fromSource - intoSink;
}

std::int32_t &MaxFlow::treeResidual(int child, int parentDirection, Tree tree)
{
    return tree == sourceTree ? residual(neighbour(child, parentDirection), parentDirection ^ 1)
                              : residual(child, parentDirection);
}

void MaxFlow::activate(int v)
{
    // The flag keeps a node from being queued twice; grow clears it on removal, so the node can be
    // queued again later.
    if (!m_active[std::size_t(v)]) {
        m_active[std::size_t(v)] = 1;
        m_queue.push_back(v);
    }
}

std::int64_t MaxFlow::solve()
{
    const int n = nodes();
    for (int v = 0; v < n; ++v) {
        const std::int64_t t = m_terminal[std::size_t(v)];
        if (t != 0) {
            // Nodes whose terminal costs cancel out stay free until a tree reaches them.
            m_tree[std::size_t(v)] = t > 0 ? sourceTree : sinkTree;
            m_parent[std::size_t(v)] = terminalParent;
            m_distance[std::size_t(v)] = 1;
            activate(v);
        }
    }
    // No node is current before the first search (and a graph may have none).
    int from = -1;
    int direction = 0;
    while (grow(from, direction)) {
        // A new time makes earlier stamps stale: after augment, a path checked in an earlier round
        // may be broken.
        ++m_time;
        augment(from, direction);
        adopt();
    }
    return m_flow;
}

bool MaxFlow::grow(int &from, int &direction)
{
    // A node that found a path stays current: it may hold more.
    for (;;) {
        int v = from;
        if (v < 0 || m_tree[std::size_t(v)] == freeNode || m_parent[std::size_t(v)] == noParent) {
            v = -1;
            while (m_queueHead < m_queue.size()) {
                const int next = m_queue[m_queueHead++];
                m_active[std::size_t(next)] = 0;
                // Nodes that lost their tree are not taken out of the queue, so stale entries are
                // skipped here.
                if (m_tree[std::size_t(next)] != freeNode && m_parent[std::size_t(next)] != noParent) {
                    v = next;
                    break;
                }
            }
            if (m_queueHead == m_queue.size()) {
                m_queue.clear();
                m_queueHead = 0;
            }
            if (v < 0) {
                return false;
            }
        }
        const Tree tree = Tree(m_tree[std::size_t(v)]);
        for (int d = 0; d < 4; ++d) {
            const int u = neighbour(v, d);
            if (u < 0) {
                continue;
            }
            // Flow runs away from the source but towards the sink, so a sink tree grows over the
            // arc from u to v.
            const std::int32_t capacity = tree == sourceTree ? residual(v, d) : residual(u, d ^ 1);
            if (capacity == 0) {
                continue;
            }
            const Tree other = Tree(m_tree[std::size_t(u)]);
            if (other == freeNode) {
                m_tree[std::size_t(u)] = tree;
                m_parent[std::size_t(u)] = std::int8_t(d ^ 1);
                m_stamp[std::size_t(u)] = m_stamp[std::size_t(v)];
                m_distance[std::size_t(u)] = m_distance[std::size_t(v)] + 1;
                activate(u);
            } else if (other != tree) {
                // The caller expects the source-tree end. If a sink node v meets u on its left
                // (1), the result is u with direction right (0).
                from = tree == sourceTree ? v : u;
                direction = tree == sourceTree ? d : d ^ 1;
                return true;
            } else if (m_stamp[std::size_t(u)] <= m_stamp[std::size_t(v)]
                       && m_distance[std::size_t(u)] > m_distance[std::size_t(v)]
                       && m_parent[std::size_t(u)] != terminalParent) {
                // A shorter way to the terminal: paths stay short.
                m_parent[std::size_t(u)] = std::int8_t(d ^ 1);
                // u moves only if v's distance is at least as fresh and smaller, and never away
                // from a terminal: a u at 7 beside a v at 3 becomes 4. Nodes below u keep their
                // old distances, which are therefore estimates.
                m_stamp[std::size_t(u)] = m_stamp[std::size_t(v)];
                m_distance[std::size_t(u)] = m_distance[std::size_t(v)] + 1;
            }
        }
        from = -1;
    }
}

void MaxFlow::augment(int from, int direction)
{
    // The path is walked twice from both ends, first to find the bottleneck, then to change the
    // residuals by it.
    const int to = neighbour(from, direction);
    std::int64_t bottleneck = residual(from, direction);
    for (int x = from;;) {
        const int p = m_parent[std::size_t(x)];
        if (p == terminalParent) {
            bottleneck = std::min(bottleneck, m_terminal[std::size_t(x)]);
            break;
        }
        bottleneck = std::min<std::int64_t>(bottleneck, treeResidual(x, p, sourceTree));
        x = neighbour(x, p);
    }
    for (int x = to;;) {
        const int p = m_parent[std::size_t(x)];
        if (p == terminalParent) {
            // Capacity to the sink is stored as a negative number, hence the sign here and the
            // addition in the second walk.
            bottleneck = std::min(bottleneck, -m_terminal[std::size_t(x)]);
            break;
        }
        bottleneck = std::min<std::int64_t>(bottleneck, treeResidual(x, p, sinkTree));
        x = neighbour(x, p);
    }
    // The bottleneck is at most one arc's capacity, so it fits the arcs' type.
    const std::int32_t pushed = std::int32_t(bottleneck);
    residual(from, direction) -= pushed;
    residual(to, direction ^ 1) += pushed;
    const auto orphan = [this](int x) {
        // The node keeps its tree, which adoptOrphan needs in order to look for a new parent in
        // it.
        m_parent[std::size_t(x)] = noParent;
        m_orphans.push_back(x);
    };
    for (int x = from;;) {
        const int p = m_parent[std::size_t(x)];
        if (p == terminalParent) {
            m_terminal[std::size_t(x)] -= pushed;
            if (m_terminal[std::size_t(x)] == 0) {
                orphan(x);
            }
            break;
        }
        // Read before orphan clears the parent, so the walk continues past a saturated link.
        const int up = neighbour(x, p);
        residual(up, p ^ 1) -= pushed;
        residual(x, p) += pushed;
        if (residual(up, p ^ 1) == 0) {
            orphan(x);
        }
        x = up;
    }
    for (int x = to;;) {
        const int p = m_parent[std::size_t(x)];
        if (p == terminalParent) {
            m_terminal[std::size_t(x)] += pushed;
            if (m_terminal[std::size_t(x)] == 0) {
                orphan(x);
            }
            break;
        }
        const int up = neighbour(x, p);
        // In the sink tree flow goes from child to parent, so the child's own arc shrinks.
        residual(x, p) -= pushed;
        residual(up, p ^ 1) += pushed;
        if (residual(x, p) == 0) {
            orphan(x);
        }
        x = up;
    }
    m_flow += pushed;
}

void MaxFlow::adopt()
{
    // adoptOrphan may append to the list while it runs, so the loop goes by index and reads the
    // size anew each time.
    for (std::size_t k = 0; k < m_orphans.size(); ++k) {
        adoptOrphan(m_orphans[k]);
    }
    m_orphans.clear();
}

void MaxFlow::adoptOrphan(int v)
{
    const Tree tree = Tree(m_tree[std::size_t(v)]);
    int best = -1;
    int bestDistance = unreachable;
    for (int d = 0; d < 4; ++d) {
        const int u = neighbour(v, d);
        if (u < 0 || m_tree[std::size_t(u)] != tree) {
            continue;
        }
        const std::int32_t capacity = tree == sourceTree ? residual(u, d ^ 1) : residual(v, d);
        if (capacity == 0) {
            continue;
        }
        // Whether u still reaches the terminal, and how far it is.
        int distance = 0;
        // Follows the parents up from u. If u hangs below v, the walk ends at v itself, which has
        // no parent, so v cannot adopt its own descendant and close a loop.
        for (int y = u;;) {
            if (m_stamp[std::size_t(y)] == m_time) {
                // A node stamped in this round is known to reach the terminal, which spares the
                // rest of the walk. Two steps below one at distance 3 gives 5.
                distance += m_distance[std::size_t(y)];
                break;
            }
            const int p = m_parent[std::size_t(y)];
            ++distance;
            if (p == terminalParent) {
                m_stamp[std::size_t(y)] = m_time;
                m_distance[std::size_t(y)] = 1;
                break;
            }
            if (p == noParent) {
                distance = unreachable;
                break;
            }
            y = neighbour(y, p);
        }
        if (distance == unreachable) {
            continue;
        }
        // On a tie the first direction tried stays, which keeps the result repeatable.
        if (distance < bestDistance) {
            best = d;
            bestDistance = distance;
        }
        // Stamps the walked path with falling distances, such as 5 then 4 above a node at 3, so
        // later orphans can stop there.
        for (int y = u; m_stamp[std::size_t(y)] != m_time; y = neighbour(y, m_parent[std::size_t(y)])) {
            m_stamp[std::size_t(y)] = m_time;
            m_distance[std::size_t(y)] = distance--;
        }
    }
    if (best >= 0) {
        m_parent[std::size_t(v)] = std::int8_t(best);
        m_stamp[std::size_t(v)] = m_time;
        m_distance[std::size_t(v)] = bestDistance + 1;
        return;
    }
    // No way back: v leaves its tree, its children become orphans, and the
    // neighbours that could feed it search again.
    for (int d = 0; d < 4; ++d) {
        const int u = neighbour(v, d);
        if (u < 0 || m_tree[std::size_t(u)] != tree) {
            continue;
        }
        const std::int32_t capacity = tree == sourceTree ? residual(u, d ^ 1) : residual(v, d);
        if (capacity > 0) {
            activate(u);
        }
        const int p = m_parent[std::size_t(u)];
        // The range test comes first because the terminal and missing-parent marks are not
        // directions and must not index a neighbour.
        if (p >= 0 && p < 4 && neighbour(u, p) == v) {
            m_parent[std::size_t(u)] = noParent;
            m_orphans.push_back(u);
        }
    }
    // The parent stays unset, and a queue entry v may still have is skipped by grow unless a tree
    // has taken v again by then.
    m_tree[std::size_t(v)] = freeNode;
}

} // namespace TavoStitchingSeams
