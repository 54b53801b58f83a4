#pragma once

// The Optimize sweep: the body cut in slabs of one cut step along an axis from a handle
// plane, each slab covered by a grid of cut-step cells laid over its own material, the
// occupied cells kept as boxes; the axis with the fewest boxes wins.

#include "core/error.hpp"
#include "optimizesplit/material_mask.hpp"
#include "planning/cubes.hpp"

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace morcela::optimizesplit {

using planning::Vec3;

inline constexpr int MAX_SLABS = 1000;  // slabs per sweep, empty ones and the tail included
inline constexpr double INNER_CAP_PROBE_DELTA_MM = 0.2;

// u low, u high, v low, v high
using Rect = std::array<double, 4>;
// (i, j): i along u, j along v
using CellKey = std::pair<int, int>;
// (slab index, i, j)
using BoxKey = std::array<int, 3>;

struct SlabRecord {
    double lo = 0.0;
    double hi = 0.0;
    std::map<CellKey, Rect> cells;  // in cell order: i outer, j inner
};

// Joint zones and lap rectangles of the faces of each box, filled at Split time.
struct SplitZones {
    std::map<BoxKey, planning::PerFace<std::vector<planning::JointZone>>> tenon_zones;
    std::map<BoxKey, planning::PerFace<std::vector<planning::LapRect>>> lap_rects;
    bool ready = false;
};

struct Sweep {
    int ai = 0;                     // sweep axis
    std::array<int, 2> dims{1, 2};  // u axis, v axis
    std::vector<std::array<double, 6>> boxes;  // xmin, xmax, ymin, ymax, zmin, zmax, production order
    std::vector<SlabRecord> slabs;             // slabs holding a cell, production order
    SplitZones zones;
};

struct SweepOptions {
    Vec3 steps{};         // cut step per axis, mm
    double margin = 1.0;  // mm beyond the material
    bool centered = false;
    bool invert = false;
    bool equal_pieces = false;
};

// A sweep that would leave material out of every box or make a box the printer cannot hold.
class SweepRefused : public InputError {
public:
    enum class Kind { TooManySlabs, OversizedBox };
    SweepRefused(Kind kind, int axis, const std::string& message) : InputError(message), kind_(kind), axis_(axis) {}
    Kind kind() const { return kind_; }
    int axis() const { return axis_; }

private:
    Kind kind_;
    int axis_;
};

using StepFn = std::function<void()>;

// Cell edges of an extent cut in the fewest equal shares of at most size, the end edges one
// margin beyond it.
std::vector<double> equal_edges(double lo, double hi, double size, double margin);
// First and last cell (clamped to the cells of edges) of a face spanning [fmin, fmax].
std::pair<int, int> face_cells(const std::vector<double>& edges, double fmin, double fmax);

// (u min, u max, v min, v max) of faces on the plane across axis, read from the body when
// asked (no copy of a slab's faces), or given as a list.
class FaceExtents {
public:
    FaceExtents(const BodyArrays& arrays, int axis, std::span<const std::int32_t> faces);
    explicit FaceExtents(std::span<const Rect> extents) : given_(extents) {}

    std::size_t size() const { return arrays_ ? faces_.size() : given_.size(); }
    Rect operator[](std::size_t n) const;
    // The rectangle around every extent; the faces must not be empty.
    Rect bounds() const;

private:
    const BodyArrays* arrays_ = nullptr;
    std::array<int, 2> uv_{};
    std::span<const std::int32_t> faces_;
    std::span<const Rect> given_;
};

// Occupied cells of a slab: the grid over the mask's lit rectangle widened by the face
// extents; a cell is kept when it holds a lit pixel or meets a face extent. The mask may be
// absent (faces that light nothing): the extents alone decide then.
std::map<CellKey, Rect> boxes_for_slab(const std::optional<FilledMask>& mask, double size_u, double size_v,
                                       double margin, bool centered, bool equal_pieces,
                                       const FaceExtents& face_extents);

// Slabs the sweep of an axis will process (for a progress total), at most MAX_SLABS.
int estimate_slab_count(const std::optional<double>& anchor, double step, double bmin, double bmax,
                        const SweepOptions& options);

// The sweep of one axis from its anchor; none without anchor or with a step not above 0.
// Throws SweepRefused when the slab bound would leave material out or a box (the tail box
// included) exceeds the cut steps by more than the two margins. step runs once per slab.
std::optional<Sweep> sweep_axis_boxes(const BodyArrays& arrays, MaskRasterizer& rasterizer, int axis,
                                      const std::optional<double>& anchor, const SweepOptions& options,
                                      const StepFn& step = {}, MaskCounters* counters = nullptr);

// Whether every box stays within the cut steps plus the two margins on each axis.
bool boxes_fit(const std::vector<std::array<double, 6>>& boxes, const Vec3& steps, double margin);

// The axis with the fewest boxes among those with a sweep, X before Y before Z on ties.
std::optional<int> pick_winner(const std::array<const Sweep*, 3>& sweeps);
// "X 12 / Y 15 / Z n/a"
std::string boxes_detail(const std::array<const Sweep*, 3>& sweeps);

// One box per cell, slab by slab: named "k.i.j", probe delta 0.2, with the sweep's zones and
// lap rectangles of that box when the Split preparation has made them.
std::vector<planning::CubeSpec> build_optimize_cubes(const Sweep& sweep);

}  // namespace morcela::optimizesplit
