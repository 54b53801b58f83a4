#pragma once

// A flat grid in the selection engine's arrays, for the border tools' tests: n x n points,
// square cells, two triangles per cell; cell (i, j) owns faces 2 c and 2 c + 1 with
// c = j (n - 1) + i.

#include "smart_select/face_set.hpp"
#include "smart_select/mesh_arrays.hpp"

#include <functional>
#include <vector>

namespace morcela::test {

struct SelectionGrid {
    smart_select::PointArray pts;
    smart_select::FaceArray faces;
    int n = 0;
    int face(int i, int j, int k) const { return 2 * (j * (n - 1) + i) + k; }
    // The faces of the cells that take(i, j) accepts.
    smart_select::FaceSet cells(const std::function<bool(int, int)>& take) const {
        std::vector<smart_select::FaceId> ids;
        for (int j = 0; j + 1 < n; ++j)
            for (int i = 0; i + 1 < n; ++i)
                if (take(i, j)) ids.insert(ids.end(), {face(i, j, 0), face(i, j, 1)});
        return smart_select::FaceSet::from_unsorted(ids);
    }
    smart_select::Mask mask(const std::function<bool(int, int)>& take) const {
        return cells(take).mask(std::size_t(faces.rows()));
    }
};

inline SelectionGrid selection_grid(int n, double cell = 1.0) {
    SelectionGrid g;
    g.n = n;
    g.pts.resize(n * n, 3);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) g.pts.row(j * n + i) << i * cell, j * cell, 0;
    g.faces.resize(2 * (n - 1) * (n - 1), 3);
    int f = 0;
    for (int j = 0; j + 1 < n; ++j)
        for (int i = 0; i + 1 < n; ++i) {
            const int a = j * n + i;
            g.faces.row(f++) << a, a + 1, a + n + 1;
            g.faces.row(f++) << a, a + n + 1, a + n;
        }
    return g;
}

}  // namespace morcela::test
