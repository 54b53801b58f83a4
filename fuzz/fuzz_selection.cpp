// Any bytes read as a saved selection: points and triangles whose every corner is one of the
// points, or SelectionFileRefused, nothing else.
#include "smart_select/selection_file.hpp"

#include "fuzz_input.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& path = morcela::fuzz::input_file(data, size, ".ply");
    try {
        const auto file = morcela::smart_select::read_selection_ply(path);
        if (file.faces.rows() == 0) std::abort();
        if (file.faces.size() > 0 && (file.faces.minCoeff() < 0 || file.faces.maxCoeff() >= file.points.rows()))
            std::abort();
        if (!file.points.allFinite()) std::abort();
        morcela::smart_select::face_centroids(file.points, file.faces);
    } catch (const morcela::smart_select::SelectionFileRefused&) {
    }
    return 0;
}
