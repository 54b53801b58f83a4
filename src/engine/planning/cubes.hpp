#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morcela::planning {

using Vec3 = std::array<double, 3>;

// A small map keyed by face name that keeps its insertion order.
template <typename T>
struct FaceMap {
    std::vector<std::pair<std::string, T>> entries;

    const T* find(std::string_view face) const {
        for (const auto& [name, value] : entries)
            if (name == face) return &value;
        return nullptr;
    }
    // The value of face, appended when missing.
    T& operator[](std::string_view face) {
        for (auto& [name, value] : entries)
            if (name == face) return value;
        return entries.emplace_back(std::string(face), T{}).second;
    }
    bool empty() const { return entries.empty(); }
    std::size_t size() const { return entries.size(); }
    auto begin() const { return entries.begin(); }
    auto end() const { return entries.end(); }
    bool operator==(const FaceMap&) const = default;
};

// Face name -> name of a box across that face, or nullopt (written as false).
using FaceNeighbors = FaceMap<std::optional<std::string>>;
// Face name -> names of every box across that face, in box-list order.
using FacePartners = FaceMap<std::vector<std::string>>;

// One split box in model millimetres. size and center must agree with min and max.
struct CubeSpec {
    std::string name;
    Vec3 min{};
    Vec3 max{};
    Vec3 size{};
    Vec3 center{};
    std::optional<FaceNeighbors> neighbors;
    std::optional<FacePartners> partners;
    std::optional<double> inner_cap_probe_delta;
    std::optional<nlohmann::ordered_json> tenon_zones;  // face -> list of {shell, holes}
    std::optional<nlohmann::ordered_json> lap_rects;    // face -> list of [umin, umax, vmin, vmax]

    // A box with size and center filled from its corners.
    static CubeSpec from_bounds(std::string name, const Vec3& min, const Vec3& max);
};

// Cell size of an axis whose size is unknown.
inline constexpr double DEFAULT_CELL_SIZE_MM = 1.0;

// The dictionary form of a box: name, min, max, size, center, then neighbors and
// partners when set, inner_cap_probe_delta when set, tenon_zones and lap_rects when
// non-empty.
nlohmann::ordered_json cube_to_dict(const CubeSpec& box);
// An older dictionary: only name, min, max, size, center and neighbors (when present)
// are kept. Throws std::invalid_argument when a fixed key is missing.
nlohmann::ordered_json cube_to_dict(const nlohmann::ordered_json& box);

// Sets neighbors and partners of every box from the faces they share (within 1e-6 mm,
// with an overlap of the open intervals on the two other axes). Quadratic.
void compute_cube_neighbors(std::vector<CubeSpec>& boxes);

// A cut plane as the grid reads it: its normal and a point of it.
struct GridPlane {
    Vec3 normal{};
    Vec3 position{};
};

// Distinct positions per axis, sorted, of the planes whose normal is exactly that
// axis's unit vector; other planes and non-finite positions are left out.
std::array<std::vector<double>, 3> grid_axis_positions(const std::vector<GridPlane>& planes);

// The grid boxes ix.iy.iz, X outermost: each axis cell runs to the next position, the
// last one to its position plus the axis's cell size (DEFAULT_CELL_SIZE_MM when that
// size is not a positive finite number). Empty unless all three axes have positions.
std::vector<CubeSpec> generate_grid_cubes(const std::array<std::vector<double>, 3>& positions,
                                          const Vec3& cell_sizes);
std::vector<CubeSpec> generate_grid_cubes(const std::vector<GridPlane>& planes, const Vec3& cell_sizes);

// Writes the boxes as a JSON array (indent 2) through a temporary file; false, with a
// log entry, when there is no box or the write fails.
bool export_cubes_to_json(const std::vector<CubeSpec>& boxes, const std::filesystem::path& path);

// The readable dump of the boxes as one INFO record (a warning when there is none).
void print_cubes_data(const std::vector<CubeSpec>& boxes);
// The same for box dictionaries; entries that are not objects are skipped.
void print_cubes_data(const std::vector<nlohmann::ordered_json>& boxes);

}  // namespace morcela::planning
