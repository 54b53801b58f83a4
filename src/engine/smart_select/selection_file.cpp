/*
 * Writes a face selection as a small binary PLY, reads such files back, and picks their names.
 * Writing re-indexes the used points so that the file stands alone. Reading parses the header into
 * elements and properties, then walks the body once, in header order, through a bounded reader
 * that carries the position. A read file has its own numbering, so match_selection ties its
 * triangles to engine faces by looking up their centroids in a k-d tree. The naming functions look
 * at the folder or the typed text and write nothing.
 */
#include "smart_select/selection_file.hpp"

#include "core/atomic_file.hpp"
#include "geom/kdtree.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string_view>

namespace fs = std::filesystem;

namespace morcela::smart_select {

// Keeps the ids that lie inside the faces, numbers the points they use, then writes both in that
// numbering. The content is built in memory first, so a bad vertex id throws before the file is
// touched.
std::size_t write_selection_ply(const fs::path& path, const PointArray& points, const FaceArray& faces,
                                const FaceSet& selection) {
    std::vector<FaceId> ids;
    ids.reserve(selection.size());
    for (FaceId f : selection)
        if (f >= 0 && f < faces.rows()) ids.push_back(f);
    // Rank of each used point in ascending point order.
    std::vector<std::int32_t> rank(std::size_t(points.rows()), -1);
    for (FaceId f : ids)
        for (int k = 0; k < 3; ++k) {
            const VertexId v = faces(f, k);
            if (v < 0 || v >= points.rows()) throw std::runtime_error("selection face outside the points");
            rank[std::size_t(v)] = 0;
        }
    // Replaces the marks by running numbers: if points 4, 7 and 9 are used, they become 0, 1 and
    // 2. The points are written in the same ascending walk, so rank r is position r in the file.
    std::int32_t used = 0;
    for (auto& r : rank)
        if (r == 0) r = used++;

    std::string header = "ply\nformat binary_little_endian 1.0\ncomment Morcela face selection\n";
    header += "element vertex " + std::to_string(used) + "\nproperty float x\nproperty float y\nproperty float z\n";
    header += "element face " + std::to_string(ids.size()) + "\nproperty list uchar int vertex_indices\nend_header\n";
    std::string body;
    // 12 bytes are the three floats of a point; 13 are the one-byte corner count and three
    // four-byte indices of a face, as the header declares them.
    body.reserve(std::size_t(used) * 12 + ids.size() * 13);
    const auto put = [&body](auto value) {
        char bytes[sizeof value];
        std::memcpy(bytes, &value, sizeof value);
        if constexpr (std::endian::native == std::endian::big) std::reverse(bytes, bytes + sizeof value);
        body.append(bytes, sizeof value);
    };
    for (Eigen::Index v = 0; v < points.rows(); ++v)
        if (rank[std::size_t(v)] >= 0)
            for (int k = 0; k < 3; ++k) put(static_cast<float>(points(v, k)));
    for (FaceId f : ids) {
        body.push_back(char(3));
        for (int k = 0; k < 3; ++k) put(rank[std::size_t(faces(f, k))]);
    }
    core::write_file_atomically(path, [&](std::ostream& out) { out << header << body; });
    return ids.size();
}

namespace {

[[noreturn]] void unreadable(const std::string& why) { throw SelectionFileRefused(SelectionFileError::unreadable, why); }

enum class Format { ascii, little, big };

struct Property {
    std::string name;
    std::string type;        // scalar type, or the item type of a list
    std::string count_type;  // empty for a scalar
};

struct Element {
    std::string name;
    std::uint64_t count = 0;
    std::vector<Property> props;
};

// 0 stands for an unknown type. The header parse refuses such types, and Reader::value relies on
// that: it would read no bytes and take the value for a double.
int type_size(const std::string& t) {
    if (t == "char" || t == "uchar" || t == "int8" || t == "uint8") return 1;
    if (t == "short" || t == "ushort" || t == "int16" || t == "uint16") return 2;
    if (t == "int" || t == "uint" || t == "float" || t == "int32" || t == "uint32" || t == "float32") return 4;
    if (t == "double" || t == "float64") return 8;
    return 0;
}

// Reads the values of a PLY body, binary or ASCII, with every read bounded by the data.
class Reader {
public:
    Reader(std::string_view data, Format format) : data_(data), format_(format) {}

    // Returns every scalar as a double, which holds the integer types listed here (at most 32
    // bits) exactly. In ASCII the declared type is not looked at.
    double value(const std::string& type) {
        if (format_ == Format::ascii) return ascii_value();
        const int size = type_size(type);
        if (pos_ + std::size_t(size) > data_.size()) unreadable("the file ends inside its data");
        unsigned char bytes[8];
        std::memcpy(bytes, data_.data() + pos_, std::size_t(size));
        pos_ += std::size_t(size);
        const bool swap = (format_ == Format::little) != (std::endian::native == std::endian::little);
        if (swap) std::reverse(bytes, bytes + size);
        const auto as = [&bytes]<typename T>(T) {
            T v;
            std::memcpy(&v, bytes, sizeof v);
            return static_cast<double>(v);
        };
        if (type == "char" || type == "int8") return as(std::int8_t{});
        if (type == "uchar" || type == "uint8") return as(std::uint8_t{});
        if (type == "short" || type == "int16") return as(std::int16_t{});
        if (type == "ushort" || type == "uint16") return as(std::uint16_t{});
        if (type == "int" || type == "int32") return as(std::int32_t{});
        if (type == "uint" || type == "uint32") return as(std::uint32_t{});
        if (type == "float" || type == "float32") return as(float{});
        return as(double{});
    }
    std::size_t remaining() const { return data_.size() - pos_; }
    // Nothing but blanks (ASCII) or nothing at all (binary) left.
    bool at_end() {
        if (format_ == Format::ascii)
            while (pos_ < data_.size() && std::isspace(static_cast<unsigned char>(data_[pos_]))) ++pos_;
        return pos_ == data_.size();
    }

private:
    // Takes the next run of non-blank characters and demands that strtod uses all of it: "12"
    // passes, "12abc" is refused. strtod also accepts "nan" and "inf", hence the later test for
    // finite coordinates.
    double ascii_value() {
        while (pos_ < data_.size() && std::isspace(static_cast<unsigned char>(data_[pos_]))) ++pos_;
        const std::size_t start = pos_;
        while (pos_ < data_.size() && !std::isspace(static_cast<unsigned char>(data_[pos_]))) ++pos_;
        if (start == pos_) unreadable("the file ends inside its data");
        const std::string token(data_.substr(start, pos_ - start));
        char* end = nullptr;
        const double v = std::strtod(token.c_str(), &end);
        if (!end || *end != '\0') unreadable("a value is not a number: " + token);
        return v;
    }

    // A view, not a copy: the text it was made from must outlive the reader.
    std::string_view data_;
    Format format_;
    std::size_t pos_ = 0;
};

}  // namespace

// Checks the header in full, then reads each element's entries in turn. Values carry no marker in
// the body, so each property, kept or not, must be read at its declared width for the next one to
// be found.
SelectionFile read_selection_ply(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) unreadable("cannot open the file");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t end = text.find("end_header");
    if (text.rfind("ply", 0) != 0 || end == std::string::npos) unreadable("not a PLY file");
    std::size_t body = text.find('\n', end);
    if (body == std::string::npos) unreadable("the header does not end");
    ++body;

    Format format = Format::ascii;
    bool has_format = false;
    std::vector<Element> elements;
    std::istringstream header(text.substr(0, end));
    for (std::string line; std::getline(header, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "format") {
            std::string kind;
            words >> kind;
            if (kind == "ascii") format = Format::ascii;
            else if (kind == "binary_little_endian") format = Format::little;
            else if (kind == "binary_big_endian") format = Format::big;
            else unreadable("unknown format " + kind);
            has_format = true;
        } else if (word == "element") {
            Element e;
            std::string count;
            words >> e.name >> count;
            // At most 18 digits keep the value below 10^18, so stoull cannot overflow.
            if (count.empty() || count.size() > 18 || !std::all_of(count.begin(), count.end(), ::isdigit))
                unreadable("bad element count");
            e.count = std::stoull(count);
            // Every element takes at least one byte of the body.
            if (e.count > text.size()) unreadable("element " + e.name + " counts more entries than the file holds");
            elements.push_back(std::move(e));
        } else if (word == "property") {
            if (elements.empty()) unreadable("a property before any element");
            Property p;
            std::string t;
            words >> t;
            // "property list uchar int vertex_indices" gives count_type uchar and type int;
            // "property float x" leaves count_type empty, which marks a scalar from here on.
            if (t == "list") words >> p.count_type >> p.type >> p.name;
            else p.type = t, words >> p.name;
            if (!type_size(p.type) || (!p.count_type.empty() && !type_size(p.count_type)))
                unreadable("unknown property type");
            elements.back().props.push_back(std::move(p));
        }
    }
    if (!has_format) unreadable("no format line");
    // One vertex element, then one face element: the faces are checked against those vertices.
    std::set<std::string_view> names;
    for (const Element& e : elements)
        if (!names.insert(e.name).second) unreadable("the element " + e.name + " is declared twice");
    const auto position = [&elements](const char* name) {
        const auto it = std::find_if(elements.begin(), elements.end(), [name](const Element& e) { return e.name == name; });
        return it == elements.end() ? std::ptrdiff_t(-1) : it - elements.begin();
    };
    const std::ptrdiff_t vertex_at = position("vertex"), face_at = position("face");
    // The face branch checks its indices against out.points, so the vertices must have been read
    // by then. A header without faces passes here and is refused at the end as holding no
    // triangle.
    if (face_at >= 0 && (vertex_at < 0 || face_at < vertex_at)) unreadable("the faces come before their vertices");

    Reader reader(std::string_view(text).substr(body), format);
    // A property the reader does not keep: its value, or its list with a checked length.
    const auto skip = [&reader](const Property& p) {
        if (p.count_type.empty()) return void(reader.value(p.type));
        // Each item takes at least one byte, so a length above the bytes left is refused before
        // the loop starts.
        const double n = reader.value(p.count_type);
        if (n < 0 || n > double(reader.remaining())) unreadable("bad list length");
        for (int k = 0; k < int(n); ++k) reader.value(p.type);
    };
    SelectionFile out;
    bool seen_face = false;
    for (const Element& e : elements) {
        if (e.name == "vertex") {
            int xi = -1, yi = -1, zi = -1;
            for (std::size_t i = 0; i < e.props.size(); ++i) {
                if (!e.props[i].count_type.empty()) continue;
                if (e.props[i].name == "x") xi = int(i);
                if (e.props[i].name == "y") yi = int(i);
                if (e.props[i].name == "z") zi = int(i);
            }
            if (xi < 0 || yi < 0 || zi < 0) unreadable("the vertices have no x, y and z");
            out.points.resize(Eigen::Index(e.count), 3);
            for (std::uint64_t v = 0; v < e.count; ++v)
                for (std::size_t i = 0; i < e.props.size(); ++i) {
                    const Property& p = e.props[i];
                    // With the properties nx, x, y, z, index 1 maps to axis 0, 2 to 1 and 3 to 2,
                    // while nx gives -1 and is skipped.
                    const int axis = int(i) == xi ? 0 : int(i) == yi ? 1 : int(i) == zi ? 2 : -1;
                    if (axis < 0) {
                        skip(p);
                        continue;
                    }
                    const double x = reader.value(p.type);
                    if (!std::isfinite(x)) unreadable("a coordinate is not finite");
                    out.points(Eigen::Index(v), axis) = x;
                }
        } else if (e.name == "face") {
            const auto is_index_list = [](const Property& p) {
                return !p.count_type.empty() && (p.name == "vertex_indices" || p.name == "vertex_index");
            };
            if (std::count_if(e.props.begin(), e.props.end(), is_index_list) > 1)
                unreadable("the faces have two vertex index lists");
            out.faces.resize(Eigen::Index(e.count), 3);
            bool has_list = false;
            for (std::uint64_t f = 0; f < e.count; ++f)
                for (const Property& p : e.props) {
                    if (!is_index_list(p)) {
                        skip(p);
                        continue;
                    }
                    const double n = reader.value(p.count_type);
                    has_list = true;
                    // Refused before the corners are read: a quad has n = 4 and would not fit the
                    // three columns. Its own kind sets it apart from a damaged file.
                    if (n != 3)
                        throw SelectionFileRefused(SelectionFileError::not_triangles, "a face is not a triangle");
                    for (int k = 0; k < 3; ++k) {
                        const double id = reader.value(p.type);
                        // Written as !(id >= 0) so that NaN is refused too. With 4 vertices, 0 to
                        // 3 pass, while -1, 4 and 1.5 do not.
                        if (!(id >= 0) || id >= double(out.points.rows()) || id != std::floor(id))
                            unreadable("a face index lies outside the vertices");
                        out.faces(Eigen::Index(f), k) = static_cast<VertexId>(id);
                    }
                }
            if (e.count > 0 && !has_list) unreadable("the faces have no vertex indices");
            seen_face = true;
        } else {
            // Other elements are read and dropped, since the next element starts where their bytes
            // end.
            for (std::uint64_t k = 0; k < e.count; ++k)
                for (const Property& p : e.props) skip(p);
        }
    }
    if (!reader.at_end()) unreadable("the file holds more data than its header declares");
    if (!seen_face || out.faces.rows() == 0)
        throw SelectionFileRefused(SelectionFileError::not_triangles, "the file holds no triangle");
    return out;
}

PointArray face_centroids(const PointArray& points, const FaceArray& faces) {
    PointArray c(faces.rows(), 3);
    for (Eigen::Index f = 0; f < faces.rows(); ++f)
        c.row(f) = (points.row(faces(f, 0)) + points.row(faces(f, 1)) + points.row(faces(f, 2))) / 3.0;
    return c;
}

// Runs one nearest-point query per file triangle and sorts the hits into matched faces and misses.
// The verdict is left to refused(), which compares bad with total: of 10 triangles, 2 misses pass
// and 3 do not.
SelectionMatch match_selection(const geom::KdTree& tree, const SelectionFile& file, double tolerance,
                               const std::vector<FaceId>* tree_faces) {
    SelectionMatch out;
    out.total = std::size_t(file.faces.rows());
    const Eigen::MatrixX3d queries = face_centroids(file.points, file.faces);
    const auto hits = tree.nearest_all(queries);
    std::vector<FaceId> matched;
    for (const auto& hit : hits) {
        // A negative index is no hit at all. The negated comparison also counts a NaN distance as
        // a miss.
        if (hit.index < 0 || !(hit.distance <= tolerance)) {
            ++out.bad;
            // Misses count towards max_distance as well, so it can exceed the tolerance.
            if (hit.index >= 0) out.max_distance = std::max(out.max_distance, hit.distance);
            continue;
        }
        out.max_distance = std::max(out.max_distance, hit.distance);
        if (!tree_faces) {
            matched.push_back(static_cast<FaceId>(hit.index));
        } else if (std::size_t(hit.index) < tree_faces->size()) {
            matched.push_back((*tree_faces)[std::size_t(hit.index)]);
        } else {
            ++out.bad;
        }
    }
    out.faces = FaceSet::from_unsorted(std::move(matched));
    return out;
}

// Takes the highest number found, not the first gap: _Sel_002.ply and _sel_011.PLY give _Sel_012,
// and 999 is followed by the four-digit 1000.
std::string next_selection_name(const fs::path& folder) {
    static const std::regex pattern("_sel_([0-9]+)\\.ply");
    long long top = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::smatch m;
        // Up to 15 digits fit a long long with room to add 1; longer numbers are passed over,
        // since stoll could throw on them.
        if (!std::regex_match(name, m, pattern) || m[1].length() > 15) continue;
        top = std::max(top, std::stoll(m[1].str()));
    }
    std::string digits = std::to_string(top + 1);
    if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
    return "_Sel_" + digits;
}

bool is_plain_file_name(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    // Windows drops a trailing dot or space, so the file would end up under another name than the
    // one asked for.
    if (name.back() == '.' || name.back() == ' ') return false;
    // unsigned char keeps bytes from 0x80 up, as in UTF-8 names, from turning negative and failing
    // c < 0x20. That test also comes before strchr, which would find its terminating zero for c =
    // 0.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || std::strchr("\\/:*?\"<>|", c)) return false;
    return true;
}

// The order of the steps matters: blanks go first so that the extension stands at the end, and the
// check runs on what is left. " Edge.PLY " becomes "Edge.PLY", "Edge", then "_Edge"; ".ply"
// becomes empty and is refused; "a .ply" leaves "a " and is refused for the space.
std::optional<std::string> selection_name_rule(const std::string& typed) {
    std::string name = typed;
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!name.empty() && blank(name.back())) name.pop_back();
    name.erase(name.begin(), std::find_if_not(name.begin(), name.end(), blank));
    if (name.size() >= 4) {
        std::string tail = name.substr(name.size() - 4);
        std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
        if (tail == ".ply") name.resize(name.size() - 4);
    }
    if (!is_plain_file_name(name)) return std::nullopt;
    if (name.front() != '_') name.insert(0, "_");
    if (name == "_") return std::nullopt;
    return name;
}

// Tries the bare stem, then _2, _3 and so on. A stem is taken when its .ply or its .json exists,
// so that the two files can share one stem.
std::string crash_stem(const fs::path& folder, const std::string& stamp) {
    const std::string base = "_Sel_crash_" + stamp;
    const auto taken = [&](const std::string& stem) {
        std::error_code ec;
        // An error from exists reads as absent, so a folder that cannot be examined yields the
        // bare stem instead of an endless loop.
        return fs::exists(folder / (stem + ".ply"), ec) || fs::exists(folder / (stem + ".json"), ec);
    };
    if (!taken(base)) return base;
    for (int k = 2;; ++k)
        if (const std::string stem = base + "_" + std::to_string(k); !taken(stem)) return stem;
}

}  // namespace morcela::smart_select
