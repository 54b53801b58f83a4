/*
 * Judges the pieces of a plane cut against the body they came from. checked_body prepares the body
 * once, or records why it cannot serve as a reference; check_cut then judges the pieces in
 * parallel and compares volumes, first piece by piece and then as a sum. as_written gives a piece
 * the rounded points it will have on disk, and made_zones finds the boxes where a cut created new
 * triangles. Tolerances follow the float rounding at the size of the coordinates, so bodies far
 * from the origin get wider ones.
 */
#include "cut_by_plane/cut_check.hpp"

#include "core/log.hpp"
#include "core/parallel.hpp"
#include "cutkit/float_points.hpp"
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

vtkSmartPointer<vtkPolyData> as_written(vtkPolyData* piece, const std::vector<cutkit::Band>& bands) {
    if (!piece || !piece->GetPoints() || piece->GetNumberOfPolys() == 0) return nullptr;
    auto rounded = vtkSmartPointer<vtkPolyData>::New();
    // Shares the faces and cell data with the piece; SetPoints below then replaces the points of
    // this copy alone, so the piece keeps its own.
    rounded->ShallowCopy(piece);
    auto points = vtkSmartPointer<vtkPoints>::New();
    points->SetDataTypeToFloat();
    const vtkIdType n = piece->GetNumberOfPoints();
    points->SetNumberOfPoints(n);
    cutkit::FloatPointSet seen(bands.empty() ? std::size_t(n) : 1024);
    bool equal = false;
    cutkit::Xyz p;
    for (vtkIdType i = 0; i < n; ++i) {
        piece->GetPoint(i, p.data());
        points->SetPoint(i, p.data());
        // One coincidence is enough to require the merge, so the remaining points are only
        // rounded.
        if (equal) continue;
        bool near = bands.empty();
        for (std::size_t b = 0; b < bands.size() && !near; ++b) near = std::abs(bands[b].at(p) - bands[b].value) <= bands[b].reach;
        if (!near) continue;
        // The set keeps a point once, so an insert that leaves its size unchanged means that an
        // earlier point has the same float coordinates.
        const std::size_t before = seen.points().size();
        seen.insert(cutkit::as_float(p));
        equal = seen.points().size() == before;
    }
    rounded->SetPoints(points);
    if (!equal) return rounded;
    return geom::merge_close_points(rounded, 0.0, false);
}

CheckedBody checked_body(vtkSmartPointer<vtkPolyData> mesh, bool with_points) {
    CheckedBody out;
    out.mesh = mesh;
    if (!mesh || !mesh->GetPoints() || !mesh->GetPolys() || mesh->GetNumberOfPolys() == 0) {
        // Each early return leaves a reason in unchecked, along with the members built so far;
        // grid, points and volume are reliable only after the closed test has passed.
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
    if (with_points) {
        out.points = std::make_unique<cutkit::FloatPointSet>(out.surface->point_count());
        cutkit::Xyz q;
        for (std::size_t i = 0; i < out.surface->point_count(); ++i) {
            out.surface->point(static_cast<std::int64_t>(i), q);
            out.points->insert(cutkit::as_float(q));
        }
    }
    double p[3];
    // The volume of a closed surface does not depend on the plane it is measured from. One through
    // a point of the body keeps the terms small when the body lies far from the origin.
    mesh->GetPoint(0, p);
    out.volume = cutkit::volume_against_plane(mesh, 0, p[0]);
    // Written as a negation so that NaN is refused along with zero and negative volumes.
    if (!(out.volume > 0.0)) out.unchecked = "the body encloses no volume";
    return out;
}

CutVerdict check_cut(const CheckedBody& body, const std::vector<CutPiece>& pieces, double removed, double slack) {
    CutVerdict verdict;
    if (!body.unchecked.empty()) {
        // No problem is listed in this case, so sound() is true: a caller must read unchecked to
        // tell a judged cut from a skipped one.
        verdict.unchecked = body.unchecked;
        logger().warning("Cut pieces not checked: ", body.unchecked);
        return verdict;
    }
    double b[6];
    body.mesh->GetBounds(b);
    double magnitude = 0.0, size = 0.0, reach = 0.0;
    for (int k = 0; k < 3; ++k) {
        // The largest absolute coordinate, which sets the float step, while size is the longest
        // side of the box. A 10 mm body at x = 1000 has a magnitude of about 1010 but a size of
        // 10.
        magnitude = std::max({magnitude, std::abs(b[2 * k]), std::abs(b[2 * k + 1])});
        size = std::max(size, b[2 * k + 1] - b[2 * k]);
    }
    for (const CutPiece& p : pieces)
        for (const cutkit::Band& band : p.bands) reach = std::max(reach, band.reach);
    // Joints may stick out of the body's box by as much as their reach.
    magnitude += reach;
    // A cap's point sits a few float steps off its plane once written, wherever the plane runs.
    const double plane_tol = 4.0 * cutkit::float_rounding(magnitude) + 1e-7 * size;

    cutkit::JudgeOptions o;
    o.origin = {b[0], b[2], b[4]};
    o.model = body.surface.get();
    o.model_grid = body.grid.get();
    o.plane_tolerance = plane_tol;
    o.model_closed = true;
    // The pieces are judged side by side.
    std::vector<cutkit::PieceReport> reports(pieces.size());
    core::parallel_ranges(pieces.size(), 1, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t i = begin; i < end; ++i) {
            // A copy per piece, since bands and zones differ, while the body's surface and grid
            // are shared by pointer. Each report goes to its own slot, which keeps the order of
            // the pieces.
            cutkit::JudgeOptions own = o;
            own.bands = pieces[i].bands;
            // For a body 200 mm long each band grows by 0.2 mm plus the plane tolerance.
            for (cutkit::Band& band : own.bands) band.reach += plane_tol + 1e-3 * size;
            own.zones = pieces[i].zones;
            reports[i] = cutkit::judge_piece(pieces[i].piece, own);
        }
    });
    double held_sum = 0.0, area = 0.0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const CutPiece& p = pieces[i];
        cutkit::PieceReport r = std::move(reports[i]);
        if (!r.sound()) verdict.problems.push_back(p.label + ": " + r.problems());
        // Joints are taken out to compare body material only: a piece of 1050 mm³ whose joints add
        // 50 holds 1000.
        const double held = r.volume - p.joint_volume;
        // Moving a surface by one rounding step changes its volume by about area times step, hence
        // the first term. The others cover the body's own volume error, a fixed floor for tiny
        // pieces and the caller's slack.
        const double tol = 4.0 * r.area * cutkit::float_rounding(std::max(magnitude, r.max_coordinate)) +
                           1e-9 * std::abs(body.volume) + 1e-6 + slack;
        // An unsound piece is already reported, and the volume of an open surface means little, so
        // it is not compared.
        if (r.sound() && p.expected_volume && std::abs(held - *p.expected_volume) > tol)
            verdict.problems.push_back(p.label + ": holds " + mm3(held) + " of material where the body has " +
                                       mm3(*p.expected_volume) + " on its side");
        held_sum += held;
        area += r.area;
        verdict.reports.push_back(std::move(r));
    }
    const double tol = 4.0 * area * cutkit::float_rounding(magnitude) + 1e-9 * body.volume + 1e-6 + slack;
    // Checked only when nothing else was found, so that one fault is not reported twice. With a
    // body of 5000 mm³ and 40 removed, the pieces must hold 4960 within tol.
    if (verdict.sound() && std::abs(held_sum - (body.volume - removed)) > tol)
        verdict.problems.push_back("the pieces hold " + mm3(held_sum) + " of material where the body has " +
                                   mm3(body.volume) + (removed != 0.0 ? " less " + mm3(removed) : std::string()));
    logger().info("Cut check: ", pieces.size(), " piece(s) hold ", held_sum, " mm³ against the body's ", body.volume,
                  " mm³", verdict.sound() ? ", sound" : ", " + std::to_string(verdict.problems.size()) + " problem(s)");
    return verdict;
}

std::vector<cutkit::Zone> made_zones(const CheckedBody& body, vtkPolyData* piece, double margin) {
    if (!body.points || !piece || !piece->GetPoints() || !piece->GetPolys()) return {};
    const cutkit::ModelSurface s(piece);
    // Caches the lookups, as neighbouring triangles share points: -1 not asked yet, 0 not a point
    // of the body, 1 one of its points.
    std::vector<std::int8_t> of_body(s.point_count(), -1);
    const auto body_point = [&](std::int64_t id) {
        std::int8_t& known = of_body[static_cast<std::size_t>(id)];
        if (known < 0) {
            cutkit::Xyz p;
            s.point(id, p);
            known = body.points->find(cutkit::as_float(p)) >= 0 ? 1 : 0;
        }
        return known == 1;
    };
    // The made triangles, grouped by the points they share.
    std::vector<std::size_t> made;
    // A union-find forest over point ids. -1 marks a point of no made triangle, and find must not
    // be called on one.
    std::vector<std::int64_t> parent(s.point_count(), -1);
    const auto find = [&](std::int64_t x) {
        // Each step also links a point to its grandparent, which keeps later searches short.
        while (parent[static_cast<std::size_t>(x)] != x)
            x = parent[static_cast<std::size_t>(x)] = parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(x)])];
        return x;
    };
    for (std::size_t t = 0; t < s.triangle_count(); ++t) {
        // A single corner on the body is enough to leave the triangle out.
        if (body_point(s.id(t, 0)) || body_point(s.id(t, 1)) || body_point(s.id(t, 2))) continue;
        made.push_back(t);
        for (int k = 0; k < 3; ++k)
            if (parent[static_cast<std::size_t>(s.id(t, k))] < 0) parent[static_cast<std::size_t>(s.id(t, k))] = s.id(t, k);
        for (int k = 1; k < 3; ++k) {
            const std::int64_t a = find(s.id(t, 0)), b = find(s.id(t, k));
            // The smaller id becomes the root, so the grouping does not depend on the order of the
            // joins.
            if (a != b) parent[static_cast<std::size_t>(std::max(a, b))] = std::min(a, b);
        }
    }
    if (made.empty()) return {};
    constexpr std::size_t kMostZones = 16;
    std::vector<std::int64_t> group_of;  // root of each zone
    std::vector<cutkit::Zone> zones;
    const auto grow = [](cutkit::Zone& z, const cutkit::Xyz& p) {
        for (std::size_t k = 0; k < 3; ++k) z[0][k] = std::min(z[0][k], p[k]), z[1][k] = std::max(z[1][k], p[k]);
    };
    const auto empty_zone = [] {
        cutkit::Zone z;
        // An inside-out box, so that the first point grown into it sets both of its corners.
        for (std::size_t k = 0; k < 3; ++k) z[0][k] = std::numeric_limits<double>::infinity(), z[1][k] = -z[0][k];
        return z;
    };
    cutkit::Zone all = empty_zone();
    for (const std::size_t t : made) {
        const std::int64_t root = find(s.id(t, 0));
        std::size_t z = 0;
        while (z < group_of.size() && group_of[z] != root) ++z;
        // Up to 17 zones are opened: the 17th only shows that there are too many. Triangles of
        // further groups find no zone and grow just the common box, which then replaces the list.
        if (z == group_of.size() && group_of.size() <= kMostZones) {
            group_of.push_back(root);
            zones.push_back(empty_zone());
        }
        cutkit::Xyz c[3];
        s.corners(t, c);
        for (const cutkit::Xyz& p : c) {
            grow(all, p);
            if (z < zones.size()) grow(zones[z], p);
        }
    }
    if (zones.size() > kMostZones) zones = {all};
    for (cutkit::Zone& z : zones)
        for (std::size_t k = 0; k < 3; ++k) z[0][k] -= margin, z[1][k] += margin;
    return zones;
}

}  // namespace morcela::cut_by_plane
