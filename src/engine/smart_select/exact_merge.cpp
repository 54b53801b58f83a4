#include "smart_select/exact_merge.hpp"

#include "core/fill_buffer.hpp"
#include "core/parallel.hpp"
#include "geom/exact_weld.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace morcela::smart_select {

namespace {

constexpr std::size_t kGrain = std::size_t(1) << 16;

// Whether every point is its own representative, and the corners use the points in order (each
// corner at most one past the largest point used before it) and all of them. largest: the
// largest corner of each range of parallel_ranges(nc, kGrain). The corners are copied into out
// as they are checked (of no use when the answer is false).
template <typename I>
bool canonical(const core::FillBuffer<std::uint32_t>& rep, std::size_t m, const I* corners, std::size_t nc,
               std::vector<std::int64_t> largest, std::int32_t* out) {
    const unsigned ranges = core::parallel_range_count(nc, kGrain);
    for (unsigned w = 1; w < ranges; ++w) largest[w] = std::max(largest[w], largest[w - 1]);
    if (largest[ranges - 1] != std::int64_t(m) - 1) return false;
    std::atomic<bool> ok{true};
    core::parallel_ranges(m, kGrain, [&](std::size_t b, std::size_t e, unsigned) {
        for (std::size_t i = b; i < e; ++i)
            if (rep[i] != i) {
                ok = false;
                return;
            }
    });
    if (!ok) return false;
    core::parallel_ranges(nc, kGrain, [&](std::size_t b, std::size_t e, unsigned w) {
        std::int64_t hi = w == 0 ? -1 : largest[w - 1];
        for (std::size_t c = b; c < e; ++c) {
            if (corners[c] > hi + 1) {
                ok = false;
                return;
            }
            hi = std::max<std::int64_t>(hi, corners[c]);
            out[c] = std::int32_t(corners[c]);
        }
    });
    return ok;
}

template <typename T, typename I>
MergedCorners merge(const T* xyz, std::size_t m, const I* corners, std::size_t nc) {
    // Every corner names a point; the largest of each range serves the order test below.
    std::atomic<bool> in_range{true};
    std::vector<std::int64_t> largest(core::parallel_range_count(nc, kGrain), -1);
    core::parallel_ranges(nc, kGrain, [&](std::size_t b, std::size_t e, unsigned w) {
        bool ok = true;
        std::int64_t hi = -1;
        for (std::size_t c = b; c < e; ++c) {
            ok &= corners[c] >= 0 && std::uint64_t(corners[c]) < m;
            hi = std::max<std::int64_t>(hi, corners[c]);
        }
        largest[w] = hi;
        if (!ok) in_range = false;
    });
    if (!in_range) throw std::invalid_argument("merge_corners_exact: a corner refers to a missing point");

    // rep[i]: the first point of i's coordinates.
    core::FillBuffer<std::uint32_t> rep(m);
    geom::first_of_equal_keys<geom::WeldKey<T>>(m, [&](std::size_t i) { return geom::weld_key(xyz + 3 * i); }, rep.data());

    // Already merged (every point its own, each first used in point order, every point used):
    // the mesh is its own merge. A sewn body comes this way.
    MergedCorners out;
    out.corner_point.resize(Eigen::Index(nc / 3), 3);
    std::int32_t* corner_point = out.corner_point.data();
    if (canonical(rep, m, corners, nc, std::move(largest), corner_point)) {
        out.points.resize(Eigen::Index(m), 3);
        core::parallel_ranges(m, kGrain, [&](std::size_t b, std::size_t e, unsigned) {
            for (std::size_t i = b; i < e; ++i)
                for (int k = 0; k < 3; ++k) out.points(Eigen::Index(i), k) = double(xyz[3 * i + std::size_t(k)]);
        });
        return out;
    }

    geom::number_in_order_of_use(
        m, nc, rep.data(), [&](std::size_t c) { return std::size_t(corners[c]); },
        [&](std::size_t points) { out.points.resize(Eigen::Index(points), 3); },
        [&](std::uint32_t id, std::size_t p) {
            for (int k = 0; k < 3; ++k) out.points(Eigen::Index(id), k) = double(xyz[3 * p + std::size_t(k)]);
        },
        [&](std::size_t c, std::uint32_t id) { corner_point[c] = std::int32_t(id); });
    return out;
}

}  // namespace

MergedCorners merge_corners_exact(const PointView& pts, const CornerView& corners) {
    const std::size_t m = pts.count, nc = corners.count;
    constexpr std::size_t limit = std::size_t(std::numeric_limits<std::int32_t>::max());
    if (m >= limit || nc >= limit) throw std::length_error("merge_corners_exact: too many points or corners");
    if ((pts.floats == nullptr) == (pts.doubles == nullptr) && m > 0)
        throw std::invalid_argument("merge_corners_exact: points must be float or double");
    if ((corners.ids32 == nullptr) == (corners.ids64 == nullptr) && nc > 0)
        throw std::invalid_argument("merge_corners_exact: corners must be 32- or 64-bit ids");
    if (nc % 3 != 0) throw std::invalid_argument("merge_corners_exact: three corners per triangle expected");
    if (nc == 0) return {};
    if (m == 0) throw std::invalid_argument("merge_corners_exact: a corner refers to a missing point");
    if (pts.floats)
        return corners.ids32 ? merge(pts.floats, m, corners.ids32, nc) : merge(pts.floats, m, corners.ids64, nc);
    return corners.ids32 ? merge(pts.doubles, m, corners.ids32, nc) : merge(pts.doubles, m, corners.ids64, nc);
}

}  // namespace morcela::smart_select
