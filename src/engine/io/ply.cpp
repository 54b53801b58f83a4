/*
 * Reads ASCII and binary PLY files into an indexed triangle mesh with colours, and writes a
 * coloured mesh as binary PLY. Reading runs in a fixed order: read_header collects the elements
 * and their properties, check_counts compares the announced counts with the file's size,
 * read_element takes each element from one shared Input in header order and fills Content, and
 * to_mesh turns that into the mesh. Checking counts first keeps a false header from causing huge
 * allocations. Malformed data raises PlyError inside, which read_ply turns into a FormatError
 * naming the file. write_ply gives each face three vertices of its own, so that face colours can
 * be stored on vertices.
 */
#include "io/ply.hpp"

#include "core/atomic_file.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "io/format_error.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace morcela::io {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.io.ply"); }

// A malformed file; the reader adds the file's name.
struct PlyError : InputError {
    using InputError::InputError;
};

// Byte layout of the data part. The ASCII case ignores the declared scalar types when it reads
// values, while the binary cases depend on them for the size of every value.
enum class Format { Ascii, BinaryLittle, BinaryBig };
enum class Scalar { Int8, UInt8, Int16, UInt16, Int32, UInt32, Float32, Float64 };

// Accepts both the traditional names and those with a bit width. An unknown name gives none, which
// read_header refuses, because a value of unknown size could not be stepped over in binary data.
std::optional<Scalar> scalar_of(const std::string& name) {
    if (name == "char" || name == "int8") return Scalar::Int8;
    if (name == "uchar" || name == "uint8") return Scalar::UInt8;
    if (name == "short" || name == "int16") return Scalar::Int16;
    if (name == "ushort" || name == "uint16") return Scalar::UInt16;
    if (name == "int" || name == "int32") return Scalar::Int32;
    if (name == "uint" || name == "uint32") return Scalar::UInt32;
    if (name == "float" || name == "float32") return Scalar::Float32;
    if (name == "double" || name == "float64") return Scalar::Float64;
    return std::nullopt;
}

std::size_t scalar_size(Scalar s) {
    switch (s) {
        case Scalar::Int8: case Scalar::UInt8: return 1;
        case Scalar::Int16: case Scalar::UInt16: return 2;
        case Scalar::Int32: case Scalar::UInt32: case Scalar::Float32: return 4;
        case Scalar::Float64: return 8;
    }
    return 1;
}

// count_type matters only for a list, where it is the type of the length before the items; type is
// then the type of the items.
struct Property {
    std::string name;
    bool is_list = false;
    Scalar count_type = Scalar::UInt8;
    Scalar type = Scalar::Float32;
};

// The order of props is the order of the values within each record, so positions in it serve as
// column numbers.
struct Element {
    std::string name;
    std::uint64_t count = 0;
    std::vector<Property> props;

    // Names are tried in the order given, so an earlier name wins even if a later one stands first
    // in the file. The list flag must match too: a plain scalar called "vertex_indices" is not
    // taken for the corner list.
    int find(std::initializer_list<const char*> names, bool list) const {
        for (const char* wanted : names)
            for (std::size_t i = 0; i < props.size(); ++i)
                if (props[i].name == wanted && props[i].is_list == list) return static_cast<int>(i);
        return -1;
    }
};

// Buffered reading of the data part, binary values or ASCII tokens.
class Input {
public:
    // data_bytes: the size of the data part, for left().
    Input(std::ifstream& in, Format format, std::uint64_t data_bytes)
        : in_(in), format_(format), buffer_(1 << 20), data_bytes_(data_bytes) {}

    // Bytes of the data part not read yet.
    std::uint64_t left() const {
        // Bytes taken from the stream but still in the buffer count as unread. With 1000 bytes
        // fetched and 300 of them not used, 700 are taken. The result is 0, not a wrapped huge
        // number, should more be read than data_bytes_ said.
        const std::uint64_t taken = read_ - (size_ - pos_);
        return taken < data_bytes_ ? data_bytes_ - taken : 0;
    }

    // Whether n more values of a type can still follow (ASCII: a blank and a character each).
    bool holds(std::uint64_t n, Scalar type) const {
        // token_value leaves the blank after a token unread, so each further value needs at least
        // two bytes. After the 3 of "3 0 1 2" six bytes are left, just enough for three values.
        // Dividing what is left avoids the overflow that n * each could cause.
        const std::uint64_t each = format_ == Format::Ascii ? 2 : scalar_size(type);
        return n <= left() / each;
    }

    // Returns every type as a double, which represents 32-bit integers and floats exactly.
    // Big-endian values are reversed before loading, and little-endian ones are loaded as they
    // stand, so the host is taken to be little-endian.
    double value(Scalar type) {
        if (format_ == Format::Ascii) return token_value();
        unsigned char raw[8];
        const std::size_t n = scalar_size(type);
        bytes(raw, n);
        if (format_ == Format::BinaryBig) std::reverse(raw, raw + n);
        switch (type) {
            case Scalar::Int8: return static_cast<double>(static_cast<std::int8_t>(raw[0]));
            case Scalar::UInt8: return raw[0];
            case Scalar::Int16: return load<std::int16_t>(raw);
            case Scalar::UInt16: return load<std::uint16_t>(raw);
            case Scalar::Int32: return load<std::int32_t>(raw);
            case Scalar::UInt32: return load<std::uint32_t>(raw);
            case Scalar::Float32: return load<float>(raw);
            case Scalar::Float64: return load<double>(raw);
        }
        return 0.0;
    }

private:
    template <typename T> static double load(const unsigned char* raw) {
        T v;
        // Copied through memcpy because raw has no alignment guarantee for T.
        std::memcpy(&v, raw, sizeof v);
        return static_cast<double>(v);
    }

    // True when at least one unread byte is in the buffer. It fetches a new block only when the
    // old one is used up, so unread bytes are never overwritten; false means the end of the
    // stream.
    bool fill() {
        if (pos_ < size_) return true;
        in_.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        size_ = static_cast<std::size_t>(in_.gcount());
        read_ += size_;
        pos_ = 0;
        return size_ > 0;
    }

    void bytes(unsigned char* out, std::size_t n) {
        // The usual case, with the value wholly inside the buffer. A value split between two
        // blocks goes through the loop below, which refills in the middle.
        if (size_ - pos_ >= n) {
            std::memcpy(out, buffer_.data() + pos_, n);
            pos_ += n;
            return;
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (!fill()) throw PlyError("the PLY data ends early (truncated file)");
            out[i] = static_cast<unsigned char>(buffer_[pos_++]);
        }
    }

    double token_value() {
        token_.clear();
        for (;;) {
            // The end of the data also ends a token, so the last value needs no blank after it.
            // Only an empty token there means that a value is missing.
            if (!fill()) break;
            const char c = buffer_[pos_];
            const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
            // Stops before the blank without taking it, which holds() counts on.
            if (blank && !token_.empty()) break;
            ++pos_;
            if (!blank) {
                // Keeps data without blanks from piling up in the token: 65 characters pass and
                // the next one throws.
                if (token_.size() > 64) throw PlyError("the PLY data holds an overlong value");
                token_ += c;
            }
        }
        if (token_.empty()) throw PlyError("the PLY data ends early (truncated file)");
        double v = 0.0;
        const auto [end, ec] = std::from_chars(token_.data(), token_.data() + token_.size(), v);
        if (ec != std::errc() || end != token_.data() + token_.size())
            throw PlyError("the PLY data holds a value that is not a number: " + token_);
        return v;
    }

    std::ifstream& in_;
    Format format_;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
    std::size_t size_ = 0;
    std::uint64_t data_bytes_ = 0;
    std::uint64_t read_ = 0;  // bytes taken from the stream so far
    std::string token_;
};

struct Header {
    Format format = Format::Ascii;
    std::vector<Element> elements;
};

// Leaves the stream just after the end_header line, where the data part begins and where
// read_ply_data measures its start.
Header read_header(std::ifstream& in) {
    Header header;
    std::string line;
    std::size_t total = 0;
    bool first = true, has_format = false;
    for (;;) {
        if (!std::getline(in, line)) throw PlyError("the PLY header has no end_header line");
        // Counts the newline that getline removed. The limit of 1 MiB is for the header as a
        // whole, so many short lines reach it too.
        total += line.size() + 1;
        if (total > (1u << 20)) throw PlyError("the PLY header is too long");
        // Headers with CRLF line ends would otherwise keep a '\r' that shows up in error messages.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (first) {
            if (word != "ply") throw PlyError("not a PLY file (no 'ply' magic)");
            first = false;
            continue;
        }
        if (word == "end_header") break;
        if (word == "comment" || word == "obj_info" || word.empty()) continue;
        if (word == "format") {
            std::string kind;
            words >> kind;
            if (kind == "ascii") header.format = Format::Ascii;
            else if (kind == "binary_little_endian") header.format = Format::BinaryLittle;
            else if (kind == "binary_big_endian") header.format = Format::BinaryBig;
            else throw PlyError("unknown PLY format '" + kind + "'");
            has_format = true;
        } else if (word == "element") {
            Element element;
            std::string count;
            words >> element.name >> count;
            // The whole word must be an unsigned number, so "-1", "12x" and a missing count are
            // refused.
            const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), element.count);
            if (element.name.empty() || ec != std::errc() || end != count.data() + count.size())
                throw PlyError("bad PLY element line: " + line);
            header.elements.push_back(std::move(element));
        } else if (word == "property") {
            // A property belongs to the element line last read, so one must exist already.
            if (header.elements.empty()) throw PlyError("PLY property before any element: " + line);
            Property prop;
            std::string type;
            words >> type;
            if (type == "list") {
                std::string count_type, item_type;
                words >> count_type >> item_type >> prop.name;
                const auto c = scalar_of(count_type), t = scalar_of(item_type);
                if (!c || !t || prop.name.empty()) throw PlyError("bad PLY list property: " + line);
                prop.is_list = true;
                prop.count_type = *c;
                prop.type = *t;
            } else {
                words >> prop.name;
                const auto t = scalar_of(type);
                if (!t || prop.name.empty()) throw PlyError("bad PLY property: " + line);
                prop.type = *t;
            }
            header.elements.back().props.push_back(std::move(prop));
        } else {
            throw PlyError("unknown PLY header line: " + line);
        }
    }
    if (!has_format) throw PlyError("the PLY header names no format");
    return header;
}

// The fewest bytes one record of an element takes, its list `longer` holding at least
// `items` items: binary values at their size, ASCII values at a character and a blank
// each, an ASCII record without properties at its empty line.
std::uint64_t record_bytes(const Element& e, Format format, int longer = -1, std::uint64_t items = 0) {
    if (format == Format::Ascii && e.props.empty()) return 1;
    std::uint64_t bytes = 0;
    for (std::size_t p = 0; p < e.props.size(); ++p) {
        const Property& prop = e.props[p];
        // Only the list at position `longer` is counted with items; other lists count as empty,
        // with just their length value. A binary face with a uchar length and three int corners
        // takes 1 + 3 * 4 = 13 bytes, and in ASCII 2 * (1 + 3) = 8.
        const std::uint64_t n = static_cast<int>(p) == longer ? items : 0;
        if (format == Format::Ascii) bytes += 2 * (1 + n);
        else bytes += scalar_size(prop.is_list ? prop.count_type : prop.type) + n * scalar_size(prop.type);
    }
    return bytes;
}

// Refuses counts that the rest of the data part cannot hold. A binary element without
// properties takes no room, yet it cannot have more records than there are bytes left.
// The last ASCII value may end the file without a blank after it.
void check_counts(const Header& header, std::uint64_t data_bytes) {
    // For example, the single ASCII vertex "1 2 3" without a newline has 5 bytes, while
    // record_bytes asks for 6.
    const std::uint64_t room = data_bytes + (header.format == Format::Ascii ? 1 : 0);
    std::uint64_t needed = 0;
    for (const Element& e : header.elements) {
        const std::uint64_t left = room - needed;
        const std::uint64_t per = record_bytes(e, header.format);
        // Divides instead of multiplying, since a huge count times per could wrap around and pass.
        // As each element is held to what is left, needed never exceeds room and the subtraction
        // above cannot wrap. A size of 0 is handled apart to avoid dividing by it.
        if (e.count > (per == 0 ? left : left / per))
            throw PlyError("the PLY element '" + e.name + "' count exceeds the file");
        needed += e.count * per;
    }
}

// Clamps and cuts off the fraction: -5 gives 0, 127.9 gives 127 and 300 gives 255. The negated
// comparison sends NaN to 0 as well, which matters because converting it to a byte is undefined.
unsigned char to_byte(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 255.0) return 255;
    return static_cast<unsigned char>(v);
}

// Positions of the properties a reader uses in one element; -1 when absent.
struct Columns {
    int x = -1, y = -1, z = -1;
    int r = -1, g = -1, b = -1;  // all three, or none
    int corners = -1;

    // Throws when a vertex element lacks a coordinate or a face element lacks its corner list, so
    // later code can use those positions unchecked. Colours are optional, and an incomplete set
    // counts as none.
    Columns(const Element& e, bool is_vertex, bool is_face) {
        if (is_vertex) {
            x = e.find({"x"}, false), y = e.find({"y"}, false), z = e.find({"z"}, false);
            if (x < 0 || y < 0 || z < 0) throw PlyError("the vertices have no x, y, z");
        }
        if (is_vertex || is_face) {
            r = e.find({"red"}, false), g = e.find({"green"}, false), b = e.find({"blue"}, false);
            if (r < 0 || g < 0 || b < 0) r = g = b = -1;
        }
        if (is_face) {
            corners = e.find({"vertex_indices", "vertex_index"}, true);
            if (corners < 0) throw PlyError("the faces have no vertex_indices list");
        }
    }
    bool has_rgb() const { return r >= 0; }
    // Call only when has_rgb() is true, as the positions are -1 otherwise.
    geom::Rgb rgb(const std::vector<double>& scalar) const {
        return {to_byte(scalar[std::size_t(r)]), to_byte(scalar[std::size_t(g)]), to_byte(scalar[std::size_t(b)])};
    }
};

// What the data part holds, as it is read.
struct Content {
    // Taken from the header before any data is read, so face indices can be checked even if the
    // faces are stored before the vertices.
    std::uint64_t vertex_count = 0;
    std::uint64_t data_bytes = 0;             // size of the data part
    geom::IndexedMesh mesh;                   // the vertices
    std::vector<geom::Rgb> vertex_rgb;        // empty without vertex colours
    std::vector<std::array<int, 3>> triangles;
    bool keep_face_rgb = false;               // some face element has colours, the vertices none
    std::vector<geom::Rgb> triangle_rgb;      // kept only then, a colour per triangle
    bool any_face_rgb = false;                // some kept face has a colour of its own
    std::uint64_t skipped = 0;                // faces of fewer than 3 corners
};

// One element of the data part: the vertices and faces are kept, other elements skipped.
void read_element(Input& data, Format format, const Element& e, bool is_vertex, Content& content) {
    const bool is_face = e.name == "face";
    // Comes before the early return below, so a vertex or face element without properties is
    // refused and only other elements can be skipped that way.
    const Columns columns(e, is_vertex, is_face);
    if (e.props.empty()) return;  // nothing to read, the count was checked against the file
    if (is_vertex) {
        content.mesh.V.resize(static_cast<Eigen::Index>(e.count), 3);
        if (columns.has_rgb()) content.vertex_rgb.resize(static_cast<std::size_t>(e.count));
    }
    if (is_face) {
        // Room for as many triangles as the file can hold faces of three corners.
        const std::uint64_t fit = content.data_bytes / record_bytes(e, format, columns.corners, 3);
        // Only a starting capacity: a quad yields two triangles, so the vectors may still grow.
        // The smaller of count and fit keeps the reservation tied to the file's size. The divisor
        // is above 0 because Columns has already required the corner list.
        const auto more = static_cast<std::size_t>(std::min(e.count, fit));
        content.triangles.reserve(content.triangles.size() + more);
        if (content.keep_face_rgb) content.triangle_rgb.reserve(content.triangle_rgb.size() + more);
    }
    // One slot per property, reused for every record. Slots of list properties stay unused, as
    // list items do not go here.
    std::vector<double> scalar(e.props.size());
    std::vector<int> corners;
    for (std::uint64_t i = 0; i < e.count; ++i) {
        corners.clear();
        for (std::size_t p = 0; p < e.props.size(); ++p) {
            const Property& prop = e.props[p];
            if (!prop.is_list) {
                scalar[p] = data.value(prop.type);
                continue;
            }
            const double count = data.value(prop.count_type);
            // Checked while still a double, because casting a negative, huge or NaN value to an
            // integer is undefined. The negated comparison catches NaN, and a fractional length,
            // possible in ASCII or with a float type, is refused.
            if (!(count >= 0.0) || count != std::floor(count) || count > 1e9)
                throw PlyError("bad list length in element '" + e.name + "'");
            // Refuses a false length at once, before the loop starts reading items.
            if (!data.holds(static_cast<std::uint64_t>(count), prop.type))
                throw PlyError("a list of element '" + e.name + "' is longer than the rest of the file");
            const bool keep = is_face && static_cast<int>(p) == columns.corners;
            for (std::uint64_t k = 0; k < static_cast<std::uint64_t>(count); ++k) {
                const double index = data.value(prop.type);
                // Items that are not kept must still be read, or the next property would start in
                // the wrong place.
                if (!keep) continue;
                // With 8 vertices, 0 to 7 pass, while 8, -1, 2.5 and NaN are refused. The cast
                // below fits an int because read_ply_data limits the vertex count.
                if (!(index >= 0.0) || index != std::floor(index) || index >= static_cast<double>(content.vertex_count))
                    throw PlyError("face " + std::to_string(i) + " refers to a missing vertex");
                corners.push_back(static_cast<int>(index));
            }
        }
        if (is_vertex) {
            const auto id = static_cast<Eigen::Index>(i);
            for (int k = 0; k < 3; ++k) {
                const float v = static_cast<float>(scalar[std::size_t(k == 0 ? columns.x : k == 1 ? columns.y : columns.z)]);
                // Tested after narrowing to float, so that a double such as 1e300, which is finite
                // but too large for a float, is refused too.
                if (!std::isfinite(v)) throw PlyError("non-finite point coordinates");
                content.mesh.V(id, k) = v;
            }
            if (!content.vertex_rgb.empty()) content.vertex_rgb[std::size_t(i)] = columns.rgb(scalar);
        } else if (is_face) {
            // Such a face adds neither a triangle nor a colour and is only counted for the log.
            // Its values have been read by now, so the next record starts in the right place.
            if (corners.size() < 3) {
                ++content.skipped;
                continue;
            }
            const geom::Rgb rgb = columns.has_rgb() ? columns.rgb(scalar) : geom::DEFAULT_RGB;
            // Set only by a face that is kept. If the faces with colours are all skipped, the mesh
            // gets no face colours instead of a full set of defaults.
            content.any_face_rgb = content.any_face_rgb || columns.has_rgb();
            // A fan from the first corner: 0, 1, 2, 3 gives (0, 1, 2) and (0, 2, 3). The colour is
            // added once per triangle, not per face, so triangle_rgb stays in step with triangles.
            for (std::size_t k = 1; k + 1 < corners.size(); ++k) {
                content.triangles.push_back({corners[0], corners[k], corners[k + 1]});
                if (content.keep_face_rgb) content.triangle_rgb.push_back(rgb);
            }
            // Triangles of all face elements count together.
            if (content.triangles.size() > std::size_t(std::numeric_limits<int>::max())) throw PlyError("too many faces");
        }
    }
}

// The triangles with their colours: the first corner's, else the face's own (the default
// grey for a face whose element has none), else none. vertex_rgb, when given, takes the
// vertex colours.
geom::IndexedMesh to_mesh(Content&& content, std::vector<geom::Rgb>* vertex_rgb) {
    geom::IndexedMesh mesh = std::move(content.mesh);
    const auto& triangles = content.triangles;
    mesh.F.resize(static_cast<Eigen::Index>(triangles.size()), 3);
    for (std::size_t t = 0; t < triangles.size(); ++t)
        mesh.F.row(static_cast<Eigen::Index>(t)) << triangles[t][0], triangles[t][1], triangles[t][2];
    // Vertex colours win over face colours. Indexing is in range because each corner was checked
    // against the vertex count.
    if (!content.vertex_rgb.empty()) {
        mesh.face_rgb.resize(triangles.size());
        for (std::size_t t = 0; t < triangles.size(); ++t)
            mesh.face_rgb[t] = content.vertex_rgb[std::size_t(triangles[t][0])];
    } else if (content.any_face_rgb) {
        mesh.face_rgb = std::move(content.triangle_rgb);
    }
    // Moved out last, because the loop above still reads these colours.
    if (vertex_rgb) *vertex_rgb = std::move(content.vertex_rgb);
    return mesh;
}

geom::IndexedMesh read_ply_data(std::ifstream& in, const fs::path& path, std::vector<geom::Rgb>* vertex_rgb) {
    const Header header = read_header(in);
    std::error_code ec;
    const std::uint64_t file_size = fs::file_size(path, ec);
    // A failed tellg gives -1, which becomes larger than any file size as an unsigned number and
    // is refused by the next test.
    const auto data_start = static_cast<std::uint64_t>(in.tellg());
    if (ec || data_start > file_size) throw PlyError("cannot size the file");
    check_counts(header, file_size - data_start);

    const Element* vertex = nullptr;
    // If several elements are called "vertex", the last one is used. It is recognised by its
    // address later on, so the earlier ones are read past like other elements.
    for (const Element& e : header.elements)
        if (e.name == "vertex") vertex = &e;
    Content content;
    content.vertex_count = vertex ? vertex->count : 0;
    content.data_bytes = file_size - data_start;
    const bool has_vertex_rgb = vertex && Columns(*vertex, true, false).has_rgb();
    // Decided before reading, over all face elements, so that triangle_rgb has an entry for every
    // triangle from the first on. A face element without colours then adds default ones.
    for (const Element& e : header.elements)
        if (e.name == "face" && Columns(e, false, true).has_rgb()) content.keep_face_rgb = !has_vertex_rgb;
    if (content.vertex_count > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
        throw PlyError("too many vertices");

    // One Input serves all elements, because it reads ahead: the stream's own position is soon
    // past the value being parsed, and a second Input would miss the buffered bytes.
    Input data(in, header.format, content.data_bytes);
    for (const Element& e : header.elements) read_element(data, header.format, e, &e == vertex, content);
    if (content.skipped)
        logger().debug("skipped ", content.skipped, " PLY faces of fewer than 3 corners in ", path.string());
    return to_mesh(std::move(content), vertex_rgb);
}

}  // namespace

geom::IndexedMesh read_ply(const fs::path& path, std::vector<geom::Rgb>* vertex_rgb) {
    // Cleared first, so a failed read does not leave the colours of an earlier file in it.
    if (vertex_rgb) vertex_rgb->clear();
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw FormatError(path, "no such file");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw FormatError(path, "cannot open the file");
    try {
        return read_ply_data(in, path, vertex_rgb);
    } catch (const PlyError& error) {
        throw FormatError(path, error.what());
    }
}

void write_ply(const fs::path& path, const geom::IndexedMesh& mesh) {
    const Eigen::Index nf = mesh.F.rows();
    // These checks come before any output, so a mesh that fails them leaves an existing file as it
    // was.
    if (static_cast<Eigen::Index>(mesh.face_rgb.size()) != nf)
        throw InternalError("write_ply: the mesh has no colour for each face");
    // The largest index written is 3 * nf - 1. At the limit of 715827882 faces that is 2147483645,
    // which still fits an int.
    if (nf > Eigen::Index(std::numeric_limits<std::int32_t>::max() / 3))
        throw InternalError("write_ply: too many faces for a PLY with int indices");
    if (nf > 0 && (mesh.F.minCoeff() < 0 || mesh.F.maxCoeff() >= mesh.V.rows()))
        throw InternalError("write_ply: a face refers to a missing point");

    // The property order here must match the bytes written below: three floats and three colour
    // bytes per vertex, then a length byte and three ints per face.
    const std::string header = "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(3 * nf) +
                               "\nproperty float x\nproperty float y\nproperty float z\n"
                               "property uchar red\nproperty uchar green\nproperty uchar blue\n"
                               "element face " + std::to_string(nf) +
                               "\nproperty list uchar int vertex_indices\nend_header\n";
    core::write_file_atomically(path, [&](std::ostream& out) {
        out << header;
        constexpr Eigen::Index kChunk = 1 << 14;
        // A face takes 3 * (12 + 3) = 45 bytes as vertices and 1 + 12 = 13 as a list, so the same
        // buffer holds a chunk in both passes.
        std::vector<char> buffer(static_cast<std::size_t>(kChunk) * 45);
        for (Eigen::Index start = 0; start < nf; start += kChunk) {
            char* p = buffer.data();
            for (Eigen::Index f = start; f < std::min(nf, start + kChunk); ++f) {
                const geom::Rgb& colour = mesh.face_rgb[std::size_t(f)];
                for (int corner = 0; corner < 3; ++corner) {
                    for (int k = 0; k < 3; ++k) {
                        const float v = static_cast<float>(mesh.V(mesh.F(f, corner), k));
                        std::memcpy(p, &v, 4);
                        p += 4;
                    }
                    // The face's colour is repeated on each of its three vertices. read_ply takes
                    // a triangle's colour from its first corner and so gets the same one back.
                    std::memcpy(p, colour.data(), 3);
                    p += 3;
                }
            }
            out.write(buffer.data(), p - buffer.data());
        }
        // A second pass, because the header puts all vertices before the faces.
        for (Eigen::Index start = 0; start < nf; start += kChunk) {
            char* p = buffer.data();
            for (Eigen::Index f = start; f < std::min(nf, start + kChunk); ++f) {
                *p++ = 3;
                for (int k = 0; k < 3; ++k) {
                    // Vertices were written in face order, so face f owns 3f to 3f + 2: face 2
                    // refers to 6, 7 and 8.
                    const auto index = static_cast<std::int32_t>(3 * f + k);
                    std::memcpy(p, &index, 4);
                    p += 4;
                }
            }
            out.write(buffer.data(), p - buffer.data());
        }
    });
}

}  // namespace morcela::io
