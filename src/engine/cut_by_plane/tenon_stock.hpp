#pragma once

// The tenon stock of a Workzone's plane cuts: one STL per tenon model and size in
// <workzone>/_tenon_used, named "<stem>_<size> x<count>.stl" as the Split names its tenon
// file, the count adding up from cut to cut and taken off again by undo.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morcela::cut_by_plane {

inline constexpr const char* STOCK_DIR = "_tenon_used";
// Size of the tenon model's own geometry (mm).
inline constexpr double STOCK_MODEL_BASE_MM = 10.0;

struct StockEntry {
    std::filesystem::path path;
    std::string stem;
    std::string base;                // the size as written in the name
    std::optional<long long> count;  // none for a name without " x<count>"
};

// What one addition put in the stock, for its undo.
struct TenonBatch {
    std::filesystem::path template_path;
    double base_mm = 10.0;
    std::string stem;
    std::string base;
    long long count = 0;  // added by this batch, not the new total
};

// "10" for a whole number within 1e-6, else two decimals with trailing zeros stripped ("8.5").
std::string base_label(double base_mm);
std::filesystem::path stock_dir(const std::filesystem::path& workzone);
// The entries of one _tenon_used folder, sorted by name; empty when it cannot be listed.
std::vector<StockEntry> list_stock(const std::filesystem::path& folder);
std::optional<StockEntry> find_entry(const std::filesystem::path& workzone, const std::string& stem,
                                     const std::string& base);

// Adds count tenons of the model (the default pyramid when the path is absent or missing) at
// that size; none, nothing changed, for count <= 0 or without any model. A failing rename or
// copy throws.
std::optional<TenonBatch> add_tenons(const std::filesystem::path& workzone,
                                     const std::optional<std::filesystem::path>& template_path, double base_mm,
                                     long long count);
// Takes a batch off: renamed to the remaining count, or deleted (with the folder when it is
// left empty) at zero or below. A failing rename throws.
void remove_tenons(const std::filesystem::path& workzone, const TenonBatch& batch);

}  // namespace morcela::cut_by_plane
