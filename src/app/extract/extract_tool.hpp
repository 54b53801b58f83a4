#pragma once

// The Extract tool of the window: opening it builds the selection engine of the current body,
// its selection session and the Extract panel (selection controls; the extraction's own
// controls are shown but not wired yet), binds the 3D view's left click and the shortcuts
// Ctrl+Z, Ctrl+Y, Ctrl+S, Ctrl+L (and Ctrl+Shift+S, the developer's dump, in developer runs)
// and the context menu's Save Selection and Load Selection; closing it undoes all of that.

#include "extract/extract_session_state.hpp"
#include "smart_select/smart_select_session.hpp"

#include <QObject>
#include <QPointer>

#include <memory>
#include <vector>

class QAction;
class QShortcut;
class QWidget;

namespace morcela::ui {
class MainWindow;
}

namespace morcela::extract_ui {

class ExtractTool : public QObject {
    Q_OBJECT
public:
    explicit ExtractTool(ui::MainWindow& win);
    ~ExtractTool() override;

    // Opens on the current body; false (with a status message) when there is none.
    bool open();
    void close();
    bool active() const { return session_ != nullptr; }
    smart_select::SmartSelectSession* session() const { return session_.data(); }
    QWidget* panel() const { return panel_; }
    // The tool's values, kept for the whole run.
    ExtractSessionState& state() { return state_; }
    const ExtractSessionState& state() const { return state_; }
    // The developer's dump shortcut; on in developer runs (MORCELA_DEVELOPER=1 in a developer build).
    void set_developer_dump(bool on);

    void connect_vtk_events();
    void disconnect_vtk_events();

private:
    void build_panel();
    void take_down_panel();
    // "Save Selection" and "Load Selection" in the 3D view's context menu while the tool is open.
    void add_menu_entries();
    void remove_menu_entries();

    ui::MainWindow& win_;
    ExtractSessionState state_;
    QPointer<smart_select::SmartSelectSession> session_;
    QPointer<QWidget> panel_;
    std::vector<QPointer<QShortcut>> shortcuts_;
    QPointer<QShortcut> dump_shortcut_;
    unsigned long click_observer_ = 0;
    bool developer_dump_ = false;
    std::vector<QPointer<QAction>> menu_entries_;
    QMetaObject::Connection gloss_connection_;
};

// Creates the window's tool and binds the window's Extract toggle to it.
void install_extract_tool(ui::MainWindow& win);
ExtractTool* extract_tool_of(ui::MainWindow& win);

}  // namespace morcela::extract_ui
