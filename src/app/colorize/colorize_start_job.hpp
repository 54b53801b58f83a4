#pragma once

// What a Colorize session is opened with, made on a thread of its own while the window stays
// drawn: the body read when it is not displayed, the palette of its project paint table, the
// displayed soup with its centroid index, each face's colour, the preview of all faces (the
// body's own points and triangles with the colours as cell data) and, without a paint table,
// the selection engine. Nothing of the window is touched; the GUI thread reads the results
// once the job has finished.

#include "colorize/colour_table.hpp"
#include "colorize/stroke_journal.hpp"
#include "smart_select/smart_selector.hpp"

#include "workers/job.hpp"

#include <QString>

#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morcela::colorize_ui {

class ColorizeStartJob : public workers::Job {
    Q_OBJECT
public:
    enum class Engine { with_palette_rule, now, only };

    struct Input {
        vtkSmartPointer<vtkPolyData> shown;  // a shallow copy of the displayed body; null: read `body`
        std::filesystem::path body;
        std::optional<std::filesystem::path> project_dir;
        // with_palette_rule: the engine is built when the body has no paint table (the start);
        // only: the engine alone (the deferred build).
        Engine engine = Engine::with_palette_rule;
    };
    struct Output {
        vtkSmartPointer<vtkPolyData> shown;
        std::optional<std::vector<Rgb8>> palette;
        std::optional<colorize::SoupView> soup;
        std::vector<Rgb8> face_rgb;
        vtkSmartPointer<vtkPolyData> preview;
        std::shared_ptr<smart_select::SmartSelector> selector;
        std::string error;  // the start failed
    };

    explicit ColorizeStartJob(Input input, QObject* parent = nullptr);

    // Read on the GUI thread once the job has finished.
    Output& output() { return output_; }

    // Runs the job while the GUI thread turns its event loop (user input excluded, the
    // window-modal box over the window takes it anyway); returns once it has ended.
    static Output run_beside(Input input, QObject* parent, const std::function<void(int step, const char* label)>& step);

signals:
    void step(int value, const char* label);

protected:
    void run() override;

private:
    Input input_;
    Output output_;
};

// The body's faces coloured by the table, on the body's own points and triangles (shared with
// shown); cell i is face i.
vtkSmartPointer<vtkPolyData> preview_mesh(vtkPolyData* shown, const std::vector<Rgb8>& table);

// Each face's colour at its first corner in the point array "RGB" of polydata; the neutral grey
// for every face when the array is missing or short.
std::vector<Rgb8> initial_colours(vtkPolyData* polydata, const colorize::SoupView& soup);

}  // namespace morcela::colorize_ui
