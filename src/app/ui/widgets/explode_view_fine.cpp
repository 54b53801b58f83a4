// The Explode view's fine paint: painted pieces are first shown in their dominant colours,
// then a batch worker derives each piece's fine render from the cached render of the paint
// table and the view swaps it in as it arrives.

#include "ui/widgets/explode_view.hpp"

#include "controllers/paint_display.hpp"
#include "core/log.hpp"
#include "io/sidecar.hpp"
#include "support/i18n.hpp"
#include "view/plotter.hpp"
#include "widgets/guarded.hpp"
#include "workers/paint_display_worker.hpp"

#include <QTimer>

#include <vtkActor.h>
#include <vtkPointData.h>
#include <vtkPolyData.h>

#include <filesystem>

namespace morcela::ui::widgets {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.widgets.explode_view"); }

constexpr char FINE_HUD_KEY[] = "explode_fine_loading";
constexpr int FINE_HUD_FONT = 13;

}  // namespace

QThread* ExplodeViewWidget::fine_worker() const { return _fine_worker.data(); }

void ExplodeViewWidget::_request_fine_paint(const std::optional<QStringList>& only) {
    morcela::widgets::guarded_debug(logger(), "explode: fine paint request", [&] {
        QStringList keys;
        if (only) keys = *only;
        else
            for (const Piece& piece : pieces_) keys << piece.normalized;
        // The request in flight is replaced: the pieces still waiting for its results join this
        // one, also when its thread has ended but its last results are still queued.
        for (const QString& key : _fine_outstanding)
            if (!keys.contains(key)) keys << key;
        std::vector<workers::FineBatchItem> items;
        std::set<QString> outstanding;
        for (const QString& key : keys) {
            const Piece* piece = find_piece(key);
            if (!piece || !piece->painted || !piece->mesh || piece->path.isEmpty()) continue;
            const fs::path path(piece->path.toStdString());
            if (!fs::exists(io::sidecar_path(path))) continue;
            if (!piece->mesh->GetPointData()->GetArray("RGB")) continue;
            items.push_back({key, path, workers::copy_piece_mesh(piece->mesh)});
            outstanding.insert(key);
        }
        if (items.empty()) return;
        _stop_fine_worker();
        // A new request opens a generation of its own: results of the replaced worker that
        // are still queued are neither applied nor counted by this request's line.
        ++_fine_generation;
        _fine_total = static_cast<int>(items.size());
        _fine_done = 0;
        _fine_outstanding = std::move(outstanding);
        _update_fine_loading_hud();
        const int generation = _fine_generation;
        if (workers::PaintFineBatchWorker* old = _fine_worker) {
            if (old->isRunning()) {
                // It did not stop in time: it leaves the view and deletes itself when it ends.
                old->disconnect(this);
                old->setParent(nullptr);
                connect(old, &QThread::finished, old, &QObject::deleteLater);
            } else {
                old->deleteLater();
            }
        }
        auto* worker = new workers::PaintFineBatchWorker(std::move(items), this);
        _fine_worker = worker;
        connect(worker, &workers::PaintFineBatchWorker::item_ready, this,
                [this, generation](const workers::FinePayloadPtr& payload) { _apply_fine_item(generation, payload); },
                Qt::QueuedConnection);
        worker->start();
    });
}

void ExplodeViewWidget::_schedule_fine_paint_for(const QString& normalized) {
    const bool first = _fine_pending.isEmpty();
    _fine_pending << normalized;
    if (first) QTimer::singleShot(0, this, [this] { _flush_pending_fine_paint(); });
}

void ExplodeViewWidget::_flush_pending_fine_paint() {
    morcela::widgets::guarded_debug(logger(), "explode: pending fine paint", [&] {
        const QStringList pending = _fine_pending;
        _fine_pending.clear();
        if (!pending.isEmpty()) _request_fine_paint(pending);
    });
}

void ExplodeViewWidget::_apply_fine_item(int generation, const workers::FinePayloadPtr& payload) {
    if (generation != _fine_generation || !payload) return;
    morcela::widgets::guarded_debug(logger(), "explode: fine paint apply", [&] {
        const QString key = payload->key ? QString::fromStdString(*payload->key) : QString();
        _fine_outstanding.erase(key);
        ++_fine_done;
        _update_fine_loading_hud();
        if (!payload->polydata) {
            logger().debug("explode: no fine paint for ", payload->mesh_path, ": ",
                           payload->error.value_or(payload->cancelled ? "cancelled" : ""));
            force_render();
            return;
        }
        Piece* piece = find_piece(key);
        if (!piece || !piece->actor) return;
        const bool vertex_colours = !_multicolor && _selected_paths.count(key) == 0;
        controllers::apply_fine_to_mesh(piece->actor, controllers::fine_soup_polydata(*payload->polydata),
                                        vertex_colours);
        if (!vertex_colours) _apply_piece_appearance(key);
        force_render();
    });
}

void ExplodeViewWidget::_update_fine_loading_hud() {
    morcela::widgets::guarded_debug(logger(), "explode: fine paint line", [&] {
        if (!_overlay_engine) return;
        if (_fine_total <= 0 || _fine_done >= _fine_total || !_help_overlay_active) {
            _overlay_engine->remove_text_line(FINE_HUD_KEY);
        } else {
            const std::string text = support::translate_text("explode view help overlay",
                                                             " Loading painted colors\u2026 {done}/{total}",
                                                             {{"done", _fine_done}, {"total", _fine_total}});
            const int index = hud_line_base() + (_tenon_count > 0 ? 5 : 4);  // the line after the toggles
            _overlay_engine->add_text_line(FINE_HUD_KEY, text, index, FINE_HUD_FONT, view::Rgb{1.0, 0.55, 0.1}, true);
        }
        _overlay_engine->relayout_texts();
    });
}

void ExplodeViewWidget::_stop_fine_worker() {
    try {
        if (!_fine_worker || !_fine_worker->isRunning()) return;
        _fine_worker->requestInterruption();
        if (!_fine_worker->wait(3000)) logger().warning("explode: fine paint worker did not stop in 3 s");
    } catch (...) {
    }
}

void ExplodeViewWidget::_stop_fine_worker_on_destruction() {
    // A thread object is never destroyed while it runs: one still running is detached and
    // deletes itself when it ends.
    if (!_fine_worker) return;
    ++_fine_generation;
    _fine_worker->requestInterruption();
    if (_fine_worker->isRunning() && !_fine_worker->wait(3000)) {
        workers::PaintFineBatchWorker* worker = _fine_worker;
        worker->disconnect(this);
        worker->setParent(nullptr);
        connect(worker, &QThread::finished, worker, &QObject::deleteLater);
        if (!worker->isRunning()) worker->deleteLater();
        logger().warning("explode: fine paint worker still running at the view's end: detached");
    }
    _fine_worker = nullptr;
}

QObject* ExplodeViewWidget::release_fine_worker() {
    try {
        workers::PaintFineBatchWorker* worker = _fine_worker;
        _fine_worker = nullptr;
        if (!worker) return nullptr;
        ++_fine_generation;
        worker->requestInterruption();
        if (!worker->isRunning()) {
            worker->deleteLater();
            return nullptr;
        }
        disconnect(worker, &workers::PaintFineBatchWorker::item_ready, nullptr, nullptr);
        disconnect(worker, &workers::PaintFineBatchWorker::derive_progress, nullptr, nullptr);
        worker->setParent(nullptr);
        return worker;
    } catch (const std::exception& e) {
        logger().debug("explode: release fine worker failed: ", e.what());
        return nullptr;
    }
}

}  // namespace morcela::ui::widgets
