#include "lap_joint/lap_section.hpp"

#include "core/log.hpp"
#include "geom/geos_ops.hpp"
#include "surfacic/uv_ring.hpp"

#include <vtkCellArray.h>
#include <vtkCellArrayIterator.h>
#include <vtkPoints.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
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

// Triangles crossing the plane give one segment each; a vertex on the plane counts as above it,
// so every crossing lies on an edge with one end strictly below.
std::vector<Segment> plane_segments(vtkPolyData* model, int fixed, double plane, int u, int v) {
    std::vector<Segment> out;
    vtkPoints* points = model->GetPoints();
    vtkCellArray* polys = model->GetPolys();
    if (!points || !polys) return out;
    const vtkIdType np = points->GetNumberOfPoints();
    std::vector<double> d(static_cast<std::size_t>(np));
    for (vtkIdType i = 0; i < np; ++i) {
        double p[3];
        points->GetPoint(i, p);
        d[static_cast<std::size_t>(i)] = p[fixed] - plane;
    }
    auto crossing = [&](vtkIdType a, vtkIdType b, Segment& s, int slot) {
        const double da = d[static_cast<std::size_t>(a)], db = d[static_cast<std::size_t>(b)];
        double pa[3], pb[3];
        points->GetPoint(a, pa);
        points->GetPoint(b, pb);
        const double t = da / (da - db);
        s.point[slot] = {pa[u] + t * (pb[u] - pa[u]), pa[v] + t * (pb[v] - pa[v])};
        if (db == 0.0) s.point[slot] = {pb[u], pb[v]};
        if (da == 0.0) s.point[slot] = {pa[u], pa[v]};
        const std::int64_t lo = std::min(a, b), hi = std::max(a, b);
        s.key[slot] = lo * static_cast<std::int64_t>(np) + hi;
    };
    const vtkIdType* ids = nullptr;
    vtkIdType count = 0;
    auto it = vtk::TakeSmartPointer(polys->NewIterator());
    for (it->GoToFirstCell(); !it->IsDoneWithTraversal(); it->GoToNextCell()) {
        it->GetCurrentCell(count, ids);
        if (count != 3) continue;
        bool bad = false;
        for (int k = 0; k < 3; ++k) bad = bad || ids[k] < 0 || ids[k] >= np;
        if (bad) continue;
        bool above[3];
        for (int k = 0; k < 3; ++k) above[k] = !(d[static_cast<std::size_t>(ids[k])] < 0.0);
        if (above[0] == above[1] && above[1] == above[2]) continue;
        // The vertex alone on its side.
        int lone = 0;
        if (above[1] != above[0] && above[1] != above[2]) lone = 1;
        else if (above[2] != above[0] && above[2] != above[1]) lone = 2;
        Segment s{};
        crossing(ids[lone], ids[(lone + 1) % 3], s, 0);
        crossing(ids[lone], ids[(lone + 2) % 3], s, 1);
        out.push_back(s);
    }
    return out;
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

struct SectionCache {
    std::mutex mutex;
    const vtkPolyData* mesh = nullptr;
    vtkMTimeType mesh_time = 0;
    std::map<CacheKey, std::optional<std::vector<geom::PolygonRings>>> entries;
    std::size_t computations = 0;
};

SectionCache& cache() {
    static SectionCache instance;
    return instance;
}

}  // namespace

namespace detail {

geom::GeosGeom compute_region(vtkPolyData* model, int fixed, double plane, int u, int v, const std::string& label) {
    if (!model || model->GetNumberOfPoints() == 0 || fixed < 0 || fixed > 2 || u < 0 || u > 2 || v < 0 || v > 2) {
        logger().warning("LapJoint[", label, "] no model to cut");
        return {};
    }
    const auto segments = plane_segments(model, fixed, plane, u, v);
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

std::size_t section_computations() {
    std::lock_guard lock(cache().mutex);
    return cache().computations;
}

}  // namespace detail

geom::GeosGeom outer_section_region(vtkPolyData* model, int fixed_idx, double plane_value, int u_idx, int v_idx,
                                    const std::string& label) {
    if (!std::isfinite(plane_value)) return detail::compute_region(model, fixed_idx, plane_value, u_idx, v_idx, label);
    SectionCache& c = cache();
    std::lock_guard lock(c.mutex);
    const vtkMTimeType time = model ? model->GetMTime() : 0;
    if (c.mesh != model || c.mesh_time != time) {
        c.entries.clear();
        c.mesh = model;
        c.mesh_time = time;
    }
    const CacheKey key{fixed_idx, plane_value, u_idx, v_idx};
    auto it = c.entries.find(key);
    if (it == c.entries.end()) {
        ++c.computations;
        geom::GeosGeom region = detail::compute_region(model, fixed_idx, plane_value, u_idx, v_idx, label);
        std::optional<std::vector<geom::PolygonRings>> stored;
        if (region) stored = geom::polygon_rings(region.get());
        it = c.entries.emplace(key, std::move(stored)).first;
    }
    if (!it->second) return {};
    return geom::make_multipolygon(*it->second);
}

}  // namespace morcela::lap_joint
