#include "geom/sewing.hpp"

#include "core/parallel.hpp"
#include "geom/polydata.hpp"

#include <vtkCellArray.h>
#include <vtkFloatArray.h>
#include <vtkPoints.h>
#include <vtkTypeInt64Array.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

namespace morcela::geom {

namespace {

// Items a thread takes at least in the parallel loops here.
constexpr std::size_t kGrain = 1 << 16;

// A point's coordinates as bits, -0 read as +0: equal keys are the points that merge.
struct Key {
    std::uint32_t x, y, z;
};
static_assert(sizeof(Key) == 12);

inline std::uint32_t canonical_bits(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, 4);
    return b == 0x80000000u ? 0u : b;
}

inline Key key_of(const float* p) { return {canonical_bits(p[0]), canonical_bits(p[1]), canonical_bits(p[2])}; }

inline std::uint64_t hash_of(const Key& k) {
    std::uint64_t h = (std::uint64_t(k.x) | std::uint64_t(k.y) << 32) * 0x9E3779B97F4A7C15ull;
    h ^= std::uint64_t(k.z) * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    return h ^ (h >> 29);
}

void check_triples(std::size_t values, const char* where, const char* what) {
    if (values % 3 != 0)
        throw std::invalid_argument(std::string(where) + ": " + what + " holds " + std::to_string(values) +
                                    " values, not a multiple of 3");
}

[[noreturn]] void refuse_id(const char* where, std::span<const std::int64_t> ids, std::size_t points) {
    const auto bad = std::find_if(ids.begin(), ids.end(), [&](std::int64_t id) { return std::uint64_t(id) >= points; });
    throw std::invalid_argument(std::string(where) + ": corner " + std::to_string(bad - ids.begin()) +
                                " refers to point " + std::to_string(*bad) + " of " + std::to_string(points));
}

// What one pass over the corners finds: whether every id names a point, and whether corner
// j is point j throughout (a soup's connectivity).
struct IdScan {
    bool in_range = true;
    bool identity = true;
};

IdScan scan_ids(std::span<const std::int64_t> ids, std::size_t points) {
    const unsigned ranges = core::parallel_range_count(ids.size(), kGrain);
    std::vector<IdScan> parts(ranges);
    core::parallel_ranges(ids.size(), kGrain, [&](std::size_t begin, std::size_t end, unsigned w) {
        bool outside = false, moved = false;
        for (std::size_t j = begin; j < end; ++j) {
            outside |= std::uint64_t(ids[j]) >= points;
            moved |= std::uint64_t(ids[j]) != j;
        }
        parts[w] = {!outside, !moved};
    });
    IdScan all;
    for (const IdScan& p : parts) all.in_range &= p.in_range, all.identity &= p.identity;
    return all;
}

// Open addressing over the kept points: each slot holds a kept point's id or Empty, and a
// slot's key is read from the kept coordinates, so a slot costs sizeof(Id) bytes. Grows
// past half full.
template <typename Id>
class PointTable {
public:
    static constexpr Id Empty = std::numeric_limits<Id>::max();

    PointTable(std::size_t expected, std::vector<float>& kept) : kept_(kept) {
        std::size_t size = 1024;
        while (size < 2 * expected) size *= 2;
        slots_.assign(size, Empty);
        mask_ = size - 1;
    }

    // The first slot of k, for a prefetch. (The prefetch is written at the call: GCC drops a
    // call to a function that does nothing but prefetch when it does not inline it.)
    const Id* first_slot(const Key& k) const { return &slots_[hash_of(k) & mask_]; }
    // The kept coordinates the first slot of k names, for a prefetch; null when it is empty.
    const float* first_kept(const Key& k) const {
        const Id id = slots_[hash_of(k) & mask_];
        return id == Empty ? nullptr : &kept_[3 * std::size_t(id)];
    }

    // The id of the kept point of key k; a new one, its coordinates appended, when k is new.
    Id find_or_add(const Key& k) {
        for (std::size_t s = hash_of(k) & mask_;; s = (s + 1) & mask_) {
            const Id id = slots_[s];
            if (id == Empty) {
                slots_[s] = count_;
                const float xyz[3] = {std::bit_cast<float>(k.x), std::bit_cast<float>(k.y), std::bit_cast<float>(k.z)};
                kept_.insert(kept_.end(), xyz, xyz + 3);
                if (2 * std::size_t(++count_) > slots_.size()) grow();
                return count_ - 1;
            }
            if (std::memcmp(&kept_[3 * std::size_t(id)], &k, sizeof(Key)) == 0) return id;
        }
    }

private:
    void grow() {
        slots_.assign(2 * slots_.size(), Empty);
        mask_ = slots_.size() - 1;
        for (Id id = 0; id < count_; ++id) {
            std::size_t s = hash_of(key_of(&kept_[3 * std::size_t(id)])) & mask_;
            while (slots_[s] != Empty) s = (s + 1) & mask_;
            slots_[s] = id;
        }
    }

    std::vector<float>& kept_;
    std::vector<Id> slots_;
    std::size_t mask_ = 0;
    Id count_ = 0;
};

// Numbers the points of in by first appearance on one thread, kept coordinates into kept;
// put(i, id) is called for each point i in order. Lookups are prefetched some points ahead:
// on a large input the table is far larger than the caches.
template <typename Id, typename Put>
void number_points(std::span<const float> in, std::vector<float>& kept, Put&& put) {
    constexpr std::size_t kAhead = 32;
    const std::size_t n = in.size() / 3;
    // A closed soup has about one point in six distinct; the table grows past that.
    kept.reserve(3 * (n / 5 + 16));
    PointTable<Id> table(n / 5 + 16, kept);
    const float* p = in.data();
    for (std::size_t i = 0; i < n; ++i, p += 3) {
        if (i + kAhead < n) __builtin_prefetch(table.first_slot(key_of(p + 3 * kAhead)));
        if (i + kAhead / 2 < n)
            if (const float* q = table.first_kept(key_of(p + 3 * (kAhead / 2)))) __builtin_prefetch(q);
        put(i, table.find_or_add(key_of(p)));
    }
    if (kept.capacity() > kept.size() + kept.size() / 4) kept.shrink_to_fit();
}

// The count of distinct keys, estimated from the keys whose hash begins with 8 zero bits
// (one in 256): enough to size a table that cannot grow.
std::size_t estimate_distinct(std::span<const float> in) {
    const std::size_t n = in.size() / 3;
    std::vector<std::vector<std::uint64_t>> sampled(core::parallel_range_count(n, kGrain));
    core::parallel_ranges(n, kGrain, [&](std::size_t begin, std::size_t end, unsigned w) {
        std::vector<std::uint64_t> here;
        for (std::size_t i = begin; i < end; ++i)
            if (const std::uint64_t h = hash_of(key_of(&in[3 * i])); h >> 56 == 0) here.push_back(h);
        sampled[w] = std::move(here);
    });
    std::vector<std::uint64_t> all;
    for (auto& part : sampled) all.insert(all.end(), part.begin(), part.end());
    std::sort(all.begin(), all.end());
    return 256 * std::size_t(std::unique(all.begin(), all.end()) - all.begin());
}

// The parallel numbering: every point's key goes into one shared table that keeps, per key,
// the first point of that key (a compare-and-swap keeps the least index); the first points
// are then numbered in order by a running count over the ranges, and every other point takes
// the id of its first. work[i] ends as the id of point i (it holds slot positions, then first
// points, on the way). False, with nothing kept, when the estimate of the distinct keys was
// too low for the table.
template <typename Id>
bool number_points_parallel(std::span<const float> in, std::vector<float>& kept, std::span<std::int64_t> work) {
    constexpr Id Empty = std::numeric_limits<Id>::max();
    constexpr std::size_t kAhead = 32;
    constexpr std::size_t kReport = 256;  // insertions a range counts before it tells the others
    const std::size_t n = in.size() / 3;
    const std::size_t expected = estimate_distinct(in);
    std::size_t size = std::size_t(1) << 20;
    while (size < 2 * (expected + expected / 8)) size *= 2;
    const std::size_t mask = size - 1;
    const std::unique_ptr<Id[]> slots(new Id[size]);
    core::parallel_ranges(size, kGrain, [&](std::size_t begin, std::size_t end, unsigned) {
        std::fill(slots.get() + begin, slots.get() + end, Empty);
    });
    // The table names input points, whose coordinates are compared as keys (-0 as +0).
    const auto equal_key = [&](Id a, const Key& k) {
        const Key held = key_of(&in[3 * std::size_t(a)]);
        return std::memcmp(&held, &k, sizeof(Key)) == 0;
    };

    // Each point's key into the table; work[i] gets the slot of its key.
    std::atomic<std::size_t> filled{0};
    std::atomic<bool> overfull{false};
    core::parallel_ranges(n, kGrain, [&](std::size_t begin, std::size_t end, unsigned) {
        std::size_t added = 0;
        for (std::size_t i = begin; i < end; ++i) {
            if (i + kAhead < end) __builtin_prefetch(&slots[hash_of(key_of(&in[3 * (i + kAhead)])) & mask]);
            const Key k = key_of(&in[3 * i]);
            std::size_t s = hash_of(k) & mask;
            for (;;) {
                std::atomic_ref<Id> slot(slots[s]);
                Id held = slot.load(std::memory_order_relaxed);
                if (held == Empty && slot.compare_exchange_strong(held, Id(i), std::memory_order_relaxed)) {
                    if (++added == kReport) {
                        if (filled.fetch_add(added, std::memory_order_relaxed) + added > size / 4 * 3) overfull = true;
                        added = 0;
                        if (overfull.load(std::memory_order_relaxed)) return;
                    }
                    break;
                }
                if (equal_key(held, k)) {
                    while (Id(i) < held && !slot.compare_exchange_weak(held, Id(i), std::memory_order_relaxed)) {
                    }
                    break;
                }
                s = (s + 1) & mask;
            }
            work[i] = std::int64_t(s);
        }
    });
    if (overfull) return false;

    // work[i]: the first point of i's key, -1 for a first point; the first points counted per range.
    const unsigned ranges = core::parallel_range_count(n, kGrain);
    std::vector<std::size_t> firsts_before(ranges + 1, 0);
    core::parallel_ranges(n, kGrain, [&](std::size_t begin, std::size_t end, unsigned w) {
        std::size_t firsts = 0;
        for (std::size_t i = begin; i < end; ++i) {
            if (i + kAhead < end) __builtin_prefetch(&slots[std::size_t(work[i + kAhead])]);
            const std::size_t first = slots[std::size_t(work[i])];
            firsts += first == i;
            work[i] = first == i ? -1 : std::int64_t(first);
        }
        firsts_before[w + 1] = firsts;
    });
    for (unsigned w = 0; w < ranges; ++w) firsts_before[w + 1] += firsts_before[w];

    // The first points numbered in order, their ids stored as ~id (negative); then every
    // other point takes its first's id, and the firsts' own come back.
    kept.resize(3 * firsts_before[ranges]);
    core::parallel_ranges(n, kGrain, [&](std::size_t begin, std::size_t end, unsigned w) {
        std::int64_t id = std::int64_t(firsts_before[w]);
        for (std::size_t i = begin; i < end; ++i) {
            if (work[i] != -1) continue;
            const Key k = key_of(&in[3 * i]);
            std::memcpy(&kept[3 * std::size_t(id)], &k, sizeof(Key));
            work[i] = ~id++;
        }
    });
    core::parallel_ranges(n, kGrain, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t i = begin; i < end; ++i) {
            if (i + kAhead < end && work[i + kAhead] >= 0) __builtin_prefetch(&work[std::size_t(work[i + kAhead])]);
            if (work[i] >= 0) work[i] = ~work[std::size_t(work[i])];  // a first point: still ~id
        }
    });
    core::parallel_ranges(n, kGrain, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t i = begin; i < end; ++i)
            if (work[i] < 0) work[i] = ~work[i];
    });
    return true;
}

// Points from which the parallel numbering pays.
constexpr std::size_t kParallelPoints = std::size_t(1) << 17;

template <typename Id>
SewnArrays sew(std::span<const float> points, std::span<const std::int64_t> conn, bool identity) {
    SewnArrays out;
    const std::size_t n = points.size() / 3;
    // A soup's faces are the ids of its points, one after the other.
    identity = identity && conn.size() == n;
    if (n >= kParallelPoints && core::parallel_workers() > 1) {
        std::vector<std::int64_t> id_of;
        std::span<std::int64_t> work;
        if (identity) {
            out.faces.resize(n);
            work = out.faces;
        } else {
            id_of.resize(n);
            work = id_of;
        }
        if (number_points_parallel<Id>(points, out.points, work)) {
            if (!identity) {
                out.faces.resize(conn.size());
                core::parallel_ranges(conn.size(), kGrain, [&](std::size_t begin, std::size_t end, unsigned) {
                    for (std::size_t j = begin; j < end; ++j) out.faces[j] = id_of[std::size_t(conn[j])];
                });
            }
            return out;
        }
    }
    if (identity) {
        // Corner j is point j: its id goes straight to the faces.
        out.faces.clear();
        out.faces.reserve(conn.size());
        number_points<Id>(points, out.points, [&](std::size_t, Id id) { out.faces.push_back(std::int64_t(id)); });
        return out;
    }
    std::vector<Id> id_of(n);
    number_points<Id>(points, out.points, [&](std::size_t i, Id id) { id_of[i] = id; });
    out.faces.resize(conn.size());
    core::parallel_ranges(conn.size(), kGrain, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t j = begin; j < end; ++j) out.faces[j] = std::int64_t(id_of[std::size_t(conn[j])]);
    });
    return out;
}

}  // namespace

SewnArrays sew_arrays(std::span<const float> points, std::span<const std::int64_t> conn) {
    check_triples(points.size(), "sew_arrays", "points");
    check_triples(conn.size(), "sew_arrays", "conn");
    const std::size_t n = points.size() / 3;
    const IdScan scan = scan_ids(conn, n);
    if (!scan.in_range) refuse_id("sew_arrays", conn, n);
    // 32-bit ids halve the table while they can number every point (the top value marks empty slots).
    if (n < std::numeric_limits<std::uint32_t>::max()) return sew<std::uint32_t>(points, conn, scan.identity);
    return sew<std::uint64_t>(points, conn, scan.identity);
}

UnsewnArrays unsewn_arrays(vtkPolyData* polydata) {
    UnsewnArrays out;
    if (!polydata) return out;
    if (polydata->GetNumberOfStrips() > 0) throw std::invalid_argument("unsewn_arrays: the polydata has triangle strips");
    if (vtkPoints* points = polydata->GetPoints()) {
        const vtkIdType np = points->GetNumberOfPoints();
        out.points.resize(3 * std::size_t(np));
        auto* floats = vtkFloatArray::FastDownCast(points->GetData());
        if (floats && floats->GetNumberOfComponents() == 3) {
            std::copy_n(floats->GetPointer(0), out.points.size(), out.points.data());
        } else {
            const PointReader reader(points);
            core::parallel_ranges(std::size_t(np), kGrain, [&](std::size_t begin, std::size_t end, unsigned) {
                double x[3];
                for (std::size_t i = begin; i < end; ++i) {
                    reader.get(vtkIdType(i), x);
                    for (int k = 0; k < 3; ++k) out.points[3 * i + std::size_t(k)] = static_cast<float>(x[k]);
                }
            });
        }
    }
    visit_cells(polydata->GetPolys(), [&](const auto* offsets, const auto* ids, vtkIdType cells) {
        for (vtkIdType c = 0; c < cells; ++c)
            if (offsets[c + 1] - offsets[c] != 3)
                throw std::invalid_argument("unsewn_arrays: polygon " + std::to_string(c) + " has " +
                                            std::to_string(offsets[c + 1] - offsets[c]) + " points, not 3");
        // Every cell a triangle: the corners lie one after the other from the first offset.
        const auto* first = ids + offsets[0];
        out.conn.resize(3 * std::size_t(cells));
        core::parallel_ranges(out.conn.size(), kGrain, [&](std::size_t begin, std::size_t end, unsigned) {
            for (std::size_t j = begin; j < end; ++j) out.conn[j] = std::int64_t(first[j]);
        });
    });
    return out;
}

vtkSmartPointer<vtkPolyData> build_polydata(std::span<const float> points, std::span<const std::int64_t> faces) {
    check_triples(points.size(), "build_polydata", "points");
    check_triples(faces.size(), "build_polydata", "faces");
    const std::size_t np = points.size() / 3;
    const std::size_t nf = faces.size() / 3;

    // The ids are checked while they are copied: one pass over them.
    auto connectivity = vtkSmartPointer<vtkTypeInt64Array>::New();
    connectivity->SetNumberOfValues(vtkIdType(faces.size()));
    auto* conn = connectivity->GetPointer(0);
    std::atomic<bool> in_range{true};
    core::parallel_ranges(faces.size(), kGrain, [&](std::size_t begin, std::size_t end, unsigned) {
        bool outside = false;
        for (std::size_t j = begin; j < end; ++j) {
            outside |= std::uint64_t(faces[j]) >= np;
            conn[j] = faces[j];
        }
        if (outside) in_range = false;
    });
    if (!in_range) refuse_id("build_polydata", faces, np);

    auto offsets = vtkSmartPointer<vtkTypeInt64Array>::New();
    offsets->SetNumberOfValues(vtkIdType(nf + 1));
    auto* off = offsets->GetPointer(0);
    core::parallel_ranges(nf + 1, kGrain, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t t = begin; t < end; ++t) off[t] = vtkTypeInt64(3 * t);
    });
    auto cells = vtkSmartPointer<vtkCellArray>::New();
    cells->SetData(offsets, connectivity);

    auto coords = vtkSmartPointer<vtkFloatArray>::New();
    coords->SetNumberOfComponents(3);
    coords->SetNumberOfTuples(vtkIdType(np));
    float* xyz = coords->GetPointer(0);
    core::parallel_ranges(points.size(), kGrain, [&](std::size_t begin, std::size_t end, unsigned) {
        std::copy(points.begin() + std::ptrdiff_t(begin), points.begin() + std::ptrdiff_t(end), xyz + begin);
    });
    auto vtk_points = vtkSmartPointer<vtkPoints>::New();
    vtk_points->SetData(coords);

    auto polydata = vtkSmartPointer<vtkPolyData>::New();
    polydata->SetPoints(vtk_points);
    polydata->SetPolys(cells);
    return polydata;
}

}  // namespace morcela::geom
