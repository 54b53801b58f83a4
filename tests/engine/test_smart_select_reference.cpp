// The selection engine against straightforward references, on the shared meshes and generated
// ones: what the ingestion leaves on the engine (merged points, faces and their winding,
// normals, adjacency, defect faces, the pick grid), the shortcuts of the topology core against
// their general paths, and the regions of the automatic search's steps against plain
// breadth-first growths over the crease angles.
#include "bench_mesh.hpp"
#include "geom/polydata.hpp"
#include "io/stl.hpp"
#include "mesh_fixtures.hpp"
#include "selection_fixtures.hpp"
#include "smart_select/auto_tune.hpp"
#include "smart_select/edge_pairing.hpp"
#include "smart_select/inner_shells.hpp"
#include "smart_select/mesh_core.hpp"
#include "smart_select/region_masks.hpp"
#include "smart_select/selector_grow.hpp"
#include "smart_select/smart_selector.hpp"
#include "test_paths.hpp"

#include <vtkDataArray.h>
#include <vtkPoints.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using namespace morcela;
using namespace morcela::smart_select;
using morcela::test::rows_of;

namespace {

struct Case {
    std::string name;
    geom::IndexedMesh mesh;
    geom::PointPrecision precision = geom::PointPrecision::Float;
};

geom::IndexedMesh reversed_faces(geom::IndexedMesh m) {
    for (Eigen::Index f = 0; f < m.F.rows(); ++f) std::swap(m.F(f, 0), m.F(f, 2));
    return m;
}

geom::IndexedMesh moved(geom::IndexedMesh m, const Eigen::RowVector3d& by, double scale = 1.0) {
    for (Eigen::Index v = 0; v < m.V.rows(); ++v) m.V.row(v) = m.V.row(v) * scale + by;
    return m;
}

// Every triangle with points of its own; every seventh one collapsed onto its first corner.
geom::IndexedMesh soup_with_collapsed(const geom::IndexedMesh& m) {
    geom::IndexedMesh s;
    s.V.resize(3 * m.F.rows(), 3);
    s.F.resize(m.F.rows(), 3);
    for (Eigen::Index f = 0; f < m.F.rows(); ++f)
        for (int k = 0; k < 3; ++k) {
            s.V.row(3 * f + k) = m.V.row(m.F(f, f % 7 == 3 && k == 1 ? 0 : k));
            s.F(f, k) = int(3 * f + k);
        }
    return s;
}

// The generated bodies, then the shared ones that are present.
std::vector<Case> cases() {
    std::vector<Case> out;
    out.push_back({"knot", bench::make_knot_mesh(20000)});
    out.push_back({"knot double", bench::make_knot_mesh(6000), geom::PointPrecision::Double});
    out.push_back({"soup with collapsed faces", soup_with_collapsed(bench::make_knot_mesh(4000))});
    // Inside out, with a cavity wall inside it (kept as wound) and a separate body beside it.
    out.push_back({"inside-out cube, cavity, body beside",
                   test::concat({reversed_faces(test::subdivided_cube(6, 10.0)), reversed_faces(moved(test::subdivided_cube(3, 10.0), {15, 15, 15})),
                                 moved(test::subdivided_cube(2), {100, 0, 0})})});
    // An open sheet with a scattered tenth of its faces wound the other way.
    geom::IndexedMesh sheet = test::valley_plates(20, 30, 25.0);
    for (Eigen::Index f = 0; f < sheet.F.rows(); f += 10) std::swap(sheet.F(f, 0), sheet.F(f, 2));
    out.push_back({"sheet with flipped faces", sheet});
    // Three sheets on one edge (edges of three faces), and a face doubled.
    geom::IndexedMesh up = test::flat_grid(6, 6), back = test::flat_grid(6, 6);
    for (Eigen::Index v = 0; v < up.V.rows(); ++v) std::swap(up.V(v, 1), up.V(v, 2));
    back.V.col(1) *= -1.0;
    geom::IndexedMesh fin = test::concat({test::flat_grid(6, 6), up, reversed_faces(back)});
    fin.F.conservativeResize(fin.F.rows() + 1, 3);
    fin.F.row(fin.F.rows() - 1) = fin.F.row(5).reverse();
    out.push_back({"fin and twin", fin});
    for (const char* name : {"anchor_1k.stl", "armadillo_52k.stl", "cheese_18k.stl", "fandisk_13k.stl", "platform_6bodies_17k.stl",
                             "elephant_holes_4k.stl", "shark_holes_10k.stl", "diplodocus_nonmanifold_48k.stl"})
        if (const auto path = test::shared_mesh(name)) out.push_back({name, io::read_stl(*path)});
    return out;
}

template <typename M> bool same(const M& a, const M& b) {
    return a.rows() == b.rows() && a.cols() == b.cols() && std::equal(a.data(), a.data() + a.size(), b.data());
}

// The engine as its definition builds it, one step after the other on one thread; the winding
// steps through the general paths of the topology core (nothing taken as known from the
// pairing).
struct Reference {
    PointArray pts;
    FaceArray faces;
    std::vector<std::int32_t> pick;
    Mask flipped;
    PointArray normals, centroids, vnorms;
    std::vector<std::vector<FaceId>> rows;
    Mask defects;
    std::map<FaceId, std::vector<FaceId>> defect_neighbours;
};

Reference reference_of(vtkPolyData* shown) {
    Reference r;
    vtkDataArray* data = shown->GetPoints()->GetData();
    const bool floats = data->GetDataType() == VTK_FLOAT;
    const auto n = shown->GetNumberOfCells();
    // Exact merge: points of equal coordinate bits (-0 as 0) in order of first use.
    std::map<std::array<std::uint64_t, 3>, int> ids;
    std::vector<Eigen::RowVector3d> points;
    std::vector<std::array<int, 3>> faces;
    const auto bits = [&](double v) -> std::uint64_t {
        if (v == 0) return 0;
        return floats ? std::bit_cast<std::uint32_t>(float(v)) : std::bit_cast<std::uint64_t>(v);
    };
    for (vtkIdType f = 0; f < n; ++f) {
        const vtkIdType* corner = nullptr;
        vtkIdType count = 0;
        shown->GetCellPoints(f, count, corner);
        std::array<int, 3> face{};
        for (int k = 0; k < 3; ++k) {
            double p[3];
            shown->GetPoint(corner[k], p);
            const auto [it, added] = ids.insert({{bits(p[0]), bits(p[1]), bits(p[2])}, int(points.size())});
            if (added) points.emplace_back(p[0], p[1], p[2]);
            face[std::size_t(k)] = it->second;
        }
        if (face[0] == face[1] || face[1] == face[2] || face[0] == face[2]) {
            r.pick.push_back(-1);
            continue;
        }
        r.pick.push_back(int(faces.size()));
        faces.push_back(face);
    }
    r.pts.resize(Eigen::Index(points.size()), 3);
    for (std::size_t i = 0; i < points.size(); ++i) r.pts.row(Eigen::Index(i)) = points[i];
    r.faces.resize(Eigen::Index(faces.size()), 3);
    for (std::size_t f = 0; f < faces.size(); ++f)
        for (int k = 0; k < 3; ++k) r.faces(Eigen::Index(f), k) = faces[f][std::size_t(k)];

    // Winding: coherent, outward, inner shells as the file winds them.
    EdgePartners partners = pair_face_edges(r.faces, false, true);
    partners.unpaired = partners.incoherent = -1;
    const WindingBlocks blocks = winding_blocks(r.faces, partners);
    Mask reversed = blocks.reversed;
    reverse_faces(r.faces, partners, blocks.reversed);
    partners.unpaired = -1;
    const Mask inward = inward_blocks(r.pts, r.faces, blocks.block, partners);
    reverse_faces(r.faces, partners, inward);
    for (std::size_t f = 0; f < reversed.size(); ++f) reversed[f] ^= inward[f];
    if (std::count(reversed.begin(), reversed.end(), 1) > 0) {
        const Mask enclosed = _enclosed_separate_faces(r.pts, r.faces, reversed);
        Mask back(reversed.size(), 0);
        for (std::size_t f = 0; f < enclosed.size(); ++f)
            if (enclosed[f] && reversed[f]) back[f] = 1, reversed[f] = 0;
        reverse_faces(r.faces, partners, back);
    }
    r.flipped = reversed;

    const auto nf = r.faces.rows();
    r.normals.resize(nf, 3);
    r.centroids.resize(nf, 3);
    r.vnorms = PointArray::Zero(r.pts.rows(), 3);
    for (Eigen::Index f = 0; f < nf; ++f) {
        const Eigen::Vector3d a = r.pts.row(r.faces(f, 0)), p = r.pts.row(r.faces(f, 1)), c = r.pts.row(r.faces(f, 2));
        Eigen::Vector3d nrm = (p - a).cross(c - a);
        const double len = nrm.norm();
        r.normals.row(f) = len >= 1e-12 ? Eigen::Vector3d(nrm / len) : Eigen::Vector3d::Zero();
        r.centroids.row(f) = (a + p + c) / 3.0;
        for (int k = 0; k < 3; ++k) r.vnorms.row(r.faces(f, k)) += r.normals.row(f);
    }
    for (Eigen::Index v = 0; v < r.vnorms.rows(); ++v) {
        const double len = r.vnorms.row(v).norm();
        if (len > 0) r.vnorms.row(v) /= len;
    }

    // Adjacency over the edges of exactly two faces: each row by the first position of the
    // shared edge. Defects: twins and faces on an edge of three faces or more.
    std::map<std::pair<int, int>, std::vector<Eigen::Index>> edges;
    for (Eigen::Index p = 0; p < 3 * nf; ++p) {
        const int a = r.faces(p / 3, p % 3), b = r.faces(p / 3, (p % 3 + 1) % 3);
        edges[{std::min(a, b), std::max(a, b)}].push_back(p);
    }
    std::vector<std::vector<std::pair<Eigen::Index, FaceId>>> tagged(static_cast<std::size_t>(nf));
    r.defects.assign(static_cast<std::size_t>(nf), 0);
    for (const auto& [edge, at] : edges) {
        if (at.size() == 2)
            for (int i = 0; i < 2; ++i)
                tagged[std::size_t(at[std::size_t(i)] / 3)].push_back({std::min(at[0], at[1]), FaceId(at[std::size_t(1 - i)] / 3)});
        if (at.size() > 2)
            for (Eigen::Index p : at) r.defects[std::size_t(p / 3)] = 1;
    }
    for (auto& t : tagged) {
        std::stable_sort(t.begin(), t.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        std::vector<FaceId> row;
        for (const auto& [tag, g] : t) row.push_back(g);
        r.rows.push_back(row);
    }
    std::map<std::array<int, 3>, std::vector<FaceId>> triples;
    for (Eigen::Index f = 0; f < nf; ++f) {
        std::array<int, 3> t{r.faces(f, 0), r.faces(f, 1), r.faces(f, 2)};
        std::sort(t.begin(), t.end());
        triples[t].push_back(FaceId(f));
    }
    for (const auto& [t, list] : triples)
        if (list.size() > 1)
            for (FaceId f : list) r.defects[std::size_t(f)] = 1;
    for (Eigen::Index f = 0; f < nf; ++f) {
        if (!r.defects[std::size_t(f)]) continue;
        std::set<FaceId> around;
        for (int s = 0; s < 3; ++s) {
            const int a = r.faces(f, s), b = r.faces(f, (s + 1) % 3);
            for (Eigen::Index p : edges[{std::min(a, b), std::max(a, b)}])
                if (p / 3 != f) around.insert(FaceId(p / 3));
        }
        r.defect_neighbours[FaceId(f)] = {around.begin(), around.end()};
    }
    return r;
}

// The seed's region over entries whose kind, by the crease angle against the tolerance, is 0
// or sign.
// blocked: faces never entered (the seed excepted).
FaceSet plain_growth(SmartSelector& s, FaceId seed, int sign, double tolerance_deg, const FaceSet* blocked = nullptr) {
    if (!_ensure_edge_angles(s)) return {};
    const double tol = tolerance_rad(tolerance_deg);
    const FaceAdjacency& adj = *s._adj;
    std::vector<std::uint8_t> seen(s.face_count(), 0);
    if (blocked) blocked->mark(seen);
    std::vector<FaceId> list{seed};
    seen[std::size_t(seed)] = 1;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const FaceId f = list[i];
        for (std::int64_t k = adj.offsets()[std::size_t(f)]; k < adj.offsets()[std::size_t(f) + 1]; ++k) {
            const FaceId g = adj.neighbours()[std::size_t(k)];
            const int kind = s._edge_kinds->angles[std::size_t(k)] <= tol ? 0 : s._edge_kinds->signs[std::size_t(k)];
            if (!seen[std::size_t(g)] && (kind == 0 || kind == sign)) seen[std::size_t(g)] = 1, list.push_back(g);
        }
    }
    return FaceSet::from_unsorted(list);
}

}  // namespace

TEST(SmartSelectReference, IngestionLeavesWhatItsDefinitionGives) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const auto shown = geom::to_polydata(c.mesh, c.precision);
        SmartSelector engine;
        engine.ingest_mesh(shown);
        ASSERT_TRUE(engine._topology_ready);
        const Reference r = reference_of(shown);
        EXPECT_TRUE(same(engine._pts, r.pts));
        EXPECT_TRUE(same(engine._faces, r.faces));
        ASSERT_TRUE(engine._pick_to_face);
        EXPECT_EQ(*engine._pick_to_face, r.pick);
        ASSERT_TRUE(engine._flipped_mask);
        EXPECT_EQ(*engine._flipped_mask, r.flipped);
        EXPECT_EQ(engine._n_flipped_faces, std::count(r.flipped.begin(), r.flipped.end(), 1));
        EXPECT_TRUE(same(engine._cell_n, r.normals));
        EXPECT_TRUE(same(engine._centroids, r.centroids));
        EXPECT_TRUE(same(engine._vnorms, r.vnorms));
        EXPECT_EQ(rows_of(*engine._adj), r.rows);
        ASSERT_TRUE(engine._twin_mask);
        EXPECT_EQ(*engine._twin_mask, r.defects);
        ASSERT_TRUE(engine._defect_nbrs);
        EXPECT_EQ(engine._defect_nbrs->size(), r.defect_neighbours.size());
        for (const auto& [f, around] : r.defect_neighbours) {
            const auto row = engine._defect_nbrs->find(f);
            ASSERT_TRUE(row) << f;
            EXPECT_EQ(std::vector<FaceId>(row->begin(), row->end()), around) << f;
        }
        ASSERT_TRUE(engine._point_bounds);
        const auto [lo, hi] = point_bounds(r.pts);
        EXPECT_EQ(*engine._point_bounds, (std::array<double, 6>{lo.x(), lo.y(), lo.z(), hi.x(), hi.y(), hi.z()}));
    }
}

// What the pairing counts as it pairs (edges without a partner, pairs run the same way) and the
// paths that take it as known give what the general paths give.
TEST(SmartSelectReference, PairingCountsAndTheirShortcuts) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const FaceArray faces = test::engine_of(c.mesh, c.precision)->_faces;
        for (bool keep_loops : {false, true}) {
            const EdgePartners known = pair_face_edges(faces, keep_loops, true);
            std::int64_t unpaired = 0, incoherent = 0;
            for (std::size_t p = 0; p < known.partner.size(); ++p) {
                const std::int32_t q = known.partner[p];
                unpaired += q < 0;
                incoherent += q > std::int32_t(p) && edge_start(faces, std::int64_t(p)) == edge_start(faces, q);
            }
            EXPECT_EQ(known.unpaired, unpaired);
            EXPECT_EQ(known.incoherent, incoherent);
        }
        EdgePartners known = pair_face_edges(faces, false, true);
        EdgePartners general = known;
        general.unpaired = general.incoherent = -1;
        EXPECT_EQ(rows_of(adjacency_from_partners(known, std::size_t(faces.rows()) + 2)),
                  rows_of(adjacency_from_partners(general, std::size_t(faces.rows()) + 2)));
        const WindingBlocks a = winding_blocks(faces, known), b = winding_blocks(faces, general);
        EXPECT_EQ(a.reversed, b.reversed);
        EXPECT_EQ(a.block, b.block);
        EXPECT_EQ(std::tie(a.before, a.after, a.blocks, a.reversed_count), std::tie(b.before, b.after, b.blocks, b.reversed_count));
        // The same body inside out: every closed block faces inward.
        FaceArray inside_out = faces;
        for (Eigen::Index f = 0; f < faces.rows(); ++f) std::swap(inside_out(f, 0), inside_out(f, 2));
        known = pair_face_edges(inside_out, false, true);
        general = known;
        general.unpaired = -1;
        const WindingBlocks blocks = winding_blocks(inside_out, known);
        const PointArray pts = test::engine_of(c.mesh, c.precision)->_pts;
        EXPECT_EQ(inward_blocks(pts, inside_out, blocks.block, known), inward_blocks(pts, inside_out, blocks.block, general));
    }
}

// The pick grid made from the engine's centroids and bounds answers as one that makes its own.
TEST(SmartSelectReference, PickGridFromTheEngineAnswersAsItsOwn) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const auto engine = test::engine_of(c.mesh, c.precision);
        const FaceLocator own(engine->_pts, engine->_faces);
        const FaceLocator& made = *engine->_pick_cell_locator;
        const auto [lo, hi] = point_bounds(engine->_pts);
        std::mt19937 rng(11);
        std::uniform_real_distribution<double> unit(-0.1, 1.1);
        for (int i = 0; i < 200; ++i) {
            const Eigen::Vector3d p = lo + (hi - lo).cwiseProduct(Eigen::Vector3d(unit(rng), unit(rng), unit(rng)));
            const auto a = made.closest_point(engine->_pts, engine->_faces, p), b = own.closest_point(engine->_pts, engine->_faces, p);
            ASSERT_TRUE(a && b);
            EXPECT_EQ(a->face, b->face);
            EXPECT_EQ(a->distance, b->distance);
            const Eigen::Vector3d q = lo + (hi - lo).cwiseProduct(Eigen::Vector3d(unit(rng), unit(rng), unit(rng)));
            const Eigen::Vector3d box_lo = p.cwiseMin(q), box_hi = box_lo + (p.cwiseMax(q) - box_lo) * 0.2;
            EXPECT_EQ(made.faces_in_box(engine->_pts, engine->_faces, box_lo, box_hi),
                      own.faces_in_box(engine->_pts, engine->_faces, box_lo, box_hi));
        }
    }
}

// At whole half degrees the kinds come from one byte per entry: the same kinds as the angles
// give, for the threshold pass and for growths.
// The one-byte levels are made without the angles (from the cosines, the angle deciding near a
// threshold): creases of exactly a whole half degree are among the cases.
TEST(SmartSelectReference, HalfDegreeKindsAreTheAnglesKinds) {
    std::vector<Case> bodies = cases();
    for (const double degrees : {0.5, 3.0, 10.0, 30.0})
        bodies.push_back({"valley of " + std::to_string(degrees), test::valley_plates(6, 8, degrees), geom::PointPrecision::Double});
    for (const Case& c : bodies) {
        SCOPED_TRACE(c.name);
        const auto engine = test::engine_of(c.mesh, c.precision);
        ASSERT_TRUE(_ensure_edge_kinds(*engine));
        EXPECT_TRUE(engine->_edge_kinds->angles.empty());
        ASSERT_TRUE(_ensure_edge_angles(*engine));
        const EdgeKinds& data = *engine->_edge_kinds;
        ASSERT_EQ(data.angles.size(), data.grid_kinds.size());
        for (double degrees : {0.0, 0.5, 1.0, 2.5, 4.0, 9.5, 10.0, 15.0, 30.0, 63.0, 63.5, 90.0, 2.3, 7.25}) {
            engine->flat_tol_deg = degrees;
            const double tol = tolerance_rad(degrees);
            const auto map = _edge_kind_array(*engine);
            ASSERT_TRUE(map);
            std::size_t wrong = 0;
            for (std::size_t k = 0; k < data.angles.size(); ++k)
                wrong += map->kinds[k] != (data.angles[k] <= tol ? 0 : data.signs[k]);
            EXPECT_EQ(wrong, 0u) << degrees;
        }
        engine->_edge_kind_map.reset();
        const FaceId seed = FaceId(engine->face_count() / 3);
        for (double degrees : {0.5, 3.0, 10.0, 4.7})
            for (int sign : {1, -1}) {
                engine->flat_tol_deg = degrees;
                EXPECT_EQ(_grow_fixed_type(*engine, seed, sign), plain_growth(*engine, seed, sign, degrees)) << degrees << " " << sign;
            }
    }
}

// Every step of a whole search (a clock that lets all of them through) holds the region a plain
// growth gives at its tolerance with the search's sign, large regions included (labelled as
// components on every core).
TEST(SmartSelectReference, SearchStepsHoldThePlainGrowthsRegions) {
    std::vector<Case> bodies = cases();
    bodies.push_back({"large valley", test::valley_plates(200, 400, 3.2), geom::PointPrecision::Double});
    for (const Case& c : bodies) {
        SCOPED_TRACE(c.name);
        const auto engine = test::engine_of(c.mesh, c.precision);
        for (const FaceId seed : {FaceId(0), FaceId(engine->face_count() / 2)}) {
            engine->_seed = seed;
            engine->flat_tol_deg = FLAT_TOL_DEG;
            const int sign = _auto_pick_sign(*engine, seed);
            std::vector<std::pair<double, FaceSet>> steps;
            AutoTuneCallbacks cb;
            cb.clock = [t = 0.0]() mutable { return t += 0.001; };
            cb.angle_done = [&](double angle, const FaceSet& region) { steps.emplace_back(angle, region); };
            run_auto_tune(*engine, 10.0, nullptr, cb);
            ASSERT_EQ(steps.size(), 20u);
            for (const auto& [angle, region] : steps) EXPECT_EQ(region, plain_growth(*engine, seed, sign, angle)) << angle;
        }
    }
}

// The same with a barrier: a wall of faces across one plate of a large valley with a gap at its
// end, so that the steps' regions pass round it; the seed may lie on the wall.
TEST(SmartSelectReference, SearchStepsWithABarrierHoldThePlainGrowthsRegions) {
    constexpr int half = 200, ny = 400;
    const auto engine = test::engine_of(test::valley_plates(half, ny, 3.2), geom::PointPrecision::Double);
    ASSERT_EQ(engine->face_count(), std::size_t(4 * half * ny));
    std::vector<FaceId> wall;
    for (int j = 0; j < ny - 20; ++j)
        for (int t = 0; t < 2; ++t) wall.push_back(FaceId(2 * (50 * ny + j) + t));  // cells of column 50
    const FaceSet blocked = FaceSet::from_unsorted(wall);
    for (const FaceId seed : {FaceId(0), FaceId(2 * (50 * ny + 7)), FaceId(engine->face_count() - 1)}) {
        SCOPED_TRACE(seed);
        engine->_seed = seed;
        engine->flat_tol_deg = FLAT_TOL_DEG;
        const int sign = _auto_pick_sign(*engine, seed);
        std::vector<std::pair<double, FaceSet>> steps;
        AutoTuneCallbacks cb;
        cb.clock = [t = 0.0]() mutable { return t += 0.001; };
        cb.angle_done = [&](double angle, const FaceSet& region) { steps.emplace_back(angle, region); };
        run_auto_tune(*engine, 10.0, &blocked, cb);
        ASSERT_EQ(steps.size(), 20u);
        for (const auto& [angle, region] : steps) EXPECT_EQ(region, plain_growth(*engine, seed, sign, angle, &blocked)) << angle;
        EXPECT_GT(steps.back().second.size(), steps.front().second.size());
    }
}
