#pragma once

// The Section view: a display plane, moved with the transform gizmo, hides the half of the 3D
// scene on the viewer's side; each cut piece shows its back faces in its own pastel tone and a
// section line along the cut. Nothing of the model is changed.

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QPointer>

#include <vtkSmartPointer.h>

class QWidget;
class vtkActor;
class vtkCutter;
class vtkMapper;
class vtkMatrix4x4;
class vtkPlane;
class vtkPolyData;
class vtkProperty;
class vtkRenderer;
class vtkRenderWindowInteractor;

namespace morcela::cut_by_plane {
class CutByPlaneGizmo;
}

namespace morcela::ui {

class MainWindow;

inline constexpr int SECTION_GIZMO_SCREEN_SIZE_PX = 100;
inline constexpr double SECTION_STYLE_PRIORITY = 11.0;
inline constexpr std::array<int, 3> SECTION_CURVE_RGB{255, 220, 0};
inline constexpr double SECTION_CURVE_WIDTH_PX = 3.0;
inline constexpr char SECTION_RGB_ARRAY[] = "SectionRGB";

class SectionView {
public:
    // Builds the gizmo at handle (with the orientation of memory when given); throws on failure.
    SectionView(MainWindow& win, const std::array<double, 3>& handle, const std::optional<std::array<double, 16>>& memory);
    ~SectionView();
    SectionView(const SectionView&) = delete;
    SectionView& operator=(const SectionView&) = delete;

    // The gizmo's matrix, row by row.
    std::array<double, 16> matrix_snapshot() const;
    // Gives the scene back as it was; a second call does nothing.
    void close();

    // The per-render update (public for tests).
    void update();

    MainWindow& win;
    vtkSmartPointer<vtkPlane> plane;
    std::array<double, 3> origin{}, axis{1.0, 0.0, 0.0};
    int side = 1;
    std::set<vtkMapper*> clipped;
    struct BackFace {
        vtkSmartPointer<vtkProperty> previous, own;
    };
    std::map<vtkActor*, BackFace> back_faces;
    std::map<std::string, int> tones;
    struct Line {
        vtkSmartPointer<vtkPlane> plane;
        vtkSmartPointer<vtkCutter> cutter;
        vtkSmartPointer<vtkActor> actor;
        std::array<double, 16> matrix{};
        const void* coloured_for = nullptr;
        unsigned long coloured_mtime = 0;
        vtkSmartPointer<vtkPolyData> coloured;
    };
    std::map<vtkActor*, Line> lines;
    vtkSmartPointer<vtkActor> target;
    std::unique_ptr<cut_by_plane::CutByPlaneGizmo> gizmo;
    QPointer<QWidget> help_frame;
    bool failure_logged = false;
    bool close_requested = false;

private:
    void apply_to_scene();
    void update_lines(const std::map<vtkActor*, std::string>& pieces);
    vtkPolyData* coloured_input(Line& line, vtkPolyData* data);
    void place_help_frame();

    unsigned long press_tag_ = 0, render_tag_ = 0;
    bool closed_ = false;
};

// Opens or closes the Section (the toolbar action's toggle).
void set_active(MainWindow& win, bool on);
// The key s: toggles the action, or the Section itself without one.
void toggle(MainWindow& win);
bool is_active(MainWindow& win);
SectionView* section_view(MainWindow& win);
std::optional<std::string> piece_key(MainWindow& win);
// A command with its own gizmo is open (Cut by Plane, Rotate, interlocking preview).
bool gizmo_command_open(MainWindow& win);

// Binds the Section to the window's action and key.
void install_section_view(MainWindow& win);

// A copy of data whose point colours mark the triangles not of the most common colour (the
// others yellow), in SECTION_RGB_ARRAY; null when data has no point RGB or is not all polygons.
vtkSmartPointer<vtkPolyData> _coloured_copy(vtkPolyData* data);

}  // namespace morcela::ui
