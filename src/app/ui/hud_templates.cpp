// log.hpp goes before any Qt header: Qt defines "emit" as a macro.
#include "core/log.hpp"
#include "tools/hollow/hollow_tool.hpp"
#include "tools/rotate/rotate_tool.hpp"
#include "tools/scale/scale_tool.hpp"
#include "ui/hud_templates.hpp"
#include "widgets/guarded.hpp"

#include "controllers/presplit.hpp"
#include "core/text_format.hpp"
#include "core/utils.hpp"
#include "optimizesplit/optimize_panel.hpp"
#include "optimizesplit/optimize_tool.hpp"
#include "support/i18n.hpp"
#include "tools/analysis/analysis_display.hpp"
#include "tools/analysis/analysis_tool.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_overlay_manager.hpp"
#include "ui/prepare_tools.hpp"
#include "ui/presplit_planes.hpp"
#include "view/layout_engine.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"
#include "widgets/icon_provider.hpp"
#include "widgets/qt_helpers.hpp"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <vtkRenderWindow.h>

#include <any>
#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace morcela::ui {

using morcela::widgets::guarded_debug;

namespace {

namespace fs = std::filesystem;
using view::OverlayLayoutEngine;
using EngineRef = std::weak_ptr<OverlayLayoutEngine>;

const core::Logger& logger() { return core::get_logger("morcela.ui.hud_templates"); }

constexpr double CLICK_GUARD_S = 0.3;

// Seconds on the steady clock, which a change of the system time does not move. Only the
// difference between two readings has a meaning.
double monotonic_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- Icons ----

struct IconCache {
    // Empty until the first lookup and again after invalidate_icon_cache.
    std::optional<fs::path> root;
    // An entry holding no path records a miss, so a missing icon is searched for and warned about
    // once, not at each rebuild of the HUD.
    std::map<fs::path, std::optional<fs::path>> resolved;
    // QTemporaryDir deletes its folder when destroyed, so the copied icons last as long as this
    // cache.
    std::unique_ptr<QTemporaryDir> extracted;  // icons copied out of the compiled resources
};

IconCache& icon_cache() {
    static IconCache cache;
    return cache;
}

fs::path icons_root_dir() {
    IconCache& cache = icon_cache();
    if (cache.root) return *cache.root;
    if (auto found = morcela::widgets::icons_root()) {
        cache.root = *found;
    } else {
        // The fallback is cached like a found root, so the warning is not repeated until the cache
        // is invalidated.
        const fs::path fallback = core::resource_path({"resources", "icons"});
        logger().warning("Icons root NOT found on disk. Candidates tried: ['", fallback.string(), "']");
        cache.root = fallback;
    }
    return *cache.root;
}

// Changes ASCII letters only, whatever the locale; the bytes of accented UTF-8 letters stay as
// they are.
std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Lets "duzezorur.png" on disk answer for "DuzeZorur.png" where the file system tells cases apart.
// The error_code forms make a missing or unreadable folder end the loop with no result instead of
// an exception. With several matches, the first in directory order wins.
std::optional<fs::path> same_name_ignoring_case(const fs::path& file) {
    const std::string wanted = lower(file.filename().string());
    std::error_code ec;
    for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_regular_file(type_ec) && lower(it->path().filename().string()) == wanted) return it->path();
    }
    return std::nullopt;
}

// A resource copied to a real file, for readers that take only files.
std::optional<fs::path> copy_resource_out(const QString& resource, const std::string& parent_name,
                                          const std::string& fname) {
    if (!QFile::exists(resource)) return std::nullopt;
    IconCache& cache = icon_cache();
    if (!cache.extracted) {
        // Qt replaces the XXXXXX with characters that make the folder name unique.
        auto dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/morcela_icons_XXXXXX"));
        if (!dir->isValid()) {
            logger().debug("No temporary folder for icons: ", dir->errorString().toStdString());
            return std::nullopt;
        }
        cache.extracted = std::move(dir);
    }
    // All copies share one flat folder, so the parent name goes in front to keep equal file names
    // apart: "scale.png" of "prepare" becomes "prepare_scale.png".
    const fs::path target = fs::path(cache.extracted->path().toStdString()) / (parent_name + "_" + fname);
    std::error_code ec;
    if (fs::exists(target, ec)) return target;
    QFile source(resource);
    QFile out(QString::fromStdString(target.string()));
    if (!source.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly) || out.write(source.readAll()) < 0) {
        logger().debug("Icon resource not copied: ", resource.toStdString());
        // A partly written file must not stay, since the exists test above would hand it out as a
        // good copy on the next call.
        out.remove();
        return std::nullopt;
    }
    return target;
}

// Tries the exact path, then the same name in another case, then the compiled resources, and
// caches the outcome, found or not. The result is a path on disk in each case, because resources
// are copied out first.
std::optional<fs::path> resolve_icon(const fs::path& path) {
    IconCache& cache = icon_cache();
    if (auto it = cache.resolved.find(path); it != cache.resolved.end()) return it->second;
    std::optional<fs::path> found;
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
        found = path;
    } else if (auto other_case = same_name_ignoring_case(path)) {
        found = other_case;
    } else {
        const std::string parent_name = path.parent_path().filename().string();
        const std::string fname = path.filename().string();
        // For ".../prepare/scale.png" this tries ":/icons/prepare/scale.png", then
        // ":/icons/scale.png".
        for (const QString& resource : {QString::fromStdString(":/icons/" + parent_name + "/" + fname),
                                        QString::fromStdString(":/icons/" + fname)})
            if ((found = copy_resource_out(resource, parent_name, fname))) break;
    }
    if (!found) logger().warning("Icon not found (disk + Qt resources): ", path.string());
    cache.resolved[path] = found;
    return found;
}

// The first of names found in the HUD folder kind ("prepare" or "presplit").
std::optional<fs::path> hud_icon(const char* kind, const std::vector<const char*>& names) {
    const fs::path folder = icons_root_dir() / kind;
    // The order of names is the order of preference. A preferred name that is missing still logs
    // its warning in resolve_icon, even when a later name is found.
    for (const char* name : names)
        if (auto found = resolve_icon(folder / name)) return found;
    return std::nullopt;
}

// ---- Engine ----

void drop_engine(MainWindow& win) {
    // The window's pointer is emptied before the engine is taken down, so code reached meanwhile
    // through the window finds no HUD rather than one half cleared. The two steps have their own
    // guards, so a failure in clear does not keep detach from running.
    if (std::shared_ptr<OverlayLayoutEngine> engine = std::exchange(win._overlay_engine, nullptr)) {
        guarded_debug(logger(), "Clearing the HUD", [&] { engine->clear(); });
        guarded_debug(logger(), "Detaching the HUD", [&] { engine->detach(); });
    }
}

// Gives an engine already attached to the view but not yet stored in the window; the caller stores
// it once it is filled. Null when the plotter, its renderer or its interactor is missing.
std::shared_ptr<OverlayLayoutEngine> new_engine(MainWindow& win) {
    if (!win.plt || !win.plt->renderer() || !win.plt->interactor()) return nullptr;
    auto engine = std::make_shared<OverlayLayoutEngine>(&win);
    engine->attach(win.plt->renderer(), win.plt->interactor());
    return engine;
}

// ---- Prepare ----

constexpr int PREPARE_ICON = 42;
// The HUD rows of the buttons that open a bar.
constexpr int SCALE_ROW = 0;
constexpr int ROTATE_ROW = 4;
constexpr int SHELL_ROW = 7;
// The icon width and the gap add up to the 52 logical pixels of place_bar; the gap is also kept
// below a HUD line that pushes the bar down.
constexpr int BAR_ICON = 44;
constexpr int BAR_PAD = 8;

// Puts bar beside the button of row (column 0): 52 logical pixels right of the button's left
// edge, its top 2 pixels above the bottom edge of the button's cell.
void place_bar(MainWindow& win, const EngineRef& ref, QWidget* bar, int row) {
    const std::shared_ptr<OverlayLayoutEngine> engine = ref.lock();
    QWidget* view = win.vtk_widget;
    if (!engine || !bar || !view) return;
    guarded_debug(logger(), "Bar placement", [&] {
        // The engine counts render window pixels with y going up from the bottom, while Qt places
        // widgets in logical pixels down from the top. With height 1000, ratio 2 and a cell at x
        // 10, y 900, left is 10 / 2 + 52 = 57 and top is (1000 - 900) / 2 - 2 = 48.
        const auto [x, y] = engine->cell_pos(row, 0);
        int height = view->height();
        // The render window's height is preferred to the widget's because the engine's positions
        // are in its pixels. A width of 1 or less is taken as a window without a real size.
        if (vtkRenderWindow* window = win.plt ? win.plt->render_window() : nullptr) {
            const int* size = window->GetSize();
            if (size && size[0] > 1) height = size[1];
        }
        double ratio = view->devicePixelRatioF();
        // Written as a negation so that NaN is caught as well as zero and negative ratios, before
        // the divisions below.
        if (!(ratio > 0.0)) ratio = 1.0;
        // The bar's coordinates are relative to its parent, so it must be a child of the view
        // before the move. setParent hides a widget, hence the show for a bar that was not hidden.
        if (bar->parentWidget() != view) {
            const bool shown = !bar->isHidden();
            bar->setParent(view);
            if (shown) bar->show();
        }
        const int left = static_cast<int>(x / ratio + BAR_ICON + BAR_PAD);
        int top = static_cast<int>((height - y) / ratio - 2);
        // Below the HUD lines it would hide (the model's size and triangles, the analysis lines).
        for (bool moved = true; moved;) {
            // A move can push the bar onto a line already checked, so the lines are gone through
            // again until a full pass moves nothing. Each move puts the bar under the line it hit,
            // so the passes come to an end.
            moved = false;
            for (const std::string& key : engine->text_keys()) {
                const std::optional<view::Rect> line = engine->text_rect(key);
                if (!line) continue;
                // The line's rectangle is left, bottom, right, top with y going up, so index 3
                // gives the upper edge in Qt and index 1 the lower one. The far edges are rounded
                // up so that the rectangle covers the whole text.
                const QRect over(QPoint(static_cast<int>((*line)[0] / ratio), static_cast<int>((height - (*line)[3]) / ratio)),
                                 QPoint(static_cast<int>(std::ceil((*line)[2] / ratio)),
                                        static_cast<int>(std::ceil((height - (*line)[1]) / ratio))));
                if (QRect(left, top, bar->width(), bar->height()).intersects(over)) {
                    // QRect's bottom is the last row inside it, hence the 1: a line ending at 80
                    // puts the bar at 80 + 1 + 8 = 89.
                    top = over.bottom() + 1 + BAR_PAD;
                    moved = true;
                }
            }
        }
        bar->move(left, top);
        bar->raise();
    });
}

// Closes the bars the Prepare HUD opens; a failure ends the closing.
void close_prepare_bars(MainWindow& win, bool refresh) {
    PrepareTools* tools = prepare_tools_of(win);
    if (!tools) return;
    guarded_debug(logger(), "Closing the Prepare bars", [&] {
        tools->toggle_scale_bar(false);
        tools->toggle_duzezorur_bar(false);
        // On a refresh the plane cut bar is left as it is; the other three bars are closed in both
        // cases.
        if (!refresh) tools->toggle_cut_by_plane_bar(false);
        tools->toggle_rotate_bar(false);
    });
}

// Opens a bar through its toggle, then places it beside its button.
std::function<void()> open_bar(MainWindow& win, void (PrepareTools::*toggle)(bool), services::ToolId tool) {
    // The callback holds the window by reference, so it must not outlive it. The tools are looked
    // up at each click, not when the button is made.
    return [&win, toggle, tool] {
        PrepareTools* tools = prepare_tools_of(win);
        if (!tools) return;
        guarded_debug(logger(), "Opening a tool bar", [&] {
            (tools->*toggle)(true);
            // Comes after the toggle because place_bar gives up on a bar that does not exist yet.
            // Both share one guard, so a failed opening is not followed by a placement.
            place_prepare_bar(win, tool);
        });
    };
}

// A Colorize or Extract click: ignored within 0.3 s of the last one taken; otherwise the
// session is switched to the opposite of its state and the Prepare action follows it.
struct SessionToggle {
    // Pointers to members let one function serve both sessions. Each session names its own click
    // time, so a click on Colorize does not hold back one on Extract.
    std::optional<double> MainWindowOps::*last_click;
    services::ToolId tool;
    void (PrepareTools::*toggle)(bool active);
    QAction* Ui_MainWindow::*action;
    const char* failure;
};

std::function<void()> session_toggle(MainWindow& win, SessionToggle session) {
    return [&win, session] {
        const double now = monotonic_s();
        // The time is kept in the window, not in the callback, so it outlasts a HUD that is
        // rebuilt by the click itself.
        std::optional<double>& last = win.*session.last_click;
        // An ignored click does not renew the time: after one taken at 10.0 s, a click at 10.2 s
        // is dropped and one at 10.4 s is taken.
        if (last && now - *last < CLICK_GUARD_S) return;
        last = now;
        morcela::widgets::guarded_error(logger(), session.failure, [&] {
            const auto open = [&] {
                const services::Tool* tool = win.tools.tool(session.tool);
                return tool && tool->is_open();
            };
            const bool active = open();
            if (PrepareTools* tools = prepare_tools_of(win)) (tools->*session.toggle)(!active);
            if (QAction* action = win.ui ? win.ui.get()->*session.action : nullptr) {
                // Without the blocker, setChecked would emit the action's signals and could switch
                // the session a second time.
                const auto blocked = morcela::widgets::signal_blocker(action);
                // The state is read again instead of assumed, so the action stays right when the
                // tool refused to open or close.
                action->setChecked(open());
            }
        });
    };
}

// Runs a Prepare tool; its failure is logged (at ERROR with failure as the message, else at DEBUG).
std::function<void()> guarded_call(MainWindow& win, void (PrepareTools::*op)(), const char* failure) {
    return [&win, op, failure] {
        const auto run = [&] {
            if (PrepareTools* tools = prepare_tools_of(win)) (tools->*op)();
        };
        if (failure)
            morcela::widgets::guarded_error(logger(), failure, run);
        else
            guarded_debug(logger(), "HUD action", run);
    };
}

// Each line is translated on its own and then joined, so each one has to be a separate entry in
// the translation catalogue.
std::string prepare_tip(std::initializer_list<const char*> lines) {
    std::string text;
    for (const char* line : lines) {
        if (!text.empty()) text += '\n';
        text += support::pgettext("prepare hud tooltip", line);
    }
    return text;
}

struct PrepareButton {
    // The engine's name for the button; place_prepare_bar looks the Rotate one up by it.
    const char* key;
    int row;
    // File names in order of preference, as hud_icon takes them.
    std::vector<const char*> icons;
    std::string tooltip;
    std::function<void()> click;
};

void add_prepare_buttons(MainWindow& win, OverlayLayoutEngine& engine) {
    const std::string rotate_tip =
        prepare_tip({"Rotate Part.",
                     "On a finely painted model, the fine colours are refreshed only when you validate the rotation."});
    // The rows 0 to 8 are used once each, in column 0. The row decides the place on screen, not
    // the order of this list. Rotate, Scale and DuzeZorur take their rows from the constants
    // because place_bar needs the same numbers.
    const std::vector<PrepareButton> buttons = {
        {"prepare_analysis", 2, {"analyse.png"},
         prepare_tip(
             {"Analyze current model.",
              "On a finely painted model, the fine colours are refreshed only when you validate the analysis."}),
         guarded_call(win, &PrepareTools::start_analysis, "Analysis from the HUD failed")},
        {"prep_repair", 3, {"repair.png"}, prepare_tip({"Repair"}),
         guarded_call(win, &PrepareTools::start_repair, nullptr)},
        {"prep_simplify", 1, {"simplify.png"}, prepare_tip({"Simplify mesh (reduce triangle count)"}),
         guarded_call(win, &PrepareTools::show_simplify_panel, "Simplify from the HUD failed")},
        {"prep_rotate", ROTATE_ROW, {"rotate42.png", "rotate.png"}, rotate_tip,
         open_bar(win, &PrepareTools::toggle_rotate_bar, services::ToolId::Rotate)},
        {"prep_scale", SCALE_ROW, {"scale.png"}, prepare_tip({"Scale"}),
         open_bar(win, &PrepareTools::toggle_scale_bar, services::ToolId::Scale)},
        {"prep_colorize", 5, {"colorize.png"}, prepare_tip({"Colorize by geometry"}),
         session_toggle(win, {&MainWindowOps::_colorize_hud_last_click, services::ToolId::Colorize,
                              &PrepareTools::toggle_colorize, &Ui_MainWindow::actionPrepareColorize,
                              "Colorize from the HUD failed"})},
        {"prep_extract", 6, {"extract.png"}, prepare_tip({"SmartSelect / Extract"}),
         session_toggle(win, {&MainWindowOps::_extract_hud_last_click, services::ToolId::Extract,
                              &PrepareTools::toggle_extract, &Ui_MainWindow::actionPrepareExtract,
                              "Extract from the HUD failed"})},
        {"prep_shell", SHELL_ROW, {"DuzeZorur.png"}, prepare_tip({"DuzeZorur"}),
         open_bar(win, &PrepareTools::toggle_duzezorur_bar, services::ToolId::Hollow)},
        {"prep_cut", 8, {"cutbyplane42.png", "createcutplane42.png", "cut_by_plane.png"},
         prepare_tip({"Cut by Plane/Spline"}), guarded_call(win, &PrepareTools::confirm_cut_by_plane, nullptr)},
    };
    for (const PrepareButton& button : buttons) {
        // A button without an icon is left out, except Rotate, which falls back to text.
        if (auto icon = hud_icon("prepare", button.icons)) {
            engine.add_image_button(button.key, icon->string(), button.row, 0, button.click, PREPARE_ICON,
                                    button.tooltip);
        } else if (std::string(button.key) == "prep_rotate") {
            const auto open_rotate = [&win] {
                guarded_debug(logger(), "Rotate bar", [&] {
                    if (PrepareTools* tools = prepare_tools_of(win)) tools->toggle_rotate_bar(true);
                });
            };
            // The key differs from that of the icon button, so place_prepare_bar has to test for
            // both.
            engine.add_text_button("prep_rotate_txt", support::pgettext("prepare hud fallback", "Rot"), button.row, 0,
                                   open_rotate, PREPARE_ICON, PREPARE_ICON, 12, rotate_tip);
        }
    }
}

std::optional<std::string> model_size_text(const MainWindow& win) {
    if (!win.polydata) return std::nullopt;
    // VTK gives a body without points inverted bounds, the minimum above the maximum, which would
    // show as a negative size.
    if (win.polydata->GetNumberOfPoints() == 0) {
        logger().debug("Model size: the body has no point");
        return std::nullopt;
    }
    // Filled as minimum and maximum for x, then y, then z: x bounds of -5 and 15 give X=20.0.
    std::array<double, 6> b{};
    win.polydata->GetBounds(b.data());
    if (!std::isfinite(b[0]) || !std::isfinite(b[1])) {
        logger().debug("Model size: unreadable bounds");
        return std::nullopt;
    }
    return core::format_text(support::_("Model size (mm): X={x:.1f}  Y={y:.1f}  Z={z:.1f}"),
                             {{"x", b[1] - b[0]}, {"y", b[3] - b[2]}, {"z", b[5] - b[4]}});
}

// Takes two slots, first_slot for the size and the next one for the file and triangles. Each line
// has its own guard, so one can fail and the other still show.
void add_model_lines(MainWindow& win, OverlayLayoutEngine& engine, int first_slot) {
    guarded_debug(logger(), "Model size line", [&] {
        if (auto text = model_size_text(win)) engine.add_text_line("model_size", *text, first_slot, 11);
    });
    guarded_debug(logger(), "Model info line", [&] {
        if (!win.polydata) return;
        const std::string text = model_info_text(win.polydata->GetNumberOfCells(), win.current_stl_path());
        engine.add_text_line("model_info", text, first_slot + 1, 11);
    });
}

// ---- PreSplit ----

constexpr int PRESPLIT_ICON = 28;

struct AxisButton {
    const char* key;
    const char* axis;
    view::Rgb colour;
};

// The order counts: the index is the button's column and also picks its tooltip and icon in
// add_presplit_buttons. The first key also tells sync_presplit_move_buttons that the move buttons
// are shown.
constexpr std::array<AxisButton, 3> AXIS_BUTTONS = {{
    {"presplit_move_x", "x", {0.8, 0.2, 0.2}},
    {"presplit_move_y", "y", {0.2, 0.8, 0.2}},
    {"presplit_move_z", "z", {0.3, 0.3, 0.9}},
}};

void sync_move_buttons(MainWindow& win, const EngineRef& ref, const std::optional<std::string>& axis) {
    const std::shared_ptr<OverlayLayoutEngine> engine = ref.lock();
    if (!engine) return;
    // An empty optional equals no axis name, so passing none turns the three highlights off.
    for (const AxisButton& button : AXIS_BUTTONS)
        engine->set_button_highlight(button.key, axis == button.axis, button.colour, 0.45);
    // Draws the view again so that the new highlights appear at once.
    if (win.plt) win.plt->render();
}

// The drag axis becomes axis (none for none); then the buttons follow.
void set_drag_axis(MainWindow& win, const EngineRef& ref, const std::optional<std::string>& axis) {
    guarded_debug(logger(), "Drag axis", [&] { set_presplit_drag_axis_filter(win, axis); });
    sync_move_buttons(win, ref, axis);
}

// The callbacks are stored in the engine itself, so they hold it through the weak ref. A shared
// pointer there would make the engine own itself, and it would not be freed when the window lets
// go of it.
void add_presplit_buttons(MainWindow& win, OverlayLayoutEngine& engine, const EngineRef& ref) {
    struct Move {
        int row, col;
        const char* png;
        const char* tooltip;
        const char* axis;
        int direction;
    };
    // Y and X form a cross around the empty cell (1, 1), with plus up and to the right; Z takes
    // the two right corners. Row 3 is left for the drag toggles and Esc.
    const Move moves[] = {
        {0, 1, "Y+.png", "Move plane +Y", "y", 1},  {0, 2, "Z+.png", "Move plane +Z", "z", 1},
        {1, 0, "X-.png", "Move plane -X", "x", -1}, {1, 2, "X+.png", "Move plane +X", "x", 1},
        {2, 1, "Y-.png", "Move plane -Y", "y", -1}, {2, 2, "Z-.png", "Move plane -Z", "z", -1},
    };
    const auto tip = [](const char* text) { return support::pgettext("presplit hud tooltip", text); };
    for (const Move& move : moves) {
        const auto icon = hud_icon("presplit", {move.png});
        if (!icon) continue;
        // Row, column and file name make the key unique, as in "presplit_0_1_Y+.png".
        const std::string key =
            "presplit_" + std::to_string(move.row) + "_" + std::to_string(move.col) + "_" + move.png;
        auto click = [&win, axis = std::string(move.axis), direction = move.direction] {
            guarded_debug(logger(), "Plane move", [&] { controllers::move_planes_by_step(win, axis, direction); });
        };
        engine.add_image_button(key, icon->string(), move.row, move.col, click, PRESPLIT_ICON, tip(move.tooltip));
    }

    const char* axis_tips[] = {"Toggle X plane drag", "Toggle Y plane drag", "Toggle Z plane drag"};
    const char* axis_icons[] = {"MoveXPlane.png", "MoveYPlane.png", "MoveZPlane.png"};
    for (std::size_t col = 0; col < AXIS_BUTTONS.size(); ++col) {
        const auto icon = hud_icon("presplit", {axis_icons[col]});
        if (!icon) continue;
        auto click = [&win, ref, axis = std::string(AXIS_BUTTONS[col].axis)] {
            std::optional<std::string> chosen = axis;
            // A click on the axis already active switches it off: with the filter at "x", the X
            // button passes none, while the Y button passes "y".
            if (win.presplit()._presplit_drag_axis_filter == axis) chosen.reset();
            set_drag_axis(win, ref, chosen);
        };
        engine.add_image_button(AXIS_BUTTONS[col].key, icon->string(), 3, static_cast<int>(col), click, PRESPLIT_ICON,
                                tip(axis_tips[col]));
    }
    if (const auto icon = hud_icon("presplit", {"Esc.png"}))
        engine.add_image_button(
            "presplit_esc", icon->string(), 3, 3, [&win, ref] { set_drag_axis(win, ref, std::nullopt); },
            PRESPLIT_ICON, tip("Deselect axis / cancel"));
}

void add_presplit_lines(MainWindow& win, OverlayLayoutEngine& engine, bool optimize) {
    PresplitTool& presplit = win.presplit();
    // Each line has a fixed slot from 0 to 3 and is added only when its text exists. The help line
    // is left out while optimizing, as the move buttons are. The model's lines follow in slots 4
    // and 5, outside this guard, so a failure here does not cost them.
    guarded_debug(logger(), "PreSplit lines", [&] {
        if (!optimize)
            engine.add_text_line("help",
                                 support::_("Plane movement mode enabled:\n4/6 : Move along X (-/+)\n"
                                            "2/8 : Move along Y (-/+)\n3/9 : Move along Z (-/+)"),
                                 0, 10);
        if (!presplit._presplit_perf_text.empty()) engine.add_text_line("perf", presplit._presplit_perf_text, 1, 10);
        if (!presplit._presplit_stats_text.empty()) engine.add_text_line("stats", presplit._presplit_stats_text, 2, 10);
        if (!win.tools.get<optimizesplit::OptimizeTool>()->_optimize_boxes_text.empty())
            engine.add_text_line("optimize_boxes", win.tools.get<optimizesplit::OptimizeTool>()->_optimize_boxes_text, 3, 14);
    });
    add_model_lines(win, engine, 4);
}

}  // namespace

void _show_prepare(modes::ModeContext& context) {
    MainWindow* window = context.window;
    if (!window) return;
    MainWindow& win = *window;
    // The old HUD goes first, so this function can run again for a refresh without a hide in
    // between. If no new engine can be made, the window is left without a HUD.
    drop_engine(win);
    const std::shared_ptr<OverlayLayoutEngine> engine = new_engine(win);
    if (!engine) return;
    engine->configure_grid(1, 9, PREPARE_ICON, 6, 10, 50);
    // The window holds no engine at this point, so a bar that asks for placement while closing is
    // ignored by place_prepare_bar.
    close_prepare_bars(win, context.overlay_refresh);

    add_prepare_buttons(win, *engine);
    add_model_lines(win, *engine, 0);
    engine->relayout_texts();
    engine->relayout();
    // Gives the keyboard back to the 3D view, since closing a bar can leave the focus elsewhere.
    if (win.vtk_widget) win.vtk_widget->setFocus();
    // Stored last, when the HUD is complete. From here on this member is what keeps the engine
    // alive.
    win._overlay_engine = engine;
}

void _hide_prepare(modes::ModeContext& context) {
    MainWindow* window = context.window;
    if (!window) return;
    MainWindow& win = *window;
    drop_engine(win);
    PrepareTools* prepare = prepare_tools_of(win);
    guarded_debug(logger(), "Closing the Prepare tools", [&] {
        // The test covers only the two bars, so the analysis view is closed even when the window
        // has no Prepare tools.
        if (prepare) {
            prepare->toggle_duzezorur_bar(false);
            prepare->toggle_cut_by_plane_bar(false);
        }
        tools::close_analysis_view(*win.tools.get<tools::AnalysisTool>());
    });
}

void _show_presplit(modes::ModeContext& context) {
    MainWindow* window = context.window;
    if (!window) return;
    MainWindow& win = *window;
    // Runs before the engine is replaced and does not depend on it, so the bar closes even when no
    // PreSplit HUD can be made.
    guarded_debug(logger(), "Hiding the scale bar", [&] {
        if (PrepareTools* tools = prepare_tools_of(win)) tools->toggle_scale_bar(false);
    });
    drop_engine(win);
    const std::shared_ptr<OverlayLayoutEngine> engine = new_engine(win);
    if (!engine) return;
    // While optimizing, the HUD has an empty grid and shows text lines only; the move buttons,
    // drag toggles and Esc are not added.
    const bool optimize = optimizesplit::is_optimize_active(*win.tools.get<optimizesplit::OptimizeTool>());
    if (optimize)
        engine->configure_grid(0, 0, PRESPLIT_ICON, 4, 10, 36);
    else
        engine->configure_grid(4, 4, PRESPLIT_ICON, 4, 10, 36);
    engine->configure_text_column(52);

    const EngineRef ref = engine;
    if (!optimize) add_presplit_buttons(win, *engine, ref);
    // The buttons are new and the chosen axis is kept by the PreSplit tool, so its highlight has
    // to be set again after each rebuild.
    if (win.presplit()._presplit_drag_axis_filter && !optimize) sync_move_buttons(win, ref, win.presplit()._presplit_drag_axis_filter);

    add_presplit_lines(win, *engine, optimize);
    engine->relayout_texts();
    win._overlay_engine = engine;
}

void _hide_presplit(modes::ModeContext& context) {
    if (context.window) drop_engine(*context.window);
}

void place_prepare_bar(MainWindow& win, services::ToolId tool) {
    const std::shared_ptr<OverlayLayoutEngine> engine = win._overlay_engine;
    // The Prepare HUD always holds a Rotate button: its icon or its text.
    if (!engine || !(engine->button("prep_rotate") || engine->button("prep_rotate_txt"))) return;
    // A tool other than these three has no bar beside the HUD, so nothing moves. A bar that is
    // still null is dealt with in place_bar.
    if (tool == services::ToolId::Rotate && win.tools.get<tools::RotateTool>())
        place_bar(win, engine, win.tools.get<tools::RotateTool>()->rotate_bar, ROTATE_ROW);
    else if (tool == services::ToolId::Scale && win.tools.get<tools::ScaleTool>())
        place_bar(win, engine, win.tools.get<tools::ScaleTool>()->scale_bar, SCALE_ROW);
    else if (tool == services::ToolId::Hollow && win.tools.get<tools::HollowTool>())
        place_bar(win, engine, win.tools.get<tools::HollowTool>()->duzezorur_bar, SHELL_ROW);
}

void sync_presplit_move_buttons(MainWindow& win, const std::optional<std::string>& axis) {
    const std::shared_ptr<OverlayLayoutEngine> engine = win._overlay_engine;
    // The X button is there only in a PreSplit HUD with its grid. Under the Prepare HUD, or while
    // optimizing, the call does nothing.
    if (engine && engine->button(AXIS_BUTTONS[0].key)) sync_move_buttons(win, engine, axis);
}

void register_prepare_template(modes::ModeOverlayManager& overlays) {
    overlays.register_mode_overlay(modes::AppMode::PREPARE, "prepare-template", _show_prepare, _hide_prepare);
}

void register_presplit_template(modes::ModeOverlayManager& overlays) {
    overlays.register_mode_overlay(modes::AppMode::PRESPLIT, "presplit-template", _show_presplit, _hide_presplit);
}

// Forgets the root and the results, misses included, so icon files added since are found at the
// next lookup. The folder of extracted icons is kept: paths already handed out may point into it,
// and copy_resource_out takes its copies again.
void invalidate_icon_cache() {
    IconCache& cache = icon_cache();
    cache.root.reset();
    cache.resolved.clear();
    morcela::widgets::invalidate_cache();
}

}  // namespace morcela::ui
