/*
 * Reads printer records from JSON and turns them into brand and model lists, size-field limits and
 * two joint dimensions. load_printers feeds group_printers, whose groups go to build_printer_set
 * together with the custom entries; parse_dims turns a record's size text back into the integers
 * that limit_size_fields takes as maxima. Records stay JSON all the way, and json_text makes
 * strings of their fields where a key or a comparison needs one. No function here keeps state
 * between calls, so each result depends on the arguments and, for load_printers, on the file.
 */
#include "planning/printers.hpp"

#include "core/constants.hpp"
#include "core/general_parameters.hpp"
#include "core/json_io.hpp"
#include "core/utils.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <system_error>

namespace morcela::planning {

namespace {

using json = nlohmann::ordered_json;

// Names that differ only in case compare equal here, so the sorts using it are stable ones to give
// such names a fixed order.
bool less_case_insensitive(const std::string& a, const std::string& b) { return ascii_lower(a) < ascii_lower(b); }

}  // namespace

std::optional<double> read_decimal(std::string_view text) {
    // std::from_chars takes a minus sign but no plus, so one plus is dropped first: "+12.5" reads
    // as 12.5, while "++5" is refused.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The error code catches text without a number or out of range; the end check refuses
    // leftovers, as in "220mm", where reading stops at the "m".
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string trim_text(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // Plain range tests instead of std::tolower give the same result under every locale and leave
    // the bytes of multi-byte UTF-8 characters whole.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string json_text(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return {};
    // A number comes out as its digits, so an id of 7 and an id of "7" give the same key.
    return value.dump();
}

std::filesystem::path catalogue_path(core::Material material) {
    const bool filament = material == core::Material::Filament;
    return core::resource_path(
        {"resources", "printers", filament ? "Filament_3DPrinters.json" : "Resin_3DPrinters.json"});
}

PrinterCatalogue group_printers(const json& list) {
    PrinterCatalogue groups;
    if (!list.is_array()) return groups;
    for (const json& entry : list) {
        if (!entry.is_object()) continue;
        const auto name = entry.find("name");
        // A null name counts as missing and goes to the unknown brand, but an empty string is kept
        // as a brand of its own.
        const std::string brand = name != entry.end() && !name->is_null() ? json_text(*name) : UNKNOWN_BRAND;
        auto group =
            std::find_if(groups.begin(), groups.end(), [&](const PrinterGroup& g) { return g.brand == brand; });
        if (group == groups.end()) {
            groups.push_back({brand, {}});
            // push_back may move the vector's storage, which invalidates the iterator, so it is
            // taken again from the end.
            group = std::prev(groups.end());
        }
        group->printers.push_back(entry);
    }
    return groups;
}

PrinterCatalogue load_printers(core::Material material) {
    return group_printers(core::load_json(catalogue_path(material), json::array()));
}

std::optional<BuildVolume> parse_dims(const json& record) {
    if (!record.is_object()) return std::nullopt;
    const auto found = record.find("build_volume");
    if (found == record.end() || !found->is_string()) return std::nullopt;
    std::string text;
    // Blanks go everywhere, not just around the "x": "220 x 220 x 250" becomes "220x220x250".
    for (const char c : found->get<std::string>())
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') text += c;
    BuildVolume dims{};
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t stop = text.find('x', start);
        const std::string_view part =
            std::string_view(text).substr(start, stop == std::string::npos ? text.npos : stop - start);
        const auto number = read_decimal(part);
        // An empty part, as left by a trailing "x", fails in read_decimal. The finite test is
        // needed because that function accepts infinities, and the count test stops a fourth part
        // before it is written past the end of dims.
        if (!number || !std::isfinite(*number) || count == 3) return std::nullopt;
        const double whole = std::trunc(*number);
        // Converting a double outside the int range is undefined behaviour, so the range is tested
        // before the cast. Truncation goes towards zero: 220.9 gives 220.
        if (whole < std::numeric_limits<int>::min() || whole > std::numeric_limits<int>::max()) return std::nullopt;
        dims[count++] = static_cast<int>(whole);
        if (stop == std::string::npos) break;
        start = stop + 1;
    }
    // Catches too few parts: "220x220" leaves the loop with a count of 2.
    if (count != 3) return std::nullopt;
    return dims;
}

// ---- Printer sets ----

PrinterSet build_printer_set(const PrinterCatalogue& catalogue, const std::vector<json>& customs) {
    PrinterSet set;
    // Catalogue records go in first, so the stable sort below keeps them ahead of custom ones with
    // the same model text.
    for (const PrinterGroup& group : catalogue)
        for (const json& printer : group.printers) set.brands[group.brand].push_back(printer);
    for (const json& entry : customs) {
        if (!entry.is_object()) continue;
        const std::string id = json_text(entry.value("id", json()));
        const std::string brand = trim_text(json_text(entry.value("name", json())));
        const std::string model = trim_text(json_text(entry.value("model", json())));
        if (brand.empty() || model.empty()) continue;
        BuildVolume dims{};
        bool whole = true;
        for (std::size_t axis = 0; axis < 3; ++axis) {
            // Adding the axis index to 'x' gives the keys "x", "y" and "z" in turn. A size stored
            // as 220.0 is a floating-point number in JSON and does not pass the integer test.
            const json value = entry.value(std::string(1, static_cast<char>('x' + axis)), json());
            if (!value.is_number_integer()) {
                whole = false;
                break;
            }
            dims[axis] = value.get<int>();
        }
        // The break above leaves only the axis loop, so the flag carries the refusal out here,
        // before any of the three maps is touched.
        if (!whole) continue;
        // The lookups hold the entry as it came in, not the trimmed record built below. A repeated
        // id or brand and model pair replaces the earlier entry in its lookup, while brands
        // receives a record for both.
        set.custom_by_id[id] = entry;
        set.custom_by_name[{brand, model}] = entry;
        json record = json::object();
        record["name"] = brand;
        record["model"] = model;
        // Written in the form parse_dims reads, so custom and catalogue records can be measured
        // the same way: 220, 220 and 250 give "220 x 220 x 250".
        record["build_volume"] =
            std::to_string(dims[0]) + " x " + std::to_string(dims[1]) + " x " + std::to_string(dims[2]);
        record["custom_id"] = id;
        record["_custom_dimensions"] = dims;
        set.brands[brand].push_back(std::move(record));
    }
    for (auto& [brand, printers] : set.brands)
        std::stable_sort(printers.begin(), printers.end(), [](const json& a, const json& b) {
            // A record without a model compares as empty text and so sorts first.
            return less_case_insensitive(json_text(a.value("model", json())), json_text(b.value("model", json())));
        });
    return set;
}

std::vector<std::string> sorted_brands(const std::map<std::string, std::vector<PrinterRecord>>& brands) {
    std::vector<std::string> names;
    names.reserve(brands.size());
    for (const auto& [brand, printers] : brands) names.push_back(brand);
    // The map yields byte order, which puts "Zeta" before "alpha"; this second sort puts "alpha"
    // first.
    std::stable_sort(names.begin(), names.end(), less_case_insensitive);
    return names;
}

std::vector<std::string> selector_items(const std::vector<std::string>& names, const std::string& placeholder) {
    std::vector<std::string> items;
    std::set<std::string> seen;
    for (const std::string& name : names)
        if (!name.empty() && seen.insert(name).second) items.push_back(name);
    // With names "B", "", "A", "B" and the placeholder "Other" the result is "B", "A", "Other". A
    // placeholder already among the names keeps its place there.
    if (!seen.count(placeholder)) items.push_back(placeholder);
    return items;
}

// ---- Size fields ----

int material_size_step(core::Material material) {
    return material == core::Material::Resin ? RESIN_SIZE_STEP : FILAMENT_SIZE_STEP;
}

std::array<SizeField, 3> limit_size_fields(const std::array<SizeField, 3>& fields, const BuildVolume& volume,
                                           bool reset_values, int step) {
    std::array<SizeField, 3> out = fields;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        SizeField& field = out[axis];
        // Raising the maximum to the minimum keeps the range valid, which std::clamp below
        // requires: a volume of 5 with a minimum of 10 gives a maximum of 10.
        field.maximum = std::max(volume[axis], field.minimum);
        if (reset_values) {
            // Integer division rounds down: 225 with a step of 20 gives 220. A step of 0 or less
            // skips the rounding and with it a division by zero. With a maximum of 15 and a
            // minimum of 10 the multiple is 0, so the value becomes 15.
            const int multiple = step > 0 ? field.maximum / step * step : field.maximum;
            field.value = multiple < field.minimum ? field.maximum : multiple;
        } else {
            field.value = std::clamp(field.value, field.minimum, field.maximum);
        }
    }
    return out;
}

// ---- Joints ----

double split_tenon_base(double project_base, double settings_base) {
    // Only an exact zero means that the project has no base of its own; a negative project base is
    // still passed on and does not bring in the settings' base.
    return core::tenon_dimensions_from_base(project_base != 0.0 ? project_base : settings_base).base;
}

double cut_protrusion_mm(core::JointMode mode, double lap_height, double tenon_base) {
    switch (mode) {
        case core::JointMode::LapJoint:
            return std::isfinite(lap_height) && lap_height > 0.0 ? lap_height : 0.0;
        case core::JointMode::MaleFemale:
            // A tenon base of 8 gives 4; a zero, negative or non-finite base gives 0.
            return std::isfinite(tenon_base) && tenon_base > 0.0 ? tenon_base / 2.0 : 0.0;
        case core::JointMode::FemaleFemale:
        case core::JointMode::None:
            break;
    }
    return 0.0;
}

}  // namespace morcela::planning
