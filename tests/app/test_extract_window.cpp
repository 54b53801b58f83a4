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
#include <QScrollArea>
#include <QScrollBar>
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
    void preview_buttons_in_view_in_a_low_window();

private:
    // A ball as the current body of a shown 1280 x 800 window, sewn, the Extract tool open on it.
    extract_ui::ExtractTool* open_ball(ui::MainWindow& win, const fs::path& zone, const fs::path& body) {
        io::write_stl(body, test::uv_sphere(24, 48, 20.0));
        if (!test::show_main_window(win, zone, QSize(1280, 800))) return nullptr;
        if (!controllers::load_stl_from_path(win, body, false, false, false)) return nullptr;
        if (!QTest::qWaitFor([&] { return !controllers::sew_busy(win); }, 30000)) return nullptr;
        auto* tool = extract_ui::extract_tool_of(win);
        if (!tool) return nullptr;
        win.ui->actionPrepareExtract->trigger();
        return tool->active() ? tool : nullptr;
    }
    void shot(ui::MainWindow& win, const char* name) {
        win.plt->render_now();
        const QImage image = win.grab().toImage();
        QVERIFY(image.save(QString::fromStdString((test::artifacts_dir() / name).string())));
    }
};

void TestExtractWindow::preview_extract_undo_redo() {
    const fs::path zone = test::scratch_dir(QTest::currentTestFunction());
    const fs::path body = zone / "ball.stl";
    ui::MainWindow win;
    auto* tool = open_ball(win, zone, body);
    QVERIFY(tool);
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

// In an 800 px high window the panel is taller than its pane: a preview's OK and Cancel come
// into view as the preview opens, and answer a click.
void TestExtractWindow::preview_buttons_in_view_in_a_low_window() {
    const fs::path zone = test::scratch_dir(QTest::currentTestFunction());
    const fs::path body = zone / "ball.stl";
    ui::MainWindow win;
    auto* tool = open_ball(win, zone, body);
    QVERIFY(tool);
    auto& refs = tool->panel()->refs();
    tool->session()->_selector()->_sel = test::faces_around(*tool->session()->_selector(), {0, 0, 1}, 0, 40);
    tool->session()->refresh_visuals();
    tool->update_run_btn();
    auto* scroll = qobject_cast<QScrollArea*>(win.prepare_options_panel.data());
    QVERIFY(scroll);
    const auto in_view = [scroll](QWidget* w) {
        if (!w || !w->isVisible()) return false;
        const QRect where(w->mapTo(scroll->viewport(), QPoint(0, 0)), w->size());
        return scroll->viewport()->rect().contains(where);
    };
    struct Case {
        const char* picture;
        QPushButton* mode;
        QPushButton* ok;
        QPushButton* cancel;
        const bool* active;
    };
    const extract_ui::ExtractSessionState& st = tool->state();
    const Case cases[] = {
        {"extract_window_low_interlock_buttons.png", refs.interlocking_btn, refs.interlock_ok, refs.interlock_cancel,
         &st.interlock_preview_active},
        {"extract_window_low_patch_buttons.png", refs.patch_btn, refs.patch_ok, refs.patch_cancel,
         &st.patch_preview_active},
    };
    for (const Case& c : cases) {
        c.mode->click();
        scroll->verticalScrollBar()->setValue(0);
        QTest::mouseClick(refs.preview_btn.data(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(*c.active, 30000);
        QVERIFY2(scroll->viewport()->height() < tool->panel()->height(), "the panel fits its pane: nothing to scroll");
        QTRY_VERIFY2(in_view(c.ok) && in_view(c.cancel), c.picture);
        shot(win, c.picture);
        QTest::mouseClick(c.cancel, Qt::LeftButton);
        QTRY_VERIFY(!*c.active);
    }
    tool->close();
    extract_ui::SelectorRebuildWorker::wait_all();
}

QTEST_MAIN(TestExtractWindow)
#include "test_extract_window.moc"
