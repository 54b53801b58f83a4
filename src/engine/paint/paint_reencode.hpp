#pragma once

// Paint strings for a new mesh (a decimated body) sampled from the table's global fine render:
// faces inside one colour region get a one-leaf string, faces near a colour border are
// encoded from the fine leaves around them.

#include "paint/fine_render.hpp"
#include "paint/paint_table.hpp"
#include "paint/subregion_encoder.hpp"

#include <Eigen/Core>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morcela::paint {

inline constexpr double CAP_FAR_FACTOR = 10.0;
inline constexpr double REENCODE_FLOOR_MM = 0.1;
inline constexpr std::size_t _MP_MIN_MIXED = 512;
inline constexpr std::size_t _MP_CHUNK = 256;

struct ReencodeStats {
    std::size_t n_faces = 0, n_mixed = 0, n_far = 0, n_degenerate = 0, n_face_anom = 0, n_screen = 0, n_painted = 0;
    double floor_mm = 0;
    bool multiprocessing = false;
    bool via_exe = false;
};

struct ReencodeResult {
    std::vector<std::string> paint_strs;
    std::vector<Rgb8> base_rgb;
    std::vector<Rgb8> dominant_rgb;
    std::vector<Rgb8> palette;
    ReencodeStats stats;
};

// One mixed face: its corners, longest edge and candidate leaves (single precision, as sent).
struct ExactPayload {
    std::size_t face = 0;
    std::array<Eigen::Vector3d, 3> corners;
    double longest_edge = 0;
    std::vector<std::array<float, 9>> leaves;
    std::vector<std::int16_t> states;
};

struct ExactEncoded {
    std::size_t face = 0;
    std::string paint;
    int dominant = 0;  // -1: the face has no uv basis
};

// The local exact encoding of one mixed face.
ExactEncoded _encode_one_exact(const ExactPayload& payload, double floor_mm);

std::uint32_t _pack_rgb(const Rgb8& rgb);

// All mixed faces through one compute_color run (candidates: each face's fine-leaf indices,
// increasing); none when the run fails or answers badly. Lets Cancelled through.
std::optional<std::vector<ExactEncoded>> _encode_mixed_via_exe(
    const std::filesystem::path& exe, const std::vector<ExactPayload>& mixed,
    const std::vector<std::vector<std::int32_t>>& candidates, const std::vector<float>& leaf_corners,
    const std::vector<std::int16_t>& leaf_states, double floor_mm, const ProgressCallback& progress_cb = {},
    const CancelProbe& should_cancel = {});

// Throws core::TextError (context "paint") for an empty mesh, a fine render without colours
// or a bad target, and Cancelled.
ReencodeResult reencode_paint_on_mesh(const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces,
                                      const FineRender& fine, const PaintTable& table,
                                      int detail_divisor = DETAIL_DIVISOR,
                                      const std::optional<Eigen::Matrix4d>& xform = std::nullopt,
                                      const ProgressCallback& progress_cb = {}, const CancelProbe& should_cancel = {},
                                      unsigned pool_workers = 0);

}  // namespace morcela::paint
