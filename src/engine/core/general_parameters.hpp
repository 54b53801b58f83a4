#pragma once

#include "core/constants.hpp"
#include "core/material.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace morcela::core {

inline constexpr std::size_t RECENT_WORKZONES_MAX = 10;

// The user settings; fields in the order of general_parameters.json. A snapshot
// handed out by the store never changes.
struct GeneralParameters {
    std::string language{DEFAULT_LANGUAGE};
    int max_tenons_per_face = MAX_TENONS_PER_FACE;
    double pyr_base = PYR_BASE;
    double resin_scale_factor = RESIN_SCALE_FACTOR;
    int max_parallel = DEFAULT_MAX_PARALLEL;
    double small_part_max_diagonal_mm = SMALL_PART_MAX_DIAGONAL_MM;
    Rgb part_colour = PART_VISIBLE_COLOR;
    Rgb selection_visible_colour = SELECTION_VISIBLE_COLOR;
    double selection_ghost_alpha = SELECTION_GHOST_ALPHA;
    double selection_specular = SELECTION_SPECULAR;
    bool engraving_enabled = DEFAULT_ENGRAVING_ENABLED;
    double engraving_height_mm = DEFAULT_ENGRAVING_HEIGHT_MM;
    double voxel_resolution = DEFAULT_DUZEZORUR_VOXEL_RESOLUTION_MM;
    bool keep_external_shell = DEFAULT_DUZEZORUR_KEEP_EXTERNAL_SHELL;
    bool keep_internal_shell = DEFAULT_DUZEZORUR_KEEP_INTERNAL_SHELL;
    bool check_updates_on_startup = DEFAULT_CHECK_UPDATES_ON_STARTUP;
    std::string last_workzone_dir;
    std::vector<std::string> recent_workzones;  // newest first, at most RECENT_WORKZONES_MAX
    std::optional<Material> last_presplit_printer_material;  // "" in the file when none
    std::string last_presplit_printer_brand;
    std::string last_presplit_printer_model;
    double tenon_size_mm = 30.0;
    double tenon_margin_mm = MARGIN;
    double duzezorur_thickness_max_mm = 100.0;
    bool use_legacy_split_engine = false;
    bool hud_text_in_panel = false;

    bool operator==(const GeneralParameters&) const = default;
};

using GeneralParametersPtr = std::shared_ptr<const GeneralParameters>;

// The current snapshot; the file is read when the store is first used. Any thread.
GeneralParametersPtr get_general_parameters();

// Every field at its default.
GeneralParametersPtr get_default_general_parameters();

// The writers below make a new snapshot current (one atomic swap), then rewrite the
// settings file through a temporary file; a failed write is logged, keeps the
// previous file whole and the new snapshot current. Call them from one thread (the
// GUI thread); a mutator must not call them itself.

// New snapshot = current one changed by change.
GeneralParametersPtr update_general_parameters(const std::function<void(GeneralParameters&)>& change);

// New snapshot = current one with the fields named in changes (a JSON object)
// replaced. Each value goes through the field's reading rule, as when the file is
// read. Throws InputError, with nothing changed, for a name that is not a
// field, a value its rule cannot read, or changes that are not an object.
GeneralParametersPtr update_general_parameters(const nlohmann::ordered_json& changes);

GeneralParametersPtr set_general_parameters(const GeneralParameters& params);

// Why the last write of the settings file failed ("<path>: <reason>"); empty when it worked.
std::string general_parameters_write_error();
GeneralParametersPtr reset_general_parameters();

// Reads the file again at the current path and makes the result current; nothing is
// written. For a configuration folder that changed after start, and for tests.
GeneralParametersPtr reload_general_parameters();

// general_parameters.json in MORCELA_USER_CONFIG_DIR when set (a leading "~" is the
// home folder), else the system's configuration folder / CONFIG_DIR_NAME. Worked out
// from the environment at every call.
std::filesystem::path get_general_parameters_storage_path();

// The file's object: the 26 fields in order, with their file types.
nlohmann::ordered_json general_parameters_to_json(const GeneralParameters& params);

// Pyramid tenon sizes in millimetres, scaled from the reference base PYR_BASE.
struct TenonDimensions {
    double base = PYR_BASE;
    double height = PYR_H;
    double margin = MARGIN;
    double spacing = SPACING_FACTOR;
    double gap = GAP;
    double offset = 0.0;  // half the diagonal of the base
};

// A base that is missing, unreadable, non-finite or not positive gives PYR_BASE.
TenonDimensions tenon_dimensions_from_base(double base_size);
TenonDimensions tenon_dimensions_from_base(std::string_view base_size);
TenonDimensions tenon_dimensions_from_base(std::optional<double> base_size);

}  // namespace morcela::core
