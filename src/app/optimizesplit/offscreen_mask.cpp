/*
 * Draws chosen triangles of a body, already projected along an axis, into a square off-screen
 * window and returns one byte per pixel. The constructor builds the window, camera and two white
 * actors once; each render gives the actors new geometry, aims the camera, draws, reads the pixels
 * back and detaches the geometry before returning the image. One actor takes the faces with a
 * usable projected area, the other the outlines of the very thin ones, and both share the same
 * points.
 */
#include "optimizesplit/offscreen_mask.hpp"

#include <vtkActor.h>
#include <vtkCamera.h>
#include <vtkCellArray.h>
#include <vtkFloatArray.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkOpenGLRenderWindow.h>
#include <vtkRenderWindow.h>
#include <vtkRenderer.h>
#include <vtkTypeInt64Array.h>
#include <vtkUnsignedCharArray.h>
#include <vtk_glew.h>

#include <cmath>
#include <stdexcept>

namespace morcela::optimizesplit {

namespace {

// The pixels are read back as mask values, so nothing may shade them: scalar colours and lighting
// are off and the colour is pure white. Culling is off on both sides because the winding of a
// projected triangle depends on which way it faces.
vtkSmartPointer<vtkActor> white_actor() {
    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    mapper->ScalarVisibilityOff();
    auto actor = vtkSmartPointer<vtkActor>::New();
    actor->SetMapper(mapper);
    vtkProperty* p = actor->GetProperty();
    p->SetColor(1, 1, 1);
    p->LightingOff();
    p->SetAmbient(1.0);
    p->SetDiffuse(0.0);
    p->BackfaceCullingOff();
    p->FrontfaceCullingOff();
    p->SetLineWidth(1.0);
    return actor;
}

// Builds the offsets that VTK cells need from a flat index list whose length is a multiple of
// per_cell. Six indexes with per_cell 3 give two cells and the offsets 0, 3, 6; an empty list
// gives the single offset 0 and no cell.
vtkSmartPointer<vtkCellArray> cells_of(const std::vector<vtkTypeInt64>& connectivity, int per_cell) {
    auto offsets = vtkSmartPointer<vtkTypeInt64Array>::New();
    const auto n = static_cast<vtkIdType>(connectivity.size()) / per_cell;
    offsets->SetNumberOfValues(n + 1);
    for (vtkIdType i = 0; i <= n; ++i) offsets->SetValue(i, i * per_cell);
    auto conn = vtkSmartPointer<vtkTypeInt64Array>::New();
    conn->SetNumberOfValues(static_cast<vtkIdType>(connectivity.size()));
    for (vtkIdType i = 0; i < static_cast<vtkIdType>(connectivity.size()); ++i)
        conn->SetValue(i, connectivity[static_cast<std::size_t>(i)]);
    auto cells = vtkSmartPointer<vtkCellArray>::New();
    cells->SetData(offsets, conn);
    return cells;
}

}  // namespace

OffscreenMaskRasterizer::OffscreenMaskRasterizer() {
    window_ = vtkSmartPointer<vtkRenderWindow>::New();
    window_->SetOffScreenRendering(1);
    window_->SetSize(MASK_RES, MASK_RES);
    // Antialiasing would blend white with black along the borders and leave grey pixels in the
    // mask.
    window_->SetMultiSamples(0);
    window_->SetAlphaBitPlanes(0);
    renderer_ = vtkSmartPointer<vtkRenderer>::New();
    renderer_->SetBackground(0, 0, 0);
    window_->AddRenderer(renderer_);
    faces_actor_ = white_actor();
    edges_actor_ = white_actor();
    renderer_->AddActor(faces_actor_);
    renderer_->AddActor(edges_actor_);
    renderer_->GetActiveCamera()->ParallelProjectionOn();
    // Throwing here lets the code that creates the rasteriser choose another one; the smart
    // pointers release what was already built.
    if (!window_->SupportsOpenGL()) throw std::runtime_error("the off-screen window has no OpenGL");
}

OffscreenMaskRasterizer::~OffscreenMaskRasterizer() { finalize(); }

void OffscreenMaskRasterizer::finalize() {
    if (window_) window_->Finalize();
}

// glGetString answers only for a current context, so the window is initialised and made current
// before the query.
std::string OffscreenMaskRasterizer::renderer_name() {
    auto* gl = vtkOpenGLRenderWindow::SafeDownCast(window_);
    if (!gl) return {};
    gl->Initialize();
    gl->MakeCurrent();
    if (!gl->IsCurrent()) return {};
    const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    return text ? std::string(text) : std::string();
}

std::vector<std::uint8_t> OffscreenMaskRasterizer::render(const BodyArrays& arrays, int axis,
                                                          std::span<const std::int32_t> faces, const MaskView& view) {
    const std::vector<float>& flat = arrays.flat_points(axis);
    auto coords = vtkSmartPointer<vtkFloatArray>::New();
    // flat holds three floats per point. SetArray takes the number of floats, not of points, and
    // its last argument 1 leaves the buffer's ownership with the body arrays, so VTK does not free
    // it.
    coords->SetNumberOfComponents(3);
    // Read in place: the arrays outlive this render.
    coords->SetArray(const_cast<float*>(flat.data()), static_cast<vtkIdType>(flat.size()), 1);
    auto points = vtkSmartPointer<vtkPoints>::New();
    points->SetData(coords);

    // Side of a pixel in model units: a half-width of 51.2 over 1024 pixels gives 102.4 / 1024 =
    // 0.1.
    const double px = 2.0 * view.half / MASK_RES;
    const auto& tri = arrays.faces();
    std::vector<vtkTypeInt64> solid, edges;
    solid.reserve(faces.size() * 3);
    for (const std::int32_t f : faces) {
        const std::size_t base = 3 * static_cast<std::size_t>(f);
        const std::int32_t a = tri[base], b = tri[base + 1], c = tri[base + 2];
        auto at = [&](std::int32_t p, int k) { return static_cast<double>(flat[3 * static_cast<std::size_t>(p) + static_cast<std::size_t>(k)]); };
        // The cross product is twice the signed area, here in square pixels, which is why the
        // threshold below is doubled too. With px = 0.1, a right triangle with legs 0.2 and 0.1
        // gives 0.02 / 0.01 = 2, an area of one pixel. The sign only tells the winding, so abs
        // drops it.
        const double area = ((at(b, 0) - at(a, 0)) * (at(c, 1) - at(a, 1)) - (at(c, 0) - at(a, 0)) * (at(b, 1) - at(a, 1))) /
                            (px * px);
        if (std::abs(area) < 2.0 * THIN_FACE_AREA_PX) {
            // OpenGL fills a triangle only where it covers pixel centres, so a wall seen edge-on
            // could leave no trace; its three sides drawn as lines keep it in the mask.
            for (const auto& [p, q] : {std::pair{a, b}, std::pair{b, c}, std::pair{c, a}}) {
                edges.push_back(p);
                edges.push_back(q);
            }
        } else {
            solid.push_back(a);
            solid.push_back(b);
            solid.push_back(c);
        }
    }
    auto face_data = vtkSmartPointer<vtkPolyData>::New();
    face_data->SetPoints(points);
    face_data->SetPolys(cells_of(solid, 3));
    auto edge_data = vtkSmartPointer<vtkPolyData>::New();
    edge_data->SetPoints(points);
    edge_data->SetLines(cells_of(edges, 2));
    vtkPolyDataMapper::SafeDownCast(faces_actor_->GetMapper())->SetInputData(face_data);
    vtkPolyDataMapper::SafeDownCast(edges_actor_->GetMapper())->SetInputData(edge_data);

    vtkCamera* camera = renderer_->GetActiveCamera();
    camera->SetFocalPoint(view.cx, view.cy, 0.0);
    camera->SetPosition(view.cx, view.cy, 10.0);
    camera->SetViewUp(0, 1, 0);
    // The parallel scale is half the height of the view, so the square window spans cx ± half and
    // cy ± half: cx = 20 with half = 50 covers -30 to 70.
    camera->SetParallelScale(view.half);
    renderer_->ResetCameraClippingRange();
    window_->Render();

    auto pixels = vtkSmartPointer<vtkUnsignedCharArray>::New();
    // The corner coordinates are inclusive, hence MASK_RES - 1. Rows come bottom first, so index 0
    // is the pixel at the lowest x and y of the view.
    window_->GetPixelData(0, 0, MASK_RES - 1, MASK_RES - 1, 0, pixels);
    std::vector<std::uint8_t> image(static_cast<std::size_t>(MASK_RES) * MASK_RES, 0);
    if (pixels->GetNumberOfTuples() != static_cast<vtkIdType>(image.size()))
        throw std::runtime_error("the off-screen window gave an image of another size");
    const int comps = pixels->GetNumberOfComponents();
    // White and black have equal channels, so the first component is enough; with 3 components,
    // pixel 2 is read from value 6.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = pixels->GetValue(static_cast<vtkIdType>(i) * comps);
    // Drop the references to this body's arrays.
    vtkPolyDataMapper::SafeDownCast(faces_actor_->GetMapper())->SetInputData(vtkSmartPointer<vtkPolyData>::New());
    vtkPolyDataMapper::SafeDownCast(edges_actor_->GetMapper())->SetInputData(vtkSmartPointer<vtkPolyData>::New());
    return image;
}

}  // namespace morcela::optimizesplit
