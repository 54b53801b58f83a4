/*
 * Builds the modal settings dialog with its General, Cutting and Display tabs, and moves values
 * between its editors and the stored general parameters. The constructor creates the editors, then
 * show_values fills them; accept reads them back and stores them in one update. Language is
 * handled apart: choosing another one asks for a restart, stores the code at once and relaunches
 * the program, while current_language_ holds the code to return to when the user declines. The
 * last open tab and the relaunch function live outside the dialog, so they outlast each instance.
 * The window's menu actions open the dialog and refresh the window after a successful save.
 */
#include "ui/general_parameters_dialog.hpp"

#include "core/constants.hpp"
#include "core/general_parameters.hpp"
#include "core/json_io.hpp"
#include "core/log.hpp"
#include "core/utils.hpp"
#include "support/i18n.hpp"
#include "support/mo_catalogue.hpp"
#include "ui/main_window.hpp"
#include "widgets/guarded.hpp"
#include "widgets/qt_helpers.hpp"
#include "widgets/translation.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <fstream>

namespace morcela::ui {

using morcela::widgets::translated;

namespace fs = std::filesystem;

namespace {

const core::Logger& logger() { return core::get_logger("morcela.ui.general_parameters_dialog"); }

constexpr const char* kContext = "general parameters dialog";
QString text(std::string_view key, const core::TextArgs& args = {}) { return translated(kContext, key, args); }
QString tip(std::string_view key) { return translated("general parameters dialog tooltip", key); }

// Written by done() and read by the next constructor; it lasts as long as the process and is not
// stored.
int g_remembered_tab = 0;

// Holds the replacement installed through set_relauncher. While it is empty, relaunch() starts the
// program itself.
Relauncher& relauncher() {
    static Relauncher current;
    return current;
}

// True means that a new process was started, or that the replacement said so. The default path
// passes no arguments and keeps the current working directory; with no application object there is
// no path to start, so it answers false.
bool relaunch() {
    if (relauncher()) return relauncher()();
    if (!qApp) return false;
    return QProcess::startDetached(QCoreApplication::applicationFilePath(), {}, QDir::currentPath());
}

// Turns any JSON value into text without outer blanks: null gives an empty string and the number 5
// gives "5". For "  fr " the first kept index is 2 and the last is 3, so the length is 3 - 2 + 1 =
// 2. Text made only of blanks returns early, because the subtraction needs a found position.
std::string trimmed(const nlohmann::json& value) {
    std::string s = value.is_string() ? value.get<std::string>() : value.is_null() ? "" : value.dump();
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

std::array<int, 3> triple(const core::Rgb& rgb) { return {int(rgb[0]), int(rgb[1]), int(rgb[2])}; }
// The casts keep only the low 8 bits, so the components must already lie in 0 to 255;
// _ColorField::setValue clamps them to that range.
core::Rgb rgb_of(const std::array<int, 3>& t) {
    return {static_cast<std::uint8_t>(t[0]), static_cast<std::uint8_t>(t[1]), static_cast<std::uint8_t>(t[2])};
}

// A titled group of rows: a label and its editor, or a check box across both columns.
class Group {
public:
    // A Group is only a helper for laying out rows and may go out of scope once the tab is built:
    // the box belongs to the page's widget and the grid to the box. A label_width of 0 leaves the
    // labels at their natural width.
    Group(QVBoxLayout* page, std::string_view title, int label_width = 0)
        : box_(new QGroupBox(text(title))), grid_(new QGridLayout(box_)), label_width_(label_width) {
        grid_->setContentsMargins(6, 4, 6, 4);
        grid_->setVerticalSpacing(2);
        grid_->setColumnStretch(1, 1);
        page->addWidget(box_);
    }
    void row(std::string_view label, QWidget* editor, std::string_view tooltip) {
        auto* l = new QLabel(text(label));
        if (label_width_ > 0) l->setMinimumWidth(label_width_);
        // Read once, because adding the label raises the row count; a second read would put the
        // editor one row below its label.
        const int r = grid_->rowCount();
        grid_->addWidget(l, r, 0);
        grid_->addWidget(editor, r, 1);
        l->setToolTip(tip(tooltip));
        editor->setToolTip(tip(tooltip));
    }
    void wide(QWidget* widget, std::string_view tooltip) {
        widget->setToolTip(tip(tooltip));
        grid_->addWidget(widget, grid_->rowCount(), 0, 1, 2);
    }

private:
    QGroupBox* box_;
    QGridLayout* grid_;
    int label_width_;
};

// The box has no parent until a Group adds it to its grid. Its range also limits setValue, so a
// stored number outside it shows as the nearest bound, and that bound is what a later save writes.
QSpinBox* int_box(int lo, int hi) {
    auto* box = new QSpinBox;
    box->setRange(lo, hi);
    box->setMaximumWidth(110);
    box->setAlignment(Qt::AlignRight);
    return box;
}

// Besides the range, the decimals shape the value: with 2 decimals a stored 0.126 is shown, and
// saved again, as 0.13.
QDoubleSpinBox* real_box(double lo, double hi, int decimals, double step, const char* suffix = "") {
    auto* box = new QDoubleSpinBox;
    box->setRange(lo, hi);
    box->setDecimals(decimals);
    box->setSingleStep(step);
    box->setSuffix(QString::fromUtf8(suffix));
    box->setMaximumWidth(110);
    box->setAlignment(Qt::AlignRight);
    return box;
}

// The tab widget takes ownership of the new page. Callers finish with addStretch() so that the
// groups stay packed at the top.
QVBoxLayout* page(QTabWidget* tabs, std::string_view name) {
    auto* widget = new QWidget;
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(4);
    tabs->addTab(widget, translated("general parameters dialog tab", name));
    return layout;
}

}  // namespace

// Returns pairs of code and display name with the default language first, even when the file is
// missing, malformed or does not list it. The result is therefore never empty, which
// select_language relies on when it falls back to index 0.
std::vector<std::pair<std::string, std::string>> language_options(const fs::path& list_file) {
    std::vector<std::pair<std::string, std::string>> listed;
    try {
        std::ifstream in(list_file);
        // A file that does not open gives a null document, which is not an array, so the loop is
        // skipped without an exception.
        const nlohmann::json doc = in ? nlohmann::json::parse(in) : nlohmann::json();
        if (doc.is_array()) {
            for (const auto& entry : doc) {
                std::string code, name;
                // An entry may be an object with "code" and "name", or an array with the code
                // first and an optional name second. Other shapes, and empty arrays, are passed
                // over.
                if (entry.is_object()) {
                    code = trimmed(entry.value("code", nlohmann::json()));
                    name = trimmed(entry.value("name", nlohmann::json()));
                } else if (entry.is_array() && !entry.empty()) {
                    code = trimmed(entry[0]);
                    if (entry.size() > 1) name = trimmed(entry[1]);
                } else {
                    continue;
                }
                if (code.empty()) continue;
                // The first entry with a given code wins; later duplicates are dropped together
                // with their names.
                if (std::any_of(listed.begin(), listed.end(), [&](const auto& e) { return e.first == code; })) continue;
                listed.emplace_back(code, name.empty() ? code : name);
            }
        }
    } catch (const std::exception& e) {
        logger().debug("Language list not read: ", e.what());
        // Entries read before the exception are dropped too, so a half-read list is not offered.
        listed.clear();
    }
    const std::string def(core::DEFAULT_LANGUAGE);
    std::string def_name = def;
    // Moves the default to the front and keeps its listed name: fr, default, de becomes default,
    // fr, de. If it is not listed, its code serves as its name.
    const auto it = std::find_if(listed.begin(), listed.end(), [&](const auto& e) { return e.first == def; });
    if (it != listed.end()) {
        def_name = it->second;
        listed.erase(it);
    }
    listed.insert(listed.begin(), {def, def_name});
    return listed;
}

// Hands back the previous function, so a caller can install its own for a while and then restore
// the old one. Passing an empty one brings back the built-in restart.
Relauncher set_relauncher(Relauncher replacement) { return std::exchange(relauncher(), std::move(replacement)); }

// Shows a colour as a swatch with its numbers and lets the user pick another. setValue comes last
// because it writes to the swatch and the label, which must exist by then; the signal it emits
// here reaches nobody, as no one can have connected yet.
_ColorField::_ColorField(std::array<int, 3> rgb, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    swatch_ = new QLabel;
    swatch_->setFixedSize(32, 20);
    swatch_->setFrameShape(QFrame::Panel);
    swatch_->setFrameShadow(QFrame::Sunken);
    swatch_->setAutoFillBackground(true);
    text_ = new QLabel;
    text_->setMinimumWidth(110);
    auto* pick = new QPushButton(text("Pick…"));
    row->addWidget(swatch_);
    row->addWidget(text_);
    row->addStretch();
    row->addWidget(pick);
    connect(pick, &QPushButton::clicked, this, [this] {
        const QColor chosen = QColorDialog::getColor(QColor(rgb_[0], rgb_[1], rgb_[2]), this);
        // A cancelled colour dialog returns an invalid colour, and the field then keeps its value.
        if (chosen.isValid()) setValue({chosen.red(), chosen.green(), chosen.blue()});
    });
    setValue(rgb);
}

// The single place where the colour changes, so the stored triple, the swatch and the text stay in
// step. Components are clamped first: (300, -5, 20) becomes (255, 0, 20). The signal is emitted
// even when the colour is the same as before.
void _ColorField::setValue(std::array<int, 3> rgb) {
    for (int& c : rgb) c = std::clamp(c, 0, 255);
    rgb_ = rgb;
    QPalette p = swatch_->palette();
    p.setColor(QPalette::Window, QColor(rgb[0], rgb[1], rgb[2]));
    swatch_->setPalette(p);
    text_->setText(QStringLiteral("(%1, %2, %3)").arg(rgb[0]).arg(rgb[1]).arg(rgb[2]));
    emit valueChanged(rgb_);
}

GeneralParametersDialog::GeneralParametersDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("generalParametersDialog"));
    setWindowTitle(text("General Parameters"));
    setModal(true);
    setMinimumWidth(440);
    // Must be loaded before build_general_tab(), which fills the language combo box from it.
    languages_ = language_options(core::resource_path({"resources", "languages.json"}));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(4);
    tabs_ = new QTabWidget;
    layout->addWidget(tabs_, 1);

    build_general_tab();
    build_cutting_tab();
    build_display_tab();
    add_bottom_row(layout);
    // Connected only after the combo box is filled, because adding the first item changes the
    // current index and would otherwise run the language handler during construction.
    connect(language_, &QComboBox::currentIndexChanged, this, [this] { on_language_chosen(); });

    // Editors hold the stored values, clamped to their ranges.
    const auto p = core::get_general_parameters();
    // Set before show_values(), which selects the language from this field and not from the
    // parameters it receives. A blank stored code counts as the default language.
    current_language_ = QString::fromStdString(p->language).trimmed().toStdString();
    if (current_language_.empty()) current_language_ = std::string(core::DEFAULT_LANGUAGE);
    show_values(*p);
    // The remembered index is checked against the present number of tabs before use.
    if (g_remembered_tab >= 0 && g_remembered_tab < tabs_->count()) tabs_->setCurrentIndex(g_remembered_tab);
}

// General tab: language, threads and the small-part threshold.
void GeneralParametersDialog::build_general_tab() {
    QVBoxLayout* general = page(tabs_, "General");
    Group lang(general, "LANGUAGE");
    language_ = new QComboBox;
    language_->setObjectName(QStringLiteral("language"));
    // The name is what the user sees and the code travels as item data. Lookups go through the
    // data, so two languages with the same display name stay distinct.
    for (const auto& [code, name] : languages_)
        language_->addItem(QString::fromStdString(name), QString::fromStdString(code));
    lang.row("Interface language:", language_,
             "<b>Interface language</b><br/>Language used for all the interface texts. Translations are "
             "machine-generated for most languages; English is the reference.<br/><i>parameter name: language</i>");
    Group threads(general, "MULTITHREADING");
    max_parallel_ = int_box(1, 128);
    max_parallel_->setObjectName(QStringLiteral("max_parallel"));
    threads.row("Maximum number of threads:", max_parallel_,
                "<b>Maximum number of threads</b><br/>Number of CPU threads Morcela may use for the heavy "
                "computations. Higher is faster, but a value at the machine maximum can make the interface sluggish "
                "during a long split. The Check Threads button fills in the detected count.<br/>Recommended: the "
                "detected count, minus 1 or 2 if you keep using the PC during long splits.<br/><i>parameter name: "
                "max_parallel</i>");
    auto* check = new QPushButton(text("Check Threads"));
    check->setObjectName(QStringLiteral("checkThreads"));
    detected_ = new QLabel(text("Detected: —"));
    detected_->setObjectName(QStringLiteral("detectedThreads"));
    // Group::wide() places a single widget, so the button and the label share this holder.
    auto* holder = new QWidget;
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(check);
    row->addWidget(detected_);
    row->addStretch();
    threads.wide(holder, "<b>Check Threads</b><br/>Detect the number of CPU threads of this machine and set the field "
                         "accordingly.");
    // idealThreadCount() is raised to at least 1, so a failed detection cannot show zero or a
    // negative count.
    connect(check, &QPushButton::clicked, this,
            [this] { check_threads(std::max(1, QThread::idealThreadCount())); });
    Group small(general, "CHECKING THRESHOLD");
    small_part_ = real_box(0.0, 100.0, 2, 0.5, " mm");
    small_part_->setObjectName(QStringLiteral("small_part_max_diagonal_mm"));
    small.row("Maximum diagonal size:", small_part_,
              "<b>Maximum diagonal size</b><br/>After a Split, any piece whose bounding-box diagonal is smaller than "
              "this value is moved to the ToCheck folder instead of the normal output: such small fragments are "
              "often unwanted slivers to review before printing.<br/><i>parameter name: "
              "small_part_max_diagonal_mm</i>");
    general->addStretch();
}

// Cutting tab: tenons, engraving and DuzeZorur.
void GeneralParametersDialog::build_cutting_tab() {
    QVBoxLayout* cutting = page(tabs_, "Cutting");
    // The fixed minimum label width lines up the editors of this group's rows.
    Group tenon(cutting, "TENON", 140);
    tenons_ = int_box(2, 100);
    tenons_->setObjectName(QStringLiteral("max_tenons_per_face"));
    tenon.row("Maximum tenons per face:", tenons_,
              "<b>Maximum tenons per face</b><br/>Upper limit of alignment tenons placed on one cut face during "
              "Split; the actual count depends on the face size. More tenons align better but make the assembly "
              "stiffer to engage.<br/>Recommended: keep the default unless your pieces are very large.<br/><i>"
              "parameter name: max_tenons_per_face</i>");
    resin_ = real_box(0.1, 2.0, 2, 0.05);
    resin_->setObjectName(QStringLiteral("resin_scale_factor"));
    tenon.row("Resin scale factor:", resin_,
              "<b>Resin scale factor</b><br/>Undersize factor applied to the tenons and pegs when printing in "
              "resin, to compensate the tighter fit of resin prints. Values below 1.00 shrink them (0.95 = 5 % "
              "smaller); 1.00 disables the correction.<br/><i>parameter name: resin_scale_factor</i>");
    Group engraving(cutting, "ENGRAVING");
    engraving_ = new QCheckBox(text("Enable engraving of part names"));
    engraving_->setObjectName(QStringLiteral("engraving_enabled"));
    engraving.wide(engraving_,
                   "<b>Engraving of part names</b><br/>Engrave the name of each piece (1.2.1, 1.2.2...) directly on "
                   "the piece during Split, so the pieces stay identifiable during assembly. Disable it for very "
                   "small pieces or to shorten the split.<br/><i>parameter name: engraving_enabled</i>");
    engraving_height_ = real_box(3.0, 20.0, 1, 0.5, " mm");
    engraving_height_->setObjectName(QStringLiteral("engraving_height_mm"));
    engraving.row("Engraving height:", engraving_height_,
                  "<b>Engraving height</b><br/>Height of the engraved characters, in millimeters, 3 mm minimum. "
                  "Pick a size readable on your pieces but small enough to fit their faces.<br/><i>parameter name: "
                  "engraving_height_mm</i>");
    // The height box follows the check box but keeps its number while disabled, and accept() saves
    // that number either way.
    connect(engraving_, &QCheckBox::toggled, engraving_height_, &QWidget::setEnabled);
    Group hollow(cutting, "DUZEZORUR");
    voxel_ = real_box(0.1, 500.0, 2, 0.1, " mm");
    voxel_->setObjectName(QStringLiteral("voxel_resolution"));
    hollow.row("Voxel resolution:", voxel_,
               "<b>Voxel resolution</b><br/>Size of the voxels used to build the internal shell of DuzeZorur, in "
               "millimeters. Voxels too small can exhaust the memory; voxels too large distort the shell.<br/>"
               "Recommended: keep the default; lower it only if the shell misses thin details, and watch the "
               "memory when you do.<br/><i>parameter name: voxel_resolution</i>");
    keep_external_ = new QCheckBox(text("Keep external shell STL (external_shell_XXX.stl)"));
    hollow.wide(keep_external_, "<b>Keep external shell STL</b><br/>Also save the first voxel shell (before the "
                                "internal offset) as external_shell_XXX.stl. Mainly for checking what DuzeZorur "
                                "built; leave it off in normal use.<br/><i>parameter name: keep_external_shell</i>");
    keep_internal_ = new QCheckBox(text("Keep internal shell STL (internal_shell_XXX.stl)"));
    hollow.wide(keep_internal_, "<b>Keep internal shell STL</b><br/>Also save the internal voxel shell as "
                                "internal_shell_XXX.stl. Mainly for checking what DuzeZorur built; leave it off in "
                                "normal use.<br/><i>parameter name: keep_internal_shell</i>");
    thickness_ = real_box(6.0, 2000.0, 1, 5.0, " mm");
    thickness_->setObjectName(QStringLiteral("duzezorur_thickness_max_mm"));
    hollow.row("Maximum thickness:", thickness_,
               "<b>Maximum thickness</b><br/>Maximum allowed shell thickness for DuzeZorur, in millimeters. "
               "Increase it for very large pieces that need a thicker shell.<br/><i>parameter name: "
               "duzezorur_thickness_max_mm</i>");
    cutting->addStretch();
}

// Display tab: HUD texts and colours.
void GeneralParametersDialog::build_display_tab() {
    QVBoxLayout* display = page(tabs_, "Display");
    Group hud(display, "DISPLAY");
    hud_in_panel_ = new QCheckBox(text("Show HUD texts below the workzone list"));
    hud.wide(hud_in_panel_, "<b>Show HUD texts below the workzone list</b><br/>Move the informative texts of the 3D "
                            "view (model size, parts to print, keyboard shortcuts...) to a panel at the bottom "
                            "left, below the workzone list, to free the 3D view.<br/><i>parameter name: "
                            "hud_text_in_panel</i>");
    Group colours(display, "COLORS", 140);
    // Black is only a starting value; show_values() replaces it before the dialog is shown.
    part_colour_ = new _ColorField({0, 0, 0});
    part_colour_->setObjectName(QStringLiteral("part_colour"));
    colours.row("Colours of parts:", part_colour_,
                "<b>Colours of parts</b><br/>Base display color of the pieces in the 3D view.<br/><i>parameter "
                "name: part_colour</i>");
    selection_colour_ = new _ColorField({0, 0, 0});
    selection_colour_->setObjectName(QStringLiteral("selection_visible_colour"));
    colours.row("Selection colour:", selection_colour_,
                "<b>Selection colour</b><br/>Color of the selected faces in the selection tools (Extract, "
                "Colorize...). Change it if it is too close to the colors of your models.<br/><i>parameter name: "
                "selection_visible_colour</i>");
    ghost_alpha_ = real_box(0.0, 1.0, 2, 0.05);
    ghost_alpha_->setObjectName(QStringLiteral("selection_ghost_alpha"));
    colours.row("Selection transparency:", ghost_alpha_,
                "<b>Selection transparency</b><br/>Transparency of the rest of the piece while a selection is "
                "shown, from 0.0 (invisible) to 1.0 (fully opaque), so the selection stands out.<br/><i>parameter "
                "name: selection_ghost_alpha</i>");
    specular_ = real_box(0.3, 1.0, 2, 0.05);
    specular_->setObjectName(QStringLiteral("selection_specular"));
    colours.row("Selection gloss:", specular_,
                "<b>Selection gloss</b><br/>Strength of the white highlights on the selected faces in the "
                "selection tools (Extract, Colorize...), from 0.3 (soft) to 1.0 (mirror-like). Raise it if the "
                "selection is hard to see on a model of similar color.<br/><i>parameter name: "
                "selection_specular</i>");
    display->addStretch();
}

// Reset to Defaults, then Save and Cancel.
void GeneralParametersDialog::add_bottom_row(QVBoxLayout* layout) {
    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    // Kept outside the button box, so a click refills the editors without accepting or rejecting
    // the dialog.
    auto* reset = new QPushButton(text("Reset to Defaults"));
    reset->setObjectName(QStringLiteral("resetDefaults"));
    reset->setToolTip(tip("<b>Reset to Defaults</b><br/>Set every field of this dialog back to its factory value. Nothing "
                          "is applied until you press Save."));
    bottom->addWidget(reset);
    auto* buttons = new QDialogButtonBox;
    buttons->addButton(translated("general parameters dialog button", "Save"), QDialogButtonBox::AcceptRole)
        ->setObjectName(QStringLiteral("saveButton"));
    buttons->addButton(translated("general parameters dialog button", "Cancel"), QDialogButtonBox::RejectRole);
    bottom->addWidget(buttons);
    layout->addLayout(bottom);
    // QDialog::accept is virtual, so the Save button ends up in this class's accept(), which
    // stores the values before closing.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(reset, &QPushButton::clicked, this, [this] { reset_to_defaults(); });
}

// Selects without telling on_language_chosen(): the blocker keeps the combo box's signals quiet,
// so filling, resetting or reverting does not bring up the restart question. A code that is not
// listed falls back to index 0, which is the default language.
void GeneralParametersDialog::select_language(const std::string& code) {
    const morcela::widgets::SignalBlocker blocker{language_};
    const int index = language_->findData(QString::fromStdString(code));
    language_->setCurrentIndex(index >= 0 ? index : 0);
}

// The default stands in when the combo box has no usable data, so accept() never stores an empty
// language.
std::string GeneralParametersDialog::selected_language() const {
    const std::string code = language_->currentData().toString().trimmed().toStdString();
    return code.empty() ? std::string(core::DEFAULT_LANGUAGE) : code;
}

// Runs when the user picks another entry. It returns at once if a restart is already under way, if
// the entry has no code, or if the code is the current one.
void GeneralParametersDialog::on_language_chosen() {
    const std::string code = language_->currentData().toString().trimmed().toStdString();
    if (closing_for_language_ || code.empty() || code == current_language_) return;
    const QString name = language_->currentText().isEmpty() ? QString::fromStdString(code) : language_->currentText();
    // The question in the chosen language, the active one left as it is.
    const auto catalogue = support::preview_translation(code);
    // Each text falls back separately: if the catalogue is absent or lacks the key, the text of
    // the active language is used.
    auto in_new = [&](std::string_view key) {
        const std::string found = catalogue ? catalogue->pgettext(kContext, key) : std::string();
        return found.empty() ? text(key) : QString::fromStdString(found);
    };
    QString question = in_new("Morcela must restart to apply the {language} interface. Restart now?");
    // Filled in after the lookup, since the catalogue is searched with the placeholder still in
    // the key.
    question.replace(QStringLiteral("{language}"), name);
    const auto answer = QMessageBox::question(this, in_new("Language change"), question,
                                              QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    // Closing the question box also counts as a no. The combo box goes back to the former
    // language, and nothing is stored.
    if (answer != QMessageBox::Yes) return select_language(current_language_);
    current_language_ = code;
    closing_for_language_ = true;
    // Stored before relaunch(), so that the new process can find the chosen language when it reads
    // the settings. Only the language is changed here; the other editors are left to accept().
    core::update_general_parameters([&](core::GeneralParameters& p) { p.language = code; });
    if (!relaunch()) {
        QMessageBox::warning(this, text("Restart failed"),
                             text("Morcela could not restart automatically. Please launch it again manually."));
        // Lifts the guard, so the dialog, which stays open, reacts to language choices again.
        closing_for_language_ = false;
        return;
    }
    // The zero timer delays the shutdown until control is back in the event loop, so the windows
    // are not closed from inside the combo box's own signal.
    QTimer::singleShot(0, qApp, [] {
        QApplication::closeAllWindows();
        QCoreApplication::quit();
    });
}

// The label shows the detected count as it is, while the field takes it clamped to its range: 200
// threads read as "Detected: 200" but set the field to 128.
void GeneralParametersDialog::check_threads(int detected) {
    detected_->setText(text("Detected: {count}", {{"count", std::to_string(detected)}}));
    max_parallel_->setValue(std::clamp(detected, max_parallel_->minimum(), max_parallel_->maximum()));
}

// Changes the editors only; the defaults are stored when accept() runs. The language field is
// reset first because show_values() selects from it, and does so without the restart question.
void GeneralParametersDialog::reset_to_defaults() {
    current_language_ = std::string(core::DEFAULT_LANGUAGE);
    show_values(*core::get_default_general_parameters());
}

// Every editor from p, the language selected silently as current_language_.
void GeneralParametersDialog::show_values(const core::GeneralParameters& p) {
    select_language(current_language_);
    max_parallel_->setValue(p.max_parallel);
    small_part_->setValue(p.small_part_max_diagonal_mm);
    tenons_->setValue(p.max_tenons_per_face);
    resin_->setValue(p.resin_scale_factor);
    engraving_->setChecked(p.engraving_enabled);
    engraving_height_->setValue(p.engraving_height_mm);
    // Set directly because toggled fires only when the check state changes. A new check box starts
    // unchecked, so a stored "off" sends no signal and the height box would stay enabled.
    engraving_height_->setEnabled(p.engraving_enabled);
    voxel_->setValue(p.voxel_resolution);
    keep_external_->setChecked(p.keep_external_shell);
    keep_internal_->setChecked(p.keep_internal_shell);
    thickness_->setValue(p.duzezorur_thickness_max_mm);
    hud_in_panel_->setChecked(p.hud_text_in_panel);
    part_colour_->setValue(triple(p.part_colour));
    selection_colour_->setValue(triple(p.selection_visible_colour));
    ghost_alpha_->setValue(p.selection_ghost_alpha);
    specular_->setValue(p.selection_specular);
}

// Copies every editor into the parameters within a single update call and closes the dialog only
// if no write error is reported. A language set by the reset is stored here without a restart
// question.
void GeneralParametersDialog::accept() {
    const std::string language = selected_language();
    core::update_general_parameters([&](core::GeneralParameters& p) {
        p.language = language;
        p.max_parallel = max_parallel_->value();
        p.small_part_max_diagonal_mm = small_part_->value();
        p.max_tenons_per_face = tenons_->value();
        p.resin_scale_factor = resin_->value();
        p.engraving_enabled = engraving_->isChecked();
        p.engraving_height_mm = engraving_height_->value();
        p.voxel_resolution = voxel_->value();
        p.keep_external_shell = keep_external_->isChecked();
        p.keep_internal_shell = keep_internal_->isChecked();
        p.duzezorur_thickness_max_mm = thickness_->value();
        p.hud_text_in_panel = hud_in_panel_->isChecked();
        p.part_colour = rgb_of(part_colour_->value());
        p.selection_visible_colour = rgb_of(selection_colour_->value());
        p.selection_ghost_alpha = ghost_alpha_->value();
        p.selection_specular = specular_->value();
    });
    // A settings file that could not be written is said, and the dialog stays open.
    if (const std::string error = core::general_parameters_write_error(); !error.empty()) {
        QMessageBox::warning(this, text("Settings not saved"),
                             text("The settings could not be written:\n{error}", {{"error", error}}));
        return;
    }
    current_language_ = language;
    QDialog::accept();
}

// Saving, cancelling and closing the window all pass through done(), so the tab is remembered
// whichever way the dialog ends.
void GeneralParametersDialog::done(int result) {
    g_remembered_tab = tabs_->currentIndex();
    QDialog::done(result);
}

// Blocks until the dialog ends; true means the values were accepted, while cancelling or closing
// gives false.
bool show_general_parameters_dialog(QWidget* parent) {
    GeneralParametersDialog dialog(parent);
    return dialog.exec() == QDialog::Accepted;
}

// Links both menu actions to the same handler and skips one that is null. Call it once per window:
// a second call would connect the actions again, and one click would then open the dialog twice in
// a row. The window is the connection's context, so the handler, which holds a reference to it, is
// disconnected when the window is destroyed.
void connect_general_parameters_dialog(MainWindow& win) {
    if (!win.ui) return;
    for (QAction* action : {win.ui->actionGeneralParameters, win.ui->actionGenral_Parameters}) {
        if (!action) continue;
        QObject::connect(action, &QAction::triggered, &win, [&win] {
            // A cancelled dialog skips the refresh, since no edits were accepted.
            if (!show_general_parameters_dialog(&win)) return;
            morcela::widgets::guarded_error(logger(), "Failed to refresh general parameters after dialog close",
                                            [&] { win.refresh_general_parameters(); });
        });
    }
}

}  // namespace morcela::ui
