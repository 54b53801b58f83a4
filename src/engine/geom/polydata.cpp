/*
 * Converts triangle meshes between IndexedMesh and vtkPolyData, and adds helpers that derive
 * normals, bounds, compact point numbering and gathered attributes from VTK data. Both conversions
 * check sizes and point ids and throw std::invalid_argument on a mismatch; colour and source
 * triangle travel as named cell arrays. UsedIds is built from a list of point ids, numbers the
 * distinct ones in ascending order, and can then rewrite that list to the new numbers. Such a list
 * of kept ids is the form gather_attributes takes to pick tuples, and make_cell_array wraps
 * finished offsets and connectivity. Larger loops are split into ranges over threads, with results
 * written to separate slots or through atomics.
 */
#include "geom/polydata.hpp"

#include "core/parallel.hpp"
#include "core/radix_sort.hpp"

#include <vtkBitArray.h>
#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkDoubleArray.h>
#include <vtkFloatArray.h>
#include <vtkIdTypeArray.h>
#include <vtkMath.h>
#include <vtkPoints.h>
#include <vtkTypeInt32Array.h>
#include <vtkUnsignedCharArray.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <string>

namespace morcela::geom {

namespace {
// Items a thread takes at least in the parallel loops here.
constexpr std::size_t kGrain = 1 << 16;
}  // namespace

// Per-face arrays and face indices are checked before any VTK object is built, so a bad mesh
// throws without a half-filled result. Colour and source arrays are added only when the mesh has
// them.
vtkSmartPointer<vtkPolyData> to_polydata(const IndexedMesh& mesh, PointPrecision precision) {
    const vtkIdType np = mesh.V.rows();
    const vtkIdType nf = mesh.F.rows();
    if (mesh.has_rgb() && static_cast<vtkIdType>(mesh.face_rgb.size()) != nf)
        throw std::invalid_argument("to_polydata: RGB has " + std::to_string(mesh.face_rgb.size()) +
                                    " entries for " + std::to_string(nf) + " faces");
    if (mesh.has_src_tri() && static_cast<vtkIdType>(mesh.src_tri.size()) != nf)
        throw std::invalid_argument("to_polydata: SRC_TRI has " + std::to_string(mesh.src_tri.size()) +
                                    " entries for " + std::to_string(nf) + " faces");
    std::atomic<bool> missing{false};
    core::parallel_ranges(std::size_t(nf), kGrain, [&](std::size_t begin, std::size_t end, unsigned) {
        // Each range collects its finding in a plain local and touches the shared atomic at most
        // once. The throw waits until the loop is over, so no exception leaves a worker.
        bool here = false;
        for (auto f = Eigen::Index(begin); f < Eigen::Index(end); ++f)
            for (int k = 0; k < 3; ++k) here |= mesh.F(f, k) < 0 || mesh.F(f, k) >= np;
        if (here) missing = true;
    });
    if (missing) throw std::invalid_argument("to_polydata: a face refers to a missing point");

    auto points = vtkSmartPointer<vtkPoints>::New();
    // Generic over the VTK array type, so one body serves float and double; Value is taken from
    // the raw pointer. Eigen keeps V column by column while VTK wants x, y, z interleaved, hence
    // the copy element by element instead of as one block.
    const auto fill_points = [&](auto coords) {
        coords->SetNumberOfComponents(3);
        coords->SetNumberOfTuples(np);
        auto* c = coords->GetPointer(0);
        using Value = std::remove_pointer_t<decltype(c)>;
        core::parallel_ranges(std::size_t(np), kGrain, [&](std::size_t begin, std::size_t end, unsigned) {
            for (std::size_t i = begin; i < end; ++i)
                for (int k = 0; k < 3; ++k) c[3 * i + k] = static_cast<Value>(mesh.V(Eigen::Index(i), k));
        });
        points->SetData(coords);
    };
    if (precision == PointPrecision::Float) fill_points(vtkSmartPointer<vtkFloatArray>::New());
    else fill_points(vtkSmartPointer<vtkDoubleArray>::New());

    auto pd = vtkSmartPointer<vtkPolyData>::New();
    pd->SetPoints(points);
    pd->SetPolys(triangle_cells(nf, [&](vtkIdType f, int k) { return mesh.F(Eigen::Index(f), k); }));

    if (mesh.has_rgb()) {
        auto rgb = vtkSmartPointer<vtkUnsignedCharArray>::New();
        rgb->SetName(kRgbArray);
        rgb->SetNumberOfComponents(3);
        rgb->SetNumberOfTuples(nf);
        unsigned char* p = rgb->GetPointer(0);
        // Face f is cell f here, because the polydata holds polygons only; from_polydata has to
        // add an offset for vertex and line cells.
        for (vtkIdType f = 0; f < nf; ++f)
            for (int k = 0; k < 3; ++k) p[3 * f + k] = mesh.face_rgb[std::size_t(f)][std::size_t(k)];
        pd->GetCellData()->AddArray(rgb);
    }
    if (mesh.has_src_tri()) {
        auto src = vtkSmartPointer<vtkTypeInt32Array>::New();
        src->SetName(kSrcTriArray);
        src->SetNumberOfValues(nf);
        // The size check at the top guarantees that src_tri has exactly nf entries, so the copy
        // fits the buffer.
        std::copy(mesh.src_tri.begin(), mesh.src_tri.end(), src->GetPointer(0));
        pd->GetCellData()->AddArray(src);
    }
    return pd;
}

namespace {

// Float and double arrays are read straight from memory; other types go through GetPoint, which
// converts to double.
void read_points(vtkPoints* points, Eigen::MatrixX3d& V) {
    const vtkIdType np = points ? points->GetNumberOfPoints() : 0;
    // Sized before the early return, so null or empty points still leave a valid matrix of 0 rows
    // and 3 columns.
    V.resize(np, 3);
    if (np == 0) return;
    vtkDataArray* data = points->GetData();
    if (auto* d = vtkDoubleArray::FastDownCast(data)) {
        const double* p = d->GetPointer(0);
        for (vtkIdType i = 0; i < np; ++i)
            for (int k = 0; k < 3; ++k) V(i, k) = p[3 * i + k];
    } else if (auto* f = vtkFloatArray::FastDownCast(data)) {
        const float* p = f->GetPointer(0);
        for (vtkIdType i = 0; i < np; ++i)
            for (int k = 0; k < 3; ++k) V(i, k) = p[3 * i + k];
    } else {
        double x[3];
        for (vtkIdType i = 0; i < np; ++i) {
            points->GetPoint(i, x);
            V.row(i) << x[0], x[1], x[2];
        }
    }
}

// Templated because vtkCellArray stores its ids as either 32 or 64 bits. Throws at the first cell
// that is not a triangle or names a point outside 0..np-1.
template <typename Array>
void read_triangles(Array* offsets, Array* connectivity, vtkIdType np, Eigen::MatrixX3i& F) {
    // Offsets hold one entry more than there are cells: 0, 3, 6 means two triangles. An empty
    // offsets array gives -1, which the next line clamps to 0.
    const vtkIdType nc = offsets->GetNumberOfValues() - 1;
    F.resize(nc > 0 ? nc : 0, 3);
    for (vtkIdType c = 0; c < nc; ++c) {
        const auto begin = offsets->GetValue(c);
        const auto count = offsets->GetValue(c + 1) - begin;
        if (count != 3)
            throw std::invalid_argument("from_polydata: polygon " + std::to_string(c) + " has " +
                                        std::to_string(count) + " points; triangles only");
        for (int k = 0; k < 3; ++k) {
            const auto id = connectivity->GetValue(begin + k);
            if (id < 0 || id >= np)
                throw std::invalid_argument("from_polydata: polygon " + std::to_string(c) +
                                            " refers to missing point " + std::to_string(id));
            // The narrowing is lossless: id is below np, and from_polydata has already refused
            // more than INT32_MAX points.
            F(c, k) = static_cast<int>(id);
        }
    }
}

}  // namespace

Eigen::MatrixX3d point_matrix(vtkPolyData* polydata) {
    Eigen::MatrixX3d V;
    read_points(polydata ? polydata->GetPoints() : nullptr, V);
    return V;
}

// A null polydata gives an empty mesh. Strips are refused, while vertex and line cells are skipped
// and matter only for finding the polygons' cell data.
IndexedMesh from_polydata(vtkPolyData* polydata) {
    IndexedMesh mesh;
    if (!polydata) return mesh;
    if (polydata->GetNumberOfStrips() > 0)
        throw std::invalid_argument("from_polydata: triangle strips are not supported");
    if (polydata->GetNumberOfPoints() > vtkIdType(INT32_MAX))
        throw std::invalid_argument("from_polydata: too many points");
    read_points(polydata->GetPoints(), mesh.V);

    vtkCellArray* polys = polydata->GetPolys();
    if (polys && polys->GetNumberOfCells() > 0) {
        const vtkIdType np = mesh.V.rows();
        if (polys->IsStorage64Bit())
            read_triangles(polys->GetOffsetsArray64(), polys->GetConnectivityArray64(), np, mesh.F);
        else
            read_triangles(polys->GetOffsetsArray32(), polys->GetConnectivityArray32(), np, mesh.F);
    } else {
        mesh.F.resize(0, 3);
    }

    // Cell data counts vertex and line cells first, then polygons.
    const vtkIdType first = polydata->GetNumberOfVerts() + polydata->GetNumberOfLines();
    const vtkIdType nf = mesh.F.rows();
    vtkCellData* cd = polydata->GetCellData();
    // A missing array, or one of another type than unsigned char, leaves the mesh without colours.
    // With 2 vertex cells and 1 line, first is 3, so face 0 takes tuple 3 and the array needs at
    // least 3 + nf tuples.
    if (auto* rgb = vtkUnsignedCharArray::SafeDownCast(cd->GetAbstractArray(kRgbArray))) {
        if (rgb->GetNumberOfComponents() != 3 || rgb->GetNumberOfTuples() < first + nf)
            throw std::invalid_argument("from_polydata: RGB must hold 3 bytes per cell");
        mesh.face_rgb.resize(std::size_t(nf));
        for (vtkIdType f = 0; f < nf; ++f)
            for (int k = 0; k < 3; ++k)
                mesh.face_rgb[std::size_t(f)][std::size_t(k)] = rgb->GetTypedComponent(first + f, k);
    }
    // Any numeric type is accepted, since values pass through GetComponent as doubles, which hold
    // 32-bit integers exactly.
    if (auto* src = vtkDataArray::SafeDownCast(cd->GetAbstractArray(kSrcTriArray))) {
        if (src->GetNumberOfComponents() != 1 || src->GetNumberOfTuples() < first + nf)
            throw std::invalid_argument("from_polydata: SRC_TRI must hold one value per cell");
        mesh.src_tri.resize(std::size_t(nf));
        for (vtkIdType f = 0; f < nf; ++f)
            mesh.src_tri[std::size_t(f)] = static_cast<std::int32_t>(src->GetComponent(first + f, 0));
    }
    return mesh;
}

// One unit normal per polygon, from the cross product of the edges leaving its first corner;
// further corners of larger polygons have no influence. Corners (0,0,0), (1,0,0), (0,1,0) give
// (0,0,1), and swapping the last two flips the sign.
vtkSmartPointer<vtkFloatArray> winding_normals(vtkPolyData* polydata) {
    auto normals = vtkSmartPointer<vtkFloatArray>::New();
    normals->SetName("Normals");
    normals->SetNumberOfComponents(3);
    const PointReader points(polydata->GetPoints());
    visit_cells(polydata->GetPolys(), [&](const auto* off, const auto* conn, vtkIdType n) {
        normals->SetNumberOfTuples(n);
        float* out = normals->GetPointer(0);
        core::parallel_ranges(std::size_t(n), kGrain, [&](std::size_t begin, std::size_t end, unsigned) {
            for (auto c = static_cast<vtkIdType>(begin); c < static_cast<vtkIdType>(end); ++c) {
                // Zeroed so that a cell of fewer than three points gets a zero cross product, and
                // thus a zero normal, without reading past its ids.
                double p[3][3] = {};
                if (off[c + 1] - off[c] >= 3)
                    for (int k = 0; k < 3; ++k) points.get(static_cast<vtkIdType>(conn[off[c] + k]), p[k]);
                const double u[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
                const double v[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
                const double w[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
                const double len = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
                // A zero length would divide by zero, and a NaN length also fails the comparison;
                // both yield a zero normal.
                for (int k = 0; k < 3; ++k) out[3 * c + k] = len > 0.0 ? static_cast<float>(w[k] / len) : 0.0f;
            }
        });
    });
    return normals;
}

vtkSmartPointer<vtkIdList> id_list(const std::vector<vtkIdType>& ids) {
    auto list = vtkSmartPointer<vtkIdList>::New();
    list->SetNumberOfIds(static_cast<vtkIdType>(ids.size()));
    std::copy(ids.begin(), ids.end(), list->GetPointer(0));
    return list;
}

namespace {
// Compares in the array's own type and widens only the result. The infinite start values let the
// first number in a column set both ends.
template <typename T> bool min_max(const T* xyz, vtkIdType n, double bounds[6]) {
    T lo[3], hi[3];
    for (int k = 0; k < 3; ++k) lo[k] = std::numeric_limits<T>::infinity(), hi[k] = -std::numeric_limits<T>::infinity();
    for (vtkIdType i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) {
            const T v = xyz[3 * i + k];
            if (v < lo[k]) lo[k] = v;  // NaN never wins, as in VTK
            if (v > hi[k]) hi[k] = v;
        }
    // Columns before a failing one have already been written to bounds, so after false the caller
    // must fill all six values again.
    for (int k = 0; k < 3; ++k) {
        if (!(lo[k] <= hi[k])) return false;  // no number in a column: VTK's answer
        bounds[2 * k] = static_cast<double>(lo[k]);
        bounds[2 * k + 1] = static_cast<double>(hi[k]);
    }
    return true;
}
}  // namespace

// Scans float and double coordinates directly. Other types, empty points and a column of only NaN
// fall back to VTK's GetBounds, and null points give VTK's uninitialised bounds.
void point_bounds(vtkPoints* points, double bounds[6]) {
    const vtkIdType n = points ? points->GetNumberOfPoints() : 0;
    vtkDataArray* data = points ? points->GetData() : nullptr;
    if (n > 0 && data && data->GetNumberOfComponents() == 3) {
        if (auto* f = vtkFloatArray::FastDownCast(data); f && min_max(f->GetPointer(0), n, bounds)) return;
        if (auto* d = vtkDoubleArray::FastDownCast(data); d && min_max(d->GetPointer(0), n, bounds)) return;
    }
    if (points) points->GetBounds(bounds);
    else vtkMath::UninitializeBounds(bounds);
}

// Picks between a table over all n ids and a sort of the list alone, so a short list over many
// points does not pay for n entries. With n = 1000, 250 ids take the table and 249 the sort. Both
// number the distinct ids in ascending order and ignore ids outside 0..n-1.
UsedIds::UsedIds(std::span<const vtkIdType> ids, vtkIdType n) : n_(n) {
    if (static_cast<vtkIdType>(ids.size()) >= n / 4) {
        // Marked, counted and numbered on several threads: ranges of ids, then of points.
        dense_.resize(static_cast<std::size_t>(n));
        core::parallel_ranges(std::size_t(n), kGrain, [&](std::size_t begin, std::size_t end, unsigned) {
            std::fill(dense_.begin() + std::ptrdiff_t(begin), dense_.begin() + std::ptrdiff_t(end), vtkIdType(-1));
        });
        core::parallel_ranges(ids.size(), kGrain, [&](std::size_t begin, std::size_t end, unsigned) {
            for (std::size_t k = begin; k < end; ++k) {
                const vtkIdType id = ids[k];
                // Several threads may meet the same id, so the store must be atomic. Relaxed order
                // is enough: they all write 0, and the marks are read only in later loops.
                if (id >= 0 && id < n) std::atomic_ref<vtkIdType>(dense_[std::size_t(id)]).store(0, std::memory_order_relaxed);
            }
        });
        // Each range stores its count one slot ahead, so the running sum turns before[w] into the
        // first number of range w. Counts 3, 0, 2 become 0, 3, 3, 5: range 2 starts at 3 and the
        // total is 5.
        std::vector<std::size_t> before(core::parallel_range_count(std::size_t(n), kGrain) + 1, 0);
        core::parallel_ranges(std::size_t(n), kGrain, [&](std::size_t begin, std::size_t end, unsigned w) {
            std::size_t count = 0;
            for (std::size_t i = begin; i < end; ++i) count += dense_[i] == 0 ? 1 : 0;
            before[w + 1] = count;
        });
        for (std::size_t w = 1; w < before.size(); ++w) before[w] += before[w - 1];
        used_.resize(before.back());
        // Must split exactly as the counting loop did, hence the same n and grain; the ranges then
        // fill disjoint stretches of used_. Each mark is tested before its number replaces it, so
        // the number 0 is not mistaken for a mark.
        core::parallel_ranges(std::size_t(n), kGrain, [&](std::size_t begin, std::size_t end, unsigned w) {
            std::size_t at = before[w];
            for (std::size_t i = begin; i < end; ++i)
                if (dense_[i] == 0) dense_[i] = static_cast<vtkIdType>(at), used_[at++] = static_cast<vtkIdType>(i);
        });
        return;
    }
    // The list's entries sorted by id (linear, stable), then numbered: an entry takes the index
    // of its id among the distinct ones.
    struct Entry {
        vtkIdType id;
        std::size_t at;
    };
    std::vector<Entry> entries;
    entries.reserve(ids.size());
    for (std::size_t k = 0; k < ids.size(); ++k)
        if (ids[k] >= 0 && ids[k] < n) entries.push_back({ids[k], k});
    core::radix_sort(entries, static_cast<std::uint64_t>(std::max<vtkIdType>(n, 0)),
                     [](const Entry& e) { return static_cast<std::uint64_t>(e.id); });
    sorted_ = true;
    // Entries whose id was out of range were not sorted and keep -1.
    local_at_.assign(ids.size(), -1);
    for (const Entry& e : entries) {
        // Equal ids are adjacent after the sort, so comparing with the last one finds duplicates.
        // For ids 7, 2, 7 with n = 100, used_ becomes 2, 7 and local_at_ becomes 1, 0, 1.
        if (used_.empty() || used_.back() != e.id) used_.push_back(e.id);
        local_at_[e.at] = static_cast<vtkIdType>(used_.size()) - 1;
    }
}

// Returns -1 for an id that is not used. The table answers directly; without it, a binary search
// relies on used_ being ascending.
vtkIdType UsedIds::local(vtkIdType id) const {
    if (!dense_.empty()) return id >= 0 && id < static_cast<vtkIdType>(dense_.size()) ? dense_[std::size_t(id)] : -1;
    const auto it = std::lower_bound(used_.begin(), used_.end(), id);
    return it != used_.end() && *it == id ? static_cast<vtkIdType>(it - used_.begin()) : -1;
}

// Rewrites ids in place, with -1 for those that have no number. After the sorting constructor the
// answer goes by position, not by value, so the list must be the one given there, in the same
// order; only its length is checked.
void UsedIds::relabel(std::span<vtkIdType> ids, std::optional<vtkIdType> beyond) const {
    if (sorted_ && local_at_.size() != ids.size())
        throw std::invalid_argument("UsedIds::relabel: not the list the ids were counted from");
    core::parallel_ranges(ids.size(), kGrain, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t k = begin; k < end; ++k) {
            vtkIdType& id = ids[k];
            // Tested first because these ids have no number of their own and would otherwise
            // become -1. With n_ = 100 and beyond = 40, id 103 becomes 43.
            if (id >= n_ && beyond) id = *beyond + (id - n_);
            else if (sorted_) id = local_at_[k];
            else id = id >= 0 && id < n_ ? dense_[std::size_t(id)] : -1;
        }
    });
}

// Tuple k of each output array is tuple from[k] of the input. The ids are used unchecked, so they
// must be valid tuples, and out must be a different object from in because it is emptied first.
void gather_attributes(vtkDataSetAttributes* in, vtkDataSetAttributes* out, std::span<const vtkIdType> from) {
    const auto n = static_cast<vtkIdType>(from.size());
    out->Initialize();
    for (int a = 0; a < in->GetNumberOfArrays(); ++a) {
        vtkAbstractArray* src = in->GetAbstractArray(a);
        if (!src) continue;
        vtkSmartPointer<vtkAbstractArray> dst;
        // NewInstance returns a reference the caller owns; TakeReference adopts it without adding
        // another, which would leak the array.
        dst.TakeReference(src->NewInstance());
        dst->SetName(src->GetName());
        dst->SetNumberOfComponents(src->GetNumberOfComponents());
        dst->SetNumberOfTuples(n);
        auto* numbers = vtkDataArray::SafeDownCast(src);
        // Bit arrays pack several values into a byte, and arrays of other memory layouts do not
        // keep a tuple contiguous, so those take the SetTuple path, as do non-numeric arrays such
        // as strings.
        if (numbers && !vtkBitArray::SafeDownCast(src) && numbers->GetDataTypeSize() > 0 &&
            src->HasStandardMemoryLayout()) {
            // Plain arrays: tuples copied as bytes.
            const auto bytes = static_cast<std::size_t>(src->GetNumberOfComponents() * src->GetDataTypeSize());
            const auto* s = static_cast<const unsigned char*>(src->GetVoidPointer(0));
            auto* d = static_cast<unsigned char*>(dst->GetVoidPointer(0));
            // For three floats a tuple is 12 bytes, so k = 2 with from[2] = 5 copies from byte 60
            // to byte 24.
            for (vtkIdType k = 0; k < n; ++k)
                std::memcpy(d + static_cast<std::size_t>(k) * bytes, s + static_cast<std::size_t>(from[std::size_t(k)]) * bytes,
                            bytes);
        } else {
            for (vtkIdType k = 0; k < n; ++k) dst->SetTuple(k, from[std::size_t(k)], src);
        }
        // Keeps an active array, such as the scalars or normals, active in the output; AddArray
        // alone would carry the values but lose the role.
        const int role = in->IsArrayAnAttribute(a);
        if (role >= 0) out->SetAttribute(dst, role);
        else out->AddArray(dst);
    }
}

// Cell c owns connectivity from offsets[c] up to offsets[c + 1], so offsets needs a leading 0 and
// a closing total: two triangles take 0, 3, 6 and six ids. The vectors are copied, so the caller
// may discard them afterwards.
vtkSmartPointer<vtkCellArray> make_cell_array(const std::vector<vtkIdType>& offsets,
                                              const std::vector<vtkIdType>& connectivity) {
    auto off = vtkSmartPointer<vtkIdTypeArray>::New();
    off->SetNumberOfValues(static_cast<vtkIdType>(offsets.size()));
    std::copy(offsets.begin(), offsets.end(), off->GetPointer(0));
    auto conn = vtkSmartPointer<vtkIdTypeArray>::New();
    conn->SetNumberOfValues(static_cast<vtkIdType>(connectivity.size()));
    std::copy(connectivity.begin(), connectivity.end(), conn->GetPointer(0));
    auto cells = vtkSmartPointer<vtkCellArray>::New();
    cells->SetData(off, conn);
    return cells;
}

}  // namespace morcela::geom
