/*
 * Merges points of triangle meshes and rebuilds the faces on the points kept. For polydata,
 * merge_close_points chooses between two routes: with a region and triangles only,
 * used_by_triangles, merge_in_region and merged_triangles work in parallel; otherwise
 * read_poly_triangles, merge_points and merged_polydata do the work. Both routes hand over the
 * same table, rep, giving each used point its kept point and each unused one -1. The IndexedMesh
 * functions at the end use no tolerance: one welds equal points, the other removes faces that
 * repeat an index.
 */
#include "geom/point_merge.hpp"

#include "core/parallel.hpp"
#include "geom/exact_weld.hpp"
#include "geom/polydata.hpp"

#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkDoubleArray.h>
#include <vtkFloatArray.h>
#include <vtkIdList.h>
#include <vtkIdTypeArray.h>
#include <vtkPointData.h>
#include <vtkPoints.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

namespace morcela::geom {

namespace {

// Items a thread takes at least in the parallel loops over a mesh's points or faces.
constexpr std::size_t kGrain = 1 << 16;

// Point merging within a tolerance: each point joins the nearest earlier kept point within
// tol, else is kept. Deterministic; a hash grid of cells of 16 tol, so a point looks into
// its own cell and only the neighbours it lies within tol of.

struct CellKey {
    // Cell numbers along the axes, or the raw bits of the three coordinates when only equal points
    // merge.
    std::int64_t x, y, z;
    bool operator==(const CellKey&) const = default;
};
struct CellKeyHash {
    std::size_t operator()(const CellKey& k) const noexcept {
        std::uint64_t h = static_cast<std::uint64_t>(k.x) * 0x9E3779B97F4A7C15ull;
        h ^= static_cast<std::uint64_t>(k.y) + 0x7F4A7C159E3779B9ull + (h << 6) + (h >> 2);
        h ^= static_cast<std::uint64_t>(k.z) + 0x94D049BB133111EBull + (h << 6) + (h >> 2);
        // The table masks off the low bits, so the high ones are folded into them. A collision
        // costs time but not correctness, because slot_of compares whole keys.
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

// Cell -> last kept point in it, with open addressing; next_in_cell chains the others.
// Points are numbered 0..points-1 here (the caller's order of candidates).
class CellTable {
public:
    // The slot count, mask_ + 1, stays a power of two so that & mask_ can replace a modulo. It
    // starts at 1024 and doubles until it reaches half of expected: 10000 points give 8192 slots.
    CellTable(std::size_t points, std::size_t expected) : next_in_cell_(points, -1) {
        while (mask_ + 1 < expected / 2) mask_ = 2 * mask_ + 1;
        slot_key_.resize(mask_ + 1);
        // A head of -1 marks a free slot; the key stored in such a slot means nothing.
        slot_head_.assign(mask_ + 1, -1);
    }

    // The points kept in a cell, latest first: head, then next(head), ... until -1.
    std::int64_t head(const CellKey& key) const { return slot_head_[slot_of(key)]; }
    std::int64_t next(std::int64_t point) const { return next_in_cell_[static_cast<std::size_t>(point)]; }

    // Each point may be inserted once, as it has a single link in next_in_cell_.
    void insert(const CellKey& key, std::size_t point) {
        // Grows before more than half of the slots are taken, which keeps probes short and leaves
        // the free slot that slot_of needs in order to stop.
        if (2 * (occupied_ + 1) > mask_ + 1) grow();
        // Looked up after a possible grow, because a slot number depends on the mask.
        const std::size_t slot = slot_of(key);
        if (slot_head_[slot] < 0) ++occupied_;
        // The old head must be linked before it is overwritten. Inserting 4 and then 9 into one
        // cell leaves head 9, next 4, then -1.
        next_in_cell_[point] = slot_head_[slot];
        slot_key_[slot] = key;
        slot_head_[slot] = static_cast<std::int64_t>(point);
    }

private:
    // Linear probing: gives the slot holding the key, or the free slot where it would go. Cells
    // are not removed, so a free slot proves that the key is absent.
    std::size_t slot_of(const CellKey& key) const {
        std::size_t s = CellKeyHash{}(key) & mask_;
        while (slot_head_[s] >= 0 && !(slot_key_[s] == key)) s = (s + 1) & mask_;
        return s;
    }

    // Re-files just the head of each cell. The chains are indexed by point, not by slot, so they
    // carry over untouched.
    void grow() {
        std::vector<CellKey> old_key = std::move(slot_key_);
        std::vector<std::int64_t> old_head = std::move(slot_head_);
        mask_ = 2 * mask_ + 1;
        slot_key_.assign(mask_ + 1, CellKey{});
        slot_head_.assign(mask_ + 1, -1);
        for (std::size_t s = 0; s < old_head.size(); ++s) {
            if (old_head[s] < 0) continue;
            const std::size_t t = slot_of(old_key[s]);
            slot_key_[t] = old_key[s];
            slot_head_[t] = old_head[s];
        }
    }

    std::size_t mask_ = 1023;
    std::vector<CellKey> slot_key_;
    std::vector<std::int64_t> slot_head_;
    std::size_t occupied_ = 0;
    std::vector<std::int64_t> next_in_cell_;
};

// Bounds of the points flagged used; lo > hi when there is none.
struct UsedBounds {
    double lo[3] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                    std::numeric_limits<double>::infinity()};
    double hi[3] = {-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                    -std::numeric_limits<double>::infinity()};
    // Lets the caller tell that nothing is used without inspecting the infinite bounds.
    std::size_t count = 0;

    UsedBounds(const std::vector<double>& xyz, const std::vector<char>& used) {
        for (std::size_t i = 0; i < xyz.size() / 3; ++i) {
            if (!used[i]) continue;
            ++count;
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], xyz[3 * i + k]);
                hi[k] = std::max(hi[k], xyz[3 * i + k]);
            }
        }
    }
};

}  // namespace

// rep[i] = kept point of point i (only points flagged used are looked at, others stay -1).
std::vector<std::int64_t> merge_points(const std::vector<double>& xyz, const std::vector<char>& used, double tol,
                                       const MergeRules& rules) {
    const std::size_t n = xyz.size() / 3;
    const std::size_t fixed_prefix = rules.fixed_prefix;
    const std::vector<char>* joins_leading = rules.joins_leading;
    // A flag list too short to cover the points is ignored as a whole rather than read past its
    // end.
    if (joins_leading && joins_leading->size() < n) joins_leading = nullptr;
    std::vector<std::int64_t> rep(n, -1);
    const UsedBounds bounds(xyz, used);
    if (bounds.count == 0) return rep;
    const double* lo = bounds.lo;
    const double* hi = bounds.hi;
    const double extent = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
    // Without a usable tolerance only equal points merge (cells of the exact coordinates).
    const bool exact_only = !(tol > 0.0) || !std::isfinite(extent) || extent / (16.0 * tol) > 1e15;
    // The 1e15 limit above keeps cell numbers within std::int64_t and exactly representable as
    // doubles.
    const double cell = exact_only ? 1.0 : 16.0 * tol;
    const double tol2 = tol * tol;

    // The points taking part, in order; the others keep themselves.
    std::vector<std::size_t> candidates;
    candidates.reserve(rules.region ? 0 : bounds.count);
    for (std::size_t i = 0; i < n; ++i) {
        if (!used[i]) continue;
        // A point outside the region is not put in the table either, so no other point can join
        // it.
        if (rules.region && !rules.region(&xyz[3 * i], tol)) rep[i] = static_cast<std::int64_t>(i);
        else candidates.push_back(i);
    }

    auto key_at = [&](const double* p, int dx, int dy, int dz) {
        if (exact_only) {
            std::int64_t b[3];
            for (int a = 0; a < 3; ++a) {
                // Adding 0.0 turns -0 into +0, so that coordinates comparing equal also have equal
                // bits.
                const double v = p[a] + 0.0;
                std::memcpy(&b[a], &v, sizeof v);
            }
            return CellKey{b[0], b[1], b[2]};
        }
        // Measured from the low corner of the used points, so their own cells are numbered from 0
        // upward.
        return CellKey{static_cast<std::int64_t>(std::floor((p[0] - lo[0]) / cell)) + dx,
                       static_cast<std::int64_t>(std::floor((p[1] - lo[1]) / cell)) + dy,
                       static_cast<std::int64_t>(std::floor((p[2] - lo[2]) / cell)) + dz};
    };
    // The table numbers points by their place in candidates; scan translates back to mesh indices.
    CellTable table(candidates.size(), candidates.size());
    // Input order decides the result, since a point sees just the kept points before it. With tol
    // 1 and points at 0, 0.8 and 1.6 on a line, the second joins the first, and the third is kept
    // because it lies 1.6 from the first and the second is not in the table. A kept point
    // therefore has itself as rep, and rep needs no second lookup.
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        const std::size_t i = candidates[c];
        const double* p = &xyz[3 * i];
        std::int64_t best = -1;
        double best_d2 = std::numeric_limits<double>::infinity();
        const bool fixed = i < fixed_prefix;
        // Such a point may join one of the leading fixed points only if their distance is zero.
        const bool exact_to_leading = fixed || (joins_leading && !(*joins_leading)[i]);
        // Two later points merge within the tolerance only when both may join.
        const auto loose = [&](std::size_t j) { return !joins_leading || ((*joins_leading)[i] && (*joins_leading)[j]); };
        auto scan = [&](const CellKey& key) {
            for (std::int64_t k = table.head(key); k >= 0; k = table.next(k)) {
                const std::size_t j = candidates[static_cast<std::size_t>(k)];
                const double* q = &xyz[3 * j];
                const double d2 = (p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) + (p[2] - q[2]) * (p[2] - q[2]);
                // j comes before i, so when j is past the fixed prefix i is too, and loose
                // decides. Points at distance zero merge whatever the flags say.
                const bool allowed = d2 == 0.0 || (j < fixed_prefix ? !exact_to_leading : loose(j));
                const auto jj = static_cast<std::int64_t>(j);
                // Ties go to the lower index. Without this the answer would depend on the order in
                // which cells and chains are visited, and chains run latest first.
                if (allowed && d2 <= tol2 && (d2 < best_d2 || (d2 == best_d2 && jj < best))) {
                    best_d2 = d2;
                    best = jj;
                }
            }
        };
        const CellKey own = key_at(p, 0, 0, 0);
        // In exact mode the key is the coordinates' bits, so a cell has no neighbours to look
        // into.
        if (exact_only) {
            scan(own);
        } else {
            int range[3][2];
            for (int a = 0; a < 3; ++a) {
                const double t = (p[a] - lo[a]) / cell;
                const double f = (t - std::floor(t)) * cell;  // distance into the cell
                // With tol 0.01 a cell is 0.16 wide. An offset of 0.5 from lo lies 0.02 into cell
                // 3, so that cell is enough; 0.485 lies 0.005 into it, so cell 2 is searched as
                // well.
                range[a][0] = f <= tol ? -1 : 0;
                range[a][1] = cell - f <= tol ? 1 : 0;
            }
            // A cell is 16 tol wide, so a point cannot be near both of its sides: at most two
            // cells per axis, eight in all.
            for (int dx = range[0][0]; dx <= range[0][1]; ++dx)
                for (int dy = range[1][0]; dy <= range[1][1]; ++dy)
                    for (int dz = range[2][0]; dz <= range[2][1]; ++dz) scan(key_at(p, dx, dy, dz));
        }
        if (best >= 0) {
            rep[i] = best;
            continue;
        }
        rep[i] = static_cast<std::int64_t>(i);
        // Merged points stay out of the table, which is what keeps them from being joined by later
        // points.
        table.insert(own, c);
    }
    return rep;
}

namespace {

// The triangles of the polygon cells, with the cell each came from (cell indices count vertex
// and line cells first) and the points they use.
struct PolyTriangles {
    std::vector<std::int64_t> ids;
    std::vector<vtkIdType> cells;
    std::vector<char> used;
};

std::optional<PolyTriangles> read_poly_triangles(vtkPolyData* polydata) {
    const vtkIdType np = polydata->GetNumberOfPoints();
    PolyTriangles out;
    out.used.assign(static_cast<std::size_t>(np), 0);
    vtkIdType cell = polydata->GetNumberOfVerts() + polydata->GetNumberOfLines();
    // Generic over the index type, because VTK stores offsets and connectivity in either 32 or 64
    // bits.
    const auto read = [&](const auto* off, const auto* conn, vtkIdType n) {
        out.ids.reserve(static_cast<std::size_t>(3 * n));
        for (vtkIdType c = 0; c < n; ++c, ++cell) {
            // Cells that are not triangles are left out, but the loop header still advances cell,
            // so later triangles keep their right cell index.
            if (off[c + 1] - off[c] != 3) continue;
            for (int k = 0; k < 3; ++k) {
                const auto id = static_cast<std::int64_t>(conn[off[c] + k]);
                // One index out of range abandons the whole read, and merge_close_points then
                // returns null.
                if (id < 0 || id >= np) return false;
                out.ids.push_back(id);
                out.used[static_cast<std::size_t>(id)] = 1;
            }
            out.cells.push_back(cell);
        }
        return true;
    };
    vtkCellArray* polys = polydata->GetPolys();
    const bool ok = polys->IsStorage64Bit()
                        ? read(polys->GetOffsetsArray64()->GetPointer(0), polys->GetConnectivityArray64()->GetPointer(0),
                               polys->GetNumberOfCells())
                        : read(polys->GetOffsetsArray32()->GetPointer(0), polys->GetConnectivityArray32()->GetPointer(0),
                               polys->GetNumberOfCells());
    if (!ok || out.ids.empty()) return std::nullopt;
    return out;
}

// tol times the diagonal of the used points' bounds; 0 when that is not finite.
double relative_tolerance(const std::vector<double>& xyz, const std::vector<char>& used, double tol) {
    // With no point used the bounds are infinite, so the diagonal is too and the result is 0,
    // which makes merge_points merge equal points only.
    const UsedBounds b(xyz, used);
    const double diag = std::sqrt((b.hi[0] - b.lo[0]) * (b.hi[0] - b.lo[0]) + (b.hi[1] - b.lo[1]) * (b.hi[1] - b.lo[1]) +
                                  (b.hi[2] - b.lo[2]) * (b.hi[2] - b.lo[2]));
    return std::isfinite(diag) ? tol * diag : 0.0;
}

// The kept points (in their original order, with their point data) and the triangles that
// do not collapse (with their cell data); null when no triangle is left.
vtkSmartPointer<vtkPolyData> merged_polydata(vtkPolyData* polydata, const std::vector<double>& xyz,
                                             const PolyTriangles& triangles, const std::vector<std::int64_t>& rep) {
    const vtkIdType np = polydata->GetNumberOfPoints();
    // Old point index to new one, filled for kept points only. A corner must pass through rep
    // first, otherwise a merged point would yield -1.
    std::vector<vtkIdType> new_id(static_cast<std::size_t>(np), -1);
    std::vector<vtkIdType> kept_points;
    for (vtkIdType i = 0; i < np; ++i)
        if (triangles.used[static_cast<std::size_t>(i)] && rep[static_cast<std::size_t>(i)] == i) {
            new_id[static_cast<std::size_t>(i)] = static_cast<vtkIdType>(kept_points.size());
            // Points are chosen before the triangles are filtered, so a kept point stays even if
            // all its triangles collapse.
            kept_points.push_back(i);
        }

    const std::size_t nt = triangles.cells.size();
    std::vector<vtkIdType> connectivity;
    std::vector<vtkIdType> kept_cells;
    connectivity.reserve(3 * nt);
    kept_cells.reserve(nt);
    for (std::size_t t = 0; t < nt; ++t) {
        vtkIdType c[3];
        for (int k = 0; k < 3; ++k)
            c[k] = new_id[static_cast<std::size_t>(
                rep[static_cast<std::size_t>(triangles.ids[3 * t + static_cast<std::size_t>(k)])])];
        // Two corners merged into one leave a triangle without area. If points 4 and 7 share a
        // kept point, triangle (4, 7, 9) goes.
        if (c[0] == c[1] || c[1] == c[2] || c[0] == c[2]) continue;
        connectivity.insert(connectivity.end(), c, c + 3);
        kept_cells.push_back(triangles.cells[t]);
    }
    if (kept_cells.empty()) return nullptr;

    auto out = vtkSmartPointer<vtkPolyData>::New();
    auto points = vtkSmartPointer<vtkPoints>::New();
    // Set before the points are allocated, so that the output has the input's coordinate type.
    points->SetDataType(polydata->GetPoints()->GetDataType());
    points->SetNumberOfPoints(static_cast<vtkIdType>(kept_points.size()));
    vtkDataArray* coords = points->GetData();
    if (auto* f = vtkFloatArray::FastDownCast(coords)) {
        float* dst = f->GetPointer(0);  // xyz holds the float values exactly
        for (std::size_t k = 0; k < kept_points.size(); ++k)
            for (std::size_t a = 0; a < 3; ++a)
                dst[3 * k + a] = static_cast<float>(xyz[3 * static_cast<std::size_t>(kept_points[k]) + a]);
    } else if (auto* d = vtkDoubleArray::FastDownCast(coords)) {
        double* dst = d->GetPointer(0);
        for (std::size_t k = 0; k < kept_points.size(); ++k)
            std::copy_n(&xyz[3 * static_cast<std::size_t>(kept_points[k])], 3, dst + 3 * k);
    } else {
        // Other coordinate types go through SetPoint, which converts from double.
        for (std::size_t k = 0; k < kept_points.size(); ++k)
            points->SetPoint(static_cast<vtkIdType>(k), &xyz[3 * static_cast<std::size_t>(kept_points[k])]);
    }
    out->SetPoints(points);
    gather_attributes(polydata->GetPointData(), out->GetPointData(), kept_points);

    std::vector<vtkIdType> offsets(kept_cells.size() + 1);
    // One entry more than there are cells: two triangles give 0, 3, 6.
    for (std::size_t c = 0; c < offsets.size(); ++c) offsets[c] = static_cast<vtkIdType>(3 * c);
    out->SetPolys(make_cell_array(offsets, connectivity));
    // kept_cells holds indices into the whole polydata, matching the rows of its cell data.
    gather_attributes(polydata->GetCellData(), out->GetCellData(), kept_cells);
    return out;
}

// The points used by a polydata of triangles only; nullopt when it holds other cells or a
// triangle refers to a missing point.
std::optional<std::vector<char>> used_by_triangles(vtkPolyData* polydata) {
    if (polydata->GetNumberOfVerts() + polydata->GetNumberOfLines() + polydata->GetNumberOfStrips() > 0)
        return std::nullopt;
    const vtkIdType np = polydata->GetNumberOfPoints();
    std::vector<char> used(static_cast<std::size_t>(np), 0);
    // Atomic because several ranges may clear it at once.
    std::atomic<bool> ok{true};
    visit_cells(polydata->GetPolys(), [&](const auto* off, const auto* conn, vtkIdType n) {
        core::parallel_ranges(std::size_t(n), kGrain, [&](std::size_t begin, std::size_t end, unsigned) {
            for (auto c = static_cast<vtkIdType>(begin); c < static_cast<vtkIdType>(end); ++c) {
                if (off[c + 1] - off[c] != 3) {
                    ok = false;
                    // Leaves this range only; the other ranges run on, and the flag is read after
                    // the loop.
                    return;
                }
                for (auto j = off[c]; j < off[c + 1]; ++j) {
                    const auto id = static_cast<vtkIdType>(conn[j]);
                    if (id < 0 || id >= np) {
                        ok = false;
                        return;
                    }
                    // Triangles in different ranges can share a point, so two threads may write
                    // the same flag. The atomic store makes that well defined, and relaxed order
                    // is enough because all of them store 1.
                    std::atomic_ref<char>(used[static_cast<std::size_t>(id)]).store(1, std::memory_order_relaxed);
                }
            }
        });
    });
    if (!ok) return std::nullopt;
    return used;
}

// merge_points over the points the rules' region accepts only, read in place: the others
// keep themselves.
std::vector<std::int64_t> merge_in_region(vtkPolyData* polydata, const std::vector<char>& used, double tol,
                                          bool relative, const MergeRules& rules) {
    const PointReader points(polydata->GetPoints());
    const std::size_t np = used.size();
    // Must use the same count and grain as the parallel_ranges calls below, whose range number w
    // indexes arrays of this size.
    const unsigned ranges = core::parallel_range_count(np, kGrain);
    // The diagonal is taken over all used points, not just the region's, so the tolerance matches
    // the one relative_tolerance gives. It has to be settled before the region test, which
    // receives it.
    if (relative) {
        constexpr double inf = std::numeric_limits<double>::infinity();
        // Starting from inverted infinite bounds, a range without used points leaves the joined
        // result unchanged.
        std::vector<std::array<double, 6>> range_bounds(ranges, {inf, inf, inf, -inf, -inf, -inf});
        core::parallel_ranges(np, kGrain, [&](std::size_t begin, std::size_t end, unsigned w) {
            std::array<double, 6> b = range_bounds[w];  // local: the ranges' bounds share cache lines
            double x[3];
            for (std::size_t i = begin; i < end; ++i) {
                if (!used[i]) continue;
                points.get(static_cast<vtkIdType>(i), x);
                for (int k = 0; k < 3; ++k) b[k] = std::min(b[k], x[k]), b[3 + k] = std::max(b[3 + k], x[k]);
            }
            range_bounds[w] = b;
        });
        double lo[3] = {inf, inf, inf};
        double hi[3] = {-inf, -inf, -inf};
        for (const auto& b : range_bounds)
            for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], b[k]), hi[k] = std::max(hi[k], b[3 + k]);
        const double diag = std::sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                                      (hi[2] - lo[2]) * (hi[2] - lo[2]));
        tol = std::isfinite(diag) ? tol * diag : 0.0;
    }
    std::vector<std::int64_t> rep(np);
    // The points taking part, in order: found per range, then joined.
    std::vector<std::vector<std::size_t>> range_ids(ranges);
    core::parallel_ranges(np, kGrain, [&](std::size_t begin, std::size_t end, unsigned w) {
        double x[3];
        std::vector<std::size_t> here;
        for (std::size_t i = begin; i < end; ++i) {
            rep[i] = used[i] ? static_cast<std::int64_t>(i) : -1;
            if (!used[i]) continue;
            points.get(static_cast<vtkIdType>(i), x);
            if (rules.region(x, tol)) here.push_back(i);
        }
        range_ids[w] = std::move(here);
    });
    std::vector<std::size_t> ids;
    for (const auto& r : range_ids) ids.insert(ids.end(), r.begin(), r.end());
    std::vector<double> xyz(3 * ids.size());
    std::size_t fixed = 0;
    for (std::size_t c = 0; c < ids.size(); ++c) {
        points.get(static_cast<vtkIdType>(ids[c]), &xyz[3 * c]);
        // ids ascends, so the fixed points come first in the compact list and their count is its
        // prefix. With ids 2, 5, 9 and a fixed prefix of 6, it is 2.
        if (ids[c] < rules.fixed_prefix) ++fixed;
    }
    std::vector<char> joins;
    // The region is left unset here because the points have already been filtered by it.
    MergeRules inner;
    inner.fixed_prefix = fixed;
    if (rules.joins_leading && rules.joins_leading->size() >= np) {
        // The flags are copied into the compact numbering, since merge_points looks them up by its
        // own indices.
        for (std::size_t i : ids) joins.push_back((*rules.joins_leading)[i]);
        inner.joins_leading = &joins;
    }
    const std::vector<std::int64_t> local = merge_points(xyz, std::vector<char>(ids.size(), 1), tol, inner);
    // Translates compact indices back to mesh indices. With ids 2, 5, 9 and local 0, 0, 2, point 5
    // gets rep 2 while 2 and 9 keep themselves. All points passed in are flagged used, so local
    // holds no -1.
    for (std::size_t c = 0; c < ids.size(); ++c) rep[ids[c]] = static_cast<std::int64_t>(ids[static_cast<std::size_t>(local[c])]);
    return rep;
}

// The triangles on their kept points, as merged_polydata, for a polydata of triangles only;
// what does not change is shared with it.
vtkSmartPointer<vtkPolyData> merged_triangles(vtkPolyData* polydata, const std::vector<char>& used,
                                              const std::vector<std::int64_t>& rep) {
    const std::size_t np = used.size();
    // Kept points numbered in order: counted per range, then numbered.
    const auto keeps_point = [&](std::size_t i) { return used[i] && rep[i] == static_cast<std::int64_t>(i); };
    core::FillBuffer<vtkIdType> new_id(np);
    // Each range stores its count one slot up, so the running sum turns the array into start
    // positions: counts 4, 0, 7 become 0, 4, 4, 11, and the last entry is the total.
    std::vector<std::size_t> points_before(core::parallel_range_count(np, kGrain) + 1, 0);
    core::parallel_ranges(np, kGrain, [&](std::size_t begin, std::size_t end, unsigned w) {
        std::size_t n = 0;
        for (std::size_t i = begin; i < end; ++i) n += keeps_point(i) ? 1 : 0;
        points_before[w + 1] = n;
    });
    for (std::size_t w = 1; w < points_before.size(); ++w) points_before[w] += points_before[w - 1];
    core::FillBuffer<vtkIdType> kept_points(points_before.back());
    // True only if every point is used and kept, in which case the new numbers equal the old ones.
    // A single unused point is enough to make it false.
    const bool same_points = points_before.back() == np;
    core::parallel_ranges(np, kGrain, [&](std::size_t begin, std::size_t end, unsigned w) {
        // Each range writes from its own start position, so the ranges fill separate stretches of
        // kept_points without locking.
        std::size_t at = points_before[w];
        for (std::size_t i = begin; i < end; ++i) {
            if (!keeps_point(i)) {
                new_id[i] = -1;
                continue;
            }
            new_id[i] = static_cast<vtkIdType>(at);
            kept_points[at++] = static_cast<vtkIdType>(i);
        }
    });
    // Corners on kept points; collapsed triangles dropped. Counted per range, then written.
    core::FillBuffer<vtkIdType> corners;
    core::FillBuffer<vtkIdType> kept_cells;
    bool all_cells = true;
    visit_cells(polydata->GetPolys(), [&](const auto* off, const auto* conn, vtkIdType n) {
        // Fills t with the new corner numbers and tells whether the triangle survives. The
        // counting and writing passes both use it, and they must agree or the start positions
        // would be wrong.
        const auto corners_of = [&](vtkIdType c, vtkIdType t[3]) {
            for (int k = 0; k < 3; ++k)
                t[k] = new_id[static_cast<std::size_t>(rep[static_cast<std::size_t>(conn[off[c] + k])])];
            return !(t[0] == t[1] || t[1] == t[2] || t[0] == t[2]);
        };
        std::vector<std::size_t> before(core::parallel_range_count(std::size_t(n), kGrain) + 1, 0);
        core::parallel_ranges(std::size_t(n), kGrain, [&](std::size_t begin, std::size_t end, unsigned w) {
            std::size_t kept = 0;
            vtkIdType t[3];
            for (std::size_t c = begin; c < end; ++c) kept += corners_of(static_cast<vtkIdType>(c), t) ? 1 : 0;
            before[w + 1] = kept;
        });
        for (std::size_t w = 1; w < before.size(); ++w) before[w] += before[w - 1];
        all_cells = before.back() == std::size_t(n);
        corners.resize(3 * before.back());
        // The list is needed only if some triangle collapsed; otherwise the cell data is shared as
        // a whole.
        if (!all_cells) kept_cells.resize(before.back());
        core::parallel_ranges(std::size_t(n), kGrain, [&](std::size_t begin, std::size_t end, unsigned w) {
            std::size_t at = before[w];
            vtkIdType t[3];
            for (std::size_t c = begin; c < end; ++c) {
                if (!corners_of(static_cast<vtkIdType>(c), t)) continue;
                std::copy(t, t + 3, &corners[3 * at]);
                // The polygon index serves as the cell index because used_by_triangles has ruled
                // out vertex and line cells, which would come first.
                if (!all_cells) kept_cells[at] = static_cast<vtkIdType>(c);
                ++at;
            }
        });
    });
    const auto nt = static_cast<vtkIdType>(corners.size() / 3);
    if (nt == 0) return nullptr;

    auto out = vtkSmartPointer<vtkPolyData>::New();
    if (same_points) {
        // Input and output now hold the same vtkPoints object, so moving points through one also
        // moves them in the other.
        out->SetPoints(polydata->GetPoints());
        out->GetPointData()->ShallowCopy(polydata->GetPointData());
    } else {
        auto points = vtkSmartPointer<vtkPoints>::New();
        points->SetDataType(polydata->GetPoints()->GetDataType());
        points->SetNumberOfPoints(static_cast<vtkIdType>(kept_points.size()));
        vtkDataArray* from = polydata->GetPoints()->GetData();
        vtkDataArray* to = points->GetData();
        auto* ff = vtkFloatArray::FastDownCast(from);
        auto* tf = vtkFloatArray::FastDownCast(to);
        // Float coordinates are copied directly and in parallel; other types go one at a time
        // through a double buffer.
        if (ff && tf) {
            const float* src = ff->GetPointer(0);
            float* dst = tf->GetPointer(0);
            core::parallel_ranges(kept_points.size(), kGrain, [&](std::size_t begin, std::size_t end, unsigned) {
                for (std::size_t k = begin; k < end; ++k) std::copy_n(src + 3 * kept_points[k], 3, dst + 3 * k);
            });
        } else {
            double x[3];
            for (std::size_t k = 0; k < kept_points.size(); ++k) {
                polydata->GetPoints()->GetPoint(kept_points[k], x);
                points->SetPoint(static_cast<vtkIdType>(k), x);
            }
        }
        out->SetPoints(points);
        gather_attributes(polydata->GetPointData(), out->GetPointData(), kept_points);
    }
    out->SetPolys(triangle_cells(nt, [&](vtkIdType t, int k) { return corners[static_cast<std::size_t>(3 * t + k)]; }));
    if (all_cells) out->GetCellData()->ShallowCopy(polydata->GetCellData());
    else gather_attributes(polydata->GetCellData(), out->GetCellData(), kept_cells);
    return out;
}

}  // namespace

vtkSmartPointer<vtkPolyData> merge_close_points(vtkPolyData* polydata, double tol, bool relative,
                                                const MergeRules& rules) {
    // Null stands for no result: missing points or polygons here, and below also a bad point index
    // or no triangle left.
    if (!polydata || !polydata->GetPoints() || polydata->GetNumberOfPolys() == 0) return nullptr;
    // A region on a mesh of triangles: only the region's points are read out and merged.
    if (rules.region) {
        // With other cells or a bad index this yields nothing and control falls through to the
        // general route, where merge_points applies the region itself.
        if (const auto used = used_by_triangles(polydata))
            return merged_triangles(polydata, *used, merge_in_region(polydata, *used, tol, relative, rules));
    }
    vtkPoints* in_points = polydata->GetPoints();
    const vtkIdType np = in_points->GetNumberOfPoints();
    // Every point is read, used or not, so that positions in xyz match the point ids in the
    // triangles.
    std::vector<double> xyz(static_cast<std::size_t>(3 * np));
    for (vtkIdType i = 0; i < np; ++i) in_points->GetPoint(i, &xyz[static_cast<std::size_t>(3 * i)]);

    const auto triangles = read_poly_triangles(polydata);
    if (!triangles) return nullptr;
    // A relative tol is a fraction of the bounding diagonal: 0.001 on a mesh with a diagonal of 50
    // gives 0.05.
    const double merge_tol = relative ? relative_tolerance(xyz, triangles->used, tol) : tol;
    const std::vector<std::int64_t> rep = merge_points(xyz, triangles->used, merge_tol, rules);
    return merged_polydata(polydata, xyz, *triangles, rep);
}

// Faces must refer to existing points, otherwise this throws before anything is built. If
// source_faces is given, it receives for each output face the index of the input face it came
// from.
IndexedMesh weld_identical_points(const IndexedMesh& mesh, std::vector<Eigen::Index>* source_faces) {
    const Eigen::Index np = mesh.V.rows(), nf = mesh.F.rows();
    if (nf > 0 && (mesh.F.minCoeff() < 0 || mesh.F.maxCoeff() >= np))
        throw std::invalid_argument("weld_identical_points: a face refers to a missing point");
    // Point numbers and corner counts must stay below the int limit, as the output faces store int
    // indices.
    if (std::size_t(np) >= std::size_t(std::numeric_limits<int>::max()) || 3 * std::size_t(nf) >= std::size_t(std::numeric_limits<int>::max()))
        throw std::length_error("weld_identical_points: too many points or faces");
    const std::size_t m = std::size_t(np), nc = 3 * std::size_t(nf);
    const auto key_at = [&](std::size_t i) {
        const auto p = Eigen::Index(i);
        return WeldKey<double>{weld_bits(mesh.V(p, 0)), weld_bits(mesh.V(p, 1)), weld_bits(mesh.V(p, 2))};
    };
    std::vector<std::uint32_t> first(m);
    first_of_equal_keys<WeldKey<double>>(m, key_at, first.data());
    // Points numbered in order of first use by the faces; a point no face uses is dropped.
    IndexedMesh out;
    // The new point number of each face corner, three in a row per face, so face f starts at 3 *
    // f.
    std::vector<int> corner_id(nc);
    // The first callback maps a corner to its input point: corner 7 is F(2, 1). The others size
    // the output matrix, copy each numbered point and record each corner's number.
    number_in_order_of_use(
        m, nc, first.data(), [&](std::size_t c) { return std::size_t(mesh.F(Eigen::Index(c / 3), Eigen::Index(c % 3))); },
        [&](std::size_t points) { out.V.resize(Eigen::Index(points), 3); },
        [&](std::uint32_t id, std::size_t p) { out.V.row(Eigen::Index(id)) = mesh.V.row(Eigen::Index(p)); },
        [&](std::size_t c, std::uint32_t id) { corner_id[c] = int(id); });
    // The faces left with a repeated point dropped, with their colour and provenance.
    std::vector<Eigen::Index> kept_faces;
    kept_faces.reserve(static_cast<std::size_t>(nf));
    for (Eigen::Index f = 0; f < nf; ++f) {
        const int* t = &corner_id[3 * std::size_t(f)];
        // Decided after numbering, so a point used only by dropped faces still has a row in out.V.
        if (t[0] != t[1] && t[1] != t[2] && t[0] != t[2]) kept_faces.push_back(f);
    }
    out.F.resize(static_cast<Eigen::Index>(kept_faces.size()), 3);
    for (std::size_t i = 0; i < kept_faces.size(); ++i)
        for (int k = 0; k < 3; ++k) out.F(Eigen::Index(i), k) = corner_id[3 * std::size_t(kept_faces[i]) + std::size_t(k)];
    if (mesh.has_rgb())
        for (Eigen::Index f : kept_faces) out.face_rgb.push_back(mesh.face_rgb[static_cast<std::size_t>(f)]);
    if (mesh.has_src_tri())
        for (Eigen::Index f : kept_faces) out.src_tri.push_back(mesh.src_tri[static_cast<std::size_t>(f)]);
    // Moved out last, because the colour and provenance loops above still read the list.
    if (source_faces) *source_faces = std::move(kept_faces);
    return out;
}

// Works in place and keeps the order of the remaining faces. Points are left alone, even those
// that no face uses afterwards.
void drop_collapsed_faces(IndexedMesh& mesh) {
    const Eigen::Index nf = mesh.F.rows();
    // Most meshes have none: looked for on every core before anything moves.
    std::atomic<bool> any{false};
    core::parallel_ranges(static_cast<std::size_t>(nf), kGrain, [&](std::size_t begin, std::size_t end, unsigned) {
        // Collected in a local flag, so that the shared atomic is written at most once per range
        // rather than once per face.
        bool here = false;
        for (auto f = static_cast<Eigen::Index>(begin); f < static_cast<Eigen::Index>(end); ++f) {
            const int a = mesh.F(f, 0), b = mesh.F(f, 1), c = mesh.F(f, 2);
            here |= a == b || b == c || a == c;
        }
        if (here) any = true;
    });
    if (!any) return;
    Eigen::Index kept = 0;
    for (Eigen::Index f = 0; f < nf; ++f) {
        const int a = mesh.F(f, 0), b = mesh.F(f, 1), c = mesh.F(f, 2);
        if (a == b || b == c || a == c) continue;
        // kept never runs ahead of f, so a row is read before anything overwrites it. Until the
        // first collapsed face the two are equal and nothing needs to move.
        if (kept != f) {
            mesh.F.row(kept) = mesh.F.row(f);
            if (mesh.has_rgb()) mesh.face_rgb[std::size_t(kept)] = mesh.face_rgb[std::size_t(f)];
            if (mesh.has_src_tri()) mesh.src_tri[std::size_t(kept)] = mesh.src_tri[std::size_t(f)];
        }
        ++kept;
    }
    if (kept == nf) return;
    // conservativeResize keeps the leading rows just compacted; a plain resize would not preserve
    // them. The per-face arrays are cut to the same length to stay aligned with F.
    mesh.F.conservativeResize(kept, 3);
    if (mesh.has_rgb()) mesh.face_rgb.resize(std::size_t(kept));
    if (mesh.has_src_tri()) mesh.src_tri.resize(std::size_t(kept));
}

}  // namespace morcela::geom
