/*
 * Cuts one triangle along the cut-line chunks that cross it. The work is done in 2D, in the
 * triangle's own plane, but on vertex ids, so the result names existing vertices. Chunks become
 * the edges of a small graph; walking it gives chords, which join contour points, and closed
 * islands. The chords cut the contour recursively into regions, the islands become holes in them
 * and regions of their own, and each region is triangulated and filed by the arrow of a bordering
 * chunk. The polygon helpers at the end need no state from the splitter.
 */
#include "spline/patch_split.hpp"

#include "core/log.hpp"
#include "geom/geos_ops.hpp"
#include "geom/triangle_wrapper.hpp"

#include <algorithm>
#include <cmath>

namespace morcela::spline {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.spline.patch_cut"); }

using Vec2 = Eigen::Vector2d;

// Twice the signed area of the triangle o, a, b: positive when the turn is to the left, zero when
// the three points are aligned.
double cross2(const Vec2& o, const Vec2& a, const Vec2& b) {
    return (a.x() - o.x()) * (b.y() - o.y()) - (a.y() - o.y()) * (b.x() - o.x());
}

// > 0 when d lies inside the circle through a, b, c (counter-clockwise).
double incircle(const Vec2& a, const Vec2& b, const Vec2& c, const Vec2& d) {
    // Taking d as the origin reduces the usual 4x4 determinant to a 3x3 one, expanded below along
    // the row of a.
    const double adx = a.x() - d.x(), ady = a.y() - d.y();
    const double bdx = b.x() - d.x(), bdy = b.y() - d.y();
    const double cdx = c.x() - d.x(), cdy = c.y() - d.y();
    const double ad = adx * adx + ady * ady, bd = bdx * bdx + bdy * bdy, cd = cdx * cdx + cdy * cdy;
    return adx * (bdy * cd - bd * cdy) - ady * (bdx * cd - bd * cdx) + ad * (bdx * cdy - bdy * cdx);
}

struct Entry {
    std::int64_t id;
    Vec2 pos;
    bool on_contour;
    // Position along the contour, used only for sorting: corner c sits at c and a crossing of side
    // k at k + fraction. A crossing of side 1 at 0.25 gets 1.25, between corner 1 and corner 2.
    double contour_pos;
};

class Split {
public:
    // Keeps references to all four arguments, so they must outlive the object. The tables start
    // empty and run() fills them, so an object serves for one run.
    Split(const std::array<Vec3, 3>& corners, const TriIds& ids, const std::vector<SplitItem>& items,
          const std::function<Vec3(std::int64_t)>& lookup)
        : corners_(corners), ids_(ids), items_(items), lookup_(lookup) {}

    std::optional<SplitResult> run() {
        const Vec3 d1 = corners_[1] - corners_[0];
        Vec3 n = d1.cross(corners_[2] - corners_[0]);
        // Written as a negation so that a NaN normal is refused along with a zero one.
        if (!(n.norm() > 0.0)) return std::nullopt;
        n.normalize();
        e1_ = d1.normalized();
        // With this right-handed frame the corners 0, 1, 2 come out counter-clockwise in 2D. It
        // must be set before the first enter(), which projects with it.
        e2_ = n.cross(e1_);

        // Corners go in before the chunk ends: a chunk end that reuses a corner's id then keeps
        // the corner's position, whatever its label says.
        for (int c = 0; c < 3; ++c) enter(ids_[std::size_t(c)], corners_[std::size_t(c)], true, double(c));
        for (const auto& it : items_) {
            enter_end(it.a, it.la);
            enter_end(it.b, it.lb);
        }
        // The line graph: the first chunk of an edge owns it.
        for (std::size_t k = 0; k < items_.size(); ++k) {
            const auto& it = items_[k];
            // Drops chunks whose two ends are the same vertex, and repeats of an edge in either
            // direction. The arrow of a repeat is therefore not consulted.
            if (it.a == it.b || edge_index(it.a, it.b) >= 0) continue;
            edges_.push_back({it.a, it.b, k, false});
            adjacency(it.a).push_back(it.b);
            adjacency(it.b).push_back(it.a);
        }
        if (edges_.empty()) return std::nullopt;

        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].on_contour) order.push_back(i);
        // Contour points in order from corner 0, as an open ring. Equal positions keep their order
        // of entry, so a crossing at fraction 0 comes after its corner.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return entries_[a].contour_pos < entries_[b].contour_pos;
        });
        std::vector<std::int64_t> ring;
        for (std::size_t i : order) ring.push_back(entries_[i].id);

        const auto on_ring = [&](std::int64_t id) { return entry(id).on_contour; };
        std::vector<std::vector<std::int64_t>> chords;
        for (std::int64_t r : ring) {
            for (std::int64_t nb : adjacency(r)) {
                // A chord already followed from its other end has its edges marked, so it is not
                // collected twice.
                if (walked(r, nb)) continue;
                auto w = walk(r, nb, [&](std::int64_t id) { return on_ring(id); });
                // The edges of an interrupted chord stay marked as well, which keeps them out of
                // the island search below.
                if (w.reached) chords.push_back(std::move(w.path));
                else logger().debug("Spline patch cut: chord interrupted inside a triangle");
            }
        }
        std::vector<std::vector<std::int64_t>> islands;
        // Edges that touch the contour have all been walked by now. What is left is followed from
        // one end until it comes back there.
        for (std::size_t e = 0; e < edges_.size(); ++e) {
            if (edges_[e].walked) continue;
            const std::int64_t start = edges_[e].a;
            auto w = walk(start, edges_[e].b, [&](std::int64_t id) { return id == start; });
            // The path repeats its start at the end, so four entries mean three distinct points,
            // the smallest polygon.
            if (w.reached && w.path.size() >= 4) {
                w.path.pop_back();  // back at the start
                islands.push_back(std::move(w.path));
            }
        }

        std::vector<Region> regions;
        cut_ring(ring, chords, regions);
        for (const auto& island : islands) {
            const Vec2 p = entry(island.front()).pos;
            bool placed = false;
            // The island is located by its first point alone, and the first region that contains
            // it takes it as a hole.
            for (auto& region : regions) {
                if (point_in_ring(p, positions(region.ring))) {
                    region.holes.push_back(island);
                    placed = true;
                    break;
                }
            }
            if (!placed) logger().debug("Spline patch cut: island outside every region");
        }
        SplitResult result;
        bool any = false;
        // classify() stands on the left of || so that it runs for each region; the other way
        // round, the first success would skip the rest.
        for (const auto& region : regions) any = classify(region.ring, region.holes, result) || any;
        // The inside of an island is a region too, filed separately from the region that has it as
        // a hole.
        for (const auto& island : islands) any = classify(island, {}, result) || any;
        if (!any) return std::nullopt;
        return result;
    }

private:
    struct Edge {
        std::int64_t a, b;
        // Index in items_ of the chunk whose arrow decides the side of a region bordered by this
        // edge.
        std::size_t owner;
        bool walked;
    };
    struct Region {
        std::vector<std::int64_t> ring;
        std::vector<std::vector<std::int64_t>> holes;
    };
    struct Walk {
        // Both ends are included, so a chord made of a single edge has two entries.
        std::vector<std::int64_t> path;
        bool reached = false;
    };

    Vec2 to2d(const Vec3& p) const {
        const Vec3 d = p - corners_[0];
        return {d.dot(e1_), d.dot(e2_)};
    }
    void enter(std::int64_t id, const Vec3& p, bool on_contour, double pos) {
        for (const auto& e : entries_)
            if (e.id == id) return;  // the first label decides
        // entries_ and adjacency_ grow together: slot() gives one index that is used for both.
        entries_.push_back({id, to2d(p), on_contour, pos});
        adjacency_.emplace_back();
    }
    // The coordinates come from the lookup; the label only says whether the point is on the
    // contour and where it ranks there.
    void enter_end(std::int64_t id, const EndLabel& label) {
        if (label.kind == END_CORNER) enter(id, lookup_(id), true, double(label.index));
        else if (label.kind == END_EDGE) enter(id, lookup_(id), true, double(label.index) + label.fraction);
        else enter(id, lookup_(id), false, 0.0);
    }
    // An unknown id gives the size of the table, and entry() and adjacency() index with it
    // unchecked: they may only be asked for ids already entered.
    std::size_t slot(std::int64_t id) const {
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].id == id) return i;
        return entries_.size();
    }
    const Entry& entry(std::int64_t id) const { return entries_[slot(id)]; }
    std::vector<std::int64_t>& adjacency(std::int64_t id) { return adjacency_[slot(id)]; }
    long edge_index(std::int64_t a, std::int64_t b) const {
        for (std::size_t e = 0; e < edges_.size(); ++e)
            if ((edges_[e].a == a && edges_[e].b == b) || (edges_[e].a == b && edges_[e].b == a)) return long(e);
        return -1;
    }
    // Here and in mark() the edge must exist, since the -1 of edge_index() would become a huge
    // index.
    bool walked(std::int64_t a, std::int64_t b) const { return edges_[std::size_t(edge_index(a, b))].walked; }
    void mark(std::int64_t a, std::int64_t b) { edges_[std::size_t(edge_index(a, b))].walked = true; }

    // Follows unwalked edges from start through next until stop accepts a point or no way on
    // remains. Each step marks its edge, so no edge is taken twice and the loop ends. At a fork
    // the first free neighbour in order of insertion is taken.
    template <typename Stop>
    Walk walk(std::int64_t start, std::int64_t next, Stop&& stop) {
        Walk w;
        w.path.push_back(start);
        mark(start, next);
        std::int64_t prev = start, cur = next;
        while (true) {
            w.path.push_back(cur);
            // Tested before looking further, so next itself can end the walk.
            if (stop(cur)) {
                w.reached = true;
                return w;
            }
            std::int64_t step = -1;
            bool found = false;
            for (std::int64_t nb : adjacency(cur)) {
                if (nb == prev || walked(cur, nb)) continue;
                step = nb;
                found = true;
                break;
            }
            if (!found) return w;
            mark(cur, step);
            prev = cur;
            cur = step;
        }
    }

    std::vector<Vec2> positions(const std::vector<std::int64_t>& ids) const {
        std::vector<Vec2> out;
        out.reserve(ids.size());
        for (auto id : ids) out.push_back(entry(id).pos);
        return out;
    }

    // Splits the ring by the first usable chord, shares the later chords between the two sides and
    // recurses on each. Every call passes on fewer chords than it got, so the recursion ends; a
    // ring without a usable chord is output as a region.
    void cut_ring(const std::vector<std::int64_t>& ring, std::vector<std::vector<std::int64_t>> chords,
                  std::vector<Region>& out) {
        const auto index_in = [](const std::vector<std::int64_t>& r, std::int64_t id) -> long {
            const auto it = std::find(r.begin(), r.end(), id);
            return it == r.end() ? -1 : long(it - r.begin());
        };
        std::size_t c = 0;
        long ia = -1, ib = -1;
        for (; c < chords.size(); ++c) {
            const auto& ch = chords[c];
            ia = index_in(ring, ch.front());
            ib = index_in(ring, ch.back());
            // A chord must join two different points of this ring. Those passed over before the
            // first usable one are not handed on to the sides.
            if (ia >= 0 && ib >= 0 && ch.front() != ch.back()) break;
        }
        if (c >= chords.size()) {
            out.push_back({ring, {}});
            return;
        }
        const auto& chord = chords[c];
        const std::vector<std::int64_t> inner(chord.begin() + 1, chord.end() - 1);
        std::vector<std::int64_t> side1, side2;
        const auto take = [&](std::vector<std::int64_t>& dst, long from, long to) {
            for (long i = from; i <= to; ++i) dst.push_back(ring[std::size_t(i)]);
        };
        const long last = long(ring.size()) - 1;
        // side1 runs along the ring from the chord's front to its back, side2 from its back to its
        // front, and the inner points close each one. Ring A B C D with chord A X Y C gives A B C
        // Y X and C D A X Y, both in the ring's direction.
        if (ia <= ib) {
            take(side1, ia, ib);
            take(side2, ib, last);
            take(side2, 0, ia);
        } else {
            take(side1, ia, last);
            take(side1, 0, ib);
            take(side2, ib, ia);
        }
        side1.insert(side1.end(), inner.rbegin(), inner.rend());
        side2.insert(side2.end(), inner.begin(), inner.end());

        std::vector<std::vector<std::int64_t>> chords1, chords2;
        for (std::size_t k = c + 1; k < chords.size(); ++k) {
            const auto& ch = chords[k];
            const bool in1 = index_in(side1, ch.front()) >= 0 && index_in(side1, ch.back()) >= 0;
            const bool in2 = index_in(side2, ch.front()) >= 0 && index_in(side2, ch.back()) >= 0;
            // The chord has the same two ends as the one just used, so its ends cannot tell the
            // sides apart; its first inner point does.
            if (in1 && in2) {
                if (ch.size() < 3) continue;  // no inner point to choose by
                if (point_in_ring(entry(ch[1]).pos, positions(side1))) chords1.push_back(ch);
                else chords2.push_back(ch);
            } else if (in1) {
                chords1.push_back(ch);
            } else if (in2) {
                chords2.push_back(ch);
            } else {
                logger().debug("Spline patch cut: chord outside both sides, ignored");
            }
        }
        cut_ring(side1, std::move(chords1), out);
        cut_ring(side2, std::move(chords2), out);
    }

    // Triangulates one region and files it as material or exterior; false when it yields no
    // triangle. The ring is taken by value because it may be reversed.
    bool classify(std::vector<std::int64_t> ring, const std::vector<std::vector<std::int64_t>>& holes,
                  SplitResult& result) {
        // A chord lying along a whole side leaves such a ring: cutting A B C by A B gives A B and
        // B C A.
        if (ring.size() < 3) return false;
        {
            // A ring that passes twice through a vertex is refused.
            auto sorted = ring;
            std::sort(sorted.begin(), sorted.end());
            if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return false;
        }
        std::vector<Vec2> pts = positions(ring);
        const double area = signed_area_2d(pts);
        if (area == 0.0) return false;
        if (area < 0.0) {
            // Ids and points are reversed together because they share indices. Counter-clockwise
            // order puts the region on the left of each side, which the arrow test relies on.
            std::reverse(ring.begin(), ring.end());
            std::reverse(pts.begin(), pts.end());
        }
        long owner = -1;
        Vec2 d = Vec2::Zero();
        // The first side that is also a chunk decides for the whole region; sides that lie on the
        // contour without a chunk have no edge and are passed over.
        for (std::size_t i = 0; i < ring.size() && owner < 0; ++i) {
            const long e = edge_index(ring[i], ring[(i + 1) % ring.size()]);
            if (e >= 0) owner = long(edges_[std::size_t(e)].owner), d = pts[(i + 1) % pts.size()] - pts[i];
        }
        // A region around an island is bordered by its hole: walked clockwise, the region lies
        // on its left too.
        for (std::size_t h = 0; h < holes.size() && owner < 0; ++h) {
            std::vector<std::int64_t> hole = holes[h];
            std::vector<Vec2> hp = positions(hole);
            if (signed_area_2d(hp) > 0.0) {
                std::reverse(hole.begin(), hole.end());
                std::reverse(hp.begin(), hp.end());
            }
            for (std::size_t i = 0; i < hole.size() && owner < 0; ++i) {
                const long e = edge_index(hole[i], hole[(i + 1) % hole.size()]);
                if (e >= 0) owner = long(edges_[std::size_t(e)].owner), d = hp[(i + 1) % hp.size()] - hp[i];
            }
        }
        if (owner < 0) return false;
        // A side going along (1, 0) has its region towards (0, 1). An arrow of (0, -1) gives a
        // product of -1, so the region is material; a product of zero counts as exterior.
        const Vec2 left(-d.y(), d.x());
        const Vec3& arrow = items_[std::size_t(owner)].arrow;
        const Vec2 arrow2(arrow.dot(e1_), arrow.dot(e2_));
        const bool material = arrow2.dot(left) < 0.0;

        std::vector<std::vector<Vec2>> hole_pts;
        // Ring first, then the holes in order and in their original direction: the triangle
        // indices refer to exactly this sequence.
        std::vector<std::int64_t> all = ring;
        for (const auto& h : holes) {
            hole_pts.push_back(positions(h));
            all.insert(all.end(), h.begin(), h.end());
        }
        const auto tris = triangulate_polygon(pts, hole_pts, "of a region");
        if (!tris) return false;
        auto& dst = material ? result.material : result.exterior;
        for (const auto& t : *tris)
            dst.push_back({all[std::size_t(t[0])], all[std::size_t(t[1])], all[std::size_t(t[2])]});
        return !tris->empty();
    }

    const std::array<Vec3, 3>& corners_;
    const TriIds& ids_;
    const std::vector<SplitItem>& items_;
    const std::function<Vec3(std::int64_t)>& lookup_;
    Vec3 e1_, e2_;
    std::vector<Entry> entries_;
    std::vector<std::vector<std::int64_t>> adjacency_;
    std::vector<Edge> edges_;
};

}  // namespace

// The unit square taken counter-clockwise sums to 2 and gives 1. An empty ring gives 0.
double signed_area_2d(const std::vector<Eigen::Vector2d>& ring) {
    double s = 0.0;
    const std::size_t n = ring.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto& a = ring[i];
        const auto& b = ring[(i + 1) % n];
        s += a.x() * b.y() - b.x() * a.y();
    }
    return s / 2.0;
}

geom::Ring to_ring(const std::vector<Eigen::Vector2d>& pts) {
    geom::Ring r(Eigen::Index(pts.size()), 2);
    for (std::size_t i = 0; i < pts.size(); ++i) r.row(Eigen::Index(i)) = pts[i].transpose();
    return r;
}

bool point_in_ring(const Eigen::Vector2d& p, const std::vector<Eigen::Vector2d>& ring) {
    bool inside = false;
    const std::size_t n = ring.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto& a = ring[i];
        const auto& b = ring[(i + 1) % n];
        // The comparison is strict at one end only, so a vertex level with p is not counted twice,
        // and a horizontal side is skipped, which rules out a division by zero below.
        if ((a.y() > p.y()) != (b.y() > p.y())) {
            const double x = a.x() + (p.y() - a.y()) / (b.y() - a.y()) * (b.x() - a.x());
            if (x > p.x()) inside = !inside;
        }
    }
    return inside;
}

std::optional<std::vector<std::array<int, 3>>> triangulate_polygon(const std::vector<Eigen::Vector2d>& ring,
                                                                   const std::vector<std::vector<Eigen::Vector2d>>& holes,
                                                                   const char* who) {
    std::vector<std::array<int, 3>> out;
    if (holes.empty() && ring.size() == 3) {
        out.push_back({0, 1, 2});
        return out;
    }
    // Only a strictly convex ring takes the shortcut; one with an aligned or reflex corner goes on
    // to the triangulator.
    if (holes.empty() && ring.size() == 4) {
        bool convex = true;
        for (int i = 0; i < 4; ++i)
            convex = convex && cross2(ring[std::size_t(i)], ring[std::size_t((i + 1) % 4)], ring[std::size_t((i + 2) % 4)]) > 0.0;
        if (convex) {
            // With point 3 inside the circle through 0, 1 and 2, the Delaunay diagonal is 1-3,
            // otherwise 0-2. A square scores zero and gets 0-2.
            if (incircle(ring[0], ring[1], ring[2], ring[3]) > 0.0) out = {{0, 1, 3}, {1, 2, 3}};
            else out = {{0, 1, 2}, {0, 2, 3}};
            return out;
        }
    }
    geom::TriangulateInput in;
    std::size_t total = ring.size();
    for (const auto& h : holes) total += h.size();
    in.points.resize(Eigen::Index(total), 2);
    in.segments.resize(Eigen::Index(total), 2);
    in.holes.resize(Eigen::Index(holes.size()), 2);
    Eigen::Index at = 0;
    const auto add_ring = [&](const std::vector<Eigen::Vector2d>& r) {
        const Eigen::Index first = at;
        for (std::size_t i = 0; i < r.size(); ++i, ++at) {
            in.points.row(at) = r[i].transpose();
            // The last point links back to the first of its own ring: three points starting at row
            // 5 give 5-6, 6-7 and 7-5.
            in.segments.row(at) << int(at), int(i + 1 < r.size() ? at + 1 : first);
        }
    };
    add_ring(ring);
    for (std::size_t h = 0; h < holes.size(); ++h) {
        add_ring(holes[h]);
        // The triangulator empties a hole from a seed point, which has to lie inside it. The mean
        // of the points can fall outside a concave hole, so it serves only when no representative
        // point is obtained.
        Eigen::Vector2d seed = Eigen::Vector2d::Zero();
        bool have = false;
        try {
            const auto poly = geom::make_polygon(to_ring(holes[h]));
            if (const auto p = geom::representative_point(poly.get())) {
                seed = Eigen::Vector2d((*p)[0], (*p)[1]);
                have = true;
            }
        } catch (const std::exception&) {
        }
        if (!have) {
            for (const auto& p : holes[h]) seed += p;
            seed /= std::max<double>(1.0, double(holes[h].size()));
        }
        in.holes.row(Eigen::Index(h)) = seed.transpose();
    }
    geom::TriangulateResult res;
    try {
        res = geom::triangulate(in, "p");
    } catch (const std::exception& e) {
        logger().warning("Spline patch cut: triangulation ", who, " failed (", e.what(), "), region ignored");
        return std::nullopt;
    }
    // The caller maps indices back to vertex ids, so an added point would have none. Crossing
    // segments, for example, make the triangulator insert one.
    if (res.points.rows() != Eigen::Index(total)) {
        logger().warning("Spline patch cut: the triangulation ", who, " added ", res.points.rows() - Eigen::Index(total),
                         " point(s), region ignored");
        return std::nullopt;
    }
    for (Eigen::Index t = 0; t < res.triangles.rows(); ++t)
        out.push_back({res.triangles(t, 0), res.triangles(t, 1), res.triangles(t, 2)});
    return out;
}

std::optional<SplitResult> split_exact(const std::array<Vec3, 3>& corners, const TriIds& corner_ids,
                                       const std::vector<SplitItem>& items,
                                       const std::function<Vec3(std::int64_t)>& lookup) {
    return Split(corners, corner_ids, items, lookup).run();
}

}  // namespace morcela::spline
