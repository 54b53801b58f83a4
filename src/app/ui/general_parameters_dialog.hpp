#pragma once

// File > General Parameters: the user settings in three tabs, stored on Save. A new interface
// language is stored at once and the program starts again.

#include <QDialog>
#include <QWidget>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QSpinBox;
class QTabWidget;
class QVBoxLayout;

namespace morcela::core {
struct GeneralParameters;
}

namespace morcela::ui {

class MainWindow;

// (code, display name) in file order, the default language first.
std::vector<std::pair<std::string, std::string>> language_options(const std::filesystem::path& list_file);

// Starts the program again, detached; false when it could not. Tests put a recorder in place.
using Relauncher = std::function<bool()>;
Relauncher set_relauncher(Relauncher relauncher);

class _ColorField : public QWidget {
    Q_OBJECT
public:
    explicit _ColorField(std::array<int, 3> rgb, QWidget* parent = nullptr);
    std::array<int, 3> value() const { return rgb_; }
    void setValue(std::array<int, 3> rgb);

signals:
    void valueChanged(std::array<int, 3> rgb);

private:
    std::array<int, 3> rgb_{};
    QLabel* swatch_ = nullptr;
    QLabel* text_ = nullptr;
};

class GeneralParametersDialog : public QDialog {
public:
    explicit GeneralParametersDialog(QWidget* parent);
    void accept() override;
    void done(int result) override;
    void reset_to_defaults();
    void check_threads(int detected);

private:
    void build_general_tab();
    void build_cutting_tab();
    void build_display_tab();
    void add_bottom_row(QVBoxLayout* layout);
    void show_values(const core::GeneralParameters& p);
    void select_language(const std::string& code);
    std::string selected_language() const;
    void on_language_chosen();

    std::vector<std::pair<std::string, std::string>> languages_;
    std::string current_language_;
    bool closing_for_language_ = false;
    QTabWidget* tabs_ = nullptr;
    QComboBox* language_ = nullptr;
    QSpinBox* max_parallel_ = nullptr;
    QLabel* detected_ = nullptr;
    QDoubleSpinBox* small_part_ = nullptr;
    QSpinBox* tenons_ = nullptr;
    QDoubleSpinBox* resin_ = nullptr;
    QCheckBox* engraving_ = nullptr;
    QDoubleSpinBox* engraving_height_ = nullptr;
    QDoubleSpinBox* voxel_ = nullptr;
    QCheckBox* keep_external_ = nullptr;
    QCheckBox* keep_internal_ = nullptr;
    QDoubleSpinBox* thickness_ = nullptr;
    QCheckBox* hud_in_panel_ = nullptr;
    _ColorField* part_colour_ = nullptr;
    _ColorField* selection_colour_ = nullptr;
    QDoubleSpinBox* ghost_alpha_ = nullptr;
    QDoubleSpinBox* specular_ = nullptr;
};

// True when closed by Save.
bool show_general_parameters_dialog(QWidget* parent);
// Both settings actions open the dialog; a Save refreshes the window.
void connect_general_parameters_dialog(MainWindow& win);

}  // namespace morcela::ui
