#include "extract/output_check.hpp"

#include "geom/polydata.hpp"

#include <algorithm>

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

}  // namespace morcela::extract
