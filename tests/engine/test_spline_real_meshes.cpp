// Open and closed curves across real meshes: every piece closed, the volumes adding up to the
// body's. Skipped when the shared meshes are absent.
#include "spline/cut_engine.hpp"
#include "spline/patch_cut.hpp"

#include "geom/mesh_metrics.hpp"
#include "geom/polydata.hpp"
#include "surfacic/piece_io.hpp"

#include "bench_mesh.hpp"
#include "test_paths.hpp"
#include "io/mesh_polydata.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace morcela;
using namespace morcela::spline;

namespace {

struct Body {
    vtkSmartPointer<vtkPolyData> pd;
    geom::IndexedMesh mesh;
    double volume = 0.0;
    Vec3 lo, hi;
};

std::optional<Body> load(const std::string& name) {
    const auto path = test::shared_mesh(name);
    if (!path) return std::nullopt;
    Body b;
    b.pd = io::read_piece_polydata(*path);
    b.mesh = geom::from_polydata(b.pd);
    b.volume = geom::signed_volume(b.mesh);
    b.lo = b.mesh.V.colwise().minCoeff().transpose();
    b.hi = b.mesh.V.colwise().maxCoeff().transpose();
    return b;
}

void expect_closed(const std::vector<geom::IndexedMesh>& pieces, double volume, const std::string& what) {
    double sum = 0.0;
    for (const auto& p : pieces) {
        const auto r = geom::edge_report(p);
        EXPECT_EQ(r.boundary, 0u) << what;
        EXPECT_EQ(r.non_manifold, 0u) << what;
        EXPECT_EQ(r.misoriented, 0u) << what;
        sum += geom::signed_volume(p);
    }
    EXPECT_NEAR(sum, volume, 1e-6 * std::abs(volume)) << what;
}

const char* const CLOSED_MESHES[] = {"anchor_1k.stl", "fandisk_13k.stl", "armadillo_52k.stl", "cheese_18k.stl"};
// The cheese's section is notched by its tunnels: a loop around it is a case for the shift retry.
const char* const LOOP_MESHES[] = {"anchor_1k.stl", "fandisk_13k.stl", "armadillo_52k.stl"};

}  // namespace

TEST(SplineRealMeshes, OpenCurvesGiveClosedPieces) {
    if (!test::shared_data_dir()) GTEST_SKIP() << "shared meshes not present";
    for (const char* name : CLOSED_MESHES) {
        const auto body = load(name);
        if (!body) continue;
        CreationPlane plane;  // seen from the front: the sheet is extruded along y
        plane.normal = Vec3(0, -1, 0);
        plane.u = Vec3(1, 0, 0);
        plane.v = Vec3(0, 0, 1);
        const double w = body->hi.x() - body->lo.x(), zc = body->lo.z() + 0.437 * (body->hi.z() - body->lo.z());
        std::vector<Vec3> line;
        for (int i = 0; i <= 80; ++i) {
            const double x = body->lo.x() - 0.5 * w + 2.0 * w * (i + 0.3183) / 80.0;
            line.emplace_back(x, 0.0, zc + 0.04 * w * std::sin(9.0 * x / w));
        }
        std::array<double, 6> bounds{body->lo.x(), body->hi.x(), body->lo.y(), body->hi.y(), body->lo.z(), body->hi.z()};
        const auto r = run_spline_cut(body->pd, line, plane, bounds);
        EXPECT_GE(r.pieces.size(), 2u) << name;
        std::vector<geom::IndexedMesh> pieces;
        for (const auto& p : r.pieces) pieces.push_back(geom::from_polydata(p));
        expect_closed(pieces, body->volume, name);
    }
}

TEST(SplineRealMeshes, ClosedCurvesGiveClosedPieces) {
    if (!test::shared_data_dir()) GTEST_SKIP() << "shared meshes not present";
    for (const char* name : LOOP_MESHES) {
        const auto body = load(name);
        if (!body) continue;
        const Vec3 ext = body->hi - body->lo;
        const double h = body->lo.z() + 0.563 * ext.z();
        // The loop runs a little inside the skin and leaves the section plane, as a drawn curve
        // does between the points clicked on the skin: a loop lying exactly in a flat face would
        // make the membrane meet that face along its own edges.
        const auto loop = bench::section_loops(body->mesh, h, 256).at(0);
        const double margin = MARGIN_RATIO * ext.maxCoeff();
        const Eigen::Index n = loop.rows();
        double area = 0.0;
        for (Eigen::Index i = 0; i < n; ++i) area += loop(i, 0) * loop((i + 1) % n, 1) - loop((i + 1) % n, 0) * loop(i, 1);
        PatchPtr membrane;
        // Narrow notches of the section may fold a wide inset over itself: a smaller one then.
        for (const double inset : {0.3, 0.1, 0.03}) {
            Eigen::MatrixX3d moved = loop;
            for (Eigen::Index i = 0; i < n; ++i) {
                const Eigen::Vector2d d = (loop.row((i + 1) % n) - loop.row((i + n - 1) % n)).leftCols(2).transpose().normalized();
                const Eigen::Vector2d inward = area > 0 ? Eigen::Vector2d(-d.y(), d.x()) : Eigen::Vector2d(d.y(), -d.x());
                moved(i, 0) += inset * margin * inward.x();
                moved(i, 1) += inset * margin * inward.y();
                moved(i, 2) += 0.2 * margin * std::sin(5.0 * 2 * M_PI * double(i) / double(n));
            }
            try {
                membrane = build_patch_surface(moved, ext.maxCoeff());
                break;
            } catch (const PatchError&) {
            }
        }
        ASSERT_TRUE(membrane) << name;
        const auto r = run_patch_cut(body->mesh, {membrane});
        if (r.joined) {
            // Still connected around the cut: the pre-cut gives one closed piece less a slit.
            const auto pre = run_patch_cut(body->mesh, {membrane}, std::nullopt, JOINED_HALF_GAP_MM, r.reuse);
            ASSERT_EQ(pre.pieces.size(), 1u) << name;
            const auto report = geom::edge_report(pre.pieces[0]);
            EXPECT_TRUE(report.closed_manifold()) << name;
            EXPECT_LT(geom::signed_volume(pre.pieces[0]), body->volume) << name;
            continue;
        }
        EXPECT_GE(r.pieces.size(), 2u) << name;
        expect_closed(r.pieces, body->volume, name);
        // With a tenon the pieces stay closed and the volume stays.
        const auto tenoned = r.prepared->finalize(TenonSettings{});
        expect_closed(tenoned.pieces, body->volume, std::string(name) + " with tenon");
    }
}
