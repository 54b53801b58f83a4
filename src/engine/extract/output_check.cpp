#include "extract/output_check.hpp"

#include "geom/polydata.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace morcela::extract {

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

OutputVerdict judge_output(const geom::IndexedMesh& mesh, std::string file, std::vector<cutkit::Zone> zones) {
    cutkit::JudgeOptions o;
    if (mesh.V.rows() > 0) {
        const Eigen::RowVector3d c = (mesh.V.colwise().minCoeff() + mesh.V.colwise().maxCoeff()) / 2.0;
        o.origin = {c[0], c[1], c[2]};
    }
    o.zones = std::move(zones);
    return {std::move(file), cutkit::judge_piece(geom::to_polydata(mesh), o)};
}

std::optional<std::string> verdict_warning(const OutputVerdict& v) {
    if (v.report.sound()) return std::nullopt;
    return v.file + ": " + v.report.problems() + ".";
}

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

std::string account_fault(const std::vector<OutputVerdict>& verdicts, double model_v) {
    if (verdicts.empty()) return {};
    double pieces = 0.0, spread = std::abs(model_v);
    bool holds = true;
    for (const auto& v : verdicts) {
        if (v.report.open_edges > 0 || v.report.triangles == 0) return {};
        spread += std::abs(v.report.volume);
    }
    for (std::size_t i = 0; i + 1 < verdicts.size(); ++i) {
        pieces += verdicts[i].report.volume;
        holds = holds && verdicts[i].report.volume > 0.0;
    }
    const double body = verdicts.back().report.volume;
    if (holds && std::abs(body + pieces - model_v) <= 1e-4 * spread) return {};
    char text[256];
    std::snprintf(text, sizeof text,
                  "the remaining body would hold %.6g mm³ and the pieces %.6g mm³, where the body holds %.6g mm³", body,
                  pieces, model_v);
    return text;
}

}  // namespace morcela::extract
