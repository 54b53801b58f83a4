#pragma once

// The PNG pictures of the Quotation: each piece from the front and from the opposite side, cut
// faces in orange and the face laid on the bed in green, and a numbered overview of all pieces.
// Drawn with VTK in an off-screen window of their own, independent of any window of the program.

#include "geom/indexed_mesh.hpp"
#include "quotation/geometry.hpp"

#include <Eigen/Core>
#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class vtkCamera;


namespace morcela::quotation {

inline constexpr int PICTURE_WIDTH = 800;
inline constexpr int PICTURE_HEIGHT = 600;
inline constexpr geom::Rgb BODY_COLOR{190, 200, 210};
inline constexpr geom::Rgb CAP_COLOR{235, 140, 40};
inline constexpr geom::Rgb BED_COLOR{60, 170, 75};
inline constexpr Vec3 BACKGROUND{1.0, 1.0, 1.0};
inline constexpr Vec3 VIEW_DIRECTION{1.0, -1.2, 0.8};
inline constexpr Vec3 VIEW_DIRECTION_BACK{-1.0, 1.2, 0.8};
inline constexpr int LABEL_FONT_SIZE = 26;
inline constexpr double FRAME_FILL = 0.9;
inline constexpr int FRAME_PASSES = 6;
inline constexpr double FRAME_SAFETY = 0.98;

// The picture colour of piece index i (0 for the first): the multicolour palette, i modulo 12.
geom::Rgb palette_color(int index);

// One piece of an overview.
struct PictureItem {
    vtkSmartPointer<vtkPolyData> polydata;
    std::vector<int> cap_indices;  // cut triangles, drawn orange
    std::string label;             // drawn at the projection of centre
    Vec3 centre{0.0, 0.0, 0.0};
    geom::Rgb colour = BODY_COLOR;
};

// What draws the pictures; failures throw.
class PictureMaker {
public:
    virtual ~PictureMaker() = default;
    // One piece in body_color, cut triangles orange, bed triangles green (bed wins); the front
    // view to path and, when given, the opposite view to back_path.
    virtual void piece(vtkPolyData* polydata, const std::vector<int>& cap_indices, const std::filesystem::path& path,
                       const geom::Rgb& body_color, const std::vector<int>& bed_indices,
                       const std::optional<std::filesystem::path>& back_path) = 0;
    // Every piece in its colour with its cut triangles, labelled with its number.
    virtual void overview(const std::vector<PictureItem>& items, const std::filesystem::path& path,
                          const std::optional<std::filesystem::path>& back_path) = 0;
};

// Pictures in the program's one shared off-screen window (made at the first use and kept, without
// multisampling; each set of pictures sets its size again). Throws std::runtime_error when there
// is no display to render on. GUI thread only.
class OffscreenPictures : public PictureMaker {
public:
    explicit OffscreenPictures(int width = PICTURE_WIDTH, int height = PICTURE_HEIGHT);
    void piece(vtkPolyData* polydata, const std::vector<int>& cap_indices, const std::filesystem::path& path,
               const geom::Rgb& body_color, const std::vector<int>& bed_indices,
               const std::optional<std::filesystem::path>& back_path) override;
    void overview(const std::vector<PictureItem>& items, const std::filesystem::path& path,
                  const std::optional<std::filesystem::path>& back_path) override;
    void close() {}

private:
    int width_, height_;
};

// Moves (never turns) the camera so that the points are centred in its view and fill at most
// FRAME_FILL of the half-field, then steps back until every point lies within FRAME_SAFETY of it.
// False (logged) when that did not settle. aspect: width / height.
bool frame_points(vtkCamera* camera, const Eigen::MatrixX3d& points, double aspect);

}  // namespace morcela::quotation
