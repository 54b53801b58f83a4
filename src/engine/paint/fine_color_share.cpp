/*
 * Turns a colour into a face mask by way of the table rows. One pass marks the fine triangles of
 * that colour and finds the highest row, a second adds up total and matching area per row, and a
 * third gives each face the verdict of its row.
 */
#include "paint/fine_color_share.hpp"

#include <algorithm>
#include <cmath>

namespace morcela::paint {

namespace {

double soup_area(const FineSoup& soup, std::size_t t) {
    const float* p = soup.points.data() + 9 * t;
    // Widened to double before subtracting, so small edges far from the origin keep their
    // precision.
    const double u[3] = {double(p[3]) - p[0], double(p[4]) - p[1], double(p[5]) - p[2]};
    const double v[3] = {double(p[6]) - p[0], double(p[7]) - p[1], double(p[8]) - p[2]};
    const double c[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    return 0.5 * std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> fine_color_face_mask(const FineRender& render, const Rgb8& colour,
                                                              const std::vector<std::int32_t>& src_tri) {
    if (!render.consistent()) return std::nullopt;
    const std::size_t n = render.soup.triangles();
    std::int32_t top = -1;
    bool any_match = false;
    std::vector<std::uint8_t> match(n, 0);
    for (std::size_t t = 0; t < n; ++t) {
        const std::uint8_t* c = render.soup.rgb.data() + 9 * t;
        // The triangle's first corner stands for its colour.
        match[t] = c[0] == colour[0] && c[1] == colour[1] && c[2] == colour[2];
        any_match = any_match || match[t];
        top = std::max(top, render.src_of_fine[t]);
    }
    if (!any_match) return std::nullopt;
    // With only negative sources top stays -1, giving no rows and therefore no mask.
    const std::size_t rows = static_cast<std::size_t>(top + 1);
    std::vector<double> whole(rows, 0.0), hit(rows, 0.0);
    for (std::size_t t = 0; t < n; ++t) {
        const std::int32_t r = render.src_of_fine[t];
        if (r < 0) continue;
        const double a = soup_area(render.soup, t);
        whole[std::size_t(r)] += a;
        if (match[t]) hit[std::size_t(r)] += a;
    }
    std::vector<std::uint8_t> mask(src_tri.size(), 0);
    bool any_face = false;
    for (std::size_t f = 0; f < src_tri.size(); ++f) {
        const std::int32_t r = src_tri[f];
        if (r < 0 || std::size_t(r) >= rows) continue;
        // An exact half does not pass: 1.0 of 2.0 fails, 1.1 passes. A row without area fails too,
        // as 0 > 0 is false.
        mask[f] = hit[std::size_t(r)] > FINE_COLOR_MIN_SHARE * whole[std::size_t(r)];
        any_face = any_face || mask[f];
    }
    if (!any_face) return std::nullopt;
    return mask;
}

}  // namespace morcela::paint
