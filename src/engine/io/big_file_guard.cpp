/*
 * Judges a model file's size before anything builds its mesh. estimate_triangles picks a way by
 * extension: an STL or PLY needs only its header and file size, while an OBJ is scanned from end
 * to end. assess_big_file touches no file; it takes such a count and compares it, and the memory
 * it implies, with the limits in the header.
 */
#include "io/big_file_guard.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace morcela::io {

namespace fs = std::filesystem;

namespace {

// The fewest bytes a PLY face takes: "3 0 1 2" and a line end, or 13 binary bytes.
constexpr std::uint64_t PLY_MIN_FACE_BYTES = 8;

std::string lower_extension(const fs::path& path) {
    std::string ext = path.extension().string();
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

// The size tells binary from text, not the leading word: a binary STL of 1000 triangles takes 84 +
// 50 x 1000 = 50084 bytes. In a text file the bytes read as the count are plain characters that
// hardly ever fit the size, so 1,000,000 bytes of text give 4000. A file too short to hold a count
// gives none.
std::optional<std::uint64_t> stl_triangles(const fs::path& path, std::uint64_t size) {
    const auto head = read_stl_head(path);
    if (!head || !head->announced) return std::nullopt;
    const std::uint64_t count = *head->announced;
    if (size == STL_HEADER_BYTES + STL_RECORD_BYTES * count) return count;
    return size / ASCII_STL_BYTES_PER_TRIANGLE;
}

// Triangles of an OBJ's faces: each "f" line of n corners fans into n - 2.
std::optional<std::uint64_t> obj_triangles(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<char> block(std::size_t{1} << 20);
    std::uint64_t triangles = 0, corners = 0;
    // Kept outside the block loop, so a face whose corners straddle two blocks goes on counting
    // where it stopped.
    bool line_start = true, in_face = false, in_word = false;
    for (;;) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        for (std::size_t i = 0; i < got; ++i) {
            const char c = block[i];
            if (c == '\n' || c == '\r') {
                // "f 1 2 3 4" has 4 corners and adds 2. The test for 3 keeps the unsigned
                // subtraction from wrapping on a shorter line.
                if (in_face && corners >= 3) triangles += corners - 2;
                line_start = true;
                in_face = in_word = false;
                corners = 0;
                continue;
            }
            const bool blank = c == ' ' || c == '\t';
            if (line_start) {
                if (blank) continue;
                line_start = false;
                in_face = c == 'f' && i + 1 < got && (block[i + 1] == ' ' || block[i + 1] == '\t');
                in_word = true;  // the "f" itself
                continue;
            }
            if (!in_face) continue;
            if (blank) {
                in_word = false;
            } else if (!in_word) {
                // A corner counts once, where its word begins, so "7/2/5" is one corner.
                in_word = true;
                ++corners;
            }
        }
    }
    // The last line may end with the file instead of a line break.
    if (in_face && corners >= 3) triangles += corners - 2;
    return triangles;
}

}  // namespace

std::optional<std::uint64_t> estimate_triangles(const fs::path& path, std::optional<std::uint64_t> known) {
    if (known) return known;
    try {
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) return std::nullopt;
        const std::uintmax_t size = fs::file_size(path, ec);
        // On failure file_size returns the largest value of its type, which must not reach the
        // estimates.
        if (ec) return std::nullopt;
        const std::string ext = lower_extension(path);
        if (ext == ".stl") return stl_triangles(path, size);
        if (ext == ".obj") return obj_triangles(path);
        if (ext == ".ply") {
            // A header may announce more faces than the file can hold: the file decides.
            const auto announced = ply_face_count(path);
            if (!announced) return std::nullopt;
            // 1,000,000 faces announced in a file of 8000 bytes become 1000.
            return std::min<std::uint64_t>(*announced, size / PLY_MIN_FACE_BYTES);
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

BigFileAssessment assess_big_file(std::uint64_t triangles, std::optional<double> ram_gb, std::optional<int> cores,
                                  std::optional<double> need_gb) {
    BigFileAssessment a;
    // For 3,000,000 triangles this is 1.2 GB. With 8 GB of memory that is under the 4 GB share,
    // yet 4 cores lower the threshold to 2,500,000 and the warning comes; with 8 cores it does
    // not. Unknown memory or cores leave their flag false.
    a.need_gb = need_gb.value_or(static_cast<double>(triangles) / 1e6 * MEMORY_PER_MILLION_TRIANGLES_GB);
    a.memory_short = ram_gb && a.need_gb > MEMORY_SHARE * *ram_gb;
    a.few_cores = cores && *cores <= FEW_CORES;
    const std::uint64_t threshold = a.few_cores ? FEW_CORES_TRIANGLES : ALWAYS_WARN_TRIANGLES;
    a.warn = triangles >= threshold || a.memory_short;
    return a;
}

}  // namespace morcela::io
