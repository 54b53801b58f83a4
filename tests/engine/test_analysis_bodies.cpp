// Body files cut from an analysed file by face number (multi-body choices, deletion) and the
// Try-to-fix states with their history and Save.
#include "analyse/analysis_pipeline.hpp"
#include "analyse/body_files.hpp"
#include "analyse/fix_state.hpp"
#include "analyse/multibody.hpp"
#include "io/mesh_conversion.hpp"
#include "io/ply.hpp"
#include "io/sidecar.hpp"
#include "io/stl.hpp"

#include "grid_box.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

using namespace morcela;
using namespace morcela::analyse;
namespace fs = std::filesystem;

namespace {

// Writes a small coloured or plain model into a scratch folder, analyses it, cuts, deletes or
// repairs parts of it, and reads the written files back. The analysis result and the raw mesh are
// loaded separately from the same file and meet through face numbers, so both must come from the
// same state of that file. The sidecar carries one number per face, here 1000 plus the face
// number, which lets a test tell from a written file where each face came from. The colours do the
// same for whole bodies, one for each. The repair tests pass states through a history with undo
// and redo before saving one over the model.
const geom::Rgb RED{255, 0, 0}, GREEN{0, 255, 0}, BLUE{0, 0, 255};

// One body with a single colour, which write_coloured gives to each of its vertices.
struct Part {
    geom::IndexedMesh mesh;
    geom::Rgb rgb;
};

// The parts in one coloured PLY (shared vertices, a colour per vertex) with the sidecar
// src_tri = 1000 + face number.
void write_coloured(const fs::path& path, const std::vector<Part>& parts, bool sidecar = true) {
    geom::IndexedMesh all;
    std::vector<geom::Rgb> rgb;
    Eigen::Index nv = 0, nf = 0;
    // The first pass only adds up the sizes, so that the matrices are allocated once. The counters
    // are then set back to zero and serve as write positions in the second pass.
    for (const auto& p : parts) nv += p.mesh.V.rows(), nf += p.mesh.F.rows();
    all.V.resize(nv, 3);
    all.F.resize(nf, 3);
    nv = nf = 0;
    for (const auto& p : parts) {
        all.V.middleRows(nv, p.mesh.V.rows()) = p.mesh.V;
        // A part numbers its vertices from 0, so its faces are shifted by the number of vertices
        // already placed. Without the shift, later parts would refer to the first one's vertices.
        all.F.middleRows(nf, p.mesh.F.rows()) = p.mesh.F.array() + int(nv);
        rgb.insert(rgb.end(), std::size_t(p.mesh.V.rows()), p.rgb);
        nv += p.mesh.V.rows();
        nf += p.mesh.F.rows();
    }
    io::write_trimesh_ply_colored(all, rgb, path);
    if (sidecar) {
        // After the second pass nf is the total again, so the sidecar gets one entry per face of
        // the file.
        std::vector<std::int32_t> src(static_cast<std::size_t>(nf));
        std::iota(src.begin(), src.end(), 1000);
        io::write_sidecar(path, src);
    }
}

AnalysisResult analyse_file(const fs::path& path) {
    AnalysisInput input;
    input.path = path;
    auto r = run_analysis(std::move(input), {}, {});
    // Not a fatal check, because those can be used only in functions that return nothing. A failed
    // analysis is therefore recorded and its result still returned.
    EXPECT_FALSE(r.error) << *r.error;
    return r;
}

// The three bodies: 108 faces (red), 12 faces (green) and 48 faces (blue), in this file order.
std::vector<Part> three_bodies() {
    // A grid box with n cells along an edge has 12 n² faces: 108, 12 and 48 for n = 3, 1 and 2. In
    // the file, red holds faces 0 to 107, green 108 to 119 and blue 120 to 167. The offsets keep
    // the boxes apart, so they stay three bodies.
    return {{test::grid_box(3, 0, 10), RED}, {test::grid_box(1, 0, 4, {20, 0, 0}), GREEN},
            {test::grid_box(2, 0, 6, {40, 0, 0}), BLUE}};
}

}  // namespace

TEST(AnalysisBodies, LargestTwoWritesTwoBodiesWithTheirProvenance) {
    const fs::path zone = test::scratch_dir("analysis_bodies_largest");
    const fs::path model = zone / "model.ply";
    write_coloured(model, three_bodies());
    const auto result = analyse_file(model);
    ASSERT_EQ(result.component_count, 3);

    const RawMesh raw = load_raw_mesh(model);
    ASSERT_TRUE(raw.has_colors());
    // The groups refer to faces by their number in the file, so the raw mesh must have exactly the
    // faces that were analysed.
    ASSERT_EQ(raw.F.rows(), result.face_count);
    const auto groups = analysis_body_groups(result);
    ASSERT_TRUE(groups);
    const auto paint_src = analysis_paint_source(model, raw.F.rows(), zone);
    ASSERT_TRUE(paint_src);
    // Of 108, 12 and 48 faces the two largest are red and blue. Files are numbered by rank, so
    // blue becomes 002 although it is the third body in the file.
    const auto selected = select_groups(*groups, MultiBodyAction::largest_n, 2);
    ASSERT_EQ(selected.size(), 2u);
    const auto out = write_split_bodies(raw, result, *groups, selected, zone, "model", paint_src);
    ASSERT_EQ(out.written.size(), 2u);
    EXPECT_EQ(out.written[0], zone / "model_001.ply");
    EXPECT_EQ(out.written[1], zone / "model_002.ply");

    std::vector<geom::Rgb> vertex_rgb;
    const auto first = io::read_ply(out.written[0], &vertex_rgb);
    EXPECT_EQ(first.F.rows(), 108);
    EXPECT_EQ(vertex_rgb, std::vector<geom::Rgb>(std::size_t(first.V.rows()), RED));
    const auto src1 = io::load_sidecar(out.written[0]);
    ASSERT_TRUE(src1);
    EXPECT_EQ(src1->front(), 1000);  // the red body holds the file's first faces
    EXPECT_EQ(src1->size(), 108u);
    // The second read replaces the colours of the first; otherwise the front entry would still be
    // red.
    const auto second = io::read_ply(out.written[1], &vertex_rgb);
    EXPECT_EQ(second.F.rows(), 48);
    EXPECT_EQ(vertex_rgb.front(), BLUE);
    const auto src2 = io::load_sidecar(out.written[1]);
    ASSERT_TRUE(src2);
    // Blue starts after 108 red and 12 green faces, at face 120, so its first entry is 1120.
    EXPECT_EQ(src2->front(), 1000 + 108 + 12);
    // Each body is closed: the analysis of a written file finds one body and no open edge.
    const auto again = analyse_file(out.written[0]);
    EXPECT_EQ(again.component_count, 1);
    EXPECT_EQ(again.open_edge_count, 0);

    // The source is hidden with its sidecar; a taken name gets the next number.
    const auto hidden = hide_source(model);
    ASSERT_TRUE(hidden);
    EXPECT_EQ(*hidden, zone / "_model.ply");
    EXPECT_FALSE(fs::exists(model));
    EXPECT_TRUE(fs::exists(zone / "_model.paint.npz"));
    EXPECT_EQ(free_target(zone, "model_001", "ply"), zone / "model_001_2.ply");
    // A file that is already hidden is refused, so no second underscore is added.
    EXPECT_FALSE(hide_source(*hidden));
}

TEST(AnalysisBodies, SelectionAndRanking) {
    // Each group is a list of components and a face count. The two groups of 300 are there to test
    // ties.
    std::vector<BodyGroup> groups{{{0}, 500}, {{1}, 300}, {{2}, 300}, {{3}, 800}};
    EXPECT_EQ(select_groups(groups, MultiBodyAction::largest, 0), (std::vector<std::size_t>{3}));
    // A request for zero bodies still selects one.
    EXPECT_EQ(select_groups(groups, MultiBodyAction::largest_n, 0), (std::vector<std::size_t>{3}));
    // Ranking is by falling face count, and equal counts keep their order in the file: 800, 500,
    // then the first of the two with 300.
    EXPECT_EQ(select_groups(groups, MultiBodyAction::largest_n, 3), (std::vector<std::size_t>{3, 0, 1}));
    // A number above the count of groups selects them all instead of failing.
    EXPECT_EQ(select_groups(groups, MultiBodyAction::largest_n, 99).size(), 4u);
    EXPECT_EQ(select_groups(groups, MultiBodyAction::all, 0), (std::vector<std::size_t>{3, 0, 1, 2}));
    // This key has no action, so the lookup gives nothing. The loop below checks that the keys of
    // the four actions lead back to them.
    EXPECT_FALSE(multibody_action_from_key("as_is"));
    for (const auto action : {MultiBodyAction::largest, MultiBodyAction::largest_n, MultiBodyAction::all, MultiBodyAction::sort_color})
        EXPECT_EQ(multibody_action_from_key(multibody_action_key(action)), action);
    // Numbers are padded to three digits, and longer ones are kept whole, not cut.
    EXPECT_EQ(numbered_base("m", 7), "m_007");
    EXPECT_EQ(numbered_base("m", 1234), "m_1234");
}

TEST(AnalysisBodies, SortByColourAndUncolouredFiles) {
    const fs::path zone = test::scratch_dir("analysis_bodies_colour");
    const fs::path model = zone / "model.ply";
    write_coloured(model, three_bodies(), false);
    const auto result = analyse_file(model);
    const RawMesh raw = load_raw_mesh(model);
    const auto groups = analysis_body_groups(result);
    ASSERT_TRUE(groups);
    // Sorting by colour takes all bodies, whatever the number passed, ordered by size: red 108,
    // blue 48, green 12. The file numbers run on across the colour folders, so each folder here
    // holds a different one.
    const auto selected = select_groups(*groups, MultiBodyAction::sort_color, 0);
    const fs::path results = zone / "colors_model";
    const auto out = write_bodies_by_colour(raw, result, *groups, selected, results, "model", std::nullopt);
    ASSERT_EQ(out.written.size(), 3u);
    EXPECT_EQ(out.written[0], results / "255_0_0" / "255_0_0_model_001.ply");
    EXPECT_EQ(out.written[1], results / "0_0_255" / "0_0_255_model_002.ply");
    EXPECT_EQ(out.written[2], results / "0_255_0" / "0_255_0_model_003.ply");
    // No provenance was passed in, so no sidecar is written beside the body.
    EXPECT_FALSE(fs::exists(io::sidecar_path(out.written[0])));

    // The same mesh without its colours: the body goes to a folder of its own and is written as
    // STL, since there is no colour to keep.
    RawMesh plain = raw;
    plain.rgb.reset();
    const auto grey = write_bodies_by_colour(plain, result, *groups, {selected[0]}, results, "model", std::nullopt);
    ASSERT_EQ(grey.written.size(), 1u);
    EXPECT_EQ(grey.written[0], results / "uncolored" / "model_001.stl");
    EXPECT_EQ(io::read_stl(grey.written[0]).F.rows(), 108);
}

TEST(AnalysisBodies, DeleteArchivesTheSourceAndKeepsTheRest) {
    const fs::path zone = test::scratch_dir("analysis_bodies_delete");
    const fs::path model = zone / "model.ply";
    write_coloured(model, three_bodies());
    const auto result = analyse_file(model);
    const RawMesh raw = load_raw_mesh(model);
    const auto paint_src = analysis_paint_source(model, raw.F.rows(), zone);
    // Component 1 is the green box with 12 faces. The model keeps 108 + 48 = 156 faces, the
    // removed part goes to its own file, and the archive holds all 168.
    const auto out = delete_component(raw, result, 1, model, paint_src);
    ASSERT_EQ(out.status, DeleteOutcome::Status::done);
    EXPECT_EQ(out.kept, model);
    EXPECT_EQ(out.archived, zone / "_backup" / "model_original.ply");
    EXPECT_EQ(out.removed, zone / "_backup" / "model_removed.ply");
    EXPECT_EQ(io::read_ply(model).F.rows(), 108 + 48);
    EXPECT_EQ(io::read_ply(*out.removed).F.rows(), 12);
    EXPECT_EQ(io::read_ply(*out.archived).F.rows(), 168);
    const auto src = io::load_sidecar(model);
    ASSERT_TRUE(src);
    EXPECT_EQ((*src)[108], 1000 + 120);  // the blue body's first face follows the red body
    EXPECT_TRUE(fs::exists(io::sidecar_path(*out.archived)));

    // A stale index or a lone component does nothing.
    EXPECT_EQ(delete_component(raw, result, 7, model, paint_src).status, DeleteOutcome::Status::stale);
    // Cut down to one component, the result stands for a file with a single body; deleting that
    // would leave no faces.
    AnalysisResult one = result;
    one.components.resize(1);
    EXPECT_EQ(delete_component(raw, one, 0, model, paint_src).status, DeleteOutcome::Status::nothing_left);
}

TEST(AnalysisBodies, AddedTrianglesGetOwnVerticesAndNoProvenance) {
    const fs::path zone = test::scratch_dir("analysis_bodies_added");
    const fs::path model = zone / "model.ply";
    write_coloured(model, three_bodies());
    const RawMesh raw = load_raw_mesh(model);
    const auto paint_src = analysis_paint_source(model, raw.F.rows(), zone);
    // The ids are out of order on purpose: the written file must follow the list, not the source,
    // so the sidecar begins 1005, 1003. The added triangle comes after the kept faces and has the
    // entry -1, as it has no source face.
    const std::vector<std::int64_t> ids{5, 3};
    const std::vector<std::array<double, 9>> added{{0, 0, 0, 1, 0, 0, 0, 1, 0}};
    const fs::path target = zone / "part.ply";
    write_faces_file(raw, ids, added, std::nullopt, target, paint_src);
    std::vector<geom::Rgb> rgb;
    const auto mesh = io::read_ply(target, &rgb);
    ASSERT_EQ(mesh.F.rows(), 3);
    EXPECT_EQ(rgb.back(), RED);  // the kept part's dominant colour
    EXPECT_EQ(*io::load_sidecar(target), (std::vector<std::int32_t>{1005, 1003, -1}));
    // Without provenance a stale sidecar of the target goes.
    write_faces_file(raw, ids, {}, std::nullopt, target, std::nullopt);
    EXPECT_FALSE(fs::exists(io::sidecar_path(target)));
}

// A PLY whose vertices repeat (a zero of either sign, one vertex no face uses): the fix loader
// welds them in the order of the file, every face in its place, the unused vertex kept.
TEST(TryFixSession, LoaderWeldsRepeatedVerticesInFileOrder) {
    const fs::path dir = test::scratch_dir("try_fix_weld");
    geom::IndexedMesh m;
    m.V.resize(7, 3);
    // Vertex 3 repeats vertex 0 with negative zeros, vertex 4 repeats vertex 1, and no face uses
    // vertex 6. The zeros compare equal but differ in their bits, so a weld that compared raw
    // bytes would keep them apart.
    m.V << 0, 0, 0,  1, 0, 0,  0, 1, 0,  -0.0, 0, -0.0,  1, 0, 0,  0, 0, 1,  5, 5, 5;
    m.F.resize(2, 3);
    m.F << 0, 1, 2, 3, 4, 5;
    io::write_trimesh_ply_colored(m, std::vector<geom::Rgb>(7, RED), dir / "repeated.ply");
    const auto base = load_full_mesh_for_fix(dir / "repeated.ply");
    ASSERT_EQ(base->V.rows(), 5);
    // Seven vertices become five: 0, 1 and 2 keep their places, 5 moves to 3 and 6 to 4. The
    // second face, 3 4 5, thus becomes 0 1 3.
    EXPECT_EQ(base->V.row(3), Eigen::RowVector3d(0, 0, 1));
    EXPECT_EQ(base->V.row(4), Eigen::RowVector3d(5, 5, 5));
    // The sign has to be asked for directly, because comparing -0.0 with 0.0 gives equal.
    EXPECT_FALSE(std::signbit(base->V(0, 0)));  // the first of the two zeros
    ASSERT_EQ(base->F.rows(), 2);
    EXPECT_EQ(base->F.row(0), Eigen::RowVector3i(0, 1, 2));
    EXPECT_EQ(base->F.row(1), Eigen::RowVector3i(0, 1, 3));
}

TEST(TryFixSession, TwiceUndoTwiceThenSaveGivesAClosedBody) {
    const fs::path zone = test::scratch_dir("try_fix_session");
    const fs::path model = zone / "model.ply";
    auto box = test::grid_box(4, 0, 8);
    const int flipped = test::grid_box_top_face(4, 1, 1, 0);
    // Swapping two corners turns one face of the top over against its neighbours, which the
    // analysis counts as a foldover. The fatal check after it makes sure there is something to
    // repair.
    std::swap(box.F(flipped, 1), box.F(flipped, 2));
    write_coloured(model, {{box, GREEN}});
    const auto result = analyse_file(model);
    ASSERT_GT(result.foldover_count, 0);

    FixHistory history;
    auto first = try_fix_foldovers(model, result, history.newest_base());
    ASSERT_EQ(first.status, TryOutcome::Status::fixed) << first.error;
    history.push(*first.state);
    // The second try takes the base that the first one loaded, hence the comparison of pointers
    // and not of contents. It starts from the same file and result as the first, so it arrives at
    // the same repair.
    auto second = try_fix_foldovers(model, result, history.newest_base());
    ASSERT_EQ(second.status, TryOutcome::Status::fixed);
    EXPECT_EQ(second.state->base.get(), first.state->base.get());  // one copy of the file for the session
    history.push(*second.state);
    const FixView shown = materialise(*history.current());

    // The first undo goes from the second state to the first. Both hold the same repair, so the
    // faces and vertices shown must not change.
    ASSERT_TRUE(history.undo());
    const FixView back = materialise(*history.current());
    EXPECT_TRUE(back.faces == shown.faces);
    EXPECT_TRUE(back.verts == shown.verts);
    ASSERT_TRUE(back.face_rgb);
    EXPECT_EQ(back.face_rgb->size(), std::size_t(back.faces.rows()));
    // The second undo goes back to before the first try: no state is current, so there is nothing
    // to save or undo, and only redo is left.
    ASSERT_TRUE(history.undo());
    EXPECT_FALSE(history.current());
    EXPECT_FALSE(history.can_save());
    EXPECT_FALSE(history.can_undo());
    EXPECT_TRUE(history.can_redo());
    ASSERT_TRUE(history.redo());
    EXPECT_TRUE(materialise(*history.current()).faces == shown.faces);

    // A try after an undo drops the redo entries.
    ASSERT_TRUE(history.undo());
    // A try that finds nothing to fix yields no state to push, so the redo entries go only with
    // the push below.
    auto pinch = try_unpinch(model, result, history.newest_base());
    EXPECT_EQ(pinch.status, TryOutcome::Status::none_to_fix);
    history.push(*second.state);
    EXPECT_FALSE(history.can_redo());

    const auto saved = save_fix(*history.current(), model, zone);
    EXPECT_EQ(saved.output, model);
    EXPECT_EQ(saved.backup, zone / "_backup_model" / "model_original.ply");
    EXPECT_TRUE(fs::exists(saved.backup));
    EXPECT_TRUE(fs::exists(io::sidecar_path(saved.backup)));
    EXPECT_TRUE(saved.provenance);
    const auto src = io::load_sidecar(model);
    ASSERT_TRUE(src);
    // The sidecar covers each face of the saved file, kept faces first and added ones after them.
    // The last entry is therefore -1, for a face made by the repair.
    EXPECT_EQ(std::int64_t(src->size()), saved.kept + saved.added);
    EXPECT_EQ(src->back(), -1);
    // The saved file is analysed afresh, which shows that the repair holds on disk and not just in
    // the state in memory.
    const auto fixed = analyse_file(model);
    EXPECT_EQ(fixed.open_edge_count, 0);
    EXPECT_EQ(fixed.non_manifold_count, 0);
    EXPECT_EQ(fixed.foldover_count, 0);
    EXPECT_EQ(fixed.component_count, 1);

    // A second save keeps the first backup and writes the other copy.
    const auto again = save_fix(*history.current(), model, zone);
    EXPECT_EQ(again.backup, zone / "_backup_model" / "model_prefix.ply");
}

TEST(TryFixSession, SaveRefusesAFileThatChangedAndWritesNothing) {
    const fs::path zone = test::scratch_dir("try_fix_out_of_sync");
    const fs::path model = zone / "model.stl";
    auto box = test::grid_box(3, 0, 6);
    // The same face is named twice so that two of its corners trade places, which turns it over.
    std::swap(box.F(test::grid_box_top_face(3, 1, 1, 0), 1), box.F(test::grid_box_top_face(3, 1, 1, 0), 2));
    io::write_stl(model, box);
    const auto result = analyse_file(model);
    const auto tried = try_fix_foldovers(model, result);
    ASSERT_EQ(tried.status, TryOutcome::Status::fixed);
    // The model is replaced after the try: the state was made for 12 · 9 = 108 faces, the file now
    // has 12 · 4 = 48.
    io::write_stl(model, test::grid_box(2, 0, 6));
    try {
        // FAIL records the failure and returns from the test; it is reached only when save_fix has
        // not thrown.
        save_fix(*tried.state, model, zone);
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "repair state out of sync (108 faces vs 48 in file)");
    }
    // The face counts must be compared before anything is written: the new file is untouched, and
    // not even the backup folder exists.
    EXPECT_EQ(io::read_stl(model).F.rows(), 48);
    EXPECT_FALSE(fs::exists(zone / "_backup_model"));
}

TEST(TryFixSession, UncolouredStlSavesAsStlWithoutSidecar) {
    const fs::path zone = test::scratch_dir("try_fix_stl");
    const fs::path model = zone / "model.stl";
    auto box = test::grid_box(3, 0, 6);
    std::swap(box.F(test::grid_box_top_face(3, 1, 1, 1), 1), box.F(test::grid_box_top_face(3, 1, 1, 1), 2));
    io::write_stl(model, box);
    const auto result = analyse_file(model);
    const auto tried = try_fix_foldovers(model, result);
    ASSERT_EQ(tried.status, TryOutcome::Status::fixed);
    // The output keeps the name and format of the model. An STL without a sidecar has no
    // provenance to pass on, so none is reported, while the backup is made as for a coloured file.
    const auto saved = save_fix(*tried.state, model, zone);
    EXPECT_EQ(saved.output, model);
    EXPECT_FALSE(saved.provenance);
    EXPECT_TRUE(fs::exists(zone / "_backup_model" / "model_original.stl"));
    const auto fixed = analyse_file(model);
    EXPECT_EQ(fixed.open_edge_count, 0);
    EXPECT_EQ(fixed.foldover_count, 0);
}
