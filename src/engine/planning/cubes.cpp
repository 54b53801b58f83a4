#include "planning/cubes.hpp"

#include "core/atomic_file.hpp"
#include "core/json_io.hpp"
#include "core/log.hpp"
#include "core/error.hpp"
#include "core/text_format.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <stdexcept>

namespace morcela::planning {

using nlohmann::ordered_json;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.planning.cubes"); }

constexpr double kTouchTolerance = 1e-6;

ordered_json triple(const Vec3& v) { return ordered_json::array({v[0], v[1], v[2]}); }

// Open intervals [a0, a1] and [b0, b1] meet, compared exactly.
bool overlaps(double a0, double a1, double b0, double b1) { return !(a1 <= b0 || a0 >= b1); }

bool overlap_on(const CubeSpec& a, const CubeSpec& b, int axis) {
    const auto k = static_cast<std::size_t>(axis);
    return overlaps(a.min[k], a.max[k], b.min[k], b.max[k]);
}

// Python's str(round(value, 2)).
std::string rounded_2(double value) {
    if (std::isfinite(value)) {
        const core::ClassicNumbers classic;
        char buffer[512];
        std::snprintf(buffer, sizeof buffer, "%.2f", value);
        value = std::strtod(buffer, nullptr);
    }
    return core::format_value(value, "");
}

std::string triple_text(const Vec3& v) {
    return "(" + rounded_2(v[0]) + ", " + rounded_2(v[1]) + ", " + rounded_2(v[2]) + ")";
}

std::size_t code_points(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

Vec3 triple_from(const ordered_json& box, const char* key) {
    const auto it = box.find(key);
    if (it == box.end() || !it->is_array() || it->size() != 3)
        throw InputError(std::string("box dictionary needs '") + key + "' as 3 numbers");
    Vec3 out{};
    for (std::size_t k = 0; k < 3; ++k) {
        if (!(*it)[k].is_number())
            throw InputError(std::string("box dictionary needs '") + key + "' as 3 numbers");
        out[k] = (*it)[k].get<double>();
    }
    return out;
}

std::string name_text(const ordered_json& name) { return name.is_string() ? name.get<std::string>() : name.dump(); }

bool truthy(const ordered_json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
    return false;
}

// Calls read(face, entry) for each entry of the per-face object under key whose name is a face.
template <typename F>
void read_faces(const ordered_json& box, const char* key, F&& read) {
    const auto it = box.find(key);
    if (it == box.end() || !it->is_object()) return;
    for (const auto& [name, entry] : it->items())
        if (const auto face = box_face_from_name(name)) read(*face, entry);
}

std::vector<Vec2> read_ring(const ordered_json& ring) {
    if (!ring.is_array()) throw InputError("a ring is not a list");
    std::vector<Vec2> out;
    for (const auto& p : ring) {
        if (!p.is_array() || p.size() < 2 || !p[0].is_number() || !p[1].is_number())
            throw InputError("a ring point is not a (u, v) pair");
        out.push_back({p[0].get<double>(), p[1].get<double>()});
    }
    return out;
}

JointZone read_zone(const ordered_json& zone) {
    if (!zone.is_object() || !zone.contains("shell")) throw InputError("no shell");
    JointZone out;
    out.shell = read_ring(zone["shell"]);
    if (auto it = zone.find("holes"); it != zone.end() && !it->is_null()) {
        if (!it->is_array()) throw InputError("holes are not a list");
        for (const auto& h : *it) out.holes.push_back(read_ring(h));
    }
    return out;
}

struct DumpBox {
    std::string name;
    Vec3 min, max, size, center;
};

void log_dump(const std::vector<DumpBox>& boxes) {
    if (boxes.empty()) {
        logger().warning("No cube structure available. Use 'Pre Split Part' first.");
        return;
    }
    const std::string rule(80, '=');
    std::size_t width = 0;
    for (const auto& b : boxes) width = std::max(width, code_points(b.name));
    std::vector<std::string> lines{"", rule, "CUBE DATA STRUCTURE (" + std::to_string(boxes.size()) + " cubes)", rule};
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const DumpBox& b = boxes[i];
        lines.push_back("Cube " + b.name + std::string(width - code_points(b.name), ' ') + " : ");
        lines.push_back("  - Min    : " + triple_text(b.min));
        lines.push_back("  - Max    : " + triple_text(b.max));
        lines.push_back("  - Size   : " + triple_text(b.size));
        lines.push_back("  - Center : " + triple_text(b.center));
        if (i + 1 < boxes.size()) lines.push_back(std::string(40, '-'));
    }
    lines.push_back(rule);
    lines.push_back("Total: " + std::to_string(boxes.size()) + " cubes generated and ready to use");
    lines.push_back(rule + "\n");
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) text += '\n';
        text += lines[i];
    }
    logger().info(text);
}

}  // namespace

CubeSpec CubeSpec::from_bounds(std::string name, const Vec3& min, const Vec3& max) {
    CubeSpec box;
    box.name = std::move(name);
    box.min = min;
    box.max = max;
    for (std::size_t k = 0; k < 3; ++k) {
        box.size[k] = max[k] - min[k];
        box.center[k] = (min[k] + max[k]) / 2.0;
    }
    return box;
}

CubeSpec CubeSpec::from_center(std::string name, const Vec3& center, const Vec3& size) {
    CubeSpec box;
    box.name = std::move(name);
    box.center = center;
    box.size = size;
    for (std::size_t k = 0; k < 3; ++k) {
        box.min[k] = center[k] - size[k] / 2.0;
        box.max[k] = center[k] + size[k] / 2.0;
    }
    return box;
}

ordered_json neighbors_to_json(const PerFace<std::optional<std::string>>& neighbors) {
    ordered_json n = ordered_json::object();
    for (BoxFace face : BOX_FACES) {
        const auto& name = neighbors[face];
        n[std::string(face_name(face))] =
            !name ? ordered_json(false) : name->empty() ? ordered_json(true) : ordered_json(*name);
    }
    return n;
}

ordered_json cube_to_dict(const CubeSpec& box) {
    ordered_json out = ordered_json::object();
    out["name"] = box.name;
    out["min"] = triple(box.min);
    out["max"] = triple(box.max);
    out["size"] = triple(box.size);
    out["center"] = triple(box.center);
    if (box.neighbors) out["neighbors"] = neighbors_to_json(*box.neighbors);
    if (box.partners) {
        ordered_json p = ordered_json::object();
        for (BoxFace face : BOX_FACES) p[std::string(face_name(face))] = (*box.partners)[face];
        out["partners"] = std::move(p);
    }
    if (box.inner_cap_probe_delta) out["inner_cap_probe_delta"] = static_cast<double>(*box.inner_cap_probe_delta);
    if (box.has_tenon_zones()) {
        ordered_json zones = ordered_json::object();
        for (BoxFace face : BOX_FACES) {
            if (!box.tenon_zones[face]) continue;
            ordered_json list = ordered_json::array();
            for (const JointZone& zone : *box.tenon_zones[face])
                list.push_back(ordered_json{{"shell", zone.shell}, {"holes", zone.holes}});
            zones[std::string(face_name(face))] = std::move(list);
        }
        out["tenon_zones"] = std::move(zones);
    }
    if (box.has_lap_rects()) {
        ordered_json rects = ordered_json::object();
        for (BoxFace face : BOX_FACES)
            if (!box.lap_rects[face].empty()) rects[std::string(face_name(face))] = box.lap_rects[face];
        out["lap_rects"] = std::move(rects);
    }
    if (box.max_tenons_per_face) out["max_tenons_per_face"] = *box.max_tenons_per_face;
    return out;
}

ordered_json cube_to_dict(const ordered_json& box) {
    if (!box.is_object()) throw InputError("a box dictionary must be a JSON object");
    ordered_json out = ordered_json::object();
    for (const char* key : {"name", "min", "max", "size", "center"}) {
        const auto it = box.find(key);
        if (it == box.end()) throw InputError(std::string("box dictionary without '") + key + "'");
        out[key] = *it;
    }
    if (const auto it = box.find("neighbors"); it != box.end()) out["neighbors"] = *it;
    return out;
}

CubeSpec cube_from_dict(const ordered_json& box) {
    if (!box.is_object()) throw InputError("a box record must be a JSON object");
    const auto name = box.find("name");
    if (name == box.end() || !name->is_string()) throw InputError("a box record needs a name");
    CubeSpec out;
    out.name = name->get<std::string>();
    const auto finite_triple = [&](const char* key) -> std::optional<Vec3> {
        const auto it = box.find(key);
        if (it == box.end()) return std::nullopt;
        Vec3 v{};
        try {
            v = triple_from(box, key);
        } catch (const InputError& error) {
            throw InputError("box " + out.name + ": " + error.what());
        }
        for (double x : v)
            if (!std::isfinite(x)) throw InputError("box " + out.name + ": '" + key + "' is not finite");
        return v;
    };
    const auto min = finite_triple("min"), max = finite_triple("max");
    const auto size = finite_triple("size"), center = finite_triple("center");
    if (min && max) {
        out = CubeSpec::from_bounds(out.name, *min, *max);
        if (size) out.size = *size;
        if (center) out.center = *center;
    } else if (center && size) {
        out = CubeSpec::from_center(out.name, *center, *size);
    } else {
        throw InputError("box " + out.name + " needs min and max, or center and size");
    }
    read_faces(box, "neighbors", [&](BoxFace face, const ordered_json& entry) {
        if (!out.neighbors) out.neighbors.emplace();
        if (entry.is_string()) {
            if (!entry.get<std::string>().empty()) (*out.neighbors)[face] = entry.get<std::string>();
        } else if (truthy(entry)) {
            (*out.neighbors)[face] = std::string();
        }
    });
    read_faces(box, "partners", [&](BoxFace face, const ordered_json& list) {
        if (!out.partners) out.partners.emplace();
        if (!list.is_array()) return;
        for (const ordered_json& entry : list) {
            std::string text = entry.is_string() ? entry.get<std::string>() : (entry.is_null() ? "" : entry.dump());
            if (!text.empty()) (*out.partners)[face].push_back(std::move(text));
        }
    });
    if (const auto it = box.find("inner_cap_probe_delta"); it != box.end() && it->is_number())
        out.inner_cap_probe_delta = it->get<double>();
    read_faces(box, "tenon_zones", [&](BoxFace face, const ordered_json& list) {
        auto& zones = out.tenon_zones[face].emplace();
        if (!list.is_array()) {
            logger().warning("Box ", out.name, ": joint zones of ", face, " are not a list; no joint on that face");
            return;
        }
        for (std::size_t z = 0; z < list.size(); ++z) {
            try {
                zones.push_back(read_zone(list[z]));
            } catch (const InputError& error) {
                logger().warning("Box ", out.name, ": joint zone ", z, " of ", face, " skipped: ", error.what());
            }
        }
    });
    read_faces(box, "lap_rects", [&](BoxFace face, const ordered_json& list) {
        if (!list.is_array()) return;
        for (const ordered_json& r : list) {
            if (!r.is_array() || r.size() != 4) continue;
            LapRect rect{};
            bool ok = true;
            for (std::size_t i = 0; i < 4; ++i) {
                ok = ok && r[i].is_number() && std::isfinite(r[i].get<double>());
                if (ok) rect[i] = r[i].get<double>();
            }
            if (ok) out.lap_rects[face].push_back(rect);
        }
    });
    if (const auto it = box.find("max_tenons_per_face"); it != box.end() && it->is_number())
        out.max_tenons_per_face = it->get<int>();
    return out;
}

std::vector<std::string> CubeSpec::partners_of(BoxFace face) const {
    if (partners && !(*partners)[face].empty()) return (*partners)[face];
    if (neighbors && (*neighbors)[face] && !(*neighbors)[face]->empty()) return {*(*neighbors)[face]};
    return {};
}

bool CubeSpec::has_tenon_zones() const {
    return std::any_of(tenon_zones.begin(), tenon_zones.end(), [](const auto& z) { return z.has_value(); });
}

bool CubeSpec::has_lap_rects() const {
    return std::any_of(lap_rects.begin(), lap_rects.end(), [](const auto& r) { return !r.empty(); });
}

void compute_cube_neighbors(std::vector<CubeSpec>& boxes) {
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        CubeSpec& a = boxes[i];
        PerFace<std::optional<std::string>> neighbors{};
        PerFace<std::vector<std::string>> partners{};
        for (std::size_t j = 0; j < boxes.size(); ++j) {
            if (j == i) continue;
            const CubeSpec& b = boxes[j];
            const auto match = [&](BoxFace face) {
                neighbors[face] = b.name;
                partners[face].push_back(b.name);
            };
            const bool yz = overlap_on(a, b, 1) && overlap_on(a, b, 2);
            const bool xz = overlap_on(a, b, 0) && overlap_on(a, b, 2);
            const bool xy = overlap_on(a, b, 0) && overlap_on(a, b, 1);
            if (std::abs(a.max[0] - b.min[0]) < kTouchTolerance && yz) match(BoxFace::PositiveX);
            if (std::abs(a.min[0] - b.max[0]) < kTouchTolerance && yz) match(BoxFace::NegativeX);
            if (std::abs(a.max[1] - b.min[1]) < kTouchTolerance && xz) match(BoxFace::PositiveY);
            if (std::abs(a.min[1] - b.max[1]) < kTouchTolerance && xz) match(BoxFace::NegativeY);
            if (std::abs(a.max[2] - b.min[2]) < kTouchTolerance && xy) match(BoxFace::PositiveZ);
            if (std::abs(a.min[2] - b.max[2]) < kTouchTolerance && xy) match(BoxFace::NegativeZ);
        }
        a.neighbors = std::move(neighbors);
        a.partners = std::move(partners);
    }
}

std::array<std::vector<double>, 3> grid_axis_positions(const std::vector<GridPlane>& planes) {
    std::array<std::vector<double>, 3> positions;
    for (const GridPlane& plane : planes) {
        for (std::size_t axis = 0; axis < 3; ++axis) {
            bool unit = true;
            for (std::size_t k = 0; k < 3; ++k) unit = unit && plane.normal[k] == (k == axis ? 1.0 : 0.0);
            if (!unit) continue;
            const double value = plane.position[axis];
            if (std::isfinite(value)) {
                positions[axis].push_back(value);
            } else {
                logger().warning("Ignoring a cut plane with a non-finite position");
            }
        }
    }
    for (auto& values : positions) {
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
    }
    return positions;
}

std::vector<CubeSpec> generate_grid_cubes(const std::array<std::vector<double>, 3>& positions,
                                          const Vec3& cell_sizes) {
    std::vector<CubeSpec> boxes;
    if (positions[0].empty() || positions[1].empty() || positions[2].empty()) return boxes;

    // Lower and upper end of every cell of each axis.
    std::array<std::vector<std::pair<double, double>>, 3> cells;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        double tail = cell_sizes[axis];
        if (!(std::isfinite(tail) && tail > 0.0)) tail = DEFAULT_CELL_SIZE_MM;
        const auto& p = positions[axis];
        for (std::size_t i = 0; i < p.size(); ++i)
            cells[axis].emplace_back(p[i], i + 1 < p.size() ? p[i + 1] : p[i] + tail);
    }
    boxes.reserve(cells[0].size() * cells[1].size() * cells[2].size());
    for (std::size_t ix = 0; ix < cells[0].size(); ++ix) {
        for (std::size_t iy = 0; iy < cells[1].size(); ++iy) {
            for (std::size_t iz = 0; iz < cells[2].size(); ++iz) {
                const Vec3 lo{cells[0][ix].first, cells[1][iy].first, cells[2][iz].first};
                const Vec3 hi{cells[0][ix].second, cells[1][iy].second, cells[2][iz].second};
                boxes.push_back(CubeSpec::from_bounds(
                    std::to_string(ix) + "." + std::to_string(iy) + "." + std::to_string(iz), lo, hi));
            }
        }
    }
    return boxes;
}

std::vector<CubeSpec> generate_grid_cubes(const std::vector<GridPlane>& planes, const Vec3& cell_sizes) {
    return generate_grid_cubes(grid_axis_positions(planes), cell_sizes);
}

bool export_cubes_to_json(const std::vector<CubeSpec>& boxes, const std::filesystem::path& path) {
    if (boxes.empty()) {
        logger().warning("No cube structure to export. Use 'Pre Split Part' first.");
        return false;
    }
    try {
        ordered_json list = ordered_json::array();
        for (const CubeSpec& box : boxes) list.push_back(cube_to_dict(box));
        const std::string text = core::dump_json_text(list, 2);
        core::write_file_atomically(path, [&](std::ostream& out) { out << text; });
    } catch (const std::exception& error) {
        logger().error("Error exporting cubes to ", path.string(), "\n", error.what());
        return false;
    }
    logger().info("Cube data exported to ", path.string());
    return true;
}

void print_cubes_data(const std::vector<CubeSpec>& boxes) {
    std::vector<DumpBox> dump;
    dump.reserve(boxes.size());
    for (const CubeSpec& b : boxes) dump.push_back({b.name, b.min, b.max, b.size, b.center});
    log_dump(dump);
}

void print_cubes_data(const std::vector<ordered_json>& boxes) {
    std::vector<DumpBox> dump;
    for (const ordered_json& b : boxes) {
        try {
            if (!b.is_object() || !b.contains("name")) throw InputError("not a box dictionary");
            dump.push_back({name_text(b["name"]), triple_from(b, "min"), triple_from(b, "max"),
                            triple_from(b, "size"), triple_from(b, "center")});
        } catch (const std::exception& error) {
            logger().warning("Skipping a box entry in the dump: ", error.what());
        }
    }
    log_dump(dump);
}

}  // namespace morcela::planning
