/*
 * Turns paint strings into leaf triangles with a state, and back into text. Decoding walks a split
 * tree recursively, taking nibbles from one shared reader, so the order in which children are
 * visited decides which nibble belongs to which child. The conforming decoder works in two passes:
 * it decodes every triangle in barycentric weights, then gathers the leaf points lying on mesh
 * edges and cuts each leaf at the points that its own triangle or a neighbour puts on its sides.
 * The second pass needs the complete result of the first, since even an unpainted triangle can be
 * cut by its neighbour. The encoding half reverses the leaf codes and can rewrite states without
 * touching the shape of the tree.
 */
#include "paint/paint_codec.hpp"

#include "core/parallel.hpp"

#include <atomic>

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace morcela::paint {

namespace {

constexpr int kDecodeMaxDepth = 20;
// Going past this depth while rewriting is an error, whereas the decoder replaces a node that is
// too deep with a state-0 leaf and goes on.
constexpr int kRewriteMaxDepth = 24;
// Applied to barycentric weights: a smaller weight counts as zero, and an edge parameter this
// close to either end counts as the corner itself. kEdgeEnd is the same margin at the far end.
constexpr double kEdgeTol = 1e-09;
constexpr double kEdgeEnd = 0.999999999;
// Positions between two looks at the cancel probe, so that the probe and the progress callback
// cost little per triangle.
constexpr std::size_t kPollStride = 2048;

// Decoding on these corners instead of the mesh vertices yields leaf points as weights, so a point
// on an edge shows up as a weight of zero whatever the triangle's size or place.
const Tri3 kBary = {Point3{1.0, 0.0, 0.0}, Point3{0.0, 1.0, 0.0}, Point3{0.0, 0.0, 1.0}};
// Edge k is opposite corner k.
constexpr std::array<std::array<int, 2>, 3> kLocalEdges = {{{1, 2}, {2, 0}, {0, 1}}};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// State of a leaf whose code nibble c has (c & 3) == 0.
int read_leaf_state(int c, NibbleReader& reader) {
    // A leaf nibble is 0, 4, 8 or 12. The first three hold states 0 to 2 directly; 12 announces
    // that the state follows in further nibbles.
    if (c != 12) return c >> 2;
    const int n = reader.next();
    // 14 announces two more nibbles, low one first. The text "03EC" is read as 12, 14, 3, 0 and
    // gives 3 + 16 * 0 + 17 = 20.
    if (n != 14) return n + 3;
    const int lo = reader.next();
    const int hi = reader.next();
    return lo + 16 * hi + 17;
}

double edge_length(const Point3& a, const Point3& b) {
    const double dx = b[0] - a[0];
    const double dy = b[1] - a[1];
    const double dz = b[2] - a[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Sorting the ends gives both triangles at an edge the same key, whichever way they run along it.
// Below 2^32 the lower index fills the high half and the other the low half, so keys are unique;
// larger indices are mixed in and may collide, which is why the map also compares the pair.
std::uint64_t edge_key(std::int64_t a, std::int64_t b) {
    const auto lo = static_cast<std::uint64_t>(std::min(a, b));
    const auto hi = static_cast<std::uint64_t>(std::max(a, b));
    return (lo << 32) ^ hi ^ (hi >> 32) * 0x9E3779B97F4A7C15ULL;
}

struct EdgeEntry {
    std::int64_t lo = 0;
    std::int64_t hi = 0;
    // Fractions of the way from lo to hi, without exact duplicates, in the order they were added.
    std::vector<double> params;
};

// Keyed by the unordered pair of global indices; a hash collision falls back to a list.
class EdgePointMap {
public:
    void add(std::int64_t a, std::int64_t b, double t) { add_keyed(edge_key(a, b), a, b, t); }
    // The key must be edge_key(a, b), because find computes it again from the indices.
    void add_keyed(std::uint64_t key, std::int64_t a, std::int64_t b, double t) {
        auto& bucket = map_[key];
        const std::int64_t lo = std::min(a, b);
        const std::int64_t hi = std::max(a, b);
        for (EdgeEntry& e : bucket) {
            if (e.lo == lo && e.hi == hi) {
                // Exact comparison is enough for points made by halving: their weights are binary
                // fractions that a double holds exactly, also after 1 - t, so both sides of an
                // edge produce the same number.
                if (std::find(e.params.begin(), e.params.end(), t) == e.params.end()) e.params.push_back(t);
                return;
            }
        }
        bucket.push_back({lo, hi, {t}});
    }
    void reserve(std::size_t edges) { map_.reserve(edges); }
    // Null means that no leaf point lies inside this edge. The pointer refers into the map, so use
    // it only once filling is over.
    const std::vector<double>* find(std::int64_t a, std::int64_t b) const {
        const auto it = map_.find(edge_key(a, b));
        if (it == map_.end()) return nullptr;
        const std::int64_t lo = std::min(a, b);
        const std::int64_t hi = std::max(a, b);
        for (const EdgeEntry& e : it->second)
            if (e.lo == lo && e.hi == hi) return &e.params;
        return nullptr;
    }

private:
    std::unordered_map<std::uint64_t, std::vector<EdgeEntry>> map_;
};

// The edge a leaf point lies on (global corners and parameter from the lower index), if any.
struct EdgePoint {
    std::int64_t a, c;
    double t;
};
// The parameter is turned to run from the lower global index, so that both neighbours agree. With
// corners {7, 9, 4} the point (0, 0.25, 0.75) lies between 9 and 4 with t = 0.75; as 9 > 4 it is
// stored as 0.25, measured from 4.
std::optional<EdgePoint> edge_point_of(const Point3& p, const std::array<std::int64_t, 3>& corners) {
    for (int k = 0; k < 3; ++k) {
        if (std::abs(p[static_cast<std::size_t>(k)]) >= kEdgeTol) continue;
        const auto a = static_cast<std::size_t>((k + 1) % 3);
        const auto c = static_cast<std::size_t>((k + 2) % 3);
        const double t = p[c];
        // A triangle corner also has zero weights, but it is a mesh vertex that the neighbours
        // already share, so it needs no entry.
        if (t <= kEdgeTol || t >= kEdgeEnd) return std::nullopt;
        return EdgePoint{corners[a], corners[c], corners[a] < corners[c] ? t : 1.0 - t};
    }
    return std::nullopt;
}

// Edge points in shards by edge key, each shard filled by one thread in triangle order, so
// every edge lists its points in the order one thread would have met them.
class ShardedEdges {
public:
    // At least one shard, since the key is taken modulo their number.
    explicit ShardedEdges(unsigned shards) : shards_(std::max(1u, shards)) {}
    // Every shard scans all leaves and keeps only the keys that fall to it. That repeats the scan
    // but needs no locks, as no two threads write to the same map. The leaves must be complete and
    // have one list per triangle.
    void fill(const std::vector<PaintedTriangle>& triangles, const std::vector<std::vector<PaintLeaf>>& leaves) {
        const std::size_t n = shards_.size();
        core::parallel_ranges(n, 1, [&](std::size_t begin, std::size_t end, unsigned) {
            for (std::size_t s = begin; s < end; ++s) {
                shards_[s].reserve(2 * triangles.size() / n + 16);
                for (std::size_t pos = 0; pos < triangles.size(); ++pos)
                    for (const PaintLeaf& leaf : leaves[pos])
                        for (const Point3& p : leaf.tri) {
                            const auto e = edge_point_of(p, triangles[pos].v);
                            if (!e) continue;
                            const std::uint64_t key = edge_key(e->a, e->c);
                            if (key % n == s) shards_[s].add_keyed(key, e->a, e->c, e->t);
                        }
            }
        });
    }
    const std::vector<double>* find(std::int64_t a, std::int64_t b) const {
        return shards_[edge_key(a, b) % shards_.size()].find(a, b);
    }

private:
    std::vector<EdgePointMap> shards_;
};

// The reverse of edge_point_of: each stored parameter of the three edges becomes weights of this
// triangle. For corners {7, 9, 4} the stored 0.25 on edge 4-9 becomes 0.75 from 9 towards 4, hence
// (0, 0.25, 0.75). Points from this triangle's own leaves come back too and are merged later.
std::vector<Point3> forced_bary_points(const std::array<std::int64_t, 3>& corners, const ShardedEdges& map) {
    std::vector<Point3> out;
    for (const auto& edge : kLocalEdges) {
        const auto a = static_cast<std::size_t>(edge[0]);
        const auto c = static_cast<std::size_t>(edge[1]);
        const std::vector<double>* params = map.find(corners[a], corners[c]);
        if (!params) continue;
        for (double t : *params) {
            const double local = corners[a] < corners[c] ? t : 1.0 - t;
            if (local <= kEdgeTol || local >= kEdgeEnd) continue;
            Point3 p{0.0, 0.0, 0.0};
            p[a] = 1.0 - local;
            p[c] = local;
            out.push_back(p);
        }
    }
    return out;
}

// Rounds to steps of 1e-10, so that a leaf corner and the same point rebuilt from an edge
// parameter count as one.
std::array<long long, 3> pool_key(const Point3& p) {
    return {std::llround(p[0] * 1e10), std::llround(p[1] * 1e10), std::llround(p[2] * 1e10)};
}

void report(const ConformingOptions& o, double fraction) {
    if (!o.progress) return;
    try {
        o.progress(o.prog_base + o.prog_span * fraction);
    } catch (...) {  // a failing progress report never stops the work
    }
}

// Position 0 counts as well, so a cancel that is already pending is seen before any work. n must
// not be 0.
void poll(const ConformingOptions& o, std::size_t pos, std::size_t n, double from, double span) {
    if (pos % kPollStride != 0) return;
    if (o.should_cancel && o.should_cancel()) throw Cancelled();
    report(o, from + span * static_cast<double>(pos) / static_cast<double>(n));
}

// Split nibbles are copied as they are and children keep their reading order, so only leaves
// change. A new state may take a different number of nibbles: mapping 1 to 3 turns "4" into "0C".
void rewrite_node(NibbleReader& reader, NibbleWriter& writer, const std::function<int(int)>& state_map, int depth) {
    if (depth > kRewriteMaxDepth) throw std::runtime_error("paint_color tree too deep");
    const int c = reader.next();
    const int n = c & 3;
    if (n == 0) {
        for (int nib : state_nibbles(state_map(read_leaf_state(c, reader)))) writer.push(nib);
        return;
    }
    writer.push(c);
    for (int k = 0; k <= n; ++k) rewrite_node(reader, writer, state_map, depth + 1);
}

}  // namespace

NibbleReader::NibbleReader(std::string_view text) : text_(text) {
    // The whole text is checked here, because next() converts characters without testing them.
    for (char c : text)
        if (!is_hex(c)) throw std::invalid_argument("paint string is not hexadecimal");
}

Point3 midpoint(const Point3& a, const Point3& b) {
    return {(a[0] + b[0]) * 0.5, (a[1] + b[1]) * 0.5, (a[2] + b[2]) * 0.5};
}

// The corners are renamed so that a is the special one; special may be any integer, and -1 means
// corner 2. The order of the children is part of the format, as the decoder assigns nibbles by it,
// and each child keeps the winding of its parent.
std::vector<Tri3> perform_split(const Point3& v0, const Point3& v1, const Point3& v2, int special, int n_split) {
    const std::array<const Point3*, 3> v = {&v0, &v1, &v2};
    const int s = ((special % 3) + 3) % 3;
    const Point3& a = *v[static_cast<std::size_t>(s)];
    const Point3& b = *v[static_cast<std::size_t>((s + 1) % 3)];
    const Point3& c = *v[static_cast<std::size_t>((s + 2) % 3)];
    switch (n_split) {
    // One side: the edge opposite the special corner is halved.
    case 1: {
        const Point3 bc = midpoint(b, c);
        return {Tri3{a, b, bc}, Tri3{bc, c, a}};
    }
    // Two sides: both edges that meet at the special corner are halved.
    case 2: {
        const Point3 ab = midpoint(a, b);
        const Point3 ca = midpoint(c, a);
        return {Tri3{a, ab, ca}, Tri3{ab, b, ca}, Tri3{b, c, ca}};
    }
    case 3: {
        const Point3 ab = midpoint(a, b);
        const Point3 bc = midpoint(b, c);
        const Point3 ca = midpoint(c, a);
        return {Tri3{a, ab, ca}, Tri3{ab, b, bc}, Tri3{bc, c, ca}, Tri3{ab, bc, ca}};
    }
    default:
        throw std::invalid_argument("a split has 1, 2 or 3 sides");
    }
}

// Barycentric weights add up to 1, so the first one follows from the other two and leaving it out
// keeps the ratios between areas.
double tri_bary_area(const Point3& a, const Point3& b, const Point3& c) {
    return std::abs((b[1] - a[1]) * (c[2] - a[2]) - (b[2] - a[2]) * (c[1] - a[1]));
}

int dominant_state(const std::vector<PaintLeaf>& leaves) {
    std::vector<std::pair<int, double>> sums;  // in first-met order
    for (const PaintLeaf& leaf : leaves) {
        const double area = tri_bary_area(leaf.tri[0], leaf.tri[1], leaf.tri[2]);
        auto it = std::find_if(sums.begin(), sums.end(), [&](const auto& s) { return s.first == leaf.state; });
        if (it == sums.end()) {
            sums.emplace_back(leaf.state, area);
        } else {
            it->second += area;
        }
    }
    int best = 0;
    // Starts below zero so that a state can win even when all its leaves have area 0. The strict
    // comparison below keeps the first state met on a tie.
    double best_sum = -1.0;
    for (const auto& [state, sum] : sums) {
        if (sum > best_sum) {
            best = state;
            best_sum = sum;
        }
    }
    return best;
}

void decode_paint_triangle(const Point3& v0, const Point3& v1, const Point3& v2, NibbleReader& reader,
                           std::vector<PaintLeaf>& out, int depth, std::optional<int> max_depth) {
    if (depth > kDecodeMaxDepth) {
        out.push_back({Tri3{v0, v1, v2}, 0});
        return;
    }
    // The subtree has to be read to its end even though its shape is dropped, otherwise the next
    // sibling would start in the middle of it. Passing no cap to the inner call keeps it from
    // landing here again.
    if (max_depth && depth >= *max_depth) {
        std::vector<PaintLeaf> scratch;
        decode_paint_triangle(v0, v1, v2, reader, scratch, depth, std::nullopt);
        out.push_back({Tri3{v0, v1, v2}, dominant_state(scratch)});
        return;
    }
    const int c = reader.next();
    const int n = c & 3;
    if (n == 0) {
        out.push_back({Tri3{v0, v1, v2}, read_leaf_state(c, reader)});
        return;
    }
    // With three sides every edge is halved, so the upper bits select no corner.
    const int special = n == 3 ? 0 : c >> 2;
    const std::vector<Tri3> children = perform_split(v0, v1, v2, special, n);
    // The last child comes first in the reading order. "841" is read as 1, 4, 8: one split side,
    // then state 1 for child 1 and state 2 for child 0.
    for (int k = n; k >= 0; --k) {
        const Tri3& t = children[static_cast<std::size_t>(k)];
        decode_paint_triangle(t[0], t[1], t[2], reader, out, depth + 1, max_depth);
    }
}

std::optional<int> tri_max_depth(const Point3& v0, const Point3& v1, const Point3& v2, double scale_factor,
                                 std::optional<double> target_mm) {
    // Written as a negation so that NaN, like zero and negative targets, means no cap.
    if (!target_mm || !(*target_mm > 0.0)) return std::nullopt;
    const double l = std::max({edge_length(v0, v1), edge_length(v1, v2), edge_length(v2, v0)}) * scale_factor;
    if (!(l > *target_mm)) return 0;
    // Each level is taken to halve the longest edge. An edge of 5 with a target of 0.8 gives
    // log2(6.25) = 2.64, hence depth 3 and pieces of about 0.63.
    const double d = std::ceil(std::log2(l / *target_mm));
    // The limit comes before the conversion, so even an infinite ratio fits into an int.
    return static_cast<int>(std::min(d, 64.0));
}

// Weights (1, 0, 0) give v0 itself for finite vertices, so uncut corners stay on their mesh
// vertices.
Point3 bary_xyz(const Point3& b, const Point3& v0, const Point3& v1, const Point3& v2) {
    Point3 p;
    for (std::size_t k = 0; k < 3; ++k) {
        const double t0 = b[0] * v0[k];
        const double t1 = b[1] * v1[k];
        const double t2 = b[2] * v2[k];
        p[k] = t0 + t1 + t2;
    }
    return p;
}

// The axis with the largest extent gives the parameter, which keeps the division away from tiny
// divisors; the point must then match the segment on all three axes. A segment shorter than tol on
// every axis has no inner points.
std::vector<Point3> points_on_segment(const std::vector<Point3>& p, const Point3& x, const Point3& y, double tol) {
    const Point3 d = {y[0] - x[0], y[1] - x[1], y[2] - x[2]};
    std::size_t idx = 0;
    for (std::size_t k = 1; k < 3; ++k)
        if (std::abs(d[k]) > std::abs(d[idx])) idx = k;
    if (std::abs(d[idx]) < tol) return {};
    std::vector<std::pair<double, std::size_t>> hits;
    for (std::size_t r = 0; r < p.size(); ++r) {
        const double s = (p[r][idx] - x[idx]) / d[idx];
        if (!(s > tol && s < 1.0 - tol)) continue;
        double dev = 0.0;
        for (std::size_t k = 0; k < 3; ++k) dev = std::max(dev, std::abs(x[k] + s * d[k] - p[r][k]));
        if (dev < 1e-07) hits.emplace_back(s, r);
    }
    std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Point3> out;
    out.reserve(hits.size());
    for (const auto& h : hits) out.push_back(p[h.second]);
    return out;
}

int dominant_paint_state(std::string_view text, const Point3& v0, const Point3& v1, const Point3& v2,
                         std::optional<double> target_mm) {
    if (text.empty()) return 0;
    NibbleReader reader(text);
    std::vector<PaintLeaf> leaves;
    decode_paint_triangle(v0, v1, v2, reader, leaves, 0, tri_max_depth(v0, v1, v2, 1.0, target_mm));
    return dominant_state(leaves);
}

ConformingParts conforming_leaf_parts(const Eigen::MatrixX3d& verts, const std::vector<PaintedTriangle>& triangles,
                                      const std::function<Rgb8(int)>& color_for_state, const Rgb8& base_rgb,
                                      const ConformingOptions& o) {
    // An index outside the vertex matrix ends the whole call, unlike an unreadable string, which
    // affects only its own triangle.
    auto corner = [&](std::int64_t i) {
        if (i < 0 || i >= verts.rows()) throw std::out_of_range("paint triangle names a missing vertex");
        return Point3{verts(i, 0), verts(i, 1), verts(i, 2)};
    };
    // Ranges run on their own threads; the first range alone reports and asks the probe, the
    // others stop when it has seen a cancel. Results are joined in range order: the same
    // leaves in the same order as one thread would give.
    std::atomic<bool> stop{false};
    // Returns false when the range should end early. Progress is that of the first range alone,
    // measured against its own length and taken as the progress of all.
    auto step = [&](unsigned worker, std::size_t local, std::size_t count, double from, double span) {
        if (worker == 0) {
            try {
                poll(o, local, std::max<std::size_t>(count, 1), from, span);
            } catch (...) {
                // Set before the exception leaves, so the other ranges stop at their next check
                // instead of running to their end.
                stop = true;
                throw;
            }
        } else if (local % kPollStride == 0 && stop) {
            return false;
        }
        return true;
    };

    // One list per triangle, written only by the range that owns the position, so no lock is
    // needed.
    std::vector<std::vector<PaintLeaf>> leaves(triangles.size());
    core::parallel_ranges(triangles.size(), 4096, [&](std::size_t begin, std::size_t end, unsigned worker) {
        for (std::size_t pos = begin; pos < end; ++pos) {
            if (!step(worker, pos - begin, end - begin, 0.0, 0.6)) return;
            const PaintedTriangle& t = triangles[pos];
            if (t.paint.empty()) continue;
            const Point3 v0 = corner(t.v[0]);
            const Point3 v1 = corner(t.v[1]);
            const Point3 v2 = corner(t.v[2]);
            try {
                NibbleReader reader(t.paint);
                // The tree is decoded on weights, but its depth cap comes from the real corners,
                // because target_mm is compared with lengths in space.
                decode_paint_triangle(kBary[0], kBary[1], kBary[2], reader, leaves[pos], 0,
                                      tri_max_depth(v0, v1, v2, o.scale_factor, o.target_mm));
            } catch (const std::invalid_argument&) {
                // An empty list is what an unpainted triangle has, so the second pass treats both
                // alike.
                leaves[pos].clear();
            }
        }
    });
    ShardedEdges edges(core::parallel_range_count(triangles.size(), 4096));
    edges.fill(triangles, leaves);

    // Must be computed with the same count and range size as the call below, because the worker
    // number indexes these parts.
    const unsigned ranges = core::parallel_range_count(triangles.size(), 4096);
    std::vector<std::vector<ColoredTriangle>> outs(ranges);
    std::vector<std::vector<std::int64_t>> id_parts(ranges);
    core::parallel_ranges(triangles.size(), 4096, [&](std::size_t begin, std::size_t end, unsigned worker) {
        std::vector<ColoredTriangle>& out = outs[worker];
        std::vector<std::int64_t>& ids = id_parts[worker];
        std::size_t expected = 0;
        // Only a guess for the capacity: 8 leaves reserve 2 + 10 = 12 places, and the vectors grow
        // if cuts need more.
        for (std::size_t pos = begin; pos < end; ++pos) expected += 2 + leaves[pos].size() * 5 / 4;
        out.reserve(expected);
        ids.reserve(expected);
        for (std::size_t pos = begin; pos < end; ++pos) {
            if (!step(worker, pos - begin, end - begin, 0.6, 0.4)) return;
            // Skipped only now, after the edge points were gathered, so that the neighbours are
            // still cut to fit this triangle. Positions beyond the end of the flags are emitted.
            if (o.emit_flags && pos < o.emit_flags->size() && !(*o.emit_flags)[pos]) continue;
            const PaintedTriangle& t = triangles[pos];
            const Point3 v0 = corner(t.v[0]);
            const Point3 v1 = corner(t.v[1]);
            const Point3 v2 = corner(t.v[2]);
            const std::vector<Point3> forced = forced_bary_points(t.v, edges);
            // A copy, so that the whole-face leaf given to an unpainted triangle does not alter
            // the shared lists.
            std::vector<PaintLeaf> own = leaves[pos];
            if (own.empty()) own.push_back({kBary, 0});
            // color_for_state is called from several threads at once and must allow that. It never
            // sees state 0, which takes the base colour.
            auto colour = [&](int state) { return state <= 0 ? base_rgb : color_for_state(state); };

            // A lone leaf covers the whole triangle, and with no edge points there is nothing to
            // cut, so the mesh corners go out unchanged.
            if (own.size() == 1 && forced.empty()) {
                out.push_back({Tri3{v0, v1, v2}, colour(own[0].state)});
                ids.push_back(static_cast<std::int64_t>(pos));
                continue;
            }
            // All points that may lie on a leaf's side: corners of the other leaves, where a
            // coarse leaf borders finer ones inside the triangle, and the points on the mesh
            // edges.
            std::vector<Point3> pool;
            std::set<std::array<long long, 3>> seen;
            auto add = [&](const Point3& p) {
                if (seen.insert(pool_key(p)).second) pool.push_back(p);
            };
            for (const PaintLeaf& leaf : own)
                for (const Point3& p : leaf.tri) add(p);
            for (const Point3& p : forced) add(p);

            for (const PaintLeaf& leaf : own) {
                const Rgb8 rgb = colour(leaf.state);
                // The leaf's outline in winding order: each corner, followed by the points inside
                // the side that starts there. The end corner is added by the next side.
                std::vector<Point3> boundary;
                for (std::size_t k = 0; k < 3; ++k) {
                    const Point3& from = leaf.tri[k];
                    const Point3& to = leaf.tri[(k + 1) % 3];
                    boundary.push_back(from);
                    for (const Point3& p : points_on_segment(pool, from, to)) boundary.push_back(p);
                }
                // No extra point on any side, so the leaf goes out whole.
                if (boundary.size() == 3) {
                    out.push_back({Tri3{bary_xyz(leaf.tri[0], v0, v1, v2), bary_xyz(leaf.tri[1], v0, v1, v2),
                                        bary_xyz(leaf.tri[2], v0, v1, v2)},
                                   rgb});
                    ids.push_back(static_cast<std::int64_t>(pos));
                    continue;
                }
                // Otherwise the leaf becomes a fan around its centroid, one triangle per outline
                // segment; one extra point gives 4 triangles. A fan from a corner would make flat
                // triangles out of points on that corner's own sides.
                Point3 centre;
                for (std::size_t k = 0; k < 3; ++k)
                    centre[k] = (leaf.tri[0][k] + leaf.tri[1][k] + leaf.tri[2][k]) / 3.0;
                const Point3 centre_xyz = bary_xyz(centre, v0, v1, v2);
                const std::size_t k_count = boundary.size();
                for (std::size_t j = 0; j < k_count; ++j) {
                    out.push_back({Tri3{centre_xyz, bary_xyz(boundary[j], v0, v1, v2),
                                        bary_xyz(boundary[(j + 1) % k_count], v0, v1, v2)},
                                   rgb});
                    ids.push_back(static_cast<std::int64_t>(pos));
                }
            }
        }
    });
    return {std::move(outs), std::move(id_parts)};
}

std::vector<ColoredTriangle> conforming_leaves(const Eigen::MatrixX3d& verts,
                                               const std::vector<PaintedTriangle>& triangles,
                                               const std::function<Rgb8(int)>& color_for_state,
                                               const Rgb8& base_rgb, const ConformingOptions& o) {
    ConformingParts parts = conforming_leaf_parts(verts, triangles, color_for_state, base_rgb, o);
    std::vector<ColoredTriangle> out;
    std::vector<std::int64_t> ids;
    for (std::size_t w = 0; w < parts.leaves.size(); ++w) {
        out.insert(out.end(), parts.leaves[w].begin(), parts.leaves[w].end());
        ids.insert(ids.end(), parts.positions[w].begin(), parts.positions[w].end());
        // Frees each part once it is copied, so that the parts and the joined list are not both
        // held in full.
        std::vector<ColoredTriangle>().swap(parts.leaves[w]);
    }
    // Written only after success; a cancelled or failed call leaves the caller's list as it was.
    if (o.out_tri_ids) *o.out_tri_ids = std::move(ids);
    return out;
}

std::string NibbleWriter::to_hex() const {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text(nibbles_.size(), '0');
    for (std::size_t i = 0; i < nibbles_.size(); ++i) text[nibbles_.size() - 1 - i] = kDigits[nibbles_[i]];
    return text;
}

// The inverse of read_leaf_state, and the two must change together.
std::vector<int> state_nibbles(int state) {
    if (state < 0 || state > 272) throw std::invalid_argument("paint state out of range: " + std::to_string(state));
    if (state <= 2) return {4 * state};
    // The second nibble runs from 0 to 13 here, which leaves 14 free to announce the long form.
    if (state <= 16) return {12, state - 3};
    // State 100 gives e = 83, hence 12, 14, 3, 5, and reading it back gives 3 + 16 * 5 + 17 = 100.
    const int e = state - 17;
    return {12, 14, e & 15, (e >> 4) & 15};
}

std::string encode_paint_state(int state) {
    NibbleWriter writer;
    for (int nib : state_nibbles(state)) writer.push(nib);
    return writer.to_hex();
}

std::string rewrite_paint_states(std::string_view pc, const std::function<int(int)>& state_map) {
    // Without this check the reader would supply a nibble 0 and the empty text would pass for a
    // leaf of state 0.
    if (pc.empty()) throw std::invalid_argument("rewrite_paint_states needs a non-empty paint string");
    NibbleReader reader(pc);
    NibbleWriter writer;
    // Only nibbles that belong to the tree are carried over; characters in front of them are
    // dropped. Nodes cut off at the start of the text read as state 0 and are written out with its
    // mapped state.
    rewrite_node(reader, writer, state_map, 0);
    return writer.to_hex();
}

std::vector<UvLeaf> decode_leaves_uv(std::string_view pc) {
    if (pc.empty()) return {UvLeaf{{{{0.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}}}, 0}};
    NibbleReader reader(pc);
    std::vector<PaintLeaf> leaves;
    // The frame lies in the plane z = 0 and halving keeps it there, so dropping the third
    // coordinate below loses nothing. No size cap is passed, so fine leaves are not merged.
    decode_paint_triangle({0.0, 0.0, 0.0}, {1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, reader, leaves);
    std::vector<UvLeaf> out;
    out.reserve(leaves.size());
    for (const PaintLeaf& leaf : leaves) {
        UvLeaf uv;
        for (std::size_t k = 0; k < 3; ++k) uv.uv[k] = {leaf.tri[k][0], leaf.tri[k][1]};
        uv.state = leaf.state;
        out.push_back(uv);
    }
    return out;
}

// The longest side, measured in the (u, v) frame and not in model units.
double uv_edge_max(const std::array<std::array<double, 2>, 3>& tri) {
    double best = 0.0;
    for (std::size_t j = 0; j < 3; ++j) {
        const auto& p = tri[j];
        const auto& q = tri[(j + 1) % 3];
        best = std::max(best, std::hypot(q[0] - p[0], q[1] - p[1]));
    }
    return best;
}

}  // namespace morcela::paint
