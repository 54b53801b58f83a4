#pragma once

// The analysis worker thread: runs the analysis engine on its own thread, reports each stage as
// a translated text with a percentage, and hands over one result through `finished`, once, on
// success, failure and interruption alike.

#include "analyse/analysis_pipeline.hpp"

#include "workers/job.hpp"

#include <QString>
#include <QThread>

#include <filesystem>
#include <memory>
#include <optional>

namespace morcela::workers {

using AnalysisResultPtr = std::shared_ptr<const analyse::AnalysisResult>;

class AnalysisWorker : public Job {
    Q_OBJECT

public:
    // arrays: the body's points and faces in file face order, taken over (the file at path is
    // read without them); sewn: they are already welded; has_colors: the colour flag given with them.
    explicit AnalysisWorker(std::filesystem::path path, QObject* parent = nullptr,
                            std::optional<geom::SewnArrays> arrays = std::nullopt, bool sewn = true,
                            std::optional<bool> has_colors = std::nullopt);

    // The analysis number current when the launcher started this worker.
    int analysis_number = 0;

    // Engine settings of the run (tests and measurements); set before start().
    void set_options(const analyse::AnalysisOptions& options) { options_ = options; }

    // The text of a progress report: a stage's text, or the built text with its numbers.
    static QString translate_label(const analyse::Progress& progress);

signals:
    void progress(const QString& text, int percent);
    // Sent once per run, with the result (error or canceled set when the run did not complete).
    // Apart from QThread's own end notification.
    void finished(morcela::workers::AnalysisResultPtr result);

protected:
    void run() override;

private:
    void emit_progress(const analyse::Progress& progress);

    analyse::AnalysisInput input_;
    analyse::AnalysisOptions options_;
    bool ran_ = false;
};

}  // namespace morcela::workers

Q_DECLARE_METATYPE(morcela::workers::AnalysisResultPtr)
