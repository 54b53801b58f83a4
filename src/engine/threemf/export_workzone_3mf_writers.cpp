// The package writers of the Workzone export.

#include "core/atomic_file.hpp"
#include "core/json_io.hpp"
#include "core/log.hpp"
#include "core/zip_archive.hpp"
#include "io/three_mf_mesh_xml.hpp"
#include "threemf/export_workzone_3mf.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <regex>
#include <sstream>

namespace morcela::threemf {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.threemf.export_workzone_3mf"); }

constexpr char kCoreNs[] = "http://schemas.microsoft.com/3dmanufacturing/core/2015/02";
constexpr char kMaterialNs[] = "http://schemas.microsoft.com/3dmanufacturing/material/2015/02";
constexpr char kBambuNs[] = "http://schemas.bambulab.com/package/2021";
constexpr char kSlic3rNs[] = "http://schemas.slic3r.org/3mf/2017/06";

// Works on the two halves of the byte, high half first, so small values keep their leading zero:
// 10 gives "0A", 255 gives "FF". The parser of filament colours relies on two digits per channel.
std::string hex2(std::uint8_t v) {
    static constexpr char d[] = "0123456789ABCDEF";
    return {d[v >> 4], d[v & 15]};
}
// The fixed FF is full opacity. _parse_filament_hex reads only the first six digits, so a colour
// written here comes back unchanged: {255, 128, 0} becomes "#FF8000FF" and parses to the same
// three values.
std::string colour_alpha(const Rgb8& c) { return "#" + hex2(c[0]) + hex2(c[1]) + hex2(c[2]) + "FF"; }
std::string colour_prusa(const Rgb8& c) { return "#" + hex2(c[0]) + hex2(c[1]) + hex2(c[2]); }

// Both quote characters are replaced too, so the result fits inside a quoted attribute as well as
// between tags. It goes byte by byte, and bytes of multi-byte UTF-8 characters pass through
// untouched.
std::string xml_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

// The flags must agree with what gets written: a colour group uses the m: prefix and needs
// ns_material, while paint attributes use slic3rpe: and need ns_vendor. Without the declaration
// the prefix is unbound and the XML is invalid. colour_group is only borrowed, so the vector must
// outlive the call to model_part; null leaves the group out.
struct ModelSpec {
    bool ns_material = false;
    bool ns_vendor = false;
    std::vector<std::pair<std::string, std::string>> metadata;
    const std::vector<Rgb8>* colour_group = nullptr;
};

// The model part; extra(face, out) appends the triangle's own attributes.
std::string model_part(const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces, const ModelSpec& spec,
                       const std::function<void(Eigen::Index, std::string&)>& extra) {
    std::string out;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model unit=\"millimeter\" xmlns=\"";
    out += kCoreNs;
    out += "\"";
    if (spec.ns_material) out += std::string(" xmlns:m=\"") + kMaterialNs + "\"";
    if (spec.ns_vendor)
        out += std::string(" xmlns:BambuStudio=\"") + kBambuNs + "\" xmlns:slic3rpe=\"" + kSlic3rNs + "\"";
    // The value is the prefix declared just above, so the two must change together. It tells a
    // reader that it has to support the material extension to open the package.
    if (spec.ns_material) out += " requiredextensions=\"m\"";
    out += ">\n";
    for (const auto& [name, value] : spec.metadata)
        out += " <metadata name=\"" + xml_escape(name) + "\">" + xml_escape(value) + "</metadata>\n";
    out += " <resources>\n";
    if (spec.colour_group) {
        out += "  <m:colorgroup id=\"2\">\n";
        for (const Rgb8& c : *spec.colour_group) out += "   <m:color color=\"" + colour_alpha(c) + "\"/>\n";
        out += "  </m:colorgroup>\n";
    }
    // With a colour group, pid names group 2 and pindex its first colour as the default of the
    // object. Triangles can then give only p1, p2 and p3 and still refer to that group. The object
    // keeps id 1, which the build item below and the model settings part both refer to.
    out += spec.colour_group ? "  <object id=\"1\" type=\"model\" pid=\"2\" pindex=\"0\">\n"
                             : "  <object id=\"1\" type=\"model\">\n";
    io::append_mesh_xml(out, points, faces,
                        {.coordinates = io::XmlCoordinates::Fixed6, .indent = 3, .triangle_attributes = extra});
    out += "  </object>\n </resources>\n <build>\n  <item objectid=\"1\"/>\n </build>\n</model>\n";
    return out;
}

// The same string goes out under two attribute names, one for Bambu Studio and one for
// PrusaSlicer, so one package serves both. It is not escaped here, so the caller must pass text
// that needs no escaping, such as hexadecimal digits.
void paint_attributes(std::string& out, const std::string& pc) {
    out += " paint_color=\"";
    out += pc;
    out += "\" slic3rpe:mmu_segmentation=\"";
    out += pc;
    out += "\"";
}

// The value of the first line setting key: the key, optional spaces, "=", optional spaces.
std::optional<std::string> first_value(const std::string& text, const std::string& key) {
    // The key is pasted into the pattern as it is, so it must hold no regex characters. The value
    // stops before a carriage return or line feed. A key with nothing after "=" gives an empty
    // string, while a missing key gives nullopt.
    const std::regex re(key + "[ \\t]*=[ \\t]*([^\\r\\n]*)");
    std::smatch m;
    if (!std::regex_search(text, m, re)) return std::nullopt;
    return m[1].str();
}

std::string trim(std::string s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    // Text made only of blanks has no first character to keep and returns empty; callers use that
    // to skip blank list parts.
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep)) out.push_back(cur);
    // getline reports no empty field after a final separator, so it is added here: "a;b;" gives
    // "a", "b" and "". An empty input gives no fields at all. The config functions below count on
    // this extra field when they handle the last line break.
    if (!s.empty() && s.back() == sep) out.emplace_back();
    return out;
}

std::optional<std::string> read_text(const fs::path& path) {
    // Binary mode keeps line endings as they are in the file on every platform. A file that opens
    // but is empty gives an empty string, not nullopt.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

const char* const kSliceInfo =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n  <header>\n"
    "    <header_item key=\"X-BBL-Client-Type\" value=\"slicer\"/>\n"
    "    <header_item key=\"X-BBL-Client-Version\" value=\"02.06.00.51\"/>\n  </header>\n</config>\n";
const char* const kFilamentSequence = "{\"plate_1\":{\"nozzle_sequence\":[],\"optimal_assignment\":[],\"sequence\":[]}}";

}  // namespace

// Last step of each writer. The entries hold pointers into model, parts and the two static
// strings, not copies, so these must stay alive and unchanged until the archive is written.
void _zip_model(const std::string& model, const fs::path& dest, const SettingsParts& parts) {
    static const std::string content_types =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"model\" ContentType=\"application/vnd.ms-package.3dmanufacturing-3dmodel+xml\"/>"
        "</Types>\n";
    static const std::string rels =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Target=\"/3D/3dmodel.model\" Id=\"rel0\" "
        "Type=\"http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel\"/></Relationships>\n";
    std::vector<core::ZipEntry> entries;
    entries.push_back({"3D/3dmodel.model", model.data(), model.size()});
    entries.push_back({"[Content_Types].xml", content_types.data(), content_types.size()});
    entries.push_back({"_rels/.rels", rels.data(), rels.size()});
    for (const auto& [name, text] : parts) entries.push_back({name, text.data(), text.size()});
    // The archive goes to a temporary file first, and commit is reached only once the writing has
    // finished. If write_zip_archive throws, commit is skipped.
    core::TemporaryFile file(dest);
    core::write_zip_archive(file, entries);
    file.commit();
}

std::vector<Rgb8> _faces_majority_color(const std::vector<Rgb8>& corner_rgb, const Eigen::MatrixX3i& faces) {
    std::vector<Rgb8> out(static_cast<std::size_t>(faces.rows()));
    for (Eigen::Index f = 0; f < faces.rows(); ++f) {
        // at() throws std::out_of_range when a face points past the colours; a negative index
        // turns into a huge one and throws too.
        const Rgb8& c0 = corner_rgb.at(static_cast<std::size_t>(faces(f, 0)));
        const Rgb8& c1 = corner_rgb.at(static_cast<std::size_t>(faces(f, 1)));
        const Rgb8& c2 = corner_rgb.at(static_cast<std::size_t>(faces(f, 2)));
        // Only one case needs a corner other than the first: the second and third agree and the
        // first differs. Red, blue, blue gives blue. In the other cases the first corner is part
        // of the majority, or all three differ and it decides the tie: red, green, blue gives red.
        out[static_cast<std::size_t>(f)] = (c1 == c2 && c0 != c1 && c0 != c2) ? c1 : c0;
    }
    return out;
}

std::string _project_settings_config(const std::vector<Rgb8>& colours) {
    Json j;
    j["version"] = "1.0.0.0";
    j["from"] = "User";
    j["filament_colour"] = Json::array();
    j["filament_type"] = Json::array();
    j["filament_ids"] = Json::array();
    // The three arrays grow together, so position i in each describes the same filament. An empty
    // palette leaves three empty arrays.
    for (const Rgb8& c : colours) {
        j["filament_colour"].push_back(colour_alpha(c));
        j["filament_type"].push_back("PLA");
        j["filament_ids"].push_back("GFPLA");
    }
    return j.dump(4);
}

Rgb8 _parse_filament_hex(const std::string& text) {
    std::string s = text;
    while (!s.empty() && s.front() == '#') s.erase(s.begin());
    // Only the minimum length is checked, because anything after six digits is ignored. That is
    // how "#RRGGBBAA" is accepted and its alpha dropped.
    if (s.size() < 6) throw std::invalid_argument("not a colour: " + text);
    Rgb8 c{};
    for (int i = 0; i < 3; ++i) {
        unsigned v = 0;
        const char* b = s.data() + 2 * i;
        const auto [end, ec] = std::from_chars(b, b + 2, v, 16);
        // from_chars stops without an error at the first character that is no digit, so "1G" would
        // read as 1. Comparing end with b + 2 makes sure both characters were used.
        if (ec != std::errc() || end != b + 2) throw std::invalid_argument("not a colour: " + text);
        c[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    }
    return c;
}

std::optional<PaletteMapping> _map_palette_to_source(const Json& source, const std::vector<Rgb8>& palette) {
    // nullopt means the source has no usable filament list. _write_3mf_colored then falls back to
    // settings made from its own palette.
    if (!source.is_object() || !source.contains("filament_colour")) return std::nullopt;
    const Json& list = source["filament_colour"];
    if (!list.is_array() || list.empty()) return std::nullopt;
    // An entry that cannot be read stays in the list as nullopt. Dropping it would shift the later
    // filaments to wrong slots, and nullopt never equals a palette colour, so nothing is mapped to
    // it.
    std::vector<std::optional<Rgb8>> src;
    for (const Json& c : list) {
        try {
            src.push_back(c.is_string() ? std::optional<Rgb8>(_parse_filament_hex(c.get<std::string>())) : std::nullopt);
        } catch (const std::exception&) {
            src.push_back(std::nullopt);
        }
    }
    const std::size_t count = src.size();
    PaletteMapping m;
    std::vector<Rgb8> added;
    for (const Rgb8& colour : palette) {
        // The match is exact, and the first of several equal source filaments wins. Slots count
        // from 0 here.
        const auto it = std::find(src.begin(), src.end(), std::optional<Rgb8>(colour));
        if (it != src.end()) {
            m.slot_of.push_back(static_cast<int>(it - src.begin()));
            continue;
        }
        // A colour that was already added is used again instead of getting a second filament. With
        // source red, blue and palette blue, green, white, green, the slots are 1, 2, 3, 2 and the
        // final count is 4.
        const auto a = std::find(added.begin(), added.end(), colour);
        if (a != added.end()) {
            m.slot_of.push_back(static_cast<int>(count + static_cast<std::size_t>(a - added.begin())));
            continue;
        }
        m.slot_of.push_back(static_cast<int>(count + added.size()));
        added.push_back(colour);
    }
    m.settings = source;
    // When the source already has all the colours, its settings stay exactly as they were read.
    if (!added.empty()) {
        for (auto& [key, value] : m.settings.items()) {
            if (value.is_array() && value.size() == count && key != "filament_colour") {
                // An array as long as the filament list is taken as one value per filament and
                // grows by repeating its last value: two filaments "PLA", "PETG" and two added
                // colours give "PLA", "PETG", "PETG", "PETG". The copy is needed because push_back
                // may move the elements while a reference to the last one is in use.
                const Json last = value.back();
                for (std::size_t i = 0; i < added.size(); ++i) value.push_back(last);
            }
        }
        // Starts from the source's own list, so existing entries keep their exact text and only
        // the new colours are written in this code's format.
        Json colours = list;
        for (const Rgb8& c : added) colours.push_back(colour_alpha(c));
        m.settings["filament_colour"] = colours;
    }
    m.count = count + added.size();
    return m;
}

// extruder counts from 1 and is the filament of the faces that carry no paint string. The coloured
// writer passes 1, the exact one its base_slot, and the paint attributes must be made for the same
// base.
std::string _model_settings_config(const std::string& name, int extruder) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n  <object id=\"1\">\n";
    out += "    <metadata key=\"name\" value=\"" + xml_escape(name) + "\"/>\n";
    out += "    <metadata key=\"extruder\" value=\"" + std::to_string(extruder) + "\"/>\n  </object>\n";
    // The ids here repeat object 1 of the model part, which is why the writers can use this text
    // for any mesh. The transform is the identity with no shift, so the part stays at the
    // coordinates of the mesh.
    out += "  <plate>\n    <metadata key=\"plater_id\" value=\"1\"/>\n    <model_instance>\n"
           "      <metadata key=\"object_id\" value=\"1\"/>\n      <metadata key=\"instance_id\" value=\"0\"/>\n"
           "      <metadata key=\"identify_id\" value=\"1\"/>\n    </model_instance>\n  </plate>\n";
    out += "  <assemble>\n    <assemble_item object_id=\"1\" instance_id=\"0\" transform=\"1 0 0 0 1 0 0 0 1 0 0 0\" "
           "offset=\"0 0 0\"/>\n  </assemble>\n</config>\n";
    return out;
}

std::string _slic3r_pe_config(const std::vector<Rgb8>& slot_colours) {
    std::string nozzles, colours;
    // At least one nozzle is listed even without colours. Nozzles are separated by commas but
    // colours by semicolons, and the readers in this code split them the same way.
    for (std::size_t i = 0; i < std::max<std::size_t>(1, slot_colours.size()); ++i) nozzles += (i ? ",0.4" : "0.4");
    for (std::size_t i = 0; i < slot_colours.size(); ++i) colours += (i ? ";" : "") + colour_prusa(slot_colours[i]);
    return "; generated by Morcela\n; printer_technology = FFF\n; nozzle_diameter = " + nozzles +
           "\n; extruder_colour = " + colours + "\n; filament_colour = " + colours + "\n";
}

std::string _patch_slic3r_pe_config(const std::string& source, const std::vector<Rgb8>& slot_colours) {
    // Rewrites three keys to fit the slots and leaves the other lines in place and in order. As in
    // the generated config, there is at least one nozzle.
    const std::size_t n = std::max<std::size_t>(1, slot_colours.size());
    std::string colours;
    for (std::size_t i = 0; i < slot_colours.size(); ++i) colours += (i ? ";" : "") + colour_prusa(slot_colours[i]);
    std::vector<std::string> nozzles;
    if (const auto v = first_value(source, "nozzle_diameter"))
        for (const std::string& part : split(*v, ','))
            if (const std::string t = trim(part); !t.empty()) nozzles.push_back(t);
    // The source nozzles are fitted to n: the last one is repeated when there are too few, and the
    // surplus is cut. "0.4,0.6" becomes "0.4,0.6,0.6,0.6" for four slots and "0.4" for one. A
    // missing or blank value starts from 0.4, which also gives back() an element to read.
    if (nozzles.empty()) nozzles.push_back("0.4");
    while (nozzles.size() < n) nozzles.push_back(nozzles.back());
    nozzles.resize(n);
    std::string nozzle_value;
    for (std::size_t i = 0; i < n; ++i) nozzle_value += (i ? "," : "") + nozzles[i];

    // The groups are the lead with its optional ";", the key, the "=" with its blanks, and the
    // value. Keeping the first three apart lets a line be rewritten with its own spacing and
    // comment mark.
    const std::regex line_re("^(;?[ \\t]*)([A-Za-z0-9_]+)([ \\t]*=[ \\t]*)(.*)$");
    std::vector<std::string> lines = split(source, '\n');
    // Drops the empty field that split adds after a final line break. Each line gets its own break
    // at the end, so the text would otherwise gain a blank line with each pass.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    bool seen[3] = {false, false, false};
    const char* keys[3] = {"extruder_colour", "filament_colour", "nozzle_diameter"};
    const std::string values[3] = {colours, colours, nozzle_value};
    for (std::string& line : lines) {
        std::smatch m;
        if (!std::regex_match(line, m, line_re)) continue;
        // The match points into line: take its parts before line is rewritten.
        const std::string lead = m[1].str(), key = m[2].str(), eq = m[3].str();
        // A key that appears more than once is rewritten at each place, so no old value survives
        // beside the new one.
        for (int k = 0; k < 3; ++k)
            if (key == keys[k]) {
                line = lead + key + eq + values[k];
                seen[k] = true;
                break;
            }
    }
    // Keys the source lacked go at the end, in the commented "; key = value" form that
    // _slic3r_pe_config writes too.
    for (int k = 0; k < 3; ++k)
        if (!seen[k]) lines.push_back(std::string("; ") + keys[k] + " = " + values[k]);
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

bool is_unsafe_setting_key(std::string_view key) {
    std::string k(key);
    // Lowering the case first makes "My_Post_Process" match "post_process". The lambda takes
    // unsigned char because tolower is undefined for negative values, which a plain char may hold.
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* word : {"post_process", "postprocess", "script", "executable", "_command", "exe_path"})
        if (k.find(word) != std::string::npos) return true;
    return false;
}

Json sanitize_project_settings(const Json& settings) {
    // A value that is no object has no keys to test and is returned as it came.
    // _load_export_settings rejects such a value before it calls this.
    if (!settings.is_object()) return settings;
    Json out = Json::object();
    for (const auto& [key, value] : settings.items()) {
        if (is_unsafe_setting_key(key)) {
            logger().info("Export: slicer setting ", key, " of the imported project is not replayed");
            continue;
        }
        out[key] = value;
    }
    return out;
}

std::string sanitize_slic3r_pe_config(const std::string& text) {
    // The optional ";" makes commented settings count as settings, since the config stores its
    // values in that form. Lines without a key and "=" do not match and are kept.
    const std::regex line_re("^;?[ \\t]*([A-Za-z0-9_]+)[ \\t]*=.*$");
    std::string out;
    for (std::string line : split(text, '\n')) {
        std::smatch m;
        if (std::regex_match(line, m, line_re) && is_unsafe_setting_key(m[1].str())) {
            logger().info("Export: PrusaSlicer setting ", m[1].str(), " of the imported project is not replayed");
            continue;
        }
        out += line + "\n";
    }
    // Each kept line was given a line break, so the end has to be put right. "a\n" splits into "a"
    // and "", which makes "a\n\n", and one break is removed. Text without a final break, such as
    // "a", made "a\n" and loses it on the next line.
    if (!text.empty() && text.back() == '\n' && out.size() >= 2 && out.ends_with("\n\n")) out.pop_back();
    if (!text.empty() && text.back() != '\n' && !out.empty()) out.pop_back();
    return out;
}

// The two files are read independently: a missing one is passed over silently, an unreadable one
// is logged, and either way its field stays empty while the other is still tried. The writers
// treat an empty field as no source settings, so an export does not fail over them.
ExportSettings _load_export_settings(const fs::path& workzone) {
    ExportSettings s;
    const fs::path dir = workzone / SOURCE_SETTINGS_DIR;
    const fs::path project = dir / "project_settings.config";
    std::error_code ec;
    if (fs::exists(project, ec)) {
        try {
            const auto text = read_text(project);
            if (!text) throw std::runtime_error("cannot read the file");
            Json j = core::parse_json_text(*text);
            // Thrown only to reach the catch below, so wrong content ends in the same warning as a
            // file that cannot be read or parsed.
            if (!j.is_object()) throw std::runtime_error("not a JSON object");
            s.project = sanitize_project_settings(j);
        } catch (const std::exception& e) {
            logger().warning("Unreadable slicer settings ", project.string(), ": ", e.what());
        }
    }
    const fs::path prusa = dir / "Slic3r_PE.config";
    if (fs::exists(prusa, ec)) {
        if (auto text = read_text(prusa)) {
            // Undecodable bytes become U+FFFD.
            std::string clean;
            for (std::size_t i = 0; i < text->size();) {
                const auto c = static_cast<unsigned char>((*text)[i]);
                // The top bits of the lead byte give the length of the character: 110 means 2
                // bytes, 1110 means 3, 11110 means 4. A continuation byte in this place gives 0
                // and counts as undecodable.
                std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
                // The length is checked against the end of the text first, so the loop below never
                // reads past it. Each following byte must then start with the bits 10.
                bool ok = len > 0 && i + len <= text->size();
                for (std::size_t k = 1; ok && k < len; ++k) ok = ((static_cast<unsigned char>((*text)[i + k])) >> 6) == 2;
                if (ok) {
                    clean.append(*text, i, len);
                    i += len;
                } else {
                    clean += "\xEF\xBF\xBD";
                    // Only one byte is skipped, so reading resumes at the very next one. In "A",
                    // 0xE9, "B" the middle byte announces three bytes that are not there; it alone
                    // is replaced and "B" is kept.
                    ++i;
                }
            }
            s.prusa = sanitize_slic3r_pe_config(clean);
        } else {
            logger().warning("Unreadable PrusaSlicer settings ", prusa.string());
        }
    }
    return s;
}

void _write_3mf_colored(const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces, const std::vector<Rgb8>& colours,
                        const fs::path& dest, const std::optional<Json>& source_settings,
                        const std::optional<std::string>& source_prusa) {
    // The triangle callback looks up a colour index by face number, so a shorter list would be
    // read out of bounds.
    if (colours.size() != static_cast<std::size_t>(faces.rows()))
        throw std::invalid_argument("one colour per face is needed");
    // The palette lists the colours in order of first use, and index points each face into it:
    // red, blue, red gives the palette red, blue and the indices 0, 1, 0. insert returns a fresh
    // iterator, which matters because the vector may have moved.
    std::vector<Rgb8> palette;
    std::vector<int> index(colours.size());
    for (std::size_t f = 0; f < colours.size(); ++f) {
        auto it = std::find(palette.begin(), palette.end(), colours[f]);
        if (it == palette.end()) it = palette.insert(palette.end(), colours[f]);
        index[f] = static_cast<int>(it - palette.begin());
    }
    std::optional<Json> source = source_settings;
    // The project settings come first. Only without them are the PrusaSlicer extruder colours
    // wrapped in a small JSON object, so that _map_palette_to_source can match against them in the
    // same way.
    if (!source && source_prusa) {
        if (const auto v = first_value(*source_prusa, "extruder_colour")) {
            Json list = Json::array();
            for (const std::string& part : split(*v, ';'))
                if (const std::string t = trim(part); !t.empty() && t[0] == '#') list.push_back(t);
            if (!list.empty()) source = Json{{"filament_colour", list}};
        }
    }
    std::vector<int> slots(palette.size());
    std::string project;
    std::vector<Rgb8> slot_colours;
    std::optional<PaletteMapping> mapping = source ? _map_palette_to_source(*source, palette) : std::nullopt;
    if (mapping) {
        slots = mapping->slot_of;
        project = mapping->settings.dump(4);
        for (const Json& c : mapping->settings["filament_colour"]) {
            try {
                slot_colours.push_back(_parse_filament_hex(c.get<std::string>()));
            } catch (const std::exception&) {
                // Grey fills in for an entry that cannot be read, so slot_colours keeps one colour
                // per filament and later ones do not shift.
                slot_colours.push_back({128, 128, 128});
            }
        }
    } else {
        for (std::size_t k = 0; k < palette.size(); ++k) slots[k] = static_cast<int>(k);
        project = _project_settings_config(palette);
        slot_colours = palette;
    }
    // Counts the filaments of the source as well, even those this mesh does not use. With 15 in
    // the source and 2 new colours the total is 17, over the limit of 16, and the package keeps
    // only its colour group.
    const std::size_t final_count = mapping ? mapping->count : palette.size();
    const bool with_paint = final_count <= _MAX_FILAMENTS;
    if (!with_paint)
        logger().warning("Export ", dest.filename().string(), ": ", final_count, " filaments, more than ",
                         _MAX_FILAMENTS, ": colours only, without paint strings");
    ModelSpec spec;
    spec.ns_material = true;
    spec.colour_group = &palette;
    if (with_paint) {
        spec.ns_vendor = true;
        spec.metadata = {{"BambuStudio:3mfVersion", "1"}, {"slic3rpe:Version3mf", "1"}, {"slic3rpe:MmPaintingVersion", "1"}};
    }
    // Paint states count from 1 while slots count from 0, hence the + 1. Slot 0 needs no string
    // because the object itself is set to extruder 1. Encoding once per palette colour saves doing
    // it for each face.
    std::vector<std::string> state_text(palette.size());
    for (std::size_t k = 0; k < palette.size(); ++k)
        if (slots[k] > 0) state_text[k] = paint::encode_paint_state(slots[k] + 1);
    const std::string model = model_part(points, faces, spec, [&](Eigen::Index f, std::string& out) {
        const int p = index[static_cast<std::size_t>(f)];
        const std::string ps = std::to_string(p);
        // These are positions in the palette, which is the colour group, and not filament slots.
        // All three corners get the same one, so the face has a single flat colour.
        out += " p1=\"" + ps + "\" p2=\"" + ps + "\" p3=\"" + ps + "\"";
        if (with_paint && slots[static_cast<std::size_t>(p)] > 0) paint_attributes(out, state_text[static_cast<std::size_t>(p)]);
    });
    SettingsParts parts;
    if (with_paint) {
        parts.emplace_back("Metadata/project_settings.config", project);
        parts.emplace_back("Metadata/model_settings.config", _model_settings_config(dest.stem().string(), 1));
        // The patch starts from the full PrusaSlicer text, so its other settings are replayed even
        // when the colours came from the project settings.
        parts.emplace_back("Metadata/Slic3r_PE.config", source_prusa ? _patch_slic3r_pe_config(*source_prusa, slot_colours)
                                                                     : _slic3r_pe_config(slot_colours));
    }
    _zip_model(model, dest, parts);
}

void _write_3mf_exact_paint(const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces,
                            const std::vector<std::string>& paint, int base_slot, const std::vector<Rgb8>& palette,
                            const fs::path& dest, const std::optional<Json>& source_settings,
                            const std::optional<std::string>& source_prusa) {
    if (paint.size() != static_cast<std::size_t>(faces.rows())) throw std::invalid_argument("one paint string per face is needed");
    // The strings are written into attributes without escaping, so this check also keeps the XML
    // well formed. An empty string passes and means the face is not painted.
    for (const std::string& s : paint)
        for (char c : s)
            if (!std::isxdigit(static_cast<unsigned char>(c))) throw std::invalid_argument("a paint string is not hexadecimal");
    ModelSpec spec;
    spec.ns_vendor = true;
    spec.metadata = {{"Application", _BS_APP},
                     {"BambuStudio:3mfVersion", "1"},
                     {"BambuStudio:MmPaintingVersion", "1"},
                     {"slic3rpe:Version3mf", "1"},
                     {"slic3rpe:MmPaintingVersion", "1"}};
    const std::string model = model_part(points, faces, spec, [&](Eigen::Index f, std::string& out) {
        const std::string& pc = paint[static_cast<std::size_t>(f)];
        if (!pc.empty()) paint_attributes(out, pc);
    });
    std::string project;
    std::vector<Rgb8> slot_colours;
    bool replayed = false;
    if (source_settings && source_settings->is_object() && source_settings->contains("filament_colour")) {
        const Json& list = (*source_settings)["filament_colour"];
        // The paint strings already hold fixed slot numbers, so colours cannot be remapped as in
        // _write_3mf_colored. The source must have at least as many filaments as the palette: 4
        // for 3 colours is replayed, 2 for 3 is not.
        if (list.is_array() && !list.empty() && list.size() >= palette.size()) {
            project = source_settings->dump(4);
            for (const Json& c : list) {
                try {
                    // An entry that is no string becomes empty text, which the parser rejects, so
                    // it takes the same path to grey as a malformed colour.
                    slot_colours.push_back(_parse_filament_hex(c.is_string() ? c.get<std::string>() : std::string()));
                } catch (const std::exception&) {
                    slot_colours.push_back({128, 128, 128});
                }
            }
            replayed = true;
        } else if (list.is_array() && !list.empty()) {
            logger().info("Export ", dest.filename().string(), ": the source project has ", list.size(),
                          " filaments for ", palette.size(), " colours; its settings are not replayed");
        }
    }
    // Covers each way to get here: no settings, no usable colour list, or too few filaments. The
    // palette then defines the filaments, in its own order.
    if (!replayed) {
        project = _project_settings_config(palette);
        slot_colours = palette;
    }
    SettingsParts parts;
    parts.emplace_back("Metadata/project_settings.config", project);
    parts.emplace_back("Metadata/model_settings.config", _model_settings_config(dest.stem().string(), base_slot));
    parts.emplace_back("Metadata/Slic3r_PE.config", source_prusa ? _patch_slic3r_pe_config(*source_prusa, slot_colours)
                                                                 : _slic3r_pe_config(slot_colours));
    parts.emplace_back("Metadata/slice_info.config", kSliceInfo);
    parts.emplace_back("Metadata/filament_sequence.json", kFilamentSequence);
    _zip_model(model, dest, parts);
}

void _write_3mf_plain(const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces, const fs::path& dest) {
    // The default spec declares no extension and the empty function adds no triangle attributes,
    // so the package holds only the mesh and the two fixed package parts.
    _zip_model(model_part(points, faces, {}, {}), dest);
}

}  // namespace morcela::threemf
