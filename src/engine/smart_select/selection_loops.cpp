/*
 * Finds the border loops of a selection and turns each one to run along the selected faces' own
 * edges. The selected faces go to detect_boundary_loops as a mesh of their own; their directed
 * edges, sorted, then tell which face carries a link of the loop and which way it runs. The first
 * link found decides for the whole loop.
 */
#include "smart_select/selection_loops.hpp"

#include "core/log.hpp"
#include "smart_select/selection_components.hpp"

#include <algorithm>

namespace morcela::smart_select {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.smart_select.selection_loops"); }

// Packs the edge a->b into one sortable number with a in the upper half: (1, 2) gives 0x100000002
// and (2, 1) gives 0x200000001.
std::uint64_t directed_key(VertexId a, VertexId b) { return (std::uint64_t(std::uint32_t(a)) << 32) | std::uint32_t(b); }

}  // namespace

std::vector<SelectionLoop> _selection_loops(const PointArray& points, const FaceArray& faces, const FaceSet& selection,
                                            std::vector<int>* open_out) {
    std::vector<SelectionLoop> out;
    std::vector<FaceId> chosen;
    for (FaceId f : selection)
        if (f >= 0 && f < faces.rows()) chosen.push_back(f);
    if (chosen.empty()) return out;
    FaceArray sub(static_cast<Eigen::Index>(chosen.size()), 3);
    for (std::size_t i = 0; i < chosen.size(); ++i) sub.row(Eigen::Index(i)) = faces.row(chosen[i]);
    std::vector<int> open;
    const std::vector<BoundaryLoop> loops = detect_boundary_loops(points, sub, false, &open);
    if (loops.empty()) return out;

    // The directed edges of the selected faces, sorted, with their faces.
    std::vector<std::pair<std::uint64_t, FaceId>> directed;
    directed.reserve(3 * chosen.size());
    for (FaceId f : chosen)
        for (int k = 0; k < 3; ++k) directed.emplace_back(directed_key(faces(f, k), faces(f, (k + 1) % 3)), f);
    std::sort(directed.begin(), directed.end());
    const auto face_of = [&](VertexId a, VertexId b) -> FaceId {
        const auto key = directed_key(a, b);
        // Face -1 sorts before every real id, so this finds the lowest face that runs a->b.
        const auto it = std::lower_bound(directed.begin(), directed.end(), std::pair(key, FaceId(-1)));
        return it != directed.end() && it->first == key ? it->second : -1;
    };
    for (std::size_t i = 0; i < loops.size(); ++i) {
        const BoundaryLoop& loop = loops[i];
        const std::vector<VertexId>& ids = loop.vertices;
        if (ids.size() < 3) continue;
        SelectionLoop kept;
        bool decided = false, reverse = false;
        for (std::size_t j = 0; j < ids.size() && !decided; ++j) {
            const VertexId a = ids[j], b = ids[(j + 1) % ids.size()];
            if (a == b) continue;
            if (const FaceId f = face_of(a, b); f >= 0) {
                kept.owner = f;
                decided = true;
            } else if (const FaceId g = face_of(b, a); g >= 0) {
                kept.owner = g;
                decided = reverse = true;
            }
        }
        if (!decided) {
            logger().info("_selection_loops: a loop of ", ids.size(), " points follows no selected edge, left out");
            continue;
        }
        kept.points = loop.points;
        kept.vertex_ids = ids;
        if (reverse) {
            // eval() copies first; reversing the rows in place would read rows already
            // overwritten.
            kept.points = kept.points.colwise().reverse().eval();
            std::reverse(kept.vertex_ids.begin(), kept.vertex_ids.end());
        }
        // open holds positions in loops, open_out positions in out; they part once a loop is left
        // out. This must run before the push, while out.size() is still this loop's position.
        if (open_out && std::find(open.begin(), open.end(), int(i)) != open.end()) open_out->push_back(int(out.size()));
        out.push_back(std::move(kept));
    }
    return out;
}

}  // namespace morcela::smart_select
