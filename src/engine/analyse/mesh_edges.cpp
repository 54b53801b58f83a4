/*
 * Builds a compact edge list for a triangle mesh and uses it to group faces that meet across
 * shared edges. The constructor counts the edges of each smaller vertex, turns the counts into
 * offsets, files the entries and sorts each vertex's slice. After that, equal edges lie next to
 * each other, so for_each_edge only has to scan for runs, and manifold_face_components joins faces
 * from those runs.
 */
#include "analyse/mesh_edges.hpp"

#include "core/parallel.hpp"
#include "geom/components.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>

namespace morcela::analyse {

// The upper limits keep vertex and face numbers within the 32-bit entries of the table. An empty F
// skips the range test because Eigen's minCoeff needs at least one element.
void check_face_indices(const Eigen::MatrixX3i& F, std::int64_t num_vertices) {
    if (num_vertices < 0 || num_vertices >= std::int64_t(UINT32_MAX))
        throw std::invalid_argument("bad vertex count " + std::to_string(num_vertices));
    if (F.rows() >= Eigen::Index(UINT32_MAX)) throw std::invalid_argument("too many faces");
    if (F.rows() > 0 && (F.minCoeff() < 0 || F.maxCoeff() >= num_vertices))
        throw std::invalid_argument("a face refers to a vertex outside 0.." + std::to_string(num_vertices - 1));
}

EdgeTable::EdgeTable(const Eigen::MatrixX3i& F, std::int64_t num_vertices) {
    check_face_indices(F, num_vertices);
    const auto nv = static_cast<std::size_t>(num_vertices);
    offset_.assign(nv + 1, 0);
    for (Eigen::Index f = 0; f < F.rows(); ++f)
        for (int k = 0; k < 3; ++k) {
            const int a = F(f, k), b = F(f, (k + 1) % 3);
            // Counts go one slot higher so that the running sum yields start positions. For the
            // single face (0, 1, 2) the slots are {0, 2, 1, 0} and become {0, 2, 3, 3}: vertex 0
            // owns entries 0 and 1, vertex 1 owns entry 2.
            if (a != b) ++offset_[static_cast<std::size_t>(std::min(a, b)) + 1];
        }
    std::partial_sum(offset_.begin(), offset_.end(), offset_.begin());
    const std::size_t total = offset_[nv];
    other_.resize(total);
    face_.resize(total);
    {
        // Write cursors, one per smaller vertex, copied so that offset_ itself stays intact.
        std::vector<std::uint64_t> fill(offset_.begin(), offset_.end() - 1);
        for (Eigen::Index f = 0; f < F.rows(); ++f)
            for (int k = 0; k < 3; ++k) {
                const int a = F(f, k), b = F(f, (k + 1) % 3);
                if (a == b) continue;
                const std::uint64_t at = fill[static_cast<std::size_t>(std::min(a, b))]++;
                other_[at] = static_cast<std::uint32_t>(std::max(a, b));
                face_[at] = static_cast<std::uint32_t>(f);
            }
    }
    // Faces were filed in ascending order, so a stable sort by larger vertex gives (b, face) order.
    core::parallel_ranges(nv, 1 << 16, [&](std::size_t begin, std::size_t end, unsigned) {
        std::vector<std::uint64_t> keys;
        for (std::size_t v = begin; v < end; ++v) {
            const std::uint64_t lo = offset_[v], hi = offset_[v + 1];
            if (hi - lo < 2) continue;
            keys.clear();
            // The larger vertex sits in the high half and the face in the low half, so plain
            // integer order is (vertex, face) order. Each vertex touches only its own slice, so
            // the parallel ranges do not overlap.
            for (std::uint64_t i = lo; i < hi; ++i) keys.push_back((std::uint64_t(other_[i]) << 32) | face_[i]);
            std::sort(keys.begin(), keys.end());
            for (std::uint64_t i = lo; i < hi; ++i) {
                other_[i] = static_cast<std::uint32_t>(keys[i - lo] >> 32);
                face_[i] = static_cast<std::uint32_t>(keys[i - lo]);
            }
        }
    });
}

void EdgeTable::for_each_edge(
    const std::function<void(std::uint32_t, std::uint32_t, const std::uint32_t*, std::size_t)>& fn) const {
    const std::size_t nv = offset_.size() - 1;
    for (std::size_t a = 0; a < nv; ++a) {
        std::uint64_t i = offset_[a];
        const std::uint64_t hi = offset_[a + 1];
        while (i < hi) {
            // A run cannot cross into the next vertex's slice, since j stops at hi.
            std::uint64_t j = i + 1;
            while (j < hi && other_[j] == other_[i]) ++j;
            fn(static_cast<std::uint32_t>(a), other_[i], &face_[i], static_cast<std::size_t>(j - i));
            i = j;
        }
    }
}

// num_faces must cover every face number stored in the table, because those numbers index the sets
// directly.
std::vector<std::int32_t> manifold_face_components(const EdgeTable& edges, std::size_t num_faces,
                                                   std::int32_t* count) {
    geom::UnionFind sets(num_faces);
    edges.for_each_edge([&](std::uint32_t, std::uint32_t, const std::uint32_t* faces, std::size_t n) {
        if (n == 2) sets.unite(faces[0], faces[1]);
    });
    std::vector<std::int32_t> root_label(num_faces, -1);
    std::vector<std::int32_t> label(num_faces);
    std::int32_t next = 0;
    // Scanning faces upwards gives a new label at the first face of each set: if faces 0 and 2 are
    // joined and 1 is alone, the labels are 0, 1, 0.
    for (std::size_t f = 0; f < num_faces; ++f) {
        auto& l = root_label[sets.find(static_cast<std::uint32_t>(f))];
        if (l < 0) l = next++;
        label[f] = l;
    }
    if (count) *count = next;
    return label;
}

}  // namespace morcela::analyse
