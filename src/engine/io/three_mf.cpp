/*
 * Answers quick questions about a 3MF package without building its meshes, and holds the unit,
 * path and transform arithmetic that the model parser shares. Painted colours and sizes come from
 * plain text scans of the unpacked model parts, plates from an XML walk of the slicer's settings
 * part. The size estimate feeds tag after tag to a PartScan, which outlines one part while a raw
 * box and triangle count run on across the package. The outlines then go to count_placements,
 * whose result replaces the raw figures; if that step fails, the raw figures are what the caller
 * gets.
 */
#include "io/three_mf.hpp"

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "io/three_mf_model.hpp"
#include "io/three_mf_package.hpp"
#include "io/three_mf_placements.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <map>
#include <ostream>
#include <set>

namespace morcela::io {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.io.three_mf"); }

}  // namespace

std::optional<double> unit_to_mm(std::string_view unit) {
    if (unit == "micron") return 0.001;
    if (unit == "millimeter") return 1.0;
    if (unit == "centimeter") return 10.0;
    if (unit == "inch") return 25.4;
    if (unit == "foot") return 304.8;
    if (unit == "meter") return 1000.0;
    return std::nullopt;
}

// Strips however many slashes lead the path, so "//3D/a.model" and "3D/a.model" become the same
// map key.
std::string norm_path(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return std::string(path);
}

std::optional<Transform> parse_transform(std::string_view text, double unit_mm) {
    Transform t{};
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i >= text.size()) break;
        std::size_t j = i;
        while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
        const auto v = parse_double(text.substr(i, j - i));
        // The count is tested before the write, so a thirteenth number ends the parse instead of
        // running past the array.
        if (!v || n >= 12) return std::nullopt;
        t[n++] = *v;
        i = j;
    }
    if (n != 12) return std::nullopt;
    // Elements 9 to 11 are the translation, the one row that carries a length; the nine before it
    // are plain ratios. In a part measured in inches a translation of 2 becomes 50.8.
    for (std::size_t k = 9; k < 12; ++k) t[k] *= unit_mm;
    return t;
}

// Multiplies the point as a row vector, so an output axis takes one column of the matrix: x
// becomes x*m[0] + y*m[3] + z*m[6] + m[9]. No transform means the identity.
std::array<double, 3> apply_transform(const std::optional<Transform>& t, const std::array<double, 3>& p) {
    if (!t) return p;
    const Transform& m = *t;
    std::array<double, 3> out;
    for (std::size_t c = 0; c < 3; ++c) {
        const double a = p[0] * m[c];
        const double b = p[1] * m[3 + c];
        const double d = p[2] * m[6 + c];
        out[c] = a + b + d + m[9 + c];
    }
    return out;
}

// Recovers the product by probing: the image of the origin is the translation, and the image of a
// unit vector less that origin is a matrix row. With an inner shift of 5 along x and an outer
// doubling, the origin lands on 10 and (1,0,0) on 12, so t[0] is 2 and t[9] is 10.
std::optional<Transform> compose_transform(const std::optional<Transform>& outer,
                                           const std::optional<Transform>& inner) {
    if (!outer && !inner) return std::nullopt;
    if (!outer) return inner;
    if (!inner) return outer;
    auto both = [&](const std::array<double, 3>& p) { return apply_transform(outer, apply_transform(inner, p)); };
    const auto o = both({0, 0, 0});
    const auto a = both({1, 0, 0});
    const auto b = both({0, 1, 0});
    const auto c = both({0, 0, 1});
    Transform t;
    for (std::size_t k = 0; k < 3; ++k) {
        t[k] = a[k] - o[k];
        t[3 + k] = b[k] - o[k];
        t[6 + k] = c[k] - o[k];
        t[9 + k] = o[k];
    }
    return t;
}

// Searches the raw bytes of the model parts and stops at the first hit; no XML is parsed, so the
// word counts wherever it stands in the text.
bool has_painted_colors(const fs::path& package) {
    try {
        const Package pkg(package);
        for (const Entry& e : pkg.entries()) {
            if (!e.name.ends_with(".model")) continue;
            auto f = pkg.open(e);
            std::string carry;
            std::vector<char> buf(std::size_t{1} << 20);
            std::uint64_t total = 0;
            for (;;) {
                const zip_int64_t got = zip_fread(f.get(), buf.data(), buf.size());
                if (got <= 0) break;
                total += static_cast<std::uint64_t>(got);
                if (total > e.size) break;
                std::string window = carry + std::string(buf.data(), static_cast<std::size_t>(got));
                if (window.find("paint_color") != std::string::npos ||
                    window.find("mmu_segmentation") != std::string::npos)
                    return true;
                // Puts the last 16 bytes, the length of "mmu_segmentation", at the head of the
                // next window, so a name split between two blocks is still found.
                carry = window.substr(window.size() > 16 ? window.size() - 16 : 0);
            }
        }
    } catch (const std::exception&) {
        return false;
    }
    return false;
}

// Uses the row lengths, which a rotation leaves at 1. A matrix that scales the axes by 1, 2 and 6
// gives 3.
double linear_scale(const std::optional<Transform>& t) {
    if (!t) return 1.0;
    double sum = 0;
    for (std::size_t r = 0; r < 3; ++r)
        sum += std::sqrt((*t)[3 * r] * (*t)[3 * r] + (*t)[3 * r + 1] * (*t)[3 * r + 1] + (*t)[3 * r + 2] * (*t)[3 * r + 2]);
    return sum / 3.0;
}

std::vector<Plate> list_3mf_plates(const fs::path& package) {
    std::vector<Plate> plates;
    try {
        const Package pkg(package);
        const Entry* settings = pkg.find("Metadata/model_settings.config");
        if (!settings) return {};
        struct Open {
            std::map<std::string, std::string> meta;
            std::vector<std::string> ids;
        };
        std::vector<Open> raw;
        std::vector<std::string> stack;
        walk_xml(
            pkg, *settings, nullptr,
            [&](xmlTextReaderPtr r, std::string_view local, std::string_view) {
                // Read before the push, so it names the element around this one. The stack stays
                // in step as long as walk_xml reports an end for each start, empty elements
                // included.
                const std::string parent = stack.empty() ? "" : stack.back();
                stack.emplace_back(local);
                if (local == "plate") raw.emplace_back();
                if (local != "metadata" || raw.empty()) return;
                const Attrs a = read_attrs(r);
                const std::string key(a.get("key").value_or(""));
                const std::string value(a.get("value").value_or(""));
                // The parent decides the meaning: directly under plate a pair describes the plate,
                // under model_instance an object_id adds one object.
                if (parent == "plate") raw.back().meta[key] = value;
                if (parent == "model_instance" && key == "object_id" && !value.empty()) raw.back().ids.push_back(value);
            },
            [&](std::string_view) {
                if (!stack.empty()) stack.pop_back();
            });
        for (Open& p : raw) {
            if (p.ids.empty()) continue;
            Plate plate;
            plate.plater_id = p.meta.count("plater_id") ? p.meta["plater_id"] : "";
            const std::string name = p.meta.count("plater_name") ? p.meta["plater_name"] : "";
            plate.name = !name.empty() ? name : "Plate " + (p.meta.count("plater_id") ? p.meta["plater_id"] : "?");
            plate.object_ids = std::move(p.ids);
            if (p.meta.count("thumbnail_file")) plate.thumbnail = pkg.read_small(norm_path(p.meta["thumbnail_file"]));
            plates.push_back(std::move(plate));
        }
    } catch (const std::exception& error) {
        // An exception on a later plate also discards the plates already built, so the caller gets
        // the full list or an empty one.
        logger().info("no plates read from ", package.string(), ": ", error.what());
        return {};
    }
    return plates;
}

namespace {

// The cast matters: std::isspace is undefined for a negative char, which a byte of UTF-8 text can
// be.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The value of attribute name (its local name: "p:path" answers "path") in one tag's text;
// none when absent or unquoted.
std::optional<std::string_view> tag_attr(std::string_view tag, std::string_view name) {
    for (std::size_t at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
        // The name must follow white space or a colon, or a search for "id" would stop inside
        // "objectid".
        if (at == 0 || !(is_space(tag[at - 1]) || tag[at - 1] == ':')) continue;
        std::size_t j = at + name.size();
        while (j < tag.size() && is_space(tag[j])) ++j;
        if (j >= tag.size() || tag[j] != '=') continue;
        ++j;
        while (j < tag.size() && is_space(tag[j])) ++j;
        if (j >= tag.size() || (tag[j] != '"' && tag[j] != '\'')) continue;
        // The value ends at the same kind of quote that opened it. The result is a view into tag
        // and lives no longer than the buffer behind it.
        const std::size_t end = tag.find(tag[j], j + 1);
        if (end == std::string_view::npos) return std::nullopt;
        return tag.substr(j + 1, end - j - 1);
    }
    return std::nullopt;
}

// Whether tag opens element name: "<name" then white space, "/" or the end of the tag.
bool opens(std::string_view tag, std::string_view name) {
    if (!tag.starts_with(name)) return false;
    // The character after the name is checked because names share beginnings: "<components" starts
    // with "<component" and "<triangles" with "<triangle".
    return tag.size() == name.size() || is_space(tag[name.size()]) || tag[name.size()] == '/';
}

// Scans one element's attributes x, y, z in any order; false when one is missing.
bool scan_vertex(std::string_view tag, double xyz[3]) {
    int found = 0;
    for (const char c : {'x', 'y', 'z'}) {
        const auto text = tag_attr(tag, std::string_view(&c, 1));
        if (!text) return false;
        const auto v = parse_double(*text);
        if (!v) return false;
        xyz[c - 'x'] = *v;
        found |= 1 << (c - 'x');
    }
    return found == 7;
}

// One model part read as text: its objects, their meshes summed up, components and build.
struct PartScan {
    PartOutline outline;
    double unit = 1.0;
    bool unit_known = false;
    // The object whose tags are being read, held inside outline.objects; null outside an object
    // and inside one that is passed over.
    ObjectOutline* object = nullptr;
    bool in_build = false;

    // Takes one tag from its '<' up to but without the '>', so an empty element ends in "/". Tags
    // must come in document order, since the unit has to be known before the first length. lo, hi,
    // any and count belong to the caller and run on across parts.
    void tag(std::string_view t, double lo[3], double hi[3], bool& any, std::uint64_t& count) {
        if (!unit_known && opens(t, "<model")) {
            unit_known = true;
            if (const auto u = tag_attr(t, "unit"))
                if (const auto mm = unit_to_mm(*u)) unit = *mm;
        } else if (opens(t, "<vertex")) {
            double xyz[3];
            if (!scan_vertex(t, xyz)) return;
            any = true;
            for (int k = 0; k < 3; ++k) {
                const double v = xyz[k] * unit;
                lo[k] = std::min(lo[k], v);
                hi[k] = std::max(hi[k], v);
                if (object) {
                    object->lo[static_cast<std::size_t>(k)] = std::min(object->lo[static_cast<std::size_t>(k)], v);
                    object->hi[static_cast<std::size_t>(k)] = std::max(object->hi[static_cast<std::size_t>(k)], v);
                }
            }
            if (object) ++object->vertices;
        } else if (opens(t, "<triangle")) {
            ++count;
            if (object) {
                ++object->triangles;
                const auto paint = tag_attr(t, "paint_color");
                if (const auto text = paint ? paint : tag_attr(t, "mmu_segmentation")) object->paint_bytes += text->size();
            }
        } else if (opens(t, "<object")) {
            const std::string id(tag_attr(t, "id").value_or(""));
            object = nullptr;
            // An object without an id, without content or with an id seen before gets no outline:
            // the first definition stands, and the mesh of a later one reaches just the package
            // totals.
            if (id.empty() || t.ends_with("/") || outline.objects.count(id)) return;
            object = &outline.objects[id];
            outline.object_order.push_back(id);
        } else if (opens(t, "</object")) {
            object = nullptr;
        } else if (opens(t, "<mesh")) {
            if (object) object->has_mesh = true;
        } else if (opens(t, "<component")) {
            if (!object) return;
            ObjectOutline::Child c;
            c.object_id = std::string(tag_attr(t, "objectid").value_or(""));
            if (const auto path = tag_attr(t, "path")) c.part = norm_path(*path);
            c.transform = parse_transform(tag_attr(t, "transform").value_or(""), unit);
            object->components.push_back(std::move(c));
        } else if (opens(t, "<build")) {
            // An empty build element has no end tag to clear the flag.
            in_build = !t.ends_with("/");
        } else if (opens(t, "</build")) {
            in_build = false;
        } else if (in_build && opens(t, "<item")) {
            outline.build.push_back({std::string(tag_attr(t, "objectid").value_or("")),
                                     parse_transform(tag_attr(t, "transform").value_or(""), unit)});
        }
    }
};

}  // namespace

std::optional<std::array<double, 3>> estimate_3mf_dims(const fs::path& package, const ScanProgress& progress,
                                                       std::uint64_t* triangles,
                                                       const std::optional<std::vector<std::string>>& plate_object_ids,
                                                       PackageCensus* census) {
    double lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    bool any = false;
    std::uint64_t count = 0;
    PackageOutline outline;
    std::map<std::string, std::uint64_t> part_sizes;
    // Declared outside the try block because find_root still needs the open package after the
    // scan.
    std::optional<Package> pkg;
    try {
        pkg.emplace(package);
        std::uint64_t total = 0, done = 0, mark = 0;
        for (const Entry& e : pkg->entries())
            if (e.name.ends_with(".model")) total += e.size;
        // Lets at least a million unpacked bytes pass between two calls of progress and answers
        // true in between.
        auto tick = [&]() {
            if (!progress || done < mark) return true;
            mark = done + 1000000;
            const int pct = total == 0 ? 0 : static_cast<int>(std::min<std::uint64_t>(done * 100 / total, 100));
            return progress(pct);
        };
        for (const Entry& e : pkg->entries()) {
            if (!e.name.ends_with(".model")) continue;
            const std::string name = norm_path(e.name);
            if (part_sizes.count(name)) continue;
            part_sizes[name] = e.size;
            PartScan scan;
            auto f = pkg->open(e);
            std::string buf;
            std::vector<char> chunk(std::size_t{1} << 20);
            std::uint64_t read = 0;
            for (;;) {
                const zip_int64_t got = zip_fread(f.get(), chunk.data(), chunk.size());
                if (got <= 0) break;
                read += static_cast<std::uint64_t>(got);
                if (read > e.size) break;
                buf.append(chunk.data(), static_cast<std::size_t>(got));
                // Whole tags only: keep what follows the last '<' for the next block.
                const std::size_t cut = buf.rfind('<');
                const std::size_t limit = cut == std::string::npos ? buf.size() : cut;
                std::size_t pos = 0;
                // Scans the tags that begin before the last '<' and leaves that one for the next
                // block, since its end may still be on the way.
                while ((pos = buf.find('<', pos)) != std::string::npos && pos < limit) {
                    const std::size_t end = buf.find('>', pos);
                    if (end == std::string::npos) break;
                    scan.tag(std::string_view(buf.data() + pos, end - pos), lo, hi, any, count);
                    pos = end + 1;
                }
                // With "<a><b x=" in the buffer the cut is at 3: "<a>" is scanned, pos arrives at
                // 3 and three bytes go, leaving "<b x=" for the next block to finish. When no '<'
                // is found, pos is npos and limit bounds the erase.
                buf.erase(0, std::min(pos, limit));
                done += static_cast<std::uint64_t>(got);
                if (!tick()) return std::nullopt;
            }
            outline[name] = std::move(scan.outline);
        }
    } catch (const std::exception& error) {
        // The box and count gathered so far stay in use; a part cut off by the exception has a
        // size but no outline.
        logger().info("size scan of ", package.string(), " ended early: ", error.what());
    }
    // What the build places, as the conversion will walk it.
    std::optional<std::array<double, 6>> placed_box;
    if (pkg && !part_sizes.empty()) {
        try {
            std::optional<std::set<std::string>> filter;
            // The set drops the repeats that Plate::object_ids keeps. No choice leaves the filter
            // at none, which differs from an empty set.
            if (plate_object_ids) filter.emplace(plate_object_ids->begin(), plate_object_ids->end());
            const Placements placed = count_placements(outline, find_root(*pkg, part_sizes), filter, package, false);
            // Assigned after count_placements has returned, so an exception there leaves count at
            // the triangle elements seen by the scan.
            count = placed.triangles;
            placed_box = placed.box;
            if (census) *census = {stored_meshes(outline), placed};
        } catch (const std::exception& error) {
            logger().info("placements of ", package.string(), " not counted: ", error.what());
        }
    }
    if (triangles) *triangles = count;
    if (placed_box) {
        const auto& b = *placed_box;
        return std::array<double, 3>{b[3] - b[0], b[4] - b[1], b[5] - b[2]};
    }
    // The fallback box ignores components and build transforms; without a vertex it is still
    // infinite, hence the test.
    if (!any) return std::nullopt;
    return std::array<double, 3>{hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
}

std::vector<std::string> copy_source_settings(const fs::path& package, const fs::path& folder) {
    const Package pkg(package);
    std::vector<std::string> written;
    for (const char* name : {"project_settings.config", "Slic3r_PE.config"}) {
        const auto bytes = pkg.read_small(std::string("Metadata/") + name);
        if (!bytes) continue;
        // Made inside the loop, so a package with neither part leaves no folder behind.
        fs::create_directories(folder);
        core::write_file_atomically(folder / name, [&](std::ostream& out) { out << *bytes; });
        written.emplace_back(name);
    }
    return written;
}

}  // namespace morcela::io
