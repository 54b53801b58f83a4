#pragma once

// 3MF packages as the readers see them: the limits a package must keep, transforms and units,
// the plates of a slicer project, a streamed size scan and the settings parts copied whole.
// The package itself is opened through three_mf_package and its model parts read through
// three_mf_model.

#include "core/error.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morcela::io {

// A package refused as it stands: what() names the file and the reason.
class ThreeMfError : public InputError {
public:
    using InputError::InputError;
};

// Row-vector 4x3 matrix m00 m01 m02 m10 ... m32 as 3MF packages write it.
using Transform = std::array<double, 12>;

// True when a model part holds paint_color or mmu_segmentation; false otherwise or when the
// package cannot be read.
bool has_painted_colors(const std::filesystem::path& package);

// The transform of a transform attribute; none for an empty text, an unreadable or non-finite
// number or a count other than 12. unit_mm scales the translation row.
std::optional<Transform> parse_transform(std::string_view text, double unit_mm = 1.0);
std::array<double, 3> apply_transform(const std::optional<Transform>& t, const std::array<double, 3>& p);
// inner first, then outer.
std::optional<Transform> compose_transform(const std::optional<Transform>& outer,
                                           const std::optional<Transform>& inner);
// Removes the leading "/" of an internal path.
std::string norm_path(std::string_view path);
// Millimetres per model unit: micron, millimeter, centimeter, inch, foot, meter; none when unknown.
std::optional<double> unit_to_mm(std::string_view unit);

// One plate of a slicer project, in the order of the settings part.
struct Plate {
    std::string plater_id;                 // empty when absent
    std::string name;                      // plater_name, else "Plate <id>" ("?" without id)
    std::vector<std::string> object_ids;   // of its model instances, repeats kept
    std::optional<std::string> thumbnail;  // the image bytes
};

// The plates listed in Metadata/model_settings.config that hold at least one object; empty
// when there is none or anything fails. Never throws.
std::vector<Plate> list_3mf_plates(const std::filesystem::path& package);

// Returns false to stop a scan; receives a whole percentage.
using ScanProgress = std::function<bool(int)>;

struct PackageCensus;

// Size (dx, dy, dz) in millimetres of the model as it will be imported, from a streamed text
// scan of every model part: the box of what the build places (of the chosen plate's objects
// when plate_object_ids is given), through every component and transform. none when no vertex
// was read or progress stopped the scan (then triangles is left untouched). triangles receives
// the number of triangles the build places (the triangle elements seen when the placements
// cannot be told); census, when given and the placements could be told, the meshes the parts
// hold and what the build places, paint bytes included. Never throws.
std::optional<std::array<double, 3>> estimate_3mf_dims(
    const std::filesystem::path& package, const ScanProgress& progress = {}, std::uint64_t* triangles = nullptr,
    const std::optional<std::vector<std::string>>& plate_object_ids = std::nullopt, PackageCensus* census = nullptr);

// Mean length of the three matrix rows; 1 without a transform.
double linear_scale(const std::optional<Transform>& t);

// Copies Metadata/project_settings.config and Metadata/Slic3r_PE.config of the package, when
// present, into folder under their bare names (fixed names: nothing in the package chooses a
// path). Returns the names written; throws ThreeMfError or std::runtime_error.
std::vector<std::string> copy_source_settings(const std::filesystem::path& package, const std::filesystem::path& folder);

// Limits that keep a hostile package from exhausting the machine.
struct ImportLimits {
    std::uint64_t max_entries = 100000;
    std::uint64_t max_total_uncompressed = std::uint64_t{16} << 30;
    double max_ratio = 1100.0;          // one entry: deflate cannot exceed about 1032:1
    double max_package_ratio = 250.0;   // all entries against the package (XML packs about 5-30:1)
    std::uint64_t max_settings_bytes = std::uint64_t{64} << 20;
    std::uint64_t max_triangles = 200'000'000;  // over all emitted meshes
    std::uint64_t max_meshes = 100000;
    std::size_t max_components = 100000;  // per object
    int max_depth = 64;
};
inline constexpr ImportLimits IMPORT_LIMITS{};

}  // namespace morcela::io
