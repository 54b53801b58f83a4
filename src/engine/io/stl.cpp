#include "io/stl.hpp"

#include "core/atomic_file.hpp"
#include "io/format_error.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace morcela::io {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kHeaderBytes = 84;
constexpr std::uint64_t kFacetBytes = 50;

void put_float(char*& p, float value) {
    static_assert(sizeof(float) == 4);
    std::memcpy(p, &value, 4);  // STL is little-endian, as are the machines we build for
    p += 4;
}

// Collects triangles corner by corner, each corner with a point of its own or with the point
// of the same coordinates met first (bit-identical floats, 0 and -0 alike).
class Corners {
public:
    Corners(StlPoints points, const fs::path& path) : shared_(points == StlPoints::Shared), path_(path) {}

    void reserve(std::size_t triangles) {
        corners_.reserve(3 * triangles);
        if (!shared_) points_.reserve(9 * triangles);
    }

    void add(const float* p) {
        for (int k = 0; k < 3; ++k)
            if (!std::isfinite(p[k])) throw FormatError(path_, "non-finite point coordinates");
        if (corners_.size() >= std::size_t(std::numeric_limits<int>::max())) throw FormatError(path_, "too many triangles");
        corners_.push_back(shared_ ? shared_point(p) : new_point(p));
    }

    geom::IndexedMesh finish() const {
        geom::IndexedMesh mesh;
        const auto np = static_cast<Eigen::Index>(points_.size() / 3);
        mesh.V.resize(np, 3);
        for (Eigen::Index i = 0; i < np; ++i)
            for (int k = 0; k < 3; ++k) mesh.V(i, k) = points_[std::size_t(3 * i + k)];
        const auto nt = static_cast<Eigen::Index>(corners_.size() / 3);
        mesh.F.resize(nt, 3);
        for (Eigen::Index t = 0; t < nt; ++t)
            for (int k = 0; k < 3; ++k) mesh.F(t, k) = corners_[std::size_t(3 * t + k)];
        return mesh;
    }

private:
    int new_point(const float* p) {
        const int id = static_cast<int>(points_.size() / 3);
        points_.insert(points_.end(), p, p + 3);
        return id;
    }

    static std::uint32_t bits(float v) {
        if (v == 0.0f) v = 0.0f;  // -0 meets 0
        std::uint32_t b;
        std::memcpy(&b, &v, 4);
        return b;
    }

    std::size_t slot_of(const float* p) const {
        const std::uint64_t h = (std::uint64_t(bits(p[0])) * 0x9E3779B97F4A7C15ull) ^
                                (std::uint64_t(bits(p[1])) * 0xC2B2AE3D27D4EB4Full) ^
                                (std::uint64_t(bits(p[2])) * 0x165667B19E3779F9ull);
        std::size_t s = static_cast<std::size_t>(h ^ (h >> 31)) & (slots_.size() - 1);
        for (;; s = (s + 1) & (slots_.size() - 1)) {
            const int id = slots_[s];
            if (id < 0) return s;
            const float* q = &points_[std::size_t(3) * std::size_t(id)];
            if (q[0] == p[0] && q[1] == p[1] && q[2] == p[2]) return s;
        }
    }

    int shared_point(const float* p) {
        if (2 * (points_.size() / 3 + 1) > slots_.size()) grow();
        const std::size_t s = slot_of(p);
        if (slots_[s] < 0) slots_[s] = new_point(p);
        return slots_[s];
    }

    void grow() {
        slots_.assign(std::max<std::size_t>(1 << 16, 2 * slots_.size()), -1);
        for (std::size_t i = 0; i < points_.size() / 3; ++i) slots_[slot_of(&points_[3 * i])] = static_cast<int>(i);
    }

    bool shared_;
    const fs::path& path_;
    std::vector<float> points_;  // x, y, z per point
    std::vector<int> corners_;   // point of each corner, three per triangle
    std::vector<int> slots_;     // point ids by coordinates, open addressing
};

geom::IndexedMesh read_binary(std::ifstream& in, std::uint64_t file_size, StlPoints points, const fs::path& path) {
    if (file_size < kHeaderBytes) throw FormatError(path, "too short for an STL file");
    std::array<char, kHeaderBytes> header{};
    in.seekg(0);
    if (!in.read(header.data(), header.size())) throw FormatError(path, "cannot read the STL header");
    std::uint32_t count = 0;
    std::memcpy(&count, header.data() + 80, 4);
    const std::uint64_t present = (file_size - kHeaderBytes) / kFacetBytes;
    if (count > present)
        throw FormatError(path, "truncated: the header announces " + std::to_string(count) + " triangles, the file holds " +
                                    std::to_string(present));
    if (std::uint64_t(count) * 3 > std::uint64_t(std::numeric_limits<int>::max()))
        throw FormatError(path, "too many triangles (" + std::to_string(count) + ")");

    Corners corners(points, path);
    corners.reserve(count);
    constexpr std::size_t kChunk = 1 << 15;
    std::vector<char> buffer(kChunk * kFacetBytes);
    for (std::size_t start = 0; start < count; start += kChunk) {
        const std::size_t n = std::min<std::size_t>(kChunk, count - start);
        if (!in.read(buffer.data(), static_cast<std::streamsize>(n * kFacetBytes)))
            throw FormatError(path, "cannot read the STL triangles");
        for (std::size_t t = 0; t < n; ++t) {
            float corner[9];
            std::memcpy(corner, buffer.data() + t * kFacetBytes + 12, 36);
            for (int k = 0; k < 3; ++k) corners.add(corner + 3 * k);
        }
    }
    return corners.finish();
}

// Whitespace-separated words of a text file, read in chunks.
class Words {
public:
    explicit Words(std::ifstream& in) : in_(in), buffer_(1 << 20) {}

    // The next word; empty at the end of the file.
    std::string_view next() {
        word_.clear();
        for (;;) {
            if (pos_ == size_ && !fill()) break;
            const char c = buffer_[pos_];
            const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
            if (blank && !word_.empty()) break;
            ++pos_;
            if (!blank) {
                if (word_.size() > 256) throw std::length_error("overlong word");
                word_ += c;
            }
        }
        return word_;
    }

private:
    bool fill() {
        in_.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        size_ = static_cast<std::size_t>(in_.gcount());
        pos_ = 0;
        return size_ > 0;
    }

    std::ifstream& in_;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
    std::size_t size_ = 0;
    std::string word_;
};

bool is_word(std::string_view word, std::string_view keyword) {
    return word.size() == keyword.size() &&
           std::equal(word.begin(), word.end(), keyword.begin(),
                      [](char a, char b) { return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b; });
}

geom::IndexedMesh read_ascii(std::ifstream& in, StlPoints points, const fs::path& path) {
    in.clear();
    in.seekg(0);
    Words words(in);
    Corners corners(points, path);
    std::vector<std::array<float, 3>> loop;
    const auto number = [&](std::string_view what) {
        const std::string_view w = words.next();
        float v = 0.0f;
        const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
        if (w.empty() || ec != std::errc() || end != w.data() + w.size())
            throw FormatError(path, "ASCII STL: " + std::string(what) + " is not a number: '" + std::string(w) + "'");
        return v;
    };
    const auto expect = [&](std::string_view keyword) {
        const std::string_view w = words.next();
        if (!is_word(w, keyword))
            throw FormatError(path, "ASCII STL: '" + std::string(keyword) + "' expected, found '" + std::string(w) + "'");
    };
    try {
        for (std::string_view w = words.next(); !w.empty(); w = words.next()) {
            if (!is_word(w, "facet")) continue;  // solid, endsolid and their names
            expect("normal");
            for (int k = 0; k < 3; ++k) number("a normal");
            expect("outer");
            expect("loop");
            loop.clear();
            for (w = words.next(); is_word(w, "vertex"); w = words.next()) {
                std::array<float, 3> p{};
                for (float& v : p) v = number("a vertex coordinate");
                loop.push_back(p);
                if (loop.size() > 1000000) throw FormatError(path, "ASCII STL: a facet of too many vertices");
            }
            if (!is_word(w, "endloop"))
                throw FormatError(path, "ASCII STL: 'endloop' expected, found '" + std::string(w) + "'");
            expect("endfacet");
            for (std::size_t k = 1; k + 1 < loop.size(); ++k)
                for (const auto* p : {&loop[0], &loop[k], &loop[k + 1]}) corners.add(p->data());
        }
    } catch (const std::length_error&) {
        throw FormatError(path, "ASCII STL: a word is too long");
    }
    return corners.finish();
}

bool starts_with_solid(std::ifstream& in) {
    char head[512] = {};
    in.seekg(0);
    in.read(head, sizeof head);
    const auto n = static_cast<std::size_t>(in.gcount());
    std::size_t i = 0;
    while (i < n && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n')) ++i;
    return n - i >= 5 && is_word(std::string_view(head + i, 5), "solid");
}

}  // namespace

geom::IndexedMesh read_stl(const fs::path& path, StlPoints points) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw FormatError(path, "no such file");
    const std::uint64_t size = fs::file_size(path, ec);
    if (ec) throw FormatError(path, "cannot size the file");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw FormatError(path, "cannot open the file");

    if (size >= kHeaderBytes) {
        std::array<char, kHeaderBytes> header{};
        in.read(header.data(), header.size());
        std::uint32_t count = 0;
        std::memcpy(&count, header.data() + 80, 4);
        if (in && kHeaderBytes + kFacetBytes * std::uint64_t(count) == size) return read_binary(in, size, points, path);
    }
    in.clear();
    if (starts_with_solid(in)) return read_ascii(in, points, path);
    in.clear();
    return read_binary(in, size, points, path);
}

void write_stl(const fs::path& path, const geom::IndexedMesh& mesh) {
    const auto nf = mesh.F.rows();
    if (nf > std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument("binary STL holds at most 2^32-1 triangles");
    if (nf > 0 && (mesh.F.minCoeff() < 0 || mesh.F.maxCoeff() >= mesh.V.rows()))
        throw std::invalid_argument("write_stl: a face refers to a missing point");

    core::write_file_atomically(path, [&](std::ostream& out) {
        std::array<char, kHeaderBytes> header{};
        const char title[] = "binary STL written by Morcela";
        std::memcpy(header.data(), title, sizeof(title) - 1);
        const auto count = static_cast<std::uint32_t>(nf);
        std::memcpy(header.data() + 80, &count, 4);
        out.write(header.data(), header.size());

        constexpr Eigen::Index kChunk = 8192;
        std::vector<char> buffer(static_cast<std::size_t>(kChunk) * kFacetBytes);
        for (Eigen::Index start = 0; start < nf; start += kChunk) {
            const Eigen::Index end = std::min(nf, start + kChunk);
            char* p = buffer.data();
            for (Eigen::Index f = start; f < end; ++f) {
                const Eigen::Vector3d a = mesh.V.row(mesh.F(f, 0));
                const Eigen::Vector3d b = mesh.V.row(mesh.F(f, 1));
                const Eigen::Vector3d c = mesh.V.row(mesh.F(f, 2));
                Eigen::Vector3d n = (b - a).cross(c - a);
                const double len = n.norm();
                if (len > 0) n /= len;
                for (int k = 0; k < 3; ++k) put_float(p, static_cast<float>(n[k]));
                for (const auto* v : {&a, &b, &c})
                    for (int k = 0; k < 3; ++k) put_float(p, static_cast<float>((*v)[k]));
                std::memset(p, 0, 2);
                p += 2;
            }
            out.write(buffer.data(), p - buffer.data());
        }
    });
}

}  // namespace morcela::io
