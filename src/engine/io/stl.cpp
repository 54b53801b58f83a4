/*
 * Reads triangles from binary and ASCII STL files and writes them back as binary. The readers map
 * the file and let its size and first word decide the layout: binary bytes are viewed in place
 * through Facets, ASCII text goes through parse_ascii, which hands corners to a callback. From
 * there the corners become a mesh, a soup, indexed arrays in the caller's room, or just bounds,
 * for which a large binary file on Unix is read by slices instead of mapped. Facets does not own
 * its bytes, so the mapping or buffer behind it must outlive it. Threads that copy or measure
 * facets record a bad coordinate in an atomic flag, and the error is thrown only after the
 * parallel loop has ended.
 */
#include "io/stl.hpp"

#include "core/atomic_file.hpp"
#include "core/error.hpp"
#include "core/mapped_file.hpp"
#include "core/parallel.hpp"
#include "geom/exact_weld.hpp"
#include "io/file_bytes.hpp"
#include "io/format_error.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace morcela::io {

namespace fs = std::filesystem;

namespace {

// An 80-byte title followed by the 32-bit triangle count, which is why the count is read and
// written at offset 80.
constexpr std::uint64_t kHeaderBytes = 84;
// 12 bytes of normal, 36 of corners and 2 of attributes. As 50 is not a multiple of 4, floats
// inside the records are often unaligned and are moved with memcpy.
constexpr std::uint64_t kFacetBytes = 50;

// Takes p by reference and leaves it just past the value, so successive calls lay out a record
// field by field.
void put_float(char*& p, float value) {
    static_assert(sizeof(float) == 4);
    std::memcpy(p, &value, 4);  // STL is little-endian, as are the machines we build for
    p += 4;
}

// Collects triangles corner by corner; shared, the corners of the same coordinates are welded
// into the point met first.
class Corners {
public:
    explicit Corners(StlPoints points) : shared_(points == StlPoints::Shared) {}

    void add(const float* p) { xyz_.insert(xyz_.end(), p, p + 3); }

    // Corner c belongs to triangle c / 3 at position c % 3, so corner 7 is the second corner of
    // triangle 2. Unshared, each corner keeps its own number as point id; shared, the ids come
    // from the weld.
    geom::IndexedMesh finish() const {
        geom::IndexedMesh mesh;
        const std::size_t nc = xyz_.size() / 3;
        mesh.F.resize(static_cast<Eigen::Index>(nc / 3), 3);
        const auto put_point = [&](std::uint32_t id, std::size_t c) {
            for (int k = 0; k < 3; ++k) mesh.V(Eigen::Index(id), k) = xyz_[3 * c + std::size_t(k)];
        };
        const auto put_corner = [&](std::size_t c, std::uint32_t id) {
            mesh.F(Eigen::Index(c / 3), Eigen::Index(c % 3)) = static_cast<int>(id);
        };
        // V gets its size only here, because the number of shared points is not known before the
        // weld; it has to run before put_point.
        const auto sized = [&](std::size_t points) { mesh.V.resize(static_cast<Eigen::Index>(points), 3); };
        if (!shared_) {
            sized(nc);
            for (std::size_t c = 0; c < nc; ++c) put_point(std::uint32_t(c), c), put_corner(c, std::uint32_t(c));
            return mesh;
        }
        // Carries the weld's result into the numbering: the first call fills it and the second
        // reads it, so their order is fixed.
        std::vector<std::uint32_t> first(nc);
        geom::first_of_equal_keys<geom::WeldKey<float>>(
            nc, [&](std::size_t c) { return geom::weld_key(&xyz_[3 * c]); }, first.data());
        geom::number_in_order_of_use(nc, nc, first.data(), geom::CornersAreItems{}, sized, put_point, put_corner);
        return mesh;
    }

private:
    bool shared_;
    std::vector<float> xyz_;  // x, y, z per corner, three corners per triangle
};

// Whether the bits are those of an infinity or a NaN.
inline bool non_finite_bits(std::uint32_t b) { return (b & 0x7f800000u) == 0x7f800000u; }

// The facets of a binary STL held in memory: corner c of the file at corner(c).
struct Facets {
    // Already past the 84-byte header when it points into a whole file; for a slice it is the
    // start of the slice's buffer, and corners are then counted from there.
    const char* data;  // the first facet
    std::size_t count;
    // Skips whole records, then the normal, then the corners before this one: corner 7 lies at 2 *
    // 50 + 12 + 1 * 12 = 124 bytes from data.
    const char* corner(std::size_t c) const { return data + (c / 3) * kFacetBytes + 12 + (c % 3) * 12; }
};

// Point 3t + k is corner k of triangle t, so each thread writes only the rows of its own triangles
// and needs no lock. Both matrices get their full size before the loop starts.
geom::IndexedMesh per_triangle_points(const Facets& facets, const fs::path& path) {
    const std::size_t nc = 3 * facets.count;
    geom::IndexedMesh mesh;
    mesh.V.resize(static_cast<Eigen::Index>(nc), 3);
    mesh.F.resize(static_cast<Eigen::Index>(facets.count), 3);
    std::atomic<bool> finite{true};
    core::parallel_ranges(facets.count, 1 << 15, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t t = begin; t < end; ++t)
            for (int k = 0; k < 3; ++k) {
                const std::size_t c = 3 * t + std::size_t(k);
                float p[3];
                // A direct float read would be misaligned for many facets: the corners of facet 0
                // start at file offset 96, those of facet 1 at 146.
                std::memcpy(p, facets.corner(c), 12);
                for (int a = 0; a < 3; ++a) {
                    if (!std::isfinite(p[a])) finite = false;
                    mesh.V(Eigen::Index(c), a) = p[a];
                }
                mesh.F(Eigen::Index(t), k) = static_cast<int>(c);
            }
    });
    if (!finite) throw FormatError(path, "non-finite point coordinates");
    return mesh;
}

// Shared points numbered in order of first use, by the exact weld of the corners (each corner
// its own item). sized(points) is called once before put_point(id, coordinates) for each point
// and put_corner(triangle, k, id) for each corner, both from several threads.
template <typename Sized, typename PutPoint, typename PutCorner>
void shared_points(const Facets& facets, const fs::path& path, Sized&& sized, PutPoint&& put_point,
                   PutCorner&& put_corner) {
    const std::size_t nc = 3 * facets.count;
    // Keys are made straight from the file's bytes, so the weld needs no decoded copy of the
    // coordinates.
    const auto key_at = [&](std::size_t c) { return geom::weld_key_of_bytes(facets.corner(c)); };
    // Lets the weld itself refuse infinities and NaNs, which spares a separate pass over the
    // corners. The error is thrown before sized is called, so nothing has been asked of the caller
    // for such a file.
    const auto finite = [](const geom::WeldKey<float>& k) {
        return !(non_finite_bits(k.x) || non_finite_bits(k.y) || non_finite_bits(k.z));
    };
    // Left uninitialised to avoid clearing memory that the weld fills before the numbering reads
    // it.
    auto first = std::make_unique_for_overwrite<std::uint32_t[]>(nc);
    if (!geom::first_of_equal_keys<geom::WeldKey<float>>(nc, key_at, finite, first.get()))
        throw FormatError(path, "non-finite point coordinates");
    geom::number_in_order_of_use(
        nc, nc, first.get(), geom::CornersAreItems{}, sized,
        [&](std::uint32_t id, std::size_t c) {
            // The point's coordinates are read again from corner c in the file, not taken from its
            // weld key.
            float p[3];
            std::memcpy(p, facets.corner(c), 12);
            put_point(id, p);
        },
        [&](std::size_t c, std::uint32_t id) { put_corner(c / 3, int(c % 3), id); });
}

geom::IndexedMesh shared_points(const Facets& facets, const fs::path& path) {
    geom::IndexedMesh mesh;
    // Both matrices are sized in the first callback and not resized afterwards, which lets the
    // other two write entries from several threads.
    shared_points(
        facets, path,
        [&](std::size_t points) {
            mesh.V.resize(static_cast<Eigen::Index>(points), 3);
            mesh.F.resize(static_cast<Eigen::Index>(facets.count), 3);
        },
        [&](std::uint32_t id, const float* p) {
            for (int a = 0; a < 3; ++a) mesh.V(Eigen::Index(id), a) = p[a];
        },
        [&](std::size_t t, int k, std::uint32_t id) { mesh.F(Eigen::Index(t), k) = static_cast<int>(id); });
    return mesh;
}

// The room storage gives for the corners of n triangles.
float* soup_storage(const std::function<float*(std::size_t)>& storage, std::size_t n) {
    // A null result is accepted only for n == 0, where nothing will be written.
    float* out = storage(n);
    if (!out && n > 0) throw InternalError("read_stl_soup: no room given for the triangles");
    return out;
}

// The facets a binary STL announces, refused when the file cannot hold them.
Facets binary_facets(std::string_view bytes, const fs::path& path) {
    // Must come first: the count is read at offset 80, and the subtraction below would wrap around
    // for a shorter file.
    if (bytes.size() < kHeaderBytes) throw FormatError(path, "too short for an STL file");
    std::uint32_t count = 0;
    std::memcpy(&count, bytes.data() + 80, 4);
    // Rounds down, so bytes after the last whole facet do not count. A file of 200 bytes has room
    // for (200 - 84) / 50 = 2 facets: a header announcing 2 passes and the last 16 bytes are
    // ignored, one announcing 3 is refused.
    const std::uint64_t present = (bytes.size() - kHeaderBytes) / kFacetBytes;
    if (count > present)
        throw FormatError(path, "truncated: the header announces " + std::to_string(count) + " triangles, the file holds " +
                                    std::to_string(present));
    // Corner numbers are stored as int in the faces, which limits a file to 715827882 triangles.
    // The product is taken in 64 bits so that it cannot wrap.
    if (std::uint64_t(count) * 3 > std::uint64_t(std::numeric_limits<int>::max()))
        throw FormatError(path, "too many triangles (" + std::to_string(count) + ")");
    return {bytes.data() + kHeaderBytes, count};
}

geom::IndexedMesh read_binary(std::string_view bytes, StlPoints points, const fs::path& path) {
    const Facets facets = binary_facets(bytes, path);
    return points == StlPoints::Shared ? shared_points(facets, path) : per_triangle_points(facets, path);
}

// The triangles' corners copied out of the file, 36 bytes a facet past its normal.
void read_binary_soup(std::string_view bytes, const fs::path& path,
                      const std::function<float*(std::size_t)>& storage) {
    const Facets facets = binary_facets(bytes, path);
    // The room is requested once the header has been accepted but before the coordinates are
    // checked, so on a non-finite coordinate the caller's room has already been written to when
    // the error is thrown.
    float* out = soup_storage(storage, facets.count);
    std::atomic<bool> finite{true};
    core::parallel_ranges(facets.count, 1 << 15, [&](std::size_t begin, std::size_t end, unsigned) {
        std::uint32_t exponents = 0;  // all ones in some coordinate's exponent: not finite
        for (std::size_t t = begin; t < end; ++t) {
            const char* facet = facets.data + t * kFacetBytes + 12;
            float* corners = out + 9 * t;
            // The three corners are contiguous in the record, so one copy moves all nine floats;
            // triangle t lands at float 9t, apart from those of other threads.
            std::memcpy(corners, facet, 36);
            for (int k = 0; k < 9; ++k) {
                std::uint32_t b;
                std::memcpy(&b, facet + 4 * k, 4);
                // The comparison gives 0 or 1 and is merged without a branch. Once set, the flag
                // stays set to the end of the range.
                exponents |= std::uint32_t((b & 0x7F800000u) == 0x7F800000u);
            }
        }
        // At most one write to the shared flag per range, instead of one per bad coordinate.
        if (exponents) finite = false;
    });
    if (!finite) throw FormatError(path, "non-finite point coordinates");
}

// Whitespace-separated words of a text.
class Words {
public:
    // Keeps only a view; the words it returns point into the same text, which must stay alive
    // while they are used.
    explicit Words(std::string_view text) : text_(text) {}

    // The next word; empty at the end of the text.
    std::string_view next() {
        while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
        const std::size_t start = pos_;
        while (pos_ < text_.size() && !is_blank(text_[pos_])) ++pos_;
        // A word of up to 256 bytes is accepted. parse_ascii turns this exception into a
        // FormatError, since the path is not known here.
        if (pos_ - start > 256) throw std::length_error("overlong word");
        return text_.substr(start, pos_ - start);
    }

private:
    static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Only word is folded to lower case, so keyword must be given in lower case: "FACET" matches
// "facet".
bool is_word(std::string_view word, std::string_view keyword) {
    return word.size() == keyword.size() &&
           std::equal(word.begin(), word.end(), keyword.begin(),
                      [](char a, char b) { return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b; });
}

// Calls add(corner) with the x, y, z of each corner of the ASCII STL text, three per
// triangle, after checking it.
template <typename Add>
void parse_ascii(std::string_view text, const fs::path& path, Add&& add) {
    // Triangles are handed to add facet by facet, so those before a malformed facet have already
    // been delivered when the error is thrown. Callers collect them locally and drop them in that
    // case.
    Words words(text);
    std::size_t corners = 0;
    std::vector<std::array<float, 3>> loop;
    const auto number = [&](std::string_view what) {
        const std::string_view w = words.next();
        float v = 0.0f;
        const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
        // The whole word has to be consumed: "1.5x" stops at the x and is refused. A value too
        // large for a float, such as 1e60, is refused here too, through ec.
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
            // The text may end only here, between facets. Inside a facet the empty word matches no
            // keyword and is no number, so a text cut short is refused.
            if (!is_word(w, "facet")) continue;  // solid, endsolid and their names
            expect("normal");
            // The normal must be three numbers, but its values are dropped.
            for (int k = 0; k < 3; ++k) number("a normal");
            expect("outer");
            expect("loop");
            loop.clear();
            // Reuses w, so the first word that is not "vertex" is still at hand for the "endloop"
            // check.
            for (w = words.next(); is_word(w, "vertex"); w = words.next()) {
                std::array<float, 3> p{};
                for (float& v : p) v = number("a vertex coordinate");
                loop.push_back(p);
                // Bounds the memory one facet can take before its "endloop" is seen.
                if (loop.size() > 1000000) throw FormatError(path, "ASCII STL: a facet of too many vertices");
            }
            if (!is_word(w, "endloop"))
                throw FormatError(path, "ASCII STL: 'endloop' expected, found '" + std::string(w) + "'");
            expect("endfacet");
            // Vertices 0, 1, 2, 3 give the triangles (0, 1, 2) and (0, 2, 3). Fewer than three
            // vertices give none; writing k + 1 < size instead of k < size - 1 keeps an empty loop
            // from wrapping around.
            for (std::size_t k = 1; k + 1 < loop.size(); ++k)
                for (const auto* p : {&loop[0], &loop[k], &loop[k + 1]}) {
                    // from_chars accepts words such as "inf" and "nan" as numbers, so they have to
                    // be caught here.
                    for (const float v : *p)
                        if (!std::isfinite(v)) throw FormatError(path, "non-finite point coordinates");
                    // Corners are numbered with int in a mesh, hence the same kind of limit as for
                    // binary files.
                    if (corners++ >= std::size_t(std::numeric_limits<int>::max()))
                        throw FormatError(path, "too many triangles");
                    add(p->data());
                }
        }
    } catch (const std::length_error&) {
        throw FormatError(path, "ASCII STL: a word is too long");
    }
}

geom::IndexedMesh read_ascii(std::string_view text, StlPoints points, const fs::path& path) {
    Corners corners(points);
    parse_ascii(text, path, [&](const float* p) { corners.add(p); });
    return corners.finish();
}

// The triangle count is known only at the end of the text, so the corners are gathered first. The
// caller's storage is asked for after the whole text has been accepted, never for a malformed one.
void read_ascii_soup(std::string_view text, const fs::path& path, const std::function<float*(std::size_t)>& storage) {
    std::vector<float> xyz;
    parse_ascii(text, path, [&](const float* p) { xyz.insert(xyz.end(), p, p + 3); });
    float* out = soup_storage(storage, xyz.size() / 9);
    std::copy(xyz.begin(), xyz.end(), out);
}

bool starts_with_solid(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) ++i;
    // The length is tested first, so a file shorter than the word is simply not a match. What
    // follows the five letters is not looked at.
    return bytes.size() - i >= 5 && is_word(bytes.substr(i, 5), "solid");
}

// The triangle count of bytes laid out exactly as a binary STL; none otherwise.
std::optional<std::uint32_t> binary_count(std::string_view bytes) {
    // Stricter than binary_facets, which tolerates trailing bytes: 2 triangles need exactly 84 + 2
    // * 50 = 184 bytes. That exactness lets a binary file whose title begins with "solid" still be
    // read as binary.
    if (bytes.size() < kHeaderBytes) return std::nullopt;
    std::uint32_t count = 0;
    std::memcpy(&count, bytes.data() + 80, 4);
    if (kHeaderBytes + kFacetBytes * std::uint64_t(count) != bytes.size()) return std::nullopt;
    return count;
}

// ASCII when the file is not laid out as binary and begins with "solid".
bool is_ascii(std::string_view bytes) { return !binary_count(bytes) && starts_with_solid(bytes); }

}  // namespace

geom::IndexedMesh read_stl(const fs::path& path, StlPoints points) {
    std::optional<core::MappedFile> file;
    map_mesh_file(path, file);
    // A view into the mapping, valid only while file lives; the mesh returned holds its own
    // copies.
    const std::string_view bytes = file->bytes();
    return is_ascii(bytes) ? read_ascii(bytes, points, path) : read_binary(bytes, points, path);
}

void read_stl_soup(const fs::path& path, const std::function<float*(std::size_t triangles)>& storage) {
    std::optional<core::MappedFile> file;
    map_mesh_file(path, file);
    const std::string_view bytes = file->bytes();
    if (is_ascii(bytes)) read_ascii_soup(bytes, path, storage);
    else read_binary_soup(bytes, path, storage);
}

namespace {

using FloatBounds = std::array<float, 6>;
// An empty interval per axis: the first finite coordinate replaces both ends, and a slot no thread
// has used changes nothing when joined.
constexpr FloatBounds kNoBounds{INFINITY, -INFINITY, INFINITY, -INFINITY, INFINITY, -INFINITY};

// Widens bounds by the corners of the facets; false when a coordinate is not finite.
bool widen_by_corners(const Facets& facets, FloatBounds& bounds) {
    FloatBounds b = bounds;  // local: the callers' bounds share cache lines between threads
    bool finite = true;
    for (std::size_t c = 0; c < 3 * facets.count; ++c) {
        float p[3];
        std::memcpy(p, facets.corner(c), 12);
        for (int a = 0; a < 3; ++a) {
            // The loop goes on after a bad value. A NaN compares false and leaves the bounds as
            // they were, so only this flag reveals it; the bounds mean nothing when false is
            // returned.
            finite &= std::isfinite(p[a]);
            b[2 * a] = std::min(b[2 * a], p[a]);
            b[2 * a + 1] = std::max(b[2 * a + 1], p[a]);
        }
    }
    bounds = b;
    return finite;
}

// Even entries are minima and odd ones maxima. Without any corner the result stays infinite, so
// callers must deal with an empty file themselves.
std::array<double, 6> joined_bounds(const std::vector<FloatBounds>& partial) {
    std::array<double, 6> bounds{};
    for (int a = 0; a < 6; ++a) bounds[a] = a % 2 ? -INFINITY : INFINITY;
    for (const auto& b : partial)
        for (int a = 0; a < 3; ++a) {
            bounds[2 * a] = std::min(bounds[2 * a], double(b[2 * a]));
            bounds[2 * a + 1] = std::max(bounds[2 * a + 1], double(b[2 * a + 1]));
        }
    return bounds;
}

#if defined(__unix__) || defined(__APPLE__)
// The bounds of a large binary STL read by slices, on every core, into buffers of a few
// megabytes: no room for the whole file, no fresh memory to fault in. nullopt for a small file
// or one not laid out as binary (the mapped path handles those, and their errors).
std::optional<std::array<double, 6>> streamed_binary_bounds(const fs::path& path) {
    constexpr std::uint64_t kStreamFrom = std::uint64_t{16} << 20;
    // 65536 facets are 3276800 bytes, the most one thread's buffer takes.
    constexpr std::size_t kSliceFacets = std::size_t{1} << 16;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // Closes the descriptor on each way out, the exceptions below included.
    const struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || std::uint64_t(st.st_size) < kStreamFrom) return std::nullopt;
    char header[kHeaderBytes];
    if (::pread(fd, header, kHeaderBytes, 0) != static_cast<ssize_t>(kHeaderBytes)) return std::nullopt;
    std::uint32_t count = 0;
    std::memcpy(&count, header + 80, 4);
    // The same exact-size test as binary_count, made on the size from fstat, so that an ASCII or
    // oddly sized file falls back to the mapped path.
    if (kHeaderBytes + kFacetBytes * std::uint64_t(count) != std::uint64_t(st.st_size)) return std::nullopt;

    // One slot per w. The size must be computed from the same count and grain as the loop below,
    // since w indexes it.
    std::vector<FloatBounds> partial(core::parallel_range_count(count, kSliceFacets), kNoBounds);
    std::atomic<bool> finite{true}, read_whole{true};
    core::parallel_ranges(count, kSliceFacets, [&](std::size_t begin, std::size_t end, unsigned w) {
        // A range may be longer than a slice; it is then walked slice by slice through this one
        // buffer.
        std::vector<char> slice(std::min(end - begin, kSliceFacets) * kFacetBytes);
        // Checking read_whole before each slice makes the other threads stop soon after one of
        // them fails.
        for (std::size_t first = begin; first < end && read_whole; first += kSliceFacets) {
            const std::size_t n = std::min(kSliceFacets, end - first);
            std::size_t got = 0;
            while (got < n * kFacetBytes) {
                // pread takes its own offset and leaves the file position alone, so the threads
                // can share fd. Facet 65536, for instance, starts at 84 + 50 * 65536 = 3276884.
                const ssize_t r = ::pread(fd, slice.data() + got, n * kFacetBytes - got,
                                          static_cast<off_t>(kHeaderBytes + kFacetBytes * first + got));
                // Interrupted by a signal before reading anything: the same read is tried again.
                if (r < 0 && errno == EINTR) continue;
                // 0 means the file ends before the size seen by fstat, as when it is shortened
                // meanwhile; it counts as a failure, and without this test the loop would not end.
                if (r <= 0) {
                    read_whole = false;
                    return;
                }
                got += static_cast<std::size_t>(r);
            }
            if (!widen_by_corners(Facets{slice.data(), n}, partial[w])) finite = false;
        }
    });
    // Tested before finite, which says nothing about the slices that were not read.
    if (!read_whole) throw FormatError(path, "cannot read the file");
    if (!finite) throw FormatError(path, "non-finite point coordinates");
    return joined_bounds(partial);  // count > 0: the file holds 16 MB of facets
}
#endif

}  // namespace

void read_stl_indexed(const fs::path& path, const std::function<float*(std::size_t points)>& points,
                      const std::function<std::int32_t*(std::size_t triangles)>& triangles) {
    // Passes the caller's pointer through, refusing null unless there is nothing to store.
    const auto room = [](auto* at, std::size_t n) {
        if (!at && n > 0) throw InternalError("read_stl_indexed: no room given");
        return at;
    };
    std::optional<core::MappedFile> file;
    map_mesh_file(path, file);
    const std::string_view bytes = file->bytes();
    if (is_ascii(bytes)) {
        const geom::IndexedMesh mesh = read_ascii(bytes, StlPoints::Shared, path);
        float* p = room(points(static_cast<std::size_t>(mesh.V.rows())), static_cast<std::size_t>(mesh.V.rows()));
        // The mesh's coordinates came from floats, so narrowing them back loses nothing.
        for (Eigen::Index i = 0; i < mesh.V.rows(); ++i)
            for (int a = 0; a < 3; ++a) p[3 * i + a] = static_cast<float>(mesh.V(i, a));
        std::int32_t* t = room(triangles(static_cast<std::size_t>(mesh.F.rows())), static_cast<std::size_t>(mesh.F.rows()));
        for (Eigen::Index f = 0; f < mesh.F.rows(); ++f)
            for (int k = 0; k < 3; ++k) t[3 * f + k] = mesh.F(f, k);
        return;
    }
    const Facets facets = binary_facets(bytes, path);
    float* p = nullptr;
    std::int32_t* t = nullptr;
    // p and t are set in the first callback, which runs once before the others, and are only read
    // by the threads that fill the room. A file with a non-finite coordinate is refused before
    // either function is called.
    shared_points(
        facets, path,
        [&](std::size_t n) {
            p = room(points(n), n);
            t = room(triangles(facets.count), facets.count);
        },
        [&](std::uint32_t id, const float* q) { std::copy(q, q + 3, p + 3 * std::size_t(id)); },
        [&](std::size_t tri, int k, std::uint32_t id) { t[3 * tri + std::size_t(k)] = static_cast<std::int32_t>(id); });
}

std::array<double, 6> read_stl_bounds(const fs::path& path) {
#if defined(__unix__) || defined(__APPLE__)
    // An empty result means the file was not taken on, not that it failed; errors met while
    // streaming are thrown.
    if (auto streamed = streamed_binary_bounds(path)) return *streamed;
#endif
    // A binary file's corners are read in place; any other file through its mesh.
    std::optional<core::MappedFile> file;
    map_mesh_file(path, file);
    const std::string_view bytes = file->bytes();
    const std::optional<std::uint32_t> binary = binary_count(bytes);
    const std::uint32_t count = binary.value_or(0);
    std::array<double, 6> bounds{};
    // Also reached by a binary file with trailing bytes, since binary_count wants the exact size;
    // read_stl maps the file anew and settles its format and errors.
    if (!binary) {
        const geom::IndexedMesh mesh = read_stl(path);
        // minCoeff and maxCoeff need at least one row, so a mesh without points returns the zeros
        // here.
        if (mesh.V.rows() == 0) return bounds;
        for (int a = 0; a < 3; ++a) bounds[2 * a] = mesh.V.col(a).minCoeff(), bounds[2 * a + 1] = mesh.V.col(a).maxCoeff();
        return bounds;
    }
    const Facets facets{bytes.data() + kHeaderBytes, count};
    constexpr std::size_t kGrain = std::size_t{1} << 15;
    std::vector<FloatBounds> partial(core::parallel_range_count(count, kGrain), kNoBounds);
    std::atomic<bool> finite{true};
    core::parallel_ranges(count, kGrain, [&](std::size_t begin, std::size_t end, unsigned w) {
        // Each range gets its own view, moved on by begin whole records, and widens only its own
        // slot.
        if (!widen_by_corners(Facets{facets.data + begin * kFacetBytes, end - begin}, partial[w])) finite = false;
    });
    if (!finite) throw FormatError(path, "non-finite point coordinates");
    // Joining slots that saw no corner would give infinities instead of the promised zeros.
    if (count == 0) return bounds;
    return joined_bounds(partial);
}

void write_stl(const fs::path& path, const geom::IndexedMesh& mesh) {
    const auto nf = mesh.F.rows();
    if (nf > std::numeric_limits<std::uint32_t>::max())
        throw InternalError("binary STL holds at most 2^32-1 triangles");
    // Runs before the file is touched, so a bad mesh leaves an existing file as it was. The nf > 0
    // test is needed because minCoeff cannot be taken of an empty matrix.
    if (nf > 0 && (mesh.F.minCoeff() < 0 || mesh.F.maxCoeff() >= mesh.V.rows()))
        throw InternalError("write_stl: a face refers to a missing point");

    core::write_file_atomically(path, [&](std::ostream& out) {
        // Zero-filled, so the rest of the title field is zeros. The title must not begin with
        // "solid", which readers may take as the sign of an ASCII file.
        std::array<char, kHeaderBytes> header{};
        const char title[] = "binary STL written by Morcela";
        std::memcpy(header.data(), title, sizeof(title) - 1);
        const auto count = static_cast<std::uint32_t>(nf);
        std::memcpy(header.data() + 80, &count, 4);
        out.write(header.data(), header.size());

        constexpr Eigen::Index kChunk = 8192;
        // One buffer of 409600 bytes is reused for each chunk, so memory does not grow with the
        // mesh.
        std::vector<char> buffer(static_cast<std::size_t>(kChunk) * kFacetBytes);
        for (Eigen::Index start = 0; start < nf; start += kChunk) {
            const Eigen::Index end = std::min(nf, start + kChunk);
            char* p = buffer.data();
            for (Eigen::Index f = start; f < end; ++f) {
                const Eigen::Vector3d a = mesh.V.row(mesh.F(f, 0));
                const Eigen::Vector3d b = mesh.V.row(mesh.F(f, 1));
                const Eigen::Vector3d c = mesh.V.row(mesh.F(f, 2));
                // Computed from the mesh's own coordinates, before they are rounded to float.
                // Corners (0,0,0), (1,0,0), (0,1,0) give (0,0,1): counter-clockwise seen from
                // outside points outwards.
                Eigen::Vector3d n = (b - a).cross(c - a);
                const double len = n.norm();
                // A triangle without area keeps the normal (0,0,0); dividing by its zero length
                // would write NaNs.
                if (len > 0) n /= len;
                for (int k = 0; k < 3; ++k) put_float(p, static_cast<float>(n[k]));
                for (const auto* v : {&a, &b, &c})
                    for (int k = 0; k < 3; ++k) put_float(p, static_cast<float>((*v)[k]));
                // The attribute bytes are left at zero but must be counted, or the next record
                // would start 2 bytes early.
                std::memset(p, 0, 2);
                p += 2;
            }
            // Writes only what was filled: with 10000 triangles the second chunk holds 1808 of
            // them, 90400 bytes.
            out.write(buffer.data(), p - buffer.data());
        }
    });
}

}  // namespace morcela::io
