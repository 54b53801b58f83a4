#include "planning/cubes.hpp"

#include "core/atomic_file.hpp"
#include "core/json_io.hpp"
#include "core/log.hpp"
#include "core/text_format.hpp"
#include "surfacic/contour_set.hpp"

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
        throw std::invalid_argument(std::string("box dictionary needs '") + key + "' as 3 numbers");
    Vec3 out{};
    for (std::size_t k = 0; k < 3; ++k) {
        if (!(*it)[k].is_number())
            throw std::invalid_argument(std::string("box dictionary needs '") + key + "' as 3 numbers");
        out[k] = (*it)[k].get<double>();
    }
    return out;
}

std::string name_text(const ordered_json& name) { return name.is_string() ? name.get<std::string>() : name.dump(); }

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

ordered_json cube_to_dict(const CubeSpec& box) {
    ordered_json out = ordered_json::object();
    out["name"] = box.name;
    out["min"] = triple(box.min);
    out["max"] = triple(box.max);
    out["size"] = triple(box.size);
    out["center"] = triple(box.center);
    if (box.neighbors) {
        ordered_json n = ordered_json::object();
        for (const auto& [face, name] : *box.neighbors) n[face] = name ? ordered_json(*name) : ordered_json(false);
        out["neighbors"] = std::move(n);
    }
    if (box.partners) {
        ordered_json p = ordered_json::object();
        for (const auto& [face, names] : *box.partners) p[face] = names;
        out["partners"] = std::move(p);
    }
    if (box.inner_cap_probe_delta) out["inner_cap_probe_delta"] = static_cast<double>(*box.inner_cap_probe_delta);
    if (box.tenon_zones && !box.tenon_zones->empty()) out["tenon_zones"] = *box.tenon_zones;
    if (box.lap_rects && !box.lap_rects->empty()) out["lap_rects"] = *box.lap_rects;
    return out;
}

ordered_json cube_to_dict(const ordered_json& box) {
    if (!box.is_object()) throw std::invalid_argument("a box dictionary must be a JSON object");
    ordered_json out = ordered_json::object();
    for (const char* key : {"name", "min", "max", "size", "center"}) {
        const auto it = box.find(key);
        if (it == box.end()) throw std::invalid_argument(std::string("box dictionary without '") + key + "'");
        out[key] = *it;
    }
    if (const auto it = box.find("neighbors"); it != box.end()) out["neighbors"] = *it;
    return out;
}

void compute_cube_neighbors(std::vector<CubeSpec>& boxes) {
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        CubeSpec& a = boxes[i];
        FaceNeighbors neighbors;
        FacePartners partners;
        for (const char* face : surfacic::FACE_NAMES) {
            neighbors[face] = std::nullopt;
            partners[face] = {};
        }
        for (std::size_t j = 0; j < boxes.size(); ++j) {
            if (j == i) continue;
            const CubeSpec& b = boxes[j];
            const auto match = [&](const char* face) {
                neighbors[face] = b.name;
                partners[face].push_back(b.name);
            };
            const bool yz = overlap_on(a, b, 1) && overlap_on(a, b, 2);
            const bool xz = overlap_on(a, b, 0) && overlap_on(a, b, 2);
            const bool xy = overlap_on(a, b, 0) && overlap_on(a, b, 1);
            if (std::abs(a.max[0] - b.min[0]) < kTouchTolerance && yz) match("positiveX");
            if (std::abs(a.min[0] - b.max[0]) < kTouchTolerance && yz) match("negativeX");
            if (std::abs(a.max[1] - b.min[1]) < kTouchTolerance && xz) match("positiveY");
            if (std::abs(a.min[1] - b.max[1]) < kTouchTolerance && xz) match("negativeY");
            if (std::abs(a.max[2] - b.min[2]) < kTouchTolerance && xy) match("positiveZ");
            if (std::abs(a.min[2] - b.max[2]) < kTouchTolerance && xy) match("negativeZ");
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
            if (!b.is_object() || !b.contains("name")) throw std::invalid_argument("not a box dictionary");
            dump.push_back({name_text(b["name"]), triple_from(b, "min"), triple_from(b, "max"),
                            triple_from(b, "size"), triple_from(b, "center")});
        } catch (const std::exception& error) {
            logger().warning("Skipping a box entry in the dump: ", error.what());
        }
    }
    log_dump(dump);
}

}  // namespace morcela::planning
