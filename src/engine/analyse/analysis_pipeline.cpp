/*
 * Takes a body from a file or from arrays to a full defect report, one stage after another. The
 * mesh is loaded, checked and welded first; its edge table then serves the component split and
 * later the edge and foldover detectors. Components are classified and moved into the result
 * before the detectors run, since these work on that same result. Progress, timing and
 * cancellation are threaded through the stages. A cancelled or failed run returns what was filled
 * in so far.
 */
#include "analyse/analysis_pipeline.hpp"

#include "analyse/bodies.hpp"
#include "analyse/collisions.hpp"
#include "analyse/detectors.hpp"
#include "analyse/mesh_edges.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "geom/mesh_metrics.hpp"
#include "io/mesh_file.hpp"
#include "io/ply.hpp"
#include "io/stl.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

namespace morcela::analyse {

namespace {

const core::Logger& log() { return core::get_logger("morcela.analyse.analysis_pipeline"); }

using Clock = std::chrono::steady_clock;

// The working mesh from the arrays as they are; checks every count and index.
geom::IndexedMesh mesh_from_arrays(const geom::SewnArrays& arrays) {
    // Both arrays are flat triples: coordinate d of point i sits at 3 * i + d, so the y of point 2
    // is element 7.
    if (arrays.points.size() % 3 != 0 || arrays.faces.size() % 3 != 0)
        throw InputError("the mesh arrays are not triples");
    const auto np = static_cast<std::int64_t>(arrays.num_points());
    // Face corners are stored as int, so the point count has to stay within that range.
    if (np >= std::int64_t(INT32_MAX)) throw InputError("the mesh has too many points");
    geom::IndexedMesh mesh;
    mesh.V.resize(np, 3);
    for (std::int64_t i = 0; i < np; ++i)
        for (int d = 0; d < 3; ++d) mesh.V(i, d) = arrays.points[std::size_t(3 * i + d)];
    const auto nf = static_cast<Eigen::Index>(arrays.num_faces());
    mesh.F.resize(nf, 3);
    for (Eigen::Index f = 0; f < nf; ++f)
        for (int k = 0; k < 3; ++k) {
            const auto v = arrays.faces[std::size_t(3 * f + k)];
            // The index is checked before it is narrowed to int; valid values run from 0 to np -
            // 1.
            if (v < 0 || v >= np) throw InputError("a face refers to a missing point");
            mesh.F(f, k) = int(v);
        }
    return mesh;
}

// Progress without letting a failure of the receiver stop the run.
struct Reporter {
    // Held by reference, so the function must outlive the reporter. An empty one makes each report
    // a no-op.
    const ProgressFn& fn;
    void operator()(const Progress& p) const {
        if (!fn) return;
        try {
            fn(p);
        } catch (...) {
        }
    }
    void operator()(Stage stage, int percent) const { (*this)(Progress{stage, percent}); }
};

}  // namespace

// Asks the C++ runtime for the type of the exception in flight, then rethrows it to reach its
// message. A std::runtime_error holding "x" gives "runtime_error: x"; something not derived from
// std::exception gives its type name and "unknown failure".
std::string current_failure_text() {
    std::string kind = "Error";
    if (const auto* type = abi::__cxa_current_exception_type()) {
        int status = 0;
        // __cxa_demangle returns a malloc'd buffer, hence std::free as the deleter.
        std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
        kind = status == 0 && name ? name.get() : type->name();
        if (const auto colon = kind.rfind("::"); colon != std::string::npos) kind = kind.substr(colon + 2);
    }
    try {
        // A bare throw with no exception being handled ends the program, so this must run inside a
        // catch block.
        throw;
    } catch (const std::exception& e) {
        return kind + ": " + e.what();
    } catch (...) {
        return kind + ": unknown failure";
    }
}

AnalysisResult run_analysis(AnalysisInput input, const ProgressFn& progress_fn, const CancelFn& cancelled_fn,
                            const AnalysisOptions& options, StageTimes* times) {
    const Reporter progress{progress_fn};
    // A probe that throws counts as "not cancelled", so the run goes on.
    const auto cancelled = [&] {
        try {
            return cancelled_fn && cancelled_fn();
        } catch (...) {
            return false;
        }
    };
    AnalysisResult result;
    result.file_name = input.path.filename().string();
    result.source_path = input.path;
    const auto run_start = Clock::now();
    auto stage_start = run_start;
    // Each time is measured from the previous stage_done, so the entries follow one another
    // without gaps; the first also includes the short setup before loading.
    const auto stage_done = [&](const char* name) {
        const auto now = Clock::now();
        const double s = std::chrono::duration<double>(now - stage_start).count();
        log().debug("Stage ", name, ": ", s, " s");
        if (times) times->emplace_back(name, s);
        stage_start = now;
    };
    // True only while edges are built and components split; the catch block uses it to word the
    // error.
    bool splitting = false;
    try {
        geom::IndexedMesh mesh;
        progress(Stage::loading, 0);
        bool welded = false;
        if (input.arrays) {
            mesh = mesh_from_arrays(*input.arrays);
            // Frees the source arrays as soon as the mesh holds its own copy, before the later
            // stages need memory.
            input.arrays.reset();
            welded = input.sewn;
            log().info("Analysing arrays (", welded ? "already welded" : "not welded", "): ", mesh.V.rows(),
                       " points, ", mesh.F.rows(), " faces");
            result.has_colors = input.has_colors.value_or(false);
        } else {
            std::vector<geom::Rgb> vertex_rgb;
            mesh = io::read_mesh(input.path, {.vertex_rgb = &vertex_rgb});
            // The STL reader merges corners of identical coordinates.
            welded = io::mesh_format(input.path) == io::MeshFormat::Stl;
            result.has_colors = !vertex_rgb.empty() || mesh.has_rgb();
            // Only the has_colors flag is kept from the colour data, so this must follow the line
            // that sets it.
            mesh.face_rgb.clear();
            mesh.src_tri.clear();
        }
        // Runs before welding because NaN compares unequal even to itself, which would defeat
        // matching by coordinates.
        if (!mesh.V.allFinite()) throw InputError(input.path, "a point has a coordinate that is not a finite number");
        stage_done("loading");
        progress(Stage::sewing, 2);
        if (!welded) mesh = geom::merge_identical_points(mesh);
        stage_done("sewing");
        if (cancelled()) {
            result.canceled = true;
            return result;
        }

        splitting = true;
        progress(Stage::bodies, 4);
        // Built after welding: faces share an edge only when they use the same point indices. The
        // table refers to this numbering, so the mesh must not be renumbered afterwards.
        const EdgeTable edges(mesh.F, mesh.V.rows());
        progress(Stage::pieces, 6);
        auto components = split_components(mesh, edges);
        splitting = false;
        stage_done("components");

        progress(Stage::volumes, 8);
        classify_components(components);
        stage_done("volumes");
        if (std::any_of(components.begin(), components.end(), [](const MeshComponent& c) { return c.is_cavity; })) {
            progress(Stage::shells, 10);
            // The receiver is wrapped so that its exceptions are swallowed here as well; with no
            // receiver an empty function is passed on.
            attach_cavities(components, progress_fn ? ProgressFn([&](const Progress& p) { progress(p); }) : ProgressFn());
        }
        stage_done("shells");
        result.face_count = mesh.F.rows();
        // Cavity is tested before residue, so a component that is both counts once, as a cavity.
        // The three counts add up to the number of components: five with one cavity and one
        // residue give 1, 1 and 3.
        for (const auto& c : components) {
            if (c.is_cavity) ++result.cavity_count;
            else if (c.is_residue) ++result.residue_count;
            else ++result.component_count;
        }
        result.components = std::move(components);

        progress(Stage::edges, 12);
        // Filled by detect_edges, then read by the open-edge count and the thickness detector,
        // which therefore have to come later.
        std::vector<Edge> kept_open;
        detect_edges(mesh, edges, result, kept_open);
        count_open_edges(mesh, kept_open, result.components);
        stage_done("edges");
        progress(Stage::pinched, 13);
        detect_pinched(mesh, result);
        stage_done("pinched");
        progress(Stage::thickness, 14);
        detect_thickness(mesh, kept_open, result);
        stage_done("thickness");

        progress(Stage::self_intersections, 15);
        // Face lists of the cavities that have a host; a cavity without a host or without face ids
        // is left out.
        std::vector<std::vector<std::int64_t>> attached;
        for (const auto& c : result.components)
            if (c.is_cavity && c.host && c.face_ids) attached.push_back(*c.face_ids);
        const bool searched = search_self_intersections(
            mesh, attached, result, [&](const Progress& p) { progress(p); }, cancelled, options.search);
        stage_done("self_intersections");
        // A false return is taken as a cancellation, and the findings already in the result are
        // kept.
        if (!searched) {
            result.canceled = true;
            return result;
        }

        progress(Stage::foldovers, 90);
        detect_foldovers(mesh, edges, result, [&] { progress(Stage::foldovers, 91); });
        stage_done("foldovers");
        if (cancelled()) {
            result.canceled = true;
            return result;
        }

        progress(Stage::collisions, 92);
        detect_collisions(result, [&](const Progress& p) { progress(p); }, cancelled, options.collision_workers);
        stage_done("collisions");
        progress(Stage::done, 100);
    } catch (...) {
        std::string text = current_failure_text();
        // Swaps the exception's type name for a fixed prefix: "runtime_error: x" becomes "split
        // error: x". Failures in other stages keep their type name.
        if (splitting) text = "split error: " + text.substr(text.find(": ") + 2);
        result.error = std::move(text);
        log().error("Analysis failed: ", *result.error);
    }
    log().info("Analysis done in ", std::chrono::duration<double>(Clock::now() - run_start).count(), " s");
    return result;
}

}  // namespace morcela::analyse
