/*
 * Brings the pieces of a cut into the form a file would hold, runs the plane cut's checker on them
 * and sorts its findings into faults of one piece and faults of the whole cut. Both public
 * overloads first replace the caller's pieces, then pass polydata to one shared judging function,
 * so what is judged is what the caller keeps. Findings are returned in the verdict and logged.
 */
#include "spline/piece_check.hpp"

#include "core/log.hpp"
#include "geom/point_merge.hpp"
#include "geom/polydata.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace morcela::spline {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.spline.piece_check"); }

PiecesVerdict judge(const cut_by_plane::CheckedBody& body, const std::vector<vtkSmartPointer<vtkPolyData>>& written,
                    bool slit) {
    PiecesVerdict out;
    out.pieces.resize(written.size());
    // The piece entries stay empty on this path, so sound() returns true; callers must read
    // `unchecked` to tell an unjudged cut from a good one.
    if (!body.unchecked.empty()) {
        out.unchecked = body.unchecked;
        logger().warning("Spline cut pieces not checked: ", body.unchecked);
        return out;
    }
    double b[6];
    body.mesh->GetBounds(b);
    const double size = std::max({b[1] - b[0], b[3] - b[2], b[5] - b[4]});
    std::vector<cut_by_plane::CutPiece> pieces;
    for (std::size_t i = 0; i < written.size(); ++i) {
        cut_by_plane::CutPiece p;
        p.label = "piece " + std::to_string(i + 1);
        p.piece = written[i];
        // The cut's faces follow a curved surface: the check looks around what it made.
        p.zones = cut_by_plane::made_zones(body, written[i], 1e-3 * size + 1e-6);
        pieces.push_back(std::move(p));
    }
    const cut_by_plane::CutVerdict verdict =
        cut_by_plane::check_cut(body, pieces, 0.0, slit ? std::numeric_limits<double>::infinity() : 0.0);
    for (std::size_t i = 0; i < verdict.reports.size() && i < out.pieces.size(); ++i)
        if (!verdict.reports[i].sound()) out.pieces[i] = verdict.reports[i].problems();
    // Relies on the labels set above: a message starting with "piece " is taken as belonging to
    // one piece and left out here. Changing the label means changing this test.
    for (const std::string& problem : verdict.problems)
        if (problem.rfind("piece ", 0) != 0) out.cut.push_back(problem);
    if (!out.sound()) logger().warning("Spline cut pieces not sound: ", verdict.text());
    return out;
}

}  // namespace

bool PiecesVerdict::sound() const {
    return cut.empty() && std::all_of(pieces.begin(), pieces.end(), [](const std::string& p) { return p.empty(); });
}

PiecesVerdict check_spline_pieces(const cut_by_plane::CheckedBody& body, std::vector<vtkSmartPointer<vtkPolyData>>& pieces,
                                  bool slit) {
    // A null result leaves the piece as it was.
    for (auto& p : pieces)
        if (auto written = cut_by_plane::as_written(p)) p = written;
    return judge(body, pieces, slit);
}

PiecesVerdict check_spline_pieces(const cut_by_plane::CheckedBody& body, std::vector<geom::IndexedMesh>& pieces, bool slit) {
    std::vector<vtkSmartPointer<vtkPolyData>> written;
    for (auto& p : pieces) {
        // Rounding must precede the weld: 100.000001 and 100.000002 are distinct doubles but both
        // become 100 as floats, and only then can they be merged as identical.
        geom::IndexedMesh rounded = p;
        for (Eigen::Index i = 0; i < rounded.V.rows(); ++i)
            for (int k = 0; k < 3; ++k) rounded.V(i, k) = double(static_cast<float>(rounded.V(i, k)));
        p = geom::weld_identical_points(rounded);
        written.push_back(geom::to_polydata(p));
    }
    return judge(body, written, slit);
}

}  // namespace morcela::spline
