#pragma once

// Fill: closes the holes of a selection before a region is extracted. It adds the pockets the
// selection encloses (each reduced to its real hole faces), asks before adding very large ones,
// and closes narrow unselected blades between selected zones; it never keeps the regions that
// the ring protection keeps apart. It changes the selection only, never the mesh.

#include "smart_select/smart_selector.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace morcela::smart_select {

// Pockets up to this many faces are filled without a question.
inline constexpr std::size_t FILL_HOLES_MAX_FACES = 5000;
inline constexpr double FILL_EPS_RATIO = 0.005;
inline constexpr int FILL_BLADE_THICKNESS = 4;
inline constexpr double FILL_MIN_SEL_BORDER_RATIO = 0.6;

// One line of text per step.
using LogLine = std::function<void(const std::string& line)>;
// Asked once per oversized pocket with its face count: true fills it whole.
using ConfirmBig = std::function<bool(std::size_t faces)>;

// The Fill action: pockets, confirmed oversized pockets, blades (unless holes_only or a
// thickness of 0 or less), then the protected faces taken back. Returns the net number of faces
// added; 0 after a failure, whose text goes to log_cb (faces added before it stay selected).
std::int64_t do_fill(SmartSelector& selector, const LogLine& log_cb = {}, int blade_thickness = FILL_BLADE_THICKNESS,
                     bool holes_only = false, const ConfirmBig& confirm_big_cb = {});

// Selects the kept faces of the pockets of at most holes_max_faces faces. Pockets past the
// limit that touch the selection go to oversized_out (their faces in visit order), not filled.
// Returns the faces added.
std::int64_t fill_enclosed_unselected(SmartSelector& selector, std::size_t holes_max_faces = FILL_HOLES_MAX_FACES,
                                      double eps_ratio = FILL_EPS_RATIO,
                                      std::vector<std::vector<FaceId>>* oversized_out = nullptr);

// The closing of the selection by max_blade_thickness rings of adjacency: each connected group
// of faces it adds is selected when at least min_sel_border_ratio of the adjacency entries
// leaving the group lead to faces selected when the step starts. Returns the faces added.
std::int64_t fill_narrow_blades(SmartSelector& selector, int max_blade_thickness = FILL_BLADE_THICKNESS,
                                double min_sel_border_ratio = FILL_MIN_SEL_BORDER_RATIO);

}  // namespace morcela::smart_select
