/*
 * Turns the coloured leaf triangles lying over a face into that face's paint string, by cutting
 * the face in four again and again until a cell has one state or a limit is reached. There are two
 * routes to the string: a recursion that writes nibbles as it goes, and a level-by-level loop over
 * many faces that stores nodes first and writes the trees at the end. Both weigh a cell by
 * clipping leaves to it, share the rule that picks its state, and settle mixed cells at the limit
 * by a vote over sample points. The chunked entry point runs the second route on batches in
 * several threads.
 */
#include "paint/subregion_encoder.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace morcela::paint {

namespace {

// Compared with doubled areas in source uv: a leaf whose overlap with a cell is no larger than
// this does not count as covering it.
constexpr double kAreaEps = 1e-14;
constexpr double kSignificance = 1e-06;
// The samples become the bits of one 64-bit mask in covered_samples, so a side above 8 would no
// longer fit.
constexpr int kVoteSide = 8;  // the vote samples an 8 x 8 grid

using Box = std::array<double, 4>;  // min u, min v, max u, max v

// Origin and edge vectors of a face in source uv. to_source uses them to carry local coordinates
// over: (0, 0), (1, 0) and (0, 1) land on the face's three corners.
struct Frame {
    Uv a0, e1, e2;
};

Frame frame_of(const UvTri& f) {
    return {f[0], {f[1][0] - f[0][0], f[1][1] - f[0][1]}, {f[2][0] - f[0][0], f[2][1] - f[0][1]}};
}

Uv to_source(const Frame& fr, double a, double b) {
    return {(fr.a0[0] + a * fr.e1[0]) + b * fr.e2[0], (fr.a0[1] + a * fr.e1[1]) + b * fr.e2[1]};
}

// Adds the same terms in the same order as _poly_area2 does for three points, but without building
// a vector for each cell.
double area2_tri(const UvTri& t) {
    double sum = 0.0;
    sum += t[0][0] * t[1][1] - t[1][0] * t[0][1];
    sum += t[1][0] * t[2][1] - t[2][0] * t[1][1];
    sum += t[2][0] * t[0][1] - t[0][0] * t[2][1];
    return sum;
}

// The clip needs a counter-clockwise window, so a clockwise triangle is reversed. area2 must be
// the signed doubled area of this same t.
UvTri window_of(const UvTri& t, double area2) {
    return area2 >= 0 ? t : UvTri{t[2], t[1], t[0]};
}

Box tri_box(const UvTri& t) {
    return {std::min({t[0][0], t[1][0], t[2][0]}), std::min({t[0][1], t[1][1], t[2][1]}),
            std::max({t[0][0], t[1][0], t[2][0]}), std::max({t[0][1], t[1][1], t[2][1]})};
}

// A cheap test ahead of the exact ones. The margin makes it err towards keeping a leaf, since one
// dropped here is not looked at again for that cell.
bool boxes_touch(const Box& a, const Box& b, double margin) {
    return a[0] <= b[2] + margin && a[2] >= b[0] - margin && a[1] <= b[3] + margin && a[3] >= b[1] - margin;
}

Uv mid(const Uv& p, const Uv& q) { return {(p[0] + q[0]) * 0.5, (p[1] + q[1]) * 0.5}; }

// Children in writing order: centre, (m12, c, m20), (m01, b, m12), (a, m01, m20).
std::array<UvTri, 4> children_of(const UvTri& t) {
    // The children keep the parent's winding and have a quarter of its area each, so a cell's
    // doubled area at depth d is the face's divided by 4^d.
    const Uv m01 = mid(t[0], t[1]), m12 = mid(t[1], t[2]), m20 = mid(t[2], t[0]);
    return {UvTri{m01, m12, m20}, UvTri{m12, t[2], m20}, UvTri{m01, t[1], m12}, UvTri{t[0], m01, m20}};
}

// The box of the cell's enlarged square in source uv.
Box enlarged_square(const Frame& fr, const UvTri& local) {
    const Box lb = tri_box(local);
    // Local cells are as wide as they are high, so one side length serves both axes. The box grows
    // by s on every side: for the root it becomes -1 to 2 in both directions.
    const double s = lb[2] - lb[0];
    const std::array<Uv, 4> c = {to_source(fr, lb[0] - s, lb[1] - s), to_source(fr, lb[2] + s, lb[1] - s),
                                 to_source(fr, lb[2] + s, lb[3] + s), to_source(fr, lb[0] - s, lb[3] + s)};
    Box b{c[0][0], c[0][1], c[0][0], c[0][1]};
    for (const Uv& p : c) {
        b[0] = std::min(b[0], p[0]);
        b[1] = std::min(b[1], p[1]);
        b[2] = std::max(b[2], p[0]);
        b[3] = std::max(b[3], p[1]);
    }
    return b;
}

// Compares boxes, so it may keep a leaf that misses the square but does not lose one that reaches
// it. A child's enlarged square lies within its parent's, which is why filtering the parent's
// candidates is enough for the child.
bool in_square(const Box& leaf, const Box& sq) {
    return leaf[0] <= sq[2] && leaf[2] >= sq[0] && leaf[1] <= sq[3] && leaf[3] >= sq[1];
}

// The 64 vote samples of a cell, in source uv.
std::array<Uv, kVoteSide * kVoteSide> vote_samples(const Frame& fr, const UvTri& local) {
    const Box lb = tri_box(local);
    const double a0 = lb[0], b0 = lb[1], a1 = lb[2], b1 = lb[3], s = a1 - a0;
    // Local corners come from halving 0 and 1, which doubles hold exactly down to about 50 levels,
    // so the comparison with 1.0 needs no tolerance.
    int on_hyp = 0;
    for (const Uv& p : local)
        if (p[0] + p[1] == 1.0) ++on_hyp;
    // The box of a cell along the slanted side a + b = 1 would reach outside the face, so there
    // the grid spans the cell and a neighbour instead. The cell (0.5, 0.5), (0, 1), (0, 0.5) has s
    // = 0.5 and b0 = 0.5, giving c0 = (0.5, 0), c1 = (0.5, 0.5), c3 = (0, 0.5) and a fourth corner
    // at (0, 1). The root has s = 1 and keeps its full box.
    Uv c0, c1, c3;
    if (on_hyp == 2 && s < 1 && b0 > 0) {
        c0 = {a1, b0 - s}, c1 = {a1, b0}, c3 = {a0, b0};
    } else if (on_hyp == 2 && s < 1 && a0 > 0) {
        c0 = {a1, b0}, c1 = {a0, b1}, c3 = {a0, b0};
    } else if (on_hyp == 1 && s < 1) {
        c0 = {a1, b0}, c1 = {a1, b1}, c3 = {a0, b1};
    } else {
        c0 = {a0, b0}, c1 = {a1, b0}, c3 = {a0, b1};
    }
    std::array<Uv, kVoteSide * kVoteSide> out{};
    for (int i = 0; i < kVoteSide * kVoteSide; ++i) {
        // i / kVoteSide is an integer division that picks the column. The samples sit at the
        // middle of the grid squares, from 0.0625 to 0.9375 of the span.
        const double fx = ((i / kVoteSide) + 0.5) / kVoteSide;
        const double fy = ((i % kVoteSide) + 0.5) / kVoteSide;
        const double a = (c0[0] + fx * (c1[0] - c0[0])) + fy * (c3[0] - c0[0]);
        const double b = (c0[1] + fx * (c1[1] - c0[1])) + fy * (c3[1] - c0[1]);
        out[static_cast<std::size_t>(i)] = to_source(fr, a, b);
    }
    return out;
}

// Coverage bits of the samples by one leaf; 0 for a flat leaf. Edges count as inside.
std::uint64_t covered_samples(const UvTri& leaf, const std::array<Uv, kVoteSide * kVoteSide>& samples) {
    const double x0 = leaf[0][0], y0 = leaf[0][1], x1 = leaf[1][0], y1 = leaf[1][1], x2 = leaf[2][0], y2 = leaf[2][1];
    const double o = (x1 - x0) * (y2 - y0) - (y1 - y0) * (x2 - x0);
    // On a flat leaf the edge tests are 0 for points along its line and would count them as
    // inside. Otherwise the sign makes both windings work alike.
    if (o == 0) return 0;
    const double sgn = o > 0 ? 1.0 : -1.0;
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double u = samples[i][0], v = samples[i][1];
        const double c0 = ((x1 - x0) * (v - y0) - (y1 - y0) * (u - x0)) * sgn;
        const double c1 = ((x2 - x1) * (v - y1) - (y2 - y1) * (u - x1)) * sgn;
        const double c2 = ((x0 - x2) * (v - y2) - (y0 - y2) * (u - x2)) * sgn;
        if (c0 >= 0 && c1 >= 0 && c2 >= 0) bits |= std::uint64_t{1} << i;
    }
    return bits;
}

// The square vote over candidate leaves given as (triangle, state); -1 when nothing is covered.
template <class Candidates>
std::int64_t square_vote(const Frame& fr, const UvTri& local, const Candidates& candidates) {
    // candidates is a function that calls the visitor once per leaf; it may pass a null box, which
    // skips the quick test but does not change the result.
    const auto samples = vote_samples(fr, local);
    Box sbox{samples[0][0], samples[0][1], samples[0][0], samples[0][1]};
    for (const Uv& p : samples) {
        sbox[0] = std::min(sbox[0], p[0]);
        sbox[1] = std::min(sbox[1], p[1]);
        sbox[2] = std::max(sbox[2], p[0]);
        sbox[3] = std::max(sbox[3], p[1]);
    }
    // Masks are joined per state, so a sample on the edge between two leaves of one state counts
    // once. Between leaves of different states it counts for both.
    std::vector<std::pair<std::int64_t, std::uint64_t>> cover;  // state, union of samples
    candidates([&](const UvTri& tri, const Box* box, std::int64_t state) {
        if (box && !boxes_touch(*box, sbox, _MARGIN)) return;
        const std::uint64_t bits = covered_samples(tri, samples);
        if (!bits) return;
        auto it = std::find_if(cover.begin(), cover.end(), [&](const auto& c) { return c.first == state; });
        if (it == cover.end())
            cover.emplace_back(state, bits);
        else
            it->second |= bits;
    });
    std::int64_t best = -1;
    int best_count = 0;
    for (const auto& [state, bits] : cover) {
        const int n = std::popcount(bits);
        // On equal counts the lower state wins, whatever order the leaves come in: with 30 samples
        // each, state 1 beats state 3.
        if (n > best_count || (n == best_count && n > 0 && state < best)) best = state, best_count = n;
    }
    return best_count > 0 ? best : -1;
}

int mapped(const StateMap& map, std::int64_t state) {
    return map ? map(static_cast<int>(state)) : static_cast<int>(state);
}

void push_state(NibbleWriter& writer, int state) {
    for (int nib : state_nibbles(state)) writer.push(nib);
}

std::string finish(const NibbleWriter& writer) {
    std::string text = writer.to_hex();
    // A tree that comes out as the single digit 0 becomes the empty string, the same answer as for
    // a face that no leaf covers.
    return text == "0" ? std::string() : text;
}

// Per-state area sums of one cell in the order the states are met.
struct StateSums {
    std::vector<std::pair<std::int64_t, double>> sums;
    void add(std::int64_t state, double area) {
        for (auto& s : sums)
            if (s.first == state) {
                s.second += area;
                return;
            }
        sums.emplace_back(state, area);
    }
    // The significant states' count and the dominant (the first met wins a tie).
    std::pair<int, std::int64_t> decide(double cell_area2) const {
        // The limit is relative to the cell: with a doubled area of 0.25 it is 2.5e-7, so sums of
        // 0.2, 0.05 and 1e-8 count as two states and the first is dominant.
        const double limit = std::abs(cell_area2) * kSignificance;
        int n = 0;
        for (const auto& s : sums)
            if (s.second > limit) ++n;
        // When no state passes the limit, all those met are counted instead, so a cell with any
        // kept leaf still gets a count of at least 1 and a state.
        const bool all = n == 0;
        if (all) n = static_cast<int>(sums.size());
        std::int64_t dom = 0;
        double best = 0;
        bool first = true;
        for (const auto& s : sums) {
            if (!all && !(s.second > limit)) continue;
            if (first || s.second > best) dom = s.first, best = s.second, first = false;
        }
        return {n, dom};
    }
};

// ---- reference ----

struct RefLeaf {
    UvTri tri;
    Box box;
    std::int64_t state;
};

// Stays the same through the recursion except for writer, which collects the output. leaves and
// map are references and must outlive it; valid is false for a face too flat for its frame to be
// used.
struct RefContext {
    const std::vector<RefLeaf>& leaves;
    const StateMap& map;
    int max_depth;
    double floor;
    Frame frame;
    bool valid;
    NibbleWriter writer;
};

// Writes one cell and, if it splits, its children right after it. pieces are the leaves that
// overlapped the parent and give the areas; candidates are the leaves around the cell, needed
// because the vote samples beyond the cell itself.
void ref_emit(RefContext& ctx, const UvTri& cell, const UvTri& local, int depth, const std::vector<std::size_t>& pieces,
              const std::vector<std::size_t>& candidates) {
    const double area = _poly_area2({cell[0], cell[1], cell[2]});
    const UvTri window = window_of(cell, area);
    std::vector<std::size_t> kept;
    StateSums sums;
    for (std::size_t p : pieces) {
        const std::vector<Uv> clip = _sh_clip_triangle(ctx.leaves[p].tri, window);
        if (clip.size() < 3) continue;
        const double a = std::abs(_poly_area2(clip));
        if (!(a > kAreaEps)) continue;
        sums.add(ctx.leaves[p].state, a);
        kept.push_back(p);
    }
    // A cell without any leaf is written as state 0, still passed through the map, since the
    // parent's split has promised four children.
    if (kept.empty()) {
        push_state(ctx.writer, mapped(ctx.map, 0));
        return;
    }
    auto [n_sig, dom] = sums.decide(area);
    if (n_sig == 1 || depth >= ctx.max_depth || uv_edge_max(cell) <= ctx.floor) {
        // The vote is for cells cut off while still mixed. Its answer replaces the dominant state
        // unless no sample was covered, in which case the area decides.
        if (n_sig > 1 && ctx.valid) {
            const std::int64_t vote = square_vote(ctx.frame, local, [&](const auto& fn) {
                for (std::size_t c : candidates) fn(ctx.leaves[c].tri, nullptr, ctx.leaves[c].state);
            });
            if (vote >= 0) dom = vote;
        }
        push_state(ctx.writer, mapped(ctx.map, dom));
        return;
    }
    ctx.writer.push(3);
    // The cell is divided in source uv and in local coordinates by the same rule, so child k is
    // the same part of the face in both.
    const auto uv_children = children_of(cell);
    const auto local_children = children_of(local);
    for (std::size_t k = 0; k < 4; ++k) {
        std::vector<std::size_t> child_candidates;
        const Box sq = enlarged_square(ctx.frame, local_children[k]);
        for (std::size_t c : candidates)
            if (in_square(ctx.leaves[c].box, sq)) child_candidates.push_back(c);
        ref_emit(ctx, uv_children[k], local_children[k], depth + 1, kept, child_candidates);
    }
}

constexpr UvTri kUnitLocal = {Uv{0.0, 0.0}, Uv{1.0, 0.0}, Uv{0.0, 1.0}};

// ---- batched ----

// Sutherland-Hodgman of a triangle by a counter-clockwise window with _sh_clip_triangle's
// arithmetic and vertex order, on fixed buffers; then the absolute shoelace sum.
double clip_area(const UvTri& subject, const UvTri& window) {
    // Three cuts of a triangle leave at most six corners in exact arithmetic. The capacity is far
    // above that, and the m < kCap tests keep writes within the buffers whatever rounding does.
    constexpr std::size_t kCap = 48;
    std::array<Uv, kCap> buf_a, buf_b;
    std::size_t n = 3;
    buf_a[0] = subject[0], buf_a[1] = subject[1], buf_a[2] = subject[2];
    Uv* in = buf_a.data();
    Uv* out = buf_b.data();
    for (std::size_t i = 0; i < 3 && n > 0; ++i) {
        const Uv a = window[i], b = window[(i + 1) % 3];
        const double ex = b[0] - a[0], ey = b[1] - a[1];
        std::size_t m = 0;
        Uv p = in[n - 1];
        double sp = ex * (p[1] - a[1]) - ey * (p[0] - a[0]);
        for (std::size_t j = 0; j < n; ++j) {
            const Uv c = in[j];
            const double sc = ex * (c[1] - a[1]) - ey * (c[0] - a[0]);
            if ((sc >= 0) != (sp >= 0) && sc - sp != 0.0 && m < kCap) {
                const double t = -sp / (sc - sp);
                out[m++] = {p[0] + t * (c[0] - p[0]), p[1] + t * (c[1] - p[1])};
            }
            if (sc >= 0 && m < kCap) out[m++] = c;
            p = c;
            sp = sc;
        }
        // After the swap, in holds the newest polygon, which is also where the area sum below
        // reads it.
        std::swap(in, out);
        n = m;
    }
    if (n < 3) return 0.0;
    double sum = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
        const Uv& a = in[t];
        const Uv& b = in[(t + 1) % n];
        sum += a[0] * b[1] - b[0] * a[1];
    }
    return std::abs(sum);
}

// set points into a SubregionItem's leaves without owning them, so the items must outlive the run.
// item is kept because faces without leaves are left out and the two numberings drift apart.
struct Face {
    std::size_t item;
    const LeafSet* set;
    int max_depth;
    double floor;
    Frame frame;
    bool valid;
};

// Ranges into shared pools take the place of a vector per cell. They are valid just for the pools
// of the same level; indices are 32-bit, so a pool has to stay below 2^32 entries.
struct Cell {
    UvTri uv, local;
    std::uint32_t face;
    std::uint32_t pieces_begin, pieces_end;  // into the level's piece pool
    std::uint32_t cand_begin, cand_end;      // into the level's candidate pool
};

// state is kept as it was before the state map, which write_tree applies. The four children of a
// split stand side by side from first_child on.
struct Node {
    bool split = false;
    int state = 0;                 // written state of a leaf
    std::uint32_t first_child = 0; // in the next level
};

std::string write_tree(const std::vector<std::vector<Node>>& levels, std::uint32_t root, const StateMap& map) {
    NibbleWriter writer;
    std::vector<std::pair<std::size_t, std::uint32_t>> stack{{0, root}};
    while (!stack.empty()) {
        const auto [level, index] = stack.back();
        stack.pop_back();
        const Node& node = levels[level][index];
        if (!node.split) {
            push_state(writer, mapped(map, node.state));
            continue;
        }
        writer.push(3);
        // Pushed from 3 down to 0 so that child 0 is popped first, together with its whole
        // subtree. That gives the order in which ref_emit writes.
        for (std::uint32_t k = 4; k-- > 0;) stack.emplace_back(level + 1, node.first_child + k);
    }
    return finish(writer);
}

}  // namespace

// Fills four arrays that share one index per leaf, so a set used by several faces has its boxes
// and edge lengths computed once.
LeafSet::LeafSet(const std::vector<UvLeaf>& leaves) {
    tri.reserve(leaves.size());
    st.reserve(leaves.size());
    for (const UvLeaf& leaf : leaves) {
        tri.push_back(leaf.uv);
        st.push_back(leaf.state);
        bbox.push_back(tri_box(leaf.uv));
        edge_max.push_back(uv_edge_max(leaf.uv));
    }
}

std::string _encode_subregion(const UvTri& face_uv, const std::vector<UvLeaf>& leaves, const StateMap& state_map,
                              int max_depth, std::optional<double> min_cell_uv) {
    std::vector<RefLeaf> refs;
    refs.reserve(leaves.size());
    for (const UvLeaf& l : leaves) refs.push_back({l.uv, tri_box(l.uv), l.state});
    const double area = _poly_area2({face_uv[0], face_uv[1], face_uv[2]});
    const UvTri window = window_of(face_uv, area);
    std::vector<std::size_t> retained;
    for (std::size_t i = 0; i < refs.size(); ++i) {
        const std::vector<Uv> clip = _sh_clip_triangle(refs[i].tri, window);
        if (clip.size() >= 3 && std::abs(_poly_area2(clip)) > kAreaEps) retained.push_back(i);
    }
    if (retained.empty()) return {};
    double floor = 0.0;
    if (min_cell_uv) {
        floor = *min_cell_uv;
    } else {
        // Without a given size, cells are not split below the longest edge of the smallest leaf
        // that covers the face.
        floor = uv_edge_max(refs[retained[0]].tri);
        for (std::size_t i : retained) floor = std::min(floor, uv_edge_max(refs[i].tri));
    }
    RefContext ctx{refs, state_map, max_depth, floor, frame_of(face_uv), std::abs(area) > kAreaEps, {}};
    std::vector<std::size_t> candidates;
    if (ctx.valid) {
        // Taken from all leaves, not just the retained ones, because the vote's grid can lie
        // partly off the face. A flat face holds no vote, so its list has no effect.
        const Box sq = enlarged_square(ctx.frame, kUnitLocal);
        for (std::size_t i = 0; i < refs.size(); ++i)
            if (in_square(refs[i].box, sq)) candidates.push_back(i);
    } else {
        candidates = retained;
    }
    ref_emit(ctx, face_uv, kUnitLocal, 0, retained, candidates);
    return finish(ctx.writer);
}

std::vector<std::string> encode_subregions(const std::vector<SubregionItem>& items, int max_depth,
                                           std::optional<double> min_cell_uv) {
    std::vector<std::string> out(items.size());
    if (items.empty()) return out;

    // Roots: retention against the whole face, the floor, the root candidates.
    std::vector<Face> faces;
    std::vector<Cell> cells;
    std::vector<std::uint32_t> pieces, cands;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const SubregionItem& item = items[i];
        // Items without leaves, and those below where no leaf overlaps the face, keep the empty
        // string that out was filled with.
        if (!item.leaves || item.leaves->size() == 0) continue;
        const LeafSet& set = *item.leaves;
        const double area = area2_tri(item.face_uv);
        const UvTri window = window_of(item.face_uv, area);
        const Box fbox = tri_box(item.face_uv);
        const auto begin = static_cast<std::uint32_t>(pieces.size());
        for (std::size_t l = 0; l < set.size(); ++l) {
            if (!boxes_touch(set.bbox[l], fbox, _MARGIN)) continue;
            if (clip_area(set.tri[l], window) > kAreaEps) pieces.push_back(static_cast<std::uint32_t>(l));
        }
        const auto end = static_cast<std::uint32_t>(pieces.size());
        if (begin == end) continue;
        double floor = 0.0;
        // A size given with the item goes before the one given for the whole call, as does
        // max_depth further down.
        if (const auto given = item.min_cell_uv ? item.min_cell_uv : min_cell_uv) {
            floor = *given;
        } else {
            double approx = set.edge_max[pieces[begin]];
            for (std::uint32_t k = begin; k < end; ++k) approx = std::min(approx, set.edge_max[pieces[k]]);
            // -1 marks a floor not yet set. The stored edge lengths narrow the choice, and
            // uv_edge_max is worked out again for those within _TIGHT of the smallest.
            floor = -1;
            for (std::uint32_t k = begin; k < end; ++k)
                if (set.edge_max[pieces[k]] <= approx + _TIGHT) {
                    const double e = uv_edge_max(set.tri[pieces[k]]);
                    floor = floor < 0 ? e : std::min(floor, e);
                }
        }
        Face face{i, &set, item.max_depth.value_or(max_depth), floor, frame_of(item.face_uv), std::abs(area) > kAreaEps};
        const auto cbegin = static_cast<std::uint32_t>(cands.size());
        if (face.valid) {
            const Box sq = enlarged_square(face.frame, kUnitLocal);
            for (std::size_t l = 0; l < set.size(); ++l)
                if (in_square(set.bbox[l], sq)) cands.push_back(static_cast<std::uint32_t>(l));
        }
        // The cell and its face are added together, so at level 0 a cell's index is its face's
        // index; the final loop counts on this when it uses f as the root.
        cells.push_back({item.face_uv, kUnitLocal, static_cast<std::uint32_t>(faces.size()), begin, end, cbegin,
                         static_cast<std::uint32_t>(cands.size())});
        faces.push_back(face);
    }

    // Level loop over every cell of every face.
    std::vector<std::vector<Node>> levels;
    std::vector<std::uint32_t> kept_pool;
    StateSums sums;
    for (int depth = 0; !cells.empty(); ++depth) {
        // The reference holds for this round, since levels next grows at the start of the
        // following one. Node ci belongs to cell ci.
        std::vector<Node>& nodes = levels.emplace_back(cells.size());
        std::vector<Cell> next;
        std::vector<std::uint32_t> next_pieces, next_cands;
        for (std::size_t ci = 0; ci < cells.size(); ++ci) {
            const Cell& cell = cells[ci];
            const Face& face = faces[cell.face];
            const LeafSet& set = *face.set;
            const double area = area2_tri(cell.uv);
            const UvTri window = window_of(cell.uv, area);
            const Box cbox = tri_box(cell.uv);
            // Both are reused from cell to cell to save allocations, so leftovers from the
            // previous cell have to be cleared first.
            sums.sums.clear();
            kept_pool.clear();
            for (std::uint32_t k = cell.pieces_begin; k < cell.pieces_end; ++k) {
                const std::uint32_t l = pieces[k];
                if (!boxes_touch(set.bbox[l], cbox, _MARGIN)) continue;
                const double a = clip_area(set.tri[l], window);
                if (!(a > kAreaEps)) continue;
                sums.add(set.st[l], a);
                kept_pool.push_back(l);
            }
            Node& node = nodes[ci];
            if (kept_pool.empty()) {
                node.state = 0;
                continue;
            }
            auto [n_sig, dom] = sums.decide(area);
            if (n_sig == 1 || depth >= face.max_depth || uv_edge_max(cell.uv) <= face.floor) {
                if (n_sig > 1 && face.valid) {
                    const std::int64_t vote = square_vote(face.frame, cell.local, [&](const auto& fn) {
                        for (std::uint32_t k = cell.cand_begin; k < cell.cand_end; ++k)
                            fn(set.tri[cands[k]], &set.bbox[cands[k]], set.st[cands[k]]);
                    });
                    if (vote >= 0) dom = vote;
                }
                node.state = static_cast<int>(dom);
                continue;
            }
            node.split = true;
            // Taken before the four children are added. The next level's nodes are numbered like
            // its cells, so this index serves for both.
            node.first_child = static_cast<std::uint32_t>(next.size());
            // The four children share one range holding the leaves kept here, and each does its
            // own clipping. Candidate ranges differ, as they depend on the child's square.
            const auto pbegin = static_cast<std::uint32_t>(next_pieces.size());
            next_pieces.insert(next_pieces.end(), kept_pool.begin(), kept_pool.end());
            const auto pend = static_cast<std::uint32_t>(next_pieces.size());
            const auto uv_children = children_of(cell.uv);
            const auto local_children = children_of(cell.local);
            for (std::size_t k = 0; k < 4; ++k) {
                const auto cbegin = static_cast<std::uint32_t>(next_cands.size());
                if (face.valid) {
                    const Box sq = enlarged_square(face.frame, local_children[k]);
                    for (std::uint32_t c = cell.cand_begin; c < cell.cand_end; ++c)
                        if (in_square(set.bbox[cands[c]], sq)) next_cands.push_back(cands[c]);
                }
                next.push_back({uv_children[k], local_children[k], cell.face, pbegin, pend, cbegin,
                                static_cast<std::uint32_t>(next_cands.size())});
            }
        }
        // The three move on together because the new cells' ranges point into the new pools. The
        // loop ends when no cell of a level has split.
        cells = std::move(next);
        pieces = std::move(next_pieces);
        cands = std::move(next_cands);
    }

    for (std::size_t f = 0; f < faces.size(); ++f)
        out[faces[f].item] = write_tree(levels, static_cast<std::uint32_t>(f), items[faces[f].item].state_map);
    return out;
}

std::string encode_subregion(const UvTri& face_uv, std::shared_ptr<const LeafSet> leaves, const StateMap& state_map,
                             int max_depth, std::optional<double> min_cell_uv) {
    return encode_subregions({SubregionItem{face_uv, std::move(leaves), state_map, max_depth, min_cell_uv}})[0];
}

unsigned default_workers() {
    const unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency may answer 0 for unknown, which counts as 2 and so gives one worker.
    // Otherwise one core is left free: 8 cores give 7, subject to _MAX_WORKERS.
    const unsigned n = cores == 0 ? 2 : cores;
    return std::max(1u, std::min(_MAX_WORKERS, n - 1));
}

std::optional<std::vector<std::string>> encode_subregions_chunked(const std::vector<SubregionItem>& items,
                                                                  int max_depth, std::optional<double> min_cell_uv,
                                                                  const BatchProgress& progress_cb, unsigned workers) {
    std::vector<std::string> out(items.size());
    if (items.empty()) return out;
    // Batches of consecutive items, at most _BATCH_LEAVES leaves each (at least one item).
    struct Batch {
        std::size_t begin, end, leaves;
    };
    std::vector<Batch> batches;
    std::size_t total = 0;
    for (std::size_t i = 0; i < items.size();) {
        Batch b{i, i, 0};
        while (b.end < items.size()) {
            const std::size_t n = items[b.end].leaves ? items[b.end].leaves->size() : 0;
            // The first test lets an oversized item form a batch alone, without which the outer
            // loop would not advance. With a limit of 100, leaf counts of 60, 50, 200 and 10 would
            // make four batches.
            if (b.end > b.begin && b.leaves + n > _BATCH_LEAVES) break;
            b.leaves += n;
            ++b.end;
        }
        total += b.leaves;
        batches.push_back(b);
        i = b.end;
    }
    // Keeps the reported total above 0 when no item has leaves.
    const std::size_t report_total = std::max<std::size_t>(1, total);
    auto run = [&](const Batch& b) {
        // Copies the items, but their leaf sets are shared pointers. Results go into this batch's
        // own slots of out, which is not resized, so threads can write there without a lock.
        std::vector<SubregionItem> part(items.begin() + static_cast<std::ptrdiff_t>(b.begin),
                                        items.begin() + static_cast<std::ptrdiff_t>(b.end));
        std::vector<std::string> strs = encode_subregions(part, max_depth, min_cell_uv);
        for (std::size_t k = 0; k < strs.size(); ++k) out[b.begin + k] = std::move(strs[k]);
    };
    unsigned n_workers = workers ? workers : default_workers();
    // No more threads than batches. items is not empty here, so there is at least one batch and
    // the clamp's bounds are in order.
    n_workers = static_cast<unsigned>(std::clamp<std::size_t>(n_workers, 1, batches.size()));

    if (n_workers == 1) {
        std::size_t done = 0;
        for (const Batch& b : batches) {
            run(b);
            done += b.leaves;
            // A true answer cancels, even after the last batch, and the strings made so far are
            // dropped.
            if (progress_cb && progress_cb(done, report_total)) return std::nullopt;
        }
        return out;
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::vector<std::size_t> finished;  // batch indices in completion order
    std::exception_ptr error;
    std::size_t running = n_workers;
    auto worker = [&] {
        for (;;) {
            // Looked at between batches, so a stop lets each thread finish the batch it is on.
            if (stop.load()) break;
            const std::size_t k = next.fetch_add(1);
            if (k >= batches.size()) break;
            try {
                run(batches[k]);
                std::lock_guard lock(mutex);
                finished.push_back(k);
            } catch (...) {
                std::lock_guard lock(mutex);
                // The first exception is kept for the calling thread; one leaving a thread's
                // function would end the program.
                if (!error) error = std::current_exception();
                stop = true;
            }
            cv.notify_all();
        }
        std::lock_guard lock(mutex);
        --running;
        cv.notify_all();
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < n_workers; ++t) threads.emplace_back(worker);
    bool cancelled = false;
    std::size_t done = 0, seen = 0;
    {
        std::unique_lock lock(mutex);
        for (;;) {
            // Wakes for a finished batch not yet reported or when the last worker has left, so a
            // failure that finishes no batch cannot leave it waiting.
            cv.wait(lock, [&] { return finished.size() > seen || running == 0; });
            while (seen < finished.size()) {
                done += batches[finished[seen++]].leaves;
                if (progress_cb && !cancelled && !stop.load()) {
                    // The callback runs on the calling thread with the lock released, so workers
                    // can go on recording batches while it takes its time.
                    lock.unlock();
                    // Starts as true so that a callback that throws also stops the workers.
                    bool ask = true;
                    try {
                        ask = progress_cb(done, report_total);
                    } catch (...) {
                        lock.lock();
                        if (!error) error = std::current_exception();
                        lock.unlock();
                    }
                    lock.lock();
                    if (ask) cancelled = true, stop = true;
                }
            }
            if (running == 0) break;
        }
    }
    // The workers use this function's local variables by reference, so they must all have ended
    // before any of the exits below.
    for (std::thread& t : threads) t.join();
    // Comes before the cancel test because a throwing callback sets both, and its exception must
    // not be lost behind an empty result.
    if (error) std::rethrow_exception(error);
    if (cancelled) return std::nullopt;
    return out;
}

}  // namespace morcela::paint
