#pragma once

// The mesh of a 3MF object as XML text: <mesh> with its <vertices> and <triangles>, appended
// straight into a string, as every 3MF writer of the program writes it.

#include <Eigen/Core>

#include <functional>
#include <string>

namespace morcela::io {

enum class XmlCoordinates {
    Shortest,  // the shortest decimal that reads back the same value: "1", "0.1", "1e+17"
    Repr,      // the same digits laid out as core::float_text: "1.0", "0.1", "1e+17", "1e-05"
    Fixed6,    // fixed-point with six decimals: "1.000000"
};

struct MeshXmlOptions {
    XmlCoordinates coordinates = XmlCoordinates::Shortest;
    // Spaces before <mesh>, one more for each level below it, every element on its own line;
    // negative: the whole mesh on one line, an empty list as an empty element (<vertices/>).
    int indent = -1;
    // Leave out the triangles that name one point twice (3MF forbids them).
    bool skip_repeated_points = false;
    // Appends triangle f's own attributes after v3, each with its leading space.
    std::function<void(Eigen::Index f, std::string& out)> triangle_attributes{};
};

// Appends the <mesh> element of points and faces to out, points and faces in their order, and
// gives the number of triangles written. Throws InternalError, before appending
// anything, for a face that names a missing point or a point that is not finite.
Eigen::Index append_mesh_xml(std::string& out, const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces,
                             const MeshXmlOptions& options = {});

}  // namespace morcela::io
