#pragma once

// The frame a spline curve is drawn and cut in: origin, unit normal (the view axis) and the
// in-plane unit axes u and v.

#include "spline/curve.hpp"

#include <Eigen/Core>

#include <nlohmann/json.hpp>

#include <optional>

namespace morcela::spline {

struct CreationPlane {
    Vec3 origin = Vec3::Zero();
    Vec3 normal = Vec3::UnitZ();
    Vec3 u = Vec3::UnitX();
    Vec3 v = Vec3::UnitY();

    // Plane coordinates ((p - origin).u, (p - origin).v).
    Eigen::Vector2d to_plane(const Vec3& p) const {
        const Vec3 d = p - origin;
        return {d.dot(u), d.dot(v)};
    }

    nlohmann::ordered_json to_json() const {
        const auto list = [](const Vec3& x) { return nlohmann::ordered_json::array({x.x(), x.y(), x.z()}); };
        return {{"origin", list(origin)}, {"normal", list(normal)}, {"u", list(u)}, {"v", list(v)}};
    }
    // Nothing when a key is missing or is not three numbers.
    static std::optional<CreationPlane> from_json(const nlohmann::ordered_json& data) {
        if (!data.is_object()) return std::nullopt;
        CreationPlane p;
        const auto read = [&](const char* key, Vec3& out) {
            if (!data.contains(key) || !data[key].is_array() || data[key].size() != 3) return false;
            for (int k = 0; k < 3; ++k) {
                if (!data[key][std::size_t(k)].is_number()) return false;
                out[k] = data[key][std::size_t(k)].get<double>();
            }
            return true;
        };
        if (!read("origin", p.origin) || !read("normal", p.normal) || !read("u", p.u) || !read("v", p.v))
            return std::nullopt;
        return p;
    }
};

}  // namespace morcela::spline
