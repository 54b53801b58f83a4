/*
 * Repairs a mesh file piece by piece and writes the result only when it passes a check and differs
 * from what was loaded. repair() loads and welds the mesh, splits it into pieces joined over
 * edges, marks the cavities, and sends each piece through the mechanical or the soft steps. The
 * pieces are then joined and check_repaired() compares them with the mesh as loaded. The cavity
 * test relies on split_pieces() returning the largest piece first. A failing step is mostly logged
 * and passed over, while a standard exception that reaches repair() becomes an error entry and a
 * false result.
 */
#include "repair/mesh_repair.hpp"

#include "core/log.hpp"
#include "core/text_format.hpp"
#include "geom/components.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/point_merge.hpp"
#include "io/mesh_file.hpp"
#include "io/ply.hpp"
#include "io/stl.hpp"
#include "repair/foldovers.hpp"
#include "repair/piece_ops.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <numeric>
#include <stdexcept>

namespace morcela::repair {

namespace fs = std::filesystem;
using geom::IndexedMesh;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.repair.mesh_repair"); }

std::string lower_ext(const fs::path& path) {
    std::string ext = path.extension().string();
    // The unsigned char matters: tolower is undefined for negative values, which a plain char may
    // hold for bytes outside ASCII.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

// Runs a step whose failure leaves the piece as it was.
template <typename Step> void tolerant(Mesh& mesh, const char* what, Step step) {
    // The step works on a copy, so an exception halfway cannot leave a half-edited piece behind.
    // The price is one mesh copy per step.
    Mesh copy = mesh;
    try {
        step(copy);
        mesh = std::move(copy);
    } catch (const std::exception& error) {
        logger().debug(what, " failed: ", error.what());
    }
}

void log_stats(const char* stage, const Mesh& mesh) {
    // The edge report and the volume serve only the log line, so they are not computed when that
    // line would not be written.
    if (!logger().enabled(core::LogLevel::Info)) return;
    const geom::EdgeReport edges = geom::edge_report(mesh);
    // Points minus edges plus faces: a closed cube of 12 triangles gives 8 - 18 + 12 = 2.
    const long long euler = static_cast<long long>(mesh.V.rows()) - static_cast<long long>(edges.edges) +
                            static_cast<long long>(mesh.F.rows());
    logger().info(stage, ": ", mesh.F.rows(), " faces, ", mesh.V.rows(), " vertices, watertight=",
                  edges.boundary == 0 && edges.non_manifold == 0 ? "yes" : "no",
                  ", volume=", edges.closed_manifold() && geom::signed_volume(mesh) > 0 ? "yes" : "no", ", euler=", euler);
}

// Face indices are shifted by the number of points placed before them: after a piece of 8 points,
// the triangle 0, 1, 2 becomes 8, 9, 10. Points at the same place in two pieces are not merged, so
// the pieces stay separate.
IndexedMesh join(const std::vector<IndexedMesh>& pieces) {
    IndexedMesh out;
    Eigen::Index nv = 0, nf = 0;
    for (const auto& p : pieces) nv += p.V.rows(), nf += p.F.rows();
    out.V.resize(nv, 3);
    out.F.resize(nf, 3);
    Eigen::Index v = 0, f = 0;
    for (const auto& p : pieces) {
        out.V.middleRows(v, p.V.rows()) = p.V;
        out.F.middleRows(f, p.F.rows()) = p.F.array() + static_cast<int>(v);
        v += p.V.rows();
        f += p.F.rows();
    }
    return out;
}

// The mesh is taken by value because the PLY branch gives each face the default colour before
// writing. An extension other than .ply or .stl throws, which repair() turns into an error result.
void write_mesh(const fs::path& path, IndexedMesh mesh) {
    const std::string ext = lower_ext(path);
    if (ext == ".ply") {
        mesh.face_rgb.assign(static_cast<std::size_t>(mesh.F.rows()), geom::DEFAULT_RGB);
        io::write_ply(path, mesh);
    } else if (ext == ".stl") {
        io::write_stl(path, mesh);
    } else {
        throw std::runtime_error("unsupported output format: " + path.filename().string());
    }
}

// Touching sides count as inside.
bool bbox_inside(const Eigen::RowVector3d& lo, const Eigen::RowVector3d& hi, const Eigen::RowVector3d& outer_lo,
                 const Eigen::RowVector3d& outer_hi) {
    return (lo.array() >= outer_lo.array()).all() && (hi.array() <= outer_hi.array()).all();
}

// A piece turned inward again when it is a cavity whose volume came out positive.
bool keep_cavity_inward(Mesh& piece) {
    try {
        // Swapping two corners reverses a triangle's winding, and doing so for the whole piece
        // changes the sign of its volume. The result is true even when no turn was needed; false
        // means the volume could not be computed, and repair() then does not count the cavity.
        if (geom::signed_volume(piece) > 0.0)
            for (Eigen::Index f = 0; f < piece.F.rows(); ++f) std::swap(piece.F(f, 1), piece.F(f, 2));
        return true;
    } catch (const std::exception& error) {
        logger().debug("cavity volume failed: ", error.what());
        return false;
    }
}

// Sends the progress reports and translations of one repair. It holds the options by reference, so
// they must outlive it.
class Run {
public:
    explicit Run(const RepairOptions& options) : options_(options) {}

    std::string translated(std::string_view context, std::string_view text) const {
        // Without a translator, or when it throws, the English text is used as it stands.
        if (!options_.translate) return std::string(text);
        try {
            return options_.translate(context, text);
        } catch (...) {
            return std::string(text);
        }
    }

    // The translated pattern filled; the English one when the translation does not fill.
    std::string translate_text(std::string_view context, std::string_view key, const core::TextArgs& args) const {
        try {
            return core::format_text(translated(context, key), args);
        } catch (const std::exception&) {
            // This second fill is not guarded, so the English key itself has to match args.
            return core::format_text(key, args);
        }
    }

    void report(int pct, const std::string& detail, long long faces = 0) const {
        // A callback takes the place of the printed line, and it does not receive faces; that
        // number goes only into the JSON.
        if (options_.progress_callback) {
            try {
                options_.progress_callback(pct, detail);
            } catch (...) {  // a failing report never stops the repair
            }
        } else if (options_.emit_progress) {
            nlohmann::ordered_json line{{"pct", pct}, {"detail", detail}};
            if (faces > 0) line["faces"] = faces;
            // Bytes that are not valid UTF-8 are replaced, where the default dump would throw. The
            // flush of endl lets a process reading the output see each report at once.
            std::cout << PROGRESS_MARKER << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                      << std::endl;
        }
    }

private:
    const RepairOptions& options_;
};

using Corner = std::array<double, 3>;
using Triangle = std::array<Corner, 3>;

// The triangles by their corners, each turned to start at its smallest corner, sorted.
std::vector<Triangle> canonical_triangles(const IndexedMesh& mesh) {
    std::vector<Triangle> out;
    out.reserve(static_cast<std::size_t>(mesh.F.rows()));
    for (Eigen::Index f = 0; f < mesh.F.rows(); ++f) {
        Triangle t;
        for (int k = 0; k < 3; ++k) {
            const int v = mesh.F(f, k);
            t[static_cast<std::size_t>(k)] = {mesh.V(v, 0), mesh.V(v, 1), mesh.V(v, 2)};
        }
        // Turning the corners keeps the winding. For corners A < B < C, the triangle B, C, A
        // becomes A, B, C, but A, C, B stays as it is, so a flipped triangle does not compare
        // equal.
        const auto first = std::min_element(t.begin(), t.end());
        std::rotate(t.begin(), first, t.end());
        out.push_back(t);
    }
    // After sorting, the order of the faces in F no longer matters.
    std::sort(out.begin(), out.end());
    return out;
}

// The mesh without its shells that enclose no volume (next to their own size).
IndexedMesh without_flat_shells(const IndexedMesh& mesh) {
    const std::vector<IndexedMesh> shells = split_pieces(mesh);
    std::vector<IndexedMesh> kept;
    for (const IndexedMesh& shell : shells) {
        if (shell.V.rows() == 0) continue;
        const double diagonal = (shell.V.colwise().maxCoeff() - shell.V.colwise().minCoeff()).norm();
        // The cube of the box diagonal makes the limit follow the size of the shell: a diagonal of
        // 100 mm gives 0.001 mm³. An absolute limit would treat small and large models
        // differently.
        if (std::abs(geom::signed_volume(shell)) > 1e-9 * diagonal * diagonal * diagonal) kept.push_back(shell);
    }
    return kept.size() == shells.size() ? mesh : join(kept);
}

}  // namespace

// Coordinates are compared exactly, while point numbering and face order play no part. The cheap
// face count comes first and spares the two sorts when it already differs.
bool same_triangles(const IndexedMesh& a, const IndexedMesh& b) {
    return a.F.rows() == b.F.rows() && canonical_triangles(a) == canonical_triangles(b);
}

// Compares the joined result with the loaded mesh: closed, wound outward, volume, number of
// shells, self-crossings. kept_pieces counts the pieces that went into the output, cavities among
// them, and in_volume is empty when the input enclosed no measurable volume.
RepairCheck check_repaired(const IndexedMesh& input, const IndexedMesh& output, long long kept_pieces,
                           std::optional<double> in_volume) {
    RepairCheck check;
    // Only the first reason is kept for the message. The tests up to the shell count still run
    // after a failure, so details holds their numbers as well.
    auto fail = [&](std::string why) {
        if (check.ok) check.failure = std::move(why);
        check.ok = false;
    };
    const geom::EdgeReport out_edges = geom::edge_report(output);
    check.details["open_edges"] = static_cast<long long>(out_edges.boundary);
    check.details["non_manifold_edges"] = static_cast<long long>(out_edges.non_manifold);
    check.details["misoriented_edges"] = static_cast<long long>(out_edges.misoriented);
    if (out_edges.boundary > 0 || out_edges.non_manifold > 0)
        fail("the result is not closed (" + grouped(static_cast<long long>(out_edges.boundary)) + " open and " +
             grouped(static_cast<long long>(out_edges.non_manifold)) + " non-manifold edges)");
    const double out_volume = geom::signed_volume(output);
    check.details["volume"] = out_volume;
    // Written as a negation so that a volume that is not a number fails too.
    if (out_edges.misoriented > 0 || !(out_volume > 0.0)) fail("the result is not wound outward");

    bool volume_agrees = false;
    // Without a positive input volume there is nothing to compare. volume_agrees then stays false,
    // and the shell count below has to hold by itself.
    if (in_volume && *in_volume > 0.0) {
        check.details["input_volume"] = *in_volume;
        // The change is relative to the input: 1,000 mm³ before and 900 after give -0.1, shown as
        // -10.0 %.
        const double change = (out_volume - *in_volume) / *in_volume;
        volume_agrees = std::abs(change) <= REPAIR_VOLUME_TOLERANCE;
        if (!volume_agrees)
            fail("the volume changed by " + core::format_value(100.0 * change, "+.1f") + " % (" +
                 core::format_value(*in_volume, ",.1f") + " mm³ before, " + core::format_value(out_volume, ",.1f") +
                 " mm³ after)");
    }
    // Shells that hold a share of the volume: splinters a fill leaves beside a model do not
    // count as the model falling apart.
    long long shells = 0;
    for (const IndexedMesh& shell : split_pieces(output))
        if (std::abs(geom::signed_volume(shell)) >= SHELL_SHARE * std::abs(out_volume)) ++shells;
    check.details["shells"] = shells;
    check.details["input_pieces_kept"] = kept_pieces;
    // More shells than pieces are accepted as long as the volume agrees with the input; without
    // that agreement the extra shells fail the check.
    if (shells > kept_pieces && !volume_agrees)
        fail("the result falls apart into " + grouped(shells) + " shells (" + grouped(kept_pieces) + " before)");

    // Shells without volume (a sheet closed on itself) enclose nothing to cross.
    const IndexedMesh solid_output = without_flat_shells(output);
    // The two full counts are made only for a result that has passed so far and has crossings. A
    // result may cross itself as often as the input did: with 5 pairs before, 5 pass and 6 fail.
    if (check.ok && self_intersection_pairs(solid_output, true) > 0) {
        const std::size_t out_pairs = self_intersection_pairs(solid_output);
        const std::size_t in_pairs = self_intersection_pairs(input);
        check.details["crossing_pairs"] = static_cast<long long>(out_pairs);
        check.details["input_crossing_pairs"] = static_cast<long long>(in_pairs);
        if (out_pairs > in_pairs)
            fail("the result crosses itself (" + grouped(static_cast<long long>(out_pairs)) + " pairs of faces, " +
                 grouped(static_cast<long long>(in_pairs)) + " before)");
    }
    return check;
}

// Open or misoriented edges make the signed volume meaningless, hence no value. The absolute value
// allows for a piece wound inward throughout, and a cavity counts as negative: a body of 1,000 mm³
// around a cavity of 100 adds up to 900.
std::optional<double> enclosed_volume(const IndexedMesh& piece, bool cavity) {
    const geom::EdgeReport edges = geom::edge_report(piece);
    if (edges.boundary > 0 || edges.misoriented > 0) return std::nullopt;
    const double v = std::abs(geom::signed_volume(piece));
    return cavity ? -v : v;
}

std::string grouped(long long value) { return core::format_value(value, ","); }

IndexedMesh _load_mesh(const fs::path& path) {
    IndexedMesh mesh = io::read_mesh(path);
    mesh.face_rgb.clear();
    mesh.src_tri.clear();
    // STL stores three separate corners for each triangle. Only after welding do neighbours share
    // point indices, which the split over edges and the edge reports need.
    return geom::weld_identical_points(mesh);
}

// Each piece gets its own compact point list. Pieces are linked over edges, so two of them may
// still touch at one point, and that point is then copied into both.
std::vector<IndexedMesh> split_pieces(const IndexedMesh& mesh) {
    const geom::Components parts = geom::connected_components(mesh.F, mesh.V.rows(), geom::FaceLink::Edge);
    std::vector<std::vector<int>> groups = parts.groups();
    std::vector<std::size_t> order(groups.size());
    std::iota(order.begin(), order.end(), 0);
    // Largest first, as _cavity_flags() expects; the stable sort leaves pieces of equal size in
    // their found order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return groups[a].size() > groups[b].size(); });
    std::vector<IndexedMesh> pieces;
    pieces.reserve(groups.size());
    // Maps a point of the whole mesh to its number in the current piece, with -1 for a point not
    // met yet. One table serves all the pieces.
    std::vector<int> local(static_cast<std::size_t>(mesh.V.rows()), -1);
    for (std::size_t g : order) {
        IndexedMesh piece;
        std::vector<int> used;
        piece.F.resize(static_cast<Eigen::Index>(groups[g].size()), 3);
        for (std::size_t i = 0; i < groups[g].size(); ++i)
            for (int k = 0; k < 3; ++k) {
                const int p = mesh.F(groups[g][i], k);
                if (local[static_cast<std::size_t>(p)] < 0) {
                    local[static_cast<std::size_t>(p)] = static_cast<int>(used.size());
                    used.push_back(p);
                }
                piece.F(static_cast<Eigen::Index>(i), k) = local[static_cast<std::size_t>(p)];
            }
        piece.V.resize(static_cast<Eigen::Index>(used.size()), 3);
        for (std::size_t i = 0; i < used.size(); ++i) {
            piece.V.row(static_cast<Eigen::Index>(i)) = mesh.V.row(used[i]);
            // Only the entries this piece used are reset, which keeps the cost to the size of the
            // piece. A leftover number would give a wrong index to a later piece touching the same
            // point.
            local[static_cast<std::size_t>(used[i])] = -1;
        }
        groups[g] = {};
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

// A cavity is a closed piece with at least min_faces faces and a negative volume, whose box lies
// within that of an earlier piece. The surfaces themselves are not compared, only the boxes.
std::vector<bool> _cavity_flags(const std::vector<IndexedMesh>& pieces, int min_faces) {
    std::vector<bool> flags(pieces.size(), false);
    std::vector<Eigen::RowVector3d> lo(pieces.size()), hi(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i].V.rows() == 0) continue;
        lo[i] = pieces[i].V.colwise().minCoeff();
        hi[i] = pieces[i].V.colwise().maxCoeff();
    }
    // The first piece has the most faces and no earlier one to lie in, so it is never taken for a
    // cavity.
    for (std::size_t k = 1; k < pieces.size(); ++k) {
        try {
            const IndexedMesh& piece = pieces[k];
            if (piece.F.rows() < min_faces || !is_watertight(piece) || !(geom::signed_volume(piece) < 0.0)) continue;
            for (std::size_t j = 0; j < k && !flags[k]; ++j)
                if (pieces[j].V.rows() > 0 && bbox_inside(lo[k], hi[k], lo[j], hi[j])) flags[k] = true;
        } catch (const std::exception&) {
            flags[k] = false;
        }
    }
    return flags;
}

std::optional<IndexedMesh> _meshfix_piece(const IndexedMesh& piece) { return rebuild_closed(piece); }

// Cleans a piece without rebuilding it. Orientation runs a second time because merging points and
// closing holes change which faces meet and add new ones.
IndexedMesh _mechanical_piece(const IndexedMesh& piece) {
    Mesh mesh = piece;
    tolerant(mesh, "orientation", orient_outward);
    tolerant(mesh, "degenerate faces", remove_degenerate_faces);
    tolerant(mesh, "vertex merge", merge_vertices);
    tolerant(mesh, "duplicate faces", [](Mesh& m) { remove_duplicate_faces(m); });
    tolerant(mesh, "unused vertices", remove_unused_vertices);
    tolerant(mesh, "non-finite values", remove_non_finite);
    tolerant(mesh, "small holes", [](Mesh& m) { close_small_holes(m); });
    tolerant(mesh, "orientation", orient_outward);
    return mesh;
}

// Unlike the mechanical steps, this merges no points and orients only once at the end;
// soft_repair_piece() has already oriented the piece before it gets here.
IndexedMesh _fallback_piece(const IndexedMesh& piece) {
    Mesh mesh = piece;
    tolerant(mesh, "degenerate faces", remove_degenerate_faces);
    tolerant(mesh, "duplicate faces", [](Mesh& m) { remove_duplicate_faces(m); });
    tolerant(mesh, "non-finite values", remove_non_finite);
    tolerant(mesh, "unused vertices", remove_unused_vertices);
    tolerant(mesh, "small holes", [](Mesh& m) { close_small_holes(m); });
    tolerant(mesh, "orientation", orient_outward);
    return mesh;
}

namespace {

// The soft repair of one piece: its folded-over faces removed, oriented outward, rebuilt, or the
// fallback when the rebuild gives nothing; foldovers and fallback count what it did.
IndexedMesh soft_repair_piece(IndexedMesh& piece, std::size_t k, long long& foldovers, long long& fallback) {
    try {
        const std::vector<int> bad = _detect_foldovers_angle(piece.F, piece.V, FOLDOVER_ANGLE_DEG);
        // If all the faces were marked, removing them would leave nothing, so such a piece goes on
        // whole.
        if (!bad.empty() && static_cast<Eigen::Index>(bad.size()) < piece.F.rows()) {
            std::vector<char> keep(static_cast<std::size_t>(piece.F.rows()), 1);
            for (int f : bad) keep[static_cast<std::size_t>(f)] = 0;
            IndexedMesh trimmed;
            trimmed.V = piece.V;
            trimmed.F.resize(piece.F.rows() - static_cast<Eigen::Index>(bad.size()), 3);
            Eigen::Index row = 0;
            for (Eigen::Index f = 0; f < piece.F.rows(); ++f)
                if (keep[static_cast<std::size_t>(f)]) trimmed.F.row(row++) = piece.F.row(f);
            remove_unused_vertices(trimmed);
            // The piece is replaced only once the trimmed one is complete, so an exception before
            // this leaves it whole. From here on both the rebuild and the fallback work on the
            // trimmed piece.
            piece = std::move(trimmed);
            foldovers += static_cast<long long>(bad.size());
        }
    } catch (const std::exception& error) {
        logger().warning("foldover removal failed on piece ", k + 1, ": ", error.what());
    }
    tolerant(piece, "orientation", orient_outward);
    std::optional<IndexedMesh> fixed;
    try {
        fixed = _meshfix_piece(piece);
    } catch (const std::exception& error) {
        logger().warning("rebuild failed on piece ", k + 1, ": ", error.what());
    }
    // An exception, no result and a result without faces all count as a failed rebuild and lead to
    // the fallback.
    if (fixed && fixed->F.rows() > 0) {
        IndexedMesh result = std::move(*fixed);
        tolerant(result, "orientation", orient_outward);
        return result;
    }
    ++fallback;
    return _fallback_piece(piece);
}

}  // namespace

// A true result does not always mean a new file: when details holds "unchanged", nothing was
// written to output_path and the input is still the mesh to use. On false, details holds "error".
std::pair<bool, nlohmann::ordered_json> repair(const fs::path& input_path, const fs::path& output_path,
                                               const RepairOptions& options) {
    nlohmann::ordered_json details = nlohmann::ordered_json::object();
    const Run run(options);
    std::error_code ec;
    // This stands outside the try block, so the overload with an error code is used; a path that
    // cannot be examined is then reported as missing and does not throw.
    if (!fs::exists(input_path, ec)) {
        const std::string message = "[morcela_repair] missing input: " + input_path.string();
        std::cout << message << std::endl;
        details["error"] = message;
        return {false, details};
    }
    const bool mechanical = options.mode == RepairMode::mechanical;
    try {
        run.report(5, run.translated("repair progress", "Loading mesh…"));
        IndexedMesh mesh = _load_mesh(input_path);
        // Taken before the cleaning, so that removing duplicate faces alone already counts as a
        // change.
        const IndexedMesh original = mesh;
        const long long input_faces = mesh.F.rows();
        details["input_faces"] = input_faces;
        details["input_vertices"] = static_cast<long long>(mesh.V.rows());
        log_stats("loaded", mesh);
        run.report(10, run.translate_text("repair progress", "Loaded — {faces:,} faces, {vertices:,} vertices",
                                {{"faces", input_faces}, {"vertices", static_cast<long long>(mesh.V.rows())}}));
        run.report(12, run.translate_text("repair progress", "Cleaning duplicate faces… ({faces:,} faces)", {{"faces", input_faces}}));
        try {
            if (remove_duplicate_faces(mesh) > 0) remove_unused_vertices(mesh);
        } catch (const std::exception& error) {
            logger().debug("duplicate faces: ", error.what());
        }
        const long long faces_now = mesh.F.rows();
        run.report(mechanical ? 15 : 20,
                   run.translate_text("repair progress", "Splitting into pieces… ({faces:,} faces)", {{"faces", faces_now}}));
        std::vector<IndexedMesh> pieces = split_pieces(mesh);
        // The pieces hold their own points and faces, so the whole mesh can be released before the
        // repair needs memory.
        mesh = IndexedMesh();
        const std::vector<bool> cavity = _cavity_flags(pieces, options.min_component_faces);
        // At least 1, because the percentages below divide by it.
        const long long all = std::max<long long>(1, faces_now);
        long long done = 0;
        long long cavities = 0, dropped = 0, fallback = 0, foldovers = 0;
        std::vector<IndexedMesh> kept;
        const std::size_t n = pieces.size();
        // What the pieces kept enclose, cavities taken off: none as soon as one is open.
        std::optional<double> input_volume = 0.0;

        if (!mechanical) {
            // The face count is passed as a number as well as in the text, so the printed line
            // carries it in its own field.
            run.report(25, run.translate_text("repair progress", "Repairing mesh — this may take a while… ({faces:,} faces)",
                                    {{"faces", faces_now}}),
                       faces_now);
        }
        // Small pieces are dropped only when at least one piece reaches the minimum. With a
        // minimum of 100, pieces of 40 and 60 faces both stay, since dropping them would leave an
        // empty model.
        const bool drop_small =
            !mechanical && options.remove_small_components &&
            std::any_of(pieces.begin(), pieces.end(),
                        [&](const IndexedMesh& p) { return p.F.rows() >= options.min_component_faces; });
        for (std::size_t k = 0; k < n; ++k) {
            IndexedMesh& piece = pieces[k];
            const long long piece_faces = piece.F.rows();
            // Skipped before the volume is added, so the sum covers only what can appear in the
            // output. The faces still count as done, or the bar would fall behind.
            if (drop_small && piece_faces < options.min_component_faces) {
                ++dropped;
                done += piece_faces;
                piece = IndexedMesh();
                continue;
            }
            // Measured before the repair touches the piece. A sum without the open piece would be
            // held against the whole output, so one open piece discards it for good.
            if (input_volume) {
                const std::optional<double> v = enclosed_volume(piece, cavity[k]);
                if (v) *input_volume += *v;
                else input_volume.reset();
            }
            // Progress follows faces, not pieces. With 500 of 1,000 faces done, the mechanical
            // mode shows 20 + 32 = 52 and the soft mode 25 + 27 = 52, the halves cut off by the
            // integer division.
            const int pct = mechanical ? 20 + static_cast<int>(65 * done / all) : 25 + static_cast<int>(55 * done / all);
            run.report(pct, run.translate_text("repair progress", "Repairing piece {k}/{n} ({faces:,} faces)…",
                                     {{"k", static_cast<long long>(k + 1)}, {"n", static_cast<long long>(n)},
                                      {"faces", piece_faces}}));
            IndexedMesh result;
            if (mechanical) {
                result = _mechanical_piece(piece);
            } else {
                result = soft_repair_piece(piece, k, foldovers, fallback);
            }
            // The steps above orient each piece outward, which would turn a cavity into a solid
            // body inside another one; it has to be turned back before joining.
            if (cavity[k] && keep_cavity_inward(result)) ++cavities;
            log_stats(("piece " + std::to_string(k + 1)).c_str(), result);
            done += piece_faces;
            piece = IndexedMesh();
            // A piece that lost all its faces is left out here, without being counted among the
            // dropped small ones.
            if (result.F.rows() > 0) kept.push_back(std::move(result));
        }
        if (kept.empty()) throw std::runtime_error(run.translated("repair", "No piece left after repair"));
        // Counted before kept is emptied, because the check and the final report need the number
        // later.
        const long long kept_count = static_cast<long long>(kept.size());
        IndexedMesh out = join(kept);
        kept = {};
        details["pieces"] = static_cast<long long>(n);
        if (!mechanical) {
            details["pieces_dropped_small"] = dropped;
            details["pieces_fallback"] = fallback;
        }
        details["cavities_kept"] = cavities;
        if (!mechanical) {
            details["foldovers_removed"] = foldovers;
            if (fallback > 0)
                details["warning"] = run.translate_text(
                    "repair", "Morcela repair engine did not return mesh data for {n} piece(s); fallback used",
                    {{"n", fallback}});
            // 80 is the upper end of the band in which SimulatedProgress adds its own steps.
            run.report(80, run.translate_text("repair progress", "Morcela repair finished — {n} pieces repaired, {d} small pieces dropped",
                                    {{"n", kept_count}, {"d", dropped}}));
        }
        details["repaired_with"] = mechanical ? "morcela-mechanical" : "morcela-soft";
        details["output_faces"] = static_cast<long long>(out.F.rows());
        details["output_vertices"] = static_cast<long long>(out.V.rows());
        log_stats("output", out);
        run.report(90, run.translated("repair progress", "Checking the result…"));
        // Decides two things: the wording of a failed check, and whether a mesh that passes is
        // written at all.
        const bool unchanged = same_triangles(original, out);
        const RepairCheck check = check_repaired(original, out, kept_count, input_volume);
        details["check"] = check.details;
        // A refused result is not written; details keeps the check's numbers next to the error.
        if (!check.ok) {
            logger().warning(unchanged ? "the repair changed nothing and the mesh fails its check: "
                                       : "repaired mesh refused: ",
                             check.failure);
            details["error"] =
                unchanged ? run.translate_text("repair", "The repair changed nothing, and the mesh fails its check: {reason}",
                                               {{"reason", check.failure}})
                          : run.translate_text("repair", "The repaired mesh failed its check: {reason}",
                                               {{"reason", check.failure}});
            return {false, details};
        }
        if (unchanged) {
            details["unchanged"] = true;
            logger().info("the repair changed nothing: no file written");
            run.report(100, run.translated("repair progress", "Nothing to repair"));
            return {true, details};
        }
        run.report(95, run.translate_text("repair progress", "Exporting… ({faces:,} faces)", {{"faces", static_cast<long long>(out.F.rows())}}));
        write_mesh(output_path, std::move(out));
        // The mesh has been moved into write_mesh(), so the face count is read back from details.
        run.report(100, "Done — " + grouped(details["output_faces"].get<long long>()) + " faces");
        return {true, details};
    } catch (const std::exception& error) {
        // Whatever was stored in details before the exception stays there beside the error.
        std::cout << "[morcela_repair] failed: " << error.what() << std::endl;
        details["error"] = error.what();
        return {false, details};
    }
}

}  // namespace morcela::repair
