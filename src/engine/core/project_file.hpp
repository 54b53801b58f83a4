#pragma once

// The Workzone's project file (.mcl): its members as plain data, read from and written to JSON.

#include "core/error.hpp"
#include "core/joint_mode.hpp"
#include "core/lap_params.hpp"
#include "core/tenon_template_kind.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morcela::core {

// A cut plane of the pre-split configuration.
struct ProjectPlane {
    std::array<double, 3> normal{1.0, 0.0, 0.0};
    std::array<double, 3> position{0.0, 0.0, 0.0};
    bool operator==(const ProjectPlane&) const = default;
};

struct ProjectTenonTemplate {
    TenonTemplateKind kind = TenonTemplateKind::pyramide;  // "template": "pyramide" or "custom"
    std::optional<std::string> custom_path;     // "custom_path" (or the older "custom_filename")
    std::optional<double> pyr_base;             // mm
    bool operator==(const ProjectTenonTemplate&) const = default;
};

struct ProjectOptimize {
    bool enabled = false;
    bool centered = false;
    bool swap = false;
    bool operator==(const ProjectOptimize&) const = default;
};

// The members of a project file. On reading, a member that is absent or of the wrong type
// takes its default (and the presence flags below say what was there).
struct ProjectData {
    std::string stl_path;                      // "" when absent
    std::array<int, 3> size{0, 0, 0};          // x_size, y_size, z_size, mm
    int printer_index = 0;
    std::string printer_brand;
    std::string printer_model;
    std::optional<std::array<int, 3>> printer_size;   // written always; read only with 3 numbers
    std::vector<ProjectPlane> planes;
    JointMode tenon_mode = JointMode::FemaleFemale;  // its name in any case on reading
    std::optional<LapParams> lap_joint;     // none: absent, empty or not an object
    ProjectTenonTemplate tenon_template;
    std::string morcela_version;
    std::optional<ProjectOptimize> optimize;   // with equal_pieces; none: left out
    bool equal_pieces = false;
    nlohmann::ordered_json client;             // null when absent or too deep to write back

    bool operator==(const ProjectData&) const = default;
};

// The ranges of the window's fields that a project's values must keep (a cut size of 0 or less
// means none is set).
inline constexpr int CUT_SIZE_MIN_MM = 10, CUT_SIZE_MAX_MM = 2000;
inline constexpr double TENON_BASE_MIN_MM = 1.0, TENON_BASE_MAX_MM = 300.0;
inline constexpr double LAP_D1_MIN_MM = 0.1, LAP_WIDTH_MIN_MM = 0.2, LAP_HEIGHT_MIN_MM = 0.2, LAP_SIZE_MAX_MM = 50.0;
inline constexpr double LAP_CLEARANCE_MAX_MM = 2.0;
inline constexpr int PRINTER_SIZE_MAX_MM = 10000;
inline constexpr double PLANE_POSITION_MAX_MM = 1e6;

// The values of a project outside those ranges, one text each ("pyr_base 1e+308 mm is outside
// 1 to 300 mm"); empty when every value is within them.
std::vector<std::string> project_range_problems(const ProjectData& project);

// A project file larger than a project file can be.
class ProjectFileTooLarge : public InputError {
public:
    using InputError::InputError;
};

// The members of a parsed project file; throws InputError when data is not an object.
// Numbers that are not finite or out of the int range count as absent; a float where an
// integer is expected is rounded (300.0 as 300).
ProjectData project_from_json(const nlohmann::ordered_json& data);

// The JSON object in the file's member order (stl_path, x_size, y_size, z_size,
// printer_index, printer_brand, printer_model, printer_size, planes, tenon_mode, lap_joint,
// tenon_template, morcela_version, optimize, equal_pieces, client). lap_joint and optimize
// with equal_pieces are left out when none; client when null.
nlohmann::ordered_json project_to_json(const ProjectData& project);

// Reads and parses a project file; throws InputError ("<file>: <reason>") when it cannot be
// read, is larger than 64 MiB (ProjectFileTooLarge), is not JSON or is not an object.
ProjectData read_project_file(const std::filesystem::path& path);
// The same file's JSON object as it stands, read under the same limits.
nlohmann::ordered_json read_project_json(const std::filesystem::path& path);

// A path named by a project file, kept inside its Workzone: a relative value joined to the
// Workzone folder, an absolute one taken as it is, then normalised. The result has its
// symbolic links resolved as far as they exist; none when it lies outside the Workzone folder
// (resolved the same way), or the value is empty or holds a NUL character.
std::optional<std::filesystem::path> resolve_in_workzone(const std::filesystem::path& workzone,
                                                         const std::string& value);

}  // namespace morcela::core
