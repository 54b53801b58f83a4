#include "cut_by_plane/cut_check.hpp"

#include "core/log.hpp"
#include "cutkit/model_check.hpp"
#include "geom/point_merge.hpp"

#include <vtkPoints.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace morcela::cut_by_plane {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.cut_by_plane.cut_check"); }

std::string mm3(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6g mm³", v);
    return text;
}

}  // namespace

std::string CutVerdict::text() const {
    std::string out;
    for (const std::string& p : problems) out += (out.empty() ? "" : "\n") + p;
    return out;
}

vtkSmartPointer<vtkPolyData> as_written(vtkPolyData* piece) {
    if (!piece || !piece->GetPoints() || piece->GetNumberOfPolys() == 0) return nullptr;
    auto rounded = vtkSmartPointer<vtkPolyData>::New();
    rounded->ShallowCopy(piece);
    auto points = vtkSmartPointer<vtkPoints>::New();
    points->SetDataTypeToFloat();
    const vtkIdType n = piece->GetNumberOfPoints();
    points->SetNumberOfPoints(n);
    double p[3];
    for (vtkIdType i = 0; i < n; ++i) {
        piece->GetPoint(i, p);
        points->SetPoint(i, p);
    }
    rounded->SetPoints(points);
    return geom::merge_close_points(rounded, 0.0, false);
}

CheckedBody checked_body(vtkSmartPointer<vtkPolyData> mesh) {
    CheckedBody out;
    out.mesh = mesh;
    if (!mesh || !mesh->GetPoints() || !mesh->GetPolys() || mesh->GetNumberOfPolys() == 0) {
        out.unchecked = "the body has no triangle";
        return out;
    }
    out.surface = std::make_unique<cutkit::ModelSurface>(mesh);
    const cutkit::ModelEdges edges = cutkit::model_edges(*out.surface);
    if (!edges.closed()) {
        out.unchecked = "the body is not closed (" + cutkit::edge_problems(edges) + ")";
        return out;
    }
    out.grid = std::make_unique<cutkit::FaceGrid>(mesh);
    double p[3];
    mesh->GetPoint(0, p);
    out.volume = cutkit::volume_against_plane(mesh, 0, p[0]);
    if (!(out.volume > 0.0)) out.unchecked = "the body encloses no volume";
    return out;
}

CutVerdict check_cut(const CheckedBody& body, const std::vector<CutPiece>& pieces, double removed, double slack) {
    CutVerdict verdict;
    if (!body.unchecked.empty()) {
        verdict.unchecked = body.unchecked;
        logger().warning("Cut pieces not checked: ", body.unchecked);
        return verdict;
    }
    double b[6];
    body.mesh->GetBounds(b);
    double magnitude = 0.0, size = 0.0, reach = 0.0;
    for (int k = 0; k < 3; ++k) {
        magnitude = std::max({magnitude, std::abs(b[2 * k]), std::abs(b[2 * k + 1])});
        size = std::max(size, b[2 * k + 1] - b[2 * k]);
    }
    for (const CutPiece& p : pieces)
        for (const cutkit::Band& band : p.bands) reach = std::max(reach, band.reach);
    magnitude += reach;
    // A cap's point sits a few float steps off its plane once written, wherever the plane runs.
    const double plane_tol = 4.0 * cutkit::float_rounding(magnitude) + 1e-7 * size;

    cutkit::JudgeOptions o;
    o.origin = {b[0], b[2], b[4]};
    o.model = body.surface.get();
    o.model_grid = body.grid.get();
    o.plane_tolerance = plane_tol;
    o.model_closed = true;
    double held_sum = 0.0, area = 0.0;
    for (const CutPiece& p : pieces) {
        o.bands = p.bands;
        for (cutkit::Band& band : o.bands) band.reach += plane_tol + 1e-3 * size;
        o.zones = p.zones;
        cutkit::PieceReport r = cutkit::judge_piece(p.piece, o);
        if (!r.sound()) verdict.problems.push_back(p.label + ": " + r.problems());
        const double held = r.volume - p.joint_volume;
        const double tol = 4.0 * r.area * cutkit::float_rounding(std::max(magnitude, r.max_coordinate)) +
                           1e-9 * std::abs(body.volume) + 1e-6 + slack;
        if (r.sound() && p.expected_volume && std::abs(held - *p.expected_volume) > tol)
            verdict.problems.push_back(p.label + ": holds " + mm3(held) + " of material where the body has " +
                                       mm3(*p.expected_volume) + " on its side");
        held_sum += held;
        area += r.area;
        verdict.reports.push_back(std::move(r));
    }
    const double tol = 4.0 * area * cutkit::float_rounding(magnitude) + 1e-9 * body.volume + 1e-6 + slack;
    if (verdict.sound() && std::abs(held_sum - (body.volume - removed)) > tol)
        verdict.problems.push_back("the pieces hold " + mm3(held_sum) + " of material where the body has " +
                                   mm3(body.volume) + (removed != 0.0 ? " less " + mm3(removed) : std::string()));
    logger().info("Cut check: ", pieces.size(), " piece(s) hold ", held_sum, " mm³ against the body's ", body.volume,
                  " mm³", verdict.sound() ? ", sound" : ", " + std::to_string(verdict.problems.size()) + " problem(s)");
    return verdict;
}

std::optional<cutkit::Zone> made_zone(const CheckedBody& body, vtkPolyData* piece, double margin) {
    if (!body.surface || !body.grid || !piece || !piece->GetPoints() || !piece->GetPolys()) return std::nullopt;
    const cutkit::ModelSurface s(piece);
    std::vector<std::int8_t> of_body(s.point_count(), -1);
    const auto body_point = [&](std::int64_t id) {
        std::int8_t& known = of_body[static_cast<std::size_t>(id)];
        if (known < 0) {
            cutkit::Xyz p;
            s.point(id, p);
            known = cutkit::is_model_point(*body.surface, *body.grid, p) ? 1 : 0;
        }
        return known == 1;
    };
    cutkit::Zone zone;
    for (std::size_t k = 0; k < 3; ++k) zone[0][k] = std::numeric_limits<double>::infinity(), zone[1][k] = -zone[0][k];
    bool any = false;
    for (std::size_t t = 0; t < s.triangle_count(); ++t) {
        if (body_point(s.id(t, 0)) || body_point(s.id(t, 1)) || body_point(s.id(t, 2))) continue;
        any = true;
        cutkit::Xyz c[3];
        s.corners(t, c);
        for (const cutkit::Xyz& p : c)
            for (std::size_t k = 0; k < 3; ++k) zone[0][k] = std::min(zone[0][k], p[k]), zone[1][k] = std::max(zone[1][k], p[k]);
    }
    if (!any) return std::nullopt;
    for (std::size_t k = 0; k < 3; ++k) zone[0][k] -= margin, zone[1][k] += margin;
    return zone;
}

}  // namespace morcela::cut_by_plane
