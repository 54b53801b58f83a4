/*
 * Builds a 3MF package in memory, then puts it on disk in one go. model_xml, content_types_xml and
 * relationships_xml each return a finished XML string, and write_3mf gathers the three under their
 * paths in the package and hands them to the zip writer. Only the temporary file touches the disk,
 * and it takes the target's name when commit runs after the whole archive is written. The model
 * path is shared by the entry and the relationship that points to it, so a reader can find the one
 * from the other.
 */
#include "io/threemf_writer.hpp"

#include "core/atomic_file.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/zip_archive.hpp"
#include "io/three_mf_mesh_xml.hpp"
#include "io/xml_text.hpp"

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
    // The mesh goes straight into the document's text instead of through an XML call per vertex.
    // The count it returns passes to the caller through written, which stays 0 if this throws.
    xml.markup([&](std::string& text) {
        written = append_mesh_xml(text, mesh.V, mesh.F, {.skip_repeated_points = true});
    });
    xml.end();  // object
    xml.end();  // resources
    xml.start("build");
    // objectid has to equal the id given to the object above, or the build would name no object.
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
    // Target becomes "/3D/3dmodel.model". The attribute holds only a view of the joined string,
    // which lives until this call ends.
    xml.element("Relationship", {{"Target", std::string("/") + kModelEntry},
                                 {"Id", "rel0"},
                                 {"Type", "http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel"}});
    xml.end();
    return xml.finish();
}

}  // namespace

void write_3mf(const fs::path& path, const geom::IndexedMesh& mesh, const std::string& object_name) {
    Eigen::Index written = 0;
    // The parts first: a mesh that cannot be written is refused before any file is made.
    std::vector<std::pair<std::string, std::string>> entries;
    entries.emplace_back("[Content_Types].xml", content_types_xml());
    entries.emplace_back("_rels/.rels", relationships_xml());
    entries.emplace_back(kModelEntry, model_xml(mesh, object_name, written));
    std::vector<core::ZipEntry> members;
    // Each member points into the strings of entries, so entries must outlive the archive write
    // and must not change meanwhile.
    for (const auto& [name, data] : entries) members.push_back({name, data.data(), data.size(), true});
    try {
        core::TemporaryFile temp(path);
        core::write_zip_archive(temp, members);
        temp.commit();
    } catch (const std::runtime_error& e) {
        throw InternalError("cannot write 3MF file '" + path.string() + "': " + e.what());
    }
    // With 12 faces of which 2 repeat a point, written is 10 and the message reports 2.
    if (written < mesh.num_faces())
        logger().debug("left out ", mesh.num_faces() - written, " triangles that name one point twice");
    logger().debug("wrote ", mesh.num_points(), " points and ", written, " triangles to ", path.string());
}

}  // namespace morcela::io
