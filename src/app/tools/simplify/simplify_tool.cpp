/*
 * Builds and removes the options panel for reducing a mesh's triangle count, and turns a click on
 * its Run button into the run_requested signal. show_panel creates the widgets and stores them in
 * the QPointer members, on_run_clicked reads the settings back through those members, and
 * hide_panel empties them again, so these pointers are the only record of whether the panel is
 * open. The body, the pane's layout and the message boxes come from the window services. The
 * decimation itself is left to whoever is connected to the signal.
 */
#include "tools/simplify/simplify_tool.hpp"

#include "core/log.hpp"
#include "core/text_format.hpp"
#include "core/utils.hpp"
#include "services/window_services.hpp"
#include "widgets/guarded.hpp"
#include "widgets/translation.hpp"
#include "widgets/wrapped_check.hpp"

#include <QBoxLayout>
#include <QCheckBox>
#include <QFrame>
#include <QIcon>
#include <QLabel>

#include <vtkPointData.h>
#include <vtkPolyData.h>

#include <cmath>

namespace morcela::tools {

namespace fs = std::filesystem;

using widgets::guarded_error;
using widgets::translated;
using widgets::wrapped_check_row;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.tools.simplify_tool"); }

QFrame* separator(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// resources/icons/prepare/<name>, then resources/icons/<name>.
std::optional<fs::path> prepare_icon(const std::string& name) {
    for (const fs::path& path : {core::resource_path({"resources", "icons", "prepare", name}),
                                 core::resource_path({"resources", "icons", name})}) {
        // With the error_code overload an unreadable path counts as "not a file" and the next
        // candidate is tried, instead of an exception leaving the panel half built.
        std::error_code ec;
        if (fs::is_regular_file(path, ec)) return path;
    }
    // The caller takes an empty result as "no icon", and the Run button then shows its text alone.
    return std::nullopt;
}

// A body counts as coloured when its point data holds an array named "RGB". Colours stored per
// cell are not looked at, and a null body gives false.
bool is_coloured(vtkPolyData* body) { return body && body->GetPointData() && body->GetPointData()->GetArray("RGB"); }

}  // namespace

QString simplify_info_text(long long n_cells, int value) {
    if (n_cells <= 0) return QString::number(value) + "%";
    // This is a forecast from the percentage alone, rounded down: 100,001 triangles at 50 % give
    // 50,000.5, shown as 50,000.
    const long long kept = static_cast<long long>(std::floor(static_cast<double>(n_cells) * (1.0 - value / 100.0)));
    return translated("simplify panel", "{pct}%  :  {kept:,} triangles after  (currently {current:,})",
                      {{"pct", static_cast<long long>(value)}, {"kept", kept}, {"current", n_cells}});
}

// The services are kept by reference, so they must outlive the tool.
SimplifyTool::SimplifyTool(services::WindowServices& window, QObject* parent) : QObject(parent), services(window) {}

SimplifyTool::~SimplifyTool() = default;

void SimplifyTool::on_run_clicked() {
    // The pointer is null once the panel is closed, and without a slider there is no reduction to
    // ask for.
    if (!simplify_slider_ref) return;
    const double reduction = simplify_slider_ref->value() / 100.0;
    // A check box that no longer exists counts as switched off, although both boxes start switched
    // on in the panel.
    const bool volume = simplify_vol_check_ref && simplify_vol_check_ref->isChecked();
    const bool flipped = simplify_flip_check_ref && simplify_flip_check_ref->isChecked();
    // The settings were copied into locals before this question, so the run uses the values at the
    // time of the click even if the panel changes or closes while the box is open.
    if (is_coloured(services.body_polydata())) {
        services::Message box;
        box.title = translated("simplify", "Simplify colored mesh");
        box.text = translated("simplify",
                              "Colors will be preserved, but their precision is rebuilt at printing scale (0.1 mm).\n\n"
                              "Is your model already at its printing size?\nIf you plan to scale it up later, scale it "
                              "to printing size BEFORE simplifying, otherwise painted edges will be magnified.\n\n"
                              "OK = simplify now.  Cancel = scale first.");
        box.object_name = QStringLiteral("simplify_colour_confirm");
        box.buttons = QMessageBox::Ok | QMessageBox::Cancel;
        box.default_button = QMessageBox::Ok;
        // Only Ok goes on. With any other answer no signal is sent and the panel stays as it is,
        // ready for another click.
        if (services.show_message(box) != QMessageBox::Ok) return;
    }
    // Directly connected slots run inside this emit, so the guard also covers a failure while the
    // worker is being started.
    guarded_error(logger(), "Simplify start failed", [&] { emit run_requested(reduction, volume, flipped); });
}

void SimplifyTool::show_panel() {
    if (simplify_options_widget) {
        hide_panel();
        return;
    }
    // The other tools are closed first. When that is refused, nothing has been built yet and this
    // tool stays closed.
    if (!services.close_other_tools(services::ToolId::Simplify)) return;
    QBoxLayout* layout = services.options_pane_layout();
    if (!layout || !layout->parentWidget()) return;

    // The frame belongs to the pane's widget, and every control below is a child of the frame, so
    // deleting the frame in hide_panel is enough to free them all.
    auto* frame = new QFrame(layout->parentWidget());
    frame->setObjectName("simplifyOptionsFrame");
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(6, 6, 6, 6);
    column->setSpacing(10);

    auto* help = new QLabel(translated("simplify panel help", "Reduce Triangle Count"), frame);
    help->setTextFormat(Qt::RichText);
    help->setWordWrap(true);
    column->addWidget(help);
    column->addWidget(separator(frame));

    const QString target_tip = translated(
        "simplify tooltips",
        "<b>Target reduction</b><br/>Percentage of triangles to remove, from 25 to 90 %. The label below shows the "
        "resulting triangle count. Simplification uses Quadric Decimation: higher values give lighter, faster files "
        "but erase fine details first.<br/>Recommended: 50 % is usually invisible on dense scanned or sculpted meshes; "
        "check the result and run Simplify again if needed.");
    auto* target_label = new QLabel(translated("simplify panel", "Target reduction:"), frame);
    target_label->setToolTip(target_tip);
    column->addWidget(target_label);
    auto* slider = new QSlider(Qt::Horizontal, frame);
    slider->setObjectName("simplifySlider");
    // The slider's whole numbers are percentages, so on_run_clicked sends a reduction between 0.25
    // and 0.90 and can't ask for the removal of every triangle.
    slider->setRange(25, 90);
    slider->setSingleStep(5);
    slider->setPageStep(10);
    slider->setValue(50);
    slider->setToolTip(target_tip);
    column->addWidget(slider);
    auto* info = new QLabel(frame);
    info->setObjectName("simplifyInfoLabel");
    info->setStyleSheet("font-size: 11px;");
    info->setWordWrap(true);
    column->addWidget(info);
    // The cell count is asked for again on each slider change instead of being captured once, so
    // the figure follows the body loaded at that moment.
    const auto update_info = [this, info](int value) {
        if (info) info->setText(simplify_info_text(services.body_cell_count(), value));
    };
    // The label is the context object of the connection, which therefore ends when the label is
    // deleted.
    QObject::connect(slider, &QSlider::valueChanged, info, update_info);
    // The slider got its starting value before the connection existed, so the first text has to be
    // set by hand. The number must match the setValue above.
    update_info(50);
    column->addWidget(separator(frame));

    QCheckBox* volume = nullptr;
    // The helper returns the row to place in the layout and hands the check box back through the
    // last argument. The box is used at once without a null check, so the helper has to fill it
    // in.
    QWidget* volume_row = wrapped_check_row(translated("simplify panel", "Volume preservation  (recommended)"), frame, &volume);
    volume->setObjectName("simplifyVolumeCheck");
    volume->setChecked(true);
    volume->setToolTip(translated("simplify tooltips",
                                  "<b>Volume preservation</b><br/>Constrain the decimation to keep the overall volume of "
                                  "the model, which greatly reduces errors in the triangle normal directions. Leave it on."));
    column->addWidget(volume_row);
    QCheckBox* flipped = nullptr;
    QWidget* flipped_row =
        wrapped_check_row(translated("simplify panel", "Check for flipped normals after simplification"), frame, &flipped);
    flipped->setObjectName("simplifyFlipCheck");
    flipped->setChecked(true);
    flipped->setToolTip(translated("simplify tooltips",
                                   "<b>Check for flipped normals</b><br/>After the simplification, count the triangles "
                                   "whose normal was turned over; the summary reports them. Nothing is changed."));
    column->addWidget(flipped_row);
    column->addWidget(separator(frame));

    auto* run = new QPushButton(translated("simplify panel", "Run Simplify"), frame);
    run->setObjectName("simplifyRunButton");
    run->setCursor(Qt::PointingHandCursor);
    if (const auto icon = prepare_icon("simplify.png")) {
        run->setIcon(QIcon(QString::fromStdString(icon->string())));
        run->setIconSize(QSize(32, 32));
    }
    run->setStyleSheet("QPushButton { padding: 4px 8px; text-align: left; }");
    run->setToolTip(translated("simplify tooltips",
                               "<b>Run Simplify</b><br/>Simplify the model with these settings. The simplified model is "
                               "saved as a new file and the original is preserved. Colors are preserved, but may be "
                               "slightly altered depending on the reduction rate."));
    QObject::connect(run, &QPushButton::clicked, frame, [this] { on_run_clicked(); });
    column->addWidget(run);

    // From here on is_open reports true. The members are filled only when all controls exist, so
    // none of them is seen half set.
    simplify_options_widget = frame;
    simplify_run_btn_ref = run;
    simplify_slider_ref = slider;
    simplify_vol_check_ref = volume;
    simplify_flip_check_ref = flipped;
    // The panel goes in front of the layout's last item: with 3 items it is inserted at index 2.
    // For an empty layout the index would be -1, so it is raised to 0.
    layout->insertWidget(std::max(0, layout->count() - 1), frame);
}

void SimplifyTool::hide_panel() {
    if (QWidget* frame = simplify_options_widget) {
        frame->hide();
        // Deletion waits for the event loop, so a signal handler of one of the panel's own
        // controls can still finish when it leads here. Hiding first removes the panel from view
        // at once.
        frame->deleteLater();
    }
    // The QPointers would become null by themselves only after the deferred deletion. Clearing
    // them now makes is_open false immediately, so a show_panel that follows directly builds a new
    // panel instead of closing the old one again.
    simplify_options_widget = nullptr;
    simplify_run_btn_ref = nullptr;
    simplify_slider_ref = nullptr;
    simplify_vol_check_ref = nullptr;
    simplify_flip_check_ref = nullptr;
}

}  // namespace morcela::tools
