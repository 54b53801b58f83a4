/*
 * Runs the coloured-model Save on a body of two triangles and then judges it by what is on disk:
 * the PLY, the backup copy, the sidecar and the paint table. Most Save tests build a request with
 * two_faces, set its strokes or colours, call run_colorize_save, and compare the result fields and
 * the files with what stood there before. Saves that succeed are checked for the right backup and
 * row links, and refused or failed ones for leaving the body and table alone. Two tests call the
 * building blocks directly: the PLY writer byte by byte, and index_soup with its point merging.
 */
#include "colorize/colorize_save.hpp"
#include "colorize/table_payload.hpp"
#include "core/atomic_file.hpp"
#include "io/sidecar.hpp"
#include "paint/fine_cache.hpp"
#include "paint/fine_store.hpp"
#include "paint/paint_archive.hpp"
#include "paint/paint_layer.hpp"
#include "paint/paint_table.hpp"
#include "paint_fixtures.hpp"
#include "scoped_env.hpp"
#include "test_paths.hpp"
#include "two_face_save.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <fstream>
#include <iterator>

using namespace morcela;
using namespace morcela::colorize;
namespace fs = std::filesystem;

namespace {

// The byte checks below expect 255 and 128 as the red channels of these two, so changing the
// fixture colours breaks those checks too.
const Rgb RED = test::SAVE_RED, GREY = test::SAVE_GREY;

// Binary mode keeps the bytes exact for the before and after comparisons. A file that cannot be
// opened reads as an empty string, so comparing two reads does not by itself prove that the file
// exists.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream closes at the end of the statement, so the text is on disk before a Save
// looks for it.
void write_text(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

using test::red_face;
using test::two_faces;

}  // namespace

TEST(ColorizeSave, PlySoupLayout) {
    const fs::path dir = test::scratch_dir("colorize_save_ply");
    SaveRequest r = two_faces(dir / "b.ply", dir);
    write_colorized_ply(r.pts, r.faces, {RED, GREY}, dir / "b.ply");
    const std::string bytes = read_all(dir / "b.ply");
    const std::string header =
        "ply\nformat binary_little_endian 1.0\nelement vertex 6\nproperty float x\nproperty float y\n"
        "property float z\nproperty uchar red\nproperty uchar green\nproperty uchar blue\nelement face 2\n"
        "property list uchar int vertex_indices\nend_header\n";
    // The header is compared first and the size next, both as assertions, because the reads below
    // use fixed offsets and would run past the end of a shorter file.
    ASSERT_EQ(bytes.substr(0, header.size()), header);
    // A vertex takes 15 bytes (three 4-byte floats and three colour bytes) and a face 13 (one
    // count byte and three 4-byte indices), so the data after the header is 6 * 15 + 2 * 13 = 116
    // bytes.
    ASSERT_EQ(bytes.size(), header.size() + 6 * 15 + 2 * 13);
    const char* v = bytes.data() + header.size();
    float x = 0;
    // Copied with memcpy because the float may sit at an unaligned address. Offset 60 is the fifth
    // vertex written, corner 1 of face 1.
    std::memcpy(&x, v + 15 * 4, 4);  // vertex 1 of face 1 is point 3
    EXPECT_EQ(x, 10.0f);
    // Byte 12 follows the x, y and z floats, so it is the red channel of the first vertex.
    EXPECT_EQ(static_cast<unsigned char>(v[12]), 255);  // face 0 is red
    const char* f = v + 6 * 15;
    for (int face = 0; face < 2; ++face) {
        EXPECT_EQ(f[13 * face], 3);
        for (int k = 0; k < 3; ++k) {
            std::int32_t idx = 0;
            std::memcpy(&idx, f + 13 * face + 1 + 4 * k, 4);
            // Corners are not shared between faces: face 0 uses vertices 0, 1, 2 and face 1 uses
            // 3, 4, 5. That is what lets a colour stored per vertex stay flat over its face.
            EXPECT_EQ(idx, 3 * face + k);
        }
    }
}

TEST(ColorizeSave, StlAtTheRootThenASecondSaveArchives) {
    const fs::path wz = test::scratch_dir("colorize_save_stl");
    const fs::path stl = wz / "body.stl";
    write_text(stl, "solid body\nendsolid body\n");
    SaveRequest r = two_faces(stl, wz);
    r.regions = red_face(1);
    std::vector<std::string> labels;
    SaveHooks hooks;
    hooks.progress = [&](const std::string& label, double) { labels.push_back(label); };
    const SaveResult first = run_colorize_save(r, hooks);
    ASSERT_EQ(first.outcome, SaveOutcome::Saved) << save_message_text(first);
    EXPECT_EQ(first.mode, SaveMode::B1);
    EXPECT_EQ(first.output, wz / "body.ply");
    EXPECT_EQ(first.backup, wz / "_backup_body" / "body_original.stl");
    EXPECT_TRUE(first.source_removed);
    EXPECT_FALSE(fs::exists(stl));
    EXPECT_EQ(read_all(first.backup), "solid body\nendsolid body\n");
    const paint::PaintTable t = paint::load_paint_table(paint::table_path(wz));
    ASSERT_EQ(t.rows(), 2u);
    // "4" is the paint string of state 1, the first palette entry, which the next check shows to
    // be red.
    EXPECT_EQ(paint::paint_string(t, 1).value_or(""), "4");
    EXPECT_EQ(t.palette.front(), RED);
    // The six corners of the soup come down to four points, since the two triangles share an edge.
    EXPECT_EQ(t.verts.rows(), 4);
    // Row i of the new table belongs to face i of the saved body.
    EXPECT_TRUE(paint::is_identity_src(io::load_sidecar(first.output), 2));
    EXPECT_NE(std::find(labels.begin(), labels.end(), "Writing the paint table…"), labels.end());

    // The PLY body saved again (linked to its table): the precolorize copy, the table archived,
    // the fine render shown before the Save refreshed to the new table.
    const test::ScopedEnv no_helper("MORCELA_COMPUTE_COLOR_EXE", "0");
    paint::clear_fine_memory();
    // Puts the render of the current table in memory. The peek after the second Save depends on
    // it, as that Save is expected to refresh a render already held.
    ASSERT_TRUE(paint::get_table_fine(paint::table_path(wz)));
    // Must be read before the second Save, which replaces the table; the archived copy is compared
    // with these bytes.
    const std::string table_before = read_all(paint::table_path(wz));
    SaveRequest again = two_faces(first.output, wz);
    again.face_rgb0 = {GREY, GREY};
    // The first Save painted face 1 and this one paints face 0, so finding "4" on both rows
    // afterwards shows that earlier paint is carried over.
    again.regions = red_face(0);
    const SaveResult second = run_colorize_save(again);
    ASSERT_EQ(second.outcome, SaveOutcome::Saved) << save_message_text(second);
    EXPECT_EQ(second.mode, SaveMode::B2);
    EXPECT_EQ(second.backup, wz / "_backup_body" / "body_precolorize.ply");
    EXPECT_TRUE(second.table_archived);
    EXPECT_EQ(read_all(paint::archived_table_path(second.backup)), table_before);
    EXPECT_TRUE(fs::exists(io::sidecar_path(second.backup)));  // the old sidecar kept with its copy
    const paint::PaintTable t2 = paint::load_paint_table(paint::table_path(wz));
    EXPECT_EQ(paint::paint_string(t2, 0).value_or(""), "4");
    EXPECT_EQ(paint::paint_string(t2, 1).value_or(""), "4");
    const auto fine = paint::peek_table_fine(paint::table_path(wz));
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->table->paint_bytes, t2.paint_bytes);
    EXPECT_EQ(fine->table->palette, t2.palette);
    EXPECT_EQ(fine->table->verts, t2.verts);
    EXPECT_EQ(fine->table->n_import, t2.n_import);
    // Builds the render from scratch out of the saved table, as the reference that the refreshed
    // one must equal record for record.
    const auto full = paint::build_fine_polydata(t2);
    ASSERT_TRUE(full);
    EXPECT_EQ(test::fine_records(*fine->render), test::fine_records(*full));
    // With memory emptied, the load below has to find the render in the cache on disk.
    paint::clear_fine_memory();
    EXPECT_TRUE(paint::load_table_fine_cache(paint::table_path(wz)));  // on disk too, once written
}

TEST(ColorizeSave, SharedTableIsArchivedAndAppendedToNeverReplaced) {
    const fs::path wz = test::scratch_dir("colorize_save_shared");
    // The Workzone already holds the table of another body (one painted triangle).
    Eigen::MatrixX3d v(3, 3);
    v << 0, 0, 0, 1, 0, 0, 0, 1, 0;
    Eigen::MatrixX3i f(1, 3);
    f << 0, 1, 2;
    // "8" is state 2, the second of the two palette entries. With one row and two colours already
    // present, the body's faces must land on rows 1 and 2 and its red must become the third entry.
    paint::write_paint_table(wz, v, f, {"8"}, {{1, 2, 3}}, {{9, 9, 9}, {8, 8, 8}}, 1);
    const fs::path stl = wz / "other.stl";
    write_text(stl, "solid other\nendsolid other\n");
    SaveRequest r = two_faces(stl, wz);
    r.regions = red_face(0);
    const SaveResult res = run_colorize_save(r);
    ASSERT_EQ(res.outcome, SaveOutcome::Saved) << save_message_text(res);
    EXPECT_TRUE(res.table_adopted);
    EXPECT_TRUE(res.table_archived);
    EXPECT_TRUE(fs::exists(paint::archived_table_path(res.backup)));
    const paint::PaintTable t = paint::load_paint_table(paint::table_path(wz));
    ASSERT_EQ(t.rows(), 3u);
    EXPECT_EQ(paint::paint_string(t, 0).value_or(""), "8");  // the other body's row is untouched
    EXPECT_EQ(t.verts.row(0), v.row(0));
    // The appended rows do not raise n_import; it still counts just the row that was there first.
    EXPECT_EQ(t.n_import, 1);
    EXPECT_EQ(t.palette.size(), 3u);
    EXPECT_EQ(paint::paint_string(t, 1).value_or(""), "0C");  // red, the third palette entry
    // The sidecar is shifted by the one row already in the table: face 0 points at row 1 and face
    // 1 at row 2.
    EXPECT_EQ(io::load_sidecar(res.output), (std::vector<std::int32_t>{1, 2}));

    // Too many colours for the shared palette: refused, nothing touched.
    const std::string table_before = read_all(paint::table_path(wz));
    const fs::path stl2 = wz / "third.stl";
    write_text(stl2, "solid third\nendsolid third\n");
    SaveRequest many = two_faces(stl2, wz);
    for (int i = 0; i < 2; ++i) many.regions.push_back({i, {}});
    std::vector<RegionPiece> pieces;
    // Fifteen colours would fit a new table with its limit of 16. Here the shared palette already
    // holds 3, so the total is 3 + 15 = 18 and the Save is refused.
    for (int c = 0; c < 15; ++c) pieces.push_back({_domain_poly(), Rgb{static_cast<std::uint8_t>(c), 1, 1}});
    many.regions = {{0, pieces}};
    const SaveResult refused = run_colorize_save(many);
    EXPECT_EQ(refused.outcome, SaveOutcome::Refused);
    EXPECT_EQ(refused.refusal, SaveRefusal::TableColours);
    EXPECT_EQ(refused.count, 18);
    EXPECT_EQ(read_all(paint::table_path(wz)), table_before);
    EXPECT_FALSE(fs::exists(wz / "third.ply"));
    EXPECT_TRUE(fs::exists(stl2));
}

TEST(ColorizeSave, RefusalsAndFailuresLoseNothing) {
    const fs::path wz = test::scratch_dir("colorize_save_refused");
    const fs::path stl = wz / "body.stl";
    write_text(stl, "solid body\nendsolid body\n");
    // 17 brush colours on a new table.
    SaveRequest r = two_faces(stl, wz);
    std::vector<RegionPiece> pieces;
    // The pieces differ in colour alone, with c running from 0 to 16, so the count goes by
    // distinct brush colours and not by how much of each stays visible.
    for (int c = 0; c < 17; ++c) pieces.push_back({_domain_poly(), Rgb{static_cast<std::uint8_t>(c), 1, 1}});
    r.regions = {{0, pieces}};
    const SaveResult over = run_colorize_save(r);
    EXPECT_EQ(over.outcome, SaveOutcome::Refused);
    EXPECT_EQ(over.refusal, SaveRefusal::BrushColours);
    EXPECT_EQ(over.count, 17);
    // Lists just the colours beyond the limit: the first sixteen fit, which leaves the one made
    // with c = 16.
    EXPECT_EQ(over.colors, (std::vector<Rgb>{{16, 1, 1}}));
    EXPECT_EQ(save_message_text(over),
              "You used 17 distinct brush colours; slicers support at most 16 filaments.\n"
              "Please reduce the number of colours (CTRL+Z or erase) before saving.");
    // The refusal comes before the backup step, so not even the folder is created.
    EXPECT_FALSE(fs::exists(wz / "_backup_body"));
    EXPECT_FALSE(fs::exists(wz / "body.ply"));

    // The backup cannot be written (its folder's name is taken by a file): failed, body kept.
    write_text(wz / "_backup_body", "in the way");
    SaveRequest plain = two_faces(stl, wz);
    const SaveResult failed = run_colorize_save(plain);
    EXPECT_EQ(failed.outcome, SaveOutcome::Failed);
    EXPECT_NE(save_message_text(failed).find("Could not save coloured model: "), std::string::npos);
    EXPECT_TRUE(fs::exists(stl));
    EXPECT_FALSE(fs::exists(wz / "body.ply"));
    EXPECT_FALSE(fs::exists(paint::table_path(wz)));
    EXPECT_FALSE(fs::exists(paint::paint_dir(wz)));  // nor the folder made for the new table
}

// The body's sidecar, made while the PLY is written, cannot land (its name is taken by a
// folder): the Save fails before anything is replaced and says why; the body, the folder and
// the Workzone stay as they were, no temporary file or paint folder is left behind.
TEST(ColorizeSave, SidecarThatCannotLandReplacesNothing) {
    const fs::path wz = test::scratch_dir("colorize_save_sidecar");
    const fs::path stl = wz / "body.stl";
    write_text(stl, "solid body\nendsolid body\n");
    const fs::path taken = io::sidecar_path(wz / "body.ply");
    // The inner folder makes the one in the way non-empty, so a plain remove cannot clear it
    // either, and it gives the test something to find intact afterwards.
    fs::create_directories(taken / "kept");
    SaveRequest r = two_faces(stl, wz);
    r.regions = red_face(1);
    const SaveResult res = run_colorize_save(r);
    EXPECT_EQ(res.outcome, SaveOutcome::Failed);
    // The message has to name the file that could not be written, so the user can tell what is
    // blocking the Save.
    EXPECT_NE(res.error.find(taken.filename().string()), std::string::npos) << res.error;
    EXPECT_NE(save_message_text(res).find("Could not save coloured model: "), std::string::npos);
    EXPECT_TRUE(fs::is_directory(taken / "kept"));
    EXPECT_TRUE(fs::exists(stl));
    EXPECT_FALSE(fs::exists(wz / "body.ply"));
    EXPECT_FALSE(fs::exists(paint::paint_dir(wz)));
    for (const auto& entry : fs::directory_iterator(wz)) {
        EXPECT_FALSE(core::is_leftover_name(entry.path().filename().string())) << entry.path();
        EXPECT_FALSE(entry.path().filename().string().ends_with(".commit")) << entry.path();
    }
}

TEST(ColorizeSave, BodyNotMatchingItsTableAsksBeforeDroppingStrokes) {
    const fs::path wz = test::scratch_dir("colorize_save_mismatch");
    Eigen::MatrixX3d v(3, 3);
    v << 0, 0, 50, 1, 0, 50, 0, 1, 50;  // somewhere else
    Eigen::MatrixX3i f(1, 3);
    f << 0, 1, 2;
    paint::write_paint_table(wz, v, f, {""}, {{1, 2, 3}}, {});
    const fs::path ply = wz / "body.ply";
    SaveRequest r = two_faces(ply, wz);
    // Written before face_rgb is changed below, so the file on disk holds the old colours and any
    // rewrite would show up in ply_before.
    write_colorized_ply(r.pts, r.faces, r.face_rgb, ply);
    // Links both faces to row 0, whose triangle lies at z = 50, away from the body. The link
    // exists but does not fit, and this is what makes the Save ask.
    io::write_sidecar(ply, std::vector<std::int32_t>{0, 0});
    r.regions = red_face(0);
    r.face_rgb = {GREY, RED};  // OK colour on face 1
    const std::string table_before = read_all(paint::table_path(wz));
    const std::string ply_before = read_all(ply);
    bool asked = false;
    SaveHooks cancel;
    cancel.save_without_strokes = [&] {
        asked = true;
        return false;
    };
    const SaveResult kept = run_colorize_save(r, cancel);
    EXPECT_TRUE(asked);
    EXPECT_EQ(kept.outcome, SaveOutcome::Refused);
    EXPECT_EQ(kept.refusal, SaveRefusal::StrokesKept);
    EXPECT_EQ(read_all(ply), ply_before);
    EXPECT_TRUE(fs::exists(io::sidecar_path(ply)));

    SaveHooks anyway;
    anyway.save_without_strokes = [] { return true; };
    const SaveResult legacy = run_colorize_save(r, anyway);
    ASSERT_EQ(legacy.outcome, SaveOutcome::Saved);
    EXPECT_EQ(legacy.mode, SaveMode::Legacy);
    // The strokes were dropped and the body no longer follows the table, so the link to it goes as
    // well, while the table itself stays byte for byte the same.
    EXPECT_FALSE(fs::exists(io::sidecar_path(ply)));
    EXPECT_EQ(read_all(paint::table_path(wz)), table_before);
    const std::string bytes = read_all(ply);
    // The 11 is the length of "end_header\n", which puts body on the first vertex byte.
    const std::size_t body = bytes.find("end_header\n") + 11;
    // Vertex 3 is the first corner of face 1; its red channel is at 3 * 15 + 12 = 57 bytes into
    // the data.
    EXPECT_EQ(static_cast<unsigned char>(bytes[body + 3 * 15 + 12]), 255);  // face 1 keeps its OK red
    EXPECT_EQ(static_cast<unsigned char>(bytes[body + 12]), 128);           // face 0 without its stroke
}

// The distinct points, sorted, whatever the slices the sort uses: unused rows left out, equal
// rows (0.0 and -0.0 alike) sharing one point, every face on the same corners as before.
TEST(ColorizeSave, IndexSoupKeepsTheDistinctPointsInOrder) {
    struct Case {
        const char* name;
        Eigen::Index points;
        Eigen::Index faces;
    };
    for (const Case& c : {Case{"small", 12, 9}, Case{"many slices", 150'000, 120'000}}) {
        SCOPED_TRACE(c.name);
        Eigen::MatrixX3d pts(c.points, 3);
        for (Eigen::Index r = 0; r < c.points; ++r) {
            // Few distinct values, so that many rows repeat; every fifth row the negative zero.
            const double x = static_cast<double>((r * 7919) % 97) / 4.0, y = static_cast<double>((r * 31) % 53);
            pts.row(r) << x, y, r % 5 == 0 ? -0.0 : 0.0;
        }
        Eigen::MatrixX3i faces(c.faces, 3);
        // Maps any non-negative i into 1 to points - 1. With 12 points, i = 13 gives 1 + 13 % 11 =
        // 3.
        const auto row = [&c](Eigen::Index i) { return static_cast<int>(1 + i % (c.points - 1)); };
        for (Eigen::Index f = 0; f < c.faces; ++f)  // rows from 1: row 0 stays unused
            faces.row(f) << row(f * 13), row(f * 17 + 5), row(f * 3 + 2);
        Eigen::MatrixX3d verts;
        Eigen::MatrixX3i tri;
        index_soup(pts, faces, verts, tri);

        // The reference result: array keys sort by x, then y, then z, and 0.0 and -0.0 compare
        // equal, so the map holds the distinct used points in the order verts must have.
        std::map<std::array<double, 3>, int> expected;
        for (Eigen::Index f = 0; f < c.faces; ++f)
            for (int k = 0; k < 3; ++k) {
                const Eigen::Index r = faces(f, k);
                expected.emplace(std::array<double, 3>{pts(r, 0), pts(r, 1), pts(r, 2)}, 0);
            }
        // Has to stop the test on a mismatch, as the loop below indexes verts by the map's size.
        ASSERT_EQ(verts.rows(), static_cast<Eigen::Index>(expected.size()));
        int at = 0;
        for (const auto& [key, unused] : expected) {
            EXPECT_EQ(verts(at, 0), key[0]);
            EXPECT_EQ(verts(at, 1), key[1]);
            ++at;
        }
        ASSERT_EQ(tri.rows(), c.faces);
        // Compares by value, so a corner may come back with the other sign of zero, but each face
        // must keep its corners in the same order.
        for (Eigen::Index f = 0; f < c.faces; ++f)
            for (int k = 0; k < 3; ++k) ASSERT_TRUE(verts.row(tri(f, k)) == pts.row(faces(f, k))) << "face " << f;
    }

    // A zero given with both signs keeps the sign of its lower row, whichever face names it first.
    for (const bool negative_first : {false, true}) {
        Eigen::MatrixX3d pts(3, 3);
        // Rows 1 and 2 are the same point apart from the sign of z. It sorts ahead of (5, 5, 5),
        // so it becomes point 0 in verts.
        pts << 5, 5, 5, 1, 0, negative_first ? -0.0 : 0.0, 1, 0, negative_first ? 0.0 : -0.0;
        Eigen::MatrixX3i faces(1, 3);
        // Names row 2 before row 1, so taking the sign from the first corner met would give the
        // wrong one.
        faces << 2, 1, 0;
        Eigen::MatrixX3d verts;
        Eigen::MatrixX3i tri;
        index_soup(pts, faces, verts, tri);
        ASSERT_EQ(verts.rows(), 2);
        // Needs signbit, because an ordinary comparison treats both zeros as equal.
        EXPECT_EQ(std::signbit(verts(0, 2)), negative_first);
        EXPECT_EQ(tri(0, 0), tri(0, 1));
    }

    Eigen::MatrixX3d pts(3, 3);
    pts.setZero();
    Eigen::MatrixX3i bad(1, 3);
    // Index 3 is one past the last of the three rows, and index_soup must throw instead of reading
    // beyond the points.
    bad << 0, 1, 3;
    Eigen::MatrixX3d verts;
    Eigen::MatrixX3i tri;
    EXPECT_THROW(index_soup(pts, bad, verts, tri), std::invalid_argument);
}
