#pragma once

// The printer catalogue shipped with the program and the arithmetic that turns a printer's
// build volume into the size fields of the PreSplit panel.

#include "core/joint_mode.hpp"
#include "core/material.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morcela::planning {

using BuildVolume = std::array<int, 3>;

// One brand of the catalogue with its entries in file order.
struct PrinterGroup {
    std::string brand;
    std::vector<nlohmann::ordered_json> printers;

    bool operator==(const PrinterGroup&) const = default;
};
// Brands in order of first appearance in the file.
using PrinterCatalogue = std::vector<PrinterGroup>;

// Text helpers of the printer files: blanks (space, tab, line ends) trimmed at both ends;
// ASCII letters lower-cased, other bytes kept.
std::string trim_text(std::string_view text);
std::string ascii_lower(std::string_view text);

// A number in decimal or exponent form, an optional leading "+", nothing else around it;
// independent of the process locale. Infinities and not-a-number read as such.
std::optional<double> read_decimal(std::string_view text);

// A JSON value as text: a string itself, null as "", anything else in its JSON form.
std::string json_text(const nlohmann::ordered_json& value);

// Brand of catalogue entries without a "name".
inline constexpr char UNKNOWN_BRAND[] = "Unknown";

// resources/printers/Filament_3DPrinters.json or Resin_3DPrinters.json.
std::filesystem::path catalogue_path(core::Material material);

// Groups a catalogue list by its "name"; anything but a list gives no group, and an item
// that is not an object is skipped.
PrinterCatalogue group_printers(const nlohmann::ordered_json& list);

// The grouped catalogue of a material, read at every call; a missing or unreadable file
// gives an empty catalogue.
PrinterCatalogue load_printers(core::Material material);

// The "build_volume" text of a printer record, blanks removed and split at each "x", each
// part read as a number and truncated to an integer; none unless exactly three parts read.
std::optional<BuildVolume> parse_dims(const nlohmann::ordered_json& record);

// ---- Printer sets: catalogue and custom printers merged per material ----

// A record of the brand and model selectors. Custom printers carry "custom_id" and
// "_custom_dimensions" besides "name", "model" and "build_volume".
using PrinterRecord = nlohmann::ordered_json;

struct PrinterSet {
    // brand -> its printers, sorted by model case-insensitively
    std::map<std::string, std::vector<PrinterRecord>> brands;
    // custom entries by id, and by (brand, model)
    std::map<std::string, nlohmann::ordered_json> custom_by_id;
    std::map<std::pair<std::string, std::string>, nlohmann::ordered_json> custom_by_name;
};

// Catalogue and sanitised custom entries merged into one set; custom entries without a
// brand, a model or three integer sizes are skipped.
PrinterSet build_printer_set(const PrinterCatalogue& catalogue, const std::vector<nlohmann::ordered_json>& customs);

// The brand names of a set, sorted case-insensitively.
std::vector<std::string> sorted_brands(const std::map<std::string, std::vector<PrinterRecord>>& brands);

// Selector items: the names in their order, empty names and repeats dropped, then the
// placeholder unless it is already there.
std::vector<std::string> selector_items(const std::vector<std::string>& names, const std::string& placeholder);

// ---- Size fields ----

inline constexpr int FILAMENT_SIZE_STEP = 20;
inline constexpr int RESIN_SIZE_STEP = 10;

// 10 mm for resin, 20 mm for filament.
int material_size_step(core::Material material);

// One size spin box: its minimum, maximum and value in whole millimetres.
struct SizeField {
    int minimum = 10;
    int maximum = 2000;
    int value = 220;

    bool operator==(const SizeField&) const = default;
};

// The size fields after a build-volume change: each maximum is the volume's value, raised
// to the field's minimum; with reset_values each value becomes its maximum rounded down to a
// multiple of step (the maximum itself when that multiple falls below the minimum), without
// it only values above their new maximum are lowered.
std::array<SizeField, 3> limit_size_fields(const std::array<SizeField, 3>& fields, const BuildVolume& volume,
                                           bool reset_values, int step);

// ---- Joints ----

// The tenon base the Split builds its tenons with: the Workzone's base unless it is zero,
// else the settings' base; a base that is not a positive number becomes the default base.
double split_tenon_base(double project_base, double settings_base);

// How far a finished piece stands out of its cut face: the lip height in lap mode (never
// negative), the male tenon's height (half the tenon base) in male/female mode, else 0.
double cut_protrusion_mm(core::JointMode mode, double lap_height, double tenon_base);

}  // namespace morcela::planning
