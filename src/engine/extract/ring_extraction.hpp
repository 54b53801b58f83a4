#pragma once

// Ring extraction: a component classified as a ring becomes two closed pieces, the ring and
// the region it encloses. The enclosed piece is closed by the inner cap (the ring gets its
// reverse), then the ring by the outer cap (the body gets its reverse). Each loop's cap follows
// its own per-loop parameters. Nothing is written here.

#include "core/text_error.hpp"
#include "extract/component_extraction.hpp"
#include "extract/minarea_cap.hpp"
#include "extract/ring_classification.hpp"

#include <optional>
#include <string>

namespace morcela::extract {

// Fallbacks of the inner loop and of every minor loop.
inline constexpr double INNER_DEPTH_MM = 2.0;
inline constexpr double INNER_SCALE = 0.9;
inline constexpr bool INNER_SWAP = false;

// A ring that cannot be cut: its text (context "extract") starts with "Annular extract:".
class AnnularError : public core::TextError {
public:
    explicit AnnularError(std::string_view key, core::TextArgs args = {}) : TextError("extract", key, std::move(args)) {}
};

struct BorderMatch {
    bool match = false;
    std::size_t border_vertices = 0;
    std::size_t hits = 0;
};
// The cap's border vertices against the loop: a match when they are as many as the loop's
// points and each has the coordinates of a loop point, bit for bit.
BorderMatch _cap_border_match(const geom::IndexedMesh& cap, const Eigen::MatrixX3d& loop);

struct RingPatchCap {
    geom::IndexedMesh cap;
    Eigen::Vector3d normal = Eigen::Vector3d::Zero();
    std::string engine;  // "standard", "smooth" or "minarea"
};
// The standard patch when its border is the loop, else the outside engines' cap against the
// wall (when its border is the loop). Passes Cancelled on.
std::optional<RingPatchCap> build_ring_patch_cap(const Eigen::MatrixX3d& loop, const geom::IndexedMesh& piece,
                                                 const geom::IndexedMesh& wall, const std::string& label,
                                                 const EnginePump& pump = {}, const EngineProgress& progress = {});

struct RingSettings {
    double interlock_depth = INTERLOCK_DEPTH_MM;  // outer loop fallbacks
    double interlock_scale = INTERLOCK_SCALE;
    bool interlock_swap_side = false;
    std::vector<LoopParams> loop_params;
    bool tenon_enabled = true;
    double tenon_size_pct = 100.0;
    bool tenon_invert = false;
    FillMode fill_mode = FillMode::Interlocking;
    IsolatedLaunch launch;
};

struct RingPieces {
    geom::IndexedMesh body, ring, head;
};

// One ring against the body (which holds neither the selection nor the enclosed regions).
// Throws AnnularError for a cap or sewing that fails; CapEngineDied passes through.
RingPieces extract_annular_component(const WorkingData& data, const smart_select::FaceSet& comp, const RingCase& rc,
                                     const geom::IndexedMesh& body, const std::optional<geom::Rgb>& body_rgb,
                                     const StepFn& step = {}, const std::string& comp_label = "",
                                     const RingSettings& settings = {});

}  // namespace morcela::extract
