#include "io/three_mf_mesh_xml.hpp"

#include "core/json_io.hpp"

#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace morcela::io {

namespace {

// Text gathered on the stack and appended to the string a few kilobytes at a time.
class Chunk {
public:
    explicit Chunk(std::string& out) : out_(out) {}
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;

    void add(std::string_view text) {
        if (text.size() > room()) {
            flush();
            if (text.size() > room()) {
                out_.append(text);
                return;
            }
        }
        std::memcpy(end_, text.data(), text.size());
        end_ += text.size();
    }
    void add(double value, XmlCoordinates format) {
        if (format == XmlCoordinates::Repr) {
            add(core::float_text(value));
            return;
        }
        // Six decimals of the largest double take 317 characters.
        if (room() < kNumberRoom) flush();
        const auto [end, ec] = format == XmlCoordinates::Fixed6
                                   ? std::to_chars(end_, buffer_ + sizeof buffer_, value, std::chars_format::fixed, 6)
                                   : std::to_chars(end_, buffer_ + sizeof buffer_, value);
        if (ec != std::errc()) throw std::runtime_error("cannot write a coordinate");
        end_ = end;
    }
    void add(int value) {
        if (room() < kNumberRoom) flush();
        end_ = std::to_chars(end_, buffer_ + sizeof buffer_, value).ptr;  // an int always fits
    }
    void flush() {
        out_.append(buffer_, end_);
        end_ = buffer_;
    }

private:
    static constexpr std::size_t kNumberRoom = 400;
    std::size_t room() const { return static_cast<std::size_t>(buffer_ + sizeof buffer_ - end_); }

    std::string& out_;
    char buffer_[8192];
    char* end_ = buffer_;
};

}  // namespace

Eigen::Index append_mesh_xml(std::string& out, const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces,
                             const MeshXmlOptions& options) {
    if (faces.size() > 0 && (faces.minCoeff() < 0 || faces.maxCoeff() >= points.rows()))
        throw std::invalid_argument("a face names a missing point");
    if (!points.allFinite()) throw std::invalid_argument("a point is not finite");

    const bool lines = options.indent >= 0;
    const auto pad = [&](int level) {
        return lines ? std::string(static_cast<std::size_t>(options.indent + level), ' ') : std::string();
    };
    const std::string end_line = lines ? "\n" : "";
    const std::string vertex = pad(2) + "<vertex x=\"";
    const std::string triangle = pad(2) + "<triangle v1=\"";
    const std::string element_end = "\"/>" + end_line;
    const std::string attributes_end = "/>" + end_line;
    const XmlCoordinates format = options.coordinates;

    out.reserve(out.size() + static_cast<std::size_t>(points.rows()) * 70 + static_cast<std::size_t>(faces.rows()) * 60 +
                256);
    Chunk text(out);
    text.add(pad(0) + "<mesh>" + end_line);
    // On one line an empty list is an empty element, as the XML writer around it writes one.
    text.add(!lines && points.rows() == 0 ? "<vertices/>" : pad(1) + "<vertices>" + end_line);
    for (Eigen::Index i = 0; i < points.rows(); ++i) {
        text.add(vertex);
        text.add(points(i, 0), format);
        text.add("\" y=\"");
        text.add(points(i, 1), format);
        text.add("\" z=\"");
        text.add(points(i, 2), format);
        text.add(element_end);
    }
    if (lines || points.rows() > 0) text.add(pad(1) + "</vertices>" + end_line);
    text.flush();
    const std::size_t triangles_at = out.size();
    text.add(pad(1) + "<triangles>" + end_line);
    Eigen::Index written = 0;
    for (Eigen::Index f = 0; f < faces.rows(); ++f) {
        const int a = faces(f, 0), b = faces(f, 1), c = faces(f, 2);
        if (options.skip_repeated_points && (a == b || b == c || a == c)) continue;
        text.add(triangle);
        text.add(a);
        text.add("\" v2=\"");
        text.add(b);
        text.add("\" v3=\"");
        text.add(c);
        if (options.triangle_attributes) {
            text.add("\"");
            text.flush();
            options.triangle_attributes(f, out);
            text.add(attributes_end);
        } else {
            text.add(element_end);
        }
        ++written;
    }
    text.flush();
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
