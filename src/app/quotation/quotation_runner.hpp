#pragma once

// The Quotation runner of the window: watches the Job folder, drains it on demand, or runs a
// batch; each Workzone is processed by the engine on a thread of its own while the window stays
// live. Pictures and PDF reports are made on the GUI thread for it.

#include "quotation/auto_workzones.hpp"
#include "quotation/job_runner.hpp"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

class QThread;
class QWidget;

namespace morcela::quotation_ui {

class QuotationRunner : public QObject {
    Q_OBJECT
public:
    QuotationRunner(QWidget* window, quotation::QuotationSettings settings, QObject* parent = nullptr);
    ~QuotationRunner() override;

    void update_settings(const quotation::QuotationSettings& settings);
    bool is_watching() const { return watch_.isActive(); }
    int watch_interval_ms() const { return watch_.interval(); }
    void start_watching();
    void stop_watching();
    // Processes every ready Workzone now, then stops.
    void run_once();
    bool busy() const { return worker_ != nullptr; }
    // A Job folder or one .mcl file; ends with batch_finished.
    void run_batch(const QString& target);
    // Stops the work under way (the window closes), waits for it and settles its end; a running
    // batch ends with 2. The runner starts nothing afterwards.
    void shut_down();

    // The Split the engine runs for a Workzone (the engine's own by default).
    void set_splitter(quotation::Splitter splitter) { splitter_ = std::move(splitter); }
    // Lines of a batch run (standard output by default).
    void set_line_sink(std::function<void(const std::string&)> sink) { line_sink_ = std::move(sink); }

signals:
    void state_changed(const QString& text);
    void batch_finished(int code);

private:
    void scan();
    void batch_tick();
    void start_worker(std::function<void()> work, std::function<void()> done);
    // Releases the ended worker, then runs what follows its end.
    void settle_worker();
    quotation::RunOptions run_options();
    // The Job folder's summary kept while Workzones of that folder follow one another; its report
    // is written whole once the runner is idle.
    std::shared_ptr<quotation::BatchFile> batch_file_for(const std::filesystem::path& job,
                                                         const quotation::RunOptions& options);
    void flush_batch_file();
    bool window_visible() const;

    QPointer<QWidget> window_;
    quotation::QuotationSettings settings_;
    QTimer watch_;
    bool drain_ = false;
    bool missing_logged_ = false;
    std::set<std::string> skip_;
    quotation::SeenModels seen_;
    quotation::ProblemLog auto_problems_;
    // Workzones that are links out of the Job folder, said once.
    quotation::ProblemLog linked_out_;
    // The wait reason last logged.
    std::string wait_told_;
    double last_finish_ = -1e9;
    // The work under way and what follows its end; only settle_worker and shut_down release them.
    std::unique_ptr<QThread> worker_;
    std::function<void()> worker_done_;
    // Tells the finished signal of the current worker from that of one shut down.
    std::uint64_t worker_generation_ = 0;
    std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<quotation::BatchFile> batch_file_;
    std::filesystem::path batch_job_;
    quotation::Splitter splitter_;
    std::function<void(const std::string&)> line_sink_;
    bool batch_running_ = false;
    std::function<void()> batch_start_;
};

}  // namespace morcela::quotation_ui
