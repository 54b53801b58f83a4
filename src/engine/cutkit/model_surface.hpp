#pragma once

// The triangles of a model read in place from its polydata (float or double points, 32- or
// 64-bit ids), for the judge's own measures of the model.

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace morcela::cutkit {

using Xyz = std::array<double, 3>;

class ModelSurface {
public:
    // The model must outlive this view and stay unchanged. Polygons of more than three points
    // are fanned into a copy of the ids; throws std::invalid_argument for an id out of range.
    explicit ModelSurface(vtkPolyData* model);

    std::size_t triangle_count() const { return triangles_; }
    // Every cell is a triangle: triangle t is the model's cell t (a FaceGrid's face id).
    bool cells_are_triangles() const { return fanned_.empty(); }
    // The corners of triangle t, in the model's coordinates.
    void corners(std::size_t t, Xyz out[3]) const {
        for (int k = 0; k < 3; ++k) point(id(t, k), out[k]);
    }
    std::size_t point_count() const { return points_; }
    // The points as three floats each when the model keeps them so (written as they are), else null.
    const float* float_points() const { return floats_; }
    // Point id of corner k (0, 1, 2) of triangle t.
    std::int64_t id(std::size_t t, int k) const {
        const std::size_t i = 3 * t + static_cast<std::size_t>(k);
        return fanned_.empty() ? (ids32_ ? ids32_[i] : ids64_[i]) : fanned_[i];
    }
    // f(ids) with the corners' point ids as they are kept (32- or 64-bit), three per triangle: for
    // loops over every triangle that would otherwise ask id() which kind each time.
    template <typename F> decltype(auto) with_ids(F&& f) const {
        if (!fanned_.empty()) return f(fanned_.data());
        return ids32_ ? f(ids32_) : f(ids64_);
    }
    void point(std::int64_t i, Xyz& out) const {
        const auto j = static_cast<std::size_t>(3 * i);
        for (std::size_t k = 0; k < 3; ++k) out[k] = floats_ ? static_cast<double>(floats_[j + k]) : doubles_[j + k];
    }

private:

    vtkSmartPointer<vtkPolyData> model_;
    std::size_t triangles_ = 0;
    std::size_t points_ = 0;
    const float* floats_ = nullptr;
    const double* doubles_ = nullptr;
    std::vector<double> converted_;  // points of another type, as doubles
    const std::int32_t* ids32_ = nullptr;
    const std::int64_t* ids64_ = nullptr;
    std::vector<std::int64_t> fanned_;  // ids when some polygon is not a triangle
};

}  // namespace morcela::cutkit
