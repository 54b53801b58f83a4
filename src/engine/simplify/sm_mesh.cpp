/*
 * Reads a body, decimates it and checks the result. _decimate sends the mesh to the child process
 * or, when that is unusable, to VTK, then strips duplicate and folded triangles. Decimated
 * coordinates are held as doubles but rounded to float32 before that step, because it compares
 * them exactly. The flipped-normal estimate stands apart: a reference is built from the input
 * mesh, then probed with the centroids of the output faces.
 */
#include "simplify/sm_mesh.hpp"

#include "core/log.hpp"
#include "core/piece_files.hpp"
#include "core/temp_folder.hpp"
#include "geom/polydata.hpp"
#include "geom/sewing.hpp"
#include "io/mesh_file.hpp"
#include "io/ply.hpp"
#include "io/stl.hpp"
#include "paint/paint_codec.hpp"

#include <vtkCellData.h>
#include <vtkDataArray.h>
#include <vtkPolyDataNormals.h>
#include <vtkQuadricDecimation.h>
#include <vtkStaticCellLocator.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <random>
#include <regex>

namespace morcela::simplify {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.simplify.sm_mesh"); }

}  // namespace

// Coordinates are narrowed to float before the sewing, so points that differ only beyond float
// precision merge: 1.0 and 1.00000001 become one point. The result is widened back to double
// without changing the float values.
geom::IndexedMesh weld_float_exact(const Eigen::MatrixX3d& points, const FacesI64& faces) {
    std::vector<float> xyz(static_cast<std::size_t>(points.rows()) * 3);
    for (Eigen::Index i = 0; i < points.rows(); ++i)
        for (int c = 0; c < 3; ++c) xyz[static_cast<std::size_t>(i) * 3 + c] = static_cast<float>(points(i, c));
    std::vector<std::int64_t> conn(static_cast<std::size_t>(faces.rows()) * 3);
    for (Eigen::Index f = 0; f < faces.rows(); ++f)
        for (int c = 0; c < 3; ++c) conn[static_cast<std::size_t>(f) * 3 + c] = faces(f, c);
    const geom::SewnArrays sewn = geom::sew_arrays(xyz, conn);
    geom::IndexedMesh mesh;
    mesh.V.resize(static_cast<Eigen::Index>(sewn.num_points()), 3);
    for (std::size_t i = 0; i < sewn.num_points(); ++i)
        for (int c = 0; c < 3; ++c) mesh.V(static_cast<Eigen::Index>(i), c) = sewn.points[i * 3 + c];
    mesh.F.resize(static_cast<Eigen::Index>(sewn.num_faces()), 3);
    for (std::size_t f = 0; f < sewn.num_faces(); ++f)
        for (int c = 0; c < 3; ++c) mesh.F(static_cast<Eigen::Index>(f), c) = static_cast<int>(sewn.faces[f * 3 + c]);
    return mesh;
}

std::optional<ColorReference> _color_reference(const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces,
                                               const std::vector<geom::Rgb>& point_rgb) {
    // Having no colours is a normal case and passes silently, unlike the mismatched count below,
    // which is logged.
    if (point_rgb.empty() || faces.rows() == 0) return std::nullopt;
    if (point_rgb.size() != static_cast<std::size_t>(points.rows())) {
        logger().warning("Colour array has ", point_rgb.size(), " rows for ", points.rows(),
                         " points: simplified without colours");
        return std::nullopt;
    }
    ColorReference ref;
    ref.centroids.resize(faces.rows(), 3);
    ref.colors.resize(static_cast<std::size_t>(faces.rows()));
    for (Eigen::Index f = 0; f < faces.rows(); ++f) {
        // Corners are checked before the points are read through them. One bad index drops the
        // whole reference, so a caller never gets a partly filled one.
        for (int c = 0; c < 3; ++c)
            if (faces(f, c) < 0 || faces(f, c) >= points.rows()) return std::nullopt;
        ref.centroids.row(f) = (points.row(faces(f, 0)) + points.row(faces(f, 1)) + points.row(faces(f, 2))) / 3.0;
        ref.colors[static_cast<std::size_t>(f)] = point_rgb[static_cast<std::size_t>(faces(f, 0))];
    }
    return ref;
}

// Each format takes its own way to a mesh: STL is used as read, OBJ is welded in memory, and the
// rest goes through a temporary STL. Only that last way can give a colour reference.
BodyRead _read_mesh(const fs::path& path) {
    const io::MeshFormat format = io::mesh_format(path);
    BodyRead body;
    std::vector<geom::Rgb> vertex_rgb;
    geom::IndexedMesh ply = io::read_mesh(path, {.vertex_rgb = &vertex_rgb});
    if (format == io::MeshFormat::Stl) {
        body.mesh = std::move(ply);
        return body;
    }
    if (format == io::MeshFormat::Obj) {
        body.mesh = weld_float_exact(ply.V, ply.F.cast<std::int64_t>());
        return body;
    }
    // Taken from the points and faces as read, before the STL step merges points and loses their
    // colours.
    body.color_ref = _color_reference(ply.V, ply.F, vertex_rgb);
    // Through a binary STL and its reader, which merges coincident points.
    ply.face_rgb.clear();
    ply.src_tri.clear();
    // Removed with its contents on return, and also when the write or the read throws.
    const core::TempFolder scratch("mcl_simplify_read_");
    const fs::path stl = scratch.path / "body.stl";
    io::write_stl(stl, ply);
    body.mesh = io::read_stl(stl, io::StlPoints::Shared);
    return body;
}

// Only one suffix at the very end goes: "part-SIM3" gives "part", while "part-SIM1-SIM2" gives
// "part-SIM1". The expression is static, so it is built once.
std::string simplify_base_stem(const fs::path& path) {
    static const std::regex suffix("-SIM\\d*$", std::regex::icase);
    return std::regex_replace(path.stem().string(), suffix, "");
}

// Starting from the bare stem keeps suffixes from piling up: "part-SIM2.ply" with ".stl" tries
// "part-SIM.stl", then "part-SIM1.stl". Only the name is chosen; no file is created.
fs::path _next_sim_output_path(const fs::path& input_path, const std::string& ext) {
    const fs::path folder = input_path.parent_path();
    const std::string base = simplify_base_stem(input_path);
    fs::path candidate = folder / (base + "-SIM" + ext);
    for (long long k = 1; core::any_exists(candidate); ++k) candidate = folder / (base + "-SIM" + std::to_string(k) + ext);
    return candidate;
}

// Works in three passes: equal points get a common id, faces are sorted by their ids so that equal
// triangles lie side by side, and each run of equals is reduced to one face or none. The returned
// faces keep their original point indices; the ids serve only the comparison. A face index outside
// the points throws std::invalid_argument.
std::pair<Eigen::MatrixX3i, DedupStats> _drop_duplicate_triangles(const Eigen::MatrixX3d& points,
                                                                  const Eigen::MatrixX3i& faces) {
    DedupStats stats;
    const Eigen::Index m = faces.rows();
    stats.keep.assign(static_cast<std::size_t>(m), true);
    if (m == 0) return {faces, stats};
    // Welded ids: one sort of the points (records side by side: the sort reads no scattered rows).
    const Eigen::Index n = points.rows();
    struct PointKey {
        double x, y, z;
        Eigen::Index i;
    };
    std::vector<PointKey> by_xyz(static_cast<std::size_t>(n));
    for (Eigen::Index i = 0; i < n; ++i) by_xyz[static_cast<std::size_t>(i)] = {points(i, 0), points(i, 1), points(i, 2), i};
    auto less_xyz = [](const PointKey& a, const PointKey& b) {
        if (a.x != b.x) return a.x < b.x;
        if (a.y != b.y) return a.y < b.y;
        if (a.z != b.z) return a.z < b.z;
        return false;
    };
    // The index breaks ties, which makes the order of equal points definite. The ids do not depend
    // on it.
    std::sort(by_xyz.begin(), by_xyz.end(), [&](const PointKey& a, const PointKey& b) {
        return less_xyz(a, b) || (!less_xyz(b, a) && a.i < b.i);
    });
    std::vector<std::int64_t> id(static_cast<std::size_t>(n));
    std::int64_t next = -1;
    for (std::size_t i = 0; i < by_xyz.size(); ++i) {
        // The id grows only where the coordinates change. For points A, B, A with A below B, the
        // sorted order is 0, 2, 1 and the ids become 0, 1, 0.
        if (i == 0 || less_xyz(by_xyz[i - 1], by_xyz[i])) ++next;
        id[static_cast<std::size_t>(by_xyz[i].i)] = next;
    }
    // Swapping with an empty vector releases the memory before the face arrays are filled; clear()
    // would keep it.
    std::vector<PointKey>().swap(by_xyz);
    // Welded triples; flat faces out.
    std::vector<std::array<std::int64_t, 3>> tri(static_cast<std::size_t>(m));
    struct FaceKey {
        std::array<std::int64_t, 3> k;  // the welded corners, sorted
        std::size_t f;
    };
    std::vector<FaceKey> live;
    live.reserve(static_cast<std::size_t>(m));
    for (Eigen::Index f = 0; f < m; ++f) {
        auto& t = tri[static_cast<std::size_t>(f)];
        for (int c = 0; c < 3; ++c) {
            const int v = faces(f, c);
            if (v < 0 || v >= n) throw std::invalid_argument("face refers to a missing point");
            t[static_cast<std::size_t>(c)] = id[static_cast<std::size_t>(v)];
        }
        // Tested on welded ids, so a face whose corners are different points at the same place is
        // flat too. Flat faces never enter the groups below.
        if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) {
            stats.keep[static_cast<std::size_t>(f)] = false;
            ++stats.flat;
        } else {
            // The key is sorted for grouping, while tri keeps the corner order that positive needs
            // later.
            FaceKey key{t, static_cast<std::size_t>(f)};
            std::sort(key.k.begin(), key.k.end());
            live.push_back(key);
        }
    }
    auto same = [](const FaceKey& a, const FaceKey& b) { return a.k[0] == b.k[0] && a.k[1] == b.k[1] && a.k[2] == b.k[2]; };
    // One sort of the faces by their sorted triple, input order within a run.
    std::sort(live.begin(), live.end(), [](const FaceKey& a, const FaceKey& b) {
        if (a.k[0] != b.k[0]) return a.k[0] < b.k[0];
        if (a.k[1] != b.k[1]) return a.k[1] < b.k[1];
        if (a.k[2] != b.k[2]) return a.k[2] < b.k[2];
        return a.f < b.f;
    });
    // Tells the two orientations apart whatever corner a face starts from: beginning at the
    // smallest id, is the next one smaller than the last? (4,7,9) and (7,9,4) give true, (7,4,9)
    // gives false.
    auto positive = [&](std::size_t f) {
        const auto& t = tri[f];
        const int start = t[0] < t[1] ? (t[0] < t[2] ? 0 : 2) : (t[1] < t[2] ? 1 : 2);
        return t[static_cast<std::size_t>((start + 1) % 3)] < t[static_cast<std::size_t>((start + 2) % 3)];
    };
    for (std::size_t i = 0; i < live.size();) {
        std::size_t j = i + 1;
        while (j < live.size() && same(live[j], live[i])) ++j;
        if (j - i > 1) {
            ++stats.groups;
            std::size_t p = 0, q = 0;
            // p and q count the two orientations within the run. A run with both is a fold;
            // otherwise its faces merely repeat each other.
            for (std::size_t r = i; r < j; ++r) (positive(live[r].f) ? p : q) += 1;
            (p > 0 && q > 0 ? stats.folds : stats.same_dir) += 1;
            for (std::size_t r = i; r < j; ++r) stats.keep[live[r].f] = false;
            // The first face in input order of the more frequent orientation stays, so two against
            // one leaves one face. An equal count, such as a triangle folded onto its opposite,
            // leaves none.
            if (p != q) {
                const bool majority = p > q;
                for (std::size_t r = i; r < j; ++r)
                    if (positive(live[r].f) == majority) {
                        stats.keep[live[r].f] = true;
                        break;
                    }
            }
        }
        i = j;
    }
    Eigen::MatrixX3i kept(m, 3);
    Eigen::Index k = 0;
    for (Eigen::Index f = 0; f < m; ++f)
        if (stats.keep[static_cast<std::size_t>(f)]) kept.row(k++) = faces.row(f);
    kept.conservativeResize(k, 3);
    // Flat faces are included, since keep is false for them as well.
    stats.removed = static_cast<std::size_t>(m - k);
    return {kept, stats};
}

// The cast drops the fraction: 10 faces at a reduction of 0.75 give 2.5, hence 2. The lower bound
// matters on small meshes, where 3 faces at 0.75 would otherwise give 0.
std::int64_t target_count(std::int64_t n_faces, double reduction) {
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(n_faces) * (1.0 - reduction)));
}

geom::IndexedMesh vtk_quadric_decimation(const geom::IndexedMesh& mesh, double reduction, bool volume_preservation) {
    // Only points and faces are handed over; colours and source triangles have no meaning for the
    // new faces.
    geom::IndexedMesh plain;
    plain.V = mesh.V;
    plain.F = mesh.F;
    auto filter = vtkSmartPointer<vtkQuadricDecimation>::New();
    filter->SetInputData(geom::to_polydata(plain, geom::PointPrecision::Float));
    filter->SetTargetReduction(reduction);
    filter->SetVolumePreservation(volume_preservation ? 1 : 0);
    filter->Update();
    geom::IndexedMesh out = geom::from_polydata(filter->GetOutput());
    // Rounded to float32 like the child's result in _decimate, so both engines give the same kind
    // of coordinates.
    out.V = out.V.cast<float>().cast<double>();
    out.face_rgb.clear();
    out.src_tri.clear();
    return out;
}

geom::IndexedMesh _decimate(const geom::IndexedMesh& mesh, double reduction, bool volume_preservation,
                            const IsolatedRun& run, DedupStats& stats, std::string& tag) {
    const std::int64_t target = target_count(mesh.F.rows(), reduction);
    geom::IndexedMesh out;
    try {
        // No group is passed, so this is the one-block mode with a single target. The child is not
        // given volume_preservation, which only the VTK fallback uses.
        std::vector<Decimated> groups = _run_engine_isolated(run, mesh.V, mesh.F, {target}, false);
        // Rounding comes before the duplicate search below, so points that become equal in float32
        // are seen as equal there.
        out.V = groups.at(0).points.cast<float>().cast<double>();
        out.F = groups.at(0).faces.cast<int>();
        tag = ENGINE_TAG;
    } catch (const Cancelled&) {
        throw;
    } catch (const EngineStopped&) {
        throw;
    } catch (const std::exception& error) {
        logger().warning("Decimation child unusable (", error.what(), "): VTK quadric decimation in process");
        out = vtk_quadric_decimation(mesh, reduction, volume_preservation);
        tag = FALLBACK_TAG;
    }
    try {
        auto [kept, found] = _drop_duplicate_triangles(out.V, out.F);
        stats = std::move(found);
        // Only the face list changes. Points that lose their last face stay in out.V, so the
        // indices remain valid.
        if (stats.removed > 0) out.F = std::move(kept);
    } catch (const std::exception& error) {
        // A failed clean-up does not cost the decimation: the mesh is returned as it was, with
        // empty statistics.
        logger().warning("Duplicate removal failed: ", error.what());
        stats = DedupStats{};
    }
    return out;
}

namespace {

// The mesh with consistent face normals, as the flipped count compares them.
vtkSmartPointer<vtkPolyData> with_face_normals(const geom::IndexedMesh& mesh) {
    geom::IndexedMesh plain;
    plain.V = mesh.V;
    plain.F = mesh.F;
    auto filter = vtkSmartPointer<vtkPolyDataNormals>::New();
    filter->SetInputData(geom::to_polydata(plain));
    filter->ComputeCellNormalsOn();
    filter->ComputePointNormalsOff();
    // Splitting would duplicate points along sharp edges, and only cell normals are wanted here.
    filter->SplittingOff();
    filter->ConsistencyOn();
    filter->Update();
    // The smart pointer holds its own reference, so the output survives the filter, which is
    // released on return.
    vtkSmartPointer<vtkPolyData> out = filter->GetOutput();
    return out;
}

}  // namespace

FlipReference _flip_reference(const geom::IndexedMesh& before) {
    FlipReference ref;
    // Both pointers stay null for an empty mesh; the count takes that as nothing to compare and
    // returns 0.
    if (before.F.rows() == 0) return ref;
    ref.surface = with_face_normals(before);
    ref.locator = vtkSmartPointer<vtkStaticCellLocator>::New();
    ref.locator->SetDataSet(ref.surface);
    ref.locator->BuildLocator();
    return ref;
}

// Builds the reference anew on each call. With several outputs for one input, build it once and
// use the other overload.
std::int64_t _count_flipped_normals(const geom::IndexedMesh& before, const geom::IndexedMesh& after,
                                    const std::function<void(int, std::size_t, std::size_t)>& progress) {
    if (before.F.rows() == 0 || after.F.rows() == 0) return 0;
    return _count_flipped_normals(_flip_reference(before), after, progress);
}

std::int64_t _count_flipped_normals(const FlipReference& before, const geom::IndexedMesh& after,
                                    const std::function<void(int, std::size_t, std::size_t)>& progress) {
    if (!before.surface || !before.locator || after.F.rows() == 0) return 0;
    vtkPolyData* in_pd = before.surface;
    vtkStaticCellLocator* locator = before.locator;
    vtkSmartPointer<vtkPolyData> out_pd = with_face_normals(after);
    vtkDataArray* in_n = in_pd->GetCellData()->GetNormals();
    vtkDataArray* out_n = out_pd->GetCellData()->GetNormals();
    if (!in_n || !out_n || out_pd->GetNumberOfCells() == 0) return 0;
    const std::size_t n = static_cast<std::size_t>(out_pd->GetNumberOfCells());
    std::vector<std::size_t> sample(n);
    std::iota(sample.begin(), sample.end(), std::size_t{0});
    double scale = 1.0;
    if (n > _MAX_FLIP_SAMPLE) {
        // A partial shuffle draws distinct faces, as position i swaps only with itself or a later
        // one. The fixed seed makes a repeated run with the same library draw the same sample.
        std::mt19937_64 rng(42);
        for (std::size_t i = 0; i < _MAX_FLIP_SAMPLE; ++i) {
            std::uniform_int_distribution<std::size_t> pick(i, n - 1);
            std::swap(sample[i], sample[pick(rng)]);
        }
        sample.resize(_MAX_FLIP_SAMPLE);
        // Each sampled face stands for this many: with 20000 faces and 5000 samples the factor is
        // 4, so 30 flipped ones are reported as 120.
        scale = static_cast<double>(n) / static_cast<double>(_MAX_FLIP_SAMPLE);
    }
    std::size_t flipped = 0;
    for (std::size_t s = 0; s < sample.size(); ++s) {
        // Called every 500 samples, first at 0 percent. As s stays below the size, 100 is never
        // reported from here.
        if (s % 500 == 0 && progress)
            progress(static_cast<int>(100 * s / sample.size()), s, sample.size());
        // The same number serves as a row of after.F and as a cell of out_pd, so the cells must
        // keep the order of the faces.
        const auto f = static_cast<Eigen::Index>(sample[s]);
        const Eigen::Vector3d c = (after.V.row(after.F(f, 0)) + after.V.row(after.F(f, 1)) + after.V.row(after.F(f, 2))) / 3.0;
        double query[3] = {c.x(), c.y(), c.z()}, closest[3];
        vtkIdType cell = -1;
        int sub = 0;
        double dist2 = 0;
        locator->FindClosestPoint(query, closest, cell, sub, dist2);
        // Without a nearest cell there is no normal to compare; the face is passed over and counts
        // as not flipped.
        if (cell < 0 || cell >= in_pd->GetNumberOfCells()) continue;
        double a[3], b[3];
        in_n->GetTuple(cell, a);
        out_n->GetTuple(static_cast<vtkIdType>(f), b);
        // A negative dot product means the normals are more than 90 degrees apart; exactly
        // perpendicular ones are not counted.
        if (a[0] * b[0] + a[1] * b[1] + a[2] * b[2] < 0) ++flipped;
    }
    return static_cast<std::int64_t>(static_cast<double>(flipped) * scale);
}

}  // namespace morcela::simplify
