/*
 * Decides whether a model may be loaded by estimating its triangle count, weighing it against the
 * machine's memory and cores, and asking the user when the assessment warns. Every exit before the
 * question answers true, so only the user's reply can refuse the load. The limits live in
 * io::assess_big_file; this code gathers its inputs and turns its flags into paragraphs of one
 * message.
 */
#include "controllers/big_file_guard.hpp"

#include "core/log.hpp"
#include "io/big_file_guard.hpp"
#include "services/window_services.hpp"
#include "support/system_detection.hpp"
#include "widgets/translation.hpp"

#include <QThread>

#include <cmath>
#include <exception>

namespace morcela::controllers {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.controllers.big_file_guard"); }

}  // namespace

bool confirm_big_file(services::WindowServices& window, const std::filesystem::path& path,
                      std::optional<std::uint64_t> triangles, std::optional<std::uint64_t> need_bytes) {
    try {
        // No estimate, or an estimate of zero, gives nothing to weigh, so the load goes on
        // unasked.
        const auto n = io::estimate_triangles(path, triangles);
        if (!n || *n == 0) return true;
        const auto ram = support::total_memory_gb();
        // Stays empty unless Qt reports a positive count, so the assessment can tell an unknown
        // machine from a small one.
        std::optional<int> cores;
        if (const int count = QThread::idealThreadCount(); count > 0) cores = count;
        std::optional<double> need_gb;
        // Decimal gigabytes: 4,500,000,000 bytes become 4.5.
        if (need_bytes) need_gb = static_cast<double>(*need_bytes) / 1e9;
        const io::BigFileAssessment assessment = io::assess_big_file(*n, ram, cores, need_gb);
        if (!assessment.warn) return true;
        logger().warning("Very large file ", path.filename().string(), ": about ", *n, " triangles, memory ",
                         ram ? std::to_string(*ram) : std::string("unknown"), " GB, need ", assessment.need_gb,
                         " GB, cores ", cores ? std::to_string(*cores) : std::string("unknown"));
        constexpr char CTX[] = "big file warning";
        // The count is shown in millions to one decimal: 12,345,678 / 1e5 is 123.46, rounded to
        // 123, shown as 12.3.
        QString text = widgets::translated(CTX,
                                           "This file is very large: about {n} million triangles.\n\nLoading it can take "
                                           "several minutes, and the main operations (Analyze, Repair, Split) will be slow.",
                                           {{"n", std::round(double(*n) / 1e5) / 10.0}});
        // *ram here and *cores below are read without a check, so assess_big_file must raise each
        // flag only when it was given that value.
        if (assessment.memory_short)
            text += "\n\n" + widgets::translated(CTX,
                                                 "This computer has {ram} GB of memory, which may not be enough for a file "
                                                 "this size.",
                                                 {{"ram", static_cast<long long>(std::llround(*ram))}});
        if (assessment.few_cores)
            text += "\n\n" + widgets::translated(CTX,
                                                 "This computer has {cores} processor cores: the heavy operations will be "
                                                 "slow.",
                                                 {{"cores", static_cast<long long>(*cores)}});
        text += "\n\n" + widgets::translated(CTX,
                                             "If you open it, we recommend simplifying it first with Prepare > Simplify, "
                                             "before any other operation.");
        text += "\n\n" + widgets::translated(CTX, "Do you want to open it anyway?");
        services::Message question;
        question.icon = QMessageBox::Question;
        question.title = widgets::translated(CTX, "Very large file");
        question.text = text;
        question.buttons = QMessageBox::Yes | QMessageBox::No;
        question.default_button = QMessageBox::Yes;
        // Any result other than Yes refuses the load.
        return window.show_message(question) == QMessageBox::Yes;
    } catch (const std::exception& e) {
        logger().warning("Big-file guard failed: ", e.what());
        return true;
    }
}

}  // namespace morcela::controllers
