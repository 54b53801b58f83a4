// Extract as a user drives it in the real window: open a body, select a cap of it, Preview in
// Interlocking (shown, then cancelled), Extract geometry writes Extract_001 and the closed
// remainder, Ctrl+Z brings the body and the selection back once the engine is rebuilt, Ctrl+Y
// redoes.
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "extract/extract_tool.hpp"
#include "extract/isolated_triangulation.hpp"
#include "extract/selector_rebuild_worker.hpp"
#include "geom/mesh_metrics.hpp"
#include "geom/point_merge.hpp"
#include "io/mesh_file.hpp"
#include "io/stl.hpp"
#include "smart_select/smart_select_session.hpp"
#include "ui/main_window.hpp"
#include "ui/optional_operations.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include "dialog_driver.hpp"
#include "sphere_fixture.hpp"
#include "test_paths.hpp"
#include "window_fixture.hpp"

#include <QPushButton>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;
using namespace morcela;

namespace {

// This program also plays the cap-top child, as the program itself does.
const bool plays_triangle_worker = [] {
    const char* flag = std::getenv(extract::TRIANGLE_ENGINE_ENV);
    if (flag && std::string(flag) == "1") {
        const int code = extract::run_worker();
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return false;
}();

std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

bool closed(const fs::path& p) {
    return geom::edge_report(geom::weld_identical_points(io::read_mesh(p))).closed_manifold();
}

}  // namespace

class TestExtractWindow : public QObject {
    Q_OBJECT
private slots:
    void preview_extract_undo_redo();

private:
    void shot(ui::MainWindow& win, const char* name) {
        win.plt->render_now();
        const QImage image = win.grab().toImage();
        QVERIFY(image.save(QString::fromStdString((test::artifacts_dir() / name).string())));
    }
};

void TestExtractWindow::preview_extract_undo_redo() {
    const fs::path zone = test::scratch_dir(QTest::currentTestFunction());
    const fs::path body = zone / "ball.stl";
    io::write_stl(body, test::uv_sphere(24, 48, 20.0));
    ui::MainWindow win;
    QVERIFY(test::show_main_window(win, zone));
    QVERIFY(controllers::load_stl_from_path(win, body, false, false, false));
    QVERIFY(QTest::qWaitFor([&] { return !controllers::sew_busy(win); }, 30000));
    auto* tool = extract_ui::extract_tool_of(win);
    QVERIFY(tool);
    win.ui->actionPrepareExtract->trigger();
    QVERIFY(tool->active());
    win.plt->reset_camera();
    auto& refs = tool->panel()->refs();
    const std::string original = bytes_of(body);
    const auto cap = test::faces_around(*tool->session()->_selector(), {0, 0, 1}, 0, 40);
    tool->session()->_selector()->_sel = cap;
    tool->session()->refresh_visuals();
    QVERIFY(refs.run_btn->isEnabled());

    // Preview in Interlocking: shown with its OK and Cancel, Extract geometry hidden; Cancel.
    QTest::mouseClick(refs.preview_btn.data(), Qt::LeftButton);
    QTRY_VERIFY(tool->state().interlock_preview_active);
    QVERIFY(refs.preview_btn->isChecked());
    QVERIFY(refs.interlock_ok->isVisible() && !refs.run_btn->isVisible());
    shot(win, "extract_window_interlocking_preview.png");
    refs.interlock_cancel->click();
    QTRY_VERIFY(!tool->state().interlock_preview_active);
    QVERIFY(!refs.preview_btn->isChecked());
    QVERIFY(refs.run_btn->isVisible());
    QVERIFY(fs::exists(body) && bytes_of(body) == original);

    // Extract geometry: the piece and the closed remainder; the engine rebuilt on the new body.
    refs.run_btn->click();
    const fs::path piece = zone / "extract_ball" / "Extract_001.stl";
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(piece), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!tool->rebuilding() && tool->session()->_selector(), 60000);
    QVERIFY(closed(piece));
    QVERIFY(closed(body));
    const std::string remainder = bytes_of(body);
    QVERIFY(remainder != original);
    shot(win, "extract_window_after.png");

    // Ctrl+Z: the previous body, and the selection once the engine is ready.
    QTest::keyClick(win.plt->widget(), Qt::Key_Z, Qt::ControlModifier);
    QTRY_VERIFY(bytes_of(body) == original);
    QVERIFY(!fs::exists(piece));
    QTRY_VERIFY_WITH_TIMEOUT(!tool->rebuilding() && !tool->pending_restore(), 60000);
    QCOMPARE(tool->session()->_selector()->_sel, cap);

    // Ctrl+Y: the extraction again.
    QTest::keyClick(win.plt->widget(), Qt::Key_Y, Qt::ControlModifier);
    QTRY_VERIFY(bytes_of(body) == remainder);
    QVERIFY(fs::exists(piece));
    QTRY_VERIFY_WITH_TIMEOUT(!tool->rebuilding(), 60000);
    tool->close();
    extract_ui::SelectorRebuildWorker::wait_all();
}

QTEST_MAIN(TestExtractWindow)
#include "test_extract_window.moc"
