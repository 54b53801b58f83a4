/*
 * Checks a cap mesh against the model surface it is meant to close, and adjusts cap faces that
 * cling to that surface. ModelFaces holds the model with a search grid and works out closedness,
 * shell orientation and faulty edges on first request. split_model_chords and lift_flat_faces take
 * a cap and return one with extra points, while fit_cap only measures and fills a CapFit. The last
 * two both build a Scene, which numbers cap and model corners by position, so that a shared edge
 * has the same ids on both sides.
 */
#include "extract/cap_fit.hpp"

#include "cutkit/model_check.hpp"
#include "cutkit/piece_judge.hpp"
#include "cutkit/triangle_crossings.hpp"
#include "geom/point_key.hpp"

#include <vtkCellArray.h>
#include <vtkDoubleArray.h>
#include <vtkPoints.h>
#include <vtkTypeInt32Array.h>
#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace morcela::extract {

namespace {

// The model's faces as polydata over the arrays themselves (nothing copied but the offsets), for
// the grid and the edge check.
vtkSmartPointer<vtkPolyData> faces_polydata(const smart_select::PointArray& p, const smart_select::FaceArray& f) {
    // Row-major arrays hold x, y, z and a, b, c one after the other, as VTK's do; VTK only reads
    // them here (save = 1: it never frees them).
    auto xyz = vtkSmartPointer<vtkDoubleArray>::New();
    xyz->SetNumberOfComponents(3);
    xyz->SetArray(const_cast<double*>(p.data()), 3 * p.rows(), 1);
    auto points = vtkSmartPointer<vtkPoints>::New();
    points->SetData(xyz);
    auto offsets = vtkSmartPointer<vtkTypeInt32Array>::New();
    offsets->SetNumberOfValues(f.rows() + 1);
    std::int32_t* off = offsets->GetPointer(0);
    // Face t starts at entry 3t of the connectivity, and one extra offset closes the last face:
    // two faces give 0, 3, 6.
    for (Eigen::Index t = 0; t <= f.rows(); ++t) off[t] = std::int32_t(3 * t);
    auto connectivity = vtkSmartPointer<vtkTypeInt32Array>::New();
    connectivity->SetArray(const_cast<std::int32_t*>(f.data()), 3 * f.rows(), 1);
    auto cells = vtkSmartPointer<vtkCellArray>::New();
    cells->SetData(offsets, connectivity);
    auto poly = vtkSmartPointer<vtkPolyData>::New();
    poly->SetPoints(points);
    poly->SetPolys(cells);
    return poly;
}

// Key of an undirected edge, with the smaller id in the high 32 bits and the larger in the low
// ones, so (7, 3) and (3, 7) give the same key. The unsigned cast keeps the low half from spilling
// sign bits into the high half. Callers take the ids back out with a shift and a mask.
std::int64_t pair_key(std::int32_t a, std::int32_t b) {
    return (std::int64_t(std::min(a, b)) << 32) | std::uint32_t(std::max(a, b));
}

}  // namespace

// Keeps pointers to both arrays, and the polydata reads their memory directly, so the arrays must
// outlive this object and must not be resized or reallocated meanwhile.
ModelFaces::ModelFaces(const smart_select::PointArray& points, const smart_select::FaceArray& faces)
    : points_(&points), faces_(&faces) {
    // The offsets and connectivity are 32-bit and the last offset is three times the face count,
    // so the check has to come before the polydata is built.
    if (3 * faces.rows() >= std::numeric_limits<std::int32_t>::max())
        throw std::length_error("model too large to fit caps against");
    polydata_ = faces_polydata(points, faces);
    grid_ = std::make_unique<cutkit::FaceGrid>(polydata_);
    // The minimum and maximum below need at least one row; a model without points keeps the
    // members' initial values.
    if (points.rows() == 0) return;
    max_coordinate_ = points.cwiseAbs().maxCoeff();
    // Volumes are measured from the middle of the box, which keeps the products small for a model
    // far from the origin. For a closed surface the choice of point does not change the sum.
    const Eigen::RowVector3d o = (points.colwise().minCoeff() + points.colwise().maxCoeff()) / 2.0;
    double v6 = 0.0;
    for (Eigen::Index t = 0; t < faces.rows(); ++t) {
        const Eigen::RowVector3d a = points.row(faces(t, 0)) - o, b = points.row(faces(t, 1)) - o,
                                 c = points.row(faces(t, 2)) - o;
        v6 += a.dot(b.cross(c));
    }
    // The sign that turns a face's own normal outward for the model as a whole. A volume of
    // exactly zero counts as outward.
    outward_ = v6 < 0.0 ? -1.0 : 1.0;
}

// The edge check runs on the first call only and its answer is kept. A model without faces is not
// closed, and the check is skipped for it.
bool ModelFaces::closed() const {
    if (!closed_) closed_ = faces_->rows() > 0 && cutkit::model_edges(cutkit::ModelSurface(polydata_)).closed();
    return *closed_;
}

// Tests each connected shell by itself, where the constructor's sign covers only the sum: a large
// outward shell can hide a small inverted one there, but not here. The shell of a hollow whose
// normals point into the hollow has negative volume too, so it also makes the answer false.
bool ModelFaces::shells_outward() const {
    if (shells_outward_) return *shells_outward_;
    const smart_select::PointArray& p = *points_;
    const smart_select::FaceArray& f = *faces_;
    // Shells by shared points (union-find, halving the paths).
    std::vector<std::int32_t> parent(std::size_t(p.rows()));
    for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = std::int32_t(i);
    const auto find = [&](std::int32_t x) {
        while (parent[std::size_t(x)] != x) x = parent[std::size_t(x)] = parent[std::size_t(parent[std::size_t(x)])];
        return x;
    };
    for (Eigen::Index t = 0; t < f.rows(); ++t)
        for (int k = 1; k < 3; ++k) {
            const std::int32_t a = find(f(t, 0)), b = find(f(t, k));
            // The smaller root wins, so a parent's id is never above its child's and the links
            // cannot form a loop.
            if (a != b) parent[std::size_t(std::max(a, b))] = std::min(a, b);
        }
    // Six times each shell's volume, at its root point.
    std::vector<double> volume6(parent.size(), 0.0);
    std::vector<char> shell(parent.size(), 0);
    const Eigen::RowVector3d o = p.rows() > 0 ? Eigen::RowVector3d((p.colwise().minCoeff() + p.colwise().maxCoeff()) / 2.0)
                                              : Eigen::RowVector3d::Zero();
    for (Eigen::Index t = 0; t < f.rows(); ++t) {
        const Eigen::RowVector3d a = p.row(f(t, 0)) - o, b = p.row(f(t, 1)) - o, c = p.row(f(t, 2)) - o;
        const auto root = std::size_t(find(f(t, 0)));
        volume6[root] += a.dot(b.cross(c));
        // Marks roots that own a face; points used by no face are roots as well and must not be
        // judged by their zero volume.
        shell[root] = 1;
    }
    bool outward = f.rows() > 0;
    // The comparison is strict, so a shell with zero volume fails. A model without faces starts as
    // false and stays so.
    for (std::size_t i = 0; i < parent.size() && outward; ++i) outward = !shell[i] || volume6[i] > 0.0;
    shells_outward_ = outward;
    return outward;
}

// Finds the edges that are not shared by exactly two faces walking them in opposite directions.
// The result is built once and returned by reference to the kept set.
const std::set<EdgePlace>& ModelFaces::faulty_edges() const {
    if (faulty_) return *faulty_;
    faulty_.emplace();
    const auto& f = *faces_;
    // Each edge of each face as (smaller id, larger id, 1 when walked from the smaller), sorted.
    std::vector<std::uint64_t> keys;
    keys.reserve(std::size_t(3 * f.rows()));
    for (Eigen::Index t = 0; t < f.rows(); ++t)
        for (int k = 0; k < 3; ++k) {
            const std::uint64_t a = std::uint32_t(f(t, k)), b = std::uint32_t(f(t, (k + 1) % 3));
            // Ids are below 2^31, so both and the direction bit fit in 64 bits. Faces walking 3 ->
            // 7 and 7 -> 3 give keys that differ only in the lowest bit and so sort next to each
            // other. An edge from a point to itself is left out.
            if (a != b) keys.push_back(((std::min(a, b) << 32 | std::max(a, b)) << 1) | (a < b ? 1u : 0u));
        }
    std::sort(keys.begin(), keys.end());
    // Names an edge by its end positions in single precision, the lesser first, so the result
    // depends neither on point ids nor on walking direction. Edges that round to the same two
    // places become one entry of the set.
    const auto place = [&](std::uint64_t edge) {
        const auto at = [&](std::uint64_t i) {
            const auto row = points_->row(Eigen::Index(i));
            return FloatXyz{float(row[0]), float(row[1]), float(row[2])};
        };
        const FloatXyz a = at(edge >> 32), b = at(edge & 0xffffffffu);
        return a < b ? EdgePlace{a, b} : EdgePlace{b, a};
    };
    for (std::size_t i = 0; i < keys.size();) {
        std::size_t j = i, forward = 0;
        while (j < keys.size() && keys[j] >> 1 == keys[i] >> 1) forward += keys[j++] & 1u;
        // A sound edge has a run of two keys with one forward walk. One key means an open edge,
        // three or more a shared one, and two with forward 0 or 2 mean that the neighbours are
        // wound against each other.
        if (j - i != 2 || forward != 1) faulty_->insert(place(keys[i] >> 1));
        i = j;
    }
    return *faulty_;
}

// A crossing is named first when both faults hold; an empty string means neither was found.
std::string CapFit::fault() const {
    if (crossings > 0) return "crosses the model's surface";
    if (!fits()) return "lies outside the material";
    return {};
}

namespace {

// One pass: edges whose two faces were not split yet in this pass.
geom::IndexedMesh split_chords_once(geom::IndexedMesh cap, const ModelFaces& model, std::size_t& split) {
    split = 0;
    const Eigen::Index nf = cap.num_faces();
    if (nf == 0) return cap;
    // The faces of each undirected edge of the cap.
    std::unordered_map<std::int64_t, std::vector<Eigen::Index>> faces_of;
    // A border edge of the cap ends up with one face in its list, an inner edge with two.
    for (Eigen::Index f = 0; f < nf; ++f)
        for (int k = 0; k < 3; ++k) faces_of[pair_key(cap.F(f, k), cap.F(f, (k + 1) % 3))].push_back(f);
    const auto& mp = model.points();
    const auto& mf = model.faces();
    // Whether a face of the model has corners at both positions.
    const auto model_edge = [&](const Eigen::Vector3d& u, const Eigen::Vector3d& v) {
        bool found = false;
        const double p[3] = {u.x(), u.y(), u.z()};
        model.grid().faces_at(p, [&](vtkIdType f) {
            if (found) return;
            int hits = 0;
            for (int k = 0; k < 3; ++k) {
                const Eigen::Vector3d c = mp.row(mf(f, k)).transpose();
                // Positions are compared exactly, without tolerance, so a cap corner counts only
                // when it carries the very coordinates of the model's point.
                hits += (c == u) + (c == v);
            }
            found = hits == 2;
        });
        return found;
    };
    // A face is split at most once in a pass: the faces listed for its other edges still name the
    // whole triangle, which is gone once it is split.
    std::vector<char> taken(std::size_t(nf), 0);
    std::vector<std::pair<Eigen::Vector3i, Eigen::Index>> added;  // a new face and the face it splits
    std::vector<Eigen::RowVector3d> points;
    for (const auto& [key, fs] : faces_of) {
        // Border edges stay whole, since they are where the cap meets the model. Only an edge
        // between two faces can be moved off the surface without opening the cap.
        if (fs.size() != 2 || taken[std::size_t(fs[0])] || taken[std::size_t(fs[1])]) continue;
        const int u = int(key >> 32), v = int(key & 0xffffffff);
        if (!model_edge(cap.V.row(u).transpose(), cap.V.row(v).transpose())) continue;
        // Each face (a, b, x) walking the edge a -> b becomes (a, m, x) and (m, b, x).
        const int m = int(cap.num_points() + Eigen::Index(points.size()));
        // The new point is the mean of the edge's ends and the two opposite corners, which moves
        // it off the edge where the faces fold. Ends (0,0,0) and (4,0,0) with corners (2,2,2) and
        // (2,-2,2) give (2,0,1), one unit from the edge's midpoint.
        Eigen::RowVector3d centre = cap.V.row(u) + cap.V.row(v);
        for (const Eigen::Index f : fs)
            for (int k = 0; k < 3; ++k) {
                const int a = cap.F(f, k), b = cap.F(f, (k + 1) % 3), x = cap.F(f, (k + 2) % 3);
                if (pair_key(a, b) != key) continue;
                centre += cap.V.row(x);
                added.emplace_back(Eigen::Vector3i(a, m, x), f);
                added.emplace_back(Eigen::Vector3i(m, b, x), f);
            }
        points.push_back(centre / 4.0);
        taken[std::size_t(fs[0])] = taken[std::size_t(fs[1])] = 1;
    }
    if (points.empty()) return cap;
    geom::IndexedMesh out;
    out.V.resize(cap.num_points() + Eigen::Index(points.size()), 3);
    // Old points keep their ids and new ones follow in the order they were made, which is what the
    // ids m given out above count on.
    out.V.topRows(cap.num_points()) = cap.V;
    for (std::size_t i = 0; i < points.size(); ++i) out.V.row(cap.num_points() + Eigen::Index(i)) = points[i];
    const bool rgb = cap.has_rgb(), src = cap.has_src_tri();
    std::vector<Eigen::Vector3i> faces;
    for (Eigen::Index f = 0; f < nf; ++f) {
        if (taken[std::size_t(f)]) continue;
        faces.emplace_back(cap.F(f, 0), cap.F(f, 1), cap.F(f, 2));
        if (rgb) out.face_rgb.push_back(cap.face_rgb[std::size_t(f)]);
        if (src) out.src_tri.push_back(cap.src_tri[std::size_t(f)]);
    }
    // Split faces go to the end, so face order changes. Colour and source triangle are copied from
    // the parent in the same step to stay in line with the faces.
    for (const auto& [t, from] : added) {
        faces.push_back(t);
        if (rgb) out.face_rgb.push_back(cap.face_rgb[std::size_t(from)]);
        if (src) out.src_tri.push_back(cap.src_tri[std::size_t(from)]);
    }
    out.F.resize(Eigen::Index(faces.size()), 3);
    for (std::size_t f = 0; f < faces.size(); ++f) out.F.row(Eigen::Index(f)) = faces[f].transpose();
    split = points.size();
    return out;
}

}  // namespace

// Repeats the single pass until one finds nothing to split, at most eight times. The count handed
// back is the sum over the passes, one for each edge split.
geom::IndexedMesh split_model_chords(geom::IndexedMesh cap, const ModelFaces& model, std::size_t* split) {
    std::size_t total = 0;
    // Two such edges on one face: the second is split on the next pass.
    for (int pass = 0; pass < 8; ++pass) {
        std::size_t now = 0;
        cap = split_chords_once(std::move(cap), model, now);
        total += now;
        if (now == 0) break;
    }
    if (split) *split = total;
    return cap;
}

namespace {

// A cap's faces, then the model's faces near it, over one list of points (equal positions one
// point), for the exact crossing test.
struct Scene {
    std::vector<cutkit::Point> points;
    std::vector<cutkit::Tri> triangles;
    // Triangles below this index belong to the cap, in the cap's own face order; those from it on
    // belong to the model.
    std::size_t cap_faces = 0;
    double noise = 0.0;

    Eigen::Vector3d at(std::int32_t i) const {
        const cutkit::Point& p = points[std::size_t(i)];
        return {p[0], p[1], p[2]};
    }
    // Not of unit length: its length is twice the triangle's area, and zero for a degenerate one.
    Eigen::Vector3d normal(std::size_t t) const {
        const Eigen::Vector3d p0 = at(triangles[t][0]), p1 = at(triangles[t][1]), p2 = at(triangles[t][2]);
        return (p1 - p0).cross(p2 - p0);
    }
    // Compares the corner ids in sorted order, so neither the winding nor the starting corner
    // matters.
    bool same_triangle(std::size_t a, std::size_t b) const {
        cutkit::Tri x = triangles[a], y = triangles[b];
        std::sort(x.begin(), x.end());
        std::sort(y.begin(), y.end());
        return x == y;
    }
    // Crossing pairs (cap face, other face) other than a cap face laid on a face of the model on
    // the same three points: that pair is dropped when the cap is sewn.
    std::vector<std::pair<std::size_t, std::size_t>> crossings(std::size_t limit) const {
        // Cap faces are tested against the whole list, themselves included, so a cap that crosses
        // itself is reported as well.
        std::vector<std::size_t> tested(cap_faces), others(triangles.size());
        for (std::size_t i = 0; i < others.size(); ++i) others[i] = i;
        for (std::size_t i = 0; i < cap_faces; ++i) tested[i] = i;
        const auto keep = [this](std::size_t a, std::size_t b) { return !same_triangle(a, b); };
        return cutkit::crossing_pairs(points, triangles, tested, others, limit, keep, noise);
    }
};

// Needs a cap with at least one point, for the extremes taken here; both callers return early on
// an empty cap.
Scene scene_of(const geom::IndexedMesh& cap, const ModelFaces& model) {
    Scene s;
    // The tolerance grows with the largest coordinate of either mesh, as rounding does.
    s.noise = 8.0 * cutkit::float_rounding(std::max(model.max_coordinate(), cap.V.cwiseAbs().maxCoeff()));
    std::unordered_map<geom::PointKey, std::int32_t, geom::PointKeyHash> id_of;
    const auto id = [&](const Eigen::Vector3d& p) {
        // The first corner at a position sets its id and later ones reuse it. Without this a cap
        // border and the model edge under it would have different keys in fit_cap and never be
        // matched.
        const auto [it, fresh] = id_of.emplace(geom::point_key(p), std::int32_t(s.points.size()));
        if (fresh) s.points.push_back({p.x(), p.y(), p.z()});
        return it->second;
    };
    for (Eigen::Index t = 0; t < cap.num_faces(); ++t) {
        cutkit::Tri tri{};
        for (int k = 0; k < 3; ++k) tri[std::size_t(k)] = id(cap.V.row(cap.F(t, k)).transpose());
        s.triangles.push_back(tri);
    }
    s.cap_faces = s.triangles.size();
    // The box is widened by the noise so that model faces lying just beside the cap are gathered
    // too.
    const Eigen::Vector3d lo = cap.V.colwise().minCoeff().transpose().array() - s.noise;
    const Eigen::Vector3d hi = cap.V.colwise().maxCoeff().transpose().array() + s.noise;
    const auto& mp = model.points();
    const auto& mf = model.faces();
    for (const vtkIdType f : model.grid().faces_near({lo.x(), lo.y(), lo.z()}, {hi.x(), hi.y(), hi.z()})) {
        cutkit::Tri tri{};
        for (int k = 0; k < 3; ++k) tri[std::size_t(k)] = id(mp.row(mf(f, k)).transpose());
        s.triangles.push_back(tri);
    }
    return s;
}

}  // namespace

// Pushes cap faces that lie flat on the model into the material, by giving each a point below its
// centre. The cap comes back unchanged, with a count of zero, when there are none or when one of
// the two tests below finds the cap as a whole too flat.
geom::IndexedMesh lift_flat_faces(geom::IndexedMesh cap, const ModelFaces& model, std::size_t* lifted) {
    if (lifted) *lifted = 0;
    if (cap.num_faces() == 0) return cap;
    const Scene s = scene_of(cap, model);
    // Each cap face lying flat on a model face, and the way into the material there.
    std::map<std::size_t, Eigen::Vector3d> flat;
    for (const auto& [t, f] : s.crossings(0)) {
        // Pairs within the cap say nothing about the model, and the first model face found flat
        // under a cap face decides its direction.
        if (f < s.cap_faces || flat.contains(t)) continue;
        const Eigen::Vector3d nt = s.normal(t), nf = s.normal(f);
        // Written as a negated comparison so that a length that is not a number is turned away
        // along with zero, before the normals are divided by it.
        if (!(nt.norm() > 0) || !(nf.norm() > 0)) continue;
        const bool parallel = std::abs(nt.normalized().dot(nf.normalized())) > 1.0 - 1e-9;
        const double apart = std::abs((s.at(s.triangles[t][0]) - s.at(s.triangles[f][0])).dot(nf.normalized()));
        // Parallel faces may still be far apart in depth, hence the distance to the model face's
        // plane. The direction is against the outward normal: with normal (0,0,1) and sign 1 it is
        // (0,0,-1), with sign -1 it is (0,0,1).
        if (parallel && apart <= s.noise) flat.emplace(t, Eigen::Vector3d(-model.outward() * nf.normalized()));
    }
    if (flat.empty()) return cap;
    // A cap lying flat on the model for the most part closes nothing that holds material: it is
    // left as it is, for the volumes to tell.
    double flat_area = 0.0, area = 0.0;
    for (std::size_t t = 0; t < s.cap_faces; ++t) {
        // Twice the true area, which does no harm as only the ratio of the two sums is used.
        const double a = s.normal(t).norm();
        area += a;
        if (flat.contains(t)) flat_area += a;
    }
    if (flat_area >= 0.5 * area) return cap;
    {
        const std::size_t t = flat.begin()->first;
        const Eigen::Vector3d n = s.normal(t).normalized(), p0 = s.at(s.triangles[t][0]);
        const double size = (cap.V.colwise().maxCoeff() - cap.V.colwise().minCoeff()).norm();
        // Also leaves a cap alone when all of its points lie in the plane of its first flat face,
        // within a millionth of its box diagonal: 0.00005 for a diagonal of 50.
        if (((cap.V.rowwise() - p0.transpose()) * n).cwiseAbs().maxCoeff() <= 1e-6 * size) return cap;
    }
    // Such a face becomes three round a point set into the material below its centre.
    std::vector<Eigen::Vector3i> faces;
    std::vector<Eigen::Index> from;
    std::vector<Eigen::RowVector3d> points;
    for (Eigen::Index t = 0; t < cap.num_faces(); ++t) {
        // The scene lists the cap's faces first and in order, so t is the same face in both.
        const auto it = flat.find(std::size_t(t));
        if (it == flat.end()) {
            faces.emplace_back(cap.F(t, 0), cap.F(t, 1), cap.F(t, 2));
            from.push_back(t);
            continue;
        }
        const Eigen::RowVector3d a = cap.V.row(cap.F(t, 0)), b = cap.V.row(cap.F(t, 1)), c = cap.V.row(cap.F(t, 2));
        const double shortest = std::min({(b - a).norm(), (c - b).norm(), (a - c).norm()});
        const int m = int(cap.num_points() + Eigen::Index(points.size()));
        // The depth is a quarter of the shortest side, so it scales with the face: sides 3, 4 and
        // 5 give 0.75.
        points.push_back((a + b + c) / 3.0 + 0.25 * shortest * it->second.transpose());
        for (int k = 0; k < 3; ++k) {
            // Each side keeps its direction, so the winding is preserved, and the outer edges are
            // untouched, so neighbouring faces still meet the three new ones.
            faces.emplace_back(cap.F(t, k), cap.F(t, (k + 1) % 3), m);
            from.push_back(t);
        }
    }
    geom::IndexedMesh out;
    out.V.resize(cap.num_points() + Eigen::Index(points.size()), 3);
    out.V.topRows(cap.num_points()) = cap.V;
    for (std::size_t i = 0; i < points.size(); ++i) out.V.row(cap.num_points() + Eigen::Index(i)) = points[i];
    out.F.resize(Eigen::Index(faces.size()), 3);
    for (std::size_t f = 0; f < faces.size(); ++f) {
        out.F.row(Eigen::Index(f)) = faces[f].transpose();
        if (cap.has_rgb()) out.face_rgb.push_back(cap.face_rgb[std::size_t(from[f])]);
        if (cap.has_src_tri()) out.src_tri.push_back(cap.src_tri[std::size_t(from[f])]);
    }
    if (lifted) *lifted = flat.size();
    return out;
}

// Measures two things: crossings between the cap and the surface, and border edges where the cap
// heads out of the material. An empty cap returns the default result.
CapFit fit_cap(const geom::IndexedMesh& cap, const ModelFaces& model, std::size_t limit) {
    CapFit fit;
    if (cap.num_faces() == 0 || cap.num_points() == 0) return fit;
    const Scene scene = scene_of(cap, model);
    const auto& triangles = scene.triangles;
    const std::size_t cap_faces = scene.cap_faces;
    const auto pairs = scene.crossings(limit);
    fit.crossings = pairs.size();
    const auto at = [&](std::int32_t i) { return scene.at(i); };
    if (!pairs.empty()) fit.at = at(triangles[pairs.front().first][0]);

    // Along the border: the cap's face there against the model's two faces on that edge.
    std::unordered_map<std::int64_t, std::vector<std::size_t>> model_on_edge;
    for (std::size_t t = cap_faces; t < triangles.size(); ++t)
        for (std::size_t k = 0; k < 3; ++k)
            model_on_edge[pair_key(triangles[t][k], triangles[t][(k + 1) % 3])].push_back(t);
    // An ordered map, so the border is walked by rising key and the first leaving edge reported is
    // the same on each run.
    std::map<std::int64_t, std::vector<std::size_t>> cap_on_edge;
    for (std::size_t t = 0; t < cap_faces; ++t)
        for (std::size_t k = 0; k < 3; ++k)
            cap_on_edge[pair_key(triangles[t][k], triangles[t][(k + 1) % 3])].push_back(t);
    // The corner off the edge. A triangle without one yields a, whose offset across the edge is
    // zero; for a cap face that fails the strict tests below and counts as leaving.
    const auto third = [&](std::size_t t, std::int32_t a, std::int32_t b) {
        for (const std::int32_t v : triangles[t])
            if (v != a && v != b) return v;
        return a;
    };
    const auto normal = [&](std::size_t t) {
        const Eigen::Vector3d p0 = at(triangles[t][0]), p1 = at(triangles[t][1]), p2 = at(triangles[t][2]);
        return Eigen::Vector3d(model.outward() * (p1 - p0).cross(p2 - p0));
    };
    for (const auto& [key, faces_here] : cap_on_edge) {
        if (faces_here.size() != 1) continue;
        const auto m = model_on_edge.find(key);
        // Inside and outside can be told only between exactly two model faces. Other border edges
        // are passed over and not counted in border_edges.
        if (m == model_on_edge.end() || m->second.size() != 2) continue;
        const std::int32_t a = std::int32_t(key >> 32), b = std::int32_t(key & 0xffffffff);
        const Eigen::Vector3d pa = at(a), e = (at(b) - pa).normalized();
        // Drops the part along the edge, leaving the direction in which a face runs away from it,
        // as seen in a cross-section.
        const auto across = [&](std::int32_t v) {
            const Eigen::Vector3d d = at(v) - pa;
            return Eigen::Vector3d(d - d.dot(e) * e);
        };
        const std::size_t P = m->second[0], B = m->second[1];
        const Eigen::Vector3d nP = normal(P), nB = normal(B);
        const Eigen::Vector3d dP = across(third(P, a, b)), dB = across(third(B, a, b));
        const Eigen::Vector3d dW = across(third(faces_here.front(), a, b));
        // Where the two faces meet at less than a half turn, the material lies behind both;
        // elsewhere behind either.
        const bool convex = dB.dot(nP) + dP.dot(nB) < 0.0;
        // On a box edge along y with normals (0,0,1) and (1,0,0), the faces run off along (-1,0,0)
        // and (0,0,-1); the sum is -2, so convex. A cap running (-1,0,-1) is behind both and
        // inside, while (1,0,-1) is in front of the second and leaves. A cap running along either
        // face gives a zero product, which does not count as inside here.
        const bool in = convex ? (dW.dot(nP) < 0.0 && dW.dot(nB) < 0.0) : (dW.dot(nP) < 0.0 || dW.dot(nB) < 0.0);
        ++fit.border_edges;
        if (!in) {
            ++fit.leaving_edges;
            // A place already set by a crossing, or by an earlier leaving edge, is kept.
            if (!fit.at) fit.at = pa;
        }
    }
    return fit;
}

}  // namespace morcela::extract
