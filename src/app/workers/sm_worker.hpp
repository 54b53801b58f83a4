#pragma once

// The worker thread of the Simplify command: one run of the decimation on the current body,
// reported through queued signals. It never touches the window.

#include "simplify/sm_run.hpp"

#include "workers/job.hpp"

#include <QMetaType>
#include <QString>
#include <QThread>

namespace morcela::workers {

class SimplifyWorker : public Job {
    Q_OBJECT
public:
    // program: the executable run as the decimation child (this one when empty).
    SimplifyWorker(std::filesystem::path input_path, double target_reduction = 0.5, bool volume_preservation = true,
                   bool check_flipped = true, std::optional<geom::SewnArrays> arrays = std::nullopt,
                   std::filesystem::path program = {}, QObject* parent = nullptr);

    bool check_flipped() const { return check_flipped_; }
    double target_reduction() const { return target_reduction_; }

signals:
    void sub_progress(int pct, const QString& text);
    void finished_result(const morcela::simplify::SimplifyResult& results);

protected:
    void run() override;

private:
    simplify::SimplifyOptions options_;
    bool check_flipped_ = true;
    double target_reduction_ = 0.5;
};

}  // namespace morcela::workers

Q_DECLARE_METATYPE(morcela::simplify::SimplifyResult)
