// Caps that must stay in the material: the fit of an interlocking plug (inside, outside, through),
// the plug built on the other side or replaced by a patch and said so, the faces a cap shares with
// the model (dropped in pairs, split, lifted), selections on the model's open border refused, and
// real meshes whose outputs are closed and manifold, every fault told.
#include "extract/cap_fit.hpp"

#include "core/text_error.hpp"
#include "extract/cap_sewing.hpp"
#include "extract/component_extraction.hpp"
#include "extract/extract_files.hpp"
#include "extract/interlocking_cap.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/point_merge.hpp"
#include "io/mesh_file.hpp"
#include "offset/engine.hpp"
#include "smart_select/mesh_core.hpp"
#include "smart_select/selection_components.hpp"

#include "grid_box.hpp"
#include "output_verdicts.hpp"
#include "selection_fixtures.hpp"
#include "sphere_fixture.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

using namespace morcela;
using namespace morcela::extract;
namespace fs = std::filesystem;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Body {
    smart_select::PointArray pts;
    smart_select::FaceArray faces;
    WorkingData data() const { return {&pts, &faces, nullptr, nullptr}; }
};

Body body_of(const geom::IndexedMesh& m) { return {m.V, m.F}; }

std::vector<smart_select::FaceSet> components_of(const Body& b, const smart_select::FaceSet& sel) {
    const auto adj = smart_select::build_adjacency_only(b.faces, std::size_t(b.faces.rows()));
    return smart_select::split_into_components(sel, adj);
}

// A box 20 x 20 wide and height tall, n x n cells on each side.
geom::IndexedMesh slab(int n, double height) {
    geom::IndexedMesh m = test::grid_box(n, 0.0, 20.0);
    m.V.col(2) *= height / 20.0;
    return m;
}

// The top faces of the cells [lo, hi) x [lo, hi).
smart_select::FaceSet top_square(int n, int lo, int hi) {
    smart_select::FaceSet s;
    for (int j = lo; j < hi; ++j)
        for (int i = lo; i < hi; ++i)
            for (int half = 0; half < 2; ++half) s.insert(smart_select::FaceId(test::grid_box_top_face(n, i, j, half)));
    return s;
}

// The faces a sphere brush of radius r takes at the model's farthest point along +axis or -axis.
smart_select::FaceSet tip(const Body& b, int axis, int sign, double r) {
    Eigen::Index far = 0;
    if (sign > 0) b.pts.col(axis).maxCoeff(&far);
    else b.pts.col(axis).minCoeff(&far);
    const Eigen::RowVector3d c = b.pts.row(far);
    std::vector<smart_select::FaceId> ids;
    for (Eigen::Index f = 0; f < b.faces.rows(); ++f) {
        bool in = true;
        for (int k = 0; k < 3 && in; ++k) in = (b.pts.row(b.faces(f, k)) - c).norm() <= r;
        if (in) ids.push_back(smart_select::FaceId(f));
    }
    return smart_select::FaceSet::from_unsorted(ids);
}

// Outputs as written: the pieces, then the body.
std::vector<geom::IndexedMesh> outputs_of(const ExtractionResult& r) {
    std::vector<geom::IndexedMesh> out;
    for (const auto& p : r.pieces) out.push_back(io::read_mesh(p));
    out.push_back(r.body);
    return out;
}

// Every output closed and manifold as written (but for the edges the model itself has open or
// shared), the volumes adding up, the judge's word true.
void expect_closed(const ExtractionResult& r, double whole, const std::set<EdgePlace>& model_faulty = {}) {
    test::expect_verdicts_true(r.verdicts, outputs_of(r), r.warnings);
    double sum = 0.0;
    for (const auto& out : outputs_of(r)) {
        const geom::IndexedMesh m = geom::weld_identical_points(out);
        const EdgeFaults e = edge_faults(m, model_faulty);
        EXPECT_EQ(e.open + e.shared + e.turned, 0u)
            << e.open << " open, " << e.shared << " shared by three faces or more, " << e.turned << " turned apart";
        EXPECT_EQ(geom::edge_report(m).degenerate_faces, 0u);
        sum += geom::signed_volume(m);
    }
    EXPECT_NEAR(sum, whole, 1e-4 * std::abs(whole));
}

// A model's arrays in the selection engine's layout, and the caps' view of them.
struct Held {
    smart_select::PointArray pts;
    smart_select::FaceArray faces;
    ModelFaces model;
    explicit Held(const geom::IndexedMesh& m) : pts(m.V), faces(m.F), model(pts, faces) {}
};

InterlockOptions in_process(bool swap, double depth = INTERLOCK_DEPTH_MM) {
    InterlockOptions o;
    o.swap_side = swap;
    o.offset_mm = depth;
    o.quiet = true;
    return o;
}

}  // namespace

// A plug on a square of the top of a box goes into the box on one side and into the air on the
// other; in a slab thinner than it is deep, it passes through the bottom.
TEST(ExtractCapFit, TellsAPlugInsideOutsideAndThrough) {
    const geom::IndexedMesh box = slab(10, 20.0);
    const Held held_model(box);
    const ModelFaces& model = held_model.model;
    const geom::IndexedMesh piece = plain_mesh(box.V, box.F, top_square(10, 3, 7).ids());
    const auto loops = smart_select::detect_boundary_loops(piece.V, piece.F);
    ASSERT_EQ(loops.size(), 1u);
    const Eigen::Vector3d centroid = piece.V.colwise().mean().transpose();
    int fitting = 0;
    for (const bool swap : {false, true}) {
        const auto cap = _build_interlocking_cap(loops[0].points, centroid, in_process(swap));
        ASSERT_TRUE(cap);
        const CapFit fit = fit_cap(cap->mesh, model);
        EXPECT_EQ(fit.crossings, 0u);
        EXPECT_EQ(fit.border_edges, std::size_t(loops[0].points.rows()));
        if (fit.fits()) {
            ++fitting;
            EXPECT_EQ(fit.leaving_edges, 0u);
            EXPECT_LT(cap->mesh.V.col(2).minCoeff(), 20.0);  // into the box
        } else {
            EXPECT_EQ(fit.leaving_edges, fit.border_edges);
            EXPECT_EQ(fit.fault(), "lies outside the material");
        }
    }
    EXPECT_EQ(fitting, 1);

    const geom::IndexedMesh thin = slab(10, 1.5);
    const Held held_thin_model(thin);
    const ModelFaces& thin_model = held_thin_model.model;
    const geom::IndexedMesh thin_piece = plain_mesh(thin.V, thin.F, top_square(10, 3, 7).ids());
    const auto thin_loop = smart_select::detect_boundary_loops(thin_piece.V, thin_piece.F).at(0).points;
    for (const bool swap : {false, true}) {
        const auto cap = _build_interlocking_cap(thin_loop, thin_piece.V.colwise().mean().transpose(), in_process(swap));
        ASSERT_TRUE(cap);
        EXPECT_FALSE(fit_cap(cap->mesh, thin_model).fits());
    }
    // Going down, the 2 mm plug passes through the 1.5 mm slab; half a millimetre fits.
    const Eigen::Vector3d up = thin_piece.V.colwise().mean().transpose() + Eigen::Vector3d(0, 0, 5);
    const auto down = _build_interlocking_cap(thin_loop, up, in_process(false));
    ASSERT_TRUE(down);
    EXPECT_GT(fit_cap(down->mesh, thin_model).crossings, 0u);
    EXPECT_EQ(fit_cap(down->mesh, thin_model).fault(), "crosses the model's surface");
    const auto shallow = _build_interlocking_cap(thin_loop, up, in_process(false, 0.5));
    ASSERT_TRUE(shallow);
    EXPECT_TRUE(fit_cap(shallow->mesh, thin_model).fits());
}

// The side asked that puts the plug in the air is turned over, and said; a plug that fits on
// neither side is none, and said.
TEST(ExtractCapFit, FittedPlugTurnsOrGivesUpAndSaysWhy) {
    const geom::IndexedMesh box = slab(10, 20.0);
    const Held held_model(box);
    const ModelFaces& model = held_model.model;
    const geom::IndexedMesh piece = plain_mesh(box.V, box.F, top_square(10, 3, 7).ids());
    const Eigen::MatrixX3d loop = smart_select::detect_boundary_loops(piece.V, piece.F).at(0).points;
    const Eigen::Vector3d centroid = piece.V.colwise().mean().transpose();
    for (const bool swap : {false, true}) {
        std::string note;
        const auto cap = fitted_interlocking_cap(loop, centroid, in_process(swap), &model, &note, &piece);
        ASSERT_TRUE(cap);
        EXPECT_TRUE(fit_cap(cap->mesh, model).fits());
        EXPECT_LT(cap->mesh.V.col(2).minCoeff(), 20.0);
        if (!note.empty()) {
            EXPECT_TRUE(contains(note, "lies outside the material as asked, so it was built on the other side")) << note;
        }
    }
    // Without a model, as asked.
    std::string note;
    EXPECT_TRUE(fitted_interlocking_cap(loop, centroid, in_process(false), nullptr, &note));
    EXPECT_TRUE(note.empty());

    const geom::IndexedMesh thin = slab(10, 1.5);
    const Held held_thin_model(thin);
    const ModelFaces& thin_model = held_thin_model.model;
    const geom::IndexedMesh thin_piece = plain_mesh(thin.V, thin.F, top_square(10, 3, 7).ids());
    const Eigen::MatrixX3d thin_loop = smart_select::detect_boundary_loops(thin_piece.V, thin_piece.F).at(0).points;
    EXPECT_FALSE(fitted_interlocking_cap(thin_loop, thin_piece.V.colwise().mean().transpose(), in_process(false),
                                         &thin_model, &note, &thin_piece));
    EXPECT_TRUE(contains(note, "no interlocking cap fits there")) << note;
}

// A dome whose plug would reach through the ball: the extraction closes it with a patch, the
// outputs are sound and the note names the piece and the border; a plug that fits is no news.
TEST(ExtractCapFit, PlugThatFitsNowhereBecomesAPatchAndIsSaid) {
    const geom::IndexedMesh ball = test::uv_sphere(24, 48, 20.0);
    const Body b = body_of(ball);
    smart_select::FaceSet dome;
    for (smart_select::FaceId f = 0; f < 48 + 96 * 3; ++f) dome.insert(f);
    const auto comps = components_of(b, dome);
    ASSERT_EQ(comps.size(), 1u);
    struct Case {
        double depth;
        bool changed;
    };
    for (const Case c : {Case{2.0, false}, Case{45.0, true}}) {
        SCOPED_TRACE(c.depth);
        ExtractSettings s;
        s.interlock_depth = c.depth;
        const ExtractionResult r = extract_components(b.data(), comps, test::scratch_dir("extract_fit_dome"), s);
        expect_closed(r, geom::signed_volume(ball));
        EXPECT_TRUE(r.warnings.empty());
        if (c.changed) {
            ASSERT_EQ(r.notes.size(), 1u);
            EXPECT_TRUE(contains(r.notes[0], "Extract_001.stl: border 1 of 1 near (")) << r.notes[0];
            EXPECT_TRUE(contains(r.notes[0], "closed flat with a patch cap instead")) << r.notes[0];
        } else {
            EXPECT_TRUE(r.notes.empty());
        }
    }
}

// A cap face on the three points of a face of the piece or the body: both dropped, colours
// following, other faces kept; a mesh whose every face would go keeps them all.
TEST(ExtractCapFit, FacesACapLaysOnTheModelDropInPairs) {
    geom::IndexedMesh m;
    m.V.resize(5, 3);
    m.V << 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1;
    m.F.resize(6, 3);
    m.F << 0, 1, 2,  // original
        1, 3, 2,     // original
        0, 4, 1,     // original
        2, 1, 0,     // added: the first, turned
        1, 3, 2,     // added: the second, the same way
        3, 4, 2;     // added, alone
    m.face_rgb = {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {5, 5, 5}, {6, 6, 6}};
    const geom::IndexedMesh out = _drop_cancelling_faces(m, 3, "test");
    ASSERT_EQ(out.num_faces(), 2);
    EXPECT_EQ(out.F.row(0), Eigen::RowVector3i(0, 4, 1));
    EXPECT_EQ(out.F.row(1), Eigen::RowVector3i(3, 4, 2));
    EXPECT_EQ(out.face_rgb, (std::vector<geom::Rgb>{{3, 3, 3}, {6, 6, 6}}));
    EXPECT_EQ(out.V, m.V);

    geom::IndexedMesh sheet;
    sheet.V = m.V;
    sheet.F.resize(2, 3);
    sheet.F << 0, 1, 2, 0, 2, 1;
    EXPECT_EQ(_drop_cancelling_faces(sheet, 1, "test").num_faces(), 2);
}

// A cap edge along an edge of the model is split through a point between its two faces: the edge
// is gone, the border and the windings stay.
TEST(ExtractCapFit, CapEdgeAlongTheModelIsSplit) {
    const geom::IndexedMesh box = test::grid_box(2, 0.0, 20.0);
    const Held held_model(box);
    const ModelFaces& model = held_model.model;
    // The top cell (0, 0) is split along its diagonal from (0, 0, 20) to (10, 10, 20).
    geom::IndexedMesh cap;
    cap.V.resize(4, 3);
    cap.V << 0, 0, 20, 10, 10, 20, 10, 0, 15, 0, 10, 15;
    cap.F.resize(2, 3);
    cap.F << 0, 2, 1, 0, 1, 3;
    std::size_t split = 0;
    const geom::IndexedMesh out = split_model_chords(cap, model, &split);
    EXPECT_EQ(split, 1u);
    ASSERT_EQ(out.num_faces(), 4);
    ASSERT_EQ(out.num_points(), 5);
    EXPECT_TRUE(out.V.row(4).isApprox(Eigen::RowVector3d(5, 5, 17.5)));
    const Eigen::Vector3d before = average_normal(cap);
    for (Eigen::Index f = 0; f < out.num_faces(); ++f) {
        const Eigen::Vector3d a = out.V.row(out.F(f, 0)), b = out.V.row(out.F(f, 1)), c = out.V.row(out.F(f, 2));
        EXPECT_GT((b - a).cross(c - a).dot(before), 0.0) << f;
        for (int k = 0; k < 3; ++k) {
            const std::set<int> edge{out.F(f, k), out.F(f, (k + 1) % 3)};
            EXPECT_NE(edge, (std::set<int>{0, 1})) << f;
        }
    }
    EXPECT_EQ(geom::edge_report(out).boundary, 4u);
    // An edge the model does not have stays.
    cap.V.row(1) << 10, 10, 19;
    EXPECT_EQ(split_model_chords(cap, model, &split).num_faces(), 2);
    EXPECT_EQ(split, 0u);
}

// A cap face lying flat on the model is split round a point set into the material; a cap flat on
// the model all over is left for the volumes to tell.
TEST(ExtractCapFit, CapFaceFlatOnTheModelIsLifted) {
    const geom::IndexedMesh box = test::grid_box(4, 0.0, 20.0);
    const Held held_model(box);
    const ModelFaces& model = held_model.model;
    geom::IndexedMesh cap;
    cap.V.resize(4, 3);
    cap.V << 0, 0, 20, 10, 0, 20, 0, 10, 20, 8, 8, 5;
    cap.F.resize(2, 3);
    cap.F << 0, 1, 2, 2, 1, 3;
    std::size_t lifted = 0;
    const geom::IndexedMesh out = lift_flat_faces(cap, model, &lifted);
    EXPECT_EQ(lifted, 1u);
    ASSERT_EQ(out.num_faces(), 4);
    ASSERT_EQ(out.num_points(), 5);
    EXPECT_LT(out.V(4, 2), 20.0);
    EXPECT_GT(out.V(4, 2), 17.0);
    EXPECT_EQ(geom::edge_report(out).boundary, geom::edge_report(cap).boundary);
    EXPECT_EQ(fit_cap(out, model, 0).crossings, 0u);

    const geom::IndexedMesh flat_only{cap.V.topRows(3), cap.F.topRows(1), {}, {}};
    EXPECT_EQ(lift_flat_faces(flat_only, model, &lifted).num_faces(), 1);
    EXPECT_EQ(lifted, 0u);
}

// A selection reaching the hole of an open model is refused before anything is written; one away
// from it is extracted, the body judged on what the extraction made, the hole said apart.
TEST(ExtractCapFit, SelectionOnTheModelsOpenBorderIsRefused) {
    geom::IndexedMesh open = test::grid_box(4, 0.0, 20.0);
    const int hole = test::grid_box_top_face(4, 1, 1, 0);
    geom::IndexedMesh holed{open.V, Eigen::MatrixX3i(open.num_faces() - 1, 3), {}, {}};
    for (Eigen::Index f = 0, k = 0; f < open.num_faces(); ++f)
        if (f != hole) holed.F.row(k++) = open.F.row(f);
    const Body b = body_of(holed);
    // The top faces other than the missing one, renumbered past it.
    smart_select::FaceSet around;
    for (const auto f : top_square(4, 0, 3)) {
        if (int(f) == hole) continue;
        around.insert(smart_select::FaceId(int(f) > hole ? f - 1 : f));
    }
    EXPECT_EQ(model_border_edges(b.pts, b.faces, around), 3u);
    const fs::path out = test::scratch_dir("extract_open_border");
    try {
        extract_components(b.data(), components_of(b, around), out, ExtractSettings{});
        FAIL() << "extracted";
    } catch (const core::TextError& e) {
        EXPECT_EQ(e.key(), MSG_MODEL_BORDER);
        EXPECT_TRUE(contains(e.what(), "reaches 3 open or non-manifold edge(s) of the model")) << e.what();
    }
    EXPECT_TRUE(fs::is_empty(out));

    // The bottom side and the lowest row of cells of the four walls, far from the hole: a tray.
    smart_select::FaceSet bottom;
    for (int f = 5 * 4 * 4 * 2; f < 6 * 4 * 4 * 2; ++f) bottom.insert(smart_select::FaceId(f - 1));
    for (int side = 0; side < 4; ++side)
        for (int k = 0; k < 2 * 4; ++k) bottom.insert(smart_select::FaceId(side * 4 * 4 * 2 + k));
    EXPECT_EQ(model_border_edges(b.pts, b.faces, bottom), 0u);
    ExtractSettings s;
    s.fill_mode = FillMode::Patch;
    const ExtractionResult r = extract_components(b.data(), components_of(b, bottom), out, s);
    ASSERT_EQ(r.verdicts.size(), 2u);
    EXPECT_TRUE(output_sound(r.verdicts[0])) << output_problems(r.verdicts[0]);
    EXPECT_TRUE(output_sound(r.verdicts[1])) << output_problems(r.verdicts[1]);
    EXPECT_EQ(r.verdicts[1].model_edges, 3u);
    EXPECT_TRUE(r.warnings.empty());
    ASSERT_EQ(r.notes.size(), 1u);
    EXPECT_TRUE(contains(r.notes[0], "The model itself is not closed: 3 of its open or shared edges")) << r.notes[0];
}

TEST(ExtractCapFit, OffsetValuesTriedAfterAFailure) {
    EXPECT_EQ(offset::offsets_to_try(1.0), (std::vector<double>{2.0, 3.0, 1.5, 4.0}));
    EXPECT_EQ(offset::offsets_to_try(20.0), (std::vector<double>{40.0, 50.0, 30.0, 10.0}));
    EXPECT_TRUE(offset::offsets_to_try(-1.0).empty());
}

// Selections of real models as the issue met them (grown patches, tips a sphere brush takes), in
// every type of cut: every output closed and manifold, the volumes adding up, every fault told;
// a whole body selected needs no cap and says nothing; an Offset that fails says one that works.
TEST(ExtractCapFit, RealMeshesGiveClosedOutputsInEveryMode) {
    struct Case {
        const char* mesh;
        int grown;           // faces of a patch grown from face 0, or 0 for a tip
        int axis, sign;      // the tip
        FillMode mode;
        bool tenon;
    };
    const Case cases[] = {
        {"armadillo_52k.stl", 3000, 0, 0, FillMode::Patch, false},
        {"armadillo_52k.stl", 20000, 0, 0, FillMode::Patch, false},
        {"anchor_1k.stl", 500, 0, 0, FillMode::Patch, false},
        {"anchor_1k.stl", 500, 0, 0, FillMode::Interlocking, false},
        {"cheese_18k.stl", 3000, 0, 0, FillMode::Patch, false},
        {"platform_6bodies_17k.stl", 50000, 0, 0, FillMode::Patch, false},
        {"armadillo_52k.stl", 0, 1, +1, FillMode::Interlocking, false},
        {"armadillo_52k.stl", 0, 1, +1, FillMode::Patch, true},
        {"armadillo_52k.stl", 0, 1, -1, FillMode::Interlocking, false},
        {"fandisk_13k.stl", 0, 1, +1, FillMode::Patch, true},
        {"diplodocus_nonmanifold_48k.stl", 0, 1, -1, FillMode::Interlocking, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mesh) + (c.grown ? " grown " + std::to_string(c.grown) : " tip") + " " +
                     fill_mode_name(c.mode) + (c.tenon ? " with tenon" : ""));
        const auto path = test::shared_mesh(c.mesh);
        if (!path) GTEST_SKIP() << "shared meshes absent";
        const geom::IndexedMesh mesh = geom::weld_identical_points(io::read_mesh(*path));
        const Body b = body_of(mesh);
        smart_select::FaceSet sel;
        if (c.grown > 0) {
            const auto adj = smart_select::build_adjacency_only(b.faces, std::size_t(b.faces.rows()));
            std::vector<smart_select::FaceId> grown{0};
            std::vector<char> seen(std::size_t(b.faces.rows()), 0);
            seen[0] = 1;
            for (std::size_t k = 0; k < grown.size() && int(grown.size()) < c.grown; ++k)
                for (const auto g : adj.row(grown[k]))
                    if (!seen[std::size_t(g)] && int(grown.size()) < c.grown) {
                        seen[std::size_t(g)] = 1;
                        grown.push_back(g);
                    }
            sel = smart_select::FaceSet::from_unsorted(grown);
        } else {
            sel = tip(b, c.axis, c.sign, 25.0);
        }
        ExtractSettings s;
        s.fill_mode = c.mode;
        s.tenon_enabled = c.tenon;
        const ExtractionResult r = extract_components(b.data(), components_of(b, sel), test::scratch_dir("extract_fit_real"), s);
        expect_closed(r, geom::signed_volume(mesh), ModelFaces(b.pts, b.faces).faulty_edges());
        if (std::string(c.mesh) == "platform_6bodies_17k.stl") {
            EXPECT_TRUE(r.warnings.empty());
        }
    }

    const auto path = test::shared_mesh("armadillo_52k.stl");
    if (!path) GTEST_SKIP() << "shared meshes absent";
    const geom::IndexedMesh mesh = geom::weld_identical_points(io::read_mesh(*path));
    const Body b = body_of(mesh);
    ExtractSettings s;
    s.fill_mode = FillMode::Offset;
    s.offset = 1.0;
    const fs::path out = test::scratch_dir("extract_fit_offset");
    try {
        extract_components(b.data(), components_of(b, tip(b, 1, +1, 25.0)), out, s);
        FAIL() << "a 1 mm offset of the ear builds";
    } catch (const core::TextError& e) {
        EXPECT_EQ(e.key(), MSG_OFFSET_WORKS_AT);
        EXPECT_TRUE(contains(e.what(), "could not be stitched")) << e.what();
        EXPECT_FALSE(contains(e.what(), "marked in the preview")) << e.what();
        EXPECT_TRUE(contains(e.what(), "An Offset of 3 mm works for this selection")) << e.what();
    }
    EXPECT_TRUE(fs::is_empty(out));
}

// Closed, and every shell outward: a box, a box beside another, a box with a cavity (a shell
// wound inward), a box turned inside out.
TEST(ExtractCapFit, ModelShellsOutward) {
    const geom::IndexedMesh outer = test::subdivided_cube(2, 10.0);
    geom::IndexedMesh inner = test::subdivided_cube(1, 2.0), beside = inner, turned = outer;
    inner.V.array() += 4.0;
    beside.V.array() += 20.0;
    reverse_faces(turned);
    geom::IndexedMesh cavity = inner;
    reverse_faces(cavity);
    struct Case {
        const char* what;
        geom::IndexedMesh mesh;
        bool outward;
    };
    const std::vector<Case> cases{{"box", outer, true},
                                  {"two boxes", append_meshes({&outer, &beside}), true},
                                  {"cavity", append_meshes({&outer, &cavity}), false},
                                  {"inside out", turned, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const smart_select::PointArray p = c.mesh.V;
        const smart_select::FaceArray f = c.mesh.F;
        const ModelFaces model(p, f);
        EXPECT_TRUE(model.closed());
        EXPECT_EQ(model.shells_outward(), c.outward);
    }
}
