// The panel's named actions of the selection session: tolerance steps, Stop, Erase, Fill,
// Clean, the Smooth border actions, the brush toggles, undo and redo.

#include "core/log.hpp"
#include "services/window_services.hpp"
#include "smart_select/auto_tune_worker.hpp"
#include "smart_select/border_tips.hpp"
#include "smart_select/clean.hpp"
#include "smart_select/fill.hpp"
#include "smart_select/grow_progress_box.hpp"
#include "smart_select/selector_grow.hpp"
#include "smart_select/smart_select_session.hpp"
#include "widgets/translation.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <deque>

namespace morcela::smart_select {

namespace {

// Runs the panel's buttons by name on the selector's face set. handle_smart_action builds the
// selector on first need, turns requests away while a scan runs, closes an open brush mode and
// then calls one action. The editing actions push an undo entry before they change
// selector_->_sel, then redraw and emit selection_changed. Fill and smooth border catch the
// failures of their geometry steps and still redraw; other exceptions from these actions are
// logged by the dispatcher.
const core::Logger& logger() { return core::get_logger("morcela.smart_select.actions"); }

// The wait cursor for the duration of an action, shown before the work starts.
class WaitCursor {
public:
    explicit WaitCursor(bool on) : on_(on) {
        if (!on_) return;
        QApplication::setOverrideCursor(Qt::WaitCursor);
        // User input is held back here, since a click or key handled inside this call could start
        // a second action before the first has begun. The destructor pops the one cursor pushed
        // here, on early returns and exceptions too.
        QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    }
    ~WaitCursor() {
        if (on_) QApplication::restoreOverrideCursor();
    }

private:
    bool on_;
};

QString current_text(double tol_deg) {
    char number[32];
    std::snprintf(number, sizeof number, "%.0f", tol_deg * 10.0);
    return widgets::translated("extract", "Current: {pct:.0f}%").replace(QStringLiteral("{pct:.0f}"), number);
}

}  // namespace

void SmartSelectSession::handle_smart_action(const std::string& name) {
    if (!selector_) {
        // Stop does not trigger the lazy build; the other names do when the hook is set. A build
        // that throws leaves selector_ empty, and the action is dropped.
        if (name == "stop" || !hooks_.build_selector) return;
        try {
            selector_ = hooks_.build_selector();
        } catch (const std::exception& e) {
            logger().debug("lazy selector build failed: ", e.what());
        }
        if (!selector_) return;
    }
    static const char* slow[] = {"plus", "minus", "stop", "fill", "clean", "smooth_border", "smooth_border_refresh"};
    const WaitCursor cursor(std::find(std::begin(slow), std::end(slow), name) != std::end(slow));
    if (name == "stop") {
        if (scan_running() && worker_) {
            // This only requests the end: the call returns at once and the scan thread stops when
            // it next checks for interruption. Stop has to be handled before
            // refuse_while_scanning, which would turn it away.
            worker_->requestInterruption();
            set_status(widgets::translated("extract progress", "Stopping\u2026"));
        }
        return;
    }
    // The scan grows on its thread: nothing else may touch the engine until it ends.
    if (refuse_while_scanning()) return;
    if (!selector_->_topology_ready) return;
    // The toggles come before the two mode exits below. After them, a press meant to switch the
    // brush off would find it already off and switch it on again.
    if (name == "paint") return toggle_paint_mode();
    if (name == "paintsphere") return toggle_sphere_mode();
    // Leaving a brush finishes its open stroke, so the action starts from a settled selection.
    if (paint_mode()) exit_paint_mode();
    if (sphere_mode()) exit_sphere_mode();
    try {
        if (name == "plus")
            tolerance_step(+0.5);
        else if (name == "minus")
            tolerance_step(-0.5);
        else if (name == "erase")
            erase_action();
        else if (name == "fill")
            fill_action();
        else if (name == "clean")
            clean_action();
        else if (name == "smooth_border")
            smooth_border_action();
        else if (name == "smooth_border_off") {
            refresh_visuals();
            show_raw_border_curve();
        } else if (name == "smooth_border_refresh") {
            refresh_visuals();
            show_smooth_border_curve();
        } else if (name == "undo")
            undo_action();
        else if (name == "redo")
            redo_action();
    } catch (const std::exception& e) {
        logger().error("Error handling smart action: ", name, ": ", e.what());
    }
}

void SmartSelectSession::tolerance_step(double delta) {
    SmartSelector& s = *selector_;
    const double old = s.flat_tol_deg;
    // The tolerance stays between 0.5 and 90 degrees: 89.8 plus a step gives 90, 0.7 minus a step
    // gives 0.5. A step down needs a seed and a real decrease, so at 0.5 it only repeats the
    // status text.
    double now = delta > 0 ? std::min(90.0, old + delta) : std::max(0.5, old + delta);
    if (delta < 0) {
        if (s._seed < 0) return;
        if (!(now < old)) {
            set_status(current_text(old));
            return;
        }
    }
    // The new tolerance is on the selector while the region grows, so the Cancelled branch has to
    // put the old one back.
    s.flat_tol_deg = now;
    const FaceId seed = s._seed;
    FaceSet region;
    GrowProgressBox box(services_.window_widget());
    try {
        if (seed >= 0) {
            const int sign = _auto_pick_sign(s, seed);
            const FaceSet blocked = _blocked_for_growth(seed);
            region = _grow_fixed_type(s, seed, sign, {}, [&box](std::size_t n) { return box.on_progress(n); },
                                      blocked.empty() ? nullptr : &blocked);
        }
    } catch (const Cancelled&) {
        s.flat_tol_deg = old;
        set_status(current_text(old));
        box.close();
        return;
    }
    // Pushed only after the growth has succeeded: a cancelled step leaves neither an undo entry
    // nor a changed selection.
    push_undo();
    s._sel = _apply_smart_region(std::move(region));
    set_status(current_text(now));
    box.enter_display_phase();
    refresh_visuals();
    box.close();
    emit selection_changed();
}

void SmartSelectSession::erase_action() {
    push_undo();
    SmartSelector& s = *selector_;
    s._sel.clear();
    // Without a seed a later step down returns at once and a step up grows no region, so the
    // erased area does not come back through the tolerance buttons.
    s._seed = -1;
    frozen_snapshot.clear();
    frozen_seed = -1;
    update_sel_info();
    clear_visuals();
    update_run_btn();
    emit selection_changed();
}

void SmartSelectSession::fill_action() {
    SmartSelector& s = *selector_;
    push_undo();
    // This copy is taken before do_fill changes _sel in place; the difference between the two is
    // what the fill added.
    const FaceSet former = s._sel;
    const auto confirm = [this](std::size_t count) {
        QString text = widgets::translated("extract", "An enclosed area of {count} faces was found inside the selection.\nFill it too?");
        QMessageBox box(QMessageBox::Question, widgets::translated("extract", "Fill"),
                        text.replace(QStringLiteral("{count}"), QString::number(qulonglong(count))),
                        QMessageBox::Yes | QMessageBox::No, services_.window_widget());
        box.setObjectName(QStringLiteral("fill_big_pocket"));
        return box.exec() == QMessageBox::Yes;
    };
    try {
        do_fill(s, [](const std::string& line) { logger().debug("[fill] ", line); }, FILL_BLADE_THICKNESS,
                fill_holes_only, confirm);
    } catch (const std::exception& e) {
        logger().warning("fill action failed: ", e.what());
    }
    // Bridges: each new face without contact gets its shortest run of unselected faces to the
    // former selection.
    const FaceSet added = set_difference(s._sel, former);
    // selected covers former and new faces, before the former ones alone. Both stay fixed during
    // the loop, so one search does not see the bridge found by another.
    if (!added.empty() && s._adj && !former.empty()) {
        const Mask selected = s._sel.mask(s.face_count());
        const Mask before = former.mask(s.face_count());
        std::vector<FaceId> bridge;
        // Serves as visited mark and as way back: -1 is unvisited, otherwise the face from which
        // this one was reached. The start points to itself.
        std::vector<FaceId> from(s.face_count(), -1);
        for (FaceId start : added) {
            bool touches = false;
            for (FaceId g : s._adj->row(start)) touches = touches || before[std::size_t(g)];
            if (touches) continue;
            std::vector<FaceId> reached{start};
            from[std::size_t(start)] = start;
            std::deque<FaceId> queue{start};
            FaceId end = -1;
            while (!queue.empty() && end < 0) {
                const FaceId f = queue.front();
                queue.pop_front();
                // The search spreads breadth first through unselected faces, so the first face
                // found beside the former selection ends a shortest run.
                for (FaceId g : s._adj->row(f))
                    if (before[std::size_t(g)]) end = f;
                if (end >= 0) break;
                for (FaceId g : s._adj->row(f))
                    if (from[std::size_t(g)] < 0 && !selected[std::size_t(g)]) {
                        from[std::size_t(g)] = f;
                        reached.push_back(g);
                        queue.push_back(g);
                    }
            }
            // Walks back from the end to the start. With start S, from[A] = S, from[B] = A and B
            // beside the former selection, it adds B and A. When no way was found, end is -1 and
            // nothing is added.
            for (FaceId f = end; f >= 0 && f != start; f = from[std::size_t(f)]) bridge.push_back(f);
            // Only the entries this search touched are reset, which spares a pass over the whole
            // mesh for each new face.
            for (FaceId f : reached) from[std::size_t(f)] = -1;
        }
        if (!bridge.empty()) {
            s._sel.insert_all(FaceSet::from_unsorted(bridge));
            logger().debug("[fill] Bridged ", bridge.size(), " face(s)");
        }
    }
    if (clean_active)
        _run_clean(false);
    else
        refresh_visuals();
    emit selection_changed();
}

void SmartSelectSession::clean_action() {
    // An unchecked checkable button means Clean was switched off: only the display is refreshed,
    // without an undo entry or a selection signal.
    if (refs_.clean_btn && refs_.clean_btn->isCheckable() && !refs_.clean_btn->isChecked()) {
        clean_active = false;
        refresh_visuals();
        return;
    }
    clean_active = true;
    // The tag lets undo_action recognise this entry and switch the clean state off along with the
    // selection.
    push_undo(StateTag::clean);
    _run_clean(true);
    emit selection_changed();
}

void SmartSelectSession::smooth_border_action() {
    SmartSelector& s = *selector_;
    push_undo();
    try {
        const std::size_t before = s._sel.size();
        // Fills holes only and passes no confirm callback, unlike fill_action, which uses the
        // session's setting and asks. A failure here does not keep the clean step below from
        // running.
        do_fill(s, [](const std::string& line) { logger().debug("[smooth-border] ", line); }, FILL_BLADE_THICKNESS,
                true, {});
        if (s._sel.size() > before) logger().info("[smooth-border] fill holes: ", s._sel.size() - before, " face(s) added");
    } catch (const std::exception& e) {
        logger().warning("smooth border fill failed: ", e.what());
    }
    try {
        do_clean(s, [](const std::string& line) { logger().debug("[smooth-border] ", line); });
        if (!s._debug_tip_fixes.empty()) {
            const int applied = apply_tip_fixes(s);
            logger().info("[smooth-border] ", applied, " tip fix(es) applied automatically (geometry changed, no dialog)");
            // The tip fixes change the geometry, so the points held by the session no longer match
            // the selector and are dropped before the redraw.
            points_ = nullptr;
        }
    } catch (const std::exception& e) {
        logger().warning("smooth border action failed: ", e.what());
    }
    // Taken after both steps, so the snapshot holds the filled and cleaned selection.
    frozen_snapshot = s._sel;
    has_frozen_snapshot = true;
    refresh_visuals();
    show_smooth_border_curve();
    emit selection_changed();
}

void SmartSelectSession::undo_action() {
    if (undo_.undo(target())) {
        // The last scan's "Current: n%" no longer describes what is selected.
        set_status(widgets::translated("extract", "Selection undone."));
        has_frozen_snapshot = true;
        // Undoing a Clean also releases the smooth border and clean states before the redraw. For
        // other entries a true result from _after_paint_change means that no full refresh is
        // needed.
        if (undo_.last_undone_tag() == StateTag::clean) {
            _release_smooth_border();
            _release_clean();
            refresh_visuals();
        } else if (!_after_paint_change()) {
            refresh_visuals();
        }
        update_run_btn();
        emit selection_changed();
    }
}

void SmartSelectSession::redo_action() {
    if (undo_.redo(target())) {
        set_status(widgets::translated("extract", "Selection redone."));
        has_frozen_snapshot = true;
        if (!_after_paint_change()) refresh_visuals();
        update_run_btn();
        emit selection_changed();
    }
}

}  // namespace morcela::smart_select
