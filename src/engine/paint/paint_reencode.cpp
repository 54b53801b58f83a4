/*
 * Carries the colours of a fine triangle soup over to a decimated mesh, giving each face a base
 * colour, a paint string and a dominant colour. The steps run in a fixed order on one shared
 * state, because each reads arrays filled by earlier ones. Leaves and faces are first matched both
 * ways by nearest centroid. Faces whose surroundings show a single colour are settled cheaply, and
 * the rest become payloads for an exact subdivision. Payloads go to an external helper, else to a
 * thread pool when there are enough of them, else through a plain loop. A cancel request leaves as
 * a Cancelled exception, while a failing helper or pool falls back to the next way.
 */
#include "paint/paint_reencode.hpp"

#include "core/log.hpp"
#include "core/text_error.hpp"
#include "geom/kdtree.hpp"
#include "paint/compute_color.hpp"
#include "paint/paint_layer.hpp"
#include "paint/piece_fine.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace morcela::paint {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.paint.paint_reencode"); }

// The triangle each face is encoded against: leaves are first put into the face's own uv basis, so
// clipping and subdivision work on this one shape.
constexpr UvTri kUnit = {Uv{0.0, 0.0}, Uv{1.0, 0.0}, Uv{0.0, 1.0}};

[[noreturn]] void fail(std::string_view key) { throw core::TextError("paint", key); }

// An empty probe means the run cannot be cancelled.
void check_cancel(const CancelProbe& cancel) {
    if (cancel && cancel()) throw Cancelled();
}

void report(const ProgressCallback& cb, double f) {
    if (cb) cb(f);
}

// Faces sharing an edge, both directions.
std::vector<std::vector<std::size_t>> edge_neighbours(const Eigen::MatrixX3i& faces) {
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_edge;
    for (Eigen::Index f = 0; f < faces.rows(); ++f)
        for (int k = 0; k < 3; ++k) {
            auto a = static_cast<std::uint32_t>(faces(f, k)), b = static_cast<std::uint32_t>(faces(f, (k + 1) % 3));
            // Ordering the two ends gives both directions of an edge the same key: 7 to 3 and 3 to
            // 7 both become (3 << 32) | 7.
            if (a > b) std::swap(a, b);
            by_edge[(std::uint64_t{a} << 32) | b].push_back(static_cast<std::size_t>(f));
        }
    std::vector<std::vector<std::size_t>> out(static_cast<std::size_t>(faces.rows()));
    // Every pair on an edge is linked, so an edge shared by three or more faces joins all of them.
    for (const auto& [edge, list] : by_edge)
        for (std::size_t i = 0; i < list.size(); ++i)
            for (std::size_t j = 0; j < list.size(); ++j)
                if (list[i] != list[j]) out[list[i]].push_back(list[j]);
    // Two faces can share more than one edge and would then be listed twice. Sorting also makes
    // the lists independent of the hash map's order.
    for (auto& n : out) {
        std::sort(n.begin(), n.end());
        n.erase(std::unique(n.begin(), n.end()), n.end());
    }
    return out;
}

}  // namespace

// Gives each colour a unique number that can be compared and used as a map key: {255, 128, 0}
// becomes 16711680 + 32768 + 0 = 16744448.
std::uint32_t _pack_rgb(const Rgb8& rgb) {
    return static_cast<std::uint32_t>(rgb[0]) * 65536u + static_cast<std::uint32_t>(rgb[1]) * 256u + rgb[2];
}

// Moves the leaves into the face's uv basis, encodes the subdivision there, then picks as dominant
// the state covering the most of the face. A face without a basis returns dominant -1, which
// apply() counts as degenerate.
ExactEncoded _encode_one_exact(const ExactPayload& payload, double floor_mm) {
    const auto basis = _tri_uv_basis(payload.corners[0], payload.corners[1], payload.corners[2]);
    if (!basis) return {payload.face, {}, -1};
    std::vector<UvLeaf> leaves;
    leaves.reserve(payload.leaves.size());
    for (std::size_t i = 0; i < payload.leaves.size(); ++i) {
        UvLeaf leaf;
        for (std::size_t k = 0; k < 3; ++k) {
            const auto& c = payload.leaves[i];
            leaf.uv[k] = _uv_of(Eigen::Vector3d(c[3 * k], c[3 * k + 1], c[3 * k + 2]), *basis);
        }
        leaf.state = payload.states[i];
        leaves.push_back(leaf);
    }
    ExactEncoded out{payload.face, {}, 0};
    // The floor is a length in mm while uv space has unit edges, so it is divided by the longest
    // edge: 0.2 mm on a 4 mm edge gives 0.05. The lower bound on the edge prevents a division by
    // zero.
    out.paint = _encode_subregion(kUnit, leaves, {}, SUBREGION_MAX_DEPTH,
                                  floor_mm / std::max(payload.longest_edge, 1e-09));
    std::vector<std::pair<int, double>> sums;
    for (const UvLeaf& leaf : leaves) {
        // Leaves may reach beyond the face, so only the part inside it counts towards the dominant
        // state.
        const std::vector<Uv> clip = _sh_clip_triangle(leaf.uv, kUnit);
        if (clip.size() < 3) continue;
        const double a = std::abs(_poly_area2(clip));
        // Written as a negation so that a NaN area is skipped as well as a zero one.
        if (!(a > 0)) continue;
        auto it = std::find_if(sums.begin(), sums.end(), [&](const auto& s) { return s.first == leaf.state; });
        if (it == sums.end())
            sums.emplace_back(leaf.state, a);
        else
            it->second += a;
    }
    // Starting below zero lets the first sum win. If no leaf overlaps the face, dominant stays 0,
    // the base colour.
    double best = -1;
    for (const auto& [state, sum] : sums)
        if (sum > best || (sum == best && state < out.dominant)) best = sum, out.dominant = state;
    return out;
}

// Writes the request to an exchange folder, runs the helper on it and checks its answer before
// returning anything. Apart from a cancel, a failure is logged and gives nullopt, so the caller
// can encode locally. Answers come back in the order of mixed.
std::optional<std::vector<ExactEncoded>> _encode_mixed_via_exe(
    const std::filesystem::path& exe, const std::vector<ExactPayload>& mixed,
    const std::vector<std::vector<std::int32_t>>& candidates, const std::vector<float>& leaf_corners,
    const std::vector<std::int16_t>& leaf_states, double floor_mm, const ProgressCallback& progress_cb,
    const CancelProbe& should_cancel) {
    const auto t0 = std::chrono::steady_clock::now();
    try {
        // One candidate list per face and nine coordinates per leaf; the file layout below relies
        // on both.
        if (candidates.size() != mixed.size() || leaf_corners.size() != 9 * leaf_states.size())
            throw std::invalid_argument("inconsistent request");
        ExchangeFolder dir("mcl_paint_encode_");
        const std::filesystem::path in_path = dir.dir / "in.bin", out_path = dir.dir / "out.bin";
        const auto F = static_cast<std::int64_t>(mixed.size());
        {
            // The inner scope closes the stream before the helper process is started.
            std::ofstream out(in_path, std::ios::binary);
            // Values are written as raw bytes in native order and without padding, so the type
            // passed in decides the width in the file. That is why the integers below are given
            // explicit widths.
            auto put = [&](const auto& v) { out.write(reinterpret_cast<const char*>(&v), sizeof v); };
            std::int64_t K = 0;
            for (const auto& c : candidates) K += static_cast<std::int64_t>(c.size());
            // The fixed part is 40 bytes: magic, 32-bit version, three 64-bit counts (faces,
            // leaves, candidates in total) and the floor as a double. The arrays follow in this
            // order: face corners, longest edges, leaf corners, leaf states, candidate offsets,
            // candidates.
            out.write("MCPE", 4);
            put(std::int32_t{1});
            put(F);
            put(static_cast<std::int64_t>(leaf_states.size()));
            put(K);
            put(floor_mm);
            for (const ExactPayload& p : mixed)
                for (const auto& c : p.corners)
                    for (int k = 0; k < 3; ++k) put(c[k]);
            for (const ExactPayload& p : mixed) put(p.longest_edge);
            out.write(reinterpret_cast<const char*>(leaf_corners.data()), static_cast<std::streamsize>(leaf_corners.size() * 4));
            out.write(reinterpret_cast<const char*>(leaf_states.data()), static_cast<std::streamsize>(leaf_states.size() * 2));
            std::int64_t off = 0;
            // One more offset than there are faces, so list i spans offset i to offset i + 1.
            // Lists of 3 and 2 candidates give 0, 3, 5.
            put(off);
            for (const auto& c : candidates) put(off += static_cast<std::int64_t>(c.size()));
            for (const auto& c : candidates) out.write(reinterpret_cast<const char*>(c.data()), static_cast<std::streamsize>(c.size() * 4));
            if (!out) throw std::runtime_error("cannot write the request");
        }
        const ProcessOutcome run = run_compute_color_process(
            exe, in_path, out_path, [&](double p) { report(progress_cb, 0.35 + 0.65 * p); }, should_cancel);
        if (run.exit_code != 0) {
            logger().warning("[SimColor] compute_color(encode) code ", run.exit_code, " : ", run.error_text);
            return std::nullopt;
        }
        std::ifstream in(out_path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The answer starts with 16 bytes: magic, 32-bit version and 64-bit face count. They must
        // be present before the copies below may read them.
        if (bytes.size() < 16 || bytes.compare(0, 4, "MCPR") != 0) {
            logger().warning("[SimColor] invalid encode output (header)");
            return std::nullopt;
        }
        std::int32_t version = 0;
        std::int64_t n = 0;
        std::memcpy(&version, bytes.data() + 4, 4);
        std::memcpy(&n, bytes.data() + 8, 8);
        // Requiring the requested face count also bounds n before sizes are computed from it.
        if (version != 1 || n != F) {
            logger().warning("[SimColor] invalid encode output (v", version, ", n=", n, ")");
            return std::nullopt;
        }
        const std::size_t un = static_cast<std::size_t>(n);
        // The header is followed by one 32-bit state per face and n + 1 64-bit offsets, then the
        // joined strings. For n = 2 the strings start at 16 + 8 + 24 = 48.
        const std::size_t strings_at = 16 + 4 * un + 8 * (un + 1);
        if (bytes.size() < strings_at) {
            logger().warning("[SimColor] truncated encode output");
            return std::nullopt;
        }
        std::vector<std::int64_t> offsets(un + 1);
        std::memcpy(offsets.data(), bytes.data() + 16 + 4 * un, 8 * (un + 1));
        // The offsets must start at 0, never decrease and end exactly at the last byte. Otherwise
        // the substr calls below would cut out wrong or negative lengths.
        bool ok = offsets[0] == 0 && static_cast<std::size_t>(offsets[un]) == bytes.size() - strings_at;
        for (std::size_t i = 0; ok && i < un; ++i) ok = offsets[i] <= offsets[i + 1];
        if (!ok) {
            logger().warning("[SimColor] truncated encode output");
            return std::nullopt;
        }
        std::vector<ExactEncoded> out(un);
        for (std::size_t i = 0; i < un; ++i) {
            std::int32_t state = 0;
            std::memcpy(&state, bytes.data() + 16 + 4 * i, 4);
            // The answer holds no face numbers; its position alone ties it to the request.
            out[i].face = mixed[i].face;
            out[i].dominant = state;
            out[i].paint = bytes.substr(strings_at + static_cast<std::size_t>(offsets[i]),
                                        static_cast<std::size_t>(offsets[i + 1] - offsets[i]));
            // Paint strings may hold hexadecimal digits only. One bad string rejects the whole
            // answer, so the result never mixes faces from a broken reply.
            for (char c : out[i].paint)
                if (!std::isxdigit(static_cast<unsigned char>(c))) {
                    logger().warning("[SimColor] invalid encode output (paint string)");
                    return std::nullopt;
                }
        }
        logger().debug("[SimColor] compute_color(encode): ", un, " faces in ",
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), " s");
        return out;
    } catch (const Cancelled&) {
        // A cancel must not become nullopt, or the caller would start the slower local encoding
        // instead of stopping.
        throw;
    } catch (const std::exception& e) {
        logger().warning("[SimColor] compute_color(encode) failed: ", e.what());
        return std::nullopt;
    }
}

namespace {

// One re-encode: the fine leaves and the new faces side by side, each step filling the arrays
// the next ones read.
struct Reencode {
    // Only references are kept, so the arguments must outlive this object.
    Reencode(const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces, const FineRender& fine,
             const PaintTable& table, const ProgressCallback& progress_cb, const CancelProbe& should_cancel)
        : points(points), faces(faces), fine(fine), table(table), progress_cb(progress_cb), should_cancel(should_cancel) {}

    const Eigen::MatrixX3d& points;
    const Eigen::MatrixX3i& faces;
    const FineRender& fine;
    const PaintTable& table;
    const ProgressCallback& progress_cb;
    const CancelProbe& should_cancel;
    std::size_t n = 0;  // faces
    std::size_t L = 0;  // fine leaves

    // Fine leaves in body coordinates, their colours, states, centroids and normals.
    Eigen::MatrixX3d fp;
    // target is the detail size taken from the body's extent, far the distance from which a face
    // is counted as remote, and floor_mm the size limit handed to the encoders.
    double target = 0, far = 0, floor_mm = 0;
    // Packed palette colour to paint state. States count from 1, since 0 means the face's base
    // colour.
    std::unordered_map<std::uint32_t, int> state_of_colour;
    std::vector<std::uint32_t> leaf_colour;
    std::vector<int> leaf_state;
    Eigen::MatrixX3d leaf_centroid;
    std::vector<Eigen::Vector3d> leaf_normal;

    // Faces.
    std::vector<std::array<Eigen::Vector3d, 3>> corner;
    Eigen::MatrixX3d face_centroid;
    std::vector<Eigen::Vector3d> face_normal;
    // Longest edge of each face, which scales the floor during encoding.
    std::vector<double> ledge;

    // Nearest both ways.
    std::optional<geom::KdTree> leaf_tree;
    // leaf_face[k] is the face nearest to leaf k, and face_leaf[f] the leaf nearest to face f. The
    // two need not agree, and a face may be nearest to no leaf at all.
    std::vector<geom::KdTree::Hit> leaf_face, face_leaf;

    // Own leaves per face (nearest to it), in leaf order.
    std::vector<std::size_t> own_begin, own;
    // uniform stays true for a face without own leaves, so own_colour means something only where
    // has_own is set.
    std::vector<bool> has_own, uniform;
    std::vector<std::uint32_t> own_colour;
    std::vector<std::vector<std::size_t>> neighbours;

    // Vertex screen.
    std::vector<bool> v_has, v_dirty;
    std::vector<std::uint32_t> v_colour;

    ReencodeResult res;
    // Paint state covering most of each face, with 0 for the base colour.
    std::vector<int> dominant;
    std::map<int, std::string> single_cache;
    std::vector<std::size_t> mixed_candidates;
    std::vector<ExactPayload> payloads;
    // Leaf numbers in the same order as payloads. The helper gets these with one shared leaf
    // array, while local encoding uses the copies inside the payloads.
    std::vector<std::vector<std::int32_t>> payload_cands;
    // Names the encoding route for the closing log line only.
    std::string path = "sequential";

    // Must run first: it sets n and L, which size the arrays of the later steps, and rejects input
    // that would index out of range.
    void check_input() {
        n = static_cast<std::size_t>(faces.rows());
        if (n == 0) fail(core::text_key("paint", "the decimated mesh is empty or names a missing point"));
        // Comes after the empty test because minCoeff needs at least one entry.
        if (faces.minCoeff() < 0 || faces.maxCoeff() >= points.rows()) fail(core::text_key("paint", "the decimated mesh is empty or names a missing point"));
        const FineSoup& soup = fine.soup;
        if (soup.rgb.size() != soup.points.size() || soup.points.size() < 9)
            fail(core::text_key("paint", "the fine render has no colours"));
        // A leaf takes nine numbers: three corners with three coordinates, matched by three colour
        // channels per corner.
        L = soup.points.size() / 9;
        if (fine.src_of_fine.size() != L) fail(core::text_key("paint", "the fine render has no colours"));
    }

    void read_leaves(int detail_divisor, const std::optional<Eigen::Matrix4d>& xform) {
        const FineSoup& soup = fine.soup;
        fp.resize(static_cast<Eigen::Index>(3 * L), 3);
        for (std::size_t i = 0; i < 3 * L; ++i)
            for (int c = 0; c < 3; ++c) fp(static_cast<Eigen::Index>(i), c) = soup.points[3 * i + static_cast<std::size_t>(c)];
        // Moving the leaves before anything is measured puts them in the same space as the new
        // faces; the distances and normals below depend on that.
        if (xform) {
            fp = apply_xform(xform, fp);
            logger().info("[SimColor] fine leaves moved into body space (the sidecar's xform)");
        }
        const Eigen::Vector3d extent = fp.colwise().maxCoeff() - fp.colwise().minCoeff();
        // The longest side of the bounding box divided by the divisor: 200 mm with a divisor of
        // 400 gives 0.5 mm. A zero divisor gives 0 and is refused below, as is a NaN.
        target = detail_divisor == 0 ? 0.0 : extent.maxCoeff() / detail_divisor;
        if (!(target > 0)) fail(core::text_key("paint", "invalid detail target"));
        far = CAP_FAR_FACTOR * target;
        // Encoding never goes finer than the detail target, even where the fixed floor would allow
        // it.
        floor_mm = std::max(REENCODE_FLOOR_MM, target);

        // If the palette holds a colour twice, the later entry decides its state.
        for (std::size_t i = 0; i < table.palette.size(); ++i) state_of_colour[_pack_rgb(table.palette[i])] = static_cast<int>(i) + 1;
        leaf_colour.resize(L);
        leaf_state.assign(L, 0);
        leaf_centroid.resize(static_cast<Eigen::Index>(L), 3);
        leaf_normal.resize(L);
        std::size_t unknown = 0;
        for (std::size_t k = 0; k < L; ++k) {
            const auto r = static_cast<Eigen::Index>(3 * k);
            const Eigen::Vector3d v0 = fp.row(r), v1 = fp.row(r + 1), v2 = fp.row(r + 2);
            // A leaf has a single colour, read from its first corner; the other two corners are
            // not looked at.
            leaf_colour[k] = _pack_rgb({soup.rgb[9 * k], soup.rgb[9 * k + 1], soup.rgb[9 * k + 2]});
            leaf_centroid.row(static_cast<Eigen::Index>(k)) = ((v0 + v1 + v2) / 3.0).transpose();
            // Left unnormalised, because pass_mixed() uses only the sign of its dot product.
            leaf_normal[k] = (v1 - v0).cross(v2 - v0);
            const auto it = state_of_colour.find(leaf_colour[k]);
            if (it != state_of_colour.end()) {
                leaf_state[k] = it->second;
            } else {
                // A negative source row turns into a huge value in the cast and so fails the range
                // test. Leaves counted here keep state 0.
                const auto row = static_cast<std::size_t>(fine.src_of_fine[k]);
                if (row >= table.rows() || leaf_colour[k] != _pack_rgb(table.base_rgb[row])) ++unknown;
            }
        }
        if (unknown)
            logger().info("[SimColor] ", unknown, " leaf(s) of unknown colour (neither palette nor source base), taken as state 0");
    }

    void read_faces() {
        corner.resize(n);
        face_centroid.resize(static_cast<Eigen::Index>(n), 3);
        face_normal.resize(n);
        ledge.resize(n);
        for (std::size_t f = 0; f < n; ++f) {
            for (int k = 0; k < 3; ++k) corner[f][static_cast<std::size_t>(k)] = points.row(faces(static_cast<Eigen::Index>(f), k)).transpose();
            const auto& p = corner[f];
            face_centroid.row(static_cast<Eigen::Index>(f)) = ((p[0] + p[1] + p[2]) / 3.0).transpose();
            face_normal[f] = (p[1] - p[0]).cross(p[2] - p[0]);
            // The longest of the three sides, later used to express the floor relative to the
            // face.
            ledge[f] = std::max(std::max((p[1] - p[0]).norm(), (p[2] - p[1]).norm()), (p[0] - p[2]).norm());
        }
    }

    // Matches by centroid distance in both directions. The face tree is needed only here, the leaf
    // tree again in pass_mixed().
    void find_nearest() {
        const geom::KdTree face_tree(face_centroid);
        leaf_tree.emplace(leaf_centroid);
        leaf_face = face_tree.nearest_all(leaf_centroid);
        face_leaf = leaf_tree->nearest_all(face_centroid);
        check_cancel(should_cancel);
        report(progress_cb, 0.15);
    }

    // A leaf whose source row is outside the table gets mid grey, so each face still has a base
    // colour.
    Rgb8 base_of_leaf(std::size_t k) const {
        const auto row = static_cast<std::size_t>(fine.src_of_fine[k]);
        return row < table.rows() ? table.base_rgb[row] : Rgb8{128, 128, 128};
    }

    void start_result() {
        res.paint_strs.assign(n, {});
        res.base_rgb.resize(n);
        res.palette = table.palette;
        dominant.assign(n, 0);
        // The base colour comes from the leaf nearest to the face's centroid, so find_nearest()
        // must have run.
        for (std::size_t f = 0; f < n; ++f) res.base_rgb[f] = base_of_leaf(static_cast<std::size_t>(face_leaf[f].index));
    }

    // Sorts the leaves by their nearest face in linear time: count, sum up, then place. Afterwards
    // it notes for each face whether its leaves share one colour.
    void group_own_leaves() {
        own_begin.assign(n + 1, 0);
        // Counts go one slot to the right so that the running sum turns them into start positions:
        // counts 2, 0, 1 give 0, 2, 2, 3.
        for (std::size_t k = 0; k < L; ++k) ++own_begin[static_cast<std::size_t>(leaf_face[k].index) + 1];
        for (std::size_t f = 0; f < n; ++f) own_begin[f + 1] += own_begin[f];
        own.resize(L);
        {
            // A separate copy serves as write positions, because own_begin must keep the starts.
            // Visiting leaves in ascending order keeps each group sorted.
            std::vector<std::size_t> fill(own_begin.begin(), own_begin.end() - 1);
            for (std::size_t k = 0; k < L; ++k) own[fill[static_cast<std::size_t>(leaf_face[k].index)]++] = k;
        }
        has_own.assign(n, false);
        uniform.assign(n, true);
        own_colour.assign(n, 0);
        for (std::size_t f = 0; f < n; ++f) {
            if (own_begin[f] == own_begin[f + 1]) continue;
            has_own[f] = true;
            own_colour[f] = leaf_colour[own[own_begin[f]]];
            for (std::size_t j = own_begin[f]; j < own_begin[f + 1]; ++j)
                if (leaf_colour[own[j]] != own_colour[f]) uniform[f] = false;
        }
        neighbours = edge_neighbours(faces);
    }

    // Finds colour borders that pass through a single vertex. Edge neighbours alone miss them,
    // since faces meeting only at a corner share no edge.
    void screen_vertices() {
        const auto nv = static_cast<std::size_t>(points.rows());
        v_has.assign(nv, false);
        v_dirty.assign(nv, false);
        v_colour.assign(nv, 0);
        for (std::size_t f = 0; f < n; ++f) {
            if (!has_own[f]) continue;
            for (int k = 0; k < 3; ++k) {
                const auto v = static_cast<std::size_t>(faces(static_cast<Eigen::Index>(f), k));
                if (!v_has[v]) {
                    v_has[v] = true;
                    v_colour[v] = own_colour[f];
                } else if (v_colour[v] != own_colour[f]) {
                    v_dirty[v] = true;
                }
                // A face with mixed leaves spoils all three of its corners, whatever its first
                // colour is.
                if (!uniform[f]) v_dirty[v] = true;
            }
        }
    }

    const std::string& single_str(int state) {
        auto it = single_cache.find(state);
        // Inserting into a std::map leaves existing entries in place, so references returned
        // earlier stay valid.
        if (it == single_cache.end()) it = single_cache.emplace(state, encode_paint_state(state)).first;
        return it->second;
    }

    // Gives the face one colour. Its base colour needs no string, and a colour outside the palette
    // cannot be expressed, so that face keeps its base and is counted as an anomaly.
    void emit_simple(std::size_t f, std::uint32_t c) {
        if (c == _pack_rgb(res.base_rgb[f])) return;
        const auto it = state_of_colour.find(c);
        if (it == state_of_colour.end()) {
            ++res.stats.n_face_anom;
            return;
        }
        res.paint_strs[f] = single_str(it->second);
        dominant[f] = it->second;
    }

    // Pass A: a face whose own leaves, neighbours and corners show one colour takes it; the
    // others are candidates for the exact encoding.
    void pass_simple() {
        ReencodeStats& st = res.stats;
        for (std::size_t f = 0; f < n; ++f) {
            if (f % 1024 == 0) {
                check_cancel(should_cancel);
                report(progress_cb, 0.15 + 0.2 * static_cast<double>(f) / static_cast<double>(n));
            }
            // The distance is only counted here; the face is still coloured from its nearest leaf.
            if (face_leaf[f].distance > far) ++st.n_far;
            // Without own leaves the nearest leaf decides the colour, and the neighbours and
            // corners are tested against it.
            const std::uint32_t c = has_own[f] ? own_colour[f] : leaf_colour[static_cast<std::size_t>(face_leaf[f].index)];
            bool simple = uniform[f];
            for (std::size_t g : neighbours[f])
                if (has_own[g] && (!uniform[g] || own_colour[g] != c)) simple = false;
            if (simple) {
                for (int k = 0; k < 3 && simple; ++k) {
                    const auto v = static_cast<std::size_t>(faces(static_cast<Eigen::Index>(f), k));
                    // The loop ends at the first failing corner, so n_screen counts a face at most
                    // once, and only if it had passed the neighbour test.
                    if (v_dirty[v] || (v_has[v] && v_colour[v] != c)) {
                        simple = false;
                        ++st.n_screen;
                    }
                }
            }
            if (simple)
                emit_simple(f, c);
            else
                mixed_candidates.push_back(f);
        }
    }

    // Pass B: the leaves around each candidate facing its way; one colour among them is
    // taken at once, several make a payload for the exact encoding.
    void pass_mixed() {
        ReencodeStats& st = res.stats;
        for (std::size_t i = 0; i < mixed_candidates.size(); ++i) {
            if (i % 1024 == 0) check_cancel(should_cancel);
            const std::size_t f = mixed_candidates[i];
            const Eigen::Vector3d c = face_centroid.row(static_cast<Eigen::Index>(f)).transpose();
            double reach = 0;
            // Distance from the centroid to the farthest corner. The search below adds twice the
            // detail target, to catch leaves whose centroid lies just outside the face.
            for (const auto& p : corner[f]) reach = std::max(reach, (p - c).norm());
            std::vector<std::size_t> cand;
            for (std::size_t j = own_begin[f]; j < own_begin[f + 1]; ++j) cand.push_back(own[j]);
            for (std::size_t g : neighbours[f])
                for (std::size_t j = own_begin[g]; j < own_begin[g + 1]; ++j) cand.push_back(own[j]);
            // The nearest leaf may be in none of the other sources; adding it means the list is
            // never empty before the normal test.
            cand.push_back(static_cast<std::size_t>(face_leaf[f].index));
            for (const auto& hit : leaf_tree->within_radius(c, reach + 2 * target)) cand.push_back(static_cast<std::size_t>(hit.index));
            // The sources overlap, and a repeated leaf would count its area twice. Sorting also
            // fixes the order in which the encoder sees the leaves.
            std::sort(cand.begin(), cand.end());
            cand.erase(std::unique(cand.begin(), cand.end()), cand.end());
            // Drops leaves facing away, such as those on the other side of a thin wall, which are
            // close but belong to another surface. A leaf at a right angle or without area is
            // dropped too.
            std::erase_if(cand, [&](std::size_t k) { return !(leaf_normal[k].dot(face_normal[f]) > 0); });
            // With no leaf left the face keeps its base colour and an empty string. A face without
            // area ends here, as its zero normal matches nothing.
            if (cand.empty()) {
                ++st.n_far;
                continue;
            }
            const std::uint32_t first = leaf_colour[cand[0]];
            if (std::all_of(cand.begin(), cand.end(), [&](std::size_t k) { return leaf_colour[k] == first; })) {
                emit_simple(f, first);
                continue;
            }
            const std::uint32_t base = _pack_rgb(res.base_rgb[f]);
            // State 0 will be shown as this face's base colour, so a state 0 leaf of any other
            // colour is a loss. It is counted per leaf, not per face.
            for (std::size_t k : cand)
                if (leaf_state[k] == 0 && leaf_colour[k] != base) ++st.n_face_anom;
            ExactPayload p;
            p.face = f;
            p.corners = corner[f];
            p.longest_edge = ledge[f];
            for (std::size_t k : cand) {
                std::array<float, 9> t{};
                // j runs over three corners of three axes: j = 5 is corner 1, axis 2.
                for (std::size_t j = 0; j < 9; ++j) t[j] = static_cast<float>(fp(static_cast<Eigen::Index>(3 * k + j / 3), static_cast<Eigen::Index>(j % 3)));
                p.leaves.push_back(t);
                p.states.push_back(static_cast<std::int16_t>(leaf_state[k]));
            }
            payloads.push_back(std::move(p));
            // Pushed together with the payload, because _encode_mixed_via_exe pairs the two lists
            // by position.
            payload_cands.emplace_back(cand.begin(), cand.end());
        }
        st.n_mixed = payloads.size();
    }

    // The common end of all three encoding routes. It overwrites the face's entries, so applying a
    // face again is harmless to its paint; a negative dominant leaves the base colour in place.
    void apply(const ExactEncoded& e) {
        if (e.dominant < 0) {
            ++res.stats.n_degenerate;
            return;
        }
        res.paint_strs[e.face] = e.paint;
        dominant[e.face] = e.dominant;
    }

    // All mixed faces through the compute_color helper; false when it is absent or fails.
    bool encode_via_helper() {
        const auto exe = compute_color_exe();
        if (!exe) {
            logger().info("[SimColor] compute_color absent, exact local encoding (slow)");
            return false;
        }
        // All leaves are sent, not just the candidates, because the candidate lists hold numbers
        // into the whole leaf array.
        std::vector<float> corners(9 * L);
        for (std::size_t k = 0; k < L; ++k)
            for (std::size_t j = 0; j < 9; ++j)
                corners[9 * k + j] = static_cast<float>(fp(static_cast<Eigen::Index>(3 * k + j / 3), static_cast<Eigen::Index>(j % 3)));
        std::vector<std::int16_t> states(leaf_state.begin(), leaf_state.end());
        auto answers =
            _encode_mixed_via_exe(*exe, payloads, payload_cands, corners, states, floor_mm, progress_cb, should_cancel);
        if (!answers) {
            logger().info("[SimColor] compute_color failed, exact local encoding");
            return false;
        }
        // Nothing is applied until the full answer has been accepted, so a failed helper leaves
        // the result untouched for the next route.
        for (const ExactEncoded& e : *answers) apply(e);
        res.stats.via_exe = true;
        path = "compute_color";
        return true;
    }

    // Tasks of _MP_CHUNK faces on a pool; results are applied by this thread one at a time.
    // A failing task leaves the pool's work to the sequential encoding (multiprocessing unset).
    void encode_on_pool(unsigned pool_workers) {
        const std::size_t m = payloads.size();
        const unsigned hw = std::thread::hardware_concurrency();
        // Zero workers means automatic: one fewer than the hardware threads, but at least one.
        // Eight threads give 7 workers, and an unknown count is taken as 2 and gives 1.
        const unsigned workers = pool_workers ? pool_workers : std::max(1u, (hw == 0 ? 2u : hw) - 1);
        // Rounded up, so a partly filled last chunk gets its own task: 10 faces in chunks of 4
        // would make 3 tasks.
        const std::size_t tasks = (m + _MP_CHUNK - 1) / _MP_CHUNK;
        std::vector<std::vector<ExactEncoded>> results(tasks);
        std::atomic<std::size_t> next{0};
        std::atomic<bool> stop{false};
        // Guards results, done_tasks, pool_error and running. The two atomics are read outside it.
        std::mutex mutex;
        // Finished tasks in order of completion. The collecting thread reads it as a queue, with
        // seen as its position.
        std::vector<std::size_t> done_tasks;
        std::string pool_error;
        std::condition_variable cv;
        std::size_t running = std::min<std::size_t>(workers, tasks);
        std::vector<std::thread> pool;
        for (std::size_t w = 0; w < std::min<std::size_t>(workers, tasks); ++w)
            pool.emplace_back([&] {
                for (;;) {
                    // The atomic increment hands out each task number once, so no two workers
                    // encode the same chunk.
                    const std::size_t t = next.fetch_add(1);
                    if (t >= tasks || stop.load()) break;
                    std::vector<ExactEncoded> out;
                    try {
                        // Encoding runs without the lock and only reads the payloads, so workers
                        // do not hold each other up.
                        for (std::size_t i = t * _MP_CHUNK; i < std::min(m, (t + 1) * _MP_CHUNK); ++i)
                            out.push_back(_encode_one_exact(payloads[i], floor_mm));
                    } catch (const std::exception& e) {
                        std::lock_guard lock(mutex);
                        // Only the first error is kept; stop then keeps the other workers from
                        // starting further tasks.
                        if (pool_error.empty()) pool_error = e.what();
                        stop = true;
                        break;
                    }
                    std::lock_guard lock(mutex);
                    results[t] = std::move(out);
                    done_tasks.push_back(t);
                    cv.notify_all();
                }
                // Leaving workers are counted down and announced, or the collecting thread would
                // wait forever after a failure.
                std::lock_guard lock(mutex);
                --running;
                cv.notify_all();
            });
        bool cancelled = false;
        std::size_t seen = 0;
        {
            std::unique_lock lock(mutex);
            while (seen < tasks && !cancelled) {
                // Wakes for a new result or when the last worker has left. Checking the state
                // under the lock means a notification sent before the wait is not lost.
                cv.wait(lock, [&] { return done_tasks.size() > seen || running == 0; });
                // No new result and no worker left means that the pool stopped early.
                if (done_tasks.size() == seen) break;
                const std::size_t t = done_tasks[seen++];
                for (const ExactEncoded& e : results[t]) apply(e);
                // The lock is released around the caller's callbacks, so a slow one does not block
                // workers that want to store results.
                lock.unlock();
                if (should_cancel && should_cancel()) cancelled = true;
                else report(progress_cb, 0.35 + 0.65 * static_cast<double>(seen) / static_cast<double>(tasks));
                lock.lock();
            }
        }
        // After a cancel the workers finish only the chunk in hand, which keeps the joins short.
        stop = true;
        for (std::thread& t : pool) t.join();
        // Thrown only after the joins, because destroying a thread that is still joinable ends the
        // program.
        if (cancelled) throw Cancelled();
        if (pool_error.empty()) {
            // encode_mixed() reads this flag to decide whether the sequential pass is still
            // needed, so it is set only when no task failed.
            res.stats.multiprocessing = true;
            path = "pool of " + std::to_string(pool.size());
        } else {
            logger().warning("[SimColor] parallel encoding failed (", pool_error, "), sequential encoding follows");
        }
    }

    // Encodes every payload from the start, overwriting whatever a failed pool had already
    // applied.
    void encode_sequentially() {
        const std::size_t m = payloads.size();
        res.stats.n_degenerate = 0;  // a failed pool's faces are encoded again
        for (std::size_t i = 0; i < m; ++i) {
            if (i % 256 == 0) {
                check_cancel(should_cancel);
                report(progress_cb, 0.35 + 0.65 * static_cast<double>(i) / static_cast<double>(std::max<std::size_t>(1, m)));
            }
            apply(_encode_one_exact(payloads[i], floor_mm));
        }
    }

    // Tries the helper, then the pool if there are at least _MP_MIN_MIXED payloads, then the plain
    // loop. Each route runs only if those before it did not finish the job; with no payloads,
    // nothing is encoded.
    void encode_mixed(unsigned pool_workers) {
        const std::size_t m = payloads.size();
        const bool served = m > 0 && encode_via_helper();
        if (!served && m >= _MP_MIN_MIXED) encode_on_pool(pool_workers);
        if (!served && !res.stats.multiprocessing) encode_sequentially();
    }

    void finish(std::chrono::steady_clock::time_point t0) {
        ReencodeStats& st = res.stats;
        res.dominant_rgb = res.base_rgb;
        for (std::size_t f = 0; f < n; ++f) {
            // State s is palette entry s - 1. The range test keeps the base colour for state 0 and
            // for a state beyond the palette, which a helper's answer could contain.
            if (dominant[f] >= 1 && static_cast<std::size_t>(dominant[f]) <= table.palette.size())
                res.dominant_rgb[f] = table.palette[static_cast<std::size_t>(dominant[f] - 1)];
            // Faces left entirely in their base colour have an empty string and do not count as
            // painted.
            if (!res.paint_strs[f].empty()) ++st.n_painted;
        }
        st.n_faces = n;
        st.floor_mm = floor_mm;
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        logger().info("[SimColor] re-encode: ", n, " faces (", st.n_painted, " painted, ", st.n_mixed, " mixed of which ",
                      st.n_screen, " by the corner screen, ", st.n_far, " beyond the guard distance coloured by their leaves, ",
                      st.n_degenerate, " degenerate, ", st.n_face_anom, " anomalies) in ", secs, " s [floor ", floor_mm,
                      " mm, ", path, "]");
    }
};

}  // namespace

// Runs the steps in the one order their data allows. Invalid input and a cancel leave as
// exceptions, so a returned result is complete.
ReencodeResult reencode_paint_on_mesh(const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces,
                                      const FineRender& fine, const PaintTable& table, int detail_divisor,
                                      const std::optional<Eigen::Matrix4d>& xform,
                                      const ProgressCallback& progress_cb, const CancelProbe& should_cancel,
                                      unsigned pool_workers) {
    const auto t0 = std::chrono::steady_clock::now();
    Reencode r(points, faces, fine, table, progress_cb, should_cancel);
    r.check_input();
    r.read_leaves(detail_divisor, xform);
    r.read_faces();
    r.find_nearest();
    r.start_result();
    r.group_own_leaves();
    r.screen_vertices();
    r.pass_simple();
    r.pass_mixed();
    r.encode_mixed(pool_workers);
    r.finish(t0);
    // A member is not moved implicitly on return; without std::move the whole result would be
    // copied.
    return std::move(r.res);
}

}  // namespace morcela::paint
