/*
 * Connects the extraction tool and its preview modes in both directions. Host callbacks let the
 * previews read the tool's state, session and panel widgets and start the extraction pipeline,
 * while the hooks set on the tool's operations carry toggles, exits and redraws back to the
 * previews. The callbacks ask the tool at the moment they are called, so a panel that appears or
 * changes later is picked up. They capture the tool by reference, so they must not be called once
 * it is gone.
 */
#include "extract/extract_panel.hpp"
#include "extract/extract_pipeline.hpp"
#include "extract/extract_tool.hpp"
#include "extract/interlocking_preview.hpp"
#include "extract/mode_preview.hpp"
#include "extract/offset_preview.hpp"
#include "extract/patch_preview.hpp"

#include <QButtonGroup>

namespace morcela::extract_ui {

// Returns the previews the tool already holds, if there are some, so a repeated call neither
// creates a second set nor replaces the hooks.
ModePreviews* bind_mode_previews(ExtractTool& tool) {
    if (ModePreviews* existing = tool.previews()) return existing;
    PreviewHost host;
    host.services = &tool.services();
    host.state = [&tool] { return &tool.state(); };
    host.session = [&tool] { return tool.session(); };
    // Collected afresh on each call. Without a panel the default refs are returned, so the
    // previews test a widget before they use it.
    host.panel_refs = [&tool] {
        PreviewPanelRefs p;
        if (ExtractPanel* panel = tool.panel()) {
            const ExtractPanelRefs& r = panel->refs();
            p.run_btn = r.run_btn;
            p.preview_btn = r.preview_btn;
            p.interlock_ok = r.interlock_ok;
            p.interlock_cancel = r.interlock_cancel;
            p.patch_ok = r.patch_ok;
            p.patch_cancel = r.patch_cancel;
            p.offset_ok = r.offset_ok;
            p.offset_cancel = r.offset_cancel;
            p.reset_dir_btn = r.reset_dir_btn;
            p.interlock_params = r.interlock_params;
            p.offset_params = r.offset_params;
            p.offset_spin = r.offset_spin;
            p.depth_spin = r.depth_spin;
            p.conicity_spin = r.conicity_spin;
            p.fill_mode_group = r.fill_mode_grp;
        }
        return p;
    };
    host.run_pipeline = [&tool](const ConfirmedRun& run) {
        ExtractPipelineHooks hooks;
        hooks.start_rebuild = [&tool](const std::filesystem::path& body, vtkSmartPointer<vtkPolyData> mesh) {
            tool.start_selector_rebuild(body, std::move(mesh));
        };
        PreviewConfirmation confirmed;
        confirmed.interlock = run.by == ConfirmedBy::interlocking;
        confirmed.offset = run.by == ConfirmedBy::offset;
        confirmed.patch = run.by == ConfirmedBy::patch;
        // The pointer leads into run, which belongs to the caller, so it must not be kept beyond
        // this call. A patch confirmed without built parts passes null rather than a pointer to an
        // empty list.
        confirmed.patch_parts = run.by == ConfirmedBy::patch && !run.patch_parts.empty() ? &run.patch_parts : nullptr;
        // The fields are filled by position, so a change in the order of the request's members
        // must be followed here.
        ExtractPipelineRequest request{tool.services(),
                                       tool.session(),
                                       tool.state(),
                                       tool.operation_stacks(),
                                       confirmed,
                                       std::move(hooks),
                                       tool.panel() ? tool.panel()->refs().fill_mode_grp.data() : nullptr,
                                       {},
                                       &tool};
        run_extract_pipeline(request);
    };
    auto* previews = new ModePreviews(std::move(host), &tool);
    previews->setObjectName(QStringLiteral("extract_mode_previews"));
    tool.set_previews(previews);
    ExtractOperations& ops = tool.operations();
    ops.preview_toggled = [previews](bool pressed) { previews->on_preview_toggled(pressed); };
    ops.reenter_preview = [previews] { previews->reenter(); };
    ops.exit_previews = [previews] { previews->shutdown(); };
    // The active flags matter: exit on a closed offset or patch preview would still restore the
    // scene and reset the buttons, and with confirmed set it would start an extraction.
    ops.exit_preview = [previews](ExtractOperations::Preview which, bool confirmed) {
        switch (which) {
            case ExtractOperations::Preview::interlocking:
                if (previews->state().interlock_preview_active) previews->interlocking().exit(confirmed);
                break;
            case ExtractOperations::Preview::offset:
                if (previews->state().offset_preview_active) previews->offset().exit(confirmed);
                break;
            case ExtractOperations::Preview::patch:
                if (previews->state().patch_preview_active) previews->patch().exit(confirmed);
                break;
        }
    };
    ops.redraw_interlocking = [previews] {
        if (previews->state().interlock_preview_active) previews->interlocking().rebuild();
    };
    ops.push_interlocking_history = [previews] {
        if (previews->state().interlock_preview_active) previews->interlocking().push_history();
    };
    ops.rebuild_offset = [previews] {
        if (previews->state().offset_preview_active) previews->offset().rebuild();
    };
    ops.rebuild_patch = [previews] {
        if (previews->state().patch_preview_active) previews->patch().rebuild();
    };
    // Entry i belongs to loop i. A loop without a role adds an empty string instead of being
    // skipped, so three loops with only the middle one unassigned still give three entries.
    ops.ring_kinds = [previews] {
        std::vector<std::string> kinds;
        InterlockingPreview& ip = previews->interlocking();
        if (!previews->state().interlock_preview_active) return kinds;
        for (int i = 0; i < int(ip.loops().size()); ++i) {
            const auto role = ip.loop_role(i);
            kinds.push_back(!role ? std::string() : ring_role_name(*role));
        }
        return kinds;
    };
    return previews;
}

}  // namespace morcela::extract_ui
