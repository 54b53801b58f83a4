#pragma once

// The Scale tool of the Prepare mode: its bar among the mode controls (the compact line and the
// full box with its mode row), the reference body the factors apply to, and the Scale command
// that writes the scaled body beside the current one.

#include "services/tool.hpp"
#include "services/tool_id.hpp"

#include <QCheckBox>
#include <QLineEdit>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <array>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morcela::services {
class WindowServices;
}

namespace morcela::tools {

inline constexpr char SCALE_MM_HINT[] = "mm";
inline constexpr char SCALE_COMPACT_SETTING[] = "scale_compact_box";
inline constexpr char SCALE_UNIFORM_SETTING[] = "scale_uniform";
inline constexpr char SCALE_ACCENT[] = "#FF6B2B";
inline constexpr char SCALE_ACCENT_DARK[] = "#E55A1B";

// The bar's style sheet for a theme ("light", "dark"; none: the current one).
QString scale_bar_style(const std::optional<std::string>& theme = std::nullopt);
// The user text of a refusal of the Scale fields.
QString scale_error_text(const std::exception& error);

class ScaleTool : public QObject, public services::Tool {
    Q_OBJECT

public:
    static constexpr services::ToolId ID = services::ToolId::Scale;

    bool is_open() const override { return scale_bar_visible; }
    void close_tool() override { toggle_scale_bar(false); }

    explicit ScaleTool(services::WindowServices& services, QObject* parent = nullptr);
    ~ScaleTool() override;

    services::WindowServices& services;

    // The body the factors apply to (the body as read); null: the displayed body.
    vtkSmartPointer<vtkPolyData> scale_reference_polydata;

    // The bar (made with the mode controls), its compact line and that line's three fields.
    QPointer<QWidget> scale_bar;
    QPointer<QWidget> scale_compact_row;
    QPointer<QWidget> scale_x;
    QPointer<QWidget> scale_y;
    QPointer<QWidget> scale_z;
    bool scale_bar_visible = false;

    // Shows, hides or (none) flips the bar; shown only in Prepare. The first call of a window
    // (the start-up hide, before the window shows) is ignored.
    void toggle_scale_bar(std::optional<bool> show = std::nullopt);
    // The bar's full box and its mode row, made in the bar.
    QWidget* build_full_box(QWidget* bar);
    QWidget* build_mode_row(QWidget* bar);
    // True when the compact line is the face chosen; shows that face.
    bool compact_shown() const;
    void apply_box_mode(bool compact);
    // Places the open bar at the top left of the view.
    void place_bar();

    // The full box's factors; throws geom::ScaleError.
    std::array<double, 3> scale_box_factors() const;
    // The compact fields' factors for the reference body; throws geom::ScaleError.
    std::array<double, 3> parse_scale_fields(const std::array<std::string, 3>& texts);
    // Scales the displayed body from the reference body about the origin; throws geom::ScaleError.
    void apply_scale_factors(double sx, double sy, double sz);
    std::optional<std::filesystem::path> scaled_mesh_target_path();
    // The OK of the bar.
    void apply_scale_from_fields();

private:
    vtkPolyData* reference_mesh();
    std::optional<std::array<double, 3>> reference_sizes();
    void on_pct_typed(int axis);
    void on_mm_typed(int axis);
    void reset_full_box();
    void focus_for_face(bool compact);
    std::vector<int> updated_axes(int typed) const;

    // The full box's fields and checks, and the percentages typed (kept unrounded).
    std::array<QPointer<QLineEdit>, 3> pct_{}, mm_{};
    QPointer<QWidget> full_box_;
    QPointer<QCheckBox> uniform_, compact_check_;
    std::array<double, 3> exact_pct_{100.0, 100.0, 100.0};
    bool syncing_ = false;
    std::optional<bool> compact_mode_;  // chosen since the program started
    bool click_seen_ = false;
};

}  // namespace morcela::tools
