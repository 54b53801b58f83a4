/*
 * Answers questions about PLY and STL files from their first bytes, whatever their size. The PLY
 * functions share ply_header_words, which cuts the header into words, and each then looks for the
 * lines it needs. read_stl_head decodes the fixed STL header and leaves it to the caller to decide
 * whether the file is binary or text.
 */
#include "io/mesh_header.hpp"

#include "io/mesh_file.hpp"

#include <charconv>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace morcela::io {

namespace fs = std::filesystem;

namespace {

// A header that does not end within this many bytes counts as unreadable.
constexpr std::size_t PLY_HEADER_WINDOW = 65536;

// Up to n bytes from the start of the file; "" when it cannot be read.
std::string head_bytes(const fs::path& path, std::size_t n) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string bytes(n, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(n));
    // A file shorter than n gives a shorter string, and callers test that length.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// The lines of a PLY header split in words; none without "end_header" in the window.
std::optional<std::vector<std::vector<std::string>>> ply_header_words(const fs::path& path) {
    const std::string head = head_bytes(path, PLY_HEADER_WINDOW);
    const auto end = head.find("end_header");
    if (end == std::string::npos) return std::nullopt;
    // Cut before "end_header", so binary data behind the header is never split into words.
    std::istringstream lines(head.substr(0, end));
    std::vector<std::vector<std::string>> out;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string>& w = out.emplace_back();
        // Splitting at white space also drops the carriage return of a CRLF line. A blank line
        // leaves an empty entry, so users must check the size before they index.
        for (std::string word; words >> word;) w.push_back(std::move(word));
    }
    return out;
}

}  // namespace

std::optional<std::uint64_t> ply_face_count(const fs::path& path) {
    try {
        const auto header = ply_header_words(path);
        if (!header) return std::nullopt;
        for (const auto& parts : *header) {
            if (parts.size() != 3 || parts[0] != "element" || parts[1] != "face") continue;
            const std::string& number = parts[2];
            std::uint64_t count = 0;
            const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), count);
            // The whole word must be a number that fits: "12x", "-5" or an overflowing count gives
            // none, not a partial value.
            if (ec != std::errc{} || ptr != number.data() + number.size()) return std::nullopt;
            return count;
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

bool ply_vertex_has_colors(const fs::path& path) {
    if (mesh_format(path) != MeshFormat::Ply) return false;
    const auto header = ply_header_words(path);
    if (!header) return false;
    bool in_vertex = false, r = false, g = false, b = false;
    for (const auto& w : *header) {
        if (w.empty()) continue;
        if (w[0] == "element") {
            // Property lines belong to the last element line before them, so a "red" listed under
            // "face" does not count.
            in_vertex = w.size() > 1 && w[1] == "vertex";
        } else if (in_vertex && w.size() == 3 && w[0] == "property") {
            r = r || w[2] == "red";
            g = g || w[2] == "green";
            b = b || w[2] == "blue";
        }
    }
    return r && g && b;
}

std::optional<StlHead> read_stl_head(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    const std::string head = head_bytes(path, STL_HEADER_BYTES);
    // Too short even for the word "solid".
    if (head.size() < 5) return std::nullopt;
    StlHead out;
    out.size = size;
    std::string first = head.substr(0, 5);
    for (char& c : first)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Only a hint, since a binary header may begin with "solid" too.
    out.text = first == "solid";
    if (head.size() == STL_HEADER_BYTES) {
        std::uint32_t count = 0;
        // The count is stored low byte first, so the loop starts at the high one: bytes 44, 1, 0,
        // 0 give 1 x 256 + 44 = 300 on any machine. The cast keeps bytes above 127 from turning
        // negative. Text files of this length get a number here as well, so it means nothing until
        // checked against the size.
        for (int k = 3; k >= 0; --k) count = (count << 8) | static_cast<unsigned char>(head[80 + std::size_t(k)]);
        out.announced = count;
    }
    return out;
}

}  // namespace morcela::io
