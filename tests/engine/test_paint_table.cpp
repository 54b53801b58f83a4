/*
 * Writes paint tables to disk, loads them back and checks that damaged ones are refused. A table
 * can be written from its parts or from a PaintTable held in memory, and both ways must give the
 * same archive apart from its time stamps, which archive_without_times blanks before the
 * comparison. Bad arguments raise std::invalid_argument before the stored table is touched, while
 * a bad archive raises NpyError on loading.
 */
#include "paint/paint_table.hpp"

#include "core/npz.hpp"
#include "paint/file_digest.hpp"
#include "paint/paint_layer.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace morcela::paint;
using Rows = std::vector<std::array<std::uint8_t, 3>>;

namespace {

struct Body {
    Eigen::MatrixX3d verts;
    Eigen::MatrixX3i faces;
};

Body two_faces() {
    Body b;
    b.verts.resize(4, 3);
    // The two faces share the edge from 1 to 2. The coordinates are exact in binary, so the round
    // trip can be compared with ==.
    b.verts << 0, 0, 0, 1, 0, 0, 0, 1, 0, 1.5, 1.25, -3;
    b.faces.resize(2, 3);
    b.faces << 0, 1, 2, 2, 1, 3;
    return b;
}

std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The archive's bytes with each member's modification time and date zeroed (in the central
// directory and the local headers): two writes of one table differ only there when a 2 s tick
// falls between them.
std::string archive_without_times(const fs::path& path) {
    std::string z = bytes_of(path);
    const auto u16 = [&](std::size_t at) {
        // The bytes go through unsigned char because a plain char of 0x80 or more may be negative
        // and would fill the higher bits. The order is little-endian: 34 12 reads as 0x1234.
        return static_cast<std::size_t>(static_cast<unsigned char>(z[at]) | static_cast<unsigned char>(z[at + 1]) << 8);
    };
    const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    // Searched from the back, since the end record closes the archive and the same four bytes
    // might also occur in the packed data.
    const std::size_t end = z.rfind(std::string("PK\x05\x06", 4));
    if (end == std::string::npos || end + 22 > z.size()) return z;
    std::size_t at = u32(end + 16);
    for (std::size_t i = 0, n = u16(end + 10); i < n; ++i) {
        if (at + 46 > z.size() || z.compare(at, 4, std::string("PK\x01\x02", 4)) != 0) break;
        z.replace(at + 12, 4, 4, '\0');
        const std::size_t local = u32(at + 42);
        if (local + 30 <= z.size()) z.replace(local + 10, 4, 4, '\0');
        // An entry is 46 fixed bytes followed by name, extra field and comment, whose lengths
        // stand at 28, 30 and 32. Leaving one out would miss the next entry and end the loop at
        // the signature check.
        at += 46 + u16(at + 28) + u16(at + 30) + u16(at + 32);
    }
    return z;
}

}  // namespace

TEST(PaintTable, RoundTripAndImportCount) {
    const auto dir = morcela::test::scratch_dir("paint_table_round_trip");
    const Body b = two_faces();
    const Rows base{{1, 2, 3}, {4, 5, 6}};
    const Rows palette{{255, 0, 0}, {0, 255, 0}};
    struct Case {
        std::optional<std::int64_t> given;
        std::optional<std::int64_t> read;
    };
    // Without a count the table reads back its number of rows, 2; a given -1 is read as no count,
    // and 1 comes back as it is.
    for (const Case& c : {Case{std::nullopt, 2}, Case{-1, std::nullopt}, Case{1, 1}}) {
        const fs::path path = write_paint_table(dir, b.verts, b.faces, {"800C43", ""}, base, palette, c.given);
        EXPECT_EQ(path, dir / "_paint" / "source_paint.npz");
        const PaintTable t = load_paint_table(path);
        EXPECT_EQ(t.n_import, c.read);
        EXPECT_EQ(t.verts, b.verts);
        EXPECT_EQ(t.faces, b.faces);
        EXPECT_EQ(t.base_rgb, base);
        EXPECT_EQ(t.palette, palette);
        // Row i owns the bytes from offset i up to offset i + 1: six for "800C43", none for the
        // unpainted row.
        EXPECT_EQ(t.paint_offsets, (std::vector<std::int64_t>{0, 6, 6}));
        EXPECT_EQ(paint_string(t, 0), "800C43");
        EXPECT_EQ(paint_string(t, 1), std::nullopt);
        EXPECT_THROW(paint_string(t, 2), std::out_of_range);
        // The table held in memory is the one read back, and writes the same file.
        const PaintTable held = make_paint_table(b.verts, b.faces, {"800C43", ""}, base, palette, c.given);
        EXPECT_EQ(held.verts, t.verts);
        EXPECT_EQ(held.faces, t.faces);
        EXPECT_EQ(held.paint_offsets, t.paint_offsets);
        EXPECT_EQ(held.paint_bytes, t.paint_bytes);
        EXPECT_EQ(held.base_rgb, t.base_rgb);
        EXPECT_EQ(held.palette, t.palette);
        EXPECT_EQ(held.n_import, t.n_import);
        // Read now, because the writes below go to the same path and replace the file.
        const std::string written = archive_without_times(path);
        EXPECT_EQ(write_paint_table(dir, held), path);
        EXPECT_EQ(archive_without_times(path), written);
        // Hashed while written: the same file, and the digest a read of it gives.
        std::string digest;
        EXPECT_EQ(write_paint_table(dir, held, &digest), path);
        EXPECT_EQ(archive_without_times(path), written);
        EXPECT_EQ(digest, _file_digest(path));
        EXPECT_EQ(cached_file_digest(path), digest);
    }
    EXPECT_THROW(make_paint_table(b.verts, b.faces, {""}, base, palette), std::invalid_argument);
}

TEST(PaintTable, UnpaintedRowsAndEmptyPalette) {
    const auto dir = morcela::test::scratch_dir("paint_table_unpainted");
    const Body b = two_faces();
    const PaintTable t = load_paint_table(write_paint_table(dir, b.verts, b.faces, {"", ""}, {{9, 9, 9}, {8, 8, 8}}, {}));
    EXPECT_EQ(t.paint_offsets, (std::vector<std::int64_t>{0, 0, 0}));
    EXPECT_TRUE(t.paint_bytes.empty());
    EXPECT_TRUE(t.palette.empty());
    EXPECT_EQ(t.rows(), 2u);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(paint_string(t, i), std::nullopt);
}

TEST(PaintTable, RefusedWriteKeepsThePreviousTable) {
    const auto dir = morcela::test::scratch_dir("paint_table_refused");
    const Body b = two_faces();
    const fs::path path = write_paint_table(dir, b.verts, b.faces, {"4", "8"}, {{1, 1, 1}, {2, 2, 2}}, {{7, 7, 7}});
    Eigen::MatrixX3i bad = b.faces;
    // The body has points 0 to 3, so 4 is the first index out of range.
    bad(1, 2) = 4;
    EXPECT_THROW(write_paint_table(dir, b.verts, b.faces, {"4", "\xC3\xA9"}, {{1, 1, 1}, {2, 2, 2}}, {}),
                 std::invalid_argument);
    EXPECT_THROW(write_paint_table(dir, b.verts, bad, {"4", "8"}, {{1, 1, 1}, {2, 2, 2}}, {}), std::invalid_argument);
    EXPECT_THROW(write_paint_table(dir, b.verts, b.faces, {"4"}, {{1, 1, 1}, {2, 2, 2}}, {}), std::invalid_argument);
    EXPECT_EQ(paint_string(load_paint_table(path), 1), "8");
    // Nothing but the table stays in the folder: the writes go through a renamed temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "_paint"), fs::directory_iterator()), 1);
}

TEST(PaintTable, InconsistentTablesAreRefused) {
    const auto dir = morcela::test::scratch_dir("paint_table_inconsistent");
    const Body b = two_faces();
    const fs::path path = write_paint_table(dir, b.verts, b.faces, {"4", "8"}, {{1, 1, 1}, {2, 2, 2}}, {});
    auto arrays = morcela::core::read_npz(path);
    struct Case {
        const char* member;
        morcela::core::NpyArray value;
    };
    // In turn: offsets that fall from 2 to 1, two offsets where two rows need three, point index 9
    // with four points, and colours stored as doubles for one row instead of two.
    for (const Case& c : {Case{"paint_offsets", morcela::core::NpyArray(std::vector<std::int64_t>{0, 2, 1})},
                          Case{"paint_offsets", morcela::core::NpyArray(std::vector<std::int64_t>{0, 1})},
                          Case{"faces", morcela::core::NpyArray(std::vector<std::int32_t>{0, 1, 9, 2, 1, 3}, {2, 3})},
                          Case{"base_rgb", morcela::core::NpyArray(std::vector<double>{1, 2, 3}, {1, 3})}}) {
        // A new copy for each case keeps one damaged member from carrying over into the next.
        auto broken = arrays;
        broken[c.member] = c.value;
        const fs::path copy = dir / "broken.npz";
        morcela::core::write_npz(copy, broken);
        EXPECT_THROW(load_paint_table(copy), morcela::core::NpyError) << c.member;
    }
    // The palette of this table is empty, which is allowed; the member itself must still be
    // present.
    arrays.erase("palette");
    morcela::core::write_npz(dir / "missing.npz", arrays);
    EXPECT_THROW(load_paint_table(dir / "missing.npz"), morcela::core::NpyError);
    std::ofstream(dir / "junk.npz") << "not a zip";
    EXPECT_THROW(load_paint_table(dir / "junk.npz"), morcela::core::NpyError);
}
