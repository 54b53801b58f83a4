/*
 * Blends the highlight colour over the selected faces and yields one RGB triple per displayed
 * face. The job takes over its input on construction, run() fills colours_ from it, and the take
 * methods hand out the result and the selection afterwards. No lock guards these members, so the
 * take methods must wait until run() has ended.
 */
#include "colorize/preview_colour_job.hpp"

#include "core/log.hpp"
#include "core/parallel.hpp"
#include "smart_select/smart_selector.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace morcela::colorize_ui {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.colorize.preview_colour_job"); }

}  // namespace

vtkSmartPointer<vtkUnsignedCharArray> highlight_colours(const HighlightInput& input) {
    const std::vector<Rgb8>& table = *input.table;
    const std::size_t n = table.size();
    auto rgb = vtkSmartPointer<vtkUnsignedCharArray>::New();
    rgb->SetName("RGB");
    rgb->SetNumberOfComponents(3);
    rgb->SetNumberOfTuples(vtkIdType(n));
    std::uint8_t* out = rgb->GetPointer(0);
    // Relies on Rgb8 being three packed bytes, so face f starts at byte 3 * f.
    const std::uint8_t* in = reinterpret_cast<const std::uint8_t*>(table.data());

    // The selection as a mask of engine faces.
    std::vector<std::uint8_t> chosen(std::max<std::size_t>(input.engine_faces, 1), 0);
    for (const smart_select::FaceId f : input.selection)
        if (f >= 0 && std::size_t(f) < chosen.size()) chosen[std::size_t(f)] = 1;
    // A blended channel depends on one byte only, so 256 values per channel replace the rounding
    // per face. Colour 255 over 180 gives 216.75 + 27 = 243.75, stored as 244.
    std::array<std::array<std::uint8_t, 256>, 3> blend{};
    for (std::size_t c = 0; c < 3; ++c)
        for (int v = 0; v < 256; ++v)
            blend[c][std::size_t(v)] = static_cast<std::uint8_t>(
                std::lround(std::clamp(0.85 * input.colour[c] + 0.15 * v, 0.0, 255.0)));
    const std::vector<std::int32_t>* map =
        input.selector && input.selector->_pick_to_face ? &*input.selector->_pick_to_face : nullptr;
    // Each range writes only its own faces' bytes and reads the shared tables, so no lock is
    // needed.
    core::parallel_ranges(n, std::size_t(1) << 16, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t f = begin; f < end; ++f) {
            const std::uint8_t* px_in = in + 3 * f;
            std::uint8_t* px = out + 3 * f;
            // A face past the map's end gets -1 and keeps its table colour.
            const std::int64_t e = map ? (f < map->size() ? (*map)[f] : -1) : std::int64_t(f);
            if (e >= 0 && std::size_t(e) < chosen.size() && chosen[std::size_t(e)]) {
                px[0] = blend[0][px_in[0]];
                px[1] = blend[1][px_in[1]];
                px[2] = blend[2][px_in[2]];
            } else {
                px[0] = px_in[0];
                px[1] = px_in[1];
                px[2] = px_in[2];
            }
        }
    });
    return rgb;
}

PreviewColourJob::PreviewColourJob(HighlightInput input, std::uint64_t generation)
    : input_(std::move(input)), generation_(generation) {}

void PreviewColourJob::run() {
    try {
        colours_ = highlight_colours(input_);
    } catch (const std::exception& e) {
        logger().debug("Preview colours failed: ", e.what());
        colours_ = nullptr;
    }
    // What the request shared is given back here, off the GUI thread.
    input_.table.reset();
    // The selection stays, because take_selection hands it back.
    input_.selector.reset();
}

}  // namespace morcela::colorize_ui
