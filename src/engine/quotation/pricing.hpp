#pragma once

// The price of the assembled model of one Workzone: material and machine from the slicing
// totals, assembly from the joins, fixed fees and the sales margin.

#include "quotation/settings.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace morcela::quotation {

// What the pricing reads of the slicing summary.
struct SlicingTotals {
    std::string status;          // "done", "partial", "failed", "skipped", ...
    double total_filament_g = 0.0;
    double total_time_s = 0.0;
    int pieces_failed = 0;
};

// The price lines, at full precision (rounded to 2 decimals when written); none where the run
// gave no figure.
struct Pricing {
    std::string currency;
    bool complete = false;
    std::optional<double> material_g;
    std::optional<double> material_price_per_kg;
    std::optional<std::string> material_price_source;  // "settings" or "slicer profile"
    std::optional<double> material_cost;
    std::optional<double> print_hours;
    double machine_rate_per_hour = 0.0;
    std::optional<double> machine_cost;
    long long join_count = 0;
    double join_fee = 0.0;
    double assembly_cost = 0.0;
    double setup_fee = 0.0;
    double misc_fee = 0.0;
    double subtotal = 0.0;
    double margin_percent = 0.0;
    double margin = 0.0;
    double selling_price = 0.0;
    std::vector<std::string> notes;
};

// slicing: the Workzone's slicing summary, none when slicing was off or not reached;
// join_count: none counts 0; profile_price_per_kg: the slicer profile's filament cost, if any.
Pricing compute_pricing(const std::optional<SlicingTotals>& slicing, std::optional<long long> join_count,
                        const QuotationSettings& settings, std::optional<double> profile_price_per_kg);

// The pricing block of the result file, keys in order, amounts rounded to 2 decimals.
nlohmann::ordered_json pricing_to_json(const Pricing& pricing);
// The block stored when the pricing itself failed: complete false and the note.
nlohmann::ordered_json pricing_failure_json(const std::string& error);

}  // namespace morcela::quotation
