#pragma once

// "Extract geometry": the current selection of the Extract tool becomes closed pieces in
// extract_<stem>/, the body is closed where they were and rewritten in place (its previous
// version kept in _backup_<stem>/), the extraction is recorded for undo, and the new body is
// reloaded without leaving the tool. Guards and messages run on the GUI thread; the geometry
// and the files are made on a thread of their own behind a busy box, so the window stays drawn.

#include "extract/component_extraction.hpp"
#include "extract/extraction_run.hpp"
#include "extract/extract_session_state.hpp"
#include "extract/extract_undo.hpp"
#include "io/body_files.hpp"

#include <QString>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

class QButtonGroup;

namespace morcela::services {
class WindowServices;
}
namespace morcela::smart_select {
class SmartSelectSession;
}

namespace morcela::extract_ui {

class ExtractTool;

// The preview whose OK runs this extraction (all false for the button); a run with any of
// them is a re-entry: no panel re-sync, no ring question, no preview opened.
struct PreviewConfirmation {
    bool interlock = false;
    bool offset = false;
    bool patch = false;
    const std::vector<extract::PreviewPatchPart>* patch_parts = nullptr;  // the caps the patch preview showed
    bool any() const { return interlock || offset || patch; }
};

struct ExtractPipelineHooks {
    // Patch mode from the button: the preview of the current mode opens instead.
    std::function<void()> enter_mode_preview;
    // The background engine rebuild on the new body, given already read (the rebuild's own
    // copy) or null (the file is read); empty: the engine is rebuilt here at once.
    std::function<void(const std::filesystem::path&, vtkSmartPointer<vtkPolyData>)> start_rebuild;
    // Patch mode, a two-loop band: try a ring anyway? (best and required percentages); empty:
    // a Yes/No box.
    std::function<bool(double best_pct, double required_pct)> ring_question;
};

struct ExtractPipelineRequest {
    services::WindowServices& services;
    smart_select::SmartSelectSession* session = nullptr;
    ExtractSessionState& state;
    ExtractOperationStacks& operations;
    PreviewConfirmation confirmed;
    ExtractPipelineHooks hooks;
    QButtonGroup* fill_mode_group = nullptr;  // buttons carry the property "fill_mode"
    extract::MeshWriter write_mesh;           // the body's writer; empty: the piece writer
    ExtractTool* tool = nullptr;              // its view events pause while the body reloads
};

enum class ExtractOutcome { done, refused, preview_opened, failed };

struct ExtractReport {
    ExtractOutcome outcome = ExtractOutcome::refused;
    QString message;  // the last box's text (refusal, failure), empty when none was shown
    std::vector<std::filesystem::path> pieces;
    std::filesystem::path body;
};

ExtractReport run_extract_pipeline(ExtractPipelineRequest& request);

// The new body as the extraction's thread read it back, ready to be shown, and the engine's own
// copy of it (null when the rebuild reads the file itself).
struct PreparedBody {
    io::BodyRead display;
    vtkSmartPointer<vtkPolyData> engine_mesh;
};

// Loads path as the current body without leaving the tool: selection and visuals emptied,
// events reconnected (selection stacks emptied), project saved, then the engine rebuilt on it.
// A prepared body is shown as it is, without reading the file again.
void reload_body_for_session(ExtractPipelineRequest& request, const std::filesystem::path& path,
                             std::optional<PreparedBody> prepared = std::nullopt);

// "SmartSelect / Extract", translated.
QString _title();

// The extraction settings of the state, as the engine takes them.
extract::ExtractSettings extraction_settings(const ExtractSessionState& state);

}  // namespace morcela::extract_ui
