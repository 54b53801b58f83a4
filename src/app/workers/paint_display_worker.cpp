/*
 * Computes fine paint payloads in the background, for one body or for a list of pieces, and sends
 * each through a signal as a shared pointer to const data. Both workers fill a FinePayloadOptions
 * with the cancel probe and progress callbacks, then call compute_fine_payload() with a plain copy
 * of the mesh made by copy_piece_mesh(). The callbacks pass through a PercentGate, so a stream of
 * small fractions does not flood the receiver's event queue with equal percents.
 */
#include "workers/paint_display_worker.hpp"

#include "core/log.hpp"

#include <vtkCellArray.h>
#include <vtkDataArray.h>
#include <vtkIdList.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkUnsignedCharArray.h>

#include <algorithm>

namespace morcela::workers {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.workers.paint_display_worker"); }

// Registering the type lets queued signals carry the payload pointer between threads.
const int kPayloadType = qRegisterMetaType<FinePayloadPtr>("morcela::workers::FinePayloadPtr");

// Emits a percent only when it changed.
class PercentGate {
public:
    // Fractions 0.101 and 0.109 both give 10, so only the first is sent. A drop is sent too, since
    // the test is for a change and not for an increase.
    template <typename Send> void operator()(double fraction, Send&& send) {
        const int pct = clamp_percent(fraction);
        if (pct == last_) return;
        last_ = pct;
        send(pct);
    }

private:
    // No percent equals -1, so the first call gets through even at 0.
    int last_ = -1;
};

}  // namespace

int clamp_percent(double fraction) {
    // Written as a negated comparison so that NaN also gives 0; converting NaN to int would be
    // undefined.
    if (!(fraction > 0.0)) return 0;
    return std::clamp(static_cast<int>(fraction * 100.0), 0, 99);
}

// Face row f stays matched to polygon f, whatever the polygon's shape. Callers have to look at
// triangles_only before trusting the rows, because it turns false for vertices, lines, strips or a
// polygon that is not a triangle.
PieceMeshPtr copy_piece_mesh(vtkPolyData* pd) {
    if (!pd || !pd->GetPoints()) return nullptr;
    auto mesh = std::make_shared<paint::PieceMesh>();
    const vtkIdType np = pd->GetNumberOfPoints();
    mesh->points.resize(np, 3);
    for (vtkIdType i = 0; i < np; ++i) {
        double p[3];
        pd->GetPoint(i, p);
        mesh->points.row(i) << p[0], p[1], p[2];
    }
    mesh->triangles_only = pd->GetNumberOfVerts() == 0 && pd->GetNumberOfLines() == 0 && pd->GetNumberOfStrips() == 0;
    vtkCellArray* polys = pd->GetPolys();
    const vtkIdType nf = polys ? polys->GetNumberOfCells() : 0;
    mesh->faces.resize(nf, 3);
    vtkIdType f = 0;
    if (polys) {
        auto ids = vtkSmartPointer<vtkIdList>::New();
        for (polys->InitTraversal(); polys->GetNextCell(ids); ++f) {
            if (ids->GetNumberOfIds() != 3) {
                mesh->triangles_only = false;
                // The row is zeroed and not left out, so later faces keep their index; continue
                // still runs the loop's ++f.
                mesh->faces.row(f).setZero();
                continue;
            }
            mesh->faces.row(f) << static_cast<int>(ids->GetId(0)), static_cast<int>(ids->GetId(1)),
                static_cast<int>(ids->GetId(2));
        }
    }
    // Colours are taken only with three components and one tuple per point; otherwise point_rgb is
    // not filled.
    if (vtkDataArray* rgb = pd->GetPointData()->GetArray("RGB");
        rgb && rgb->GetNumberOfComponents() == 3 && rgb->GetNumberOfTuples() == np) {
        mesh->point_rgb.resize(static_cast<std::size_t>(np));
        for (vtkIdType i = 0; i < np; ++i)
            for (int c = 0; c < 3; ++c)
                mesh->point_rgb[static_cast<std::size_t>(i)][static_cast<std::size_t>(c)] =
                    static_cast<std::uint8_t>(std::clamp(rgb->GetComponent(i, c), 0.0, 255.0));
    }
    return mesh;
}

PaintDisplayWorker::PaintDisplayWorker(std::filesystem::path mesh_path, PieceMeshPtr work,
                                       std::optional<std::filesystem::path> project_dir, int detail_divisor,
                                       std::optional<std::size_t> expected_faces, QObject* parent)
    : Job(parent),
      mesh_path_(std::move(mesh_path)),
      work_(std::move(work)),
      project_dir_(std::move(project_dir)),
      detail_divisor_(detail_divisor),
      expected_faces_(expected_faces) {
    (void)kPayloadType;
}

// Hands an empty mesh to the other constructor; run() sees it and makes the copy from source_.
PaintDisplayWorker::PaintDisplayWorker(std::filesystem::path mesh_path, vtkSmartPointer<vtkPolyData> source,
                                       std::optional<std::filesystem::path> project_dir, int detail_divisor,
                                       std::optional<std::size_t> expected_faces, QObject* parent)
    : PaintDisplayWorker(std::move(mesh_path), PieceMeshPtr{}, std::move(project_dir), detail_divisor, expected_faces,
                         parent) {
    source_ = std::move(source);
}

void PaintDisplayWorker::run() {
    if (!work_ && source_) {
        try {
            work_ = copy_piece_mesh(source_);
        } catch (const std::exception& e) {
            logger().error("Fine paint display: the body was not copied: ", e.what());
        }
        // Released whether or not the copy succeeded. After a failure work_ stays null, and the
        // payload is computed with a null mesh.
        source_ = nullptr;
    }
    // Build and derive each need a gate: with a shared one, a derive step at 40 right after a
    // build step at 40 would be lost. The callbacks refer to these locals, so they must not be
    // called after run() returns.
    PercentGate build_gate, derive_gate;
    int last_decile = -1;
    paint::FinePayloadOptions options;
    options.project_dir = project_dir_;
    options.detail_divisor = detail_divisor_;
    options.expected_faces = expected_faces_;
    options.should_cancel = cancel_probe();
    options.progress = [&](double fraction) {
        const int raw = static_cast<int>(fraction * 100.0);
        // Logs once per ten percent: 37 falls in decile 3, and the next line comes at 40 or later.
        // The log shows the unclamped value, so it can read 100 where the signal stops at 99.
        if (raw / 10 != last_decile) {
            last_decile = raw / 10;
            logger().info("PaintDisplayWorker: ", raw, "%");
        }
        build_gate(fraction, [this](int pct) { emit progress(pct); });
    };
    options.derive_progress = [&](double fraction) {
        derive_gate(fraction, [this](int pct) { emit derive_progress(pct); });
    };
    auto payload = std::make_shared<paint::FinePayload>(compute_fine_payload(mesh_path_, work_.get(), options));
    emit result(payload);
}

PaintFineBatchWorker::PaintFineBatchWorker(std::vector<FineBatchItem> items, QObject* parent, int detail_divisor)
    : Job(parent), items_(std::move(items)), detail_divisor_(detail_divisor) {}

void PaintFineBatchWorker::run() {
    for (const FineBatchItem& item : items_) {
        // Checked between items, so the remaining pieces get no signal after a stop. A stop during
        // an item reaches the computation through the probe, and that item's payload is still
        // emitted.
        if (isInterruptionRequested()) return;
        // A new gate for each item, so a piece starting at the percent where the last one ended
        // still reports it.
        PercentGate gate;
        paint::FinePayloadOptions options;
        options.detail_divisor = detail_divisor_;
        // A batch piece does not start a full build.
        options.build_if_missing = false;
        if (item.mesh) options.expected_faces = item.mesh->face_count();
        options.should_cancel = cancel_probe();
        options.derive_progress = [&](double fraction) {
            gate(fraction, [&](int pct) { emit derive_progress(item.key, pct); });
        };
        auto payload = std::make_shared<paint::FinePayload>(compute_fine_payload(item.path, item.mesh.get(), options));
        // Set before the pointer is emitted, because from then on receivers share the payload; the
        // key tells them which piece it belongs to.
        payload->key = item.key.toStdString();
        emit item_ready(payload);
    }
}

}  // namespace morcela::workers
