#pragma once

// Whether a cap stays in the material it closes: its triangles cross neither the model's faces
// near it nor one another (exact predicates), and along the border it sets off into the material
// between the piece's and the body's faces, not out of it. A cap that passes both lies wholly on
// one side of the model's surface, inside.

#include "cutkit/face_grid.hpp"
#include "geom/indexed_mesh.hpp"
#include "smart_select/mesh_arrays.hpp"

#include <Eigen/Core>

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace morcela::extract {

// An edge by the float positions of its ends (as a written file has them), the smaller first.
using FloatXyz = std::array<float, 3>;
using EdgePlace = std::pair<FloatXyz, FloatXyz>;

// The model the caps are fitted and the outputs judged against: its triangles binned for box
// queries. The arrays must outlive it and stay unchanged.
class ModelFaces {
public:
    ModelFaces(const smart_select::PointArray& points, const smart_select::FaceArray& faces);
    // Not over temporaries (arrays of another layout are converted into one).
    ModelFaces(smart_select::PointArray&&, const smart_select::FaceArray&) = delete;
    ModelFaces(const smart_select::PointArray&, smart_select::FaceArray&&) = delete;
    ModelFaces(smart_select::PointArray&&, smart_select::FaceArray&&) = delete;

    const smart_select::PointArray& points() const { return *points_; }
    const smart_select::FaceArray& faces() const { return *faces_; }
    const cutkit::FaceGrid& grid() const { return *grid_; }
    // +1 when the faces wind outward (the signed volume is positive or there is none), else -1.
    double outward() const { return outward_; }
    // Largest magnitude of a coordinate, for the rounding of written files.
    double max_coordinate() const { return max_coordinate_; }
    // The model's own open edges, edges of three faces or more and edges between faces turned
    // apart, found at the first call (one pass over its edges).
    const std::set<EdgePlace>& faulty_edges() const;
    // Every edge of the model joins two faces walking it in turn, on its own point ids (found at
    // the first call, on every core).
    bool closed() const;
    // Every shell of the model (faces joined by their points) encloses a positive volume: none is
    // a cavity or turned inside out (found at the first call).
    bool shells_outward() const;

private:
    const smart_select::PointArray* points_;
    const smart_select::FaceArray* faces_;
    vtkSmartPointer<vtkPolyData> polydata_;  // over the arrays, not a copy
    std::unique_ptr<cutkit::FaceGrid> grid_;
    double outward_ = 1.0;
    double max_coordinate_ = 0.0;
    mutable std::optional<std::set<EdgePlace>> faulty_;
    mutable std::optional<bool> closed_;
    mutable std::optional<bool> shells_outward_;
};

struct CapFit {
    std::size_t crossings = 0;       // pairs: a cap face through a model face or through another cap face
    std::size_t border_edges = 0;    // cap border edges judged against the model's two faces there
    std::size_t leaving_edges = 0;   // of those, where the cap sets off out of the material
    std::optional<Eigen::Vector3d> at;  // a corner of the first fault

    bool fits() const { return crossings == 0 && leaving_edges * 2 <= border_edges; }
    // "crosses the surface", "lies outside the material", for a user.
    std::string fault() const;
};

// The cap with every inner edge that runs along an edge of the model (a chord between two border
// points the piece or the body already joins) split through a point between its two faces: sewn
// as it was, that edge would carry four faces. Windings kept; the count split in *split.
geom::IndexedMesh split_model_chords(geom::IndexedMesh cap, const ModelFaces& model, std::size_t* split = nullptr);

// The cap with every face that lies flat on a face of the model (a triangle over three border
// points where the border runs across a flat region) split round a point set into the material
// below its centre, by a quarter of its shortest side; unchanged when most of the cap, or all of
// it but for rounding, lies flat on the model (it then closes no material). The count lifted in *lifted.
geom::IndexedMesh lift_flat_faces(geom::IndexedMesh cap, const ModelFaces& model, std::size_t* lifted = nullptr);

// The cap (its border on model points, bit for bit) against the model. At most limit crossing
// pairs are counted.
CapFit fit_cap(const geom::IndexedMesh& cap, const ModelFaces& model, std::size_t limit = 1);

}  // namespace morcela::extract
