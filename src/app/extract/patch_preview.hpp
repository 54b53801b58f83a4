#pragma once

// The patch preview: the caps the Patch type of cut puts on every border loop of the selection,
// computed once per preview and shown over the faded scene, with their tenons. Each loop gets the
// standard harmonic patch; a loop whose patch is missing or pierces the selection deeper than
// COLLISION_DEPTH_MM from its border tries the outside cap engines. A cap that still pierces
// leads to the proposal to switch to Offset. OK hands the caps as shown (orientation and tenons
// included) to the extraction, which sews them without building them again.

#include "extract/mode_preview.hpp"
#include "geom/indexed_mesh.hpp"

#include <QObject>
#include <QString>

#include <array>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QProgressDialog;

namespace morcela::geom {
class KdTree;
}

namespace morcela::extract_ui {

inline constexpr double PATCH_PREVIEW_EXTRACT_ALPHA = 0.35;
inline constexpr std::array<double, 3> PREVIEW_PATCH_COLOR{0.3, 0.6, 0.95};
inline constexpr std::array<double, 3> PREVIEW_PATCH_BACK{0.95, 0.85, 0.1};
// Intersection points farther than this from the selection's border make a cap pierce it.
inline constexpr double COLLISION_DEPTH_MM = 2.0;
// Intersection points farther than this from the border count in the tenon check...
inline constexpr double COLLISION_TOL = 0.5;
// ... and more of them than this make the tenon too large.
inline constexpr long COLLISION_MIN = 3;

// A patch cap as the preview showed it.
struct PatchPreviewPart {
    geom::IndexedMesh cap;  // without tenon, wound like the extraction's caps
    std::optional<geom::IndexedMesh> cap_final;  // with its tenon
    Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
    Eigen::Vector3d normal = Eigen::Vector3d::Zero();
    double char_size = 0.0;
    Eigen::MatrixX3d loop_pts;
    std::set<std::array<double, 3>> loop_key;
    std::string engine = "standard";  // "standard", "smooth" or "minarea"
    bool bad = false;
};
// The caps the extraction takes as they are.
std::vector<extract::PreviewPatchPart> pipeline_parts(const std::vector<PatchPreviewPart>& parts);

// The k-d tree of the points on the mesh's border edges; null without border.
std::shared_ptr<geom::KdTree> boundary_tree(const geom::IndexedMesh& mesh);
// The faces of the selection whose centroid lies in the surface's box grown by the largest
// centroid-to-corner distance: they hold every face that can meet the surface. None when no
// face is near.
std::optional<geom::IndexedMesh> selection_near(const geom::IndexedMesh& surface, const geom::IndexedMesh& selection);
// The points where the surface crosses the selection (none on failure of the filter).
std::vector<Eigen::Vector3d> intersection_points(const geom::IndexedMesh& surface, const geom::IndexedMesh& selection);
// Crossing points farther than depth from the border (all of them without a border tree).
long collision_count(const geom::IndexedMesh& surface, const geom::IndexedMesh& selection, const geom::KdTree* border,
                     double depth);

// What the cascade over the loops gives.
struct CascadeResult {
    std::vector<PatchPreviewPart> parts;
    bool any_bad = false;
    bool cancelled = false;
    QString engine_note;
};

class PatchPreview : public QObject {
    Q_OBJECT
public:
    explicit PatchPreview(ModePreviews& previews);
    ~PatchPreview() override;

    bool active() const;
    bool enter();
    // Builds (the first time) or reuses the caps, builds the tenons and shows them.
    void rebuild();
    void exit(bool confirmed);

    // The caps of the last successful display (what OK hands over).
    const std::optional<std::vector<PatchPreviewPart>>& result() const { return result_; }
    bool offset_declined() const { return offset_declined_; }
    bool cap_shown() const { return cap_shown_; }
    int cascade_runs() const { return cascade_runs_; }
    const std::optional<geom::IndexedMesh>& shown_cap() const { return shown_cap_; }

private:
    CascadeResult build_cascade(const geom::IndexedMesh& mesh, QProgressDialog* dialog);
    // True when the preview was left (Yes or Cancel).
    bool propose_offset_switch();
    void switch_to_offset();
    void check_tenon_collision(const geom::IndexedMesh& plain, const geom::IndexedMesh& shown);
    void set_ui(bool active);
    const geom::KdTree* border_tree();

    ModePreviews& previews_;
    SceneFade fade_;
    std::optional<geom::IndexedMesh> mesh_;
    std::shared_ptr<geom::KdTree> border_;
    // The cascade of this preview's mesh, run once.
    std::optional<CascadeResult> cascade_;
    std::optional<std::vector<PatchPreviewPart>> result_;
    std::optional<geom::IndexedMesh> shown_cap_;
    bool offset_declined_ = false;
    bool cap_shown_ = false;
    int cascade_runs_ = 0;
};

}  // namespace morcela::extract_ui
