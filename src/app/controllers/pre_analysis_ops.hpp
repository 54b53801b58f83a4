#pragma once

// The pre-analysis at the window: counts the pieces of the current STL body in a worker, shows
// them coloured by their triage, and lets the user move the fragment limit, look at each large
// body, drop or keep pieces by hand and choose what to write. The writing is pre_apply.

#include "analyse/pre_analysis.hpp"
#include "workers/pre_analysis_worker.hpp"

#include <QObject>
#include <QPointer>

#include <vtkSmartPointer.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QAction;
class QEvent;
class QMenu;
class QProgressDialog;
class QWidget;
class vtkActor;
class vtkUnsignedCharArray;

namespace morcela::services {
class WindowServices;
}

namespace morcela::tools {
class AnalysisTool;
}

namespace morcela::controllers {

inline constexpr double DEFAULT_LIMIT_PCT = 5.0;
inline constexpr double LIMIT_MIN_PCT = 0.1;
inline constexpr double LIMIT_MAX_PCT = 50.0;
inline constexpr double LIMIT_STEP_PCT = 0.1;
using Rgb8 = std::array<unsigned char, 3>;
using Rgba8 = std::array<unsigned char, 4>;
inline constexpr Rgb8 DEBRIS_RGB{220, 40, 40};
inline constexpr Rgb8 DROPPED_RGB{255, 140, 0};
inline constexpr Rgb8 FOCUS_RGB{255, 255, 255};
inline constexpr double BODY_HUE_MIN = 0.2;
inline constexpr double BODY_HUE_MAX = 0.9;
inline constexpr int CLICK_MAX_PX = 6;
// Name of the coloured mesh in the 3D view.
inline constexpr char PRE_ACTOR_NAME[] = "pre_analysis";

// Colour of every piece: red debris, one hue per large body, shells in their host's colour,
// orange for inverted, thin or torn pieces not kept and for every piece dropped by hand.
std::vector<Rgba8> pre_piece_colors(const analyse::PreAnalysisResult& result, const analyse::Triage& triage);

// The session: state held while a pre-analysis runs or is shown, and its operations.
class PreAnalysisOps : public QObject {
    Q_OBJECT

public:
    // A child of window; its triage shows in the Analyze bar of analysis.
    PreAnalysisOps(services::WindowServices& services, tools::AnalysisTool& analysis, QObject& window);
    ~PreAnalysisOps() override;

    // ---- State (active while result is set) ----
    QPointer<workers::PreAnalysisWorker> worker;
    QPointer<QProgressDialog> progress;
    workers::SewnArraysPtr arrays;
    workers::PreAnalysisResultPtr result;
    double limit_pct = DEFAULT_LIMIT_PCT;
    std::optional<analyse::Triage> triage;
    std::set<std::int64_t> manual_drop, manual_keep;
    std::optional<std::int64_t> focus;
    std::int64_t nav_index = 0;
    struct Press {
        int button = 0;
        int x = 0, y = 0;
    };
    std::optional<Press> mouse_press;
    vtkSmartPointer<vtkActor> actor;
    vtkSmartPointer<vtkUnsignedCharArray> cell_base;  // RGBA per triangle
    bool hidden_base_mesh = false;
    QPointer<QWidget> panel;
    std::function<void()> panel_refresh;
    std::vector<QPointer<QAction>> ctx_actions;

    bool active() const { return bool(result); }

    // ---- Operations ----
    void start();
    void on_progress(const QString& text, int percent);
    void on_done(const workers::PreAnalysisResultPtr& result);
    analyse::Triage classify_at(double pct) const;
    void log_triage() const;
    void build_visuals();
    void recolor();
    void set_limit(double pct);
    void nav(int delta);
    void focus_piece(std::int64_t piece, bool frame);
    void unfocus();
    void left_click();
    // (piece, fragment glued onto it) under the view's last mouse event; (-1, none) for nothing.
    std::pair<std::int64_t, std::optional<std::int64_t>> pick_piece();
    void fill_context_menu(QMenu* menu);
    // what: "drop", "keep" or "reset".
    void manual(std::int64_t piece, const std::string& what);
    void finish(bool ask_analyze);
    void ask_full_analysis();
    void teardown();
    // action: "per_body", "one_file" or "keep_all".
    void apply(const std::string& action);

    // Event hooks of the window's filter; the key hook answers whether it took the key.
    bool key_event(QEvent* event);
    void mouse_event(QEvent* event);

signals:
    // The body has a single piece, or the user asked for the full analysis after the triage.
    void full_analysis_requested();

private:
    void remove_context_entries();
    void show_colors(vtkUnsignedCharArray* colors);

    services::WindowServices& services_;
    tools::AnalysisTool& analysis_;
};

// The session of window (made by install_pre_analysis); null before.
PreAnalysisOps* pre_analysis_ops(QObject& window);

// Makes the session of window; its requests for the full analysis start the analysis.
PreAnalysisOps* install_pre_analysis(services::WindowServices& services, tools::AnalysisTool& analysis,
                                     QObject& window);

// The pre-analysis of the current body; nothing (logged) without a session.
void start_pre_analysis(QObject& window);
// Removes a shown or running pre-analysis without a question.
void close_pre_analysis(QObject& window);
// The window's event hooks while a triage is shown; the key hook answers whether it took the key.
bool pre_analysis_key_event(QObject& window, QEvent* event);
void pre_analysis_mouse_event(QObject& window, QEvent* event);
void pre_analysis_fill_context_menu(QObject& window, QMenu* menu);

}  // namespace morcela::controllers
