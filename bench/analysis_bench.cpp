// The whole analysis of a generated model: time of each stage, peak memory, and the pairs the
// self-intersection search tests per second. One JSON line per run.
//
//   analysis_bench clean <triangles>     closed knot tube (no defect)
//   analysis_bench crossings <triangles> the knot and a copy shifted by 0.3 mm: crossings
//                                        everywhere, so the search stops at its cap and estimates

#include "analyse/analysis_pipeline.hpp"
#include "analyse/self_intersection.hpp"
#include "bench_clock.hpp"
#include "bench_mesh.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <string>

using namespace morcela;

namespace {

// Resident memory now and its peak since the last reset (MB), from /proc.
long proc_status_mb(const std::string& key) {
    // The colon added to the key makes the match exact, so a key can't pick up a longer name that
    // merely begins with it. stol skips the blanks before the figure and stops at the unit after
    // it; the kernel reports kB, so dividing by 1024 gives whole MB.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1)) / 1024;
    // Reached when no line starts with the key, and also when the file can't be opened, since the
    // first getline then fails.
    return -1;
}

// Writing 5 to clear_refs sets the kernel's high-water mark (VmHWM) back to the current resident
// size. Without it, the peak read later would still include the search timed beforehand.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Flattens the mesh row by row: coordinate d of vertex i lands at 3 * i + d, and corner k of face
// f at 3 * f + k. Coordinates are narrowed from double to float.
geom::SewnArrays arrays_of(const geom::IndexedMesh& mesh) {
    geom::SewnArrays a;
    a.points.resize(std::size_t(3 * mesh.V.rows()));
    a.faces.resize(std::size_t(3 * mesh.F.rows()));
    for (Eigen::Index i = 0; i < mesh.V.rows(); ++i)
        for (int d = 0; d < 3; ++d) a.points[std::size_t(3 * i + d)] = float(mesh.V(i, d));
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f)
        for (int k = 0; k < 3; ++k) a.faces[std::size_t(3 * f + k)] = mesh.F(f, k);
    return a;
}

geom::IndexedMesh with_shifted_copy(const geom::IndexedMesh& mesh, double shift) {
    geom::IndexedMesh out;
    out.V.resize(2 * mesh.V.rows(), 3);
    out.F.resize(2 * mesh.F.rows(), 3);
    out.V.topRows(mesh.V.rows()) = mesh.V;
    out.V.bottomRows(mesh.V.rows()) = mesh.V.rowwise() + Eigen::RowVector3d(shift, shift, shift);
    out.F.topRows(mesh.F.rows()) = mesh.F;
    // The copy's vertices follow the originals, so its indices move up by the vertex count: with
    // 100 vertices, face (0, 5, 7) becomes (100, 105, 107). The two halves share no vertex.
    out.F.bottomRows(mesh.F.rows()) = mesh.F.array() + int(mesh.V.rows());
    return out;
}

}  // namespace

// Exits with 2 on a wrong argument count, 1 when the analysis reports an error and 0 otherwise.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: analysis_bench clean|crossings <triangles>\n";
        return 2;
    }
    const std::string kind = argv[1];
    const std::int64_t triangles = std::stoll(argv[2]);
    // The shifted copy doubles the faces, so the knot is generated at half the request: 1,000,000
    // asked for gives two knots of 500,000.
    auto mesh = bench::make_knot_mesh(kind == "crossings" ? triangles / 2 : triangles);
    if (kind == "crossings") mesh = with_shifted_copy(mesh, 0.3);

    // The search alone, for its pair rate.
    analyse::SearchStats stats;
    double search_s = 0.0;
    {
        // The scratch result lives in this block alone, so it is released before the memory
        // baseline is read.
        analyse::AnalysisResult scratch;
        const auto t0 = std::chrono::steady_clock::now();
        analyse::search_self_intersections(mesh, {}, scratch, {}, {}, {}, &stats);
        search_s = bench::seconds_since(t0);
    }

    analyse::AnalysisInput input;
    input.path = kind + ".stl";
    input.arrays = arrays_of(mesh);
    input.sewn = true;
    const auto faces = mesh.F.rows();
    // The face count and the flat arrays are taken first, then the mesh is dropped, so the
    // baseline doesn't carry a second form of the model.
    mesh = geom::IndexedMesh{};
    const long base_mb = proc_status_mb("VmRSS");
    // Must come after the baseline and before the run: the peak then covers the analysis, and the
    // difference of the two figures is what it needed on top of its input.
    reset_peak();
    analyse::StageTimes times;
    const auto t0 = std::chrono::steady_clock::now();
    const auto result = analyse::run_analysis(std::move(input), {}, {}, {}, &times);
    const double total = bench::seconds_since(t0);
    const long peak_mb = proc_status_mb("VmHWM");

    nlohmann::ordered_json line;
    line["bench"] = "analysis";
    line["model"] = kind;
    line["triangles"] = faces;
    line["workers"] = analyse::max_workers();
    line["seconds"] = total;
    for (const auto& [name, s] : times) line["stages"][name] = s;
    line["input_rss_mb"] = base_mb;
    line["peak_rss_mb"] = peak_mb;
    line["analysis_extra_mb"] = peak_mb - base_mb;
    line["error"] = result.error ? *result.error : "";
    line["bodies"] = result.component_count;
    line["crossing_pairs"] = result.self_intersection_pair_count;
    line["crossing_cap"] = result.self_intersection_cap;
    line["crossing_estimate"] = result.self_intersection_pair_estimate;
    line["overlap_pairs"] = result.overlap_pair_count;
    // These figures come from the separate search above, not from the full run. The rate divides
    // the tested pairs by that search's time and falls back to 0 when the clock measured none.
    line["search"] = {{"seconds", search_s},
                      {"candidates", stats.candidates},
                      {"within_reach", stats.within_reach},
                      {"tested", stats.tested},
                      {"faces_searched", stats.faces_searched},
                      {"faces", stats.faces},
                      {"crossings_found", stats.crossings_found},
                      {"pairs_per_second", search_s > 0 ? double(stats.tested) / search_s : 0.0}};
    std::cout << line.dump() << std::endl;
    return result.error ? 1 : 0;
}
