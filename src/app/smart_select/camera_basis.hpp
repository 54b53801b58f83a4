#pragma once

// The camera frame at a point of the scene: the line of sight through it and the two screen
// axes there (ex x ey = d). The sphere brush draws its ring in it.

#include <Eigen/Core>

#include <optional>

class vtkRenderer;

namespace morcela::smart_select {

struct CameraBasis {
    Eigen::Vector3d d, ex, ey;
};

// Nothing without a camera or when the point is the camera's position.
std::optional<CameraBasis> _camera_basis(vtkRenderer* renderer, const Eigen::Vector3d& point);

}  // namespace morcela::smart_select
