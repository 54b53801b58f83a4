/*
 * Builds the 3MF package handed to the slicer and plans how copies of a part spread over plates.
 * build_piece_3mf reads the profile and the meshes, computes the placements, has the helpers write
 * the XML parts in memory, and only then writes the archive through a temporary file. The helpers
 * share one numbering: source k, counted from 1, is object 2k in the main model and mesh object 2k
 * - 1 in its own part, so a change to it must reach all of them. plan_tenon_plates is pure
 * arithmetic; its offsets are relative to the plate centre, the form build_piece_3mf takes as
 * instances.
 */
#include "quotation/slicer_project.hpp"

#include "core/atomic_file.hpp"
#include "core/json_io.hpp"
#include "core/zip_archive.hpp"
#include "io/three_mf_mesh_xml.hpp"
#include "io/xml_text.hpp"
#include "quotation/job_files.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace morcela::quotation {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Namespaces and relationship types are identifiers that readers compare as text, so a changed
// character makes the elements or links unknown to them.
constexpr char kCoreNs[] = "http://schemas.microsoft.com/3dmanufacturing/core/2015/02";
constexpr char kBambuNs[] = "http://schemas.bambulab.com/package/2021";
constexpr char kProductionNs[] = "http://schemas.microsoft.com/3dmanufacturing/production/2015/06";
constexpr char kModelRel[] = "http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel";
constexpr char kThumbnailRel[] = "http://schemas.openxmlformats.org/package/2006/relationships/metadata/thumbnail";
constexpr char kCoverMiddleRel[] = "http://schemas.bambulab.com/package/2021/cover-thumbnail-middle";
constexpr char kCoverSmallRel[] = "http://schemas.bambulab.com/package/2021/cover-thumbnail-small";
constexpr char kBuildUuid[] = "2c7c17d8-22b5-4d84-8835-1976022ea369";
constexpr int kFirstIdentifyId = 137;

// The number fills the first eight hex digits and the tail the other 27 characters: 2 gives
// "00000002-61cb-...", and 131072 + 2 gives "00020002-b206-...". The same input therefore yields
// the same identifiers on every run.
std::string uuid(long long number, const char* tail) {
    char text[64];
    std::snprintf(text, sizeof text, "%08llx-%s", number, tail);
    return text;
}

// Text such as "nan" or "inf" is no valid 3MF number, so a bad coordinate stops the build here,
// before the output file is touched.
std::string num(double value) {
    if (!std::isfinite(value)) throw std::invalid_argument("a coordinate is not finite");
    return core::float_text(value);
}

// Takes the even id, 2k. main_model, model_relationships and the archive entry all get the name
// from here, which keeps the path, the link and the stored part equal.
std::string object_part(int object_id) { return "3D/Objects/object_" + std::to_string(object_id) + ".model"; }

// One mesh of the package with its placements.
struct Source {
    PieceMesh mesh;  // points already rounded to float
    std::string name;
    std::string matrix{IDENTITY_MATRIX};
    // One entry per copy on the plate, and at least one, since build_piece_3mf reads the first
    // without a check.
    std::vector<Vec3> translations;
};

// Leaves the model element open: the caller adds the content and must close it with its own end().
void model_root(io::XmlText& xml) {
    xml.start("model");
    xml.attribute("unit", "millimeter");
    xml.attribute("xml:lang", "en-US");
    xml.attribute("xmlns", kCoreNs);
    xml.attribute("xmlns:BambuStudio", kBambuNs);
    xml.attribute("xmlns:p", kProductionNs);
    xml.attribute("requiredextensions", "p");
}

void metadata(io::XmlText& xml, const char* name, std::string_view value) {
    xml.start("metadata");
    xml.attribute("name", name);
    xml.text(value);
    xml.end();
}

// Holds no geometry itself: each object is a single component pointing into a mesh part, and the
// build items place it on the plate.
std::string main_model(const std::vector<Source>& sources, const std::string& application) {
    io::XmlText xml;
    model_root(xml);
    metadata(xml, "Application", application);
    metadata(xml, "BambuStudio:3mfVersion", "1");
    metadata(xml, "Title", "Morcela quotation piece");
    xml.start("resources");
    for (std::size_t k = 1; k <= sources.size(); ++k) {
        // Even ids are for these objects and the odd id below each is for its mesh: source 1 takes
        // 2 and 1, source 2 takes 4 and 3.
        const int id = 2 * int(k);
        xml.start("object");
        xml.attribute("id", std::to_string(id));
        xml.attribute("p:UUID", uuid(id, "61cb-4c03-9d28-80fed5dfa1dc"));
        xml.attribute("type", "model");
        xml.start("components");
        // The component keeps the identity transform because the whole placement sits in the build
        // item; a shift here would be applied on top of it.
        xml.element("component", {{"p:path", "/" + object_part(id)},
                                  {"objectid", std::to_string(id - 1)},
                                  {"p:UUID", uuid(131072 + id, "b206-40ff-9872-83e8017abed1")},
                                  {"transform", "1 0 0 0 1 0 0 0 1 0 0 0"}});
        xml.end();  // components
        xml.end();  // object
    }
    xml.end();  // resources
    xml.start("build");
    xml.attribute("p:UUID", kBuildUuid);
    // Counts across all sources rather than per source, so that two items never share a UUID: the
    // first gets 8193, written 00002001.
    long long item = 0;
    for (std::size_t k = 1; k <= sources.size(); ++k) {
        const Source& s = sources[k - 1];
        for (const Vec3& t : s.translations) {
            ++item;
            // A 3MF transform is twelve numbers: the nine of the rotation first, then the
            // translation in x, y and z.
            const std::string transform = s.matrix + " " + num(t[0]) + " " + num(t[1]) + " " + num(t[2]);
            xml.element("item", {{"objectid", std::to_string(2 * k)},
                                 {"p:UUID", uuid(8192 + item, "b1ec-4553-aec9-835e5b724bb4")},
                                 {"transform", transform},
                                 {"printable", "1"}});
        }
    }
    xml.end();  // build
    xml.end();  // model
    return xml.finish();
}

// object_id is the even id of the source; the mesh is stored under the odd one below it, which is
// the objectid that the component in main_model names.
std::string mesh_model(const Source& source, int object_id) {
    io::XmlText xml;
    model_root(xml);
    metadata(xml, "BambuStudio:3mfVersion", "1");
    xml.start("resources");
    xml.start("object");
    xml.attribute("id", std::to_string(object_id - 1));
    xml.attribute("p:UUID", uuid(131072 + object_id - 1, "81cb-4c03-9d28-80fed5dfa1dc"));
    xml.attribute("type", "model");
    xml.markup([&](std::string& text) {
        io::append_mesh_xml(text, source.mesh.points, source.mesh.faces, {.coordinates = io::XmlCoordinates::Repr});
    });
    xml.end();  // object
    xml.end();  // resources
    // Left empty because only the main model places objects.
    xml.start("build");
    xml.end();
    xml.end();  // model
    return xml.finish();
}

void key_value(io::XmlText& xml, const char* element, std::string_view key, std::string_view value) {
    xml.element(element, {{"key", key}, {"value", value}});
}

// Describes the objects of main_model once more in the slicer's own terms. Object ids and the
// number and order of instances must match the build items there, so both functions walk sources
// and translations in the same way.
std::string model_settings(const std::vector<Source>& sources, bool thumbnails) {
    io::XmlText xml;
    xml.start("config");
    for (std::size_t k = 1; k <= sources.size(); ++k) {
        const Source& s = sources[k - 1];
        const std::string faces = std::to_string(s.mesh.faces.rows());
        xml.start("object");
        xml.attribute("id", std::to_string(2 * k));
        key_value(xml, "metadata", "name", s.name);
        key_value(xml, "metadata", "extruder", "1");
        xml.element("metadata", {{"face_count", faces}});
        xml.start("part");
        xml.attribute("id", "1");
        xml.attribute("subtype", "normal_part");
        key_value(xml, "metadata", "name", s.name);
        key_value(xml, "metadata", "matrix", "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1");
        xml.element("mesh_stat", {{"face_count", faces},
                                  {"edges_fixed", "0"},
                                  {"degenerate_facets", "0"},
                                  {"facets_removed", "0"},
                                  {"facets_reversed", "0"},
                                  {"backwards_edges", "0"}});
        xml.end();  // part
        xml.end();  // object
    }
    xml.start("plate");
    key_value(xml, "metadata", "plater_id", "1");
    key_value(xml, "metadata", "plater_name", "");
    key_value(xml, "metadata", "locked", "false");
    key_value(xml, "metadata", "filament_map_mode", "Auto For Flush");
    // These names may appear only when the images are in the package, so the flag must be the one
    // given to package_relationships.
    if (thumbnails) {
        key_value(xml, "metadata", "thumbnail_file", "Metadata/plate_1.png");
        key_value(xml, "metadata", "thumbnail_no_light_file", "Metadata/plate_no_light_1.png");
        key_value(xml, "metadata", "top_file", "Metadata/top_1.png");
        key_value(xml, "metadata", "pick_file", "Metadata/pick_1.png");
    }
    // instance_id starts again from 0 for each object, while identify_id runs on over the whole
    // plate: two objects with two copies each get 0, 1, 0, 1 but 137, 138, 139, 140.
    int identify = kFirstIdentifyId;
    for (std::size_t k = 1; k <= sources.size(); ++k)
        for (std::size_t i = 0; i < sources[k - 1].translations.size(); ++i) {
            xml.start("model_instance");
            key_value(xml, "metadata", "object_id", std::to_string(2 * k));
            key_value(xml, "metadata", "instance_id", std::to_string(i));
            key_value(xml, "metadata", "identify_id", std::to_string(identify++));
            xml.end();
        }
    xml.end();  // plate
    xml.start("assemble");
    for (std::size_t k = 1; k <= sources.size(); ++k)
        for (std::size_t i = 0; i < sources[k - 1].translations.size(); ++i)
            xml.element("assemble_item", {{"object_id", std::to_string(2 * k)},
                                          {"instance_id", std::to_string(i)},
                                          {"transform", "1 0 0 0 1 0 0 0 1 0 0 0"},
                                          {"offset", "0 0 0"}});
    xml.end();  // assemble
    xml.end();  // config
    return xml.finish();
}

std::string content_types() {
    io::XmlText xml;
    xml.start("Types");
    xml.attribute("xmlns", "http://schemas.openxmlformats.org/package/2006/content-types");
    xml.element("Default", {{"Extension", "rels"}, {"ContentType", "application/vnd.openxmlformats-package.relationships+xml"}});
    xml.element("Default", {{"Extension", "model"}, {"ContentType", "application/vnd.ms-package.3dmanufacturing-3dmodel+xml"}});
    xml.element("Default", {{"Extension", "png"}, {"ContentType", "image/png"}});
    xml.element("Default", {{"Extension", "gcode"}, {"ContentType", "text/x.gcode"}});
    xml.end();
    return xml.finish();
}

// The image links are written only with thumbnails, as a link to an absent part would dangle.
// plate_1.png serves twice, as the thumbnail and as the middle cover.
std::string package_relationships(bool thumbnails) {
    io::XmlText xml;
    xml.start("Relationships");
    xml.attribute("xmlns", "http://schemas.openxmlformats.org/package/2006/relationships");
    xml.element("Relationship", {{"Target", "/3D/3dmodel.model"}, {"Id", "rel-1"}, {"Type", kModelRel}});
    if (thumbnails) {
        xml.element("Relationship", {{"Target", "/Metadata/plate_1.png"}, {"Id", "rel-2"}, {"Type", kThumbnailRel}});
        xml.element("Relationship", {{"Target", "/Metadata/plate_1.png"}, {"Id", "rel-4"}, {"Type", kCoverMiddleRel}});
        xml.element("Relationship", {{"Target", "/Metadata/plate_1_small.png"}, {"Id", "rel-5"}, {"Type", kCoverSmallRel}});
    }
    xml.end();
    return xml.finish();
}

// Links the main model to each mesh part; the targets must equal the p:path values of its
// components.
std::string model_relationships(std::size_t objects) {
    io::XmlText xml;
    xml.start("Relationships");
    xml.attribute("xmlns", "http://schemas.openxmlformats.org/package/2006/relationships");
    for (std::size_t k = 1; k <= objects; ++k)
        xml.element("Relationship",
                    {{"Target", "/" + object_part(2 * int(k))}, {"Id", "rel-" + std::to_string(k)}, {"Type", kModelRel}});
    xml.end();
    return xml.finish();
}

std::string cut_information() {
    io::XmlText xml;
    xml.start("objects");
    xml.start("object");
    xml.attribute("id", "1");
    xml.element("cut_id", {{"id", "0"}, {"check_sum", "1"}, {"connectors_cnt", "0"}});
    xml.end();
    xml.end();
    return xml.finish();
}

std::string slice_info(const std::string& client_version) {
    io::XmlText xml;
    xml.start("config");
    xml.start("header");
    xml.element("header_item", {{"key", "X-BBL-Client-Type"}, {"value", "slicer"}});
    xml.element("header_item", {{"key", "X-BBL-Client-Version"}, {"value", client_version}});
    xml.end();
    xml.end();
    return xml.finish();
}

// Takes what follows the first dash, trimmed, if it holds only digits and dots:
// "BambuStudio-02.00.01" gives "02.00.01". A name without a dash, an empty tail or one such as
// "2.0-beta" gives the default.
std::string client_version_of(const std::string& application) {
    const auto dash = application.find('-');
    if (dash == std::string::npos) return std::string(DEFAULT_CLIENT_VERSION);
    std::string tail = application.substr(dash + 1);
    const auto b = tail.find_first_not_of(" \t\r\n");
    tail = b == std::string::npos ? "" : tail.substr(b, tail.find_last_not_of(" \t\r\n") - b + 1);
    if (tail.empty() || tail.find_first_not_of("0123456789.") != std::string::npos)
        return std::string(DEFAULT_CLIENT_VERSION);
    return tail;
}

}  // namespace

// True only when turning helps: on a 256 x 200 plate a 180 x 240 piece is too deep as it lies but
// fits as 240 x 180. A piece that fits neither way stays unturned, an exact fit counts as fitting,
// and an unknown plate gives false.
bool needs_quarter_turn(const Json& settings, double width, double depth) {
    const auto area = plate_bounds(settings);
    if (!area) return false;
    const double pw = (*area)[2] - (*area)[0], pd = (*area)[3] - (*area)[1];
    const bool fits = width <= pw && depth <= pd;
    const bool fits_turned = depth <= pw && width <= pd;
    return !fits && fits_turned;
}

// Bodies take precedence: when there are some, piece_path is not read and instances are ignored.
// Every XML part is complete in memory before the output folder is created, so an unreadable mesh
// or a bad coordinate leaves out_path alone.
ItemInfo build_piece_3mf(const fs::path& profile_path, const fs::path& piece_path, const fs::path& out_path,
                         const std::string& piece_name, const std::vector<PlateOffset>& instances,
                         const std::vector<fs::path>& bodies) {
    const SlicerProfile profile = read_slicer_profile(profile_path);
    ItemInfo info;
    info.application = profile.application.value_or(std::string(DEFAULT_APPLICATION));
    const std::string client_version = client_version_of(info.application);
    info.filament_diameter_mm = first_setting_number(profile.settings, "filament_diameter").value_or(DEFAULT_FILAMENT_DIAMETER_MM);

    std::vector<Source> sources;
    const std::vector<fs::path> files = bodies.empty() ? std::vector<fs::path>{piece_path} : bodies;
    for (std::size_t i = 0; i < files.size(); ++i) {
        Source s;
        s.mesh = read_piece(files[i]);
        // Rounded before the bounds are taken, so the placement is computed from the very
        // coordinates that mesh_model writes.
        s.mesh.points = s.mesh.points.cast<float>().cast<double>();
        // The "body <n>" suffix, counted from 1, is the form missing_bodies looks for among the
        // sliced object names, so the two must change together.
        s.name = files.size() == 1 ? piece_name : piece_name + " body " + std::to_string(i + 1);
        sources.push_back(std::move(s));
    }

    const auto area = plate_bounds(profile.settings);
    const std::array<double, 2> centre =
        area ? std::array<double, 2>{((*area)[0] + (*area)[2]) / 2.0, ((*area)[1] + (*area)[3]) / 2.0}
             : DEFAULT_PLATE_CENTRE;
    // The union of the source bounds in their own coordinates, before any turn or shift; it serves
    // only the reported size.
    Bounds all;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        Source& s = sources[i];
        const Bounds b = bounds(s.mesh.points);
        if (i == 0) {
            all = b;
        } else {
            for (std::size_t k = 0; k < 3; ++k) {
                all.low[k] = std::min(all.low[k], b.low[k]);
                all.high[k] = std::max(all.high[k], b.high[k]);
            }
        }
        const double cx = (b.low[0] + b.high[0]) / 2.0, cy = (b.low[1] + b.high[1]) / 2.0, zmin = b.low[2];
        const Vec3 size = b.size();
        // Turning is considered only for a single piece at the plate centre, since given offsets
        // were planned for the unturned footprint.
        if (bodies.empty() && instances.empty() && needs_quarter_turn(profile.settings, size[0], size[1])) {
            s.matrix = std::string(QUARTER_TURN_MATRIX);
            // The shift suits a turn that sends (x, y) to (-y, x). With plate centre (128, 128)
            // and piece centre (10, 20), the turned centre is (-20, 10), and adding (148, 118)
            // brings it back to (128, 128).
            s.translations.push_back({centre[0] + cy, centre[1] - cx, -zmin});
            info.quarter_turn = true;
            continue;
        }
        // A zero offset stands in when there are no instances or when bodies are given, so each
        // source gets at least one placement. Subtracting the piece centre and its lowest z puts
        // it on the offset point with its base at z = 0.
        const std::vector<PlateOffset> offsets =
            !instances.empty() && bodies.empty() ? instances : std::vector<PlateOffset>{{0.0, 0.0}};
        for (const PlateOffset& o : offsets) s.translations.push_back({centre[0] + o[0] - cx, centre[1] + o[1] - cy, -zmin});
    }

    // The profile holds all the thumbnails or none, so one flag is enough for every reference to
    // them.
    const bool thumbnails = !profile.thumbnails.empty();
    std::vector<std::pair<std::string, std::string>> parts;
    parts.emplace_back("[Content_Types].xml", content_types());
    parts.emplace_back("_rels/.rels", package_relationships(thumbnails));
    parts.emplace_back("3D/3dmodel.model", main_model(sources, info.application));
    parts.emplace_back("3D/_rels/3dmodel.model.rels", model_relationships(sources.size()));
    for (std::size_t k = 1; k <= sources.size(); ++k)
        parts.emplace_back(object_part(2 * int(k)), mesh_model(sources[k - 1], 2 * int(k)));
    parts.emplace_back(std::string(SETTINGS_ENTRY), profile.settings_text);
    parts.emplace_back("Metadata/model_settings.config", model_settings(sources, thumbnails));
    parts.emplace_back("Metadata/cut_information.xml", cut_information());
    parts.emplace_back("Metadata/filament_sequence.json",
                       R"({"plate_1":{"nozzle_sequence":[],"optimal_assignment":[],"sequence":[]}})");
    parts.emplace_back(std::string(SLICE_INFO_ENTRY), slice_info(client_version));
    for (const auto& thumbnail : profile.thumbnails) parts.push_back(thumbnail);

    if (out_path.has_parent_path()) fs::create_directories(out_path.parent_path());
    std::vector<core::ZipEntry> entries;
    // The entries point into the strings of parts, so the loop must bind by reference and parts
    // must stay unchanged until the archive is written.
    for (const auto& [name, data] : parts) entries.push_back({name, data.data(), data.size(), true});
    core::TemporaryFile temp(out_path);
    core::write_zip_archive(temp, entries);
    // Reached only if writing the archive did not throw.
    temp.commit();

    // The size of the piece as modelled: after a quarter turn, width and depth are not swapped
    // here.
    info.size_mm = {round_to(all.size()[0], 3), round_to(all.size()[1], 3), round_to(all.size()[2], 3)};
    for (const Source& s : sources) {
        // Triangles count once per source however many copies are placed; instances count the
        // copies.
        info.triangles += s.mesh.faces.rows();
        info.instances += static_cast<int>(s.translations.size());
    }
    info.objects = static_cast<int>(sources.size());
    // Reports only the first placement of the first source, rounded to 4 decimals; the package
    // itself keeps the unrounded value.
    const Vec3& first = sources.front().translations.front();
    info.transform_mm = {round_to(first[0], 4), round_to(first[1], 4), round_to(first[2], 4)};
    return info;
}

// n parts need n * w + (n - 1) * gap, so n is the floor of (usable + gap) / (w + gap). A 256 mm
// plate with a 10 mm margin leaves 236; parts of 20 x 30 with a gap of 5 give 241 / 25, so 9
// columns, and 241 / 35, so 6 rows, a capacity of 54 unless MAX_PLANNED_TENONS is lower. Input
// that cannot be planned returns the untouched result, without plates.
TenonPlates plan_tenon_plates(const std::array<double, 2>& plate_xy, double margin_mm,
                              const std::array<double, 2>& footprint_xy, long long quantity, double gap_mm) {
    TenonPlates out;
    for (double v : {plate_xy[0], plate_xy[1], margin_mm, footprint_xy[0], footprint_xy[1], gap_mm})
        if (!std::isfinite(v)) return out;
    const double ux = plate_xy[0] - 2.0 * margin_mm, uy = plate_xy[1] - 2.0 * margin_mm;
    const double w = footprint_xy[0], d = footprint_xy[1];
    // A quantity above the maximum is refused whole, not cut down to it. A footprint exactly as
    // large as the usable area passes.
    if (quantity <= 0 || quantity > MAX_PLANNED_TENONS || w <= 0.0 || d <= 0.0 || ux < w || uy < d) return out;
    // Counted as floats first: a tiny footprint must not overflow the whole numbers.
    const double fcolumns = std::floor((ux + gap_mm) / (w + gap_mm));
    const double frows = std::floor((uy + gap_mm) / (d + gap_mm));
    // Written as a negation so that NaN, which 0 / 0 gives when a negative gap cancels the
    // footprint, also returns here.
    if (!(fcolumns >= 1.0 && frows >= 1.0)) return out;
    // Each count is capped while still a double, because converting one too large for long long is
    // undefined; the caps also bound the product below.
    const auto columns = static_cast<long long>(std::min(fcolumns, double(MAX_PLANNED_TENONS)));
    const auto rows = static_cast<long long>(std::min(frows, double(MAX_PLANNED_TENONS)));
    out.capacity = std::min(columns * rows, MAX_PLANNED_TENONS);
    // The capacity is at least 1 here, so the remainder shrinks each round. 60 parts at 54 a plate
    // give one plate of 54 and one of 6.
    for (long long remaining = quantity; remaining > 0;) {
        const long long count = std::min(out.capacity, remaining);
        // A plate with fewer parts than columns is centred on the columns it uses. For 6 parts of
        // width 20 with a gap of 5 the grid is 145 wide, and the x offsets run from -62.5 to 62.5
        // in steps of 25.
        const long long used_columns = std::min(columns, count);
        // Division rounded up: 54 parts in 9 columns give 62 / 9, so 6 rows, and 55 would give 7.
        const long long used_rows = (count + used_columns - 1) / used_columns;
        const double grid_w = double(used_columns) * w + double(used_columns - 1) * gap_mm;
        const double grid_d = double(used_rows) * d + double(used_rows - 1) * gap_mm;
        std::vector<PlateOffset> plate;
        for (long long i = 0; i < count; ++i) {
            const long long col = i % used_columns, row = i / used_columns;
            plate.push_back({round_to(-grid_w / 2.0 + w / 2.0 + double(col) * (w + gap_mm), 4),
                             round_to(-grid_d / 2.0 + d / 2.0 + double(row) * (d + gap_mm), 4)});
        }
        out.plates.push_back(std::move(plate));
        remaining -= count;
    }
    return out;
}

}  // namespace morcela::quotation
