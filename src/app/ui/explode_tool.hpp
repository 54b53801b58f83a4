#pragma once

// The Explode tool: the results folder it shows, its view and results tree, the files picked
// in that tree, and the fine-colour loaders of closed views still running. The Explode mode
// and the results sidebar work on this state.

#include "services/tool_id.hpp"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <optional>
#include <vector>

namespace morcela::ui {

class ExplodeTool : public QObject {
    Q_OBJECT

public:
    static constexpr services::ToolId ID = services::ToolId::Explode;

    using QObject::QObject;

    // The results folder shown, and the one the user picked in the results tree.
    std::optional<std::filesystem::path> results_dir;
    std::optional<std::filesystem::path> _explode_chosen_root;
    QPointer<QWidget> explode_widget;
    QPointer<QWidget> _explode_sidebar_widget;
    std::vector<std::filesystem::path> _explode_sidebar_selection;
    // Fine-colour loaders of closed Explode views, kept until their threads end.
    std::vector<QPointer<QObject>> _explode_fine_zombies;
};

}  // namespace morcela::ui
