// A closed-curve cut and an open-curve cut of a model, with the replay of the closed cut's second
// stage after a tenon change, against reading and writing the model once; prints one JSON line:
//   spline_cut_bench MODEL|knot:N [--keep DIR] [--no-check]
// The curves are laid from the model itself. The closed curves are the loops of a section of the
// model across one of its axes (up to two loops, each a little inside the skin, as a curve drawn
// between clicks on it runs); the open curve is a wavy line across the model seen from the front.
// Sections are tried from the middle outward, across z, then y, then x, until the cut is made; the
// line names the section used and how many were refused first. Every piece is judged by the cut
// itself ("judged": what it found; --no-check turns that off, for measuring its cost) and checked
// closed and manifold here, with the volumes added up (not timed).
#include "bench_clock.hpp"
#include "bench_io.hpp"
#include "bench_mesh.hpp"
#include "geom/geos_context.hpp"
#include "geom/geos_ops.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/polydata.hpp"
#include "spline/cut_engine.hpp"
#include "spline/patch_cut.hpp"
#include "surfacic/piece_io.hpp"
#include "io/mesh_polydata.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <string>

using namespace morcela;
using bench::peak_rss_mb;
using bench::seconds_since;
using spline::Vec3;
namespace fs = std::filesystem;

namespace {

nlohmann::ordered_json check(const std::vector<geom::IndexedMesh>& pieces, double volume) {
    bool closed = true;
    double sum = 0;
    for (const auto& p : pieces) {
        closed = closed && geom::edge_report(p).closed_manifold();
        sum += geom::signed_volume(p);
    }
    return {{"pieces", pieces.size()}, {"all_closed", closed}, {"volume_error", std::abs(sum - volume) / volume}};
}

// The model's points with axis moved to z (a cyclic turn of the axes, so orientation holds),
// and back.
Eigen::MatrixX3d turned(const Eigen::MatrixX3d& v, int axis) {
    const int a = (axis + 1) % 3, b = (axis + 2) % 3;
    Eigen::MatrixX3d out(v.rows(), 3);
    out.col(0) = v.col(a), out.col(1) = v.col(b), out.col(2) = v.col(axis);
    return out;
}
Eigen::MatrixX3d turned_back(const Eigen::MatrixX3d& v, int axis) {
    const int a = (axis + 1) % 3, b = (axis + 2) % 3;
    Eigen::MatrixX3d out(v.rows(), 3);
    out.col(a) = v.col(0), out.col(b) = v.col(1), out.col(axis) = v.col(2);
    return out;
}

// A ring of points resampled to n points evenly spread along its length.
Eigen::MatrixX2d resampled(const Eigen::MatrixX2d& ring, int n) {
    std::vector<double> at{0.0};
    const Eigen::Index m = ring.rows();
    for (Eigen::Index i = 0; i < m; ++i) at.push_back(at.back() + (ring.row((i + 1) % m) - ring.row(i)).norm());
    Eigen::MatrixX2d out(n, 2);
    Eigen::Index e = 0;
    for (int k = 0; k < n; ++k) {
        const double target = at.back() * k / n;
        while (e + 1 < m && at[std::size_t(e) + 1] <= target) ++e;
        const double l = at[std::size_t(e) + 1] - at[std::size_t(e)];
        const Eigen::RowVector2d p = ring.row(e), q = ring.row((e + 1) % m);
        out.row(k) = l > 0 ? Eigen::RowVector2d(p + (target - at[std::size_t(e)]) / l * (q - p)) : p;
    }
    return out;
}

// Closed curves around the model: the loops of its section by a plane across an axis that hold
// no other loop of the section, each moved inward by inset (mm) with round joins, at most two.
struct Section {
    int axis = 2;
    double fraction = 0.5;
    std::vector<Eigen::MatrixX3d> loops;
};
std::optional<Section> section_curves(const geom::IndexedMesh& mesh, int axis, double fraction, double inset) {
    geom::IndexedMesh t = mesh;
    t.V = turned(mesh.V, axis);
    const double lo = t.V.col(2).minCoeff(), hi = t.V.col(2).maxCoeff();
    const double h = lo + fraction * (hi - lo);
    const auto loops = bench::section_loops(t, h, 512);
    std::vector<geom::GeosGeom> polygons;
    for (const auto& loop : loops) polygons.push_back(geom::make_polygon(loop.leftCols(2)));
    Section out{axis, fraction, {}};
    for (std::size_t i = 0; i < loops.size() && out.loops.size() < 2; ++i) {
        if (!geom::is_valid(polygons[i].get())) continue;
        bool holds_another = false;
        for (std::size_t j = 0; j < loops.size() && !holds_another; ++j) {
            if (j == i) continue;
            const geom::GeosGeom point = geom::geos_checked(
                GEOSGeom_createPointFromXY_r(geom::geos_context(), loops[j](0, 0), loops[j](0, 1)), "point");
            holds_another = GEOSContains_r(geom::geos_context(), polygons[i].get(), point.get()) == 1;
        }
        if (holds_another) continue;
        const geom::GeosGeom inner = geom::buffer(polygons[i].get(), -inset, 8);
        const auto parts = geom::polygon_parts(inner.get());
        if (parts.size() != 1) continue;  // the loop would not stay one curve inside the skin
        const auto rings = geom::polygon_rings(parts.front().get());
        if (rings.empty() || rings.front().exterior.rows() < 8) continue;
        geom::Ring ring = rings.front().exterior;
        if (ring.row(0) == ring.row(ring.rows() - 1)) ring.conservativeResize(ring.rows() - 1, 2);
        const Eigen::MatrixX2d even = resampled(ring, 128);
        Eigen::MatrixX3d curve(even.rows(), 3);
        curve.leftCols(2) = even;
        curve.col(2).setConstant(h);
        out.loops.push_back(turned_back(curve, axis));
    }
    if (out.loops.empty()) return std::nullopt;
    return out;
}

// What the cut's own judge said of its pieces.
nlohmann::ordered_json verdict_json(const spline::PiecesVerdict& v) {
    nlohmann::ordered_json problems = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < v.pieces.size(); ++i)
        if (!v.pieces[i].empty()) problems.push_back("piece " + std::to_string(i + 1) + ": " + v.pieces[i]);
    for (const auto& c : v.cut) problems.push_back(c);
    return {{"sound", v.sound()}, {"unchecked", v.unchecked}, {"problems", problems}};
}

}  // namespace

int main(int argc, char** argv) {
    std::string model;
    std::optional<fs::path> keep;
    bool check_pieces = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--keep" && i + 1 < argc) keep = fs::path(argv[++i]);
        else if (arg == "--no-check") check_pieces = false;
        else model = arg;
    }
    if (model.empty()) {
        std::cerr << "usage: spline_cut_bench MODEL|knot:N [--keep DIR] [--no-check]\n";
        return 2;
    }
    try {
        const fs::path work = keep ? *keep : fs::temp_directory_path() / ("spline_cut_bench_" + std::to_string(::getpid()));
        fs::create_directories(work);
        fs::path path = model;
        if (model.rfind("knot:", 0) == 0) {
            path = work / ("knot_" + model.substr(5) + ".stl");
            surfacic::export_stl(geom::to_polydata(bench::make_knot_mesh(std::stoll(model.substr(5))), geom::PointPrecision::Float), path);
        }
        const bench::ReadWrite floor = bench::read_and_write_stl(path, work / "copy.stl");
        const double read_s = floor.read_s, write_s = floor.write_s;
        // The cut's own load of the body.
        auto start = std::chrono::steady_clock::now();
        auto body = io::read_piece_polydata(path);
        const double load_s = seconds_since(start);
        const double reference_s = read_s + write_s;

        start = std::chrono::steady_clock::now();
        auto mesh = std::make_shared<const geom::IndexedMesh>(geom::from_polydata(body));
        const double arrays_s = seconds_since(start);
        const double volume = geom::signed_volume(*mesh);
        const Vec3 lo = mesh->V.colwise().minCoeff().transpose(), hi = mesh->V.colwise().maxCoeff().transpose();
        const double size = (hi - lo).maxCoeff();

        // Closed cut: the loops of the first section, from the middle outward, that the cut takes.
        const double margin = spline::MARGIN_RATIO * size;
        std::vector<spline::PatchPtr> patches;
        std::shared_ptr<spline::PatchCutPrepared> prepared;
        spline::PatchCutResult closed, replay;
        double prepare_s = 0.0, finalize_s = 0.0, replay_s = 0.0;
        int refused = 0;
        std::optional<Section> used;
        std::string last_refusal;
        for (const int axis : {2, 1, 0}) {
            for (const double fraction : {0.503, 0.447, 0.553, 0.397, 0.607, 0.347, 0.653, 0.297, 0.703}) {
                const auto section = section_curves(*mesh, axis, fraction, 0.3 * margin);
                if (!section) continue;
                patches.clear();
                try {
                    for (const auto& loop : section->loops) patches.push_back(spline::build_patch_surface(loop, size));
                    start = std::chrono::steady_clock::now();
                    prepared = spline::prepare_patch_cut(mesh, patches);
                    prepare_s = seconds_since(start);
                    start = std::chrono::steady_clock::now();
                    closed = prepared->finalize(spline::TenonSettings{100.0, false}, {}, check_pieces);
                    finalize_s = seconds_since(start);
                    start = std::chrono::steady_clock::now();
                    replay = prepared->finalize(spline::TenonSettings{80.0, true}, {}, check_pieces);
                    replay_s = seconds_since(start);
                    if (closed.joined || closed.pieces.size() < 2)
                        throw InputError("the curves leave the part in one piece (a pre-cut would be needed)");
                } catch (const InputError& e) {
                    ++refused;
                    last_refusal = e.what();
                    prepared.reset();
                    continue;
                }
                used = section;
                break;
            }
            if (used) break;
        }
        nlohmann::ordered_json closed_json;
        if (used) {
            nlohmann::ordered_json stages = nlohmann::ordered_json::object();
            for (const auto& [name, s] : closed.stats.stage_seconds) stages[name] = s;
            for (const auto& [name, s] : closed.stats.finalize_stage_seconds) stages[name] = s;
            nlohmann::ordered_json replay_stages = nlohmann::ordered_json::object();
            for (const auto& [name, s] : replay.stats.finalize_stage_seconds) replay_stages[name] = s;
            closed_json = {{"section", {{"axis", std::string(1, "xyz"[used->axis])}, {"fraction", used->fraction}}},
                           {"refused_first", refused},
                           {"curves", patches.size()},
                           {"joined", closed.joined},
                           {"prepare_s", prepare_s},
                           {"finalize_s", finalize_s},
                           {"replay_s", replay_s},
                           {"replay_over_prepare", replay_s / prepare_s},
                           {"replay_stages", replay_stages},
                           {"stages", stages},
                           {"total_s", prepare_s + finalize_s},
                           {"ratio", (prepare_s + finalize_s) / reference_s},
                           {"tenon", closed.closure.tenon.value_or("none")},
                           {"judged", verdict_json(closed.verdict)},
                           {"check", check(closed.pieces, volume)}};
        } else {
            closed_json = {{"refused", refused}, {"last_refusal", last_refusal}};
        }
        closed = {};
        replay = {};
        prepared.reset();

        // Open cut: a wavy curve across the model seen from the front (then from the side), from
        // a little below the middle outward until the cut is made.
        std::array<double, 6> bounds{lo.x(), hi.x(), lo.y(), hi.y(), lo.z(), hi.z()};
        nlohmann::ordered_json open_json;
        int open_refused = 0;
        std::string open_refusal;
        spline::SplineCutOptions open_options;
        open_options.check = check_pieces;
        for (int view = 0; view < 2 && open_json.is_null(); ++view)
        for (const double fraction : {0.437, 0.503, 0.371, 0.563, 0.307, 0.631}) {
            spline::CreationPlane plane;
            plane.normal = view == 0 ? Vec3(0, -1, 0) : Vec3(1, 0, 0);
            plane.u = view == 0 ? Vec3(1, 0, 0) : Vec3(0, 1, 0);
            plane.v = Vec3(0, 0, 1);
            const int across = view == 0 ? 0 : 1;
            const double w = hi[across] - lo[across];
            const double zc = lo.z() + fraction * (hi.z() - lo.z());
            std::vector<Vec3> line;
            for (int i = 0; i <= 200; ++i) {
                const double t = lo[across] - 0.5 * w + 2.0 * w * i / 200.0;
                Vec3 p(0.0, 0.0, zc + 0.04 * w * std::sin(9.0 * t / w));
                p[across] = t;
                line.push_back(p);
            }
            spline::SplineCutResult open;
            start = std::chrono::steady_clock::now();
            try {
                open = spline::run_spline_cut(body, line, plane, bounds, open_options);
            } catch (const InputError& e) {
                ++open_refused;
                open_refusal = e.what();
                continue;
            }
            const double open_s = seconds_since(start);
            nlohmann::ordered_json open_stages = nlohmann::ordered_json::object();
            for (const auto& [name, ms] : open.timings) open_stages[name] = ms / 1000.0;
            std::vector<geom::IndexedMesh> open_pieces;
            for (const auto& p : open.pieces) open_pieces.push_back(geom::from_polydata(p));
            open_json = {{"seen_from", view == 0 ? "front" : "side"},
                         {"height_fraction", fraction},
                         {"refused_first", open_refused},
                         {"total_s", open_s},
                         {"ratio", open_s / reference_s},
                         {"stages", open_stages},
                         {"judged", verdict_json(open.verdict)},
                         {"check", check(open_pieces, volume)}};
            break;
        }
        if (open_json.is_null()) open_json = {{"refused", open_refused}, {"last_refusal", open_refusal}};

        nlohmann::ordered_json out{{"model", path.filename().string()},
                                   {"triangles", mesh->F.rows()},
                                   {"read_s", read_s},
                                   {"write_s", write_s},
                                   {"reference_s", reference_s},
                                   {"load_s", load_s},
                                   {"arrays_s", arrays_s},
                                   {"closed", closed_json},
                                   {"open", open_json},
                                   {"peak_rss_mb", peak_rss_mb()}};
        std::cout << out.dump() << std::endl;
        if (!keep) fs::remove_all(work);
        return used && !open_json.contains("refused") ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "spline_cut_bench: " << e.what() << "\n";
        return 1;
    }
}
