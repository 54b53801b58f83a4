/*
 * Turns the flat arrays of an analysis result into VTK actors. Small helpers copy points and build
 * cell arrays, the actor builders combine them with a mapper and a colour, and build_defect_layers
 * runs those builders for whatever the result holds. build_bodies_scene merges the components into
 * one mesh and records which cells belong to which component, so that a single body can later be
 * recoloured in place. Face indices are checked before they reach VTK, and a bad one throws. The
 * last two functions are plain colour reductions over byte rows and vertex colours.
 */
#include "tools/analysis/analysis_layers.hpp"

#include "core/log.hpp"
#include "view/plotter.hpp"

#include <vtkCellArray.h>
#include <vtkCellData.h>
#include <vtkDoubleArray.h>
#include <vtkIdTypeArray.h>
#include <vtkInformation.h>
#include <vtkInformationIntegerKey.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkUnsignedCharArray.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <unordered_map>

namespace morcela::tools {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.tools.analysis_layers"); }

// The key is created on first use and kept for the whole run. VTK finds an entry by the key object
// itself and not by its name, so marking and testing must both come through here.
vtkInformationIntegerKey* halo_key() {
    static vtkInformationIntegerKey* key = new vtkInformationIntegerKey("_analysis_halo", "morcela");
    return key;
}

// Points from rows of three doubles (one copy).
vtkSmartPointer<vtkPoints> points_from(const double* xyz, vtkIdType count) {
    auto data = vtkSmartPointer<vtkDoubleArray>::New();
    data->SetNumberOfComponents(3);
    data->SetNumberOfTuples(count);
    // Copies the rows as they lie in memory, so the source must be contiguous x, y, z triples. The
    // guard keeps memcpy away from the pointers of an empty array.
    if (count > 0) std::memcpy(data->GetPointer(0), xyz, sizeof(double) * 3 * std::size_t(count));
    auto points = vtkSmartPointer<vtkPoints>::New();
    points->SetData(data);
    return points;
}

// Cells of `size` consecutive point ids each, ids 0 .. count*size-1 in order.
vtkSmartPointer<vtkCellArray> sequential_cells(vtkIdType count, vtkIdType size) {
    auto offsets = vtkSmartPointer<vtkIdTypeArray>::New();
    // VTK wants one more offset than there are cells, the last one closing the last cell. Two
    // cells of size 2 give offsets 0, 2, 4 and ids 0, 1, 2, 3.
    offsets->SetNumberOfTuples(count + 1);
    vtkIdType* o = offsets->GetPointer(0);
    for (vtkIdType i = 0; i <= count; ++i) o[i] = i * size;
    auto connectivity = vtkSmartPointer<vtkIdTypeArray>::New();
    connectivity->SetNumberOfTuples(count * size);
    std::iota(connectivity->GetPointer(0), connectivity->GetPointer(0) + count * size, vtkIdType(0));
    auto cells = vtkSmartPointer<vtkCellArray>::New();
    cells->SetData(offsets, connectivity);
    return cells;
}

// Triangles from face rows, each index checked against the point count.
vtkSmartPointer<vtkCellArray> triangle_cells(const analyse::FaceArray& faces, vtkIdType n_points,
                                             vtkIdType point_offset = 0) {
    const vtkIdType m = faces.rows();
    auto offsets = vtkSmartPointer<vtkIdTypeArray>::New();
    offsets->SetNumberOfTuples(m + 1);
    vtkIdType* o = offsets->GetPointer(0);
    for (vtkIdType i = 0; i <= m; ++i) o[i] = 3 * i;
    auto connectivity = vtkSmartPointer<vtkIdTypeArray>::New();
    connectivity->SetNumberOfTuples(3 * m);
    vtkIdType* c = connectivity->GetPointer(0);
    const std::int64_t* f = faces.data();
    for (vtkIdType k = 0; k < 3 * m; ++k) {
        // The test is against the caller's own vertex count, before point_offset is added. VTK
        // does not check ids when it draws, so a bad one would read past the points.
        if (f[k] < 0 || f[k] >= n_points) throw std::out_of_range("face refers to a missing vertex");
        c[k] = vtkIdType(f[k]) + point_offset;
    }
    auto cells = vtkSmartPointer<vtkCellArray>::New();
    cells->SetData(offsets, connectivity);
    return cells;
}

// Common last step of the actor builders. Picking is off here, so an actor that must be clickable
// has to switch it on again afterwards, as build_bodies_scene does.
vtkSmartPointer<vtkActor> actor_of(vtkPolyData* data, vtkPolyDataMapper* mapper) {
    mapper->SetInputData(data);
    auto actor = vtkSmartPointer<vtkActor>::New();
    actor->SetMapper(mapper);
    actor->GetProperty()->SetOpacity(1.0);
    actor->SetPickable(false);
    return actor;
}

// Defect markers lie on the body's own faces: drawn slightly in front of them.
void bring_forward(vtkPolyDataMapper* mapper, double amount) {
    // Negative offsets pull the geometry towards the camera, and a larger amount wins. The halo
    // uses 1, faces and segments 2, and points 3, so points stay visible on top of the faces they
    // mark.
    mapper->SetRelativeCoincidentTopologyPolygonOffsetParameters(-amount, -amount);
    mapper->SetRelativeCoincidentTopologyLineOffsetParameters(-amount, -amount);
    mapper->SetRelativeCoincidentTopologyPointOffsetParameter(-amount);
}

void set_colour(vtkActor* actor, const std::string& colour) {
    const auto rgb = analysis_colour(colour);
    actor->GetProperty()->SetColor(rgb[0], rgb[1], rgb[2]);
}

}  // namespace

std::array<double, 3> analysis_colour(const std::string& name) {
    if (name.size() == 7 && name.front() == '#') {
        std::array<double, 3> rgb{};
        for (int c = 0; c < 3; ++c) {
            // The pairs start at characters 1, 3 and 5. "#00c800" gives 0, 200 and 0, which become
            // 0.0, about 0.784 and 0.0.
            const int value = std::stoi(name.substr(1 + 2 * c, 2), nullptr, 16);
            rgb[c] = value / 255.0;
        }
        return rgb;
    }
    // Anything that is not seven characters starting with # is looked up as a name, and an unknown
    // name falls back to black.
    return view::colour_from_name(name).value_or(std::array<double, 3>{0.0, 0.0, 0.0});
}

vtkSmartPointer<vtkActor> _segments_actor(const analyse::SegmentArray& segments, const std::string& colour,
                                          double line_width) {
    const vtkIdType n = segments.rows();
    auto data = vtkSmartPointer<vtkPolyData>::New();
    // One row of six doubles is read as two points, so n rows give 2n points and line i joins
    // points 2i and 2i+1. An end shared by two segments is simply stored twice.
    data->SetPoints(points_from(segments.data(), 2 * n));
    data->SetLines(sequential_cells(n, 2));
    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    mapper->ScalarVisibilityOff();
    bring_forward(mapper, 2.0);
    auto actor = actor_of(data, mapper);
    set_colour(actor, colour);
    actor->GetProperty()->SetLineWidth(float(line_width));
    // Without lighting the lines keep their exact colour from any view direction.
    actor->GetProperty()->LightingOff();
    return actor;
}

vtkSmartPointer<vtkActor> points_actor(const analyse::PointArray& points, const std::string& colour, double point_size) {
    const vtkIdType n = points.rows();
    auto data = vtkSmartPointer<vtkPolyData>::New();
    data->SetPoints(points_from(points.data(), n));
    // A poly data mapper draws cells, not bare points, so each point needs a vertex cell of its
    // own.
    data->SetVerts(sequential_cells(n, 1));
    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    mapper->ScalarVisibilityOff();
    bring_forward(mapper, 3.0);
    auto actor = actor_of(data, mapper);
    set_colour(actor, colour);
    actor->GetProperty()->SetPointSize(float(point_size));
    actor->GetProperty()->LightingOff();
    return actor;
}

vtkSmartPointer<vtkActor> faces_actor(const analyse::MeshComponent& faces, const std::string& colour, double edge_width) {
    const vtkIdType n = faces.vertices.rows();
    auto data = vtkSmartPointer<vtkPolyData>::New();
    data->SetPoints(points_from(faces.vertices.data(), n));
    data->SetPolys(triangle_cells(faces.faces, n));
    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    mapper->ScalarVisibilityOff();
    bring_forward(mapper, 2.0);
    auto actor = actor_of(data, mapper);
    set_colour(actor, colour);
    vtkProperty* property = actor->GetProperty();
    property->SetEdgeVisibility(edge_width > 0.0);
    // With no edges to draw the width is still set to a valid 1.0 instead of zero.
    property->SetLineWidth(float(edge_width > 0.0 ? edge_width : 1.0));
    property->SetEdgeColor(0.15, 0.15, 0.15);
    return actor;
}

vtkSmartPointer<vtkActor> _halo_actor(const analyse::MeshComponent& halo, const std::vector<std::uint8_t>& inner,
                                      const Rgb8& rgb) {
    const vtkIdType n = halo.vertices.rows();
    // The colour loop below reads one flag per vertex, so a shorter list would be read past its
    // end.
    if (vtkIdType(inner.size()) != n) throw std::invalid_argument("halo flags do not match its vertices");
    auto data = vtkSmartPointer<vtkPolyData>::New();
    data->SetPoints(points_from(halo.vertices.data(), n));
    data->SetPolys(triangle_cells(halo.faces, n));
    auto colours = vtkSmartPointer<vtkUnsignedCharArray>::New();
    colours->SetName("RGBA");
    colours->SetNumberOfComponents(4);
    colours->SetNumberOfTuples(n);
    std::uint8_t* c = colours->GetPointer(0);
    for (vtkIdType i = 0; i < n; ++i) {
        c[4 * i] = rgb[0];
        c[4 * i + 1] = rgb[1];
        c[4 * i + 2] = rgb[2];
        // Alpha is interpolated across a triangle. With flags 1, 1, 0 the halo is opaque along the
        // edge shared with the faulty faces and fades to nothing at the third corner.
        c[4 * i + 3] = inner[std::size_t(i)] ? 255 : 0;
    }
    data->GetPointData()->SetScalars(colours);
    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    // The four bytes are taken as RGBA directly. Otherwise they would be sent through a lookup
    // table.
    mapper->SetColorModeToDirectScalars();
    mapper->SetScalarModeToUsePointData();
    mapper->ScalarVisibilityOn();
    bring_forward(mapper, 1.0);
    auto actor = actor_of(data, mapper);
    actor->GetProperty()->SetEdgeVisibility(false);
    auto keys = vtkSmartPointer<vtkInformation>::New();
    // The mark is_analysis_halo looks for. It lives on the actor, so callers need no list of
    // halos.
    keys->Set(halo_key(), 1);
    actor->SetPropertyKeys(keys);
    return actor;
}

// Accepts a null prop and a prop without property keys, and answers false for both.
bool is_analysis_halo(vtkProp* prop) {
    vtkInformation* keys = prop ? prop->GetPropertyKeys() : nullptr;
    return keys && keys->Has(halo_key()) && keys->Get(halo_key()) == 1;
}

// The hue circle is cut into six sectors: i is the sector and f the position inside it. For h =
// 0.5, s = 0.85, v = 0.95 the sector is 3 and f is 0, so r = 0.1425 and g = b = 0.95, which gives
// {36, 242, 242}.
Rgb8 hsv_rgb8(double h, double s, double v) {
    const int i = int(std::floor(h * 6.0));
    const double f = h * 6.0 - i;
    const double p = v * (1.0 - s), q = v * (1.0 - s * f), t = v * (1.0 - s * (1.0 - f));
    double r = v, g = t, b = p;
    // The double remainder also wraps negative hues: h = -0.25 gives i = -2 and so sector 4.
    switch (((i % 6) + 6) % 6) {
    case 0: r = v, g = t, b = p; break;
    case 1: r = q, g = v, b = p; break;
    case 2: r = p, g = v, b = t; break;
    case 3: r = p, g = q, b = v; break;
    case 4: r = t, g = p, b = v; break;
    default: r = v, g = p, b = q; break;
    }
    const auto byte = [](double c) { return static_cast<std::uint8_t>(std::clamp(int(255.0 * c), 0, 255)); };
    return {byte(r), byte(g), byte(b)};
}

// Since i stays below n the hue stays below a full turn, so the last body does not repeat the red
// of the first. An n of 0 would divide by zero and gets hue 0.
Rgb8 body_colour(std::size_t i, std::size_t n) { return hsv_rgb8(n ? double(i) / double(n) : 0.0, 0.85, 0.95); }

// Builds the actor in one of two forms. A single component becomes a plain grey face set and
// leaves base_colors, order and cell_ranges empty. Several are merged into one mesh, coloured per
// cell.
BodiesScene build_bodies_scene(const std::vector<analyse::MeshComponent>& components) {
    BodiesScene scene;
    if (components.empty()) return scene;
    if (components.size() == 1) {
        scene.actor = faces_actor(components.front(), ANALYSIS_BODY_GREY, 0.0);
        // The body is the reference surface: nothing to draw in front of.
        auto* mapper = vtkPolyDataMapper::SafeDownCast(scene.actor->GetMapper());
        mapper->SetRelativeCoincidentTopologyPolygonOffsetParameters(0, 0);
        scene.actor->SetPickable(true);
        return scene;
    }
    const std::size_t n = components.size();
    vtkIdType total_points = 0, total_cells = 0;
    for (const auto& c : components) {
        // The fill loop below skips by the same test. The two must agree, or the arrays sized here
        // would not match what is written into them.
        if (c.vertices.rows() == 0 || c.faces.rows() == 0) continue;
        total_points += c.vertices.rows();
        total_cells += c.faces.rows();
    }
    auto coords = vtkSmartPointer<vtkDoubleArray>::New();
    coords->SetNumberOfComponents(3);
    coords->SetNumberOfTuples(total_points);
    auto offsets = vtkSmartPointer<vtkIdTypeArray>::New();
    offsets->SetNumberOfTuples(total_cells + 1);
    auto connectivity = vtkSmartPointer<vtkIdTypeArray>::New();
    connectivity->SetNumberOfTuples(3 * total_cells);
    scene.base_colors.resize(4 * std::size_t(total_cells));
    // Kept by result index while filling, and put into display order at the end.
    std::vector<std::pair<vtkIdType, vtkIdType>> ranges(n);
    vtkIdType point_at = 0, cell_at = 0;
    vtkIdType* conn = connectivity->GetPointer(0);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& c = components[i];
        if (c.vertices.rows() == 0 || c.faces.rows() == 0) {
            // A skipped component gets an empty range at the current cell, so there is still one
            // range for each component.
            ranges[i] = {cell_at, cell_at};
            continue;
        }
        const vtkIdType nv = c.vertices.rows(), nf = c.faces.rows();
        std::memcpy(coords->GetPointer(3 * point_at), c.vertices.data(), sizeof(double) * 3 * std::size_t(nv));
        const std::int64_t* f = c.faces.data();
        for (vtkIdType k = 0; k < 3 * nf; ++k) {
            if (f[k] < 0 || f[k] >= nv) throw std::out_of_range("body face refers to a missing vertex");
            // Face indices count from the component's own first vertex and are shifted to the
            // merged mesh. If the first component has 4 vertices, index 0 of the second becomes 4.
            conn[3 * cell_at + k] = vtkIdType(f[k]) + point_at;
        }
        // The colour follows the position in the result, not the rank by size.
        const Rgb8 rgb = body_colour(i, n);
        for (vtkIdType k = cell_at; k < cell_at + nf; ++k) {
            std::uint8_t* px = &scene.base_colors[4 * std::size_t(k)];
            px[0] = rgb[0], px[1] = rgb[1], px[2] = rgb[2], px[3] = 255;
        }
        // With 12 and then 20 faces the ranges are [0, 12) and [12, 32). The end is exclusive.
        ranges[i] = {cell_at, cell_at + nf};
        point_at += nv;
        cell_at += nf;
    }
    vtkIdType* o = offsets->GetPointer(0);
    for (vtkIdType i = 0; i <= total_cells; ++i) o[i] = 3 * i;
    auto points = vtkSmartPointer<vtkPoints>::New();
    points->SetData(coords);
    auto cells = vtkSmartPointer<vtkCellArray>::New();
    cells->SetData(offsets, connectivity);
    auto data = vtkSmartPointer<vtkPolyData>::New();
    data->SetPoints(points);
    data->SetPolys(cells);
    auto colours = vtkSmartPointer<vtkUnsignedCharArray>::New();
    colours->SetName("RGBA");
    colours->SetNumberOfComponents(4);
    colours->SetNumberOfTuples(total_cells);
    // The actor gets its own copy, so base_colors still holds the colours as built after the
    // actor's array has been changed.
    if (total_cells) std::memcpy(colours->GetPointer(0), scene.base_colors.data(), scene.base_colors.size());
    data->GetCellData()->SetScalars(colours);

    auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
    mapper->SetColorModeToDirectScalars();
    // One colour per face here, unlike the halo, whose colours belong to its vertices and blend.
    mapper->SetScalarModeToUseCellData();
    mapper->ScalarVisibilityOn();
    scene.actor = actor_of(data, mapper);
    scene.actor->SetPickable(true);
    vtkProperty* property = scene.actor->GetProperty();
    property->SetEdgeVisibility(true);
    property->SetLineWidth(float(ANALYSIS_BODY_EDGE_WIDTH));
    property->SetEdgeColor(0.15, 0.15, 0.15);

    scene.order.resize(n);
    std::iota(scene.order.begin(), scene.order.end(), 0);
    // Largest first by face count. The stable sort keeps result order on ties, so the stops do not
    // swap between runs.
    std::stable_sort(scene.order.begin(), scene.order.end(),
                     [&](int a, int b) { return components[a].faces.rows() > components[b].faces.rows(); });
    // Entry k of cell_ranges belongs to component order[k]. In the example above order is 1, 0 and
    // the ranges become [12, 32), [0, 12).
    for (int index : scene.order) scene.cell_ranges.push_back(ranges[std::size_t(index)]);
    return scene;
}

// Collects pairs in drawing order. A key may occur several times, for instance "pinched" for
// faces, halo and points, so callers must treat equal keys as one group.
std::vector<std::pair<std::string, vtkSmartPointer<vtkActor>>> build_defect_layers(const analyse::AnalysisResult& r) {
    std::vector<std::pair<std::string, vtkSmartPointer<vtkActor>>> out;
    // Each actor is built inside its own try, so bad data in one costs only that actor and the
    // others still appear.
    const auto add = [&](const char* key, const char* what, const auto& make) {
        try {
            if (vtkSmartPointer<vtkActor> actor = make()) out.emplace_back(key, actor);
        } catch (const std::exception& e) {
            logger().error("Failed to build the analysis layer ", key, " (", what, "): ", e.what());
        }
    };
    const auto face_layer = [&](const char* key, const std::optional<analyse::MeshComponent>& faces,
                                const std::optional<analyse::MeshComponent>& halo,
                                const std::optional<std::vector<std::uint8_t>>& inner, const char* colour, Rgb8 halo_rgb) {
        if (!faces) return;
        add(key, "faces", [&] { return faces_actor(*faces, colour, 1.0); });
        // A halo needs its mesh and its flags as well as the faces it surrounds. The halo colour
        // is passed separately as bytes, so a change of the layer colour has to be made in both
        // arguments.
        if (halo && inner) add(key, "halo", [&] { return _halo_actor(*halo, *inner, halo_rgb); });
    };
    if (r.open_edges.rows() > 0) add("open_edges", "segments", [&] { return _segments_actor(r.open_edges, "red", 4.0); });
    if (r.non_manifold_edges.rows() > 0)
        add("non_manifold", "segments", [&] { return _segments_actor(r.non_manifold_edges, "blue", 4.0); });
    face_layer("pinched", r.pinched_faces, r.pinched_halo, r.pinched_halo_inner, "#00c800", {0, 200, 0});
    // Tested apart from the faces, because pinched points can be present without pinched faces.
    if (r.pinched_points && r.pinched_points->rows() > 0)
        add("pinched", "points", [&] { return points_actor(*r.pinched_points, "#00c800", 10.0); });
    face_layer("self_intersections", r.self_intersections, r.self_intersection_halo, r.self_intersection_halo_inner,
               "orange", {255, 165, 0});
    if (r.self_intersection_segments && r.self_intersection_segments->rows() > 0) {
        const auto& seg = *r.self_intersection_segments;
        add("si_segments", "segments", [&] { return _segments_actor(seg, "cyan", 4.0); });
        // Marks the middle of each crossing piece, so that a very short one can still be seen. A
        // segment from (0, 0, 0) to (2, 4, 0) gets its point at (1, 2, 0).
        add("si_segments", "midpoints", [&] {
            analyse::PointArray mid(seg.rows(), 3);
            for (Eigen::Index i = 0; i < seg.rows(); ++i)
                for (int c = 0; c < 3; ++c) mid(i, c) = 0.5 * (seg(i, c) + seg(i, 3 + c));
            return points_actor(mid, "cyan", 10.0);
        });
    }
    face_layer("foldovers", r.foldover_faces, r.foldover_halo, r.foldover_halo_inner, "yellow", {255, 255, 54});
    face_layer("overlaps", r.overlap_faces, r.overlap_halo, r.overlap_halo_inner, "#aa00dc", {170, 0, 220});
    if (r.overlap_centers && r.overlap_centers->rows() > 0)
        add("overlaps", "centres", [&] { return points_actor(*r.overlap_centers, "#aa00dc", 10.0); });
    // One actor for each set that has points, all under the same key.
    for (const auto& set : r.collision_points)
        if (set.rows() > 0) add("collisions", "points", [&] { return points_actor(set, "magenta", 2.0); });
    return out;
}

Rgb8 _most_frequent_rgb(const std::vector<std::uint8_t>& rgb, std::size_t stride) {
    if (stride < 3) throw std::invalid_argument("colour rows need three bytes");
    std::unordered_map<std::uint32_t, std::size_t> counts;
    // The condition needs three bytes but not a full stride, so a last row of three counts even
    // with stride 4, while one or two leftover bytes are ignored.
    for (std::size_t i = 0; i + 3 <= rgb.size(); i += stride)
        ++counts[(std::uint32_t(rgb[i]) << 16) | (std::uint32_t(rgb[i + 1]) << 8) | rgb[i + 2]];
    std::uint32_t best = 0;
    std::size_t best_count = 0;
    // The map has no fixed order, so the tie rule on the packed value is what makes the result
    // repeatable. With no rows best stays 0, which unpacks to black.
    for (const auto& [packed, count] : counts)
        if (count > best_count || (count == best_count && packed < best)) best = packed, best_count = count;
    return {std::uint8_t(best >> 16), std::uint8_t((best >> 8) & 0xff), std::uint8_t(best & 0xff)};
}

std::vector<Rgb8> _faces_rgb(const std::vector<Rgb8>& vertex_rgb, const analyse::FaceArray& faces) {
    std::vector<Rgb8> out(std::size_t(faces.rows()));
    for (Eigen::Index i = 0; i < faces.rows(); ++i) {
        // A negative index becomes a huge unsigned value, so at() throws for it just as for one
        // past the end.
        const Rgb8& a = vertex_rgb.at(std::size_t(faces(i, 0)));
        const Rgb8& b = vertex_rgb.at(std::size_t(faces(i, 1)));
        const Rgb8& c = vertex_rgb.at(std::size_t(faces(i, 2)));
        // The second corner wins only when it agrees with the third against the first. In the
        // other cases the first corner is either part of the majority or the choice for three
        // different colours.
        out[std::size_t(i)] = (b == c && a != b) ? b : a;
    }
    return out;
}

}  // namespace morcela::tools
