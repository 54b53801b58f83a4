#pragma once

// The bridge to the customer's slicer (Bambu Studio or OrcaSlicer, run by its command line): the
// program, its argument list, its known exit codes, when a run has written a complete result,
// the figures read back from result.json, the sliced 3MF or the G-code, the bodies it left out,
// and the outputs moved into the Workzone's gcode/ folder.

#include "quotation/slicer_profile.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morcela::quotation {

inline constexpr std::string_view GCODE_DIRNAME = "gcode";
inline constexpr std::string_view OUTPUT_3MF_NAME = "piece.gcode.3mf";
inline constexpr std::string_view RESULT_NAME = "result.json";
inline constexpr std::string_view PLATE_GCODE_NAME = "plate_1.gcode";

enum class Platform { Windows, MacOS, Linux };
// Windows for every name beginning with "win", macOS for "darwin", Linux for any other.
Platform platform_of(std::string_view name);
Platform current_platform();

// The program names or paths tried for a family ("bambu", "orca") on a platform, in order
// (Windows entries hold %NAME% references); none for another family.
std::vector<std::string> slicer_candidates(const std::string& family, Platform platform);

// The first installed program of the family: references expanded (a candidate with an unset
// variable skipped), an absolute path must be an existing file, a bare name is looked up on the
// PATH as it is now. None when none is found.
std::optional<std::filesystem::path> detect_slicer_program(const std::string& family,
                                                           Platform platform = current_platform());

struct ProgramChoice {
    std::optional<std::filesystem::path> program;
    std::string family;  // of the profile
};
// The configured program when it names an existing file (whatever the family), else the family's
// installed program; none for an "unknown" family.
ProgramChoice resolve_program(const std::string& configured, const std::filesystem::path& profile_path,
                              Platform platform = current_platform());
// Why no program was found: "no slicer program found for this profile (<family>)", followed by
// the programs looked for, as the candidates name them (the reason reaches the customer's report:
// never this computer's folders).
std::string missing_program_reason(const std::string& configured, const std::string& family,
                                   Platform platform = current_platform());

// The argument list, program first: the same for both families.
std::vector<std::string> slicer_command(const std::filesystem::path& program, const std::string& family,
                                        const std::filesystem::path& input_3mf, const std::filesystem::path& out_dir,
                                        bool arrange);

// The slicer's own code of an exit status: a Windows status above 2147483647 is an unsigned 32-bit
// code (4294967294 is -2) and a POSIX status from 128 to 255 an 8-bit one (254 is -2).
std::optional<long long> slicer_code(long long exit_code, Platform platform = current_platform());
// The text of a known exit code (a JSON number or a whole-number text), or none.
std::optional<std::string> describe_exit_code(long long exit_code, Platform platform = current_platform());
std::optional<std::string> describe_exit_code(const nlohmann::ordered_json& exit_code,
                                              Platform platform = current_platform());

// A finished, successful result in the run folder (result.json with return_code 0 when present
// or required, and a sliced 3MF whose slice info holds the print-time prediction). Never throws:
// anything half-written answers false.
bool result_complete(const std::filesystem::path& out_dir, bool require_result_file);

// One plate of a slicer run.
struct SlicePlate {
    int index = 0;  // from 1
    double time_s = 0.0;
    double filament_g = 0.0;
    int objects = 0;
    std::vector<std::string> object_names;
};

// The figures of one run, at full precision (rounded when written).
struct SliceResult {
    double time_s = 0.0;
    double filament_g = 0.0;
    std::optional<double> filament_m;
    std::optional<double> filament_cm3;
    std::optional<bool> support_used;
    double layer_height_mm = 0.0;
    double infill_percent = 0.0;
    long long wall_loops = 0;
    std::vector<std::string> warnings;  // joined by "; " when written
    std::optional<std::vector<std::pair<std::string, double>>> on_plate_mm;  // x, y, z, width, depth, height
    std::vector<std::pair<std::string, double>> feature_times_s;
    std::vector<SlicePlate> plates;
    std::vector<std::string> object_names;
    std::string result_source;  // "result.json" or "sliced 3MF"

    int plate_count() const { return std::max<int>(1, static_cast<int>(plates.size())); }
};

// Reads a run: result.json when present, else the sliced 3MF, with the G-code comments of the
// first plate for a missing time or weight. exit_code: the process's exit status, none when it
// crashed or was stopped. Throws SlicingError for a failed or empty run; other reading errors
// propagate as std::runtime_error.
SliceResult read_slice_result(const std::filesystem::path& out_dir, double filament_diameter_mm,
                              std::optional<long long> exit_code, Platform platform = current_platform());
// The slice result fields of a slicing block, keys in order.
nlohmann::ordered_json slice_result_to_json(const SliceResult& result);

// (time in seconds, grams) read from the comments of a G-code file: its first 64 KiB and last
// 512 KiB only. Absent values stay none; never throws.
std::pair<std::optional<double>, std::optional<double>> gcode_stats(const std::filesystem::path& gcode);

// The numbers 1..body_count whose "<piece_name> body <n>" is not among the names; none when no
// name is known.
std::optional<std::vector<int>> missing_bodies(const std::string& piece_name, int body_count,
                                               const std::vector<std::string>& object_names);

// The outputs moved into gcode_dir under the item's stem: file names there, or none.
struct MovedOutputs {
    std::optional<std::string> sliced_3mf;
    std::optional<std::string> gcode_file;  // the first
    std::vector<std::string> gcode_files;   // in plate order
    std::optional<std::string> result_file;
};
// Moves piece.gcode.3mf to <stem>.gcode.3mf, result.json to <stem>.slice.json, plate_<N>.gcode to
// <stem>.gcode (one plate) or <stem>_plate_<N>.gcode, replacing older files, then deletes the run
// folder (inside gcode_dir only, links never followed). Throws std::invalid_argument for a stem that
// is not a plain file name.
MovedOutputs finalize_outputs(const std::filesystem::path& work_dir, const std::filesystem::path& gcode_dir,
                              const std::string& stem);

// "%dh %dm %ds", "%dm %ds" or "%ds" of the seconds rounded to a whole number.
std::string format_duration(double seconds);
// The seconds of a duration text: every number followed by d, h, m or s, added up.
double parse_duration(std::string_view text);

}  // namespace morcela::quotation
