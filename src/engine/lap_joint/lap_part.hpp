#pragma once

// The lap joint of one part of a box: a lip on each positive cut face shared with a
// neighbour, built only over the grooves the box across really dug, a groove on each
// negative one, a flat cap wherever neither can be made; then the part assembled.

#include "geom/indexed_mesh.hpp"
#include "lap_joint/lap_budget.hpp"
#include "lap_joint/lap_curves.hpp"
#include "surfacic/caps.hpp"

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <optional>
#include <string>
#include <vector>

namespace morcela::lap_joint {

class LapRegistry;

// Largest part of a lip piece allowed outside the grooves opposite (mm²).
inline constexpr double LIP_COVER_TOL_MM2 = 1e-6;

struct LapResult {
    vtkSmartPointer<vtkPolyData> piece;  // assembled part
    int lips = 0;                        // lips built on the part's positive faces
    double volume_change = 0.0;          // lips' volume less the grooves' (mm³)
    std::vector<std::array<surfacic::Xyz, 2>> zones;  // bounds of each face's lap surfaces
};

// The lap surfaces built on a part's faces so far.
struct LapSurfaces {
    std::vector<vtkSmartPointer<vtkPolyData>> surfaces;
    std::vector<std::pair<std::size_t, const surfacic::ContourSet*>> face_surfaces;  // first surface, contour
    planning::PerFace<bool> faces{};
    int lips = 0;
};

// Lap faces, flat caps and assembly of one part. caps are the part's caps (polygons and
// exact contours); model is the whole model as loaded for the Split, the one the sections
// are cut from. With a registry every face's verdict is published and male faces wait for
// their partners' verdicts. In two steps: the grooves (negative faces), then the lips and the
// assembly; a box with several parts gives all its grooves before any lip waits. budget is
// the box's, shared by its parts (null: a whole budget for each step); a face it cannot pay
// for keeps its flat cap, and its verdict says why.
LapSurfaces lap_grooves(vtkPolyData* part, const planning::CubeSpec& box, const surfacic::CapResult& caps,
                        const LapParams& params, vtkPolyData* model, LapRegistry* registry,
                        LapBudget* budget = nullptr);
LapResult lap_lips(vtkPolyData* part, const planning::CubeSpec& box, const surfacic::CapResult& caps,
                   const LapParams& params, const std::optional<geom::Rgb>& cap_color, vtkPolyData* model,
                   LapRegistry* registry, LapSurfaces grooves, LapBudget* budget = nullptr);
LapResult apply_lap_to_part(vtkPolyData* part, const planning::CubeSpec& box, const surfacic::CapResult& caps,
                            const LapParams& params, const std::optional<geom::Rgb>& cap_color, vtkPolyData* model,
                            LapRegistry* registry, LapBudget* budget = nullptr);

// The lip pieces (components of lip_region) that lie in the grooves, within
// LIP_COVER_TOL_MM2; null when none stays. missing lists the grooves that were absent.
geom::GeosGeom covered_lip(const GEOSGeometry* lip_region, const std::vector<geom::GeosGeom>& grooves,
                           const std::string& tag, const std::vector<std::string>& missing);

}  // namespace morcela::lap_joint
