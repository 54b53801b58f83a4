// Every panel of the window read whole at its default size and on a 1366 x 768 screen: the
// Prepare options, the PreSplit panel in each joint type, the Analyze panel with its defect
// navigation, the body tools' panels and bars, the PreSplit HUD and the Explode view with its
// results tree. A picture of each lands in test-artifacts/ (panel_<state>_<size>.png).
#include "controllers/analysis_launch.hpp"
#include "controllers/io.hpp"
#include "controllers/mesh_sew.hpp"
#include "controllers/projects.hpp"
#include "core/general_parameters.hpp"
#include "tools/analysis/analysis_panel.hpp"
#include "tools/analysis/analysis_tool.hpp"
#include "tools/simplify/simplify_tool.hpp"
#include "tools/hollow/hollow_tool.hpp"
#include "tools/scale/scale_tool.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/widgets/explode_view.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include "body_fixtures.hpp"
#include "dialog_driver.hpp"
#include "test_paths.hpp"
#include "text_fit.hpp"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QSurfaceFormat>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace morcela;
using morcela::ui::MainWindow;
using morcela::ui::modes::AppMode;

namespace {

QString qpath(const fs::path& p) { return QString::fromStdString(p.string()); }

}  // namespace

class TestPanelFit : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void every_panel_reads_whole_data();
    void every_panel_reads_whole();

private:
    // Saves the window's picture and fails on any text that does not fit under root.
    void look(const QString& state, QWidget* root);

    std::unique_ptr<MainWindow> win_;
    QString size_;
    QStringList problems_;
};

void TestPanelFit::initTestCase() {
    core::update_general_parameters([](core::GeneralParameters& p) {
        p.engraving_enabled = false;
        p.max_parallel = 4;
    });
}

void TestPanelFit::cleanup() {
    if (win_) win_->project_modified = false;
    win_.reset();
}

void TestPanelFit::look(const QString& state, QWidget* root) {
    QVERIFY2(root && root->isVisible(), qPrintable(state + ": the panel is not shown"));
    QCoreApplication::processEvents();
    if (win_->plt) win_->plt->render_now();
    QTest::qWait(50);
    const QImage picture = win_->grab().toImage();
    QVERIFY(picture.save(qpath(test::artifacts_dir() / ("panel_" + state + "_" + size_).toStdString()) + ".png"));
    // Gathered: every state gets its picture before the test says what is cut.
    const QStringList cut = test::cut_texts(root);
    if (!cut.isEmpty()) problems_ << state + " at " + size_ + ":\n  " + cut.join("\n  ");
}

void TestPanelFit::every_panel_reads_whole_data() {
    QTest::addColumn<QSize>("size");
    QTest::newRow("default") << QSize();
    QTest::newRow("1366x768") << QSize(1366, 768);
}

void TestPanelFit::every_panel_reads_whole() {
    QFETCH(QSize, size);
    size_ = QString(QTest::currentDataTag());
    problems_.clear();
    const fs::path zone = test::scratch_dir(std::string("panel_fit_") + QTest::currentDataTag());
    win_ = std::make_unique<MainWindow>();
    if (size.isValid()) {
        // The usable part of a 1366 x 768 screen: the window fills it.
        win_->resize(size.width(), size.height() - 40);
    }
    win_->show();
    QVERIFY(QTest::qWaitForWindowExposed(win_.get()));

    const fs::path source = zone / "block.stl";
    test::write_box_stl(source, 0.0, 120.0);
    QVERIFY(controllers::load_stl_from_path(*win_, source, false, false, false));
    QVERIFY(controllers::ensure_project_dir(*win_, (zone / "workzone").string()));
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 60000);
    look("prepare", win_.get());

    // Analyze a model full of holes and one of six bodies (the block when the shared meshes are
    // absent), with the defect navigation of a layer.
    struct Analysed {
        const char* file;
        const char* state;
        std::string layer;
    };
    std::vector<Analysed> analysed;
    for (const Analysed& model : {Analysed{"elephant_holes_4k.stl", "analyze_holes", "open_edges"},
                                  Analysed{"platform_6bodies_17k.stl", "analyze_bodies", "bodies"}})
        if (test::shared_mesh(model.file)) analysed.push_back(model);
    if (analysed.empty()) analysed.push_back({nullptr, "analyze", "bodies"});
    for (const Analysed& model : analysed) {
        if (model.file) {
            fs::copy_file(*test::shared_mesh(model.file), zone / model.file);
            QVERIFY(controllers::load_stl_from_path(*win_, zone / model.file, false, false, false));
            QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 60000);
        }
        // The warning that a model with defects brings is read and closed.
        auto warning = test::press_in_next_message_box(QMessageBox::Ok, {}, 60000);
        controllers::start_analysis_thread(*win_->analysis_tool);  // past the triage of a model of several bodies
        QTRY_VERIFY_WITH_TIMEOUT(tools::analysis_panel(*win_->analysis_tool), 60000);
        tools::AnalysisPanel* panel = tools::analysis_panel(*win_->analysis_tool);
        QTRY_VERIFY(panel->isVisible());
        look(model.state, panel);
        QPushButton* focus = panel->layer_label_buttons.at(model.layer);
        QVERIFY(focus && focus->isEnabled());
        const QPoint cancel_at = panel->cancel_button->mapTo(win_.get(), QPoint(0, 0));
        QTest::mouseClick(focus, Qt::LeftButton);
        QTRY_VERIFY(panel->nav_strip->isVisible());
        look(QString(model.state) + "_navigation", panel);
        // The strip showing up moves no button under the pointer.
        QCOMPARE(panel->cancel_button->mapTo(win_.get(), QPoint(0, 0)), cancel_at);
        QTest::mouseClick(panel->cancel_button, Qt::LeftButton);
        QTRY_VERIFY(!tools::analysis_panel(*win_->analysis_tool));
    }
    QVERIFY(controllers::load_stl_from_path(*win_, source, false, false, false));
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 60000);

    // The body tools.
    win_->ui->actionPrepareSimplify->trigger();
    QTRY_VERIFY(win_->simplify_tool->simplify_options_widget && win_->simplify_tool->simplify_options_widget->isVisible());
    look("simplify", win_->simplify_tool->simplify_options_widget);
    win_->_close_other_overlays("");
    win_->ui->actionPrepareDuzeZorur->trigger();
    QTRY_VERIFY(win_->hollow_tool->duzezorur_bar && win_->hollow_tool->duzezorur_bar->isVisible());
    look("duzezorur", win_.get());
    win_->_close_other_overlays("");
    win_->ui->actionPrepareScale->trigger();
    QTRY_VERIFY(win_->scale_tool->scale_bar && win_->scale_tool->scale_bar->isVisible());
    look("scale", win_.get());
    win_->_close_other_overlays("");

    // The PreSplit in each joint type.
    win_->ui->XspinBox->setValue(70);
    win_->ui->YYspinBox_2->setValue(70);
    win_->ui->ZspinBox_3->setValue(70);
    win_->mode_manager->request(AppMode::PRESPLIT);
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::PRESPLIT));
    for (QRadioButton* joint : {win_->ui->radioButton_MaleFem, win_->ui->radioButton_NoTenon,
                                win_->ui->radioButton_LapJoint, win_->ui->radioButton_FemFem}) {
        joint->setChecked(true);
        QTRY_VERIFY(!win_->_presplit_rebuild_timer || !win_->_presplit_rebuild_timer->isActive());
        const QString state = "presplit_" + joint->objectName().section('_', 1);
        look(state, win_.get());
        // The whole panel, the part below the scroll area's edge included.
        QVERIFY(win_->presplit_panel->grab().save(
            qpath(test::artifacts_dir() / ("panel_" + state + "_whole_" + size_).toStdString()) + ".png"));
    }

    // The Split and its Explode view.
    win_->ui->actionSplit_Part_2->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(!win_->_split_worker, 300000);
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::EXPLODE));
    auto* view = qobject_cast<ui::widgets::ExplodeViewWidget*>(win_->explode_widget.data());
    QVERIFY(view);
    QTRY_VERIFY(view->help_overlay_active());
    look("explode", win_.get());
    QVERIFY2(problems_.isEmpty(), qPrintable(problems_.join("\n")));
}

int main(int argc, char** argv) {
    const auto config = test::scratch_dir("panel_fit_config");
    ::setenv("MORCELA_USER_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    QSurfaceFormat::setDefaultFormat(view::VtkView::default_format());
    QApplication app(argc, argv);
    TestPanelFit test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_panel_fit.moc"
