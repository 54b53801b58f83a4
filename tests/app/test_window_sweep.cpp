// The whole window under a restless user: in each state (waiting, Prepare, every Prepare tool
// open, PreSplit, Explode after a Split and after reopening the project) every visible widget
// gets presses, drags and wheel turns, the 3D views get clicks all over (their HUD buttons
// included) and the single-key shortcuts. The program must stay alive and log no error.
#include "controllers/io.hpp"
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "core/general_parameters.hpp"
#include "core/utils.hpp"
#include "tools/analysis/analysis_tool.hpp"
#include "tools/repair/repair_tool.hpp"
#include "tools/simplify/simplify_tool.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/widgets/explode_view.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include "body_fixtures.hpp"
#include "log_capture.hpp"
#include "test_paths.hpp"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFrame>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QSpinBox>
#include <QSurfaceFormat>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <filesystem>
#include <functional>
#include <memory>

using morcela::tools::AnalysisTool;
using morcela::tools::RepairTool;
using morcela::tools::SimplifyTool;

namespace fs = std::filesystem;
using namespace morcela;
using morcela::ui::MainWindow;
using morcela::ui::modes::AppMode;

namespace {

QString qpath(const fs::path& p) { return QString::fromStdString(p.string()); }

// Closes every menu and refuses every modal dialog while it lives: the sweep's presses open
// file dialogs, questions and progress windows that no user is there to answer.
class Dismisser {
public:
    Dismisser() : timer_(new QTimer(qApp)) {
        timer_->setInterval(20);
        QObject::connect(timer_, &QTimer::timeout, [] {
            if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
            if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) dialog->reject();
            for (QWidget* top : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(top); box && box->isVisible()) box->close();
        });
        timer_->start();
    }
    ~Dismisser() { delete timer_; }
    Dismisser(const Dismisser&) = delete;
    Dismisser& operator=(const Dismisser&) = delete;

private:
    QTimer* timer_;
};

void wheel(QWidget* widget, QPoint at, int delta) {
    QWheelEvent event(QPointF(at), QPointF(widget->mapToGlobal(at)), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(widget, &event);
}

// The 3D view the user sees now: the Explode view's while it is shown, else the main one.
QWidget* shown_view(MainWindow& win) {
    if (auto* explode = qobject_cast<ui::widgets::ExplodeViewWidget*>(win.explode().explode_widget.data()))
        if (explode->vtk_widget() && explode->vtk_widget()->isVisible()) return explode->vtk_widget();
    return win.vtk_widget && win.vtk_widget->isVisible() ? win.vtk_widget : nullptr;
}

}  // namespace

class TestWindowSweep : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void every_widget_in_every_state_survives_the_user();

private:
    // One pass over the window in its present state, named phase in the failures.
    void sweep(const QString& phase);
    // Clicks and drags all over a 3D view, then wheel turns.
    void sweep_view(QWidget* view);
    // Presses, drags out (nothing is clicked) and wheel turns on one widget.
    void sweep_widget(QWidget* widget);
    void press_the_keys();
    // Back to Prepare with no tool open and nothing running.
    void settle();
    void check_alive(const QString& phase);

    std::unique_ptr<MainWindow> win_;
    std::unique_ptr<test::LogCapture> log_;
    fs::path zone_;
};

void TestWindowSweep::initTestCase() {
    core::update_general_parameters([](core::GeneralParameters& p) {
        p.engraving_enabled = false;
        p.max_parallel = 4;
    });
}

void TestWindowSweep::check_alive(const QString& phase) {
    QVERIFY2(win_ && win_->isVisible(), qPrintable(phase + ": the window is gone"));
    QStringList errors;
    for (const auto& line : log_->captured())
        if (line.starts_with("ERROR:") || line.starts_with("CRITICAL:")) errors << QString::fromStdString(line).trimmed();
    QVERIFY2(errors.isEmpty(), qPrintable(phase + ":\n" + errors.join("\n")));
}

void TestWindowSweep::sweep_widget(QWidget* widget) {
    static QElapsedTimer clock;
    if (!clock.isValid()) clock.start();
    if (qEnvironmentVariableIsSet("SWEEP_TRACE"))
        qInfo("  %lld %s %s %s", clock.elapsed(), widget->metaObject()->className(), qPrintable(widget->objectName()),
              qPrintable(widget->toolTip().left(40)));
    QPointer<QWidget> guard = widget;
    const QPoint centre = widget->rect().center();
    const QPoint outside = centre + QPoint(widget->width() + 40, widget->height() + 40);
    QTest::mousePress(widget, Qt::LeftButton, Qt::NoModifier, centre);
    if (guard) QTest::mouseMove(widget, centre + QPoint(3, 2));
    if (guard) QTest::mouseRelease(widget, Qt::LeftButton, Qt::NoModifier, outside);
    if (guard) wheel(widget, centre, 120);
    if (guard) wheel(widget, centre, -120);
    QCoreApplication::processEvents();
}

void TestWindowSweep::sweep_view(QWidget* view) {
    QPointer<QWidget> guard = view;
    const int w = view->width(), h = view->height();
    // A grid of clicks reaches the HUD buttons along the edges and the background between them.
    for (int gy = 0; gy < 6 && guard && guard->isVisible(); ++gy)
        for (int gx = 0; gx < 8 && guard && guard->isVisible(); ++gx) {
            const QPoint at(4 + gx * (w - 8) / 7, 4 + gy * (h - 8) / 5);
            QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, at);
            QCoreApplication::processEvents();
        }
    if (!guard || !guard->isVisible()) return;
    // A drag turns the camera; the wheel zooms.
    const QPoint centre(w / 2, h / 2);
    QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, centre);
    for (int i = 1; i <= 5 && guard; ++i) QTest::mouseMove(view, centre + QPoint(12 * i, 7 * i));
    if (guard) QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, centre + QPoint(60, 35));
    if (guard) QTest::mouseClick(view, Qt::MiddleButton, Qt::NoModifier, centre);
    if (guard) wheel(view, centre, 120);
    if (guard) wheel(view, centre, -240);
    QCoreApplication::processEvents();
}

void TestWindowSweep::press_the_keys() {
    // The program's single-key shortcuts and VTK's own letters, Escape last.
    for (const Qt::Key key : {Qt::Key_S, Qt::Key_S, Qt::Key_4, Qt::Key_6, Qt::Key_2, Qt::Key_8, Qt::Key_3, Qt::Key_9,
                              Qt::Key_G, Qt::Key_G, Qt::Key_E, Qt::Key_T, Qt::Key_L, Qt::Key_L, Qt::Key_Space,
                              Qt::Key_W, Qt::Key_F, Qt::Key_R, Qt::Key_P, Qt::Key_U, Qt::Key_J, Qt::Key_Q,
                              Qt::Key_X, Qt::Key_Y, Qt::Key_Z, Qt::Key_Escape}) {
        QWidget* view = shown_view(*win_);
        if (!view) return;
        view->setFocus();
        QTest::keyClick(view, key);
        QCoreApplication::processEvents();
    }
}

void TestWindowSweep::sweep(const QString& phase) {
    QVERIFY2(win_->isVisible(), qPrintable(phase));
    qInfo("sweep %s", qPrintable(phase));
    const QImage before = win_->grab().toImage();
    before.save(qpath(test::artifacts_dir() / ("sweep_" + phase.toStdString() + ".png")));
    log_->clear();
    {
        Dismisser dismiss;
        if (QWidget* view = shown_view(*win_)) sweep_view(view);
        check_alive(phase + " (3D view)");
        QList<QPointer<QWidget>> widgets;
        for (QWidget* widget : win_->findChildren<QWidget*>())
            if (widget->isVisible() && widget->window() == win_.get() && !qobject_cast<QMenuBar*>(widget) &&
                !qobject_cast<QMenu*>(widget) && !qobject_cast<view::VtkView*>(widget))
                widgets << widget;
        for (const QPointer<QWidget>& widget : widgets)
            if (widget && widget->isVisible()) sweep_widget(widget);
        check_alive(phase + " (widgets)");
        if (qEnvironmentVariableIsSet("SWEEP_TRACE")) qInfo("keys");
        press_the_keys();
        if (qEnvironmentVariableIsSet("SWEEP_TRACE")) qInfo("keys done");
        check_alive(phase + " (keys)");
        // What the sweep started ends or is refused before the next state is set up.
        QTRY_VERIFY_WITH_TIMEOUT(!win_->_split_worker, 120000);
        QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!win_->tools.get<AnalysisTool>()->analysis_worker, 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!win_->tools.get<SimplifyTool>()->simplify_worker && !win_->tools.get<RepairTool>()->_repair_worker, 60000);
        QTest::qWait(50);
    }
    check_alive(phase);
}

void TestWindowSweep::settle() {
    Dismisser dismiss;
    win_->_close_other_overlays(std::nullopt);
    if (win_->mode_manager->current_mode() != AppMode::PREPARE) win_->mode_manager->request(AppMode::PREPARE);
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_) && !win_->tools.get<AnalysisTool>()->analysis_worker, 60000);
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::PREPARE));
}

void TestWindowSweep::every_widget_in_every_state_survives_the_user() {
    zone_ = test::scratch_dir("window_sweep");
    log_ = std::make_unique<test::LogCapture>(core::LogLevel::Info);
    win_ = std::make_unique<MainWindow>();
    win_->show();  // the default size
    QVERIFY(QTest::qWaitForWindowExposed(win_.get()));
    win_->activateWindow();

    sweep("waiting");

    // A small block in a Workzone.
    const fs::path source = zone_ / "block.stl";
    test::write_box_stl(source, 0.0, 120.0);
    QVERIFY(controllers::load_stl_from_path(*win_, source, false, false, false));
    QVERIFY(controllers::ensure_project_dir(*win_, (zone_ / "workzone").string()));
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 60000);
    const fs::path project = *win_->project_file;
    sweep("prepare");
    settle();

    // Each Prepare tool open in turn.
    const std::vector<std::pair<QString, QAction*>> tools{
        {"analyze", win_->ui->actionPrepareAnalyze},   {"cut_by_plane", win_->ui->actionPrepareCreateCutPlane},
        {"duzezorur", win_->ui->actionPrepareDuzeZorur}, {"rotate", win_->ui->actionPrepareRotate},
        {"scale", win_->ui->actionPrepareScale},       {"simplify", win_->ui->actionPrepareSimplify},
        {"colorize", win_->ui->actionPrepareColorize}, {"extract", win_->ui->actionPrepareExtract},
    };
    for (const auto& [name, action] : tools) {
        if (!action || !action->isEnabled()) continue;
        {
            Dismisser dismiss;  // a tool may ask something first
            action->trigger();
        }
        if (name == "analyze") QTRY_VERIFY_WITH_TIMEOUT(win_->tools.get<AnalysisTool>()->analysis_options_widget, 60000);
        QTest::qWait(100);
        sweep("prepare_" + name);
        settle();
    }
    win_->vtk_widget->setFocus();
    QTest::keyClick(win_->vtk_widget, Qt::Key_S);  // the section view
    QTest::qWait(100);
    sweep("prepare_section_view");
    settle();

    // PreSplit of a 70 mm printer: eight boxes.
    win_->ui->XspinBox->setValue(70);
    win_->ui->YYspinBox_2->setValue(70);
    win_->ui->ZspinBox_3->setValue(70);
    win_->mode_manager->request(AppMode::PRESPLIT);
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::PRESPLIT));
    sweep("presplit");
    settle();

    // A Split lands in Explode.
    win_->mode_manager->request(AppMode::PRESPLIT);
    QTRY_VERIFY(!win_->presplit()._presplit_rebuild_timer || !win_->presplit()._presplit_rebuild_timer->isActive());
    QVERIFY(win_->ui->actionSplit_Part_2->isEnabled());
    win_->ui->actionSplit_Part_2->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!win_->_split_worker, 300000);
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::EXPLODE));
    QVERIFY(win_->explode().explode_widget);
    QTest::qWait(200);
    sweep("explode");

    // The project reopened, then Explode again from its toolbar button.
    {
        Dismisser dismiss;  // the save question, if any
        QVERIFY(controllers::new_project(*win_, false));
    }
    QVERIFY(controllers::load_project(*win_, project));
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 60000);
    win_->update_action_states();
    QVERIFY(win_->ui->actionExplode->isEnabled());
    win_->ui->actionExplode->trigger();
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::EXPLODE));
    QTest::qWait(200);
    sweep("explode_reopened");
    check_alive("end");
}

int main(int argc, char** argv) {
    const auto config = test::scratch_dir("window_sweep_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    qputenv("QTEST_FUNCTION_TIMEOUT", "1200000");
    TestWindowSweep test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_window_sweep.moc"
