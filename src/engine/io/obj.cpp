/*
 * Parses OBJ text into an indexed triangle mesh and writes such a mesh back as text. read_obj maps
 * the file and gives its bytes to a Reader, which goes through them line by line, lets LineWords
 * cut out the words and gathers points and triangles until the text ends. A face can only use
 * points that stand before it, because its indices are resolved against the points gathered so
 * far. write_obj checks the faces before it starts on the output, then sends the text out in
 * blocks.
 */
#include "io/obj.hpp"

#include "core/atomic_file.hpp"
#include "core/error.hpp"
#include "io/file_bytes.hpp"
#include "io/format_error.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace morcela::io {

namespace fs = std::filesystem;

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// The words of one line, blanks between them.
class LineWords {
public:
    explicit LineWords(std::string_view line) : rest_(line) {}
    // Returns an empty word once the line is used up, which callers take as the end of the line.
    // Words are views into the line and are not copied.
    std::string_view next() {
        while (!rest_.empty() && is_blank(rest_.front())) rest_.remove_prefix(1);
        std::size_t n = 0;
        while (n < rest_.size() && !is_blank(rest_[n])) ++n;
        const std::string_view word = rest_.substr(0, n);
        rest_.remove_prefix(n);
        return word;
    }

private:
    std::string_view rest_;
};

class Reader {
public:
    // Keeps a reference to the path, which must outlive the Reader.
    explicit Reader(const fs::path& path) : path_(path) {}

    geom::IndexedMesh read(std::string_view text) {
        std::size_t line_number = 0;
        while (!text.empty()) {
            ++line_number;
            const std::size_t end = text.find('\n');
            const std::string_view line = text.substr(0, end);
            // A last line without a newline is still read: find gives npos, substr takes the rest,
            // and the text becomes empty to end the loop.
            text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
            LineWords words(line);
            const std::string_view keyword = words.next();
            if (keyword == "v")
                point(words, line_number);
            else if (keyword == "f")
                face(words, line_number);
        }
        // The matrices are sized once here, because the counts are known only after the whole text
        // has been read.
        geom::IndexedMesh mesh;
        mesh.V.resize(static_cast<Eigen::Index>(points_.size()), 3);
        for (std::size_t i = 0; i < points_.size(); ++i)
            for (int k = 0; k < 3; ++k) mesh.V(static_cast<Eigen::Index>(i), k) = points_[i][std::size_t(k)];
        mesh.F.resize(static_cast<Eigen::Index>(triangles_.size()), 3);
        for (std::size_t t = 0; t < triangles_.size(); ++t)
            for (int k = 0; k < 3; ++k) mesh.F(static_cast<Eigen::Index>(t), k) = triangles_[t][std::size_t(k)];
        return mesh;
    }

private:
    [[noreturn]] void refuse(std::size_t line, const std::string& reason) const {
        throw FormatError(path_, "line " + std::to_string(line) + ": " + reason);
    }

    void point(LineWords& words, std::size_t line) {
        std::array<double, 3> p{};
        for (double& v : p) {
            const std::string_view w = words.next();
            if (w.empty()) refuse(line, "a point needs three coordinates");
            const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
            // The whole word must be used up, so "1.5abc" is refused and not read as 1.5.
            if (ec != std::errc() || end != w.data() + w.size())
                refuse(line, "a coordinate is not a number: '" + std::string(w.substr(0, 40)) + "'");
            // from_chars accepts "inf" and "nan" as numbers, so they have to be refused
            // separately.
            if (!std::isfinite(v)) refuse(line, "a coordinate is not finite");
        }
        // Point indices are stored as int, and this limit keeps the casts in corner() within
        // range.
        if (points_.size() >= static_cast<std::size_t>(std::numeric_limits<int>::max()))
            refuse(line, "too many points");
        points_.push_back(p);
    }

    // The point index of one corner ("i", "i/t", "i//n" or "i/t/n").
    int corner(std::string_view word, std::size_t line) const {
        const std::string_view index = word.substr(0, word.find('/'));
        long long i = 0;
        const auto [end, ec] = std::from_chars(index.data(), index.data() + index.size(), i);
        if (index.empty() || ec != std::errc() || end != index.data() + index.size())
            refuse(line, "a face corner is not an index: '" + std::string(word.substr(0, 40)) + "'");
        const auto count = static_cast<long long>(points_.size());
        // With 5 points so far, 1 to 5 and -5 to -1 are valid. Index 2 becomes 1, -1 becomes 4 and
        // -5 becomes 0. A negative index is resolved at once, since later points would change what
        // it counts from.
        if (i == 0 || i > count || i < -count)
            refuse(line, "the point index " + std::to_string(i) + " is out of range (" + std::to_string(count) +
                             " points so far)");
        return static_cast<int>(i > 0 ? i - 1 : count + i);
    }

    // Resolves every corner before adding a triangle. The fan for corners a, b, c, d is (a, b, c)
    // and (a, c, d), so n corners give n - 2 triangles. corners_ is a member so that its storage
    // is reused from face to face.
    void face(LineWords& words, std::size_t line) {
        corners_.clear();
        for (std::string_view w = words.next(); !w.empty(); w = words.next()) corners_.push_back(corner(w, line));
        if (corners_.size() < 3) refuse(line, "a face needs three corners");
        for (std::size_t k = 1; k + 1 < corners_.size(); ++k)
            triangles_.push_back({corners_[0], corners_[k], corners_[k + 1]});
    }

    const fs::path& path_;
    std::vector<std::array<double, 3>> points_;
    std::vector<std::array<int, 3>> triangles_;
    std::vector<int> corners_;
};

// The shortest form of a double takes at most 24 characters, so the buffer suffices. If the
// conversion failed, nothing would be appended.
void append_number(std::string& out, double value) {
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, ec == std::errc() ? end : buffer);
}

}  // namespace

geom::IndexedMesh read_obj(const fs::path& path) {
    std::optional<core::MappedFile> file;
    map_mesh_file(path, file);
    // The mapping must stay open during the read, because the words are views into it; the
    // returned mesh holds its own copies. Running out of memory is reported as a FormatError like
    // other unreadable input.
    try {
        return Reader(path).read(file->bytes());
    } catch (const std::bad_alloc&) {
        throw FormatError(path, "too large to read");
    }
}

void write_obj(const fs::path& path, const geom::IndexedMesh& mesh) {
    const Eigen::Index n = mesh.num_points();
    // Checked before the writer is called, so a bad mesh leaves an existing file at the path
    // untouched.
    for (Eigen::Index t = 0; t < mesh.num_faces(); ++t)
        for (int k = 0; k < 3; ++k)
            if (mesh.F(t, k) < 0 || mesh.F(t, k) >= n)
                throw InternalError("write_obj: face " + std::to_string(t) + " refers to a missing point");
    core::write_file_atomically(path, [&](std::ostream& out) {
        std::string text;
        const auto flush = [&] {
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
            text.clear();
        };
        for (Eigen::Index i = 0; i < n; ++i) {
            text += "v";
            for (int k = 0; k < 3; ++k) {
                text += ' ';
                append_number(text, mesh.V(i, k));
            }
            text += '\n';
            // Text is passed on once it exceeds 1 MiB, so memory use does not grow with the mesh.
            if (text.size() > (1u << 20)) flush();
        }
        for (Eigen::Index t = 0; t < mesh.num_faces(); ++t) {
            text += "f " + std::to_string(mesh.F(t, 0) + 1) + ' ' + std::to_string(mesh.F(t, 1) + 1) + ' ' +
                    std::to_string(mesh.F(t, 2) + 1) + '\n';
            if (text.size() > (1u << 20)) flush();
        }
        // Writes what is left below the threshold; without it the end of the file would be lost.
        flush();
    });
}

}  // namespace morcela::io
