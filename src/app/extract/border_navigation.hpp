#pragma once

// Border-curve navigation: Prev. and Next frame one border loop of the selection at a time;
// while a loop is framed, the curve parameters of the panel (Depth, Conicity, Swap side, the
// tenon values) and a per-curve type of cut go into that loop's LoopParams entry, which the
// previews and the extraction read. The headless part: loops, entries, positions.

#include "extract/extract_session_state.hpp"
#include "extract/interlocking_cap.hpp"
#include "geom/indexed_mesh.hpp"
#include "smart_select/face_set.hpp"

#include <Eigen/Core>

#include <optional>
#include <string>
#include <vector>

namespace morcela::smart_select {
class SmartSelector;
}

namespace morcela::extract_ui {

// The selected faces over the engine's points, as one compact mesh.
geom::IndexedMesh selected_faces_mesh(const smart_select::SmartSelector& selector);
// The border loops of the selection, largest area first; empty without selection.
std::vector<Eigen::MatrixX3d> selection_border_loops(const smart_select::SmartSelector& selector);

Eigen::Vector3d loop_centroid(const Eigen::MatrixX3d& pts);

// The position a press of Prev. (-1) or Next (+1) frames, from current (-1: none framed).
int next_loop_index(int current, int delta, int count);

// The first entry whose centroid lies within 1e-6 mm of c; null when none.
extract::LoopParams* entry_at(std::vector<extract::LoopParams>& entries, const Eigen::Vector3d& c);

// Ring roles that take the inner loop's defaults.
bool inner_kind(const std::string& kind);

// Gives every loop without a depth its Depth, Conicity and Swap side: the inner defaults for
// the ring kinds of kinds (by loop position; may be shorter), the state's values otherwise.
void seed_loop_entries(ExtractSessionState& state, const std::vector<Eigen::MatrixX3d>& loops,
                       const std::vector<std::string>& kinds = {});

// Writes the state's curve parameters (and mode, when given) into the framed loop's entry;
// nothing while no loop is framed.
void upsert_loop_params(ExtractSessionState& state, const std::optional<extract::FillMode>& mode = std::nullopt);

// The framed loop's entry as loading finds it (within 1 mm of the navigation centroid).
const extract::LoopParams* framed_entry(const ExtractSessionState& state);

// The framed loop's type of cut: its entry's mode, else the state's fill mode.
std::string effective_loop_mode(const ExtractSessionState& state, const Eigen::MatrixX3d& pts);

}  // namespace morcela::extract_ui
