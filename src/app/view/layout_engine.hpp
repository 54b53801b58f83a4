#pragma once

#include <QPointer>
#include <QWidget>

#include <vtkActor2D.h>
#include <vtkPolyData.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>
#include <vtkSmartPointer.h>
#include <vtkTextActor.h>
#include <vtkWeakPointer.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>


namespace morcela::view {

// What a HUD engine asks of its owner: the view widget, and the HUD text panel
// when the owner has one.
class OverlayOwner {
public:
    virtual ~OverlayOwner() = default;
    virtual QWidget* overlay_view_widget() const = 0;
    virtual bool offers_hud_panel() const { return false; }
    virtual void hud_panel_set_line(const std::string& /*key*/, const std::string& /*text*/, int /*line_index*/) {}
    virtual void hud_panel_remove_line(const std::string& /*key*/) {}
    virtual void hud_panel_clear() {}
};

using Rect = std::array<int, 4>;  // x0, y0, x1, y1 in display pixels
using Rgb = std::array<double, 3>;

struct HitBox {
    Rect rect{};
    std::function<void()> cb;
};

struct ButtonInfo {
    vtkSmartPointer<vtkActor2D> actor;
    Rect rect{};
    int size = 0;
    vtkSmartPointer<vtkActor2D> highlight_actor;
    vtkSmartPointer<vtkPolyData> highlight_quad;
    int row = 0;
    int col = 0;
    std::shared_ptr<HitBox> hitbox;
    std::optional<int> width;
    std::optional<int> height;
    std::string kind = "image";
    std::optional<std::string> tooltip;
};

// Text colour, background colour, background opacity.
struct ThemeColours {
    Rgb text{};
    Rgb background{};
    double opacity = 0.2;
};

// A layer of clickable image and text buttons and of text lines drawn in a view's own
// renderer. Sizes given in are logical pixels; positions and hit tests are display pixels
// (origin bottom-left). No operation throws.
class OverlayLayoutEngine {
public:
    explicit OverlayLayoutEngine(QWidget* win);
    virtual ~OverlayLayoutEngine();
    OverlayLayoutEngine(const OverlayLayoutEngine&) = delete;
    OverlayLayoutEngine& operator=(const OverlayLayoutEngine&) = delete;

    void attach(vtkRenderer* renderer, vtkRenderWindowInteractor* interactor);
    void detach();
    bool attached() const { return renderer_ && interactor_; }
    void clear();

    void configure_grid(int cols, int rows, int cell = 28, int gap = 6, int left = 10, int top = 36);
    void configure_text_column(std::optional<int> top = std::nullopt);

    std::pair<int, int> grid_origin() const;
    std::pair<int, int> cell_pos(int row, int col) const;
    int text_column_x() const;
    int text_line_y(int line_index) const;
    // Line height in display pixels.
    int line_height() const;
    // Width and height of the view in display pixels.
    std::pair<int, int> view_size() const;

    void add_image_button(const std::string& key, const std::string& icon_path, int row, int col,
                          std::function<void()> on_click, int size = 28,
                          std::optional<std::string> tooltip = std::nullopt);
    void add_text_button(const std::string& key, const std::string& text, int row, int col,
                         std::function<void()> on_click, std::optional<int> width = std::nullopt,
                         std::optional<int> height = std::nullopt, int font_size = 12,
                         std::optional<std::string> tooltip = std::nullopt);
    void set_button_highlight(const std::string& key, bool enabled, const Rgb& color = {0.1, 0.7, 0.3},
                              double opacity = 0.35);

    // Virtual so that a window's tests can observe its lines.
    virtual void add_text_line(const std::string& key, const std::string& text, int line_index = 0,
                               int font_size = 10, std::optional<Rgb> color = std::nullopt, bool bold = false);
    virtual void remove_text_line(const std::string& key);
    virtual void relayout_texts();
    void relayout();

    // A click at logical view coordinates (origin top-left); true when a button took it.
    bool dispatch_click_qt(double x, double y);
    void refresh_text_colors();

    // The view widget's device pixel ratio (1.0 without a widget or for a ratio <= 0),
    // or the override when one is set.
    double dpr() const;
    void set_dpr_override(std::optional<double> ratio) { dpr_override_ = ratio; }

    ThemeColours theme_colours() const;

    // Read access for callers and tests.
    const std::vector<std::pair<std::string, ButtonInfo>>& buttons_by_key() const { return by_key_; }
    const ButtonInfo* button(const std::string& key) const;
    const std::vector<std::shared_ptr<HitBox>>& hitboxes() const { return hitboxes_; }
    vtkTextActor* text_actor(const std::string& key) const;
    std::vector<std::string> text_keys() const;
    // Where the shown text line of key lies, in display pixels; none for a hidden, empty or
    // unknown line, or without a renderer.
    std::optional<Rect> text_rect(const std::string& key) const;
    const std::optional<std::string>& hovered_key() const { return hovered_; }

    QWidget* win() const { return win_; }
    QWidget* view_widget() const;

    int cols = 0;
    int rows = 0;
    int cell = 28;
    int gap = 6;
    int left = 10;
    int top = 36;
    int text_left_pad = 12;
    int text_line_gap = 2;
    int text_offset_y = 0;

private:
    OverlayOwner* panel_owner() const;
    void ensure_observers();
    void remove_button(const std::string& key);
    // Adds the highlight and the hit box of a button whose actor is in the renderer, and keeps it.
    void store_button(const std::string& key, ButtonInfo info, int row, int col, std::optional<std::string> tooltip,
                      std::function<void()> on_click);
    void relayout_buttons();
    void place_button(ButtonInfo& info);
    std::optional<std::string> button_at(int x, int y) const;
    void on_left_press();
    void on_pointer_move();
    void hide_tooltip() const;

    QPointer<QWidget> win_;
    vtkWeakPointer<vtkRenderer> renderer_;
    vtkWeakPointer<vtkRenderWindowInteractor> interactor_;
    std::vector<vtkSmartPointer<vtkActor2D>> buttons_;
    std::vector<std::pair<std::string, ButtonInfo>> by_key_;
    std::vector<std::pair<std::string, vtkSmartPointer<vtkTextActor>>> texts_;
    std::vector<std::shared_ptr<HitBox>> hitboxes_;
    std::optional<std::string> hovered_;
    std::optional<unsigned long> press_tag_;
    std::optional<unsigned long> move_tag_;
    std::optional<double> dpr_override_;
};

}  // namespace morcela::view
