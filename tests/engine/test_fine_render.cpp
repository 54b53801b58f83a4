/*
 * Covers the life of the detailed colour render: decoding a paint table into fine triangles,
 * keeping the result in memory and on disk, and updating it after the table is rewritten. File
 * digests tie the pieces together, since a cache counts only for the table contents it was built
 * from. Most tests build once, then clear the memory store to force a read from disk, and compare
 * with a full build. Passing a cancel callback that says yes proves that a call needed no build.
 * The last test swaps the decoder for a shell script to check which answers of an external helper
 * are accepted.
 */
#include "core/npz.hpp"
#include "paint/file_digest.hpp"
#include "paint/fine_cache.hpp"
#include "paint/fine_render.hpp"
#include "paint/fine_store.hpp"
#include "paint/paint_archive.hpp"
#include "paint/paint_layer.hpp"
#include "paint_fixtures.hpp"
#include "scoped_env.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace morcela::paint;
using morcela::test::fine_records;
using morcela::test::write_knot_table;

namespace {

// Every test decodes in-process and starts without a render in memory.
class FineRender_ : public ::testing::Test {
protected:
    // The store is shared by the whole process, so a test that skipped this could be served a
    // render from the one before it.
    void SetUp() override { clear_fine_memory(); }
    void TearDown() override { clear_fine_memory(); }
    morcela::test::ScopedEnv no_helper_{"MORCELA_COMPUTE_COLOR_EXE", "0"};
};

std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

const auto kNever = [] { return true; };  // a build would be cancelled at once

}  // namespace

// Compares with fixed digests, because cached renders are matched by these strings and a changed
// digest would invalidate them.
TEST(FileDigest, MatchesBlake2bReferenceValues) {
    const std::vector<std::uint8_t> abc{'a', 'b', 'c'};
    EXPECT_EQ(blake2b_hex({}, 16), "cae66941d9efbd404e4d88758ea67670");
    // The digest length goes into the hash itself, so the 16-byte value is no prefix of the
    // 64-byte one below.
    EXPECT_EQ(blake2b_hex(abc, 16), "cf4ab791c62b8d2b2109c90275287816");
    // The BLAKE2b-512 example of RFC 7693, whole.
    EXPECT_EQ(blake2b_hex(abc, 64),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
              "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
    // Block edges: 128 and 129 bytes; a file read in small chunks gives the same digest.
    EXPECT_EQ(blake2b_hex(std::vector<std::uint8_t>(128, 0)), "40d697295c01d2312035c1fa7d884b8d");
    // BLAKE2b works on blocks of 128 bytes and treats the last one differently. At 128 bytes the
    // full block is itself the last; at 129 a single byte is left for a second block.
    EXPECT_EQ(blake2b_hex(std::vector<std::uint8_t>(129, 0)), "dcd04926f5dafbeb0bb326f1915d1066");
    const auto dir = morcela::test::scratch_dir("file_digest");
    // Makes 768 bytes, exactly six blocks. Reads of 7 bytes do not line up with them, so partial
    // blocks must be carried over from one read to the next.
    std::string bytes;
    for (int r = 0; r < 3; ++r)
        for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    write_text(dir / "f.bin", bytes);
    EXPECT_EQ(_file_digest(dir / "f.bin", 7), "e0892860f9fc0da273b9db57e857c19a");
    EXPECT_EQ(_file_digest(dir / "f.bin"), "e0892860f9fc0da273b9db57e857c19a");
    // A file that cannot be read throws, so it can never be confused with an empty file, which has
    // a valid digest.
    EXPECT_THROW(_file_digest(dir / "missing.bin"), std::runtime_error);
}

// The record of a digest holds only while the file is the one hashed: a rewrite of the same
// size, or a file put in its place, is hashed again.
TEST(FileDigest, RecordsFollowTheFile) {
    const auto dir = morcela::test::scratch_dir("file_digest_records");
    const fs::path f = dir / "f.bin";
    write_text(f, "first content");
    const std::string first = _file_digest(f);
    // Asked twice so that both the first hashing and the answer from the record are compared with
    // a direct digest.
    EXPECT_EQ(cached_file_digest(f), first);
    EXPECT_EQ(cached_file_digest(f), first);
    write_text(f, "other content");  // same size, rewritten in place
    EXPECT_EQ(cached_file_digest(f), _file_digest(f));
    EXPECT_NE(cached_file_digest(f), first);
    write_text(dir / "g.bin", "first content");
    // The path now leads to another file with the original content, so the digest has to return to
    // the first value and not stay at the second.
    fs::rename(dir / "g.bin", f);
    EXPECT_EQ(cached_file_digest(f), first);
    // A digest recorded by the file's writer is given back until the file changes.
    record_file_digest(f, "recorded");
    // This text could not come from hashing, so getting it back proves that the record was used.
    EXPECT_EQ(cached_file_digest(f), "recorded");
    write_text(f, "third content");
    EXPECT_EQ(cached_file_digest(f), _file_digest(f));
    EXPECT_THROW(cached_file_digest(dir / "missing.bin"), std::runtime_error);
}

// State 0 and below mean the base colour, and state n picks palette entry n - 1. State 3 with a
// palette of two gives the first entry, and an empty palette gives mid grey, so an odd state never
// reads past the palette.
TEST(FineLeafColour, BasePaletteAndFallbacks) {
    const Rgb8 base{1, 2, 3};
    const std::vector<Rgb8> palette{{10, 0, 0}, {0, 20, 0}};
    struct Case {
        int state;
        std::vector<Rgb8> palette;
        Rgb8 expected;
    };
    for (const Case& c : {Case{0, palette, base}, Case{-1, palette, base}, Case{1, palette, {10, 0, 0}},
                          Case{2, palette, {0, 20, 0}}, Case{3, palette, {10, 0, 0}}, Case{1, {}, {128, 128, 128}}})
        EXPECT_EQ(fine_leaf_colour(c.state, base, c.palette), c.expected) << c.state;
}

TEST_F(FineRender_, BuildCoversEveryRowAndTargetsTheExtent) {
    const auto dir = morcela::test::scratch_dir("fine_build");
    const PaintTable table = load_paint_table(write_knot_table(dir, 2000));
    const auto render = build_fine_polydata(table);
    ASSERT_TRUE(render);
    EXPECT_TRUE(render->consistent());
    std::vector<bool> seen(table.rows(), false);
    // Uses at(), so a row outside the table throws instead of writing past the vector.
    for (std::int32_t row : render->src_of_fine) seen.at(static_cast<std::size_t>(row)) = true;
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](bool b) { return b; }));
    EXPECT_GT(render->src_of_fine.size(), table.rows());  // painted rows give several leaves
    // Groups by base colour in increasing key order: the dark second half first.
    EXPECT_EQ(render->src_of_fine.front(), static_cast<std::int32_t>(table.rows() / 2));
    // With 2000 rows the output starts at row 1000 and ends at row 999: the second half is one
    // colour group, the first half the other, and each group keeps its rows in order.
    EXPECT_EQ(render->src_of_fine.back(), static_cast<std::int32_t>(table.rows() / 2 - 1));
    // The longest side of the bounding box sets the scale. Divided by 3000 it gives the target
    // leaf size, and a divisor of 0 turns the limit off.
    const double e = (table.verts.colwise().maxCoeff() - table.verts.colwise().minCoeff()).maxCoeff();
    EXPECT_DOUBLE_EQ(fine_leaf_target(table, 3000), e / 3000);
    EXPECT_EQ(fine_leaf_target(table, 0), 0.0);
}

TEST_F(FineRender_, EmptyTablesAndCoincidentVertices) {
    PaintTable empty;
    // A table without faces yields no render at all, so callers must test the pointer before use.
    EXPECT_FALSE(build_fine_polydata(empty));
    PaintTable point;
    point.verts = Eigen::MatrixX3d::Zero(3, 3);
    point.faces.resize(1, 3);
    point.faces << 0, 1, 2;
    // One row needs two offsets, a start and an end; being equal, they give it an empty paint
    // string.
    point.paint_offsets = {0, 0};
    point.base_rgb = {{9, 9, 9}};
    EXPECT_EQ(fine_leaf_target(point, 3000), 0.0);  // no extent: full decode
    const auto render = build_fine_polydata(point);
    ASSERT_TRUE(render);
    // The triangle has no area but is kept, so its row is still represented in the render.
    EXPECT_EQ(render->src_of_fine, std::vector<std::int32_t>{0});
}

TEST_F(FineRender_, CacheHitOnTheSecondRun) {
    const auto dir = morcela::test::scratch_dir("fine_cache_hit");
    const fs::path table = write_knot_table(dir, 2000);
    // Peeking only looks, so it can be called where a slow build would be unwelcome. The empty
    // file list confirms that nothing was started.
    EXPECT_FALSE(peek_table_fine(table));  // never built: nothing, and nothing built
    EXPECT_TRUE(fine_cache_files(dir).empty());
    int reports = 0;
    const auto first = get_table_fine(table, DETAIL_DIVISOR, [&](double) { ++reports; });
    ASSERT_TRUE(first);
    EXPECT_GT(reports, 0);
    // The render takes three files: the coloured triangles, the table row of each one, and a small
    // description that names the table digest and the divisor.
    EXPECT_EQ(fine_cache_files(dir).size(), 3u);
    // Compared as exact text, because a description with other keys or values is refused when the
    // cache is loaded.
    EXPECT_EQ(text_of(dir / "_paint" / "display_source.json"),
              "{\"table_digest\": \"" + _file_digest(table) + "\", \"detail_divisor\": 3000}");
    // Memory: the same objects.
    EXPECT_EQ(get_table_fine(table)->render, first->render);
    // A new run (memory empty) loads the disk cache: a build would be cancelled here.
    clear_fine_memory();
    // Cancelling throws as soon as a build is attempted, so a returned result must have come from
    // the files.
    const auto second = get_table_fine(table, DETAIL_DIVISOR, {}, kNever);
    ASSERT_TRUE(second);
    EXPECT_EQ(fine_records(*second->render), fine_records(*first->render));
    clear_fine_memory();
    // Shows that peeking also reads the disk cache and is not limited to memory.
    EXPECT_TRUE(peek_table_fine(table));
}

TEST_F(FineRender_, CancelledBuildChangesNoCache) {
    const auto dir = morcela::test::scratch_dir("fine_cancel");
    const fs::path table = write_knot_table(dir, 2000);
    // Ends in an exception, and neither memory nor disk may keep a partial result that later calls
    // would take for a whole one.
    EXPECT_THROW(get_table_fine(table, DETAIL_DIVISOR, {}, kNever), morcela::Cancelled);
    EXPECT_TRUE(fine_cache_files(dir).empty());
    EXPECT_FALSE(peek_table_fine(table));
}

TEST_F(FineRender_, DamagedCacheIsRebuiltNeverTrusted) {
    const auto dir = morcela::test::scratch_dir("fine_damaged");
    const fs::path table = write_knot_table(dir, 1000);
    const auto good = get_table_fine(table);
    ASSERT_TRUE(good);
    const auto expected = fine_records(*good->render);
    const fs::path paint = dir / "_paint";
    // The three sound files are kept as bytes, so each case can start from the same state.
    const std::string ply = text_of(paint / "display_source.ply");
    const std::string npy = text_of(paint / "display_source_src.npy");
    const std::string meta = text_of(paint / "display_source.json");
    const std::string digest = _file_digest(table);
    struct Damage {
        const char* what;
        std::function<void()> apply;
    };
    const std::vector<Damage> damages{
        {"truncated ply", [&] { write_text(paint / "display_source.ply", ply.substr(0, ply.size() - 7)); }},
        {"ply face indices", [&] {
             std::string bad = ply;
             // Changes one byte and keeps the length, so a check of the file size would not find
             // it.
             bad[bad.size() - 5] = '\x7f';
             write_text(paint / "display_source.ply", bad);
         }},
        {"ply header", [&] {
             std::string bad = ply;
             // The replacement has the same nine characters in length, so only the name of the
             // colour property is wrong and the data after the header stays in place.
             bad.replace(bad.find("uchar red"), 9, "uchar rex");
             write_text(paint / "display_source.ply", bad);
         }},
        {"rows fewer than triangles", [&] {
             write_text(paint / "display_source_src.npy", text_of(paint / "display_source_src.npy").substr(0, 80));
         }},
        {"row beyond the table", [&] {
             std::vector<std::int32_t> src(good->render->src_of_fine);
             // The file is well formed and has the right number of entries, but the table has only
             // 1000 rows. Using the value unchecked would index far beyond it.
             src[3] = 1'000'000;
             const auto bytes = morcela::core::serialize_npy(morcela::core::NpyArray(src));
             write_text(paint / "display_source_src.npy", std::string(bytes.begin(), bytes.end()));
         }},
        {"meta extra key", [&] { write_text(paint / "display_source.json", meta.substr(0, meta.size() - 1) + ", \"x\": 1}"); }},
        {"meta other divisor", [&] { write_text(paint / "display_source.json", _table_cache_meta(digest, 2999)); }},
        {"meta other digest", [&] { write_text(paint / "display_source.json", _table_cache_meta("00", 3000)); }},
        {"meta not json", [&] { write_text(paint / "display_source.json", "{\"table_digest\""); }},
        {"missing npy", [&] { fs::remove(paint / "display_source_src.npy"); }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        // Puts back all three files, including one that the previous case may have removed, so
        // that each damage is tested alone.
        write_text(paint / "display_source.ply", ply);
        write_text(paint / "display_source_src.npy", npy);
        write_text(paint / "display_source.json", meta);
        d.apply();
        // Without this the sound render in memory would answer and the damaged file would never be
        // read.
        clear_fine_memory();
        EXPECT_FALSE(peek_table_fine(table));
        // The cancelled attempt proves that the damaged cache led to a build; the call after it is
        // allowed to finish that build.
        EXPECT_THROW(get_table_fine(table, DETAIL_DIVISOR, {}, kNever), morcela::Cancelled);
        const auto rebuilt = get_table_fine(table);
        ASSERT_TRUE(rebuilt);
        EXPECT_EQ(fine_records(*rebuilt->render), expected);
        clear_fine_memory();
        EXPECT_TRUE(peek_table_fine(table));  // the rebuild wrote a sound cache
    }
}

TEST_F(FineRender_, CacheWriteRemovesOlderDisplayFilesOnly) {
    const auto dir = morcela::test::scratch_dir("fine_old_files");
    const fs::path table = write_knot_table(dir, 500);
    write_text(dir / "_paint" / "display_body.ply", "old");
    // Stands for a file the cache does not own. The clean-up has to go by name and must not empty
    // the folder.
    write_text(dir / "_paint" / "notes.txt", "keep");
    ASSERT_TRUE(get_table_fine(table));
    EXPECT_FALSE(fs::exists(dir / "_paint" / "display_body.ply"));
    EXPECT_TRUE(fs::exists(dir / "_paint" / "notes.txt"));
    EXPECT_EQ(fine_cache_files(dir).size(), 3u);
    EXPECT_TRUE(fs::exists(table));
}

TEST_F(FineRender_, IncrementalRefreshEqualsAFullBuild) {
    const auto dir = morcela::test::scratch_dir("fine_refresh");
    const fs::path table = write_knot_table(dir, 3000);
    // Leaves a render of the old table behind, which the refresh needs as its starting point.
    ASSERT_TRUE(get_table_fine(table));
    // Has to be taken before the rewrite, as afterwards the old content can no longer be hashed.
    // It tells the refresh which table the existing render belongs to.
    const std::string old_digest = _file_digest(table);
    const std::vector<std::int64_t> changed{5, 6, 700, 2999, 2999, 123456};  // repeats and beyond the table
    // Touches each kind of change: a longer paint string, a cleared one, a new base colour and a
    // row at the very end. The edited rows are exactly the valid ones in `changed`; a row edited
    // but not listed would keep its old triangles.
    write_knot_table(dir, 3000, [](morcela::bench::PaintedMesh& knot) {
        knot.paint[5] = "3084C43";
        knot.paint[6] = "";
        knot.paint[700] = "C";
        knot.base_rgb[700] = {230, 230, 230};  // moves to the other colour group
        knot.paint[2999] = "8";
    });
    ASSERT_TRUE(refresh_fine_after_table_rewrite(table, changed, old_digest));
    const auto refreshed = peek_table_fine(table);
    ASSERT_TRUE(refreshed);
    // The refreshed render is still held by the local pointer, so clearing the store does not
    // affect the comparison.
    clear_fine_memory();
    const PaintTable new_table = load_paint_table(table);
    const auto full = build_fine_polydata(new_table);
    ASSERT_TRUE(full);
    EXPECT_EQ(fine_records(*refreshed->render), fine_records(*full));
    // The disk cache now validates against the new table.
    EXPECT_TRUE(load_table_fine_cache(table));
}

TEST_F(FineRender_, RefreshOfAHandedOverTableWritesTheCacheInTheBackground) {
    const auto dir = morcela::test::scratch_dir("fine_refresh_handed");
    const fs::path table = write_knot_table(dir, 3000);
    ASSERT_TRUE(get_table_fine(table));
    const std::string old_digest = _file_digest(table);
    // The table as a Save holds it: written from memory, then handed over with its digest.
    auto knot = morcela::bench::make_painted_knot(3000);
    knot.paint[5] = "3084C43";
    knot.paint[700] = "C";
    knot.base_rgb[700] = {230, 230, 230};
    auto held = std::make_shared<const PaintTable>(
        make_paint_table(knot.mesh.V, knot.mesh.F, knot.paint, knot.base_rgb, knot.palette));
    // Written from the same object that is handed over, so file and memory describe one table. The
    // digest passed below is read from this file, which is why the write comes first.
    write_paint_table(dir, *held);
    ASSERT_TRUE(refresh_fine_after_table_rewrite(table, {5, 700}, old_digest, DETAIL_DIVISOR, std::nullopt,
                                                 std::nullopt, WrittenTable{held, _file_digest(table)}));
    const auto refreshed = peek_table_fine(table);
    ASSERT_TRUE(refreshed);
    // Compares pointers, not contents: a reload from disk would give an equal table but a
    // different object.
    EXPECT_EQ(refreshed->table, held);  // served from memory, the very table handed over
    // The archive of a Save waits for the write: it copies a whole cache, which validates.
    const fs::path copy = dir / "_backup_body" / "body_precolorize.ply";
    fs::create_directories(copy.parent_path());
    write_text(copy, "ply");
    // No sleep is needed before this call. If it did not wait for the background write, the
    // comparison below could meet files that are missing or half written.
    ASSERT_TRUE(archive_current_table(dir, copy));
    for (std::string_view name : {FINE_PLY_NAME, FINE_SRC_NAME, FINE_META_NAME}) {
        EXPECT_FALSE(text_of(dir / "_paint" / name).empty()) << name;
        // The loop first makes sure that the originals are not empty, because two missing files
        // would also compare as equal.
        EXPECT_EQ(text_of(archived_cache_dir(copy) / name), text_of(dir / "_paint" / name)) << name;
    }
    // From here on the reference is built from the table on disk, so a slip in the handed-over
    // copy could not hide in both sides of the comparison.
    clear_fine_memory();
    const auto full = build_fine_polydata(load_paint_table(table));
    ASSERT_TRUE(full);
    EXPECT_EQ(fine_records(*refreshed->render), fine_records(*full));
    const auto from_disk = load_table_fine_cache(table);
    ASSERT_TRUE(from_disk);
    EXPECT_EQ(fine_records(*from_disk), fine_records(*full));
}

TEST_F(FineRender_, RefreshWithARowMapAndWithoutChanges) {
    const auto dir = morcela::test::scratch_dir("fine_refresh_map");
    const fs::path table = write_knot_table(dir, 2000);
    ASSERT_TRUE(get_table_fine(table));
    std::string digest = _file_digest(table);
    // A rewrite with the same content and no changed row: true without decoding.
    write_knot_table(dir, 2000);
    // The digest is that of the same content, so the existing render stays valid as it is.
    ASSERT_TRUE(refresh_fine_after_table_rewrite(table, {}, digest));
    EXPECT_TRUE(load_table_fine_cache(table));
    // Rows 0 and 1 swapped; row 10 rewritten.
    digest = _file_digest(table);
    write_knot_table(dir, 2000, [](morcela::bench::PaintedMesh& knot) {
        // Paint, corners and base colour move together. The two rows are therefore only
        // renumbered, and their triangles can be reused under the new numbers.
        std::swap(knot.paint[0], knot.paint[1]);
        knot.mesh.F.row(0).swap(knot.mesh.F.row(1));
        std::swap(knot.base_rgb[0], knot.base_rgb[1]);
        knot.paint[10] = "C";
    });
    // Pairs the rows of the new table with those of the old one and starts as the identity. A swap
    // is its own inverse, so this map reads the same in both directions; -1 marks row 10, which
    // has no old counterpart to reuse.
    std::vector<std::int64_t> map(2000);
    for (std::size_t i = 0; i < map.size(); ++i) map[i] = static_cast<std::int64_t>(i);
    map[0] = 1;
    map[1] = 0;
    map[10] = -1;
    ASSERT_TRUE(refresh_fine_after_table_rewrite(table, {10}, digest, DETAIL_DIVISOR, map));
    const auto refreshed = peek_table_fine(table);
    ASSERT_TRUE(refreshed);
    const auto full = build_fine_polydata(load_paint_table(table));
    EXPECT_EQ(fine_records(*refreshed->render), fine_records(*full));
}

TEST_F(FineRender_, RefreshWithoutReferenceEmptiesMemory) {
    const auto dir = morcela::test::scratch_dir("fine_refresh_none");
    const fs::path table = write_knot_table(dir, 500);
    ASSERT_TRUE(get_table_fine(table));
    // The digest matches no known render, so there is nothing to update from. The refresh answers
    // false, and the caller has to build in full.
    EXPECT_FALSE(refresh_fine_after_table_rewrite(table, {1}, "not-a-digest"));
    // Takes away the disk cache as well. The peek below can then only find something if the
    // refresh had left the stale render in memory.
    fs::remove(dir / "_paint" / "display_source.json");
    EXPECT_FALSE(peek_table_fine(table));  // neither memory nor disk
}

namespace {

// A stand-in for the helper: checks the request's magic, then answers with the file ANSWER
// names, cut to CUT bytes when set, or fails as FAKE_MODE says.
constexpr const char* kFineFake = R"SH(#!/bin/sh
[ "$(head -c 4 "$1")" = "MCPC" ] || exit 9
echo "P 0.5"
case "${FAKE_MODE:-ok}" in
  fail) echo "bad input" >&2; exit 3 ;;
  hang) while true; do echo "P 0.5"; sleep 0.05; done ;;
esac
if [ -n "$CUT" ]; then head -c "$CUT" "$ANSWER" > "$2"; else cat "$ANSWER" > "$2"; fi
)SH";

// The helper's answer for a render: header, points, one colour per triangle, rows.
std::string mcpf_of(const FineRender& r, const char* magic = "MCPF") {
    // The header is 16 bytes: 4 of magic, 4 of version and 8 for the triangle count. Numbers are
    // copied in the machine's own byte order, as both sides run on the same machine.
    std::string out(magic, 4);
    const std::int32_t version = 1;
    const std::int64_t m = static_cast<std::int64_t>(r.src_of_fine.size());
    out.append(reinterpret_cast<const char*>(&version), 4);
    out.append(reinterpret_cast<const char*>(&m), 8);
    out.append(reinterpret_cast<const char*>(r.soup.points.data()), r.soup.points.size() * 4);
    // The render stores nine colour bytes per triangle, three for each corner, but the answer
    // carries only the first three.
    for (std::size_t t = 0; t < r.src_of_fine.size(); ++t) out.append(reinterpret_cast<const char*>(&r.soup.rgb[9 * t]), 3);
    out.append(reinterpret_cast<const char*>(r.src_of_fine.data()), r.src_of_fine.size() * 4);
    return out;
}

// Counts the exchange folders in the system's temporary folder. It may hold some from elsewhere,
// so the test compares the count before and after instead of expecting zero.
std::size_t fine_exchange_folders() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
        n += e.path().filename().string().starts_with("mcl_paint_fine_");
    return n;
}

}  // namespace

TEST(FineRenderHelper, AnswerAcceptedOnlyWhenWhole) {
    const auto dir = morcela::test::scratch_dir("fine_helper");
    const PaintTable table = load_paint_table(write_knot_table(dir, 600));
    // The reference is decoded directly, without asking for a helper, so it does not depend on the
    // environment.
    const auto in_process = build_fine_in_process(table);
    ASSERT_TRUE(in_process);
    // A helper answer that differs from the in-process render in one colour, to tell them apart.
    FineRender marked = *in_process;
    // Paints the whole first triangle, all nine bytes, because the answer has a single colour per
    // triangle and could not express differing corners.
    for (std::size_t c = 0; c < 9; ++c) marked.soup.rgb[c] = 1;
    const std::string good = mcpf_of(marked);
    write_text(dir / "good.bin", good);
    write_text(dir / "bad_magic.bin", mcpf_of(marked, "MCPX"));
    const fs::path exe = dir / "compute_color";
    std::ofstream(exe) << kFineFake;
    // The script has to be executable before the environment points to it; otherwise each case
    // would fall back, including the one that should not.
    fs::permissions(exe, fs::perms::owner_all);
    morcela::test::ScopedEnv helper("MORCELA_COMPUTE_COLOR_EXE", exe.string());
    const std::size_t folders = fine_exchange_folders();
    struct Case {
        const char* what;
        const char* answer;
        std::optional<std::string> cut;
        std::optional<std::string> mode;
        bool from_helper;
    };
    // Dropping 2 bytes leaves the last row number half there, and a cut at 10 ends inside the
    // 16-byte header. In each refused case the result must equal the in-process render, so a
    // broken helper costs time but never the picture.
    for (const Case& c : {Case{"whole answer", "good.bin", {}, {}, true},
                          Case{"bad magic", "bad_magic.bin", {}, {}, false},
                          Case{"rows cut short", "good.bin", std::to_string(good.size() - 2), {}, false},
                          Case{"header only", "good.bin", "10", {}, false},
                          Case{"exit code 3", "good.bin", {}, "fail", false}}) {
        SCOPED_TRACE(c.what);
        // These three live for one pass of the loop, so the cut or failure mode of one case does
        // not reach the next.
        morcela::test::ScopedEnv answer("ANSWER", (dir / c.answer).string());
        morcela::test::ScopedEnv cut("CUT", c.cut);
        morcela::test::ScopedEnv mode("FAKE_MODE", c.mode);
        std::vector<double> reports;
        const auto render = build_fine_polydata(table, DETAIL_DIVISOR, [&](double f) { reports.push_back(f); });
        ASSERT_TRUE(render);
        EXPECT_EQ(fine_records(*render), fine_records(c.from_helper ? marked : *in_process));
        // Progress has to be reported whichever way the render was made.
        EXPECT_FALSE(reports.empty());
    }
    morcela::test::ScopedEnv mode("FAKE_MODE", "hang");
    // The script now loops without end, so only cancelling can stop it. Saying yes at the fourth
    // question lets a few rounds pass first, so that the helper is interrupted while running.
    int asked = 0;
    EXPECT_THROW(build_fine_polydata(table, DETAIL_DIVISOR, {}, [&] { return ++asked > 3; }), morcela::Cancelled);
    // Compared after success, refused answers, a failed exit and a cancellation, so a folder left
    // by any of these paths would raise the count.
    EXPECT_EQ(fine_exchange_folders(), folders);  // every exchange folder removed
}
