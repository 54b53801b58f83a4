// Hollowing of a model at the advised voxel size: the time of each engine step, the erosion by
// the distance transform against VTK's dilate/erode kernel on the same grid, and the peak memory.
// Prints one JSON line.
//   duzezorur_bench MODEL [--thickness MM] [--voxel MM] [--vtk-erosion] --out DIR
//   duzezorur_bench --knot TRIANGLES [--knot-scale S] [...]   (a generated knot tube, S times thicker)
//   --voxel: the voxel size; the advice for the model box by default.
//   --vtk-erosion: also time VTK's kernel on the model's grid (slow for large radii).
#include "bench_clock.hpp"
#include "bench_mesh.hpp"
#include "duzezorur/algorithm.hpp"
#include "duzezorur/voxel_ops.hpp"
#include "io/stl.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace morcela;
using bench::peak_rss_mb;
using bench::seconds_since;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    fs::path model, out;
    std::int64_t knot = 0;
    double knot_scale = 5.0, thickness = duzezorur::DEFAULT_THICKNESS_MM, voxel = 0.0;
    bool vtk_erosion = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool more = i + 1 < argc;
        if (arg == "--knot" && more) knot = std::stoll(argv[++i]);
        else if (arg == "--knot-scale" && more) knot_scale = std::stod(argv[++i]);
        else if (arg == "--thickness" && more) thickness = std::stod(argv[++i]);
        else if (arg == "--voxel" && more) voxel = std::stod(argv[++i]);
        else if (arg == "--vtk-erosion") vtk_erosion = true;
        else if (arg == "--out" && more) out = argv[++i];
        else if (!arg.starts_with("--")) model = arg;
        else {
            std::cerr << "unknown argument " << arg << "\n";
            return 2;
        }
    }
    if (out.empty() || (model.empty() && knot <= 0)) {
        std::cerr << "usage: duzezorur_bench MODEL|--knot N [--knot-scale S] [--thickness MM] [--voxel MM] "
                     "[--vtk-erosion] --out DIR\n";
        return 2;
    }
    fs::create_directories(out);
    if (knot > 0) {
        geom::IndexedMesh mesh = bench::make_knot_mesh(knot);
        mesh.V *= knot_scale;
        model = out / ("knot_" + std::to_string(mesh.F.rows()) + ".stl");
        io::write_stl(model, mesh);
    }
    nlohmann::ordered_json line;
    line["model"] = model.filename().string();
    line["thickness_mm"] = thickness;

    // The grid steps by hand, to time both erosions on the same voxels.
    auto start = Clock::now();
    vtkSmartPointer<vtkPolyData> source = duzezorur::read_geometry(model);
    line["triangles"] = source->GetNumberOfPolys();
    std::array<double, 6> bounds{};
    source->GetBounds(bounds.data());
    if (voxel <= 0.0) voxel = duzezorur::recommended_voxel_mm(bounds, thickness, duzezorur::DEFAULT_VOXEL_MM);
    line["voxel_mm"] = voxel;
    const double pad = std::max(duzezorur::DEFAULT_PADDING_MM, thickness + 2 * voxel);
    const duzezorur::GridSpec spec = duzezorur::grid_over(bounds, voxel, pad);
    line["grid_points"] = spec.points();
    const int radius = duzezorur::erosion_radius(thickness, voxel);
    line["erosion_radius"] = radius;
    auto inside = duzezorur::rasterize_inside(source, spec);
    auto marked = duzezorur::mark_skin_as_air(inside, source);
    inside = nullptr;
    start = Clock::now();
    auto ours = duzezorur::erode_material(marked, radius);
    line["erosion_distance_transform_s"] = seconds_since(start);
    if (vtk_erosion) {
        start = Clock::now();
        auto theirs = duzezorur::erode_material_vtk(marked, radius);
        line["erosion_vtk_kernel_s"] = seconds_since(start);
        line["erosions_equal"] = std::memcmp(ours->GetScalarPointer(), theirs->GetScalarPointer(),
                                             std::size_t(spec.points())) == 0;
    }
    ours = nullptr;
    marked = nullptr;
    source = nullptr;

    // The whole job, step by step.
    std::vector<double> step_s(duzezorur::DUZEZORUR_MAX_STEP + 1, 0.0);
    int step_now = -1;
    auto step_start = Clock::now();
    duzezorur::ShellOptions options;
    options.thickness_mm = thickness;
    options.voxel_mm = voxel;
    options.progress = [&](int step, const std::string&) {
        if (step_now >= 0) step_s[step_now] = seconds_since(step_start);
        step_now = step;
        step_start = Clock::now();
    };
    const auto total = Clock::now();
    const fs::path shell = duzezorur::generate_shell(model, out / (model.stem().string() + "+She.stl"), options);
    line["total_s"] = seconds_since(total);
    const char* names[] = {"read", "rasterize", "mark_skin", "erode", "surface", "pieces", "write_inner", "combine"};
    nlohmann::ordered_json steps;
    for (int s = 0; s < duzezorur::DUZEZORUR_MAX_STEP; ++s) steps[names[s]] = step_s[s];
    line["steps_s"] = steps;
    line["output"] = shell.filename().string();
    line["output_bytes"] = fs::file_size(shell);
    line["peak_rss_mb"] = peak_rss_mb();
    fs::remove(shell);
    std::cout << line.dump() << std::endl;
    return 0;
}
