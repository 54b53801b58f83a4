/*
 * Splits a triangle mesh into pieces joined through edges that exactly two faces carry, measures
 * the pieces and sorts them into bodies, inner shells and debris. count_pieces gives every face a
 * piece label and lists the open edges, piece_stats adds both up per piece, and run_pre_analysis
 * chains the two. classify reads only those statistics, so another limit can be tried without the
 * mesh, and apply_manual_choices edits a copy of its triage. classify picks hosts by bounding box;
 * exact_host tests the candidates on the vertices themselves. The per-piece vectors share one
 * index, the label from 0 to n_pieces - 1.
 */
#include "analyse/pre_analysis.hpp"

#include "analyse/bodies.hpp"
#include "core/log.hpp"
#include "geom/components.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace morcela::analyse {

namespace {

const core::Logger& log() { return core::get_logger("morcela.analyse.pre_analysis"); }

// Guards the indexing and packing that follow: face numbers must fit the 32 bits given to the
// union-find, and a point count below 2^32 - 1 keeps the edge key u * P + v within 64 bits. An
// empty face array passes.
void check_faces(std::span<const std::int64_t> faces, std::int64_t n_points) {
    if (faces.size() % 3 != 0) throw std::invalid_argument("the face array is not a multiple of 3 long");
    if (faces.size() / 3 >= std::size_t(UINT32_MAX)) throw std::invalid_argument("too many faces");
    if (n_points < 0 || n_points >= std::int64_t(UINT32_MAX))
        throw std::invalid_argument("bad point count " + std::to_string(n_points));
    for (const auto v : faces)
        if (v < 0 || v >= n_points)
            throw std::invalid_argument("a face refers to a point outside 0.." + std::to_string(n_points - 1));
}

struct Slot {
    std::uint32_t face;
    std::uint32_t slot;
};

}  // namespace

// Finds shared edges by sorting one 64-bit word per face side, so that equal edges land in the
// same run of equal hashes, and confirms each run on exact keys. An edge with two entries joins
// its faces, one entry is an open edge, and three or more neither join nor count as open.
PieceCount count_pieces(std::span<const std::int64_t> faces, std::int64_t n_points, std::uint64_t mult) {
    check_faces(faces, n_points);
    PieceCount out;
    const std::uint64_t m = faces.size() / 3;
    if (m == 0) return out;

    // The low bits of an entry hold the face and, in the last two, the slot. With m = 12,
    // bit_width(11) is 4, so 6 bits are used, and face 11 slot 2 is stored as 46. The minimum of 1
    // covers a single face, where bit_width(0) is 0.
    const int face_bits = std::max(1, int(std::bit_width(m - 1))) + 2;
    const std::uint64_t low_mask = (std::uint64_t(1) << face_bits) - 1;
    const std::uint64_t P = std::uint64_t(std::max<std::int64_t>(n_points, 1));
    // The smaller vertex comes first, so both directions of an edge give one key: with P = 10, the
    // sides 3-7 and 7-3 both give 37. Vertex numbers stay below P, so two different edges cannot
    // share a key.
    const auto exact_key = [&](std::uint64_t f, std::uint64_t s) {
        const auto u = std::uint64_t(faces[3 * f + s]), v = std::uint64_t(faces[3 * f + (s + 1) % 3]);
        return std::min(u, v) * P + std::max(u, v);
    };

    std::vector<std::uint64_t> entries(3 * m);
    // The two shifts clear the low bits of the product to make room for the face and slot.
    // Different edges can therefore share a hash, but no two entries are equal.
    for (std::uint64_t f = 0; f < m; ++f)
        for (std::uint64_t s = 0; s < 3; ++s)
            entries[3 * f + s] = (((exact_key(f, s) * mult) >> face_bits) << face_bits) | (f * 4 + s);
    // The order is hash, then face, then slot. As all entries differ, the result is the same
    // although std::sort is not stable.
    std::sort(entries.begin(), entries.end());

    geom::UnionFind sets(m);
    std::vector<std::uint8_t> paired;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> suspect;  // exact key, packed face*4+slot
    std::uint64_t false_pairs = 0, suspect_runs = 0, resorted = 0;
    // Unpacks the face and slot again: 46 gives face 46 >> 2 = 11 and slot 46 & 3 = 2.
    const auto add_boundary = [&](std::uint64_t low) {
        out.boundary.face.push_back(std::int64_t(low >> 2));
        out.boundary.slot.push_back(std::int64_t(low & 3));
    };

    const std::size_t n = entries.size();
    for (std::size_t i = 0; i < n;) {
        const std::uint64_t hash = entries[i] >> face_bits;
        std::size_t j = i + 1;
        while (j < n && (entries[j] >> face_bits) == hash) ++j;
        const std::size_t len = j - i;
        if (len == 1) {
            add_boundary(entries[i] & low_mask);
            i = j;
            continue;
        }
        // Every neighbouring pair checked on its exact key: a run of one edge only links or
        // pairs; any other run is settled by sorting it on the exact key.
        bool clean = true;
        // Equality carries along the run, so comparing neighbours is enough to prove a single
        // edge. The loop goes on after a mismatch because false_pairs is reported in the log: the
        // keys A, B, A add two.
        for (std::size_t k = i; k + 1 < j; ++k) {
            const auto a = entries[k] & low_mask, b = entries[k + 1] & low_mask;
            if (exact_key(a >> 2, a & 3) != exact_key(b >> 2, b & 3)) {
                clean = false;
                ++false_pairs;
            }
        }
        if (clean) {
            // A run of three or more sides of one edge is passed over: its faces are not joined
            // here, yet the edge is not open either.
            if (len == 2) sets.unite(std::uint32_t((entries[i] & low_mask) >> 2), std::uint32_t((entries[i + 1] & low_mask) >> 2));
            i = j;
            continue;
        }
        ++suspect_runs;
        resorted += len;
        suspect.clear();
        for (std::size_t k = i; k < j; ++k) {
            const auto low = entries[k] & low_mask;
            suspect.emplace_back(exact_key(low >> 2, low & 3), low);
        }
        // Sides of the same edge now stand together, with the packed face and slot breaking ties.
        std::sort(suspect.begin(), suspect.end());
        paired.assign(len, 0);
        for (std::size_t a = 0; a < len;) {
            std::size_t b = a + 1;
            while (b < len && suspect[b].first == suspect[a].first) ++b;
            // Groups of three or more are marked as well, so they are not reported as open, but
            // only a group of exactly two links faces. For the keys A A B C C C, A joins two
            // faces, B becomes a boundary edge and C does neither.
            if (b - a >= 2) std::fill(paired.begin() + std::ptrdiff_t(a), paired.begin() + std::ptrdiff_t(b), 1);
            if (b - a == 2) sets.unite(std::uint32_t(suspect[a].second >> 2), std::uint32_t(suspect[a + 1].second >> 2));
            a = b;
        }
        // Unpaired entries in the run's sorted (hash, face, slot) order.
        std::vector<std::uint64_t> lone;
        for (std::size_t a = 0; a < len; ++a)
            if (!paired[a]) lone.push_back(suspect[a].second);
        std::sort(lone.begin(), lone.end());
        for (const auto low : lone) add_boundary(low);
        i = j;
    }
    if (false_pairs > 0)
        log().debug("Edge hash collisions: ", false_pairs, " false pair(s) in ", suspect_runs, " run(s), ", resorted,
                    " entries sorted again on the exact key");
    // Gives back 24 bytes per face before the label arrays are allocated; clear() would keep the
    // capacity.
    std::vector<std::uint64_t>().swap(entries);

    out.labels.assign(m, -1);
    std::vector<std::int32_t> root_label(m, -1);
    std::int32_t next = 0;
    // Faces are visited in ascending order and a root gets its number when first met, so the
    // numbering does not depend on which face the union-find chose as root. Roots 5, 5, 2 become
    // labels 0, 0, 1.
    for (std::uint64_t f = 0; f < m; ++f) {
        const auto r = sets.find(std::uint32_t(f));
        if (root_label[r] < 0) root_label[r] = next++;
        out.labels[f] = root_label[r];
    }
    out.n_pieces = next;
    return out;
}

// Adds each face to the totals of its label in one pass, then the open edges, and takes the
// diagonals last because they need finished boxes. The labels are checked beforehand, since they
// index the result vectors directly.
PieceStats piece_stats(std::span<const float> points, std::span<const std::int64_t> faces,
                       std::span<const std::int32_t> labels, std::int64_t n_pieces, const BoundaryEdges* boundary) {
    if (points.size() % 3 != 0) throw std::invalid_argument("the point array is not a multiple of 3 long");
    check_faces(faces, std::int64_t(points.size() / 3));
    const std::size_t m = faces.size() / 3;
    if (labels.size() != m) throw std::invalid_argument("one piece label per face is needed");
    if (n_pieces < 0) throw std::invalid_argument("negative piece count");
    for (const auto l : labels)
        if (l < 0 || l >= n_pieces) throw std::invalid_argument("a piece label is out of range");
    const auto np = std::size_t(n_pieces);
    // Inverted infinite boxes let the first triangle set the real bounds. A piece without
    // triangles keeps them, and the last loop skips it, leaving its diagonal at 0.
    constexpr double inf = std::numeric_limits<double>::infinity();
    PieceStats s;
    s.n_tri.assign(np, 0);
    s.bmin.assign(np, {inf, inf, inf});
    s.bmax.assign(np, {-inf, -inf, -inf});
    s.diag.assign(np, 0.0);
    s.volume.assign(np, 0.0);
    s.area.assign(np, 0.0);
    s.open_edges.assign(np, 0);
    s.open_len.assign(np, 0.0);

    const auto corner = [&](std::size_t f, std::size_t k) {
        const auto p = std::size_t(faces[3 * f + k]) * 3;
        return std::array<double, 3>{points[p], points[p + 1], points[p + 2]};
    };
    for (std::size_t f = 0; f < m; ++f) {
        const auto A = corner(f, 0), B = corner(f, 1), C = corner(f, 2);
        const auto pc = std::size_t(labels[f]);
        ++s.n_tri[pc];
        // B x C, dotted with A and divided by 6, is the signed volume of the tetrahedron between
        // the origin and the face: for the three unit points on the axes it is 1/6. Over a closed
        // piece the parts outside cancel; for an open one the sum depends on where the origin
        // lies.
        const double cx = B[1] * C[2] - B[2] * C[1], cy = B[2] * C[0] - B[0] * C[2], cz = B[0] * C[1] - B[1] * C[0];
        s.volume[pc] += (A[0] * cx + A[1] * cy + A[2] * cz) / 6.0;
        const double ux = B[0] - A[0], uy = B[1] - A[1], uz = B[2] - A[2];
        const double vx = C[0] - A[0], vy = C[1] - A[1], vz = C[2] - A[2];
        // Half the length of this cross product is the triangle's area. Unlike the volume it does
        // not change sign with the winding.
        const double nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
        s.area[pc] += std::sqrt(nx * nx + ny * ny + nz * nz) / 2.0;
        for (int d = 0; d < 3; ++d) {
            s.bmin[pc][d] = std::min({s.bmin[pc][d], A[d], B[d], C[d]});
            s.bmax[pc][d] = std::max({s.bmax[pc][d], A[d], B[d], C[d]});
        }
    }
    if (boundary) {
        if (boundary->face.size() != boundary->slot.size()) throw std::invalid_argument("boundary arrays differ in length");
        for (std::size_t e = 0; e < boundary->face.size(); ++e) {
            const auto f = boundary->face[e], k = boundary->slot[e];
            if (f < 0 || std::size_t(f) >= m || k < 0 || k > 2) throw std::invalid_argument("bad boundary edge");
            // Slot k runs from corner k to the next one; the modulo brings slot 2 back to corner
            // 0.
            const auto P = corner(std::size_t(f), std::size_t(k)), Q = corner(std::size_t(f), std::size_t((k + 1) % 3));
            const auto pc = std::size_t(labels[std::size_t(f)]);
            ++s.open_edges[pc];
            s.open_len[pc] += std::sqrt((Q[0] - P[0]) * (Q[0] - P[0]) + (Q[1] - P[1]) * (Q[1] - P[1]) +
                                        (Q[2] - P[2]) * (Q[2] - P[2]));
        }
    }
    for (std::size_t p = 0; p < np; ++p) {
        if (s.n_tri[p] == 0) continue;
        double d2 = 0;
        for (int d = 0; d < 3; ++d) d2 += (s.bmax[p][d] - s.bmin[p][d]) * (s.bmax[p][d] - s.bmin[p][d]);
        const double d = std::sqrt(d2);
        // An infinite diagonal would become the largest one in classify and raise the limit beyond
        // every other piece, so it is set to 0.
        s.diag[p] = std::isfinite(d) ? d : 0.0;
    }
    return s;
}

std::int64_t Triage::n_inverted_out() const { return std::count(inverted_out.begin(), inverted_out.end(), 1); }
std::int64_t Triage::n_thin() const { return std::count(thin.begin(), thin.end(), 1); }
std::int64_t Triage::n_torn() const { return std::count(torn.begin(), torn.end(), 1); }

namespace {

// Stable, so pieces with equal diagonals keep the order they came in: ascending number from
// classify, and pieces kept by hand after the existing bodies.
void sort_bodies(const PreAnalysisResult& r, std::vector<std::int64_t>& bodies) {
    std::stable_sort(bodies.begin(), bodies.end(),
                     [&](std::int64_t a, std::int64_t b) { return r.diag[std::size_t(a)] > r.diag[std::size_t(b)]; });
}

// Starts from zero, so it can be run again whenever kept has changed. Debris is whatever is not
// kept, which includes large pieces that are thin, torn or inverted without a host.
void count_debris(const PreAnalysisResult& r, Triage& t) {
    t.n_debris = 0;
    t.debris_tris = 0;
    for (std::size_t p = 0; p < t.kept.size(); ++p)
        if (!t.kept[p]) {
            ++t.n_debris;
            t.debris_tris += r.n_tri[p];
        }
}

}  // namespace

// Decides in passes that build on each other: size and orientation, then thin and torn pieces,
// then hosts for the inverted ones. The bodies must be complete and sorted before hosts are
// sought, because only bodies can be hosts.
Triage classify(const PreAnalysisResult& r, double limit_pct) {
    const auto np = std::size_t(std::max<std::int64_t>(r.n_pieces, 0));
    if (r.diag.size() < np || r.volume.size() < np || r.open_edges.size() < np || r.n_tri.size() < np ||
        r.area.size() < np || r.open_len.size() < np || r.bmin.size() < np || r.bmax.size() < np)
        throw std::invalid_argument("the piece statistics do not match the piece count");
    Triage t;
    t.limit_pct = limit_pct;
    const double dmax = np ? *std::max_element(r.diag.begin(), r.diag.begin() + std::ptrdiff_t(np)) : 0.0;
    // The limit is relative to the largest piece: with a largest diagonal of 200, 5 percent gives
    // 10, and a piece of exactly 10 still counts as big.
    t.limit_mm = dmax * limit_pct / 100.0;
    t.big.assign(np, 0);
    t.cavity.assign(np, 0);
    t.inverted_out.assign(np, 0);
    t.thin.assign(np, 0);
    t.torn.assign(np, 0);
    t.kept.assign(np, 0);

    std::vector<std::uint8_t> negative(np, 0);
    bool any_negative = false, big_outside = false;
    for (std::size_t p = 0; p < np; ++p) {
        t.big[p] = r.diag[p] >= t.limit_mm;
        // The sign of the volume is used only for closed pieces, since with open edges it depends
        // on the position of the origin.
        negative[p] = t.big[p] && r.volume[p] < 0 && r.open_edges[p] == 0;
        any_negative |= negative[p] != 0;
        big_outside |= t.big[p] && !negative[p];
    }
    // Without any other large piece, no body could host the inverted ones and all of them would
    // end as debris. Clearing the marks lets them be judged as ordinary pieces below.
    if (any_negative && !big_outside) {
        log().warning("Every large piece is closed and inside out: the file is taken as turned inside out");
        std::fill(negative.begin(), negative.end(), 0);
    }
    for (std::size_t p = 0; p < np; ++p) {
        if (!t.big[p] || negative[p]) continue;
        // For a flat plate, twice the volume over the area is close to its thickness: 100 x 100 x
        // 0.1 has volume 1000 and area 20040, which gives about 0.0998 and falls below THIN_MM.
        // The absolute value is needed for files turned inside out.
        const double thickness = r.area[p] > 0 ? 2.0 * std::abs(r.volume[p]) / r.area[p]
                                               : std::numeric_limits<double>::infinity();
        // Closed pieces are judged by thickness, open ones by the length of their open edges
        // against their size. For an area of 100 the root is 10, so more than 30 of open edge
        // marks the piece as torn.
        if (r.open_edges[p] == 0)
            t.thin[p] = thickness < THIN_MM;
        else
            t.torn[p] = r.open_len[p] > TORN_RATIO_MAX * std::sqrt(std::max(r.area[p], 0.0));
        if (!t.thin[p] && !t.torn[p]) t.bodies.push_back(std::int64_t(p));
    }
    sort_bodies(r, t.bodies);
    const auto box_volume = [&](std::int64_t b) {
        double v = 1.0;
        for (int d = 0; d < 3; ++d) v *= r.bmax[std::size_t(b)][d] - r.bmin[std::size_t(b)][d];
        return v;
    };
    for (std::size_t p = 0; p < np; ++p) {
        if (!negative[p]) continue;
        std::vector<std::int64_t> cands;
        for (const auto b : t.bodies) {
            // The box of the body must enclose the shell's box on all three axes; touching sides
            // count as enclosed.
            bool holds = true;
            for (int d = 0; d < 3; ++d)
                holds = holds && r.bmin[std::size_t(b)][d] <= r.bmin[p][d] && r.bmax[std::size_t(b)][d] >= r.bmax[p][d];
            if (holds) cands.push_back(b);
        }
        // An inverted piece that no body encloses is not kept, so it is counted as debris.
        if (cands.empty()) {
            t.inverted_out[p] = 1;
            continue;
        }
        // Among nested bodies the smallest box is the closest enclosure, so it becomes the
        // provisional host. Equal boxes keep the order of the bodies, larger diagonal first.
        std::stable_sort(cands.begin(), cands.end(), [&](std::int64_t a, std::int64_t b) { return box_volume(a) < box_volume(b); });
        t.cavity[p] = 1;
        t.hosts[std::int64_t(p)] = cands.front();
        t.candidates[std::int64_t(p)] = std::move(cands);
    }
    for (const auto b : t.bodies) t.kept[std::size_t(b)] = 1;
    for (const auto& [shell, host] : t.hosts) t.kept[std::size_t(shell)] = 1;
    count_debris(r, t);
    return t;
}

// Works on a copy, with drops applied before keeps, then restores the order of the bodies and the
// debris counts. The flags for big, thin, torn and inverted pieces stay as classify set them.
Triage apply_manual_choices(const PreAnalysisResult& r, const Triage& triage, const std::set<std::int64_t>& drop_in,
                            const std::set<std::int64_t>& keep_in) {
    const auto np = std::int64_t(triage.kept.size());
    std::set<std::int64_t> drop, keep;
    for (const auto p : drop_in)
        if (p >= 0 && p < np) drop.insert(p);
    // A piece named in both sets is dropped.
    for (const auto p : keep_in)
        if (p >= 0 && p < np && !drop.contains(p)) keep.insert(p);
    if (drop.empty() && keep.empty()) return triage;

    Triage t = triage;
    // A shell is entered in four places, and they have to be cleared together: pre_groups walks
    // hosts and candidates, while the debris count reads kept.
    const auto forget_shell = [&](std::int64_t s) {
        t.kept[std::size_t(s)] = 0;
        t.cavity[std::size_t(s)] = 0;
        t.hosts.erase(s);
        t.candidates.erase(s);
    };
    for (const auto p : drop) {
        t.kept[std::size_t(p)] = 0;
        const auto in_bodies = std::find(t.bodies.begin(), t.bodies.end(), p);
        if (in_bodies != t.bodies.end()) {
            t.bodies.erase(in_bodies);
            // Collected first, because erasing from hosts inside the loop over it would invalidate
            // the iterator. The shells go with their host even when they had other candidates.
            std::vector<std::int64_t> shells;
            for (const auto& [s, h] : t.hosts)
                if (h == p) shells.push_back(s);
            for (const auto s : shells) forget_shell(s);
        }
        if (t.hosts.contains(p)) forget_shell(p);
    }
    // Runs after the drops on purpose: a shell whose host was just dropped is no longer in hosts,
    // so keeping it makes it a body of its own. A shell that still has its host stays a shell.
    for (const auto p : keep) {
        t.kept[std::size_t(p)] = 1;
        const bool body = std::find(t.bodies.begin(), t.bodies.end(), p) != t.bodies.end();
        if (!body && !t.hosts.contains(p)) {
            t.cavity[std::size_t(p)] = 0;
            t.bodies.push_back(p);
        }
    }
    sort_bodies(r, t.bodies);
    count_debris(r, t);
    t.manual_drop = std::move(drop);
    t.manual_keep = std::move(keep);
    return t;
}

// Builds the shell and then one candidate at a time as separate meshes, and counts the shell's
// vertices inside each candidate. The answer depends on the order of the candidates: the first to
// pass wins and later ones are not built.
std::optional<std::int64_t> exact_host(std::span<const float> points, std::span<const std::int64_t> faces,
                                       std::span<const std::int32_t> labels, std::int64_t cavity,
                                       const std::vector<std::int64_t>& candidates) {
    const auto np = std::int64_t(points.size() / 3);
    check_faces(faces, np);
    const std::size_t m = faces.size() / 3;
    if (labels.size() != m) throw std::invalid_argument("one piece label per face is needed");

    // Distinct vertices of the faces of one piece, ascending, and those faces renumbered.
    const auto gather = [&](std::int64_t piece, MeshComponent& c) {
        // Holds -1 for an unused vertex and 0 for one already collected, until the sorted list
        // replaces the 0 with the final row number.
        std::vector<std::int64_t> id(std::size_t(np), -1);
        std::vector<std::int64_t> used;
        std::vector<std::size_t> tris;
        for (std::size_t f = 0; f < m; ++f) {
            if (labels[f] != piece) continue;
            tris.push_back(f);
            for (int k = 0; k < 3; ++k) {
                const auto v = faces[3 * f + std::size_t(k)];
                if (id[std::size_t(v)] < 0) {
                    id[std::size_t(v)] = 0;
                    used.push_back(v);
                }
            }
        }
        std::sort(used.begin(), used.end());
        c.vertices.resize(Eigen::Index(used.size()), 3);
        for (std::size_t i = 0; i < used.size(); ++i) {
            id[std::size_t(used[i])] = std::int64_t(i);
            for (int d = 0; d < 3; ++d) c.vertices(Eigen::Index(i), d) = points[std::size_t(used[i]) * 3 + std::size_t(d)];
        }
        c.faces.resize(Eigen::Index(tris.size()), 3);
        for (std::size_t i = 0; i < tris.size(); ++i)
            for (int k = 0; k < 3; ++k) c.faces(Eigen::Index(i), k) = id[std::size_t(faces[3 * tris[i] + std::size_t(k)])];
    };

    MeshComponent shell;
    gather(cavity, shell);
    // A label that no face carries gives an empty shell, which has no host.
    if (shell.vertices.rows() == 0) return std::nullopt;
    const double need = CAVITY_HOST_MIN_INSIDE * double(shell.vertices.rows());
    for (const auto b : candidates) {
        MeshComponent body;
        gather(b, body);
        if (body.faces.rows() == 0) continue;
        const auto in = points_inside(component_polydata(body), shell.vertices);
        const auto count = std::count(in.begin(), in.end(), std::uint8_t(1));
        log().debug("Shell ", cavity, ": ", count, " of ", shell.vertices.rows(), " vertices inside piece ", b);
        // The comparison is strict, so a count of exactly the required share is not enough.
        if (double(count) > need) return b;
    }
    return std::nullopt;
}

std::optional<PreAnalysisResult> run_pre_analysis(const std::string& path, std::span<const float> points,
                                                  std::span<const std::int64_t> faces,
                                                  const std::function<bool()>& interrupted, PreAnalysisTimes* times) {
    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    auto count = count_pieces(faces, std::int64_t(points.size() / 3));
    const auto t1 = clock::now();
    // Asked between the two stages, so a cancelled run skips the measurements and leaves times
    // untouched.
    if (interrupted && interrupted()) {
        log().info("Pre-analysis of ", path, " interrupted after the piece count");
        return std::nullopt;
    }
    PreAnalysisResult r;
    // Assigns only the inherited statistics; the other fields are filled in below.
    static_cast<PieceStats&>(r) = piece_stats(points, faces, count.labels, count.n_pieces, &count.boundary);
    const auto t2 = clock::now();
    // The open edges are already summed per piece, so their arrays are released here.
    count.boundary = {};
    r.path = path;
    r.face_count = std::int64_t(faces.size() / 3);
    r.point_count = std::int64_t(points.size() / 3);
    r.n_pieces = count.n_pieces;
    r.labels = std::move(count.labels);
    std::int64_t largest = 0, closed = 0, negative = 0;
    for (std::size_t p = 0; p < r.n_tri.size(); ++p) {
        largest = std::max(largest, r.n_tri[p]);
        closed += r.open_edges[p] == 0;
        negative += r.volume[p] < 0;
    }
    // Cuts at the last slash of either kind; a path without one is logged whole.
    const auto name = path.substr(path.find_last_of("/\\") == std::string::npos ? 0 : path.find_last_of("/\\") + 1);
    log().info("Pre-analysis of ", name, ": ", r.n_pieces, " piece(s), largest ", largest, " triangles, ", closed,
               " closed, ", negative, " of negative volume");
    const double count_s = std::chrono::duration<double>(t1 - t0).count();
    const double measure_s = std::chrono::duration<double>(t2 - t1).count();
    log().debug("Pre-analysis times: count ", count_s, " s, measurements ", measure_s, " s");
    if (times) *times = {count_s, measure_s};
    return r;
}

}  // namespace morcela::analyse
