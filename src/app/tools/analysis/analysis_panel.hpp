#pragma once

// The Analyze panel in the Prepare options pane: the file, one row per defect layer (show,
// transparency, swatch, label button that starts the navigation, count), the Prev/Next strip,
// Try to fix and Delete, the repair row, the body display options, the multi-body choices, the
// report button and Cancel. Built for each displayed result, removed by the teardown.

#include "analyse/analysis_result.hpp"
#include "analyse/multibody.hpp"

#include <QFrame>
#include <QPointer>
#include <QString>

#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <vtkProp.h>
#include <vtkSmartPointer.h>

class QAbstractButton;
class QCheckBox;
class QLabel;
class QPushButton;
class QShortcut;

namespace morcela::tools {

class AnalysisTool;

// One row of the layer table: key, untranslated label, swatch colour, count field.
struct AnalysisLayerInfo {
    const char* key;
    const char* label;
    std::array<int, 3> swatch;
    std::int64_t analyse::AnalysisResult::*count;
};
const std::array<AnalysisLayerInfo, 9>& analysis_layer_table();
// The untranslated label of a key; the key itself when unknown.
const char* analysis_layer_label(const std::string& key);

// The count shown for a layer: "> 5,000 (≈ 410,000)" for capped crossings, "≥ 12,345" for capped
// self-intersections or overlaps, else the plain number.
QString analysis_count_text(const analyse::AnalysisResult* result, const std::string& key);
// " (bodies with 2 cavities, 1 residue)" style note beside Bodies, translated; empty without either.
QString analysis_bodies_note(std::int64_t cavities, std::int64_t residues);
// The tooltip of Try to fix for "pinched", "foldovers" or anything else.
QString _fix_btn_tooltip(const std::string& kind);

// The panel frame (object name "analysisOptionsFrame").
//
// Signals of the buttons whose work belongs to the repair session and the body files:
//   try_fix_requested()                  Try to fix clicked while a repair is offered
//   fix_undo_requested(), fix_redo_requested()   the repair row's Undo and Redo (and the
//                                        platform's Undo and Redo keys while the panel lives)
//   save_fix_requested()                 Save modifications, after the click was handled
//   multibody_apply_requested(action, n) Apply, after the click: largest 1, largest_n N,
//                                        all 0 or sort_color 0
//   export_report_requested()            Export report (PDF)
// The tool passes each on as its request of the same name; the report is written by the tool.
class AnalysisPanel : public QFrame {
    Q_OBJECT
public:
    explicit AnalysisPanel(QWidget* parent = nullptr);

    std::map<std::string, QPointer<QCheckBox>> layer_checkboxes;
    std::map<std::string, QPointer<QPushButton>> layer_label_buttons;
    std::map<std::string, QPointer<QAbstractButton>> layer_transparency_buttons;
    // The count label of each row and the text it was built with.
    std::map<std::string, std::pair<QPointer<QLabel>, QString>> layer_count_labels;
    QPointer<QWidget> nav_strip;
    QPointer<QLabel> nav_label;
    QPointer<QPushButton> prev_button;
    QPointer<QPushButton> next_button;
    QPointer<QPushButton> fix_button;
    QPointer<QPushButton> delete_button;
    QPointer<QCheckBox> edges_checkbox;    // single body: "Show triangle edges"
    QPointer<QCheckBox> preview_checkbox;  // several bodies: "Preview (hide triangle edges)"
    QPointer<QPushButton> apply_button;
    QPointer<QPushButton> report_button;
    QPointer<QPushButton> cancel_button;
    std::pair<QPointer<QShortcut>, QPointer<QShortcut>> fix_shortcuts;

signals:
    void try_fix_requested();
    void fix_undo_requested();
    void fix_redo_requested();
    void save_fix_requested();
    void multibody_apply_requested(analyse::MultiBodyAction action, int keep_n);
    void export_report_requested();
};

// The panel of the window's displayed result; null when none is shown.
AnalysisPanel* analysis_panel(AnalysisTool& tool);

// Builds the panel for analysis_result and analysis_layer_actors (after the display made them).
void show_analysis_options_panel(AnalysisTool& tool);
// Removes the panel and resets its state.
void hide_analysis_options_panel(AnalysisTool& tool);

void _toggle_layer(AnalysisTool& tool, const std::string& key, bool checked);
void _toggle_layer_transparent(AnalysisTool& tool, const std::string& key, QAbstractButton* button);
std::vector<vtkSmartPointer<vtkProp>> _live_layer_actors(AnalysisTool& tool, const std::string& key);
// Hides (true) or shows (false) the triangle edges of the bodies actor.
void _set_bodies_preview(AnalysisTool& tool, bool preview_on);
// Delete while the Bodies layer is focused; Try to fix while a layer it can repair is.
void _update_delete_btn(AnalysisTool& tool);

}  // namespace morcela::tools
