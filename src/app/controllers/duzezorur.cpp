#include "controllers/duzezorur.hpp"

#include "core/log.hpp"
#include "support/i18n.hpp"
#include "ui/main_window.hpp"
#include "ui/ui_helpers.hpp"

#include <QMessageBox>

#include <cctype>
#include <exception>
#include <string>

namespace morcela::controllers {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.controllers.duzezorur"); }

}  // namespace

bool looks_shelled(const std::filesystem::path& path) {
    try {
        std::string stem = path.stem().string();
        for (char& c : stem) c = char(std::tolower(static_cast<unsigned char>(c)));
        const std::string mark = "+she_";
        for (std::size_t at = stem.find(mark); at != std::string::npos; at = stem.find(mark, at + 1)) {
            const std::size_t next = at + mark.size();
            if (next < stem.size() && std::isdigit(static_cast<unsigned char>(stem[next]))) return true;
        }
    } catch (const std::exception& error) {
        logger().warning("Shell name check failed: ", error.what());
    }
    return false;
}

bool confirm_operation_on_shelled_model(ui::MainWindow& win) {
    try {
        const auto body = win.current_stl_path();
        if (!body || !looks_shelled(*body)) return true;
        const QString text =
            QString::fromStdString(support::_("This model has an internal shell (DuzeZorur). Cutting or extracting a piece from it "
                                              "leaves the shell sticking out of the cut face.")) +
            "\n\n" + QString::fromStdString(support::_("Cut or extract the pieces first, then apply DuzeZorur to each piece.")) +
            "\n\n" + QString::fromStdString(support::_("Continue anyway?"));
        QMessageBox box(QMessageBox::Warning, ui::translated("duzezorur dialog title", "DuzeZorur"), text,
                        QMessageBox::Yes | QMessageBox::No, &win);
        box.setObjectName(QStringLiteral("shelled_model_question"));
        box.setDefaultButton(QMessageBox::No);
        return box.exec() == QMessageBox::Yes;
    } catch (const std::exception& error) {
        logger().warning("Shelled-model question failed: ", error.what());
    }
    return true;
}

}  // namespace morcela::controllers
