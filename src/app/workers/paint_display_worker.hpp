#pragma once

// Worker threads of the fine paint display: one for the current body (may run the one full
// build of the table's fine render) and one for a batch of pieces (cached render only).
// They work on private copies of the shown triangle data and never touch a widget.

#include "paint/fine_payload.hpp"
#include "paint/piece_fine.hpp"

#include "workers/job.hpp"

#include <QMetaType>
#include <QString>
#include <QThread>

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace morcela::workers {

using FinePayloadPtr = std::shared_ptr<const paint::FinePayload>;
using PieceMeshPtr = std::shared_ptr<const paint::PieceMesh>;

// A deep copy of shown triangle data (points, triangles, the point array "RGB"), made on the
// GUI thread; null for no data. Cells other than triangles mark the copy as such.
PieceMeshPtr copy_piece_mesh(vtkPolyData* polydata);

// A percent from a fraction: truncated, clamped to 0..99.
int clamp_percent(double fraction);

class PaintDisplayWorker : public Job {
    Q_OBJECT
public:
    PaintDisplayWorker(std::filesystem::path mesh_path, PieceMeshPtr work,
                       std::optional<std::filesystem::path> project_dir = std::nullopt,
                       int detail_divisor = paint::DETAIL_DIVISOR, std::optional<std::size_t> expected_faces = std::nullopt,
                       QObject* parent = nullptr);
    // The same with the shown data copied on the worker's own thread: source holds the shown
    // points and triangles (a shallow copy the GUI thread no longer changes).
    PaintDisplayWorker(std::filesystem::path mesh_path, vtkSmartPointer<vtkPolyData> source,
                       std::optional<std::filesystem::path> project_dir, int detail_divisor,
                       std::optional<std::size_t> expected_faces, QObject* parent = nullptr);

signals:
    void progress(int percent);
    void derive_progress(int percent);
    // Emitted once, as the thread's last step: a render, an error or a cancellation.
    void result(const morcela::workers::FinePayloadPtr& payload);

protected:
    void run() override;

private:
    std::filesystem::path mesh_path_;
    PieceMeshPtr work_;
    vtkSmartPointer<vtkPolyData> source_;
    std::optional<std::filesystem::path> project_dir_;
    int detail_divisor_;
    std::optional<std::size_t> expected_faces_;
};

struct FineBatchItem {
    QString key;
    std::filesystem::path path;
    PieceMeshPtr mesh;
};

class PaintFineBatchWorker : public Job {
    Q_OBJECT
public:
    explicit PaintFineBatchWorker(std::vector<FineBatchItem> items, QObject* parent = nullptr,
                                  int detail_divisor = paint::DETAIL_DIVISOR);

signals:
    void item_ready(const morcela::workers::FinePayloadPtr& payload);  // with its key
    void derive_progress(const QString& key, int percent);

protected:
    void run() override;

private:
    std::vector<FineBatchItem> items_;
    int detail_divisor_;
};

}  // namespace morcela::workers

Q_DECLARE_METATYPE(morcela::workers::FinePayloadPtr)
