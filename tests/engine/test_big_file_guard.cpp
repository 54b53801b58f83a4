// Triangle counts estimated from a model file's size and header, and when loading it warns.
#include "io/big_file_guard.hpp"

#include "file_text.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace morcela;
namespace fs = std::filesystem;

namespace {

// A file of size bytes that begins with head; the rest is a hole, nothing is written there.
void sparse_file(const fs::path& path, const std::string& head, std::uint64_t size) {
    // The ASSERT macros only leave this helper, not the test that called it. The final size is set
    // by ftruncate, so a file of 1 GB needs hardly any disk space where holes are supported.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

// An 80-byte STL header and a little-endian triangle count.
std::string stl_head(const std::string& title, std::uint32_t count) {
    // The title is filled up with spaces, or cut, to exactly 80 bytes so that the count begins at
    // offset 80. 6000000 is 0x5B8D80 and becomes the bytes 80 8D 5B 00.
    std::string head = title;
    head.resize(80, ' ');
    for (int k = 0; k < 4; ++k) head += static_cast<char>((count >> (8 * k)) & 0xFF);
    return head;
}

// The list property is added after the given lines, so the face element must come last in them,
// and they must end with a line break.
std::string ply_head(const std::string& lines) {
    return "ply\nformat binary_little_endian 1.0\n" + lines + "property list uchar int vertex_indices\nend_header\n";
}

}  // namespace

// An STL counts as binary if its size is exactly 84 + 50 * count. Otherwise it is taken as text at
// 250 bytes a triangle: 1000000000 bytes give 4000000, and the mismatched file of 585 bytes gives
// 2. Below 84 bytes there is no estimate.
TEST(BigFileGuard, TrianglesAreEstimatedFromTheHeader) {
    const auto dir = test::scratch_dir("big_file_estimates");
    struct Case {
        std::string name;
        std::string head;
        std::uint64_t size;
        std::optional<std::uint64_t> triangles;
    };
    // Pushes end_header beyond the part of the file that is searched for the header, although the
    // face line stands near the start.
    const std::string padding(70000, ' ');
    // In a PLY, a face line without exactly three words is passed over, but one with a bad number
    // ends the search without a result. In an OBJ, a face of n corners counts as n - 2 triangles:
    // faces.obj gives 2 + 1 + 1 + 3 = 7, and its "fo" line counts for nothing.
    const std::vector<Case> cases = {
        {"binary.stl", stl_head("binary", 6000000), 84 + 50ull * 6000000, 6000000},
        {"UPPER.STL", stl_head("binary", 6000000), 84 + 50ull * 6000000, 6000000},
        {"empty_binary.stl", stl_head("binary", 0), 84, 0},
        {"text.stl", "solid vase\n  facet normal 0 0 1\n", 1000000000, 4000000},
        {"count_mismatch.stl", stl_head("binary", 10), 84 + 50 * 10 + 1, (84 + 50 * 10 + 1) / 250},
        {"short.stl", "solid", 83, std::nullopt},
        {"faces.ply", ply_head("element vertex 8\nproperty float x\nelement face 12\n"), 4096, 12},
        {"FACES.PLY", ply_head("element face 12\n"), 4096, 12},
        {"blanks.ply", ply_head("element  face\t7\r\n"), 4096, 7},
        {"first_face_line.ply", ply_head("element face\nelement face 5 extra\nelement face 9\n"), 4096, 9},
        {"no_end_header_in_window.ply", "ply\nelement face 12\ncomment " + padding + "\nend_header\n", 80000,
         std::nullopt},
        {"no_header.ply", "ply\nelement face 12\n", 4096, std::nullopt},
        {"negative.ply", ply_head("element face -3\n"), 4096, std::nullopt},
        {"suffix.ply", ply_head("element face 12abc\n"), 4096, std::nullopt},
        {"overflow.ply", ply_head("element face 18446744073709551616\n"), 4096, std::nullopt},
        {"bad_first.ply", ply_head("element face x\nelement face 5\n"), 4096, std::nullopt},
        {"model.obj", "v 0 0 0\n", 4096, 0},
        {"faces.obj", "v 0 0 0\nf 1 2 3 4\r\nf -1 -2 -3\n\tf 1 2 3\nfo 1 2 3\nf 1/1/1 2/2/2 3/3/3 4/4/4 5/5/5", 120, 7},
        {"no_extension", stl_head("binary", 1), 134, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        sparse_file(path, c.head, c.size);
        EXPECT_EQ(io::estimate_triangles(path), c.triangles);
        // These files are large enough for the faces they announce, so the header's count and the
        // estimate must agree.
        if (path.extension() == ".ply" || path.extension() == ".PLY") {
            EXPECT_EQ(io::ply_face_count(path), c.triangles);
        }
        fs::remove(path);
    }
    // A header cannot announce more faces than the file holds: a 430-byte PLY of "2,000
    // million" faces is taken for the 53 it could hold at most.
    sparse_file(dir / "liar.ply", ply_head("element face 2000000000\n"), 430);
    // ply_face_count repeats what the header says; only estimate_triangles holds it against the
    // file size.
    EXPECT_EQ(io::ply_face_count(dir / "liar.ply"), 2000000000u);
    EXPECT_EQ(io::estimate_triangles(dir / "liar.ply"), 53u);
    EXPECT_EQ(io::estimate_triangles(dir / "missing.stl"), std::nullopt);
    EXPECT_EQ(io::ply_face_count(dir / "missing.ply"), std::nullopt);
    // A folder has no triangles to estimate and must not raise an error.
    EXPECT_EQ(io::estimate_triangles(dir), std::nullopt);
    EXPECT_EQ(io::estimate_triangles(dir / "missing.stl", 123), 123u);  // a known count is taken as it is
}

TEST(BigFileGuard, WarningsDependOnCountMemoryAndCores) {
    struct Case {
        const char* what;
        std::uint64_t triangles;
        // Empty stands for an unknown amount of memory or number of cores; what is unknown never
        // sets memory_short or few_cores.
        std::optional<double> ram_gb;
        std::optional<int> cores;
        io::BigFileAssessment expected;
    };
    // The need is 0.4 GB per million triangles. A warning comes from 5000000 triangles on, from
    // 2500000 on with 4 cores or fewer, or when memory is short: 1.2 GB is too much for 2 GB but
    // not for 2.5 GB. few_cores describes the machine alone, so it can be true without a warning,
    // even for 0 triangles.
    const std::vector<Case> cases = {
        {"small", 100000, 16.0, 8, {false, false, false, 0.04}},
        {"4 M on 4 cores", 4000000, 64.0, 4, {true, false, true, 1.6}},
        {"4 M on 8 cores with 64 GB", 4000000, 64.0, 8, {false, false, false, 1.6}},
        {"3 M with 2 GB", 3000000, 2.0, 8, {true, true, false, 1.2}},
        {"3 M with 2.5 GB", 3000000, 2.5, 8, {false, false, false, 1.2}},
        {"at the threshold, nothing known", 5000000, std::nullopt, std::nullopt, {true, false, false, 2.0}},
        {"just below it", 4999999, std::nullopt, std::nullopt, {false, false, false, 1.9999996}},
        {"at the few-cores threshold", 2500000, std::nullopt, 2, {true, false, true, 1.0}},
        {"just below it on 4 cores", 2499999, std::nullopt, 4, {false, false, true, 0.9999996}},
        {"none", 0, 1.0, 1, {false, false, true, 0.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const io::BigFileAssessment a = io::assess_big_file(c.triangles, c.ram_gb, c.cores);
        EXPECT_EQ(a.warn, c.expected.warn);
        EXPECT_EQ(a.memory_short, c.expected.memory_short);
        EXPECT_EQ(a.few_cores, c.expected.few_cores);
        // The need is a computed floating-point value, so it is compared with a tolerance.
        EXPECT_NEAR(a.need_gb, c.expected.need_gb, 1e-9);
    }
}

TEST(BigFileGuard, LargeTextStlWarnsOnFewCoresOnly) {
    const auto path = test::scratch_dir("big_file_text_stl") / "statue.stl";
    sparse_file(path, "solid statue\n", 1000000000);
    const auto triangles = io::estimate_triangles(path);
    // An ASSERT, because the value is dereferenced below and must exist.
    ASSERT_EQ(triangles, 4000000u);
    // 4000000 lies above the limit for few cores but below the general one, so the same file warns
    // on 4 cores and not on 8 with 64 GB.
    EXPECT_TRUE(io::assess_big_file(*triangles, std::nullopt, 4).warn);
    EXPECT_FALSE(io::assess_big_file(*triangles, 64.0, 8).warn);
    fs::remove(path);
}
