#pragma once

#include "threemf/import_3mf.hpp"
#include "workers/job.hpp"

#include <QString>
#include <QThread>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morcela::workers {

struct Import3mfResult {
    bool ok = false;
    std::optional<std::filesystem::path> output;
    std::optional<std::string> error;
    bool cancelled = false;
    std::vector<threemf::LeftOutParts> left_out;  // slicer parts that are not material
};

// Converts one 3MF package into the working PLY on a thread of its own. The cancel probe is
// the thread's interruption request; after a cancellation or failure nothing it wrote remains.
class Import3mfWorker : public Job {
    Q_OBJECT
public:
    Import3mfWorker(std::filesystem::path src, std::filesystem::path dest_ply,
                    std::optional<std::vector<std::string>> plate_object_id = std::nullopt,
                    std::optional<double> target_height_mm = std::nullopt, double detail_divisor = 3000.0,
                    std::optional<std::filesystem::path> paint_table_dir = std::nullopt, QObject* parent = nullptr);

    const Import3mfResult& result() const { return result_; }

signals:
    // percent 0-100, or -1 for a busy bar.
    void sub_progress(int percent, const QString& label);
    void finished_import(const morcela::workers::Import3mfResult& result);

protected:
    void run() override;

private:
    void _cleanup_partial();

    std::filesystem::path src_;
    std::filesystem::path dest_ply_;
    std::optional<std::vector<std::string>> plate_object_id_;
    std::optional<double> target_height_mm_;
    double detail_divisor_;
    std::optional<std::filesystem::path> paint_table_dir_;
    Import3mfResult result_;
};

}  // namespace morcela::workers
