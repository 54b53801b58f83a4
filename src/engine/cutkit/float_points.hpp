#pragma once

// Points as a file keeps them, three floats, found by their exact value: the weld a reader makes
// of a written piece, and the model's own points among a piece's.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace morcela::cutkit {

// A point rounded to float as written (-0 as 0).
struct FloatPoint {
    std::array<float, 3> x{};
    bool operator==(const FloatPoint& o) const { return x == o.x; }
};

inline FloatPoint as_float(const std::array<double, 3>& p) {
    return {{static_cast<float>(p[0]) + 0.0f, static_cast<float>(p[1]) + 0.0f, static_cast<float>(p[2]) + 0.0f}};
}

// Points merged by their float value, in one sort: each point's number among the distinct
// ones (numbered in order of first appearance), and the distinct points.
struct MergedPoints {
    std::vector<std::int32_t> number;
    std::vector<FloatPoint> points;
};
MergedPoints merge_float_points(const std::vector<FloatPoint>& points);

// Each distinct point once, with its number in order of first insertion.
class FloatPointSet {
public:
    explicit FloatPointSet(std::size_t expected = 0);
    // The number of p, added when new.
    std::int32_t insert(const FloatPoint& p);
    // The number of p, -1 when absent.
    std::int32_t find(const FloatPoint& p) const;
    const std::vector<FloatPoint>& points() const { return points_; }

private:
    std::size_t slot(const FloatPoint& p) const;
    void grow();

    std::vector<std::uint64_t> table_;  // hash tag and point number + 1, 0 when free
    std::vector<FloatPoint> points_;
    std::size_t mask_ = 0;
};

}  // namespace morcela::cutkit
