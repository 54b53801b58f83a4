/*
 * Splits a triangle surface by a per-point flag and links the cut triangles into chains. One pass
 * sorts the triangles, a second asks for a point per cut edge and indexes the triangles by edge,
 * and a third walks from triangle to triangle through shared edges. The loops refer to the mixed
 * list by index and to the cut points by edge key.
 */
#include "offset/cut_chain.hpp"

namespace morcela::offset {

Chained split_and_chain(const Eigen::MatrixX3i& tris, const std::vector<char>& flag, const CutPoint& cut_point) {
    Chained c;
    for (Eigen::Index t = 0; t < tris.rows(); ++t) {
        const int v[3] = {tris(t, 0), tris(t, 1), tris(t, 2)};
        // The flags are added up, so they must be exactly 0 or 1; a sum of 0 or 3 means no edge is
        // cut.
        const int n = flag[std::size_t(v[0])] + flag[std::size_t(v[1])] + flag[std::size_t(v[2])];
        if (n == 3) {
            c.full.push_back(int(t));
        } else if (n == 1 || n == 2) {
            int lone = 0;
            for (int k = 0; k < 3; ++k)
                if (flag[std::size_t(v[k])] != flag[std::size_t(v[(k + 1) % 3])] &&
                    flag[std::size_t(v[k])] != flag[std::size_t(v[(k + 2) % 3])])
                    lone = k;
            // a and b follow w in the triangle's own corner order: with corner 2 alone, a is
            // corner 0 and b is corner 1.
            const int w = v[lone], a = v[(lone + 1) % 3], b = v[(lone + 2) % 3];
            c.mixed.push_back({int(t), w, a, b, key_of(w, a), key_of(w, b)});
        }
    }
    std::unordered_multimap<EdgeKey, int, EdgeKeyHash> by_key;
    by_key.reserve(c.mixed.size() * 2);
    for (std::size_t i = 0; i < c.mixed.size(); ++i) {
        const Mixed& m = c.mixed[i];
        for (const EdgeKey& k : {m.kwa, m.kwb}) {
            if (!c.cut.count(k)) c.cut.emplace(k, cut_point(k.first, k.second));
            by_key.emplace(k, int(i));
        }
    }
    std::vector<char> visited(c.mixed.size(), 0);
    auto next_tri = [&](const EdgeKey& k) {
        auto [lo, hi] = by_key.equal_range(k);
        int best = -1;
        for (auto it = lo; it != hi; ++it)
            if (!visited[std::size_t(it->second)] && (best < 0 || it->second < best)) best = it->second;
        return best;
    };
    auto other = [&](int i, const EdgeKey& k) { return c.mixed[std::size_t(i)].kwa == k ? c.mixed[std::size_t(i)].kwb : c.mixed[std::size_t(i)].kwa; };
    for (std::size_t s = 0; s < c.mixed.size(); ++s) {
        if (visited[s]) continue;
        visited[s] = 1;
        ChainLoop loop;
        loop.keys = {c.mixed[s].kwa, c.mixed[s].kwb};
        loop.tris = {int(s)};
        bool closed = false;
        while (true) {
            const int t = next_tri(loop.keys.back());
            if (t < 0) break;
            visited[std::size_t(t)] = 1;
            loop.tris.push_back(t);
            const EdgeKey k = other(t, loop.keys.back());
            // The first key is not stored twice, so a closed loop has as many keys as triangles
            // and an open one has one more.
            if (k == loop.keys.front()) {
                closed = true;
                break;
            }
            loop.keys.push_back(k);
        }
        if (!closed) {
            // The walk may have begun in the middle of an open chain, so it is also extended
            // backwards from its first key.
            while (true) {
                const int t = next_tri(loop.keys.front());
                if (t < 0) break;
                visited[std::size_t(t)] = 1;
                loop.tris.insert(loop.tris.begin(), t);
                loop.keys.insert(loop.keys.begin(), other(t, loop.keys.front()));
            }
            c.open_ends.push_back(loop.keys.front());
            c.open_ends.push_back(loop.keys.back());
        }
        loop.closed = closed;
        c.loops.push_back(std::move(loop));
    }
    return c;
}

}  // namespace morcela::offset
