#pragma once

// The Extract tool's previews and the choice between them: one preview per type of cut
// (interlocking, patch, offset), at most one shown at a time, the Preview button pressed exactly
// while one is shown. Entering checks the selection (nothing selected, holes, broken border),
// routes the per-curve types of cut and the ring guard, then opens the matching preview. The OK
// of a preview runs the extraction through the host's pipeline call with its confirmation.

#include "extract/component_extraction.hpp"
#include "extract/extract_session_state.hpp"
#include "extract/interlocking_cap.hpp"
#include "geom/indexed_mesh.hpp"
#include "smart_select/face_set.hpp"

#include <QObject>
#include <QPointer>
#include <QString>

#include <vtkSmartPointer.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAbstractButton;
class QButtonGroup;
class QDoubleSpinBox;
class QPushButton;
class QWidget;
class vtkActor;
class vtkProp;

namespace morcela::services {
class WindowServices;
}
namespace morcela::view {
class Plotter;
}
namespace morcela::smart_select {
class SmartSelectSession;
class SmartSelector;
}  // namespace morcela::smart_select

namespace morcela::extract_ui {

class ExtractTool;
class InterlockingPreview;
class OffsetPreview;
class PatchPreview;

// Which preview a selection opens; Ring is the interlocking preview in its ring form.
enum class PreviewKind { Interlocking, Patch, Offset, Ring };
const char* preview_kind_name(PreviewKind kind);

// The preview of the type of cut: with per-curve modes (one per border loop, none where the loop
// has no entry), offset when the global mode or any loop asks for it, else patch when every loop
// is patch, else interlocking. Without loops, the global mode.
PreviewKind routed_preview(extract::FillMode global, const std::vector<std::optional<extract::FillMode>>& loop_modes);

// Why a selection cannot be previewed: a message key of context "extract" with its count, and
// whether it is an information (nothing selected) or a warning.
struct SelectionRefusal {
    std::string key;
    long long n = 0;
    bool information = false;
};
// Holes first, then broken borders; a failing count is logged and lets the selection through.
std::optional<SelectionRefusal> check_selection(smart_select::SmartSelector* selector);

// The selected faces over the engine's points as one mesh, coincident points merged.
geom::IndexedMesh selection_mesh(const smart_select::SmartSelector& selector, const smart_select::FaceSet& faces);

// The panel controls the previews switch; any may be absent.
struct PreviewPanelRefs {
    QPointer<QPushButton> run_btn;      // Extract geometry
    QPointer<QPushButton> preview_btn;  // Preview (checkable)
    QPointer<QPushButton> interlock_ok, interlock_cancel;
    QPointer<QPushButton> patch_ok, patch_cancel;
    QPointer<QPushButton> offset_ok, offset_cancel;
    QPointer<QPushButton> reset_dir_btn;
    QPointer<QWidget> interlock_params;  // interlocking parameter block
    QPointer<QWidget> offset_params;     // offset parameter block
    QPointer<QDoubleSpinBox> offset_spin, depth_spin, conicity_spin;
    QPointer<QButtonGroup> fill_mode_group;  // buttons carry the property "fill_mode"
};

// Whose OK runs the extraction.
enum class ConfirmedBy { none, interlocking, patch, offset };

// What a confirmed extraction is given.
struct ConfirmedRun {
    ConfirmedBy by = ConfirmedBy::none;
    // Patch: the caps shown (empty when none could be shown: the extraction builds its own).
    std::vector<extract::PreviewPatchPart> patch_parts;
};

// What the previews need of the tool. The pipeline call runs the extraction as the OK of a
// preview; it reports its outcome to the user itself.
struct PreviewHost {
    services::WindowServices* services = nullptr;
    // The panel's current controls (the panel is built anew at each opening); empty: the
    // previews keep the refs set on them.
    std::function<PreviewPanelRefs()> panel_refs;
    std::function<ExtractSessionState*()> state;
    std::function<smart_select::SmartSelectSession*()> session;
    std::function<void(const ConfirmedRun&)> run_pipeline;
};

// Opacity given to the scene's actors while a preview is shown.
inline constexpr double PREVIEW_MAIN_ALPHA = 0.06;

// The scene faded under a preview: each actor's opacity kept by identity and given back at the
// end, for the actors still in the scene; the preview's own actors removed.
class SceneFade {
public:
    void fade(view::Plotter* plt, double alpha = PREVIEW_MAIN_ALPHA);
    void restore(view::Plotter* plt);
    // Adds one of the preview's actors (not faded, not restored).
    void add(view::Plotter* plt, vtkProp* prop, const std::string& name);
    void remove(view::Plotter* plt, const std::string& name);
    void remove_all(view::Plotter* plt);
    bool faded() const { return !saved_.empty(); }
    const std::vector<std::string>& own() const { return own_; }

private:
    std::map<vtkProp*, std::pair<vtkSmartPointer<vtkProp>, double>> saved_;
    std::vector<std::string> own_;
};

// A display actor of a mesh: one colour, or its RGB cell colours when colour is none.
vtkSmartPointer<vtkActor> mesh_actor(const geom::IndexedMesh& mesh, const std::optional<std::array<double, 3>>& colour,
                                     double opacity = 1.0, bool two_sided = true);

class ModePreviews : public QObject {
    Q_OBJECT
public:
    explicit ModePreviews(PreviewHost host, QObject* parent = nullptr);
    ~ModePreviews() override;

    PreviewHost& host() { return host_; }
    services::WindowServices& services() { return *host_.services; }
    // The main 3D view (null before the interface is built) and the parent of the boxes.
    view::Plotter* plotter();
    QWidget* window_widget();
    ExtractSessionState& state();
    smart_select::SmartSelectSession* session();
    smart_select::SmartSelector* selector();
    PreviewPanelRefs& panel() {
        if (host_.panel_refs) panel_ = host_.panel_refs();
        return panel_;
    }
    // The mesh a preview closes: the selected faces (or their Smooth border re-cut), coincident
    // points merged; none without selection. A re-cut that gives nothing is warned about and the
    // jagged selection is used.
    std::optional<geom::IndexedMesh> preview_mesh();

    InterlockingPreview& interlocking() { return *interlocking_; }
    PatchPreview& patch() { return *patch_; }
    OffsetPreview& offset() { return *offset_; }

    bool any_active();
    // Presses or releases the Preview button without running its handler.
    void set_pressed(bool pressed);
    // Leaves every shown preview without confirming it.
    void exit_active();
    // Checks the selection, then opens the preview of the effective type of cut.
    void enter();
    // The Preview button's handler.
    void on_preview_toggled(bool pressed);
    // After a Smooth border change, a segment-length refresh or a per-curve type of cut.
    void reenter();
    // The preview the last entry chose (tests).
    std::optional<PreviewKind> last_kind() const { return last_kind_; }
    // The preview whose OK is running the extraction now.
    ConfirmedBy confirmed() const { return confirmed_; }
    // Runs the extraction for the OK of a preview; the confirmation is cleared afterwards
    // whatever happens.
    void run_confirmed(ConfirmedRun confirmation);
    // Ends every preview (the tool closes); the offset worker is asked to stop.
    void shutdown();
    // Waits for a running offset build to end (application shutdown).
    void wait_workers();

    // Message boxes of the previews, titled "SmartSelect / Extract".
    void inform(const QString& text, const char* name);
    void warn(const QString& text, const char* name);
    static QString title();

private:
    PreviewHost host_;
    PreviewPanelRefs panel_;
    std::unique_ptr<InterlockingPreview> interlocking_;
    std::unique_ptr<PatchPreview> patch_;
    std::unique_ptr<OffsetPreview> offset_;
    std::optional<PreviewKind> last_kind_;
    ConfirmedBy confirmed_ = ConfirmedBy::none;
    bool ring_relaxed_ = false;
};

// Gives the tool its previews: made on its state, session and panel, bound to the panel's
// Preview, OK and Cancel and to the tool's close; their OK runs the extraction with the
// confirmation of the preview (the patch caps as shown). The previews go with the tool and
// wait for a running offset build before they go.
ModePreviews* bind_mode_previews(ExtractTool& tool);

}  // namespace morcela::extract_ui
