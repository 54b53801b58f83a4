#pragma once

// Debosses a piece's name into its largest flat cut face: the flat region is rebuilt as the
// face minus the letters, letter floors pushed into the piece and walls along every outline,
// all from one constrained triangulation that adds no point on any outline. Letters are made
// shallower, or left out, where the material behind them is too thin for the depth.

#include "core/constants.hpp"
#include "geom/geos_context.hpp"
#include "geom/indexed_mesh.hpp"
#include "geom/triangle_wrapper.hpp"
#include "surfacic/contour_set.hpp"
#include "surfacic/engraving_text.hpp"

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morcela::surfacic {

// A vertex lies on a face plane when closer than this (mm).
inline constexpr double ENGRAVE_PLANE_TOL = 0.001;
inline constexpr double ENGRAVE_DEPTH_RATIO = 0.2;
inline constexpr double ENGRAVE_MIN_HEIGHT_MM = 2.0;
// Material left behind a letter floor (mm).
inline constexpr double ENGRAVE_MIN_BACKING_MM = 1.0;
// A letter that could only be engraved shallower than this stays flat (mm).
inline constexpr double ENGRAVE_MIN_DEPTH_MM = 0.4;

// max(0.5 mm, 0.15 x character height).
double default_engrave_margin(double char_height_mm);

// Character height of piece names (mm).
inline constexpr double ENGRAVE_HEIGHT_MM = core::DEFAULT_ENGRAVING_HEIGHT_MM;

// How one name is engraved.
struct EngraveOptions {
    // Wanted character height (mm); smaller when the name does not fit the face.
    double char_height_mm = ENGRAVE_HEIGHT_MM;
    // Letter depth as a fraction of the character height.
    double depth_ratio = ENGRAVE_DEPTH_RATIO;
    // Smallest character height tried (mm); below it the name is not engraved.
    double min_height_mm = ENGRAVE_MIN_HEIGHT_MM;
    // Cell colour of the rebuilt face; none on a model without colour.
    std::optional<geom::Rgb> cap_color;
    // Bound the depth by the material behind each letter.
    bool limit_depth_by_material = true;
    // Record the steps for the step viewer when the piece is its engraving target.
    bool record_steps = true;
};

// Whether and how a Split engraves the piece names.
struct EngraveSettings {
    bool enabled = false;
    // Glyphs of the bundled font, built before the Split; nothing is engraved without them.
    const GlyphSet* glyph_set = nullptr;
    // Character height (mm).
    double height_mm = ENGRAVE_HEIGHT_MM;
    // Letter depth as a fraction of the character height.
    double depth_ratio = ENGRAVE_DEPTH_RATIO;

    bool active() const { return enabled && glyph_set; }
};

// What an engraving did; engraved is false when the piece came back unchanged.
struct EngraveReport {
    bool engraved = false;
    std::optional<BoxFace> face;  // the face engraved
    double height_mm = 0.0;      // actual character height
    double depth_mm = 0.0;       // full depth (depth ratio x height)
    double angle_deg = 0.0;      // 0 or 90
    bool mirrored = false;
    int letters = 0;             // letter polygons engraved
    int letters_shallower = 0;   // engraved less deep than the full depth
    int letters_skipped = 0;     // left flat over thin material
    std::vector<geom::PolygonRings> letter_polygons;  // engraved letters in (u, v)
    std::vector<double> letter_depths;                // depth of each engraved letter
};

// The engraved piece, or the piece itself when the label cannot be placed or built.
vtkSmartPointer<vtkPolyData> engrave_part(vtkPolyData* part_pd, const std::string& label, const Xyz& center,
                                          const Xyz& size, const GlyphSet* glyph_set,
                                          const EngraveOptions& options = {}, EngraveReport* report = nullptr);

// The largest flat region of the piece on one of the box planes (ties: earlier face wins).
// Without outline, a single plane with triangles on it comes without rings and with the summed
// area of its triangles.
std::optional<FaceContour> largest_cut_face(const geom::IndexedMesh& mesh, const Xyz& center, const Xyz& size,
                                            double tol = ENGRAVE_PLANE_TOL, bool outline = true);
std::optional<FaceContour> largest_cut_face(vtkPolyData* part, const Xyz& center, const Xyz& size,
                                            double tol = ENGRAVE_PLANE_TOL);

// The largest edge-connected region of triangles on the face's plane and its boundary loops
// on the mesh's own vertices: the exterior and the holes (open rings).
struct ExactCapRegion {
    std::vector<int> cell_ids;
    std::vector<Uv> exterior;
    std::vector<std::vector<Uv>> interiors;
};
std::optional<ExactCapRegion> exact_cap_rings(const geom::IndexedMesh& mesh, const FaceContour& fc,
                                              double tol = ENGRAVE_PLANE_TOL);

// The label fitted into the usable region: centred on its pole of inaccessibility, at full
// height when it fits, else the largest scale down to min_height found by bisection, at 0° or 90°.
struct LabelPlacement {
    geom::GeosGeom geometry;
    double height_mm = 0.0;
    double angle_deg = 0.0;
};
std::optional<LabelPlacement> place_label(const GEOSGeometry* usable, const GEOSGeometry* label,
                                          double char_height_mm, double min_height_mm);

// Depth allowed for one letter polygon (u, v) given the full depth; 0 or less leaves it flat.
using LetterDepthLimit = std::function<double(const geom::PolygonRings& letter, double depth)>;

struct EngravedCap {
    geom::IndexedMesh mesh;  // triangles facing out of the piece, floors and walls included
    double height_mm = 0.0;
    double depth_mm = 0.0;
    double angle_deg = 0.0;
    bool mirrored = false;
    std::vector<geom::PolygonRings> letters;
    std::vector<double> letter_depths;
    int letters_skipped = 0;
};
// The recessed cap of a face contour; nullopt when the label does not fit or cannot be built.
std::optional<EngravedCap> build_engraved_cap(const FaceContour& fc, const GEOSGeometry* label, double char_height_mm,
                                              double depth_ratio = ENGRAVE_DEPTH_RATIO,
                                              double min_height_mm = ENGRAVE_MIN_HEIGHT_MM,
                                              std::optional<double> margin_mm = std::nullopt,
                                              const LetterDepthLimit& depth_limit = {});

// Constrained triangulation ("pqYY") of rings with hole seeds; nullopt on failure.
std::optional<geom::TriangulateResult> cdt_pslg(const std::vector<std::vector<Uv>>& rings,
                                                const std::vector<Uv>& hole_seeds = {});

// Points closer than 1e-7 mm to the previous one dropped, then closing points equal to the first.
std::vector<Uv> dedup_ring(const std::vector<Uv>& ring);

}  // namespace morcela::surfacic
