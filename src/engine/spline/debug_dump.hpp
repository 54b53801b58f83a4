#pragma once

// The diagnostic side of the spline cut in the Workzone folder _spline_debug: the autosaved
// last curve and one time-stamped folder per refused open cut. Best effort throughout: a
// failure is logged and gives an absent result, never an exception.

#include "spline/creation_plane.hpp"
#include "spline/curve.hpp"

#include <vtkPolyData.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morcela::spline {

inline constexpr const char* DEBUG_FOLDER = "_spline_debug";
inline constexpr const char* LAST_CURVE = "last_curve.json";

// The local time now, by a strftime format.
std::string local_time_text(const char* format);

// <workzone>/_spline_debug, created when missing.
std::optional<std::filesystem::path> debug_root(const std::filesystem::path& workzone);

// {"curve": ..., "plane": ... (with a plane), "line": [[x, y, z]...] (with a line)}.
nlohmann::ordered_json curve_state(const SplineCurve& curve, const std::optional<CreationPlane>& plane = std::nullopt,
                                   const std::optional<std::vector<Vec3>>& line = std::nullopt);

// Writes the state as JSON (indent 1) and returns its path.
std::optional<std::filesystem::path> save_curve(const std::filesystem::path& folder, const nlohmann::ordered_json& state,
                                                const std::string& name = LAST_CURVE);
// Any JSON object file of at most MAX_CURVE_FILE_BYTES (curve files of _Spline included);
// nothing, logged, for any other file, and why (when given) receives the reason.
std::optional<nlohmann::ordered_json> load_curve(const std::filesystem::path& path, std::string* why = nullptr);

// Writes a refused case into a new sub-folder named by the local time to the second
// ("%Y%m%d_%H%M%S", then "_2", "_3"... when that second already has one): curve.json,
// intersection.vtp (ASCII), half.vtp (binary), each when given, and report.txt ("raison : "
// and the reason, an empty line, the report). Returns the sub-folder.
std::optional<std::filesystem::path> dump_case(const std::filesystem::path& folder, const std::string& reason,
                                               const std::optional<nlohmann::ordered_json>& state = std::nullopt,
                                               vtkPolyData* half = nullptr, vtkPolyData* intersection = nullptr,
                                               const std::string& report = "");

}  // namespace morcela::spline
