#pragma once

// What a tool of the main window reaches of it: the 3D view and the working body's actors, the
// Prepare options pane, the mode controls and the HUD, the status line and message boxes, the
// current file and the Workzone. The window implements it; a tool keeps nothing else of it.

#include "core/general_parameters.hpp"
#include "core/joint_mode.hpp"
#include "core/tenon_template_kind.hpp"
#include "geom/sewing.hpp"
#include "services/tool_id.hpp"

#include <QMessageBox>
#include <QString>

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QBoxLayout;
class QMenu;
class QObject;
class QWidget;
class vtkActor;
class vtkCameraOrientationWidget;
class vtkStaticCellLocator;

namespace morcela::view {
class Plotter;
}  // namespace morcela::view

namespace morcela::io {
struct BodyRead;
}

namespace morcela::services {

// A modal message box on the window; tests find it by its object name and answer it.
struct Message {
    QMessageBox::Icon icon = QMessageBox::Information;
    QString text;
    QString title;        // empty: the window's title
    QString object_name;  // empty: none
    Qt::TextFormat format = Qt::AutoText;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;
};

// The current body's triangles for an engine: welded as its sewing made them, or as displayed
// (a PLY body before any sewing, with whether its points carry colours).
struct BodyArrays {
    geom::SewnArrays arrays;
    bool sewn = true;
    std::optional<bool> has_colours;
};

// A triangle of the working body and its squared distance (mm²) to a point.
struct BodyCell {
    long long cell = -1;
    double distance2 = 0;
};

// The joint PreSplit's panel shows, and its tenon template (none when neither Pyramide nor
// Custom is chosen; Custom also when the project records a custom template).
struct PresplitJoint {
    core::JointMode joint = core::JointMode::FemaleFemale;
    std::optional<core::TenonTemplateKind> template_kind;
};

class WindowServices {
public:
    virtual ~WindowServices() = default;

    // ---- View and render ----
    // The main 3D view; null before the interface is built.
    virtual view::Plotter* plotter() = 0;
    // Asks for a frame of the main view when there is one.
    void render();
    // The working body's actor and the fine paint display drawn over it; null when absent.
    virtual vtkActor* body_actor() = 0;
    virtual vtkActor* paint_display_actor() = 0;
    // The working body's triangles as drawn, and their count; null and 0 without a body.
    virtual vtkPolyData* body_polydata() = 0;
    virtual long long body_cell_count() = 0;
    // The "Preview triangles" switch: while on, the edges of painted triangles are drawn (the
    // fine paint display's, and a painting tool's own). Setting it with apply redraws the fine
    // display's edges at once; without, the switch is only recorded for the next drawing.
    virtual bool triangles_preview() = 0;
    virtual void set_triangles_preview(bool on, bool apply) = 0;
    // The cell locator over the body's triangles that picks them; null without one.
    virtual vtkStaticCellLocator* body_cell_locator() = 0;
    // A copy of the body's triangles with its actor's matrix applied; null without a body.
    virtual vtkSmartPointer<vtkPolyData> body_world_polydata() = 0;
    // The body's triangle nearest a world point (a pick on the fine paint display maps back to
    // the body this way); none without a body.
    virtual std::optional<BodyCell> nearest_body_cell(const std::array<double, 3>& point) = 0;
    // The orientation axes in a corner of the view, whose clicks turn the camera; null when none.
    virtual vtkCameraOrientationWidget* orientation_widget() = 0;
    // The working body is shown (the Prepare tree may hide it).
    virtual bool body_shown() = 0;
    // The colour of a body without vertex colours, each channel 0..1.
    virtual std::array<double, 3> part_colour() = 0;

    // ---- Window, panes and modes ----
    // Parent of the tools' dialogs, boxes and timers.
    virtual QWidget* window_widget() = 0;
    // The layout of the Prepare options pane that takes a tool's panel; null without the pane.
    virtual QBoxLayout* options_pane_layout() = 0;
    // Opens a tool's view: the other tools close and the mode controls show. False when the
    // current mode has no room for it (nothing is closed then), or when a tool stayed open.
    virtual bool open_tool_view(ToolId tool) = 0;
    // Closes every open tool but keep. False when one stayed open (its work was not saved
    // and the user kept it): the command that asked does not go on.
    [[nodiscard]] virtual bool close_other_tools(ToolId keep) = 0;
    // A tool's view opened or closed: the mode controls follow the tools' flags.
    virtual void tool_views_changed() = 0;
    // Rewrites the Prepare HUD lines.
    virtual void refresh_hud() = 0;
    // Closes the Analyze result shown over the view.
    virtual void close_analysis_view() = 0;
    // Sets one text line of the current mode's HUD (row, font size); nothing without a HUD.
    virtual void set_hud_line(const std::string& key, const std::string& text, int row, int font_size) = 0;
    // The 3D view's right-click menu, built when not there; a tool may add its entries to it.
    virtual QMenu* view_context_menu() = 0;
    // Calls changed, in context's thread, each time the General Parameters are applied; the
    // connection ends with context or when disconnected.
    virtual QMetaObject::Connection watch_general_parameters(QObject* context, std::function<void()> changed) = 0;

    // ---- The mode controls over the 3D view (the tools' bars) ----
    // The 3D view's widget, where an open bar is placed; null before the interface is built.
    virtual QWidget* view_widget() = 0;
    // Builds the mode controls with the tools' bars when they are not there.
    virtual void ensure_mode_controls() = 0;
    // Shows the mode controls over the view, raised.
    virtual void show_mode_controls() = 0;
    // The mode controls' panel; null before it is built.
    virtual QWidget* mode_controls() = 0;
    // Places a tool's bar beside its button of the Prepare HUD, when the HUD shows.
    virtual void place_tool_bar(ToolId tool) = 0;
    // True when the mode shown (or being entered) is Prepare.
    virtual bool prepare_mode_shown() = 0;

    // ---- Body edits (a tool that writes a new body beside the current one) ----
    // The fine paint display is ready and a Workzone takes the new body (the user is asked
    // when needed); false when the tool must stop.
    virtual bool ready_for_body_edit() = 0;
    // No sewing of the body runs; else the user is told to wait and the answer is false.
    virtual bool body_sewn() = 0;
    // True when the body may be cut or extracted: it is no shell, or the user said Yes.
    virtual bool confirm_edit_of_shelled_model() = 0;
    // Leaves PreSplit and drops its planes: they no longer fit a reshaped body.
    virtual void discard_presplit() = 0;
    // The body's triangles changed in place: its actor is rebuilt.
    virtual void body_changed() = 0;
    // Writes the displayed body to target (or its own path); none without a body or path,
    // throws when the write fails. The written path becomes the current body's.
    virtual std::optional<std::filesystem::path> write_body(const std::optional<std::filesystem::path>& target) = 0;
    // Records for undo, under kind, an edit that wrote new_body (and extra bodies beside it)
    // after the files of moved (from, to) went into the Workzone's backup.
    virtual void record_body_edit(const std::string& kind, const std::filesystem::path& new_body,
                                  const std::optional<std::filesystem::path>& previous,
                                  const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& moved,
                                  const std::vector<std::filesystem::path>& extra) = 0;
    // Loads file where it lies as the working body, without the big-file and unit questions
    // (a file the program wrote itself; one that cannot be read is said); false when not loaded.
    virtual bool load_body(const std::filesystem::path& file) = 0;
    // The same with file already read (workers::read_body_ready, on any thread): it is not read again.
    virtual bool load_read_body(const std::filesystem::path& file, io::BodyRead&& body) = 0;
    // Shows files beside the body: checked and ghosted in the Prepare tree, drawn see-through
    // in the view; throws when they cannot be shown.
    virtual void show_ghosted_beside_body(const std::vector<std::filesystem::path>& files) = 0;
    // Forgets the view's cached copy of a file that changed on disk.
    virtual void forget_file_preview(const std::filesystem::path& file) = 0;
    // Shows the written body as the current one, recorded for undo under kind; false when it
    // could not be read (the previous body stays), with the reason in error when given.
    virtual bool replace_body(const std::string& kind, const std::filesystem::path& written,
                              const std::optional<std::filesystem::path>& previous,
                              std::string* error = nullptr) = 0;
    // The body files were changed outside the undo history: the history ends, and kind is told
    // at the next undo.
    virtual void end_body_history(const std::string& kind) = 0;
    // Loads a model file where it lies as the current body, a failure shown; false when it was
    // not loaded (the previous body stays).
    virtual bool open_body(const std::filesystem::path& file) = 0;
    // Shows a results folder in the Explode view.
    virtual void show_results(const std::filesystem::path& folder) = 0;
    // A Workzone takes the edits of the current body (the save wizard runs when needed); false
    // without a body or when the wizard was cancelled: the tool stops.
    virtual bool workzone_ready() = 0;
    // The arrays of file when it is the current body and they are at hand; none otherwise.
    virtual std::optional<BodyArrays> body_arrays(const std::filesystem::path& file) = 0;
    // Asks where to create a Workzone for the current body (the save wizard, whatever the
    // mode); true once one exists.
    virtual bool create_workzone() = 0;
    // The project changed: it counts as modified, and the open Workzone's project file is
    // written again (a failure is logged).
    virtual void save_project_snapshot() = 0;

    // ---- Selection sessions (Extract, Colorize) ----
    // Checks or unchecks a session tool's action in the menus without triggering it.
    virtual void set_tool_action_checked(SessionTool tool, bool checked) = 0;

    // ---- Fine paint display and body rewrites ----
    // False (after saying why) while the body is sewn or its fine paint is computed.
    virtual bool fine_paint_ready() = 0;
    // The fine paint display is being computed.
    virtual bool fine_paint_busy() = 0;
    // On: starts the current body's fine paint display when none is shown. Off: drops it.
    virtual void show_fine_paint(bool on) = 0;
    // Loads a body a tool wrote as the current one (no undo record), saves the project and
    // refreshes the Workzone tree; false when it could not be loaded (the loader said why).
    virtual bool open_written_body(const std::filesystem::path& written) = 0;

    // ---- PreSplit's joint and the project's tenon template ----
    // None before PreSplit's panel is built.
    virtual std::optional<PresplitJoint> presplit_joint() = 0;
    // The project's custom tenon template, when one is recorded.
    virtual std::optional<std::filesystem::path> project_tenon_template() = 0;
    // Records path as the project's tenon template (kind custom).
    virtual void set_project_tenon_template(const std::filesystem::path& path) = 0;

    // ---- Settings ----
    // The general parameters as the window last read them.
    virtual core::GeneralParametersPtr general_parameters() = 0;

    // ---- Status and messages ----
    virtual void show_status(const QString& text, int timeout_ms = 0) = 0;
    // Shows the box and returns the button that closed it.
    virtual QMessageBox::StandardButton show_message(const Message& message) = 0;

    // ---- Files ----
    virtual std::optional<std::filesystem::path> current_file() const = 0;
    virtual std::optional<std::filesystem::path> project_dir() const = 0;
    virtual std::optional<std::filesystem::path> workzone_root() = 0;
    // The model's size line of the Prepare HUD, when known.
    virtual std::optional<std::string> model_size_text() = 0;
    // Opens a project file as File > Open does: the save question first, the tools closed, then
    // the project read. False when the user stopped at the question or it was not opened.
    virtual bool open_workzone(const std::filesystem::path& project_file) = 0;
};

}  // namespace morcela::services
