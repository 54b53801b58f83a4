#include "surfacic/face_contour.hpp"

#include "core/log.hpp"
#include "core/text_format.hpp"
#include "geom/polydata.hpp"
#include "surfacic/exact_contour.hpp"
#include "surfacic/mesh_views.hpp"
#include "surfacic/uv_ring.hpp"

#include <vtkCellArray.h>
#include <vtkPolyData.h>
#include <vtkTypeInt32Array.h>
#include <vtkTypeInt64Array.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_set>

namespace morcela::surfacic {
namespace {

using detail::mix64;
using detail::PointsView;
using detail::with_points;

const core::Logger& logger() { return core::get_logger("morcela.surfacic.face_contour"); }

// Registry of snapped points: a new point joins the earliest registered one closer than tol.
class SnapRegistry {
public:
    explicit SnapRegistry(double tol) : tol_(tol), use_grid_(tol > 0.0 && std::isfinite(tol)) {}

    std::size_t snap(const Xyz& p) {
        if (use_grid_) {
            const Cell c = cell_of(p);
            std::size_t best = std::numeric_limits<std::size_t>::max();
            for (std::int64_t dx = -1; dx <= 1; ++dx)
                for (std::int64_t dy = -1; dy <= 1; ++dy)
                    for (std::int64_t dz = -1; dz <= 1; ++dz) {
                        const auto it = cells_.find(Cell{c[0] + dx, c[1] + dy, c[2] + dz});
                        if (it == cells_.end()) continue;
                        for (std::size_t idx : it->second)
                            if (idx < best && dist2(points_[idx], p) < tol_ * tol_) best = idx;
                    }
            if (best != std::numeric_limits<std::size_t>::max()) return best;
            cells_[c].push_back(points_.size());
        }
        points_.push_back(p);
        return points_.size() - 1;
    }

    const std::vector<Xyz>& points() const { return points_; }

    static double dist2(const Xyz& a, const Xyz& b) {
        const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
        return dx * dx + dy * dy + dz * dz;
    }

private:
    using Cell = std::array<std::int64_t, 3>;
    struct CellHash {
        std::size_t operator()(const Cell& c) const noexcept {
            return mix64(static_cast<std::uint64_t>(c[0]) * 0x9E3779B97F4A7C15ULL ^
                         static_cast<std::uint64_t>(c[1]) * 0xC2B2AE3D27D4EB4FULL ^
                         static_cast<std::uint64_t>(c[2]));
        }
    };

    Cell cell_of(const Xyz& p) const {
        Cell c{};
        for (std::size_t k = 0; k < 3; ++k)
            c[k] = static_cast<std::int64_t>(std::clamp(std::floor(p[k] / tol_), -1e15, 1e15));
        return c;
    }

    double tol_;
    bool use_grid_;
    std::vector<Xyz> points_;
    std::unordered_map<Cell, std::vector<std::size_t>, CellHash> cells_;
};

using Chain3 = std::vector<Xyz>;

// Greedy walk of the snapped-end graph: every node in one chain.
std::vector<std::vector<std::size_t>> chain_segments(const std::vector<std::size_t>& order,
                                                     const std::unordered_map<std::size_t, std::vector<std::size_t>>& graph) {
    std::vector<std::vector<std::size_t>> chains;
    std::unordered_set<std::size_t> visited;
    for (std::size_t start : order) {
        if (visited.count(start)) continue;
        std::vector<std::size_t> chain{start};
        visited.insert(start);
        std::size_t cur = start;
        for (;;) {
            const auto it = graph.find(cur);
            std::size_t next = std::numeric_limits<std::size_t>::max();
            if (it != graph.end())
                for (std::size_t nb : it->second)
                    if (!visited.count(nb)) {
                        next = nb;
                        break;
                    }
            if (next == std::numeric_limits<std::size_t>::max()) break;
            visited.insert(next);
            chain.push_back(next);
            cur = next;
        }
        chains.push_back(std::move(chain));
    }
    return chains;
}

// Joins chains whose ends lie closer than tol.
std::vector<Chain3> merge_chains(std::vector<Chain3> remaining, double tol) {
    const auto close = [tol](const Xyz& a, const Xyz& b) { return std::sqrt(SnapRegistry::dist2(a, b)) < tol; };
    std::vector<Chain3> merged;
    std::size_t next_base = 0;
    std::vector<bool> taken(remaining.size(), false);
    while (next_base < remaining.size()) {
        if (taken[next_base]) {
            ++next_base;
            continue;
        }
        Chain3 base = std::move(remaining[next_base]);
        taken[next_base] = true;
        bool joined = true;
        while (joined) {
            joined = false;
            for (std::size_t i = 0; i < remaining.size(); ++i) {
                if (taken[i]) continue;
                const Chain3& other = remaining[i];
                if (other.empty() || base.empty()) continue;
                if (close(base.back(), other.front())) {
                    base.insert(base.end(), other.begin() + 1, other.end());
                } else if (close(base.back(), other.back())) {
                    base.insert(base.end(), other.rbegin() + 1, other.rend());
                } else if (close(base.front(), other.back())) {
                    Chain3 joined_chain(other.begin(), other.end() - 1);
                    joined_chain.insert(joined_chain.end(), base.begin(), base.end());
                    base = std::move(joined_chain);
                } else if (close(base.front(), other.front())) {
                    Chain3 joined_chain(other.rbegin(), other.rend() - 1);
                    joined_chain.insert(joined_chain.end(), base.begin(), base.end());
                    base = std::move(joined_chain);
                } else {
                    continue;
                }
                taken[i] = true;
                joined = true;
                break;
            }
        }
        merged.push_back(std::move(base));
    }
    return merged;
}

int geom_type(const GEOSGeometry* g) {
    const int type = GEOSGeomTypeId_r(geom::geos_context(), g);
    if (type == -1) geom::throw_geos_error("geometry type");
    return type;
}

bool geom_empty(const GEOSGeometry* g) {
    const char empty = GEOSisEmpty_r(geom::geos_context(), g);
    if (empty == 2) geom::throw_geos_error("emptiness");
    return empty == 1;
}

// Polygon parts of g (inside multipolygons and collections) of at least min_area.
void collect_polygon_parts(const GEOSGeometry* g, double min_area, std::vector<geom::GeosGeom>& out) {
    GEOSContextHandle_t ctx = geom::geos_context();
    const int type = geom_type(g);
    if (type == GEOS_POLYGON) {
        if (!geom_empty(g) && geom::area(g) >= min_area)
            out.push_back(geom::geos_checked(GEOSGeom_clone_r(ctx, g), "clone"));
        return;
    }
    if (type != GEOS_MULTIPOLYGON && type != GEOS_GEOMETRYCOLLECTION) return;
    const int parts = GEOSGetNumGeometries_r(ctx, g);
    if (parts < 0) geom::throw_geos_error("number of parts");
    for (int i = 0; i < parts; ++i) {
        const GEOSGeometry* part = GEOSGetGeometryN_r(ctx, g, i);
        if (!part) geom::throw_geos_error("part");
        collect_polygon_parts(part, min_area, out);
    }
}

// The chains' valid polygons, those nested an odd number of times cut out as holes; of the
// result its largest part; null when under the minimum area.
geom::GeosGeom cleanup_contours_2d(const std::vector<std::vector<Uv>>& chains) {
    std::vector<geom::GeosGeom> kept;
    for (const auto& chain : chains) {
        if (chain.size() < 3) continue;
        try {
            geom::GeosGeom poly = geom::make_polygon(to_ring(chain));
            if (!geom::is_valid(poly.get())) poly = geom::make_valid(poly.get());
            if (geom_empty(poly.get()) || geom::area(poly.get()) < MIN_CONTOUR_AREA) continue;
            if (geom_type(poly.get()) == GEOS_POLYGON)
                kept.push_back(std::move(poly));
            else
                collect_polygon_parts(poly.get(), MIN_CONTOUR_AREA, kept);
        } catch (const geom::GeosError& e) {
            logger().debug("Contour chain of ", chain.size(), " points skipped: ", e.what());
        }
    }
    if (kept.empty()) return {};

    // Nested chains alternate between material and hole, by how many larger ones hold them.
    GEOSContextHandle_t ctx = geom::geos_context();
    std::vector<double> areas;
    for (const geom::GeosGeom& g : kept) areas.push_back(geom::area(g.get()));
    std::vector<std::size_t> by_area(kept.size());
    for (std::size_t i = 0; i < by_area.size(); ++i) by_area[i] = i;
    std::stable_sort(by_area.begin(), by_area.end(), [&](std::size_t a, std::size_t b) { return areas[a] > areas[b]; });
    std::vector<geom::GeosPrepared> larger;
    std::vector<GEOSGeometry*> material;
    std::vector<GEOSGeometry*> holes;
    for (std::size_t i : by_area) {
        const geom::GeosGeom inside = point_on_surface(kept[i].get());
        std::size_t depth = 0;
        for (const geom::GeosPrepared& p : larger) depth += p.contains(inside.get());
        larger.emplace_back(kept[i].get());
        (depth % 2 == 0 ? material : holes).push_back(kept[i].get());
    }
    const auto union_of = [ctx](const std::vector<GEOSGeometry*>& parts) {
        std::vector<geom::GeosGeom> owned;
        for (GEOSGeometry* g : parts) owned.push_back(geom::geos_checked(GEOSGeom_clone_r(ctx, g), "clone"));
        std::vector<GEOSGeometry*> copies;
        for (geom::GeosGeom& g : owned) copies.push_back(g.release());
        const geom::GeosGeom all = geom::geos_checked(
            GEOSGeom_createCollection_r(ctx, GEOS_GEOMETRYCOLLECTION, copies.data(), static_cast<unsigned>(copies.size())),
            "collection");
        return geom::geos_checked(GEOSUnaryUnion_r(ctx, all.get()), "union");
    };
    geom::GeosGeom united = union_of(material);
    if (!holes.empty()) {
        const geom::GeosGeom hole_union = union_of(holes);
        united = geom::geos_checked(GEOSDifference_r(ctx, united.get(), hole_union.get()), "difference");
    }
    geom::GeosGeom result = geom::geos_checked(GEOSBuffer_r(ctx, united.get(), 0.0, 16), "buffer");
    if (geom_empty(result.get())) return {};

    if (geom_type(result.get()) == GEOS_MULTIPOLYGON) {
        const int parts = GEOSGetNumGeometries_r(ctx, result.get());
        if (parts < 0) geom::throw_geos_error("number of parts");
        const GEOSGeometry* best = nullptr;
        double best_area = -1.0;
        for (int i = 0; i < parts; ++i) {
            const GEOSGeometry* part = GEOSGetGeometryN_r(ctx, result.get(), i);
            if (!part) geom::throw_geos_error("part");
            const double a = geom::area(part);
            if (a > best_area) {
                best_area = a;
                best = part;
            }
        }
        if (!best) return {};
        result = geom::geos_checked(GEOSGeom_clone_r(ctx, best), "clone");
    }
    if (geom_type(result.get()) != GEOS_POLYGON || geom::area(result.get()) < MIN_CONTOUR_AREA) return {};
    return result;
}

std::vector<Uv> closed_ring(const geom::Ring& ring) {
    std::vector<Uv> out;
    out.reserve(static_cast<std::size_t>(ring.rows()) + 1);
    for (Eigen::Index i = 0; i < ring.rows(); ++i) out.push_back({ring(i, 0), ring(i, 1)});
    if (!out.empty()) out.push_back(out.front());
    return out;
}

std::vector<Xyz> ring_3d(const std::vector<Uv>& ring, const FaceFrame& frame, double fixed) {
    std::vector<Xyz> out;
    out.reserve(ring.size());
    for (const Uv& p : ring) {
        Xyz q{};
        q[static_cast<std::size_t>(frame.u_idx)] = p[0];
        q[static_cast<std::size_t>(frame.v_idx)] = p[1];
        q[static_cast<std::size_t>(frame.fixed_idx)] = fixed;
        out.push_back(q);
    }
    return out;
}

// Edges of exactly one polygon whose two ends lie within tol of the plane, in the order and
// direction they were first met; nullopt when a polygon refers to a missing point.
template <typename P, typename I>
std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>> boundary_edges_on_plane(
    const PointsView<P>& pts, const I* offsets, const I* connectivity, std::int64_t num_cells, const Xyz& origin,
    const Xyz& normal, double tol) {
    const std::int64_t np = pts.count;
    std::vector<std::uint8_t> on_plane(static_cast<std::size_t>(np));
    constexpr std::size_t kGrain = 1 << 16;
    core::parallel_ranges(static_cast<std::size_t>(np), kGrain, [&](std::size_t begin, std::size_t end, unsigned) {
        for (auto i = static_cast<std::int64_t>(begin); i < static_cast<std::int64_t>(end); ++i) {
            double d = 0.0;
            for (int k = 0; k < 3; ++k)
                d += (pts.at(i, k) - origin[static_cast<std::size_t>(k)]) * normal[static_cast<std::size_t>(k)];
            on_plane[static_cast<std::size_t>(i)] = std::abs(d) < tol;
        }
    });
    // The edges with both ends on the plane, found per range of polygons and then counted in
    // polygon order; the first polygon that refers to a missing point, per range.
    const auto n_cells = static_cast<std::size_t>(std::max<std::int64_t>(num_cells, 0));
    struct Found {
        std::vector<std::pair<std::int64_t, std::int64_t>> edges;
        std::int64_t bad_cell = -1, bad_id = 0;
    };
    std::vector<Found> found(core::parallel_range_count(n_cells, kGrain));
    core::parallel_ranges(n_cells, kGrain, [&](std::size_t first, std::size_t last, unsigned w) {
        Found out;  // local: the ranges' records share cache lines in found
        const auto keep = [&] { found[w] = std::move(out); };
        for (auto c = static_cast<std::int64_t>(first); c < static_cast<std::int64_t>(last); ++c) {
            const auto begin = static_cast<std::int64_t>(offsets[c]);
            const auto end = static_cast<std::int64_t>(offsets[c + 1]);
            if (end - begin < 2) continue;
            for (std::int64_t i = begin; i < end; ++i) {
                const auto id = static_cast<std::int64_t>(connectivity[i]);
                if (id < 0 || id >= np) {
                    out.bad_cell = c, out.bad_id = id;
                    keep();
                    return;
                }
            }
            for (std::int64_t i = begin; i < end; ++i) {
                const auto a = static_cast<std::int64_t>(connectivity[i]);
                const auto b = static_cast<std::int64_t>(connectivity[i + 1 < end ? i + 1 : begin]);
                if (a != b && on_plane[static_cast<std::size_t>(a)] && on_plane[static_cast<std::size_t>(b)])
                    out.edges.emplace_back(a, b);
            }
        }
        keep();
    });
    struct Use {
        std::uint32_t count;
        std::int64_t a;
        std::int64_t b;
    };
    std::unordered_map<detail::EdgeKey, Use, detail::EdgeKeyHash> uses;
    std::vector<detail::EdgeKey> met;
    for (const Found& range : found) {
        if (range.bad_cell >= 0) {
            logger().warning("Polygon ", range.bad_cell, " refers to missing point ", range.bad_id, "; no face contour");
            return std::nullopt;
        }
        for (const auto& [a, b] : range.edges) {
            const auto [it, inserted] = uses.try_emplace(detail::edge_key(a, b), Use{0, a, b});
            if (inserted) met.push_back(it->first);
            ++it->second.count;
        }
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> edges;
    for (const detail::EdgeKey& key : met) {
        const Use& use = uses.find(key)->second;
        if (use.count == 1) edges.emplace_back(use.a, use.b);
    }
    return edges;
}

}  // namespace

std::optional<FaceContour> extract_face_contours(vtkPolyData* piece, BoxFace face,
                                                 const Xyz& plane_origin, const Xyz& plane_normal, double plane_tol,
                                                 double fuse_tol) {
    const FaceFrame frame = face_frame(face);
    const double length = std::sqrt(plane_normal[0] * plane_normal[0] + plane_normal[1] * plane_normal[1] +
                                    plane_normal[2] * plane_normal[2]);
    Xyz normal{};
    for (std::size_t k = 0; k < 3; ++k) normal[k] = plane_normal[k] / (length + 1e-15);

    if (!piece || !piece->GetPoints()) return std::nullopt;
    vtkCellArray* polys = piece->GetPolys();
    if (!polys || polys->GetNumberOfCells() < 1) return std::nullopt;

    // Boundary segments on the plane, as 3D point pairs.
    std::vector<double> point_storage;
    std::vector<std::pair<Xyz, Xyz>> segments;
    const bool ok = with_points(piece->GetPoints(), point_storage, [&](const auto& pts) {
        const std::int64_t nc = polys->GetNumberOfCells();
        const auto edges = polys->IsStorage64Bit()
                               ? boundary_edges_on_plane(pts, polys->GetOffsetsArray64()->GetPointer(0),
                                                         polys->GetConnectivityArray64()->GetPointer(0), nc,
                                                         plane_origin, normal, plane_tol)
                               : boundary_edges_on_plane(pts, polys->GetOffsetsArray32()->GetPointer(0),
                                                         polys->GetConnectivityArray32()->GetPointer(0), nc,
                                                         plane_origin, normal, plane_tol);
        if (!edges) return false;
        segments.reserve(edges->size());
        const auto point = [&](std::int64_t id) { return Xyz{pts.at(id, 0), pts.at(id, 1), pts.at(id, 2)}; };
        for (const auto& [a, b] : *edges) {
            const Xyz pa = point(a);
            const Xyz pb = point(b);
            const auto finite = [](const Xyz& p) {
                return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
            };
            if (finite(pa) && finite(pb)) segments.emplace_back(pa, pb);
        }
        return true;
    });
    if (!ok || segments.empty()) return std::nullopt;

    // Snap the ends and chain them.
    SnapRegistry registry(fuse_tol);
    std::vector<std::size_t> order;
    std::unordered_map<std::size_t, std::vector<std::size_t>> graph;
    const auto link = [&](std::size_t from, std::size_t to) {
        auto [it, inserted] = graph.try_emplace(from);
        if (inserted) order.push_back(from);
        if (std::find(it->second.begin(), it->second.end(), to) == it->second.end()) it->second.push_back(to);
    };
    for (const auto& [a, b] : segments) {
        const std::size_t sa = registry.snap(a);
        const std::size_t sb = registry.snap(b);
        if (sa == sb) continue;
        link(sa, sb);
        link(sb, sa);
    }
    std::vector<Chain3> chains;
    for (const auto& ids : chain_segments(order, graph)) {
        Chain3 chain;
        chain.reserve(ids.size());
        for (std::size_t i : ids) chain.push_back(registry.points()[i]);
        chains.push_back(std::move(chain));
    }
    chains = merge_chains(std::move(chains), fuse_tol);

    std::vector<std::vector<Uv>> chains_2d;
    chains_2d.reserve(chains.size());
    for (const Chain3& chain : chains) {
        std::vector<Uv> flat;
        flat.reserve(chain.size());
        for (const Xyz& p : chain)
            flat.push_back({p[static_cast<std::size_t>(frame.u_idx)], p[static_cast<std::size_t>(frame.v_idx)]});
        chains_2d.push_back(std::move(flat));
    }

    const geom::GeosGeom polygon = cleanup_contours_2d(chains_2d);
    if (!polygon) return std::nullopt;
    const auto rings = geom::polygon_rings(polygon.get());
    if (rings.empty()) return std::nullopt;

    const double fixed = plane_origin[static_cast<std::size_t>(frame.fixed_idx)];
    FaceContour fc;
    fc.face = face;
    fc.exterior_2d = closed_ring(rings.front().exterior);
    fc.exterior_3d = ring_3d(fc.exterior_2d, frame, fixed);
    for (const geom::Ring& hole : rings.front().holes) {
        fc.interiors_2d.push_back(closed_ring(hole));
        fc.interiors_3d.push_back(ring_3d(fc.interiors_2d.back(), frame, fixed));
    }
    fc.plane_value = fixed;
    fc.u_idx = frame.u_idx;
    fc.v_idx = frame.v_idx;
    fc.fixed_idx = frame.fixed_idx;
    fc.area = geom::area(polygon.get());
    return fc;
}

PerFace<std::optional<FaceContour>> build_face_contour_set(vtkPolyData* piece, const Xyz& center, const Xyz& size,
                                                          double plane_tol, double fuse_tol) {
    PerFace<std::optional<FaceContour>> out;
    // A face whose plane lies beyond the piece's points has no point on it: not scanned.
    double bounds[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    const bool bounded = piece && piece->GetPoints() && piece->GetNumberOfPoints() > 0;
    if (bounded) geom::point_bounds(piece->GetPoints(), bounds);
    for (BoxFace face : BOX_FACES) {
        const FaceFrame frame = face_frame(face);
        Xyz origin = center;
        const auto k = static_cast<std::size_t>(frame.fixed_idx);
        origin[k] = face_plane_value(frame, center, size);
        if (bounded && std::isfinite(bounds[2 * k]) && std::isfinite(bounds[2 * k + 1]) &&
            (origin[k] < bounds[2 * k] - 2.0 * plane_tol || origin[k] > bounds[2 * k + 1] + 2.0 * plane_tol))
            continue;
        auto fc = extract_face_contours(piece, face, origin, frame.outward_normal(), plane_tol, fuse_tol);
        if (!fc) continue;
        if (logger().enabled(core::LogLevel::Debug)) {
            char line[256];
            const core::ClassicNumbers classic;
            std::snprintf(line, sizeof line, "Face %s: contour area=%.1f mm², %d exterior pts, %d holes",
                          std::string(face_name(face)).c_str(),
                          fc->area, static_cast<int>(fc->exterior_2d.size()), static_cast<int>(fc->interiors_2d.size()));
            logger().debug(line);
        }
        out[face] = std::move(*fc);
    }
    return out;
}

}  // namespace morcela::surfacic
