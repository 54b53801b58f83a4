#pragma once

// The working state of one closed-curve cut, shared by the stages of the patch cut (internal).

#include "core/log.hpp"
#include "geom/geos_context.hpp"
#include "geom/point_key.hpp"
#include "spline/patch_cut.hpp"
#include "spline/patch_split.hpp"

#include <chrono>
#include <unordered_map>
#include <unordered_set>

namespace morcela::spline {

const core::Logger& patch_logger();

// One membrane as the cut sees it.
struct CutSurface {
    PatchPtr patch;  // offset copy for a pre-cut surface
    int sign = 1;
    int patch_index = 0;
    std::shared_ptr<const PairList> pairs;
    std::vector<Vec3> normal;                // per membrane triangle, unit (zero when degenerate)
    std::vector<Vec3> origin;                // its corner 0
    std::vector<std::array<Vec3, 3>> inward; // unit inward side normals
    MembraneFrame frame;
};

struct Chunk {
    std::int32_t tri = 0;
    std::int32_t surface = 0;
    std::array<Vec3, 2> p;
    Vec3 arrow = Vec3::Zero();
    std::array<EndLabel, 2> label;
    std::array<std::int64_t, 2> vid{};
    std::array<std::int32_t, 2> node{};
};

using geom::PointKey;
using geom::PointKeyHash;
using geom::point_key;

// The new vertices of the cut, numbered after the model's, each one exact coordinate triple.
class ExactVertices {
public:
    explicit ExactVertices(std::int64_t offset = 0) : offset_(offset) {}
    std::int64_t add(const Vec3& p) {
        const auto [it, fresh] = index_.try_emplace(point_key(p), offset_ + std::int64_t(points_.size()));
        if (fresh) points_.push_back(p);
        return it->second;
    }
    std::optional<std::int64_t> lookup(const Vec3& p) const {
        const auto it = index_.find(point_key(p));
        if (it == index_.end()) return std::nullopt;
        return it->second;
    }
    // Forgets every point added after the first count.
    void truncate(std::size_t count) {
        while (points_.size() > count) {
            index_.erase(point_key(points_.back()));
            points_.pop_back();
        }
    }
    std::size_t size() const { return points_.size(); }
    std::int64_t offset() const { return offset_; }
    const Vec3& point(std::int64_t id) const { return points_[std::size_t(id - offset_)]; }
    const std::vector<Vec3>& points() const { return points_; }

private:
    std::int64_t offset_;
    std::vector<Vec3> points_;
    std::unordered_map<PointKey, std::int64_t, PointKeyHash> index_;
};

struct SubTri {
    TriIds v{};
    std::int8_t side = 1;  // +1 towards the arrow, -1 the other side
    std::int32_t parent = 0;
    std::int32_t surface = -1;
};

struct Curve {
    int surface = 0;
    bool open = false;
    bool kept = false;
};

struct Cap {
    std::vector<TriIds> tris;                  // counter-clockwise in the surface's frame
    double area = 0.0;
    std::vector<std::int64_t> exterior_ids;
    std::vector<Eigen::Vector2d> exterior2d;
    std::optional<geom::PolygonRings> polygon; // exact caps only
};

struct BlockCap {
    int surface = 0;
    bool reversed = false;
};

// What one piece is made of, and its bulk prepared once: the model vertices it uses in
// increasing order and its intact triangles already numbered on them, so that a second stage
// only adds the cut faces.
struct PieceSkeleton {
    std::vector<std::size_t> subs;
    std::int32_t intact_block = -1;
    std::vector<BlockCap> caps;
    std::vector<std::int32_t> model_used;
    Eigen::MatrixX3i intact_local;  // laid out as a piece's faces, copied in column blocks
    std::vector<geom::Rgb> intact_rgb;
    std::vector<std::int32_t> intact_src;
    // Sides of its intact triangles that do not pair inside the piece (by vertex number).
    std::vector<std::pair<std::int64_t, std::int64_t>> frontier;
};

struct BlockSkeleton {
    std::vector<PieceSkeleton> pieces;  // in piece order
};

struct PatchCutState {
    std::shared_ptr<const geom::IndexedMesh> model;
    std::int64_t n_model = 0;  // vertices
    bool has_rgb = false, has_src = false;
    geom::Rgb cap_color = DEFAULT_CAP_COLOR;
    double half_gap = 0.0;
    bool precut = false;
    std::shared_ptr<PatchReuse> reuse;
    std::vector<PatchPtr> patches;
    std::vector<CutSurface> surfaces;
    CancelProbe cancel;
    std::chrono::steady_clock::time_point started;

    std::vector<Chunk> chunks;
    std::vector<Vec3> nodes;
    ExactVertices verts;

    std::vector<int> chunk_curve;
    std::vector<Curve> curves;
    std::vector<int> main_curve;  // per surface

    std::vector<SubTri> subs;
    std::vector<char> handled;
    std::vector<Segment3> contour;
    std::vector<std::int32_t> chunk_order;  // chunks sorted by model triangle

    PatchStats stats;
    PatchClosure closure;

    // Cut-line tables (kept chunks with distinct ends).
    std::uint64_t big = 1;
    std::unordered_map<std::uint64_t, int> cutline;  // output key -> surface
    std::unordered_set<std::uint64_t> model_cutline;  // model key (canonical ends)
    std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> barren;  // per surface

    std::vector<Cap> caps, bare_caps;
    std::size_t bare_vertex_count = 0;

    // Blocks: per intact triangle (-1 for the handled ones) and per sub-triangle.
    int n_blocks = 0;
    std::vector<std::int32_t> intact_block;
    std::vector<std::int32_t> sub_block;
    std::vector<int> block_order;
    std::vector<std::vector<BlockCap>> block_caps;
    BlockSkeleton skeleton;
    std::optional<PatchCutResult> joined_result;

    Vec3 point(std::int64_t id) const {
        return id < n_model ? Vec3(model->V.row(id).transpose()) : verts.point(id);
    }
    std::int64_t output_canon(std::int64_t id) const {
        return id < n_model ? reuse->canon[std::size_t(id)] : reuse->n_canon + (id - n_model);
    }
    // Keys of two numbers: min x base + max, below base^2, which must fit in 64 bits (checked
    // before `big` is used, and for the model's canonical count when the body is read).
    static bool key_base_fits(std::uint64_t base) { return base <= (std::uint64_t(1) << 32); }
    std::uint64_t output_key(std::int64_t a, std::int64_t b) const {
        const auto ca = std::uint64_t(output_canon(a)), cb = std::uint64_t(output_canon(b));
        return std::min(ca, cb) * big + std::max(ca, cb);
    }
    std::uint64_t model_key(std::int64_t a, std::int64_t b) const {  // model vertices
        const auto ca = std::uint64_t(reuse->canon[std::size_t(a)]), cb = std::uint64_t(reuse->canon[std::size_t(b)]);
        return std::min(ca, cb) * std::uint64_t(reuse->n_canon) + std::max(ca, cb);
    }
    void poll(const char* what = "Spline patch cut: interrupted on request") const {
        if (cancel && cancel()) {
            patch_logger().info(what);
            throw Cancelled();
        }
    }
};

// The stages, in order.
std::shared_ptr<PatchReuse> build_reuse(const geom::IndexedMesh& model);
void setup_surfaces(PatchCutState& s);
void compute_chunks(PatchCutState& s);
void form_curves(PatchCutState& s);
void select_main_curves(PatchCutState& s);
void split_passes(PatchCutState& s);
void build_caps(PatchCutState& s);
// The pyramid tenon on the cap of one surface; true when placed.
bool place_tenon(PatchCutState& s, int surface, const TenonSettings& tenon);

// A cap as a mesh of its own: its vertices in increasing number order, renumbered; with `used`,
// the number of each.
geom::IndexedMesh cap_mesh(const PatchCutState& s, const Cap& cap, std::vector<std::int64_t>* used = nullptr);

// The refusal data of a surface without main curve.
void attach_refusal_data(const PatchCutState& s, SplineCutError& error, int surface);
// Distance from a point to a membrane's rim (its closed outer contour).
double rim_distance(const CutSurface& surface, const Vec3& p);

}  // namespace morcela::spline
