#pragma once

// The faces of a model binned on a uniform grid of cells, so that a box finds the faces near
// it without looking at every face of the model. Built once per Split; read by every box.


#include <vtkPolyData.h>
#include <vtkType.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace morcela::cutkit {

using Xyz = std::array<double, 3>;

class FaceGrid {
public:
    // Bins the polygons of the model (about two faces per cell). The model is only read.
    // Throws std::invalid_argument when a face refers to a missing point.
    explicit FaceGrid(vtkPolyData* model);

    // Every face whose bounds may meet [lo, hi] (a superset of those that do), ascending.
    std::vector<vtkIdType> faces_near(const Xyz& lo, const Xyz& hi) const;

    std::size_t face_count() const { return faces_; }

    // Calls f(face) for the faces listed in the cells a ray from p along axis (0, 1, 2), towards
    // + (sign > 0) or -, passes through; a face may come more than once.
    template <typename F>
    void faces_along(const double p[3], int axis, int sign, F&& f) const {
        if (faces_ == 0) return;
        std::array<int, 3> c = cell_of(p);
        for (int i = c[axis]; i >= 0 && i < dims_[axis]; i += sign) {
            c[axis] = i;
            const std::size_t cell = (std::size_t(c[0]) * dims_[1] + c[1]) * dims_[2] + c[2];
            for (std::uint32_t j = cell_begin_[cell]; j < cell_begin_[cell + 1]; ++j) f(vtkIdType(ids_[j]));
        }
    }

    // Calls f(face) for the faces listed in the cell holding p: every face with a corner at p.
    template <typename F> void faces_at(const double p[3], F&& f) const {
        if (faces_ == 0) return;
        const std::array<int, 3> c = cell_of(p);
        const std::size_t cell = (std::size_t(c[0]) * dims_[1] + c[1]) * dims_[2] + c[2];
        for (std::uint32_t j = cell_begin_[cell]; j < cell_begin_[cell + 1]; ++j) f(vtkIdType(ids_[j]));
    }

private:
    // The cell holding p, clamped to the grid (a non-finite coordinate counts as the first cell).
    std::array<int, 3> cell_of(const double p[3]) const {
        std::array<int, 3> c{};
        for (int k = 0; k < 3; ++k) {
            const double t = (p[k] - origin_[k]) * cells_per_unit_[k];
            // t < inf: false for NaN and inf; truncation is the floor once t is not negative.
            c[k] = t >= 0.0 && t < std::numeric_limits<double>::infinity()
                       ? static_cast<int>(std::min(t, static_cast<double>(dims_[k] - 1)))
                       : 0;
        }
        return c;
    }

    std::size_t faces_ = 0;
    Xyz origin_{};
    Xyz cells_per_unit_{1.0, 1.0, 1.0};
    std::array<int, 3> dims_{1, 1, 1};
    std::vector<std::uint32_t> cell_begin_;  // faces of cell c: ids_[cell_begin_[c], cell_begin_[c + 1])
    std::vector<std::uint32_t> ids_;
};

}  // namespace morcela::cutkit
