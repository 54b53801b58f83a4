/*
 * Tidies a selection in a fixed sequence: defect faces on its border go first, then weakly
 * attached faces are peeled off, then small separate parts are dropped, and finally the border
 * that remains is searched for teeth. The steps communicate only through the engine, above all its
 * selection, so each one works on what the previous one left. The removing steps gather their
 * faces first and erase them from the selection in one go, which keeps their decisions independent
 * of the order in which faces are visited.
 */
#include "smart_select/clean.hpp"

#include "core/log.hpp"
#include "smart_select/border_tips.hpp"
#include "smart_select/region_masks.hpp"
#include "smart_select/selection_components.hpp"

#include <algorithm>
#include <cstdio>

namespace morcela::smart_select {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.smart_select.clean"); }

// Gives both directions of an edge the same key, smaller id in the high half: (7, 3) and (3, 7)
// both become 3 * 2^32 + 7. The cast through 32 unsigned bits keeps a sign from spreading into the
// other half.
std::uint64_t edge_key(VertexId a, VertexId b) {
    return (std::uint64_t(std::uint32_t(std::min(a, b))) << 32) | std::uint32_t(std::max(a, b));
}

}  // namespace

// Judges each selected defect face against the selection as it was on entry, so removing one does
// not expose the next within the same call. Returns the number removed, 0 when there is no defect
// mask or no neighbour data.
std::int64_t remove_twin_faces(SmartSelector& s) {
    if (s._sel.empty()) return 0;
    const Mask* defect = twin_face_mask(s);
    if (!defect) return 0;
    const DefectNeighbours& neighbours = defect_edge_neighbors(s);
    if (neighbours.empty()) return 0;
    std::vector<FaceId> leave;
    std::size_t kept = 0;
    for (FaceId f : neighbours.faces()) {
        if (!s._sel.contains(f)) continue;
        const auto entry = neighbours.find(f);
        // One listed neighbour outside the selection is enough to put the face on the border; a
        // face whose neighbours are all selected stays, which avoids punching a hole.
        const bool exposed = std::any_of(entry->begin(), entry->end(), [&](FaceId g) { return !s._sel.contains(g); });
        if (exposed) leave.push_back(f);
        else ++kept;
    }
    if (!leave.empty()) {
        s._sel.erase_all(FaceSet::from_unsorted(leave));
        logger().info("Clean: ", leave.size(), " defect face(s) removed from the border, ", kept, " kept inside");
    } else if (kept > 0) {
        logger().info("Clean: ", kept, " defect face(s) kept inside the selection");
    }
    return static_cast<std::int64_t>(leave.size());
}

// Peels off, pass by pass, the faces with at least two open edges, an open edge being one that a
// single remaining face uses. In a strip of four triangles the two ends go in the first pass and
// the middle two, now ends themselves, in the second. The result holds row numbers of the given
// array.
std::set<std::int64_t> find_topology_faces_to_remove(const FaceArray& faces, int iterations) {
    std::set<std::int64_t> out;
    const auto n = static_cast<std::size_t>(faces.rows());
    if (n == 0) return out;
    // Undirected edge ids: positions sorted by key, equal keys one edge.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(3 * n);
    // Position p stands for one side of one face: p / 3 is the face and p % 3 the corner where the
    // side starts. Position 5 is face 1, from corner 2 back to corner 0.
    for (std::size_t p = 0; p < 3 * n; ++p)
        keyed[p] = {edge_key(faces(Eigen::Index(p / 3), Eigen::Index(p % 3)), faces(Eigen::Index(p / 3), Eigen::Index((p % 3 + 1) % 3))),
                    std::uint32_t(p)};
    std::sort(keyed.begin(), keyed.end());
    // edge_of leads from a position to its edge, and edge_begin to the edge's run in keyed. Sorted
    // keys a, a, b give runs starting at 0 and 2, closed by the final 3 added after the loop.
    std::vector<std::uint32_t> edge_of(3 * n), edge_begin{0};
    for (std::size_t i = 0; i < keyed.size(); ++i) {
        if (i > 0 && keyed[i].first != keyed[i - 1].first) edge_begin.push_back(std::uint32_t(i));
        edge_of[keyed[i].second] = std::uint32_t(edge_begin.size() - 1);
    }
    edge_begin.push_back(std::uint32_t(keyed.size()));
    const std::size_t edges = edge_begin.size() - 1;
    std::vector<std::uint32_t> active_count(edges);
    for (std::size_t e = 0; e < edges; ++e) active_count[e] = edge_begin[e + 1] - edge_begin[e];
    std::vector<std::uint8_t> active(n, 1);
    // Meaningful for active faces only: a count of 1 then means that the face itself is the last
    // user of the edge.
    const auto score = [&](std::size_t f) {
        int k = 0;
        for (std::size_t s = 0; s < 3; ++s) k += active_count[edge_of[3 * f + s]] == 1;
        return k;
    };
    std::vector<std::size_t> candidates(n);
    for (std::size_t f = 0; f < n; ++f) candidates[f] = f;
    // Keeps a face from entering the next list twice. A duplicate could be removed twice, and its
    // edge counts would then be lowered once too often.
    std::vector<std::uint8_t> queued(n, 0);
    for (int pass = 0; pass < iterations && !candidates.empty(); ++pass) {
        std::vector<std::size_t> leave;
        for (std::size_t f : candidates)
            if (active[f] && score(f) >= 2) leave.push_back(f);
        if (leave.empty()) break;
        // The whole batch is deactivated before the neighbour walk, so faces leaving in the same
        // pass are not queued again.
        for (std::size_t f : leave) active[f] = 0, out.insert(std::int64_t(f));
        // Only faces that share an edge with a removed one can change their score.
        std::vector<std::size_t> next;
        for (std::size_t f : leave)
            for (std::size_t s = 0; s < 3; ++s) {
                const std::uint32_t e = edge_of[3 * f + s];
                --active_count[e];
                for (std::uint32_t i = edge_begin[e]; i < edge_begin[e + 1]; ++i) {
                    const std::size_t g = keyed[i].second / 3;
                    if (active[g] && !queued[g]) queued[g] = 1, next.push_back(g);
                }
            }
        // Clears only the flags that were set, so a pass costs in proportion to the faces it
        // touched.
        for (std::size_t g : next) queued[g] = 0;
        candidates = std::move(next);
    }
    return out;
}

// Runs the peeling on the selected faces alone, so an edge shared with an unselected face counts
// as open. Returns the number of faces removed.
std::int64_t clean_selection_topology(SmartSelector& s, int iterations) {
    if (!s._topology_ready || s._sel.empty() || s._faces.rows() == 0 || s._pts.rows() == 0) return 0;
    std::vector<FaceId> ids;
    for (FaceId f : s._sel)
        if (f >= 0 && std::size_t(f) < s.face_count()) ids.push_back(f);
    // Local faces on locally numbered vertices (ascending ids).
    std::vector<VertexId> used;
    used.reserve(3 * ids.size());
    for (FaceId f : ids)
        for (int k = 0; k < 3; ++k) used.push_back(s._faces(f, k));
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    // Row i stands for ids[i], which is how the result is mapped back below. Vertex ids become
    // their rank in used: with 7, 40 and 91 in use, a face (40, 7, 91) is stored as (1, 0, 2).
    FaceArray local(static_cast<Eigen::Index>(ids.size()), 3);
    for (std::size_t i = 0; i < ids.size(); ++i)
        for (int k = 0; k < 3; ++k)
            local(Eigen::Index(i), k) =
                VertexId(std::lower_bound(used.begin(), used.end(), s._faces(ids[i], k)) - used.begin());
    std::vector<FaceId> leave;
    for (std::int64_t i : find_topology_faces_to_remove(local, iterations)) leave.push_back(ids[std::size_t(i)]);
    s._sel.erase_all(FaceSet::from_unsorted(leave));
    return static_cast<std::int64_t>(leave.size());
}

// Drops faces with at most one selected neighbour, repeating on the neighbours of those just
// dropped until nothing changes or the passes run out. The work is done on a mask; the engine's
// selection changes once, at the end.
std::int64_t smooth_selection_borders(SmartSelector& s, int max_iterations) {
    if (!s._topology_ready || s._sel.empty() || !s._adj) return 0;
    const FaceAdjacency& adj = *s._adj;
    Mask selected = s._sel.mask(s.face_count());
    std::vector<FaceId> candidates;
    for (FaceId f : s._sel)
        if (f >= 0 && std::size_t(f) < s.face_count()) candidates.push_back(f);
    std::vector<FaceId> removed;
    // Without this flag a face next to two removed ones would be listed twice and counted twice in
    // the returned total.
    Mask queued(s.face_count(), 0);
    for (int pass = 0; pass < max_iterations && !candidates.empty(); ++pass) {
        // Counted from the selection at the start of the pass, then removed all at once.
        std::vector<FaceId> leave;
        for (FaceId f : candidates) {
            if (!selected[std::size_t(f)]) continue;
            int count = 0;
            for (FaceId g : adj.row(f)) count += selected[std::size_t(g)];
            if (count <= 1) leave.push_back(f);
        }
        if (leave.empty()) break;
        for (FaceId f : leave) selected[std::size_t(f)] = 0;
        std::vector<FaceId> next;
        for (FaceId f : leave)
            for (FaceId g : adj.row(f))
                if (selected[std::size_t(g)] && !queued[std::size_t(g)]) queued[std::size_t(g)] = 1, next.push_back(g);
        for (FaceId g : next) queued[std::size_t(g)] = 0;
        removed.insert(removed.end(), leave.begin(), leave.end());
        candidates = std::move(next);
    }
    if (!removed.empty()) s._sel.erase_all(FaceSet::from_unsorted(removed));
    return static_cast<std::int64_t>(removed.size());
}

// Removes separate parts below the minimum area and returns how many parts and how many faces
// went. A selection in one piece is left alone, whatever its size.
std::pair<std::int64_t, std::int64_t> remove_tiny_islands(SmartSelector& s) {
    if (s._sel.empty() || !s._adj || s._pts.rows() == 0 || s._faces.rows() == 0) return {0, 0};
    const std::vector<FaceSet> parts = split_into_components(s._sel, *s._adj);
    if (parts.size() < 2) return {0, 0};
    const auto area_of = [&](const FaceSet& part) {
        double area = 0;
        for (FaceId f : part) {
            if (f < 0 || std::size_t(f) >= s.face_count()) continue;
            const Eigen::Vector3d a = s._pts.row(s._faces(f, 0)), b = s._pts.row(s._faces(f, 1)), c = s._pts.row(s._faces(f, 2));
            // Half the length of the cross product is the triangle's area: perpendicular sides of
            // 3 and 4 give 12 / 2 = 6.
            area += 0.5 * (b - a).cross(c - a).norm();
        }
        return area;
    };
    std::vector<double> areas;
    for (const FaceSet& part : parts) areas.push_back(area_of(part));
    // If no part reaches the minimum, nothing is removed; otherwise a selection made only of small
    // parts would vanish entirely.
    if (std::none_of(areas.begin(), areas.end(), [](double a) { return a >= MIN_COMPONENT_AREA_MM2; })) return {0, 0};
    const Mask* defect = nullptr;
    // The mask is optional here: when it fails or is null, small parts are judged by area alone.
    try {
        defect = twin_face_mask(s);
    } catch (const std::exception& e) {
        logger().warning("Clean: no defect mask for the islands (", e.what(), ")");
    }
    std::int64_t islands = 0, faces = 0, left_to_border = 0;
    double largest = 0;
    std::vector<FaceId> leave;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (areas[i] >= MIN_COMPONENT_AREA_MM2) continue;
        const bool holds_defect = defect && std::any_of(parts[i].begin(), parts[i].end(), [&](FaceId f) {
                                      return f >= 0 && std::size_t(f) < defect->size() && (*defect)[std::size_t(f)];
                                  });
        // A small part with even one defect face is kept whole and only counted for the log.
        if (holds_defect) {
            ++left_to_border;
            continue;
        }
        ++islands;
        faces += std::int64_t(parts[i].size());
        largest = std::max(largest, areas[i]);
        leave.insert(leave.end(), parts[i].begin(), parts[i].end());
    }
    if (!leave.empty()) {
        s._sel.erase_all(FaceSet::from_unsorted(leave));
        char line[200];
        std::snprintf(line, sizeof line,
                      "Clean: %lld island(s) under %.1f mm2 removed (%lld faces, largest %.3f mm2), %lld small part(s) "
                      "left to the border rule",
                      (long long)islands, MIN_COMPONENT_AREA_MM2, (long long)faces, largest, (long long)left_to_border);
        logger().info(line);
    }
    return {islands, faces};
}

// Each step has its own try block, so a failure is reported and the later steps still run. Order
// matters: peeling can split a part or shrink it below the minimum area, so islands are looked for
// afterwards.
void do_clean(SmartSelector& s, const LogLine& log_cb) {
    const auto say = [&](const std::string& line) {
        if (log_cb) log_cb(line);
    };
    try {
        const auto n = remove_twin_faces(s);
        if (n > 0) say("Clean: twins removed=" + std::to_string(n));
    } catch (const std::exception& e) {
        say(std::string("Clean: twins error: ") + e.what());
    }
    try {
        say("Clean: topo-clean -> changed=" + std::to_string(clean_selection_topology(s, CLEAN_TOPOLOGY_PASSES)));
    } catch (const std::exception& e) {
        say(std::string("Clean: topo error: ") + e.what());
    }
    try {
        say("Clean: border-smooth removed=" + std::to_string(smooth_selection_borders(s, CLEAN_SMOOTH_PASSES)));
    } catch (const std::exception& e) {
        say(std::string("Clean: smooth error: ") + e.what());
    }
    try {
        const auto [islands, faces] = remove_tiny_islands(s);
        if (islands > 0)
            say("Clean: tiny islands removed=" + std::to_string(islands) + " (" + std::to_string(faces) + " faces)");
    } catch (const std::exception& e) {
        say(std::string("Clean: islands error: ") + e.what());
    }
    try {
        // Comes last so that the stored segments and fixes describe the final border; faces
        // removed after this point would leave them out of date.
        say("Clean: border-staircase changed=" + std::to_string(smooth_border_staircase(s)));
    } catch (const std::exception& e) {
        say(std::string("Clean: border-staircase error: ") + e.what());
    }
}

}  // namespace morcela::smart_select
