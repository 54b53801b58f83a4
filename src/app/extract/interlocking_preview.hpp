#pragma once

// The interlocking preview: over the faded scene, the cap the extraction will build on every
// border loop of the selection, the active loop's in orange and the others grey-blue, with the
// per-loop Depth, Conicity, Swap side and direction, an undo and redo of its own (Ctrl+Z and
// Ctrl+Y go to it while it is shown), OK (the extraction runs with these values) and Cancel.
// Selections holding rings show each curve in its ring role; in Patch mode (the "ring" preview)
// ring curves get their ring patch caps, kept in a cache while the mesh stays the same. The
// preview never changes the body.

#include "extract/interlocking_cap.hpp"
#include "extract/mode_preview.hpp"
#include "geom/indexed_mesh.hpp"

#include <QObject>
#include <QPointer>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QProgressDialog;
class QShortcut;

namespace morcela::extract_ui {

class DirectionGizmo;

inline constexpr double INTERLOCK_PREVIEW_EXTRACT_ALPHA = 0.35;
inline constexpr std::array<double, 3> PREVIEW_CAP_COLOR{1.0, 0.42, 0.0};
inline constexpr std::array<double, 3> PREVIEW_INNER_CAP_COLOR{0.45, 0.52, 0.62};
inline constexpr int SMOOTH_LATERAL = 8;
inline constexpr int SMOOTH_CAP = 25;

// A loop's role in a ring selection; none for a plain loop.
enum class RingRole { Outer, Inner, Island, Head, Body };
const char* ring_role_name(RingRole role);  // "outer", "inner", "island", "head", "body"

// What the preview uses for one loop.
struct LoopSettings {
    std::optional<RingRole> kind;
    Eigen::Vector3d cen = Eigen::Vector3d::Zero();
    double depth = extract::INTERLOCK_DEPTH_MM;
    double scale = extract::INTERLOCK_SCALE;
    bool swap = false;
    extract::FillMode mode = extract::FillMode::Interlocking;
    const extract::LoopParams* entry = nullptr;
    std::optional<Eigen::Vector3d> direction, direction_u;
};

// The active loop: its settings, position and points.
struct ActiveLoop {
    LoopSettings settings;
    int idx = 0;
    Eigen::MatrixX3d pts;
};

// One history entry: Depth, Conicity and the directions of the per-loop entries.
struct PreviewHistoryEntry {
    double depth = extract::INTERLOCK_DEPTH_MM;
    double conicity = 10.0;
    struct Direction {
        Eigen::Vector3d centroid;
        std::optional<Eigen::Vector3d> direction, direction_u;
    };
    std::vector<Direction> directions;
};

// The displayed cap of one loop: the interlocking cap with its wall and top smoothed (border
// points fixed), wound for display; none when the cap cannot be built.
std::optional<geom::IndexedMesh> displayed_interlocking_cap(const Eigen::MatrixX3d& loop, const Eigen::Vector3d& cen,
                                                            const extract::InterlockOptions& options);

class InterlockingPreview : public QObject {
    Q_OBJECT
public:
    explicit InterlockingPreview(ModePreviews& previews);
    ~InterlockingPreview() override;

    bool active() const;
    ModePreviews& previews() { return previews_; }
    bool enter();
    void exit(bool confirmed);
    // Full redraw of every cap.
    void rebuild();
    // Redraws the active loop's cap alone (a direction drag).
    void rebuild_active_cap();
    std::optional<ActiveLoop> active_loop_context();
    LoopSettings loop_settings(int i);

    // The direction handle on the active loop; none while the active loop is a patch or an
    // island, or outside the preview.
    DirectionGizmo* direction_gizmo() const { return gizmo_.get(); }
    // Creates, poses or removes the handle after a full redraw; a drag is never disturbed.
    void sync_gizmo();
    // The end of a direction gesture: history entry, then a full redraw.
    void finish_gizmo_move();

    void push_history();
    void undo();
    void redo();
    const std::vector<PreviewHistoryEntry>& history() const { return history_; }
    int history_idx() const { return history_idx_; }

    // (depth, scale) from the spin boxes, else the saved values.
    std::pair<double, double> spinbox_values();

    const std::vector<Eigen::MatrixX3d>& loops() const { return loops_; }
    std::size_t cap_count() const { return caps_.size(); }
    // Loop position -> its cap's actor name in the scene.
    const std::map<int, std::string>& cap_names() const { return caps_; }
    // Loop position -> its cap's colour as drawn.
    const std::map<int, std::array<double, 3>>& cap_colours() const { return colours_; }
    bool build_cancelled() const { return build_cancelled_; }
    int ring_patch_builds() const { return ring_patch_builds_; }
    const std::optional<geom::IndexedMesh>& extract_mesh() const { return mesh_; }
    std::optional<RingRole> loop_role(int i) const;

private:
    void set_ui(bool active);
    bool compute_ring_info(smart_select::SmartSelector& s, bool recut);
    void install_shortcuts();
    void remove_shortcuts();
    void apply_history();
    std::optional<geom::IndexedMesh> patch_cap(int i, const LoopSettings& ls, const Eigen::MatrixX3d& pts,
                                               QPointer<QProgressDialog>& dialog, bool& cancelled);

    ModePreviews& previews_;
    SceneFade fade_;
    std::optional<geom::IndexedMesh> mesh_;
    std::optional<geom::IndexedMesh> head_mesh_;
    // Per loop of the extract mesh: its role and orientation centroid, when known.
    struct LoopInfo {
        std::optional<RingRole> kind;
        Eigen::Vector3d cen;
    };
    std::vector<std::optional<LoopInfo>> loop_info_;
    bool has_ring_info_ = false;
    std::vector<Eigen::MatrixX3d> loops_;
    Eigen::Vector3d centroid_ = Eigen::Vector3d::Zero();
    std::map<int, std::string> caps_;  // loop position -> actor name
    std::map<int, std::array<double, 3>> colours_;
    std::map<std::set<std::array<double, 3>>, geom::IndexedMesh> ring_patch_cache_;
    std::vector<PreviewHistoryEntry> history_;
    int history_idx_ = 0;
    std::vector<QPointer<QShortcut>> shortcuts_;
    std::vector<QPointer<QShortcut>> silenced_;  // the window's own Undo/Redo shortcuts, off meanwhile
    std::unique_ptr<DirectionGizmo> gizmo_;
    bool build_cancelled_ = false;
    int ring_patch_builds_ = 0;
    int cap_serial_ = 0;
};

}  // namespace morcela::extract_ui
