#pragma once

// The model parts of a 3MF package as read: objects with their meshes (in millimetres, with the
// paint strings of their triangles) and components, the build, the first colour group; the
// slicer settings parts (extruder colours, the extruder of each object, part and volume, the
// volumes that are settings rather than material); the root part the package names.

#include "geom/indexed_mesh.hpp"
#include "io/three_mf.hpp"
#include "io/three_mf_package.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morcela::io {

struct MeshData {
    std::vector<double> v;            // x y z per vertex, millimetres
    std::vector<std::int32_t> tri;    // v1 v2 v3; -1 for an index out of range
    std::vector<std::int32_t> prop;   // p1 p2 p3; -1 none or out of range
    std::vector<std::int64_t> paint_off{0};
    std::string paint;
    bool has_vertices = false;
    bool has_triangles = false;
    std::size_t vertex_count() const { return v.size() / 3; }
    std::size_t triangle_count() const { return tri.size() / 3; }
    std::string_view paint_of(std::size_t t) const {
        return std::string_view(paint).substr(static_cast<std::size_t>(paint_off[t]),
                                               static_cast<std::size_t>(paint_off[t + 1] - paint_off[t]));
    }
};

struct Component {
    std::string path;  // normalised; empty: the same part
    std::string object_id;
    std::optional<Transform> transform;
};

struct Object {
    bool has_mesh = false;
    MeshData mesh;
    std::vector<Component> components;
};

struct BuildItem {
    std::string object_id;
    std::optional<Transform> transform;
};

struct ModelPart {
    double unit_mm = 1.0;
    std::map<std::string, Object> objects;
    std::vector<std::string> object_order;
    std::vector<BuildItem> build;
    std::optional<std::vector<geom::Rgb>> colour_group;  // the first one
    std::set<std::string> unshown;                   // property groups whose colours are not shown
    std::uint64_t declared_size = 0;
};

// "#RRGGBB" (any further digits, such as alpha, ignored); none when unreadable.
std::optional<geom::Rgb> parse_colour(std::string_view text);

// One model part, its mesh contents read by a MeshRegionSplitter. Throws ThreeMfError or
// Cancelled.
ModelPart parse_model(const Package& pkg, const Entry& entry, const XmlCancelProbe& cancel);

// The extruder colours of a slicer project (Slic3r_PE.config, else project_settings.config);
// one grey when there are none.
std::vector<geom::Rgb> read_palette(const Package& pkg);

struct SkippedRange {
    std::int64_t first = 0, last = -1;
    std::string kind;
};

struct Extruders {
    std::map<std::string, int> object;
    std::map<std::pair<std::string, std::string>, int> part;
    std::map<std::string, std::vector<std::array<std::int64_t, 3>>> volumes;  // first, last, extruder
    // Parts (object, part id) and triangle ranges of an object's mesh that are no material.
    std::map<std::pair<std::string, std::string>, std::string> skipped_parts;
    std::map<std::string, std::vector<SkippedRange>> skipped_ranges;
};

// The extruders of objects, parts and volumes from the settings parts; a settings part that
// cannot be read is skipped with a warning.
Extruders read_extruders(const Package& pkg);

// The palette's colour of extruder e (1-based); the first colour without one or out of range.
geom::Rgb colour_for_extruder(const std::vector<geom::Rgb>& palette, std::optional<int> e);

// The root model part among the parts read (name to declared size). Throws ThreeMfError when
// the relationships name none, several or a missing one.
std::string find_root(const Package& pkg, const std::map<std::string, std::uint64_t>& parts);

}  // namespace morcela::io
