#pragma once

// The values of the Extract tool that outlive its panel: the options panel reads them when it
// is built and writes them at every change; the previews and the extraction read them. Held by
// the ExtractTool for the whole run (its state()), so the next opening starts
// with the last values, except the fields that each panel build or each session end resets.

#include "extract/interlocking_cap.hpp"

#include <Eigen/Core>

#include <optional>
#include <string>
#include <vector>

namespace morcela::extract_ui {

// While a session is open, the selection session changes Smooth border, Clean and the
// propagation limit by itself; the tool copies them back here after every selection change.
struct ExtractSessionState {
    // ---- selection controls ----
    int smart_prop_pct = 100;                          // percent, 5..150; tolerance = value / 10 degrees
    std::optional<int> smart_prop_pct_before_drag;     // value at the press on the slider handle
    bool fill_holes_only = false;
    bool select_by_color = false;                      // reset at each session end
    bool unselect_mode = false;                        // reset at each session end
    bool clean_active = false;                         // reset at each build and hide

    // ---- smooth border ----
    bool smooth_border = false;                        // reset at each build
    double smooth_step_mm = 1.0;                       // 0.1..10.0, one decimal
    bool smooth_step_user_set = false;                 // reset at each build
    std::optional<std::string> smooth_paint_warned_path;  // body path the painted-model warning was shown for

    // ---- type of cut and its parameters ----
    std::string fill_mode = "interlocking";            // "interlocking", "patch" or "offset"
    double interlock_depth = 2.0;                      // mm, 0.1..50.0
    double interlock_conicity = 10.0;                  // percent, 1.0..49.0
    bool interlock_swap_side = false;
    double offset = 3.0;                               // mm, 1.0..50.0
    double offset_resolution = 0.0;                    // mm, 0.00..5.00; 0 = automatic
    bool tenon_enabled = false;
    int tenon_size_pct = 100;                          // percent, 10..150
    bool tenon_invert = false;

    // ---- previews (each set by its own preview while it is shown) ----
    bool interlock_preview_active = false;
    bool patch_preview_active = false;
    bool offset_preview_active = false;
    bool preview_btn_guard = false;                    // the panel itself presses or releases Preview

    // ---- border-curve navigation (reset at each build) ----
    int loop_nav_idx = -1;                             // framed curve among the selection's loops; -1 none
    std::optional<Eigen::Vector3d> loop_nav_centroid;  // mean of the framed curve's points, mm
    std::vector<extract::LoopParams> loop_params;      // per-curve records, only added and updated
    bool mode_btn_guard = false;                       // navigation checks a Type of Cut button itself

    bool any_preview_active() const { return interlock_preview_active || patch_preview_active || offset_preview_active; }

    // What each build of the panel resets.
    void reset_for_panel_build() {
        smooth_border = false;
        smooth_step_user_set = false;
        clean_active = false;
        preview_btn_guard = false;
        loop_nav_idx = -1;
        loop_nav_centroid.reset();
        loop_params.clear();
        mode_btn_guard = false;
    }

    // What each end of a session removes.
    void reset_for_session_end() {
        select_by_color = false;
        unselect_mode = false;
        clean_active = false;
        interlock_preview_active = patch_preview_active = offset_preview_active = false;
    }
};

}  // namespace morcela::extract_ui
