/*
 * Works out, for each directed edge of a triangle mesh, which other directed edge shares its two
 * vertices. Corners are scanned for the vertex range, edges are counted per smaller vertex, and
 * the counts become offsets into one shared entry array. A second pass over the faces files the
 * edges there, and each vertex's slice is then sorted so that equal edges stand side by side as a
 * run. The length of a run decides between border, pair and many faces. The passes must run in
 * this order, as each one reads the offsets or entries left by the one before.
 */
#include "smart_select/edge_pairing.hpp"

#include "core/fill_buffer.hpp"
#include "core/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace morcela::smart_select {

namespace {

constexpr std::size_t kGrain = std::size_t(1) << 15;

// The top bit of an entry's position word: the edge runs from its larger vertex to its smaller.
constexpr std::uint32_t kDown = 0x80000000u;

struct Entry {
    std::uint32_t other;  // the larger vertex
    std::uint32_t word;   // 3 f + slot, and kDown

    std::uint32_t position() const { return word & ~kDown; }
};

// Positions are unique, so two entries never tie and the sorted order does not depend on which
// thread filed an entry first.
bool entry_less(const Entry& a, const Entry& b) {
    return a.other != b.other ? a.other < b.other : a.position() < b.position();
}

}  // namespace

EdgePartners pair_face_edges(const FaceArray& faces, bool keep_loops, bool list_many, std::int64_t vertex_bound) {
    const auto n = static_cast<std::size_t>(faces.rows());
    // Keeps every position 3 f + slot within 31 bits: it fits a signed partner value, whose
    // negatives are the markers, and leaves the top bit of an entry's word free for kDown.
    if (n > std::size_t(std::numeric_limits<std::int32_t>::max()) / 3)
        throw std::length_error("pair_face_edges: too many faces (" + std::to_string(n) + ")");
    const std::size_t edges = 3 * n;
    EdgePartners out;
    out.partner.resize(edges);  // every entry is written below
    if (n == 0) {
        out.unpaired = out.incoherent = 0;
        return out;
    }

    const std::int32_t* corner = faces.data();
    if (vertex_bound > 0) {
        out.vertex_bound = vertex_bound;
    } else {
        // Largest vertex, and no negative one.
        const unsigned ranges = core::parallel_range_count(n, kGrain);
        std::vector<std::int64_t> max_of(ranges, -1), min_of(ranges, 0);
        core::parallel_ranges(n, kGrain, [&](std::size_t b, std::size_t e, unsigned w) {
            std::int32_t lo = 0, hi = -1;
            for (std::size_t i = 3 * b; i < 3 * e; ++i) lo = std::min(lo, corner[i]), hi = std::max(hi, corner[i]);
            max_of[w] = hi;
            min_of[w] = lo;
        });
        if (*std::min_element(min_of.begin(), min_of.end()) < 0)
            throw std::invalid_argument("pair_face_edges: a face has a negative vertex id");
        out.vertex_bound = std::max<std::int64_t>(*std::max_element(max_of.begin(), max_of.end()) + 1, 1);
    }
    const auto nv = static_cast<std::size_t>(out.vertex_bound);

    // Entries per smaller vertex.
    std::vector<std::uint32_t> start(nv + 1, 0);
    core::parallel_ranges(n, kGrain, [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t p = 3 * b; p < 3 * e; ++p) {
            const std::uint32_t u = static_cast<std::uint32_t>(corner[p]);
            // The third slot wraps to the face's first corner: position 5 ends at corner 3,
            // position 4 at corner 5.
            const std::uint32_t v = static_cast<std::uint32_t>(corner[p % 3 == 2 ? p - 2 : p + 1]);
            if (u == v && !keep_loops) continue;
            // Ranges can meet at the same vertex, so the increment is atomic; relaxed order is
            // enough because only the totals matter, after the loop.
            std::atomic_ref<std::uint32_t>(start[std::min(u, v)]).fetch_add(1, std::memory_order_relaxed);
        }
    });
    std::uint32_t at = 0;
    // Turns counts into first slots, the spare last element becoming the total: counts 2, 0, 3, 0
    // become 0, 2, 2, 5, so vertex v owns entries start[v] up to start[v + 1].
    for (std::size_t v = 0; v <= nv; ++v) at += std::exchange(start[v], at);

    // Filed in any order, then each vertex's entries sorted by (larger vertex, position).
    core::FillBuffer<Entry> entries(at);
    {
        // The filing pass advances a copy, since start must still delimit each vertex's slice in
        // the later passes.
        std::vector<std::uint32_t> cursor(start.begin(), start.end() - 1);
        core::parallel_ranges(n, kGrain, [&](std::size_t b, std::size_t e, unsigned) {
            for (std::size_t p = 3 * b; p < 3 * e; ++p) {
                const std::uint32_t u = static_cast<std::uint32_t>(corner[p]);
                const std::uint32_t v = static_cast<std::uint32_t>(corner[p % 3 == 2 ? p - 2 : p + 1]);
                if (u == v && !keep_loops) {
                    out.partner[p] = EDGE_LOOP;
                    continue;
                }
                const std::uint32_t slot =
                    std::atomic_ref<std::uint32_t>(cursor[std::min(u, v)]).fetch_add(1, std::memory_order_relaxed);
                // For example, a face 2 with corners 7, 4, 9 has the edge 7 -> 4 at position 6: it
                // is filed under vertex 4 with other = 7 and word = 6 with kDown set.
                entries[slot] = {std::max(u, v), static_cast<std::uint32_t>(p) | (u > v ? kDown : 0u)};
            }
        });
    }
    std::atomic<bool> many_found{false};
    std::atomic<std::int64_t> paired{0}, incoherent{0};
    core::parallel_ranges(nv, kGrain, [&](std::size_t b, std::size_t e, unsigned) {
        std::int64_t pairs = 0, same_way = 0;
        for (std::size_t v = b; v < e; ++v) {
            Entry* first = entries.data() + start[v];
            Entry* last = entries.data() + start[v + 1];
            if (last - first <= 16) {
                for (Entry* i = first + 1; i < last; ++i)  // a vertex has a handful of edges
                    for (Entry* j = i; j > first && entry_less(*j, *(j - 1)); --j) std::swap(*j, *(j - 1));
            } else {
                std::sort(first, last, entry_less);
            }
            for (Entry* run = first; run < last;) {
                Entry* stop = run + 1;
                while (stop < last && stop->other == run->other) ++stop;
                const auto count = stop - run;
                if (count == 1) {
                    out.partner[run->position()] = EDGE_BORDER;
                } else if (count == 2) {
                    // The partner can lie in the same face: with corners 5, 5, 8, positions 1 (5
                    // -> 8) and 2 (8 -> 5) pair with each other.
                    out.partner[run[0].position()] = static_cast<std::int32_t>(run[1].position());
                    out.partner[run[1].position()] = static_cast<std::int32_t>(run[0].position());
                    ++pairs;
                    // Equal kDown bits mean both faces run the edge in the same direction, whereas
                    // coherently oriented neighbours run it in opposite ones.
                    same_way += ((run[0].word ^ run[1].word) & kDown) == 0;
                } else if (count > 2) {
                    for (Entry* i = run; i < stop; ++i) out.partner[i->position()] = EDGE_MANY_FACES;
                    if (list_many) many_found = true;
                }
                run = stop;
            }
        }
        paired += pairs;
        incoherent += same_way;
    });
    // Each pair accounts for two positions, so a lone triangle gives 3 and a closed tetrahedron 12
    // - 2 x 6 = 0.
    out.unpaired = std::int64_t(edges) - 2 * paired;
    out.incoherent = incoherent;
    // The rare non-manifold edges listed on one thread, in edge order.
    if (many_found) {
        for (std::size_t v = 0; v < nv; ++v) {
            const Entry* first = entries.data() + start[v];
            const Entry* last = entries.data() + start[v + 1];
            for (const Entry* run = first; run < last;) {
                const Entry* stop = run + 1;
                while (stop < last && stop->other == run->other) ++stop;
                if (stop - run > 2) {
                    for (const Entry* i = run; i < stop; ++i) out.many.push_back(std::int32_t(i->position()));
                    // many_begin already starts with 0, so only the end of each group is added:
                    // groups of 3 and 4 positions give 0, 3, 7.
                    out.many_begin.push_back(std::int64_t(out.many.size()));
                }
                run = stop;
            }
        }
    }
    return out;
}

}  // namespace morcela::smart_select
