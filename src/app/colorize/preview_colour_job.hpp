#pragma once

// The colours of the full preview with a selection over them, worked out on a thread of its
// own: each face's colour from the table, the faces of the selection in the current colour at
// 85 % over it. The GUI thread only puts the finished array in place of the preview's colours.

#include "colorize/colour_table.hpp"
#include "smart_select/face_set.hpp"

#include "workers/job.hpp"

#include <vtkSmartPointer.h>
#include <vtkUnsignedCharArray.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace morcela::smart_select {
class SmartSelector;
}

namespace morcela::colorize_ui {

struct HighlightInput {
    std::shared_ptr<const std::vector<Rgb8>> table;  // one colour per displayed face
    std::vector<smart_select::FaceId> selection;     // engine faces
    // Read for its pick map, which is fixed once the engine is built.
    std::shared_ptr<const smart_select::SmartSelector> selector;
    std::size_t engine_faces = 0;
    Rgb8 colour{};
};

// The preview's cell colours ("RGB", three components per displayed face) for input.
vtkSmartPointer<vtkUnsignedCharArray> highlight_colours(const HighlightInput& input);

class PreviewColourJob : public workers::Job {
    Q_OBJECT
public:
    PreviewColourJob(HighlightInput input, std::uint64_t generation);

    // The state of the tool the colours were asked for.
    std::uint64_t generation() const { return generation_; }
    // Once finished: the colours, the caller their only owner (null: the pass failed).
    vtkSmartPointer<vtkUnsignedCharArray> take_colours() { return std::move(colours_); }
    // Once finished: the selection it was given, whose room the next request may reuse.
    std::vector<smart_select::FaceId> take_selection() { return std::move(input_.selection); }

protected:
    void run() override;

private:
    HighlightInput input_;
    std::uint64_t generation_;
    vtkSmartPointer<vtkUnsignedCharArray> colours_;
};

}  // namespace morcela::colorize_ui
