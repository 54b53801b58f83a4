/*
 * Builds the tables that selection works on from a triangle list: face neighbours, face pairs,
 * coherent winding, normals and centroids. Nearly all the topology comes from one partner table,
 * where slot 3 f + s is an edge of face f and holds the slot it is paired with, or a negative
 * number. The winding steps run in order: pair the edges, find the blocks and their minority
 * faces, reverse those, then turn whole blocks that face inward. Reversal renames the slots of the
 * table along with the faces, so the next step can use it without pairing again.
 */
#include "smart_select/mesh_core.hpp"

#include "core/log.hpp"
#include "core/parallel.hpp"
#include "geom/components.hpp"
#include "geom/polydata.hpp"

#include <vtkCellArray.h>
#include <vtkPoints.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace morcela::smart_select {

namespace {

// Passes that count and then fill must split with the same grain, because range w of the second
// pass starts at the count made for range w of the first.
constexpr std::size_t kGrain = std::size_t(1) << 15;

const core::Logger& logger() { return core::get_logger("morcela.smart_select.mesh_core"); }

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Sums per range of a parallel loop over n items, then the running totals: before[w] is what
// the ranges ahead of range w counted.
template <typename Count>
std::vector<std::int64_t> running_counts(std::size_t n, std::size_t grain, Count&& count) {
    // Counts of 4, 0 and 3 give 0, 4, 4, 7: each range writes from its own start, and the last
    // entry is the size to allocate. Range w fills only entry w + 1, so the ranges do not touch
    // each other's counts.
    const unsigned ranges = core::parallel_range_count(n, grain);
    std::vector<std::int64_t> before(ranges + 1, 0);
    core::parallel_ranges(n, grain, [&](std::size_t b, std::size_t e, unsigned w) { before[w + 1] = count(b, e); });
    for (unsigned w = 0; w < ranges; ++w) before[w + 1] += before[w];
    return before;
}

// When the faces use their points in order of first use (each id at most one past the largest
// before it), the largest id used before each of the ranges parallel_ranges(n, kGrain) makes;
// range_max: the largest id of each of those ranges.
std::optional<std::vector<std::int64_t>> first_use_order(const FaceArray& faces, const std::vector<std::int64_t>& range_max) {
    const auto n = static_cast<std::size_t>(faces.rows());
    const auto ranges = static_cast<unsigned>(range_max.size());
    // Starts at -1, so the very first id has to be 0 for the order to hold.
    std::vector<std::int64_t> largest(ranges + 1, -1);
    for (unsigned w = 0; w < ranges; ++w) largest[w + 1] = std::max(range_max[w], largest[w]);
    std::atomic<bool> ok{true};
    core::parallel_ranges(n, kGrain, [&](std::size_t b, std::size_t e, unsigned w) {
        std::int64_t hi = largest[w];
        for (std::size_t i = 3 * b; i < 3 * e; ++i) {
            // Faces (0, 1, 2), (2, 1, 3) pass; (0, 2, 1) fails at 2, which is more than one past
            // 0. The return ends this range only, and the shared flag carries the refusal out.
            if (faces.data()[i] > hi + 1) {
                ok = false;
                return;
            }
            hi = std::max<std::int64_t>(hi, faces.data()[i]);
        }
    });
    if (!ok) return std::nullopt;
    // The last entry is the maximum over all the faces, which lies before no range.
    largest.pop_back();
    return largest;
}

// Whether the two occurrences of a two-face edge run the same way.
bool same_direction(const FaceArray& faces, std::int64_t p, std::int64_t q) {
    // Neighbours wound alike run along their shared edge in opposite directions, so true here
    // means an incoherent pair.
    return edge_start(faces, p) == edge_start(faces, q);
}

}  // namespace

// ---- FaceAdjacency ----

FaceAdjacency::FaceAdjacency(std::vector<std::int64_t> offsets, std::vector<FaceId> neighbours) {
    if (offsets.empty() || offsets.front() != 0 || offsets.back() != static_cast<std::int64_t>(neighbours.size()))
        throw std::invalid_argument("FaceAdjacency: offsets must run from 0 to the neighbour count");
    // Equal offsets are allowed: they make an empty row.
    if (std::adjacent_find(offsets.begin(), offsets.end(), std::greater<>()) != offsets.end())
        throw std::invalid_argument("FaceAdjacency: offsets must not decrease");
    const auto rows = static_cast<std::int64_t>(offsets.size()) - 1;
    for (FaceId g : neighbours)
        if (g < 0 || g >= rows)
            throw std::invalid_argument("FaceAdjacency: neighbour " + std::to_string(g) + " is not a row of " +
                                        std::to_string(rows));
    _off.assign(offsets.begin(), offsets.end());
    _nbr.assign(neighbours.begin(), neighbours.end());
}

// Takes the buffers over without the constructor's checks, so the caller must already guarantee
// them: offsets from 0 up to the neighbour count, never decreasing, and each neighbour a valid
// row.
FaceAdjacency FaceAdjacency::trusted(core::FillBuffer<std::int64_t> offsets, core::FillBuffer<FaceId> neighbours) {
    FaceAdjacency a;
    a._off = std::move(offsets);
    a._nbr = std::move(neighbours);
    return a;
}

std::span<const FaceId> FaceAdjacency::operator[](std::int64_t f) const {
    // Compared in 64 bits before the cast to FaceId, so a large index cannot wrap round into a
    // valid row.
    if (f < 0 || f >= static_cast<std::int64_t>(size()))
        throw std::out_of_range("FaceAdjacency: face " + std::to_string(f) + " is not a row of " +
                                std::to_string(size()));
    return row(static_cast<FaceId>(f));
}

// Lists a pair only from its lower face, in face order, which relies on each neighbour link being
// present in both rows. A link held only by the higher face's row would be lost, and a face listed
// as its own neighbour is left out.
PairList FaceAdjacency::pairs_int32() const {
    const std::size_t n = size();
    const auto count_pairs = [&](std::size_t b, std::size_t e) {
        std::int64_t k = 0;
        for (std::size_t f = b; f < e; ++f)
            for (FaceId g : row(FaceId(f))) k += g > FaceId(f);
        return k;
    };
    const auto before = running_counts(n, kGrain, count_pairs);
    PairList out(static_cast<std::size_t>(before.back()));
    core::parallel_ranges(n, kGrain, [&](std::size_t b, std::size_t e, unsigned w) {
        auto at = static_cast<std::size_t>(before[w]);
        for (std::size_t f = b; f < e; ++f)
            for (FaceId g : row(FaceId(f)))
                if (g > FaceId(f)) out[at++] = {FaceId(f), g};
    });
    return out;
}

// Replaces the given rows and nothing else: when a link is added or removed, the caller must pass
// the rows of both faces, or the adjacency becomes one-sided. All rows are checked before anything
// is built, and this object stays as it is.
FaceAdjacency FaceAdjacency::rebuilt_with_rows(const std::map<FaceId, std::vector<FaceId>>& rows) const {
    const auto n = static_cast<std::int64_t>(size());
    for (const auto& [f, list] : rows) {
        if (f < 0 || f >= n) throw std::out_of_range("rebuilt_with_rows: face " + std::to_string(f) + " is not a row");
        for (FaceId g : list)
            if (g < 0 || g >= n)
                throw std::out_of_range("rebuilt_with_rows: neighbour " + std::to_string(g) + " is not a row");
    }
    std::int64_t total = static_cast<std::int64_t>(_nbr.size());
    for (const auto& [f, list] : rows) total += static_cast<std::int64_t>(list.size()) - (_off[f + 1] - _off[f]);
    core::FillBuffer<std::int64_t> off(_off.size());
    core::FillBuffer<FaceId> nbr(static_cast<std::size_t>(total));
    // Unchanged stretches of rows are copied as blocks, with their offsets shifted.
    std::int64_t from = 0, shift = 0;
    const auto copy_rows = [&](std::int64_t begin, std::int64_t end) {
        // Runs to end inclusive, so it also writes the start of the replaced row that follows, or
        // the closing offset when end is n.
        for (std::int64_t f = begin; f <= end; ++f) off[std::size_t(f)] = _off[std::size_t(f)] + shift;
        std::copy(_nbr.begin() + _off[std::size_t(begin)], _nbr.begin() + _off[std::size_t(end)],
                  nbr.begin() + (_off[std::size_t(begin)] + shift));
    };
    // The map yields its rows in ascending order, which the single cursor from needs. With offsets
    // 0, 2, 5, 6 and row 1 cut to one entry, shift becomes 1 - 3 = -2 and the new offsets are 0,
    // 2, 3, 4.
    for (const auto& [f, list] : rows) {
        copy_rows(from, f);
        std::copy(list.begin(), list.end(), nbr.begin() + off[std::size_t(f)]);
        shift += static_cast<std::int64_t>(list.size()) - (_off[f + 1] - _off[f]);
        from = f + 1;
    }
    // Copies the rows after the last replaced one. If that was the last row, nothing is left to
    // copy but the closing offset is still written.
    copy_rows(from, n);
    return trusted(std::move(off), std::move(nbr));
}

// ---- adjacency and pairs ----

FaceAdjacency adjacency_from_partners(const EdgePartners& partners, std::size_t n) {
    const std::size_t faces = partners.partner.size() / 3;
    if (n < faces) throw std::invalid_argument("build_adjacency_only: fewer rows than faces");
    const std::int32_t* partner = partners.partner.data();
    core::FillBuffer<std::int64_t> off(n + 1);
    // Every edge paired (a closed manifold body): three entries a row, no count needed.
    const bool all_paired = partners.unpaired == 0;
    // When all edges are paired, only the total is kept here, and each range finds its start as 3
    // b below.
    const auto before = all_paired ? std::vector<std::int64_t>{3 * std::int64_t(faces)}
                                   : running_counts(faces, kGrain, [&](std::size_t b, std::size_t e) {
                                         std::int64_t k = 0;
                                         for (std::size_t p = 3 * b; p < 3 * e; ++p) k += partner[p] >= 0;
                                         return k;
                                     });
    core::FillBuffer<FaceId> nbr(static_cast<std::size_t>(before.back()));
    core::parallel_ranges(faces, kGrain, [&](std::size_t b, std::size_t e, unsigned w) {
        auto at = all_paired ? 3 * std::int64_t(b) : before[w];
        for (std::size_t f = b; f < e; ++f) {
            off[f] = at;
            // Up to three neighbours, by the position of the shared edge's first occurrence
            // (a few compares: equal positions only for the two edges of one face paired together).
            std::array<std::pair<std::int32_t, FaceId>, 3> row;
            int k = 0;
            for (std::size_t s = 0; s < 3; ++s) {
                const auto p = static_cast<std::int32_t>(3 * f + s);
                const std::int32_t q = partner[p];
                // The key is the lower of the two slots: for slot 16 of face 5 paired with slot 2,
                // it is 2 and the neighbour is face 0. Both faces compute the same key for their
                // shared edge, so the order in a row follows the edge list and not the thread
                // split.
                if (q >= 0) row[std::size_t(k++)] = {std::min(p, q), static_cast<FaceId>(q / 3)};
            }
            // Insertion sort on at most three entries; equal keys keep their slot order.
            for (int i = 1; i < k; ++i)
                for (int j = i; j > 0 && row[std::size_t(j)].first < row[std::size_t(j - 1)].first; --j)
                    std::swap(row[std::size_t(j)], row[std::size_t(j - 1)]);
            for (int i = 0; i < k; ++i) nbr[std::size_t(at++)] = row[std::size_t(i)].second;
        }
    });
    // Closes the last row and gives each row beyond the faces the same offset, so those rows are
    // empty.
    std::fill(off.begin() + std::ptrdiff_t(faces), off.end(), before.back());
    return FaceAdjacency::trusted(std::move(off), std::move(nbr));
}

FaceAdjacency build_adjacency_only(const FaceArray& faces, std::size_t n) {
    if (n < static_cast<std::size_t>(faces.rows()))
        throw std::invalid_argument("build_adjacency_only: " + std::to_string(n) + " rows for " +
                                    std::to_string(faces.rows()) + " faces");
    // All n + 1 offsets are zero: n empty rows.
    if (faces.rows() == 0) return FaceAdjacency::trusted(core::FillBuffer<std::int64_t>(n + 1, 0), {});
    return adjacency_from_partners(pair_face_edges(faces, true), n);
}

PairList face_pairs(const FaceArray& faces) {
    if (faces.rows() == 0) return {};
    const EdgePartners partners = pair_face_edges(faces, false);
    const std::int32_t* partner = partners.partner.data();
    const std::size_t edges = partners.partner.size();
    const auto before = running_counts(edges, kGrain, [&](std::size_t b, std::size_t e) {
        std::int64_t k = 0;
        // An edge is counted at its lower slot only, so once. Unpaired slots are negative and
        // never pass the compare.
        for (std::size_t p = b; p < e; ++p) k += partner[p] > std::int32_t(p);
        return k;
    });
    PairList out(static_cast<std::size_t>(before.back()));
    core::parallel_ranges(edges, kGrain, [&](std::size_t b, std::size_t e, unsigned w) {
        auto at = static_cast<std::size_t>(before[w]);
        // The same test as in the counting pass, or the writes would run past the range's share.
        // Pairs come out ordered by the lower slot, with the lower face id first.
        for (std::size_t p = b; p < e; ++p)
            if (partner[p] > std::int32_t(p)) out[at++] = {FaceId(p / 3), FaceId(partner[p] / 3)};
    });
    return out;
}

std::int64_t count_incoherent_edges(const FaceArray& faces, std::int64_t point_count) {
    if (faces.rows() == 0) return 0;
    const std::int64_t bound = std::max<std::int64_t>(point_count, 1);
    // Checked before the pairing, and after the return for no faces, since minCoeff needs a
    // coefficient.
    if (faces.minCoeff() < 0 || faces.maxCoeff() >= bound)
        throw std::invalid_argument("count_incoherent_edges: a face refers to a point outside 0.." +
                                    std::to_string(bound - 1));
    const EdgePartners partners = pair_face_edges(faces, true);
    std::atomic<std::int64_t> count{0};
    core::parallel_ranges(partners.partner.size(), kGrain, [&](std::size_t b, std::size_t e, unsigned) {
        std::int64_t k = 0;
        for (std::size_t p = b; p < e; ++p) {
            const std::int32_t q = partners.partner[p];
            k += q > std::int32_t(p) && same_direction(faces, std::int64_t(p), q);
        }
        count += k;
    });
    return count;
}

// ---- winding ----

WindingBlocks winding_blocks(const FaceArray& faces, const EdgePartners& partners) {
    // Only decides which faces to turn; reverse_faces carries it out. Blocks are sets of faces
    // linked through paired edges, each labelled by its lowest face. In a block that can be made
    // coherent, the smaller of the two winding groups is marked for reversal.
    const auto n = static_cast<std::size_t>(faces.rows());
    WindingBlocks out;
    out.reversed.assign(n, 0);
    out.block.resize(n);
    if (n == 0) return out;
    const std::int32_t* partner = partners.partner.data();
    const std::size_t edges = 3 * n;

    // A count left by the pairing is reused. reverse_faces sets it to -1, which forces the count
    // below.
    if (partners.incoherent >= 0) {
        out.before = partners.incoherent;
    } else {
        std::atomic<std::int64_t> incoherent{0};
        core::parallel_ranges(edges, kGrain, [&](std::size_t b, std::size_t e, unsigned) {
            std::int64_t k = 0;
            for (std::size_t p = b; p < e; ++p)
                k += partner[p] > std::int32_t(p) && same_direction(faces, std::int64_t(p), partner[p]);
            incoherent += k;
        });
        out.before = incoherent;
    }

    if (out.before == 0) {
        // Coherent already: the blocks are the components over the pairs.
        geom::ConcurrentUnionFind sets(n);
        // Links each pair once, from its lower slot; the union-find takes the concurrent calls.
        core::parallel_ranges(edges, kGrain, [&](std::size_t b, std::size_t e, unsigned) {
            for (std::size_t p = b; p < e; ++p)
                if (partner[p] > std::int32_t(p)) sets.unite(std::uint32_t(p / 3), std::uint32_t(partner[p] / 3));
        });
        std::atomic<std::int64_t> blocks{0};
        core::parallel_ranges(n, kGrain, [&](std::size_t b, std::size_t e, unsigned) {
            std::int64_t k = 0;
            for (std::size_t f = b; f < e; ++f) {
                out.block[f] = static_cast<FaceId>(sets.find(std::uint32_t(f)));  // the least face of the set
                // Each block has one face that is its own label, so counting those counts the
                // blocks.
                k += out.block[f] == FaceId(f);
            }
            blocks += k;
        });
        out.blocks = blocks;
        return out;
    }

    // Node 2 f is face f as it is, 2 f + 1 face f reversed; a coherent pair links like with
    // like, an incoherent one links each with the other's reversal.
    geom::ConcurrentUnionFind sets(2 * n);
    core::parallel_ranges(edges, kGrain, [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t p = b; p < e; ++p) {
            const std::int32_t q = partner[p];
            if (q <= std::int32_t(p)) continue;
            const auto fa = std::uint32_t(p / 3), fb = std::uint32_t(q / 3);
            // For faces 0 and 1 sharing an edge run the same way, flip is 1: node 0 joins 3 and
            // node 1 joins 2. So keeping face 0 goes with reversing face 1, and the other way
            // round.
            const std::uint32_t flip = same_direction(faces, std::int64_t(p), q) ? 1 : 0;
            sets.unite(2 * fa, 2 * fb + flip);
            sets.unite(2 * fa + 1, 2 * fb + (1 - flip));
        }
    });
    // A set's root is its least node, so the labels order the sets by their lowest node.
    Mask orientable(n), has_class(n);
    std::vector<std::int32_t> total(n, 0), with_class(n, 0);
    core::parallel_ranges(n, kGrain, [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t f = b; f < e; ++f) {
            const std::uint32_t l0 = sets.find(std::uint32_t(2 * f)), l1 = sets.find(std::uint32_t(2 * f + 1));
            // If both nodes of a face land in one set, the links ask for the face both as it is
            // and reversed, as on a Möbius strip. No choice of windings is coherent there, so the
            // face is left alone below.
            orientable[f] = l0 != l1;
            // Tells which of the block's two winding groups the face is in. The block's lowest
            // face has the lowest node as its own root, so it is never in this class.
            has_class[f] = l0 > l1;
            const FaceId block = static_cast<FaceId>(std::min(l0, l1) / 2);  // the block's lowest face
            out.block[f] = block;
            // Faces of one block can sit in different ranges, so the tallies are atomic. Relaxed
            // order is enough, as they are read only in the next loop.
            std::atomic_ref<std::int32_t>(total[std::size_t(block)]).fetch_add(1, std::memory_order_relaxed);
            if (has_class[f]) std::atomic_ref<std::int32_t>(with_class[std::size_t(block)]).fetch_add(1, std::memory_order_relaxed);
        }
    });
    std::atomic<std::int64_t> reversed{0}, blocks{0};
    core::parallel_ranges(n, kGrain, [&](std::size_t b, std::size_t e, unsigned) {
        std::int64_t r = 0, k = 0;
        for (std::size_t f = b; f < e; ++f) {
            const auto block = std::size_t(out.block[f]);
            k += block == f;
            if (!orientable[f]) continue;
            // The larger group keeps its winding: with 7 of 10 faces in the class, 14 > 10 and the
            // other 3 are reversed. On an exact tie the class loses, so the block's lowest face
            // stays as it is.
            const bool class_wins = 2 * std::int64_t(with_class[block]) > std::int64_t(total[block]);
            out.reversed[f] = class_wins ? !has_class[f] : has_class[f];
            r += out.reversed[f];
        }
        reversed += r;
        blocks += k;
    });
    out.reversed_count = reversed;
    out.blocks = blocks;
    std::atomic<std::int64_t> after{0};
    core::parallel_ranges(edges, kGrain, [&](std::size_t b, std::size_t e, unsigned) {
        std::int64_t k = 0;
        for (std::size_t p = b; p < e; ++p) {
            const std::int32_t q = partner[p];
            if (q <= std::int32_t(p)) continue;
            // Turning one face of a pair changes whether the edge runs the same way in both;
            // turning both or neither does not. This gives the count after the repair without
            // touching the faces. What remains lies in blocks that cannot be made coherent.
            const bool incoherent_now = (out.reversed[p / 3] != out.reversed[std::size_t(q) / 3]) !=
                                        same_direction(faces, std::int64_t(p), q);
            k += incoherent_now;
        }
        after += k;
    });
    out.after = after;
    return out;
}

// Reverses the flagged faces and renames their slots in the partner table to match, so that both
// stay in step. Any other change to the faces' winding would leave the table pointing at the wrong
// edges.
void reverse_faces(FaceArray& faces, EdgePartners& partners, const Mask& flip) {
    const auto n = static_cast<std::size_t>(faces.rows());
    if (flip.size() != n) throw std::invalid_argument("reverse_faces: one flag per face expected");
    std::atomic<bool> any{false};
    core::parallel_ranges(n, kGrain, [&](std::size_t b, std::size_t e, unsigned) {
        if (std::any_of(flip.begin() + std::ptrdiff_t(b), flip.begin() + std::ptrdiff_t(e), [](std::uint8_t v) { return v != 0; }))
            any = true;
    });
    // With no flag set the table is untouched, and its incoherent count stays valid.
    if (!any) return;
    // Reversing (a, b, c) into (c, b, a) swaps the positions of slots 0 and 1.
    const auto moved = [&](std::int32_t p) {
        // Negative entries, the slots without a partner, pass through unchanged. For a flipped
        // face 4, slots 12 and 13 trade places and 14 stays.
        if (p < 0 || !flip[std::size_t(p) / 3]) return p;
        const std::int32_t s = p % 3;
        return s == 2 ? p : p - s + (1 - s);
    };
    // A second buffer is needed because an entry's place and its value both move, and the partner
    // may belong to a face that another range is handling.
    core::FillBuffer<std::int32_t> next(partners.partner.size());
    core::parallel_ranges(n, kGrain, [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t f = b; f < e; ++f) {
            for (std::int32_t s = 0; s < 3; ++s) {
                const auto p = static_cast<std::int32_t>(3 * f) + s;
                // moved is a one-to-one renaming, so each slot of next is written exactly once.
                next[std::size_t(moved(p))] = moved(partners.partner[std::size_t(p)]);
            }
            if (flip[f]) std::swap(faces(Eigen::Index(f), 0), faces(Eigen::Index(f), 2));
        }
    });
    partners.partner.swap(next);
    // The pairs' directions may have changed, so the old count no longer holds; winding_blocks
    // recounts on a negative value.
    partners.incoherent = -1;
    for (std::int32_t& p : partners.many) p = moved(p);
    // Renaming can break the ascending order in a group: 12, 13 of a flipped face becomes 13, 12.
    for (std::size_t g = 0; g + 1 < partners.many_begin.size(); ++g)
        std::sort(partners.many.begin() + partners.many_begin[g], partners.many.begin() + partners.many_begin[g + 1]);
}

WindingRepair reorient_coherent_counted(FaceArray faces) {
    WindingRepair out;
    if (faces.rows() == 0) {
        out.faces = std::move(faces);
        return out;
    }
    const auto t0 = std::chrono::steady_clock::now();
    EdgePartners partners = pair_face_edges(faces, false);
    const double pairing_ms = ms_since(t0);
    const auto t1 = std::chrono::steady_clock::now();
    WindingBlocks blocks = winding_blocks(faces, partners);
    const double labelling_ms = ms_since(t1);
    out.before = blocks.before;
    // Already coherent faces go back untouched; reversed, after and blocks keep their default
    // values on this path.
    if (blocks.before == 0) {
        out.faces = std::move(faces);
        return out;
    }
    const auto t2 = std::chrono::steady_clock::now();
    // Must come before the move of faces into the result, as it edits them in place.
    reverse_faces(faces, partners, blocks.reversed);
    out.faces = std::move(faces);
    out.reversed = blocks.reversed_count;
    out.after = blocks.after;
    out.blocks = blocks.blocks;
    logger().debug("reorient_coherent_counted: pairing ", pairing_ms, " ms, labelling ", labelling_ms,
                   " ms, reversal ", ms_since(t2), " ms");
    return out;
}

Mask inward_blocks(const PointArray& points, const FaceArray& faces, const std::vector<FaceId>& block,
                   const EdgePartners& partners) {
    // Expects each block to be coherent already, because a block is judged and flagged as a whole.
    // A closed block is judged by its signed volume, an open one, which has no volume to trust, by
    // the direction of its steepest face at its leftmost vertex.
    const auto n = static_cast<std::size_t>(faces.rows());
    if (block.size() != n || partners.partner.size() != 3 * n)
        throw std::invalid_argument("inward_blocks: one block and three edges per face expected");
    Mask out(n, 0);
    if (n == 0) return out;
    // Blocks numbered densely by their lowest face (read only there).
    core::FillBuffer<std::int32_t> dense(n);
    const auto firsts = running_counts(n, kGrain, [&](std::size_t b, std::size_t e) {
        std::int64_t k = 0;
        for (std::size_t f = b; f < e; ++f) k += block[f] == FaceId(f);
        return k;
    });
    core::parallel_ranges(n, kGrain, [&](std::size_t b, std::size_t e, unsigned w) {
        auto next = static_cast<std::int32_t>(firsts[w]);
        // Numbers go up in face order: lowest faces 0, 40 and 90 get 0, 1 and 2. Other entries of
        // dense stay unset, so it must be read through block[f], as index does.
        for (std::size_t f = b; f < e; ++f)
            if (block[f] == FaceId(f)) dense[f] = next++;
    });
    const auto blocks = static_cast<std::int32_t>(firsts.back());
    // No edge without a partner: no block is open.
    const bool closed = partners.unpaired == 0;
    struct Sums {
        double volume = 0, magnitude = 0;
        bool open = false;
        VertexId leftmost = -1;
        double lean = 0, lean_size = -1;  // x of the unit normal of the leftmost vertex's steepest face
    };
    std::vector<Sums> sums(static_cast<std::size_t>(blocks));
    const auto index = [&](std::size_t f) { return std::size_t(dense[std::size_t(block[f])]); };
    const auto corner = [&](std::size_t f, int k) { return Eigen::Vector3d(points.row(faces(Eigen::Index(f), k))); };
    const auto left_of = [&](VertexId a, VertexId b) {
        // Equal x is settled by the lower id, so the choice does not depend on how the faces are
        // split into ranges.
        return points(a, 0) != points(b, 0) ? points(a, 0) < points(b, 0) : a < b;
    };
    // Each pass on every core with sums of its own per range when the blocks are few, else on
    // one thread; ranges are added in face order.
    const unsigned ranges = std::size_t(blocks) <= 256 ? core::parallel_range_count(n, kGrain) : 1;
    const auto per_range = [&](auto&& body) {
        // Each range holds one entry per block, which is why the number of blocks is limited for
        // the parallel route.
        std::vector<std::vector<Sums>> parts(std::max(ranges, 1u), std::vector<Sums>(std::size_t(blocks)));
        if (ranges <= 1) {
            for (std::size_t f = 0; f < n; ++f) body(parts[0][index(f)], f);
        } else {
            core::parallel_ranges(n, kGrain, [&](std::size_t b, std::size_t e, unsigned w) {
                for (std::size_t f = b; f < e; ++f) body(parts[w][index(f)], f);
            });
        }
        return parts;
    };
    // One pass: the volume seen from the block's first point (its lowest face's first corner),
    // whether the block is open, its leftmost vertex.
    const auto volumes = per_range([&](Sums& s, std::size_t f) {
        // Signed volume of a closed surface does not depend on the origin. A point of the block
        // itself keeps the vectors short, so less precision is lost to cancellation when the body
        // lies far from zero.
        const Eigen::Vector3d origin = corner(std::size_t(block[f]), 0);
        const Eigen::Vector3d a = corner(f, 0) - origin, b = corner(f, 1) - origin, c = corner(f, 2) - origin;
        // Six times the signed volume of the tetrahedron over the face, positive when the face
        // looks away from the origin: corners (1, 0, 0), (0, 1, 0), (0, 0, 1) seen from zero give
        // 1. The factor does not matter, as only the sign and the ratio to magnitude are used.
        const double v = a.dot(b.cross(c));
        s.volume += v;
        s.magnitude += std::abs(v);
        if (closed) return;  // the leftmost vertex serves open blocks only
        for (int k = 0; k < 3; ++k) {
            const VertexId x = faces(Eigen::Index(f), k);
            if (s.leftmost < 0 || left_of(x, s.leftmost)) s.leftmost = x;
            // One slot without a partner makes the whole block open.
            s.open |= partners.partner[3 * f + std::size_t(k)] < 0;
        }
    });
    bool any_open = false;
    for (std::size_t i = 0; i < sums.size(); ++i) {
        Sums& s = sums[i];
        for (const auto& part : volumes) {
            const Sums& p = part[i];
            s.volume += p.volume;
            s.magnitude += p.magnitude;
            s.open |= p.open;
            // A leftmost of -1 means that this range met no face of the block.
            if (p.leftmost >= 0 && (s.leftmost < 0 || left_of(p.leftmost, s.leftmost))) s.leftmost = p.leftmost;
        }
        any_open |= s.open;
    }
    // Open blocks: the steepest face (in x) at the leftmost vertex.
    if (any_open) {
        // A second pass, because the leftmost vertex of a block is known only after all the ranges
        // have been merged.
        const auto leans = per_range([&](Sums& part, std::size_t f) {
            const Sums& s = sums[index(f)];
            if (!s.open) return;
            const VertexId v = s.leftmost;
            if (faces(Eigen::Index(f), 0) != v && faces(Eigen::Index(f), 1) != v && faces(Eigen::Index(f), 2) != v) return;
            const Eigen::Vector3d nrm = (corner(f, 1) - corner(f, 0)).cross(corner(f, 2) - corner(f, 0));
            const double len = nrm.norm();
            // A face without area has no direction and cannot decide.
            if (len == 0) return;
            // The strict compare keeps the first of equally steep faces. lean_size starts at -1,
            // so even a face with lean 0 is taken when nothing steeper is found.
            if (std::abs(nrm.x() / len) > part.lean_size) part.lean_size = std::abs(nrm.x() / len), part.lean = nrm.x() / len;
        });
        for (std::size_t i = 0; i < sums.size(); ++i)
            for (const auto& part : leans)  // the first steepest face in face order wins a tie
                if (part[i].lean_size > sums[i].lean_size) sums[i].lean_size = part[i].lean_size, sums[i].lean = part[i].lean;
    }
    core::parallel_ranges(n, kGrain, [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t f = b; f < e; ++f) {
            const Sums& s = sums[index(f)];
            // At the leftmost vertex the outside lies towards -x, so a normal leaning to +x points
            // inward. For closed blocks the margin leaves near-flat ones alone: with magnitude 6
            // the volume must be below -0.000006, and a block with both sums 0 is not turned.
            out[f] = s.open ? s.lean > 0 : s.volume < -1e-6 * s.magnitude;
        }
    });
    return out;
}

// Either output may be null and is then skipped. Ids are used unchecked here, so the faces must
// have been checked against the points before.
void face_normals_and_centroids(const PointArray& points, const FaceArray& faces, PointArray* normals,
                                PointArray* centroids) {
    const Eigen::Index n = faces.rows();
    // Sized before the parallel loop, where each range only writes its own rows.
    if (normals) normals->resize(n, 3);
    if (centroids) centroids->resize(n, 3);
    core::parallel_ranges(std::size_t(n), kGrain, [&](std::size_t b, std::size_t e, unsigned) {
        for (auto f = Eigen::Index(b); f < Eigen::Index(e); ++f) {
            const Eigen::Vector3d a = points.row(faces(f, 0)), p = points.row(faces(f, 1)), c = points.row(faces(f, 2));
            if (normals) {
                Eigen::Vector3d nrm = (p - a).cross(c - a);
                const double len = nrm.norm();
                // The length is twice the face's area. A degenerate face gets a zero normal
                // instead of a division by nearly zero, so later sums take nothing from it.
                normals->row(f) = len >= 1e-12 ? Eigen::Vector3d(nrm / len) : Eigen::Vector3d::Zero();
            }
            if (centroids) centroids->row(f) = (a + p + c) / 3.0;
        }
    });
}

void ensure_consistent_winding(const PointArray& points, FaceArray& faces) {
    if (faces.rows() > 0 && (faces.minCoeff() < 0 || faces.maxCoeff() >= points.rows()))
        throw std::invalid_argument("ensure_consistent_cell_normals: a face refers to a missing point");
    if (faces.rows() == 0) return;
    // One pairing serves all the steps below, since reverse_faces keeps it in step with the faces.
    EdgePartners partners = pair_face_edges(faces, false);
    const WindingBlocks blocks = winding_blocks(faces, partners);
    // Coherence comes first: the volume in inward_blocks means nothing while faces of one block
    // disagree.
    reverse_faces(faces, partners, blocks.reversed);
    // The block labels still hold after the first reversal, as they name faces and not windings.
    // The mask is complete before reverse_faces starts to change the table.
    reverse_faces(faces, partners, inward_blocks(points, faces, blocks.block, partners));
}

NormalsAndCentroids ensure_consistent_cell_normals(const PointArray& points, FaceArray& faces) {
    // May change the caller's faces in place; the normals are taken afterwards, so they match the
    // new winding.
    ensure_consistent_winding(points, faces);
    NormalsAndCentroids out;
    face_normals_and_centroids(points, faces, &out.normals, &out.centroids);
    return out;
}

// Adds each face's normal as given to its three corners, with no weight for area or angle, then
// scales the sums to unit length. The three routes below differ only in how they share the work;
// each adds a vertex's normals in face order, because floating-point sums depend on it.
PointArray compute_vertex_normals(const PointArray& face_normals, const FaceArray& faces, std::int64_t point_count) {
    if (face_normals.rows() != faces.rows())
        throw std::invalid_argument("compute_vertex_normals: one normal per face expected");
    const auto n = static_cast<std::size_t>(faces.rows());
    const unsigned ranges = core::parallel_range_count(n, kGrain);
    // The smallest and largest id of each range: the check, and the order of first use below.
    std::vector<std::int64_t> range_min(ranges, 0), range_max(ranges, -1);
    core::parallel_ranges(n, kGrain, [&](std::size_t b, std::size_t e, unsigned w) {
        std::int32_t lo = 0, hi = -1;
        for (std::size_t i = 3 * b; i < 3 * e; ++i) lo = std::min(lo, faces.data()[i]), hi = std::max(hi, faces.data()[i]);
        range_min[w] = lo;
        range_max[w] = hi;
    });
    // Runs before any vertex row is written, as the loops below index by these ids.
    if (point_count < 0 || (n > 0 && (*std::min_element(range_min.begin(), range_min.end()) < 0 ||
                                      *std::max_element(range_max.begin(), range_max.end()) >= point_count)))
        throw std::invalid_argument("compute_vertex_normals: a face refers to a point outside 0.." +
                                    std::to_string(point_count - 1));
    PointArray out(point_count, 3);
    core::parallel_ranges(std::size_t(point_count), kGrain, [&](std::size_t b, std::size_t e, unsigned) {
        // Eigen leaves a freshly sized matrix uninitialised, and the sums need zeros to start
        // from.
        out.middleRows(Eigen::Index(b), Eigen::Index(e - b)).setZero();
    });
    // Sums in face order, as one thread would make them: a range adds into the vertices only it
    // uses, and lists its share of the others, added afterwards range by range.
    struct Share {
        VertexId v;
        Eigen::Vector3d normal;
    };
    // Range numbers must fit in one byte with 0xff kept free as the mark for no range yet, hence
    // the limit of 255.
    if (ranges <= 1 || ranges > 255) {
        for (Eigen::Index f = 0; f < faces.rows(); ++f)
            for (int k = 0; k < 3; ++k) out.row(faces(f, k)) += face_normals.row(f);
    } else if (const auto introduced = first_use_order(faces, range_max)) {
        // Points numbered in order of first use (a merged mesh): a point above every id of the
        // ranges before is first used here; a use of an earlier point is listed.
        std::vector<std::vector<Share>> shared(ranges);
        core::parallel_ranges(n, kGrain, [&](std::size_t b, std::size_t e, unsigned w) {
            const std::int64_t before = (*introduced)[w];
            for (std::size_t f = b; f < e; ++f)
                for (int k = 0; k < 3; ++k) {
                    const VertexId v = faces(Eigen::Index(f), k);
                    // If the ranges before reach id 9, this range adds to point 10 directly and
                    // lists its share of point 7. A later range using point 10 has a bound of at
                    // least 10 and lists it, so only one range writes each row.
                    if (v > before) out.row(v) += face_normals.row(Eigen::Index(f));
                    else shared[w].push_back({v, face_normals.row(Eigen::Index(f)).transpose()});
                }
        });
        // On one thread and in range order, after the direct sums: the range that introduced a
        // point comes first, then the later ones.
        for (const auto& list : shared)
            for (const Share& s : list) out.row(s.v) += s.normal.transpose();
    } else {
        // The first and last range using each vertex, one byte each (ranges are few).
        std::vector<std::uint8_t> first(std::size_t(point_count), 0xff), last(std::size_t(point_count), 0);
        core::parallel_ranges(n, kGrain, [&](std::size_t b, std::size_t e, unsigned w) {
            const auto range = std::uint8_t(w);
            for (std::size_t f = b; f < e; ++f)
                for (int k = 0; k < 3; ++k) {
                    const auto v = std::size_t(faces(Eigen::Index(f), k));
                    // Several ranges may update the same vertex's byte at once, so the minimum and
                    // maximum are kept by compare-exchange. A failed exchange reloads seen, and
                    // the loop ends once the stored value is already as good.
                    std::atomic_ref<std::uint8_t> lo(first[v]), hi(last[v]);
                    for (std::uint8_t seen = lo.load(std::memory_order_relaxed);
                         range < seen && !lo.compare_exchange_weak(seen, range, std::memory_order_relaxed);) {
                    }
                    for (std::uint8_t seen = hi.load(std::memory_order_relaxed);
                         range > seen && !hi.compare_exchange_weak(seen, range, std::memory_order_relaxed);) {
                    }
                }
        });
        std::vector<std::vector<Share>> shared(ranges);
        core::parallel_ranges(n, kGrain, [&](std::size_t b, std::size_t e, unsigned w) {
            for (std::size_t f = b; f < e; ++f)
                for (int k = 0; k < 3; ++k) {
                    const VertexId v = faces(Eigen::Index(f), k);
                    // A vertex used by ranges 2 and 5 has first 2 and last 5, so both list their
                    // share and neither writes the row in parallel.
                    const bool own = first[std::size_t(v)] == w && last[std::size_t(v)] == w;
                    if (own) out.row(v) += face_normals.row(Eigen::Index(f));
                    else shared[w].push_back({v, face_normals.row(Eigen::Index(f)).transpose()});
                }
        });
        for (const auto& list : shared)
            for (const Share& s : list) out.row(s.v) += s.normal.transpose();
    }
    core::parallel_ranges(std::size_t(point_count), kGrain, [&](std::size_t b, std::size_t e, unsigned) {
        for (auto v = Eigen::Index(b); v < Eigen::Index(e); ++v) {
            const double len = out.row(v).norm();
            // A vertex used by no face, or whose normals cancel out, keeps a zero normal.
            if (len > 0) out.row(v) /= len;
        }
    });
    return out;
}

double estimate_float_eps(const PointArray& points, double ratio) {
    // An empty matrix has no largest or smallest coefficient to take.
    if (points.rows() == 0) return 0.0;
    // The diagonal of the bounding box times ratio: a 3 x 4 x 0 box with ratio 1e-6 gives 5e-6.
    return (points.colwise().maxCoeff() - points.colwise().minCoeff()).norm() * ratio;
}

FaceArray mesh_faces(vtkPolyData* mesh) {
    if (!mesh) throw std::invalid_argument("mesh_faces: no mesh");
    vtkCellArray* polys = mesh->GetPolys();
    if (!polys) throw std::invalid_argument("mesh_faces: the mesh has no face list");
    const vtkIdType points = mesh->GetNumberOfPoints();
    FaceArray out(polys->GetNumberOfCells(), 3);
    bool ok = true;
    // The lambda is generic because VTK may store offsets and ids as 32-bit or 64-bit integers.
    geom::visit_cells(polys, [&](const auto* off, const auto* conn, vtkIdType cells) {
        for (vtkIdType c = 0; c < cells && ok; ++c) {
            if (off[c + 1] - off[c] != 3) {
                ok = false;
                break;
            }
            for (int k = 0; k < 3; ++k) {
                const auto id = static_cast<vtkIdType>(conn[off[c] + k]);
                // Compared at full width before the cast to 32 bits, which could turn a bad id
                // into a valid one. The loop stops at the next cell, and the throw after the visit
                // discards the partly filled array.
                if (id < 0 || id >= points) ok = false;
                out(c, k) = static_cast<std::int32_t>(id);
            }
        }
    });
    if (!ok) throw std::invalid_argument("mesh_faces: a polygon is not a triangle of the mesh's points");
    return out;
}

PointArray mesh_points(vtkPolyData* mesh) {
    if (!mesh) throw std::invalid_argument("mesh_points: no mesh");
    vtkPoints* pts = mesh->GetPoints();
    if (!pts) throw std::invalid_argument("mesh_points: the mesh has no point list");
    PointArray out(pts->GetNumberOfPoints(), 3);
    const geom::PointReader reader(pts);
    core::parallel_ranges(std::size_t(out.rows()), kGrain, [&](std::size_t b, std::size_t e, unsigned) {
        // Row-major storage keeps the three coordinates of a row side by side, so the reader can
        // write straight into it.
        for (std::size_t i = b; i < e; ++i) reader.get(vtkIdType(i), out.row(Eigen::Index(i)).data());
    });
    return out;
}

}  // namespace morcela::smart_select
