/*
 * Gives the current body and the previews their colour, opacity and visibility from the window's
 * sets of visible, selected and ghosted keys. _apply_prepare_selection_styles makes the whole
 * pass: cut planes, body, cut ghost, then the other cached or selected files, and a render at the
 * end. A hidden but selected file can appear as a highlighted ghost, noted in
 * _prepare_highlighted_only_paths so that a later pass can undo it. The handlers at the end update
 * those sets, load an activated file or pass a selection on between the Explode widgets.
 */
#include "ui/prepare_styles.hpp"

#include "controllers/projects.hpp"
#include "core/log.hpp"
#include "core/piece_files.hpp"
#include "core/utils.hpp"
#include "cut_by_plane/cut_command.hpp"
#include "geom/polydata.hpp"
#include "paint/workzone_backup.hpp"
#include "ui/main_window.hpp"
#include "ui/prepare_previews.hpp"
#include "ui/sidebars/side_tree_api.hpp"
#include "ui/widgets/explode_view_api.hpp"
#include "view/plotter.hpp"
#include "widgets/guarded.hpp"

#include <QStringList>
#include <QTimer>

#include <vtkCellData.h>
#include <vtkMapper.h>
#include <vtkPointData.h>
#include <vtkPolyData.h>
#include <vtkProperty.h>

#include <set>

namespace morcela::ui {

using morcela::widgets::guarded_debug;

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.ui.prepare_styles"); }

using Rgbf = std::array<double, 3>;

vtkPolyData* data_of(vtkActor* actor) {
    vtkMapper* mapper = actor ? actor->GetMapper() : nullptr;
    return mapper ? vtkPolyData::SafeDownCast(mapper->GetInput()) : nullptr;
}

// Colours of its own (per vertex, or per face on a piece).
bool has_rgb(vtkActor* actor) {
    vtkPolyData* data = data_of(actor);
    return data && (data->GetPointData()->GetArray(geom::kRgbArray) || data->GetCellData()->GetArray(geom::kRgbArray));
}

// Shows a mesh's own colours again after a uniform look.
void own_colours(vtkActor* actor, bool on) {
    // Visible scalars cover the property colour, so a uniform highlight needs them off. A mesh
    // without a colour array is left alone.
    if (vtkMapper* mapper = actor->GetMapper(); mapper && has_rgb(actor)) mapper->SetScalarVisibility(on);
}

void set_colour(vtkActor* actor, const Rgbf& c) { actor->GetProperty()->SetColor(c[0], c[1], c[2]); }

// Both values change, so code that shows the actor again must set visibility and opacity, as the
// style functions do.
void hide(vtkActor* actor) {
    actor->SetVisibility(false);
    actor->GetProperty()->SetOpacity(0.0);
}

// Puts a cached preview into the main view when it is not there.
void ensure_in_view(MainWindow& win, const std::string& key, vtkActor* mesh) {
    if (!win.plt || win.plt->actor(preview_actor_name(key)) == mesh) return;
    win.plt->add_actor(mesh, preview_actor_name(key));
    win._prepare_meshes_in_scene.insert(key);
}

std::vector<QString> texts(const std::vector<fs::path>& paths) {
    std::vector<QString> out;
    for (const fs::path& p : paths) out.push_back(QString::fromStdString(p.string()));
    return out;
}

QStringList text_list(const std::vector<fs::path>& paths) {
    QStringList list;
    for (const QString& t : texts(paths)) list << t;
    return list;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

void apply_cut_plane_selection_styles(MainWindow& win) {
    if (auto* command = win.tools.get<cut_by_plane::CutByPlaneCommand>()) command->_apply_cut_plane_selection_styles();
}

}  // namespace

// The file name is searched without regard to case, while folder names are compared exactly:
// Part+Plane1.stl and /work/cut_planes/a.stl both match. Each folder above the file is looked at,
// not just the nearest.
bool is_cut_plane_file(const fs::path& path) {
    const std::string name = lower(path.filename().string());
    if (name.find("cutplane") != std::string::npos || name.find("cut_plane") != std::string::npos ||
        name.find("+plane") != std::string::npos)
        return true;
    for (const fs::path& part : path.parent_path())
        if (part == "cut_planes") return true;
    return false;
}

// A selected but hidden body in ghost-only mode gives way to a highlighted copy. Otherwise a
// visible body is opaque, or translucent in the base colour when ghosted, even if selected; a
// hidden one is off. The body's actor keeps colours of its own, and only its opacity changes.
void _style_prepare_mesh(MainWindow& win, vtkActor* mesh, bool visible, bool selected, bool ghosted,
                         double ghost_alpha) {
    if (!mesh) return;
    const Rgbf highlight = win.prepare_highlight_color;
    const Rgbf base = _current_prepare_base_color(win);
    const auto key = current_body_key(win);

    if (selected && !visible && win.presplit()._presplit_ghost_only) {
        hide(mesh);
        vtkActor* stand_in = nullptr;
        if (key) {
            const auto recorded = win._prepare_selected_sources.find(*key);
            const fs::path source =
                recorded != win._prepare_selected_sources.end() ? recorded->second : *win.current_stl_path();
            // The copy comes from the preview cache under the body's own key. The preview styling
            // can switch off the copy's own colours for a plain highlight, which leaves those of
            // the body's actor as they are.
            guarded_debug(logger(), "Ghost copy of the body", [&] {
                stand_in = _ensure_prepare_preview_mesh_cached(win, *key, source);
                if (stand_in) win._prepare_selected_sources[*key] = source;
            });
            if (stand_in) {
                _style_prepare_preview_mesh(win, *key, stand_in, false, true, false, ghost_alpha);
                return;
            }
        }
        // No copy could be had, for example because the file is too large for a preview, so the
        // body's own actor becomes the ghost.
        if (!has_rgb(mesh)) set_colour(mesh, highlight);
        mesh->GetProperty()->SetOpacity(ghost_alpha);
        mesh->SetVisibility(true);
        return;
    }

    Rgbf colour = selected ? highlight : base;
    double opacity = visible ? 1.0 : 0.0;
    if (ghosted && visible) {
        colour = base;
        opacity = ghost_alpha;
    }
    // The loop over the previews skips the body's key, so a copy left from an earlier ghost has to
    // go here; otherwise it would stay drawn over the body.
    if (key && win._prepare_highlighted_only_paths.contains(*key)) {
        const auto leftover = win._prepare_preview_meshes.find(*key);
        if (leftover != win._prepare_preview_meshes.end()) {
            if (!win.plt || !win.plt->remove_actor(preview_actor_name(*key), false)) hide(leftover->second);
            win._prepare_meshes_in_scene.erase(*key);
        }
        win._prepare_highlighted_only_paths.erase(*key);
    }
    if (!has_rgb(mesh)) set_colour(mesh, colour);
    const double applied = (visible || selected) ? opacity : 0.0;
    // While a paint actor stands for the body, it takes the opacity and visibility. The body's own
    // actor stays off so that the two are not drawn together.
    if (win._paint_display_actor && mesh == win.mesh.Get()) {
        win._paint_display_actor->GetProperty()->SetOpacity(applied);
        win._paint_display_actor->SetVisibility(visible);
        mesh->SetVisibility(false);
    } else {
        mesh->GetProperty()->SetOpacity(applied);
        mesh->SetVisibility(visible);
    }
}

// A selected but hidden preview in ghost-only mode is brought into the view as a highlighted
// ghost; a visible one is opaque, or translucent when ghosted; any other leaves the view. The tick
// records are not changed here.
void _style_prepare_preview_mesh(MainWindow& win, const std::string& key, vtkActor* mesh, bool visible, bool selected,
                                 bool ghosted, double ghost_alpha) {
    if (!mesh) return;
    const Rgbf highlight = win.prepare_highlight_color;
    const Rgbf base = _current_prepare_base_color(win);
    if (selected && !visible && win.presplit()._presplit_ghost_only) {
        guarded_debug(logger(), "Ghost preview into the view", [&] { ensure_in_view(win, key, mesh); });
        own_colours(mesh, false);
        set_colour(mesh, highlight);
        mesh->GetProperty()->SetOpacity(ghost_alpha);
        mesh->SetVisibility(true);
        win._prepare_highlighted_only_paths.insert(key);
        return;
    }
    // Outside the ghost case the mark goes and the mesh's own colours return, which undoes an
    // earlier uniform highlight.
    win._prepare_highlighted_only_paths.erase(key);
    own_colours(mesh, true);
    if (visible) {
        guarded_debug(logger(), "Preview into the view", [&] { ensure_in_view(win, key, mesh); });
        if (!has_rgb(mesh)) set_colour(mesh, selected && !ghosted ? highlight : base);
        mesh->GetProperty()->SetOpacity(ghosted ? ghost_alpha : 1.0);
        mesh->SetVisibility(true);
        return;
    }
    bool removed = false;
    // Removes by name only when the name holds this very actor, so a different one is not taken
    // out in its place. If nothing was removed, the actor is hidden instead.
    if (win.plt && win.plt->actor(preview_actor_name(key)) == mesh)
        guarded_debug(logger(), "Preview out of the view",
                      [&] { removed = win.plt->remove_actor(preview_actor_name(key), false); });
    if (!removed) hide(mesh);
    win._prepare_meshes_in_scene.erase(key);
    if (!has_rgb(mesh)) set_colour(mesh, base);
}

void _apply_prepare_selection_styles(MainWindow& win) {
    guarded_debug(logger(), "Cut plane styles", [&] { apply_cut_plane_selection_styles(win); });
    // Zero or less counts as not set: 0.0 gives DEFAULT_GHOST_ALPHA, while 0.4 stays 0.4.
    const double ghost_alpha = win.selection_ghost_alpha > 0.0 ? win.selection_ghost_alpha : DEFAULT_GHOST_ALPHA;
    const auto body = current_body_key(win);

    if (win.mesh && body)
        guarded_debug(logger(), "Body style", [&] {
            _style_prepare_mesh(win, win.mesh, win._current_mesh_visible, win._prepare_selected_paths.contains(*body),
                                win._prepare_ghost_paths.contains(*body), ghost_alpha);
        });
    // Has to follow the body's styling, which has just written the opacity that this replaces. A
    // hidden body is left alone.
    const auto* cut = win.tools.get<cut_by_plane::CutByPlaneCommand>();
    if (cut && cut->_cut_by_plane_active && cut->_cut_by_plane_ghost_on && win._current_mesh_visible)
        guarded_debug(logger(), "Cut ghost", [&] {
            if (win.mesh) win.mesh->GetProperty()->SetOpacity(CUT_GHOST_OPACITY);
            if (win._paint_display_actor) win._paint_display_actor->GetProperty()->SetOpacity(CUT_GHOST_OPACITY);
        });

    // Keys are copied first because _ensure_prepare_preview_mesh_cached can erase and add cache
    // entries during the loop. Selected files join them: one that was never ticked may have no
    // actor yet and is then read from its recorded source.
    std::set<std::string> keys;
    for (const auto& [key, actor] : win._prepare_preview_meshes) keys.insert(key);
    keys.insert(win._prepare_selected_paths.begin(), win._prepare_selected_paths.end());
    for (const std::string& key : keys) {
        if (key == body) continue;
        guarded_debug(logger(), "Preview style", [&] {
            vtkActor* actor = nullptr;
            if (const auto found = win._prepare_preview_meshes.find(key); found != win._prepare_preview_meshes.end())
                actor = found->second;
            if (!actor) {
                const auto source = win._prepare_selected_sources.find(key);
                if (source == win._prepare_selected_sources.end()) return;
                actor = _ensure_prepare_preview_mesh_cached(win, key, source->second);
            }
            if (!actor) return;
            _style_prepare_preview_mesh(win, key, actor, win._prepare_visible_paths.contains(key),
                                        win._prepare_selected_paths.contains(key), win._prepare_ghost_paths.contains(key),
                                        ghost_alpha);
        });
    }
    _render_prepare_preview(win);
}

// Makes the file the current body. Tools are closed first, then the piece may move to the project
// root, then the file is loaded. The first two steps are guarded separately, so a failure there is
// logged and loading still goes on.
void _on_prepare_file_activated(MainWindow& win, const fs::path& path) {
    if (path.empty() || is_cut_plane_file(path)) return;
    morcela::widgets::guarded_error(logger(), "Closing the tools before an activation failed", [&] { win._close_other_overlays(std::nullopt); });
    fs::path target = path;
    morcela::widgets::guarded_error(logger(), "Moving the piece to the Workzone root failed", [&] {
        if (!win.project_dir()) return;
        const auto moved = paint::move_piece_to_root(*win.project_dir(), path);
        if (!moved) return;
        target = *moved;
        _invalidate_prepare_preview_cache_for_path(win, path);
        if (auto* tree = dynamic_cast<sidebars::WorkzoneTreeApi*>(win._prepare_sidebar_widget.data()))
            tree->set_project_dir(QString::fromStdString(win.project_dir()->string()));
    });
    // The file is about to be drawn by the body's own actor. Styling passes skip the body's key,
    // so a preview left in the view would not be removed by them.
    _invalidate_prepare_preview_cache_for_path(win, target);
    bool loaded = false;
    morcela::widgets::guarded_error(logger(), "Loading the activated file failed",
                                    [&] { loaded = controllers::load_stl_from_path(win, target); });
    if (!loaded) return;
    // Runs once control is back in the event loop. With the window as context, the call is dropped
    // if the window is destroyed first; the plotter is checked then because it may be gone.
    QTimer::singleShot(0, &win, [&win] {
        guarded_debug(logger(), "Framing the activated body", [&] {
            if (!win.plt) return;
            win.plt->reset_camera();
            win.plt->render();
        });
    });
}

void _on_prepare_file_visibility_changed(MainWindow& win, const fs::path& path, bool checked) {
    _update_prepare_preview_for_path(win, path, checked);
}

void _on_prepare_file_ghost_mode_changed(MainWindow& win, const fs::path& path, bool ghosted) {
    _update_prepare_ghost_for_path(win, path, ghosted);
}

// Builds the selection anew, so an empty list clears it. The first folder with split results
// becomes the Explode root, or none if there is no such folder; only piece files enter the
// selected set.
void _on_prepare_selection_changed(MainWindow& win, const std::vector<fs::path>& paths) {
    std::optional<fs::path> chosen_root;
    std::set<std::string> selected;
    std::map<std::string, fs::path> sources;
    for (const fs::path& path : paths) {
        std::error_code ec;
        if (!chosen_root && fs::is_directory(path, ec) && core::has_split_result_files(path)) chosen_root = path;
        if (!core::is_stl_piece(path)) continue;
        if (const auto key = _normalize_prepare_path(path)) {
            selected.insert(*key);
            // Two spellings of one file share a key, and the last becomes its source, kept as
            // given for reading.
            sources[*key] = path;
        }
    }
    win.explode()._explode_chosen_root = chosen_root;
    win._prepare_selected_paths = std::move(selected);
    win._prepare_selected_sources = std::move(sources);
    _apply_prepare_selection_styles(win);
    guarded_debug(logger(), "Cut plane selection styles", [&] { apply_cut_plane_selection_styles(win); });
}

// Hands the paths to the Explode view, as the function below does for the results tree. A missing
// widget, or one without the interface, is skipped.
void _on_explode_selection_changed(MainWindow& win, const std::vector<fs::path>& paths) {
    auto* view = dynamic_cast<widgets::ExplodeViewApi*>(win.explode().explode_widget.data());
    if (!view) return;
    guarded_debug(logger(), "Explode view selection", [&] { view->set_selected_paths(text_list(paths)); });
}

void _on_explode_view_selection_changed(MainWindow& win, const std::vector<fs::path>& paths) {
    auto* tree = dynamic_cast<sidebars::ResultsTreeApi*>(win.explode()._explode_sidebar_widget.data());
    if (!tree) return;
    guarded_debug(logger(), "Explode tree selection", [&] { tree->set_selected_paths(text_list(paths)); });
}

}  // namespace morcela::ui
