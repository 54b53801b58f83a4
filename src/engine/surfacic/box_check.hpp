#pragma once

// The account of one box of a Split before its pieces are written: every piece judged as it
// will land on disk, and their volumes, less what the joints and the names added or took,
// against the model's own volume inside the box.

#include "cutkit/face_grid.hpp"
#include "cutkit/model_check.hpp"
#include "cutkit/model_surface.hpp"
#include "cutkit/piece_judge.hpp"
#include "planning/cubes.hpp"

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morcela::surfacic {

// A sheet of material thinner than this against a box plane makes no piece (mm): the Split
// drops it, and the check allows for it.
inline constexpr double MIN_SHEET_MM = 1e-4;

// Whether the model is closed, and when it is not, its bodies that are not.
struct ModelOpenings {
    std::string why;          // why its pieces cannot all be held to it; empty when it is closed
    cutkit::OpenBodies open;  // its open bodies, when some others are closed
};

// What the box's account needs of the model, shared by every box of a run. The model's bodies
// must be closed, manifold and oriented: only then do volumes add up.
struct ModelAccount {
    const cutkit::ModelSurface* surface = nullptr;
    const cutkit::FaceGrid* grid = nullptr;
    // When the model's edges are counted beside the boxes: whether it is closed (waited for by
    // the boxes that need it). Not given: it is closed.
    std::shared_future<ModelOpenings> openings;
    // Whether the pieces of the box [lo, hi] are held to the model: any box of a closed model,
    // and where some bodies are open, a box that meets none of them (waits for the count).
    bool holds(const cutkit::Xyz& lo, const cutkit::Xyz& hi) const;
    // The same for a box whose pieces reach reach_mm beyond it (joints).
    bool holds(const planning::CubeSpec& box, double reach_mm) const;
    // The faces of the open bodies, left out of the volumes; null when there are none.
    const std::vector<char>* open_faces() const;
};

// The model read for the check of every box of a run, and why its pieces cannot be checked
// (empty when they can).
struct CheckedModel {
    std::unique_ptr<cutkit::ModelSurface> surface;
    std::string unchecked;
    std::shared_future<ModelOpenings> counting;  // from the edges counted (beside the boxes)
    // The account the boxes read; none when no body of the model is known to be closed.
    ModelAccount account(const cutkit::FaceGrid* grid) const;
};
// The model's surface and whether it is closed, manifold and oriented; the model must outlive it.
CheckedModel check_model(vtkPolyData* model);
// The same, its edges counted on a thread of their own from now on, while the boxes are cut:
// the boxes wait for the answer only to judge their pieces. settle_unchecked tells it after the run.
CheckedModel check_model_beside(vtkPolyData* model);
// The same, the model's edges counted already (with its bodies' labels): only a model that is not
// closed has its open bodies found beside.
CheckedModel check_counted_model(std::unique_ptr<cutkit::ModelSurface> surface, cutkit::ModelEdges edges);
// Once the count beside has ended: why the pieces were not checked (logged; empty when they were).
std::string settle_unchecked(CheckedModel& model);

// The account a run's boxes read: none when the check is off or no body of the model is known
// to be closed; unchecked then says why (logged), as it does when some bodies are open.
ModelAccount run_account(const CheckedModel& model, bool check, const cutkit::FaceGrid* grid, std::string& unchecked);

// A piece about to be written, with what its joints and its name changed (mm³).
struct PieceAccount {
    std::string label;
    vtkSmartPointer<vtkPolyData> piece;
    double joint_volume = 0.0;
    double engraving_volume = 0.0;
    // Where its joints and its name lie (the check looks there for crossings).
    std::vector<cutkit::Zone> zones;
};

struct BoxVerdict {
    std::vector<cutkit::PieceReport> reports;  // one per piece
    std::vector<std::string> problems;         // "<piece>: <what>" and "<box>: <volume account>"
    bool sound() const { return problems.empty(); }
};

// How far the cut's own geometry reaches from the box faces (joints, engraved names, mm).
struct CutReach {
    double joints_mm = 0.0;
    double engraving_mm = 0.0;
};

// The model's own volume inside the box (mm³): what its pieces must hold. None when the account
// cannot tell (no model, or one whose faces are not all triangles). near, when given, lists the
// model's faces that may meet the box but those wholly inside whose share the caller summed in
// inside_flux6 (what the clip saw, see ClipFaces).
std::optional<double> model_volume_in_box(const planning::CubeSpec& box, const ModelAccount& model,
                                          const std::vector<vtkIdType>* near = nullptr, double inside_flux6 = 0.0);

// expected, when given, is model_volume_in_box of the same box (worked out beforehand).
BoxVerdict check_box(const planning::CubeSpec& box, const std::vector<PieceAccount>& pieces,
                     const ModelAccount& model, const CutReach& reach, std::optional<double> expected = std::nullopt);

// Signed volume a closed mesh encloses (mm³); 0 for none.
double enclosed_volume(vtkPolyData* mesh);

}  // namespace morcela::surfacic
