/*
 * Finds the rectangles where two boxes of a sweep touch and the part of the body's section that
 * lies in each. Touching cells give interfaces, the body is cut once per distinct plane, and the
 * cut's segments are chained into rings, nested into a region with holes and clipped to each
 * interface. Both boxes receive the same zones, the lower one on its positive face and the upper
 * one on its negative face. The result is built aside and moved into the sweep near the end.
 */
#include "optimizesplit/split_zones.hpp"

#include "core/log.hpp"
#include "geom/geos_ops.hpp"
#include "planning/plane_sections.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <numeric>
#include <span>

namespace morcela::optimizesplit {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.optimizesplit.split_zones"); }

using Key = std::pair<long long, long long>;

// Integer millionths make exact map keys out of doubles that differ in their last digits:
// 1.2345678 and 1.2345681 both become 1234568.
long long round6(double x) { return std::llround(x * 1e6); }
double unround(long long k) { return static_cast<double>(k) / 1e6; }

// Relies on BOX_FACES listing, axis by axis, the positive face and then the negative one: axis 1
// takes entries 2 and 3.
planning::BoxFace positive_face(int axis) { return planning::BOX_FACES[static_cast<std::size_t>(2 * axis)]; }
planning::BoxFace negative_face(int axis) { return planning::BOX_FACES[static_cast<std::size_t>(2 * axis + 1)]; }

// The interface rectangle in the (u, v) order of its face.
Rect face_rect(const Interface& it) {
    // Interfaces inside a slab put the sweep axis first, even when it is the higher one. With ai =
    // 2 and dims (0, 1), a face across axis 0 has rect_dims (2, 1) while plane_axes(0) gives (1,
    // 2), so the two ranges trade places.
    const auto uv = plane_axes(it.orient);
    if (it.rect_dims == uv) return it.rect;
    return {it.rect[2], it.rect[3], it.rect[0], it.rect[1]};
}

bool contains_point(const GEOSGeometry* polygon, double x, double y) {
    GEOSContextHandle_t ctx = geom::geos_context();
    geom::GeosGeom point(GEOSGeom_createPointFromXY_r(ctx, x, y));
    if (!point) return false;
    // GEOS answers 2 on an exception, so only 1 counts as inside. A point on the polygon's
    // boundary is not contained.
    return GEOSContains_r(ctx, polygon, point.get()) == 1;
}

// Valid polygons of a geometry, a zero-width buffer repairing an invalid one.
std::vector<geom::GeosGeom> repaired_parts(geom::GeosGeom g) {
    if (!geom::is_valid(g.get())) g = geom::buffer(g.get(), 0.0, 8);
    std::vector<geom::GeosGeom> out;
    // A repair can split one ring into several polygons; pieces of at most MIN_ZONE_AREA are
    // dropped here, before they can take part in the nesting.
    for (auto& part : geom::polygon_parts(g.get()))
        if (!geom::is_empty(part.get()) && geom::area_of(part.get()) > MIN_ZONE_AREA) out.push_back(std::move(part));
    return out;
}

geom::Ring to_ring(const Ring2& ring) {
    geom::Ring r(static_cast<Eigen::Index>(ring.size()), 2);
    for (std::size_t i = 0; i < ring.size(); ++i) r.row(static_cast<Eigen::Index>(i)) << ring[i][0], ring[i][1];
    return r;
}

// Compares the rings pairwise, so the cost grows with the square of their count. A ring that
// throws is logged and left out, and the others still form the region.
geom::GeosGeom region_from_rings(const std::vector<Ring2>& rings) {
    std::vector<geom::GeosGeom> polys;
    for (const Ring2& ring : rings) {
        try {
            for (auto& p : repaired_parts(geom::make_polygon(to_ring(ring)))) polys.push_back(std::move(p));
        } catch (const std::exception& e) {
            logger().debug("Ring skipped: ", e.what());
        }
    }
    if (polys.empty()) return {};
    std::vector<geom::PolygonRings> shapes;
    std::vector<double> areas;
    for (const auto& p : polys) {
        shapes.push_back(geom::polygon_rings(p.get()).front());
        areas.push_back(geom::area_of(p.get()));
    }
    const std::size_t n = polys.size();
    std::vector<int> depth(n, 0);
    // One vertex stands for the whole ring, which holds as long as rings do not cross. Of three
    // nested squares the outermost gets depth 0, the middle one 1 and the innermost 2, so the
    // innermost is material again.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            if (i != j && contains_point(polys[j].get(), shapes[i].exterior(0, 0), shapes[i].exterior(0, 1)))
                ++depth[i];
    std::map<std::size_t, std::vector<geom::Ring>> holes_of;
    for (std::size_t i = 0; i < n; ++i) {
        if (depth[i] % 2 == 0) continue;
        std::optional<std::size_t> best;
        // With nested areas 100, 64, 36 and 16, the ring of 16 has depth 3 and lies in the outer
        // boundaries 100 and 36; the smaller one, 36, takes it as its hole.
        for (std::size_t j = 0; j < n; ++j)
            if (depth[j] % 2 == 0 && contains_point(polys[j].get(), shapes[i].exterior(0, 0), shapes[i].exterior(0, 1)) &&
                (!best || areas[j] < areas[*best]))
                best = j;
        if (best) holes_of[*best].push_back(shapes[i].exterior);
    }
    std::vector<geom::GeosGeom> parts;
    for (std::size_t i = 0; i < n; ++i) {
        if (depth[i] % 2 != 0) continue;
        try {
            // Validity is checked again because a hole that touches its outer boundary can make
            // the combined polygon invalid. For a boundary without holes, holes_of[i] creates an
            // empty list.
            for (auto& p : repaired_parts(geom::make_polygon(shapes[i].exterior, holes_of[i]))) parts.push_back(std::move(p));
        } catch (const std::exception& e) {
            logger().debug("Outer boundary skipped: ", e.what());
        }
    }
    if (parts.empty()) return {};
    // The views do not own their geometries, so parts must stay alive until the union is made.
    std::vector<const GEOSGeometry*> views;
    for (const auto& p : parts) views.push_back(p.get());
    return geom::union_all(views);
}

std::vector<planning::JointZone> zones_of(const GEOSGeometry* g) {
    std::vector<planning::JointZone> out;
    if (geom::is_empty(g)) return out;
    auto closed = [](const geom::Ring& r) {
        std::vector<planning::Vec2> ring;
        for (Eigen::Index i = 0; i < r.rows(); ++i) ring.push_back({r(i, 0), r(i, 1)});
        if (!ring.empty()) ring.push_back(ring.front());
        return ring;
    };
    for (const auto& part : geom::polygon_parts(g)) {
        if (geom::is_empty(part.get()) || geom::area_of(part.get()) <= MIN_ZONE_AREA) continue;
        for (const auto& rings : geom::polygon_rings(part.get())) {
            planning::JointZone zone;
            zone.shell = closed(rings.exterior);
            for (const auto& h : rings.holes) zone.holes.push_back(closed(h));
            out.push_back(std::move(zone));
        }
    }
    return out;
}

}  // namespace

std::vector<Interface> build_interfaces(const Sweep& sweep) {
    std::vector<Interface> out;
    const int ai = sweep.ai;
    const auto [ua, va] = sweep.dims;
    for (std::size_t k = 0; k < sweep.slabs.size(); ++k) {
        const SlabRecord& slab = sweep.slabs[k];
        const int ki = static_cast<int>(k);
        // Looking only at the next cell up on each axis finds a pair once, with the current cell
        // as the lower box. The shared plane is that cell's upper edge, r[1] or r[3], and the
        // rectangle spans the slab's thickness and the cell's other range.
        for (const auto& [key, r] : slab.cells) {
            const auto [i, j] = key;
            if (slab.cells.count({i + 1, j}))
                out.push_back({ua, r[1], {ai, va}, {slab.lo, slab.hi, r[2], r[3]}, {BoxKey{ki, i, j}, BoxKey{ki, i + 1, j}}});
            if (slab.cells.count({i, j + 1}))
                out.push_back({va, r[3], {ai, ua}, {slab.lo, slab.hi, r[0], r[1]}, {BoxKey{ki, i, j}, BoxKey{ki, i, j + 1}}});
        }
    }
    // Sorts indexes instead of slabs, because a BoxKey holds the slab's place in sweep.slabs and
    // not its rank along the axis.
    std::vector<std::size_t> order(sweep.slabs.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return sweep.slabs[x].lo < sweep.slabs[y].lo; });
    for (std::size_t n = 0; n + 1 < order.size(); ++n) {
        const SlabRecord& a = sweep.slabs[order[n]];
        const SlabRecord& b = sweep.slabs[order[n + 1]];
        // With a.hi = 10.0, a next slab starting at 10.0005 counts as touching and one starting at
        // 10.002 does not.
        if (std::abs(a.hi - b.lo) > POS_TOL_MM) continue;
        for (const auto& [ka, ra] : a.cells)
            for (const auto& [kb, rb] : b.cells) {
                const double u0 = std::max(ra[0], rb[0]), u1 = std::min(ra[1], rb[1]);
                const double v0 = std::max(ra[2], rb[2]), v1 = std::min(ra[3], rb[3]);
                // The strict test leaves out cells that meet only along an edge or at a corner.
                // Ranges [0, 100] and [60, 160] share [60, 100].
                if (u1 - u0 > 0 && v1 - v0 > 0)
                    out.push_back({ai, a.hi, {ua, va}, {u0, u1, v0, v1},
                                   {BoxKey{static_cast<int>(order[n]), ka.first, ka.second},
                                    BoxKey{static_cast<int>(order[n + 1]), kb.first, kb.second}}});
            }
    }
    return out;
}

std::vector<Ring2> chain_rings_2d(const std::vector<Segment2>& segments) {
    std::vector<std::array<Key, 2>> ends;
    std::map<Key, std::vector<std::pair<Key, std::size_t>>> neighbours;
    for (const Segment2& s : segments) {
        const Key a{round6(s[0][0]), round6(s[0][1])}, b{round6(s[1][0]), round6(s[1][1])};
        // A segment whose ends round to the same key would link a point to itself.
        if (a == b) continue;
        const std::size_t id = ends.size();
        ends.push_back({a, b});
        neighbours[a].push_back({b, id});
        neighbours[b].push_back({a, id});
    }
    std::vector<bool> used(ends.size(), false);
    std::vector<Ring2> rings;
    std::size_t open = 0;
    for (std::size_t s = 0; s < ends.size(); ++s) {
        if (used[s]) continue;
        used[s] = true;
        std::vector<Key> chain{ends[s][0], ends[s][1]};
        // Each step uses up one segment, so the walk ends at the latest when none is left at the
        // chain's end. Where more than two segments meet, the unused one that came first in the
        // input is followed.
        while (chain.back() != chain.front()) {
            bool found = false;
            for (const auto& [other, id] : neighbours[chain.back()])
                if (!used[id]) {
                    used[id] = true;
                    chain.push_back(other);
                    found = true;
                    break;
                }
            if (!found) break;
        }
        // Four entries are a triangle plus its repeated start. Two copies of one segment close as
        // a, b, a with three entries and enclose no area, so they are counted as open.
        if (chain.back() == chain.front() && chain.size() >= 4) {
            chain.pop_back();
            Ring2 ring;
            for (const Key& k : chain) ring.push_back({unround(k.first), unround(k.second)});
            rings.push_back(std::move(ring));
        } else {
            ++open;
        }
    }
    logger().debug("Ring chaining: ", ends.size(), " segments, ", rings.size(), " rings, ", open, " open chains");
    return rings;
}

namespace {

// One region can give several zones, for instance where two separate legs of the section cross the
// rectangle.
std::vector<planning::JointZone> region_in_rect(const GEOSGeometry* region, const Rect& rect) {
    if (geom::is_empty(region)) return {};
    const geom::GeosGeom box = geom::make_rectangle(rect[0], rect[1], rect[2], rect[3]);
    return zones_of(geom::intersection(region, box.get()).get());
}

}  // namespace

std::vector<planning::JointZone> zones_in_rect(const std::vector<Ring2>& rings, const Rect& rect) {
    const geom::GeosGeom region = region_from_rings(rings);
    return region_in_rect(region.get(), rect);
}

bool compute_split_zones(const BodyArrays& arrays, Sweep& sweep, const std::function<void()>& progress) {
    if (sweep.slabs.empty()) return false;
    if (sweep.zones.ready) return true;
    const auto start = std::chrono::steady_clock::now();
    const std::vector<Interface> interfaces = build_interfaces(sweep);
    SplitZones zones;
    if (interfaces.empty()) {
        // An empty result is marked ready too, so later calls do not search for interfaces again.
        zones.ready = true;
        sweep.zones = std::move(zones);
        logger().info("Optimize zones: no interface");
        return true;
    }
    // One section per plane position, shared by every interface there.
    const planning::PlaneSectioner sectioner(planning::MeshArrays{std::span<const double>(arrays.points()),
                                                                  std::span<const std::int32_t>(arrays.faces())});
    std::map<std::pair<int, long long>, geom::GeosGeom> sections;
    for (const Interface& it : interfaces) {
        // The lookup in the second loop must build its key in the same way. Positions that round
        // to the same millionth share the cut made at the first of them.
        const std::pair<int, long long> key{it.orient, round6(it.pos)};
        if (sections.count(key)) continue;
        const planning::SectionLines lines = sectioner.cut(it.orient, it.pos);
        const auto [ua, va] = plane_axes(it.orient);
        std::vector<Segment2> segments;
        segments.reserve(lines.segments.size());
        for (const auto& s : lines.segments) {
            const auto& p = lines.points[static_cast<std::size_t>(s[0])];
            const auto& q = lines.points[static_cast<std::size_t>(s[1])];
            segments.push_back({{{p[static_cast<std::size_t>(ua)], p[static_cast<std::size_t>(va)]},
                                 {q[static_cast<std::size_t>(ua)], q[static_cast<std::size_t>(va)]}}});
        }
        try {
            sections[key] = region_from_rings(chain_rings_2d(segments));
        } catch (const std::exception& e) {
            logger().warning("Section region skipped: ", e.what());
            // The empty entry keeps other interfaces in this plane from repeating the failed work;
            // they still get their lap rectangles below.
            sections[key] = geom::GeosGeom{};
        }
    }
    // The sweep's zones are untouched at this point, so an exception from progress leaves no
    // half-filled result behind.
    if (progress) progress();
    const double cut_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    for (const Interface& it : interfaces) {
        const Rect r = face_rect(it);
        const planning::LapRect lap{r[0], r[1], r[2], r[3]};
        // Recorded before the search for material, so an interface that the section misses still
        // has its rectangle on both boxes.
        zones.lap_rects[it.boxes[0]][positive_face(it.orient)].push_back(lap);
        zones.lap_rects[it.boxes[1]][negative_face(it.orient)].push_back(lap);
        std::vector<planning::JointZone> found;
        try {
            found = region_in_rect(sections[{it.orient, round6(it.pos)}].get(), r);
        } catch (const std::exception& e) {
            logger().warning("Interface zone skipped: ", e.what());
        }
        if (found.empty()) continue;
        auto& lower = zones.tenon_zones[it.boxes[0]][positive_face(it.orient)];
        auto& upper = zones.tenon_zones[it.boxes[1]][negative_face(it.orient)];
        // Appends rather than assigns, because one face of a box can touch several boxes, for
        // example a large cell below two small ones.
        lower.insert(lower.end(), found.begin(), found.end());
        upper.insert(upper.end(), found.begin(), found.end());
    }
    zones.ready = true;
    logger().info("Optimize zones: ", interfaces.size(), " interfaces, ", zones.tenon_zones.size(),
                  " boxes with zones, ", zones.lap_rects.size(), " boxes with rectangles; cuts ", cut_s, " s, total ",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), " s");
    sweep.zones = std::move(zones);
    if (progress) progress();
    return true;
}

}  // namespace morcela::optimizesplit
