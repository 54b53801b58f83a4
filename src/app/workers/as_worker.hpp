#pragma once

// The worker thread of hollowing: runs the engine on the current body's file, reports its
// steps, names the file it produced and writes the shell's paint sidecar. It never touches
// the window.

#include "duzezorur/algorithm.hpp"

#include "workers/job.hpp"

#include <QMetaType>
#include <QString>
#include <QThread>

#include <filesystem>
#include <optional>
#include <string>

namespace morcela::workers {

// The record of one run.
struct DuzeZorurResult {
    QString input;
    QString output;  // the requested output, then the produced file on success
    bool success = false;
    QString error;
    bool canceled = false;
    QString paint_sidecar;  // one line on the paint sidecar step, for the log
    std::optional<duzezorur::WallThickness> wall;  // the wall as built, when it was measured
};

// The shell PLY holds the source's faces first, then the inner shell's: the source's
// provenance (its sidecar, else the identity onto the project's paint table) followed by -1
// for every shell face, with the source sidecar's transform. Nothing is written when a count
// does not hold; the report says which case applied. The shell itself is never modified.
std::string write_shell_paint_sidecar(const std::filesystem::path& source, const std::filesystem::path& shell);

class DuzeZorurWorker : public Job {
    Q_OBJECT
public:
    static constexpr int maximum_step = duzezorur::DUZEZORUR_MAX_STEP;

    DuzeZorurWorker(std::filesystem::path source, std::filesystem::path requested_output,
                    double thickness_mm = duzezorur::DEFAULT_THICKNESS_MM,
                    double voxel_mm = duzezorur::DEFAULT_VOXEL_MM, double padding_mm = duzezorur::DEFAULT_PADDING_MM,
                    std::optional<std::filesystem::path> external_shell = std::nullopt,
                    std::optional<std::filesystem::path> internal_shell = std::nullopt, QObject* parent = nullptr);

    double thickness_mm() const { return options_.thickness_mm; }
    double voxel_mm() const { return options_.voxel_mm; }

signals:
    void progress(int step, const QString& label);
    // Emitted once, at the end of the run.
    void shell_finished(const morcela::workers::DuzeZorurResult& result);

protected:
    void run() override;

private:
    std::filesystem::path source_, requested_;
    duzezorur::ShellOptions options_;
};

}  // namespace morcela::workers

Q_DECLARE_METATYPE(morcela::workers::DuzeZorurResult)
