#pragma once

// The pre-analysis worker thread: counts and measures the pieces of the sewn arrays of a body
// off the GUI thread, and hands over one result through `done`, null when the run was
// interrupted after the count or failed.

#include "analyse/pre_analysis.hpp"
#include "geom/sewing.hpp"

#include "workers/job.hpp"

#include <QString>
#include <QThread>

#include <memory>

namespace morcela::workers {

using PreAnalysisResultPtr = std::shared_ptr<const analyse::PreAnalysisResult>;
using SewnArraysPtr = std::shared_ptr<const geom::SewnArrays>;

class PreAnalysisWorker : public Job {
    Q_OBJECT

public:
    // arrays: shared with the caller, who keeps them unchanged while the worker runs.
    PreAnalysisWorker(QString path, SewnArraysPtr arrays, QObject* parent = nullptr);

signals:
    void progress(const QString& text, int percent);
    void done(morcela::workers::PreAnalysisResultPtr result);

protected:
    void run() override;

private:
    QString path_;
    SewnArraysPtr arrays_;
    bool ran_ = false;
};

}  // namespace morcela::workers

Q_DECLARE_METATYPE(morcela::workers::PreAnalysisResultPtr)
