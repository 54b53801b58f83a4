#pragma once

// The fine-render request to the compute_color helper ("MCPC" in, "MCPF" out).

#include "paint/fine_render.hpp"

#include <filesystem>
#include <optional>

namespace morcela::paint {

// The whole table's fine render computed by the helper at exe; none, with a warning, when it
// fails, answers badly or answers no triangle. The exchange folder is always removed; a cancel
// kills the helper and throws Cancelled.
std::optional<FineRender> fine_render_via_exe(const std::filesystem::path& exe, const PaintTable& table,
                                              double target_mm, const ProgressCallback& progress,
                                              const CancelProbe& cancel);

}  // namespace morcela::paint
