/*
 * Drives one reduction from the input body to the written file. run_simplify builds a Run, whose
 * go() reads the mesh or takes over the arrays in memory, decimates by colour group or as one
 * block, carries the colours along the route that fits, and writes PLY for a coloured result and
 * STL otherwise. All stages share one result record: stop() and fail() mark it and hand it back,
 * so counts gathered before an early end survive in it. The input side of the flipped-normal check
 * is computed on a second thread while the decimation runs, which ties that thread to the lifetime
 * of the input mesh.
 */
#include "simplify/sm_run.hpp"

#include "core/log.hpp"
#include "core/text_format.hpp"
#include "io/ply.hpp"
#include "io/sidecar.hpp"
#include "io/stl.hpp"
#include "paint/paint_layer.hpp"
#include "paint/paint_table.hpp"
#include "simplify/sm_colors.hpp"
#include "simplify/sm_mesh.hpp"

#include <algorithm>
#include <cmath>
#include <future>

namespace morcela::simplify {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.simplify.sm_run"); }

// The run's state and its way of reporting.
class Run {
public:
    Run(SimplifyOptions& options, const SimplifyHooks& hooks) : options_(options), hooks_(hooks) {}

    // Calling an empty std::function throws, so an unset hook is tested first and counts as no
    // request.
    bool cancelled() const { return hooks_.cancelled && hooks_.cancelled(); }
    void report(int pct, const std::string& text) const {
        if (hooks_.progress) hooks_.progress(pct, text);
    }
    // The key is both the text looked up and the English wording, so it also serves when no
    // translator is set.
    std::string tr(std::string_view context, std::string_view key, const core::TextArgs& args = {}) const {
        const std::string text = hooks_.translate ? hooks_.translate(context, key) : std::string(key);
        try {
            return core::format_text(text, args);
        } catch (const std::exception&) {
            // When formatting the translation throws, the English key is formatted instead; if
            // that throws too, the text goes out with its placeholders unfilled. A bad translation
            // therefore costs wording and not the run.
            try {
                return core::format_text(key, args);
            } catch (const std::exception&) {
                return text;
            }
        }
    }
    // The run stops at a cancel request: nothing written, nothing to report but that.
    SimplifyResult& stop() {
        result.cancelled = true;
        return result;
    }
    // Leaves ok at its initial false and keeps the counts already recorded. In go() only the
    // decimation failures pass damaged as true; read, colour and write errors leave the hint off.
    SimplifyResult& fail(const std::string& error, bool damaged = false) {
        result.error = error;
        result.damaged_hint = damaged;
        return result;
    }
    // The progress callback captures this, so the returned object must not outlive the Run. go()
    // passes it straight to the decimators as a temporary.
    IsolatedRun isolated() const {
        IsolatedRun run;
        run.program = options_.program;
        run.arguments = options_.arguments;
        run.cancelled = hooks_.cancelled;
        run.group_started = [this](std::size_t k, std::size_t n, std::int64_t count) {
            // The percentage counts the groups before this one while the text names the one
            // starting: k = 1 of n = 4 reports 25 and shows 2/4. The max keeps n = 0 from dividing
            // by zero.
            report(static_cast<int>(100 * k / std::max<std::size_t>(1, n)),
                   tr("simplify progress", "Decimating color {k}/{n} ({count:,} triangles)…",
                      {{"k", static_cast<long long>(k + 1)}, {"n", static_cast<long long>(n)}, {"count", static_cast<long long>(count)}}));
        };
        return run;
    }

    SimplifyResult& go();

    // The sewn arrays handed over instead of a file, as the mesh to decimate.
    BodyRead body_in_memory() {
        BodyRead body;
        report(-1, tr("simplify progress", "Using the mesh in memory…"));
        // Moved out and the option emptied, so the sewn arrays are freed when this function
        // returns instead of staying in memory beside the copy during the decimation. It can
        // therefore be called once per run.
        const geom::SewnArrays arrays = std::move(*options_.arrays);
        options_.arrays.reset();
        const std::size_t n = arrays.num_points(), m = arrays.num_faces();
        body.mesh.V.resize(static_cast<Eigen::Index>(n), 3);
        for (std::size_t i = 0; i < n; ++i)
            for (int c = 0; c < 3; ++c) body.mesh.V(static_cast<Eigen::Index>(i), c) = arrays.points[i * 3 + c];
        body.mesh.F.resize(static_cast<Eigen::Index>(m), 3);
        for (std::size_t f = 0; f < m; ++f)
            for (int c = 0; c < 3; ++c) {
                // Checked at its full 64-bit width, before the cast to int: with n = 4 points,
                // both -1 and 4 are refused. go() reports the throw as a read error.
                const std::int64_t v = arrays.faces[f * 3 + c];
                if (v < 0 || static_cast<std::size_t>(v) >= n) throw std::invalid_argument("face refers to a missing point");
                body.mesh.F(static_cast<Eigen::Index>(f), c) = static_cast<int>(v);
            }
        return body;
    }

    // The colour path: by colour when the body has colours, unless its paint table (found and
    // belonging to it) holds more than one colour on a face.
    struct ColourPath {
        bool by_color = false;
        std::optional<fs::path> tbl_path;
        std::optional<paint::PaintTable> table;
    };
    // Decides by_color and which table, if any, goes with it. Without colours nothing is searched
    // and all three fields keep their defaults. A coloured body without a usable table goes by
    // colour, with table left empty.
    ColourPath colour_path(const fs::path& input, const BodyRead& body) const {
        ColourPath out;
        if (body.color_ref) {
            try {
                out.tbl_path = paint::find_paint_table(input);
            } catch (const std::exception& error) {
                logger().warning("Paint table search failed: ", error.what());
            }
            out.by_color = true;
            if (out.tbl_path) {
                try {
                    paint::PaintTable loaded = paint::load_paint_table(*out.tbl_path);
                    const auto [belongs, why] = _table_belongs_to_body(input, body.mesh, loaded);
                    if (!belongs) {
                        logger().info("Paint table ", out.tbl_path->string(), " ignored: ", why);
                        // Dropping the path makes the body count as one without a table: by_color
                        // stays true and only the face colours are followed.
                        out.tbl_path.reset();
                    } else {
                        logger().info("Paint table ", out.tbl_path->string(), " belongs to the body: ", why);
                        // A face painted in several colours fits no single group, so such a table
                        // turns by_color off and go() re-encodes the paint after a one-block
                        // decimation. The question is asked before loaded is moved away.
                        out.by_color = _table_single_color_per_face(loaded);
                        out.table = std::move(loaded);
                    }
                } catch (const std::exception& error) {
                    logger().warning("Paint table ", out.tbl_path->string(), " unreadable: ", error.what());
                    // The path stays set although table is empty, which sends go() down the
                    // re-encoding route.
                    out.by_color = false;
                }
            }
        }
        return out;
    }

    // The faces the decimation turned over, against the input's side built meanwhile.
    void count_flipped(std::future<FlipReference>& flip_reference, const geom::IndexedMesh& out) {
        report(-1, "Checking normals…");
        try {
            // get() waits for the background task and rethrows whatever it threw. An error from
            // either side costs only the count, which becomes 0, and the run goes on to write its
            // output.
            result.flipped_faces = _count_flipped_normals(flip_reference.get(), out, [&](int pct, std::size_t done, std::size_t total) {
                report(pct, tr("simplify progress", "Checking normals… {done:,} / {total:,}",
                               {{"done", static_cast<long long>(done)}, {"total", static_cast<long long>(total)}}));
            });
        } catch (const std::exception& error) {
            logger().warning("Flipped-normal count failed: ", error.what());
            result.flipped_faces = 0;
        }
        result.flipped_warning = result.flipped_faces > 0;
    }

    SimplifyResult result;

private:
    SimplifyOptions& options_;
    const SimplifyHooks& hooks_;
};

// Runs the stages in a fixed order and returns at the first one that fails or is cancelled. The
// reference it returns is to the Run's own record.
SimplifyResult& Run::go() {
    if (cancelled()) return stop();
    const fs::path& input = options_.input_path;
    const double reduction = clamp_reduction(options_.target_reduction);
    BodyRead body;
    try {
        if (options_.arrays) {
            body = body_in_memory();
        } else {
            report(-1, "Reading  " + input.filename().string() + "…");
            body = _read_mesh(input);
        }
    } catch (const std::exception& error) {
        return fail(tr("simplify", "Could not read mesh: {error}", {{"error", std::string(error.what())}}));
    }
    geom::IndexedMesh& mesh = body.mesh;
    // Recorded before the empty check, so that even a refused input tells its size.
    result.n_cells_before = mesh.F.rows();
    result.n_points_before = mesh.V.rows();
    if (mesh.F.rows() == 0) return fail(tr("simplify", "Input mesh has no triangles."));
    if (cancelled()) return stop();
    // The share is rounded down for display only: 0.275 shows as 27, while the decimators get the
    // unrounded value.
    report(-1, tr("simplify progress", "Decimating {count:,} triangles  (−{pct} %)…",
                  {{"count", result.n_cells_before}, {"pct", static_cast<long long>(std::floor(100.0 * reduction))}}));

    // The input side of the flipped-normal check is built while the decimation runs.
    std::future<FlipReference> flip_reference;
    // The task reads mesh by reference, so mesh must not be changed until get() has returned. On
    // an early return the future's destructor waits for the task, and since flip_reference is
    // declared after body it is destroyed first, while the mesh still exists.
    if (options_.check_flipped)
        flip_reference = std::async(std::launch::async, [&mesh] { return _flip_reference(mesh); });

    // Colour path.
    enum class After { Nothing, DirectTable, Reencode, Transfer };
    // Nothing fits a body without colours and one whose groups already carry them. The other three
    // write a table from the groups, rebuild one from the table on disk, or copy colours from the
    // reference.
    After after = After::Nothing;
    ColourPath colour = colour_path(input, body);
    const bool by_color = colour.by_color;
    std::optional<fs::path>& tbl_path = colour.tbl_path;
    std::optional<paint::PaintTable>& table = colour.table;
    geom::IndexedMesh out;
    DedupStats stats;
    try {
        bool done = false;
        if (by_color) {
            // Only EngineUnavailable is handled here and leads to the one-block attempt. A cancel,
            // a stopped engine or another error passes on to the outer handlers and ends the run.
            try {
                ColorDecimation decimated = _decimate_by_color(mesh, *body.color_ref, reduction, isolated());
                out = std::move(decimated.mesh);
                stats = std::move(decimated.stats);
                result.engine = decimated.tag;
                // A table is held here only if it belongs to the body and has one colour per face,
                // so the groups are enough to write the new one.
                after = table ? After::DirectTable : After::Nothing;
                done = true;
            } catch (const EngineUnavailable& error) {
                logger().warning("Decimation by colour unavailable (", error.what(), "): one block instead");
            }
        }
        if (!done) {
            out = _decimate(mesh, reduction, options_.volume_preservation, isolated(), stats, result.engine);
            // Also reached when decimation by colour was unavailable: a table found earlier is
            // then re-encoded, and without one the colours are transferred from the reference.
            if (body.color_ref) after = tbl_path ? After::Reencode : After::Transfer;
        }
    } catch (const Cancelled&) {
        return stop();
    } catch (const EngineStopped& error) {
        return fail(tr("simplify", "The reduction engine stopped unexpectedly ({detail}).", {{"detail", std::string(error.what())}}), true);
    } catch (const std::exception& error) {
        return fail(tr("simplify", "Decimation failed: {error}", {{"error", std::string(error.what())}}), true);
    }
    result.n_cells_after = out.F.rows();
    result.n_points_after = out.V.rows();
    // From 1000 triangles to 400 this gives 0.6. It can differ from the share asked for, since it
    // is measured on the result.
    result.actual_reduction = result.n_cells_before > 0 ? 1.0 - static_cast<double>(result.n_cells_after) /
                                                                   static_cast<double>(result.n_cells_before)
                                                        : 0.0;
    result.duplicates_removed = static_cast<long long>(stats.removed);
    result.duplicate_folds = static_cast<long long>(stats.folds);
    report(-1, "Done: " + core::format_value(result.n_cells_before, ",") + " → " +
                   core::format_value(result.n_cells_after, ",") + " triangles  [" + result.engine + "]");
    // Apart from the probe handed to the re-encoding, this is the last look at the cancel request;
    // the writing below runs to its end.
    if (cancelled()) return stop();

    // Colours.
    std::optional<NewTable> new_table;
    // A result without faces skips the colour work and is later written as STL.
    if (out.F.rows() > 0) {
        if (after == After::DirectTable) {
            report(-1, tr("simplify progress", "Writing painted colors…"));
            try {
                new_table = _direct_table_from_groups(out, *table, *body.color_ref, io::load_sidecar(input));
            } catch (const std::exception& error) {
                return fail(tr("simplify", "Paint table build failed: {error}", {{"error", std::string(error.what())}}));
            }
        } else if (after == After::Reencode) {
            report(-1, "Re-encoding painted colors…");
            const std::string text = tr("simplify progress", "Re-encoding painted colors…");
            try {
                // The fraction is clamped before it becomes a percentage, so 0.426 reports 42 and
                // anything above 1 reports 100. The second callback lets a cancel end the work
                // from inside, through Cancelled.
                new_table = _reencode_colors(
                    out, *tbl_path, io::load_sidecar_xform(input),
                    [&](double f) { report(static_cast<int>(100.0 * std::clamp(f, 0.0, 1.0)), text); },
                    [&] { return cancelled(); });
            } catch (const Cancelled&) {
                return stop();
            } catch (const std::exception& error) {
                return fail(tr("simplify", "Paint re-encode failed: {error}", {{"error", std::string(error.what())}}));
            }
        } else if (after == After::Transfer) {
            report(-1, "Transferring colors…");
            try {
                _transfer_colors(out, *body.color_ref);
            } catch (const std::exception& error) {
                return fail(tr("simplify", "Color transfer failed: {error}", {{"error", std::string(error.what())}}));
            }
        }
    }
    // The same option that started the task guards the wait, because get() must not be called on a
    // future that holds no task.
    if (options_.check_flipped) count_flipped(flip_reference, out);

    // Colours count only when there is exactly one per face; a list of another length is cleared
    // below and the body goes out as STL.
    const bool coloured = out.face_rgb.size() == static_cast<std::size_t>(out.F.rows()) && out.F.rows() > 0;
    const fs::path output = _next_sim_output_path(input, coloured ? ".ply" : ".stl");
    report(-1, "Writing  " + output.filename().string() + "…");
    try {
        if (coloured) io::write_ply(output, out);
        else {
            out.face_rgb.clear();
            io::write_stl(output, out);
        }
    } catch (const std::exception& error) {
        return fail(tr("simplify", "Could not write {format}: {error}",
                       {{"format", std::string(coloured ? "PLY" : "STL")}, {"error", std::string(error.what())}}));
    }
    std::error_code ec;
    // The error_code overload does not throw; a query that fails counts as a missing file.
    if (!fs::exists(output, ec)) return fail(tr("simplify", "Writer produced no output file."));
    if (new_table) {
        try {
            // Needs the body on disk, so it follows the write and the existence check.
            _install_new_table(*new_table, out, input, output);
        } catch (const std::exception& error) {
            return fail(tr("simplify", "Paint table install failed: {error}", {{"error", std::string(error.what())}}));
        }
    } else {
        try {
            // A sidecar left under this output name would describe another body. Failing to remove
            // it is only logged, as the new body is already written.
            io::delete_sidecar(output, false);
        } catch (const std::exception& error) {
            logger().warning("Stale sidecar of ", output.string(), " not removed: ", error.what());
        }
    }
    report(100, "Done.");
    // Set last, so that each earlier return leaves it false.
    result.ok = true;
    result.output = output;
    return result;
}

}  // namespace

// The finite test must come first, because std::clamp hands NaN back unchanged. NaN and both
// infinities give 0.5, while 1.2 gives 0.99 and 0 gives 0.01.
double clamp_reduction(double reduction) {
    if (!std::isfinite(reduction)) return 0.5;
    return std::clamp(reduction, 0.01, 0.99);
}

// Takes the options by value because the run empties their arrays. The hooks are held by reference
// and are used only during the call.
SimplifyResult run_simplify(SimplifyOptions options, const SimplifyHooks& hooks) {
    Run run(options, hooks);
    try {
        // The record is copied into the return value before run is destroyed.
        return run.go();
    } catch (const std::exception& error) {
        logger().error("Simplify failed: ", error.what());
        run.result.ok = false;
        run.result.error = run.tr("simplify", "Unexpected error: {error}", {{"error", std::string(error.what())}});
        return run.result;
    }
}

}  // namespace morcela::simplify
