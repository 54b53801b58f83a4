/*
 * Reports faces whose winding was turned, then makes the body file and the shown body agree with
 * that correction. The notice comes first and leads straight into the save; if it cannot be shown,
 * the file stays untouched. The save needs an engine with a marked face, a body path and a shown
 * mesh, and works out one list of faces that serves both the file and the view.
 */
#include "extract/inverted_faces.hpp"

#include "core/log.hpp"
#include "extract/extract_pipeline.hpp"
#include "extract/winding_fix.hpp"
#include "services/window_services.hpp"
#include "smart_select/smart_select_session.hpp"
#include "widgets/translation.hpp"

#include <QApplication>

#include <algorithm>
#include <cctype>

namespace morcela::extract_ui {

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.extract.inverted_faces"); }

}  // namespace

void _notify_flipped_faces(services::WindowServices& services, smart_select::SmartSelectSession* session, std::int64_t n_flipped) {
    try {
        services::Message notice;
        notice.title = widgets::translated("extract", "Extract");
        notice.text = widgets::translated("extract",
                                          "{count} inverted face(s) were detected in this mesh and automatically corrected.\n\nThe "
                                          "corrected file will now be saved; the original file is kept in the '_backup' folder.",
                                          {{"count", static_cast<long long>(n_flipped)}});
        // An exception here or while the text is built ends the function before the save, so the
        // file is not rewritten behind the user's back.
        services.show_message(notice);
    } catch (const std::exception& e) {
        logger().warning("Inverted-face notice not shown, nothing saved: ", e.what());
        return;
    }
    _save_corrected_source(services, session);
}

void _save_corrected_source(services::WindowServices& services, smart_select::SmartSelectSession* session) {
    // A missing session gives a null engine, which the guard below turns into a logged return.
    smart_select::SmartSelector* eng = session ? session->_selector() : nullptr;
    const auto body = services.current_file();
    vtkPolyData* shown = services.body_polydata();
    if (!eng || !body || body->empty() || !shown) {
        logger().warning("Corrected mesh not saved: no engine, body file or body mesh");
        return;
    }
    // An absent mask and a mask of zeros both stop here, before a file is written or a backup
    // made.
    if (!eng->_flipped_mask || std::none_of(eng->_flipped_mask->begin(), eng->_flipped_mask->end(), [](auto v) { return v != 0; })) {
        logger().warning("Corrected mesh not saved: no inverted face marked");
        return;
    }
    std::string ext = body->extension().string();
    // Lower-casing lets ".STL" pass as ".stl". The unsigned char parameter matters because tolower
    // is undefined for negative char values.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (ext != ".ply" && ext != ".stl") {
        services.show_message({.icon = QMessageBox::Warning,
                               .text = widgets::translated("extract",
                                              "Corrected mesh not saved: unsupported file type ({ext}). Only STL and PLY "
                                              "are supported.",
                                              {{"ext", ext}}),
                               .title = _title(),
                               .object_name = QStringLiteral("extract_winding_unsupported")});
        return;
    }
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The destructor takes the wait cursor off on each way out, exceptions included.
    struct Restore {
        ~Restore() { QApplication::restoreOverrideCursor(); }
    } restore;
    try {
        vtkSmartPointer<vtkPolyData> world = services.body_world_polydata();
        vtkPolyData* base = world ? world.Get() : shown;
        // The list is sized on the base mesh but also applied to the shown one, so both must hold
        // the same faces in the same order.
        const auto turn = extract::faces_to_turn(std::size_t(base->GetNumberOfCells()), *eng->_flipped_mask, eng->_pick_to_face);
        // Saving comes before the view is touched: if it throws, the shown body still matches the
        // old file.
        const extract::WindingFix fix = extract::save_corrected_source(*body, base, turn);
        logger().info("Corrected winding: ", fix.turned, " face(s), original kept as ", fix.backup.string());
        // The view shows what the file now holds.
        try {
            // The file is already written at this point, so a failure has its own handler; in the
            // outer one it would be reported to the user as a failed save.
            extract::turn_faces(shown, turn);
        } catch (const std::exception& e) {
            logger().warning("Shown body keeps its old winding: ", e.what());
        }
    } catch (const std::exception& e) {
        logger().error("Corrected mesh not saved: ", e.what());
        services.show_message({.icon = QMessageBox::Critical,
                               .text = widgets::translated("extract", "Could not save the corrected file: {error}",
                                                           {{"error", std::string(e.what())}}),
                               .title = _title(),
                               .object_name = QStringLiteral("extract_winding_failed")});
    }
}

}  // namespace morcela::extract_ui
