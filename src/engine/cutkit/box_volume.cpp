#include "cutkit/box_volume.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

namespace morcela::cutkit {

namespace {

// Coordinates are taken relative to the box's low corner O, so that the box is [0, s] and
// the divergence theorem about O gets no share from the three faces through O:
//   V = 1/3 (sum of the clipped triangles' flux + s_x A_x + s_y A_y + s_z A_z),
// A_a the area of the model's section in the face a = s_a (its winding number integrated).
// In that face, with (u, v) = (a + 1, a + 2) and O' its corner at 0:
//   A = 1/2 (sum of cross(P, Q) over the section's segments in the face + s_u L_u + s_v L_v),
// L_u the length of the edge u = s_u inside the section, read from the section's crossings of
// that line (the winding number is 0 far along it).

// The point where the edge pq meets the plane x[a] = c, the same whichever way the edge is given.
Xyz edge_point(const Xyz& p, const Xyz& q, int a, double c) {
    const bool forward = p < q;
    const Xyz& s = forward ? p : q;
    const Xyz& e = forward ? q : p;
    const auto ai = static_cast<std::size_t>(a);
    const double t = (c - s[ai]) / (e[ai] - s[ai]);
    Xyz r;
    for (std::size_t k = 0; k < 3; ++k) r[k] = s[k] + t * (e[k] - s[k]);
    r[ai] = c;
    return r;
}

// Keeps the part of a convex polygon on one side of x[a] = c: below (x < c) or above (x > c).
int clip(const Xyz* in, int n, Xyz* out, int a, double c, bool below) {
    const auto ai = static_cast<std::size_t>(a);
    int m = 0;
    for (int i = 0; i < n; ++i) {
        const Xyz& p = in[i];
        const Xyz& q = in[(i + 1) % n];
        const bool p_in = below ? p[ai] < c : p[ai] > c;
        const bool q_in = below ? q[ai] < c : q[ai] > c;
        if (p_in) out[m++] = p;
        if (p_in != q_in) out[m++] = edge_point(p, q, a, c);
    }
    return m;
}

double det(const Xyz& a, const Xyz& b, const Xyz& c) {
    return a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) + a[2] * (b[0] * c[1] - b[1] * c[0]);
}

// Six times the volume the triangle (about O) adds once clipped to [0, s].
double clipped_flux6(const Xyz t[3], const Xyz& s) {
    bool inside = true;
    for (std::size_t k = 0; k < 3; ++k) {
        int low = 0, high = 0;
        for (int i = 0; i < 3; ++i) {
            low += t[i][k] <= 0.0;
            high += t[i][k] >= s[k];
        }
        if (low == 3 || high == 3) return 0.0;
        inside = inside && low == 0 && high == 0;
    }
    if (inside) return det(t[0], t[1], t[2]);
    Xyz a[16], b[16];
    int n = 3;
    a[0] = t[0], a[1] = t[1], a[2] = t[2];
    for (int k = 0; k < 3 && n > 0; ++k) {
        n = clip(a, n, b, k, 0.0, false);
        n = clip(b, n, a, k, s[static_cast<std::size_t>(k)], true);
    }
    double sum = 0.0;
    for (int i = 1; i + 1 < n; ++i) sum += det(a[0], a[i], a[i + 1]);
    return sum;
}

// The segment a triangle leaves in the plane x[a] = c, oriented with the material on its left in
// (u, v): from where its boundary goes down through the plane to where it goes up. A point on
// the plane counts as above it. False when the triangle does not cross the plane.
bool section(const Xyz t[3], int a, double c, Xyz& from, Xyz& to) {
    const auto ai = static_cast<std::size_t>(a);
    bool up = false, down = false;
    for (int i = 0; i < 3; ++i) {
        const Xyz& p = t[i];
        const Xyz& q = t[(i + 1) % 3];
        const bool p_above = p[ai] >= c, q_above = q[ai] >= c;
        if (p_above == q_above) continue;
        if (p_above) {
            from = edge_point(p, q, a, c);
            down = true;
        } else {
            to = edge_point(p, q, a, c);
            up = true;
        }
    }
    return up && down;
}

class BoxVolume {
public:
    BoxVolume(const ModelSurface& model, const FaceGrid& grid, const Xyz& lo, const Xyz& hi,
              const std::vector<char>* skip)
        : model_(model), grid_(grid), lo_(lo), skip_(skip && !skip->empty() ? skip : nullptr) {
        for (std::size_t k = 0; k < 3; ++k) s_[k] = hi[k] - lo[k];
    }

    double volume(const std::vector<vtkIdType>* near, double inside_flux6) const {
        if (s_[0] <= 0.0 || s_[1] <= 0.0 || s_[2] <= 0.0) return 0.0;
        std::vector<vtkIdType> own;
        if (!near) {
            Xyz hi;
            for (std::size_t k = 0; k < 3; ++k) hi[k] = lo_[k] + s_[k];
            own = grid_.faces_near(lo_, hi);
            near = &own;
        }
        double flux6 = inside_flux6;
        Xyz t[3];
        for (const vtkIdType f : *near) {
            if (skipped(f)) continue;
            triangle(static_cast<std::size_t>(f), t);
            flux6 += clipped_flux6(t, s_);
        }
        double faces = 0.0;
        for (int a = 0; a < 3; ++a) faces += s_[static_cast<std::size_t>(a)] * face_area(a);
        return flux6 / 6.0 + faces / 3.0;
    }

private:
    bool skipped(vtkIdType f) const {
        return skip_ && static_cast<std::size_t>(f) < skip_->size() && (*skip_)[static_cast<std::size_t>(f)];
    }

    void triangle(std::size_t f, Xyz t[3]) const {
        if (const float* p = model_.float_points()) {
            for (int i = 0; i < 3; ++i) {
                const float* x = p + 3 * model_.id(f, i);
                for (std::size_t k = 0; k < 3; ++k) t[i][k] = double(x[k]) - lo_[k];
            }
            return;
        }
        model_.corners(f, t);
        for (int i = 0; i < 3; ++i)
            for (std::size_t k = 0; k < 3; ++k) t[i][k] -= lo_[k];
    }

    // The section's winding number integrated over the face x[a] = s_a.
    double face_area(int a) const {
        const int u = (a + 1) % 3, v = (a + 2) % 3;
        const auto ai = static_cast<std::size_t>(a), ui = static_cast<std::size_t>(u), vi = static_cast<std::size_t>(v);
        const double c = s_[ai];
        Xyz flo = lo_, fhi;
        for (std::size_t k = 0; k < 3; ++k) fhi[k] = lo_[k] + s_[k];
        flo[ai] = fhi[ai];
        double twice = 0.0;
        Xyz t[3], seg[2];
        for (const vtkIdType f : grid_.faces_near(flo, fhi)) {
            if (skipped(f)) continue;
            triangle(static_cast<std::size_t>(f), t);
            if (!section(t, a, c, seg[0], seg[1])) continue;
            Xyz p[8], q[8];
            int n = 2;
            p[0] = seg[0], p[1] = seg[1];
            // The segment as a two-point polygon: each clip keeps its part in the face.
            n = clip_segment(p, q, u, 0.0, false) ? 2 : 0;
            if (n) n = clip_segment(q, p, u, s_[ui], true) ? 2 : 0;
            if (n) n = clip_segment(p, q, v, 0.0, false) ? 2 : 0;
            if (n) n = clip_segment(q, p, v, s_[vi], true) ? 2 : 0;
            if (n) twice += p[0][ui] * p[1][vi] - p[0][vi] * p[1][ui];
        }
        const double l_u = -edge_length(a, u, v);
        const double l_v = edge_length(a, v, u);
        return 0.5 * (twice + s_[ui] * l_u + s_[vi] * l_v);
    }

    // Keeps the part of segment in[0] -> in[1] on one side of x[b] = c (see clip); false when none.
    static bool clip_segment(const Xyz* in, Xyz* out, int b, double c, bool below) {
        const auto bi = static_cast<std::size_t>(b);
        const bool p_in = below ? in[0][bi] < c : in[0][bi] > c;
        const bool q_in = below ? in[1][bi] < c : in[1][bi] > c;
        if (!p_in && !q_in) return false;
        out[0] = p_in ? in[0] : edge_point(in[0], in[1], b, c);
        out[1] = q_in ? in[1] : edge_point(in[0], in[1], b, c);
        return true;
    }

    // In the face x[a] = s_a, the signed sum over the section's crossings of the line
    // x[b] = s_b (at e = x[along] > 0) of clamp(e, 0, s_along), +1 where the section crosses it
    // going up in b, -1 going down. With (u, v) the face's axes, the edge length inside the
    // section is minus this for b = u, this for b = v.
    double edge_length(int a, int b, int along) const {
        const auto ai = static_cast<std::size_t>(a), bi = static_cast<std::size_t>(b);
        const auto ei = static_cast<std::size_t>(along);
        const double c = s_[ai], line = s_[bi], length = s_[ei];
        double start[3];
        for (std::size_t k = 0; k < 3; ++k) start[k] = lo_[k];
        start[ai] = lo_[ai] + c;
        start[bi] = lo_[bi] + line;
        std::vector<vtkIdType> faces;
        grid_.faces_along(start, along, +1, [&](vtkIdType f) { faces.push_back(f); });
        std::sort(faces.begin(), faces.end());
        faces.erase(std::unique(faces.begin(), faces.end()), faces.end());
        double sum = 0.0;
        Xyz t[3], seg[2];
        for (const vtkIdType f : faces) {
            if (skipped(f)) continue;
            triangle(static_cast<std::size_t>(f), t);
            if (!section(t, a, c, seg[0], seg[1])) continue;
            const bool from_above = seg[0][bi] >= line, to_above = seg[1][bi] >= line;
            if (from_above == to_above) continue;
            const double e = edge_point(seg[0], seg[1], b, line)[ei];
            sum += (to_above ? 1.0 : -1.0) * std::clamp(e, 0.0, length);
        }
        return sum;
    }

    const ModelSurface& model_;
    const FaceGrid& grid_;
    Xyz lo_;
    const std::vector<char>* skip_;
    Xyz s_{};
};

}  // namespace

double volume_in_box(const ModelSurface& model, const FaceGrid& grid, const Xyz& lo, const Xyz& hi,
                     const std::vector<vtkIdType>* near, double inside_flux6, const std::vector<char>* skip) {
    return BoxVolume(model, grid, lo, hi, skip).volume(near, near ? inside_flux6 : 0.0);
}

}  // namespace morcela::cutkit
