// One box of a Split: parts, regrouping, caps, inner caps, piece files and contour records.
#include "surfacic/cube_pipeline.hpp"

#include "core/json_io.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/polydata.hpp"
#include "planning/cubes.hpp"
#include "surfacic/face_contour.hpp"
#include "surfacic/piece_io.hpp"

#include "log_capture.hpp"
#include "mesh_fixtures.hpp"
#include "test_paths.hpp"
#include "io/mesh_polydata.hpp"

#include <gtest/gtest.h>

#include <vtkCellData.h>
#include <vtkPointData.h>
#include <vtkUnsignedCharArray.h>

#include <cmath>
#include <Eigen/Geometry>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace morcela;
using namespace morcela::surfacic;
using json = nlohmann::ordered_json;

namespace {

planning::CubeSpec box_record(const std::string& name, const Xyz& center, const Xyz& size) {
    return planning::CubeSpec::from_center(name, center, size);
}

// A U standing on z = 0: two arms (x 0..10 and 20..30) up to y = 30 joined below y = 10.
geom::IndexedMesh u_prism() {
    return test::extrude({{0, 0}, {30, 0}, {30, 30}, {20, 30}, {20, 10}, {10, 10}, {10, 30}, {0, 30}}, {}, {0, 10});
}

geom::IndexedMesh block(double x0, double y0, double x1, double y1, double z0, double z1) {
    return test::extrude(test::rect_ring(x0, y0, x1, y1), {}, {z0, z1});
}

// The piece read back from disk, its points merged, and its edge report.
geom::EdgeReport written_report(const fs::path& path) {
    auto pd = morcela::io::read_piece_polydata(path);
    return geom::edge_report(geom::merge_identical_points(geom::from_polydata(pd)));
}

int shells(const fs::path& path) {
    auto pd = morcela::io::read_piece_polydata(path);
    return static_cast<int>(separate_parts(pd).size());
}

// Body labels and k-d tree of a model, as the runner prepares them.
struct Bodies {
    BodyLabels labels;
    std::unique_ptr<geom::KdTree> tree;
    explicit Bodies(vtkPolyData* model) {
        labels = *label_bodies(model);
        Eigen::MatrixX3d pts(model->GetNumberOfPoints(), 3);
        for (vtkIdType i = 0; i < model->GetNumberOfPoints(); ++i) {
            double p[3];
            model->GetPoint(i, p);
            pts.row(i) << p[0], p[1], p[2];
        }
        tree = std::make_unique<geom::KdTree>(std::move(pts));
    }
    void fill(CubeOptions& o) const {
        o.is_single_body = labels.body_count == 1;
        o.vertex_body_ids = &labels.vertex_body_ids;
        o.mesh_kdtree = tree.get();
    }
};

// Records every probe and answers from a fixed set of faces.
class FakeChecker : public EnclosedPointChecker {
public:
    std::vector<Xyz> probes;
    std::function<bool(const Xyz&)> answer = [](const Xyz&) { return false; };
    bool is_inside(const Xyz& p) override {
        probes.push_back(p);
        return answer(p);
    }
};

void expect_all_closed(const CubeResult& r) {
    for (const auto& f : r.exported_files) {
        const auto rep = written_report(f);
        EXPECT_TRUE(rep.closed_manifold()) << f << ": boundary " << rep.boundary << ", non-manifold "
                                           << rep.non_manifold << ", misoriented " << rep.misoriented;
    }
}

}  // namespace

TEST(CubePipeline, UShapeCutInTwoGivesOnePieceWithTwoShells) {
    const auto out = test::scratch_dir("cube_pipeline_u");
    auto model = geom::to_polydata(u_prism());
    std::vector<std::string> labels;
    CubeOptions o;
    o.progress_callback = [&](int pct, const std::string& label) { labels.push_back(std::to_string(pct) + " " + label); };
    const auto r = process_cube_surfacic(model, box_record("0.1.0", {15, 25, 5}, {40, 20, 20}), out, o);
    EXPECT_EQ(r.cube_name, "0.1.0");
    EXPECT_EQ(r.n_parts, 1);
    ASSERT_EQ(r.exported_files.size(), 1u);
    EXPECT_EQ(r.exported_files[0], out / "0.1.0_1.stl");
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(shells(r.exported_files[0]), 2);
    expect_all_closed(r);
    EXPECT_TRUE(r.contour_files.empty());  // closed pieces leave no contour
    EXPECT_TRUE(fs::is_directory(out / "_surfacic_contours"));
    const std::vector<std::string> expected = {
        "10 0.1.0: clipping",          "30 0.1.0: separating",      "35 0.1.0: reconnecting",
        "50 0.1.0: capping + tenons",  "55 0.1.0_1: exporting",     "58 0.1.0_1: contours",
        "100 0.1.0: done (1 part(s))"};
    EXPECT_EQ(labels, expected);
}

TEST(CubePipeline, BoxMissingTheModelReportsNoIntersection) {
    const auto out = test::scratch_dir("cube_pipeline_miss");
    auto model = geom::to_polydata(block(0, 0, 10, 10, 0, 10));
    const auto r = process_cube_surfacic(model, box_record("far", {100, 100, 100}, {10, 10, 10}), out);
    EXPECT_EQ(r.errors, std::vector<std::string>{"no intersection"});
    EXPECT_TRUE(r.exported_files.empty());
    EXPECT_EQ(r.n_parts, 0);
}

TEST(CubePipeline, AnUnnamedBoxIsCalledCube) {
    const auto out = test::scratch_dir("cube_pipeline_defaults");
    auto model = geom::to_polydata(block(-0.2, -0.2, 0.2, 0.2, -0.2, 0.2));
    const auto r = process_cube_surfacic(model, box_record("", {0, 0, 0}, {1, 1, 1}), out);
    ASSERT_EQ(r.exported_files.size(), 1u);
    EXPECT_EQ(r.exported_files[0], out / "to-check" / "Cube_1.stl");
}

TEST(CubePipeline, BodiesInOneBoxAreNumberedAndFragmentsOfOneBodyRegrouped) {
    // Body 0: a U whose arms the box cuts apart; body 1: a block inside the box.
    auto model = geom::to_polydata(test::concat({u_prism(), block(40, 20, 50, 30, 0, 10)}));
    const Bodies bodies(model);
    ASSERT_EQ(bodies.labels.body_count, 2);
    const auto out = test::scratch_dir("cube_pipeline_bodies");
    CubeOptions o;
    bodies.fill(o);
    const auto r = process_cube_surfacic(model, box_record("B", {30, 25, 5}, {70, 20, 20}), out, o);
    EXPECT_EQ(r.n_parts, 2);
    ASSERT_EQ(r.exported_files.size(), 2u);
    EXPECT_EQ(r.exported_files[0].filename(), "B_1.stl");
    EXPECT_EQ(r.exported_files[1].filename(), "B_2.stl");
    EXPECT_EQ(shells(r.exported_files[0]), 2);  // both arms of the U
    EXPECT_EQ(shells(r.exported_files[1]), 1);  // the block
    expect_all_closed(r);

    // The same box on a single-body reading merges everything into one piece.
    const auto out1 = test::scratch_dir("cube_pipeline_bodies_single");
    const auto r1 = process_cube_surfacic(model, box_record("B", {30, 25, 5}, {70, 20, 20}), out1);
    EXPECT_EQ(r1.n_parts, 1);
}

TEST(CubePipeline, RegroupingVotesByNearestModelVertex) {
    // Two bodies with vertices only at their corners.
    auto model = geom::to_polydata(test::concat({block(0, 0, 10, 10, 0, 10), block(20, 0, 30, 10, 0, 10)}));
    const Bodies bodies(model);
    auto tri = [](double x, double y, double z) {
        geom::IndexedMesh m;
        m.V.resize(3, 3);
        m.V << x, y, z, x + 0.5, y, z, x, y + 0.5, z;
        m.F.resize(1, 3);
        m.F << 0, 1, 2;
        return geom::to_polydata(m);
    };
    const auto near0 = tri(0.2, 0.2, 0.0), near1 = tri(20.1, 0.1, 0.0), far_a = tri(5, 5, 10), far_b = tri(25, 5, 10);
    EXPECT_EQ(vote_body_id(near0, bodies.labels.vertex_body_ids, *bodies.tree), 0);
    EXPECT_EQ(vote_body_id(near1, bodies.labels.vertex_body_ids, *bodies.tree), 1);
    EXPECT_EQ(vote_body_id(far_a, bodies.labels.vertex_body_ids, *bodies.tree), -1);

    // Every group of one part: the list comes back as it was.
    std::vector<vtkSmartPointer<vtkPolyData>> distinct = {near1, near0};
    EXPECT_EQ(reconnect_by_body_ids(distinct, &bodies.labels.vertex_body_ids, bodies.tree.get()), distinct);

    // Groups in order of their first part; the far fragments form the group -1.
    const auto grouped = reconnect_by_body_ids({far_a, near0, far_b, tri(0.5, 0.5, 0.0)},
                                               &bodies.labels.vertex_body_ids, bodies.tree.get());
    ASSERT_EQ(grouped.size(), 2u);
    EXPECT_EQ(grouped[0]->GetNumberOfCells(), 2);
    EXPECT_EQ(grouped[1]->GetNumberOfCells(), 2);
    double b[6];
    grouped[0]->GetBounds(b);
    EXPECT_GE(b[0], 5.0);  // far_a and far_b

    // Without ids or tree every part is merged.
    EXPECT_EQ(reconnect_by_body_ids({near0, near1}, nullptr, bodies.tree.get()).size(), 1u);

    // Far fragments that carry the bodies of their cells join their own body: never each
    // other, nor a piece of their own beside the rest of their body.
    auto carrying = [](const vtkSmartPointer<vtkPolyData>& part, std::int32_t body) {
        auto copy = vtkSmartPointer<vtkPolyData>::New();
        copy->DeepCopy(part);
        set_cell_body_ids(copy, std::vector<std::int32_t>(static_cast<std::size_t>(copy->GetNumberOfPoints()), body));
        return copy;
    };
    const auto far_a0 = carrying(far_a, 0), far_b1 = carrying(far_b, 1);
    EXPECT_EQ(vote_body_id(far_a0, bodies.labels.vertex_body_ids, *bodies.tree), 0);
    EXPECT_EQ(vote_body_id(far_b1, bodies.labels.vertex_body_ids, *bodies.tree), 1);
    EXPECT_EQ(vote_body_id(carrying(near0, 1), bodies.labels.vertex_body_ids, *bodies.tree), 0);  // vertices first
    const auto by_cells = reconnect_by_body_ids({far_a0, far_b1, near0}, &bodies.labels.vertex_body_ids, bodies.tree.get());
    ASSERT_EQ(by_cells.size(), 2u);
    EXPECT_EQ(by_cells[0]->GetNumberOfCells(), 2);  // far_a with near0
    EXPECT_EQ(by_cells[1]->GetNumberOfCells(), 1);
}

TEST(CubePipeline, MergeKeepsOnlyIdenticalPoints) {
    auto a = geom::to_polydata(block(0, 0, 1, 1, 0, 1));
    auto b = geom::to_polydata(block(1, 0, 2, 1, 0, 1));               // shares four corners with a
    auto c = geom::to_polydata(block(2 + 1e-9, 0, 3, 1, 0, 1));        // almost touches b
    const auto merged = merge_vtk_parts({a, b, c});
    EXPECT_EQ(merged->GetNumberOfPoints(), 8 + 4 + 8);
    EXPECT_EQ(merged->GetNumberOfCells(), 36);
    EXPECT_EQ(merge_all_parts({a}).front(), a);
}

TEST(CubePipeline, LabelBodiesFollowsTriangleEdges) {
    auto model = geom::to_polydata(test::concat({block(0, 0, 1, 1, 0, 1), block(5, 0, 6, 1, 0, 1), block(0, 5, 1, 6, 0, 1)}));
    const auto labels = label_bodies(model);
    ASSERT_TRUE(labels);
    EXPECT_EQ(labels->body_count, 3);
    EXPECT_EQ(labels->vertex_body_ids.front(), 0);
    EXPECT_EQ(labels->vertex_body_ids.back(), 2);
}

TEST(CubePipeline, LabelBodiesJoinFacesThroughEdgesNotPoints) {
    // Blocks on welded points: a block touching the first along an edge is one body with it,
    // one touching it at a corner only is a body of its own.
    struct Case {
        const char* name;
        geom::IndexedMesh mesh;
        int bodies;
    };
    const auto welded = [](std::vector<geom::IndexedMesh> parts) {
        return geom::merge_identical_points(test::concat(parts));
    };
    const auto unit = block(0, 0, 1, 1, 0, 1);
    const std::vector<Case> cases = {
        {"apart", welded({unit, block(2, 0, 3, 1, 0, 1)}), 2},
        {"at a corner", welded({unit, block(1, 1, 2, 2, 1, 2)}), 2},
        {"along an edge", welded({unit, block(1, 1, 2, 2, 0, 1)}), 1},
        {"along a face", welded({unit, block(1, 0, 2, 1, 0, 1)}), 1},
    };
    for (const Case& c : cases) {
        auto model = geom::to_polydata(c.mesh);
        cutkit::ModelEdges edges;
        const auto labels = label_bodies(model, &edges);
        ASSERT_TRUE(labels) << c.name;
        EXPECT_EQ(labels->body_count, c.bodies) << c.name;
        // Each block's faces share one label, the first's and the second's when they are one body.
        const std::size_t half = labels->cell_body_ids.size() / 2;
        for (std::size_t f = 0; f < labels->cell_body_ids.size(); ++f)
            EXPECT_EQ(labels->cell_body_ids[f], labels->cell_body_ids[f < half ? 0 : half]) << c.name << " face " << f;
        EXPECT_EQ(labels->cell_body_ids.front() == labels->cell_body_ids.back(), c.bodies == 1) << c.name;
        // The edges counted on the way as they are counted alone.
        const cutkit::ModelEdges alone = cutkit::model_edges(cutkit::ModelSurface(model));
        EXPECT_EQ(edges.non_manifold, alone.non_manifold) << c.name;
        EXPECT_EQ(edges.open, alone.open) << c.name;
        EXPECT_EQ(edges.bad_points, alone.bad_points) << c.name;
    }
}

TEST(CubePipeline, SmallPiecesGoToCheck) {
    struct Case {
        double edge;       // cube edge
        double threshold;  // 0: the piece's own diagonal
        bool to_check;
    };
    const double d49 = 4.9 / std::sqrt(3.0);
    for (const Case& c : {Case{d49, 5.0, true}, Case{5.0 / std::sqrt(3.0), 0.0, false}, Case{d49 * 1.1, 5.0, false}}) {
        const auto out = test::scratch_dir("cube_pipeline_small");
        auto model = geom::to_polydata(block(0, 0, c.edge, c.edge, 0, c.edge));
        CubeOptions o;
        o.small_part_max_diagonal_mm = c.threshold > 0 ? c.threshold : polydata_diagonal(model);
        const auto r = process_cube_surfacic(model, box_record("s", {0, 0, 0}, {50, 50, 50}), out, o);
        ASSERT_EQ(r.exported_files.size(), 1u) << c.edge;
        EXPECT_EQ(r.exported_files[0].parent_path() == out / "to-check", c.to_check) << c.edge;
    }
}

TEST(CubePipeline, DiagonalOfTheBoundingBox) {
    EXPECT_DOUBLE_EQ(polydata_diagonal(geom::to_polydata(block(0, 0, 3, 4, 0, 12))), 13.0);
    EXPECT_EQ(polydata_diagonal(vtkSmartPointer<vtkPolyData>::New()), 0.0);
    EXPECT_EQ(polydata_diagonal(nullptr), 0.0);
}

TEST(CubePipeline, InnerCapsCloseBuriedFacesOnly) {
    // A 100 mm block with a groove along X under it (y 40..60, z 0..30).
    auto profile = test::extrude({{0, 0}, {40, 0}, {40, 30}, {60, 30}, {60, 0}, {100, 0}, {100, 100}, {0, 100}}, {},
                                 {0, 100});
    geom::IndexedMesh mesh = profile;
    for (Eigen::Index i = 0; i < mesh.V.rows(); ++i)  // (y, z, x) -> (x, y, z): a rotation
        mesh.V.row(i) << profile.V(i, 2), profile.V(i, 0), profile.V(i, 1);
    auto model = geom::to_polydata(mesh);
    VtkEnclosedPointChecker checker(model);
    CubeOptions o;
    o.enclosed_checker = &checker;
    struct Case {
        const char* name;
        Xyz center;
        double top;  // expected top of the piece
        double volume;
    };
    // Buried: the groove enters through the X faces and the bottom; top and Y faces lie in the solid.
    // At the top of the model: the top face is the model's own, the bottom face is buried.
    for (const Case& c : {Case{"buried", {50, 50, 30}, 50, 60 * 40 * 40 - 60 * 20 * 20},
                          Case{"top", {50, 50, 100}, 100, 60 * 40 * 20}}) {
        const auto out = test::scratch_dir(std::string("cube_pipeline_inner_") + c.name);
        test::LogCapture capture;
        const auto r = process_cube_surfacic(model, box_record(c.name, c.center, {60, 40, 40}), out, o);
        ASSERT_EQ(r.exported_files.size(), 1u) << c.name;
        expect_all_closed(r);
        const auto pd = morcela::io::read_piece_polydata(r.exported_files[0]);
        double b[6];
        pd->GetBounds(b);
        EXPECT_NEAR(b[5], c.top, 1e-9) << c.name;
        EXPECT_NEAR(b[2], 30, 1e-9) << c.name;
        EXPECT_NEAR(geom::signed_volume(geom::from_polydata(pd)), c.volume, 1e-6) << c.name;
        const auto lines = capture.captured();
        const auto inner = std::count_if(lines.begin(), lines.end(),
                                         [](const std::string& l) { return l.find(": inner cap on ") != std::string::npos; });
        EXPECT_EQ(inner, std::string(c.name) == "buried" ? 3 : 1) << c.name;
    }
}

TEST(CubePipeline, TunnelThroughABuriedBoxLeavesItsHoleInTheCaps) {
    // A 100 mm block with a round tunnel along Z; the box lies inside the block on X and Y, so
    // its Z faces are crossed by the tunnel alone and its side faces are buried.
    auto model = geom::to_polydata(test::extrude(test::rect_ring(0, 0, 100, 100), {test::circle_ring(50, 50, 10, 48)},
                                                 {0, 100}));
    VtkEnclosedPointChecker checker(model);
    CubeOptions o;
    o.enclosed_checker = &checker;
    const auto out = test::scratch_dir("cube_pipeline_tunnel");
    const auto r = process_cube_surfacic(model, box_record("t", {50, 50, 50}, {60, 60, 40}), out, o);
    ASSERT_EQ(r.exported_files.size(), 1u);
    expect_all_closed(r);
    const auto piece = geom::from_polydata(morcela::io::read_piece_polydata(r.exported_files[0]));
    const double ring_area = 48 * 0.5 * 10 * 10 * std::sin(2 * M_PI / 48);  // the tunnel's polygon
    EXPECT_NEAR(geom::signed_volume(piece), (60 * 60 - ring_area) * 40, 1e-3);
}

TEST(CubePipeline, InnerCapGoesOnlyToPartsReachingItsFace) {
    // The groove model of the test above plus a small separate block low in the buried box.
    auto profile = test::extrude({{0, 0}, {40, 0}, {40, 30}, {60, 30}, {60, 0}, {100, 0}, {100, 100}, {0, 100}}, {},
                                 {0, 100});
    geom::IndexedMesh mesh = profile;
    for (Eigen::Index i = 0; i < mesh.V.rows(); ++i)
        mesh.V.row(i) << profile.V(i, 2), profile.V(i, 0), profile.V(i, 1);
    auto model = geom::to_polydata(test::concat({mesh, block(45, 45, 55, 55, 12, 20)}));
    const Bodies bodies(model);
    VtkEnclosedPointChecker checker(model);
    CubeOptions o;
    bodies.fill(o);
    o.enclosed_checker = &checker;
    const auto out = test::scratch_dir("cube_pipeline_inner_two_bodies");
    const auto r = process_cube_surfacic(model, box_record("two", {50, 50, 30}, {60, 40, 40}), out, o);
    ASSERT_EQ(r.exported_files.size(), 2u);
    expect_all_closed(r);
    std::vector<vtkIdType> cells;
    for (const auto& f : r.exported_files) cells.push_back(morcela::io::read_piece_polydata(f)->GetNumberOfCells());
    EXPECT_EQ(*std::min_element(cells.begin(), cells.end()), 12);  // the block alone, no loose cap
}

TEST(CubePipeline, EnclosedPointAnswersDoNotDependOnEarlierQueries) {
    // A box open on three sides: whether a point inside counts as enclosed depends on the rays
    // cast, which must not change with the queries made before.
    auto soup = block(0, 0, 10, 10, 0, 10);
    std::vector<Eigen::Index> keep;
    for (Eigen::Index f = 0; f < soup.F.rows(); ++f) {
        bool open_side = true;
        for (int k = 0; k < 3; ++k) {
            const Eigen::RowVector3d p = soup.V.row(soup.F(f, k));
            open_side = open_side && (p[0] == 10.0 || p[1] == 10.0 || p[2] == 10.0);
        }
        bool on_one_plane = false;
        for (int a = 0; a < 3; ++a) {
            bool all = true;
            for (int k = 0; k < 3; ++k) all = all && soup.V(soup.F(f, k), a) == 10.0;
            on_one_plane = on_one_plane || all;
        }
        if (!(open_side && on_one_plane)) keep.push_back(f);
    }
    geom::IndexedMesh open = soup;
    open.F.resize(static_cast<Eigen::Index>(keep.size()), 3);
    for (std::size_t i = 0; i < keep.size(); ++i) open.F.row(static_cast<Eigen::Index>(i)) = soup.F.row(keep[i]);
    VtkEnclosedPointChecker checker(geom::to_polydata(open));
    const Xyz probe{6, 6, 6};
    const bool first = checker.is_inside(probe);
    for (int i = 0; i < 40; ++i) {
        for (int j = 0; j <= i % 3; ++j) checker.is_inside({1.0 + i * 0.2, 2.0, 3.0 + j});
        EXPECT_EQ(checker.is_inside(probe), first) << i;
    }
}

TEST(CubePipeline, InnerCapProbesAndFaces) {
    // The probes stay next to each face, just beyond and just inside it, whatever the box size
    // or its record's probe distance: material beyond a face may be thin.
    for (const auto& [size, delta] : {std::pair<Xyz, std::optional<double>>{{100, 100, 100}, std::nullopt},
                                      {{0.3, 0.3, 0.3}, std::nullopt},
                                      {{100, 100, 100}, 0.2}}) {
        const double h = size[0] / 2;
        auto part = geom::to_polydata(block(-h, -h, h, h, -h, h));
        planning::CubeSpec box = box_record("p", {0, 0, 0}, size);
        box.inner_cap_probe_delta = delta;
        FakeChecker checker;
        checker.answer = [](const Xyz&) { return true; };
        std::vector<PerFace<bool>> capped(1);
        capped[0][BoxFace::NegativeY] = true;
        apply_inner_absent_caps(box, {part}, std::nullopt, &checker, capped);
        ASSERT_EQ(checker.probes.size(), 10u);  // two per face; the capped face is not probed
        const double half = size[0] / 2;
        // positiveX: just inside, then just beyond; negativeX likewise.
        EXPECT_LT(checker.probes[0][0], half);
        EXPECT_GT(checker.probes[0][0], half - 1e-4);
        EXPECT_GT(checker.probes[1][0], half);
        EXPECT_LT(checker.probes[1][0], half + 1e-4);
        EXPECT_GT(checker.probes[2][0], -half);
        EXPECT_LT(checker.probes[3][0], -half);
        EXPECT_GT(checker.probes[3][0], -half - 1e-4);
    }

    // Only faces with material on both sides get a cap (here the top one: the material fills
    // z > 0.9); a failing probe is skipped.
    FakeChecker checker;
    checker.answer = [](const Xyz& p) {
        if (p[1] < -1) throw std::runtime_error("probe failed");
        return p[2] > 0.9;
    };
    const Xyz size{2, 2, 2};
    auto open_part = geom::to_polydata(block(-1, -1, 1, 1, -1, 0.5));
    const auto capped =
        apply_inner_absent_caps(box_record("q", {0, 0, 0}, size), {open_part}, geom::Rgb{1, 2, 3}, &checker, {});
    ASSERT_EQ(capped.size(), 1u);
    EXPECT_EQ(capped[0]->GetNumberOfCells(), open_part->GetNumberOfCells() + 2);
    EXPECT_EQ(apply_inner_absent_caps(box_record("q", {0, 0, 0}, size), {}, std::nullopt, &checker, {}).size(), 0u);
    // Material beyond the face only (z > 1.05), not inside the box: no sheet.
    checker.answer = [](const Xyz& p) { return p[2] > 1.05; };
    EXPECT_EQ(apply_inner_absent_caps(box_record("q", {0, 0, 0}, size), {open_part}, std::nullopt, &checker, {})[0],
              open_part);
    // A part far from a face gets no sheet there.
    checker.answer = [](const Xyz&) { return true; };
    auto low_part = geom::to_polydata(block(-1, -1, 1, 1, -1, -0.8));
    EXPECT_EQ(apply_inner_absent_caps(box_record("q", {0, 0, 0}, size), {low_part}, std::nullopt, &checker, {})[0]
                  ->GetNumberOfCells(),
              low_part->GetNumberOfCells() + 2 * 5);
}

TEST(CubePipeline, InnerCapsGoToThePartWhoseBodyBuriesTheFace) {
    // Two bodies overlap in the box: the first crosses the top face (it has a cap there), the
    // second is buried under it. The top face's sheet is the second part's alone.
    class BodyChecker : public EnclosedPointChecker {
    public:
        bool is_inside(const Xyz&) override { return false; }
        bool is_inside(const Xyz& p, int body) override { return body == 1 && p[2] > 0.5; }
    } checker;
    auto first = geom::to_polydata(block(-1, -1, 0, 1, -1, 1)), second = geom::to_polydata(block(-1, -1, 1, 1, 0.5, 1));
    std::vector<PerFace<bool>> capped(2);
    capped[0][BoxFace::PositiveZ] = true;
    const auto out = apply_inner_absent_caps(box_record("b", {0, 0, 0}, {2, 2, 2}), {first, second}, std::nullopt,
                                             &checker, capped, {0, 1});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], first);
    EXPECT_EQ(out[1]->GetNumberOfCells(), second->GetNumberOfCells() + 2);
}

TEST(CubePipeline, FlatCapsFaceOutOfTheBox) {
    const Xyz center{1, 2, 3}, size{2, 4, 6};
    for (BoxFace face : BOX_FACES) {
        auto cap = build_flat_cap_pd(face, center, size, geom::Rgb{9, 8, 7});
        const auto m = geom::from_polydata(cap);
        ASSERT_EQ(m.F.rows(), 2) << face;
        const auto frame = face_frame(face);
        for (int t = 0; t < 2; ++t) {
            const Eigen::Vector3d a = m.V.row(m.F(t, 0)), b = m.V.row(m.F(t, 1)), c = m.V.row(m.F(t, 2));
            const Eigen::Vector3d n = (b - a).cross(c - a);
            EXPECT_GT(n[frame.fixed_idx] * frame.sign, 0) << face;
            EXPECT_NEAR(std::abs(n[frame.fixed_idx]) / 2,
                        size[(frame.fixed_idx + 1) % 3] * size[(frame.fixed_idx + 2) % 3] / 2, 1e-12);
        }
        for (int i = 0; i < 4; ++i)
            EXPECT_DOUBLE_EQ(m.V(i, frame.fixed_idx), face_plane_value(frame, center, size)) << face;
        EXPECT_EQ(m.face_rgb, (std::vector<geom::Rgb>{{9, 8, 7}, {9, 8, 7}}));
    }
    EXPECT_FALSE(geom::from_polydata(build_flat_cap_pd(BoxFace::PositiveZ, center, size, std::nullopt)).has_rgb());
}

TEST(CubePipeline, DominantColourByArea) {
    // Two triangles of area 0.5 and one of area 2.
    geom::IndexedMesh m;
    m.V.resize(9, 3);
    m.V << 0, 0, 0, 1, 0, 0, 0, 1, 0, 5, 0, 0, 6, 0, 0, 5, 1, 0, 10, 0, 0, 12, 0, 0, 10, 2, 0;
    m.F.resize(3, 3);
    m.F << 0, 1, 2, 3, 4, 5, 6, 7, 8;
    struct Case {
        std::vector<geom::Rgb> rgb;
        geom::Rgb expected;
    };
    for (const Case& c : {Case{{{1, 1, 1}, {1, 1, 1}, {2, 2, 2}}, {2, 2, 2}},          // 1.0 vs 2.0
                          Case{{{9, 0, 0}, {9, 0, 0}, {9, 0, 0}}, {9, 0, 0}},
                          Case{{{0, 0, 9}, {0, 9, 0}, {7, 7, 7}}, {7, 7, 7}}}) {
        m.face_rgb = c.rgb;
        EXPECT_EQ(dominant_color(geom::to_polydata(m)), c.expected);
    }
    // Equal totals: the smallest packed value wins.
    m.F.conservativeResize(2, 3);
    m.face_rgb = {{0, 1, 0}, {0, 0, 200}};
    EXPECT_EQ(dominant_color(geom::to_polydata(m)), (geom::Rgb{0, 0, 200}));

    // Point colours: the mean of the three vertices, rounded.
    m.face_rgb.clear();
    auto pd = geom::to_polydata(m);
    auto prgb = vtkSmartPointer<vtkUnsignedCharArray>::New();
    prgb->SetName("RGB");
    prgb->SetNumberOfComponents(3);
    for (int i = 0; i < 9; ++i) prgb->InsertNextTuple3(i < 3 ? (i == 0 ? 11 : 10) : 0, 0, i < 3 ? 0 : 50);
    pd->GetPointData()->AddArray(prgb);
    // (31/3, 0, 0) rounds to (10, 0, 0); both colours cover 0.5 and (0, 0, 50) packs smaller.
    EXPECT_EQ(dominant_color(pd), (geom::Rgb{0, 0, 50}));
    prgb->SetTuple3(3, 0, 0, 60);  // the second triangle now has three colours averaging (0, 0, 53)
    EXPECT_EQ(dominant_color(pd), (geom::Rgb{0, 0, 53}));
}

TEST(CubePipeline, DominantColourWithoutColourIsGrey) {
    EXPECT_EQ(dominant_color(geom::to_polydata(block(0, 0, 1, 1, 0, 1))), (geom::Rgb{180, 180, 180}));
    EXPECT_EQ(dominant_color(vtkSmartPointer<vtkPolyData>::New()), (geom::Rgb{180, 180, 180}));
}

TEST(CubePipeline, ColouredModelGivesColouredPieceWithDominantCaps) {
    auto mesh = block(0, 0, 10, 10, 0, 10);
    mesh.face_rgb.assign(static_cast<std::size_t>(mesh.F.rows()), geom::Rgb{200, 10, 10});
    auto model = geom::to_polydata(mesh);
    auto prgb = vtkSmartPointer<vtkUnsignedCharArray>::New();
    prgb->SetName("RGB");
    prgb->SetNumberOfComponents(3);
    for (vtkIdType i = 0; i < model->GetNumberOfPoints(); ++i) prgb->InsertNextTuple3(200, 10, 10);
    model->GetPointData()->AddArray(prgb);
    const auto out = test::scratch_dir("cube_pipeline_colour");
    const auto r = process_cube_surfacic(model, box_record("c", {5, 5, 2.5}, {20, 20, 5}), out);
    ASSERT_EQ(r.exported_files.size(), 1u);
    EXPECT_EQ(r.exported_files[0].extension(), ".ply");
    const auto piece = geom::from_polydata(morcela::io::read_piece_polydata(r.exported_files[0]));
    ASSERT_TRUE(piece.has_rgb());
    for (const auto& c : piece.face_rgb) EXPECT_EQ(c, (geom::Rgb{200, 10, 10}));
    EXPECT_TRUE(written_report(r.exported_files[0]).closed_manifold());
}

TEST(CubePipeline, FailedExportKeepsTheNumberingAndTheOtherPieces) {
    auto model = geom::to_polydata(test::concat({block(0, 0, 10, 10, 0, 10), block(20, 0, 30, 10, 0, 10)}));
    const Bodies bodies(model);
    const auto out = test::scratch_dir("cube_pipeline_export_fail");
    fs::create_directories(out / "E_1.stl" / "occupied");  // a folder where the first piece goes
    CubeOptions o;
    bodies.fill(o);
    test::LogCapture capture;
    const auto r = process_cube_surfacic(model, box_record("E", {15, 5, 5}, {40, 20, 20}), out, o);
    EXPECT_EQ(r.n_parts, 2);
    ASSERT_EQ(r.exported_files.size(), 1u);
    EXPECT_EQ(r.exported_files[0], out / "E_2.stl");
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].rfind("E_1: export: ", 0), 0u) << r.errors[0];
    EXPECT_FALSE(fs::exists(out / "_surfacic_contours" / "E_1.json"));
    EXPECT_TRUE(fs::is_directory(out / "E_1.stl" / "occupied"));
}

TEST(CubePipeline, ContourRecordOfAnOpenPiece) {
    auto model = geom::to_polydata(block(0, 0, 10, 10, 0, 10));
    const Xyz center{5, 5, 10}, size{20, 20, 10};  // cuts the block at z = 5
    auto open = clip_by_box(model, center, size);
    ASSERT_TRUE(open);
    const auto contours = build_face_contour_set(open, center, size);
    ASSERT_EQ(std::count_if(contours.begin(), contours.end(), [](const auto& c) { return c.has_value(); }), 1);
    const auto out = test::scratch_dir("cube_pipeline_contour");
    planning::CubeSpec box = box_record("1.2.3", center, size);
    box.neighbors.emplace();
    (*box.neighbors)[BoxFace::NegativeZ] = "1.2.2";
    const auto path = out / "1.2.3_4.json";
    ASSERT_TRUE(save_contour_json(contours, path, box, 4));

    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str().rfind("{\n \"cube_name\": \"1.2.3\",\n \"part_index\": 4,\n \"cube_center\": [\n  5.0,", 0), 0u)
        << text.str().substr(0, 200);
    const json record = core::load_json(path);
    std::vector<std::string> keys;
    for (const auto& [k, v] : record.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"cube_name", "part_index", "cube_center", "cube_size", "neighbors", "faces"}));
    EXPECT_EQ(record["neighbors"], json::parse(R"({"positiveX": false, "negativeX": false, "positiveY": false,
                                                    "negativeY": false, "positiveZ": false, "negativeZ": "1.2.2"})"));
    const json& face = record["faces"]["negativeZ"];
    std::vector<std::string> face_keys;
    for (const auto& [k, v] : face.items()) face_keys.push_back(k);
    EXPECT_EQ(face_keys, (std::vector<std::string>{"exterior_2d", "interiors_2d", "exterior_3d", "plane_value", "area"}));
    EXPECT_EQ(face["exterior_2d"].front(), face["exterior_2d"].back());
    EXPECT_EQ(face["exterior_3d"].size(), face["exterior_2d"].size());
    EXPECT_DOUBLE_EQ(face["plane_value"].get<double>(), 5.0);
    EXPECT_NEAR(face["area"].get<double>(), 100.0, 1e-9);

    // A box without neighbours writes none; a folder that cannot hold the file gives false.
    const auto bare = out / "bare.json";
    ASSERT_TRUE(save_contour_json(contours, bare, box_record("", {0, 0, 0}, {1, 1, 1}), 1));
    const json b = core::load_json(bare);
    EXPECT_EQ(b["cube_name"], "");
    EXPECT_EQ(b["cube_size"], json::array({1.0, 1.0, 1.0}));
    EXPECT_EQ(b["neighbors"], json::object());
    test::LogCapture capture;
    EXPECT_FALSE(save_contour_json(contours, out / "missing" / "x.json", box, 1));
}

TEST(CubePipeline, FailingProgressCallbackIsIgnored) {
    const auto out = test::scratch_dir("cube_pipeline_cb");
    auto model = geom::to_polydata(block(0, 0, 10, 10, 0, 10));
    CubeOptions o;
    o.progress_callback = [](int, const std::string&) { throw std::runtime_error("display gone"); };
    const auto r = process_cube_surfacic(model, box_record("cb", {5, 5, 5}, {12, 12, 8}), out, o);
    EXPECT_EQ(r.exported_files.size(), 1u);
}

TEST(CubePipeline, StatsAccumulatePerStage) {
    const auto out = test::scratch_dir("cube_pipeline_stats");
    auto model = geom::to_polydata(u_prism());
    PipelineStats stats;
    CubeOptions o;
    o.stats = &stats;
    process_cube_surfacic(model, box_record("s", {15, 25, 5}, {40, 20, 20}), out, o);
    for (auto s : {PipelineStats::Clip, PipelineStats::Caps, PipelineStats::Joints, PipelineStats::Write})
        EXPECT_GT(stats.nanoseconds[s].load(), 0) << PipelineStats::stage_name(s);
    EXPECT_EQ(stats.pieces.load(), 1);
}
