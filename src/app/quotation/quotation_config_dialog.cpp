/*
 * Builds a tabbed form from one settings record, checks the entries on OK and hands back an edited
 * copy of that record. The constructor fills the widgets through small factory helpers; the browse
 * slots write a chosen path into its line edit, and a change of the profile text refreshes the
 * hint in the program field. accept() closes the dialog only when its checks pass, and
 * result_settings() reads the widgets, so a caller runs exec() first and takes the record after
 * Accepted. Nothing is saved here; that is left to the caller.
 */
#include "quotation/quotation_config_dialog.hpp"

#include "quotation/slicer_bridge.hpp"
#include "quotation/slicer_profile.hpp"
#include "quotation/slicing_queue.hpp"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include <utility>

namespace morcela::quotation_ui {

namespace {

// Looks the text up at run time in the "quotation" translation context; without a translation the
// source text itself is shown.
QString tq(const char* text) { return QCoreApplication::translate("quotation", text); }

// Brings a typed or chosen path to one spelling by text alone, without looking at the disk: "
// /a/b/../c/ " becomes "/a/c", written with the platform's separators. Blank text comes back
// empty, so an unset path stays recognisable by empty().
QString normalised(const QString& text) {
    const QString t = text.trimmed();
    return t.isEmpty() ? QString() : QDir::toNativeSeparators(QDir::cleanPath(t));
}

// The row starts without a parent and takes over both widgets through its layout; adding the row
// to a form then gives it an owner. The stretch of 1 lets the field take the spare width while the
// button keeps its own.
QWidget* with_button(QLineEdit* field, QPushButton* button) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(field, 1);
    layout->addWidget(button);
    return row;
}

// The range has to be set before the value, because setValue() clamps to the current range and a
// new QSpinBox allows only 0 to 99: a stored 300 would become 99. A stored value outside lo..hi is
// shown, and later returned, as the nearest bound.
QSpinBox* whole(int lo, int hi, const QString& suffix, int value) {
    auto* box = new QSpinBox;
    box->setRange(lo, hi);
    box->setSuffix(suffix);
    box->setValue(value);
    return box;
}

// Range and decimals come before the value, since setValue() both clamps and rounds. With one
// decimal a stored 2.47 becomes 2.5, and result_settings() returns 2.5 even if the user never
// touched the field.
QDoubleSpinBox* decimal(double lo, double hi, double step, int decimals, const QString& suffix, double value) {
    auto* box = new QDoubleSpinBox;
    box->setRange(lo, hi);
    box->setSingleStep(step);
    box->setDecimals(decimals);
    box->setSuffix(suffix);
    box->setValue(value);
    return box;
}

// The tab widget owns the page and the page owns the returned layout, so callers only add rows.
// The growth policy is set explicitly because the default depends on the platform style, and long
// paths need the full width.
QFormLayout* form(QTabWidget* tabs, const QString& title) {
    auto* page = new QWidget;
    auto* layout = new QFormLayout(page);
    layout->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    tabs->addTab(page, title);
    return layout;
}

// Hands the widget back with its own type, so a field can be created, given its tip and stored in
// its member in one expression.
template <typename W>
W* tip(W* widget, const char* text) {
    widget->setToolTip(tq(text));
    return widget;
}

// Word wrap lets a long paragraph fold to the width of the tab instead of forcing the dialog
// wider.
QLabel* note(const char* text) {
    auto* label = new QLabel(tq(text));
    label->setWordWrap(true);
    return label;
}

}  // namespace

// Keeps a full copy of the record in settings_ and fills the widgets from s. The member pointers
// own nothing: the widgets end up as descendants of the dialog through the layouts and are deleted
// with it.
QuotationConfigDialog::QuotationConfigDialog(QWidget* parent, const quotation::QuotationSettings& s)
    : QDialog(parent), settings_(s) {
    setObjectName(QStringLiteral("QuotationConfigDialog"));
    setWindowTitle(tq("Automatic Slicing Configuration"));
    setMinimumWidth(560);
    auto* tabs = new QTabWidget;
    const auto text = [](const std::string& v) { return QString::fromStdString(v); };

    QFormLayout* job = form(tabs, tq("Job folder"));
    job_folder_ = tip(new QLineEdit(text(s.job_folder)), "Folder holding one sub-folder per Workzone. Each sub-folder needs one .mcl project file, the model it names, and the ready file.");
    auto* job_browse = new QPushButton(tq("Browse..."));
    job->addRow(tq("Job folder"), with_button(job_folder_, job_browse));
    watch_ = tip(new QCheckBox(tq("Watch the job folder and process new Workzones")), "Morcela stays open and processes every Workzone as soon as its ready file appears. Same as the menu entry, remembered between launches.");
    watch_->setChecked(s.watch_enabled);
    job->addRow(watch_);
    write_pdf_ = tip(new QCheckBox(tq("Write PDF reports")), "quotation_report.pdf in each Workzone (overview, quote, assembly guide, tenon) and quotation_batch.pdf in the job folder, written after the data files.");
    write_pdf_->setChecked(s.write_pdf);
    job->addRow(write_pdf_);
    ready_file_ = tip(new QLineEdit(text(s.ready_file_name)), "File written last in each Workzone folder. Its presence means the folder is complete and can be processed.");
    job->addRow(tq("Ready file name"), ready_file_);
    poll_ = tip(whole(1, quotation::MAX_POLL_SECONDS, QStringLiteral(" s"), s.poll_seconds), "How often the job folder is checked for new Workzones.");
    job->addRow(tq("Check the job folder every"), poll_);
    time_limit_ = tip(whole(1, quotation::MAX_TIME_LIMIT_MINUTES, QStringLiteral(" min"), s.time_limit_minutes), "Beyond this time the split is interrupted and the Workzone is reported as failed.");
    job->addRow(tq("Time limit per Workzone"), time_limit_);
    job->addRow(note("The result is written as quotation_result.json in the Workzone; delete it to process the Workzone again. quotation_batch.json in the job folder sums up all Workzones. Command line: --batch <job folder> or --batch <file.mcl>."));

    QFormLayout* pose = form(tabs, tq("Print position"));
    tall_ratio_ = tip(decimal(1.0, quotation::MAX_TALL_RATIO, 0.5, 1, {}, s.tall_ratio), "A piece standing on its cut face is laid flat when its height exceeds this many times the smaller side of its base (3: a 300 mm half on a 133 x 160 mm base stays upright).");
    pose->addRow(tq("Lay flat when height exceeds (x base)"), tall_ratio_);
    bed_margin_ = tip(decimal(0.0, quotation::MAX_BED_MARGIN_MM, 1.0, 1, QStringLiteral(" mm"), s.bed_margin_mm), "Taken off the printer size on each side in X and Y, and once in height, for the whole batch: the largest cut sizes allowed (the lap joint lip or the male tenon is taken off too), the check that a printed piece fits, and the tenon plates. The slicer refuses a piece touching the edge.");
    pose->addRow(tq("Bed margin"), bed_margin_);
    pose->addRow(note("Each piece is saved rotated into its print position in the print folder: largest cut face down, or lying flat when too tall. If that position does not fit the cut sizes, the printer or the slicer bed minus the margin, the other cut faces, then lying flat, then the model position are tried. The data file gives the rule used and the size as printed."));

    QFormLayout* slicing = form(tabs, tq("Slicing"));
    // Built without tip() because the text holds a %1: the number of parallel runs must be put in
    // after translation, and tip() would show the bare placeholder.
    slice_ = new QCheckBox(tq("Slice the pieces after the split"));
    slice_->setToolTip(tq("Each piece and the tenon are sent to the slicer installed on this computer, several at once (up to %1 here, one per processor core), with the settings of the profile below. Print time and filament go into the data file; G-code files into the gcode folder.").arg(quotation::default_slicer_runs()));
    slice_->setChecked(s.slice_enabled);
    slicing->addRow(slice_);
    profile_ = tip(new QLineEdit(text(s.slicer_profile)), "A project 3MF saved from Bambu Studio or OrcaSlicer (File, Save project) with the printer, process and filament to use. Its settings, including supports, filament density and price, are applied to every piece.");
    auto* profile_browse = new QPushButton(tq("Browse..."));
    slicing->addRow(tq("Slicer profile (project 3MF)"), with_button(profile_, profile_browse));
    program_ = tip(new QLineEdit(text(s.slicer_program)), "Leave empty to use the slicer found on this computer for the profile (Bambu Studio or OrcaSlicer). Fill it in to use another program.");
    auto* program_browse = new QPushButton(tq("Browse..."));
    slicing->addRow(tq("Slicer program"), with_button(program_, program_browse));
    slice_limit_ = tip(whole(1, quotation::MAX_SLICE_TIME_LIMIT_MINUTES, QStringLiteral(" min"), s.slice_time_limit_minutes), "Beyond this time the slicer is stopped and the piece is reported as not sliced. A large piece takes one to two minutes.");
    slicing->addRow(tq("Time limit per piece"), slice_limit_);
    tenon_plates_ = tip(new QCheckBox(tq("Slice tenons as full plates")), "Unticked: one tenon is sliced and its time and filament are multiplied by the quantity. Ticked: the tenons are laid side by side, 5 mm apart, on as many plates as needed within the plate less the margin, and each plate is sliced as it will be printed (one G-code per plate).");
    tenon_plates_->setChecked(s.tenon_plates);
    slicing->addRow(tenon_plates_);

    QFormLayout* pricing = form(tabs, tq("Pricing"));
    currency_ = tip(new QLineEdit(text(s.currency)), "Written next to the amounts in the data file and the report.");
    // Also cuts a longer text already in the field, so a stored currency of more than 8 characters
    // comes back shortened.
    currency_->setMaxLength(8);
    pricing->addRow(tq("Currency"), currency_);
    // The five money fields share this form: from 0 up to the given limit, in steps of 0.5, with
    // two decimals and no suffix, as the currency is free text entered above.
    const auto amount = [](double hi, double value) { return decimal(0.0, hi, 0.5, 2, {}, value); };
    // By the formula in the tip, 250 g at 20.00 per kilogram cost 250 / 1000 x 20.00 = 5.00.
    material_price_ = tip(amount(quotation::MAX_RATE, s.material_price_per_kg), "Price of one kilogram of material. 0 uses the price stored in the slicer profile (filament cost). Material cost = grams of all pieces and tenons / 1000 x this price.");
    pricing->addRow(tq("Material price per kg (0 = profile)"), material_price_);
    machine_rate_ = tip(amount(quotation::MAX_RATE, s.machine_rate_per_hour), "Cost of one hour of printer time. Machine cost = predicted print hours of all pieces and tenons x this rate.");
    pricing->addRow(tq("Machine rate per hour"), machine_rate_);
    join_fee_ = tip(amount(quotation::MAX_RATE, s.join_fee), "Cost of assembling two pieces: gluing, clamping and finishing the seam. Assembly cost = number of joins between pieces x this fee.");
    pricing->addRow(tq("Fee per join (2 pieces assembled)"), join_fee_);
    setup_fee_ = tip(amount(quotation::MAX_FIXED_FEE, s.setup_fee), "Fixed cost added once per Workzone: preparation, handling, start of the job.");
    pricing->addRow(tq("Setup fee per job"), setup_fee_);
    misc_fee_ = tip(amount(quotation::MAX_FIXED_FEE, s.misc_fee), "Any other fixed cost added once per Workzone.");
    pricing->addRow(tq("Miscellaneous fee per job"), misc_fee_);
    margin_ = tip(decimal(0.0, quotation::MAX_MARGIN_PERCENT, 1.0, 1, QStringLiteral(" %"), s.margin_percent), "Added on top of the subtotal (material + machine + assembly + setup + miscellaneous). Selling price = subtotal + margin.");
    pricing->addRow(tq("Sales margin"), margin_);
    pricing->addRow(note("The price is computed for the assembled model of each Workzone and written line by line in the data file. Material and machine lines need the slicing option; without it they stay empty."));

    // Each field under the name of its setting.
    const std::pair<QWidget*, const char*> named[] = {
        {job_folder_, "job_folder"}, {watch_, "watch_enabled"}, {write_pdf_, "write_pdf"},
        {ready_file_, "ready_file_name"}, {poll_, "poll_seconds"}, {time_limit_, "time_limit_minutes"},
        {tall_ratio_, "tall_ratio"}, {bed_margin_, "bed_margin_mm"}, {slice_, "slice_enabled"},
        {profile_, "slicer_profile"}, {program_, "slicer_program"}, {slice_limit_, "slice_time_limit_minutes"},
        {tenon_plates_, "tenon_plates"}, {currency_, "currency"}, {material_price_, "material_price_per_kg"},
        {machine_rate_, "machine_rate_per_hour"}, {join_fee_, "join_fee"}, {setup_fee_, "setup_fee"},
        {misc_fee_, "misc_fee"}, {margin_, "margin_percent"}};
    // The object names let findChild() reach a field without depending on translated labels. The
    // table copies the pointers, so it has to come after the last field is created; a new setting
    // needs a row here as well as a line in result_settings().
    for (const auto& [widget, name] : named) widget->setObjectName(QString::fromLatin1(name));

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    // accept() is virtual, so this connection reaches the override below and its checks, although
    // it names QDialog.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs);
    layout->addWidget(buttons);

    connect(job_browse, &QPushButton::clicked, this, &QuotationConfigDialog::browse_job_folder);
    connect(profile_browse, &QPushButton::clicked, this, &QuotationConfigDialog::browse_profile);
    connect(program_browse, &QPushButton::clicked, this, &QuotationConfigDialog::browse_program);
    // textChanged fires for typing and for setText() alike, so a profile picked with the browse
    // button refreshes the hint too.
    connect(profile_, &QLineEdit::textChanged, this, &QuotationConfigDialog::update_program_hint);
    // The stored profile was put into the field before the connection existed, so the first hint
    // has to be requested by hand.
    update_program_hint();
}

// Shows in the empty program field which slicer would be picked for the current profile. Only the
// placeholder changes: the field's text stays empty, and that emptiness is what stands for
// automatic choice in the settings.
void QuotationConfigDialog::update_program_hint() {
    const QString profile = profile_->text().trimmed();
    // This runs on every keystroke, so a half-typed path ends here and is not passed on to the
    // profile lookup.
    if (profile.isEmpty() || !QFileInfo(profile).isFile()) {
        program_->setPlaceholderText(tq("auto: choose a profile first"));
        return;
    }
    // If the profile lookup or the detection throws, found stays empty and the hint reads as "no
    // slicer found"; an exception must not leave a slot that Qt calls while the user types.
    std::optional<std::filesystem::path> found;
    try {
        found = quotation::detect_slicer_program(quotation::profile_family(profile.toStdString()));
    } catch (const std::exception&) {
    }
    program_->setPlaceholderText(found ? tq("auto: %1").arg(QString::fromStdString(found->string()))
                                       : tq("auto: no slicer found for this profile"));
}

// Opens at the folder already entered, or at the home folder when the field is blank. Cancelling
// yields an empty string, which leaves the field as it was.
void QuotationConfigDialog::browse_job_folder() {
    const QString start = job_folder_->text().trimmed().isEmpty() ? QDir::homePath() : job_folder_->text().trimmed();
    const QString chosen = QFileDialog::getExistingDirectory(this, tq("Choose the job folder"), start);
    if (!chosen.isEmpty()) job_folder_->setText(normalised(chosen));
}

// The starting place is the current profile, else the job folder, else the home folder. With no
// profile and a job folder of /jobs the chooser opens in /jobs. The setText() on success triggers
// update_program_hint().
void QuotationConfigDialog::browse_profile() {
    QString start = profile_->text().trimmed();
    if (start.isEmpty()) start = job_folder_->text().trimmed();
    if (start.isEmpty()) start = QDir::homePath();
    const QString chosen = QFileDialog::getOpenFileName(this, tq("Choose the slicer profile"), start, tq("Project 3MF (*.3mf)"));
    if (!chosen.isEmpty()) profile_->setText(normalised(chosen));
}

// No name filter is passed, so the chooser lists files whatever their extension; whether the
// chosen one is usable is not examined here.
void QuotationConfigDialog::browse_program() {
    const QString start = program_->text().trimmed().isEmpty() ? QDir::homePath() : program_->text().trimmed();
    const QString chosen = QFileDialog::getOpenFileName(this, tq("Choose the slicer program"), start);
    if (!chosen.isEmpty()) program_->setText(normalised(chosen));
}

// Starts from the stored copy, so a setting without a widget passes through unchanged. It reads
// the widgets as they stand and checks nothing, which is why its value is meant to be used after
// accept() has let the dialog close. Paths are normalised and the other texts trimmed here, not
// while the user types.
quotation::QuotationSettings QuotationConfigDialog::result_settings() const {
    quotation::QuotationSettings s = settings_;
    s.job_folder = normalised(job_folder_->text()).toStdString();
    s.watch_enabled = watch_->isChecked();
    s.write_pdf = write_pdf_->isChecked();
    s.ready_file_name = ready_file_->text().trimmed().toStdString();
    s.poll_seconds = poll_->value();
    s.time_limit_minutes = time_limit_->value();
    s.tall_ratio = tall_ratio_->value();
    s.bed_margin_mm = bed_margin_->value();
    s.slice_enabled = slice_->isChecked();
    s.slicer_profile = normalised(profile_->text()).toStdString();
    s.slicer_program = normalised(program_->text()).toStdString();
    s.slice_time_limit_minutes = slice_limit_->value();
    s.tenon_plates = tenon_plates_->isChecked();
    s.currency = currency_->text().trimmed().toStdString();
    s.material_price_per_kg = material_price_->value();
    s.machine_rate_per_hour = machine_rate_->value();
    s.join_fee = join_fee_->value();
    s.setup_fee = setup_fee_->value();
    s.misc_fee = misc_fee_->value();
    s.margin_percent = margin_->value();
    return s;
}

// The checks run in order and the first that fails shows its message and returns without calling
// QDialog::accept(), so the dialog stays open with the entries intact. Numbers need no check, as
// the spin boxes keep them in range.
void QuotationConfigDialog::accept() {
    const auto refuse = [this](const QString& text) {
        QMessageBox::warning(this, tq("Automatic Slicing Configuration"), text);
    };
    const QString profile = profile_->text().trimmed(), program = program_->text().trimmed();
    const QString job = job_folder_->text().trimmed();
    // The profile matters only when slicing is on; with the box unticked a blank or outdated path
    // is accepted and kept.
    if (slice_->isChecked() && (profile.isEmpty() || !QFileInfo(profile).isFile()))
        return refuse(tq("Please choose the slicer profile (a project 3MF) or untick the slicing option."));
    // A blank program is valid and means automatic choice, so only a filled-in path has to name an
    // existing file.
    if (slice_->isChecked() && !program.isEmpty() && !QFileInfo(program).isFile())
        return refuse(tq("This slicer program does not exist:\n%1").arg(program));
    // A blank job folder is accepted, so callers that need one must test for it again after the
    // dialog closes.
    if (!job.isEmpty() && !QFileInfo(job).isDir()) return refuse(tq("This folder does not exist:\n%1").arg(job));
    if (ready_file_->text().trimmed().isEmpty()) return refuse(tq("Please enter the ready file name."));
    if (!quotation::ready_file_name_of(ready_file_->text().toStdString()))
        return refuse(tq("The ready file name must be a file name, without folders."));
    if (currency_->text().trimmed().isEmpty()) return refuse(tq("Please enter a currency."));
    QDialog::accept();
}

}  // namespace morcela::quotation_ui
