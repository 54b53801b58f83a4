#pragma once

// What the window asks of its two side trees. The trees of the program and the stand-ins of
// the tests implement these; the window reaches a tree through them, never by a method name.

#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace morcela::ui::sidebars {

// The Workzone tree of Prepare and PreSplit.
class WorkzoneTreeApi {
public:
    virtual ~WorkzoneTreeApi() = default;
    virtual void set_project_dir(const QString& folder) = 0;
    virtual void set_current_stl_path(const QString& path) = 0;
    virtual QStringList selected_paths() const = 0;
    // Every existing file the tree holds a state for: true when it is checked (shown).
    virtual QVariantMap iter_checked_paths() const = 0;
    virtual QStringList iter_ghost_paths() const = 0;
};

// The results tree of Explode.
class ResultsTreeApi {
public:
    virtual ~ResultsTreeApi() = default;
    virtual void set_project_dir(const QString& folder) = 0;
    virtual void set_split_source_path(const QString& path) = 0;
    virtual void apply_root_from_paths(const QString& project_dir, const QString& source,
                                       const QString& results_dir) = 0;
    virtual QStringList selected_paths() const = 0;
    virtual void set_selected_paths(const QStringList& paths) = 0;
};

}  // namespace morcela::ui::sidebars
