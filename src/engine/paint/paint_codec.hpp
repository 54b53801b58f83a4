#pragma once

// Paint strings: the slicers' per-triangle subdivision tree written as hexadecimal nibbles,
// read from the last character. Decoder, conforming decoder and encoder primitives.
// All arithmetic is plain double with each operation rounded on its own (this folder is
// built without contraction or fast math), so every machine gives the same bits.

#include "core/cancelled.hpp"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace morcela::paint {

using Point3 = std::array<double, 3>;
using Tri3 = std::array<Point3, 3>;
using Rgb8 = std::array<std::uint8_t, 3>;

using CancelProbe = std::function<bool()>;
using ProgressCallback = std::function<void(double)>;

// Reads nibbles from the end of the text; past its start every nibble is 0. The text must
// outlive the reader. A character that is not a hexadecimal digit throws std::invalid_argument.
class NibbleReader {
public:
    explicit NibbleReader(std::string_view text);
    int next() {
        const std::size_t i = pos_++;
        return i < text_.size() ? value(text_[text_.size() - 1 - i]) : 0;
    }

private:
    static int value(char c) {
        if (c <= '9') return c - '0';
        return (c | 0x20) - 'a' + 10;
    }
    std::string_view text_;
    std::size_t pos_ = 0;
};

struct PaintLeaf {
    Tri3 tri;
    int state = 0;
};

Point3 midpoint(const Point3& a, const Point3& b);
// The 2, 3 or 4 children of a split with n sides and special corner, child 0 first.
std::vector<Tri3> perform_split(const Point3& v0, const Point3& v1, const Point3& v2, int special, int n_split);
// Twice the area of the triangle projected on the second and third coordinates.
double tri_bary_area(const Point3& a, const Point3& b, const Point3& c);
// The state of the largest summed area (first met wins a tie); 0 without leaves.
int dominant_state(const std::vector<PaintLeaf>& leaves);
// Appends the leaves of one tree in reading order. Nodes deeper than 20 become state-0 leaves;
// from max_depth on a subtree is read whole and collapsed into its dominant state.
void decode_paint_triangle(const Point3& v0, const Point3& v1, const Point3& v2, NibbleReader& reader,
                           std::vector<PaintLeaf>& out, int depth = 0, std::optional<int> max_depth = std::nullopt);
// Depth cap of one triangle so that leaves stay about target_mm large; none without a target.
std::optional<int> tri_max_depth(const Point3& v0, const Point3& v1, const Point3& v2, double scale_factor,
                                 std::optional<double> target_mm);
Point3 bary_xyz(const Point3& b, const Point3& v0, const Point3& v1, const Point3& v2);
// Rows of p strictly inside segment x-y, by increasing parameter.
std::vector<Point3> points_on_segment(const std::vector<Point3>& p, const Point3& x, const Point3& y,
                                      double tol = 1e-09);

// The dominant state of one string on a triangle (the 3MF import's face colour): the tree is
// capped with tri_max_depth(scale 1, target_mm). Empty text gives 0; a bad text throws.
int dominant_paint_state(std::string_view text, const Point3& v0, const Point3& v1, const Point3& v2,
                         std::optional<double> target_mm);

struct PaintedTriangle {
    std::array<std::int64_t, 3> v{};
    std::string_view paint;  // empty: not painted
};

struct ColoredTriangle {
    Tri3 pts;
    Rgb8 rgb{};
};

struct ConformingOptions {
    ProgressCallback progress{};
    double prog_base = 0.0;
    double prog_span = 1.0;
    double scale_factor = 1.0;
    std::optional<double> target_mm = 0.8;
    CancelProbe should_cancel{};
    std::vector<std::int64_t>* out_tri_ids = nullptr;  // parallel to the result
    const std::vector<bool>* emit_flags = nullptr;     // false: constrains neighbours, emits nothing
};

// All painted triangles of one mesh as coloured sub-triangles without T-junctions among them.
// An unreadable string counts as unpainted. Throws Cancelled; then nothing is returned.
std::vector<ColoredTriangle> conforming_leaves(const Eigen::MatrixX3d& verts,
                                               const std::vector<PaintedTriangle>& triangles,
                                               const std::function<Rgb8(int)>& color_for_state,
                                               const Rgb8& base_rgb, const ConformingOptions& options = {});

// The same leaves as consecutive parts (one per thread range), with each leaf's position in
// triangles; joined in order they are conforming_leaves' result. out_tri_ids is not used.
struct ConformingParts {
    std::vector<std::vector<ColoredTriangle>> leaves;
    std::vector<std::vector<std::int64_t>> positions;
};
ConformingParts conforming_leaf_parts(const Eigen::MatrixX3d& verts, const std::vector<PaintedTriangle>& triangles,
                                      const std::function<Rgb8(int)>& color_for_state, const Rgb8& base_rgb,
                                      const ConformingOptions& options = {});

// ---- encoder primitives ----

class NibbleWriter {
public:
    void push(int nib) { nibbles_.push_back(static_cast<std::uint8_t>(nib & 15)); }
    // The nibbles in reverse push order, upper case; "" when nothing was pushed.
    std::string to_hex() const;

private:
    std::vector<std::uint8_t> nibbles_;
};

// Leaf nibbles of a state, 0 to 272; std::invalid_argument outside.
std::vector<int> state_nibbles(int state);
// The one-leaf string of a state: 1 gives "4", 3 gives "0C".
std::string encode_paint_state(int state);
// The same tree with every leaf state s replaced by state_map(s). pc must not be empty.
// Throws std::runtime_error "paint_color tree too deep" beyond depth 24, std::invalid_argument
// for a text that is not hexadecimal.
std::string rewrite_paint_states(std::string_view pc, const std::function<int(int)>& state_map);

struct UvLeaf {
    std::array<std::array<double, 2>, 3> uv;
    int state = 0;
};
// Leaves in the (u, v) frame with corners (0,0), (1,0), (0,1); "" gives the whole triangle at 0.
std::vector<UvLeaf> decode_leaves_uv(std::string_view pc);
double uv_edge_max(const std::array<std::array<double, 2>, 3>& tri);

}  // namespace morcela::paint
