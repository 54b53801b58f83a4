/*
 * Turns an open half of a plane cut into a closed piece and writes it out. place_plane_tenons
 * builds tenon or socket bodies from the loaded template, together with their outlines on the cut
 * face. close_half leaves those outlines out of the cap and welds cap and bodies to the half, so
 * both lists of a PlacedTenons must come from the same call. Most failures here are logged and end
 * in a null, empty or unchanged result, so callers have to check what they get.
 */
#include "cut_by_plane/vtk_cut_processor.hpp"

#include "core/json_io.hpp"
#include "core/log.hpp"
#include "core/utils.hpp"
#include "cut_by_plane/plane_engine.hpp"
#include "geom/polydata.hpp"
#include "surfacic/piece_closing.hpp"
#include "surfacic/piece_io.hpp"
#include "surfacic/tenons.hpp"

#include <vtkCellData.h>
#include <vtkDataArray.h>
#include <vtkPointData.h>

#include <algorithm>

namespace morcela::cut_by_plane {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.cut_by_plane.vtk_cut_processor"); }

}  // namespace

std::optional<std::filesystem::path> resolve_default_tenon_stl() {
    std::error_code ec;
    const auto path = core::resource_path({"resources", "tenons", "default_tenon.stl"});
    if (std::filesystem::is_regular_file(path, ec)) return path;
    return std::nullopt;
}

// The default stands in only for an absent path; a given file that fails to load gives null, which
// place_plane_tenons answers with no tenons.
vtkSmartPointer<vtkPolyData> load_plane_tenon_template(const std::optional<std::filesystem::path>& path) {
    const auto chosen = path ? path : resolve_default_tenon_stl();
    if (!chosen) {
        logger().warning("default_tenon.stl not found: no tenon");
        return nullptr;
    }
    try {
        return surfacic::load_tenon_template(*chosen);
    } catch (const std::exception& e) {
        logger().warning("Tenon template unusable: ", e.what());
        return nullptr;
    }
}

// Each channel is sorted on its own, so the result can be a mix that no single point has. A point
// array that exists but is unusable gives none, without a look at the cell array.
std::optional<geom::Rgb> dominant_rgb(vtkPolyData* body) {
    if (!body) return std::nullopt;
    vtkDataArray* rgb = body->GetPointData()->GetArray(geom::kRgbArray);
    if (!rgb) rgb = body->GetCellData()->GetArray(geom::kRgbArray);
    if (!rgb || rgb->GetNumberOfTuples() == 0 || rgb->GetNumberOfComponents() < 3) return std::nullopt;
    geom::Rgb out{};
    std::vector<double> channel(static_cast<std::size_t>(rgb->GetNumberOfTuples()));
    for (int c = 0; c < 3; ++c) {
        for (vtkIdType i = 0; i < rgb->GetNumberOfTuples(); ++i) channel[std::size_t(i)] = rgb->GetComponent(i, c);
        std::sort(channel.begin(), channel.end());
        const std::size_t n = channel.size();
        // An even count takes the mean of the two middle values: 10, 20, 30, 40 give 25. The cast
        // below drops any fraction.
        const double median = n % 2 ? channel[n / 2] : (channel[n / 2 - 1] + channel[n / 2]) / 2.0;
        out[std::size_t(c)] = static_cast<std::uint8_t>(std::clamp(median, 0.0, 255.0));
    }
    return out;
}

PlacedTenons place_plane_tenons(vtkPolyData* tenon_template, surfacic::BoxFace face, double plane_value,
                                const std::vector<surfacic::Uv>& centers, const TenonSpec& spec, bool side_a) {
    PlacedTenons out;
    if (!tenon_template || centers.empty()) return out;
    // Only side A of a male/female joint gets male tenons; every other combination gets sockets.
    const bool male = spec.mode == core::JointMode::MaleFemale && side_a;
    // The clearance enlarges sockets only. With base 10, height 5 and clearance 0.15, a socket is
    // scaled for 10.15 by 5.15 and a male tenon for 10 by 5.
    const double sxy = (male ? spec.base_mm : spec.base_mm + spec.clearance_mm) / surfacic::DEFAULT_TENON_BASE_MM;
    const double sz = (male ? spec.height_mm : spec.height_mm + spec.clearance_mm) / surfacic::DEFAULT_TENON_HEIGHT_MM;
    const surfacic::FaceFrame frame = surfacic::face_frame(face);
    // For a face of sign +1 at plane value 20, a clearance of 0.15 puts the socket at 19.85.
    for (const auto& c : centers) {
        // A socket sits the clearance deeper in its piece.
        const double z = male ? plane_value : plane_value - frame.sign * spec.clearance_mm;
        auto placed = surfacic::detail::transform_tenon(tenon_template, {c[0], c[1], z}, face, sxy, sz);
        auto half = surfacic::detail::clip_half(placed, face, plane_value, male);
        if (!half || half->GetNumberOfCells() == 0) continue;
        // Taken before the body is accepted, since the cap needs a matching opening for each body
        // that is welded in.
        geom::GeosGeom footprint = surfacic::detail::get_exact_footprint(half, face, plane_value);
        if (!footprint) {
            logger().warning("No footprint for the ", male ? "tenon" : "socket", " at (", c[0], ", ", c[1], "); skipped");
            continue;
        }
        std::vector<geom::GeosGeom> one;
        one.push_back(std::move(footprint));
        // One footprint may add several rings, so footprints and bodies do not correspond by
        // index.
        for (auto& ring : surfacic::detail::footprint_rings(one)) out.footprints.push_back(std::move(ring));
        out.bodies.push_back(surfacic::detail::orient_pd_normals(half, frame.outward_normal()));
    }
    return out;
}

// Collects everything to add first and welds once at the end. Without a flat cap, or without a cap
// polygon for this face, only the tenon and extra bodies are added.
vtkSmartPointer<vtkPolyData> close_half(vtkPolyData* half, const surfacic::CapResult& caps, surfacic::BoxFace face,
                                        double plane_value, const PlacedTenons& tenons,
                                        const std::vector<vtkSmartPointer<vtkPolyData>>& extra,
                                        const std::optional<geom::Rgb>& cap_color, bool flat_cap) {
    if (!half || half->GetNumberOfCells() == 0) return half;
    std::vector<vtkSmartPointer<vtkPolyData>> added;
    if (flat_cap && caps.polygons[face]) {
        try {
            // The caps are appended after the whole triangulation has returned, so an exception in
            // it leaves none behind and the warning below follows.
            for (auto& cap : surfacic::triangulate_face_cap(caps, face, plane_value, tenons.footprints, half))
                added.push_back(std::move(cap));
        } catch (const std::exception& e) {
            logger().warning("Cap of the cut failed: ", e.what());
        }
        // Has to stay ahead of the tenon bodies: up to here the list can hold caps only, so empty
        // means no cap.
        if (added.empty()) logger().warning("The cut face got no cap: the piece stays open there");
    }
    for (const auto& body : tenons.bodies) added.push_back(body);
    for (const auto& body : extra)
        if (body) added.push_back(body);
    // Hands back the same object, not a copy.
    if (added.empty()) return half;
    return weld_near(half, added, cap_color.value_or(geom::Rgb{200, 200, 200}));
}

std::vector<Vec3> load_tenon_centers(const std::filesystem::path& json_path) {
    std::vector<Vec3> out;
    std::error_code ec;
    if (!std::filesystem::exists(json_path, ec)) return out;
    nlohmann::ordered_json doc;
    try {
        doc = core::load_json(json_path);
    } catch (const std::exception& e) {
        logger().warning("tenons.json unreadable: ", json_path.string(), ": ", e.what());
        return out;
    }
    if (!doc.is_object()) {
        logger().warning("tenons.json is not an object: ", json_path.string());
        return out;
    }
    if (!doc.contains("tenons") || !doc["tenons"].is_array()) return out;
    for (const auto& item : doc["tenons"]) {
        const nlohmann::ordered_json* c = nullptr;
        if (item.is_object()) {
            // "center" wins when both keys exist, and "position" is not tried if "center" turns
            // out malformed.
            if (item.contains("center")) c = &item["center"];
            else if (item.contains("position")) c = &item["position"];
        } else if (item.is_array()) {
            // An item may also be the bare coordinate array, without an object around it.
            c = &item;
        }
        // A malformed item is skipped and the rest still read, so positions in the result can
        // differ from those in the file. Numbers after the third are ignored.
        if (!c || !c->is_array() || c->size() < 3) continue;
        if (!(*c)[0].is_number() || !(*c)[1].is_number() || !(*c)[2].is_number()) continue;
        out.push_back({(*c)[0].get<double>(), (*c)[1].get<double>(), (*c)[2].get<double>()});
    }
    return out;
}

std::filesystem::path export_part(vtkPolyData* piece, const std::filesystem::path& folder, const std::string& name,
                                  bool coloured) {
    // The extension is appended as text, so a name with a dot keeps it: "part.1" becomes
    // "part.1.ply".
    const auto path = folder / (name + (coloured ? ".ply" : ".stl"));
    if (!piece || piece->GetNumberOfPolys() == 0) {
        logger().warning("Piece ", name, " is empty: the cut separated nothing on that side");
        return path;
    }
    if (!coloured) {
        // No colour: no colour array may reach the writer.
        auto plain = vtkSmartPointer<vtkPolyData>::New();
        // The copy shares its data with the piece but has its own list of arrays, so the removals
        // below leave the caller's piece coloured.
        plain->ShallowCopy(piece);
        plain->GetPointData()->RemoveArray(geom::kRgbArray);
        plain->GetCellData()->RemoveArray(geom::kRgbArray);
        return surfacic::export_piece(plain, path);
    }
    return surfacic::export_piece(piece, path);
}

}  // namespace morcela::cut_by_plane
