/*
 * Finds the unselected regions that Fill must leave alone: large ones lying across the second
 * largest border loop of a selected component. protected_regions splits the selection into
 * connected components, traces their border loops and goes on with the components that have at
 * least two. Such a ring is first judged by a bounded walk from its second loop; rings the walk
 * cannot settle share one labelling of the unselected faces. Both routes weigh the region's size
 * against a fixed minimum and a fraction of the component's size. The selection itself is left
 * unchanged.
 */
#include "smart_select/fill_protection.hpp"

#include "core/log.hpp"
#include "smart_select/region_masks.hpp"
#include "smart_select/selection_components.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <map>
#include <tuple>

namespace morcela::smart_select {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.smart_select.fill_protection"); }

// beyond follows the order of the chained edges, and its length is the edge count reported by
// component_border_loops. A face lying across two edges of the loop is listed twice.
struct LoopEdges {
    double area = 0.0;
    std::vector<FaceId> beyond;  // per edge: the unselected face across it, or -1
};

// The component's border loops with the face across each edge, largest area first.
std::vector<LoopEdges> loops_with_beyond(const SmartSelector& s, const FaceSet& component) {
    // lo and hi identify the edge whatever its direction; from and to keep the winding of the
    // owning face, which lets border edges be chained head to tail.
    struct Edge {
        VertexId lo, hi, from, to;
        FaceId face;
    };
    std::vector<Edge> edges;
    edges.reserve(3 * component.size());
    for (FaceId f : component) {
        if (f < 0 || std::size_t(f) >= s.face_count()) continue;
        for (int k = 0; k < 3; ++k) {
            const VertexId a = s._faces(f, k), b = s._faces(f, (k + 1) % 3);
            edges.push_back({std::min(a, b), std::max(a, b), a, b, f});
        }
    }
    // Brings the uses of an edge together. Faces (0, 1, 2) and (2, 1, 3) both use edge 1-2, which
    // forms a run of two and is interior; the other four edges form runs of one and are border. An
    // edge used by three or more faces is not border either.
    std::stable_sort(edges.begin(), edges.end(),
                     [](const Edge& x, const Edge& y) { return std::tie(x.lo, x.hi) < std::tie(y.lo, y.hi); });
    std::vector<Edge> border;
    for (std::size_t i = 0; i < edges.size();) {
        std::size_t j = i + 1;
        while (j < edges.size() && edges[j].lo == edges[i].lo && edges[j].hi == edges[i].hi) ++j;
        if (j - i == 1) border.push_back(edges[i]);
        i = j;
    }
    if (border.empty()) return {};
    // The face across each border edge: an unselected neighbour of its owner carrying the edge.
    const auto beyond = [&](const Edge& e) -> FaceId {
        if (!s._adj) return -1;
        for (FaceId g : s._adj->row(e.face)) {
            if (component.contains(g)) continue;
            bool has_a = false, has_b = false;
            for (int k = 0; k < 3; ++k) has_a |= s._faces(g, k) == e.from, has_b |= s._faces(g, k) == e.to;
            if (has_a && has_b) return g;
        }
        return -1;
    };
    // Outgoing border edges of each vertex, in key order.
    std::map<VertexId, std::vector<std::size_t>> outgoing;
    // Indices are added in ascending order, so where several borders meet at a vertex the walk
    // takes the lowest unused edge.
    for (std::size_t i = 0; i < border.size(); ++i) outgoing[border[i].from].push_back(i);
    std::vector<std::uint8_t> used(border.size(), 0);
    std::vector<LoopEdges> loops;
    for (std::size_t start = 0; start < border.size(); ++start) {
        if (used[start]) continue;
        used[start] = 1;
        std::vector<std::size_t> chain{start};
        // Follows edges from head to tail until the chain returns to its first vertex or finds no
        // unused edge to continue with. A chain that stops early goes through the same length and
        // area checks as a closed one.
        for (;;) {
            const VertexId end = border[chain.back()].to;
            if (end == border[start].from) break;
            std::size_t next = border.size();
            for (std::size_t i : outgoing[end])
                if (!used[i]) {
                    next = i;
                    break;
                }
            if (next == border.size()) break;
            used[next] = 1;
            chain.push_back(next);
        }
        if (chain.size() < 3) continue;
        PointArray polygon(static_cast<Eigen::Index>(chain.size()), 3);
        for (std::size_t i = 0; i < chain.size(); ++i) polygon.row(Eigen::Index(i)) = s._pts.row(border[chain[i]].from);
        LoopEdges loop;
        loop.area = _polygon_area_3d(polygon);
        // Slivers are dropped here because the number of loops decides whether a component counts
        // as a ring, and a tiny loop must not make it one.
        if (loop.area < DEGENERATE_LOOP_AREA) continue;
        for (std::size_t i : chain) loop.beyond.push_back(beyond(border[i]));
        loops.push_back(std::move(loop));
    }
    // Callers take loop 0 as the outer border and loop 1 as the inner one. Loops of equal area
    // keep the order in which they were traced.
    std::stable_sort(loops.begin(), loops.end(), [](const LoopEdges& a, const LoopEdges& b) { return a.area > b.area; });
    return loops;
}

// A vote with one ballot per border edge, skipping open edges and unlabelled faces: labels 4, 4, 7
// give 4. The result is -1 when there are no labels or no edge has a labelled face across it.
std::int32_t most_frequent_label(const LoopEdges& loop, const std::vector<std::int32_t>* labels) {
    if (!labels) return -1;
    std::map<std::int32_t, std::size_t> count;
    for (FaceId g : loop.beyond)
        if (g >= 0 && (*labels)[std::size_t(g)] >= 0) ++count[(*labels)[std::size_t(g)]];
    std::int32_t best = -1;
    std::size_t most = 0;
    for (const auto& [label, k] : count)  // ascending labels: the smaller wins a tie
        if (k > most) best = label, most = k;
    return best;
}

}  // namespace

std::vector<ComponentLoop> component_border_loops(const SmartSelector& s, const FaceSet& component,
                                                  const std::vector<std::int32_t>* labels) {
    std::vector<ComponentLoop> out;
    for (const LoopEdges& loop : loops_with_beyond(s, component))
        out.push_back({loop.area, most_frequent_label(loop, labels), loop.beyond.size()});
    return out;
}

namespace {

// The unselected component of start, breadth-first, or nothing past budget faces.
std::optional<std::vector<FaceId>> explore(const SmartSelector& s, const Mask& selected, FaceId start, std::size_t budget,
                                           Mask& seen) {
    std::vector<FaceId> region{start};
    seen[std::size_t(start)] = 1;
    for (std::size_t i = 0; i < region.size(); ++i) {
        // Checked before a face is expanded, so the region may pass the budget by the neighbours
        // of the last face before the walk stops.
        if (region.size() > budget) break;
        for (FaceId g : s._adj->row(region[i]))
            if (!selected[std::size_t(g)] && !seen[std::size_t(g)]) seen[std::size_t(g)] = 1, region.push_back(g);
    }
    if (region.size() > budget) {
        // Clears the marks of the abandoned walk. After a successful walk they stay, and
        // decide_locally reads seen as membership of the region.
        for (FaceId f : region) seen[std::size_t(f)] = 0;
        return std::nullopt;
    }
    return region;
}

// Whether the region across the second loop is to be protected, decided from that region alone
// when it is small enough to walk and its borders leave no doubt: true / false, or nothing when
// the labelling of all unselected faces has to decide. protect receives the faces.
std::optional<bool> decide_locally(const SmartSelector& s, const Mask& selected, const LoopEdges& outer,
                                   const LoopEdges& inner, std::size_t component, std::vector<FaceId>& protect) {
    std::vector<FaceId> across;
    for (FaceId g : inner.beyond)
        if (g >= 0) across.push_back(g);
    if (across.empty()) return false;  // an open edge of the mesh: no region
    // Reaching the smaller of the two limits is the same as reaching either, so this matches the
    // test made on labelled regions below. Rounding up loses nothing because sizes are whole: a
    // share of 12.3 faces is first reached by 13.
    const std::size_t threshold = std::min<std::size_t>(std::size_t(PROTECT_MIN_FACES),
                                                        std::size_t(std::ceil(PROTECT_SEL_FRACTION * double(component))));
    Mask seen(s.face_count(), 0);
    // The budget is 20 times the threshold, with a floor of 20000 faces, so a region that is too
    // small to protect is walked to its end.
    const auto region = explore(s, selected, across.front(), 20 * std::max<std::size_t>(threshold, 1000), seen);
    if (!region) return std::nullopt;
    const bool whole_inner = std::all_of(across.begin(), across.end(), [&](FaceId g) { return seen[std::size_t(g)] != 0; });
    std::size_t outer_in = 0, outer_all = 0;
    for (FaceId g : outer.beyond)
        if (g >= 0) ++outer_all, outer_in += seen[std::size_t(g)];
    // A clear answer needs one region across the entire inner loop, and the outer loop bordering
    // that region either along all its edges that have a face across or along none. Mixed borders
    // are left to the majority vote over labels.
    if (!whole_inner || (outer_in > 0 && outer_in < outer_all)) return std::nullopt;
    // If the walk also arrived at the outer loop, the same region lies on both sides of the ring
    // and is not enclosed by it.
    if (outer_in > 0 || region->size() < threshold) {
        if (outer_in == 0) logger().info("protected_regions: enclosed region of ", region->size(), " faces stays fillable");
        return false;
    }
    protect.insert(protect.end(), region->begin(), region->end());
    return true;
}

}  // namespace

FaceSet protected_regions(SmartSelector* s, const FaceSet& selection) {
    if (!ANNULAR_INTERLOCK) return {};
    if (!s) {
        logger().warning("protected_regions: no selection engine, nothing protected");
        return {};
    }
    if (selection.empty() || !s->_adj || s->_pts.rows() == 0 || s->_faces.rows() == 0) return {};
    const std::vector<FaceSet> components = split_into_components(selection, *s->_adj);
    std::vector<std::pair<std::size_t, std::vector<LoopEdges>>> rings;
    for (std::size_t c = 0; c < components.size(); ++c) {
        auto loops = loops_with_beyond(*s, components[c]);
        // The component's index is kept with its loops, since skipped components would otherwise
        // break the link to the size needed later.
        if (loops.size() >= 2) rings.emplace_back(c, std::move(loops));
    }
    if (rings.empty()) return {};
    // Each ring decided from the region across its second loop when that is small; the others
    // by the labelling of every unselected face, computed once.
    const Mask selected = selection.mask(s->face_count());
    std::vector<FaceId> protect;
    std::vector<std::size_t> undecided;
    for (std::size_t i = 0; i < rings.size(); ++i) {
        const auto& [c, loops] = rings[i];
        // Tests whether there is a decision, not what it is: a decided false also settles the
        // ring. Faces to protect have already been appended to protect by then.
        if (!decide_locally(*s, selected, loops[0], loops[1], components[c].size(), protect)) undecided.push_back(i);
    }
    if (!undecided.empty()) {
        const auto labels = _unsel_component_labels(*s, selected);
        std::vector<std::int32_t> protected_labels;
        for (std::size_t i : undecided) {
            const auto& [c, loops] = rings[i];
            const std::int32_t outer = most_frequent_label(loops[0], &labels->labels);
            const std::int32_t inner = most_frequent_label(loops[1], &labels->labels);
            // Leaves out a ring with no labelled region across its inner loop, or with the same
            // region across both loops.
            if (inner < 0 || inner == outer) continue;
            const auto size = labels->sizes[std::size_t(inner)];
            if (size >= PROTECT_MIN_FACES || double(size) >= PROTECT_SEL_FRACTION * double(components[c].size()))
                protected_labels.push_back(inner);
            else
                logger().info("protected_regions: enclosed region of ", size, " faces stays fillable");
        }
        if (!protected_labels.empty())
            for (std::size_t f = 0; f < s->face_count(); ++f)
                if (std::find(protected_labels.begin(), protected_labels.end(), labels->labels[f]) != protected_labels.end())
                    protect.push_back(FaceId(f));
    }
    if (protect.empty()) return {};
    // Two rings can protect the same region, so protect may hold repeats; from_unsorted removes
    // them.
    FaceSet out = FaceSet::from_unsorted(std::move(protect));
    logger().info("protected_regions: ", out.size(), " face(s) protected from Fill");
    return out;
}

}  // namespace morcela::smart_select
