#pragma once

// The corner of a convex hull some 1e5 mm from the origin that a 2 mm box cut off, as written
// (float points): its cap on the plane x = -100511.875 reaches past the border 5-6-9 of the
// hull's faces to the box edge at point 10, in the face (9, 5, 10), and the hole left between
// was filled by the fan (6, 9, 10), (6, 10, 5), lying on that face.

#include "mesh_fixtures.hpp"

#include <array>

namespace morcela::test {

struct FoldedCap {
    geom::IndexedMesh piece;
    geom::IndexedMesh hull;  // the model it was cut from
    std::array<double, 3> lo{-100513.875, -100971.734375, 100282.9296875};  // the box
    std::array<double, 3> hi{-100511.875, -100969.734375, 100284.9296875};
    static constexpr int folded_face = 7;  // (9, 5, 10)
    static constexpr int first_fill = 22;  // the fan is the last two faces
};

inline FoldedCap folded_cap() {
    FoldedCap c;
    c.piece.V = point_matrix({{-100512.7578125, -100971.734375, 100282.9296875},
                              {-100513.2578125, -100971.734375, 100283.359375},
                              {-100513.34375, -100971.1796875, 100282.9296875},
                              {-100511.875, -100971.3671875, 100284.4375},
                              {-100512.0625, -100971.734375, 100284.9296875},
                              {-100511.875, -100971.640625, 100284.84375},
                              {-100511.875, -100971.6953125, 100284.8984375},
                              {-100513.28125, -100971.0390625, 100282.9296875},
                              {-100511.875, -100970.375, 100282.9296875},
                              {-100511.875, -100971.734375, 100284.9296875},
                              {-100511.875, -100971.6953125, 100284.9296875},
                              {-100511.875, -100971.734375, 100282.9296875},
                              {-100512.3515625, -100971.734375, 100283.90625},
                              {-100512.9375, -100971.28125, 100282.9296875}});
    c.piece.F = face_matrix({{0, 1, 2},   {3, 4, 5},   {5, 4, 6},   {2, 1, 4},   {2, 4, 7},  {7, 4, 3},
                             {7, 3, 8},   {9, 5, 10},  {5, 9, 11},  {11, 3, 5},  {3, 11, 8}, {0, 12, 1},
                             {12, 9, 4},  {4, 1, 12},  {0, 11, 12}, {9, 12, 11}, {4, 9, 6},  {11, 0, 13},
                             {2, 13, 0},  {11, 13, 8}, {13, 2, 7},  {8, 13, 7},  {6, 9, 10}, {6, 10, 5}});
    c.hull.V = point_matrix({{-100513.375, -100970.984375, 100282.78125},
                             {-100508.4140625, -100974.484375, 100281.6953125},
                             {-100512.71875, -100975.234375, 100286.046875},
                             {-100507.1953125, -100969.7890625, 100284.578125},
                             {-100510.046875, -100971.21875, 100284.8828125},
                             {-100508.9140625, -100969.5625, 100283.7421875},
                             {-100510.6875, -100968.8203125, 100281.4296875},
                             {-100507.28125, -100974.1875, 100285.8125},
                             {-100512.0625, -100971.7734375, 100284.9140625}});
    c.hull.F = face_matrix({{0, 1, 2}, {2, 3, 4}, {5, 3, 6}, {3, 1, 6}, {1, 0, 6}, {3, 2, 7}, {1, 3, 7},
                            {2, 1, 7}, {5, 6, 8}, {3, 5, 8}, {0, 2, 8}, {2, 4, 8}, {4, 3, 8}, {6, 0, 8}});
    return c;
}

// The piece with the faces [first, last) taken away and the given ones added.
inline geom::IndexedMesh without_faces(const geom::IndexedMesh& m, int first, int last,
                                       std::initializer_list<std::array<int, 3>> added = {}) {
    geom::IndexedMesh out;
    out.V = m.V;
    out.F.resize(m.F.rows() - (last - first) + static_cast<Eigen::Index>(added.size()), 3);
    Eigen::Index n = 0;
    for (Eigen::Index f = 0; f < m.F.rows(); ++f)
        if (f < first || f >= last) out.F.row(n++) = m.F.row(f);
    for (const auto& t : added) out.F.row(n++) << t[0], t[1], t[2];
    return out;
}

}  // namespace morcela::test
