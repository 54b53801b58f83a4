#pragma once

// The user's own printers, one JSON file per material beside the user settings. Reading
// accepts older and hand-written forms; writing uses one form: a list of objects with
// "id", "name", "model", "x", "y", "z". A file that holds no printer is removed.
//
// Nothing the user wrote is lost: a file that cannot be read is set aside as
// "<file name>.bak" before a new one is written, entries that cannot be read are written
// back as they were, and an entry without an identifier gets one that is written back at
// once, so the same entry can be edited and deleted later.

#include "core/error.hpp"
#include "core/material.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace morcela::planning {

// Raised by upsert_custom_printer for a map that does not make a printer.
class InvalidCustomPrinter : public InputError {
public:
    InvalidCustomPrinter() : InputError("Invalid custom printer specification") {}
};

// custom_printer_<material>.json in the folder of the user settings. An older
// custom-printer-<material>.json is renamed to it first when only the older one exists;
// when that rename fails the older file is used.
std::filesystem::path get_custom_printer_storage_path(core::Material material);

// One build-volume size in whole millimetres (numbers and texts such as "300 mm" or "220,5";
// halves round to the even integer); fallback for anything absent, unreadable, holding an
// "x", or not above 0.
std::optional<int> parse_dimension(const nlohmann::ordered_json& value, std::optional<int> fallback = std::nullopt);

// A "220 x 220 x 250"-like text read size by size (also "×" and "mm"); none for a value that
// is not a text or a part that does not read; the list of whatever length otherwise.
std::optional<std::vector<int>> parse_build_volume(const nlohmann::ordered_json& value);

// The entry in the written form, or none when it has no brand, no model or a missing size.
// Its identifier is its "id", else "uuid", else default_id, else a new one.
std::optional<nlohmann::ordered_json> sanitize_entry(const nlohmann::ordered_json& entry,
                                                     const std::optional<std::string>& default_id = std::nullopt);

// A random version 4 UUID in its 36-character form.
std::string new_printer_id();

// The readable entries of the material's file, in file order; empty when the file is
// missing or unreadable. Entries stored without an identifier get one, and the file is
// written back once with them.
std::vector<nlohmann::ordered_json> load_custom_printers(core::Material material);

// Why the material's file cannot be read (empty when it is missing or readable).
std::string custom_printer_file_problem(core::Material material);

struct CustomPrinterSave {
    nlohmann::ordered_json entry;                  // as stored
    std::optional<std::filesystem::path> set_aside;  // the unreadable file's new name
};

// Stores printer (its "id" may be absent or empty for a new one): every stored entry of that
// identifier is replaced in place, else it is appended. Throws InvalidCustomPrinter for a map
// that does not make a printer, and std::runtime_error when the file cannot be written or an
// unreadable file cannot be set aside (the files are then left as they were).
CustomPrinterSave upsert_custom_printer(core::Material material, const nlohmann::ordered_json& printer);

// Removes every entry of that identifier; false when the identifier is empty or not stored
// (the file is then untouched). Throws std::runtime_error when the file cannot be written.
bool delete_custom_printer(core::Material material, std::string_view id);

}  // namespace morcela::planning
