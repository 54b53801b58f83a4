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

constexpr std::size_t PLY_HEADER_WINDOW = 65536;
constexpr std::uint64_t STL_HEADER_BYTES = 84;
constexpr std::uint64_t STL_RECORD_BYTES = 50;
// The fewest bytes a PLY face takes: "3 0 1 2" and a line end, or 13 binary bytes.
constexpr std::uint64_t PLY_MIN_FACE_BYTES = 8;

// Up to n bytes from the start of the file; "" when it cannot be read.
std::string head_bytes(const fs::path& path, std::size_t n) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string bytes(n, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(n));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

std::string lower_extension(const fs::path& path) {
    std::string ext = path.extension().string();
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

std::optional<std::uint64_t> stl_triangles(const fs::path& path, std::uint64_t size) {
    const std::string head = head_bytes(path, STL_HEADER_BYTES);
    if (head.size() < STL_HEADER_BYTES) return std::nullopt;
    std::uint64_t count = 0;
    for (int k = 3; k >= 0; --k) count = (count << 8) | static_cast<unsigned char>(head[80 + std::size_t(k)]);
    if (size == STL_HEADER_BYTES + STL_RECORD_BYTES * count) return count;
    return size / ASCII_STL_BYTES_PER_TRIANGLE;
}

// Triangles of an OBJ's faces: each "f" line of n corners fans into n - 2.
std::optional<std::uint64_t> obj_triangles(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<char> block(std::size_t{1} << 20);
    std::uint64_t triangles = 0, corners = 0;
    bool line_start = true, in_face = false, in_word = false;
    for (;;) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        for (std::size_t i = 0; i < got; ++i) {
            const char c = block[i];
            if (c == '\n' || c == '\r') {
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
                in_word = true;
                ++corners;
            }
        }
    }
    if (in_face && corners >= 3) triangles += corners - 2;
    return triangles;
}

}  // namespace

std::optional<std::uint64_t> ply_face_count(const fs::path& path) {
    try {
        const std::string head = head_bytes(path, PLY_HEADER_WINDOW);
        const auto end = head.find("end_header");
        if (end == std::string::npos) return std::nullopt;
        std::istringstream lines(head.substr(0, end));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::vector<std::string> parts;
            for (std::string word; parts.size() < 4 && words >> word;) parts.push_back(std::move(word));
            if (parts.size() != 3 || parts[0] != "element" || parts[1] != "face") continue;
            const std::string& number = parts[2];
            std::uint64_t count = 0;
            const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), count);
            if (ec != std::errc{} || ptr != number.data() + number.size()) return std::nullopt;
            return count;
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<std::uint64_t> estimate_triangles(const fs::path& path, std::optional<std::uint64_t> known) {
    if (known) return known;
    try {
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) return std::nullopt;
        const std::uintmax_t size = fs::file_size(path, ec);
        if (ec) return std::nullopt;
        const std::string ext = lower_extension(path);
        if (ext == ".stl") return stl_triangles(path, size);
        if (ext == ".obj") return obj_triangles(path);
        if (ext == ".ply") {
            // A header may announce more faces than the file can hold: the file decides.
            const auto announced = ply_face_count(path);
            if (!announced) return std::nullopt;
            return std::min<std::uint64_t>(*announced, size / PLY_MIN_FACE_BYTES);
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

BigFileAssessment assess_big_file(std::uint64_t triangles, std::optional<double> ram_gb, std::optional<int> cores) {
    BigFileAssessment a;
    a.need_gb = static_cast<double>(triangles) / 1e6 * MEMORY_PER_MILLION_TRIANGLES_GB;
    a.memory_short = ram_gb && a.need_gb > MEMORY_SHARE * *ram_gb;
    a.few_cores = cores && *cores <= FEW_CORES;
    const std::uint64_t threshold = a.few_cores ? FEW_CORES_TRIANGLES : ALWAYS_WARN_TRIANGLES;
    a.warn = triangles >= threshold || a.memory_short;
    return a;
}

}  // namespace morcela::io
