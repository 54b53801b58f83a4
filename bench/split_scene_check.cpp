#include "split_scene_check.hpp"

#include "core/general_parameters.hpp"
#include "geom/components.hpp"
#include "geom/mesh_metrics.hpp"
#include "io/mesh_file.hpp"
#include "io/stl.hpp"
#include "lap_joint/lap_joints.hpp"
#include "planning/cubes.hpp"
#include "bench_io.hpp"
#include "self_crossings.hpp"
#include "surfacic/split_job.hpp"
#include "surfacic/split_runner.hpp"
#include "surfacic_legacy/worker.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>

namespace fs = std::filesystem;

namespace morcela::bench {

namespace {

std::string g(double x, int digits = 6) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*g", digits, x);
    return buffer;
}

// The problems of a run by kind: how many, and the worst one.
class Tally {
public:
    void add(const std::string& kind, double score, std::string text) {
        Entry& e = entries_[kind];
        if (e.count++ == 0 || score > e.score) {
            e.score = score;
            e.text = std::move(text);
        }
    }
    std::vector<Problem> problems() const {
        std::vector<Problem> out;
        for (const auto& [kind, e] : entries_)
            out.push_back({kind, e.count > 1 ? std::to_string(e.count) + " times, worst " + e.text : e.text});
        return out;
    }

private:
    struct Entry {
        int count = 0;
        double score = 0;
        std::string text;
    };
    std::map<std::string, Entry> entries_;
};

// Every .stl and .ply under dir outside the folders whose name starts with "_".
std::vector<fs::path> piece_files(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const auto ext = e.path().extension();
        if (e.is_regular_file() && (ext == ".stl" || ext == ".ply") &&
            e.path().parent_path().filename().string().rfind('_', 0) != 0)
            out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

double float_ulp(double x) {
    const float f = static_cast<float>(std::fabs(x));
    return static_cast<double>(std::nextafter(f, HUGE_VALF)) - static_cast<double>(f);
}

// Volume of each body of a mesh (bodies joined by shared points).
std::vector<double> body_volumes(const geom::IndexedMesh& mesh) {
    std::vector<double> out;
    for (const auto& body : geom::split_bodies(mesh.V, mesh.F)) {
        const Eigen::Vector3d o = mesh.V.row(mesh.F(body.front(), 0)).transpose();
        double sum = 0;
        for (int t : body) {
            const Eigen::Vector3d a = mesh.V.row(mesh.F(t, 0)).transpose() - o;
            const Eigen::Vector3d b = mesh.V.row(mesh.F(t, 1)).transpose() - o;
            const Eigen::Vector3d c = mesh.V.row(mesh.F(t, 2)).transpose() - o;
            sum += a.dot(b.cross(c)) / 6.0;
        }
        out.push_back(sum);
    }
    return out;
}

struct PieceMeasure {
    double volume = 0;
    double area = 0;
};

// The checks every piece passes in every mode; returns its volume and area.
PieceMeasure check_piece(const fs::path& path, const std::string& name, Tally& tally) {
    const geom::IndexedMesh read = io::read_stl(path);
    if (read.num_faces() == 0) {
        tally.add("empty", 1, name);
        return {};
    }
    const geom::IndexedMesh mesh = geom::merge_identical_points(read);
    const geom::EdgeReport edges = geom::edge_report(mesh);
    if (edges.boundary) tally.add("open", edges.boundary, name + " with " + std::to_string(edges.boundary) + " boundary edges");
    if (edges.non_manifold)
        tally.add("non_manifold", edges.non_manifold, name + " with " + std::to_string(edges.non_manifold) + " edges of 3+ faces");
    if (edges.misoriented)
        tally.add("misoriented", edges.misoriented, name + " with " + std::to_string(edges.misoriented) + " edges walked one way");
    if (edges.degenerate_faces)
        tally.add("degenerate", edges.degenerate_faces,
                  name + " with " + std::to_string(edges.degenerate_faces) + " faces repeating a point");
    const double volume = geom::signed_volume(mesh);
    // An open piece has no volume of its own: its sign is judged only when it is closed.
    if (edges.boundary == 0) {
        if (!(volume > 0)) tally.add("not_positive", -volume, name + " volume " + g(volume) + " mm3");
        const auto bodies = body_volumes(mesh);
        const auto inverted = std::count_if(bodies.begin(), bodies.end(), [](double v) { return !(v > 0); });
        if (volume > 0 && inverted > 0)
            tally.add("inverted_part", static_cast<double>(inverted),
                      name + " with " + std::to_string(inverted) + " of " + std::to_string(bodies.size()) +
                          " parts not positive");
    }
    // Shells of a piece may touch or overlap (bodies of the model that do): slicers unite them.
    // Only a shell that crosses itself is a fault.
    CrossingCount crossings;
    for (const auto& shell : geom::split_bodies(mesh.V, mesh.F)) {
        const geom::BodyMesh body = geom::body_mesh(mesh.V, mesh.F, shell);
        geom::IndexedMesh part;
        part.V = body.V;
        part.F = body.F;
        const CrossingCount c = count_self_crossings(part);
        crossings.pairs += c.pairs;
        crossings.flat += c.flat;
    }
    // Faces lying on each other mark surfaces that touch rather than pass through each other.
    if (crossings.pairs)
        tally.add(crossings.flat ? "faces_on_faces" : "crossing", static_cast<double>(crossings.pairs),
                  name + " with " + std::to_string(crossings.pairs) + " crossing face pairs" +
                      (crossings.flat ? ", " + std::to_string(crossings.flat) + " of them in one plane" : ""));
    return {volume, geom::surface_area(mesh)};
}

// The largest distance of a point outside the box beyond 1e-6 box size + 4 float steps.
double outside_box(const geom::IndexedMesh& mesh, const planning::CubeSpec& box) {
    double worst = 0;
    for (Eigen::Index i = 0; i < mesh.num_points(); ++i)
        for (int a = 0; a < 3; ++a) {
            const double p = mesh.V(i, a);
            const double out = std::max(box.min[a] - p, p - box.max[a]);
            if (out > 1e-6 * box.size[a] + 4.0 * float_ulp(p)) worst = std::max(worst, out);
        }
    return worst;
}

}  // namespace

RunReport split_and_check(const CadScene& scene, const fs::path& model, const SceneRun& run, const fs::path& out_dir) {
    const auto mode = core::joint_mode_from_name(run.mode);
    if (!mode) throw std::invalid_argument("unknown mode " + run.mode);

    // The grid as split_bench makes it, from the model file's bounds.
    surfacic::SplitRequest request;
    request.boxes = grid_boxes(io::read_mesh_bounds(model), {run.box.x(), run.box.y(), run.box.z()});
    request.model_path = model;
    request.output_dir = surfacic::recreate_split_results_dir(out_dir, model);
    request.max_parallel = run.threads;
    request.joint_mode = *mode;
    if (*mode == core::JointMode::LapJoint) request.lap_joints = lap_joint::lap_joints_factory({});
    const surfacic::SplitJob job = surfacic::make_split_job(request, *core::get_general_parameters());
    surfacic::SplitCallbacks callbacks;
    const surfacic::SplitOutcome outcome = run.legacy ? surfacic_legacy::run_surfacic_split(job, callbacks)
                                                      : surfacic::run_surfacic_split(job, callbacks);

    Tally tally;
    if (outcome.fatal) tally.add("outcome", 1, "fatal: " + *outcome.fatal);
    if (outcome.cancelled) tally.add("outcome", 1, "cancelled");
    if (outcome.finished != outcome.boxes)
        tally.add("outcome", 1, std::to_string(outcome.finished) + " of " + std::to_string(outcome.boxes) + " boxes finished");
    if (!outcome.failures.empty())
        tally.add("outcome", 1, std::to_string(outcome.failures.size()) + " failures, first: " + outcome.failures.front());

    std::map<std::string, const planning::CubeSpec*> boxes;
    for (const auto& box : request.boxes) boxes[box.name] = &box;
    std::map<std::string, PieceMeasure> in_box;
    double total = 0;
    const auto files = piece_files(request.output_dir);
    if (static_cast<int>(files.size()) != outcome.pieces)
        tally.add("outcome", 1, "says " + std::to_string(outcome.pieces) + " pieces, " + std::to_string(files.size()) + " files found");
    for (const auto& file : files) {
        const std::string name = fs::relative(file, request.output_dir).string();
        const std::string stem = file.stem().string();
        const auto cut = stem.rfind('_');
        const auto box = boxes.find(cut == std::string::npos ? stem : stem.substr(0, cut));
        if (box == boxes.end()) {
            tally.add("unknown_box", 1, name);
            continue;
        }
        PieceMeasure m;
        try {
            m = check_piece(file, name, tally);
        } catch (const std::exception& e) {
            tally.add("unreadable", 1, name + ": " + e.what());
            continue;
        }
        total += m.volume;
        in_box[box->first].volume += m.volume;
        in_box[box->first].area += m.area;
        if (*mode == core::JointMode::None) {
            const double out = outside_box(io::read_stl(file), *box->second);
            if (out > 0) tally.add("outside_box", out, name + " by " + g(out) + " mm");
        }
    }

    RunReport report;
    const double exact_total = exact_volume(scene);
    const double diff_total = total - exact_total;
    const std::string total_text = "total " + g(total, 10) + " mm3 against exact " + g(exact_total, 10) + " (" +
                                   (diff_total >= 0 ? "+" : "") + g(diff_total) + " mm3, " +
                                   g(100.0 * diff_total / exact_total, 3) + " %)";
    if (*mode == core::JointMode::None) {
        // Float rounding moves each point by at most |coordinate| 2^-24 and so the surface by as
        // much: a box's volume may differ by its boundary area x largest |coordinate| x 2^-24;
        // twice that (the Split's rounding and the file's), plus 1e-9 of the volume.
        double total_tolerance = 0;
        for (const auto& box : request.boxes) {
            const Eigen::Vector3d lo(box.min[0], box.min[1], box.min[2]), hi(box.max[0], box.max[1], box.max[2]);
            const BoxMeasure exact = exact_measure_in_box(scene, lo, hi);
            const PieceMeasure got = in_box[box.name];
            const double reach = std::max(lo.cwiseAbs().maxCoeff(), hi.cwiseAbs().maxCoeff());
            // A sheet within 16 float steps of a box face, or thinner than 0.1 micron, is too thin
            // for a piece: it may fall on either side of the face, or in neither.
            const Eigen::Vector3d size = hi - lo;
            const double faces = 2.0 * (size.x() * size.y() + size.y() * size.z() + size.x() * size.z());
            const double sheet = std::max(std::ldexp(std::max(reach, 1.0), -19), 1e-4);
            const double tolerance = std::ldexp(std::max(exact.area, got.area) * reach, -23) + faces * sheet +
                                     1e-9 * std::max(std::fabs(exact.volume), std::fabs(got.volume));
            total_tolerance += tolerance;
            const double diff = got.volume - exact.volume;
            if (std::fabs(diff) > tolerance)
                tally.add("box_volume", std::fabs(diff) / std::max(exact.volume, 1e-300),
                          "box " + box.name + " holds " + g(got.volume, 10) + " mm3 against exact " + g(exact.volume, 10) +
                              " (" + (diff >= 0 ? "+" : "") + g(diff) + " mm3, " +
                              (exact.volume > 0 ? g(100.0 * diff / exact.volume, 3) + " %" : "nothing expected") +
                              ", tolerance " + g(tolerance, 3) + ")");
        }
        if (std::fabs(diff_total) > total_tolerance)
            tally.add("total_volume", std::fabs(diff_total), total_text + ", tolerance " + g(total_tolerance, 3));
    } else {
        report.note = total_text;
    }
    report.problems = tally.problems();
    // Bodies of the scene that touch along a face, sharing points, make a model that touches itself:
    // those faces lie on each other in the pieces too, as in the model.
    if (count_self_crossings(scene.mesh).pairs > 0)
        std::erase_if(report.problems, [](const Problem& p) { return p.kind == "faces_on_faces" || p.kind == "crossing"; });
    // The Split's own check must have spoken wherever this one found a fault.
    if (!report.problems.empty() && outcome.check_failures.empty() && outcome.unchecked.empty())
        report.problems.push_back({"check_silent", "the Split's own check found nothing wrong"});
    if (!outcome.check_failures.empty())
        report.problems.push_back({"check_said", std::to_string(outcome.check_failures.size()) +
                                                     " problems, first: " + outcome.check_failures.front()});
    return report;
}

void write_report(const RunReport& report, const fs::path& path) {
    std::ofstream out(path);
    for (const auto& p : report.problems) out << "problem\t" << p.kind << "\t" << p.text << "\n";
    if (!report.note.empty()) out << "note\t" << report.note << "\n";
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

RunReport read_report(const fs::path& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("no report");
    RunReport report;
    std::string line;
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        const std::string what = line.substr(0, tab);
        const std::string rest = tab == std::string::npos ? "" : line.substr(tab + 1);
        if (what == "note") {
            report.note = rest;
        } else if (what == "problem") {
            const auto tab2 = rest.find('\t');
            report.problems.push_back({rest.substr(0, tab2), tab2 == std::string::npos ? "" : rest.substr(tab2 + 1)});
        }
    }
    return report;
}

}  // namespace morcela::bench
