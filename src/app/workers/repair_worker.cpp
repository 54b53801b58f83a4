/*
 * Runs the selected repair steps on one body, first the native Windows program through a 3MF round
 * trip, then the repair child, each fed with what the step before produced. If a step wrote a
 * file, foldovers may be fixed in it, and the painted colours of the input are carried over to a
 * PLY; without colours the result becomes the final STL. `written` lists the files of this run so
 * that a cancel, or the coloured PLY, can remove them. Each return from run() is preceded by one
 * repair_finished.
 */
#include "workers/repair_worker.hpp"

#include "core/cancelled.hpp"
#include "core/child_process.hpp"
#include "core/log.hpp"
#include "core/utils.hpp"
#include "geom/kdtree.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/point_merge.hpp"
#include "io/mesh_conversion.hpp"
#include "io/mesh_file.hpp"
#include "io/mesh_header.hpp"
#include "io/ply.hpp"
#include "io/sidecar.hpp"
#include "io/stl.hpp"
#include "paint/paint_layer.hpp"
#include "paint/paint_repair_match.hpp"
#include "paint/paint_table.hpp"
#include "paint/workzone_backup.hpp"
#include "repair/foldovers.hpp"
#include "repair/repair_child.hpp"
#include "support/i18n.hpp"
#include "threemf/convert_3mf.hpp"

#include <QCoreApplication>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

namespace morcela::workers {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.workers.repair_worker"); }

QString q(const std::string& text) { return QString::fromStdString(text); }

// The error_code form does not throw: a path that cannot be examined counts as absent.
bool file_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    if (fs::exists(path, ec) && !fs::remove(path, ec) && ec) logger().warning("Could not delete ", path.string(), ": ", ec.message());
}

// Runs program with two arguments and waits; the exit code, or -1 with why when it cannot start.
int run_program(const fs::path& program, const fs::path& a, const fs::path& b, std::string& why) {
    core::ChildOptions options;
    options.standard_output = core::ChildStream::Inherited;
    options.standard_error = core::ChildStream::Inherited;
    try {
        core::ChildProcess child({program.string(), a.string(), b.string()}, options);
        const core::ChildExit end = child.wait();
        // A signal is told as a negative number, so an end by signal 9 gives -9 and cannot pass
        // for an exit code.
        return end.signalled ? -end.code : end.code;
    } catch (const std::system_error& e) {
        why = e.code().message();
        return -1;
    }
}

}  // namespace

// Only the last extension goes: "cube.v2.stl" gives "cube.v2".
std::string repair_base_stem(const fs::path& path) {
    const std::string stem = path.stem().string();
    return stem.empty() ? path.filename().string() : stem;
}

// On Windows both steps give "R1-2" and the child alone "R2". Elsewhere the native step is
// skipped, so any selection gives "R1". With nothing selected the result is "repaired". The
// numbers must agree with those run() puts in the step files.
std::string build_final_suffix(bool run_native, bool run_trimesh, bool windows) {
    std::vector<std::string> numbers;
    if (windows) {
        if (run_native) numbers.push_back("1");
        if (run_trimesh) numbers.push_back("2");
    } else if (run_native || run_trimesh) {
        numbers.push_back("1");
    }
    if (numbers.empty()) return "repaired";
    std::string suffix = "R" + numbers[0];
    for (std::size_t i = 1; i < numbers.size(); ++i) suffix += "-" + numbers[i];
    return suffix;
}

bool is_stl_volume(const fs::path& path) {
    try {
        // STL triangles each bring their own three points, so identical points are welded first;
        // otherwise no edge would be shared and a closed body would look open. The sign of the
        // volume then rules out a closed body turned inside out.
        const geom::IndexedMesh mesh = geom::weld_identical_points(io::read_mesh(path));
        return mesh.F.rows() > 0 && geom::edge_report(mesh).closed_manifold() && geom::signed_volume(mesh) > 0.0;
    } catch (const std::exception& error) {
        logger().debug("volume test of ", path.string(), " failed: ", error.what());
        return false;
    }
}

// The first candidate that is a regular file wins. The explicit path is tried first but does not
// bind: when it is missing, the search goes on to the resource folder and the folders beside the
// executable.
std::optional<fs::path> resolve_win_repair_native(const std::optional<fs::path>& explicit_path) {
    std::vector<fs::path> candidates;
    if (explicit_path && !explicit_path->empty()) candidates.push_back(*explicit_path);
    candidates.push_back(core::resource_path({"resources", "win_repair", "WinRepairNative.exe"}));
    // Qt can tell the application folder only when an application object exists; without one the
    // folders beside the executable are left out.
    const fs::path exe_dir = QCoreApplication::instance()
                                 ? fs::path(QCoreApplication::applicationDirPath().toStdString())
                                 : fs::path();
    if (!exe_dir.empty()) {
        candidates.push_back(exe_dir / "resources" / "win_repair" / "WinRepairNative.exe");
        candidates.push_back(exe_dir / "_internal" / "resources" / "win_repair" / "WinRepairNative.exe");
        candidates.push_back(exe_dir / "_internal" / "morcela" / "resources" / "win_repair" / "WinRepairNative.exe");
    }
    for (const fs::path& candidate : candidates) {
        std::error_code ec;
        const fs::path absolute = fs::absolute(candidate, ec);
        if (fs::is_regular_file(ec ? candidate : absolute, ec)) return ec ? candidate : absolute;
    }
    return std::nullopt;
}

RepairWorker::RepairWorker(RepairParams params, RepairEnvironment environment, QObject* parent)
    : Job(parent), params_(std::move(params)), env_(std::move(environment)) {
    qRegisterMetaType<morcela::workers::RepairResults>("morcela::workers::RepairResults");
    // By default the repair child is this same executable started again. Without an application
    // object its path is unknown and the program stays empty.
    if (env_.child_program.empty() && QCoreApplication::instance())
        env_.child_program = QCoreApplication::applicationFilePath().toStdString();
    if (env_.language.empty()) env_.language = support::current_language();
}

bool RepairWorker::windows() const {
    // An answer supplied by the environment outranks the platform of the build, for the numbering
    // of the files as well as for the native step.
    if (env_.is_windows) return env_.is_windows();
#ifdef _WIN32
    return true;
#else
    return false;
#endif
}

// Three outcomes: the new STL with native_repair true, the unchanged input with native_repair
// empty when the step is skipped, and nothing with native_repair false on failure or cancel. run()
// compares the returned path with the one it gave to tell a skipped step from a repair.
std::optional<fs::path> RepairWorker::run_native_step(const fs::path& input, int number, RepairResults& results) {
    results.native_ran = true;
    auto fail = [&](const std::string& error) -> std::optional<fs::path> {
        results.native_repair = false;
        results.native_info.error = error;
        return std::nullopt;
    };
    if (!windows()) {
        results.native_repair.reset();
        results.native_info.skipped = true;
        results.native_info.skip_reason = support::pgettext("repair", "WinRepairNative is only supported on Windows.");
        return input;
    }
    const std::optional<fs::path> program = resolve_win_repair_native(env_.native_program);
    if (!program) {
        results.native_repair.reset();
        results.native_info.skipped = true;
        results.native_info.skip_reason = support::pgettext("repair", "WinRepairNative.exe not found in expected locations.");
        return input;
    }
    const fs::path dir = input.parent_path();
    const std::string base = repair_base_stem(input) + "-R" + std::to_string(number);
    // For "cube.stl" and number 1 these are cube-R1-in.3mf, cube-R1-out.3mf and cube-R1.stl, in
    // the folder of the input.
    const fs::path in_3mf = dir / (base + "-in.3mf"), out_3mf = dir / (base + "-out.3mf"), out_stl = dir / (base + ".stl");
    try {
        threemf::convert_stl_to_3mf(input, in_3mf);
    } catch (const std::exception& error) {
        return fail(support::translate_text("repair", "Failed to convert STL to 3MF: {error}", {{"error", std::string(error.what())}}));
    }
    if (isInterruptionRequested()) {
        results.native_repair = false;
        results.native_info.canceled = true;
        return std::nullopt;
    }
    // An output left by an earlier run would pass the existence test below even if the program
    // wrote nothing this time.
    remove_quietly(out_3mf);
    std::string why;
    const int code = run_program(*program, in_3mf, out_3mf, why);
    // -1 alone does not prove a failed start, as an end by signal 1 also gives it; only a failed
    // start fills why.
    if (code == -1 && !why.empty())
        return fail(support::translate_text("repair", "WinRepairNative execution failed: {error}", {{"error", why}}));
    if (code != 0)
        return fail(support::translate_text("repair", "WinRepairNative failed with code {code}", {{"code", static_cast<long long>(code)}}));
    if (!file_exists(out_3mf)) return fail(support::pgettext("repair", "WinRepairNative did not produce output 3MF."));
    try {
        // Where the program put the body: the import's centring would move the repaired body.
        threemf::convert_3mf_to_stl(out_3mf, out_stl);
    } catch (const std::exception& error) {
        return fail(support::translate_text("repair", "Failed to convert 3MF to STL: {error}", {{"error", std::string(error.what())}}));
    }
    if (!file_exists(out_stl)) return fail(support::pgettext("repair", "3MF to STL conversion did not produce output."));
    results.native_repair = true;
    return out_stl;
}

// Works in place: the file at path is rewritten only when a foldover is found. An exception is
// logged and goes no further, so the repair continues without this fix.
void RepairWorker::run_foldover_fix(const fs::path& path, int total) {
    emit progress(total, q(support::pgettext("repair worker progress", "Checking foldovers…")));
    try {
        geom::IndexedMesh mesh = geom::weld_identical_points(io::read_mesh(path));
        // The per-face arrays are emptied so that nothing sized to the old faces is carried into
        // the fixed mesh.
        mesh.face_rgb.clear();
        mesh.src_tri.clear();
        if (repair::_detect_foldovers_angle(mesh.F, mesh.V).empty()) return;
        static const std::regex round_number("round\\s*(\\d+)", std::regex::icase);
        const geom::IndexedMesh fixed = repair::fix_foldovers(
            mesh, repair::FOLDOVER_ANGLE_DEG, repair::FOLDOVER_MAX_ROUNDS, [&](int, const std::string& text) {
                std::smatch match;
                int rnd = 0;
                if (std::regex_search(text, match, round_number)) rnd = std::stoi(match[1].str());
                // The round number is taken from the message text: round 2 shows 30, and round 7
                // would be 105 and is held at 95. A text without a round shows 0.
                emit sub_progress(std::min(95, 15 * rnd), q(text));
            });
        io::write_stl(path, fixed);
    } catch (const std::exception& error) {
        logger().error("Foldover fix failed on ", path.string(), ": ", error.what());
    }
}

// Returns final_ply when colours were carried over. An empty return means either that the input
// has none, and results stay untouched, or that the attempt failed, and color_preserved is false
// with the reason in color_error. In both cases run() goes on with the plain STL.
std::optional<fs::path> RepairWorker::preserve_painted_colors(const fs::path& before_path, const fs::path& after_path,
                                                              const fs::path& final_ply, RepairResults& results) {
    const std::string text = "Preserving painted colors…";
    std::optional<fs::path> table_path;
    std::optional<std::vector<std::int32_t>> sidecar;
    if (io::carries_paint(before_path)) {
        table_path = paint::find_paint_table(before_path);
        if (table_path) sidecar = io::load_sidecar(before_path);
    }
    // Table mode needs both the paint table and the sidecar. With one missing, the body is still
    // treated through its point colours if its PLY header announces them.
    const bool table_mode = table_path && sidecar;
    if (!table_mode && !io::ply_vertex_has_colors(before_path)) return std::nullopt;
    try {
        emit sub_progress(5, q(text));
        std::vector<geom::Rgb> before_rgb;
        const geom::IndexedMesh before = io::read_ply(before_path, &before_rgb);
        // The sidecar holds one entry per face of the body before repair. With another count the
        // entries would fall on the wrong faces, so the colours are given up instead.
        if (table_mode && sidecar->size() != static_cast<std::size_t>(before.F.rows()))
            throw std::runtime_error("sidecar/body mismatch: " + std::to_string(sidecar->size()) + " entries vs " +
                                     std::to_string(before.F.rows()) + " faces");
        emit sub_progress(15, q(text));
        geom::IndexedMesh after = io::read_mesh(after_path);
        after.face_rgb.clear();
        after.src_tri.clear();
        emit sub_progress(25, q(text));
        std::optional<paint::RebuiltTable> rebuilt;
        if (table_mode) {
            const paint::PaintTable table = paint::load_paint_table(*table_path);
            const auto xform = io::load_sidecar_xform(before_path);
            const paint::FaceMatch match = paint::match_faces(before.V, before.F, after.V, after.F);
            if (isInterruptionRequested()) throw Cancelled("canceled during color matching");
            emit sub_progress(55, q(text));
            rebuilt = paint::rebuild_table(table, sidecar, match, after.V, after.F, xform);
            // The body is written with the rebuilt faces, so that body and table stay in step.
            after.V = rebuilt->verts.cast<double>();
            after.F = rebuilt->faces;
        } else {
            if (isInterruptionRequested()) throw Cancelled("canceled during color matching");
            emit sub_progress(55, q(text));
        }
        // Each point starts grey and takes the colour of the nearest point of the body before
        // repair; it stays grey when the search finds none.
        std::vector<geom::Rgb> rgb(static_cast<std::size_t>(after.V.rows()), geom::Rgb{200, 200, 200});
        // Colours are usable only with exactly one per point. Without them table mode goes on with
        // a grey body, as the paint is in the table, while point mode has nothing left to carry
        // and fails.
        if (before_rgb.size() == static_cast<std::size_t>(before.V.rows()) && before.V.rows() > 0) {
            const geom::KdTree tree(before.V);
            const auto hits = tree.nearest_all(after.V);
            for (std::size_t i = 0; i < hits.size(); ++i)
                if (hits[i].index >= 0) rgb[i] = before_rgb[static_cast<std::size_t>(hits[i].index)];
        } else if (table_mode) {
            logger().info("No point colours on ", before_path.string(), ": the repaired body stays grey");
        } else {
            throw std::runtime_error("point colors announced by the PLY header but not readable");
        }
        emit sub_progress(80, q(text));
        io::write_trimesh_ply_colored(after, rgb, final_ply);
        // Installed after the PLY is written and from the same points and faces, as the rebuilt
        // paint entries refer to exactly those faces.
        if (rebuilt) {
            paint::install_new_paint_table(before_path.parent_path(), before_path.stem().string(), final_ply, after.V,
                                           after.F, rebuilt->paint_strs, rebuilt->base_rgb, rebuilt->palette);
            results.color_mode = "table";
            results.color_n_dominant = static_cast<long long>(rebuilt->n_dominant);
        } else {
            results.color_mode = "points";
            results.color_n_dominant = 0;
        }
        results.color_preserved = true;
        emit sub_progress(100, q(text));
        return final_ply;
    } catch (const std::exception& error) {
        logger().warning("Colours not preserved: ", error.what());
        results.color_preserved = false;
        results.color_error = error.what();
        // A PLY left half finished or without its table must not stay beside the STL that run()
        // will produce instead.
        remove_quietly(final_ply);
        return std::nullopt;
    }
}

void RepairWorker::run() {
    RepairResults results;
    std::vector<fs::path> written;
    // Cancel: what this run wrote goes, the body stays as it was.
    const auto cancelled = [&] {
        // The list may name files that were not written in the end; remove_quietly passes over
        // those.
        for (const fs::path& path : written) remove_quietly(path);
        results.canceled = true;
        // A selected step cancelled before it started is still told as cancelled.
        if (params_.run_trimesh && !results.trimesh) results.trimesh = false;
        results.output.reset();
        emit repair_finished(results);
    };
    if (isInterruptionRequested()) return cancelled();
    const bool win = windows();
    const fs::path input = params_.input_path;
    const fs::path dir = input.parent_path();
    const std::string base = repair_base_stem(input);
    const int selected = (params_.run_native ? 1 : 0) + (params_.run_trimesh ? 1 : 0);
    // A given count of 0 is ignored like a missing one, and the lower bound of 1 keeps the label
    // from reading "of 0" when nothing is selected.
    const int total = params_.total_steps && *params_.total_steps != 0 ? *params_.total_steps : std::max(1, selected);
    const int native_number = 1;
    // The child's file is number 2 on Windows even when it runs alone, to agree with the "R2" of
    // build_final_suffix.
    const int own_number = win && params_.run_trimesh ? 2 : 1;
    int step = 0;
    auto label = [&](int n) {
        return q(support::translate_text("repair worker progress", "Repair in progress: Step {step}/{total}",
                                         {{"step", static_cast<long long>(n)}, {"total", static_cast<long long>(total)}}));
    };
    fs::path current = input;
    bool produced = false;

    if (params_.run_native) {
        ++step;
        emit progress(step, label(step));
        const std::optional<fs::path> next = run_native_step(current, native_number, results);
        // An empty path means cancel or failure, and the interruption flag tells which. After a
        // failure the child step is not tried and the input is given back as the output.
        if (!next && isInterruptionRequested()) return cancelled();
        if (!next) {
            results.output = input;
            emit repair_finished(results);
            return;
        }
        // A skipped step returns the input path itself. It must not enter `written`, since a
        // cancel would then delete the user's own body.
        if (*next != current) {
            written.push_back(*next);
            produced = true;
        }
        current = *next;
        if (isInterruptionRequested()) return cancelled();
    }
    if (params_.run_trimesh) {
        ++step;
        emit progress(step, label(step));
        const fs::path out = dir / (base + "-R" + std::to_string(own_number) + ".stl");
        repair::RepairChildRequest request{env_.child_program, env_.child_arguments, current, out,
                                           params_.trimesh_mode, env_.language};
        repair::RepairChildHooks hooks;
        hooks.sub_progress = [this](int pct, const std::string& detail) { emit sub_progress(pct, q(detail)); };
        hooks.interruption_requested = cancel_probe();
        const auto [ok, details] = repair::run_repair_child(request, hooks);
        results.trimesh_unchanged = ok && details.is_object() && details.value("unchanged", false);
        // An unchanged body is a success without a file; otherwise an "ok" from the child counts
        // only if its output exists.
        results.trimesh = results.trimesh_unchanged || (ok && file_exists(out));
        results.trimesh_info = details;
        if (isInterruptionRequested()) {
            // Listed whatever the child reported, as it may have written some of its output before
            // it was stopped.
            written.push_back(out);
            return cancelled();
        }
        if (results.trimesh_unchanged) {
            // Nothing written: the body stays what the earlier steps made of it.
        } else if (!*results.trimesh) {
            // The failed step is passed over: the output is the native step's file when there is
            // one, else the input. Neither colours nor volume are handled on this path.
            results.output = current;
            emit repair_finished(results);
            return;
        } else {
            written.push_back(out);
            current = out;
            produced = true;
        }
    }
    // No step wrote a file, so the input stays the output and the later stages, which write files
    // of their own, are left out.
    if (!produced) {
        results.output = input;
        emit repair_finished(results);
        return;
    }
    // current is a file of this run here, as produced is true, so the rewrite in place does not
    // touch the input. It can be the native step's file when the child reported the body
    // unchanged.
    if (params_.fix_foldovers && params_.run_trimesh) run_foldover_fix(current, total);

    const std::string suffix = build_final_suffix(params_.run_native, params_.run_trimesh, win);
    const fs::path final_stl = dir / (base + "-" + suffix + ".stl");
    std::optional<fs::path> coloured;
    {
        // Colours are read from the input, not from current, which is an STL made by the steps.
        coloured = preserve_painted_colors(input, current, dir / (base + "-" + suffix + ".ply"), results);
        if (coloured) {
            // The coloured PLY takes the place of the STL files. final_stl is listed too, so that
            // one left by an earlier run does not remain beside it.
            written.push_back(final_stl);
            for (const fs::path& path : written) remove_quietly(path);
            results.output = *coloured;
        }
    }
    if (!coloured) {
        // With one numbered step the names already agree: the child alone on Windows wrote
        // cube-R2.stl and the suffix is "R2". With both steps current is cube-R2.stl and the final
        // name cube-R1-2.stl, so a copy is made.
        if (current == final_stl) {
            results.output = current;
        } else {
            try {
                remove_quietly(final_stl);
                fs::copy_file(current, final_stl, fs::copy_options::overwrite_existing);
                // The copy takes over the write time of the step's file instead of the moment of
                // copying.
                fs::last_write_time(final_stl, fs::last_write_time(current));
                results.output = final_stl;
            } catch (const std::exception& error) {
                logger().error("Could not copy the repaired body to ", final_stl.string(), ": ", error.what());
                // When the copy fails the repair is not lost: the step's own file is handed over
                // under its own name.
                results.output = current;
            }
        }
    }
    emit sub_progress(98, q(support::pgettext("repair worker progress", "Checking volume…")));
    try {
        // Each branch above has set the output, so it can be read here. It may be a PLY as well as
        // an STL.
        results.volume_ok = is_stl_volume(*results.output);
    } catch (const std::exception& error) {
        logger().warning("Volume check failed: ", error.what());
    }
    emit repair_finished(results);
}

}  // namespace morcela::workers
