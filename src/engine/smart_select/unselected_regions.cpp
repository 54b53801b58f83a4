/*
 * Explores the unselected faces next to a selection and returns the groups that no route links to
 * the outside. reachable_pockets gathers start faces and runs one search from each start that has
 * no label yet, always expanding the face closest to a wall. What counts as outside depends on the
 * wall box and on the extreme unselected faces, read from per-direction lists that extreme_faces
 * caches in the selector. A search that meets the outside leaves its labels behind, which lets
 * later searches in the same component stop as soon as they touch them. The centroids must match
 * the faces before the extreme lists are built.
 */
#include "smart_select/unselected_regions.hpp"

#include "core/parallel.hpp"
#include "smart_select/region_masks.hpp"

#include <algorithm>
#include <queue>

namespace morcela::smart_select {

namespace {

constexpr std::size_t kGrain = std::size_t(1) << 15;
constexpr std::size_t kExtremes = 64;

// A negative index or one past the end of the mask counts as unselected, so a mask shorter than
// the mesh is accepted.
bool is_set(const Mask& mask, FaceId f) { return f >= 0 && std::size_t(f) < mask.size() && mask[std::size_t(f)] != 0; }

// Direction d: axis d / 2, towards - (even) or + (odd). a is more extreme than b.
bool more_extreme(const PointArray& c, int d, FaceId a, FaceId b) {
    // Equal coordinates fall back to the lower face index. That leaves no ties between different
    // faces, so the lists come out the same however the faces are divided among workers.
    const double ca = c(a, d / 2), cb = c(b, d / 2);
    if (ca != cb) return d % 2 == 0 ? ca < cb : ca > cb;
    return a < b;
}

const std::array<std::vector<FaceId>, 6>& extreme_faces(SmartSelector& s) {
    if (s._extreme_faces) return *s._extreme_faces;
    const PointArray& c = s._centroids;
    const std::size_t n = s.face_count();
    // The same size and grain go to the parallel loop below, whose worker index w picks the slot
    // in parts.
    const unsigned ranges = core::parallel_range_count(n, kGrain);
    std::vector<std::array<std::vector<FaceId>, 6>> parts(ranges);
    core::parallel_ranges(n, kGrain, [&](std::size_t b, std::size_t e, unsigned w) {
        for (int d = 0; d < 6; ++d) {
            auto& heap = parts[w][std::size_t(d)];  // the kExtremes most extreme, least extreme on top
            // Using "more extreme" as the heap's less-than puts the least extreme kept face at the
            // front, which is the one a better face must replace.
            const auto less = [&](FaceId x, FaceId y) { return more_extreme(c, d, x, y); };
            for (std::size_t f = b; f < e; ++f) {
                if (heap.size() < kExtremes) {
                    heap.push_back(FaceId(f));
                    std::push_heap(heap.begin(), heap.end(), less);
                } else if (more_extreme(c, d, FaceId(f), heap.front())) {
                    // pop_heap moves the least extreme face to the back, where the new one
                    // overwrites it.
                    std::pop_heap(heap.begin(), heap.end(), less);
                    heap.back() = FaceId(f);
                    std::push_heap(heap.begin(), heap.end(), less);
                }
            }
        }
    });
    auto all = std::make_shared<std::array<std::vector<FaceId>, 6>>();
    for (int d = 0; d < 6; ++d) {
        auto& list = (*all)[std::size_t(d)];
        // A face among the 64 most extreme of the mesh is also among the 64 of its own range, so
        // merging the partial lists loses none.
        for (auto& part : parts) list.insert(list.end(), part[std::size_t(d)].begin(), part[std::size_t(d)].end());
        std::sort(list.begin(), list.end(), [&](FaceId x, FaceId y) { return more_extreme(c, d, x, y); });
        if (list.size() > kExtremes) list.resize(kExtremes);
    }
    // The selector keeps the lists alive, so the returned reference outlives the local pointer.
    // They depend on centroids alone and serve any selection.
    s._extreme_faces = all;
    return *all;
}

// Per direction, the most extreme unselected face (-1 when every face is selected).
std::array<FaceId, 6> extreme_unselected(SmartSelector& s, const Mask& selected) {
    std::array<FaceId, 6> out;
    out.fill(-1);
    const auto& lists = extreme_faces(s);
    for (int d = 0; d < 6; ++d) {
        // Lists run from most to least extreme, and unlisted faces are less extreme than listed
        // ones, so the first unselected entry is the answer.
        for (FaceId f : lists[std::size_t(d)])
            if (!is_set(selected, f)) {
                out[std::size_t(d)] = f;
                break;
            }
        // A list shorter than 64 already holds every face. With 40 faces, all selected, -1 is
        // final and the full scan is skipped.
        if (out[std::size_t(d)] >= 0 || lists[std::size_t(d)].size() < kExtremes) continue;
        for (std::size_t f = 0; f < s.face_count(); ++f)  // every listed face selected: look at all
            if (!is_set(selected, FaceId(f)) && (out[std::size_t(d)] < 0 || more_extreme(s._centroids, d, FaceId(f), out[std::size_t(d)])))
                out[std::size_t(d)] = FaceId(f);
    }
    return out;
}

}  // namespace

void prepare_outside_search(SmartSelector& s) {
    if (s._centroids.rows() == s._faces.rows() && s._faces.rows() > 0) extreme_faces(s);
}

std::vector<Pocket> reachable_pockets(SmartSelector& s, const Mask& selected, double eps_ratio) {
    std::vector<Pocket> pockets;
    if (!s._adj || s._faces.rows() == 0 || s._pts.rows() == 0) return pockets;
    // Must come before extreme_unselected and the wall distances, which read the centroids.
    if (s._centroids.rows() != s._faces.rows()) face_normals_and_centroids(s._pts, s._faces, nullptr, &s._centroids);
    const FaceAdjacency& adj = *s._adj;
    const std::size_t n = s.face_count();
    const WallBox walls = wall_box(s, eps_ratio);
    const std::array<FaceId, 6> extremes = extreme_unselected(s, selected);
    const auto centroid = [&](FaceId f) { return Eigen::Vector3d(s._centroids.row(f)); };
    const auto seed = [&](FaceId f) {
        return walls.near_wall(centroid(f)) || std::find(extremes.begin(), extremes.end(), f) != extremes.end();
    };
    const auto unselected = [&](FaceId f) { return !is_set(selected, f); };

    // Where the searches start: unselected faces next to the selection, and unselected defect
    // faces with a selected defect neighbour.
    std::vector<FaceId> starts;
    // The smaller of the two sizes keeps both the mask and the adjacency in range.
    for (std::size_t f = 0; f < std::min(n, selected.size()); ++f) {
        if (!selected[f]) continue;
        for (FaceId g : adj.row(FaceId(f)))
            if (unselected(g)) starts.push_back(g);
    }
    // A component found only through these links can end with touches still false, since touches
    // looks at adjacency alone.
    const DefectNeighbours& defects = defect_edge_neighbors(s);
    for (FaceId d : defects.faces()) {
        if (!unselected(d)) continue;
        const auto entry = defects.find(d);
        for (FaceId g : *entry)
            if (!unselected(g)) {
                starts.push_back(d);
                break;
            }
    }
    // A face beside several selected faces was pushed once for each of them.
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());

    // label: -1 unexplored, else the search that reached the face.
    std::vector<std::int32_t> label(n);
    core::parallel_ranges(n, std::size_t(1) << 16, [&](std::size_t b, std::size_t e, unsigned) {
        std::fill(label.begin() + std::ptrdiff_t(b), label.begin() + std::ptrdiff_t(e), -1);
    });
    using Item = std::pair<double, FaceId>;
    // std::greater turns this into a min-heap: smallest wall distance first, then lowest face
    // index. The order affects how soon the outside is met, not the verdict.
    std::priority_queue<Item, std::vector<Item>, std::greater<>> heap;
    std::vector<FaceId> reached;
    std::int32_t searches = 0;
    for (FaceId start : starts) {
        if (label[std::size_t(start)] != -1) continue;
        const std::int32_t r = searches++;
        heap = {};
        reached.assign(1, start);
        label[std::size_t(start)] = r;
        heap.emplace(walls.wall_distance(centroid(start)), start);
        bool outside = false;
        while (!heap.empty() && !outside) {
            const FaceId f = heap.top().second;
            heap.pop();
            if (seed(f)) {
                outside = true;
                break;
            }
            for (FaceId g : adj.row(f)) {
                if (!unselected(g)) continue;
                const std::int32_t at = label[std::size_t(g)];
                if (at == r) continue;
                // A search that runs out of faces has labelled its whole component, so another
                // search's label here comes from one that stopped early.
                if (at != -1) {  // an earlier search stopped there: it met the outside
                    outside = true;
                    break;
                }
                label[std::size_t(g)] = r;
                reached.push_back(g);
                heap.emplace(walls.wall_distance(centroid(g)), g);
            }
        }
        if (outside) continue;
        // A whole component without a seed: breadth-first from its lowest face.
        Pocket pocket;
        const FaceId lowest = *std::min_element(reached.begin(), reached.end());
        pocket.faces.reserve(reached.size());
        pocket.faces.push_back(lowest);
        // Search 0 marks with -2 and search 3 with -5, so these marks never collide with -1 or
        // with a search number.
        label[std::size_t(lowest)] = -2 - r;  // visited by the ordering pass
        // The list doubles as the queue and grows during the loop, hence the index.
        for (std::size_t i = 0; i < pocket.faces.size(); ++i) {
            const FaceId f = pocket.faces[i];
            for (FaceId g : adj.row(f)) {
                if (!unselected(g)) {
                    pocket.touches = true;
                    continue;
                }
                if (label[std::size_t(g)] == r) {
                    label[std::size_t(g)] = -2 - r;
                    pocket.faces.push_back(g);
                }
            }
        }
        pockets.push_back(std::move(pocket));
    }
    // Starts are sorted, lowest faces are not: starts 5 and 9 may give pockets whose lowest faces
    // are 5 and 2. front() is the lowest face because the ordering pass begins there.
    std::sort(pockets.begin(), pockets.end(), [](const Pocket& a, const Pocket& b) { return a.faces.front() < b.faces.front(); });
    return pockets;
}

}  // namespace morcela::smart_select
