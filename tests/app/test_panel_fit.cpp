// Every panel of the window read whole at its default size and on a 1366 x 768 screen: the
// Prepare options, the sorting of a model of many pieces, the Analyze panel with its defect
// navigation, the body tools' panels and bars, the PreSplit panel in each joint type, the
// PreSplit HUD and the Explode view with its results tree. No text is cut, covered or pushed
// past an edge above it, no joint caption is cut off its picture, every number field has a
// name and writes a decimal dot, and no bar over the 3D view hides a HUD line. A picture of
// each lands in test-artifacts/ (panel_<state>_<size>.png, and panel_<state>_end_<size>.png
// scrolled to the end of a panel taller than its pane).
#include "analyse/analysis_result.hpp"
#include "controllers/analysis_launch.hpp"
#include "controllers/io.hpp"
#include "controllers/mesh_sew.hpp"
#include "controllers/pre_analysis_ops.hpp"
#include "controllers/projects.hpp"
#include "core/general_parameters.hpp"
#include "io/stl.hpp"
#include "tools/analysis/analysis_panel.hpp"
#include "tools/analysis/analysis_tool.hpp"
#include "tools/simplify/simplify_tool.hpp"
#include "tools/hollow/hollow_tool.hpp"
#include "tools/scale/scale_tool.hpp"
#include "ui/main_window.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/widgets/explode_view.hpp"
#include "view/layout_engine.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"

#include "body_fixtures.hpp"
#include "dialog_driver.hpp"
#include "test_paths.hpp"
#include "text_fit.hpp"

#include <QAction>
#include <QFont>
#include <QFontMetrics>
#include <QFrame>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QSurfaceFormat>
#include <QTest>
#include <QTimer>

#include <vtkCoordinate.h>
#include <vtkRenderer.h>
#include <vtkTextActor.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using morcela::tools::AnalysisTool;
using morcela::tools::HollowTool;
using morcela::tools::ScaleTool;
using morcela::tools::SimplifyTool;

namespace fs = std::filesystem;
using namespace morcela;
using morcela::ui::MainWindow;
using morcela::ui::modes::AppMode;

namespace {

QString qpath(const fs::path& p) { return QString::fromStdString(p.string()); }

// The HUD lines of the 3D view that a widget laid over the view hides.
QStringList covered_hud_lines(MainWindow& win) {
    QStringList found;
    const std::shared_ptr<view::OverlayLayoutEngine> engine = win._overlay_engine;
    QWidget* view = win.vtk_widget;
    vtkRenderer* renderer = win.plt ? win.plt->renderer() : nullptr;
    if (!engine || !view || !renderer) return found;
    const double ratio = engine->dpr();
    const int height = engine->view_size().second;
    for (const std::string& key : engine->text_keys()) {
        vtkTextActor* actor = engine->text_actor(key);
        if (!actor || !actor->GetVisibility() || !actor->GetInput() || !*actor->GetInput()) continue;
        double box[4];
        actor->GetBoundingBox(renderer, box);  // about the actor's anchor
        const int* anchor = actor->GetPositionCoordinate()->GetComputedDisplayValue(renderer);
        const QRectF line((anchor[0] + box[0]) / ratio, (height - anchor[1] - box[3]) / ratio, (box[1] - box[0]) / ratio,
                          (box[3] - box[2]) / ratio);
        // The widgets over the view: its children and those of the widgets around it.
        for (QWidget* holder = view; holder; holder = holder->parentWidget())
            for (QWidget* child : holder->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                if (!child->isVisible() || child->isWindow() || child == view || child->isAncestorOf(view)) continue;
                const QRectF over(view->mapFromGlobal(child->mapToGlobal(QPoint(0, 0))), child->size());
                if (over.intersects(line))
                    found << QStringLiteral("%1 covers the HUD line \"%2\"")
                                 .arg(child->objectName().isEmpty() ? QString::fromLatin1(child->metaObject()->className())
                                                                    : child->objectName(),
                                      QString::fromUtf8(actor->GetInput()));
            }
    }
    return found;
}

// The joint-type buttons whose picture cuts its caption off: the caption is drawn in bold
// 13-pixel type in the band under the picture, centred, and must fit the picture as shown.
QStringList cut_joint_captions(const MainWindow& win) {
    QStringList found;
    QFont font;
    font.setBold(true);
    font.setPixelSize(13);
    const QFontMetrics metrics(font);
    const std::pair<QRadioButton*, const char*> joints[] = {{win.ui->radioButton_FemFem, "Fem/Fem"},
                                                            {win.ui->radioButton_MaleFem, "Male/Fem"},
                                                            {win.ui->radioButton_NoTenon, "No tenons"},
                                                            {win.ui->radioButton_LapJoint, "Lap Joint"}};
    for (const auto& [radio, caption] : joints) {
        if (!radio->isVisible()) continue;
        const int shown = radio->icon().pixmap(radio->iconSize()).width();
        const int needed = metrics.horizontalAdvance(QString::fromLatin1(caption)) + 2;
        if (shown < needed)
            found << QStringLiteral("%1: its caption \"%2\" needs %3 px, its picture is %4 px wide")
                         .arg(radio->objectName(), QString::fromLatin1(caption))
                         .arg(needed)
                         .arg(shown);
    }
    return found;
}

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
    // A panel taller than its pane: its end too, scrolled to.
    for (QWidget* up = root->parentWidget(); up; up = up->parentWidget())
        if (auto* area = qobject_cast<QAbstractScrollArea*>(up)) {
            QScrollBar* bar = area->verticalScrollBar();
            if (!bar || !bar->isVisible()) break;
            bar->setValue(bar->maximum());
            QCoreApplication::processEvents();
            QVERIFY(win_->grab().toImage().save(
                qpath(test::artifacts_dir() / ("panel_" + state + "_end_" + size_).toStdString()) + ".png"));
            bar->setValue(bar->minimum());
            QCoreApplication::processEvents();
            break;
        }
    // Gathered: every state gets its picture before the test says what is cut.
    const QStringList cut =
        test::cut_texts(root) + test::comma_fields(root) + test::unnamed_fields(root) + covered_hud_lines(*win_) +
        cut_joint_captions(*win_);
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
        controllers::start_analysis_thread(*win_->tools.get<AnalysisTool>());  // past the triage of a model of several bodies
        QTRY_VERIFY_WITH_TIMEOUT(tools::analysis_panel(*win_->tools.get<AnalysisTool>()), 60000);
        tools::AnalysisPanel* panel = tools::analysis_panel(*win_->tools.get<AnalysisTool>());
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
        // The counts of a model of millions of triangles, in the same panel.
        {
            auto large = std::make_shared<analyse::AnalysisResult>(*win_->tools.get<AnalysisTool>()->analysis_result);
            large->self_intersection_cap = 5000;
            large->self_intersection_count = 1'234'567;
            large->self_intersection_pair_estimate = 12'345'678;
            large->overlap_cap = 5000;
            large->overlap_count = 1'234'567;
            large->foldover_count = 1'234'567;
            large->pinched_count = 1'234'567;
            large->open_edge_count = 1'234'567;
            large->non_manifold_count = 1'234'567;
            win_->tools.get<AnalysisTool>()->analysis_result = large;
            tools::show_analysis_options_panel(*win_->tools.get<AnalysisTool>());
            QTRY_VERIFY(tools::analysis_panel(*win_->tools.get<AnalysisTool>()) != panel);
            panel = tools::analysis_panel(*win_->tools.get<AnalysisTool>());
            QTRY_VERIFY(panel && panel->isVisible());
            look(QString(model.state) + "_large_counts", panel);
        }
        QTest::mouseClick(panel->cancel_button, Qt::LeftButton);
        QTRY_VERIFY(!tools::analysis_panel(*win_->tools.get<AnalysisTool>()));
    }

    // The sorting of a model of many pieces that Analyze offers first: three blocks and 30 crumbs.
    {
        geom::IndexedMesh pieces;
        std::vector<geom::IndexedMesh> parts;
        for (int i = 0; i < 33; ++i) {
            const double size = i < 3 ? 30.0 : 0.5;
            geom::IndexedMesh part = test::box_mesh(0.0, size);
            part.V.col(0).array() += i < 3 ? 50.0 * i : 5.0 * (i % 10);
            part.V.col(1).array() += i < 3 ? 0.0 : -10.0 - 5.0 * (i / 10);
            parts.push_back(std::move(part));
        }
        pieces.V.resize(8 * Eigen::Index(parts.size()), 3);
        pieces.F.resize(12 * Eigen::Index(parts.size()), 3);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            pieces.V.middleRows(8 * Eigen::Index(i), 8) = parts[i].V;
            pieces.F.middleRows(12 * Eigen::Index(i), 12) = parts[i].F.array() + 8 * int(i);
        }
        io::write_stl(zone / "pieces.stl", pieces);
        QVERIFY(controllers::load_stl_from_path(*win_, zone / "pieces.stl", false, false, false));
        QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 60000);
        auto* ops = controllers::pre_analysis_ops(*win_);
        QVERIFY(ops);
        controllers::start_pre_analysis(*win_);
        QTRY_VERIFY_WITH_TIMEOUT(ops->active(), 60000);
        auto* frame = win_->findChild<QFrame*>(QStringLiteral("preAnalysisFrame"));
        QVERIFY(frame);
        QTRY_VERIFY(frame->isVisible());
        look("pre_analysis", frame);
        controllers::close_pre_analysis(*win_);
    }

    QVERIFY(controllers::load_stl_from_path(*win_, source, false, false, false));
    QTRY_VERIFY_WITH_TIMEOUT(!controllers::sew_busy(*win_), 60000);

    // The body tools.
    win_->ui->actionPrepareSimplify->trigger();
    QTRY_VERIFY(win_->tools.get<SimplifyTool>()->simplify_options_widget && win_->tools.get<SimplifyTool>()->simplify_options_widget->isVisible());
    look("simplify", win_->tools.get<SimplifyTool>()->simplify_options_widget);
    win_->_close_other_overlays(std::nullopt);
    win_->ui->actionPrepareDuzeZorur->trigger();
    QTRY_VERIFY(win_->tools.get<HollowTool>()->duzezorur_bar && win_->tools.get<HollowTool>()->duzezorur_bar->isVisible());
    look("duzezorur", win_.get());
    win_->_close_other_overlays(std::nullopt);
    win_->ui->actionPrepareScale->trigger();
    QTRY_VERIFY(win_->tools.get<ScaleTool>()->scale_bar && win_->tools.get<ScaleTool>()->scale_bar->isVisible());
    look("scale", win_.get());
    win_->_close_other_overlays(std::nullopt);

    // The PreSplit in each joint type.
    win_->ui->XspinBox->setValue(70);
    win_->ui->YYspinBox_2->setValue(70);
    win_->ui->ZspinBox_3->setValue(70);
    win_->mode_manager->request(AppMode::PRESPLIT);
    QCOMPARE(win_->mode_manager->current_mode(), std::optional(AppMode::PRESPLIT));
    for (QRadioButton* joint : {win_->ui->radioButton_MaleFem, win_->ui->radioButton_NoTenon,
                                win_->ui->radioButton_LapJoint, win_->ui->radioButton_FemFem}) {
        joint->setChecked(true);
        QTRY_VERIFY(!win_->presplit()._presplit_rebuild_timer || !win_->presplit()._presplit_rebuild_timer->isActive());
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
    auto* view = qobject_cast<ui::widgets::ExplodeViewWidget*>(win_->explode().explode_widget.data());
    QVERIFY(view);
    QTRY_VERIFY(view->help_overlay_active());
    look("explode", win_.get());
    // Every problem on a line of its own: a long failure message is cut.
    for (const QString& problem : problems_) qWarning().noquote() << problem;
    QVERIFY2(problems_.isEmpty(), qPrintable(QStringLiteral("%1 state(s) not read whole (listed above)").arg(problems_.size())));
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
