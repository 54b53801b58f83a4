// One extraction of a selection from a model against reading and writing the model once; prints
// one JSON line with the time of each stage:
//   extract_bench MODEL|knot:N [--patch-faces F | --sphere X,Y,Z,R | --tip +z,R] [--keep DIR]
//                 [--fill interlocking|patch|offset] [--patch] [--tenon] [--depth MM] [--offset-mm MM]
//                 [--no-check] [--offset|--rings|--smooth] [-d]
//   extract_bench MODEL --judge DIR
// MODEL is a mesh file, or knot:N for the generated closed knot of about N triangles (written
// to a temporary STL first, so that the reference reads a real file). The selection is a patch
// grown from the first face over the face adjacency until it holds F faces (50000 by default),
// or the faces a sphere brush of radius R takes (all three corners inside) around a point, or
// around the model's farthest point along an axis (--tip -y,25: the lowest point in y). The
// extraction caps it in the fill mode named (interlocking by default; --patch is --fill patch),
// with tenons on patch caps (--tenon), the interlocking depth and the offset distance given;
// --no-check leaves out the judge of the outputs and the fit checks of the caps (for the judge's
// cost). The pieces and the body are checked closed and manifold (not timed), and the judge's
// verdict on each is listed. The cap tops are triangulated by this program started again in the
// cap-top role, as the application does. --keep DIR keeps the pieces (DIR/extract_results) and
// the body (DIR/body_out.stl). --judge DIR judges such kept outputs against the model, by the same
// measure whichever build wrote them: every triangle tested for crossings (those of the model's
// own faces apart), open and shared edges the model did not have, and the volumes added up.
// With --offset, the offset cap of the patch at R = 3 mm is built instead, with the automatic
// step and with 0.25 mm: time, grid samples, cap faces and peak memory of each. With --rings, the
// outer half of the grown patch (a band around its inner half) is classified as a ring, and the
// regions Fill must leave alone are found on the selection engine built from the model. With
// --smooth, the border of the grown patch is rebuilt along its smoothed line on the selection
// engine (cold), then asked again as the preview and the extraction do (from the cache, without
// and with the adjacency). -d logs the phases' times.
#include "bench_clock.hpp"
#include "bench_io.hpp"
#include "core/log.hpp"
#include "cutkit/piece_judge.hpp"
#include "cutkit/triangle_crossings.hpp"
#include "extract/cap_fit.hpp"
#include "extract/output_check.hpp"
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

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>

#include <unistd.h>

using namespace morcela;
using bench::peak_rss_mb;
using bench::seconds_since;
namespace fs = std::filesystem;

namespace {

// "a,b,c" as numbers; empty on a malformed list.
std::vector<double> numbers(const std::string& text) {
    std::vector<double> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        try {
            out.push_back(std::stod(text.substr(at, comma - at)));
        } catch (const std::exception&) {
            return {};
        }
        at = comma + 1;
    }
    return out;
}

// The faces a sphere brush takes: all three corners within radius of centre.
std::vector<smart_select::FaceId> sphere_selection(const smart_select::PointArray& pts, const smart_select::FaceArray& faces,
                                                   const Eigen::Vector3d& centre, double radius) {
    std::vector<smart_select::FaceId> out;
    for (Eigen::Index f = 0; f < faces.rows(); ++f) {
        bool inside = true;
        for (int k = 0; k < 3 && inside; ++k) inside = (pts.row(faces(f, k)).transpose() - centre).norm() <= radius;
        if (inside) out.push_back(smart_select::FaceId(f));
    }
    return out;
}

// The kept outputs judged against the model: one JSON line. A face of an output is the model's
// own when its corners, as floats, are those of a face of the model; every other face is tested
// against all faces of its output for crossings.
int judge_kept(const fs::path& model_path, const fs::path& dir) {
    const geom::IndexedMesh model = geom::weld_identical_points(io::read_mesh(model_path));
    const smart_select::PointArray model_points = model.V;
    const smart_select::FaceArray model_face_ids = model.F;
    const extract::ModelFaces model_faces(model_points, model_face_ids);
    const std::set<extract::EdgePlace>& model_faulty = model_faces.faulty_edges();
    using Corners = std::array<extract::FloatXyz, 3>;
    const auto corners = [](const geom::IndexedMesh& m, Eigen::Index f) {
        Corners c;
        for (int k = 0; k < 3; ++k)
            c[std::size_t(k)] = {float(m.V(m.F(f, k), 0)), float(m.V(m.F(f, k), 1)), float(m.V(m.F(f, k), 2))};
        std::sort(c.begin(), c.end());
        return c;
    };
    std::set<Corners> model_triangles;
    for (Eigen::Index f = 0; f < model.num_faces(); ++f) model_triangles.insert(corners(model, f));
    const Eigen::RowVector3d mo = (model.V.colwise().minCoeff() + model.V.colwise().maxCoeff()) / 2.0;
    const auto volume = [&](const geom::IndexedMesh& m) {
        double v6 = 0.0;
        for (Eigen::Index f = 0; f < m.num_faces(); ++f)
            v6 += (m.V.row(m.F(f, 0)) - mo).dot((m.V.row(m.F(f, 1)) - mo).cross(m.V.row(m.F(f, 2)) - mo));
        return v6 / 6.0;
    };
    const double model_volume = volume(model);
    std::vector<fs::path> files;
    if (fs::is_directory(dir / "extract_results"))
        for (const auto& entry : fs::directory_iterator(dir / "extract_results"))
            if (entry.path().extension() == ".stl") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    if (fs::exists(dir / "body_out.stl")) files.push_back(dir / "body_out.stl");
    nlohmann::ordered_json outputs = nlohmann::ordered_json::array();
    int sound_count = 0;
    double volumes = 0.0, spread = std::abs(model_volume);
    bool all_closed = true;
    for (const auto& file : files) {
        const geom::IndexedMesh out = geom::weld_identical_points(io::read_mesh(file));
        const extract::EdgeFaults e = extract::edge_faults(out, model_faulty);
        std::vector<cutkit::Point> points(std::size_t(out.num_points()));
        for (Eigen::Index i = 0; i < out.num_points(); ++i) points[std::size_t(i)] = {out.V(i, 0), out.V(i, 1), out.V(i, 2)};
        std::vector<cutkit::Tri> tris(std::size_t(out.num_faces()));
        std::vector<std::size_t> made, all(tris.size());
        std::size_t degenerate = 0;
        for (Eigen::Index f = 0; f < out.num_faces(); ++f) {
            tris[std::size_t(f)] = {out.F(f, 0), out.F(f, 1), out.F(f, 2)};
            all[std::size_t(f)] = std::size_t(f);
            const auto& t = tris[std::size_t(f)];
            degenerate += t[0] == t[1] || t[1] == t[2] || t[0] == t[2];
            if (!model_triangles.contains(corners(out, f))) made.push_back(std::size_t(f));
        }
        const double noise = 8.0 * cutkit::float_rounding(out.V.cwiseAbs().maxCoeff());
        const std::size_t crossings = cutkit::crossing_pairs(points, tris, made, all, 0, {}, noise).size();
        const double v = volume(out);
        volumes += v;
        spread += std::abs(v);
        const bool closed_out = e.open == 0 && e.model_own == 0;
        all_closed = all_closed && closed_out;
        const bool sound = e.open == 0 && e.shared == 0 && e.turned == 0 && degenerate == 0 && crossings == 0 &&
                           out.num_faces() > 0 && (!closed_out || v > 0.0);
        sound_count += sound;
        outputs.push_back({{"file", file.filename().string()},
                           {"sound", sound},
                           {"open_edges", e.open},
                           {"shared_edges", e.shared},
                           {"turned_edges", e.turned},
                           {"model_own_edges", e.model_own},
                           {"degenerate", degenerate},
                           {"crossing_pairs", crossings},
                           {"volume_mm3", v}});
    }
    const bool model_closed = model_faulty.empty();
    const bool adds_up = all_closed && std::abs(volumes - model_volume) <= 1e-4 * spread;
    nlohmann::ordered_json line{{"model", model_path.string()},
                                {"outputs_judged", files.size()},
                                {"sound", sound_count},
                                {"model_closed", model_closed},
                                {"volumes_add_up", model_closed ? nlohmann::ordered_json(adds_up) : nlohmann::ordered_json()},
                                {"outputs", outputs}};
    std::cout << line.dump() << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* flag = std::getenv(extract::TRIANGLE_ENGINE_ENV); flag && std::string(flag) == "1")
        return extract::run_worker();
    std::string model;
    std::int64_t patch_faces = 50000;
    std::optional<fs::path> keep, judge_dir;
    std::vector<double> sphere;  // x, y, z, r
    std::string tip_axis;
    double tip_radius = 0.0;
    bool offset_mode = false, rings_mode = false, smooth_mode = false;
    extract::ExtractSettings settings;
    bool usage = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool more = i + 1 < argc;
        if (arg == "--patch-faces" && more) patch_faces = std::atoll(argv[++i]);
        else if (arg == "--keep" && more) keep = fs::path(argv[++i]);
        else if (arg == "--judge" && more) judge_dir = fs::path(argv[++i]);
        else if (arg == "--sphere" && more) {
            sphere = numbers(argv[++i]);
            usage = usage || sphere.size() != 4;
        } else if (arg == "--tip" && more) {
            const std::string t = argv[++i];
            const auto r = numbers(t.substr(std::min(t.size(), std::size_t(3))));
            tip_axis = t.substr(0, 2);
            usage = usage || t.size() < 4 || t[2] != ',' || r.size() != 1 || (t[0] != '+' && t[0] != '-') ||
                    (t[1] < 'x' || t[1] > 'z');
            if (r.size() == 1) tip_radius = r[0];
        } else if (arg == "--fill" && more) {
            const auto m = extract::parse_fill_mode(argv[++i]);
            usage = usage || !m;
            if (m) settings.fill_mode = *m;
        } else if (arg == "--patch") settings.fill_mode = extract::FillMode::Patch;
        else if (arg == "--tenon") settings.tenon_enabled = true;
        else if (arg == "--depth" && more) settings.interlock_depth = std::atof(argv[++i]);
        else if (arg == "--offset-mm" && more) settings.offset = std::atof(argv[++i]);
        else if (arg == "--no-check") settings.check_outputs = false;
        else if (arg == "--offset") offset_mode = true;
        else if (arg == "--rings") rings_mode = true;
        else if (arg == "--smooth") smooth_mode = true;
        else if (arg == "-d") core::set_log_level(core::LogLevel::Debug);
        else if (arg.rfind("--", 0) == 0) usage = true;
        else model = arg;
    }
    if (model.empty() || usage) {
        std::cerr << "usage: extract_bench MODEL|knot:N [--patch-faces F | --sphere X,Y,Z,R | --tip +z,R] [--keep DIR]\n"
                     "                     [--fill interlocking|patch|offset] [--patch] [--tenon] [--depth MM] [--offset-mm MM]\n"
                     "                     [--no-check] [--offset|--rings|--smooth] [-d]\n"
                     "       extract_bench MODEL --judge DIR\n";
        return 2;
    }
    if (judge_dir) {
        try {
            return judge_kept(model, *judge_dir);
        } catch (const std::exception& e) {
            std::cerr << "extract_bench: " << e.what() << "\n";
            return 1;
        }
    }
    fs::path work;
    try {
        work = keep ? *keep : fs::temp_directory_path() / ("extract_bench_" + std::to_string(::getpid()));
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
        if (!sphere.empty() || !tip_axis.empty()) {
            Eigen::Vector3d centre;
            double radius = tip_radius;
            if (!sphere.empty()) {
                centre << sphere[0], sphere[1], sphere[2];
                radius = sphere[3];
            } else {
                const int axis = tip_axis[1] - 'x';
                Eigen::Index far = 0;
                if (tip_axis[0] == '+') pts.col(axis).maxCoeff(&far);
                else pts.col(axis).minCoeff(&far);
                centre = pts.row(far).transpose();
            }
            grown = sphere_selection(pts, faces, centre, radius);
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
            sound = sound && extract::output_sound(v);
            outputs.push_back({{"file", v.file},
                               {"sound", extract::output_sound(v)},
                               {"problems", extract::output_problems(v)},
                               {"model_own_edges", v.model_edges},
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
                                    {"tenon", settings.tenon_enabled},
                                    {"checked", settings.check_outputs},
                                    {"read_s", read_s},
                                    {"write_s", write_s},
                                    {"extract_s", total_s},
                                    {"ratio_to_read_write", total_s / (read_s + write_s)},
                                    {"stages_s", stage_json},
                                    {"closed", closed},
                                    {"sound", sound},
                                    {"outputs", outputs},
                                    {"warnings", result.warnings},
                                    {"notes", result.notes},
                                    {"peak_rss_mb", peak_rss_mb()}};
        std::cout << line.dump() << std::endl;
        if (!keep) fs::remove_all(work);
        return closed && sound ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "extract_bench: " << e.what() << "\n";
        // A refused or failed extraction leaves no scratch folder behind either.
        std::error_code ec;
        if (!keep && !work.empty()) fs::remove_all(work, ec);
        return 1;
    }
}
