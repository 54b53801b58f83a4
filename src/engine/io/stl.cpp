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

// A soup of n triangles: points 3 t, 3 t + 1, 3 t + 2 make triangle t.
geom::IndexedMesh soup(const std::vector<float>& coords, const fs::path& path) {
    const auto np = static_cast<Eigen::Index>(coords.size() / 3);
    geom::IndexedMesh mesh;
    mesh.V.resize(np, 3);
    for (Eigen::Index i = 0; i < np; ++i)
        for (int k = 0; k < 3; ++k) {
            const float v = coords[static_cast<std::size_t>(3 * i + k)];
            if (!std::isfinite(v)) throw FormatError(path, "non-finite point coordinates");
            mesh.V(i, k) = v;
        }
    mesh.F.resize(np / 3, 3);
    for (Eigen::Index t = 0; t < np / 3; ++t) mesh.F.row(t) << int(3 * t), int(3 * t + 1), int(3 * t + 2);
    return mesh;
}

geom::IndexedMesh read_binary(std::ifstream& in, std::uint64_t file_size, const fs::path& path) {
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

    std::vector<float> coords(std::size_t(count) * 9);
    constexpr std::size_t kChunk = 1 << 15;
    std::vector<char> buffer(kChunk * kFacetBytes);
    for (std::size_t start = 0; start < count; start += kChunk) {
        const std::size_t n = std::min<std::size_t>(kChunk, count - start);
        if (!in.read(buffer.data(), static_cast<std::streamsize>(n * kFacetBytes)))
            throw FormatError(path, "cannot read the STL triangles");
        for (std::size_t t = 0; t < n; ++t)
            std::memcpy(&coords[(start + t) * 9], buffer.data() + t * kFacetBytes + 12, 36);
    }
    return soup(coords, path);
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

geom::IndexedMesh read_ascii(std::ifstream& in, const fs::path& path) {
    in.clear();
    in.seekg(0);
    Words words(in);
    std::vector<float> coords;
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
                for (const auto* p : {&loop[0], &loop[k], &loop[k + 1]}) coords.insert(coords.end(), p->begin(), p->end());
            if (coords.size() / 3 > std::size_t(std::numeric_limits<int>::max()))
                throw FormatError(path, "too many triangles");
        }
    } catch (const std::length_error&) {
        throw FormatError(path, "ASCII STL: a word is too long");
    }
    return soup(coords, path);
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

geom::IndexedMesh read_stl(const fs::path& path) {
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
        if (in && kHeaderBytes + kFacetBytes * std::uint64_t(count) == size) return read_binary(in, size, path);
    }
    in.clear();
    if (starts_with_solid(in)) return read_ascii(in, path);
    in.clear();
    return read_binary(in, size, path);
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
