#pragma once

// The Analyze panel's body actions at the window: the multi-body choice of its Apply button
// and the Delete of the focused body. Each re-reads the current file by face number, writes
// the new body files (engine: analyse/multibody), ends the analysis display, drops the body
// history (the file it pointed at was renamed or rewritten) and loads the new body.
//
// Entry points for the panel:
//   apply_multibody_action(window, result, action, count, hooks)  <- Apply (largest, largest_n
//                                                                    with the N box, all, sort_color)
//   delete_analysis_body(window, result, component, hooks)     <- Delete, on the focused body of
//                                                                 the Bodies layer
// Both run on the GUI thread; call them from a zero-delay timer after the click.

#include "analyse/analysis_result.hpp"
#include "analyse/multibody.hpp"

#include <QString>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morcela::services {
class WindowServices;
}

namespace morcela::controllers {

// Questions and messages; an empty member shows the message box (plain text, so file names
// show as they are). Tests and scripted runs replace them.
struct AnalyzePrompts {
    std::function<bool(const QString& title, const QString& text)> confirm;   // OK / Cancel
    std::function<void(const QString& title, const QString& text)> critical;
    std::function<void(const QString& title, const QString& text)> warning;
    std::function<void(const QString& title, const QString& text)> information;

    bool ask(services::WindowServices& window, const QString& title, const QString& text) const;
    void show_critical(services::WindowServices& window, const QString& title, const QString& text) const;
    void show_warning(services::WindowServices& window, const QString& title, const QString& text) const;
    void show_information(services::WindowServices& window, const QString& title, const QString& text) const;
};

// What the analysis display provides.
struct AnalyzeHooks {
    std::function<void()> teardown;        // removes the analysis display (and its fix state)
    std::function<void()> start_analysis;  // analyses the current body again
    AnalyzePrompts prompts;
};

struct BodyActionReport {
    bool done = false;  // files were written
    std::vector<std::filesystem::path> written;
    std::optional<std::filesystem::path> hidden;       // the source, renamed "_<name>"
    std::optional<std::filesystem::path> archived;     // Delete: the source in _backup
    std::optional<std::filesystem::path> removed;      // Delete: the removed part in _backup
    std::optional<std::filesystem::path> results_dir;  // sort by colour
    bool loaded = false;                               // the new body is the current one
};

// The multi-body choice; count is the N of largest_n.
BodyActionReport apply_multibody_action(services::WindowServices& window, const analyse::AnalysisResult& result,
                                        analyse::MultiBodyAction action, int count, const AnalyzeHooks& hooks);

// Removes component (an index into result.components) from the current file, with the cavities
// it holds when it is a skin; after a confirmation.
BodyActionReport delete_analysis_body(services::WindowServices& window, const analyse::AnalysisResult& result, int component,
                                      const AnalyzeHooks& hooks);

}  // namespace morcela::controllers
