/*
 * Hollows a body on a voxel grid and joins the cavity found there to the body's original faces.
 * generate_shell picks a free name, has internal_shell write the cavity to a temporary STL, reads
 * it back turned around, measures the wall if asked, and writes both surfaces as one mesh.
 * internal_shell rasterizes the body, takes the skin's cubes and then the wall off the solid, and
 * extracts what is left. Progress and cancelling go through the callbacks in ShellOptions. A
 * cancel is an exception, so cleanup hangs on the temporary's destructor and on the catch block in
 * generate_shell.
 */
#include "duzezorur/algorithm.hpp"

#include "core/log.hpp"
#include "core/atomic_file.hpp"
#include "core/piece_files.hpp"
#include "duzezorur/shell_names.hpp"
#include "duzezorur/voxel_ops.hpp"
#include "geom/polydata.hpp"
#include "io/mesh_file.hpp"
#include "io/ply.hpp"
#include "io/stl.hpp"
#include "io/working_ply.hpp"

#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkIdTypeArray.h>
#include <vtkPointData.h>
#include <vtkPolyDataConnectivityFilter.h>
#include <vtkStaticCellLocator.h>
#include <vtkUnsignedCharArray.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <system_error>
#include <vector>

namespace morcela::duzezorur {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.duzezorur.algorithm"); }

// Grids above this many points would need tens of gigabytes.
constexpr std::int64_t MAX_GRID_POINTS = std::int64_t(4) << 30;

// Raised both when erosion leaves no solid at all and when all the remaining pieces are too small
// to keep.
constexpr char NO_SHELL[] = "No internal shell: the part is thinner than twice the requested thickness everywhere";

// Throws instead of returning a flag, so the run stops at once and destructors clean up on the way
// out. An empty check_cancel means that the run cannot be cancelled.
void probe(const ShellOptions& options) {
    if (options.check_cancel && options.check_cancel()) throw Cancelled();
}

// Tests the cancel probe, then announces the step.
void announce(const ShellOptions& options, int step, const char* label) {
    probe(options);
    if (options.progress) options.progress(step, label);
}

// A bare file name has an empty parent path, which names no folder to create, so it is passed
// over.
void make_parent(const fs::path& path) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
}

void write_stl_of(vtkPolyData* mesh, const fs::path& path) {
    make_parent(path);
    io::write_stl(path, geom::from_polydata(mesh));
}

// Takes the overload with an error code because it runs in a destructor and in a catch block,
// where a second exception would end the program or hide the first one.
void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// The connected pieces of surface with at least MIN_CAVITY_FACES triangles, extracted in one
// pass (surface itself when all are kept); counts of kept and dropped pieces.
vtkSmartPointer<vtkPolyData> keep_cavity_pieces(vtkPolyData* surface, int& kept, int& dropped) {
    // One run labels all the regions, and the region number links the sizes read here to the
    // labels read below.
    auto regions = vtkSmartPointer<vtkPolyDataConnectivityFilter>::New();
    regions->SetInputData(surface);
    regions->SetExtractionModeToAllRegions();
    regions->ColorRegionsOn();
    regions->Update();
    vtkIdTypeArray* sizes = regions->GetRegionSizes();
    const int n = regions->GetNumberOfExtractedRegions();
    std::vector<char> keep(static_cast<std::size_t>(std::max(n, 0)), 0);
    kept = dropped = 0;
    for (int r = 0; r < n; ++r) {
        // A region of 50 triangles stays and one of 49 is a crumb. A region without a recorded
        // size counts as a crumb too.
        keep[r] = sizes && r < sizes->GetNumberOfTuples() && sizes->GetValue(r) >= MIN_CAVITY_FACES;
        (keep[r] ? kept : dropped) += 1;
    }
    // With nothing kept the surface also comes back whole, so the caller has to look at kept, not
    // at the face count, to learn that there is no cavity.
    if (dropped == 0 || kept == 0) return surface;

    vtkPolyData* labelled = regions->GetOutput();
    // Region of each cell: its own label, else the label of its first point.
    vtkDataArray* cell_ids = labelled->GetCellData()->GetArray("RegionId");
    vtkDataArray* point_ids = labelled->GetPointData()->GetArray("RegionId");
    if (!cell_ids && !point_ids) throw std::runtime_error("connectivity filter gave no region ids");
    // offsets starts at 0 and gains the running length after each kept cell: two triangles give 0,
    // 3, 6, and cell c spans offsets[c] to offsets[c + 1].
    std::vector<vtkIdType> offsets{0}, connectivity;
    geom::visit_cells(labelled->GetPolys(), [&](const auto* off, const auto* conn, vtkIdType cells) {
        for (vtkIdType c = 0; c < cells; ++c) {
            // An empty cell has no first point by which to look up a region.
            if (off[c + 1] <= off[c]) continue;
            const auto region = static_cast<vtkIdType>(cell_ids ? cell_ids->GetTuple1(c)
                                                                : point_ids->GetTuple1(conn[off[c]]));
            if (region < 0 || region >= n || !keep[std::size_t(region)]) continue;
            for (auto k = off[c]; k < off[c + 1]; ++k) connectivity.push_back(conn[k]);
            offsets.push_back(vtkIdType(connectivity.size()));
        }
    });
    auto pieces = vtkSmartPointer<vtkPolyData>::New();
    // The point list is shared whole, so the copied ids stay valid; the cleaning then drops points
    // that no kept cell uses.
    pieces->SetPoints(labelled->GetPoints());
    pieces->SetPolys(geom::make_cell_array(offsets, connectivity));
    return triangulate_and_clean(pieces);
}

// The largest connected piece of surface, cleaned.
vtkSmartPointer<vtkPolyData> largest_piece(vtkPolyData* surface) {
    auto regions = vtkSmartPointer<vtkPolyDataConnectivityFilter>::New();
    regions->SetInputData(surface);
    regions->SetExtractionModeToLargestRegion();
    regions->Update();
    return triangulate_and_clean(regions->GetOutput());
}

// The comparison is negated so that NaN, which fails every ordering test, is refused as well. The
// padding may be zero or negative here, since internal_shell raises it to the least it needs.
void check_values(const ShellOptions& options) {
    for (double value : {options.thickness_mm, options.voxel_mm})
        if (!(value > 0.0) || !std::isfinite(value))
            throw DuzeZorurError("DuzeZorur: thickness and voxel size must be positive numbers");
    if (!std::isfinite(options.pad_mm)) throw DuzeZorurError("DuzeZorur: the padding must be a number");
}

// Steps 0 to 6. owned_target: output_path is this run's own temporary file, replaced in place.
void internal_shell(const fs::path& input_path, const fs::path& output_path, const ShellOptions& options,
                    bool owned_target) {
    if (stem_ends_shelled(input_path))
        throw DuzeZorurError(
            "DuzeZorur: this STL already looks shelled ({name}). Please run DuzeZorur on the original STL "
            "(without '+She_...mm').",
            {{"name", input_path.filename().string()}});
    std::error_code ec;
    if (!fs::exists(input_path, ec)) throw DuzeZorurError("Input STL not found: " + input_path.string());
    if (fs::is_directory(output_path, ec)) throw DuzeZorurError("Target path is a directory: " + output_path.string());
    // symlink_status looks at the link itself, so a link whose target is gone is still found and
    // removed. The run's own temporary stays in place, because removing it would give up the name
    // that mkstemps reserved.
    if (!owned_target && fs::exists(fs::symlink_status(output_path, ec)) && !fs::remove(output_path, ec))
        throw DuzeZorurError("Unable to prepare target file: " + output_path.string());
    check_values(options);

    const double voxel = options.voxel_mm;
    // The contour closes only where the solid stays off the grid's border, so the air around the
    // box has a minimum. With a 28 mm wall and 3 mm voxels it is 34 mm and a padding of 80 stands;
    // a 100 mm wall raises it to 106.
    const double pad = std::max(options.pad_mm, options.thickness_mm + 2.0 * voxel);

    announce(options, 0, "DuzeZorur: Reading source mesh");
    vtkSmartPointer<vtkPolyData> source = read_geometry(input_path);
    if (source->GetNumberOfPolys() == 0) throw DuzeZorurError("DuzeZorur: the source mesh holds no triangle");

    announce(options, 1, "DuzeZorur: Rasterizing volume");
    std::array<double, 6> bounds{};
    source->GetBounds(bounds.data());
    GridSpec spec;
    try {
        spec = grid_over(bounds, voxel, pad);
    } catch (const std::exception&) {
        throw DuzeZorurError("DuzeZorur: the voxel grid would be too large; choose a larger voxel size");
    }
    // Each axis can fit an int while the product is far too large: 2000 points a side make 8
    // billion, over the limit of 4294967296. The test has to come before rasterize_inside
    // allocates a byte for each point.
    if (spec.points() > MAX_GRID_POINTS)
        throw DuzeZorurError("DuzeZorur: the voxel grid would be too large; choose a larger voxel size");
    // Kept beside the marked copy, because the outer voxel skin is taken from this grid, before
    // skin and wall are cut away.
    vtkSmartPointer<vtkImageData> inside = rasterize_inside(source, spec);

    announce(options, 2, "DuzeZorur: Marking the skin");
    SkinMarks marks;
    vtkSmartPointer<vtkImageData> marked;
    try {
        marked = mark_skin_as_air(inside, source, &marks);
    } catch (const std::invalid_argument&) {
        throw DuzeZorurError("DuzeZorur: the source mesh is not fully triangulated");
    }
    logger().info("DuzeZorur: ", marks.touched, " grid cubes touched by the skin, ", marks.solid_to_air,
                  " solid -> air");

    announce(options, 3, "DuzeZorur: Extracting shell band");
    const int radius = erosion_radius(options.thickness_mm, voxel);
    vtkSmartPointer<vtkImageData> shrunk = options.erosion == ErosionKernel::Vtk ? erode_material_vtk(marked, radius)
                                                                                 : erode_material(marked, radius);
    // Released as soon as the next grid exists: at one byte for each point a grid can take
    // gigabytes, and the next step needs memory of its own.
    marked = nullptr;

    announce(options, 4, "DuzeZorur: Generating surfaces");
    vtkSmartPointer<vtkPolyData> surface = grid_surface(shrunk);
    shrunk = nullptr;
    if (surface->GetNumberOfPolys() == 0) throw DuzeZorurError(NO_SHELL);

    announce(options, 5, "DuzeZorur: Detecting shells");
    int kept = 0, dropped = 0;
    surface = keep_cavity_pieces(surface, kept, dropped);
    {
        char line[256];
        core::ClassicNumbers classic;
        std::snprintf(line, sizeof line,
                      "DuzeZorur: thickness %.1f mm -> %d cubes of %.2f mm ; %d cavity piece(s) kept, %d crumb(s) "
                      "under %d faces dropped",
                      options.thickness_mm, radius, voxel, kept, dropped, MIN_CAVITY_FACES);
        logger().info(line);
    }
    // Only crumbs were found when kept is 0; the surface still holds their faces then.
    if (kept == 0 || surface->GetNumberOfPolys() == 0) throw DuzeZorurError(NO_SHELL);

    if (options.external_shell_path) {
        // Only the largest piece goes into this copy, so smaller separate surfaces, such as those
        // around voids in the body, are left out.
        vtkSmartPointer<vtkPolyData> skin = turned_inside_out(largest_piece(grid_surface(inside)));
        write_stl_of(skin, *options.external_shell_path);
    }
    inside = nullptr;

    announce(options, 6, "DuzeZorur: Flipping orientation and writing");
    // Written as extracted. generate_shell turns the faces around when it reads the file back.
    write_stl_of(surface, output_path);
}

// A new empty file named duzezorur-inner-XXXXXX.stl in folder, kept by this run until the end.
fs::path make_temporary(const fs::path& folder) {
    std::string pattern = (folder / "duzezorur-inner-XXXXXX.stl").string();
    // mkstemps replaces the six X in place and creates the file under that name, so two runs in
    // one folder get different files. The 4 is the length of ".stl", the ending it leaves alone,
    // and has to change together with it.
    const int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Unable to create a temporary file in " + folder.string());
    ::close(fd);
    return pattern;
}

// Deletes its file when the scope ends, by return or by exception. A copy would delete the same
// path when it goes, so keep one instance for each file.
struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
        if (!path.empty()) remove_quietly(path);
    }
};

// The values start out uninitialised, so the caller has to set all three channels of each point.
vtkSmartPointer<vtkUnsignedCharArray> rgb_array(vtkIdType points) {
    auto rgb = vtkSmartPointer<vtkUnsignedCharArray>::New();
    rgb->SetName(geom::kRgbArray);
    rgb->SetNumberOfComponents(3);
    rgb->SetNumberOfTuples(points);
    return rgb;
}

// The input (faces in order) followed by the inner shell, with point colours when the input has them.
vtkSmartPointer<vtkPolyData> combine(vtkPolyData* input, vtkPolyData* inner) {
    const geom::IndexedMesh a = geom::from_polydata(input), b = geom::from_polydata(inner);
    geom::IndexedMesh both;
    both.V.resize(a.V.rows() + b.V.rows(), 3);
    both.V << a.V, b.V;
    both.F.resize(a.F.rows() + b.F.rows(), 3);
    both.F.topRows(a.F.rows()) = a.F;
    // Inner faces count their points from 0 and move up by the number of input points: after 8
    // input points the inner triangle 0 1 2 becomes 8 9 10.
    both.F.bottomRows(b.F.rows()) = b.F.array() + int(a.V.rows());
    vtkSmartPointer<vtkPolyData> out = geom::to_polydata(both);
    vtkDataArray* colours = input->GetPointData()->GetArray(geom::kRgbArray);
    // Colours are copied by point index, so they need exactly one entry for each input point; with
    // any other count the result goes out without colours.
    if (colours && colours->GetNumberOfComponents() >= 3 && colours->GetNumberOfTuples() == a.V.rows()) {
        const auto fill = dominant_color(input);
        auto rgb = rgb_array(out->GetNumberOfPoints());
        for (vtkIdType p = 0; p < a.V.rows(); ++p)
            for (int c = 0; c < 3; ++c)
                rgb->SetValue(3 * p + c, static_cast<unsigned char>(std::clamp(colours->GetComponent(p, c), 0.0, 255.0)));
        // The inner shell has no colours of its own and takes the one that covers most of the
        // input.
        for (vtkIdType p = a.V.rows(); p < out->GetNumberOfPoints(); ++p)
            for (int c = 0; c < 3; ++c) rgb->SetValue(3 * p + c, fill[c]);
        out->GetPointData()->AddArray(rgb);
    }
    return out;
}

}  // namespace

// Measures from the cavity's points to the nearest spot on the skin's cells, not just to the
// skin's points. The cavity is not sampled between its own points, so the figures describe the
// points visited.
std::optional<WallThickness> measure_wall(vtkPolyData* skin, vtkPolyData* cavity, std::size_t samples) {
    if (!skin || !cavity || skin->GetNumberOfCells() == 0 || cavity->GetNumberOfPoints() == 0 || samples == 0)
        return std::nullopt;
    auto locator = vtkSmartPointer<vtkStaticCellLocator>::New();
    locator->SetDataSet(skin);
    locator->BuildLocator();
    const auto n = static_cast<std::size_t>(cavity->GetNumberOfPoints());
    // Rounded up so that at most samples points are visited: 50000 points with 20000 samples give
    // a step of 3 and 16667 visits.
    const std::size_t step = std::max<std::size_t>(1, (n + samples - 1) / samples);
    WallThickness wall;
    // Infinity lets the first distance replace it; it is not returned, since a run without a
    // measured point gives nothing.
    wall.min_mm = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; i += step) {
        double p[3], closest[3], d2 = 0.0;
        vtkIdType cell = -1;
        int sub = 0;
        cavity->GetPoint(vtkIdType(i), p);
        locator->FindClosestPoint(p, closest, cell, sub, d2);
        if (cell < 0 || !std::isfinite(d2)) continue;
        const double d = std::sqrt(d2);
        wall.min_mm = std::min(wall.min_mm, d);
        wall.max_mm = std::max(wall.max_mm, d);
        ++wall.points;
    }
    if (wall.points == 0) return std::nullopt;
    return wall;
}

// Merged points give neighbouring triangles common ids, by which the connectivity filter sees them
// as one piece. Merging can renumber points, so data kept by point index does not fit this mesh.
vtkSmartPointer<vtkPolyData> read_geometry(const fs::path& path) {
    return triangulate_and_clean(geom::to_polydata(io::read_mesh(path)));
}

vtkSmartPointer<vtkPolyData> read_with_colors(const fs::path& path) {
    std::vector<geom::Rgb> vertex_rgb;
    geom::IndexedMesh mesh = io::read_mesh(path, {.vertex_rgb = &vertex_rgb});
    if (io::mesh_format(path) != io::MeshFormat::Ply) return geom::to_polydata(mesh);
    // Face colours are dropped before the conversion, so vertex colours are the ones that travel
    // on. The points are not merged here, which keeps colour p with point p.
    mesh.face_rgb.clear();
    vtkSmartPointer<vtkPolyData> out = geom::to_polydata(mesh);
    if (!vertex_rgb.empty() && vtkIdType(vertex_rgb.size()) == out->GetNumberOfPoints()) {
        auto rgb = rgb_array(out->GetNumberOfPoints());
        for (std::size_t p = 0; p < vertex_rgb.size(); ++p)
            for (int c = 0; c < 3; ++c) rgb->SetValue(vtkIdType(3 * p + c), vertex_rgb[p][c]);
        out->GetPointData()->AddArray(rgb);
    }
    return out;
}

// Adds up triangle area for each colour and takes the largest sum, so one big face can outweigh
// many small ones.
std::array<unsigned char, 3> dominant_color(vtkPolyData* mesh) {
    std::array<unsigned char, 3> best{180, 180, 180};
    vtkDataArray* colours = mesh ? mesh->GetPointData()->GetArray(geom::kRgbArray) : nullptr;
    if (!colours || colours->GetNumberOfComponents() < 3 || mesh->GetNumberOfPolys() == 0) return best;
    std::map<std::uint32_t, double> area;
    const geom::PointReader points(mesh->GetPoints());
    const vtkIdType n_points = mesh->GetNumberOfPoints();
    geom::visit_cells(mesh->GetPolys(), [&](const auto* off, const auto* conn, vtkIdType cells) {
        for (vtkIdType c = 0; c < cells; ++c) {
            if (off[c + 1] - off[c] != 3) continue;
            double p[3][3];
            int sum[3] = {0, 0, 0};
            bool valid = true;
            for (int k = 0; k < 3; ++k) {
                const vtkIdType id = conn[off[c] + k];
                if (id < 0 || id >= n_points) {
                    valid = false;
                    break;
                }
                points.get(id, p[k]);
                for (int ch = 0; ch < 3; ++ch) sum[ch] += int(std::clamp(colours->GetComponent(id, ch), 0.0, 255.0));
            }
            if (!valid) continue;
            std::uint32_t key = 0;
            // Adding 1 before dividing rounds to the nearest: a sum of 10 gives 3 and 11 gives 4.
            // The greatest sum, 765, gives 255, so a channel fits its 8 bits of the key; 200, 100,
            // 50 pack to 13132850.
            for (int ch = 0; ch < 3; ++ch) key = key * 256 + std::uint32_t((sum[ch] + 1) / 3);  // the rounded mean
            const double u[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
            const double v[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
            const double cx = u[1] * v[2] - u[2] * v[1], cy = u[2] * v[0] - u[0] * v[2], cz = u[0] * v[1] - u[1] * v[0];
            // Half the length of the cross product of two edges is the area. A triangle without
            // area adds 0 but still enters its colour in the map.
            area[key] += 0.5 * std::sqrt(cx * cx + cy * cy + cz * cz);
        }
    });
    if (area.empty()) return best;
    auto winner = area.begin();  // ascending keys: a tie keeps the smallest
    for (auto it = area.begin(); it != area.end(); ++it)
        if (it->second > winner->second) winner = it;
    return {static_cast<unsigned char>(winner->first >> 16), static_cast<unsigned char>((winner->first >> 8) & 255),
            static_cast<unsigned char>(winner->first & 255)};
}

// The target was not made by this run, so a file already there is removed before the work starts.
void generate_internal_shell(const fs::path& input_path, const fs::path& output_path, const ShellOptions& options) {
    internal_shell(input_path, output_path, options, false);
}

fs::path generate_shell(const fs::path& input_path, const fs::path& output_path, const ShellOptions& options) {
    std::error_code ec;
    // Tested before the folder is created, so a wrong input path leaves no new folder behind.
    if (!fs::exists(input_path, ec)) throw DuzeZorurError("Input file not found: " + input_path.string());
    const bool ply = core::real_suffix(input_path) == core::PLY_SUFFIX;
    // Only the two body formats are written; an output named otherwise gets an STL's name.
    const std::string extension(ply || core::real_suffix(output_path) == core::PLY_SUFFIX ? core::PLY_SUFFIX
                                                                                         : core::STL_SUFFIX);
    const fs::path folder = output_path.has_parent_path() ? output_path.parent_path() : fs::path(".");
    fs::create_directories(folder);
    // Only the folder and the ending of output_path count; the name comes from the input. It is
    // found free but not reserved, so a file there is not treated as this run's until written is
    // set.
    const fs::path output = free_shell_name(folder, input_path, options.thickness_mm, extension);

    // From here on, leaving the function in whatever way removes the temporary, including a
    // refusal inside internal_shell.
    const RemoveOnExit temporary{make_temporary(folder)};
    ShellOptions inner_options = options;
    internal_shell(input_path, temporary.path, inner_options, true);
    // Copied before the shell is turned, so the kept file has the faces as extracted. It stays
    // even if a later step fails.
    if (options.internal_shell_path) {
        make_parent(*options.internal_shell_path);
        core::copy_file_atomically(temporary.path, *options.internal_shell_path);
    }

    announce(options, 7, "DuzeZorur: Combining shells");
    bool written = false;
    try {
        // The input is read again without cleaning, so the result carries its own faces and
        // colours, not the merged mesh that the grid was made from.
        vtkSmartPointer<vtkPolyData> source = read_with_colors(input_path);
        vtkSmartPointer<vtkPolyData> inner = turned_inside_out(read_geometry(temporary.path));
        if (options.wall) {
            // Probed outside the inner try, so that a cancel at this point cannot be logged as a
            // failed measurement. A measurement that fails only warns, and the job goes on.
            probe(options);
            try {
                if (auto wall = measure_wall(source, inner)) {
                    logger().info("DuzeZorur: wall of ", options.thickness_mm, " mm asked, ", wall->min_mm, " to ",
                                  wall->max_mm, " mm built (", wall->points, " inner points measured)");
                    *options.wall = wall;
                }
            } catch (const std::exception& e) {
                logger().warning("DuzeZorur: the wall could not be measured: ", e.what());
            }
        }
        vtkSmartPointer<vtkPolyData> shelled = combine(source, inner);
        written = true;  // from here a file at output is this run's
        if (extension == core::PLY_SUFFIX)
            io::write_ply_from_polydata(shelled, output);
        else
            io::write_stl(output, geom::from_polydata(shelled));
        if (!fs::exists(output, ec)) throw DuzeZorurError("DuzeZorur did not produce an output file.");
        // Reported before the last probe, so a cancel made during this call still removes the
        // finished output through the catch block.
        if (options.progress) options.progress(8, "DuzeZorur: Shell applied");
        probe(options);
    } catch (...) {
        if (written) remove_quietly(output);
        throw;
    }
    return output;
}

}  // namespace morcela::duzezorur
