#pragma once

// Paint strings of stroke faces encoded ahead of the Save, while the user paints: each face
// encoded once per state of its pieces, so that the Save reuses the strings of every face whose
// pieces are still the same. Safe to fill from one thread while others read.

#include "colorize/table_payload.hpp"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace morcela::colorize {

class StrokeStrings {
public:
    using Corners = std::function<std::array<Eigen::Vector3d, 3>(std::int64_t face)>;

    // faces: the whole journal. Encodes the faces whose pieces changed since the last call, and
    // the faces whose colours a Save would now number otherwise, on the shared workers; corners
    // gives a face's three points. A face that fails is left out (the Save encodes it), faces
    // no longer in the journal are dropped. One caller at a time. Returns the faces encoded.
    std::size_t encode(const StrokeJournal::Snapshot& faces, const Corners& corners,
                       double target_mm = TARGET_BORDER_MM);

    // The string of a face encoded from these very pieces (same regions, same colours) with the
    // same edge and target, its colours numbered as state_of numbers them; none otherwise.
    std::optional<EncodedFace> find(std::int64_t face, const std::vector<RegionPiece>& pieces,
                                    const std::map<Rgb, int>& state_of, double edge_mm, double target_mm) const;

    std::size_t size() const;

private:
    struct Face {
        std::vector<RegionPiece> pieces;
        double edge_mm = 0.0;
        double target_mm = 0.0;
        std::optional<EncodedFace> encoded;  // none: no visible piece
    };
    mutable std::shared_mutex mutex_;  // shared by the readers
    std::map<Rgb, int> state_of_;  // the states of the strings: colours in order of first encoding
    std::unordered_map<std::int64_t, Face> faces_;
};

}  // namespace morcela::colorize
