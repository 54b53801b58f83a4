// The Explode view's HUD: buttons, help, counts, messages and piece labels.

#include "ui/widgets/explode_view.hpp"
#include "ui/widgets/explode_view_shared.hpp"

#include "core/general_parameters.hpp"
#include "core/log.hpp"
#include "core/parallel.hpp"
#include "core/piece_files.hpp"
#include "core/utils.hpp"
#include "io/mesh_polydata.hpp"
#include "support/i18n.hpp"
#include "ui/main_window_ops.hpp"
#include "view/camera_pivot.hpp"
#include "view/function_command.hpp"
#include "view/plotter.hpp"
#include "view/viewer.hpp"
#include "view/viewport_colors.hpp"
#include "view/vtk_view.hpp"
#include "widgets/guarded.hpp"
#include "widgets/icon_provider.hpp"
#include "widgets/theme_loader.hpp"
#include "widgets/translation.hpp"
#include "workers/piece_read_ahead.hpp"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QCursor>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>

#include <vtkActor.h>
#include <vtkCameraOrientationWidget.h>
#include <vtkCellPicker.h>
#include <vtkCommand.h>
#include <vtkInteractorStyle.h>
#include <vtkInteractorStyleTrackballCamera.h>
#include <vtkPointData.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderWindow.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>
#include <vtkTextActor.h>
#include <vtkTextProperty.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>


namespace morcela::ui::widgets {

using morcela::widgets::translated;

namespace fs = std::filesystem;
using namespace explode_view_detail;

// ---- HUD ----

view::OverlayLayoutEngine* ExplodeViewWidget::_ensure_overlay_engine() {
    // An existing engine is attached again on each call, so it follows the plotter's current
    // renderer and interactor. The throw below joins the failure path in the catch, so a caller
    // gets either an attached engine or null.
    try {
        if (!_overlay_engine) _overlay_engine = std::make_unique<view::OverlayLayoutEngine>(this);
        _overlay_engine->attach(plt_->renderer(), plt_->interactor());
        if (!_overlay_engine->attached()) throw std::runtime_error("no renderer to attach to");
        return _overlay_engine.get();
    } catch (const std::exception& e) {
        logger().debug("explode HUD engine unavailable: ", e.what());
        // Dropping the engine matters beyond this call: the other HUD methods test _overlay_engine
        // to choose between overlay lines and fallback texts, so a half-attached one must not stay
        // behind.
        _overlay_engine.reset();
        return nullptr;
    }
}

// Both displays of the help use these lines: the overlay one by one, the fallback joined with
// newlines. Their order must match the key array in _update_help_overlay_texts, with the optional
// tenon line last.
std::vector<std::string> ExplodeViewWidget::help_lines() const {
    std::vector<std::string> lines{
        str(translated("explode view help overlay", " Explode mode")),
        str(translated("explode view help overlay", " e / t : Explode / Tighten")),
        str(translated("explode view help overlay", " Pieces loaded: {count}", {{"count", (long long)_pieces_loaded}})),
    };
    if (_tenon_count > 0)
        lines.push_back(
            str(translated("explode view help overlay", " Tenons (fem/fem): {count}", {{"count", (long long)_tenon_count}})));
    return lines;
}

// The ON and OFF words are looked up in a context of their own for each toggle, so a language can
// inflect them differently. With labels on and colours off the untranslated line reads " l :
// Labels ON  |  m : Colors OFF".
std::string ExplodeViewWidget::toggles_text() const {
    const auto state = [](const char* context, bool on) { return str(translated(context, on ? "ON" : "OFF")); };
    return str(translated("explode view toggles hint", " l : Labels {labels}  |  m : Colors {colors}",
                          {{"labels", state("explode view labels toggle state", labels_visible_)},
                           {"colors", state("explode view multicolor toggle state", _multicolor)}}));
}

// Rebuilds the buttons from an emptied engine; without an engine it does nothing. The help and
// toggle lines are not added here, so the caller has to write them afterwards, as show_help does.
void ExplodeViewWidget::configure_hud() {
    view::OverlayLayoutEngine* engine = _overlay_engine.get();
    if (!engine) return;
    engine->clear();
    engine->configure_grid(1, 5, 30, 6, 10, 34);
    engine->configure_text_column(34);
    // The clear above emptied the engine, so the flag goes down with it; otherwise the next resize
    // would add the results line again.
    _results_overlay_active = false;
    // Entry n is the action of HUD_BUTTONS[n], and the loop below relies on both having five
    // entries in the same order. Rows 2 and 3 must stay the labels and colours toggles, because
    // their indicators are refreshed by row number.
    const std::function<void()> actions[] = {
        [this] { explode_step(1); },
        [this] { explode_step(-1); },
        [this] { toggle_labels_visibility(); },
        [this] { toggle_multicolor(); },
        [this] { reset_view(); },
    };
    for (int row = 0; row < 5; ++row) {
        const HudButton& button = HUD_BUTTONS[row];
        const auto icon = _resolve_explode_icon(QString::fromLatin1(button.icon));
        if (!icon) {
            // A button without its icon is left out, while the others keep their rows, since the
            // row is the loop index. Only the colours icon is reported, with a list of what the
            // icon folder holds.
            if (std::string(button.icon) == "multicolor.png") {
                std::string names;
                guarded("Icon listing", [&] {
                    // With an error code the iterator of a folder that can't be opened compares
                    // equal to the end, so the list of names just stays empty.
                    std::error_code error;
                    if (const auto root = morcela::widgets::icons_root())
                        for (const auto& entry : fs::directory_iterator(*root / "explode", error))
                            names += (names.empty() ? "" : ", ") + entry.path().filename().string();
                });
                const auto root = morcela::widgets::icons_root();
                logger().warning("multicolor.png not found in ", root ? (*root / "explode").string() : std::string(),
                                 " — available icons: ", names);
            }
            continue;
        }
        // The action is copied into the button's callback, because the array is local and gone by
        // the time the button is clicked.
        auto action = actions[row];
        engine->add_image_button(button.key, icon->string(), row, 0,
                                 [action] { guarded("HUD action", action); }, 30,
                                 str(translated("explode hud tooltip", button.tooltip)));
        // Both indicator methods return at once while _help_overlay_active is false. That is the
        // case when show_help builds a HUD that was not active, and its later _show_toggles_hint
        // call sets the highlights.
        if (row == 2) _refresh_labels_button_indicator();
        if (row == 3) _refresh_multicolor_button_indicator();
    }
}

void ExplodeViewWidget::show_help() {
    guarded("Show help", [&] {
        remove_fallback(Fallback::Help);
        if (_ensure_overlay_engine()) {
            configure_hud();
            // The flag has to be up before the next two calls: the first returns without it, and
            // the second would write a fallback text into the viewport instead of an overlay line.
            _help_overlay_active = true;
            _update_help_overlay_texts();
            _show_toggles_hint();
        } else {
            // With the flag down, _show_toggles_hint takes its fallback branch too, so help and
            // toggles end up in the same kind of display.
            _help_overlay_active = false;
            std::string text;
            for (const std::string& line : help_lines()) text += line + "\n";
            show_fallback(Fallback::Help, text);
            _show_toggles_hint();
        }
    });
    force_render();
}

// Empties the engine but keeps it, so a later show_help can attach and fill it again. The fallback
// is removed as well, since the help may have been shown without an engine.
void ExplodeViewWidget::hide_help() {
    guarded("Hide help", [&] {
        if (_help_overlay_active && _overlay_engine) _overlay_engine->clear();
        _help_overlay_active = false;
        remove_fallback(Fallback::Help);
    });
    force_render();
}

void ExplodeViewWidget::_update_help_overlay_texts() {
    if (!_overlay_engine || !_help_overlay_active) return;
    guarded("Help lines", [&] {
        const int b = hud_line_base();
        // Four keys cover the longest result of help_lines, which has three lines or, with tenons,
        // four. A further help line needs a further key here, and a new index for the toggles line
        // below it.
        const char* keys[] = {"explode_help_title", "explode_help_controls", "explode_help_pieces", "explode_help_tenons"};
        const std::vector<std::string> lines = help_lines();
        for (std::size_t i = 0; i < lines.size(); ++i)
            _overlay_engine->add_text_line(keys[i], lines[i], b + static_cast<int>(i), HUD_FONT);
        // Without tenons the loop wrote only three lines, so a fourth left from an earlier folder
        // has to be removed by its key.
        if (_tenon_count <= 0) _overlay_engine->remove_text_line("explode_help_tenons");
    });
}

// Rewrites the help in whichever display holds it now. If neither does, nothing is shown, so a
// changed piece count can't bring hidden help back.
void ExplodeViewWidget::_refresh_help_label_text() {
    if (_overlay_engine && _help_overlay_active) {
        _update_help_overlay_texts();
        force_render();
        return;
    }
    // An entry in the map means the text is on screen. The branch needs no render of its own,
    // because show_fallback ends with one.
    if (fallbacks_.count(Fallback::Help)) {
        std::string text;
        for (const std::string& line : help_lines()) text += line + "\n";
        show_fallback(Fallback::Help, text);
    }
}

void ExplodeViewWidget::_set_pieces_loaded(int count) {
    // A negative count is shown as 0.
    _pieces_loaded = std::max(0, count);
    _refresh_help_label_text();
}

// The count is zeroed first, so an empty root means no tenons rather than those of the previous
// folder. Nothing is redrawn here: the new number appears with the next rewrite of the help lines,
// for example through _set_pieces_loaded.
void ExplodeViewWidget::_detect_tenon_count(const QString& results_root) {
    _tenon_count = 0;
    if (results_root.isEmpty()) return;
    _tenon_count = tenon_count_in(to_path(results_root));
}

void ExplodeViewWidget::_show_toggles_hint() {
    guarded("Toggles line", [&] {
        remove_fallback(Fallback::Toggles);
        const std::string text = toggles_text();
        if (_overlay_engine && _help_overlay_active) {
            // Both states share one line, so lines under the two separate keys are dropped before
            // it is added.
            _overlay_engine->remove_text_line("explode_labels_hint");
            _overlay_engine->remove_text_line("explode_multicolor_hint");
            const int index = hud_line_base() + (_tenon_count > 0 ? 4 : 3);
            _overlay_engine->add_text_line("explode_toggles_hint", text, index, HUD_FONT);
            _refresh_labels_button_indicator();
            _refresh_multicolor_button_indicator();
        } else {
            show_fallback(Fallback::Toggles, text);
        }
    });
    force_render();
}

// The argument is ignored, since the line is built from the current members and shows both
// toggles.
void ExplodeViewWidget::show_labels_toggle_hint(bool) { _show_toggles_hint(); }

void ExplodeViewWidget::_refresh_labels_button_indicator() {
    // The buttons exist only along with the help overlay, because hide_help empties the engine.
    if (!_overlay_engine || !_help_overlay_active) return;
    if (labels_visible_) _overlay_engine->set_button_highlight("explode_toggle_labels", true, {0.9, 0.9, 0.9}, 0.25);
    else _overlay_engine->set_button_highlight("explode_toggle_labels", false, {0.4, 0.4, 0.4}, 0.15);
}

void ExplodeViewWidget::_refresh_multicolor_button_indicator() {
    if (!_overlay_engine || !_help_overlay_active) return;
    if (_multicolor) _overlay_engine->set_button_highlight("explode_toggle_multicolor", true, {0.9, 0.9, 0.9}, 0.25);
    else _overlay_engine->set_button_highlight("explode_toggle_multicolor", false, {0.4, 0.4, 0.4}, 0.15);
}

void ExplodeViewWidget::show_results_message(const QString& results_dir) {
    guarded("Results line", [&] {
        remove_fallback(Fallback::Results);
        std::error_code error;
        // weakly_canonical also accepts a path whose last parts do not exist yet. If it reports an
        // error, the folder is shown as it was given.
        fs::path folder = fs::weakly_canonical(fs::absolute(to_path(results_dir)), error);
        if (error) folder = to_path(results_dir);
        // The text is kept in a member because the resize handler adds the line again from it.
        results_text_ = translated("explode view results overlay", "Results saved to: {path}",
                                   {{"path", folder.string()}});
        if (_overlay_engine && _help_overlay_active) {
            _overlay_engine->add_text_line("explode_results_path", str(results_text_), 0, HUD_FONT);
            // The line goes to index 0, above the help. The two calls after it write the toggles
            // and help lines anew, at positions computed again from hud_line_base().
            _results_overlay_active = true;
            _show_toggles_hint();
            _update_help_overlay_texts();
        } else {
            show_fallback(Fallback::Results, str(results_text_));
        }
    });
    force_render();
}

void ExplodeViewWidget::hide_results_message() {
    guarded("Hide results line", [&] {
        if (_overlay_engine) {
            _overlay_engine->remove_text_line("explode_results_path");
            // The flag goes down before the remaining lines are written again, so they are placed
            // for a HUD without the results line.
            _results_overlay_active = false;
            if (_help_overlay_active) {
                _show_toggles_hint();
                _update_help_overlay_texts();
            }
        }
        // This runs with or without an engine, because the message may have been shown as a
        // fallback before an engine was there.
        remove_fallback(Fallback::Results);
    });
    force_render();
}

void ExplodeViewWidget::show_count() {
    guarded("Show count", [&] {
        remove_fallback(Fallback::Count);
        // _update_count_label returns at once when the counter is neither flagged visible nor on
        // screen as a fallback. The fallback was just removed, so the flag must be set first.
        _count_visible = true;
        _update_count_label();
    });
    force_render();
}

void ExplodeViewWidget::hide_count() {
    guarded("Hide count", [&] {
        _count_visible = false;
        // The counter is taken out of both places, the window's panel and the viewport, without
        // asking the parameters which one is in use, because that setting may have changed since
        // the counter was shown.
        if (auto* owner = dynamic_cast<view::OverlayOwner*>(window()); owner && owner->offers_hud_panel())
            owner->hud_panel_remove_line(PANEL_COUNT_KEY);
        remove_fallback(Fallback::Count);
    });
    force_render();
}

void ExplodeViewWidget::_update_count_label() {
    // A change of piece visibility may call this at any time; a counter that was hidden stays
    // hidden.
    if (!_count_visible && !fallbacks_.count(Fallback::Count)) return;
    guarded("Count", [&] {
        const long long total = static_cast<long long>(pieces_.size());
        long long visible = 0;
        for (const Piece& piece : pieces_) visible += is_visible(piece) ? 1 : 0;
        QString text;
        // With 8 pieces of which 3 are hidden the text is "Parts: 5/8", with all of them visible
        // "Parts: 8". The plural form is chosen only in the last case, so a single visible piece
        // gives "Part: 1" and a single hidden one "Parts: 0/1".
        if (total == 0) text = translated("explode view parts counter", "Parts: 0");
        else if (visible != total)
            text = translated("explode view parts counter", "Parts: {visible}/{total}",
                              {{"visible", visible}, {"total", total}});
        else
            text = QString::fromStdString(core::format_text(
                support::ngettext("Part: {count}", "Parts: {count}", static_cast<long>(total)), {{"count", total}}));
        count_text_ = text;
        const core::GeneralParametersPtr params = core::get_general_parameters();
        auto* owner = dynamic_cast<view::OverlayOwner*>(window());
        // The panel is used only if the parameters ask for it and the top-level window offers one;
        // otherwise the counter is drawn in the viewport. Going to the panel removes the viewport
        // text, so the number does not appear twice.
        if (params && params->hud_text_in_panel && owner && owner->offers_hud_panel()) {
            remove_fallback(Fallback::Count);
            owner->hud_panel_set_line(PANEL_COUNT_KEY, str(text), PANEL_COUNT_LINE);
        } else {
            show_fallback(Fallback::Count, str(text));
        }
    });
}

void ExplodeViewWidget::show_empty_message(const QString& results_root) {
    guarded("Empty message", [&] {
        remove_fallback(Fallback::Empty);
        // The counter is taken away first, so that it does not stand beside the message.
        hide_count();
        const std::string text =
            str(translated("explode view empty message", "No split result STL files found.")) + "\n" +
            str(translated("explode view empty message", "Directory: {path}", {{"path", str(results_root)}})) + "\n" +
            str(translated("explode view empty message", "Generate splits to use the Explode View."));
        show_fallback(Fallback::Empty, text);
        plt_->renderer()->ResetCameraClippingRange();
    });
    force_render();
}

void ExplodeViewWidget::hide_empty_message() {
    remove_fallback(Fallback::Empty);
    force_render();
}

// Reads back what a fallback actor displays. An unknown name and a text that is not on screen both
// give nullopt, while an actor without input gives an empty string.
std::optional<QString> ExplodeViewWidget::fallback_text(const std::string& which) const {
    static const std::map<std::string, Fallback> names{{"help", Fallback::Help},
                                                       {"toggles", Fallback::Toggles},
                                                       {"count", Fallback::Count},
                                                       {"results", Fallback::Results},
                                                       {"empty", Fallback::Empty}};
    const auto name = names.find(which);
    if (name == names.end()) return std::nullopt;
    const auto it = fallbacks_.find(name->second);
    if (it == fallbacks_.end() || !it->second) return std::nullopt;
    return QString::fromUtf8(it->second->GetInput() ? it->second->GetInput() : "");
}

void ExplodeViewWidget::style_fallback(Fallback which, vtkTextActor* actor) const {
    if (!actor) return;
    const view::ViewportColors colours = theme_colours();
    vtkTextProperty* prop = actor->GetTextProperty();
    const view::Rgb fg = colour_or(colours.text_color, {0.0, 0.0, 0.0});
    const view::Rgb bg = colour_or(colours.text_bg, {1.0, 1.0, 1.0});
    prop->SetColor(fg[0], fg[1], fg[2]);
    prop->SetBackgroundColor(bg[0], bg[1], bg[2]);
    // An alpha of zero or less counts as not set and becomes 0.7. Only the counter and the empty
    // message follow the theme: with a theme alpha of 0.4 they get 0.4, while help, toggles and
    // results keep 0.7.
    const double alpha = colours.text_alpha > 0.0 ? colours.text_alpha : 0.7;
    const bool own_alpha = which == Fallback::Count || which == Fallback::Empty;
    prop->SetBackgroundOpacity(own_alpha ? alpha : 0.7);
}

// Fallback texts: help, toggles and results stack down from the top-left corner; the counter
// sits in the bottom-left corner and the empty message in the middle, clear of the HUD.
void ExplodeViewWidget::show_fallback(Fallback which, const std::string& text) {
    guarded("Fallback text", [&] {
        // Indexing the map creates an empty entry for a text not shown yet, and that null pointer
        // marks it as fresh. An existing actor is reused and only updated, so it is added to the
        // renderer once.
        vtkSmartPointer<vtkTextActor>& actor = fallbacks_[which];
        const bool fresh = !actor;
        if (fresh) actor = vtkSmartPointer<vtkTextActor>::New();
        actor->SetInput(text.c_str());
        vtkTextProperty* prop = actor->GetTextProperty();
        const double ratio = pixel_ratio(vtk_widget_);
        // The font grows with the pixel ratio, as VTK measures in device pixels: a ratio of 2
        // doubles it.
        prop->SetFontSize(static_cast<int>(std::lround(HUD_FONT * ratio)));
        if (which == Fallback::Help || which == Fallback::Toggles) prop->SetFontFamilyToCourier();
        // Top left is set on every call as the common case; the counter and the empty message
        // override it in the switch.
        prop->SetJustificationToLeft();
        prop->SetVerticalJustificationToTop();
        // Positions are fractions of the viewport with y growing upwards, so 0.995 is just under
        // the top edge. They hold at any window size, and a resize needs no update here, unlike
        // for the piece labels.
        actor->GetPositionCoordinate()->SetCoordinateSystemToNormalizedViewport();
        double x = 0.005, y = 0.995;
        switch (which) {
            case Fallback::Help: y = 0.995; break;
            case Fallback::Toggles: y = 0.93; break;
            case Fallback::Results: y = 0.86; break;
            case Fallback::Count:
                y = 0.01;
                prop->SetVerticalJustificationToBottom();
                break;
            case Fallback::Empty:
                x = 0.5;
                y = 0.5;
                prop->SetJustificationToCentered();
                prop->SetVerticalJustificationToCentered();
                break;
        }
        actor->SetPosition(x, y);
        actor->PickableOff();
        style_fallback(which, actor);
        if (fresh) plt_->renderer()->AddActor2D(actor);
    });
    force_render();
}

void ExplodeViewWidget::remove_fallback(Fallback which) {
    const auto it = fallbacks_.find(which);
    if (it == fallbacks_.end()) return;
    guarded("Fallback removal", [&] {
        if (plt_ && plt_->renderer() && it->second) plt_->renderer()->RemoveActor2D(it->second);
    });
    // The entry is erased rather than set to null, because other methods take its presence in the
    // map as the sign that the text is shown. It goes even when there is no renderer to remove the
    // actor from.
    fallbacks_.erase(it);
}

// ---- Labels ----

vtkSmartPointer<vtkTextActor> ExplodeViewWidget::_make_label(const Piece& piece, const QString& text) {
    const view::ViewportColors colours = theme_colours();
    auto label = vtkSmartPointer<vtkTextActor>::New();
    label->SetInput(str(text).c_str());
    vtkTextProperty* prop = label->GetTextProperty();
    prop->SetColor(colours.label_fg.data());
    prop->SetBackgroundColor(colours.label_bg.data());
    prop->SetBackgroundOpacity(colours.label_bg_opacity);
    prop->BoldOn();
    prop->SetFontSize(static_cast<int>(std::lround(LABEL_FONT * pixel_ratio(vtk_widget_))));
    prop->SetJustificationToCentered();
    prop->SetVerticalJustificationToCentered();
    label->PickableOff();
    // The position is in display pixels, so it goes stale whenever the camera, the widget's size
    // or the piece changes. _update_all_labels has to run after each of these.
    label->GetPositionCoordinate()->SetCoordinateSystemToDisplay();
    // clear_labels removes the actor by this same name, so both must build it alike.
    plt_->add_actor(label, "label:" + str(piece.normalized));
    return label;
}

void ExplodeViewWidget::build_labels(const QStringList& files) {
    const auto started = std::chrono::steady_clock::now();
    guarded("Labels", [&] {
        // This also hides the help, the toggles line and the counter. Only the counter comes back
        // below, and only if there are pieces.
        clear_labels();
        for (std::size_t i = 0; i < pieces_.size(); ++i) {
            Piece& piece = pieces_[i];
            // Files are matched to pieces by index, so the list must be in the order of pieces_.
            // Pieces beyond its end are labelled from their own path.
            const QString file = i < static_cast<std::size_t>(files.size()) ? files[static_cast<int>(i)] : piece.path;
            piece.label_text = _piece_label(file);
            piece.label = _make_label(piece, piece.label_text);
        }
        _update_all_labels();
        // No render here, since one follows at the end for all labels together.
        _apply_labels_visibility(false);
        logger().debug("explode: ", pieces_.size(), " labels in ",
                       std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count(),
                       " ms");
        if (!pieces_.empty()) show_count();
        plt_->renderer()->ResetCameraClippingRange();
    });
    force_render();
}

void ExplodeViewWidget::finalize_after_camera_set(const QStringList& files) { build_labels(files); }

void ExplodeViewWidget::clear_labels() {
    guarded("Clear labels", [&] {
        for (Piece& piece : pieces_) {
            if (piece.label) plt_->remove_actor("label:" + str(piece.normalized), false);
            piece.label = nullptr;
            piece.label_text.clear();
        }
    });
    hide_help();
    hide_count();
    remove_fallback(Fallback::Toggles);
}

void ExplodeViewWidget::_update_all_labels() {
    if (!plt_) return;
    vtkRenderer* renderer = plt_->renderer();
    if (!renderer) return;
    guarded("Label positions", [&] {
        for (Piece& piece : pieces_) {
            if (!piece.label) continue;
            // The label follows the piece by its displacement since loading. A centre at (10, 0,
            // 0) with a piece moved from (0, 0, 0) to (5, 0, 0) gives the anchor (15, 0, 0).
            const Vec3 anchor = add(piece.center0, {piece.position[0] - piece.init_pos[0],
                                                     piece.position[1] - piece.init_pos[1],
                                                     piece.position[2] - piece.init_pos[2]});
            renderer->SetWorldPoint(anchor[0], anchor[1], anchor[2], 1.0);
            renderer->WorldToDisplay();
            // The pointer leads into the renderer's own storage, which the next piece's conversion
            // overwrites, so the values are used at once.
            const double* display = renderer->GetDisplayPoint();
            piece.label->SetDisplayPosition(static_cast<int>(std::lround(display[0])),
                                            static_cast<int>(std::lround(display[1])));
        }
    });
}

void ExplodeViewWidget::_apply_labels_visibility(bool render) {
    for (Piece& piece : pieces_) {
        if (!piece.label) continue;
        // A label needs both the global switch and a visible piece. Its text stays in label_text,
        // so emptying the actor's input loses nothing and the label can come back.
        const bool shown = labels_visible_ && is_visible(piece);
        piece.label->SetInput(shown ? str(piece.label_text).c_str() : "");
        piece.label->SetVisibility(shown);
    }
    if (render) force_render();
}

void ExplodeViewWidget::toggle_labels_visibility() {
    const auto started = std::chrono::steady_clock::now();
    // The switch is flipped first, because the label visibility, the toggles line and the button
    // highlight below all read it.
    labels_visible_ = !labels_visible_;
    _apply_labels_visibility();
    _show_toggles_hint();
    _refresh_labels_button_indicator();
    logger().debug("explode: labels ", labels_visible_ ? "on" : "off", " in ",
                   std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count(), " ms");
}

}  // namespace morcela::ui::widgets
