#pragma once

// A point identified by its exact coordinates (0 and -0 alike), for hash maps that weld points
// only when they are bit-identical.

#include <Eigen/Core>

#include <bit>
#include <cstddef>
#include <cstdint>

namespace morcela::geom {

struct PointKey {
    std::uint64_t x, y, z;
    bool operator==(const PointKey&) const = default;
};

struct PointKeyHash {
    std::size_t operator()(const PointKey& k) const {
        std::uint64_t h = k.x * 0x9E3779B97F4A7C15ull;
        h ^= (k.y + 0x7F4A7C159E3779B9ull) + (h << 6) + (h >> 2);
        h = (h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ull;
        h ^= (k.z + 0x94D049BB133111EBull) + (h << 6) + (h >> 2);
        return static_cast<std::size_t>(h ^ (h >> 31));
    }
};

inline PointKey point_key(const Eigen::Vector3d& p) {
    const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v == 0.0 ? 0.0 : v); };
    return {bits(p.x()), bits(p.y()), bits(p.z())};
}

}  // namespace morcela::geom
