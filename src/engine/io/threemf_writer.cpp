#include "io/threemf_writer.hpp"

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/zip_archive.hpp"
#include "io/xml_text.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace morcela::io {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.io.threemf_writer"); }

constexpr char kCoreNamespace[] = "http://schemas.microsoft.com/3dmanufacturing/core/2015/02";
constexpr char kModelEntry[] = "3D/3dmodel.model";

// The shortest decimal that reads back as value.
class Number {
public:
    std::string_view operator()(double value) {
        const auto [end, ec] = std::to_chars(buffer_, buffer_ + sizeof buffer_, value);
        if (ec != std::errc()) throw std::runtime_error("cannot format a coordinate");
        return {buffer_, static_cast<std::size_t>(end - buffer_)};
    }
    std::string_view operator()(int value) {
        const auto [end, ec] = std::to_chars(buffer_, buffer_ + sizeof buffer_, value);
        if (ec != std::errc()) throw std::runtime_error("cannot format an index");
        return {buffer_, static_cast<std::size_t>(end - buffer_)};
    }

private:
    char buffer_[32];
};

std::string model_xml(const geom::IndexedMesh& mesh, const std::string& object_name, Eigen::Index& written) {
    XmlText xml;
    xml.start("model");
    xml.attribute("unit", "millimeter");
    xml.attribute("xml:lang", "en-US");
    xml.attribute("xmlns", kCoreNamespace);
    xml.start("resources");
    xml.start("object");
    xml.attribute("id", "1");
    xml.attribute("type", "model");
    if (!object_name.empty()) xml.attribute("name", object_name);
    xml.start("mesh");
    xml.start("vertices");
    Number x, y, z;
    for (Eigen::Index i = 0; i < mesh.num_points(); ++i)
        xml.element("vertex", {{"x", x(mesh.V(i, 0))}, {"y", y(mesh.V(i, 1))}, {"z", z(mesh.V(i, 2))}});
    xml.end();
    xml.start("triangles");
    written = 0;
    for (Eigen::Index f = 0; f < mesh.num_faces(); ++f) {
        const int a = mesh.F(f, 0), b = mesh.F(f, 1), c = mesh.F(f, 2);
        if (a == b || b == c || a == c) continue;
        xml.element("triangle", {{"v1", x(a)}, {"v2", y(b)}, {"v3", z(c)}});
        ++written;
    }
    xml.end();  // triangles
    xml.end();  // mesh
    xml.end();  // object
    xml.end();  // resources
    xml.start("build");
    xml.element("item", {{"objectid", "1"}});
    xml.end();
    xml.end();  // model
    return xml.finish();
}

std::string content_types_xml() {
    XmlText xml;
    xml.start("Types");
    xml.attribute("xmlns", "http://schemas.openxmlformats.org/package/2006/content-types");
    xml.element("Default", {{"Extension", "rels"},
                            {"ContentType", "application/vnd.openxmlformats-package.relationships+xml"}});
    xml.element("Default",
                {{"Extension", "model"}, {"ContentType", "application/vnd.ms-package.3dmanufacturing-3dmodel+xml"}});
    xml.end();
    return xml.finish();
}

std::string relationships_xml() {
    XmlText xml;
    xml.start("Relationships");
    xml.attribute("xmlns", "http://schemas.openxmlformats.org/package/2006/relationships");
    xml.element("Relationship", {{"Target", std::string("/") + kModelEntry},
                                 {"Id", "rel0"},
                                 {"Type", "http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel"}});
    xml.end();
    return xml.finish();
}

void check_mesh(const geom::IndexedMesh& mesh) {
    if (mesh.num_faces() > 0 && (mesh.F.minCoeff() < 0 || mesh.F.maxCoeff() >= mesh.num_points()))
        throw std::invalid_argument("write_3mf: a face refers to a missing point");
    if (mesh.num_points() > 0 && !mesh.V.allFinite())
        throw std::invalid_argument("write_3mf: a point has a coordinate that is not finite");
}

}  // namespace

void write_3mf(const fs::path& path, const geom::IndexedMesh& mesh, const std::string& object_name) {
    check_mesh(mesh);
    Eigen::Index written = 0;
    try {
        std::vector<std::pair<std::string, std::string>> entries;
        entries.emplace_back("[Content_Types].xml", content_types_xml());
        entries.emplace_back("_rels/.rels", relationships_xml());
        entries.emplace_back(kModelEntry, model_xml(mesh, object_name, written));
        std::vector<core::ZipEntry> members;
        for (const auto& [name, data] : entries) members.push_back({name, data.data(), data.size(), true});
        core::TemporaryFile temp(path);
        core::write_zip_archive(temp, members);
        temp.commit();
    } catch (const std::runtime_error& e) {
        throw std::runtime_error("cannot write 3MF file '" + path.string() + "': " + e.what());
    }
    if (written < mesh.num_faces())
        logger().debug("left out ", mesh.num_faces() - written, " triangles that name one point twice");
    logger().debug("wrote ", mesh.num_points(), " points and ", written, " triangles to ", path.string());
}

}  // namespace morcela::io
