#pragma once

// The customer's slicer profile: a project 3MF saved by Bambu Studio or OrcaSlicer, whose
// settings part is replayed in every package handed to the slicer.

#include "core/error.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morcela::quotation {

inline constexpr std::string_view SETTINGS_ENTRY = "Metadata/project_settings.config";
inline constexpr std::string_view SLICE_INFO_ENTRY = "Metadata/slice_info.config";
inline constexpr std::string_view MODEL_ENTRY = "3D/3dmodel.model";
inline constexpr double DEFAULT_FILAMENT_DIAMETER_MM = 1.75;
// The thumbnails copied from the profile when all of them are there.
inline constexpr std::array<std::string_view, 5> PROFILE_THUMBNAILS{
    "Metadata/plate_1.png", "Metadata/plate_1_small.png", "Metadata/plate_no_light_1.png", "Metadata/top_1.png",
    "Metadata/pick_1.png"};

// A slicing step that failed; its text becomes the item's reason.
class SlicingError : public Error {
public:
    using Error::Error;
};

// What the packages take of the profile.
struct SlicerProfile {
    std::string settings_text;         // the settings part as it is replayed
    nlohmann::ordered_json settings;   // the same, parsed (an object)
    std::optional<std::string> application;  // text of the "Application" metadata, trimmed
    std::vector<std::pair<std::string, std::string>> thumbnails;  // all five, or none
    std::vector<std::string> dropped_keys;  // settings that name programs to run, left out
};

// Reads the profile. Settings that name a program or script to run (post-processing scripts)
// are left out of the replayed settings; otherwise the part's bytes are kept unchanged. Throws
// SlicingError "the profile 3MF has no project settings (save it from Bambu Studio or
// OrcaSlicer)", or "the profile settings are not readable: ..." for a part that is not a JSON
// object; std::runtime_error when the file is not a readable 3MF.
SlicerProfile read_slicer_profile(const std::filesystem::path& profile_path);

// "bambu", "orca" or "unknown" (also, logged, for an unreadable profile). Never throws.
std::string profile_family(const std::filesystem::path& profile_path);

// (X size, Y size, height) of the profile's plate; none when it cannot be told. Never throws.
std::optional<std::array<double, 3>> read_profile_plate(const std::filesystem::path& profile_path);
// The first filament's price per kg when above 0. Never throws.
std::optional<double> read_profile_filament_cost(const std::filesystem::path& profile_path);

// The number a setting holds, or the first element of the list it holds (numbers or numeric
// texts); none otherwise.
std::optional<double> first_setting_number(const nlohmann::ordered_json& settings, const std::string& key);

// Text of the first metadata element named name in the head of an XML model part.
std::optional<std::string> metadata_text(std::string_view xml_head, std::string_view name);

// Bytes as UTF-8 with every ill-formed sequence replaced by U+FFFD.
std::string utf8_replaced(std::string_view bytes);

}  // namespace morcela::quotation
