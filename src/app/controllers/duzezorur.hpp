#pragma once

// DuzeZorur services lent to the other commands: the shelled-model guard.

#include <filesystem>

namespace morcela::ui {
class MainWindow;
}

namespace morcela::controllers {

// True when the file's stem holds "+She_" followed by a digit, in any letter case (a shell that
// was repaired, scaled or rotated afterwards still counts). By name only; false on any failure.
bool looks_shelled(const std::filesystem::path& path);

// Asks before cutting or extracting from a shelled body (No by default); true to go on. True
// without asking for any other body, and when the check itself fails.
bool confirm_operation_on_shelled_model(ui::MainWindow& win);

}  // namespace morcela::controllers
