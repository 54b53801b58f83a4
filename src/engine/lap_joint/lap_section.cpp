#include "lap_joint/lap_section.hpp"

#include "core/log.hpp"
#include "core/parallel.hpp"
#include "geom/polydata.hpp"
#include "geom/geos_ops.hpp"
#include "lap_joint/once_per_key.hpp"
#include "lap_joint/triangle_slices.hpp"
#include "surfacic/uv_ring.hpp"

#include <vtkCellArray.h>
#include <vtkPoints.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <future>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace morcela::lap_joint {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.lap_joint.lap_section"); }

using Uv = std::array<double, 2>;

// One crossing point of the plane, named by the mesh edge it lies on.
struct Segment {
    std::int64_t key[2];
    Uv point[2];
};

// A segment with its crossing points whole, so that one scan serves every (u, v) of the plane.
struct SpaceSegment {
    std::int64_t key[2];
    std::array<double, 3> point[2];
};
using SpaceSegments = std::shared_ptr<const std::vector<SpaceSegment>>;

// Calls visit(ids, out) for every triangle of the model whose corners are points of it, among
// the polygon cells listed in only (ascending) or all of them, on several threads; what the calls
// append comes out in the triangles' order.
template <typename T, typename Visit>
std::vector<T> per_triangle(vtkPolyData* model, vtkIdType np, const std::vector<std::uint32_t>* only, Visit&& visit) {
    constexpr std::size_t min_range = std::size_t(1) << 15;
    std::vector<T> out;
    geom::visit_cells(model->GetPolys(), [&](const auto* offsets, const auto* conn, vtkIdType cells) {
        const auto n = only ? only->size() : static_cast<std::size_t>(cells);
        std::vector<std::vector<T>> parts(core::parallel_range_count(n, min_range));
        core::parallel_ranges(n, min_range, [&](std::size_t begin, std::size_t end, unsigned worker) {
            std::vector<T>& mine = parts[worker];
            for (std::size_t i = begin; i < end; ++i) {
                const std::size_t c = only ? (*only)[i] : i;
                if (c >= static_cast<std::size_t>(cells) || offsets[c + 1] - offsets[c] != 3) continue;
                std::array<vtkIdType, 3> ids{};
                bool bad = false;
                for (std::size_t k = 0; k < 3; ++k) {
                    ids[k] = static_cast<vtkIdType>(conn[offsets[c] + static_cast<vtkIdType>(k)]);
                    bad = bad || ids[k] < 0 || ids[k] >= np;
                }
                if (!bad) visit(ids, mine);
            }
        });
        std::size_t total = 0;
        for (const auto& part : parts) total += part.size();
        out.reserve(total);
        for (auto& part : parts) out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    });
    return out;
}

// The model's triangles by slices of the axis, built once per model and axis by the first
// thread to ask; null when the model cannot be sliced (then every triangle is read).
std::shared_ptr<const TriangleSlices> triangle_slices(vtkPolyData* model, int axis);

// Triangles crossing the plane give one segment each; a vertex on the plane counts as above it,
// so every crossing lies on an edge with one end strictly below.
std::vector<SpaceSegment> plane_segments(vtkPolyData* model, int fixed, double plane) {
    vtkPoints* points = model->GetPoints();
    if (!points || !model->GetPolys()) return {};
    const vtkIdType np = points->GetNumberOfPoints();
    const geom::PointReader reader(points);
    const std::shared_ptr<const TriangleSlices> slices = triangle_slices(model, fixed);
    const std::vector<std::uint32_t> near = slices ? slices->near_plane(plane) : std::vector<std::uint32_t>();
    auto crossing = [&](vtkIdType a, vtkIdType b, double da, double db, SpaceSegment& s, int slot) {
        double pa[3], pb[3];
        reader.get(a, pa);
        reader.get(b, pb);
        const double t = da / (da - db);
        for (std::size_t k = 0; k < 3; ++k) s.point[slot][k] = pa[k] + t * (pb[k] - pa[k]);
        if (db == 0.0) s.point[slot] = {pb[0], pb[1], pb[2]};
        if (da == 0.0) s.point[slot] = {pa[0], pa[1], pa[2]};
        const std::int64_t lo = std::min(a, b), hi = std::max(a, b);
        s.key[slot] = lo * static_cast<std::int64_t>(np) + hi;
    };
    return per_triangle<SpaceSegment>(model, np, slices ? &near : nullptr, [&](const std::array<vtkIdType, 3>& ids,
                                                                               std::vector<SpaceSegment>& out) {
        double d[3];
        bool above[3];
        for (std::size_t k = 0; k < 3; ++k) {
            double p[3];
            reader.get(ids[k], p);
            d[k] = p[fixed] - plane;
            above[k] = !(d[k] < 0.0);
        }
        if (above[0] == above[1] && above[1] == above[2]) return;
        // The vertex alone on its side.
        std::size_t lone = 0;
        if (above[1] != above[0] && above[1] != above[2]) lone = 1;
        else if (above[2] != above[0] && above[2] != above[1]) lone = 2;
        const std::size_t next = (lone + 1) % 3, other = (lone + 2) % 3;
        SpaceSegment s{};
        crossing(ids[lone], ids[next], d[lone], d[next], s, 0);
        crossing(ids[lone], ids[other], d[lone], d[other], s, 1);
        out.push_back(s);
    });
}

// Chains the segments through their shared edges into point lists; closed says whether the
// chain came back to its start.
struct Chain {
    std::vector<Uv> points;
    bool closed = false;
};

std::vector<Chain> chain_segments(const std::vector<Segment>& segments) {
    std::unordered_map<std::int64_t, std::array<std::int64_t, 2>> at;  // edge key -> up to two segments
    at.reserve(segments.size() * 2);
    std::unordered_map<std::int64_t, int> degree;
    degree.reserve(segments.size() * 2);
    for (std::size_t i = 0; i < segments.size(); ++i)
        for (int k = 0; k < 2; ++k) {
            auto [slot, inserted] = at.try_emplace(segments[i].key[k], std::array<std::int64_t, 2>{-1, -1});
            int& n = degree[segments[i].key[k]];
            if (n < 2) slot->second[static_cast<std::size_t>(n)] = static_cast<std::int64_t>(i);
            ++n;
        }
    std::vector<char> used(segments.size(), 0);
    std::vector<Chain> chains;
    auto walk = [&](std::size_t first, int entry_side) {
        Chain chain;
        std::size_t seg = first;
        int side = entry_side;  // the end through which we entered this segment
        const std::int64_t start_key = segments[first].key[entry_side];
        chain.points.push_back(segments[first].point[entry_side]);
        for (;;) {
            used[seg] = 1;
            const int out_side = 1 - side;
            const std::int64_t key = segments[seg].key[out_side];
            chain.points.push_back(segments[seg].point[out_side]);
            if (key == start_key) {
                chain.closed = true;
                chain.points.pop_back();
                break;
            }
            const auto& pair = at[key];
            std::int64_t next = -1;
            for (std::int64_t c : pair)
                if (c >= 0 && !used[static_cast<std::size_t>(c)]) next = c;
            if (next < 0) break;
            seg = static_cast<std::size_t>(next);
            side = segments[seg].key[0] == key ? 0 : 1;
        }
        chains.push_back(std::move(chain));
    };
    // Open chains first, from an end used once.
    for (std::size_t i = 0; i < segments.size(); ++i)
        for (int k = 0; k < 2 && !used[i]; ++k)
            if (degree[segments[i].key[k]] == 1) walk(i, k);
    for (std::size_t i = 0; i < segments.size(); ++i)
        if (!used[i]) walk(i, 0);
    return chains;
}

std::vector<Uv> dedup(const std::vector<Uv>& points) {
    std::vector<Uv> out;
    out.reserve(points.size());
    for (const Uv& p : points)
        if (out.empty() || out.back() != p) out.push_back(p);
    while (out.size() > 1 && out.back() == out.front()) out.pop_back();
    return out;
}

// The exact plane value: planes a rounding apart would share whichever section was asked first.
struct CacheKey {
    int fixed;
    double plane;
    int u;
    int v;
    auto operator<=>(const CacheKey&) const = default;
};

struct SolidKey {
    int fixed;
    double plane, depth, inset;
    int u;
    int v;
    auto operator<=>(const SolidKey&) const = default;
};

using Stored = std::optional<std::vector<geom::PolygonRings>>;

struct SectionCache {
    std::mutex mutex;
    const vtkPolyData* mesh = nullptr;
    vtkMTimeType mesh_time = 0;
    // Each computed once, by the first thread to ask; the others wait for its answer.
    std::map<CacheKey, std::shared_future<Stored>> entries;
    std::map<SolidKey, std::shared_future<Stored>> solids;
    std::map<std::pair<int, double>, std::shared_future<SpaceSegments>> segments;  // per (axis, plane)
    std::map<int, std::shared_future<std::shared_ptr<const TriangleSlices>>> slices;  // per axis
    std::size_t computations = 0;
};

// The cache of this model, emptied when the model is another or has changed; its mutex held.
SectionCache& cache_for(vtkPolyData* model, std::unique_lock<std::mutex>& lock);

// A triangle's part between two levels of the fixed axis, projected on (u, v).
std::vector<Uv> clipped_shadow(const std::array<std::array<double, 3>, 3>& tri, int fixed, double z0, double z1,
                               int u, int v) {
    std::vector<std::array<double, 3>> poly(tri.begin(), tri.end()), next;
    for (const int side : {0, 1}) {
        const double level = side == 0 ? z0 : z1;
        auto inside = [&](const std::array<double, 3>& p) {
            return side == 0 ? p[std::size_t(fixed)] >= level : p[std::size_t(fixed)] <= level;
        };
        next.clear();
        for (std::size_t i = 0; i < poly.size(); ++i) {
            const auto& a = poly[i];
            const auto& b = poly[(i + 1) % poly.size()];
            if (inside(a)) next.push_back(a);
            if (inside(a) != inside(b)) {
                const double t = (level - a[std::size_t(fixed)]) / (b[std::size_t(fixed)] - a[std::size_t(fixed)]);
                std::array<double, 3> x{};
                for (std::size_t k = 0; k < 3; ++k) x[k] = a[k] + t * (b[k] - a[k]);
                x[std::size_t(fixed)] = level;
                next.push_back(x);
            }
        }
        poly.swap(next);
        if (poly.size() < 3) return {};
    }
    std::vector<Uv> out;
    for (const auto& p : poly) out.push_back({p[std::size_t(u)], p[std::size_t(v)]});
    return out;
}

// A polygon of the shadow: the projected part itself, or a thin rectangle along it when it is
// seen edge-on.
std::optional<geom::Ring> shadow_polygon(const std::vector<Uv>& pts) {
    const double area = surfacic::signed_area_2d(pts);
    double longest = 0.0;
    std::size_t ia = 0, ib = 0;
    for (std::size_t i = 0; i < pts.size(); ++i)
        for (std::size_t j = i + 1; j < pts.size(); ++j) {
            const double d = std::hypot(pts[i][0] - pts[j][0], pts[i][1] - pts[j][1]);
            if (d > longest) longest = d, ia = i, ib = j;
        }
    if (!(longest > 0.0)) return std::nullopt;
    if (std::abs(area) > EDGE_ON_SHADOW_MM * longest) {
        geom::Ring ring(static_cast<Eigen::Index>(pts.size()), 2);
        for (std::size_t i = 0; i < pts.size(); ++i) ring.row(static_cast<Eigen::Index>(i)) << pts[i][0], pts[i][1];
        return ring;
    }
    const double w = EDGE_ON_SHADOW_MM / 2;
    const double du = (pts[ib][0] - pts[ia][0]) / longest * w, dv = (pts[ib][1] - pts[ia][1]) / longest * w;
    geom::Ring ring(4, 2);
    ring << pts[ia][0] - du + dv, pts[ia][1] - dv - du, pts[ib][0] + du + dv, pts[ib][1] + dv - du,
        pts[ib][0] + du - dv, pts[ib][1] + dv + du, pts[ia][0] - du - dv, pts[ia][1] - dv + du;
    return ring;
}

SectionCache& cache() {
    static SectionCache instance;
    return instance;
}

// The value under key in the model's table, computed once by the first thread to ask.
template <typename Key, typename Value, typename Compute>
Value computed_once(std::map<Key, std::shared_future<Value>> SectionCache::*table, vtkPolyData* model, const Key& key,
                    Compute&& compute) {
    std::unique_lock<std::mutex> lock;
    SectionCache& c = cache_for(model, lock);
    return once_per_key<Value>(std::move(lock), c.*table, key, compute);
}

// The plane's segments, scanned once per (axis, plane) for the model whatever (u, v) asks.
SpaceSegments segments_at(vtkPolyData* model, int fixed, double plane) {
    const auto scan = [&] { return std::make_shared<const std::vector<SpaceSegment>>(plane_segments(model, fixed, plane)); };
    if (!std::isfinite(plane)) return scan();
    return computed_once(&SectionCache::segments, model, std::pair{fixed, plane}, scan);
}

std::shared_ptr<const TriangleSlices> triangle_slices(vtkPolyData* model, int axis) {
    return computed_once(&SectionCache::slices, model, axis,
                         [&] { return std::shared_ptr<const TriangleSlices>(TriangleSlices::build(model, axis)); });
}

}  // namespace

namespace detail {

geom::GeosGeom compute_region(vtkPolyData* model, int fixed, double plane, int u, int v, const std::string& label) {
    if (!model || model->GetNumberOfPoints() == 0 || fixed < 0 || fixed > 2 || u < 0 || u > 2 || v < 0 || v > 2) {
        logger().warning("LapJoint[", label, "] no model to cut");
        return {};
    }
    const SpaceSegments crossings = segments_at(model, fixed, plane);
    std::vector<Segment> segments(crossings->size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const SpaceSegment& c = (*crossings)[i];
        segments[i] = {{c.key[0], c.key[1]},
                       {Uv{c.point[0][std::size_t(u)], c.point[0][std::size_t(v)]},
                        Uv{c.point[1][std::size_t(u)], c.point[1][std::size_t(v)]}}};
    }
    if (segments.empty()) {
        logger().warning("LapJoint[", label, "] the plane at ", plane, " misses the model");
        return {};
    }
    std::vector<geom::GeosGeom> polygons;
    int open = 0;
    for (const auto& chain : chain_segments(segments)) {
        if (!chain.closed && chain.points.size() >= 2) {
            const Uv& a = chain.points.front();
            const Uv& b = chain.points.back();
            if (std::hypot(a[0] - b[0], a[1] - b[1]) > GAP_WARN_MM) ++open;
        }
        const std::vector<Uv> ring = dedup(chain.points);
        if (ring.size() < 3 || std::abs(surfacic::signed_area_2d(ring)) < MIN_LOOP_AREA_MM2) continue;
        try {
            geom::GeosGeom polygon = geom::make_polygon(surfacic::to_ring(ring));
            if (geom::is_valid(polygon.get())) polygons.push_back(std::move(polygon));
        } catch (const std::exception&) {
        }
    }
    if (open > 0) logger().debug("LapJoint[", label, "] ", open, " open section chain(s) closed by their chord");
    if (polygons.empty()) {
        logger().warning("LapJoint[", label, "] no usable section loop at ", plane);
        return {};
    }
    std::vector<const GEOSGeometry*> parts;
    for (const auto& p : polygons) parts.push_back(p.get());
    return geom::union_all(parts);
}

geom::GeosGeom compute_shadow(vtkPolyData* model, int fixed, double z0, double z1, int u, int v,
                              const GEOSGeometry* within) {
    if (!model || !model->GetPoints() || !model->GetPolys() || fixed < 0 || fixed > 2 || u < 0 || u > 2 || v < 0 ||
        v > 2 || !(z0 < z1) || geom::is_empty(within))
        return {};
    GEOSContextHandle_t ctx = geom::geos_context();
    double w[4];
    if (!GEOSGeom_getXMin_r(ctx, within, &w[0]) || !GEOSGeom_getXMax_r(ctx, within, &w[1]) ||
        !GEOSGeom_getYMin_r(ctx, within, &w[2]) || !GEOSGeom_getYMax_r(ctx, within, &w[3]))
        return {};
    vtkPoints* points = model->GetPoints();
    const vtkIdType np = points->GetNumberOfPoints();
    const geom::PointReader reader(points);
    // The triangles' shadows whose bounds meet within's, found on several threads; GEOS then
    // keeps those that meet within itself, in the triangles' order.
    const std::shared_ptr<const TriangleSlices> slices = triangle_slices(model, fixed);
    const std::vector<std::uint32_t> near = slices ? slices->near_slab(z0, z1) : std::vector<std::uint32_t>();
    const auto rings = per_triangle<geom::Ring>(model, np, slices ? &near : nullptr, [&](const std::array<vtkIdType, 3>& ids,
                                                                                      std::vector<geom::Ring>& out) {
        std::array<std::array<double, 3>, 3> tri{};
        double lo = 1e300, hi = -1e300;
        for (std::size_t k = 0; k < 3; ++k) {
            reader.get(ids[k], tri[k].data());
            lo = std::min(lo, tri[k][std::size_t(fixed)]);
            hi = std::max(hi, tri[k][std::size_t(fixed)]);
        }
        if (!(hi > z0) || !(lo < z1)) return;
        const auto pts = clipped_shadow(tri, fixed, z0, z1, u, v);
        if (pts.size() < 3) return;
        auto ring = shadow_polygon(pts);
        if (!ring || ring->col(0).maxCoeff() < w[0] || ring->col(0).minCoeff() > w[1] ||
            ring->col(1).maxCoeff() < w[2] || ring->col(1).minCoeff() > w[3])
            return;
        out.push_back(std::move(*ring));
    });
    // On several threads, each with a prepared copy of within of its own (a prepared geometry
    // builds its indexes when first used); the kept shadows come out in the triangles' order.
    constexpr std::size_t min_rings = 2048;
    std::vector<std::vector<geom::GeosGeom>> kept(core::parallel_range_count(rings.size(), min_rings));
    core::parallel_ranges(rings.size(), min_rings, [&](std::size_t begin, std::size_t end, unsigned worker) {
        const geom::GeosGeom own = geom::geos_checked(GEOSGeom_clone_r(geom::geos_context(), within), "clone");
        const geom::GeosPrepared inside(own.get());
        for (std::size_t i = begin; i < end; ++i) {
            try {
                geom::GeosGeom polygon = geom::make_polygon(rings[i]);
                if (inside.intersects(polygon.get())) kept[worker].push_back(std::move(polygon));
            } catch (const geom::GeosError&) {
                // a shadow GEOS cannot build has no area to speak of
            }
        }
    });
    std::vector<const GEOSGeometry*> raw;
    for (const auto& part : kept)
        for (const auto& p : part) raw.push_back(p.get());
    if (raw.empty()) return {};
    return geom::union_all(raw);
}

std::size_t section_computations() {
    std::lock_guard lock(cache().mutex);
    return cache().computations;
}

}  // namespace detail

namespace {

SectionCache& cache_for(vtkPolyData* model, std::unique_lock<std::mutex>& lock) {
    SectionCache& c = cache();
    lock = std::unique_lock(c.mutex);
    const vtkMTimeType time = model ? model->GetMTime() : 0;
    if (c.mesh != model || c.mesh_time != time) {
        c.entries.clear();
        c.solids.clear();
        c.segments.clear();
        c.slices.clear();
        c.mesh = model;
        c.mesh_time = time;
    }
    return c;
}

}  // namespace

namespace {

// The region cached under key in table, computed by compute when no thread has asked for it yet.
// A failure is kept too: every caller gets the same answer.
template <typename Key, typename Compute>
geom::GeosGeom cached(std::map<Key, std::shared_future<Stored>> SectionCache::*table, vtkPolyData* model,
                      const Key& key, Compute&& compute) {
    std::shared_future<Stored> answer;
    std::promise<Stored> promise;
    bool mine = false;
    {
        std::unique_lock<std::mutex> lock;
        SectionCache& c = cache_for(model, lock);
        auto& entries = c.*table;
        auto it = entries.find(key);
        if (it == entries.end()) {
            mine = true;
            answer = promise.get_future().share();
            entries.emplace(key, answer);
            if constexpr (std::is_same_v<Key, CacheKey>) ++c.computations;
        } else {
            answer = it->second;
        }
    }
    if (mine) {
        try {
            const geom::GeosGeom region = compute();
            Stored stored;
            if (region) stored = geom::polygon_rings(region.get());
            promise.set_value(std::move(stored));
        } catch (...) {
            promise.set_exception(std::current_exception());
        }
    }
    const Stored& stored = answer.get();
    if (!stored) return {};
    return geom::make_multipolygon(*stored);
}

}  // namespace

geom::GeosGeom solid_region(vtkPolyData* model, int fixed_idx, double plane_value, double depth, double inset,
                            int u_idx, int v_idx, const std::string& label) {
    if (!std::isfinite(plane_value) || depth == 0.0 || !std::isfinite(depth)) return {};
    return cached(&SectionCache::solids, model, SolidKey{fixed_idx, plane_value, depth, inset, u_idx, v_idx}, [&] {
        const double far = plane_value + depth;
        const geom::GeosGeom at_plane = outer_section_region(model, fixed_idx, plane_value, u_idx, v_idx, label);
        const geom::GeosGeom at_depth = outer_section_region(model, fixed_idx, far, u_idx, v_idx, label);
        if (geom::is_empty(at_plane.get()) || geom::is_empty(at_depth.get())) return geom::GeosGeom();
        geom::GeosGeom both = geom::intersection(at_plane.get(), at_depth.get());
        if (geom::is_empty(both.get())) return geom::GeosGeom();
        const geom::GeosGeom core = inset > 0.0 ? geom::buffer(both.get(), -inset, 8) : both.clone();
        const double z0 = std::min(plane_value, far), z1 = std::max(plane_value, far);
        const geom::GeosGeom folds = detail::compute_shadow(model, fixed_idx, z0, z1, u_idx, v_idx, core.get());
        if (geom::is_empty(folds.get())) return both;
        logger().debug("LapJoint[", label, "] the surface folds between ", z0, " and ", z1);
        return geom::difference(both.get(), folds.get());
    });
}

geom::GeosGeom outer_section_region(vtkPolyData* model, int fixed_idx, double plane_value, int u_idx, int v_idx,
                                    const std::string& label) {
    if (!std::isfinite(plane_value)) return detail::compute_region(model, fixed_idx, plane_value, u_idx, v_idx, label);
    return cached(&SectionCache::entries, model, CacheKey{fixed_idx, plane_value, u_idx, v_idx},
                  [&] { return detail::compute_region(model, fixed_idx, plane_value, u_idx, v_idx, label); });
}

}  // namespace morcela::lap_joint
