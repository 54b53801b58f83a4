#pragma once

// Paint strings of a body whose brushed faces were re-triangulated along the stroke borders:
// each piece keeps its triangle's string when it is that triangle unchanged, gets a sub-region
// string when it was cut out of a painted triangle, and is a plain colour otherwise.

#include "colorize/brush_geometry.hpp"
#include "paint/paint_table.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace morcela::colorize {

// A re-triangulated soup: m pieces, each with its three points, colour and source soup face.
struct SmoothResult {
    Eigen::MatrixX3d new_pts;              // 3m rows, three consecutive per piece
    std::vector<Rgb> new_rgb;              // m
    std::vector<std::int64_t> new_src;     // m: source soup face
    std::vector<bool> verbatim;            // m: the piece is its soup face unchanged
    std::vector<std::int64_t> split_ids;   // soup faces that were fan-split
    std::vector<UvTri> piece_uv;           // m: (u, v) of the points in the source face's frame
    std::vector<bool> from_stroke;         // m: covered by a brush stroke
    std::size_t size() const { return new_rgb.size(); }
};

struct SmoothStrings {
    std::vector<std::string> strings;      // one per piece
    std::vector<Rgb> base;                 // one per piece
    std::vector<Rgb> ply_rgb;              // one per piece
    std::vector<std::int64_t> changed;     // increasing piece ids
};

// st_by_face: one table triangle per soup face; ok_changed: faces recoloured with OK.
// Decoding and encoding errors propagate.
SmoothStrings build_smooth_table_strings(const paint::PaintTable& table, const std::vector<std::int32_t>& st_by_face,
                                         const std::vector<bool>& ok_changed, const SmoothResult& smooth,
                                         const std::function<void(double)>& progress = {});

}  // namespace morcela::colorize
