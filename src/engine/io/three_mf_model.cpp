/*
 * Turns the XML and settings parts of a 3MF package into plain data: model parts with their
 * meshes, the colour palette, extruder assignments and the name of the root part. parse_model
 * joins two readings of the same part: the XML walk reports the structure, while a
 * MeshRegionSplitter supplies the numbers of the vertices and triangles elements as a queue. The
 * walk takes one region from that queue at every such element, so their order is what ties the two
 * together. Unreadable slicer settings lead to less information, whereas a model part or
 * relationship list that breaks the rules ends in pkg.fail.
 */
#include "io/three_mf_model.hpp"

#include "core/log.hpp"
#include "io/three_mf_regions.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <charconv>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>

namespace morcela::io {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.io.three_mf_model"); }

// Extension elements and attributes are matched by namespace, since a file is free to choose its
// prefixes.
constexpr std::string_view kMaterialNs = "http://schemas.microsoft.com/3dmanufacturing/material/2015/02";
constexpr std::string_view kProductionNs = "http://schemas.microsoft.com/3dmanufacturing/production/2015/06";
const geom::Rgb kGrey{128, 128, 128};

// A volume of a slicer project that is a setting, not material: a modifier, a negative
// volume, a support enforcer or blocker. Its kind as the log names it.
std::optional<std::string> non_material_kind(std::string_view type) {
    if (type.empty() || type == "normal_part" || type == "ModelPart") return std::nullopt;
    if (type == "modifier_part" || type == "ParameterModifier") return "modifier";
    if (type == "negative_part" || type == "NegativeVolume") return "negative volume";
    if (type == "support_enforcer" || type == "SupportEnforcer") return "support enforcer";
    if (type == "support_blocker" || type == "SupportBlocker") return "support blocker";
    // A type not listed above counts as a setting too, so a volume of an unfamiliar kind is marked
    // as skipped.
    return "volume of type '" + std::string(type) + "'";
}

}  // namespace

// Reads the first six hexadecimal digits and ignores what follows, such as an alpha pair:
// "#FF8000FF" gives 255, 128, 0.
std::optional<geom::Rgb> parse_colour(std::string_view text) {
    while (!text.empty() && text.front() == '#') text.remove_prefix(1);
    if (text.size() < 6) return std::nullopt;
    geom::Rgb rgb{};
    for (std::size_t k = 0; k < 3; ++k) {
        unsigned v = 0;
        const auto [end, ec] = std::from_chars(text.data() + 2 * k, text.data() + 2 * k + 2, v, 16);
        // from_chars stops at the first character that is no digit, so the end is compared as
        // well: "1G" would otherwise pass as 1.
        if (ec != std::errc() || end != text.data() + 2 * k + 2) return std::nullopt;
        rgb[k] = static_cast<std::uint8_t>(v);
    }
    return rgb;
}

// Keeps its place in flags and the object pointer, which on_start sets and on_end clears, so an
// element counts just inside the right parent. pkg.fail must not return: the code behind it uses
// the value whose absence was reported.
ModelPart parse_model(const Package& pkg, const Entry& entry, const XmlCancelProbe& cancel) {
    ModelPart part;
    part.declared_size = entry.size;
    Object* object = nullptr;
    std::string object_id;
    bool in_components = false, in_build = false;
    MeshRegionSplitter splitter(entry.size);
    int colour_group_depth = 0;  // 1 while inside the first colour group
    bool group_done = false;
    std::vector<geom::Rgb> group;
    const std::string where = "'" + entry.name + "'";

    auto on_start = [&](xmlTextReaderPtr r, std::string_view local, std::string_view ns) {
        if (local == "model") {
            const Attrs a = read_attrs(r);
            if (const auto u = a.get("unit")) {
                const auto mm = unit_to_mm(*u);
                if (!mm) pkg.fail(where + " uses the unknown unit '" + std::string(*u) + "'");
                // Set at the root element, ahead of the vertices and transforms that are scaled by
                // it.
                part.unit_mm = *mm;
            }
        } else if (local == "object") {
            const Attrs a = read_attrs(r);
            object_id = std::string(a.get("id").value_or(""));
            if (object_id.empty()) {
                object = nullptr;
                return;
            }
            if (part.objects.count(object_id)) pkg.fail(where + " defines object " + object_id + " twice");
            object = &part.objects[object_id];
            part.object_order.push_back(object_id);
        } else if (local == "mesh" && object) {
            object->has_mesh = true;
        } else if (local == "vertices" || local == "triangles") {
            // Every such element owns the next region, inside an object or not.
            if (splitter.regions().empty() || splitter.regions().front().triangles != (local == "triangles"))
                pkg.fail(where + " is not well-formed XML around <" + std::string(local) + ">");
            MeshRegion region = std::move(splitter.regions().front());
            // Taken off the queue before the object test, or the regions after a stray element
            // would be shifted by one.
            splitter.regions().pop_front();
            if (!object) return;
            MeshData& m = object->mesh;
            if (!region.triangles) {
                m.has_vertices = true;
                for (double& c : region.v) c *= part.unit_mm;
                // The first list is moved without a copy; a further vertices element in the same
                // object is added behind it.
                if (m.v.empty()) m.v = std::move(region.v);
                else m.v.insert(m.v.end(), region.v.begin(), region.v.end());
                if (m.vertex_count() >= static_cast<std::size_t>(INT32_MAX)) pkg.fail(where + " has too many vertices");
            } else {
                m.has_triangles = true;
                if (m.tri.empty()) {
                    m.tri = std::move(region.tri);
                    m.prop = std::move(region.prop);
                    m.paint_off = std::move(region.paint_off);
                    m.paint = std::move(region.paint);
                } else {
                    // Offsets of an added list count from its own start, so they are moved by the
                    // paint length so far. With base 10 and offsets 0, 4, 9 the loop adds 14 and
                    // 19; the first is left out because it would repeat the 10 already there.
                    const std::int64_t base = m.paint_off.back();
                    m.tri.insert(m.tri.end(), region.tri.begin(), region.tri.end());
                    m.prop.insert(m.prop.end(), region.prop.begin(), region.prop.end());
                    for (std::size_t k = 1; k < region.paint_off.size(); ++k) m.paint_off.push_back(base + region.paint_off[k]);
                    m.paint += region.paint;
                }
                if (m.triangle_count() >= static_cast<std::size_t>(INT32_MAX)) pkg.fail(where + " has too many triangles");
            }
        } else if (local == "components" && object) {
            in_components = true;
        } else if (local == "component" && in_components && object) {
            if (object->components.size() >= IMPORT_LIMITS.max_components)
                pkg.fail(where + " has an object with too many components");
            const Attrs a = read_attrs(r);
            Component c;
            c.object_id = std::string(a.get("objectid").value_or(""));
            if (const auto path = a.get("path", kProductionNs)) c.path = norm_path(*path);
            c.transform = parse_transform(a.get("transform").value_or(""), part.unit_mm);
            object->components.push_back(std::move(c));
        } else if (local == "build") {
            in_build = true;
        } else if (local == "item" && in_build) {
            const Attrs a = read_attrs(r);
            part.build.push_back({std::string(a.get("objectid").value_or("")),
                                  parse_transform(a.get("transform").value_or(""), part.unit_mm)});
        } else if (local == "colorgroup" && ns == kMaterialNs && !group_done) {
            // Colours are taken from the first group alone; group_done sends later ones to the
            // next branch, which just records them as unshown.
            colour_group_depth = 1;
        } else if (local == "colorgroup" && ns == kMaterialNs) {
            part.unshown.insert("further colour groups");
        } else if (local == "basematerials") {
            part.unshown.insert("base materials");
        } else if (ns == kMaterialNs && (local == "texture2d" || local == "texture2dgroup")) {
            part.unshown.insert("textures");
        } else if (ns == kMaterialNs && (local == "compositematerials" || local == "multiproperties")) {
            part.unshown.insert("mixed materials");
        } else if (local == "color" && colour_group_depth == 1) {
            const Attrs a = read_attrs(r);
            // A missing attribute gives grey, but one that is present and unreadable refuses the
            // part.
            const auto rgb = parse_colour(a.get("color").value_or("#808080FF"));
            if (!rgb) pkg.fail(where + " has a colour that cannot be read");
            group.push_back(*rgb);
        }
    };
    auto on_end = [&](std::string_view local) {
        if (local == "object") {
            object = nullptr;
        } else if (local == "components") {
            in_components = false;
        } else if (local == "build") {
            in_build = false;
        } else if (local == "colorgroup" && colour_group_depth == 1) {
            colour_group_depth = 0;
            group_done = true;
            part.colour_group = group;
        }
    };
    // The splitter goes along so that the regions are queued by the time on_start asks for them.
    walk_xml(pkg, entry, &cancel, on_start, on_end, &splitter);
    return part;
}

// Tries the two settings parts in turn and gives the first usable list, else grey; the result is
// therefore never empty, which colour_for_extruder relies on.
std::vector<geom::Rgb> read_palette(const Package& pkg) {
    if (const auto text = pkg.read_small("Metadata/Slic3r_PE.config")) {
        // The part is searched as plain text: "extruder_colour = #FF0000;#00FF00" gives two
        // colours. After the key there may be spaces and then '=' must follow, or the search moves
        // on to the other settings part.
        const std::size_t at = text->find("extruder_colour");
        if (at != std::string::npos) {
            std::size_t i = at + std::strlen("extruder_colour");
            while (i < text->size() && (*text)[i] == ' ') ++i;
            if (i < text->size() && (*text)[i] == '=') {
                ++i;
                const std::size_t eol = text->find('\n', i);
                std::string_view rest = std::string_view(*text).substr(i, eol == std::string::npos ? eol : eol - i);
                std::vector<geom::Rgb> out;
                bool ok = true;
                while (true) {
                    const std::size_t semi = rest.find(';');
                    std::string_view item = rest.substr(0, semi);
                    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
                    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.remove_suffix(1);
                    if (!item.empty() && item.front() == '#') {
                        const auto rgb = parse_colour(item);
                        if (!rgb) ok = false;
                        else out.push_back(*rgb);
                    }
                    if (semi == std::string_view::npos) break;
                    rest.remove_prefix(semi + 1);
                }
                if (ok && !out.empty()) return out;
            }
        }
    }
    if (const auto text = pkg.read_small("Metadata/project_settings.config")) {
        try {
            const auto json = nlohmann::json::parse(*text);
            std::vector<geom::Rgb> out;
            bool ok = json.is_object() && json.contains("filament_colour") && json["filament_colour"].is_array();
            if (ok)
                for (const auto& c : json["filament_colour"]) {
                    const auto rgb = c.is_string() ? parse_colour(c.get<std::string>()) : std::nullopt;
                    // A bad entry is not dropped alone, because the position in the list is the
                    // extruder number less one and later colours would move.
                    if (!rgb) ok = false;
                    else out.push_back(*rgb);
                }
            if (ok && !out.empty()) return out;
        } catch (const std::exception&) {  // an unreadable settings part gives the default
        }
    }
    return {kGrey};
}

// Fills one result from two settings parts: model_settings.config assigns by object and part id,
// Slic3r_PE_model.config by ranges of ids within an object. Each has its own try block, so a
// ThreeMfError in one leaves the other to be read, and entries stored before the error stay.
Extruders read_extruders(const Package& pkg) {
    Extruders out;
    if (const Entry* e = pkg.find("Metadata/model_settings.config")) {
        try {
            std::string object_id, part_id;
            bool in_part = false;
            walk_xml(
                pkg, *e, nullptr,
                [&](xmlTextReaderPtr r, std::string_view local, std::string_view) {
                    if (local == "object") {
                        object_id = std::string(read_attrs(r).get("id").value_or(""));
                    } else if (local == "part") {
                        in_part = true;
                        const Attrs a = read_attrs(r);
                        part_id = std::string(a.get("id").value_or(""));
                        if (const auto kind = non_material_kind(a.get("subtype").value_or("")); kind && !object_id.empty())
                            out.skipped_parts[{object_id, part_id}] = *kind;
                    } else if (local == "metadata" && !object_id.empty()) {
                        const Attrs a = read_attrs(r);
                        if (a.get("key") != "extruder") return;
                        const auto n = parse_int(a.get("value").value_or(""));
                        // Numbers outside 0 to 100000 are ignored as if the metadata were absent,
                        // which also keeps the cast to int lossless.
                        if (!n || *n < 0 || *n > 100000) return;
                        if (in_part) out.part[{object_id, part_id}] = static_cast<int>(*n);
                        else out.object[object_id] = static_cast<int>(*n);
                    }
                },
                [&](std::string_view local) {
                    if (local == "part") in_part = false;
                    // Cleared so that metadata between objects is not credited to the last one.
                    if (local == "object") object_id.clear();
                });
        } catch (const ThreeMfError& error) {
            logger().warning("model settings skipped: ", error.what());
        }
    }
    if (const Entry* e = pkg.find("Metadata/Slic3r_PE_model.config")) {
        try {
            std::string object_id;
            std::optional<std::int64_t> first, last;
            // -1 stands for no extruder given, as 0 is an accepted number.
            int extruder = -1;
            bool in_volume = false;
            std::optional<std::string> kind;
            walk_xml(
                pkg, *e, nullptr,
                [&](xmlTextReaderPtr r, std::string_view local, std::string_view) {
                    const Attrs a = read_attrs(r);
                    if (local == "object") {
                        object_id = std::string(a.get("id").value_or(""));
                    } else if (local == "volume") {
                        in_volume = true;
                        first = parse_int(a.get("firstid").value_or(""));
                        last = parse_int(a.get("lastid").value_or(""));
                        // Each volume starts afresh, or it would inherit the extruder and kind of
                        // the one before.
                        extruder = -1;
                        kind.reset();
                    } else if (local == "metadata" && in_volume && a.get("key") == "extruder") {
                        const auto n = parse_int(a.get("value").value_or(""));
                        if (n && *n >= 0 && *n <= 100000) extruder = static_cast<int>(*n);
                    } else if (local == "metadata" && in_volume && a.get("key") == "volume_type") {
                        kind = non_material_kind(a.get("value").value_or(""));
                    } else if (local == "metadata" && in_volume && a.get("key") == "modifier" && !kind) {
                        // The modifier flag is a fallback, looked at while no volume_type has
                        // named a kind; a volume_type that follows replaces it.
                        if (a.get("value") == "1") kind = non_material_kind("ParameterModifier");
                    }
                },
                [&](std::string_view local) {
                    if (local == "volume") {
                        // Stored at the end tag because the extruder and kind come from child
                        // elements. A volume can land in both lists, and one without a readable
                        // range lands in neither.
                        if (first && last && extruder >= 0) out.volumes[object_id].push_back({*first, *last, extruder});
                        if (first && last && kind) out.skipped_ranges[object_id].push_back({*first, *last, *kind});
                        in_volume = false;
                    }
                });
        } catch (const ThreeMfError& error) {
            logger().warning("volume settings skipped: ", error.what());
        }
    }
    return out;
}

// Extruders count from 1: with three colours, 2 gives the second, while none, 0 and 4 give the
// first.
geom::Rgb colour_for_extruder(const std::vector<geom::Rgb>& palette, std::optional<int> e) {
    if (!e || *e < 1 || static_cast<std::size_t>(*e - 1) >= palette.size()) return palette[0];
    return palette[static_cast<std::size_t>(*e - 1)];
}

// Follows the relationships when the package has them and falls back to names and sizes when it
// has not; a relationships part that is there but faulty is refused, not worked around.
std::string find_root(const Package& pkg, const std::map<std::string, std::uint64_t>& parts) {
    if (const auto rels = pkg.read_small("_rels/.rels")) {
        std::vector<std::string> targets;
        const auto doc = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>(
            xmlReadMemory(rels->data(), static_cast<int>(rels->size()), nullptr, nullptr,
                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
            &xmlFreeDoc);
        // A document with an internal DTD subset is turned away like an unreadable one and ends at
        // the last fail of this block.
        if (doc && !doc->intSubset) {
            for (xmlNode* n = xmlDocGetRootElement(doc.get()) ? xmlDocGetRootElement(doc.get())->children : nullptr; n;
                 n = n->next) {
                if (n->type != XML_ELEMENT_NODE || xml_view(n->name) != "Relationship") continue;
                std::unique_ptr<xmlChar, XmlCharFree> type(xmlGetProp(n, BAD_CAST "Type"));
                std::unique_ptr<xmlChar, XmlCharFree> target(xmlGetProp(n, BAD_CAST "Target"));
                if (type && xml_view(type.get()).ends_with("3dmodel") && target) targets.push_back(norm_path(xml_view(target.get())));
            }
            // Counts relationships, not distinct targets: two that name the same part are still
            // refused.
            if (targets.size() > 1) pkg.fail("the package names more than one root model part");
            if (targets.empty()) pkg.fail("the package names no root model part");
            if (!parts.count(targets[0])) pkg.fail("the root model part '" + targets[0] + "' is missing or unreadable");
            return targets[0];
        }
        pkg.fail("the package relationships cannot be read");
    }
    // Without relationships the customary name wins, then the part with the largest declared size;
    // on a tie the first in name order stays, and with no parts the result is empty.
    if (parts.count("3D/3dmodel.model")) return "3D/3dmodel.model";
    std::string best;
    std::uint64_t size = 0;
    for (const auto& [name, declared] : parts)
        if (best.empty() || declared > size) {
            best = name;
            size = declared;
        }
    return best;
}

}  // namespace morcela::io
