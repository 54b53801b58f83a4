// Any bytes read as a curve file to load: a curve and a plane within the bounds, or
// CurveFileRefused, nothing else.
#include "spline/curve_store.hpp"

#include "fuzz_input.hpp"

#include <cmath>
#include <cstdlib>

namespace {

bool bounded(const std::vector<morcela::spline::Vec3>& list) {
    if (list.size() > morcela::spline::MAX_CURVE_POINTS) return false;
    for (const auto& v : list)
        if (!(v.cwiseAbs().maxCoeff() <= morcela::spline::MAX_COORDINATE_MM)) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& path = morcela::fuzz::input_file(data, size, ".json");
    try {
        const auto file = morcela::spline::read_curve_file(path);
        if (!bounded(file.curve.points) || !bounded(file.curve.tangents) || !bounded({file.plane.origin}))
            std::abort();
        if (!(std::abs(file.plane.normal.norm() - 1.0) <= 1e-3)) std::abort();
        file.curve.sample_with_spans();
        file.curve.end_tangent_directions();
    } catch (const morcela::spline::CurveFileRefused&) {
    }
    return 0;
}
