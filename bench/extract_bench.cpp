// One interlocking extraction of a grown patch from a model against reading and writing the
// model once; prints one JSON line with the time of each stage:
//   extract_bench MODEL|knot:N [--patch-faces F] [--keep DIR] [--patch|--offset|--rings|--smooth] [-d]
// MODEL is a mesh file, or knot:N for the generated closed knot of about N triangles (written
// to a temporary STL first, so that the reference reads a real file). The patch is grown from
// the first face over the face adjacency until it holds F faces (50000 by default). The pieces
// and the body are checked closed and manifold (not timed), and the judge's verdict on each is listed. The cap tops are triangulated by
// this program started again in the cap-top role, as the application does. With --patch, the
// grown patch is extracted with patch caps instead of interlocking ones. With --offset, the
// offset cap of the patch at R = 3 mm is built instead, with the automatic step and with
// 0.25 mm: time, grid samples, cap faces and peak memory of each. With --rings, the outer half
// of the grown patch (a band around its inner half) is classified as a ring, and the regions
// Fill must leave alone are found on the selection engine built from the model. With --smooth,
// the border of the grown patch is rebuilt along its smoothed line on the selection engine
// (cold), then asked again as the preview and the extraction do (from the cache, without and
// with the adjacency). -d logs the phases' times.
#include "bench_clock.hpp"
#include "bench_io.hpp"
#include "core/log.hpp"
#include "bench_mesh.hpp"
#include "extract/component_extraction.hpp"
#include "extract/isolated_triangulation.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/point_merge.hpp"
#include "io/mesh_file.hpp"
#include "io/stl.hpp"
#include "extract/ring_classification.hpp"
#include "smart_select/smooth_border.hpp"
#include "geom/polydata.hpp"
#include "offset/engine.hpp"
#include "smart_select/fill_protection.hpp"
#include "smart_select/smart_selector.hpp"
#include "extract/extract_files.hpp"
#include "smart_select/mesh_core.hpp"
#include "smart_select/selection_components.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>

#include <unistd.h>

using namespace morcela;
using bench::peak_rss_mb;
using bench::seconds_since;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (const char* flag = std::getenv(extract::TRIANGLE_ENGINE_ENV); flag && std::string(flag) == "1")
        return extract::run_worker();
    std::string model;
    std::int64_t patch_faces = 50000;
    std::optional<fs::path> keep;
    bool patch_mode = false, offset_mode = false, rings_mode = false, smooth_mode = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--patch-faces" && i + 1 < argc) patch_faces = std::atoll(argv[++i]);
        else if (arg == "--keep" && i + 1 < argc) keep = fs::path(argv[++i]);
        else if (arg == "--patch") patch_mode = true;
        else if (arg == "--offset") offset_mode = true;
        else if (arg == "--rings") rings_mode = true;
        else if (arg == "--smooth") smooth_mode = true;
        else if (arg == "-d") core::set_log_level(core::LogLevel::Debug);
        else model = arg;
    }
    if (model.empty()) {
        std::cerr << "usage: extract_bench MODEL|knot:N [--patch-faces F] [--keep DIR] [--patch|--offset|--rings|--smooth] [-d]\n";
        return 2;
    }
    try {
        const fs::path work = keep ? *keep : fs::temp_directory_path() / ("extract_bench_" + std::to_string(::getpid()));
        fs::create_directories(work);
        fs::path path = model;
        bool generated = false;
        if (model.rfind("knot:", 0) == 0) {
            path = work / ("knot_" + model.substr(5) + ".stl");
            io::write_stl(path, bench::make_knot_mesh(std::stoll(model.substr(5))));
            generated = true;
        }

        // The reference: the model read and written once.
        const bench::ReadWrite floor = bench::read_and_write_stl(path, work / "copy.stl");
        const double read_s = floor.read_s, write_s = floor.write_s;
        // The body with its points merged, as the selection engine holds it (not timed).
        const geom::IndexedMesh mesh = geom::weld_identical_points(io::read_mesh(path));
        auto start = std::chrono::steady_clock::now();

        // The selection engine's arrays and a patch grown over its adjacency (not timed).
        const smart_select::PointArray pts = mesh.V;
        const smart_select::FaceArray faces = mesh.F;
        const auto adj = smart_select::build_adjacency_only(faces, std::size_t(faces.rows()));
        std::vector<char> seen(std::size_t(faces.rows()), 0);
        std::vector<smart_select::FaceId> grown;
        std::deque<smart_select::FaceId> queue{0};
        seen[0] = 1;
        while (!queue.empty() && std::int64_t(grown.size()) < patch_faces) {
            const auto f = queue.front();
            queue.pop_front();
            grown.push_back(f);
            for (const auto g : adj.row(f))
                if (!seen[std::size_t(g)]) {
                    seen[std::size_t(g)] = 1;
                    queue.push_back(g);
                }
        }
        const auto components = smart_select::split_into_components(smart_select::FaceSet::from_unsorted(grown), adj);

        if (smooth_mode) {
            smart_select::SmartSelector engine;
            start = std::chrono::steady_clock::now();
            engine.ingest_mesh(geom::to_polydata(mesh));
            const double engine_s = seconds_since(start);
            engine._sel = smart_select::FaceSet::from_unsorted(grown);
            smart_select::SmoothBorderCache cache;
            smart_select::SmoothBorderOptions preview;
            preview.need_adj = false;
            smart_select::SmoothBorderDebug dbg;
            preview.debug = &dbg;
            start = std::chrono::steady_clock::now();
            const auto cold = cache.get(engine, preview);
            const double cold_s = seconds_since(start);
            start = std::chrono::steady_clock::now();
            const auto hit = cache.get(engine, preview);
            const double hit_s = seconds_since(start);
            start = std::chrono::steady_clock::now();
            const auto with_adj = cache.get(engine, {});
            const double hit_adj_s = seconds_since(start);
            start = std::chrono::steady_clock::now();
            cache.get(engine, {});
            const double hit_again_s = seconds_since(start);
            // Not timed: edges of the result not shared by exactly two faces (0 on a closed model).
            std::int64_t bad_edges = 0;
            if (cold) {
                const auto t = smart_select::build_edge_table(cold->faces, cold->points.rows());
                for (std::size_t i = 0; i < t.keys.size();) {
                    std::size_t j = i + 1;
                    while (j < t.keys.size() && t.keys[j] == t.keys[i]) ++j;
                    bad_edges += j - i != 2;
                    i = j;
                }
            }
            nlohmann::ordered_json line{{"model", generated ? model + " (generated)" : path.string()},
                                        {"faces", mesh.num_faces()},
                                        {"selected_faces", grown.size()},
                                        {"edges_not_two_faces", bad_edges},
                                        {"rebuilt", bool(cold)},
                                        {"fail_reason", dbg.fail_reason ? dbg.fail_reason->english() : ""},
                                        {"new_faces", cold ? cold->faces.rows() : 0},
                                        {"cut_faces", dbg.cut_faces.size()},
                                        {"engine_build_s", engine_s},
                                        {"materialise_cold_s", cold_s},
                                        {"cache_hit_s", hit_s},
                                        {"cache_hit_building_adjacency_s", hit_adj_s},
                                        {"cache_hit_with_adjacency_s", hit_again_s},
                                        {"rebuilds", cache.rebuilds()},
                                        {"read_s", read_s},
                                        {"peak_rss_mb", peak_rss_mb()}};
            std::cout << line.dump() << std::endl;
            if (!keep) fs::remove_all(work);
            return cold && hit == cold && with_adj == cold && cache.rebuilds() == 1 ? 0 : 1;
        }
        if (rings_mode) {
            const smart_select::FaceSet band = smart_select::FaceSet::from_unsorted(
                std::vector<smart_select::FaceId>(grown.begin() + std::ptrdiff_t(grown.size() / 2), grown.end()));
            start = std::chrono::steady_clock::now();
            const extract::Classification c = extract::classify_components(pts, faces, band, adj);
            const double classify_s = seconds_since(start);
            smart_select::SmartSelector engine;
            start = std::chrono::steady_clock::now();
            engine.ingest_mesh(geom::to_polydata(mesh));
            const double engine_s = seconds_since(start);
            start = std::chrono::steady_clock::now();
            const smart_select::FaceSet kept = smart_select::protected_regions(&engine, band);
            const double protect_s = seconds_since(start);
            start = std::chrono::steady_clock::now();
            const smart_select::FaceSet again = smart_select::protected_regions(&engine, band);
            const double protect_again_s = seconds_since(start);
            nlohmann::ordered_json line{{"model", generated ? model + " (generated)" : path.string()},
                                        {"faces", mesh.num_faces()},
                                        {"band_faces", band.size()},
                                        {"rings", c.rings.size()},
                                        {"error", c.error},
                                        {"classify_s", classify_s},
                                        {"engine_build_s", engine_s},
                                        {"protected_faces", kept.size()},
                                        {"protected_regions_s", protect_s},
                                        {"protected_regions_again_s", protect_again_s},
                                        {"peak_rss_mb", peak_rss_mb()}};
            std::cout << line.dump() << std::endl;
            if (!keep) fs::remove_all(work);
            return kept == again ? 0 : 1;
        }
        if (offset_mode) {
            const geom::IndexedMesh patch = extract::plain_mesh(pts, faces, components.at(0).ids());
            nlohmann::ordered_json runs = nlohmann::ordered_json::array();
            bool ok = true;
            for (const std::optional<double> res : {std::optional<double>{}, std::optional<double>{0.25}}) {
                start = std::chrono::steady_clock::now();
                const offset::OffsetResult r = offset::compute_offset_cap(patch, 3.0, {}, res);
                ok = ok && r.ok;
                runs.push_back({{"step_mm", r.diag.step},
                                {"grid_samples", r.diag.grid_samples},
                                {"seconds", seconds_since(start)},
                                {"ok", r.ok},
                                {"message", r.message},
                                {"cap_faces", r.cap ? r.cap->num_faces() : 0},
                                {"peak_rss_mb", peak_rss_mb()}});
            }
            nlohmann::ordered_json line{{"model", generated ? model + " (generated)" : path.string()},
                                        {"faces", mesh.num_faces()},
                                        {"patch_faces", patch.num_faces()},
                                        {"offset_mm", 3.0},
                                        {"runs", runs}};
            std::cout << line.dump() << std::endl;
            if (!keep) fs::remove_all(work);
            return ok ? 0 : 1;
        }

        // The extraction, stage by stage (the time from one progress text to the next).
        std::map<std::string, double> stages;
        std::string current = "start";
        auto mark = std::chrono::steady_clock::now();
        const auto step = [&](const std::string& text) {
            stages[current] += seconds_since(mark);
            mark = std::chrono::steady_clock::now();
            current = text.substr(0, text.find_first_of(" (."));
            if (text.rfind("Building interlocking", 0) == 0) current = "Interlocking caps (with the child)";
            else if (text.rfind("Building patch", 0) == 0) current = "Patch caps (fallback)";
            else if (text.rfind("Building extract", 0) == 0) current = "Piece mesh";
            else if (text.rfind("Sewing cap", 0) == 0) current = "Piece sewing and orientation";
            else if (text.rfind("Writing", 0) == 0) current = "Piece write";
            else if (text.rfind("Sewing the body", 0) == 0) current = "Body build, sewing and orientation";
            else if (text.rfind("Checking the body", 0) == 0) current = "Body judge";
            else if (text.rfind("Checking the piece", 0) == 0) current = "Piece judge";
        };
        const fs::path results = work / "extract_results";
        fs::remove_all(results);
        fs::create_directories(results);
        const auto total_start = std::chrono::steady_clock::now();
        start = total_start;
        const extract::WorkingData data{&pts, &faces, nullptr, nullptr};
        extract::ExtractSettings settings;
        if (patch_mode) settings.fill_mode = extract::FillMode::Patch;
        const extract::ExtractionResult result = extract::extract_components(data, components, results, settings, ".stl", step);
        step("end");
        start = std::chrono::steady_clock::now();
        io::write_stl(work / "body_out.stl", result.body);
        stages["Body write"] = seconds_since(start);
        const double total_s = seconds_since(total_start);

        bool closed = geom::edge_report(result.body).closed_manifold();
        for (const auto& p : result.pieces) closed = closed && geom::edge_report(geom::weld_identical_points(io::read_mesh(p))).closed_manifold();

        // The judge's verdict on each output, as the extraction gave it.
        nlohmann::ordered_json outputs = nlohmann::ordered_json::array();
        bool sound = true;
        for (const auto& v : result.verdicts) {
            sound = sound && v.report.sound();
            outputs.push_back({{"file", v.file},
                               {"sound", v.report.sound()},
                               {"problems", v.report.problems()},
                               {"volume_mm3", v.report.volume},
                               {"crossing_pairs", v.report.crossing_pairs}});
        }

        nlohmann::ordered_json stage_json;
        for (const auto& [name, s] : stages)
            if (name != "start" && name != "end") stage_json[name] = s;
        nlohmann::ordered_json line{{"model", generated ? model + " (generated)" : path.string()},
                                    {"faces", mesh.num_faces()},
                                    {"patch_faces", grown.size()},
                                    {"components", components.size()},
                                    {"fill_mode", extract::fill_mode_name(settings.fill_mode)},
                                    {"read_s", read_s},
                                    {"write_s", write_s},
                                    {"extract_s", total_s},
                                    {"ratio_to_read_write", total_s / (read_s + write_s)},
                                    {"stages_s", stage_json},
                                    {"closed", closed},
                                    {"sound", sound},
                                    {"outputs", outputs},
                                    {"warnings", result.warnings},
                                    {"peak_rss_mb", peak_rss_mb()}};
        std::cout << line.dump() << std::endl;
        if (!keep) fs::remove_all(work);
        return closed && sound ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "extract_bench: " << e.what() << "\n";
        return 1;
    }
}
