/*
 * Writes points and faces as 3MF mesh text at the end of a caller's string. append_mesh_xml checks
 * its input first, then passes the text through a Chunk, a fixed stack buffer that spares the
 * string an append for every small piece. Order matters in two ways: room must be made before a
 * run of put calls, and the Chunk must be flushed before anything else touches the string, since
 * both write at its end.
 */
#include "io/three_mf_mesh_xml.hpp"

#include "core/error.hpp"
#include "core/json_io.hpp"

#include <charconv>
#include <cstring>
#include <string_view>

namespace morcela::io {

namespace {

// Text gathered on the stack and appended to the string a few kilobytes at a time: add checks
// for room, put does not (ensure made room for what follows).
class Chunk {
public:
    // The most one number takes: six decimals of the largest double take 317 characters.
    static constexpr std::size_t kNumber = 400;

    explicit Chunk(std::string& out) : out_(out) {}
    // end_ points into this object's own buffer, so a copy would write into the other's.
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;

    // Empties the buffer when bytes do not fit; a request above its 16384 bytes still does not fit
    // afterwards, which is why add looks again.
    void ensure(std::size_t bytes) {
        if (bytes > room()) flush();
    }
    // Text longer than the chunk goes straight to the string.
    void add(std::string_view text) {
        ensure(text.size());
        if (text.size() > room()) {
            out_.append(text);
            return;
        }
        put(text);
    }
    // Copies without a check: an add or ensure must have made the room.
    void put(std::string_view text) {
        std::memcpy(end_, text.data(), text.size());
        end_ += text.size();
    }
    template <XmlCoordinates format>
    void put(double value) {
        if constexpr (format == XmlCoordinates::Repr) {
            put(core::float_text(value));
        } else {
            const auto [end, ec] = format == XmlCoordinates::Fixed6
                                       ? std::to_chars(end_, limit(), value, std::chars_format::fixed, 6)
                                       : std::to_chars(end_, limit(), value);
            if (ec != std::errc()) throw InternalError("cannot write a coordinate");
            end_ = end;
        }
    }
    void put(int value) { end_ = std::to_chars(end_, limit(), value).ptr; }  // an int always fits
    // Nothing flushes on destruction, so the last flush is up to the user of the Chunk.
    void flush() {
        out_.append(buffer_, end_);
        end_ = buffer_;
    }

private:
    char* limit() { return buffer_ + sizeof buffer_; }
    std::size_t room() const { return static_cast<std::size_t>(buffer_ + sizeof buffer_ - end_); }

    std::string& out_;
    char buffer_[16384];
    char* end_ = buffer_;
};

template <XmlCoordinates format>
void put_vertices(Chunk& text, const Eigen::MatrixX3d& points, const std::string& open, const std::string& close) {
    for (Eigen::Index i = 0; i < points.rows(); ++i) {
        text.add(open);
        // Three numbers and two separators of five characters take 1210 bytes at most, against the
        // 1216 asked for here.
        text.ensure(3 * Chunk::kNumber + 16);
        text.put<format>(points(i, 0));
        text.put("\" y=\"");
        text.put<format>(points(i, 1));
        text.put("\" z=\"");
        text.put<format>(points(i, 2));
        text.add(close);
    }
}

}  // namespace

Eigen::Index append_mesh_xml(std::string& out, const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces,
                             const MeshXmlOptions& options) {
    // The size test comes first because Eigen's minCoeff and maxCoeff need at least one
    // coefficient.
    if (faces.size() > 0 && (faces.minCoeff() < 0 || faces.maxCoeff() >= points.rows()))
        throw InternalError("a face names a missing point");
    if (!points.allFinite()) throw InternalError("a point is not finite");

    const bool lines = options.indent >= 0;
    const auto pad = [&](int level) {
        return lines ? std::string(static_cast<std::size_t>(options.indent + level), ' ') : std::string();
    };
    const std::string end_line = lines ? "\n" : "";
    const std::string vertex = pad(2) + "<vertex x=\"";
    const std::string triangle = pad(2) + "<triangle v1=\"";
    const std::string element_end = "\"/>" + end_line;
    const std::string attributes_end = "/>" + end_line;

    // A guess at the final length to spare regrowth; a longer text still fits, as the string
    // grows.
    out.reserve(out.size() + static_cast<std::size_t>(points.rows()) * 70 + static_cast<std::size_t>(faces.rows()) * 60 +
                256);
    Chunk text(out);
    text.add(pad(0) + "<mesh>" + end_line);
    // On one line an empty list is an empty element, as the XML writer around it writes one.
    text.add(!lines && points.rows() == 0 ? "<vertices/>" : pad(1) + "<vertices>" + end_line);
    switch (options.coordinates) {
        case XmlCoordinates::Shortest: put_vertices<XmlCoordinates::Shortest>(text, points, vertex, element_end); break;
        case XmlCoordinates::Repr: put_vertices<XmlCoordinates::Repr>(text, points, vertex, element_end); break;
        case XmlCoordinates::Fixed6: put_vertices<XmlCoordinates::Fixed6>(text, points, vertex, element_end); break;
    }
    if (lines || points.rows() > 0) text.add(pad(1) + "</vertices>" + end_line);
    text.flush();
    // Taken right after a flush, so it marks where the triangles element begins and the text can
    // be cut back to here.
    const std::size_t triangles_at = out.size();
    text.add(pad(1) + "<triangles>" + end_line);
    Eigen::Index written = 0;
    for (Eigen::Index f = 0; f < faces.rows(); ++f) {
        const int a = faces(f, 0), b = faces(f, 1), c = faces(f, 2);
        if (options.skip_repeated_points && (a == b || b == c || a == c)) continue;
        text.add(triangle);
        text.ensure(3 * 12 + 16);
        text.put(a);
        text.put("\" v2=\"");
        text.put(b);
        text.put("\" v3=\"");
        text.put(c);
        if (options.triangle_attributes) {
            text.put("\"");
            // The callback appends to out itself, so the buffered text up to the closing quote of
            // v3 must be there first, or the attributes would land ahead of it.
            text.flush();
            options.triangle_attributes(f, out);
            text.add(attributes_end);
        } else {
            text.add(element_end);
        }
        ++written;
    }
    text.flush();
    // Decided after the loop because skip_repeated_points can leave out every face, as with the
    // single face 4 4 7.
    if (!lines && written == 0) {
        out.resize(triangles_at);
        out += "<triangles/>";
    } else {
        out += pad(1) + "</triangles>" + end_line;
    }
    out += pad(0) + "</mesh>" + end_line;
    return written;
}

}  // namespace morcela::io
