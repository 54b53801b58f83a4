/*
 * Draws buttons and text lines as 2D actors over a view's 3D scene and runs a button's action when
 * it is pressed. Grid cells given in logical pixels are turned into display pixels with the origin
 * at the bottom left, and drawing, hit boxes and highlights share that result. attach() supplies
 * the renderer and interactor that adding a button needs; the interactor's press and move events
 * then come back through observers. Buttons are placed again before a press, click or move is
 * tested, so a resized view is still hit correctly. Text lines go to the owner's HUD panel instead
 * of the renderer when the parameters ask for it and the owner offers one.
 */
#include "view/layout_engine.hpp"

#include "core/general_parameters.hpp"
#include "core/log.hpp"
#include "view/function_command.hpp"
#include "view/viewport_colors.hpp"
#include "view/vtk_view.hpp"

#include <QApplication>
#include <QCursor>
#include <QImage>
#include <QToolTip>

#include <vtkActor2D.h>
#include <vtkCellArray.h>
#include <vtkCommand.h>
#include <vtkCoordinate.h>
#include <vtkImageData.h>
#include <vtkImageMapper.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper2D.h>
#include <vtkProperty2D.h>
#include <vtkRenderWindow.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>
#include <vtkTextActor.h>
#include <vtkTextProperty.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

namespace morcela::view {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.view.layout_engine"); }

// Runs step; a failure is logged at debug level and swallowed.
template <typename Step>
void guarded(const char* what, Step&& step) {
    try {
        step();
    } catch (const std::exception& e) {
        logger().debug(what, " failed: ", e.what());
    } catch (...) {
        logger().debug(what, " failed");
    }
}

// Both edges count as inside, so a point on an edge shared by two boxes lies in both and the
// caller's search order decides.
bool contains(const Rect& r, int x, int y) { return r[0] <= x && x <= r[2] && r[1] <= y && y <= r[3]; }

// The four points have no coordinates yet; set_quad must fill them before the quad is drawn.
vtkSmartPointer<vtkPolyData> make_quad() {
    auto points = vtkSmartPointer<vtkPoints>::New();
    points->SetNumberOfPoints(4);
    auto cells = vtkSmartPointer<vtkCellArray>::New();
    const vtkIdType ids[4] = {0, 1, 2, 3};
    cells->InsertNextCell(4, ids);
    auto quad = vtkSmartPointer<vtkPolyData>::New();
    quad->SetPoints(points);
    quad->SetPolys(cells);
    return quad;
}

// The corners run counter-clockwise from the lower left, in the order of the cell's ids 0 to 3.
// Modified() is needed because SetPoint alone does not mark the data as changed, and the mapper
// would keep the old shape.
void set_quad(vtkPolyData* quad, const Rect& r) {
    if (!quad || !quad->GetPoints()) return;
    vtkPoints* points = quad->GetPoints();
    points->SetPoint(0, r[0], r[1], 0.0);
    points->SetPoint(1, r[2], r[1], 0.0);
    points->SetPoint(2, r[2], r[3], 0.0);
    points->SetPoint(3, r[0], r[3], 0.0);
    points->Modified();
    quad->Modified();
}

// An RGBA image for a 2D image mapper: rows bottom-up.
vtkSmartPointer<vtkImageData> to_image_data(const QImage& source) {
    // Format_RGBA8888 fixes the byte order as R, G, B, A on any processor, as the four VTK
    // components expect. QImage starts with the top row and VTK with the bottom one, hence the
    // vertical flip.
    const QImage image = source.convertToFormat(QImage::Format_RGBA8888).mirrored(false, true);
    auto data = vtkSmartPointer<vtkImageData>::New();
    data->SetDimensions(image.width(), image.height(), 1);
    data->AllocateScalars(VTK_UNSIGNED_CHAR, 4);
    auto* out = static_cast<unsigned char*>(data->GetScalarPointer());
    // VTK's rows are packed with four bytes per pixel. Copying row by row through constScanLine
    // keeps the copy independent of QImage's own row stride.
    const std::size_t row_bytes = static_cast<std::size_t>(image.width()) * 4;
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(out + static_cast<std::size_t>(y) * row_bytes, image.constScanLine(y), row_bytes);
    return data;
}

// QToolTip belongs to the widgets module and needs a QApplication. With a plain QCoreApplication,
// or none, the cast gives null and tooltips are skipped.
bool has_tooltip_app() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

}  // namespace

OverlayLayoutEngine::OverlayLayoutEngine(QWidget* win) : win_(win) {}

// The observers' functions capture this, so they must be gone from the interactor before the
// engine is.
OverlayLayoutEngine::~OverlayLayoutEngine() { detach(); }

// An owner that implements OverlayOwner decides for itself, even when it answers null. Otherwise
// the owner is the view, or its first VtkView descendant is. win_ turns null when the widget is
// destroyed, so callers must expect null.
QWidget* OverlayLayoutEngine::view_widget() const {
    QWidget* owner = win_.data();
    if (!owner) return nullptr;
    if (auto* offered = dynamic_cast<OverlayOwner*>(owner)) return offered->overlay_view_widget();
    if (auto* view = qobject_cast<VtkView*>(owner)) return view;
    return owner->findChild<VtkView*>();
}

// The widget itself is asked first, then its top-level window, so a view nested in a window can
// use that window's panel.
OverlayOwner* OverlayLayoutEngine::panel_owner() const {
    QWidget* owner = win_.data();
    if (!owner) return nullptr;
    if (auto* offered = dynamic_cast<OverlayOwner*>(owner); offered && offered->offers_hud_panel()) return offered;
    if (auto* top = dynamic_cast<OverlayOwner*>(owner->window()); top && top->offers_hud_panel()) return top;
    return nullptr;
}

// An override wins over the widget. One that is zero or negative gives 1.0 and does not fall back
// to the widget's ratio.
double OverlayLayoutEngine::dpr() const {
    if (dpr_override_) return *dpr_override_ > 0.0 ? *dpr_override_ : 1.0;
    const QWidget* widget = view_widget();
    if (!widget) return 1.0;
    const double ratio = widget->devicePixelRatioF();
    return ratio > 0.0 ? ratio : 1.0;
}

// The renderer's real background outranks the theme's name, because the text must be readable on
// what is drawn behind it. The weighted sum is its luminance: grey 0.9 gives 0.9, so black text on
// white; pure blue gives 0.0722, so white text on black.
ThemeColours OverlayLayoutEngine::theme_colours() const {
    bool light = current_theme() == "light";
    if (renderer_) {
        double bg[3] = {0.0, 0.0, 0.0};
        renderer_->GetBackground(bg);
        light = 0.2126 * bg[0] + 0.7152 * bg[1] + 0.0722 * bg[2] > 0.5;
    }
    if (light) return {{0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}, 0.2};
    return {{1.0, 1.0, 1.0}, {0.0, 0.0, 0.0}, 0.2};
}

// ---- Attachment ----

void OverlayLayoutEngine::attach(vtkRenderer* renderer, vtkRenderWindowInteractor* interactor) {
    // The tags are valid only for the interactor that issued them, so a change of interactor
    // removes the old observers first. With the same interactor only the renderer is exchanged and
    // the observers stay.
    if (interactor_ && interactor_ != interactor) detach();
    renderer_ = renderer;
    interactor_ = interactor;
    guarded("Overlay observers", [&] { ensure_observers(); });
}

// May be called repeatedly: a tag that is already set keeps a second observer from being added,
// which would run a button's action twice per press.
void OverlayLayoutEngine::ensure_observers() {
    if (!interactor_) return;
    if (!press_tag_) {
        auto command = vtkSmartPointer<FunctionCommand>::New();
        command->set_function([this](vtkObject*, unsigned long) { on_left_press(); });
        // VTK calls observers of higher priority first, so at 100 the HUD sees a press before
        // observers at the default priority of 0.
        press_tag_ = interactor_->AddObserver(vtkCommand::LeftButtonPressEvent, command, 100.0f);
    }
    if (!move_tag_) {
        auto command = vtkSmartPointer<FunctionCommand>::New();
        command->set_function([this](vtkObject*, unsigned long) { on_pointer_move(); });
        move_tag_ = interactor_->AddObserver(vtkCommand::MouseMoveEvent, command, 50.0f);
    }
}

// Leaves the actors and the lists as they are. To take the actors out of the renderer, call
// clear() first, since it returns early once the engine is detached.
void OverlayLayoutEngine::detach() {
    guarded("Overlay detach", [&] {
        if (interactor_) {
            if (press_tag_) interactor_->RemoveObserver(*press_tag_);
            if (move_tag_) interactor_->RemoveObserver(*move_tag_);
        }
    });
    // Reset outside the guarded step, so that a later attach() registers anew even if the removal
    // threw or the interactor was already gone.
    press_tag_.reset();
    move_tag_.reset();
    renderer_ = nullptr;
    interactor_ = nullptr;
}

// The panel is cleared before the attachment is checked, because its lines need no renderer.
void OverlayLayoutEngine::clear() {
    guarded("HUD panel clear", [&] {
        if (OverlayOwner* owner = panel_owner()) owner->hud_panel_clear();
    });
    if (!attached()) return;
    // The lists hold the pointers needed to take the actors out of the renderer, so they are
    // emptied only afterwards.
    guarded("Overlay clear", [&] {
        for (auto& [key, info] : by_key_) {
            if (info.actor) renderer_->RemoveActor2D(info.actor);
            if (info.highlight_actor) renderer_->RemoveActor2D(info.highlight_actor);
        }
        for (auto& actor : buttons_) renderer_->RemoveActor2D(actor);
        for (auto& [key, actor] : texts_) renderer_->RemoveActor2D(actor);
    });
    buttons_.clear();
    by_key_.clear();
    texts_.clear();
    hitboxes_.clear();
    hide_tooltip();
    // Without this, a new button with the same key under the pointer would count as already
    // hovered and show no tooltip.
    hovered_.reset();
}

// ---- Geometry ----

void OverlayLayoutEngine::configure_grid(int cols_, int rows_, int cell_, int gap_, int left_, int top_) {
    // Only stores the values, in logical pixels. Existing buttons move at the next relayout, press
    // or pointer move; text lines move at the next relayout.
    cols = cols_;
    rows = rows_;
    cell = cell_;
    gap = gap_;
    left = left_;
    top = top_;
}

void OverlayLayoutEngine::configure_text_column(std::optional<int> top_) {
    // Kept relative to the grid's top: with top 36, a value of 60 stores 24. Call it after
    // configure_grid, as a later change of top shifts the text column as well. Without a value the
    // former offset stays.
    if (top_) text_offset_y = *top_ - top;
}

std::pair<int, int> OverlayLayoutEngine::view_size() const {
    // A size of 1 or less in either direction counts as not laid out yet and falls through to the
    // next source, ending at 800 x 600, so positions can be computed before the view is shown.
    try {
        if (renderer_)
            if (vtkRenderWindow* window = renderer_->GetRenderWindow()) {
                const int* size = window->GetSize();
                if (size && size[0] > 1 && size[1] > 1) return {size[0], size[1]};
            }
        if (const QWidget* widget = view_widget(); widget && widget->width() > 1 && widget->height() > 1)
            return {widget->width(), widget->height()};
    } catch (...) {
    }
    return {800, 600};
}

// top is measured from the view's upper edge, while display y grows upwards. With height 600, top
// 36, left 10 and ratio 1.5 the origin is (15, 546). In a view lower than top, y stops at 0.
std::pair<int, int> OverlayLayoutEngine::grid_origin() const {
    const double ratio = dpr();
    const int height = view_size().second;
    return {static_cast<int>(left * ratio), std::max(0, height - static_cast<int>(top * ratio))};
}

// Gives the cell's lower left corner; rows run downwards. The stride is cut to whole pixels before
// it is multiplied, so the spacing stays even: (28 + 6) * 1.25 = 42.5 becomes 42, and row 2 lies
// 84 below row 0.
std::pair<int, int> OverlayLayoutEngine::cell_pos(int row, int col) const {
    const auto [x, y] = grid_origin();
    const int stride = static_cast<int>((cell + gap) * dpr());
    return {x + col * stride, y - row * stride};
}

// Uses the same whole-pixel stride as cell_pos, so that the column stays clear of the last button
// column. With left 10, two columns, stride 34 and padding 12 at ratio 1 it starts at 90.
int OverlayLayoutEngine::text_column_x() const {
    const double ratio = dpr();
    const int stride = static_cast<int>((cell + gap) * ratio);
    return static_cast<int>(left * ratio) + cols * stride + static_cast<int>(text_left_pad * ratio);
}

// cell / 2 is an integer division: cell 28 and line gap 2 give 14 + 2 + 3 = 19 at ratio 1, and 38
// at ratio 2.
int OverlayLayoutEngine::line_height() const { return static_cast<int>((cell / 2 + text_line_gap + 3) * dpr()); }

int OverlayLayoutEngine::text_line_y(int line_index) const {
    const int height = line_height();
    return grid_origin().second - static_cast<int>(text_offset_y * dpr()) - height / 2 - line_index * height;
}

// ---- Buttons ----

const ButtonInfo* OverlayLayoutEngine::button(const std::string& key) const {
    // The returned pointer leads into by_key_ and is valid only until a button is added or
    // removed.
    for (const auto& [k, info] : by_key_)
        if (k == key) return &info;
    return nullptr;
}

void OverlayLayoutEngine::remove_button(const std::string& key) {
    const auto it = std::find_if(by_key_.begin(), by_key_.end(), [&](const auto& entry) { return entry.first == key; });
    if (it == by_key_.end()) return;
    ButtonInfo& info = it->second;
    if (renderer_) {
        if (info.actor) renderer_->RemoveActor2D(info.actor);
        if (info.highlight_actor) renderer_->RemoveActor2D(info.highlight_actor);
    }
    std::erase(buttons_, info.actor);
    // Matching by pointer leaves another button with an equal rectangle alone. The rectangle is
    // compared only when this button's own box is not in the list.
    if (std::find(hitboxes_.begin(), hitboxes_.end(), info.hitbox) != hitboxes_.end())
        std::erase(hitboxes_, info.hitbox);
    else
        std::erase_if(hitboxes_, [&](const auto& box) { return box->rect == info.rect; });
    if (hovered_ == key) {
        hide_tooltip();
        hovered_.reset();
    }
    // Comes last because info refers to this entry.
    by_key_.erase(it);
}

void OverlayLayoutEngine::store_button(const std::string& key, ButtonInfo info, int row, int col,
                                       std::optional<std::string> tooltip, std::function<void()> on_click) {
    // The caller must have removed any button with this key and added the new actor to a live
    // renderer; a second entry with the same key would never be found by the lookups.
    info.row = row;
    info.col = col;
    info.tooltip = std::move(tooltip);
    // The highlight quad, added after the button so that it lies over it.
    info.highlight_quad = make_quad();
    set_quad(info.highlight_quad, info.rect);
    auto quad_mapper = vtkSmartPointer<vtkPolyDataMapper2D>::New();
    quad_mapper->SetInputData(info.highlight_quad);
    info.highlight_actor = vtkSmartPointer<vtkActor2D>::New();
    info.highlight_actor->SetMapper(quad_mapper);
    // The highlight covers the button, so it must not answer picks in its place.
    info.highlight_actor->PickableOff();
    info.highlight_actor->VisibilityOff();
    info.highlight_actor->GetProperty()->SetOpacity(0.0);
    info.highlight_actor->GetProperty()->SetColor(1.0, 1.0, 1.0);
    renderer_->AddActor2D(info.highlight_actor);

    // The entry and hitboxes_ share one HitBox, so place_button moves the clickable area by
    // changing it in one place.
    info.hitbox = std::make_shared<HitBox>(HitBox{info.rect, std::move(on_click)});
    hitboxes_.push_back(info.hitbox);
    by_key_.emplace_back(key, std::move(info));
    ensure_observers();
}

void OverlayLayoutEngine::add_image_button(const std::string& key, const std::string& icon_path, int row, int col,
                                           std::function<void()> on_click, int size,
                                           std::optional<std::string> tooltip) {
    if (!attached()) return;
    guarded("Image button", [&] {
        // The old button goes before the icon is read, so an unreadable icon leaves no button
        // under this key.
        remove_button(key);
        QImage image(QString::fromStdString(icon_path));
        if (image.isNull()) {
            logger().debug("Icon not readable: ", icon_path);
            return;
        }
        // Logical size to display pixels: 28 at ratio 1.5 gives 42. The icon is then stretched to
        // a square of that side, whatever its proportions. A side of 0 or less keeps the icon as
        // it is and takes its width as the side.
        int side = static_cast<int>(size * dpr());
        if (side > 0 && (image.width() != side || image.height() != side))
            image = image.scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (side <= 0) side = image.width();

        auto mapper = vtkSmartPointer<vtkImageMapper>::New();
        mapper->SetInputData(to_image_data(image));
        // A window of 255 centred on 127.5 maps 0 to 255 onto itself, so the icon's colours are
        // shown unchanged.
        mapper->SetColorWindow(255.0);
        mapper->SetColorLevel(127.5);
        auto actor = vtkSmartPointer<vtkActor2D>::New();
        actor->SetMapper(mapper);
        const auto [x, y] = cell_pos(row, col);
        actor->SetPosition(x, y);
        // Must precede store_button, which adds the highlight on top of it.
        renderer_->AddActor2D(actor);
        buttons_.push_back(actor);

        ButtonInfo info;
        info.actor = actor;
        info.rect = {x, y, x + side, y + side};
        info.size = side;
        info.width = side;
        info.height = side;
        info.kind = "image";
        store_button(key, std::move(info), row, col, std::move(tooltip), std::move(on_click));
    });
}

void OverlayLayoutEngine::add_text_button(const std::string& key, const std::string& text, int row, int col,
                                          std::function<void()> on_click, std::optional<int> width,
                                          std::optional<int> height, int font_size,
                                          std::optional<std::string> tooltip) {
    if (!attached()) return;
    guarded("Text button", [&] {
        remove_button(key);
        const double ratio = dpr();
        const int fallback = std::max(1, static_cast<int>(cell * ratio));
        int w = static_cast<int>(width.value_or(cell) * ratio);
        int h = static_cast<int>(height.value_or(cell) * ratio);
        // A width or height that comes out as 0 or less is replaced by the cell's size, at least
        // 1, so the button can still be hit.
        if (w <= 0) w = fallback;
        if (h <= 0) h = fallback;
        const ThemeColours theme = theme_colours();

        auto actor = vtkSmartPointer<vtkTextActor>::New();
        actor->SetInput(text.c_str());
        vtkTextProperty* prop = actor->GetTextProperty();
        prop->SetFontSize(std::max(1, static_cast<int>(font_size * ratio)));
        prop->BoldOn();
        prop->ItalicOff();
        prop->SetColor(theme.text.data());
        prop->SetBackgroundColor(theme.background.data());
        // With the theme opacity of 0.2 this gives 0.15, as 0.2 - 0.1 lies below the floor; the
        // background is fainter than that of the text lines.
        prop->SetBackgroundOpacity(std::max(0.15, theme.opacity - 0.1));
        prop->SetJustificationToCentered();
        prop->SetVerticalJustificationToCentered();
        const auto [x, y] = cell_pos(row, col);
        // The text is centred on its position, so it is placed at the middle of the cell, while
        // the rectangle below starts at the lower left corner.
        actor->SetDisplayPosition(x + w / 2, y + h / 2);
        renderer_->AddActor2D(actor);
        buttons_.push_back(actor);

        ButtonInfo info;
        info.actor = actor;
        info.rect = {x, y, x + w, y + h};
        info.size = std::max(w, h);
        info.width = w;
        info.height = h;
        info.kind = "text";
        store_button(key, std::move(info), row, col, std::move(tooltip), std::move(on_click));
    });
}

void OverlayLayoutEngine::set_button_highlight(const std::string& key, bool enabled, const Rgb& color,
                                               double opacity) {
    // An unknown key is ignored. An opacity of 0 or less hides the highlight even when enabled is
    // true. No render is requested here, so the change shows with the next one.
    guarded("Button highlight", [&] {
        auto it = std::find_if(by_key_.begin(), by_key_.end(), [&](const auto& entry) { return entry.first == key; });
        if (it == by_key_.end() || !it->second.highlight_actor) return;
        vtkActor2D* actor = it->second.highlight_actor;
        actor->GetProperty()->SetColor(color[0], color[1], color[2]);
        const double clamped = std::clamp(opacity, 0.0, 1.0);
        if (enabled && clamped > 0.0) {
            actor->GetProperty()->SetOpacity(clamped);
            actor->VisibilityOn();
        } else {
            actor->GetProperty()->SetOpacity(0.0);
            actor->VisibilityOff();
        }
    });
}

// Recomputes the position from the stored row and column. Width, height and size are display
// pixels fixed when the button was made, so only the place changes.
void OverlayLayoutEngine::place_button(ButtonInfo& info) {
    const auto [x, y] = cell_pos(info.row, info.col);
    if (info.kind == "text") {
        const int w = info.width.value_or(info.size);
        const int h = info.height.value_or(info.size);
        if (auto* text = vtkTextActor::SafeDownCast(info.actor)) text->SetDisplayPosition(x + w / 2, y + h / 2);
        info.rect = {x, y, x + w, y + h};
    } else {
        const int side = info.size > 0 ? info.size : static_cast<int>(cell * dpr());
        if (info.actor) info.actor->SetPosition(x, y);
        info.rect = {x, y, x + side, y + side};
    }
    // The rectangle, the shared hit box and the highlight must change together, or clicks and
    // highlight would no longer match the drawn button.
    if (info.hitbox) info.hitbox->rect = info.rect;
    set_quad(info.highlight_quad, info.rect);
}

void OverlayLayoutEngine::relayout_buttons() {
    guarded("Button relayout", [&] {
        for (auto& [key, info] : by_key_) place_button(info);
    });
}

// ---- Text lines ----

vtkTextActor* OverlayLayoutEngine::text_actor(const std::string& key) const {
    for (const auto& [k, actor] : texts_)
        if (k == key) return actor;
    return nullptr;
}

std::vector<std::string> OverlayLayoutEngine::text_keys() const {
    std::vector<std::string> keys;
    for (const auto& [key, actor] : texts_) keys.push_back(key);
    return keys;
}

std::optional<Rect> OverlayLayoutEngine::text_rect(const std::string& key) const {
    vtkTextActor* actor = text_actor(key);
    // An actor without visible text has no useful bounds, so it is reported as having no
    // rectangle.
    if (!actor || !renderer_ || !actor->GetVisibility() || !actor->GetInput() || !*actor->GetInput()) return std::nullopt;
    std::optional<Rect> rect;
    guarded("Text line bounds", [&] {
        // VTK orders the box as xmin, xmax, ymin, ymax, unlike Rect. Lower edges are rounded down
        // and upper edges up, so the text is fully enclosed: anchor (90, 555) with {-0.5, 40.2, 0,
        // 11.7} gives {89, 555, 131, 567}.
        double box[4] = {0, 0, 0, 0};
        actor->GetBoundingBox(renderer_, box);  // about the actor's anchor
        const int* anchor = actor->GetPositionCoordinate()->GetComputedDisplayValue(renderer_);
        rect = Rect{anchor[0] + static_cast<int>(std::floor(box[0])), anchor[1] + static_cast<int>(std::floor(box[2])),
                    anchor[0] + static_cast<int>(std::ceil(box[1])), anchor[1] + static_cast<int>(std::ceil(box[3]))};
    });
    return rect;
}

void OverlayLayoutEngine::add_text_line(const std::string& key, const std::string& text, int line_index,
                                        int font_size, std::optional<Rgb> color, bool bold) {
    guarded("Text line", [&] {
        // The panel route works without a renderer, so it comes before the check for attachment.
        // The panel receives only key, text and index; font size, colour and weight apply to drawn
        // lines.
        const core::GeneralParametersPtr params = core::get_general_parameters();
        if (params && params->hud_text_in_panel)
            if (OverlayOwner* owner = panel_owner()) {
                // A line drawn earlier under this key is taken out, or it would show both in the
                // view and in the panel.
                auto it = std::find_if(texts_.begin(), texts_.end(), [&](const auto& e) { return e.first == key; });
                if (it != texts_.end()) {
                    if (renderer_) renderer_->RemoveActor2D(it->second);
                    texts_.erase(it);
                }
                owner->hud_panel_set_line(key, text, line_index);
                return;
            }
        if (!attached()) return;

        const double ratio = dpr();
        const ThemeColours theme = theme_colours();
        auto actor = vtkSmartPointer<vtkTextActor>::New();
        actor->SetInput(text.c_str());
        vtkTextProperty* prop = actor->GetTextProperty();
        prop->SetFontSize(std::max(1, static_cast<int>(font_size * ratio)));
        prop->SetBold(bold);
        prop->ItalicOff();
        const Rgb colour = color.value_or(theme.text);
        prop->SetColor(colour[0], colour[1], colour[2]);
        prop->SetBackgroundColor(theme.background.data());
        prop->SetBackgroundOpacity(theme.opacity);
        prop->SetJustificationToLeft();
        prop->SetVerticalJustificationToBottom();
        // line_index sets only this first position. relayout_texts stacks by the order in texts_.
        actor->SetDisplayPosition(text_column_x(), text_line_y(line_index));

        // An existing entry is replaced where it stands, so an updated line keeps its place in the
        // stack; a new key goes to the end.
        auto it = std::find_if(texts_.begin(), texts_.end(), [&](const auto& e) { return e.first == key; });
        if (it != texts_.end()) {
            renderer_->RemoveActor2D(it->second);
            it->second = actor;
        } else {
            texts_.emplace_back(key, actor);
        }
        renderer_->AddActor2D(actor);
    });
}

void OverlayLayoutEngine::remove_text_line(const std::string& key) {
    guarded("Remove text line", [&] {
        // The panel is told whatever the current setting is, so a line that was sent there before
        // the setting changed goes as well.
        if (OverlayOwner* owner = panel_owner()) owner->hud_panel_remove_line(key);
        auto it = std::find_if(texts_.begin(), texts_.end(), [&](const auto& e) { return e.first == key; });
        if (it == texts_.end()) return;
        if (renderer_) renderer_->RemoveActor2D(it->second);
        texts_.erase(it);
    });
}

void OverlayLayoutEngine::relayout_texts() {
    guarded("Text relayout", [&] {
        const int x = text_column_x();
        const int step = line_height();
        // Two logical pixels between texts; it hides the member of the same name, which is the gap
        // between buttons.
        const int gap = static_cast<int>(2 * dpr());
        int slot = 0, y = 0;
        for (auto& [key, actor] : texts_) {
            // A text of several lines grows upwards from its slot: it is pushed down so that it
            // stays below the text above it instead of covering it (the first one below the
            // top of the first line, not past the view's edge).
            double size[2] = {0.0, 0.0};
            // Without a render window the text is not measured and height stays 0, so the lines
            // are spaced by step alone.
            if (renderer_ && renderer_->GetRenderWindow()) actor->GetSize(renderer_, size);
            const int height = static_cast<int>(std::ceil(size[1]));
            // y carries the lower edge of the previous text. With step 19, gap 2, first line at
            // 555 and heights 15, 45 and 15, the texts lie at 555, at 555 - 47 = 508 and at 508 -
            // 19 = 489; the tall one ends at 553, just below the first.
            if (slot == 0) {
                y = text_line_y(0) - std::max(0, height - step);
            } else {
                y -= std::max(step, height + gap);
            }
            actor->SetDisplayPosition(x, y);
            ++slot;
        }
    });
}

void OverlayLayoutEngine::relayout() {
    relayout_buttons();
    relayout_texts();
}

void OverlayLayoutEngine::refresh_text_colors() {
    guarded("Text colours", [&] {
        const ThemeColours theme = theme_colours();
        for (auto& [key, info] : by_key_) {
            // Image buttons have no text colours to change.
            if (info.kind != "text") continue;
            if (auto* text = vtkTextActor::SafeDownCast(info.actor)) {
                vtkTextProperty* prop = text->GetTextProperty();
                prop->SetColor(theme.text.data());
                prop->SetBackgroundColor(theme.background.data());
                prop->SetBackgroundOpacity(std::max(0.15, theme.opacity - 0.1));
            }
        }
        for (auto& [key, actor] : texts_) {
            // A drawn line takes the theme's colours here even if add_text_line was given a colour
            // of its own.
            vtkTextProperty* prop = actor->GetTextProperty();
            prop->SetColor(theme.text.data());
            prop->SetBackgroundColor(theme.background.data());
            prop->SetBackgroundOpacity(theme.opacity);
        }
        if (auto* view = qobject_cast<VtkView*>(view_widget())) view->request_render();
    });
}

// ---- Clicks and pointer ----

bool OverlayLayoutEngine::dispatch_click_qt(double x, double y) {
    try {
        // The view may have been resized since the last placement, and the rectangles must match
        // it before they are tested.
        relayout_buttons();
        const double ratio = dpr();
        const int height = view_size().second;
        // Logical, top-left coordinates become display pixels from the bottom left: at ratio 2 and
        // height 600, a click at (20, 50) is tested at (40, 500). dy is kept within 0 to height.
        const int dx = static_cast<int>(x * ratio);
        const int dy = std::min(height, std::max(0, height - static_cast<int>(y * ratio)));
        // A copy: the action may replace the engine's buttons.
        const auto boxes = hitboxes_;
        for (const auto& box : boxes)
            if (box && contains(box->rect, dx, dy)) {
                // The first matching box in the order of adding wins, and it takes the click even
                // without an action.
                if (box->cb) box->cb();
                return true;
            }
    } catch (const std::exception& e) {
        // An action that throws ends up here, and the click is then reported as not taken.
        logger().debug("HUD click failed: ", e.what());
    } catch (...) {
        logger().debug("HUD click failed");
    }
    return false;
}

std::optional<std::string> OverlayLayoutEngine::button_at(int x, int y) const {
    for (const auto& [key, info] : by_key_)
        if (contains(info.rect, x, y)) return key;
    return std::nullopt;
}

void OverlayLayoutEngine::on_left_press() {
    guarded("HUD press", [&] {
        relayout_buttons();
        if (!interactor_) return;
        // The event position is already in display pixels from the bottom left, so it needs none
        // of dispatch_click_qt's conversion.
        const int* pos = interactor_->GetEventPosition();
        // The copied shared pointers also keep the running action alive if it removes its own
        // button.
        const auto boxes = hitboxes_;
        for (const auto& box : boxes)
            if (box && contains(box->rect, pos[0], pos[1])) {
                if (box->cb) box->cb();
                return;
            }
    });
}

void OverlayLayoutEngine::on_pointer_move() {
    guarded("HUD hover", [&] {
        relayout_buttons();
        if (!interactor_) return;
        const int* pos = interactor_->GetEventPosition();
        const std::optional<std::string> key = button_at(pos[0], pos[1]);
        // Work is done only when the pointer enters or leaves a button; moves within one do not
        // show its tooltip again.
        if (key == hovered_) return;
        hovered_ = key;
        const ButtonInfo* info = key ? button(*key) : nullptr;
        // Leaving a button gives no key and thus no info, so the old tooltip is hidden here, as it
        // is for a button without one.
        if (!info || !info->tooltip) {
            hide_tooltip();
            return;
        }
        // showText expects global screen coordinates, so the cursor's position is used instead of
        // the event's.
        if (has_tooltip_app())
            QToolTip::showText(QCursor::pos(), QString::fromStdString(*info->tooltip), view_widget());
    });
}

void OverlayLayoutEngine::hide_tooltip() const {
    if (has_tooltip_app()) QToolTip::hideText();
}

}  // namespace morcela::view
