#pragma once

// The slab masks rendered by an off-screen VTK window of 1024 x 1024 pixels: white faces,
// no lighting, no culling, black background, parallel camera. Faces thinner than half a
// pixel in projection are drawn as their edges, as the processor rasteriser does.

#include "optimizesplit/material_mask.hpp"

#include <vtkSmartPointer.h>

#include <string>

class vtkActor;
class vtkRenderWindow;
class vtkRenderer;

namespace morcela::optimizesplit {

class OffscreenMaskRasterizer : public MaskRasterizer {
public:
    // Throws std::runtime_error when the window cannot render.
    OffscreenMaskRasterizer();
    ~OffscreenMaskRasterizer() override;

    std::vector<std::uint8_t> render(const BodyArrays& arrays, int axis, std::span<const std::int32_t> faces,
                                     const MaskView& view) override;
    // Releases the window's graphics resources; later renders build them again.
    void finalize();
    // The window's OpenGL renderer (GL_RENDERER); empty when its context cannot be made.
    std::string renderer_name();

private:
    vtkSmartPointer<vtkRenderWindow> window_;
    vtkSmartPointer<vtkRenderer> renderer_;
    vtkSmartPointer<vtkActor> faces_actor_;
    vtkSmartPointer<vtkActor> edges_actor_;
};

}  // namespace morcela::optimizesplit
