#pragma once

// Closing one half of a plane cut in the plane's frame: its cap laid on its own border, male
// tenons standing out of it or sockets sunk into it from the tenon template, all welded into
// one closed piece with the Split's closing; the template, tenon centres and the piece files.

#include "core/joint_mode.hpp"
#include "cut_by_plane/lap_cut.hpp"
#include "geom/indexed_mesh.hpp"
#include "surfacic/caps.hpp"

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morcela::cut_by_plane {

// The default tenon template among the program's resources, or none.
std::optional<std::filesystem::path> resolve_default_tenon_stl();
// The template read (the default one without a path); null, logged, when there is none.
vtkSmartPointer<vtkPolyData> load_plane_tenon_template(const std::optional<std::filesystem::path>& path);

// The cap colour of a body: the median of each channel of its point, else cell, "RGB".
std::optional<geom::Rgb> dominant_rgb(vtkPolyData* body);

// Female/female: sockets on both halves, loose tenons printed apart; male/female: male tenons
// on side A, sockets on side B.
struct TenonSpec {
    core::JointMode mode = core::JointMode::FemaleFemale;
    double base_mm = 10.0;
    double height_mm = 5.0;
    double clearance_mm = 0.15;
};

// Tenons or sockets of one half on its cut face (face, plane value in the frame) at the given
// frame (x, y) centres: the bodies to weld and their footprints to cut out of the cap. A body
// without a footprint on the face is dropped, as the piece would stay open around it.
struct PlacedTenons {
    std::vector<vtkSmartPointer<vtkPolyData>> bodies;
    std::vector<std::vector<surfacic::Uv>> footprints;
};
PlacedTenons place_plane_tenons(vtkPolyData* tenon_template, surfacic::BoxFace face, double plane_value,
                                const std::vector<surfacic::Uv>& centers, const TenonSpec& spec, bool side_a);

// The half closed: the cap of its face (less the footprints) and the extra bodies welded to it;
// added geometry in the cap colour and with no paint provenance. The half itself when nothing
// could be added.
vtkSmartPointer<vtkPolyData> close_half(vtkPolyData* half, const surfacic::CapResult& caps, surfacic::BoxFace face,
                                        double plane_value, const PlacedTenons& tenons,
                                        const std::vector<vtkSmartPointer<vtkPolyData>>& extra,
                                        const std::optional<geom::Rgb>& cap_color, bool flat_cap = true);

// The tenon centres of a tenons.json ("center" or "position" of each item of "tenons"); none,
// logged, for a missing or unreadable file or another shape of document.
std::vector<Vec3> load_tenon_centers(const std::filesystem::path& json_path);

// Writes <name>.ply (coloured, with its paint sidecar) or <name>.stl in the folder and returns
// the path; an empty piece writes nothing and returns the path it would have had.
std::filesystem::path export_part(vtkPolyData* piece, const std::filesystem::path& folder, const std::string& name,
                                  bool coloured);

}  // namespace morcela::cut_by_plane
