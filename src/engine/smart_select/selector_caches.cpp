/*
 * Looks up a face's neighbours by binary search and names the segment colours.
 */
#include "smart_select/selector_caches.hpp"

#include <algorithm>

namespace morcela::smart_select {

std::optional<std::span<const FaceId>> DefectNeighbours::find(FaceId f) const {
    const auto it = std::lower_bound(faces_.begin(), faces_.end(), f);
    if (it == faces_.end() || *it != f) return std::nullopt;
    const auto i = static_cast<std::size_t>(it - faces_.begin());
    // off_ must hold one offset more than there are faces, so that i + 1 is valid for the last; an
    // empty row is not nullopt.
    return std::span<const FaceId>(nbr_.data() + off_[i], nbr_.data() + off_[i + 1]);
}

std::string_view colour_name(SegmentColour colour) {
    switch (colour) {
    case SegmentColour::white: return "white";
    case SegmentColour::green: return "green";
    case SegmentColour::red: return "red";
    case SegmentColour::blue: return "blue";
    case SegmentColour::magenta: return "magenta";
    }
    return "green";
}

}  // namespace morcela::smart_select
