#pragma once

// One connected component of the selection becomes one closed piece file, and the working
// body gets the matching cap: the fill mode of the component from the settings and the
// per-loop records, its cap assembly (patch, interlocking, or a mix), colours, sewing and the
// piece file. The batch over all components builds the body once and sews every body cap in
// one pass, so K components cost one pass over the body, not K.

#include "extract/interlocking_cap.hpp"
#include "extract/output_check.hpp"
#include "geom/indexed_mesh.hpp"
#include "smart_select/face_set.hpp"
#include "smart_select/mesh_arrays.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace morcela::extract {

// Components of a smaller area (mm^2) stay on the body when others are extracted.
inline constexpr double MIN_COMPONENT_AREA_MM2 = 2.0;
// The tenon of a patch cap: size ratio of the loop's characteristic size at 100 %.
inline constexpr double TENON_BASE_RATIO = 0.6;

struct ExtractSettings {
    FillMode fill_mode = FillMode::Interlocking;
    bool tenon_enabled = false;
    double tenon_size_pct = 100.0;
    bool tenon_invert = false;  // the peg on the body, the socket in the piece
    double interlock_depth = INTERLOCK_DEPTH_MM;
    double interlock_scale = INTERLOCK_SCALE;
    bool interlock_swap_side = false;
    std::vector<LoopParams> loop_params;
    double offset = 3.0;                      // mm
    std::optional<double> offset_resolution;  // mm; none: the engine default
    IsolatedLaunch launch;                    // the cap-top child
    // Caps fitted against the model and every output judged before it is written; off only to
    // measure what the checks cost.
    bool check_outputs = true;
};

// The mesh the components are cut from: the selection engine's points and faces, with face
// colours and provenance when it has them.
struct WorkingData {
    const smart_select::PointArray* pts = nullptr;
    const smart_select::FaceArray* faces = nullptr;
    const std::vector<geom::Rgb>* face_rgb = nullptr;
    const std::vector<std::int32_t>* src_tri = nullptr;
};

// A cap of a confirmed patch preview: the loop it closes and the cap as previewed (with its
// tenon when it has one).
struct PreviewPatchPart {
    std::set<std::array<double, 3>> loop_key;
    geom::IndexedMesh cap;
    std::optional<geom::IndexedMesh> cap_final;
};

// The set of the loop's positions rounded to 0.001 mm: independent of the start point, the
// direction and repeated positions.
std::set<std::array<double, 3>> _loop_match_key(const Eigen::MatrixX3d& pts);

// The preview's caps for every loop of the piece, merged; none when a loop has no match.
std::optional<geom::IndexedMesh> _reuse_preview_patch(const geom::IndexedMesh& piece,
                                                      const std::vector<PreviewPatchPart>& parts,
                                                      const std::string& label = "");

// One patch cap of the plain assembly.
struct PatchPart {
    geom::IndexedMesh cap;
    Eigen::Vector3d centroid;
    Eigen::Vector3d normal;
    double char_size = 0.0;
    Eigen::MatrixX3d loop_pts;
};
struct PatchAssembly {
    geom::IndexedMesh mesh;
    std::vector<PatchPart> parts;
};
// The patch caps of every border loop of the piece, wound like the body (against the piece);
// none when no loop or no cap.
std::optional<PatchAssembly> _build_patch_assembly(const geom::IndexedMesh& piece);

// The peg direction: the normal made unit and pointed away from the piece, then reversed when
// inverted; a normal shorter than 1e-12 comes back as it is.
Eigen::Vector3d _orient_tenon_normal(const geom::IndexedMesh& piece, const Eigen::Vector3d& patch_centroid,
                                     const Eigen::Vector3d& patch_normal, bool invert);

using StepFn = std::function<void(const std::string&)>;

// What one component left.
struct ComponentResult {
    std::filesystem::path piece_path;
    geom::IndexedMesh body_cap;  // the reversed cap for the body (empty without a cap)
    bool capped = false;
    OutputVerdict piece_verdict;  // the piece as written
    std::vector<std::string> notes;  // caps not built as asked, and why ("border 1 of 2 near ...: ...")
};

// Edges of the chosen faces that the model has open, or shared by three faces or more: there
// the piece's border would run along the model's own, and no cap closes both piece and body.
std::size_t model_border_edges(const smart_select::PointArray& pts, const smart_select::FaceArray& faces,
                               const smart_select::FaceSet& chosen);
// The refusal of such a selection (context "extract", {n} the number of edges).
inline constexpr const char* MSG_MODEL_BORDER =
    "The selection reaches {n} open or non-manifold edge(s) of the model (a hole or a defect): a piece cut there "
    "could not be closed.\nRepair the model first, or keep the selection away from those edges.";

// An offset cap that could not be built (context "extract"): the engine's reason, then a value
// that works for the selection, or that none of those tried does.
inline constexpr const char* MSG_OFFSET_WORKS_AT =
    "{reason}\nAn Offset of {value:g} mm works for this selection: set Offset to {value:g} mm and extract again.";
inline constexpr const char* MSG_OFFSET_NONE_WORKS =
    "{reason}\nNone of the Offset values tried (from half to four times this one) works for this selection: use "
    "Patch or Interlocking for it.";

// Area of a component's triangles, mm².
double component_area_mm2(const WorkingData& data, const smart_select::FaceSet& comp);

// The fill mode one component is capped with: the per-loop modes over the requested one;
// offset when any asks for it; "mixed" is none.
std::optional<FillMode> component_fill_mode(const geom::IndexedMesh& piece, const ExtractSettings& settings);

// The piece mesh of a component: coloured (RGB and SRC_TRI) with colours, else plain with
// identical points merged.
geom::IndexedMesh component_piece(const WorkingData& data, const smart_select::FaceSet& comp);

// Caps one component's piece, writes it to the next free Extract_NNN<suffix> of the results
// folder and gives the body's cap, coloured body_rgb when given. Throws CapEngineDied, a TextError of context "offset" when the offset cap
// cannot be built, and the errors of the write.
ComponentResult _extract_one_component(const WorkingData& data, const smart_select::FaceSet& comp,
                                       const geom::IndexedMesh& piece,
                                       const std::filesystem::path& results_folder, const ExtractSettings& settings,
                                       const std::string& suffix, const std::optional<geom::Rgb>& body_rgb,
                                       const std::string& label = "", const StepFn& step = {},
                                       const std::vector<PreviewPatchPart>* preview = nullptr,
                                       const ModelFaces* model = nullptr);

struct ExtractionResult {
    std::vector<std::filesystem::path> pieces;
    geom::IndexedMesh body;      // closed where the components were
    int tiny_islands = 0;        // components left on the body for their small area
    std::vector<std::string> warnings;  // pieces or body the judge faults, borders left open
    std::vector<OutputVerdict> verdicts;  // each piece, then the body
    std::vector<std::string> notes;       // caps changed to fit the material ("Extract_001.stl: border 1 ...")
};

// The ordinary route over all components (largest first): tiny islands dropped when some but
// not all are tiny, the body built once from every unselected face, each component extracted,
// every body cap sewn in one pass, pieces and body judged (the body under body_file), their
// volumes accounted: interlocking caps that went out of the body are built on the other side,
// other caps are kept with a warning. Throws core::TextError (MSG_MODEL_BORDER) before anything is
// written when a component reaches the model's open or non-manifold edges, core::TextError
// (MSG_OFFSET_WORKS_AT or MSG_OFFSET_NONE_WORKS) when an offset cap cannot be built, InputError when the
// body would be empty (the pieces stay written) or the interlocking caps go out on both sides (no
// piece left),
// CapEngineDied, the offset cap's TextError, and write errors.
ExtractionResult extract_components(const WorkingData& data, const std::vector<smart_select::FaceSet>& components,
                                    const std::filesystem::path& results_folder, const ExtractSettings& settings,
                                    const std::string& suffix = ".stl", const StepFn& step = {},
                                    const std::vector<PreviewPatchPart>* preview = nullptr,
                                    const std::string& body_file = "The remaining body");

}  // namespace morcela::extract
