/*
 * Judges a selection by three counts. The hole count takes the pockets that the selection encloses
 * and sifts them by size, protection and the rule of the clean step; the two border counts copy
 * out the selected triangles and have their boundary loops traced. An empty selection gives 0
 * throughout, and so does a failed pocket search or loop trace.
 */
#include "smart_select/assessment.hpp"

#include "core/log.hpp"
#include "smart_select/fill_protection.hpp"
#include "smart_select/region_masks.hpp"
#include "smart_select/unselected_regions.hpp"

#include <algorithm>

namespace morcela::smart_select {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.smart_select.assessment"); }

// Ids outside the face table are skipped, so a stale one cannot read past its end. The rows keep
// their indices into the full point table, which is why callers pass _pts unchanged.
FaceArray selected_faces(const SmartSelector& s) {
    std::vector<FaceId> ids;
    for (FaceId f : s._sel)
        if (f >= 0 && std::size_t(f) < s.face_count()) ids.push_back(f);
    FaceArray sub(static_cast<Eigen::Index>(ids.size()), 3);
    for (std::size_t i = 0; i < ids.size(); ++i) sub.row(Eigen::Index(i)) = s._faces.row(ids[i]);
    return sub;
}

}  // namespace

// Sifts from cheap to costly: size first, then protection, then the clean rule.
std::int64_t count_enclosed_holes(SmartSelector& s, std::size_t holes_max_faces, double eps_ratio) {
    if (!s._adj || s._faces.rows() == 0 || s._sel.empty()) return 0;
    const Mask selected = s._sel.mask(s.face_count());
    std::vector<Pocket> pockets;
    try {
        pockets = reachable_pockets(s, selected, eps_ratio);
    } catch (const std::exception& e) {
        logger().warning("count_enclosed_holes: no outside region (", e.what(), ")");
        return 0;
    }
    if (pockets.empty()) return 0;
    FaceSet protected_faces;
    try {
        protected_faces = protected_regions(&s, s._sel);
    } catch (const std::exception& e) {
        // protected_faces stays empty here, so the test below excludes no pocket and the count can
        // only come out higher.
        logger().warning("count_enclosed_holes: protection unavailable, counted without it (", e.what(), ")");
    }
    const Mask* twins = twin_face_mask(s);
    const DefectNeighbours& defects = defect_edge_neighbors(s);
    std::int64_t holes = 0, debris = 0;
    for (const Pocket& pocket : pockets) {
        if (pocket.faces.size() > holes_max_faces) continue;
        if (std::any_of(pocket.faces.begin(), pocket.faces.end(), [&](FaceId f) { return protected_faces.contains(f); }))
            continue;
        // An empty list of kept faces marks debris. Pockets with 3, 0 and 12 kept faces count as
        // two holes and one debris zone.
        if (pocket_faces_kept_by_clean(pocket.faces, *s._adj, selected, twins, &defects).empty()) ++debris;
        else ++holes;
    }
    if (debris > 0) logger().info("count_enclosed_holes: ", debris, " debris zone(s) not counted as holes");
    return holes;
}

std::int64_t count_damaged_borders(SmartSelector& s, double area_eps) {
    if (s._pts.rows() == 0 || s._faces.rows() == 0 || s._sel.empty()) return 0;
    try {
        const auto loops = detect_boundary_loops(s._pts, selected_faces(s), true);
        // The comparison is strict: a loop whose area equals area_eps is not counted.
        return std::count_if(loops.begin(), loops.end(), [&](const BoundaryLoop& l) { return l.area < area_eps; });
    } catch (const std::exception&) {
        return 0;
    }
}

std::int64_t count_broken_borders(SmartSelector& s) {
    if (s._pts.rows() == 0 || s._faces.rows() == 0 || s._sel.empty()) return 0;
    try {
        std::vector<int> open;
        // The loops themselves are dropped; only the list of open chains, filled through the last
        // argument, is counted.
        detect_boundary_loops(s._pts, selected_faces(s), true, &open);
        return static_cast<std::int64_t>(open.size());
    } catch (const std::exception& e) {
        logger().warning("count_broken_borders: ", e.what());
        return 0;
    }
}

std::pair<std::int64_t, std::int64_t> assess_selection(SmartSelector& s) {
    return {count_enclosed_holes(s), count_damaged_borders(s)};
}

}  // namespace morcela::smart_select
