#pragma once

// Helpers of the Workzone tree tests: small files, waits on the file-system model's
// background reads, rows by path.

#include "ui/sidebars/prepare_files.hpp"
#include "ui/sidebars/prepare_files_model.hpp"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTest>
#include <QTreeView>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace morcela::test {

inline QString qpath(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

// A small file with some text, its folders made.
inline void touch(const std::filesystem::path& path, const std::string& text = "x") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Runs the event loop until done() or the time is up; done()'s last answer.
inline bool settle(const std::function<bool()>& done, int timeout_ms = 10000) {
    const QDeadlineTimer deadline(timeout_ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(10);
    }
    return true;
}

inline QModelIndex tree_row(const ui::sidebars::PrepareFilesSidebar& tree, const std::filesystem::path& path) {
    return tree.proxy()->index_for_path(qpath(path));
}

// The names of the rows under a folder's row (the view's root when invalid), in view order.
inline QStringList row_names(const ui::sidebars::PrepareFilesSidebar& tree, QModelIndex parent = {}) {
    if (!parent.isValid()) parent = tree.view()->rootIndex();
    QStringList names;
    for (int row = 0; row < tree.proxy()->rowCount(parent); ++row)
        names << tree.proxy()->fileName(tree.proxy()->index(row, 0, parent));
    return names;
}

// Waits until a folder's rows are read: count rows under it.
inline bool wait_rows(ui::sidebars::PrepareFilesSidebar& tree, const std::filesystem::path& folder, int count) {
    return settle([&] {
        const QModelIndex parent = tree_row(tree, folder);
        if (!parent.isValid()) return false;
        if (tree.proxy()->canFetchMore(parent)) tree.proxy()->fetchMore(parent);
        return tree.proxy()->rowCount(parent) == count;
    });
}

}  // namespace morcela::test
