/*
 * Builds the price of one job as a chain of lines, then renders it as JSON. Material and machine
 * amounts exist only if slicing gave usable totals, and material also needs a price per kilogram;
 * what is missing stays empty and leaves a note, yet the sum still goes through with zero in its
 * place. Rounding happens only on output, so the stored lines keep full precision.
 */
#include "quotation/pricing.hpp"

#include "quotation/job_files.hpp"

namespace morcela::quotation {

using Json = nlohmann::ordered_json;

Pricing compute_pricing(const std::optional<SlicingTotals>& slicing, std::optional<long long> join_count,
                        const QuotationSettings& settings, std::optional<double> profile_price_per_kg) {
    Pricing p;
    p.currency = settings.currency;
    // A partial run still gives figures, so they are priced; any other status is treated like no
    // slicing at all.
    const bool counts = slicing && (slicing->status == "done" || slicing->status == "partial");
    if (counts) {
        p.material_g = slicing->total_filament_g;
        p.print_hours = slicing->total_time_s / 3600.0;
    } else {
        p.notes.push_back("no slicing result: material and machine lines are empty");
    }
    if (counts && slicing->status == "partial")
        p.notes.push_back(std::to_string(slicing->pieces_failed) +
                          " piece(s) not sliced: material and machine are under-estimated");
    // A positive price in the settings wins over the profile's; zero or less counts as not set.
    if (settings.material_price_per_kg > 0.0) {
        p.material_price_per_kg = settings.material_price_per_kg;
        p.material_price_source = "settings";
    } else if (profile_price_per_kg && *profile_price_per_kg > 0.0) {
        p.material_price_per_kg = *profile_price_per_kg;
        p.material_price_source = "slicer profile";
    } else {
        p.notes.push_back("no material price: set it in the Quotation configuration or in the slicer profile");
    }
    // Grams become kilograms here: 250 g at 20 per kg costs 5.
    if (p.material_g && p.material_price_per_kg) p.material_cost = *p.material_g / 1000.0 * *p.material_price_per_kg;
    p.machine_rate_per_hour = settings.machine_rate_per_hour;
    if (p.print_hours) p.machine_cost = *p.print_hours * settings.machine_rate_per_hour;
    p.join_count = join_count.value_or(0);
    p.join_fee = settings.join_fee;
    p.assembly_cost = static_cast<double>(p.join_count) * settings.join_fee;
    p.setup_fee = settings.setup_fee;
    p.misc_fee = settings.misc_fee;
    // With material 5, machine 6, assembly 2 and setup 5, the subtotal is 18; a 20 percent margin
    // adds 3.6 and the selling price is 21.6.
    p.subtotal = p.material_cost.value_or(0.0) + p.machine_cost.value_or(0.0) + p.assembly_cost + p.setup_fee +
                 p.misc_fee;
    p.margin_percent = settings.margin_percent;
    p.margin = p.subtotal * settings.margin_percent / 100.0;
    p.selling_price = p.subtotal + p.margin;
    // A partial run is never complete, even with a material cost, because its totals leave out the
    // failed pieces.
    p.complete = slicing && slicing->status == "done" && p.material_cost.has_value();
    return p;
}

Json pricing_to_json(const Pricing& p) {
    // An empty amount becomes JSON null rather than 0, so a reader can tell unknown from free.
    const auto money = [](const std::optional<double>& v) -> Json { return v ? Json(round_to(*v, 2)) : Json(); };
    Json d = Json::object();
    d["currency"] = p.currency;
    d["complete"] = p.complete;
    d["material_g"] = money(p.material_g);
    d["material_price_per_kg"] = money(p.material_price_per_kg);
    d["material_price_source"] = p.material_price_source ? Json(*p.material_price_source) : Json();
    d["material_cost"] = money(p.material_cost);
    d["print_hours"] = money(p.print_hours);
    d["machine_rate_per_hour"] = round_to(p.machine_rate_per_hour, 2);
    d["machine_cost"] = money(p.machine_cost);
    d["join_count"] = p.join_count;
    d["join_fee"] = round_to(p.join_fee, 2);
    d["assembly_cost"] = round_to(p.assembly_cost, 2);
    d["setup_fee"] = round_to(p.setup_fee, 2);
    d["misc_fee"] = round_to(p.misc_fee, 2);
    d["subtotal"] = round_to(p.subtotal, 2);
    d["margin_percent"] = round_to(p.margin_percent, 2);
    d["margin"] = round_to(p.margin, 2);
    d["selling_price"] = round_to(p.selling_price, 2);
    d["notes"] = p.notes;
    return d;
}

// Carries only these two keys, so a reader must not count on the amounts being there.
Json pricing_failure_json(const std::string& error) {
    Json d = Json::object();
    d["complete"] = false;
    d["notes"] = Json::array({"pricing failed: " + error});
    return d;
}

}  // namespace morcela::quotation
