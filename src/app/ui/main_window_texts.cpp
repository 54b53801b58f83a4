/*
 * Keeps the main window's texts in the current language, forces a full redraw after the window is
 * shown or restored, and warns about tenon sizes that do not suit the margin. A language change
 * event leads to apply_translations, which refills the form, tooltips, titles and overlays. Show
 * and restore events lead to a delayed _force_full_refresh. For the notices, init_tenon_fields
 * wires two fields: each value change restarts a timer, and the timer's check compares the settled
 * value with the one remembered in the pre-split state.
 */
#include "ui/main_window_ui.hpp"

#include "core/general_parameters.hpp"
#include "core/log.hpp"
#include "core/text_format.hpp"
#include "support/app_identity.hpp"
#include "support/i18n.hpp"
#include "ui/modes/mode_manager.hpp"
#include "ui/modes/mode_overlay_manager.hpp"
#include "ui/widgets/explode_view_api.hpp"
#include "view/plotter.hpp"
#include "view/vtk_view.hpp"
#include "widgets/guarded.hpp"
#include "widgets/translation.hpp"

#include <QAction>
#include <QApplication>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QMessageBox>
#include <QShowEvent>
#include <QStyle>
#include <QTimer>
#include <QWindowStateChangeEvent>

#include <vtkRenderWindow.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

namespace morcela::ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.ui.main_window_ui"); }

// The base must grow by more than this before a notice appears: from 10.0 to 10.9 stays silent,
// from 10.0 to 11.0 goes on to the margin test.
constexpr double PYR_NOTICE_MIN_INCREASE_MM = 0.95;
// The margin needed per millimeter of tenon base. At 1.0 a base of 12 mm needs a margin of 12 mm;
// both checks use this factor, so they agree on the limit.
constexpr double PYR_NOTICE_MARGIN_FACTOR = 1.0;
// Waiting time after the last change, so that typing or stepping through values yields one check
// and not one for each step.
constexpr int PYR_NOTICE_DELAY_MS = 1000;
constexpr int PYR_NOTICE_MOUSE_RETRY_MS = 50;
// Absorbs floating-point noise, so that a margin equal to the needed value is not taken as too
// small.
constexpr double MARGIN_TOLERANCE_MM = 1e-9;
// Lets the event loop handle the show or restore first, so the refresh works with the window's
// settled geometry.
constexpr int FORCED_REFRESH_DELAY_MS = 16;

// The name is the Qt object name used for the lookup and is not displayed. It points to a string
// literal, so the row does not own it.
struct TooltipRow {
    const char* name;
    std::string title;
    std::string body;
};

// The finished English text, tags included, is what rich_tooltip passes on for translation.
// Rewording it therefore changes the source text for all three axes.
std::string build_volume_body(const std::string& axis, const std::string& key) {
    return "Usable build volume of the printer along " + axis +
           ", in millimeters. Presplit places the cut planes so that every piece fits inside this volume. "
           "Pre-filled by the printer selection, and editable.<br/>Recommended: keep a few millimeters below the "
           "physical maximum of your printer as a safety margin.<br/><i>parameter name: " +
           key + "</i>";
}

// Rows are matched to widgets by object name, and two of those names mislead: comboBox_Model lists
// the brands and comboBox_Brand the printer models. The titles here follow what the fields hold.
std::vector<TooltipRow> presplit_tooltip_rows() {
    return {
        {"radioFilament", "Filament",
         "Show the filament (FDM) printers in the list below. The build volume fields are filled from the selected "
         "printer."},
        {"radioResin", "Resin",
         "Show the resin (SLA/DLP) printers in the list below. Resin build volumes are usually smaller, so the model "
         "is cut into more pieces."},
        {"comboBox_Model", "Printer brand",
         "Manufacturer of your printer. Pick \"Custom...\" to enter the build volume by hand in the X / Y / Z fields "
         "below."},
        {"comboBox_Brand", "Printer model",
         "Model of your printer: selecting it fills the X / Y / Z build volume below. The values remain editable."},
        {"XspinBox", "X Size", build_volume_body("X", "build_volume_x")},
        {"YYspinBox_2", "Y Size", build_volume_body("Y", "build_volume_y")},
        {"ZspinBox_3", "Z Size", build_volume_body("Z", "build_volume_z")},
        {"slPlaneStep", "Move planes step",
         "Distance applied each time you nudge the cut planes of an axis, from 0.5 to 5 mm. Use a large step to "
         "position the grid roughly, then a small step to fine-tune around details.<br/><i>parameter name: "
         "plane_move_step_mm</i>"},
        {"radioButton_FemFem", "Female/Female tenons",
         "Both pieces get a female pocket, and the matching double-male pegs are generated as separate small parts "
         "to print. Nothing sticks out of the pieces, which prints cleaner; the number of pegs is shown after the "
         "split."},
        {"radioButton_MaleFem", "Male/Female tenons",
         "Each cut gets a male peg on one piece and the matching female pocket on the other: the pieces align "
         "directly, with nothing extra to print. The peg may need supports depending on the orientation on the "
         "plate."},
        {"radioButton_Pyramide", "Pyramid template",
         "Use the built-in pyramid shape for the tenons. Self-aligning, and printable without supports in most "
         "orientations."},
        {"radioButton_Custom", "Custom template",
         "Use your own tenon shape, loaded from an STL template file. If the file is missing, the pyramid template "
         "is used instead."},
        {"radioButton_NoTenon", "No tenons",
         "Flat cut faces with no alignment feature: the pieces are simply glued edge to edge. The simplest option "
         "to print; aligning the pieces while gluing is entirely up to you."},
        {"radioButton_LapJoint", "Lap joint",
         "A thin lip protruding from the cut face on one piece, and the matching groove on the other. The lip "
         "follows the outer skin of the model and never touches the inner surface, which makes it ideal for "
         "thin-walled parts where tenons do not fit. Pieces self-align along the whole edge."},
        {"doubleSpinBox_LapD1", "Lip distance (d1)",
         "Distance between the outer skin and the lip, in millimeters. The lip band runs parallel to the outside of "
         "the piece at this distance.<br/>Recommended: 1.0 mm.<br/><i>parameter name: lap_d1</i>"},
        {"doubleSpinBox_LapWidth", "Lip width",
         "Width of the lip band, in millimeters. d1 + width must fit within the wall thickness: where the wall is "
         "too thin, the joint is skipped locally instead of piercing the piece.<br/>Recommended: 2.0 mm.<br/><i>"
         "parameter name: lap_width</i>"},
        {"doubleSpinBox_LapHeight", "Lip height",
         "How far the lip protrudes from the cut face, in millimeters. The groove on the other piece is dug "
         "slightly deeper (5%) so the lip never bottoms out, and the lip is chamfered for easy insertion.<br/>"
         "Recommended: 2.0 mm.<br/><i>parameter name: lap_height</i>"},
        {"doubleSpinBox_LapClearance", "Lap clearance",
         "Play between the lip and its groove, in millimeters, half on each side. Independent from the tenon "
         "Clearance X/Y.<br/>Recommended: start from 0.15 mm and adjust after a test fit on your printer.<br/><i>"
         "parameter name: lap_clearance</i>"},
    };
}

// Kept apart from the pre-split rows because these names belong to QAction objects, which are not
// widgets and need their own lookup type.
std::vector<TooltipRow> toolbar_tooltip_rows() {
    return {
        {"actionNew", "New",
         "Start a new project. If the current project has unsaved changes, you are offered to save it first."},
        {"actionOpen", "Open",
         "Open a model (STL, OBJ, PLY, 3MF) or a Morcela project. If the current project has unsaved changes, you "
         "are offered to save it first."},
        {"actionSave", "Save", "Save the current project."},
        {"actionSave_As", "Save As", "Save the current project under a new name or location."},
        {"actionExportWorkzone3mf", "Export WorkZone to colored 3MF",
         "Export all the pieces of the current Workzone to colored 3MF files. A message tells you where they were "
         "saved."},
        {"actionGeneralParameters", "General Parameters",
         "Open the General Parameters dialog: language, threads, tenon settings, DuzeZorur, display colors."},
        {"actionPrepareMode", "Prepare Mode",
         "Activate the Prepare workspace: repair, analyze, scale, rotate, color, cut and extract on the current "
         "model."},
        {"actionPreSplitPart", "PreSplit Part",
         "Compute the grid of cut planes from the printer build volume and show it on the model for visual "
         "checking. Adjust the planes before splitting."},
        {"actionSplit_Part_2", "Split Part",
         "Split the model into printable parts along the cut planes, adding the tenons and the part-name "
         "engravings. May take several minutes depending on the size and complexity of the model."},
        {"actionExplode", "Explode",
         "Open the Explode view of the split result to inspect the pieces and space them apart."},
        {"actionZoomAll", "Zoom to whole piece", "Fit the whole model in the view."},
        {"actionSectionView", "Section",
         "Hide the part of the model in front of a plane to look inside. Move or turn the plane with the handles. "
         "The model is not modified.<br/><i>keyboard shortcut: s</i>"},
        {"actionDisplayTriangles", "Display triangles", "Show or hide the triangle edges of the displayed meshes."},
        {"actionHelp", "Help", "Display getting started page in your web browser."},
    };
}

// Title and body are joined before translation, so a translated text has to carry the bold and
// line-break tags itself.
QString rich_tooltip(const char* context, const TooltipRow& row) {
    return morcela::widgets::translated(context, "<b>" + row.title + "</b><br/>" + row.body);
}

// The needed margin rounded up to a tenth, after rounding ten times it to six decimals.
double advised_margin(double needed) {
    // Without this rounding, a product such as 102.00000000000001 would be lifted by ceil to 103
    // and advise 10.3 instead of 10.2. A real excess survives: 10.25 gives 102.5, then 103, so
    // 10.3.
    const double tenths = std::round(needed * 10.0 * 1e6) / 1e6;
    return std::ceil(tenths) / 10.0;
}

// Rounds half away from zero. With 3 decimals the scale is 1000, so 0.9500000001 becomes 0.95 and
// compares as equal to a limit of 0.95.
double round_to(double value, double decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

// Fills the translated text, and falls back to the English one when the translation's placeholders
// do not fit the arguments, so a faulty translation costs the language but not the notice. An
// error in the English text itself leaves this function.
std::string plain_text(const char* message, const core::TextArgs& args) {
    try {
        return core::format_text(support::_(message), args);
    } catch (const core::TextFormatError& e) {
        logger().warning("Text of \"", message, "\": ", e.what());
        return core::format_text(message, args);
    }
}

// Remembers a field's value when it takes the focus while its notice is not pending.
class NoticeFocusFilter : public QObject {
public:
    NoticeFocusFilter(QObject* parent, std::function<void()> on_focus) : QObject(parent), on_focus_(std::move(on_focus)) {}
    // Returns the base class result, which is false, so the field still receives its focus event
    // and behaves as usual.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event && event->type() == QEvent::FocusIn && on_focus_) on_focus_();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> on_focus_;
};

// A spin arrow kept pressed postpones a notice check: true, with the check rescheduled.
bool retry_while_mouse_held(QTimer* timer) {
    // True tells the caller to stop before it reads or updates anything, so the remembered value
    // stays intact for the retry. Any pressed button counts, not just one held on the spin arrows.
    if (QApplication::mouseButtons() == Qt::NoButton) return false;
    if (timer) timer->start(PYR_NOTICE_MOUSE_RETRY_MS);
    return true;
}

// Gives the fallback when there are no parameters, when the value is infinite or not a number, or
// when reading throws, so a spin box gets a finite start value. The reader is a plain function
// pointer, so the lambdas passed in cannot capture.
double setting_or(double fallback, double (*read)(const core::GeneralParameters&)) {
    try {
        const core::GeneralParametersPtr params = core::get_general_parameters();
        if (params) {
            const double value = read(*params);
            if (std::isfinite(value)) return value;
        }
    } catch (const std::exception& e) {
        logger().debug("Reading a tenon setting: ", e.what());
    }
    return fallback;
}

}  // namespace

std::string MainWindowUI::_title_version_text() const { return support::VERSION; }

void MainWindowUI::_apply_presplit_tooltips() {
    // A name without a matching widget is skipped silently, so renaming a widget in the form drops
    // its tooltip without an error. Each run replaces the whole tooltip, which allows repeating it
    // after a language change.
    for (const TooltipRow& row : presplit_tooltip_rows())
        if (auto* widget = findChild<QWidget*>(QString::fromLatin1(row.name)))
            widget->setToolTip(rich_tooltip("presplit tooltips", row));
}

void MainWindowUI::_apply_toolbar_tooltips() {
    for (const TooltipRow& row : toolbar_tooltip_rows())
        if (auto* action = findChild<QAction*>(QString::fromLatin1(row.name)))
            action->setToolTip(rich_tooltip("toolbar tooltips", row));
}

void MainWindowUI::_update_plotter_title() {
    if (!plt) return;
    const std::string title = support::_("STL Viewer - No file loaded");
    morcela::widgets::guarded_debug(logger(), "Plotter title", [&] {
        if (vtkRenderWindow* window = plt->render_window()) window->SetWindowName(title.c_str());
    });
}

// The form's own texts are reset first, because retranslateUi would overwrite the tooltips and
// title set after it. All steps share one try block: an exception skips the remaining ones and is
// logged, and it does not reach the event handler.
void MainWindowUI::apply_translations() {
    if (!ui) return;
    try {
        ui->retranslateUi(this);
        _apply_presplit_tooltips();
        _apply_toolbar_tooltips();
        update_window_title();
        _update_plane_step_label();
        _update_plotter_title();
        update_overlay_labels();
        // Outside PRESPLIT this refresh is skipped, so no pre-split overlay is drawn over another
        // mode.
        if (mode_manager && overlay_manager && mode_manager->current_mode() == modes::AppMode::PRESPLIT)
            overlay_manager->refresh_mode(modes::AppMode::PRESPLIT);
    } catch (const std::exception& e) {
        logger().warning("Refreshing the texts after a language change failed: ", e.what());
    }
}

// The base class handles the event first. The language branch is how a newly installed translator
// takes effect, since Qt then sends LanguageChange to the top-level widgets.
void MainWindowUI::changeEvent(QEvent* event) {
    MainWindowOps::changeEvent(event);
    if (!event) return;
    switch (event->type()) {
    case QEvent::LanguageChange:
        apply_translations();
        break;
    case QEvent::StyleChange:
        if (explode().explode_widget) morcela::widgets::guarded_debug(logger(), "Explode view theme", [&] {
            if (auto* view = dynamic_cast<widgets::ExplodeViewApi*>(explode().explode_widget.data())) view->apply_theme();
        });
        break;
    case QEvent::WindowStateChange: {
        const auto* change = static_cast<QWindowStateChangeEvent*>(event);
        // True just for a return from the minimized state: the old state has the bit and the
        // present one does not. Going from maximized to normal does not pass, because the old
        // state lacks the bit.
        if ((change->oldState() & Qt::WindowMinimized) && !(windowState() & Qt::WindowMinimized))
            QTimer::singleShot(FORCED_REFRESH_DELAY_MS, this, [this] { _force_full_refresh(); });
        break;
    }
    default:
        break;
    }
}

// Runs on every show, not just the first; _force_full_refresh tells the first one apart by itself.
void MainWindowUI::showEvent(QShowEvent* event) {
    MainWindowOps::showEvent(event);
    QTimer::singleShot(FORCED_REFRESH_DELAY_MS, this, [this] { _force_full_refresh(); });
}

// Freezes the view hosts, nudges their size, matches the render window to the widget, reapplies
// the styles and renders, then unfreezes the hosts. The freeze keeps the intermediate sizes off
// the screen.
void MainWindowUI::_force_full_refresh() {
    // Each step swallows its standard exceptions, so one failure neither stops the later steps nor
    // leaves the hosts with updates disabled.
    const auto step = [](const auto& run) {
        try {
            run();
        } catch (const std::exception&) {
        }
    };
    // The member is set before processEvents, since handling events may start another refresh
    // inside this one, and that one must not count as the first. The local copy keeps the answer
    // for the camera reset below.
    const bool first = !_first_show_done;
    if (first) {
        _first_show_done = true;
        step([] { QApplication::processEvents(); });
    }
    // The GL host is the 3D view itself once the view has taken its place.
    std::vector<QWidget*> hosts;
    if (ui && ui->openGLWidget) hosts.push_back(ui->openGLWidget);
    // A host listed twice would grow twice, from 800x600 to 801x601 and then 802x602, and the
    // restore below would stop at 801x601, one pixel too large.
    if (vtk_widget && std::find(hosts.begin(), hosts.end(), vtk_widget) == hosts.end()) hosts.push_back(vtk_widget);
    for (QWidget* host : hosts) host->setUpdatesEnabled(false);

    for (QWidget* host : hosts) step([&] {
        // One pixel more in each direction makes this a real size change, so Qt sends a resize
        // event; setting the same size again would send none.
        const QSize size = host->size();
        const QSize grown = size + QSize(1, 1);
        host->resize(grown);
        // Back to its size, unless its layout has placed it since.
        QTimer::singleShot(0, host, [host, size, grown] {
            if (host->size() == grown) host->resize(size);
        });
    });
    if (vtk_widget) step([&] {
        if (vtkRenderWindow* window = vtk_widget->render_window()) {
            // Qt sizes are in logical pixels, the render window's in device pixels: 800 wide at a
            // ratio of 1.5 becomes 1200. The lower bound of 1 avoids an empty render window while
            // the widget has no width or height.
            const qreal ratio = vtk_widget->devicePixelRatioF();
            window->SetSize(std::max(1, static_cast<int>(std::lround(vtk_widget->width() * ratio))),
                            std::max(1, static_cast<int>(std::lround(vtk_widget->height() * ratio))));
            window->Modified();
            if (plt) plt->render_now();
        }
    });
    std::vector<QWidget*> restyled = hosts;
    restyled.push_back(centralWidget());
    restyled.push_back(this);
    for (QWidget* widget : restyled) step([&] {
        if (!widget) return;
        // Unpolish followed by polish makes the style apply its rules to the widget afresh; an
        // update alone would repaint with the old ones. The central widget may be null, hence the
        // check before.
        widget->style()->unpolish(widget);
        widget->style()->polish(widget);
        widget->update();
        widget->repaint();
    });
    if (plt) step([&] {
        // The camera is reset on the first show alone, so restoring the window later keeps the
        // viewpoint the user had chosen.
        if (first) plt->reset_camera();
        plt->render();
    });
    // Enabling updates makes Qt schedule a repaint of the host, which brings the frozen changes to
    // the screen.
    for (QWidget* host : hosts) host->setUpdatesEnabled(true);
}

// ---- Tenon size and margin notices ----

void MainWindowUI::_on_pyr_base_changed(double value) {
    // The pre-split state follows each change at once, without waiting for the notice timer. The
    // project is marked modified just when it has a folder.
    presplit().project_pyr_base = value;
    if (project_dir()) project_modified = true;
}

// Starting a running timer restarts its countdown, so the check comes one second after the last
// change.
void MainWindowUI::_pyr_notice_arm(double) {
    if (presplit()._pyr_notice_timer) presplit()._pyr_notice_timer->start(PYR_NOTICE_DELAY_MS);
}

// Shows a notice when the base has grown noticeably and the margin no longer covers it. Going from
// 10 to 12 with a margin of 10: the increase of 2 exceeds 0.95, the needed margin is 12, and 10 is
// below it, so 12.0 is advised. A base that shrinks ends the check early.
void MainWindowUI::_pyr_notice_check() {
    try {
        if (!ui || !ui->doubleSpinBox_PyrBase || !ui->doubleSpinBox_TenonMargin) return;
        if (retry_while_mouse_held(presplit()._pyr_notice_timer)) return;
        const double now = ui->doubleSpinBox_PyrBase->value();
        const double before = presplit()._pyr_base_focus_value.value_or(now);
        // The reference moves on before the tests, so the next check measures from this value even
        // if no notice appeared: 10.0 to 10.5 and, after a pause, to 11.0 are two increases of
        // 0.5, and both stay silent.
        presplit()._pyr_base_focus_value = now;
        if (round_to(now - before, 3) <= PYR_NOTICE_MIN_INCREASE_MM) return;
        const double margin = ui->doubleSpinBox_TenonMargin->value();
        const double needed = PYR_NOTICE_MARGIN_FACTOR * now;
        if (margin + MARGIN_TOLERANCE_MM >= needed) return;
        const std::string text = plain_text(
            "You increased the tenon base size from {old:.1f} mm to {new:.1f} mm.\n"
            "With this size, a Tenon margin of at least {advised:.1f} mm is advised (currently {margin:.1f} mm).",
            {{"old", before}, {"new", now}, {"advised", advised_margin(needed)}, {"margin", margin}});
        QMessageBox::information(this, QString::fromStdString(support::_("Tenon size increased")),
                                 QString::fromStdString(text));
    } catch (const std::exception& e) {
        logger().error("Tenon size notice failed: ", e.what());
    }
}

// Unlike the base size, which goes to the pre-split state, the margin is written to the general
// parameters with each change. If storing fails, the field keeps its new value and the error is
// logged at debug level.
void MainWindowUI::_on_tenon_margin_changed(double value) {
    try {
        core::update_general_parameters([value](core::GeneralParameters& params) { params.tenon_margin_mm = value; });
    } catch (const std::exception& e) {
        logger().debug("Storing the tenon margin: ", e.what());
    }
}

void MainWindowUI::_margin_notice_arm(double) {
    if (presplit()._margin_notice_timer) presplit()._margin_notice_timer->start(PYR_NOTICE_DELAY_MS);
}

// Mirrors the base check, but reacts to a decrease and has no minimum step. With a base of 10 and
// the margin going from 10 to 8, the needed margin is 10, so the warning advises 10.0. Raising the
// margin shows nothing, even if it is still too small.
void MainWindowUI::_margin_notice_check() {
    try {
        if (!ui || !ui->doubleSpinBox_PyrBase || !ui->doubleSpinBox_TenonMargin) return;
        if (retry_while_mouse_held(presplit()._margin_notice_timer)) return;
        const double now = ui->doubleSpinBox_TenonMargin->value();
        const double before = presplit()._tenon_margin_focus_value.value_or(now);
        // Updated before the tests, as in the base check, so one decrease is reported at most
        // once.
        presplit()._tenon_margin_focus_value = now;
        if (now >= before - MARGIN_TOLERANCE_MM) return;
        const double size = ui->doubleSpinBox_PyrBase->value();
        const double needed = PYR_NOTICE_MARGIN_FACTOR * size;
        if (now + MARGIN_TOLERANCE_MM >= needed) return;
        const std::string text = plain_text(
            "With a tenon base size of {size:.1f} mm, a Tenon margin below {advised:.1f} mm may not work, depending "
            "on the geometry to split.\n"
            "We advise keeping the Tenon margin at {advised:.1f} mm or more, or reducing the tenon size.",
            {{"size", size}, {"advised", advised_margin(needed)}});
        QMessageBox::warning(this, QString::fromStdString(support::_("Tenon margin too small")),
                             QString::fromStdString(text));
    } catch (const std::exception& e) {
        logger().error("Tenon margin notice failed: ", e.what());
    }
}

// Call once, after the form exists: a second call would connect the handlers again and run them
// twice for each change. A field missing from the form is skipped.
void MainWindowUI::init_tenon_fields() {
    if (!ui) return;
    // The field's start value from the settings, without a signal; then its handler, the
    // remembered value, the notice timer and the focus watcher.
    const auto wire = [this](QDoubleSpinBox* field, double start, void (MainWindowUI::*on_change)(double),
                             std::optional<double>& focus_value, QPointer<QTimer>& timer,
                             QPointer<QObject>& focus_filter, const char* filter_name,
                             void (MainWindowUI::*check)(), void (MainWindowUI::*arm)(double)) {
        {
            // Holds back listeners connected earlier. The handler itself is connected after this
            // block, so the start value does not pass for a user edit and does not mark the
            // project modified.
            const QSignalBlocker blocker(field);
            field->setValue(start);
        }
        QObject::connect(field, &QDoubleSpinBox::valueChanged, this, on_change);
        focus_value = start;
        timer = new QTimer(this);
        timer->setSingleShot(true);
        QPointer<QTimer> notice = timer;
        // focus_value refers to a member of the pre-split state, not to a local, so it stays valid
        // after this function returns and must outlive the filter. While a check is pending the
        // old value is kept: after 10 to 12, leaving the field and coming back within the second
        // still compares with 10.
        focus_filter = new NoticeFocusFilter(this, [field, notice, &focus_value] {
            if (!(notice && notice->isActive())) focus_value = field->value();
        });
        focus_filter->setObjectName(QString::fromLatin1(filter_name));
        field->installEventFilter(focus_filter);
        QObject::connect(timer, &QTimer::timeout, this, check);
        // Connected after on_change, and Qt calls slots in connection order, so the new value is
        // stored before the countdown starts.
        QObject::connect(field, &QDoubleSpinBox::valueChanged, this, arm);
    };
    if (QDoubleSpinBox* field = ui->doubleSpinBox_PyrBase) {
        const double start = setting_or(10.0, [](const core::GeneralParameters& p) { return p.pyr_base; });
        wire(field, start, &MainWindowUI::_on_pyr_base_changed, presplit()._pyr_base_focus_value, presplit()._pyr_notice_timer,
             presplit()._pyr_base_focus_filter, "_PyrBaseFocusFilter", &MainWindowUI::_pyr_notice_check,
             &MainWindowUI::_pyr_notice_arm);
        // Stored by hand because the start value was set without a signal. The margin below needs
        // no such line, as its value was just read from the settings its handler writes to.
        presplit().project_pyr_base = start;
    }
    if (QDoubleSpinBox* field = ui->doubleSpinBox_TenonMargin) {
        const double start = setting_or(10.0, [](const core::GeneralParameters& p) { return p.tenon_margin_mm; });
        wire(field, start, &MainWindowUI::_on_tenon_margin_changed, presplit()._tenon_margin_focus_value, presplit()._margin_notice_timer,
             presplit()._tenon_margin_focus_filter, "_TenonMarginFocusFilter", &MainWindowUI::_margin_notice_check,
             &MainWindowUI::_margin_notice_arm);
    }
}

}  // namespace morcela::ui
