#pragma once

// The coloured Workzone export on a thread of its own, for the File menu.

#include "controllers/file_ops.hpp"

#include <filesystem>

namespace morcela::controllers {

// Runs the Workzone export; its interruption request stops it between files and between
// batches of faces. num_workers() is the export's default thread count.
class ExportWorkzoneWorker : public WorkzoneExportThread {
    Q_OBJECT

public:
    explicit ExportWorkzoneWorker(std::filesystem::path project_dir, QObject* parent = nullptr);
    int num_workers() const override { return num_workers_; }

protected:
    void run() override;

private:
    std::filesystem::path project_dir_;
    int num_workers_ = 1;
};

// The exporter the File menu uses: the engine's file list and this worker.
WorkzoneExporter workzone_3mf_exporter();

}  // namespace morcela::controllers
