#pragma once

#include "planning/box_face.hpp"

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

using Vec2 = std::array<double, 2>;

// A region of a face where joints may stand, in the face's (u, v) frame.
struct JointZone {
    std::vector<Vec2> shell;
    std::vector<std::vector<Vec2>> holes;

    bool operator==(const JointZone&) const = default;
};

// An interface rectangle of a lap face in (u, v): umin, umax, vmin, vmax.
using LapRect = std::array<double, 4>;

// One split box in model millimetres. size and center must agree with min and max.
struct CubeSpec {
    std::string name;
    Vec3 min{};
    Vec3 max{};
    Vec3 size{};
    Vec3 center{};
    // The box across each face; an empty name stands for a box across that has none.
    std::optional<PerFace<std::optional<std::string>>> neighbors;
    // Every box across each face, in box-list order.
    std::optional<PerFace<std::vector<std::string>>> partners;
    std::optional<double> inner_cap_probe_delta;
    // Faces with joint zones place their joints only there (none for an empty list).
    PerFace<std::optional<std::vector<JointZone>>> tenon_zones;
    PerFace<std::vector<LapRect>> lap_rects;
    // Limit of tenons on one face of this box; the Split's own limit when unset.
    std::optional<int> max_tenons_per_face;

    // A box with size and center filled from its corners.
    static CubeSpec from_bounds(std::string name, const Vec3& min, const Vec3& max);
    // A box with min and max filled from its centre and size.
    static CubeSpec from_center(std::string name, const Vec3& center, const Vec3& size);
    // Whether a box lies across the face.
    bool has_neighbor(BoxFace face) const { return neighbors && (*neighbors)[face].has_value(); }
    // Names of the boxes across a face: its partners when there are some, else its neighbour
    // when it has a name, else none.
    std::vector<std::string> partners_of(BoxFace face) const;
    bool has_tenon_zones() const;
    bool has_lap_rects() const;
};

// Cell size of an axis whose size is unknown.
inline constexpr double DEFAULT_CELL_SIZE_MM = 1.0;

// The dictionary form of a box: name, min, max, size, center, then neighbors and
// partners when set (a neighbour without a name is written true, none false),
// inner_cap_probe_delta when set, tenon_zones and lap_rects when some face has them, and
// max_tenons_per_face when set.
nlohmann::ordered_json cube_to_dict(const CubeSpec& box);
// The neighbors entry of a box record: each face's box name, true for a box without a name,
// false for none, in face order.
nlohmann::ordered_json neighbors_to_json(const PerFace<std::optional<std::string>>& neighbors);
// A box from its dictionary form. name, min, max, size and center are required (InputError
// otherwise); the other keys are read when well formed: a neighbour entry counts when it is
// a name, true or a non-zero number, malformed joint zones and lap rectangles are skipped
// with a warning, and unknown face names are ignored.
CubeSpec cube_from_dict(const nlohmann::ordered_json& box);
// An older dictionary: only name, min, max, size, center and neighbors (when present)
// are kept. Throws InputError when a fixed key is missing.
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
