/*
 * Judges extraction results as meshes: whether they are closed and consistently turned, and
 * whether their volumes add up to the model's. judge_output makes a verdict per mesh, judging it
 * whole or, for a closed model's body, near the zones only, and then separates edge faults the
 * model already had. The sound, problems and warning functions read that verdict, while
 * account_fault compares the volumes of a set of them. zone_around and borders_in_zones give the
 * boxes and the check that open borders stay within them.
 */
#include "extract/output_check.hpp"

#include "core/parallel.hpp"
#include "geom/polydata.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace morcela::extract {

// The margin is a thousandth of the longest side, with the side taken as at least 1: a 50 x 20 x
// 10 part grows by 0.05 on each face, a part 0.2 wide by 0.001. A part without points gives the
// value-initialised zone.
cutkit::Zone zone_around(const geom::IndexedMesh& part) {
    cutkit::Zone z{};
    if (part.V.rows() == 0) return z;
    const Eigen::RowVector3d lo = part.V.colwise().minCoeff(), hi = part.V.colwise().maxCoeff();
    const double margin = 1e-3 * std::max((hi - lo).maxCoeff(), 1.0);
    for (int k = 0; k < 3; ++k) {
        z[0][std::size_t(k)] = lo[k] - margin;
        z[1][std::size_t(k)] = hi[k] + margin;
    }
    return z;
}

// Edges are matched by their ends' float coordinates, not by point number, so faces with separate
// copies of a point still meet. A sound edge has two faces that walk it in opposite directions:
// count 2, balance 0.
EdgeFaults edge_faults(const geom::IndexedMesh& m, const std::set<EdgePlace>& model_faulty) {
    std::map<EdgePlace, std::pair<int, int>> uses;  // faces, walks from the smaller end less walks back
    for (Eigen::Index f = 0; f < m.num_faces(); ++f)
        for (int k = 0; k < 3; ++k) {
            const auto at = [&](int v) {
                return FloatXyz{float(m.V(v, 0)), float(m.V(v, 1)), float(m.V(v, 2))};
            };
            const FloatXyz a = at(m.F(f, k)), b = at(m.F(f, (k + 1) % 3));
            // Ends that differ in double may round to the same float; such an edge has no length
            // left and is not counted.
            if (a == b) continue;
            auto& u = uses[a < b ? EdgePlace{a, b} : EdgePlace{b, a}];
            ++u.first;
            u.second += a < b ? 1 : -1;
        }
    EdgeFaults e;
    for (const auto& [place, u] : uses) {
        if (u.first == 2 && u.second == 0) continue;
        // Tested before the kinds of fault, so a place known from the model is not also counted as
        // open, shared or turned. What reaches the last branch has two faces walking the same way,
        // a balance of 2 or -2.
        if (model_faulty.contains(place)) ++e.model_own;
        else if (u.first == 1) ++e.open;
        else if (u.first >= 3) ++e.shared;
        else ++e.turned;
    }
    return e;
}

// True when both ends of every border edge lie in a zone, limits included; the two ends may be in
// different zones. Pieces without a border pass. Edges are matched by point number here, so
// duplicated points make a border.
bool borders_in_zones(const std::vector<geom::IndexedMesh>& pieces, const std::vector<cutkit::Zone>& zones) {
    const auto inside = [&](const Eigen::RowVector3d& p) {
        for (const auto& z : zones)
            if (p[0] >= z[0][0] && p[0] <= z[1][0] && p[1] >= z[0][1] && p[1] <= z[1][1] && p[2] >= z[0][2] &&
                p[2] <= z[1][2])
                return true;
        return false;
    };
    for (const auto& piece : pieces) {
        // Each edge by its ends, smaller first: listed once, it is on the border.
        std::vector<std::uint64_t> edges;
        edges.reserve(std::size_t(3 * piece.num_faces()));
        for (Eigen::Index f = 0; f < piece.num_faces(); ++f)
            for (int k = 0; k < 3; ++k) {
                const auto a = std::uint32_t(piece.F(f, k)), b = std::uint32_t(piece.F(f, (k + 1) % 3));
                // The smaller number fills the upper 32 bits, so both directions give one key: 7→3
                // and 3→7 are both 3 << 32 | 7. Sorting then puts equal edges side by side, and
                // the loop below measures each run.
                edges.push_back(std::uint64_t(std::min(a, b)) << 32 | std::max(a, b));
            }
        std::sort(edges.begin(), edges.end());
        for (std::size_t i = 0; i < edges.size();) {
            std::size_t j = i + 1;
            while (j < edges.size() && edges[j] == edges[i]) ++j;
            if (j - i == 1 && !(inside(piece.V.row(Eigen::Index(edges[i] >> 32))) &&
                                inside(piece.V.row(Eigen::Index(edges[i] & 0xffffffffu)))))
                return false;
            i = j;
        }
    }
    return true;
}

namespace {

// A closed model's body judged near the zones only: the faces whose box meets a zone (every face
// at a point the judge looks at, and every face it tests for crossings) go through the judge;
// the others, the model's own, add their count, volume and area as written (float coordinates).
cutkit::PieceReport judge_near_zones(const geom::IndexedMesh& mesh, const cutkit::JudgeOptions& o) {
    const Eigen::Index nf = mesh.num_faces();
    double magnitude = 0.0;
    if (mesh.V.rows() > 0) magnitude = mesh.V.cwiseAbs().maxCoeff();
    // Wider than the zones by more than the rounding of a written point.
    const double slack = 4.0 * cutkit::float_rounding(magnitude);
    // Compares boxes, so a face may be kept although it passes beside the zone; it is then judged
    // in full instead of being summed.
    const auto meets_a_zone = [&](Eigen::Index f) {
        Eigen::RowVector3d lo = mesh.V.row(mesh.F(f, 0)), hi = lo;
        for (int k = 1; k < 3; ++k) {
            lo = lo.cwiseMin(mesh.V.row(mesh.F(f, k)));
            hi = hi.cwiseMax(mesh.V.row(mesh.F(f, k)));
        }
        for (const auto& z : o.zones) {
            bool in = true;
            for (int k = 0; k < 3 && in; ++k)
                in = hi[k] >= z[0][std::size_t(k)] - slack && lo[k] <= z[1][std::size_t(k)] + slack;
            if (in) return true;
        }
        return false;
    };
    // Fixed blocks, summed in order: the same figures on any number of cores.
    constexpr Eigen::Index kBlock = 1 << 16;
    // Rounded up: 65537 faces make 2 blocks, the second holding one face.
    const std::size_t blocks = std::size_t((nf + kBlock - 1) / kBlock);
    // Sums of six times the volume and twice the area, divided once at the end. Each block has its
    // own entry and each face its own byte in near, so the workers share no element and need no
    // lock.
    std::vector<double> volume6(blocks, 0.0), area2(blocks, 0.0);
    std::vector<char> near(std::size_t(nf), 0);
    core::parallel_ranges(blocks, 1, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t b = begin; b < end; ++b)
            for (Eigen::Index f = Eigen::Index(b) * kBlock; f < std::min(nf, Eigen::Index(b + 1) * kBlock); ++f) {
                if (meets_a_zone(f)) {
                    near[std::size_t(f)] = 1;
                    continue;
                }
                Eigen::Vector3d c[3];
                for (int k = 0; k < 3; ++k)
                    for (int j = 0; j < 3; ++j)
                        c[k][j] = double(float(mesh.V(mesh.F(f, k), j)) + 0.0f) - o.origin[std::size_t(j)];
                volume6[b] += c[0].dot(c[1].cross(c[2]));
                area2[b] += (c[1] - c[0]).cross(c[2] - c[0]).norm();
            }
    });
    // Those faces over their own points.
    geom::IndexedMesh part;
    // The new number of each point, -1 until a near face first uses it; used lists the old numbers
    // in the order of the new ones.
    std::vector<int> id(std::size_t(mesh.num_points()), -1);
    std::vector<Eigen::Index> used;
    Eigen::Index count = 0;
    for (const char n : near) count += n;
    part.F.resize(count, 3);
    Eigen::Index at = 0;
    for (Eigen::Index f = 0; f < nf; ++f)
        if (near[std::size_t(f)]) {
            for (int k = 0; k < 3; ++k) {
                int& i = id[std::size_t(mesh.F(f, k))];
                if (i < 0) {
                    i = int(used.size());
                    used.push_back(mesh.F(f, k));
                }
                part.F(at, k) = i;
            }
            ++at;
        }
    part.V.resize(Eigen::Index(used.size()), 3);
    for (std::size_t i = 0; i < used.size(); ++i) part.V.row(Eigen::Index(i)) = mesh.V.row(used[i]);
    cutkit::PieceReport r = cutkit::judge_piece(geom::to_polydata(part), o);
    // The judge saw the near faces only, so the count, volume, area and largest coordinate are
    // brought back to the whole mesh here.
    r.triangles = std::size_t(nf);
    for (std::size_t b = 0; b < blocks; ++b) {
        r.volume += volume6[b] / 6.0;
        r.area += area2[b] / 2.0;
    }
    r.max_coordinate = std::max(r.max_coordinate, double(float(magnitude)));
    return r;
}

}  // namespace

OutputVerdict judge_output(const geom::IndexedMesh& mesh, std::string file, std::vector<cutkit::Zone> zones,
                           const ModelFaces* model, bool model_elsewhere) {
    cutkit::JudgeOptions o;
    o.model_closed = model_elsewhere;
    if (mesh.V.rows() > 0) {
        const Eigen::RowVector3d c = (mesh.V.colwise().minCoeff() + mesh.V.colwise().maxCoeff()) / 2.0;
        // The centre of the bounding box, which keeps the terms of the volume sum small for a mesh
        // lying far from zero.
        o.origin = {c[0], c[1], c[2]};
    }
    o.zones = std::move(zones);
    // The short way needs a model known to be closed, at least one zone and at least one face;
    // otherwise the whole mesh goes to the judge.
    OutputVerdict v{std::move(file), model_elsewhere && !o.zones.empty() && mesh.num_faces() > 0
                                         ? judge_near_zones(mesh, o)
                                         : cutkit::judge_piece(geom::to_polydata(mesh), o)};
    cutkit::PieceReport& r = v.report;
    // edge_faults goes over the whole mesh again, so it is run only when the judge found faults
    // and the model had some of its own. Its counts replace the judge's three figures.
    if (model && r.open_edges + r.non_manifold_edges + r.misoriented_edges > 0 && !model->faulty_edges().empty()) {
        // Edges the model had so are its own: told apart, not laid on the extraction.
        const EdgeFaults e = edge_faults(mesh, model->faulty_edges());
        r.open_edges = e.open;
        r.non_manifold_edges = e.shared;
        r.misoriented_edges = e.turned;
        v.model_edges = e.model_own;
    }
    return v;
}

namespace {

// Open where the model itself was: the volume says nothing, so it is not judged.
cutkit::PieceReport judged_part(const OutputVerdict& v) {
    cutkit::PieceReport r = v.report;
    if (v.model_edges > 0) r.volume = std::max(std::abs(r.volume), 1.0);
    return r;
}

}  // namespace

bool output_sound(const OutputVerdict& v) { return judged_part(v).sound(); }
std::string output_problems(const OutputVerdict& v) { return judged_part(v).problems(); }

std::optional<std::string> verdict_warning(const OutputVerdict& v) {
    if (output_sound(v)) return std::nullopt;
    return v.file + ": " + output_problems(v) + ".";
}

// Adds signed tetrahedra from the box centre to each face, so the result is positive when the
// faces turn outwards. It is a true volume for a closed surface only, which is not checked; the
// face numbers must be rows of p.
double faces_volume(const smart_select::PointArray& p, const smart_select::FaceArray& faces) {
    if (p.rows() == 0) return 0.0;
    const Eigen::RowVector3d o = (p.colwise().minCoeff() + p.colwise().maxCoeff()) / 2.0;
    double v6 = 0.0;
    for (Eigen::Index f = 0; f < faces.rows(); ++f) {
        const Eigen::RowVector3d a = p.row(faces(f, 0)) - o, b = p.row(faces(f, 1)) - o, c = p.row(faces(f, 2)) - o;
        v6 += a.dot(b.cross(c));
    }
    return v6 / 6.0;
}

// Expects the pieces first and the remaining body last. Empty text means no fault, or that the
// volumes cannot be compared: an open edge or an output without triangles ends the check.
std::string account_fault(const std::vector<OutputVerdict>& verdicts, double model_v) {
    if (verdicts.empty()) return {};
    double pieces = 0.0, spread = std::abs(model_v);
    bool holds = true;
    for (const auto& v : verdicts) {
        if (v.report.open_edges > 0 || v.model_edges > 0 || v.report.triangles == 0) return {};
        spread += std::abs(v.report.volume);
    }
    // Every output, the body too, holds material (more than the rounding of the sum).
    const double least = 1e-9 * spread;
    for (std::size_t i = 0; i + 1 < verdicts.size(); ++i) {
        pieces += verdicts[i].report.volume;
        holds = holds && verdicts[i].report.volume > least;
    }
    const double body = verdicts.back().report.volume;
    holds = holds && body > least;
    // The tolerance follows the sum of all absolute volumes. For a model of 1000 split into 800
    // and 200, spread is 2000, so the sum may be off by 0.2 and each output must hold more than
    // 0.000002.
    if (holds && std::abs(body + pieces - model_v) <= 1e-4 * spread) return {};
    char text[256];
    std::snprintf(text, sizeof text,
                  "the remaining body would hold %.6g mm³ and the pieces %.6g mm³, where the body holds %.6g mm³", body,
                  pieces, model_v);
    return text;
}

}  // namespace morcela::extract
