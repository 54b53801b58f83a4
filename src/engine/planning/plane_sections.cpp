/*
 * Cuts a triangle mesh with an axis-aligned plane and measures the lines that result. The
 * constructor checks the triangle indices once, and the later passes index the points without
 * checking again. The first cut on an axis sorts the triangles into slabs; a cut then scans the
 * one slab that holds the plane and joins its segments through shared edge points. section_stats()
 * relies on that sharing to chain segments into polylines. The slabs are cached in mutable members
 * without a lock, so threads sharing a sectioner must let prepare_all() finish before they cut.
 */
#include "planning/plane_sections.hpp"

#include "core/error.hpp"

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <unordered_map>

namespace morcela::planning {

namespace {

// About this many triangles per slab; no more slabs than this.
constexpr std::size_t kTrianglesPerSlab = 256;
// build() packs a first slab number into 16 bits, so this limit cannot grow without changing that
// packing.
constexpr std::size_t kMaxSlabs = 1u << 16;
constexpr std::size_t kSampleStride = 61;

template <typename T>
std::size_t vertex(std::span<const T> triangles, std::size_t t, int corner) {
    return static_cast<std::size_t>(triangles[3 * t + static_cast<std::size_t>(corner)]);
}

}  // namespace

PlaneSectioner::PlaneSectioner(MeshArrays mesh) : mesh_(mesh) {
    std::visit([&](const auto& p) { point_count_ = p.size() / 3; }, mesh_.points);
    std::visit([&](const auto& t) { triangle_count_ = t.size() / 3; }, mesh_.triangles);
    // Slab ids store triangle numbers in 32 bits; a larger count would wrap in build().
    if (triangle_count_ > std::numeric_limits<std::uint32_t>::max())
        throw InputError("Too many triangles for the plane sections");
    std::visit(
        [&](const auto& triangles) {
            for (const auto index : triangles)
                if (index < 0 || static_cast<std::size_t>(index) >= point_count_)
                    throw InputError("A triangle names a point that does not exist");
        },
        mesh_.triangles);
}

template <typename P, typename T>
void PlaneSectioner::build(int axis, std::span<const P> points, std::span<const T> triangles) const {
    Slabs& slabs = slabs_[static_cast<std::size_t>(axis)];
    const std::size_t a = static_cast<std::size_t>(axis);
    // The range starts inverted, so without points lo and hi stay infinite and the fallbacks below
    // (lo 0, width 1) apply.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (std::size_t p = 0; p < point_count_; ++p) {
        const double v = points[3 * p + a];
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    // Slabs at least twice as thick as a triangle is long on the axis (from a sample), so that a
    // triangle lies in one or two of them.
    double sampled = 0.0;
    std::size_t samples = 0;
    for (std::size_t t = 0; t < triangle_count_; t += kSampleStride, ++samples) {
        double mn = points[3 * vertex(triangles, t, 0) + a], mx = mn;
        for (int c = 1; c < 3; ++c) {
            const double v = points[3 * vertex(triangles, t, c) + a];
            mn = std::min(mn, v);
            mx = std::max(mx, v);
        }
        sampled += mx - mn;
    }
    const double mean_extent = samples > 0 ? sampled / static_cast<double>(samples) : 0.0;
    // Two limits meet here. A million triangles ask for 3906 slabs, but if the mesh spans 100 on
    // the axis and the sampled extent averages 0.5, the second limit allows 100 / (2 * 0.5) = 100.
    // A quotient below 1 becomes one slab.
    std::size_t count = std::clamp<std::size_t>(triangle_count_ / kTrianglesPerSlab, 1, kMaxSlabs);
    if (mean_extent > 0.0 && std::isfinite(hi) && hi > lo)
        count = std::clamp<std::size_t>(
            std::min<std::size_t>(count, static_cast<std::size_t>((hi - lo) / (2.0 * mean_extent))), 1, kMaxSlabs);
    slabs.lo = std::isfinite(lo) ? lo : 0.0;
    slabs.width = std::isfinite(hi) && hi > lo ? (hi - lo) / static_cast<double>(count) : 1.0;
    // The highest coordinate can land on slab number count, hence the clamp into the last slab.
    // section() repeats this formula and clamp, and the two must stay the same: since the mapping
    // never decreases, a triangle crossing a plane is then listed in that plane's slab.
    const auto slab_of = [&](double v) {
        const double s = std::floor((v - slabs.lo) / slabs.width);
        return static_cast<std::size_t>(std::clamp(s, 0.0, static_cast<double>(count - 1)));
    };
    // Each triangle's slab range, packed as first slab << 16 | extra slabs (count <= 2^16).
    std::vector<std::uint32_t> ranges(triangle_count_);
    // First pass of a counting sort: slab s is counted in offsets[s + 1], which leaves offsets[0]
    // at 0 for the running sum.
    slabs.offsets.assign(count + 1, 0);
    for (std::size_t t = 0; t < triangle_count_; ++t) {
        double mn = points[3 * vertex(triangles, t, 0) + a], mx = mn;
        for (int c = 1; c < 3; ++c) {
            const double v = points[3 * vertex(triangles, t, c) + a];
            mn = std::min(mn, v);
            mx = std::max(mx, v);
        }
        const std::size_t s0 = slab_of(mn), s1 = slab_of(mx);
        // A triangle reaching from slab 5 to slab 7 is stored as 5 << 16 | 2, so the second pass
        // need not read its points again.
        ranges[t] = static_cast<std::uint32_t>(s0 << 16 | (s1 - s0));
        for (std::size_t s = s0; s <= s1; ++s) ++slabs.offsets[s + 1];
    }
    // The running sum turns counts into start positions: counts 2, 0, 3 become offsets 0, 2, 2, 5,
    // where the equal pair marks an empty slab.
    for (std::size_t s = 0; s < count; ++s) slabs.offsets[s + 1] += slabs.offsets[s];
    slabs.ids.resize(slabs.offsets.back());
    // Write cursors, one per slab, kept apart from offsets because section() still needs the
    // starts.
    std::vector<std::uint64_t> fill(slabs.offsets.begin(), slabs.offsets.end() - 1);
    for (std::size_t t = 0; t < triangle_count_; ++t) {
        const std::size_t s0 = ranges[t] >> 16, s1 = s0 + (ranges[t] & 0xFFFFu);
        for (std::size_t s = s0; s <= s1; ++s) slabs.ids[fill[s]++] = static_cast<std::uint32_t>(t);
    }
}

template <typename P, typename T>
SectionLines PlaneSectioner::section(int axis, double value, std::span<const P> points,
                                     std::span<const T> triangles) const {
    SectionLines lines;
    const Slabs& slabs = slabs_[static_cast<std::size_t>(axis)];
    // Needs the axis to be built, as cut() sees to; with empty offsets this subtraction would
    // wrap.
    const std::size_t count = slabs.offsets.size() - 1;
    if (count == 0 || !std::isfinite(value)) return lines;
    const double s = std::floor((value - slabs.lo) / slabs.width);
    // One slab of slack at each end keeps a plane exactly at the highest coordinate, which can
    // give s == count. Farther out no triangle can cross.
    if (s < -1.0 || s > static_cast<double>(count)) return lines;
    const auto slab = static_cast<std::size_t>(std::clamp(s, 0.0, static_cast<double>(count - 1)));
    const std::size_t a = static_cast<std::size_t>(axis);

    std::unordered_map<std::uint64_t, std::int32_t> on_edge;
    // One point per crossed edge; an edge ending on the plane gives that end, shared by
    // every edge that meets there.
    const auto crossing = [&](std::size_t p, std::size_t q) {
        // Ordering the ends gives both triangles at an edge the same key. With 100 points, edge
        // 7-3 becomes 3 * 100 + 7 = 307. Keys stay distinct as long as the square of the point
        // count fits in 64 bits.
        if (p > q) std::swap(p, q);
        std::uint64_t key = static_cast<std::uint64_t>(p) * point_count_ + q;
        // A vertex on the plane gets the key of an edge from itself to itself (707 for vertex 7 of
        // 100), which no crossed edge can have, since its ends lie on different sides.
        if (points[3 * p + a] == value) key = static_cast<std::uint64_t>(p) * point_count_ + p;
        else if (points[3 * q + a] == value) key = static_cast<std::uint64_t>(q) * point_count_ + q;
        const auto [it, fresh] = on_edge.try_emplace(key, static_cast<std::int32_t>(lines.points.size()));
        if (fresh) {
            const double dp = points[3 * p + a] - value, dq = points[3 * q + a] - value;
            // The caller passes only edges with one end below the plane and the other not, so dp
            // and dq differ. With dp = -1 and dq = 3, t is 0.25.
            const double t = dp / (dp - dq);
            std::array<double, 3> x{};
            for (std::size_t k = 0; k < 3; ++k) {
                const double u = points[3 * p + k], w = points[3 * q + k];
                x[k] = u + t * (w - u);
            }
            // Interpolation may round; setting the cut axis directly keeps the point exactly on
            // the plane.
            x[a] = value;
            lines.points.push_back(x);
        }
        return it->second;
    };
    for (std::uint64_t i = slabs.offsets[slab]; i < slabs.offsets[slab + 1]; ++i) {
        const std::size_t t = slabs.ids[i];
        std::size_t v[3];
        bool below[3];
        for (int c = 0; c < 3; ++c) {
            v[c] = vertex(triangles, t, c);
            below[c] = points[3 * v[c] + a] < value;
        }
        // With all corners on one side there is nothing to draw. This also skips a triangle lying
        // in the plane, and one that has an edge in it and its third corner above, so an edge
        // shared by a triangle above and one below is drawn once, by the lower.
        if (below[0] == below[1] && below[1] == below[2]) continue;
        std::int32_t ends[2];
        int n = 0;
        for (int c = 0; c < 3 && n < 2; ++c) {
            const int d = (c + 1) % 3;
            if (below[c] != below[d]) ends[n++] = crossing(v[c], v[d]);
        }
        // A triangle that touches the plane from below with a single corner gets that corner's
        // point twice; dropping it avoids a segment of no length.
        if (n == 2 && ends[0] != ends[1]) lines.segments.push_back({ends[0], ends[1]});
    }
    return lines;
}

void PlaneSectioner::prepare(int axis) const {
    if (axis < 0 || axis > 2 || built_[static_cast<std::size_t>(axis)]) return;
    std::visit([&](const auto& p, const auto& t) { build(axis, p, t); }, mesh_.points, mesh_.triangles);
    // Set only after build() returns, so a build that throws is repeated at the next call.
    built_[static_cast<std::size_t>(axis)] = true;
}

// Each task writes only the slabs of its own axis. The flags wait until every get() has returned,
// because get() rethrows what a task threw; in that case the remaining futures still wait for
// their tasks when the vector is destroyed.
void PlaneSectioner::prepare_all() const {
    std::vector<std::future<void>> builds;
    for (int axis = 0; axis < 3; ++axis)
        if (!built_[static_cast<std::size_t>(axis)])
            builds.push_back(std::async(std::launch::async, [this, axis] {
                std::visit([&](const auto& p, const auto& t) { build(axis, p, t); }, mesh_.points, mesh_.triangles);
            }));
    for (auto& b : builds) b.get();
    built_ = {true, true, true};
}

SectionLines PlaneSectioner::cut(int axis, double value) const {
    if (axis < 0 || axis > 2 || triangle_count_ == 0) return {};
    prepare(axis);
    return std::visit([&](const auto& p, const auto& t) { return section(axis, value, p, t); }, mesh_.points,
                      mesh_.triangles);
}

AxisSectionStats section_stats(const SectionLines& lines) {
    AxisSectionStats stats;
    const std::size_t n = lines.points.size();
    if (n == 0 || lines.segments.empty()) return stats;
    // Lists the segments at each point with the same counting sort as build(): the segments of
    // point p are incident[offsets[p]] up to incident[offsets[p + 1]].
    std::vector<std::uint32_t> offsets(n + 1, 0);
    for (const auto& s : lines.segments) {
        ++offsets[static_cast<std::size_t>(s[0]) + 1];
        ++offsets[static_cast<std::size_t>(s[1]) + 1];
    }
    for (std::size_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
    std::vector<std::uint32_t> incident(offsets.back());
    std::vector<std::uint32_t> fill(offsets.begin(), offsets.end() - 1);
    for (std::uint32_t i = 0; i < lines.segments.size(); ++i)
        for (const std::int32_t p : lines.segments[i]) incident[fill[static_cast<std::size_t>(p)]++] = i;
    const auto degree = [&](std::size_t p) { return offsets[p + 1] - offsets[p]; };

    std::vector<bool> used(lines.segments.size(), false);
    // Follows a polyline from point p along the given segment, marking segments as used, until it
    // meets an end, a junction or a segment already used, which closes a loop.
    const auto walk = [&](std::size_t p, std::uint32_t segment) {
        while (true) {
            used[segment] = true;
            const auto& s = lines.segments[segment];
            const std::size_t q = static_cast<std::size_t>(s[0]) == p ? static_cast<std::size_t>(s[1])
                                                                       : static_cast<std::size_t>(s[0]);
            if (degree(q) != 2) return;
            // Exactly two segments meet at q, so the next one is whichever is not the current one.
            std::uint32_t next = incident[offsets[q]] == segment ? incident[offsets[q] + 1] : incident[offsets[q]];
            if (used[next]) return;
            p = q;
            segment = next;
        }
    };
    // Ends and junctions come first: starting in the middle of an open polyline would walk only
    // one way and count the rest again. Three arms meeting at one point count as three polylines.
    for (std::size_t p = 0; p < n; ++p) {
        if (degree(p) == 2) continue;
        for (std::uint32_t k = offsets[p]; k < offsets[p + 1]; ++k)
            if (!used[incident[k]]) {
                ++stats.count;
                walk(p, incident[k]);
            }
    }
    // What is still unused belongs to closed loops whose points all join two segments, so any
    // segment may start the walk.
    for (std::uint32_t i = 0; i < lines.segments.size(); ++i)
        if (!used[i]) {
            ++stats.count;
            walk(static_cast<std::size_t>(lines.segments[i][0]), i);
        }
    for (const auto& s : lines.segments) {
        const auto& p = lines.points[static_cast<std::size_t>(s[0])];
        const auto& q = lines.points[static_cast<std::size_t>(s[1])];
        stats.length += std::hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]);
    }
    return stats;
}

}  // namespace morcela::planning
