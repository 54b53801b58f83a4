/*
 * Finds the closed vertex chains where kept faces meet a band, and fills the gap between such a
 * chain and a guide line with triangles. Chainer packs each directed boundary edge into one
 * integer, then follows successors from one to the next until it is back at the start, pivoting
 * around vertices that have several exits. _zipper then walks the border and the guide together
 * from a nearby pair of points, advancing one side per triangle or cutting off a border vertex.
 * The two stages are separate calls linked by vertex ids, and is_fan judges the finished strip.
 */
#include "smart_select/smooth_border_zipper.hpp"

#include "core/log.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace morcela::smart_select {

using Eigen::Vector3d;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.smart_select.smooth_border_zipper"); }

core::LocalText reason(std::string_view key, core::TextArgs args = {}) {
    return {SMOOTH_BORDER_CONTEXT, std::string(key), std::move(args), {}};
}

// Follows the face's own winding, so the result is the end of the half-edge that leaves the vertex
// in that face. It is empty when the face does not use the vertex.
std::optional<std::int64_t> next_vertex(const FaceArray& faces, FaceId f, std::int64_t at) {
    for (int k = 0; k < 3; ++k)
        if (faces(f, k) == at) return faces(f, (k + 1) % 3);
    return std::nullopt;
}

std::optional<Vector3d> unit_normal(const Vector3d& a, const Vector3d& b, const Vector3d& c) {
    const Vector3d n = (b - a).cross(c - a);
    const double len = n.norm();
    // The length is twice the triangle's area; below this limit the direction would be numerical
    // noise.
    if (len <= 1e-12) return std::nullopt;
    return Vector3d(n / len);
}

// The boundary half-edges of one side against one band, and the walk along them.
class Chainer {
public:
    Chainer(const FaceArray& faces, const Mask& kept, const Mask& band, const Mask& band_union, const EdgeTable& t)
        : faces_(faces), kept_(kept), band_(band), union_(band_union), t_(t), n_(t.n_pts) {}

    std::optional<core::LocalText> build() {
        std::size_t pairs = 0;
        for (std::size_t i = 0; i < t_.pair_fa.size(); ++i) {
            // An edge is on the boundary when one of its two faces is kept and the other is in
            // this band. k is the kept face, which gives the edge its direction.
            const FaceId a = t_.pair_fa[i], b = t_.pair_fb[i];
            FaceId k = -1;
            if (kept_[std::size_t(a)] && band_[std::size_t(b)]) k = a;
            else if (kept_[std::size_t(b)] && band_[std::size_t(a)]) k = b;
            if (k < 0) continue;
            ++pairs;
            // Undoes the packing lo * n_ + hi. Half-edges use the same packing with start before
            // end: with n_ = 100, 7 to 12 is 712 and 12 to 7 is 1207.
            const std::int64_t key = t_.keys[std::size_t(t_.pair_pos[i])];
            const std::int64_t lo = key / n_, hi = key % n_;
            const auto nx = next_vertex(faces_, k, lo);
            const bool forward = nx && *nx == hi;
            const std::int64_t he = forward ? lo * n_ + hi : hi * n_ + lo;
            // A half-edge already present is not added again, so the map ends up smaller than the
            // pair count and the check below reports the duplicate.
            if (map_.emplace(he, k).second) {
                order_.push_back(he);
                out_[forward ? lo : hi].push_back(he);
            }
        }
        if (pairs == 0) return reason(core::text_key("smooth border", "no boundary edge"));
        if (map_.size() < pairs) return reason(core::text_key("smooth border", "duplicate boundary half-edges"));
        return std::nullopt;
    }

    struct Step {
        std::optional<std::int64_t> he;
        core::LocalText why;
    };

    // Gives the half-edge that follows he, or the reason there is none. A vertex with one recorded
    // exit needs no search; with several, the walk turns through the kept faces around it to stay
    // on the same sheet.
    Step succ(std::int64_t he) const {
        const std::int64_t v = he % n_;
        const auto it = out_.find(v);
        if (it == out_.end() || it->second.empty())
            return {std::nullopt, reason(core::text_key("smooth border", "no boundary exit at the vertex"))};
        if (it->second.size() == 1) return {it->second.front(), {}};
        // The pivot starts from the kept face of he, so at a vertex with several exits he must
        // already be in map_.
        FaceId f = map_.at(he);
        std::optional<std::int64_t> w = next_vertex(faces_, f, v);
        for (int turn = 0; turn < PIVOT_MAX_TURNS; ++turn) {
            if (!w) return {std::nullopt, reason(core::text_key("smooth border", "degenerate pivot"))};
            const auto ef = _edge_faces(t_, VertexId(v), VertexId(*w));
            if (ef.size() != 2)
                return {std::nullopt,
                        reason(core::text_key("smooth border",
                                              "unpaired edge ({count} face(s), non-manifold or open border)"),
                               {{"count", (long long)ef.size()}})};
            const FaceId g = ef[0] == f ? ef[1] : ef[0];
            // The first edge with this band on its far side is the exit. While the far face is
            // kept, the walk crosses into it and tries that face's own edge out of v.
            if (band_[std::size_t(g)]) return {v * n_ + *w, {}};
            if (kept_[std::size_t(g)]) {
                f = g;
                w = next_vertex(faces_, g, v);
                continue;
            }
            if (union_[std::size_t(g)])
                return {std::nullopt, reason(core::text_key("smooth border", "contact with another band"))};
            return {std::nullopt, reason(core::text_key("smooth border", "unexpected face at the pivot"))};
        }
        return {std::nullopt, reason(core::text_key("smooth border", "endless pivot"))};
    }

    // Exits at v along edges that are not shared by exactly two faces and touch this band.
    std::vector<std::pair<std::int64_t, FaceId>> rescue_candidates(std::int64_t v) const {
        // Scans the whole face array, which is acceptable because it runs only after succ has
        // failed.
        std::vector<std::tuple<std::int64_t, FaceId>> found;
        for (Eigen::Index f = 0; f < faces_.rows(); ++f) {
            if (!kept_[std::size_t(f)]) continue;
            const auto w = next_vertex(faces_, FaceId(f), v);
            if (!w) continue;
            const auto ef = _edge_faces(t_, VertexId(v), VertexId(*w));
            if (ef.size() == 2) continue;
            if (std::none_of(ef.begin(), ef.end(), [&](FaceId g) { return band_[std::size_t(g)] != 0; })) continue;
            found.emplace_back(*w, FaceId(f));
        }
        // Candidates are tried in this order and the first that passes is taken, so sorting by end
        // vertex and then face fixes the choice.
        std::sort(found.begin(), found.end());
        std::vector<std::pair<std::int64_t, FaceId>> out;
        for (const auto& [w, f] : found) out.emplace_back(v * n_ + w, f);
        return out;
    }

    // Tries a rescue exit without recording anything. Reaching home or lasting RESCUE_LOOKAHEAD
    // steps is enough; a dead end or a cycle that misses home is refused. Passing therefore does
    // not prove that the loop will close.
    bool lookahead(std::int64_t h, std::int64_t home) const {
        std::unordered_set<std::int64_t> met;
        std::int64_t cur = h;
        for (int i = 0; i < RESCUE_LOOKAHEAD; ++i) {
            const Step s = succ(cur);
            if (!s.he) return false;
            if (*s.he == home) return true;
            if (*s.he == h || !met.insert(*s.he).second) return false;
            cur = *s.he;
        }
        return true;
    }

    // Takes each unvisited half-edge as the start of a new loop, so one border may yield several.
    // One blocked loop fails the whole result.
    ChainResult chain() {
        ChainResult r;
        if (auto why = build()) {
            r.reason = std::move(why);
            return r;
        }
        std::unordered_set<std::int64_t> visited;
        const std::vector<std::int64_t> walk = order_;
        for (const std::int64_t h0 : walk) {
            if (visited.count(h0)) continue;
            visited.insert(h0);
            std::vector<std::int64_t> chain{h0};
            // No closed chain over distinct half-edges of the map can be longer than the map; the
            // margin leaves room for rescue exits added on the way.
            const std::size_t budget = map_.size() + 64;
            std::optional<core::LocalText> fail;
            for (std::size_t step = 0;; ++step) {
                if (step >= budget) {
                    fail = reason(core::text_key("smooth border", "loop not closed"));
                    break;
                }
                Step s = succ(chain.back());
                if (!s.he) {
                    const auto cands = rescue_candidates(chain.back() % n_);
                    for (const auto& [c, f] : cands) {
                        if (visited.count(c)) continue;
                        const auto old = map_.find(c);
                        const std::optional<FaceId> before = old == map_.end() ? std::nullopt : std::optional(old->second);
                        // Entered before the trial because succ looks up the face of the half-edge
                        // it starts from. An accepted exit stays in the map; a refused one is
                        // taken out or gets its former face back below.
                        map_[c] = f;
                        if (lookahead(c, h0)) {
                            logger().info("rescue exit at vertex ", chain.back() % n_, " (", s.why.english(), ") by face ", f);
                            s.he = c;
                            break;
                        }
                        if (before) map_[c] = *before;
                        else map_.erase(c);
                    }
                    if (!s.he) {
                        fail = reason(core::text_key("smooth border", "{reason} (despite {count} rescue candidate(s))"),
                                      {{"count", (long long)cands.size()}});
                        fail->inner.push_back({"reason", s.why});
                        break;
                    }
                }
                if (*s.he == h0) break;
                // Running into a half-edge other than h0 that was already used would merge two
                // chains or circle forever, so it counts as a failure.
                if (visited.count(*s.he) || !map_.count(*s.he)) {
                    fail = reason(core::text_key("smooth border", "inconsistent chaining"));
                    break;
                }
                visited.insert(*s.he);
                chain.push_back(*s.he);
            }
            if (fail) {
                const std::int64_t v = chain.back() % n_;
                logger().warning("border chaining blocked at vertex ", v, ": ", fail->english());
                r.reason = std::move(fail);
                r.blocking = v;
                // Loops finished before the failure are dropped too, so a caller does not get a
                // partial border.
                r.loops.clear();
                return r;
            }
            VertexIds loop;
            loop.reserve(chain.size());
            // Takes the start vertex of each half-edge, so the first vertex is not repeated at the
            // end and the closing link is implied.
            for (const std::int64_t h : chain) loop.push_back(h / n_);
            r.loops.push_back(std::move(loop));
        }
        return r;
    }

private:
    const FaceArray& faces_;
    const Mask &kept_, &band_, &union_;
    const EdgeTable& t_;
    std::int64_t n_;
    std::unordered_map<std::int64_t, FaceId> map_;
    std::vector<std::int64_t> order_;
    std::unordered_map<std::int64_t, std::vector<std::int64_t>> out_;
};

}  // namespace

ChainResult _chain_reduced_border(const FaceArray& faces, const Mask& kept, const Mask& band, const Mask& band_union,
                                  const EdgeTable& table) {
    return Chainer(faces, kept, band, band_union, table).chain();
}

// The front is the edge between border position i and guide position j. Each step lays one
// triangle and uses up one link of either side, so a completed strip has nb + nc triangles: 4
// border and 5 guide points give 9.
std::optional<Zipped> _zipper(const std::vector<Vector3d>& B, const VertexIds& b_ids, const std::vector<Vector3d>& C,
                              const VertexIds& c_ids, const RabotCheck& rabot_ok) {
    const long nb = long(B.size()), nc = long(C.size());
    if (nb < 3 || nc < 3 || long(b_ids.size()) != nb || long(c_ids.size()) != nc) return std::nullopt;
    Zipped z;
    StripMeasures& m = z.measures;
    m.nb = nb;
    m.nc = nc;
    // The guide starts at its point nearest to B[0], the lowest index on a tie. Otherwise the
    // first triangles would stretch along the strip.
    long j0 = 0;
    for (long j = 1; j < nc; ++j)
        if ((C[std::size_t(j)] - B[0]).squaredNorm() < (C[std::size_t(j0)] - B[0]).squaredNorm()) j0 = j;
    m.start_b_xyz = B[0];
    m.start_c_xyz = C[std::size_t(j0)];
    // Border sequence 0..nb-1, 0 as a linked list (a rabot skips an element); guide j0..j0+nc-1, j0.
    std::vector<long> bs(std::size_t(nb) + 1), nxt(std::size_t(nb) + 1);
    // Position nb stands for B[0] again, which lets the last triangles close the ring. Its
    // successor nb + 1 is the end mark.
    for (long i = 0; i <= nb; ++i) {
        bs[std::size_t(i)] = i % nb;
        nxt[std::size_t(i)] = i + 1;
    }
    auto cidx = [&](long j) { return std::size_t((j0 + j) % nc); };
    const long end_b = nb + 1, last_c = nc;
    long i = 0, j = 0;
    std::optional<Vector3d> prev;
    // Counts triangles per vertex id. Border and guide ids share this map, so a number used on
    // both sides would be counted as one point.
    std::unordered_map<std::int64_t, long> load;
    std::vector<std::int64_t> first_use;
    auto lay = [&](std::int64_t a, std::int64_t b, std::int64_t c) {
        z.strip.push_back({a, b, c});
        for (const std::int64_t id : {a, b, c})
            if (load[id]++ == 0) first_use.push_back(id);
    };
    auto bp = [&](long k) -> const Vector3d& { return B[std::size_t(bs[std::size_t(k)])]; };
    auto bid = [&](long k) { return b_ids[std::size_t(bs[std::size_t(k)])]; };
    const long limit = 3 * (nb + nc) + 16;
    for (long step = 0; step < limit; ++step) {
        const bool more_b = nxt[std::size_t(i)] < end_b, more_c = j < last_c;
        if (!more_b && !more_c) break;
        bool advance_b;
        if (more_b && more_c) {
            // db is the squared diagonal if the border advances, dc the one if the guide does.
            const long i1 = nxt[std::size_t(i)];
            const double db = (bp(i1) - C[cidx(j)]).squaredNorm();
            const double dc = (C[cidx(j + 1)] - bp(i)).squaredNorm();
            const long i2 = i1 < end_b ? nxt[std::size_t(i1)] : end_b;
            if (prev && i2 < end_b) {
                const double dr = (bp(i2) - bp(i)).squaredNorm();
                // Cuts off border vertex i1 with a triangle made of three border points, when the
                // link from i to i2 is shorter than both diagonals. This needs an earlier normal,
                // so it cannot be the first triangle.
                if (dr < db && dr < dc) {
                    if (const auto n = unit_normal(bp(i), bp(i1), bp(i2))) {
                        const double d = n->dot(*prev);
                        // At 0.5 the planes of the two triangles differ by at most 60 degrees,
                        // whichever way the normals point.
                        if (std::abs(d) >= RABOT_COPLANAR) {
                            bool refused = false;
                            if (rabot_ok && !rabot_ok((bp(i) + bp(i1) + bp(i2)) / 3.0)) {
                                refused = true;
                                ++m.rabots_refused;
                            }
                            if (!refused) {
                                // The winding is chosen so that the new normal agrees with the
                                // previous one; a negative product swaps the last two ids and
                                // flips the normal.
                                if (d >= 0) {
                                    lay(bid(i), bid(i1), bid(i2));
                                    prev = *n;
                                } else {
                                    lay(bid(i), bid(i2), bid(i1));
                                    prev = Vector3d(-*n);
                                }
                                ++m.rabots;
                                // Only i1 leaves the list. i and j stay, so the front is unchanged
                                // and the next step may cut again. A refused cut falls through to
                                // a normal advance in the same step.
                                nxt[std::size_t(i)] = i2;
                                continue;
                            }
                        }
                    }
                }
            }
            advance_b = db <= dc;
        } else {
            // One side is used up, so the rest of the other fans out from its last point; tail
            // counts these triangles.
            advance_b = more_b;
            ++m.tail;
        }
        std::optional<Vector3d> n;
        if (advance_b) {
            const long i1 = nxt[std::size_t(i)];
            // Runs from i1 back to i, against the border's direction. For border 10 to 11 and
            // guide id 500 the triangle is (10, 500, 11), which holds 11 to 10, opposite to the
            // kept face.
            lay(bid(i), c_ids[cidx(j)], bid(i1));
            n = unit_normal(bp(i), C[cidx(j)], bp(i1));
            i = i1;
            ++m.used_b;
        } else {
            lay(bid(i), c_ids[cidx(j)], c_ids[cidx(j + 1)]);
            n = unit_normal(bp(i), C[cidx(j)], C[cidx(j + 1)]);
            ++j;
            ++m.used_c;
        }
        // A triangle with no usable normal leaves the earlier one as the reference.
        if (n) prev = n;
    }
    // Goes through ids in order of first use, since the hash map has no stable order. The strict
    // comparison leaves a tie to the id used first.
    for (const std::int64_t id : first_use)
        if (load[id] > m.max_count) {
            m.max_count = load[id];
            m.max_id = id;
        }
    return z;
}

bool is_fan(const Zipped& z) {
    const auto tris = double(z.strip.size());
    // Both limits must be met. With 40 triangles the fraction asks for more than 10 but the
    // minimum for 12; with 60 it takes 16.
    return std::size_t(z.measures.max_count) >= FAN_MIN_TRIS && double(z.measures.max_count) > FAN_MAX_FRACTION * tris;
}

AreasNormals _tri_areas_normals(const std::vector<std::array<Vector3d, 3>>& tris) {
    AreasNormals out;
    out.areas.reserve(tris.size());
    out.normals.reserve(tris.size());
    for (const auto& t : tris) {
        const Vector3d c = (t[1] - t[0]).cross(t[2] - t[0]);
        const double len = c.norm();
        out.areas.push_back(len / 2);
        // The floor on the divisor turns the normal of a triangle without area into a zero or very
        // short vector instead of NaN, so the normals are not all of unit length.
        out.normals.push_back(c / std::max(len, 1e-12));
    }
    return out;
}

}  // namespace morcela::smart_select
