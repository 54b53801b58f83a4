// Any bytes read as quotation.json: a settings record within the dialog's ranges, whose ready
// file is a plain file name, and which reads back equal once written; never an exception.
#include "quotation/settings.hpp"

#include "fuzz_input.hpp"

#include <cmath>
#include <cstdlib>

namespace {

bool within(double v, double low, double high) { return std::isfinite(v) && v >= low && v <= high; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace q = morcela::quotation;
    const auto& path = morcela::fuzz::input_file(data, size, ".json");
    const q::QuotationSettings s = q::load_settings(path);
    if (!within(s.poll_seconds, 1, q::MAX_POLL_SECONDS) || !within(s.time_limit_minutes, 1, q::MAX_TIME_LIMIT_MINUTES) ||
        !within(s.slice_time_limit_minutes, 1, q::MAX_SLICE_TIME_LIMIT_MINUTES) ||
        !within(s.tall_ratio, 1.0, q::MAX_TALL_RATIO) || !within(s.bed_margin_mm, 0.0, q::MAX_BED_MARGIN_MM) ||
        !within(s.material_price_per_kg, 0.0, q::MAX_RATE) || !within(s.machine_rate_per_hour, 0.0, q::MAX_RATE) ||
        !within(s.join_fee, 0.0, q::MAX_RATE) || !within(s.setup_fee, 0.0, q::MAX_FIXED_FEE) ||
        !within(s.misc_fee, 0.0, q::MAX_FIXED_FEE) || !within(s.margin_percent, 0.0, q::MAX_MARGIN_PERCENT))
        std::abort();
    if (q::ready_file_name_of(s.ready_file_name) != s.ready_file_name || s.currency.empty()) std::abort();
    if (!(q::settings_from_json(q::settings_to_json(s)) == s)) std::abort();
    return 0;
}
