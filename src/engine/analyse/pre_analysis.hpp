#pragma once

// The quick look at a body before its analysis: its separate pieces (faces linked through
// edges carried by exactly two faces), their measurements, and their triage into bodies, inner
// shells and debris for a fragment limit, with the user's manual choices. Works on the sewn
// arrays (3 floats per point, 3 vertex numbers per face, in the file's order).

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace morcela::analyse {

// Multiplier of the edge-key hash (the 64-bit golden-ratio multiplier).
inline constexpr std::uint64_t MULT = 0x9E3779B97F4A7C15ULL;
inline constexpr double THIN_MM = 0.2;
inline constexpr double TORN_RATIO_MAX = 3.0;

// Boundary edges: face and edge slot (0: a-b, 1: b-c, 2: c-a) of each, in equal-length arrays.
struct BoundaryEdges {
    std::vector<std::int64_t> face;
    std::vector<std::int64_t> slot;
};

struct PieceCount {
    std::int64_t n_pieces = 0;
    std::vector<std::int32_t> labels;  // piece of every face, numbered in order of lowest face
    BoundaryEdges boundary;
};

// Pieces of the faces (3 vertex numbers per face, each in [0, n_points)). `mult` is the hash
// multiplier; any value gives the same, exact answer (tests force collisions with it).
// Throws std::invalid_argument on a bad vertex number or size.
PieceCount count_pieces(std::span<const std::int64_t> faces, std::int64_t n_points, std::uint64_t mult = MULT);

struct PieceStats {
    std::vector<std::int64_t> n_tri;
    std::vector<std::array<double, 3>> bmin, bmax;
    std::vector<double> diag;    // 0 where not finite
    std::vector<double> volume;  // signed: negative for inward faces
    std::vector<double> area;
    std::vector<std::int64_t> open_edges;
    std::vector<double> open_len;
};

// Measurements of every piece; `boundary` as returned by count_pieces, or null (no open edge
// counted). Throws std::invalid_argument on arrays that do not match.
PieceStats piece_stats(std::span<const float> points, std::span<const std::int64_t> faces,
                       std::span<const std::int32_t> labels, std::int64_t n_pieces, const BoundaryEdges* boundary);

struct PreAnalysisResult : PieceStats {
    std::string path;
    std::int64_t face_count = 0;
    std::int64_t point_count = 0;
    std::int64_t n_pieces = 0;
    std::vector<std::int32_t> labels;
};

struct Triage {
    double limit_pct = 0.0;
    double limit_mm = 0.0;
    std::vector<std::uint8_t> big, cavity, inverted_out, thin, torn, kept;
    std::vector<std::int64_t> bodies;  // largest diagonal first
    std::map<std::int64_t, std::int64_t> hosts;
    std::map<std::int64_t, std::vector<std::int64_t>> candidates;  // smallest box first
    std::int64_t n_debris = 0;
    std::int64_t debris_tris = 0;
    std::set<std::int64_t> manual_drop, manual_keep;

    std::int64_t n_bodies() const { return std::int64_t(bodies.size()); }
    std::int64_t n_cavities() const { return std::int64_t(hosts.size()); }
    std::int64_t n_inverted_out() const;
    std::int64_t n_thin() const;
    std::int64_t n_torn() const;
};

Triage classify(const PreAnalysisResult& result, double limit_pct);

// The triage with the pieces dropped and kept by hand; the given one when both sets are empty
// once the numbers outside the pieces are left out.
Triage apply_manual_choices(const PreAnalysisResult& result, const Triage& triage, const std::set<std::int64_t>& drop,
                            const std::set<std::int64_t>& keep);

// The first candidate (in the given order) holding strictly more than half of the vertices of
// shell `cavity`, by VTK's enclosed-points test; none when no candidate does.
std::optional<std::int64_t> exact_host(std::span<const float> points, std::span<const std::int64_t> faces,
                                       std::span<const std::int32_t> labels, std::int64_t cavity,
                                       const std::vector<std::int64_t>& candidates);

// The whole run on sewn arrays: count, then measure. `interrupted` is asked once, after the
// count; when it answers true the result is none.
struct PreAnalysisTimes {
    double count_s = 0.0;
    double measure_s = 0.0;
};
std::optional<PreAnalysisResult> run_pre_analysis(const std::string& path, std::span<const float> points,
                                                  std::span<const std::int64_t> faces,
                                                  const std::function<bool()>& interrupted = {},
                                                  PreAnalysisTimes* times = nullptr);

}  // namespace morcela::analyse
