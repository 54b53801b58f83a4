// The Extract panel in the Options pane: the enable rule, the handlers of its controls and the
// border-curve navigation. Its widgets are built in extract_panel_widgets.cpp.
#include "extract/extract_panel.hpp"

#include "core/log.hpp"
#include "core/utils.hpp"
#include "extract/border_navigation.hpp"
#include "extract/extract_autofill.hpp"
#include "extract/extract_tool.hpp"
#include "paint/paint_layer.hpp"
#include "services/window_services.hpp"
#include "smart_select/selection_display.hpp"
#include "view/plotter.hpp"
#include "widgets/preview_button.hpp"
#include "widgets/translation.hpp"

#include <QBoxLayout>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>

#include <vtkRenderer.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace morcela::extract_ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.extract.panel"); }

// Sets a widget from code without running the slots connected to it, which would otherwise treat
// the value as a user's edit. Checkable widgets get setChecked, the others setValue; a null widget
// is skipped.
template <typename W, typename V>
void set_quietly(W* widget, const V& value) {
    if (!widget) return;
    const QSignalBlocker block(widget);
    if constexpr (std::is_same_v<W, QCheckBox> || std::is_same_v<W, QPushButton>)
        widget->setChecked(value);
    else
        widget->setValue(value);
}

// Rounds to one decimal: 0.52 becomes 0.5.
double round1(double v) { return std::round(v * 10.0) / 10.0; }

}  // namespace

// Returns null when the pane has no layout or the layout no parent widget, so callers have to
// check. Otherwise the pane's widget is the panel's Qt parent.
ExtractPanel* ExtractPanel::show_in_options_pane(ExtractTool& tool) {
    QBoxLayout* layout = tool.services().options_pane_layout();
    if (!layout || !layout->parentWidget()) {
        logger().debug("Options pane not found");
        return nullptr;
    }
    auto* panel = new ExtractPanel(tool, layout->parentWidget());
    // With four items the panel goes to position 3, before the last one; an empty layout gives
    // max(0, -1), so position 0.
    layout->insertWidget(std::max(0, layout->count() - 1), panel);  // above the closing item
    panel->show();
    return panel;
}

ExtractPanel::ExtractPanel(ExtractTool& tool, QWidget* parent) : QFrame(parent), tool_(tool), state_(tool.state()) {
    setObjectName(QStringLiteral("extractOptionsFrame"));
    // Starting a running single-shot timer restarts it, so a burst of edits leads to one refresh
    // after the last of them.
    segment_timer_.setSingleShot(true);
    segment_timer_.setInterval(SEGMENT_REFRESH_MS);
    rebuild_timer_.setSingleShot(true);
    rebuild_timer_.setInterval(PREVIEW_REBUILD_MS);
    connect(&segment_timer_, &QTimer::timeout, this, &ExtractPanel::on_segment_timer);
    connect(&rebuild_timer_, &QTimer::timeout, this, &ExtractPanel::on_rebuild_timer);
    build();
}

void ExtractPanel::take_down() {
    // The timers stop first, so no delayed refresh works on a panel being removed. The session's
    // references to the panel are emptied before the widgets go, and deleteLater leaves the
    // deletion to the event loop, so a slot still running on this panel can finish.
    segment_timer_.stop();
    rebuild_timer_.stop();
    if (smart_select::SmartSelectSession* session = tool_.session()) session->panel() = {};
    hide();
    deleteLater();
    refs_ = {};
    state_.clean_active = false;
}

// ---- enable rule and parameter blocks ----

void ExtractPanel::update_run_btn() {
    // Works out the enabled state anew from the selection, the type of cut and the engine, so it
    // has to be called again after a change to one of them. Run needs a selection, a matching
    // engine and a mode other than patch; Preview needs only the first two.
    smart_select::SmartSelectSession* session = tool_.session();
    const smart_select::SmartSelector* s = session ? session->_selector() : nullptr;
    const bool has = s && !s->_sel.empty();
    const bool patch = state_.fill_mode == "patch";
    // A failed rebuild left the previous body's engine: nothing is cut from it.
    const bool engine_ok = !tool_.engine_failed();
    if (refs_.run_btn) {
        refs_.run_btn->setEnabled(has && !patch && engine_ok);
        // The engine's failure is tested before the patch case, so its tooltip wins when both
        // apply. With neither, the button gets back the tip kept in its own_tip property.
        if (!engine_ok)
            refs_.run_btn->setToolTip(widgets::translated("extract tooltips", "The selection engine does not match the body (its rebuild failed): restart Extract."));
        else if (patch)
            refs_.run_btn->setToolTip(widgets::translated("extract tooltips", "Patch uses the Preview: click Preview, then confirm with OK."));
        else
            refs_.run_btn->setToolTip(refs_.run_btn->property("own_tip").toString());
    }
    if (refs_.preview_btn) {
        refs_.preview_btn->setEnabled(has && engine_ok);
        widgets::style_preview_button(refs_.preview_btn, has && engine_ok);
    }
    if (refs_.tenon_chk) refs_.tenon_chk->setEnabled(has);
    if (refs_.tenon_sub) refs_.tenon_sub->setEnabled(has);
}

void ExtractPanel::apply_mode_panels(const std::string& mode) {
    // Changes visibility only and leaves state_.fill_mode alone, so border navigation can show the
    // controls for a framed curve whose type of cut differs from the general one.
    const bool patch = mode == "patch";
    if (refs_.interlock_params) refs_.interlock_params->setVisible(mode == "interlocking");
    if (refs_.offset_params) refs_.offset_params->setVisible(mode == "offset");
    if (refs_.tenon_sep) refs_.tenon_sep->setVisible(patch);
    if (refs_.tenon_chk) refs_.tenon_chk->setVisible(patch);
    // The tenon details need both patch mode and the tenon switched on.
    const bool sub = patch && state_.tenon_enabled;
    for (QWidget* w : {static_cast<QWidget*>(refs_.tenon_size_row.data()),
                       static_cast<QWidget*>(refs_.tenon_invert_chk.data()), refs_.tenon_sub.data()})
        if (w) w->setVisible(sub);
}

// ---- handlers ----

void ExtractPanel::clear_all_selection() {
    smart_select::SmartSelectSession* session = tool_.session();
    smart_select::SmartSelector* s = session ? session->_selector() : nullptr;
    if (s) {
        s->_sel.clear();
        s->_seed = -1;
        // The frozen snapshot and its seed are emptied together with the live selection, so the
        // old faces do not remain in the session.
        session->frozen_snapshot.clear();
        session->has_frozen_snapshot = false;
        session->frozen_seed = -1;
        session->clear_visuals();
        session->update_sel_info();
        update_run_btn();
    }
    // Done even without a selector. Signals are blocked, so checking the button does not start its
    // handler.
    set_quietly(refs_.smart_btn.data(), true);
}

void ExtractPanel::on_prop_changed(int value) {
    if (refs_.prop_val_lbl) refs_.prop_val_lbl->setText(QString::number(value) + "%");
    // The label and the panel's state follow the slider even during a scan; only the writes to the
    // session and its selector are held back.
    state_.smart_prop_pct = value;
    smart_select::SmartSelectSession* session = tool_.session();
    if (!session || !session->_selector()) return;
    // The scan sets the tolerance on its thread until it ends.
    if (session->scan_running()) return;
    // One slider step is a tenth of a degree: 25 sets a tolerance of 2.5 degrees.
    session->_selector()->flat_tol_deg = value / 10.0;
    session->smart_prop_pct = value;
    session->set_status(QStringLiteral("Limit: %1%").arg(value));
}

void ExtractPanel::on_prop_released() {
    smart_select::SmartSelectSession* session = tool_.session();
    if (!session) return;
    // Unlike the drag handler, which skips a running scan silently, the release tells the user
    // through the session.
    if (session->scan_running()) {
        session->refuse_while_scanning();
        return;
    }
    std::string answer;
    try {
        answer = session->refresh_tol_selection();
    } catch (const std::exception& e) {
        logger().error("Propagation refresh failed: ", e.what());
        return;
    }
    // Only a cancelled refresh is rolled back, and only if the value before the drag was recorded.
    // Slider, label, panel state, session and selector all return to it: 30 brings back 30% and
    // 3.0 degrees.
    if (answer != "cancelled" || !state_.smart_prop_pct_before_drag) return;
    const int before = *state_.smart_prop_pct_before_drag;
    set_quietly(refs_.prop_slider.data(), before);
    if (refs_.prop_val_lbl) refs_.prop_val_lbl->setText(QString::number(before) + "%");
    state_.smart_prop_pct = before;
    session->smart_prop_pct = before;
    if (session->_selector()) session->_selector()->flat_tol_deg = before / 10.0;
    session->set_status(QStringLiteral("Limit: %1%").arg(before));
}

void ExtractPanel::on_smooth_toggled(bool on) {
    smart_select::SmartSelectSession* session = tool_.session();
    if (session && session->scan_running()) {
        // The click has already flipped the button, so it is set back to the opposite of on,
        // quietly, to avoid entering this handler again.
        set_quietly(refs_.smooth_border_btn.data(), !on);
        session->refuse_while_scanning();
        return;
    }
    state_.smooth_border = on;
    if (on) {
        warn_smooth_border_painted_once();
        // Has to come before the step is copied to the session below, so that the action works
        // with the pre-filled length. A length the user has set is left alone.
        if (!state_.smooth_step_user_set) prefill_step_from_selection();
    }
    // Sampled before the action runs, so the decision to re-enter rests on what was shown at the
    // time of the click.
    const bool had_preview = state_.any_preview_active();
    if (session) {
        session->smooth_border = on;
        session->smooth_step_mm = state_.smooth_step_mm;
        try {
            session->handle_smart_action(on ? "smooth_border" : "smooth_border_off");
        } catch (const std::exception& e) {
            logger().error("Smooth border: ", e.what());
        }
        // The session has the last word: its flag is read back after the action, even after an
        // exception, so the panel's state follows what the session holds.
        state_.smooth_border = session->smooth_border;
    }
    if (had_preview && tool_.operations().reenter_preview) tool_.operations().reenter_preview();
}

void ExtractPanel::warn_smooth_border_painted_once() {
    try {
        smart_select::SmartSelectSession* session = tool_.session();
        const smart_select::SmartSelector* s = session ? session->_selector() : nullptr;
        if (!s || !s->_src_tri) return;
        services::WindowServices& services = tool_.services();
        const auto folder = services.project_dir();
        // The error_code form makes a file system error count as no paint table instead of
        // throwing.
        std::error_code ec;
        if (!folder || !std::filesystem::exists(paint::table_path(*folder), ec)) return;
        const auto body = services.current_file();
        const std::string path = body ? body->string() : std::string();
        // The notice appears once for each change of body. Only the last path is remembered, so
        // going to another painted body and back shows it again.
        if (state_.smooth_paint_warned_path && *state_.smooth_paint_warned_path == path) return;
        // Recorded before the message is shown, so a second call made while it is open does not
        // repeat it.
        state_.smooth_paint_warned_path = path;
        services.show_message({.icon = QMessageBox::Information,
                               .text = widgets::translated("extract",
                                                           "Smooth border rebuilds the surface along the cut.\nOn a painted "
                                                           "model, some colours along the cut may be incorrect or "
                                                           "incomplete.\nYou can repaint them with Colorize after the "
                                                           "extraction."),
                               .title = widgets::translated("extract", "Smooth border"),
                               .object_name = QStringLiteral("extract_smooth_border_notice")});
    } catch (const std::exception& e) {
        logger().error("Painted-model warning: ", e.what());
    }
}

// Proposes a segment length equal to the mean edge length of the first border loop. A 62.4 mm loop
// of 120 points gives 0.52, rounded to 0.5; the result is kept between 0.1 and 10.
void ExtractPanel::prefill_step_from_selection() {
    try {
        smart_select::SmartSelectSession* session = tool_.session();
        const smart_select::SmartSelector* s = session ? session->_selector() : nullptr;
        if (!s || s->_sel.empty()) return;
        const std::vector<Eigen::MatrixX3d> loops = selection_border_loops(*s);
        if (loops.empty() || loops.front().rows() < 3) return;
        const Eigen::MatrixX3d& loop = loops.front();
        double total = 0.0;
        // The modulo joins the last point to the first, so the closing edge is counted and the
        // number of edges equals the number of points.
        for (Eigen::Index i = 0; i < loop.rows(); ++i) total += (loop.row((i + 1) % loop.rows()) - loop.row(i)).norm();
        const double value = std::clamp(round1(total / static_cast<double>(loop.rows())), 0.1, 10.0);
        set_quietly(refs_.smooth_step_spin.data(), value);
        // Read back from the spin box, which may limit or round the value, so that state and
        // display agree.
        state_.smooth_step_mm = refs_.smooth_step_spin ? refs_.smooth_step_spin->value() : value;
        session->smooth_step_mm = state_.smooth_step_mm;
    } catch (const std::exception& e) {
        logger().error("Segment length pre-fill: ", e.what());
    }
}

void ExtractPanel::on_step_changed(double value) {
    state_.smooth_step_mm = value;
    // From now on the pre-fill stays away. The pre-fill itself sets the spin box with signals
    // blocked and does not touch this flag.
    state_.smooth_step_user_set = true;
    if (auto* s = tool_.session()) s->smooth_step_mm = value;
    if (refs_.smooth_border_btn && refs_.smooth_border_btn->isChecked()) segment_timer_.start();
}

void ExtractPanel::on_segment_timer() {
    // Checked again at the timeout, because smoothing may have been switched off while the timer
    // was running.
    if (!refs_.smooth_border_btn || !refs_.smooth_border_btn->isChecked()) return;
    if (smart_select::SmartSelectSession* session = tool_.session()) {
        try {
            session->handle_smart_action("smooth_border_refresh");
        } catch (const std::exception& e) {
            logger().error("Smooth border refresh: ", e.what());
        }
    }
    if (state_.any_preview_active() && tool_.operations().reenter_preview) tool_.operations().reenter_preview();
}

void ExtractPanel::on_fill_mode_clicked(QAbstractButton* button, bool checked) {
    // Ignores the button that is being released, and the checks made by zoom_to_loop, which raises
    // the guard while it matches the buttons to the framed curve.
    if (!checked || state_.mode_btn_guard) return;
    std::string mode = button->property("fill_mode").toString().toStdString();
    if (mode.empty()) mode = "interlocking";
    ExtractOperations& ops = tool_.operations();
    // Per-curve branch: the framed curve's own type of cut.
    if (state_.loop_nav_idx >= 0 && state_.loop_nav_centroid && (mode == "interlocking" || mode == "patch") &&
        state_.any_preview_active() && state_.fill_mode != "offset") {
        // Only the framed loop's entry changes; state_.fill_mode remains the default for curves
        // without a mode of their own.
        upsert_loop_params(state_, extract::parse_fill_mode(mode));
        apply_mode_panels(mode);
        if (ops.reenter_preview) ops.reenter_preview();
        return;
    }
    // The previews are left while fill_mode still names the old type of cut; the new one is set
    // afterwards.
    if (state_.any_preview_active() && ops.exit_previews) ops.exit_previews();
    state_.fill_mode = mode;
    if (auto* s = tool_.session()) s->fill_mode = mode;
    apply_mode_panels(mode);
    try {
        update_run_btn();
    } catch (...) {
    }
    if (mode == "offset") prefill_offset_from_selection();
}

void ExtractPanel::prefill_offset_from_selection() {
    try {
        smart_select::SmartSelectSession* session = tool_.session();
        const smart_select::SmartSelector* s = session ? session->_selector() : nullptr;
        if (!s || s->_sel.empty()) return;
        const extract::BorderComplexity complexity = extract::measure_border_complexity(selected_faces_mesh(*s));
        if (complexity.loops.empty()) return;
        // The loop with the highest complexity ratio decides, as a single offset value serves all
        // of them.
        const extract::LoopComplexity* worst = &complexity.loops.front();
        for (const auto& loop : complexity.loops)
            if (loop.ratio > worst->ratio) worst = &loop;
        // The box height is divided by 4.5, cut to a whole number and kept within 1 to 5: 20 gives
        // 4.44 and so 4, 3 gives 0 and so 1, 40 gives 8 and so 5.
        const double value = std::clamp(std::trunc(worst->obb_H / 4.5), 1.0, 5.0);
        if (refs_.offset_spin) refs_.offset_spin->setValue(value);  // its handler writes the state
        // Also covers a missing spin box, whose handler would not run.
        state_.offset = value;
    } catch (const std::exception& e) {
        logger().error("Offset pre-fill: ", e.what());
    }
}

void ExtractPanel::after_param_edit(bool per_curve, Redraw interlock, Redraw offset, Redraw patch) {
    if (per_curve) {
        try {
            // The entry is written before any redraw, since the previews read the per-loop
            // entries. A failure here is logged and the redraw still follows.
            upsert_loop_params(state_);
        } catch (const std::exception& e) {
            logger().error("Curve parameters: ", e.what());
        }
    }
    ExtractOperations& ops = tool_.operations();
    // later restarts the shared timer and so merges quick edits, now calls the operation at once
    // if it is set, and any other value does nothing.
    const auto react = [this](Redraw how, const std::function<void()>& now) {
        if (how == Redraw::later)
            rebuild_timer_.start();
        else if (how == Redraw::now && now)
            now();
    };
    // At most one branch runs, and an active patch preview takes precedence over interlocking and
    // offset.
    if (state_.patch_preview_active)
        react(patch, ops.rebuild_patch);
    else if (state_.interlock_preview_active)
        react(interlock, ops.redraw_interlocking);
    else if (state_.offset_preview_active)
        react(offset, ops.rebuild_offset);
}

void ExtractPanel::on_rebuild_timer() {
    ExtractOperations& ops = tool_.operations();
    try {
        // Goes by the preview active at the timeout, not by the one that started the timer; with
        // none active nothing happens.
        if (state_.interlock_preview_active) {
            // The history step comes before the redraw, and only the interlocking preview gets one
            // here.
            if (ops.push_interlocking_history) ops.push_interlocking_history();
            if (ops.redraw_interlocking) ops.redraw_interlocking();
        } else if (state_.offset_preview_active) {
            if (ops.rebuild_offset) ops.rebuild_offset();
        } else if (state_.patch_preview_active) {
            if (ops.rebuild_patch) ops.rebuild_patch();
        }
    } catch (const std::exception& e) {
        logger().error("Preview rebuild: ", e.what());
    }
}

void ExtractPanel::on_exit() {
    // A refusal leaves the tool open and its action checked.
    if (!tool_.confirm_leave()) return;
    tool_.close();
    tool_.sync_action_checked(false);
}

// ---- border-curve navigation ----

void ExtractPanel::zoom_to_loop(int delta) {
    try {
        smart_select::SmartSelectSession* session = tool_.session();
        const smart_select::SmartSelector* s = session ? session->_selector() : nullptr;
        if (!s || s->_sel.empty()) {
            logger().info("Border curves: no selection");
            return;
        }
        const std::vector<Eigen::MatrixX3d> loops = selection_border_loops(*s);
        if (loops.empty()) {
            logger().info("Border curves: the selection has no border loop");
            return;
        }
        std::vector<std::string> kinds;
        // The ring kinds are asked for only while the interlocking preview is active; with an
        // empty list every loop counts as not inner.
        if (state_.interlock_preview_active && tool_.operations().ring_kinds) kinds = tool_.operations().ring_kinds();
        // Seeding comes before loading, so the loop about to be framed already has an entry with a
        // depth.
        seed_loop_entries(state_, loops, kinds);
        const int count = static_cast<int>(loops.size());
        // The loops are not empty here, so count is at least 1 and the position can index them
        // directly.
        const int idx = next_loop_index(state_.loop_nav_idx, delta, count);
        state_.loop_nav_idx = idx;
        // Index and centroid are set together: upsert_loop_params needs both, and the centroid is
        // what finds the entry.
        state_.loop_nav_centroid = loop_centroid(loops[static_cast<std::size_t>(idx)]);
        if (refs_.preview_btn)
            refs_.preview_btn->setText(widgets::translated("extract panel", "Preview ({current}/{total})",
                                                           {{"current", std::to_string(idx + 1)}, {"total", std::to_string(count)}}));
        load_loop_params_into_ui();
        view::Plotter* plt = tool_.services().plotter();
        if (!plt) return;
        const Eigen::MatrixX3d& loop = loops[static_cast<std::size_t>(idx)];
        const Eigen::Vector3d lo = loop.colwise().minCoeff(), hi = loop.colwise().maxCoeff();
        // The margin is 15 percent of the largest extent, so a 40 mm loop gets 6 mm on each side.
        // The tiny minimum keeps the box from having no size at all.
        const double pad = 0.15 * std::max((hi - lo).maxCoeff(), 1e-6);
        if (vtkRenderer* renderer = plt->renderer()) {
            double bounds[6] = {lo.x() - pad, hi.x() + pad, lo.y() - pad, hi.y() + pad, lo.z() - pad, hi.z() + pad};
            renderer->ResetCamera(bounds);
            renderer->ResetCameraClippingRange();
        }
        plt->render();
        // Type of Cut sync: the framed curve's own mode, without leaving a preview.
        const std::string mode = effective_loop_mode(state_, loop);
        // setChecked below emits signals; without the guard on_fill_mode_clicked would take them
        // for a user's choice and could leave the preview.
        state_.mode_btn_guard = true;
        for (QPushButton* b : {refs_.interlocking_btn.data(), refs_.patch_btn.data(), refs_.offset_btn.data()})
            if (b && b->property("fill_mode").toString().toStdString() == mode && !b->isChecked()) b->setChecked(true);
        state_.mode_btn_guard = false;
        apply_mode_panels(mode);
        // Redrawn last, when the framed curve's values are already in the state.
        if (state_.interlock_preview_active && tool_.operations().redraw_interlocking)
            tool_.operations().redraw_interlocking();
    } catch (const std::exception& e) {
        // An exception may come while the guard is up, and leaving it up would make the type of
        // cut buttons ignore later clicks.
        state_.mode_btn_guard = false;
        logger().error("Border curve navigation: ", e.what());
    }
}

// The counterpart of upsert_loop_params: copies the framed entry into the widgets with signals
// blocked, then into the state. The state is read back from each widget, so it holds the value
// after the widget's own limits.
void ExtractPanel::load_loop_params_into_ui() {
    const extract::LoopParams* entry = framed_entry(state_);
    if (!entry) return;
    if (refs_.depth_spin) {
        // Depth, conicity and swap side take the widget's present value into the state even when
        // the entry holds none.
        if (entry->depth) set_quietly(refs_.depth_spin.data(), *entry->depth);
        state_.interlock_depth = refs_.depth_spin->value();
    }
    if (refs_.conicity_spin) {
        if (entry->conicity) set_quietly(refs_.conicity_spin.data(), *entry->conicity);
        state_.interlock_conicity = refs_.conicity_spin->value();
    }
    if (refs_.swap_side_chk) {
        if (entry->swap) set_quietly(refs_.swap_side_chk.data(), *entry->swap);
        state_.interlock_swap_side = refs_.swap_side_chk->isChecked();
    }
    // The tenon values differ: without one in the entry, both widget and state stay as they are.
    if (entry->tenon && refs_.tenon_chk) {
        set_quietly(refs_.tenon_chk.data(), *entry->tenon);
        state_.tenon_enabled = refs_.tenon_chk->isChecked();
    }
    if (entry->tenon_size && refs_.tenon_size_spin) {
        // The entry keeps the size as a double while the widget takes whole percents, so 49.6 is
        // shown as 50.
        set_quietly(refs_.tenon_size_spin.data(), static_cast<int>(std::lround(*entry->tenon_size)));
        state_.tenon_size_pct = refs_.tenon_size_spin->value();
    }
    if (entry->tenon_invert && refs_.tenon_invert_chk) {
        set_quietly(refs_.tenon_invert_chk.data(), *entry->tenon_invert);
        state_.tenon_invert = refs_.tenon_invert_chk->isChecked();
    }
}

}  // namespace morcela::extract_ui
