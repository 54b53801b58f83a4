/*
 * Declares the adapter through which tools use the main window without depending on its class. It
 * holds a reference to the window and no state of its own, so each answer reflects the window at
 * the time of the call. The methods fall into groups: the 3D view and body, the panels, body edits
 * and files, fine painting, pre-split settings, and messages and projects. A body edit would
 * typically check readiness, write the body and then record it for the history.
 */
#pragma once

// The main window's side of WindowServices: what its tools reach of it.

#include "services/window_services.hpp"

namespace morcela::ui {

class MainWindow;

// Final, so the behaviour cannot be refined by deriving from it; another host would implement
// WindowServices itself. A new service needs its declaration in the interface as well, or override
// fails to compile.
class MainWindowServices final : public services::WindowServices {
public:
    // Stores the reference without using the window, so it can be constructed while the window is
    // still being built. The window must outlive this object.
    explicit MainWindowServices(MainWindow& window) : win_(window) {}

    view::Plotter* plotter() override;
    vtkActor* body_actor() override;
    vtkActor* paint_display_actor() override;
    vtkPolyData* body_polydata() override;
    long long body_cell_count() override;
    bool triangles_preview() override;
    void set_triangles_preview(bool on, bool apply) override;
    vtkStaticCellLocator* body_cell_locator() override;
    vtkSmartPointer<vtkPolyData> body_world_polydata() override;
    std::optional<services::BodyCell> nearest_body_cell(const std::array<double, 3>& point) override;
    vtkCameraOrientationWidget* orientation_widget() override;
    bool body_shown() override;
    std::array<double, 3> part_colour() override;

    QWidget* window_widget() override;
    QBoxLayout* options_pane_layout() override;
    bool open_tool_view(services::ToolId tool) override;
    bool close_other_tools(services::ToolId keep) override;
    void tool_views_changed() override;
    void refresh_hud() override;
    void close_analysis_view() override;
    void set_hud_line(const std::string& key, const std::string& text, int row, int font_size) override;
    QMenu* view_context_menu() override;
    QMetaObject::Connection watch_general_parameters(QObject* context, std::function<void()> changed) override;

    QWidget* view_widget() override;
    void ensure_mode_controls() override;
    void show_mode_controls() override;
    QWidget* mode_controls() override;
    void place_tool_bar(services::ToolId tool) override;
    bool prepare_mode_shown() override;

    bool ready_for_body_edit() override;
    // Not a plain query despite its form: it goes through ensure_sewn_ready, unlike
    // fine_paint_busy, which just reads a state.
    bool body_sewn() override;
    void discard_presplit() override;
    void body_changed() override;
    std::optional<std::filesystem::path> write_body(const std::optional<std::filesystem::path>& target) override;
    void record_body_edit(const std::string& kind, const std::filesystem::path& new_body,
                          const std::optional<std::filesystem::path>& previous,
                          const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& moved,
                          const std::vector<std::filesystem::path>& extra) override;
    bool confirm_edit_of_shelled_model() override;
    bool load_body(const std::filesystem::path& file) override;
    bool load_read_body(const std::filesystem::path& file, io::BodyRead&& body) override;
    void show_ghosted_beside_body(const std::vector<std::filesystem::path>& files) override;
    void forget_file_preview(const std::filesystem::path& file) override;
    // Default arguments of virtual functions come from the static type of the call, so this null
    // must match the default in the interface; otherwise the same call would behave differently
    // through each type. The same holds for the timeout of show_status.
    bool replace_body(const std::string& kind, const std::filesystem::path& written,
                      const std::optional<std::filesystem::path>& previous, std::string* error = nullptr) override;
    void end_body_history(const std::string& kind) override;
    bool open_body(const std::filesystem::path& file) override;
    void show_results(const std::filesystem::path& folder) override;
    bool workzone_ready() override;
    std::optional<services::BodyArrays> body_arrays(const std::filesystem::path& file) override;
    bool create_workzone() override;
    void save_project_snapshot() override;

    void set_tool_action_checked(services::SessionTool tool, bool checked) override;

    bool fine_paint_ready() override;
    bool fine_paint_busy() override;
    void show_fine_paint(bool on) override;
    bool open_written_body(const std::filesystem::path& written) override;

    std::optional<services::PresplitJoint> presplit_joint() override;
    std::optional<std::filesystem::path> project_tenon_template() override;
    void set_project_tenon_template(const std::filesystem::path& path) override;


    core::GeneralParametersPtr general_parameters() override;

    void show_status(const QString& text, int timeout_ms = 0) override;
    QMessageBox::StandardButton show_message(const services::Message& message) override;

    // The file and project queries are const, but workzone_root and model_size_text are not, so a
    // caller holding a const reference cannot use those two.
    std::optional<std::filesystem::path> current_file() const override;
    std::optional<std::filesystem::path> project_dir() const override;
    std::optional<std::filesystem::path> workzone_root() override;
    std::optional<std::string> model_size_text() override;
    bool open_workzone(const std::filesystem::path& project_file) override;

private:
    // Not owned. As a reference it cannot be reseated, which also rules out assigning one adapter
    // to another.
    MainWindow& win_;
};

}  // namespace morcela::ui
