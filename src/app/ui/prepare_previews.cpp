/*
 * Keeps actors for other body files and decides which of them stand in the main view beside the
 * current body. Records are filed under the text from _normalize_prepare_path, so a path goes
 * through it before a lookup. A tick arrives through _update_prepare_preview_for_path, or for the
 * whole tree through _refresh_prepare_preview_state; the file is read or taken from the cache,
 * added to the plotter and recorded as visible. Unticking takes the actor out of view but keeps it
 * cached. The restyle that follows sets the final colour and opacity and renders.
 */
#include "ui/prepare_previews.hpp"

#include "controllers/paint_display.hpp"
#include "core/log.hpp"
#include "core/text_format.hpp"
#include "geom/polydata.hpp"
#include "io/body_files.hpp"
#include "support/i18n.hpp"
#include "ui/main_window.hpp"
#include "ui/mw_ops_events.hpp"
#include "ui/prepare_styles.hpp"
#include "ui/sidebars/side_tree_api.hpp"
#include "view/plotter.hpp"
#include "widgets/guarded.hpp"
#include "widgets/translation.hpp"

#include <QAction>
#include <QStringList>
#include <QVariantMap>

#include <vtkPointData.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderer.h>

#include <cmath>
#include <set>
#include <system_error>

namespace morcela::ui {

using morcela::widgets::guarded_debug;

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.ui.prepare_previews"); }

constexpr char PREVIEW_PREFIX[] = "prepare_preview:";

// None when the time cannot be read, as for a deleted file; _ensure_prepare_preview_mesh_cached
// then takes its cached actor as out of date.
std::optional<fs::file_time_type> mtime_of(const fs::path& path) {
    std::error_code ec;
    const auto time = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return time;
}

// A scene mesh of a preview, not yet in any view.
vtkSmartPointer<vtkActor> make_preview_actor(vtkPolyData* data, const std::array<double, 3>& colour, bool edges) {
    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    mapper->SetInputData(data);
    if (data->GetPointData()->GetArray(geom::kRgbArray)) {
        data->GetPointData()->SetActiveScalars(geom::kRgbArray);
        mapper->SetScalarModeToUsePointFieldData();
        mapper->SelectColorArray(geom::kRgbArray);
        mapper->SetColorModeToDirectScalars();
        mapper->ScalarVisibilityOn();
    } else {
        mapper->ScalarVisibilityOff();
    }
    auto actor = vtkSmartPointer<vtkActor>::New();
    actor->SetMapper(mapper);
    actor->GetProperty()->SetColor(colour[0], colour[1], colour[2]);
    // Only a starting value: the styling of a visible preview replaces it with 1.0 or the ghost
    // opacity.
    actor->GetProperty()->SetOpacity(PREVIEW_LOADED_OPACITY);
    actor->GetProperty()->SetEdgeVisibility(edges);
    return actor;
}

// Leaves the cache entry in place. A caller that drops the entry does so after this call, because
// the entry keeps the actor alive. When the plotter is gone or removed nothing, the actor is made
// invisible and fully transparent instead, so a later show must set both again.
void take_out_of_view(MainWindow& win, const std::string& key, vtkActor* actor) {
    bool removed = false;
    guarded_debug(logger(), "Preview removal", [&] {
        if (win.plt) removed = win.plt->remove_actor(preview_actor_name(key), false);
    });
    if (!removed && actor)
        guarded_debug(logger(), "Preview hide", [&] {
            actor->SetVisibility(false);
            actor->GetProperty()->SetOpacity(0.0);
        });
    win._prepare_meshes_in_scene.erase(key);
}

void restyle(MainWindow& win) {
    guarded_debug(logger(), "_apply_prepare_selection_styles", [&] { _apply_prepare_selection_styles(win); });
}

}  // namespace

// Works on the text once the path is absolute: /work/a/../b.stl becomes /work/b.stl, whether or
// not the file exists. Symbolic links are not resolved, so a link and its target have different
// keys.
std::optional<std::string> _normalize_prepare_path(const fs::path& path) {
    if (path.empty()) return std::nullopt;
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) return std::nullopt;
    std::string text = absolute.lexically_normal().string();
#ifdef _WIN32
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
#endif
    return text;
}

std::optional<std::string> current_body_key(const MainWindow& win) {
    const auto& current = win.current_stl_path();
    if (!current) return std::nullopt;
    return _normalize_prepare_path(*current);
}

std::string preview_actor_name(const std::string& key) { return PREVIEW_PREFIX + key; }

// The name alone is not enough: the plotter must hold the cached actor under it, so an older actor
// left under the same name gives false.
bool preview_in_view(MainWindow& win, const std::string& key) {
    const auto found = win._prepare_preview_meshes.find(key);
    return win.plt && found != win._prepare_preview_meshes.end() &&
           win.plt->actor(preview_actor_name(key)) == found->second.Get();
}

std::optional<std::string> _prepare_model_size_text(const MainWindow& win) {
    try {
        vtkPolyData* data = win.polydata;
        if (!data && win.mesh && win.mesh->GetMapper()) data = vtkPolyData::SafeDownCast(win.mesh->GetMapper()->GetInput());
        if (!data || data->GetNumberOfPoints() == 0) return std::nullopt;
        std::array<double, 6> b{};
        data->GetBounds(b.data());
        for (double v : b)
            if (!std::isfinite(v)) return std::nullopt;
        // Bounds come as minimum and maximum per axis: X from -10 to 15.5 gives b[1] - b[0] =
        // 25.5.
        return core::format_text(support::_("Model size (mm): X={x:.1f}  Y={y:.1f}  Z={z:.1f}"),
                                 {{"x", b[1] - b[0]}, {"y", b[3] - b[2]}, {"z", b[5] - b[4]}});
    } catch (const std::exception& e) {
        logger().debug("Model size text: ", e.what());
        return std::nullopt;
    }
}

core::Rgb _current_part_colour(const MainWindow& win) { return win._part_colour; }

std::array<double, 3> _current_prepare_base_color(const MainWindow& win) { return win.prepare_base_color; }

void _render_prepare_preview(MainWindow& win) {
    if (!win.plt) return;
    guarded_debug(logger(), "Render", [&] {
        // A preview may lie outside the depth range of the body's framing.
        if (vtkRenderer* renderer = win.plt->renderer()) renderer->ResetCameraClippingRange();
        win.plt->render();
    });
}

void _set_current_mesh_visible(MainWindow& win, bool visible) {
    win._current_mesh_visible = visible;
    if (win.mesh)
        guarded_debug(logger(), "Body visibility", [&] {
            win.mesh->SetVisibility(visible);
            if (visible) win.mesh->GetProperty()->SetOpacity(1.0);
        });
    restyle(win);
}

vtkActor* _ensure_prepare_preview_mesh_cached(MainWindow& win, const std::string& key,
                                              const std::optional<fs::path>& source) {
    // A cached actor is reused only when the file's present time equals the recorded one. A
    // different time, an unreadable one or a missing record takes the actor out of view and drops
    // the entry. Without a source, the key itself serves as the path for this check.
    if (const auto found = win._prepare_preview_meshes.find(key); found != win._prepare_preview_meshes.end()) {
        const auto recorded = win._prepare_preview_mtimes.find(key);
        const auto now = source ? mtime_of(*source) : mtime_of(fs::path(key));
        if (now && recorded != win._prepare_preview_mtimes.end() && recorded->second == *now) return found->second;
        take_out_of_view(win, key, found->second);
        win._prepare_preview_meshes.erase(key);
        win._prepare_preview_mtimes.erase(key);
    }
    if (!source || source->empty()) return nullptr;

    std::error_code ec;
    const auto bytes = fs::file_size(*source, ec);
    // When the size cannot be read, the file is still tried below. The limit itself passes:
    // 262144000 bytes is 250 MB, while 300000000 bytes is refused and shown as 286 MB.
    if (!ec && bytes > PREVIEW_MAX_BYTES) {
        const auto mb = static_cast<long long>(bytes / 1048576);
        logger().info("Preview skipped for ", source->string(), ": ", mb, " MB");
        _emit_status_message(win, morcela::widgets::translated("prepare preview", "Preview skipped: file too large ({mb} MB)",
                                                               {{"mb", mb}}));
        return nullptr;
    }

    vtkSmartPointer<vtkPolyData> data;
    try {
        data = io::read_body_file(*source, std::nullopt).polydata;
    } catch (const std::exception& e) {
        logger().warning("Preview of ", source->string(), " not read: ", e.what());
        return nullptr;
    }
    if (!data) return nullptr;
    bool edges = false;
    if (QAction* wireframe = win.findChild<QAction*>(QStringLiteral("actionWireframe"))) edges = wireframe->isChecked();
    vtkSmartPointer<vtkActor> actor = make_preview_actor(data, _current_prepare_base_color(win), edges);
    // The cache holds a reference of its own; callers get a plain pointer and must not count on it
    // once the entry is dropped.
    win._prepare_preview_meshes[key] = actor;
    // Without a recorded time the entry counts as out of date at the next call, and the file is
    // read again.
    if (const auto time = mtime_of(*source)) win._prepare_preview_mtimes[key] = *time;
    controllers::request_preview_fine(win, key, *source, actor.Get());
    return actor;
}

void _show_prepare_preview_mesh(MainWindow& win, const fs::path& source) {
    const auto key = _normalize_prepare_path(source);
    // The current body has its own actor, and a preview of it would lie in the same place. With no
    // body loaded the comparison is false and the file is shown.
    if (!key || !win.plt || key == current_body_key(win)) return;
    vtkActor* actor = _ensure_prepare_preview_mesh_cached(win, *key, source);
    if (!actor) return;
    try {
        win.plt->remove_actor(preview_actor_name(*key), false);
        win.plt->add_actor(actor, preview_actor_name(*key));
        win._prepare_meshes_in_scene.insert(*key);
    } catch (const std::exception& e) {
        logger().warning("Preview of ", source.string(), " not added: ", e.what());
        return;
    }
    actor->SetVisibility(true);
    // Recorded before the restyle, which treats a preview missing from this set as hidden. A
    // failed add has already returned without recording the file.
    win._prepare_visible_paths.insert(*key);
    win._prepare_highlighted_only_paths.erase(*key);
    restyle(win);
}

void _hide_prepare_preview_mesh_by_norm(MainWindow& win, const std::string& key) {
    const auto found = win._prepare_preview_meshes.find(key);
    // A file that was never read, or whose entry was dropped, has no actor to remove: only its
    // visible record goes, without a restyle.
    if (found == win._prepare_preview_meshes.end()) {
        win._prepare_visible_paths.erase(key);
        return;
    }
    take_out_of_view(win, key, found->second);
    win._prepare_visible_paths.erase(key);
    win._prepare_highlighted_only_paths.erase(key);
    restyle(win);
}

void _update_prepare_preview_for_path(MainWindow& win, const fs::path& source, bool checked) {
    const auto key = _normalize_prepare_path(source);
    if (!key) return;
    if (key == current_body_key(win)) {
        _set_current_mesh_visible(win, checked);
        return;
    }
    if (checked)
        _show_prepare_preview_mesh(win, source);
    else
        _hide_prepare_preview_mesh_by_norm(win, *key);
}

void _update_prepare_ghost_for_path(MainWindow& win, const fs::path& source, bool ghosted) {
    const auto key = _normalize_prepare_path(source);
    if (!key) return;
    if (ghosted)
        win._prepare_ghost_paths.insert(*key);
    else
        win._prepare_ghost_paths.erase(*key);
    restyle(win);
}

void _invalidate_prepare_preview_cache_for_path(MainWindow& win, const fs::path& source) {
    const auto key = _normalize_prepare_path(source);
    if (!key) return;
    const auto found = win._prepare_preview_meshes.find(*key);
    if (found != win._prepare_preview_meshes.end()) take_out_of_view(win, *key, found->second);
    win._prepare_preview_meshes.erase(*key);
    win._prepare_preview_mtimes.erase(*key);
}

void _clear_prepare_preview_meshes(MainWindow& win) {
    // take_out_of_view changes the in-scene set but not this map, so the loop's iterators stay
    // valid; the map is emptied only afterwards.
    for (const auto& [key, actor] : win._prepare_preview_meshes) take_out_of_view(win, key, actor);
    win._prepare_preview_meshes.clear();
    win._prepare_preview_mtimes.clear();
    win._prepare_visible_paths.clear();
    win._prepare_meshes_in_scene.clear();
    win._prepare_highlighted_only_paths.clear();
    win._prepare_ghost_paths.clear();
    restyle(win);
}

void _handle_prepare_project_dir_change(MainWindow& win, const std::optional<fs::path>& previous,
                                        const std::optional<fs::path>& current) {
    const auto text = [](const std::optional<fs::path>& p) { return p ? p->string() : std::string(); };
    if (text(previous) == text(current)) return;
    win._prepare_selected_paths.clear();
    win._prepare_selected_sources.clear();
    win._prepare_highlighted_only_paths.clear();
    win._prepare_ghost_paths.clear();
    win._prepare_meshes_in_scene.clear();
    // Going from no project to a first one keeps the cached previews and their visible records;
    // leaving a project, for another or for none, drops them.
    if (previous || !current) _clear_prepare_preview_meshes(win);
    win._current_mesh_visible = true;
}

void _refresh_prepare_preview_state(MainWindow& win) {
    auto* tree = dynamic_cast<sidebars::WorkzoneTreeApi*>(win._prepare_sidebar_widget.data());
    if (!tree) return;
    std::optional<QVariantMap> report;
    try {
        // Read before the records change, so a failing report leaves the view as it was.
        report = tree->iter_checked_paths();
    } catch (const std::exception& e) {
        logger().warning("The Workzone tree's report failed: ", e.what());
        return;
    }

    win._prepare_ghost_paths.clear();
    for (const QString& path : tree->iter_ghost_paths())
        if (auto key = _normalize_prepare_path(fs::path(path.toStdString()))) win._prepare_ghost_paths.insert(*key);

    // Every file the tree lists, ticked or not; the active ones with the path as the tree gave it.
    std::set<std::string> known;
    std::map<std::string, fs::path> active;
    for (auto it = report->cbegin(); it != report->cend(); ++it) {
        const fs::path path(it.key().toStdString());
        const auto key = _normalize_prepare_path(path);
        if (!key) continue;
        known.insert(*key);
        if (it.value().toBool()) active.emplace(*key, path);
    }

    const auto body = current_body_key(win);
    // Without a body the flag keeps its value: it is the next body's start.
    if (body) {
        // A body the tree does not list stays visible; a listed one follows its tick. Its key then
        // leaves the active files, so a preview shown before the file became the body is taken out
        // by the last loop.
        win._current_mesh_visible = !known.contains(*body) || active.contains(*body);
        active.erase(*body);
    }
    if (win.mesh)
        guarded_debug(logger(), "Body visibility", [&] { win.mesh->SetVisibility(win._current_mesh_visible); });

    for (const auto& [key, path] : active) _show_prepare_preview_mesh(win, path);
    // A copy, because hiding erases from _prepare_visible_paths while the loop runs.
    const std::set<std::string> shown = win._prepare_visible_paths;
    for (const std::string& key : shown)
        if (!active.contains(key)) _hide_prepare_preview_mesh_by_norm(win, key);
    // With no preview to show or hide, this is the only restyle that brings the new ghost set and
    // the body's flag into the view.
    restyle(win);
}

}  // namespace morcela::ui
