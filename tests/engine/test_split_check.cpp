// The check every Split makes before it writes a box's pieces: CAD shapes of few large triangles
// split clean, and a broken piece is named and kept apart.

#include "surfacic/split_runner.hpp"

#include "geom/mesh_metrics.hpp"
#include "geom/polydata.hpp"
#include "io/mesh_file.hpp"
#include "io/stl.hpp"
#include "box_fixtures.hpp"
#include "mesh_fixtures.hpp"
#include "split_recorder.hpp"
#include "surfacic/tenons.hpp"
#include "test_paths.hpp"

#include <vtkCellArray.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

namespace fs = std::filesystem;
using namespace morcela;
using namespace morcela::surfacic;

namespace {

geom::IndexedMesh block(const planning::Vec3& lo, const planning::Vec3& hi) {
    return test::extrude(test::rect_ring(lo[0], lo[1], hi[0], hi[1]), {}, {lo[2], hi[2]});
}

// Boxes of the given size from lo until they cover hi, as a user lays a grid.
std::vector<planning::CubeSpec> grid(const planning::Vec3& lo, const planning::Vec3& hi, double step) {
    std::array<std::vector<double>, 3> positions;
    for (std::size_t a = 0; a < 3; ++a)
        for (double p = lo[a]; p < hi[a]; p += step) positions[a].push_back(p);
    auto boxes = planning::generate_grid_cubes(positions, {step, step, step});
    planning::compute_cube_neighbors(boxes);
    return boxes;
}

struct Split {
    SplitOutcome outcome;
    std::map<fs::path, geom::IndexedMesh> pieces;  // every piece file, to-check/ included
};

Split split(const geom::IndexedMesh& model, const std::vector<planning::CubeSpec>& boxes, const std::string& name,
            PartJointsFactory joints = {}) {
    const fs::path dir = test::scratch_dir("split_check_" + name);
    const fs::path path = dir / (name + ".stl");
    io::write_stl(path, model);
    SplitJob job;
    job.model_path = path;
    job.output_dir = dir / "pieces";
    job.cube_queue = boxes;
    job.max_parallel = 4;
    if (joints) {
        job.joint_mode = core::JointMode::LapJoint;  // the mode whose joints the job brings
        job.lap_joints = std::move(joints);
    }
    fs::create_directories(job.output_dir);
    test::SplitRecorder rec;
    Split out;
    out.outcome = run_surfacic_split(job, rec);
    for (const auto& entry : fs::recursive_directory_iterator(job.output_dir))
        if (entry.path().extension() == ".stl") out.pieces[entry.path()] = io::read_mesh(entry.path());
    return out;
}

double total_volume(const Split& s) {
    double v = 0;
    for (const auto& [path, mesh] : s.pieces) v += geom::signed_volume(mesh);
    return v;
}

}  // namespace

TEST(SplitCheck, APlateOnAPostSplitsWhole) {
    // The plate's bottom lies inside the lower layer of boxes: the boxes under it are closed by
    // their top face, buried in the plate only 7.2 mm deep.
    const auto beside = test::concat({block({0, 0, 41}, {200, 200, 66.7}), block({300, 0, 0}, {320, 20, 66.7})});
    const auto under = test::concat({block({0, 0, 41}, {200, 200, 66.7}), block({0, 0, 0}, {20, 20, 41})});
    for (const auto& [model, name] : {std::pair{beside, "beside"}, std::pair{under, "under"}}) {
        const double whole = geom::signed_volume(model);
        const Split s = split(model, grid({-0.5, -0.5, -0.5}, {320.5, 200.5, 67.2}, 60), name);
        EXPECT_TRUE(s.outcome.sound()) << name << ": " << (s.outcome.check_failures.empty() ? "" : s.outcome.check_failures[0]);
        for (const auto& [path, mesh] : s.pieces) {
            const auto edges = geom::edge_report(geom::merge_identical_points(mesh));
            EXPECT_TRUE(edges.closed_manifold()) << path << ": " << edges.boundary << " open edges";
            EXPECT_GT(geom::signed_volume(mesh), 0) << path;
            EXPECT_EQ(path.parent_path().filename(), "pieces") << path;
        }
        EXPECT_NEAR(total_volume(s), whole, 1e-5 * whole) << name;
    }
}

namespace {

// A prism over the triangle (z0, x0), (z1, x0), (z1, x0 + t), extruded along y from y0 to y1:
// a wedge as thin as t at one end and nothing at the other.
geom::IndexedMesh wedge_along_y(double x0, double t, double y0, double y1, double z0, double z1) {
    geom::IndexedMesh m = test::extrude({{z0, x0}, {z1, x0}, {z1, x0 + t}}, {}, {y0, y1});
    // (u, v, w) = (z, x, y): a cyclic swap of the columns keeps the faces outward.
    const Eigen::MatrixX3d uvw = m.V;
    m.V.col(0) = uvw.col(1), m.V.col(1) = uvw.col(2), m.V.col(2) = uvw.col(0);
    return m;
}

}  // namespace

TEST(SplitCheck, AThinWedgeFarFromTheOriginLeavesNoFlatPiece) {
    // 100 km from the origin a float step is 0.0078 mm: the wedge, two steps thick at its far
    // end, rounds onto one plane in the boxes near its sharp end. Those parts hold no material
    // and were written as pieces of zero volume, their faces lying on each other.
    const auto base = block({-100106, -100948, -100400}, {-100036, -100861.1015625, -100393.6015625});
    const auto wedge = wedge_along_y(-100101.203125, 0.015625, -100947.3984375, -100855.203125, -100378.6015625, -100226.5);
    const auto model = test::concat({base, wedge});
    const Split s = split(model, grid({-100106.5, -100948.5, -100400.5}, {-100035.5, -100854.7, -100226}, 30), "wedge");
    EXPECT_TRUE(s.outcome.complete());
    EXPECT_TRUE(s.outcome.sound()) << (s.outcome.check_failures.empty() ? "" : s.outcome.check_failures[0]);
    for (const auto& [path, mesh] : s.pieces) {
        const auto edges = geom::edge_report(geom::merge_identical_points(mesh));
        EXPECT_TRUE(edges.closed_manifold()) << path << ": " << edges.non_manifold << " edges of 3+ faces";
        EXPECT_GT(geom::signed_volume(mesh), 0) << path;
        EXPECT_EQ(path.parent_path().filename(), "pieces") << path;
    }
    // What the dropped sheets held is at most the wedge's 110 mm3.
    EXPECT_NEAR(total_volume(s), geom::signed_volume(model), geom::signed_volume(wedge));
}

namespace {

// Flat caps, then the piece spoiled by change.
class SpoilingJoints final : public PartJoints {
public:
    explicit SpoilingJoints(std::function<void(geom::IndexedMesh&)> change) : change_(std::move(change)) {}
    JointedPart join_part(vtkPolyData* model, vtkPolyData* part, const planning::CubeSpec& box, const CapResult& caps,
                          const std::optional<geom::Rgb>& color) override {
        JointedPart joined = flat_.join_part(model, part, box, caps, color);
        auto mesh = geom::from_polydata(joined.piece);
        change_(mesh);
        joined.piece = geom::to_polydata(mesh);
        return joined;
    }

private:
    TenonJoints flat_{core::JointMode::None, {}, nullptr};
    std::function<void(geom::IndexedMesh&)> change_;
};

PartJointsFactory spoiling(std::function<void(geom::IndexedMesh&)> change) {
    return [change] { return std::make_unique<SpoilingJoints>(change); };
}

}  // namespace

TEST(SplitCheck, ABrokenPieceIsNamedAndKeptApart) {
    const auto model = block({0, 0, 0}, {100, 40, 30});
    const auto boxes = grid({-0.5, -0.5, -0.5}, {100.5, 40.5, 30.5}, 60);
    struct Case {
        std::string name;
        std::function<void(geom::IndexedMesh&)> change;
        std::string said;
    };
    const std::vector<Case> cases = {
        // A triangle left out: an open piece.
        {"open", [](geom::IndexedMesh& m) { m.F.conservativeResize(m.F.rows() - 1, 3); }, "_1: 3 open edges"},
        // Closed and sound, but a millimetre short of its box's far faces: material lost.
        {"short",
         [](geom::IndexedMesh& m) {
             const Eigen::RowVector3d lo = m.V.colwise().minCoeff();
             for (Eigen::Index i = 0; i < m.V.rows(); ++i)
                 for (int k = 0; k < 3; ++k)
                     if (m.V(i, k) > lo[k]) m.V(i, k) -= 1.0;
         },
         "of material where the model has"}};
    for (const Case& c : cases) {
        const Split s = split(model, boxes, c.name, spoiling(c.change));
        EXPECT_TRUE(s.outcome.complete()) << c.name;
        EXPECT_FALSE(s.outcome.sound()) << c.name;
        // Both boxes are spoiled, and each says how.
        EXPECT_EQ(std::count_if(s.outcome.check_failures.begin(), s.outcome.check_failures.end(),
                                [&](const std::string& f) { return f.find(c.said) != std::string::npos; }),
                  2)
            << c.name;
        ASSERT_EQ(s.pieces.size(), 2u) << c.name;
        for (const auto& [path, mesh] : s.pieces) EXPECT_EQ(path.parent_path().filename(), "to-check") << path;
    }
}

TEST(SplitCheck, TheClosedBodiesOfAModelWithAnOpenOneAreStillChecked) {
    // A closed block, and far from it a taller one that lost a face: the boxes away from the open
    // one are judged, those that meet it are not, and the outcome says which were not.
    auto open = block({300, 0, 0}, {340, 40, 100});
    open.F.conservativeResize(open.F.rows() - 1, 3);
    const auto model = test::concat({block({0, 0, 0}, {100, 40, 30}), open});
    const auto boxes = grid({-0.5, -0.5, -0.5}, {340.5, 40.5, 100.5}, 60);
    const auto closed_piece = [](const fs::path& p) { return p.filename().string().rfind("0.", 0) == 0 || p.filename().string().rfind("1.", 0) == 0; };
    {
        const Split s = split(model, boxes, "open_beside");
        EXPECT_TRUE(s.outcome.complete());
        EXPECT_TRUE(s.outcome.check_failures.empty()) << s.outcome.check_failures[0];
        EXPECT_EQ(s.outcome.unchecked,
                  "the model is not closed (3 open edges): the pieces of the boxes that meet its open bodies were not checked");
        double closed_volume = 0.0;
        for (const auto& [path, mesh] : s.pieces)
            if (closed_piece(path)) closed_volume += geom::signed_volume(mesh);
        EXPECT_NEAR(closed_volume, 100.0 * 40.0 * 30.0, 1e-3);
    }
    {
        // Every piece a millimetre short: only those of the closed block are found out.
        const Split s = split(model, boxes, "open_beside_short", spoiling([](geom::IndexedMesh& m) {
                                  const Eigen::RowVector3d lo = m.V.colwise().minCoeff();
                                  for (Eigen::Index i = 0; i < m.V.rows(); ++i)
                                      for (int k = 0; k < 3; ++k)
                                          if (m.V(i, k) > lo[k]) m.V(i, k) -= 1.0;
                              }));
        EXPECT_EQ(s.outcome.check_failures.size(), 2u);
        for (const std::string& f : s.outcome.check_failures)
            EXPECT_NE(f.find("of material where the model has"), std::string::npos) << f;
        std::size_t closed = 0, open_kept = 0;
        for (const auto& [path, mesh] : s.pieces) {
            if (closed_piece(path)) {
                ++closed;
                EXPECT_EQ(path.parent_path().filename(), "to-check") << path;
            } else {
                ++open_kept;
                EXPECT_EQ(path.parent_path().filename(), "pieces") << path;
            }
        }
        EXPECT_EQ(closed, 2u);
        EXPECT_GT(open_kept, 0u);
    }
}
