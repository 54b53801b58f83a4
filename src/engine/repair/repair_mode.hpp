#pragma once

// The profile of a mesh repair and its text (the repair child's environment, the log).

#include <optional>
#include <string_view>

namespace morcela::repair {

// "soft" drops small pieces; "mechanical" keeps every piece.
enum class RepairMode { soft, mechanical };

// "soft" or "mechanical".
std::string_view repair_mode_text(RepairMode mode);
// The mode a text names; none for any other text.
std::optional<RepairMode> repair_mode_from_text(std::string_view text);

}  // namespace morcela::repair
