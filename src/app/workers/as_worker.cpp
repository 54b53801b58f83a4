/*
 * Hollows one body's file on a worker thread, then carries the body's paint over to the new shell
 * file. run() gives the engine a copy of the stored options with progress, cancellation and wall
 * output wired in, checks that a file came out, and calls write_shell_paint_sidecar on it. An
 * engine error ends up in the result, while an error in the paint step is only logged. One
 * shell_finished signal then carries the outcome.
 */
#include "workers/as_worker.hpp"

#include "core/log.hpp"
#include "core/piece_files.hpp"
#include "io/big_file_guard.hpp"
#include "io/sidecar.hpp"
#include "paint/paint_layer.hpp"
#include "paint/paint_table.hpp"
#include "support/i18n.hpp"

#include <sstream>

namespace morcela::workers {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.workers.as_worker"); }

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

std::string write_shell_paint_sidecar(const fs::path& source, const fs::path& shell) {
    if (core::real_suffix(shell) != core::PLY_SUFFIX) return "shell is not a PLY: no paint sidecar";
    // The two counts drive the rest: the provenance must have n_in entries, and the sidecar is
    // written with n_out.
    const auto n_in = io::ply_face_count(source), n_out = io::ply_face_count(shell);
    if (!n_in || !n_out) return "PLY header unreadable: no paint sidecar";
    // The source's faces are expected to lead the shell's list, which cannot hold if the shell has
    // fewer of them.
    if (*n_out < *n_in) return "shell has fewer faces than its source: no paint sidecar";

    std::vector<std::int32_t> src_tri;
    std::optional<Eigen::Matrix4d> xform;
    std::string origin;
    // A sidecar takes precedence over the paint table. If its length is wrong the function stops
    // here and does not fall back to the table.
    if (auto own = io::load_sidecar(source)) {
        if (own->size() != *n_in) return "source sidecar does not match its faces: no paint sidecar";
        src_tri = std::move(*own);
        xform = io::load_sidecar_xform(source);
        origin = "source sidecar";
    } else {
        const auto table_path = paint::find_paint_table(source);
        if (!table_path) return "no paint table: nothing to carry";
        std::int64_t rows = 0;
        try {
            rows = paint::load_paint_table(*table_path).faces.rows();
        } catch (const std::exception& e) {
            logger().warning("Paint table ", table_path->string(), " unreadable: ", e.what());
            return "paint table unreadable: no paint sidecar";
        }
        if (std::uint64_t(rows) != *n_in) return "paint table does not match the source: no paint sidecar";
        // Face numbers are stored as signed 32-bit values, which bounds the identity built below.
        if (*n_in > std::uint64_t(std::numeric_limits<std::int32_t>::max())) return "too many faces: no paint sidecar";
        src_tri.resize(*n_in);
        // Source face i stands for row i of the paint table; the equal counts checked above are
        // what allows this.
        for (std::size_t i = 0; i < src_tri.size(); ++i) src_tri[i] = std::int32_t(i);
        origin = "paint table identity";
    }
    const std::uint64_t added = *n_out - *n_in;
    // Growing the vector keeps the carried entries and fills the rest with -1: a source of 1000
    // faces and a shell of 2600 give 1000 carried entries, then 1600 of -1.
    src_tri.resize(*n_out, -1);
    // xform is empty when the provenance came from the paint table.
    io::write_sidecar(shell, src_tri, std::size_t(*n_out), xform);
    std::ostringstream report;
    report << "paint sidecar from the " << origin << ": " << *n_in << " skin faces carried over, " << added
           << " shell faces without paint" << (xform ? ", transform carried over" : "");
    return report.str();
}

DuzeZorurWorker::DuzeZorurWorker(fs::path source, fs::path requested_output, double thickness_mm, double voxel_mm,
                                 double padding_mm, std::optional<fs::path> external_shell,
                                 std::optional<fs::path> internal_shell, QObject* parent)
    : Job(parent), source_(std::move(source)), requested_(std::move(requested_output)) {
    // Lets the result travel through a queued connection to the receiver's thread.
    qRegisterMetaType<morcela::workers::DuzeZorurResult>("morcela::workers::DuzeZorurResult");
    options_.thickness_mm = thickness_mm;
    options_.voxel_mm = voxel_mm;
    options_.pad_mm = padding_mm;
    options_.external_shell_path = std::move(external_shell);
    options_.internal_shell_path = std::move(internal_shell);
}

void DuzeZorurWorker::run() {
    DuzeZorurResult result;
    result.input = q(source_.string());
    result.output = q(requested_.string());
    // Working on a copy keeps options_ free of the pointer to this run's local result, set below.
    duzezorur::ShellOptions options = options_;
    options.progress = [this](int step, const std::string& label) {
        emit progress(step, q(support::pgettext(duzezorur::PROGRESS_CONTEXT, label)));
    };
    options.check_cancel = cancel_probe();
    options.wall = &result.wall;
    try {
        const fs::path produced = duzezorur::generate_shell(source_, requested_, options);
        std::error_code ec;
        // The error_code form makes a failed look-up count as no file instead of throwing a
        // filesystem error.
        if (!fs::is_regular_file(produced, ec))
            throw duzezorur::DuzeZorurError("DuzeZorur finished but no output file was produced.", {});
        result.success = true;
        result.output = q(produced.string());
        // The shell exists and success is set by now; the inner try keeps a sidecar error from
        // turning the run into a failure.
        try {
            result.paint_sidecar = q(write_shell_paint_sidecar(source_, produced));
            logger().info("DuzeZorur: ", result.paint_sidecar.toStdString());
        } catch (const std::exception& e) {
            logger().warning("DuzeZorur: paint sidecar step failed: ", e.what());
        }
    } catch (const Cancelled&) {
        // Cancellation has its own flag and leaves error empty, so stopping a run is not logged as
        // a failure below.
        result.canceled = true;
    } catch (const duzezorur::DuzeZorurError& e) {
        // A translated error brings a context, key and arguments to look up in the user's
        // language; otherwise its own text is shown.
        result.error = e.translated() ? q(support::translate_text(e.context(), e.key(), e.args())) : q(e.what());
    } catch (const std::exception& e) {
        result.error = q(e.what());
    }
    if (!result.success && !result.canceled) logger().warning("DuzeZorur failed: ", result.error.toStdString());
    emit shell_finished(result);
}

}  // namespace morcela::workers
