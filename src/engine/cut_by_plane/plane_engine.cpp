/*
 * Cuts a triangle mesh along a plane into an upper piece A and a lower piece B, or into a single
 * piece with a slit, and prepares the caps and welds that follow. A body is first reduced to
 * triangles with merged points and colour per face, and one such mesh can be kept in a slot
 * guarded by a mutex. The cut runs in a frame where the plane is z = 0: it picks the triangles it
 * touches, may narrow them to a zone, clips them with boxes and joins the clipped parts to the
 * triangles left whole by exact point coordinates. Capping works in the same kind of frame,
 * reading a piece's border at a given z. The cut throws on cells that are not triangles, so
 * preparation comes first.
 */
#include "cut_by_plane/plane_engine.hpp"

#include "core/error.hpp"
#include "core/log.hpp"
#include "geom/components.hpp"
#include "geom/geos_ops.hpp"
#include "geom/point_key.hpp"
#include "geom/point_merge.hpp"
#include "geom/polydata.hpp"
#include "surfacic/box_clip.hpp"
#include "surfacic/exact_contour.hpp"
#include "surfacic/piece_closing.hpp"
#include "surfacic/piece_io.hpp"

#include <vtkCellData.h>
#include <vtkPointData.h>
#include <vtkTriangleFilter.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace morcela::cut_by_plane {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.cut_by_plane.plane_engine"); }

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Holds the last mesh prepared under a cache key. There is a single slot, so storing a mesh under
// another key drops this reference to the previous one.
struct PreparedSlot {
    std::optional<std::string> key;
    vtkSmartPointer<vtkPolyData> mesh;
};
// Must be held for any access to the slot, reading included, since the slot is replaced as a whole
// by assignment.
std::mutex prepared_lock;
PreparedSlot& prepared_slot() {
    static PreparedSlot slot;
    return slot;
}

// Tells whether triangle t of the polygons is also cell t of the mesh. VTK numbers the cells of a
// polydata as verts, lines, polys, then strips, so a single vert or line would shift the cell data
// against the triangle ids used here. A mesh without polygons passes; prepare_mesh turns it away
// later.
bool all_triangles(vtkPolyData* pd) {
    if (pd->GetNumberOfVerts() || pd->GetNumberOfLines() || pd->GetNumberOfStrips()) return false;
    bool ok = true;
    geom::visit_cells(pd->GetPolys(), [&](const auto* off, const auto*, vtkIdType n) {
        for (vtkIdType c = 0; c < n && ok; ++c) ok = off[c + 1] - off[c] == 3;
    });
    return ok;
}

// The mesh's triangles as flat point ids, three per triangle.
std::vector<vtkIdType> triangle_ids(vtkPolyData* pd) {
    std::vector<vtkIdType> ids;
    geom::visit_cells(pd->GetPolys(), [&](const auto* off, const auto* conn, vtkIdType n) {
        // Sized before the parallel loop, so that the ranges write to separate slots of a vector
        // that no longer moves.
        ids.resize(static_cast<std::size_t>(3 * n));
        core::parallel_ranges(std::size_t(n), std::size_t(1) << 16, [&](std::size_t b, std::size_t e, unsigned) {
            for (std::size_t c = b; c < e; ++c) {
                if (off[c + 1] - off[c] != 3) throw InternalError("plane cut: the mesh is not made of triangles");
                for (int k = 0; k < 3; ++k) ids[3 * c + std::size_t(k)] = static_cast<vtkIdType>(conn[off[c] + k]);
            }
        });
    });
    return ids;
}

// Packs an edge into 64 bits whatever the order of its ends: edge (7, 3) gives lo = 3, hi = 7 and
// the key 3 * 2^32 + 7. The last term is zero while ids fit in 32 bits. Beyond that, two edges may
// share a key, which is harmless because this value is just a hash.
std::uint64_t edge_key(vtkIdType a, vtkIdType b) {
    const auto lo = static_cast<std::uint64_t>(std::min(a, b)), hi = static_cast<std::uint64_t>(std::max(a, b));
    return (lo << 32) ^ hi ^ (hi >> 32 << 48);
}

// Multiplying by a large odd constant spreads neighbouring keys over the buckets. The maps compare
// the pairs themselves, so a collision costs time and not correctness; the pairs must be put in
// order by sorted_edge, or the two directions of an edge would count as different.
struct EdgeHash {
    std::size_t operator()(const std::pair<vtkIdType, vtkIdType>& e) const noexcept {
        return static_cast<std::size_t>(edge_key(e.first, e.second) * 0x9E3779B97F4A7C15ull);
    }
};
using EdgePair = std::pair<vtkIdType, vtkIdType>;
EdgePair sorted_edge(vtkIdType a, vtkIdType b) { return a < b ? EdgePair{a, b} : EdgePair{b, a}; }

// The frame mesh's triangles of the given ids, on its own points and point data.
vtkSmartPointer<vtkPolyData> subset(vtkPolyData* mesh, const std::vector<vtkIdType>& tris,
                                    const std::vector<vtkIdType>& ids) {
    auto out = vtkSmartPointer<vtkPolyData>::New();
    // The points are shared and not compacted, so point ids stay those of the full mesh and
    // coordinates stay bit-identical, which the later search by coordinates depends on.
    out->SetPoints(mesh->GetPoints());
    out->GetPointData()->ShallowCopy(mesh->GetPointData());
    out->SetPolys(geom::triangle_cells(static_cast<vtkIdType>(ids.size()), [&](vtkIdType t, int k) {
        return tris[3 * std::size_t(ids[std::size_t(t)]) + std::size_t(k)];
    }));
    // Gathered in the order of ids, the same order as the triangles just set, so that tuple t
    // still belongs to triangle t.
    geom::gather_attributes(mesh->GetCellData(), out->GetCellData(), ids);
    return out;
}

// A box holding every point with z in [z0, z1], cutting nothing but at those two levels, and
// the exact value of its lower and upper planes as the clip computes them.
struct HalfSpace {
    surfacic::Xyz center{}, size{};
    double lo = 0.0, hi = 0.0;
};
// Gives no box when z1 is not above z0, which includes NaN. In x and y the box overshoots the
// bounds so that its side walls cut nothing: an extent of 100 gives a size of 100 + 2 + 1 = 103,
// so 1.5 to spare on either side. The spare of at least 1 also covers a mesh that is flat in x or
// y.
std::optional<HalfSpace> half_space(const double bounds[6], double z0, double z1) {
    if (!(z1 > z0)) return std::nullopt;
    HalfSpace h;
    for (int k = 0; k < 2; ++k) {
        const double extent = bounds[2 * k + 1] - bounds[2 * k];
        h.center[std::size_t(k)] = (bounds[2 * k] + bounds[2 * k + 1]) / 2.0;
        h.size[std::size_t(k)] = extent + 2.0 + 0.01 * extent;
    }
    h.center[2] = z0 + (z1 - z0) / 2.0;
    h.size[2] = z1 - z0;
    // Rounding can make these differ from z0 and z1 in the last bits. Code that looks for points
    // on the cut has to use lo and hi, not the levels that were asked for.
    h.lo = h.center[2] - h.size[2] / 2.0;
    h.hi = h.center[2] + h.size[2] / 2.0;
    return h;
}

// Clips to one half space, looking at the listed candidates or, without a list, at the whole mesh.
// A missing half space and a clip without polygons both come back as null, so callers have one
// test for an empty side.
vtkSmartPointer<vtkPolyData> clip_half(vtkPolyData* mesh, const std::optional<HalfSpace>& h,
                                       const std::vector<vtkIdType>* candidates = nullptr) {
    if (!h) return nullptr;
    auto out = candidates ? surfacic::clip_by_box(mesh, h->center, h->size, *candidates)
                          : surfacic::clip_by_box(mesh, h->center, h->size);
    if (out && out->GetNumberOfPolys() == 0) return nullptr;
    return out;
}

// The triangles that may reach each half space (ascending): those with a corner above its lower
// plane, and below its upper one, with a wide margin. A corner without a finite distance puts
// its triangle in both.
std::array<std::vector<vtkIdType>, 2> triangles_reaching(const std::vector<vtkIdType>& tris, const std::vector<double>& d,
                                                         const std::optional<HalfSpace>& above,
                                                         const std::optional<HalfSpace>& below) {
    // The margin grows with the size of the coordinates, as rounding does: a box from 0 to 13 has
    // centre 6.5 and gives 1e-6 * (6.5 + 13 + 1), about 2e-5. A triangle let in needlessly just
    // costs the clip some work, while one left out would be a hole.
    const auto margin = [](const HalfSpace& h) { return 1e-6 * (std::abs(h.center[2]) + h.size[2] + 1.0); };
    const double lo = above ? above->lo - margin(*above) : 0.0, hi = below ? below->hi + margin(*below) : 0.0;
    const std::size_t nt = tris.size() / 3;
    // Per triangle, bit 0: it may reach the upper half space, bit 1: the lower one.
    std::vector<std::uint8_t> code(nt);
    const unsigned ranges = core::parallel_range_count(nt, std::size_t(1) << 16);
    // Holds the counts of range w at index w + 1, so that a running sum turns them into start
    // offsets: counts 3 and 5 become 0, 3, 8, and the second range writes from 3.
    std::vector<std::array<std::size_t, 2>> first(ranges + 1, {0, 0});
    core::parallel_ranges(nt, std::size_t(1) << 16, [&](std::size_t b, std::size_t e, unsigned w) {
        std::array<std::size_t, 2> n{0, 0};
        for (std::size_t t = b; t < e; ++t) {
            const double d0 = d[std::size_t(tris[3 * t])], d1 = d[std::size_t(tris[3 * t + 1])];
            const double d2 = d[std::size_t(tris[3 * t + 2])];
            // The tests are written as negations on purpose. A comparison with NaN is false, so a
            // NaN corner makes both results true; the form "some corner >= lo" would drop such a
            // triangle when its other corners are below.
            const bool up = !(d0 < lo && d1 < lo && d2 < lo), down = !(d0 > hi && d1 > hi && d2 > hi);
            code[t] = static_cast<std::uint8_t>((up ? 1 : 0) | (down ? 2 : 0));
            n[0] += up ? 1 : 0;
            n[1] += down ? 1 : 0;
        }
        first[w + 1] = n;
    });
    for (unsigned w = 0; w < ranges; ++w)
        for (std::size_t side = 0; side < 2; ++side) first[w + 1][side] += first[w][side];
    std::array<std::vector<vtkIdType>, 2> out;
    for (std::size_t side = 0; side < 2; ++side) out[side].resize(first[ranges][side]);
    // Must split the triangles exactly as the counting pass did, with the same size and grain,
    // because each range writes from the offset its own count led to. Ranges fill in order, which
    // keeps the ids ascending without a sort.
    core::parallel_ranges(nt, std::size_t(1) << 16, [&](std::size_t b, std::size_t e, unsigned w) {
        std::array<std::size_t, 2> at = first[w];
        for (std::size_t t = b; t < e; ++t)
            for (std::size_t side = 0; side < 2; ++side)
                if ((code[t] >> side) & 1) out[side][at[side]++] = static_cast<vtkIdType>(t);
    });
    // Without a half space its limit was a placeholder of 0.0, so the list built from it means
    // nothing and is emptied.
    if (!above) out[0].clear();
    if (!below) out[1].clear();
    return out;
}

// One piece: whole triangles of the frame mesh and clipped parts, whose mesh points are found
// again by their exact coordinates among the points listed in near, so that the piece's
// border is shared by id. Cell arrays of the mesh present in every clipped part are carried.
vtkSmartPointer<vtkPolyData> assemble(vtkPolyData* mesh, const std::vector<vtkIdType>& tris,
                                      const std::vector<vtkIdType>& whole,
                                      const std::vector<vtkSmartPointer<vtkPolyData>>& clipped,
                                      const std::unordered_map<geom::PointKey, vtkIdType, geom::PointKeyHash>& near) {
    std::vector<vtkPolyData*> parts;
    for (const auto& c : clipped)
        if (c && c->GetNumberOfPolys() > 0) parts.push_back(c);
    // Nothing to build is reported as null, not as an empty mesh.
    if (whole.empty() && parts.empty()) return nullptr;
    const vtkIdType np = mesh->GetNumberOfPoints();
    // Points used are marked 0, the others -1 (the same value, whoever writes it).
    std::vector<vtkIdType> new_id(static_cast<std::size_t>(np));
    core::parallel_ranges(new_id.size(), std::size_t(1) << 16, [&](std::size_t b, std::size_t e, unsigned) {
        std::fill(new_id.begin() + std::ptrdiff_t(b), new_id.begin() + std::ptrdiff_t(e), vtkIdType(-1));
    });
    // Several triangles share a point, so two threads may store to the same entry. The atomic
    // store makes that legal, and relaxed order is enough because each writer stores the same 0
    // and nothing is read until the loop is over.
    core::parallel_ranges(whole.size(), std::size_t(1) << 16, [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t i = b; i < e; ++i)
            for (int k = 0; k < 3; ++k)
                std::atomic_ref<vtkIdType>(new_id[std::size_t(tris[3 * std::size_t(whole[i]) + std::size_t(k)])])
                    .store(0, std::memory_order_relaxed);
    });
    // Clipped parts: their points that are mesh points, and their own new points.
    std::vector<std::vector<vtkIdType>> part_map(parts.size());
    // Points of the clipped parts that match no listed mesh point. They are appended without
    // comparing them to one another, so equal new points from two parts stay separate.
    std::vector<std::array<double, 3>> extra;
    std::vector<vtkIdType> extra_slot;
    for (std::size_t p = 0; p < parts.size(); ++p) {
        const geom::PointReader reader(parts[p]->GetPoints());
        const vtkIdType n = parts[p]->GetNumberOfPoints();
        part_map[p].resize(std::size_t(n));
        for (vtkIdType i = 0; i < n; ++i) {
            double x[3];
            reader.get(i, x);
            auto it = near.find(geom::point_key(x));
            if (it != near.end()) {
                new_id[std::size_t(it->second)] = 0;
                part_map[p][std::size_t(i)] = it->second;
            } else {
                // A provisional id: values from np up mean "extra point number id - np". The final
                // id has to wait until the number of mesh points in use is known.
                part_map[p][std::size_t(i)] = np + static_cast<vtkIdType>(extra.size());
                extra.push_back({x[0], x[1], x[2]});
            }
        }
    }
    // Used points numbered in order: each range counts its own, then numbers from its offset.
    const unsigned ranges = core::parallel_range_count(new_id.size(), std::size_t(1) << 16);
    std::vector<vtkIdType> first(ranges + 1, 0);
    core::parallel_ranges(new_id.size(), std::size_t(1) << 16, [&](std::size_t b, std::size_t e, unsigned w) {
        // Counts the entries marked 0. This works only while new_id holds marks, so it must run
        // before the next loop writes real ids into it.
        first[w + 1] = static_cast<vtkIdType>(std::count(new_id.begin() + std::ptrdiff_t(b), new_id.begin() + std::ptrdiff_t(e), 0));
    });
    for (unsigned w = 0; w < ranges; ++w) first[w + 1] += first[w];
    const vtkIdType count = first[ranges];
    std::vector<vtkIdType> from(static_cast<std::size_t>(count));
    core::parallel_ranges(new_id.size(), std::size_t(1) << 16, [&](std::size_t b, std::size_t e, unsigned w) {
        // Each entry is visited once and tested before it is overwritten, so the real id 0 given
        // to the first point in use is not taken for a mark. The ids follow the order of the
        // mesh's points.
        vtkIdType next = first[w];
        for (std::size_t i = b; i < e; ++i)
            if (new_id[i] == 0) from[std::size_t(next)] = static_cast<vtkIdType>(i), new_id[i] = next++;
    });
    const vtkIdType total = count + static_cast<vtkIdType>(extra.size());
    auto points = vtkSmartPointer<vtkPoints>::New();
    // Double precision keeps the coordinates exact. In single precision, points would no longer
    // match by key when a later step looks them up by their coordinates.
    points->SetDataTypeToDouble();
    points->SetNumberOfPoints(total);
    {
        const geom::PointReader reader(mesh->GetPoints());
        auto* dst = vtkDoubleArray::FastDownCast(points->GetData())->GetPointer(0);
        core::parallel_ranges(from.size(), std::size_t(1) << 16, [&](std::size_t b, std::size_t e, unsigned) {
            for (std::size_t k = b; k < e; ++k) reader.get(from[k], dst + 3 * k);
        });
        for (std::size_t k = 0; k < extra.size(); ++k) std::copy_n(extra[k].data(), 3, dst + 3 * (std::size_t(count) + k));
    }
    // Turns a mesh id or a provisional id into the final one. With np = 10 and 6 mesh points in
    // use, provisional id 12 is extra point 2 and becomes 6 + 2 = 8, right after the mesh points.
    auto id_of = [&](vtkIdType id) { return id < np ? new_id[std::size_t(id)] : count + (id - np); };
    std::vector<vtkIdType> part_tris;
    for (std::size_t p = 0; p < parts.size(); ++p) {
        const std::vector<vtkIdType> ids = triangle_ids(parts[p]);
        for (vtkIdType id : ids) part_tris.push_back(id_of(part_map[p][std::size_t(id)]));
    }
    const auto n_whole = static_cast<vtkIdType>(whole.size());
    const vtkIdType n_tris = n_whole + static_cast<vtkIdType>(part_tris.size() / 3);
    auto out = vtkSmartPointer<vtkPolyData>::New();
    out->SetPoints(points);
    // The triangles left whole come first, then the parts in order. The cell data below is filled
    // in this same order, so the two must change together.
    out->SetPolys(geom::triangle_cells(n_tris, [&](vtkIdType t, int k) {
        if (t < n_whole) return new_id[std::size_t(tris[3 * std::size_t(whole[std::size_t(t)]) + std::size_t(k)])];
        return part_tris[3 * std::size_t(t - n_whole) + std::size_t(k)];
    }));
    // Cell data: the whole triangles' tuples, then each part's.
    vtkCellData* in = mesh->GetCellData();
    vtkCellData* cd = out->GetCellData();
    for (int a = 0; a < in->GetNumberOfArrays(); ++a) {
        vtkDataArray* src = in->GetArray(a);
        if (!src || !src->GetName()) continue;
        // An array missing from one part would leave tuples without a value, so it is dropped for
        // the whole piece. With no parts, the mesh's named arrays are all kept. Point data is not
        // carried over at all.
        bool everywhere = true;
        for (vtkPolyData* part : parts) everywhere = everywhere && part->GetCellData()->GetArray(src->GetName());
        if (!everywhere) continue;
        auto arr = vtk::TakeSmartPointer(src->NewInstance());
        arr->SetName(src->GetName());
        arr->SetNumberOfComponents(src->GetNumberOfComponents());
        arr->SetNumberOfTuples(n_tris);
        for (vtkIdType t = 0; t < n_whole; ++t) arr->SetTuple(t, whole[std::size_t(t)], src);
        vtkIdType at = n_whole;
        for (vtkPolyData* part : parts) {
            vtkDataArray* pa = part->GetCellData()->GetArray(src->GetName());
            // Reads cell t as triangle t of the part, which holds as long as the parts contain
            // nothing but triangles.
            for (vtkIdType t = 0; t < part->GetNumberOfCells(); ++t) arr->SetTuple(at++, t, pa);
        }
        cd->AddArray(arr);
    }
    return out;
}

// Whether two points of the mesh hold bit-identical coordinates (0 and -0 alike).
bool has_identical_points(vtkPolyData* pd) {
    const vtkIdType n = pd->GetNumberOfPoints();
    // The indices below are 32 bits wide, so a larger mesh is refused before they could wrap.
    if (std::uint64_t(n) >= std::numeric_limits<std::uint32_t>::max()) throw InternalError("has_identical_points: too many points");
    const geom::PointReader reader(pd->GetPoints());
    std::vector<std::uint32_t> first(static_cast<std::size_t>(n));
    const auto key_at = [&](std::size_t i) {
        double x[3];
        reader.get(static_cast<vtkIdType>(i), x);
        return geom::weld_key(x);
    };
    // Gives for each point the index of the first point with the same key. If points 2 and 5
    // coincide, first[5] is 2, and any entry that differs from its own index proves a duplicate.
    geom::first_of_equal_keys<geom::WeldKey<double>>(first.size(), key_at, first.data());
    std::atomic<bool> found{false};
    core::parallel_ranges(first.size(), std::size_t(1) << 16, [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t i = b; i < e && !found; ++i)
            if (first[i] != i) found = true;
    });
    return found;
}

// Whether a triangle repeats one of its points.
bool has_collapsed_triangles(vtkPolyData* pd) {
    bool found = false;
    geom::visit_cells(pd->GetPolys(), [&](const auto* off, const auto* conn, vtkIdType n) {
        for (vtkIdType c = 0; c < n && !found; ++c) {
            const auto* t = conn + off[c];
            found = t[0] == t[1] || t[1] == t[2] || t[0] == t[2];
        }
    });
    return found;
}

}  // namespace

bool has_colour(vtkPolyData* polydata) {
    if (!polydata) return false;
    return polydata->GetPointData()->GetArray(geom::kRgbArray) || polydata->GetCellData()->GetArray(geom::kRgbArray);
}

// Returns null when no usable triangle is left. A matching key is answered before the body is
// looked at, so the body may then be null, and the key alone must stand for its content. The mesh
// returned under a key is the cached object itself: changing it would change what later calls get.
vtkSmartPointer<vtkPolyData> prepare_mesh(vtkPolyData* body, const std::optional<std::string>& cache_key) {
    if (cache_key) {
        std::lock_guard lock(prepared_lock);
        const PreparedSlot& slot = prepared_slot();
        if (slot.mesh && slot.key == cache_key) {
            logger().info("Prepared mesh reused (", slot.mesh->GetNumberOfPolys(), " triangles)");
            return slot.mesh;
        }
    }
    if (!body || !body->GetPoints()) return nullptr;
    const auto t0 = Clock::now();
    auto copy = vtkSmartPointer<vtkPolyData>::New();
    // Shares the arrays with the body but has its own structure, so swapping cells or adding
    // arrays below does not alter the caller's mesh.
    copy->ShallowCopy(body);
    if (!all_triangles(copy)) {
        auto tri = vtkSmartPointer<vtkTriangleFilter>::New();
        tri->SetInputData(copy);
        tri->PassVertsOff();
        tri->PassLinesOff();
        tri->Update();
        copy = vtkSmartPointer<vtkPolyData>::New();
        // Copied out of the filter, so that the result does not depend on the filter's output once
        // the filter is gone.
        copy->DeepCopy(tri->GetOutput());
    }
    // Point colours have to become face colours at this stage: the branch without a weld keeps two
    // cell arrays and no point data, and the cut's own assembly carries cell data alone.
    if (!copy->GetCellData()->GetArray(geom::kRgbArray) && copy->GetPointData()->GetArray(geom::kRgbArray)) {
        auto coloured = vtkSmartPointer<vtkPolyData>::New();
        coloured->ShallowCopy(copy);
        coloured->GetCellData()->ShallowCopy(copy->GetCellData());
        surfacic::add_cell_rgb_from_points(coloured);
        copy = coloured;
    }
    if (copy->GetNumberOfPolys() == 0) return nullptr;
    const vtkIdType before = copy->GetNumberOfPoints();
    vtkSmartPointer<vtkPolyData> prepared;
    // Welding rebuilds the mesh, so it runs only when there is something to merge or drop. The
    // order of the tests does not matter, but both rely on the triangles made above.
    if (has_identical_points(copy) || has_collapsed_triangles(copy)) {
        geom::IndexedMesh welded = geom::weld_identical_points(geom::from_polydata(copy));
        if (welded.num_faces() == 0) return nullptr;
        prepared = geom::to_polydata(welded, geom::PointPrecision::Double);
    } else {
        // Already welded (as the loader gives it): the body's own arrays, only the cut's cell
        // arrays kept.
        prepared = vtkSmartPointer<vtkPolyData>::New();
        prepared->SetPoints(copy->GetPoints());
        prepared->SetPolys(copy->GetPolys());
        for (const char* name : {geom::kRgbArray, geom::kSrcTriArray})
            if (vtkDataArray* a = copy->GetCellData()->GetArray(name)) prepared->GetCellData()->AddArray(a);
    }
    logger().info("Mesh prepared in ", seconds_since(t0), " s: ", before, " -> ", prepared->GetNumberOfPoints(),
                  " points, ", prepared->GetNumberOfPolys(), " triangles, colour per face: ",
                  prepared->GetCellData()->GetArray(geom::kRgbArray) ? "yes" : "no");
    // The lock was not held during the work, so two calls with one key may both prepare the mesh,
    // and the last one to finish fills the slot. Null results have returned earlier and are not
    // cached.
    if (cache_key) {
        std::lock_guard lock(prepared_lock);
        prepared_slot() = {cache_key, prepared};
    }
    return prepared;
}

// Releases the slot's reference. A mesh already handed out lives on as long as its holder keeps a
// pointer to it.
void clear_prepared_mesh_cache() {
    std::lock_guard lock(prepared_lock);
    prepared_slot() = {};
}

namespace {

// The triangles the cut touches: those with corners on both sides of the plane, or with a
// slit, those not wholly beyond one of its faces.
std::vector<char> touched_triangles(const std::vector<vtkIdType>& tris, const std::vector<double>& d, double h) {
    const std::size_t nt = tris.size() / 3;
    std::vector<char> touched(nt, 0);
    core::parallel_ranges(nt, std::size_t(1) << 16, [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t t = b; t < e; ++t) {
            const double d0 = d[std::size_t(tris[3 * t])], d1 = d[std::size_t(tris[3 * t + 1])];
            const double d2 = d[std::size_t(tris[3 * t + 2])];
            if (h == 0.0) {
                // A corner exactly on the plane counts as above. Distances (0, 2, 3) give 3 and
                // the triangle stays whole, while (0, -1, -2) give 1 and it is touched.
                const int above = (d0 >= 0.0) + (d1 >= 0.0) + (d2 >= 0.0);
                touched[t] = above == 1 || above == 2;
            } else {
                // With h = 0.5, distances (0.5, 0.7, 2) leave the triangle whole, while (0.1, 0.2,
                // 0.3) touch it: it crosses neither face but lies inside the slit and has to go.
                touched[t] = !((d0 >= h && d1 >= h && d2 >= h) || (d0 <= -h && d1 <= -h && d2 <= -h));
            }
        }
    });
    return touched;
}

// The barrier of a local cut: the touched triangles whose cut lies inside the zone, grown to
// their whole ring of touched triangles (edge neighbours); how many it holds.
std::size_t zone_barrier(vtkPolyData* mesh, const std::vector<vtkIdType>& tris, const std::vector<double>& d, double h,
                         const GEOSGeometry* zone, const std::vector<vtkIdType>& touched_ids, std::vector<char>& barrier) {
    std::size_t n_barrier = 0;
    geom::GeosPrepared prepared(zone);
    std::vector<char> inside(touched_ids.size(), 0);
    for (std::size_t i = 0; i < touched_ids.size(); ++i) {
        const auto t = std::size_t(touched_ids[i]);
        double x = 0.0, y = 0.0;
        bool found = false;
        // The middle plane is tried first; the faces of the slit serve triangles that reach into
        // it without crossing its middle.
        std::vector<double> levels{0.0};
        if (h > 0.0) levels.push_back(h), levels.push_back(-h);
        const geom::PointReader reader(mesh->GetPoints());
        for (double level : levels) {
            double cx = 0.0, cy = 0.0;
            int crossings = 0;
            for (int k = 0; k < 3; ++k) {
                const vtkIdType a = tris[3 * t + std::size_t(k)], b = tris[3 * t + std::size_t((k + 1) % 3)];
                const double da = d[std::size_t(a)] - level, db = d[std::size_t(b)] - level;
                // Putting a corner at the level on the upper side makes the crossings of a
                // triangle 0 or 2, even when the level passes through a corner. It also means the
                // two distances have opposite sides, so the division below cannot be by zero.
                if ((da >= 0.0) == (db >= 0.0)) continue;
                double pa[3], pb[3];
                reader.get(a, pa);
                reader.get(b, pb);
                // The fraction of the way from a to b where the level is met: da = 1 and db = -3
                // give 1 / 4. The two crossings are summed, and half of that is the middle of the
                // cut segment.
                const double s = da / (da - db);
                cx += pa[0] + s * (pb[0] - pa[0]);
                cy += pa[1] + s * (pb[1] - pa[1]);
                ++crossings;
            }
            if (crossings == 2) {
                x = cx / 2.0, y = cy / 2.0, found = true;
                break;
            }
        }
        // No level is crossed, as for a triangle wholly inside the slit, so its centroid stands
        // for it.
        if (!found) {
            double p[3];
            x = y = 0.0;
            for (int k = 0; k < 3; ++k) reader.get(tris[3 * t + std::size_t(k)], p), x += p[0] / 3.0, y += p[1] / 3.0;
        }
        auto point = geom::geos_checked(GEOSGeom_createPointFromXY_r(geom::geos_context(), x, y), "point");
        inside[i] = prepared.contains(point.get());
    }
    // Rings of touched triangles through shared edges.
    std::unordered_map<EdgePair, std::uint32_t, EdgeHash> first_owner;
    geom::UnionFind rings(touched_ids.size());
    for (std::size_t i = 0; i < touched_ids.size(); ++i) {
        const auto t = std::size_t(touched_ids[i]);
        for (int k = 0; k < 3; ++k) {
            const auto e = sorted_edge(tris[3 * t + std::size_t(k)], tris[3 * t + std::size_t((k + 1) % 3)]);
            // Remembers the first triangle seen on each edge and joins later ones to it, so an
            // edge with three or more triangles links them as well. Indices here are positions in
            // touched_ids, not triangle ids.
            auto [it, fresh] = first_owner.try_emplace(e, std::uint32_t(i));
            if (!fresh) rings.unite(it->second, std::uint32_t(i));
        }
    }
    std::vector<char> ring_cut(touched_ids.size(), 0);
    // One triangle inside the zone is enough to select its whole ring: with 150 of 200 inside, all
    // 200 join the barrier and grown is 50.
    for (std::size_t i = 0; i < touched_ids.size(); ++i)
        if (inside[i]) ring_cut[rings.find(std::uint32_t(i))] = 1;
    std::size_t grown = 0;
    for (std::size_t i = 0; i < touched_ids.size(); ++i)
        if (ring_cut[rings.find(std::uint32_t(i))]) {
            barrier[std::size_t(touched_ids[i])] = 1;
            ++n_barrier;
            grown += inside[i] ? 0 : 1;
        }
    if (grown > 0) logger().info("Barrier grown by ", grown, " triangle(s) to whole rings of the cut");
    return n_barrier;
}

// The intact triangles parted by side: each region (triangles sharing a point) goes to the side
// of the barrier edges it meets, else to the side of its mean centroid distance. None when a
// region meets both sides (the cut does not part the mesh).
std::optional<std::pair<std::vector<vtkIdType>, std::vector<vtkIdType>>> intact_sides(
    const std::vector<vtkIdType>& tris, const std::vector<double>& d, vtkIdType np, const std::vector<vtkIdType>& intact_ids,
    const std::vector<vtkIdType>& barrier_ids, const std::function<bool()>& cancel) {
    std::vector<std::uint32_t> region_of(static_cast<std::size_t>(np));
    {
        geom::UnionFind regions(static_cast<std::size_t>(np));
        // Only intact triangles link points. The barrier is left out, and it is this gap that lets
        // the two sides fall into separate regions.
        for (vtkIdType t : intact_ids) {
            const auto s = 3 * std::size_t(t);
            regions.unite(std::uint32_t(tris[s]), std::uint32_t(tris[s + 1]));
            regions.unite(std::uint32_t(tris[s]), std::uint32_t(tris[s + 2]));
        }
        for (std::size_t p = 0; p < region_of.size(); ++p) region_of[p] = regions.find(std::uint32_t(p));
    }
    std::unordered_map<EdgePair, char, EdgeHash> barrier_edges;  // edge -> side of its first end
    std::vector<char> on_barrier(static_cast<std::size_t>(np), 0);
    for (vtkIdType t : barrier_ids)
        for (int k = 0; k < 3; ++k) {
            const vtkIdType a = tris[3 * std::size_t(t) + std::size_t(k)];
            const vtkIdType b = tris[3 * std::size_t(t) + std::size_t((k + 1) % 3)];
            on_barrier[std::size_t(a)] = 1;
            // The side of one end is enough. Since the barrier takes whole rings, an intact
            // triangle on one of its edges is an untouched one, with its corners all on the same
            // side of the plane.
            barrier_edges.try_emplace(sorted_edge(a, b), d[std::size_t(a)] >= 0.0 ? 'A' : 'B');
        }
    std::unordered_map<std::uint32_t, std::array<std::size_t, 2>> seeds;  // region root -> A, B seeds
    for (vtkIdType t : intact_ids) {
        const auto s = 3 * std::size_t(t);
        for (int k = 0; k < 3; ++k) {
            const vtkIdType a = tris[s + std::size_t(k)], b = tris[s + std::size_t((k + 1) % 3)];
            // A cheap test that spares most intact triangles the hash lookup. Both ends may lie on
            // the barrier without the edge being one of its edges, so the lookup still decides.
            if (!on_barrier[std::size_t(a)] || !on_barrier[std::size_t(b)]) continue;
            auto it = barrier_edges.find(sorted_edge(a, b));
            if (it == barrier_edges.end()) continue;
            ++seeds[region_of[std::size_t(tris[s])]][it->second == 'A' ? 0 : 1];
        }
    }
    if (cancel && cancel()) throw Cancelled();
    std::size_t both = 0;
    // A region seeded from both sides means the surface goes round the cut, for instance across
    // the plane outside the zone, so there are no two pieces to give.
    for (const auto& [root, count] : seeds) both += count[0] > 0 && count[1] > 0;
    if (both > 0) {
        logger().info("Plane cut: ", both, " region(s) reach both sides of the cut: joined");
        return std::nullopt;
    }
    // Side of each region: by its seeds, else by its mean centroid distance.
    std::vector<signed char> side(static_cast<std::size_t>(np), -1);  // per root: 1 for A, 0 for B
    for (const auto& [root, count] : seeds) side[root] = count[0] > 0 ? 1 : 0;
    std::unordered_map<std::uint32_t, std::pair<double, std::size_t>> mean;
    // Regions that share no edge with the barrier, such as separate shells. Each triangle counts
    // the same whatever its area: centroids at -1 and 3 average 1, which puts the region in A.
    for (vtkIdType t : intact_ids) {
        const std::uint32_t root = region_of[std::size_t(tris[3 * std::size_t(t)])];
        if (side[root] >= 0) continue;
        auto& m = mean[root];
        m.first += (d[std::size_t(tris[3 * std::size_t(t)])] + d[std::size_t(tris[3 * std::size_t(t) + 1])] + d[std::size_t(tris[3 * std::size_t(t) + 2])]) / 3.0;
        ++m.second;
    }
    for (const auto& [root, m] : mean) side[root] = m.first / double(m.second) >= 0.0 ? 1 : 0;
    std::vector<vtkIdType> side_a, side_b;
    // Each root met here was given 0 or 1 by the seeds or by the mean, so the initial -1, which
    // would read as A, does not come up.
    for (vtkIdType t : intact_ids) (side[region_of[std::size_t(tris[3 * std::size_t(t)])]] ? side_a : side_b).push_back(t);
    return std::pair{std::move(side_a), std::move(side_b)};
}

}  // namespace

// Expects the plane at z = 0, so that a point's z is its signed distance. Empty input gives an
// empty result, and a cancel request throws Cancelled between steps. The outcome is A and B, or
// one piece ab when there is a slit, or joined without pieces when the cut does not part the mesh.
PlaneCutResult plane_cut_in_frame(vtkPolyData* mesh, const GEOSGeometry* zone, bool local, double half_gap,
                                  const std::function<bool()>& cancel) {
    PlaneCutResult result;
    if (!mesh || !mesh->GetPoints() || mesh->GetNumberOfPolys() == 0) return result;
    const auto t0 = Clock::now();
    // A negative gap means no slit. NaN also ends up as 0 here, because std::max keeps its first
    // argument when the comparison is false.
    const double h = std::max(0.0, half_gap);
    const std::vector<vtkIdType> tris = triangle_ids(mesh);
    const std::size_t nt = tris.size() / 3;
    const vtkIdType np = mesh->GetNumberOfPoints();
    // Checked once here because the ids index plain vectors without bounds checks from this point
    // on.
    for (vtkIdType id : tris)
        if (id < 0 || id >= np) throw InternalError("plane cut: a triangle refers to a missing point");
    std::vector<double> d(static_cast<std::size_t>(np));
    {
        const geom::PointReader reader(mesh->GetPoints());
        core::parallel_ranges(d.size(), std::size_t(1) << 16, [&](std::size_t b, std::size_t e, unsigned) {
            double x[3];
            for (std::size_t i = b; i < e; ++i) reader.get(static_cast<vtkIdType>(i), x), d[i] = x[2];
        });
    }

    const std::vector<char> touched = touched_triangles(tris, d, h);
    std::vector<vtkIdType> touched_ids;
    for (std::size_t t = 0; t < nt; ++t)
        if (touched[t]) touched_ids.push_back(static_cast<vtkIdType>(t));

    // The barrier: touched triangles inside the zone, grown to their whole ring of touched
    // triangles (edge neighbours), so that no cut edge is shared with a triangle left whole.
    std::vector<char> barrier(nt, 0);
    std::size_t n_barrier = 0;
    if (!local) {
        for (vtkIdType t : touched_ids) barrier[std::size_t(t)] = 1;
        // A local cut without a zone, or with an empty one, leaves the barrier empty, so no
        // triangle is clipped through it.
        n_barrier = touched_ids.size();
    } else if (zone && !geom::is_empty(zone) && !touched_ids.empty()) {
        n_barrier = zone_barrier(mesh, tris, d, h, zone, touched_ids, barrier);
    }
    logger().info("Plane cut: ", nt, " triangles, ", touched_ids.size(), " touched, ", n_barrier, " cut (",
                  local ? "zone" : "whole plane", ", slit ", 2 * h, " mm)");
    if (cancel && cancel()) throw Cancelled();

    double bounds[6];
    mesh->GetPoints()->GetBounds(bounds);
    // Reaches one unit past the mesh and past the slit, so that the outer faces cut nothing and a
    // box exists even if the mesh lies on one side. With z from -5 to 12 and h = 0.25, the boxes
    // span 0.25 to 13 and -6 to -0.25.
    const double top = std::max(bounds[5], h) + 1.0, bottom = std::min(bounds[4], -h) - 1.0;
    const std::optional<HalfSpace> above = half_space(bounds, h, top), below = half_space(bounds, bottom, -h);
    // Reports the level as the clip computes it, so that the border can be looked for at the z
    // where the clip puts it. The plain level is used just when there is no box.
    result.a_plane = above ? above->lo : h;
    result.b_plane = below ? below->hi : -h;

    // Every touched triangle cut and no slit: the whole mesh goes through the box clip, each
    // side apart; no region can reach both sides.
    if (h == 0.0 && n_barrier == touched_ids.size()) {
        // Each side's clip looks only at the triangles that may reach it.
        const auto reaching = triangles_reaching(tris, d, above, below);
        result.a = clip_half(mesh, above, &reaching[0]);
        if (cancel && cancel()) throw Cancelled();
        result.b = clip_half(mesh, below, &reaching[1]);
        logger().info("Plane cut done in ", seconds_since(t0), " s: A ", result.a ? result.a->GetNumberOfPolys() : 0,
                      ", B ", result.b ? result.b->GetNumberOfPolys() : 0, " triangles");
        return result;
    }

    std::vector<vtkIdType> barrier_ids, intact_ids;
    for (std::size_t t = 0; t < nt; ++t) (barrier[t] ? barrier_ids : intact_ids).push_back(static_cast<vtkIdType>(t));
    vtkSmartPointer<vtkPolyData> clip_a, clip_b;
    // Maps the exact coordinates of the barrier's corners to mesh ids. The clipped parts are cut
    // from those triangles alone, so these are the mesh points they can hand back, and matching
    // them sews the parts to their intact neighbours.
    std::unordered_map<geom::PointKey, vtkIdType, geom::PointKeyHash> near;
    if (!barrier_ids.empty()) {
        auto sub = subset(mesh, tris, barrier_ids);
        clip_a = clip_half(sub, above);
        clip_b = clip_half(sub, below);
        const geom::PointReader reader(mesh->GetPoints());
        for (vtkIdType t : barrier_ids)
            for (int k = 0; k < 3; ++k) {
                const vtkIdType id = tris[3 * std::size_t(t) + std::size_t(k)];
                double x[3];
                reader.get(id, x);
                near.try_emplace(geom::point_key(x), id);
            }
    }
    if (cancel && cancel()) throw Cancelled();

    // With a slit both clipped parts go into one piece with the intact triangles, and no sides are
    // worked out: whether the slit separates the mesh is not examined.
    if (h > 0.0) {
        result.ab = assemble(mesh, tris, intact_ids, {clip_a, clip_b}, near);
        logger().info("Slit cut done in ", seconds_since(t0), " s: ", result.ab ? result.ab->GetNumberOfPolys() : 0,
                      " triangles");
        return result;
    }

    const auto sides = intact_sides(tris, d, np, intact_ids, barrier_ids, cancel);
    if (!sides) {
        // No pieces are given, but a_plane and b_plane are already filled in.
        result.joined = true;
        return result;
    }
    const auto& [side_a, side_b] = *sides;
    result.a = assemble(mesh, tris, side_a, {clip_a}, near);
    result.b = assemble(mesh, tris, side_b, {clip_b}, near);
    logger().info("Plane cut done in ", seconds_since(t0), " s: A ", result.a ? result.a->GetNumberOfPolys() : 0,
                  ", B ", result.b ? result.b->GetNumberOfPolys() : 0, " triangles");
    return result;
}

// Moves the mesh into the plane's frame, cuts it there and moves the pieces back. The zone is
// passed on as it is, so the caller must give it in the frame's x and y. The plane values in the
// result are not moved back either: they remain z levels of the frame.
PlaneCutResult plane_cut(vtkPolyData* prepared, const PlaneFrame& plane, const GEOSGeometry* zone, bool local,
                         double half_gap, const std::function<bool()>& cancel) {
    PlaneFrame unit = plane;
    const Eigen::Vector3d n(plane.normal[0], plane.normal[1], plane.normal[2]);
    // A zero normal cannot be brought to length one and is passed on unchanged.
    if (n.norm() > 0.0) {
        const Eigen::Vector3d nn = n.normalized();
        unit.normal = {nn[0], nn[1], nn[2]};
    }
    const Eigen::Isometry3d to_frame = plane_to_z_transform(unit);
    auto frame_mesh = transform_polydata(prepared, to_frame);
    PlaneCutResult r = plane_cut_in_frame(frame_mesh, zone, local, half_gap, cancel);
    const Eigen::Isometry3d back = to_frame.inverse();
    // Pieces that the cut did not produce stay null.
    for (auto* piece : {&r.a, &r.b, &r.ab})
        if (*piece) *piece = transform_polydata(*piece, back);
    return r;
}

// Reads the border of a piece at z = plane_value, with the piece still in the cut's frame.
// Whatever goes wrong on the way, from no triangles near the plane to an empty polygon, gives no
// cap, so the caller can fall back on something else.
std::optional<ExactCap> exact_cap_in_frame(vtkPolyData* piece, surfacic::BoxFace face, double plane_value,
                                           double plane_tol, const std::string& label) {
    if (!piece || piece->GetNumberOfPolys() == 0) return std::nullopt;
    const std::string tag = label.empty() ? "piece" : label;
    // Keeps the work to triangles near the plane; the 2 is the z axis. The band is given twice the
    // tolerance used for the contour, so that it does not cut off triangles the contour still
    // needs.
    auto band = surfacic::prepare_piece_with_normals(piece, {surfacic::PlaneBand{2, plane_value, 2.0 * plane_tol}});
    if (!band) {
        logger().warning("Exact cap [", tag, "]: no triangle near the plane");
        return std::nullopt;
    }
    std::optional<surfacic::ContourSet> cs;
    // A failed extraction is logged and treated like a missing border, so one bad cap does not
    // stop the cut.
    try {
        cs = surfacic::extract_exact_contour(band, face, plane_value, std::nullopt, std::nullopt, plane_tol);
    } catch (const std::exception& e) {
        logger().warning("Exact cap [", tag, "]: ", e.what());
        return std::nullopt;
    }
    if (!cs || cs->broken || cs->loops.empty()) {
        logger().warning("Exact cap [", tag, "]: ", !cs ? "no border on the plane" : "broken border");
        return std::nullopt;
    }
    ExactCap cap{*cs, surfacic::contourset_to_polygon(*cs)};
    if (!cap.polygon || geom::is_empty(cap.polygon.get())) return std::nullopt;
    logger().info("Exact cap [", tag, "]: ", cap.contour.loops.size(), " loop(s), area ", geom::area_of(cap.polygon.get()));
    return cap;
}

// Uses the exact contour when there is one. Otherwise the fallback outline supplies a polygon but
// no contour, so a reader of contours must expect the face to be absent there. Without either, the
// result is empty.
surfacic::CapResult frame_caps(vtkPolyData* piece, surfacic::BoxFace face, double plane_value,
                               const GEOSGeometry* fallback, const std::string& label) {
    surfacic::CapResult caps;
    if (auto exact = exact_cap_in_frame(piece, face, plane_value, CAP_PLANE_TOL_MM, label)) {
        caps.polygons[face] = std::move(exact->polygon);
        caps.contours[face] = std::move(exact->contour);
    } else if (fallback && !geom::is_empty(fallback)) {
        logger().warning("Cap [", label, "]: the zone outline stands in for the exact contour");
        // Cloned because the result owns its polygons, while the fallback still belongs to the
        // caller.
        caps.polygons[face] = geom::GeosGeom(GEOSGeom_clone_r(geom::geos_context(), fallback));
    }
    return caps;
}

// Welds the added meshes into a piece while sending only the nearby triangles through the weld,
// then joins the result to the rest. When nothing is added the same piece comes back. Otherwise
// triangle order may change, since the far triangles are put first.
vtkSmartPointer<vtkPolyData> weld_near(vtkPolyData* piece, const std::vector<vtkSmartPointer<vtkPolyData>>& added,
                                       const std::optional<geom::Rgb>& color) {
    if (!piece || piece->GetNumberOfPolys() == 0) return piece;
    // Starts as an inside-out box, so that the first mesh sets the limits; any records whether one
    // did.
    double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
    bool any = false;
    for (const auto& mesh : added) {
        if (!mesh || mesh->GetNumberOfPoints() == 0) continue;
        double b[6];
        mesh->GetPoints()->GetBounds(b);
        for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], b[2 * k]), hi[k] = std::max(hi[k], b[2 * k + 1]);
        any = true;
    }
    if (!any) return piece;
    const double diag = std::sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                                  (hi[2] - lo[2]) * (hi[2] - lo[2]));
    // A fixed part for tiny meshes plus a share of the size: a diagonal of 50 gives 0.001 + 0.005
    // = 0.006.
    const double margin = 1e-3 + 1e-4 * diag;
    const std::vector<vtkIdType> tris = triangle_ids(piece);
    const std::size_t nt = tris.size() / 3;
    const vtkIdType np = piece->GetNumberOfPoints();
    std::vector<char> near_point(static_cast<std::size_t>(np), 0);
    {
        const geom::PointReader reader(piece->GetPoints());
        core::parallel_ranges(near_point.size(), std::size_t(1) << 16, [&](std::size_t b, std::size_t e, unsigned) {
            double x[3];
            for (std::size_t i = b; i < e; ++i) {
                reader.get(static_cast<vtkIdType>(i), x);
                bool in = true;
                for (int k = 0; k < 3; ++k) in = in && x[k] >= lo[k] - margin && x[k] <= hi[k] + margin;
                near_point[i] = in;
            }
        });
    }
    std::vector<vtkIdType> band, far;
    for (std::size_t t = 0; t < nt; ++t)
        (near_point[std::size_t(tris[3 * t])] || near_point[std::size_t(tris[3 * t + 1])] ||
                 near_point[std::size_t(tris[3 * t + 2])]
             ? band
             : far)
            .push_back(static_cast<vtkIdType>(t));
    // A small piece goes through the weld whole.
    if (far.empty() || band.size() * 4 > nt) return surfacic::weld_to_piece(piece, added, color);
    // With no parts and no points to look up, assemble simply extracts the band with its points
    // renumbered.
    auto band_pd = assemble(piece, tris, band, {}, {});
    auto welded = surfacic::weld_to_piece(band_pd, added, color);
    // Getting the same object back is taken to mean that nothing was welded, so the original piece
    // is returned and the reassembly is skipped.
    if (welded.Get() == band_pd.Get()) return piece;
    // The band's points keep their coordinates through the weld: found again by them.
    std::unordered_map<geom::PointKey, vtkIdType, geom::PointKeyHash> at;
    const geom::PointReader reader(piece->GetPoints());
    for (vtkIdType t : band)
        for (int k = 0; k < 3; ++k) {
            const vtkIdType id = tris[3 * std::size_t(t) + std::size_t(k)];
            double x[3];
            reader.get(id, x);
            // Leads from coordinates back to the piece's own ids, so the border between band and
            // far triangles is shared again and not doubled.
            at.try_emplace(geom::point_key(x), id);
        }
    // Added meshes carry the cut's own cell arrays only.
    for (const char* name : {"Normals"}) welded->GetCellData()->RemoveArray(name);
    return assemble(piece, tris, far, {welded}, at);
}

}  // namespace morcela::cut_by_plane
