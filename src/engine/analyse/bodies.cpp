/*
 * Splits a mesh into separate component records, sorts them into bodies, inward-facing cavities
 * and residues, and finds the body around each cavity. split_components copies faces and vertices
 * out of the mesh, and classify_components sets the kind flags from signed volumes.
 * attach_cavities reads those flags, so it must run after it, and stores each host as an index
 * into the same vector: reordering or erasing components later would break the hosts. open_bodies
 * reads the counts written by count_open_edges as well as the cavity flag, so both must be in
 * place before it.
 */
#include "analyse/bodies.hpp"

#include "analyse/detectors.hpp"
#include "core/log.hpp"

#include <vtkCellArray.h>
#include <vtkDataArray.h>
#include <vtkIdTypeArray.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkSelectEnclosedPoints.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <stdexcept>

namespace morcela::analyse {

namespace {

const core::Logger& log() { return core::get_logger("morcela.analyse.bodies"); }

// Touching counts as contained: a shared box side or two equal boxes still pass, so a cavity that
// reaches the limits of a body's box keeps that body as a candidate.
bool box_contains(const std::array<double, 6>& outer, const std::array<double, 6>& inner) {
    for (int d = 0; d < 3; ++d)
        if (inner[std::size_t(d)] < outer[std::size_t(d)] || inner[std::size_t(d) + 3] > outer[std::size_t(d) + 3])
            return false;
    return true;
}

// Serves only to rank candidate bodies; a flat box gives 0 and so ranks first.
double box_volume(const std::array<double, 6>& b) { return (b[3] - b[0]) * (b[4] - b[1]) * (b[5] - b[2]); }

}  // namespace

// Handles one component at a time with a single mesh-wide lookup, local, from mesh vertex to
// component vertex. A vertex used by several components is copied into each, so the records share
// no storage. Dropped components leave no gap in the result: a position in it is not the label
// number, and the faces of a dropped component appear in no face_ids.
std::vector<MeshComponent> split_components(const geom::IndexedMesh& mesh, const EdgeTable& edges) {
    const auto nf = static_cast<std::size_t>(mesh.F.rows());
    std::int32_t count = 0;
    const auto label = manifold_face_components(edges, nf, &count);
    // Faces of each component, ascending, by counting sort.
    std::vector<std::size_t> offset(std::size_t(count) + 1, 0);
    // Counts go one slot to the right so that the running sum turns them into start positions.
    // Labels 0, 1, 0, 1, 1 give 0, 2, 3 and then 0, 2, 5: component 0 owns slots 0 and 1,
    // component 1 slots 2 to 4.
    for (auto l : label) ++offset[std::size_t(l) + 1];
    std::partial_sum(offset.begin(), offset.end(), offset.begin());
    std::vector<std::uint32_t> faces(nf);
    {
        // A moving copy of the starts, since offset itself is still needed below. Visiting the
        // faces in ascending order keeps each component's slots ascending.
        std::vector<std::size_t> fill(offset.begin(), offset.end() - 1);
        for (std::size_t f = 0; f < nf; ++f) faces[fill[std::size_t(label[f])]++] = std::uint32_t(f);
    }
    std::vector<MeshComponent> out;
    std::vector<std::int64_t> local(static_cast<std::size_t>(mesh.V.rows()), -1);
    std::vector<std::int32_t> verts;
    std::size_t dropped = 0;
    for (std::size_t c = 0; c < std::size_t(count); ++c) {
        verts.clear();
        const std::size_t corners = 3 * (offset[c + 1] - offset[c]);
        // The walk costs the mesh's vertex count, the sort only the component's own corners. With
        // 8000 mesh vertices the walk takes over at 334 faces, as 3 * 334 * 8 = 8016. Both
        // branches give the same ascending list without duplicates.
        if (corners * 8 > local.size()) {
            // A large component: mark its vertices and walk them in order, no sort.
            for (std::size_t i = offset[c]; i < offset[c + 1]; ++i)
                for (int k = 0; k < 3; ++k) local[std::size_t(mesh.F(faces[i], k))] = 0;
            for (std::size_t v = 0; v < local.size(); ++v)
                if (local[v] == 0) verts.push_back(std::int32_t(v));
        } else {
            for (std::size_t i = offset[c]; i < offset[c + 1]; ++i)
                for (int k = 0; k < 3; ++k) verts.push_back(mesh.F(faces[i], k));
            std::sort(verts.begin(), verts.end());
            verts.erase(std::unique(verts.begin(), verts.end()), verts.end());
        }
        MeshComponent comp;
        comp.vertices.resize(Eigen::Index(verts.size()), 3);
        for (std::size_t v = 0; v < verts.size(); ++v) {
            local[std::size_t(verts[v])] = std::int64_t(v);
            comp.vertices.row(Eigen::Index(v)) = mesh.V.row(verts[v]);
        }
        const Eigen::Vector3d extent = (comp.vertices.colwise().maxCoeff() - comp.vertices.colwise().minCoeff()).transpose();
        // A component that is too small skips its faces but must still reach the reset of local at
        // the end of the loop.
        if (extent.norm() < SLICER_TOL_MM) {
            ++dropped;
        } else {
            const auto m = Eigen::Index(offset[c + 1] - offset[c]);
            comp.faces.resize(m, 3);
            std::vector<std::int64_t> ids(static_cast<std::size_t>(m));
            for (Eigen::Index i = 0; i < m; ++i) {
                const auto f = faces[offset[c] + std::size_t(i)];
                ids[std::size_t(i)] = f;
                for (int k = 0; k < 3; ++k) comp.faces(i, k) = local[std::size_t(mesh.F(f, k))];
            }
            comp.face_ids = std::move(ids);
            out.push_back(std::move(comp));
        }
        // Resetting just the touched entries keeps many small components cheap. The walk above
        // takes any 0 as a mark, so a leftover local number 0 would pull a foreign vertex into a
        // later component.
        for (auto v : verts) local[std::size_t(v)] = -1;
    }
    if (dropped > 0)
        log().info("Dropped ", dropped, " component(s) smaller than ", SLICER_TOL_MM, " mm");
    return out;
}

// The mesh must be the one that face_ids number. Counts restart from 0, so a second call does not
// add to the first. An edge whose first vertex is used by no record, such as one on a dropped
// component, is counted nowhere.
void count_open_edges(const geom::IndexedMesh& mesh, const std::vector<std::array<std::uint32_t, 2>>& open,
                      std::vector<MeshComponent>& components) {
    std::vector<std::int32_t> owner(static_cast<std::size_t>(mesh.V.rows()), -1);
    for (std::size_t c = 0; c < components.size(); ++c) {
        components[c].open_edges = 0;
        if (!components[c].face_ids) continue;
        for (std::int64_t f : *components[c].face_ids)
            if (f >= 0 && f < mesh.F.rows())
                for (int k = 0; k < 3; ++k) owner[std::size_t(mesh.F(f, k))] = std::int32_t(c);
    }
    for (const auto& e : open)
        if (e[0] < owner.size() && owner[e[0]] >= 0) ++components[std::size_t(owner[e[0]])].open_edges;
}

// The numbers are places in the sorted order plus 1, not component indices: face counts 12, 500,
// 12 give the order 1, 0, 2, so an open component 2 is reported as number 3.
OpenBodies open_bodies(const std::vector<MeshComponent>& components) {
    // The Bodies layer's order: most faces first, ties in component order.
    std::vector<int> order;
    for (std::size_t i = 0; i < components.size(); ++i)
        if (components[i].vertices.rows() > 0) order.push_back(int(i));
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return components[std::size_t(a)].faces.rows() > components[std::size_t(b)].faces.rows();
    });
    OpenBodies out;
    out.total = int(order.size());
    double closed = 0.0, all = 0.0;
    for (std::size_t n = 0; n < order.size(); ++n) {
        const MeshComponent& c = components[std::size_t(order[n])];
        if (c.open_edges > 0) out.numbers.push_back(int(n) + 1);
        // A cavity keeps its place in the numbering but adds no volume; a residue does add its
        // own.
        if (c.is_cavity) continue;
        double v = 0.0;
        if (c.open_edges == 0) {
            // The absolute value keeps an inverted body from cancelling a correctly oriented one.
            // A volume that is not finite counts as 0.
            v = std::abs(component_volume(c).value_or(0.0));
        } else {
            // An open surface's volume depends on the point it is taken about: its own centre.
            MeshComponent centred;
            centred.vertices = c.vertices.rowwise() - c.vertices.colwise().mean();
            centred.faces = c.faces;
            v = std::abs(component_volume(centred).value_or(0.0));
        }
        all += v;
        if (c.open_edges == 0) closed += v;
    }
    std::sort(out.numbers.begin(), out.numbers.end());
    // Closed volume 30 beside open volume 10 gives 0.75; when nothing has volume the share is 0
    // instead of a division by zero.
    out.closed_volume_share = all > 0.0 ? closed / all : 0.0;
    return out;
}

// Sums six times the signed volume of the tetrahedron between the origin and each face. On a
// closed surface the parts outside cancel, so its position does not matter, and the sign shows the
// orientation: a unit cube gives 1 with outward faces, -1 with inward ones. Face indices are not
// checked here and must refer to existing vertices.
std::optional<double> component_volume(const MeshComponent& c) {
    double sum = 0.0;
    for (Eigen::Index f = 0; f < c.faces.rows(); ++f) {
        const Eigen::Vector3d p = c.vertices.row(c.faces(f, 0)).transpose();
        const Eigen::Vector3d q = c.vertices.row(c.faces(f, 1)).transpose();
        const Eigen::Vector3d r = c.vertices.row(c.faces(f, 2)).transpose();
        sum += p.dot(q.cross(r));
    }
    sum /= 6.0;
    if (!std::isfinite(sum)) return std::nullopt;
    return sum;
}

// Takes two passes because the residue limit depends on the largest volume: with 1000 as the
// largest, anything under 0.001 is residue. A component whose volume is unknown can become residue
// through its face count alone and is never a cavity.
void classify_components(std::vector<MeshComponent>& components) {
    std::vector<std::optional<double>> volume;
    double largest = 0.0;
    for (const auto& c : components) {
        volume.push_back(component_volume(c));
        if (volume.back()) largest = std::max(largest, std::abs(*volume.back()));
    }
    const double negligible = largest * NEGLIGIBLE_VOLUME_FACTOR;
    for (std::size_t i = 0; i < components.size(); ++i) {
        auto& c = components[i];
        // Fewer than four triangles cannot enclose a volume. The volume comparison is strict, so
        // if every volume is 0 none becomes residue by it.
        c.is_residue = c.faces.rows() < MIN_SOLID_FACES || (volume[i] && std::abs(*volume[i]) < negligible);
        c.is_cavity = !c.is_residue && volume[i] && *volume[i] < 0;
    }
    // std::all_of is true for an empty range; the extra test keeps the inversion warning away from
    // a model without components.
    const auto all = [&](bool MeshComponent::*flag) {
        return !components.empty() &&
               std::all_of(components.begin(), components.end(), [&](const MeshComponent& c) { return c.*flag; });
    };
    if (all(&MeshComponent::is_cavity)) {
        log().warning("Every component points inwards: the file may be inverted; none is taken as a cavity");
        for (auto& c : components) c.is_cavity = false;
    }
    // Clearing the flags turns them all into bodies, since a residue never carries the cavity
    // flag.
    if (all(&MeshComponent::is_residue))
        for (auto& c : components) c.is_residue = false;
    std::size_t bodies = 0, cavities = 0, residues = 0;
    for (std::size_t i = 0; i < components.size(); ++i) {
        const auto& c = components[i];
        log().debug("Component ", i, ": ", c.faces.rows(), " faces, volume ",
                    volume[i] ? std::to_string(*volume[i]) : std::string("unknown"),
                    c.is_cavity ? ", cavity" : c.is_residue ? ", residue" : ", body");
        c.is_cavity ? ++cavities : c.is_residue ? ++residues : ++bodies;
    }
    log().info(components.size(), " component(s): ", bodies, " body(ies), ", cavities, " cavity(ies), ", residues,
               " residue(s)");
}

// Minimum and maximum are undefined without vertices, so an empty component gets a zero box at the
// origin.
std::array<double, 6> component_box(const MeshComponent& c) {
    if (c.vertices.rows() == 0) return {0, 0, 0, 0, 0, 0};
    const auto lo = c.vertices.colwise().minCoeff();
    const auto hi = c.vertices.colwise().maxCoeff();
    return {lo(0), lo(1), lo(2), hi(0), hi(1), hi(2)};
}

vtkSmartPointer<vtkPolyData> component_polydata(const MeshComponent& c) {
    // Checked first because the indices go to VTK as a bare connectivity array.
    if (c.faces.rows() > 0 && (c.faces.minCoeff() < 0 || c.faces.maxCoeff() >= c.vertices.rows()))
        throw std::invalid_argument("a component face refers to a missing vertex");
    auto points = vtkSmartPointer<vtkPoints>::New();
    // vtkPoints stores floats by default, which would round the coordinates.
    points->SetDataTypeToDouble();
    points->SetNumberOfPoints(c.vertices.rows());
    for (Eigen::Index i = 0; i < c.vertices.rows(); ++i) points->SetPoint(i, c.vertices(i, 0), c.vertices(i, 1), c.vertices(i, 2));
    auto offsets = vtkSmartPointer<vtkIdTypeArray>::New();
    auto conn = vtkSmartPointer<vtkIdTypeArray>::New();
    // One more offset than faces, the last marking the end of the connectivity: two triangles give
    // 0, 3, 6.
    offsets->SetNumberOfValues(c.faces.rows() + 1);
    conn->SetNumberOfValues(3 * c.faces.rows());
    for (Eigen::Index f = 0; f < c.faces.rows(); ++f) {
        offsets->SetValue(f, 3 * f);
        for (int k = 0; k < 3; ++k) conn->SetValue(3 * f + k, c.faces(f, k));
    }
    offsets->SetValue(c.faces.rows(), 3 * c.faces.rows());
    auto polys = vtkSmartPointer<vtkCellArray>::New();
    polys->SetData(offsets, conn);
    auto pd = vtkSmartPointer<vtkPolyData>::New();
    pd->SetPoints(points);
    pd->SetPolys(polys);
    return pd;
}

// Flags come back in the order of pts. The surface has to be closed for the answer to mean
// anything, and the filter does not check that by default.
std::vector<std::uint8_t> points_inside(vtkPolyData* surface, const PointArray& pts) {
    auto points = vtkSmartPointer<vtkPoints>::New();
    points->SetDataTypeToDouble();
    points->SetNumberOfPoints(pts.rows());
    for (Eigen::Index i = 0; i < pts.rows(); ++i) points->SetPoint(i, pts(i, 0), pts(i, 1), pts(i, 2));
    auto input = vtkSmartPointer<vtkPolyData>::New();
    input->SetPoints(points);
    auto select = vtkSmartPointer<vtkSelectEnclosedPoints>::New();
    select->SetInputData(input);
    select->SetSurfaceData(surface);
    select->Update();
    std::vector<std::uint8_t> inside(static_cast<std::size_t>(pts.rows()));
    for (Eigen::Index i = 0; i < pts.rows(); ++i) inside[std::size_t(i)] = select->IsInside(i) != 0;
    return inside;
}

void attach_cavities(std::vector<MeshComponent>& components, const ProgressFn& progress) {
    for (auto& c : components) c.host.reset();
    try {
        std::vector<std::array<double, 6>> box;
        for (const auto& c : components) box.push_back(component_box(c));
        std::vector<std::size_t> bodies;
        for (std::size_t i = 0; i < components.size(); ++i)
            if (!components[i].is_cavity && !components[i].is_residue) bodies.push_back(i);
        std::size_t by_box = 0, by_test = 0, none = 0;
        // Cavities with several candidate bodies, smallest box first.
        std::vector<std::pair<std::size_t, std::vector<std::size_t>>> open;
        std::vector<std::size_t> body_order;  // distinct candidate bodies, in order of first appearance
        for (std::size_t i = 0; i < components.size(); ++i) {
            if (!components[i].is_cavity) continue;
            std::vector<std::size_t> cands;
            for (auto b : bodies)
                if (box_contains(box[b], box[i])) cands.push_back(b);
            if (cands.size() == 1) {
                components[i].host = int(cands[0]);
                ++by_box;
            } else if (cands.empty()) {
                ++none;
            } else {
                // When bodies are nested, several boxes hold the cavity; trying the smallest first
                // favours the innermost body over the outer ones.
                std::stable_sort(cands.begin(), cands.end(),
                                 [&](std::size_t a, std::size_t b) { return box_volume(box[a]) < box_volume(box[b]); });
                for (auto b : cands)
                    if (std::find(body_order.begin(), body_order.end(), b) == body_order.end()) body_order.push_back(b);
                open.emplace_back(i, std::move(cands));
            }
        }
        // Vertices inside, per (cavity, body).
        std::map<std::pair<std::size_t, std::size_t>, std::size_t> inside_count;
        // Bodies form the outer loop so that each surface is built once, however many cavities ask
        // about it. With four bodies the progress value is 10 for the first two and 11 for the
        // last two.
        for (std::size_t k = 0; k < body_order.size(); ++k) {
            const auto b = body_order[k];
            if (progress)
                progress({Stage::shells_body, (k + 1) * 2 > body_order.size() ? 11 : 10, std::int64_t(k + 1),
                          std::int64_t(body_order.size())});
            const auto surface = component_polydata(components[b]);
            for (const auto& [cav, cands] : open) {
                if (std::find(cands.begin(), cands.end(), b) == cands.end()) continue;
                const auto in = points_inside(surface, components[cav].vertices);
                inside_count[{cav, b}] = std::size_t(std::count(in.begin(), in.end(), std::uint8_t(1)));
            }
        }
        for (const auto& [cav, cands] : open) {
            // More than half the vertices must be inside: of 8, at least 5. The floor of 1 keeps
            // the need above 0, so a cavity without vertices gets no host.
            const double need = CAVITY_HOST_MIN_INSIDE * double(std::max<Eigen::Index>(1, components[cav].vertices.rows()));
            for (auto b : cands) {
                const auto in = inside_count[{cav, b}];
                log().debug("Cavity ", cav, ": ", in, " of ", components[cav].vertices.rows(), " vertices inside body ", b);
                if (double(in) > need) {
                    components[cav].host = int(b);
                    break;
                }
            }
            if (components[cav].host) {
                ++by_test;
                log().debug("Cavity ", cav, " host: ", *components[cav].host);
            } else {
                ++none;
            }
        }
        if (by_box + by_test + none > 0)
            log().info("Cavities attached by box alone: ", by_box, ", by inclusion test: ", by_test,
                       ", without host: ", none);
    } catch (const std::exception& e) {
        log().error("Attaching inner shells failed: ", e.what());
        // Hosts set before the failure are cleared too, so no partial assignment remains.
        for (auto& c : components) c.host.reset();
    }
}

}  // namespace morcela::analyse
