/*
 * Cuts a body with a plane inside a zone and turns the ending into one signal: done, skipped or
 * failed. run() reports progress and calls run_engine(), which first settles which mesh to cut:
 * the body itself, or a piece set aside earlier when the zone has no crossings on the body. A
 * cancellation travels as failed with a fixed text that is_cut_cancel_report() recognises, so the
 * text and the test have to change together.
 */
#include "workers/local_cut_worker.hpp"

#include "core/log.hpp"
#include "core/atomic_file.hpp"
#include "cut_by_plane/plane_engine.hpp"
#include "geom/polydata.hpp"
#include "io/mesh_polydata.hpp"
#include "io/sidecar.hpp"
#include "support/i18n.hpp"

#include <vtkCellData.h>
#include <vtkIntArray.h>

#include <algorithm>
#include <exception>
#include <string_view>

namespace morcela::workers {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.workers.local_cut"); }

QString translated(std::string_view context, std::string_view key) {
    return QString::fromStdString(support::translate_text(context, key));
}

// The second trim is needed because chopping the full stops can uncover a blank: " Cut cancelled
// ." first becomes "Cut cancelled " and ends as "cut cancelled".
QString normalised(QString text) {
    text = text.trimmed();
    while (text.endsWith('.')) text.chop(1);
    return text.trimmed().toCaseFolded();
}

}  // namespace

QString cut_cancel_report() { return translated("cut by plane dialog", "Cut cancelled."); }

// The English text is compared as well as the translated one, so a report made before a language
// change or without a translation still matches.
bool is_cut_cancel_report(const QString& text) {
    const QString got = normalised(text);
    return got == normalised(QStringLiteral("Cut cancelled.")) || got == normalised(cut_cancel_report());
}

// Expects one source index per cell. A missing sidecar or a wrong count returns before the old
// array is removed, so the piece keeps what it had; an exception is only logged, since the cut can
// go on without paint.
void attach_paint_provenance(vtkPolyData* piece, const std::filesystem::path& file) {
    if (!piece) return;
    try {
        const vtkIdType cells = piece->GetNumberOfCells();
        const auto src = io::load_sidecar(file, std::size_t(cells));
        if (!src || vtkIdType(src->size()) != cells) return;
        auto array = vtkSmartPointer<vtkIntArray>::New();
        array->SetName(geom::kSrcTriArray);
        array->SetNumberOfValues(cells);
        std::copy(src->begin(), src->end(), array->GetPointer(0));
        piece->GetCellData()->RemoveArray(geom::kSrcTriArray);
        piece->GetCellData()->AddArray(array);
    } catch (const std::exception& error) {
        logger().warning("Paint provenance not attached: ", error.what());
    }
}

LocalCutWorker::LocalCutWorker(LocalCutInput input, QObject* parent) : Job(parent), input_(std::move(input)) {}

void LocalCutWorker::run_engine(const LocalCutInput& input) {
    vtkSmartPointer<vtkPolyData> body = input.body;
    cut_by_plane::LocalCutOptions options = input.options;
    if (!input.set_aside.empty() &&
        cut_by_plane::zone_crossings(body, input.polyline, input.origin, input.normal) == 0) {
        // An earlier step set the zone's part of the body aside: the piece that holds it is cut.
        std::size_t most = 0;
        for (const std::filesystem::path& path : input.set_aside) {
            // Leaves without cutting; run() tests the same request right after this call and
            // reports the cancel.
            if (isInterruptionRequested()) return;
            vtkSmartPointer<vtkPolyData> piece = io::read_piece_polydata(path);
            const std::size_t n = cut_by_plane::zone_crossings(piece, input.polyline, input.origin, input.normal);
            // Only a strictly higher count replaces the choice, so the first of equals wins. With
            // counts 0, 5, 5, 9 the second and fourth pieces are taken in turn, and the holder
            // file, rewritten each time, ends up naming the fourth.
            if (n <= most) continue;
            most = n;
            attach_paint_provenance(piece, path);
            body = piece;
            core::write_file_atomically(input.output_dir / HOLDER_FILE, [&](std::ostream& out) { out << path.string(); });
        }
        if (most > 0) {
            logger().info("Cut step: the zone lies on a piece set aside by an earlier step");
            // The key came with the options for the original body, and another mesh is cut now.
            options.mesh_cache_key.reset();
        }
    }
    cut_by_plane::run_local_cut(body, input.polyline, input.origin, input.normal, input.output_dir, options);
}

void LocalCutWorker::run() {
    try {
        emit progress(10, translated("cut by plane dialog", "Preparing local cut…"));
        emit progress(35, translated("cut by plane dialog", "Running local cut…"));
        run_engine(input_);
        if (isInterruptionRequested()) {
            emit failed(cut_cancel_report());
            return;
        }
        emit progress(90, translated("cut by plane dialog", "Finalizing cut results…"));
        emit done(QString::fromStdString(input_.output_dir.string()));
    } catch (const Cancelled&) {
        emit failed(cut_cancel_report());
    } catch (const cut_by_plane::ZoneMissError& error) {
        logger().info("Local cut skipped: ", error.what());
        // A miss is an expected ending and gets its own signal, unless a stop was requested
        // meanwhile: then the cancel report takes precedence.
        if (isInterruptionRequested()) emit failed(cut_cancel_report());
        else emit skipped(QString::fromStdString(error.what()));
    } catch (const std::exception& error) {
        logger().warning("Local cut failed: ", error.what());
        emit failed(QString::fromStdString(error.what()));
    } catch (...) {
        emit failed(QStringLiteral("Unknown error"));
    }
}

}  // namespace morcela::workers
