/*
 * Grows a selection over the unselected areas it encloses or nearly closes off. do_fill works out
 * the protected faces first, then fills the small pockets, settles the oversized ones through the
 * callback, closes narrow blades and finally takes back protected faces that became selected. The
 * steps communicate through the selector's selection, so a later step sees the faces added by the
 * earlier ones. Protection has to be computed before the first fill, since filling changes the
 * borders it is derived from.
 */
#include "smart_select/fill.hpp"

#include "core/log.hpp"
#include "smart_select/fill_protection.hpp"
#include "smart_select/region_masks.hpp"
#include "smart_select/unselected_regions.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

namespace morcela::smart_select {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.smart_select.fill"); }

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Marks a face not reached yet. Real hop counts must therefore stay at 254 or below, which is why
// fill_narrow_blades caps its limit.
constexpr std::uint8_t kFar = std::numeric_limits<std::uint8_t>::max();

// Breadth-first hop counts from the sources, through faces that pass, up to limit hops;
// faces farther away keep kFar. Returns the faces reached (sources included).
template <typename Pass>
std::vector<FaceId> hops_from(const FaceAdjacency& adj, const std::vector<FaceId>& sources, int limit, Pass&& pass,
                              std::vector<std::uint8_t>& hops) {
    // Serves as both queue and result: it grows while i walks it, so faces come out by rising hop
    // count and the first count written is the shortest. The caller must pass hops filled with
    // kFar, one entry per face. Repeated sources are dropped by the kFar test, and sources are not
    // put through pass.
    std::vector<FaceId> reached;
    for (FaceId f : sources)
        if (hops[std::size_t(f)] == kFar) hops[std::size_t(f)] = 0, reached.push_back(f);
    for (std::size_t i = 0; i < reached.size(); ++i) {
        const FaceId f = reached[i];
        // A face at the limit stays in the result but is not expanded.
        if (hops[std::size_t(f)] >= limit) continue;
        for (FaceId g : adj.row(f))
            if (hops[std::size_t(g)] == kFar && pass(g)) {
                hops[std::size_t(g)] = std::uint8_t(hops[std::size_t(f)] + 1);
                reached.push_back(g);
            }
    }
    return reached;
}

}  // namespace

std::int64_t fill_enclosed_unselected(SmartSelector& s, std::size_t holes_max_faces, double eps_ratio,
                                      std::vector<std::vector<FaceId>>* oversized_out) {
    if (!s._adj || s._faces.rows() == 0) return 0;
    const auto start = Clock::now();
    // A snapshot for the whole pass: the new faces are collected in added and selected after the
    // loop, so the pockets are judged against the same selection whatever their order.
    const Mask selected = s._sel.mask(s.face_count());
    const std::vector<Pocket> pockets = reachable_pockets(s, selected, eps_ratio);
    if (pockets.empty()) return 0;
    const Mask* twins = twin_face_mask(s);
    const DefectNeighbours& defects = defect_edge_neighbors(s);
    std::vector<FaceId> added;
    std::size_t filled = 0, debris = 0, dropped = 0;
    for (const Pocket& pocket : pockets) {
        if (pocket.faces.size() > holes_max_faces) {
            // Handed over unreduced, before pocket_faces_kept_by_clean, so a later confirmation
            // selects the whole pocket.
            if (pocket.touches && oversized_out) oversized_out->push_back(pocket.faces);
            continue;  // one that does not touch the selection is debris
        }
        const FaceSet kept = pocket_faces_kept_by_clean(pocket.faces, *s._adj, selected, twins, &defects);
        // Nothing of the pocket survives the cleaning rules, so it is counted as debris and left
        // unselected.
        if (kept.empty()) {
            ++debris;
            continue;
        }
        ++filled;
        dropped += pocket.faces.size() - kept.size();
        added.insert(added.end(), kept.begin(), kept.end());
    }
    if (!added.empty()) s._sel.insert_all(FaceSet::from_unsorted(added));
    logger().debug("fill_enclosed_unselected: ", ms_since(start), " ms, ", added.size(), " face(s) added, ", filled,
                   " pocket(s) filled, ", debris, " debris zone(s)");
    if (debris > 0 || dropped > 0)
        logger().info("fill_enclosed_unselected: ", debris, " debris zone(s) left, ", dropped,
                      " debris face(s) kept out of filled pockets");
    return static_cast<std::int64_t>(added.size());
}

std::int64_t fill_narrow_blades(SmartSelector& s, int n, double min_sel_border_ratio) {
    if (!s._adj || s._sel.empty() || n <= 0) return 0;
    const FaceAdjacency& adj = *s._adj;
    const std::size_t faces = s.face_count();
    // At most 254, so that a counted hop cannot be mistaken for kFar.
    const int limit = std::min(n, int(kFar) - 1);
    const Mask start = s._sel.mask(faces);
    const std::vector<FaceId> selected(s._sel.begin(), s._sel.end());
    // Dilation: everything within limit hops of the selection.
    std::vector<std::uint8_t> dilation(faces, kFar);
    std::vector<FaceId> in_range;
    // Ids outside the mesh would index past the per-face arrays.
    for (FaceId f : selected)
        if (f >= 0 && std::size_t(f) < faces) in_range.push_back(f);
    const std::vector<FaceId> dilated = hops_from(adj, in_range, limit, [](FaceId) { return true; }, dilation);
    // Erosion: the dilated faces within limit hops of an undilated face, measured from the
    // undilated faces that border the dilation.
    std::vector<FaceId> border;
    // A face may be listed several times here; hops_from keeps the first. Take a strip with limit
    // 4: a gap of 6 faces is reached from both ends, leaves no undilated face and so is closed. In
    // a gap of 10, the middle 2 stay undilated, and eroding 4 hops back from them removes the 4
    // dilated faces on either side.
    for (FaceId f : dilated)
        for (FaceId g : adj.row(f))
            if (dilation[std::size_t(g)] == kFar) border.push_back(g);
    std::vector<std::uint8_t> erosion(faces, kFar);
    hops_from(adj, border, limit, [&](FaceId g) { return dilation[std::size_t(g)] != kFar; }, erosion);
    // Candidates: in the closing, not in the starting selection.
    Mask candidate(faces, 0);
    std::vector<FaceId> candidates;
    // Still kFar after the erosion means more than limit hops from the undilated faces, or cut off
    // from them, so the face belongs to the closing.
    for (FaceId f : dilated)
        if (erosion[std::size_t(f)] == kFar && !start[std::size_t(f)]) candidate[std::size_t(f)] = 1, candidates.push_back(f);
    if (candidates.empty()) return 0;
    // Sorted so that groups are seeded from their lowest id, independent of the visit order of the
    // dilation.
    std::sort(candidates.begin(), candidates.end());
    std::vector<FaceId> added;
    Mask seen(faces, 0);
    for (FaceId c : candidates) {
        if (seen[std::size_t(c)]) continue;
        std::vector<FaceId> group{c};
        seen[std::size_t(c)] = 1;
        for (std::size_t i = 0; i < group.size(); ++i)
            for (FaceId g : adj.row(group[i]))
                if (candidate[std::size_t(g)] && !seen[std::size_t(g)]) seen[std::size_t(g)] = 1, group.push_back(g);
        // Counts adjacency entries, not distinct faces: an outside face next to two faces of the
        // group counts twice. A neighbour that is a candidate belongs to this same group, because
        // the flood above has already taken it in.
        std::size_t entries = 0, to_selection = 0;
        for (FaceId f : group)
            for (FaceId g : adj.row(f)) {
                if (candidate[std::size_t(g)]) continue;  // inside the group
                ++entries;
                to_selection += start[std::size_t(g)];
            }
        // With 10 entries leaving the group and 6 of them leading to the starting selection, the
        // ratio is 0.6, which just passes the default minimum. A group with no entries leaving it
        // gets 0 instead of a division by zero.
        const double ratio = entries == 0 ? 0.0 : double(to_selection) / double(entries);
        if (ratio >= min_sel_border_ratio) added.insert(added.end(), group.begin(), group.end());
    }
    if (!added.empty()) s._sel.insert_all(FaceSet::from_unsorted(added));
    return static_cast<std::int64_t>(added.size());
}

std::int64_t do_fill(SmartSelector& s, const LogLine& log_cb, int blade_thickness, bool holes_only,
                     const ConfirmBig& confirm_big_cb) {
    const auto say = [&](const std::string& line) {
        if (log_cb) log_cb(line);
    };
    const auto t0 = Clock::now();
    FaceSet protected_faces;
    try {
        protected_faces = protected_regions(&s, s._sel);
    } catch (const std::exception& e) {
        // The fill goes on with an empty protected set. This warning goes to the logger and not to
        // log_cb.
        logger().warning("Fill: protection unavailable, nothing protected: ", e.what());
    }
    const double protection_ms = ms_since(t0);
    try {
        auto t = Clock::now();
        std::vector<std::vector<FaceId>> oversized;
        std::int64_t enclosed = fill_enclosed_unselected(s, FILL_HOLES_MAX_FACES, FILL_EPS_RATIO, &oversized);
        const double pockets_ms = ms_since(t);
        if (enclosed > 0) say("Fill enclosed: " + std::to_string(enclosed) + " faces");
        t = Clock::now();
        for (const auto& pocket : oversized) {
            const std::string count = std::to_string(pocket.size());
            // A single protected face is enough to refuse the pocket, and the question is then not
            // asked.
            const bool holds_protected =
                std::any_of(pocket.begin(), pocket.end(), [&](FaceId f) { return protected_faces.contains(f); });
            if (holds_protected) {
                say("Fill: enclosed area of " + count + " faces protected (major border curve)");
            } else if (confirm_big_cb && confirm_big_cb(pocket.size())) {
                s._sel.insert_all(FaceSet::from_unsorted(pocket));
                enclosed += static_cast<std::int64_t>(pocket.size());
                say("Fill enclosed (confirmed): " + count + " faces");
            } else {
                say("Fill: enclosed area of " + count + " faces left untouched (over the automatic limit)");
            }
        }
        const double questions_ms = ms_since(t);
        say("Fill enclosed total: " + std::to_string(enclosed));
        t = Clock::now();
        std::int64_t blades = 0;
        if (!holes_only && blade_thickness > 0) {
            blades = fill_narrow_blades(s, blade_thickness);
            if (blades > 0)
                say("Fill blades: " + std::to_string(blades) + " faces (N=" + std::to_string(blade_thickness) + ")");
        }
        const double blades_ms = ms_since(t);
        // The pocket and blade steps do not look at the protected faces, so whatever they selected
        // among them is taken back here. This has to follow the last step that adds faces.
        const FaceSet released = set_intersection(protected_faces, s._sel);
        if (!released.empty()) {
            s._sel.erase_all(released);
            say("Fill: " + std::to_string(released.size()) + " protected faces released (major border curve)");
        }
        logger().debug("Fill: protection ", protection_ms, " ms, pockets ", pockets_ms, " ms, questions ", questions_ms,
                       " ms, blades ", blades_ms, " ms");
        // Released faces are subtracted from the faces added: 120 enclosed, 30 from blades and 50
        // released give 100.
        return enclosed + blades - static_cast<std::int64_t>(released.size());
    } catch (const std::exception& e) {
        say(std::string("Fill: error: ") + e.what());
        return 0;
    }
}

}  // namespace morcela::smart_select
