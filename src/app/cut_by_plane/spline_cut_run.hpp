#pragma once

// The spline mode's runs of the Cut by Plane/Spline command: Preview and Cut of the Spline
// block. The curve is saved in _Spline before every attempt; an open curve is cut at once on
// the GUI thread; a closed curve runs in SplineCutWorker (shift retries, the joined question,
// the pre-cut) and its result is shown as a preview that Cut then writes unchanged. The pieces
// of both modes go through the command's output session: named <base>-NNN by decreasing
// volume, the body copied to _backup, the undo record pushed for Ctrl+Z.

#include "cut_by_plane/spline_cut_worker.hpp"
#include "spline/cut_engine.hpp"
#include "spline/curve_store.hpp"
#include "spline/patch_cut.hpp"
#include "spline/piece_output.hpp"

#include <nlohmann/json.hpp>

#include <QObject>
#include <QPointer>
#include <QString>

#include <vtkSmartPointer.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QProgressDialog;
class QTimer;
class vtkActor;
class vtkPolyData;

namespace morcela::services {
class WindowServices;
}

namespace morcela::cut_by_plane {

class CutByPlaneCommand;

// What a run needs of the drawing session; the session of the spline mode implements it.
class SplineCutClient {
public:
    virtual ~SplineCutClient() = default;

    // Closed mode (else open).
    virtual bool closed_mode() const = 0;
    // A finished curve is being edited (Preview and Cut need one).
    virtual bool editing() const = 0;
    // The curve state {"curve", "plane", "line"} saved with every attempt.
    virtual nlohmann::ordered_json state_dict() const = 0;
    // Closed: the membranes of the kept finished curves, then the current curve's (built when
    // needed); empty when none can be built, with the reason in patch_error().
    virtual std::vector<spline::PatchPtr> all_patches() = 0;
    virtual std::optional<std::string> patch_error() const { return std::nullopt; }
    // Open: the extended polyline and its creation plane; none when the curve is not usable.
    struct OpenInputs {
        std::vector<spline::Vec3> line;
        spline::CreationPlane plane;
    };
    virtual std::optional<OpenInputs> open_inputs() = 0;
    virtual std::optional<std::filesystem::path> debug_dir() const { return std::nullopt; }
    // The re-cut values of the panel: the part's and the cut surface's.
    virtual std::pair<double, double> recut_areas() const { return {spline::SUBTRIANGLE_AREA, spline::SUBTRIANGLE_AREA_SURFACE}; }
    // The tenon settings of the panel, or none when the tenon is off.
    virtual std::optional<spline::TenonSettings> tenon_settings() const { return std::nullopt; }

    virtual void add_current_to_finished() {}
    virtual void clear_finished() {}
    virtual void show_defects(const std::vector<spline::Defect>&) {}
    virtual void show_section_curves(const std::vector<spline::SectionCurve>&) {}
    virtual void clear_section_curves() {}
    // Set once pieces are written: Ctrl+Z then undoes the cut rather than the last curve edit.
    virtual void set_cut_since_edit(bool) {}
    // The buttons follow the run's state (Preview checked while a preview is shown).
    virtual void refresh_buttons() {}
    // A curve is being drawn (not yet finished).
    virtual bool drawing() const { return false; }
    // Loads a saved curve state (needs "curve" and "plane"); false when refused.
    virtual bool load_state(const nlohmann::ordered_json&) { return false; }
};

class SplineCutRun : public QObject {
    Q_OBJECT
public:
    explicit SplineCutRun(CutByPlaneCommand& command);
    ~SplineCutRun() override;

    // The current drawing session. Null when spline mode is left: the preview is abandoned and
    // a running cut is asked to stop; late signals of a run started with another session do no
    // more than their bookkeeping.
    void set_client(SplineCutClient* client);
    SplineCutClient* client() const { return client_; }

    // The Preview button (closed mode): starts the closed run, or removes the shown preview.
    void preview_cut_spline();
    // The Cut button: an open curve is cut at once; a closed one writes the shown preview.
    void execute_cut_spline();
    // Leaves the preview; with an outcome the preview is abandoned (the curve file records why).
    void _exit_cut_spline_preview(const std::optional<std::string>& outcome);
    // Replays the tenon stage of the shown preview with the client's current tenon settings.
    void _refinalize_cut_spline_preview();
    // The panel's tenon changed: a switch or an inversion replays at once, steps of the size
    // are gathered until one second has passed without another.
    void tenon_changed(bool size_step);
    // Requests the worker's stop and waits for it at most wait_ms; it is never terminated.
    void _stop_cut_spline_worker(int wait_ms = 8000);

    // The Load... button: the browser of the Workzone's saved curves.
    void load_cut_spline_curve();
    // Loads one saved curve into the drawing session; false (with the reason in the status bar)
    // when the file cannot be used now.
    bool _load_cut_spline_file(const std::filesystem::path& path);

    bool previewing() const { return bool(preview_); }
    SplineCutWorker* worker() const { return worker_; }
    QProgressDialog* progress_dialog() const { return dialog_; }
    // The cut faces and the cut line shown by the preview.
    std::vector<vtkActor*> preview_actors() const;

    // Tests replace the closed engine and the piece writer.
    void set_engine(spline::PatchCutEngine engine) { engine_ = std::move(engine); }
    void set_piece_writer(spline::PieceWriter writer) { writer_ = std::move(writer); }

    // The joined question: "add", "precut" or "cancel".
    std::string _ask_cut_spline_joined(const QString& title, int n_curves);
    // Writes the pieces of either mode; true when they are on disk, the body archived and the
    // undo recorded. The curve file's outcome and the session's cut flag follow only then.
    bool _write_cut_spline_pieces(const std::vector<vtkSmartPointer<vtkPolyData>>& pieces,
                                  const std::filesystem::path& source_file, const std::filesystem::path& workzone,
                                  const std::optional<spline::SaveRecord>& saved, bool closed,
                                  const spline::PatchCutResult* result = nullptr,
                                  const spline::PiecesVerdict* verdict = nullptr);

private:
    struct Job {
        SplineCutClient* session = nullptr;
        std::optional<spline::SaveRecord> saved;
        std::filesystem::path source_file;
        std::filesystem::path workzone;
        std::string cache_key;
        spline::ClosedRunRequest request;
        bool precut = false;
    };
    struct Preview {
        std::shared_ptr<Job> job;
        spline::PatchCutResult result;
        std::vector<spline::PatchPtr> trial;
        std::optional<spline::TenonSettings> tenon;
        std::vector<std::string> actors;
    };

    std::optional<spline::SaveRecord> save_curve(const std::filesystem::path& source, const std::filesystem::path& workzone,
                                                 double area);
    void no_cut(const std::optional<spline::SaveRecord>& saved, const std::string& outcome);
    // The current body's file and its Workzone, or none (logged).
    std::optional<std::pair<std::filesystem::path, std::filesystem::path>> body_and_workzone() const;
    void execute_open(const std::filesystem::path& source, const std::filesystem::path& workzone);
    void execute_closed(const std::filesystem::path& source, const std::filesystem::path& workzone,
                        const std::optional<spline::SaveRecord>& saved);
    void start_worker(const std::vector<spline::PatchPtr>& patches, std::shared_ptr<spline::PatchReuse> reuse,
                      double half_gap);
    void close_dialog();
    void on_done(SplineCutWorker* worker);
    void on_refused(SplineCutWorker* worker);
    void on_failed(const QString& message);
    void on_cancelled();
    void enter_preview(spline::PatchCutResult result, std::vector<spline::PatchPtr> trial);
    void show_preview_caps();
    void remove_preview_caps();
    void confirm_preview();
    void refresh();
    void status(const QString& text, int ms = 5000);
    void warn(const QString& text);
    // Whether the Workzone guard and the shelled-model question let a cut go on.
    bool guards_pass(bool shelled_question);

    services::WindowServices& services_;
    CutByPlaneCommand& command_;
    SplineCutClient* client_ = nullptr;
    spline::PatchCutEngine engine_;
    spline::PieceWriter writer_;
    QPointer<SplineCutWorker> worker_;
    QPointer<QProgressDialog> dialog_;
    std::shared_ptr<Job> job_;
    std::optional<std::pair<std::string, std::shared_ptr<spline::PatchReuse>>> reuse_;
    std::optional<Preview> preview_;
    QPointer<QTimer> tenon_timer_;
};

// The command's spline run, created on first use.
SplineCutRun& spline_cut_run(CutByPlaneCommand& command);

}  // namespace morcela::cut_by_plane
