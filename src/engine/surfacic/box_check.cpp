/*
 * Weighs the pieces cut for one box against the model's own volume in that box. A run makes one
 * CheckedModel, its edges counted at once or on a thread beside, and account() hands the boxes a
 * ModelAccount that borrows the surface and shares the future, so the CheckedModel must outlive
 * its accounts. check_box judges the pieces one by one, sums their volumes and reports a gap
 * beyond the tolerance. It does not call holds() itself: that question is the caller's to ask
 * first.
 */
#include "surfacic/box_check.hpp"

#include "core/log.hpp"
#include "cutkit/box_volume.hpp"

#include <vtkPoints.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace morcela::surfacic {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.surfacic.box_check"); }

// Six significant digits: 1234567 reads "1.23457e+06 mm³".
std::string mm3(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6g mm³", v);
    return text;
}

}  // namespace

// With the check off, the account returned has no surface, so holds() answers false. While the
// edges are still being counted beside, model.unchecked is empty and nothing is logged here;
// settle_unchecked tells the reason later.
ModelAccount run_account(const CheckedModel& model, bool check, const cutkit::FaceGrid* grid, std::string& unchecked) {
    if (!check) {
        unchecked = "the check was turned off";
        return {};
    }
    // The pieces of a body that is not closed keep its openings: they are not judged.
    unchecked = model.unchecked;
    if (!unchecked.empty()) logger().warning("Check: ", unchecked);
    return model.account(grid);
}

namespace {

// Polls with a zero wait, so it never blocks; a future that was not given counts as not ready.
bool ready(const std::shared_future<ModelOpenings>& f) {
    return f.valid() && f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Why the pieces of a model with these edges cannot all be checked; empty when it is closed.
std::string unchecked_for(const cutkit::ModelEdges& m, bool some_closed) {
    if (m.closed()) return {};
    const std::string what = "the model is not closed (" + cutkit::edge_problems(m) + "): ";
    if (some_closed) return what + "the pieces of the boxes that meet its open bodies were not checked";
    return what + "its pieces were not checked";
}

ModelOpenings openings_of(const cutkit::ModelSurface& surface, const cutkit::ModelEdges& edges) {
    ModelOpenings o;
    // The empty why returned here is what holds() reads as closed.
    if (edges.closed()) return o;
    o.open = cutkit::open_bodies(surface, edges);
    o.why = unchecked_for(edges, o.open.some_closed);
    return o;
}

// Turns a failure on the counting thread into a reason, so that get() gives the boxes a value
// instead of throwing in each of them.
ModelOpenings not_counted(const std::exception& e) {
    ModelOpenings o;
    o.why = std::string("the model's edges could not be counted (") + e.what() + "): its pieces were not checked";
    return o;
}

}  // namespace

bool ModelAccount::holds(const cutkit::Xyz& lo, const cutkit::Xyz& hi) const {
    if (!surface) return false;
    if (!openings.valid()) return true;
    // Blocks until the count ends. The reference points into the shared state, which this
    // account's copy of the future keeps alive.
    const ModelOpenings& o = openings.get();
    if (o.why.empty()) return true;
    if (!o.open.some_closed) return false;
    for (const auto& [blo, bhi] : o.open.bounds) {
        bool apart = false;
        // A gap along one axis is enough to be apart. The comparison is strict, so boxes that
        // touch do meet: a box ending at 10 is not held to the model when an open body starts at
        // 10 and overlaps it on the other axes.
        for (std::size_t k = 0; k < 3; ++k) apart = apart || hi[k] < blo[k] || bhi[k] < lo[k];
        if (!apart) return false;
    }
    return true;
}

// For a 100 mm cube centred at 200 on each axis, with a reach of 2 mm: largest is 100 and
// magnitude 300, so the margin is 2 + 0.1 + 0.0003 = 2.1003 mm and the box tested runs from
// 147.8997 to 252.1003.
bool ModelAccount::holds(const planning::CubeSpec& box, double reach_mm) const {
    cutkit::Xyz lo, hi;
    double largest = 0.0, magnitude = 0.0;
    for (std::size_t k = 0; k < 3; ++k) {
        largest = std::max(largest, box.size[k]);
        magnitude = std::max(magnitude, std::abs(box.center[k]) + box.size[k]);
    }
    // The pieces' own reach, and the planes' tolerance with room to spare.
    const double margin = reach_mm + 1e-3 * largest + 1e-6 * magnitude;
    for (std::size_t k = 0; k < 3; ++k) {
        lo[k] = box.center[k] - box.size[k] / 2.0 - margin;
        hi[k] = box.center[k] + box.size[k] / 2.0 + margin;
    }
    return holds(lo, hi);
}

// Waits for the count too. The pointer is good only as long as a copy of the future lives.
const std::vector<char>* ModelAccount::open_faces() const {
    if (!openings.valid()) return nullptr;
    const ModelOpenings& o = openings.get();
    return o.open.face.empty() ? nullptr : &o.open.face;
}

ModelAccount CheckedModel::account(const cutkit::FaceGrid* grid) const {
    if (!surface) return {};
    if (!counting.valid()) return {surface.get(), grid, {}};
    // Known already to have no closed body: nothing to hold its pieces to.
    if (ready(counting) && !counting.get().why.empty() && !counting.get().open.some_closed) return {};
    return {surface.get(), grid, counting};
}

// Counts on the calling thread, so an exception reaches the caller. The answer goes into a future
// already set, which the boxes read like one still being counted.
CheckedModel check_model(vtkPolyData* model) {
    CheckedModel out;
    out.surface = std::make_unique<cutkit::ModelSurface>(model);
    std::promise<ModelOpenings> known;
    known.set_value(openings_of(*out.surface, cutkit::model_edges(*out.surface)));
    out.counting = known.get_future().share();
    out.unchecked = out.counting.get().why;
    return out;
}

CheckedModel check_model_beside(vtkPolyData* model) {
    CheckedModel out;
    out.surface = std::make_unique<cutkit::ModelSurface>(model);
    // The thread holds the ModelSurface itself, not out, so moving the CheckedModel leaves its
    // pointer good. counting is declared after surface and so destroyed first: if it is the last
    // copy of the future, that waits for the thread before the surface goes.
    out.counting = std::async(std::launch::async, [surface = out.surface.get()] {
                       try {
                           return openings_of(*surface, cutkit::model_edges(*surface));
                       } catch (const std::exception& e) {
                           return not_counted(e);
                       }
                   }).share();
    return out;
}

CheckedModel check_counted_model(std::unique_ptr<cutkit::ModelSurface> surface, cutkit::ModelEdges edges) {
    CheckedModel out;
    out.surface = std::move(surface);
    // A closed model has no open bodies to find: its answer is set at once and no thread starts.
    if (edges.closed()) {
        std::promise<ModelOpenings> known;
        known.set_value({});
        out.counting = known.get_future().share();
        return out;
    }
    out.counting = std::async(std::launch::async, [surface = out.surface.get(), edges = std::move(edges)] {
                       try {
                           return openings_of(*surface, edges);
                       } catch (const std::exception& e) {
                           return not_counted(e);
                       }
                   }).share();
    return out;
}

std::string settle_unchecked(CheckedModel& model) {
    // A reason already known is returned without being logged again.
    if (!model.counting.valid() || !model.unchecked.empty()) return model.unchecked;
    model.unchecked = model.counting.get().why;
    if (!model.unchecked.empty()) logger().warning("Check: ", model.unchecked);
    return model.unchecked;
}

// The volume of a closed mesh does not depend on the reference plane; one through its first point
// keeps the terms small for a mesh far from the origin, and so their rounding.
double enclosed_volume(vtkPolyData* mesh) {
    if (!mesh || !mesh->GetPoints() || mesh->GetNumberOfPoints() == 0) return 0.0;
    double p[3];
    mesh->GetPoint(0, p);
    return cutkit::volume_against_plane(mesh, 0, p[0]);
}

namespace {

void box_bounds(const planning::CubeSpec& box, cutkit::Xyz& lo, cutkit::Xyz& hi) {
    for (std::size_t k = 0; k < 3; ++k) {
        lo[k] = box.center[k] - box.size[k] / 2.0;
        hi[k] = box.center[k] + box.size[k] / 2.0;
    }
}

}  // namespace

std::optional<double> model_volume_in_box(const planning::CubeSpec& box, const ModelAccount& model,
                                          const std::vector<vtkIdType>* near, double inside_flux6) {
    // Returns before open_faces(), so an account without surface or grid does not wait for the
    // count.
    if (!model.surface || !model.grid || !model.surface->cells_are_triangles()) return std::nullopt;
    cutkit::Xyz lo, hi;
    box_bounds(box, lo, hi);
    return cutkit::volume_in_box(*model.surface, *model.grid, lo, hi, near, inside_flux6, model.open_faces());
}

BoxVerdict check_box(const planning::CubeSpec& box, const std::vector<PieceAccount>& pieces,
                     const ModelAccount& model, const CutReach& reach, std::optional<double> expected) {
    BoxVerdict verdict;
    cutkit::Xyz lo, hi;
    double magnitude = 0.0, largest = 0.0;
    box_bounds(box, lo, hi);
    for (std::size_t k = 0; k < 3; ++k) {
        magnitude = std::max({magnitude, std::abs(lo[k]), std::abs(hi[k])});
        largest = std::max(largest, box.size[k]);
    }
    // Joints reach past the box faces, and float rounding grows with the coordinate.
    magnitude += reach.joints_mm;
    // A point may sit a few float steps off its plane once written, and the planes themselves
    // are known to a millionth of the box.
    const double plane_tol = 4.0 * cutkit::float_rounding(magnitude) + 1e-6 * largest;

    cutkit::JudgeOptions o;
    o.origin = lo;
    const double widen = reach.joints_mm;
    cutkit::Xyz wlo = lo, whi = hi;
    // With 3 mm joints, a box from 10 to 20 gives its pieces bounds from 7 to 23.
    for (std::size_t k = 0; k < 3; ++k) wlo[k] -= widen, whi[k] += widen;
    o.bounds = std::array<cutkit::Xyz, 2>{wlo, whi};
    o.bounds_tolerance = plane_tol;
    // The caps lie on the planes; the joints and names, in the pieces' zones.
    const double band = plane_tol + 1e-3 * largest;
    for (int a = 0; a < 3; ++a) {
        o.bands.push_back({a, lo[static_cast<std::size_t>(a)], band});
        o.bands.push_back({a, hi[static_cast<std::size_t>(a)], band});
    }
    o.model = model.surface;
    o.model_grid = model.grid;
    o.plane_tolerance = plane_tol;
    // Set for any surface given, without looking at openings: this is why holds() has to be asked
    // before.
    o.model_closed = model.surface != nullptr;  // only a closed model is judged

    double pieces_volume = 0.0, area = 0.0;
    for (const PieceAccount& p : pieces) {
        o.zones = p.zones;
        cutkit::PieceReport r = cutkit::judge_piece(p.piece, o);
        if (!r.sound()) verdict.problems.push_back(p.label + ": " + r.problems());
        // Both changes are signed: a piece of 1050 mm³ whose joints added 50 and whose name took
        // 20 (-20) counts for 1020.
        pieces_volume += r.volume - p.joint_volume - p.engraving_volume;
        area += r.area;
        // Too late for plane_tol, already fixed; only the volume tolerance below follows the
        // coordinates really reached.
        magnitude = std::max(magnitude, r.max_coordinate);
        verdict.reports.push_back(std::move(r));
    }

    // When this gives nothing either, the volumes are not compared and the verdict rests on the
    // pieces' own reports.
    if (!expected) expected = model_volume_in_box(box, model);
    if (expected) {
        const double want = *expected;
        // The pieces' points move by their float rounding once written, and a sheet of material
        // within 16 float steps (32 roundings) of a box face, or thinner than a sheet any piece
        // holds, may fall on either side of it, or in neither.
        const double faces = 2.0 * (box.size[0] * box.size[1] + box.size[1] * box.size[2] + box.size[0] * box.size[2]);
        const double sheet = std::max(32.0 * cutkit::float_rounding(magnitude), MIN_SHEET_MM);
        // For a 100 mm cube, faces is 60000 mm², so the minimum sheet of 0.0001 mm alone allows 6
        // mm³.
        const double tol = 2.0 * area * cutkit::float_rounding(magnitude) + faces * sheet + 1e-9 * std::abs(want) + 1e-6;
        if (std::abs(pieces_volume - want) > tol) {
            std::string what = box.name + ": the pieces hold " + mm3(pieces_volume) + " of material where the model has " +
                               mm3(want) + " in the box";
            // Without pieces the sum is 0, so an empty box passes as long as the model's share
            // stays within the tolerance.
            if (pieces.empty()) what = box.name + ": no piece, where the model has " + mm3(want) + " in the box";
            verdict.problems.push_back(what);
        }
    }
    return verdict;
}

}  // namespace morcela::surfacic
