/*
 * Splits a piece mesh into parts, carries per-cell colour and source-triangle arrays on it, and
 * writes it to PLY or STL with a paint sidecar beside it. Both split functions first group polygon
 * ids, by shared points or by a cell label, then copy each group out through the same helper.
 * Export picks the format from the colour arrays present: cell colour gives PLY, point colour is
 * first turned into cell colour, anything else gives STL. Writers reduce the mesh to triangles
 * first. The sidecar is written after the mesh, and its failure is logged without failing the
 * export.
 */
#include "surfacic/piece_io.hpp"

#include "core/atomic_file.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/parallel.hpp"
#include "core/piece_files.hpp"
#include "geom/components.hpp"
#include "geom/point_merge.hpp"
#include "geom/polydata.hpp"
#include "io/sidecar.hpp"
#include "paint/paint_layer.hpp"
#include "io/mesh_file.hpp"
#include "io/mesh_polydata.hpp"
#include "io/ply.hpp"
#include "io/stl.hpp"

#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkAppendPolyData.h>
#include <vtkClipPolyData.h>
#include <vtkDoubleArray.h>
#include <vtkFloatArray.h>
#include <vtkIdList.h>
#include <vtkNew.h>
#include <vtkPlane.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkTriangleFilter.h>
#include <vtkTypeInt32Array.h>
#include <vtkUnsignedCharArray.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

namespace morcela::surfacic {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.surfacic.piece_io"); }

using geom::PointReader;
using geom::visit_cells;

// The ids 0 to n-1 in order, used as the destination side of the copies below, where the source
// ids have gaps but the output is packed.
vtkSmartPointer<vtkIdList> iota_list(vtkIdType n) {
    auto list = vtkSmartPointer<vtkIdList>::New();
    list->SetNumberOfIds(n);
    std::iota(list->GetPointer(0), list->GetPointer(0) + n, vtkIdType(0));
    return list;
}

// A mesh of the given polygons (ascending ids) with only the points they use, in
// their original order, and the point and cell arrays. The input is only read.
vtkSmartPointer<vtkPolyData> extract_polys(vtkPolyData* in, const std::vector<vtkIdType>& poly_ids) {
    const vtkIdType np = in->GetNumberOfPoints();
    std::vector<vtkIdType> offsets{0};
    std::vector<vtkIdType> connectivity;
    offsets.reserve(poly_ids.size() + 1);
    connectivity.reserve(poly_ids.size() * 3);
    // The cell array may store 32- or 64-bit ids, so the lambda is generic over the pointer types
    // and widens each value to vtkIdType.
    visit_cells(in->GetPolys(), [&](const auto* off, const auto* conn, vtkIdType) {
        for (vtkIdType c : poly_ids) {
            for (auto j = off[c]; j < off[c + 1]; ++j) connectivity.push_back(static_cast<vtkIdType>(conn[j]));
            // Each offset is the connectivity length after its polygon, so a triangle followed by
            // a quad gives offsets 0, 3, 7.
            offsets.push_back(static_cast<vtkIdType>(connectivity.size()));
        }
    });

    const geom::UsedIds used_ids(connectivity, np);
    // Rewrites each old point id as its rank among the used ids: polygons touching only points 4,
    // 7 and 9 then refer to 0, 1 and 2. The point and point-data copies below follow the same
    // ascending order, which is what keeps coordinates, attributes and faces in step.
    used_ids.relabel(connectivity);
    const std::vector<vtkIdType>& used = used_ids.ascending();
    const auto n_used = static_cast<vtkIdType>(used.size());
    const auto n_polys = static_cast<vtkIdType>(poly_ids.size());

    auto out = vtkSmartPointer<vtkPolyData>::New();
    auto points = vtkSmartPointer<vtkPoints>::New();
    // Keeps the input's precision. Default vtkPoints are float, and double coordinates would be
    // rounded on the way in.
    points->SetDataType(in->GetPoints()->GetDataType());
    const auto src_points = geom::id_list(used);
    const auto dst_points = iota_list(n_used);
    points->GetData()->InsertTuples(dst_points, src_points, in->GetPoints()->GetData());
    out->SetPoints(points);

    out->SetPolys(geom::make_cell_array(offsets, connectivity));

    out->GetPointData()->CopyAllocate(in->GetPointData(), n_used);
    out->GetPointData()->CopyData(in->GetPointData(), src_points, dst_points);

    // Cell data counts vertex and line cells before the polygons.
    const vtkIdType first = in->GetNumberOfVerts() + in->GetNumberOfLines();
    std::vector<vtkIdType> cells(poly_ids.size());
    // With 2 vertex cells and 1 line in the input, the data of polygon 0 is tuple 3. The output
    // holds polygons only, so its tuples start again at 0.
    for (std::size_t i = 0; i < poly_ids.size(); ++i) cells[i] = first + poly_ids[i];
    out->GetCellData()->CopyAllocate(in->GetCellData(), n_polys);
    out->GetCellData()->CopyData(in->GetCellData(), geom::id_list(cells), iota_list(n_polys));
    return out;
}

// Gives the result its own data object, sharing the arrays but no longer being the filter's
// output, so it can outlive the local filter that made it.
vtkSmartPointer<vtkPolyData> detached(vtkPolyData* filter_output) {
    auto out = vtkSmartPointer<vtkPolyData>::New();
    out->ShallowCopy(filter_output);
    return out;
}

// Checks the vertex, line and strip counts before the polygon sizes, so when it returns true a
// cell id is also a polygon index. A mesh without cells passes too.
bool only_triangles(vtkPolyData* pd) {
    if (pd->GetNumberOfVerts() || pd->GetNumberOfLines() || pd->GetNumberOfStrips()) return false;
    bool ok = true;
    visit_cells(pd->GetPolys(), [&](const auto* off, const auto*, vtkIdType n) {
        for (vtkIdType c = 0; c < n && ok; ++c) ok = off[c + 1] - off[c] == 3;
    });
    return ok;
}

// Triangles only: polygons and strips triangulated, vertex and line cells dropped.
vtkSmartPointer<vtkPolyData> triangulated(vtkPolyData* pd) {
    // Nothing is copied here: the caller gets the input mesh itself and must not change the result
    // as if it were its own.
    if (only_triangles(pd)) return pd;
    vtkNew<vtkTriangleFilter> filter;
    filter->SetInputData(pd);
    // Without vertex and line cells the output's cell data has one tuple per triangle, starting at
    // 0, which the PLY writer counts on when it compares the tuple count with the face count.
    filter->PassVertsOff();
    filter->PassLinesOff();
    filter->Update();
    return detached(filter->GetOutput());
}

// Replaces any array of the same name, so a mesh never carries two sets of colours or provenance.
// The array must have its name set before the call.
void set_cell_array(vtkPolyData* pd, vtkDataArray* array) {
    pd->GetCellData()->RemoveArray(array->GetName());
    pd->GetCellData()->AddArray(array);
}

unsigned char to_byte(double v) {
    // Written as a negated comparison so that NaN also gives 0. Values in range are truncated,
    // which is why callers round first: 127.6 becomes 128 and not 127.
    if (!(v > 0.0)) return 0;
    if (v >= 255.0) return 255;
    return static_cast<unsigned char>(v);
}

}  // namespace

// Counts the parts without building them. A null mesh or one without faces gives 0, whereas
// separate_parts hands back a faceless mesh as a single part.
std::size_t part_count(vtkPolyData* polydata) {
    if (!polydata) return 0;
    const vtkIdType np = polydata->GetNumberOfPoints();
    if (np > vtkIdType(std::numeric_limits<std::uint32_t>::max())) throw InternalError("part_count: too many points");
    // Points joined by the sides of their faces on every core; parts are the sets of used points.
    constexpr std::size_t kGrain = 1 << 15;
    // The sets are keyed by 32-bit point ids, hence the limit checked above before any narrowing
    // cast.
    geom::ConcurrentUnionFind sets(static_cast<std::size_t>(np));
    std::vector<std::atomic<std::uint8_t>> used(static_cast<std::size_t>(np));
    visit_cells(polydata->GetPolys(), [&](const auto* off, const auto* conn, vtkIdType n) {
        core::parallel_ranges(static_cast<std::size_t>(n), kGrain, [&](std::size_t begin, std::size_t end, unsigned) {
            for (auto c = static_cast<vtkIdType>(begin); c < static_cast<vtkIdType>(end); ++c)
                for (auto j = off[c]; j < off[c + 1]; ++j) {
                    const auto id = static_cast<vtkIdType>(conn[j]);
                    // Checked before the id is used as an index. The face's first point passes
                    // through here before any unite call uses it.
                    if (id < 0 || id >= np) throw InternalError("part_count: a face refers to a missing point");
                    // Relaxed order is enough: the flag only ever goes from 0 to 1, and no other
                    // data is published through it.
                    used[std::size_t(id)].store(1, std::memory_order_relaxed);
                    // Joining every corner to the first one is enough to connect the whole face: a
                    // quad needs three unions.
                    if (j > off[c]) sets.unite(std::uint32_t(conn[off[c]]), std::uint32_t(id));
                }
        });
    });
    // Runs only after every union is made, since a point that is still a root halfway through may
    // later be absorbed. Each set has one root, so counting roots counts parts. The used flag
    // leaves out points no face refers to, each of which is its own root: with one triangle on
    // points 0, 1, 2 and loose points 3 and 4, the result is 1.
    std::atomic<std::size_t> count{0};
    core::parallel_ranges(static_cast<std::size_t>(np), kGrain, [&](std::size_t begin, std::size_t end, unsigned) {
        std::size_t here = 0;
        for (std::size_t i = begin; i < end; ++i)
            here += used[i].load(std::memory_order_relaxed) && sets.find(std::uint32_t(i)) == std::uint32_t(i);
        // Each range keeps a local tally and touches the shared counter once, which avoids
        // contention between threads.
        count += here;
    });
    return count;
}

// Connection is through shared point ids, not equal coordinates, so faces that touch at duplicated
// points count as separate parts. A null mesh gives an empty list.
std::vector<vtkSmartPointer<vtkPolyData>> separate_parts(vtkPolyData* polydata) {
    if (!polydata) return {};
    const vtkIdType np = polydata->GetNumberOfPoints();
    const vtkIdType nf = polydata->GetNumberOfPolys();
    if (np > vtkIdType(std::numeric_limits<std::uint32_t>::max()))
        throw InternalError("separate_parts: too many points");

    // Faces sharing a point belong together; groups are numbered from the lowest face.
    geom::UnionFind sets(static_cast<std::size_t>(np));
    // One corner stands for its whole face, because the loop below unites all corners of a face.
    // The value -1 marks a polygon without points, which joins no group.
    std::vector<vtkIdType> first_point(static_cast<std::size_t>(nf), -1);
    visit_cells(polydata->GetPolys(), [&](const auto* off, const auto* conn, vtkIdType n) {
        for (vtkIdType c = 0; c < n; ++c) {
            const auto begin = off[c], end = off[c + 1];
            for (auto j = begin; j < end; ++j) {
                const auto id = static_cast<vtkIdType>(conn[j]);
                if (id < 0 || id >= np) throw InternalError("separate_parts: a face refers to a missing point");
                if (j > begin) sets.unite(std::uint32_t(conn[begin]), std::uint32_t(id));
            }
            if (end > begin) first_point[std::size_t(c)] = static_cast<vtkIdType>(conn[begin]);
        }
    });
    // Indexed by the root point of a set, holding that set's group number or -1 while it has none.
    // Faces are visited in ascending order, so if faces 0 and 2 are joined and face 1 is apart,
    // the groups are {0, 2} and {1}. This also gives extract_polys the ascending ids it expects.
    std::vector<int> label_of_set(static_cast<std::size_t>(np), -1);
    std::vector<std::vector<vtkIdType>> groups;
    for (vtkIdType c = 0; c < nf; ++c) {
        if (first_point[std::size_t(c)] < 0) continue;
        int& label = label_of_set[sets.find(std::uint32_t(first_point[std::size_t(c)]))];
        if (label < 0) {
            label = static_cast<int>(groups.size());
            groups.emplace_back();
        }
        groups[std::size_t(label)].push_back(c);
    }
    // With one group or none, the input itself is returned rather than a copy, so changing that
    // part changes the caller's mesh.
    if (groups.size() <= 1) return {polydata};

    std::vector<vtkSmartPointer<vtkPolyData>> parts;
    parts.reserve(groups.size());
    for (const auto& group : groups) parts.push_back(extract_polys(polydata, group));
    return parts;
}

// Parts and labels run in parallel: labels[i] is the value shared by the faces of part i, in order
// of first appearance. Both are empty when the mesh is null, the array is absent, has several
// components or is too short. A single label still yields a new mesh, unlike separate_parts.
std::vector<vtkSmartPointer<vtkPolyData>> separate_by_label(vtkPolyData* polydata, const char* cell_array,
                                                            std::vector<int>& labels) {
    labels.clear();
    vtkDataArray* values = polydata ? polydata->GetCellData()->GetArray(cell_array) : nullptr;
    if (!values || values->GetNumberOfComponents() != 1) return {};
    const vtkIdType first = polydata->GetNumberOfVerts() + polydata->GetNumberOfLines();
    const vtkIdType nf = polydata->GetNumberOfPolys();
    if (values->GetNumberOfTuples() < first + nf) return {};
    std::vector<std::vector<vtkIdType>> groups;
    for (vtkIdType c = 0; c < nf; ++c) {
        // Values are read past the vertex and line tuples and cut to int, so fractional values
        // with the same whole part fall into the same group.
        const int label = static_cast<int>(values->GetComponent(first + c, 0));
        // A linear search through the labels seen so far, so the cost grows with the number of
        // distinct labels. Face values 5, 5, 2, 5 give labels {5, 2} and groups {0, 1, 3} and {2}.
        auto it = std::find(labels.begin(), labels.end(), label);
        if (it == labels.end()) {
            labels.push_back(label);
            groups.emplace_back();
            it = labels.end() - 1;
        }
        groups[static_cast<std::size_t>(it - labels.begin())].push_back(c);
    }
    std::vector<vtkSmartPointer<vtkPolyData>> parts;
    parts.reserve(groups.size());
    for (const auto& group : groups) parts.push_back(extract_polys(polydata, group));
    return parts;
}

// The triangles of a polydata as arrays, strips and polygons split.
geom::IndexedMesh triangle_arrays(vtkPolyData* polydata) {
    const auto tri = triangulated(polydata);
    // Face corners are stored as int in the result, so a larger point count could not be indexed.
    if (tri->GetNumberOfPoints() > vtkIdType(std::numeric_limits<int>::max()))
        throw InternalError("too many points");
    geom::IndexedMesh mesh;
    const vtkIdType np = tri->GetNumberOfPoints();
    mesh.V.resize(np, 3);
    const PointReader points(tri->GetPoints());
    // Each range writes only its own rows of matrices sized beforehand, so the threads need no
    // locking. The face loop below works the same way.
    core::parallel_ranges(std::size_t(np), std::size_t(1) << 16, [&](std::size_t b, std::size_t e, unsigned) {
        double x[3];
        for (auto i = static_cast<vtkIdType>(b); i < static_cast<vtkIdType>(e); ++i) {
            points.get(i, x);
            mesh.V.row(i) << x[0], x[1], x[2];
        }
    });
    mesh.F.resize(tri->GetNumberOfPolys(), 3);
    visit_cells(tri->GetPolys(), [&](const auto* off, const auto* conn, vtkIdType n) {
        core::parallel_ranges(std::size_t(n), std::size_t(1) << 16, [&](std::size_t b, std::size_t e, unsigned) {
            for (auto c = static_cast<vtkIdType>(b); c < static_cast<vtkIdType>(e); ++c)
                for (int k = 0; k < 3; ++k) mesh.F(c, k) = static_cast<int>(conn[off[c] + k]);
        });
    });
    return mesh;
}

void export_stl(vtkPolyData* polydata, const fs::path& filepath) {
    // Strips count as faces because triangle_arrays splits them; vertex and line cells alone are
    // not enough to write a file.
    if (!polydata || polydata->GetNumberOfPolys() + polydata->GetNumberOfStrips() == 0)
        throw InternalError("export_stl: no face to write to " + filepath.string());
    io::write_stl(filepath, triangle_arrays(polydata));
}

// Returns the mesh whose faces were written, which is the input itself when it already held only
// triangles. export_piece needs it because splitting a quad turns one face into two, and the
// sidecar entries must follow the faces in the file.
vtkSmartPointer<vtkPolyData> write_ply_cell_rgb(vtkPolyData* polydata, const fs::path& filepath) {
    if (!polydata || !polydata->GetPoints()) throw InternalError("write_ply_cell_rgb: no mesh to write");
    const auto tri = triangulated(polydata);
    const vtkIdType nf = tri->GetNumberOfPolys();
    vtkDataArray* rgb = tri->GetCellData()->GetArray(geom::kRgbArray);
    // Tested after triangulation, so the colours are matched against the faces that will be
    // written and not against the original polygons.
    if (!rgb || rgb->GetNumberOfComponents() < 3 || rgb->GetNumberOfTuples() != nf)
        throw InternalError("write_ply_cell_rgb: the mesh has no cell RGB for each face");
    geom::IndexedMesh mesh = triangle_arrays(tri);
    auto* rgb_bytes = vtkUnsignedCharArray::FastDownCast(rgb);
    mesh.face_rgb.resize(static_cast<std::size_t>(nf));
    for (vtkIdType c = 0; c < nf; ++c)
        for (int k = 0; k < 3; ++k)
            mesh.face_rgb[std::size_t(c)][std::size_t(k)] =
                rgb_bytes ? rgb_bytes->GetValue(3 * c + k) : to_byte(std::round(rgb->GetComponent(c, k)));
    io::write_ply(filepath, mesh);
    return tri;
}

// Never throws a standard exception: errors are logged and the mesh file already written stays as
// it is. One source-triangle value is stored per polygon.
void write_piece_sidecar(vtkPolyData* polydata, const fs::path& filepath,
                         const std::optional<Eigen::Matrix4d>& paint_xform) {
    try {
        vtkDataArray* src = polydata ? polydata->GetCellData()->GetArray(geom::kSrcTriArray) : nullptr;
        const vtkIdType nf = polydata ? polydata->GetNumberOfPolys() : 0;
        const vtkIdType first = polydata ? polydata->GetNumberOfVerts() + polydata->GetNumberOfLines() : 0;
        // The array has to cover every cell, since the polygons' values are read after those of
        // vertices and lines.
        if (src && src->GetNumberOfComponents() == 1 && src->GetNumberOfTuples() == polydata->GetNumberOfCells() &&
            nf > 0) {
            std::vector<std::int32_t> values(static_cast<std::size_t>(nf));
            for (vtkIdType f = 0; f < nf; ++f)
                values[std::size_t(f)] = static_cast<std::int32_t>(src->GetComponent(first + f, 0));
            io::write_sidecar(filepath, values, std::nullopt, paint_xform);
        } else {
            // With no usable provenance, an earlier sidecar at this path is removed; left there,
            // it would be paired with the new mesh.
            io::delete_sidecar(filepath, /*use_trash=*/false);
        }
    } catch (const std::exception& error) {
        logger().warning("paint sidecar write failed for ", filepath.string());
        logger().debug("sidecar error: ", error.what());
    }
}

// The returned path can differ in suffix from the one asked for, so callers must use it to find
// the piece. Cell colours take precedence over point colours when both are present.
fs::path export_piece(vtkPolyData* polydata, const fs::path& filepath, const std::optional<Eigen::Matrix4d>& paint_xform) {
    if (!polydata) throw InternalError("export_piece: no mesh to write");
    if (polydata->GetCellData()->GetArray(geom::kRgbArray)) {
        const fs::path ply = core::with_type(filepath, core::PLY_SUFFIX);
        const auto written = write_ply_cell_rgb(polydata, ply);
        write_piece_sidecar(written, ply, paint_xform);
        return ply;
    }
    if (polydata->GetPointData()->GetArray(geom::kRgbArray)) {
        // Each face takes its first point's colour.
        auto coloured = vtkSmartPointer<vtkPolyData>::New();
        // The shallow copy has its own list of cell arrays, so the derived colours are not added
        // to the caller's mesh.
        coloured->ShallowCopy(polydata);
        add_cell_rgb_from_points(coloured);
        // The second call finds cell colours and takes the PLY branch, so the recursion is one
        // level deep. If no colours could be derived, for instance from an array with fewer than 3
        // components, the piece goes on to STL.
        if (coloured->GetCellData()->GetArray(geom::kRgbArray)) return export_piece(coloured, filepath, paint_xform);
    }
    // STL data never goes into a file named .ply.
    const fs::path stl = core::is_ply_piece(filepath) ? core::with_type(filepath, core::STL_SUFFIX) : filepath;
    export_stl(polydata, stl);
    write_piece_sidecar(polydata, stl, paint_xform);
    return stl;
}

void add_cell_rgb_from_points(vtkPolyData* polydata) {
    if (!polydata) return;
    vtkDataArray* point_rgb = polydata->GetPointData()->GetArray(geom::kRgbArray);
    const vtkIdType nc = polydata->GetNumberOfCells();
    const vtkIdType np = polydata->GetNumberOfPoints();
    // An array shorter than the point list is refused because any point id may be looked up below.
    // The mesh is then left as it was.
    if (!point_rgb || nc == 0 || point_rgb->GetNumberOfComponents() < 3 || point_rgb->GetNumberOfTuples() < np)
        return;
    auto* bytes = vtkUnsignedCharArray::FastDownCast(point_rgb);
    const int ncomp = point_rgb->GetNumberOfComponents();
    auto cell_rgb = vtkSmartPointer<vtkUnsignedCharArray>::New();
    cell_rgb->SetName(geom::kRgbArray);
    cell_rgb->SetNumberOfComponents(3);
    cell_rgb->SetNumberOfTuples(nc);
    unsigned char* out = cell_rgb->GetPointer(0);
    const auto colour_of = [&](vtkIdType cell, vtkIdType point) {
        // The stride follows the source array while the output always has 3 components: with 4
        // components, point 2 is read from bytes 8, 9 and 10 and its fourth value is dropped.
        // Other number types are rounded and clamped to 0 to 255.
        for (int k = 0; k < 3; ++k)
            out[3 * cell + k] = bytes ? bytes->GetValue(point * ncomp + k)
                                      : to_byte(std::round(point_rgb->GetComponent(point, k)));
    };
    // With triangles only, the polygon index is the cell id and the connectivity can be read
    // directly. Mixed meshes go through GetCellPoints, which numbers all cell kinds together.
    if (only_triangles(polydata)) {
        visit_cells(polydata->GetPolys(), [&](const auto* off, const auto* conn, vtkIdType n) {
            for (vtkIdType c = 0; c < n; ++c) colour_of(c, static_cast<vtkIdType>(conn[off[c]]));
        });
    } else {
        vtkNew<vtkIdList> ids;
        for (vtkIdType c = 0; c < nc; ++c) {
            polydata->GetCellPoints(c, ids);
            // A cell without points has no colour to take and becomes black; the new array is not
            // initialised, so it must be written for every cell.
            if (ids->GetNumberOfIds() > 0) colour_of(c, ids->GetId(0));
            else std::memset(out + 3 * c, 0, 3);
        }
    }
    set_cell_array(polydata, cell_rgb);
}

// Colours every cell, vertex and line cells included, and replaces earlier cell colours. A null
// mesh or one without cells is left alone.
void set_uniform_cell_rgb(vtkPolyData* polydata, const geom::Rgb& rgb) {
    if (!polydata || polydata->GetNumberOfCells() == 0) return;
    const vtkIdType nc = polydata->GetNumberOfCells();
    auto cell_rgb = vtkSmartPointer<vtkUnsignedCharArray>::New();
    cell_rgb->SetName(geom::kRgbArray);
    cell_rgb->SetNumberOfComponents(3);
    cell_rgb->SetNumberOfTuples(nc);
    unsigned char* out = cell_rgb->GetPointer(0);
    for (vtkIdType c = 0; c < nc; ++c) std::memcpy(out + 3 * c, rgb.data(), 3);
    set_cell_array(polydata, cell_rgb);
}

// The mesh gains the provenance array only when the sidecar loads and has exactly one entry per
// cell. Otherwise its cell data stays untouched, and a failed load is logged, not thrown.
void add_cell_src_from_sidecar(vtkPolyData* polydata, const fs::path& filepath) {
    if (!polydata) return;
    try {
        const vtkIdType nc = polydata->GetNumberOfCells();
        const auto src = io::load_sidecar(filepath, static_cast<std::size_t>(nc));
        if (!src) return;
        // The copy below fills a buffer of nc values, so a longer list would run past its end and
        // a shorter one would leave entries unset.
        if (static_cast<vtkIdType>(src->size()) != nc) {
            logger().debug("paint sidecar of ", filepath.string(), " has ", src->size(), " entries for ", nc,
                           " faces; ignored");
            return;
        }
        auto array = vtkSmartPointer<vtkTypeInt32Array>::New();
        array->SetName(geom::kSrcTriArray);
        array->SetNumberOfValues(nc);
        std::copy(src->begin(), src->end(), array->GetPointer(0));
        set_cell_array(polydata, array);
    } catch (const std::exception& error) {
        logger().warning("paint sidecar load failed for ", filepath.string());
        logger().debug("sidecar error: ", error.what());
    }
}

// Gives every cell the marker for no source triangle, replacing provenance already there, so the
// mesh carries the array even when none of its faces has an origin to record.
void set_no_provenance_cells(vtkPolyData* polydata) {
    if (!polydata || polydata->GetNumberOfCells() == 0) return;
    auto array = vtkSmartPointer<vtkTypeInt32Array>::New();
    array->SetName(geom::kSrcTriArray);
    array->SetNumberOfValues(polydata->GetNumberOfCells());
    array->FillValue(paint::SRC_NONE);
    set_cell_array(polydata, array);
}

}  // namespace morcela::surfacic
