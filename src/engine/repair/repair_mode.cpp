/*
 * Turns a repair mode into its text and back; the way back compares with repair_mode_text, so each
 * spelling stands in one place.
 */
#include "repair/repair_mode.hpp"

namespace morcela::repair {

std::string_view repair_mode_text(RepairMode mode) { return mode == RepairMode::mechanical ? "mechanical" : "soft"; }

std::optional<RepairMode> repair_mode_from_text(std::string_view text) {
    for (const RepairMode mode : {RepairMode::soft, RepairMode::mechanical})
        if (text == repair_mode_text(mode)) return mode;
    return std::nullopt;
}

}  // namespace morcela::repair
