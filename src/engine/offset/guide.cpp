/*
 * Turns waterline loops into guides for the second cut and stitches a loop to the patch's border.
 * A loop first goes through _danger_mask, which flags stretches that double back close to
 * themselves; _hybrid_guide takes that mask with the same points, keeps the flagged runs and hands
 * the rest to _resample. _zipper works apart from them: it lines up two point sequences, finds the
 * cheapest way to walk both inside a narrow band and emits one triangle per step. No state is kept
 * between calls.
 */
#include "offset/guide.hpp"

#include "geom/kdtree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace morcela::offset {

using Eigen::Vector3d;

Eigen::MatrixX3d to_matrix(const V3s& pts) {
    Eigen::MatrixX3d m(Eigen::Index(pts.size()), 3);
    for (std::size_t i = 0; i < pts.size(); ++i) m.row(Eigen::Index(i)) = pts[i].transpose();
    return m;
}

namespace {

// Ties go to the even integer under the default rounding mode: 2.5 gives 2 and 3.5 gives 4.
double round_half_even(double x) { return std::nearbyint(x); }

std::vector<double> arc_positions(const V3s& P) {
    std::vector<double> s(P.size(), 0.0);
    for (std::size_t i = 1; i < P.size(); ++i) s[i] = s[i - 1] + (P[i] - P[i - 1]).norm();
    return s;
}
}  // namespace

std::vector<char> _danger_mask(const V3s& P, bool closed, double g) {
    const std::size_t n = P.size();
    std::vector<char> mask(n, 0);
    if (n < 8) return mask;
    V3s tan(n);
    for (std::size_t i = 0; i < n; ++i) {
        Vector3d t;
        if (closed)
            t = P[(i + 1) % n] - P[(i + n - 1) % n];
        else
            t = i == 0 ? P[1] - P[0] : (i + 1 == n ? P[i] - P[i - 1] : P[i + 1] - P[i - 1]);
        // The small term avoids a division by zero when the two neighbours coincide. Such a point
        // gets a zero tangent, whose dot product is 0, so the opposite-direction test below never
        // marks it.
        tan[i] = t / (t.norm() + 1e-12);
    }
    const std::vector<double> s = arc_positions(P);
    const double L = s.back() + (closed ? (P.front() - P.back()).norm() : 0.0);
    const geom::KdTree tree(to_matrix(P));
    std::vector<char> marked(n, 0);
    for (std::size_t i = 0; i < n; ++i)
        for (const auto& h : tree.within_radius(P[i], 2 * g * (1 + 1e-12))) {
            const std::size_t j = std::size_t(h.index);
            if (j <= i) continue;
            double arc = std::abs(s[i] - s[j]);
            // On a closed loop the shorter way round counts: with L = 100, positions 2 and 97 are
            // 5 apart, not 95. That passes the 4 g test for g = 1 but not for g = 2.
            if (closed) arc = std::min(arc, L - arc);
            // A dot product below -0.3 means tangents more than about 107 degrees apart, so near
            // neighbours along a gentle bend are left alone.
            if (arc > 4 * g && tan[i].dot(tan[j]) < -0.3) marked[i] = marked[j] = 1;
        }
    for (std::size_t i = 0; i < n; ++i) {
        if (!marked[i]) continue;
        // Reading marked while writing mask keeps the spread to one hop; spreading within a single
        // array would let flags creep along the whole loop.
        for (const auto& h : tree.within_radius(P[i], 2 * g * (1 + 1e-12))) mask[std::size_t(h.index)] = 1;
    }
    return mask;
}

std::optional<V3s> _resample(const V3s& P, bool closed, double g) {
    const std::size_t n = P.size();
    if (n < 5) return std::nullopt;
    V3s Q = P;
    if (closed) Q.push_back(P.front());
    const std::vector<double> s = arc_positions(Q);
    const double L = s.back();
    if (L < 4 * g) return std::nullopt;
    std::vector<double> at;
    if (closed) {
        // The step is adjusted so that a whole number of them fits: L = 10.4 and g = 1 give 10
        // steps of 1.04. A closed loop does not repeat its first point at the end.
        const int m = std::max(8, int(round_half_even(L / g)));
        for (int k = 0; k < m; ++k) at.push_back(double(k) * L / m);
    } else {
        const int m = std::max(3, int(round_half_even(L / g)));
        // An open run includes both of its ends, so it gives m + 1 points and still meets its
        // neighbours.
        for (int k = 0; k <= m; ++k) at.push_back(double(k) * L / m);
    }
    V3s out;
    // The targets ascend, so the segment index only moves forward and the whole pass is linear.
    std::size_t seg = 0;
    for (const double a : at) {
        while (seg + 2 < Q.size() && s[seg + 1] < a) ++seg;
        const double len = s[seg + 1] - s[seg];
        // Zero-length segments come from repeated points; the clamp absorbs rounding at the last
        // target.
        const double t = len > 0 ? std::clamp((a - s[seg]) / len, 0.0, 1.0) : 0.0;
        out.push_back(Q[seg] + t * (Q[seg + 1] - Q[seg]));
    }
    return out;
}

V3s _hybrid_guide(const V3s& P, bool closed, const std::vector<char>& mask, double g) {
    const std::size_t n = P.size();
    const std::size_t hot = std::size_t(std::count(mask.begin(), mask.end(), 1));
    if (hot == 0) {
        auto r = _resample(P, closed, g);
        return r ? *r : P;
    }
    if (hot == n) return P;
    std::size_t start = 0;
    // Starting a closed loop where the flag changes keeps a run that crosses the first point in
    // one piece. With both flags present, such a place exists.
    if (closed)
        for (std::size_t i = 0; i < n; ++i)
            if (mask[i] != mask[(i + n - 1) % n]) {
                start = i;
                break;
            }
    V3s out;
    std::size_t i = 0;
    while (i < n) {
        const char f = mask[(start + i) % n];
        V3s run;
        while (i < n && mask[(start + i) % n] == f) run.push_back(P[(start + i++) % n]);
        if (f) {
            out.insert(out.end(), run.begin(), run.end());
        } else {
            // A run is open even when the loop is closed. One too short to resample is kept as it
            // is, so no stretch of the loop is dropped.
            auto r = _resample(run, false, g);
            const V3s& use = r ? *r : run;
            out.insert(out.end(), use.begin(), use.end());
        }
    }
    return out;
}

namespace {
std::vector<double> frac(const V3s& P, bool closed) {
    std::vector<double> f(1, 0.0);
    for (std::size_t i = 1; i < P.size(); ++i) f.push_back(f.back() + (P[i] - P[i - 1]).norm());
    if (closed) f.push_back(f.back() + (P.front() - P.back()).norm());
    double total = f.back();
    // A sequence without length keeps its zero fractions instead of dividing by zero.
    if (total <= 1e-12) total = 1.0;
    for (double& v : f) v /= total;
    return f;
}
double score(const V3s& B, const std::vector<double>& fb, const V3s& T, const std::vector<double>& ft) {
    double sum = 0.0;
    for (int k = 0; k < 12; ++k) {
        const double q = 0.95 * k / 11.0;
        auto idx = [q](const std::vector<double>& f, std::size_t cap) {
            std::size_t i = std::size_t(std::lower_bound(f.begin(), f.end(), q) - f.begin());
            // For a closed sequence the fractions have one entry more than the points, so the
            // index is held to the last point.
            return std::min(i, cap - 1);
        };
        sum += (B[idx(fb, B.size())] - T[idx(ft, T.size())]).norm();
    }
    return sum;
}
}  // namespace

std::vector<Tri3> _zipper(const V3s& B0, const V3s& T0, bool closed) {
    const std::size_t nb = B0.size(), nt = T0.size();
    if (nb < 2 || nt < 2) return {};
    V3s B = B0, T = T0;
    if (closed) {
        const geom::KdTree tt(to_matrix(T));
        std::size_t ib = 0, it = 0;
        double best = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < nb; ++i) {
            const auto h = tt.nearest(B[i]);
            if (h.distance < best) {
                best = h.distance;
                ib = i;
                it = std::size_t(h.index);
            }
        }
        // Both sequences start at their closest pair, which fixes the seam before the directions
        // are compared.
        std::rotate(B.begin(), B.begin() + std::ptrdiff_t(ib), B.end());
        std::rotate(T.begin(), T.begin() + std::ptrdiff_t(it), T.end());
    }
    const std::vector<double> fb = frac(B, closed);
    std::vector<double> ft = frac(T, closed);
    {
        V3s R{T.front()};
        // The reversed candidate keeps the first point: T0 T1 T2 T3 becomes T0 T3 T2 T1, so the
        // aligned seam survives the turn.
        R.insert(R.end(), T.rbegin(), T.rend() - 1);
        const std::vector<double> fr = frac(R, closed);
        if (score(B, fb, R, fr) < score(B, fb, T, ft)) {
            T = std::move(R);
            ft = fr;
        }
    }
    const std::size_t sb = closed ? nb : nb - 1, st = closed ? nt : nt - 1;
    // Half-width of the search band as a fraction of length: with 50 points in the shorter
    // sequence it is 0.02 + 0.04 = 0.06.
    const double guard = 0.02 + 2.0 / double(std::max<std::size_t>(2, std::min(nb, nt)));
    std::vector<std::size_t> lo(sb + 1), hi(sb + 1);
    for (std::size_t i = 0; i <= sb; ++i) {
        const double f = fb[i];
        lo[i] = std::min(std::size_t(std::lower_bound(ft.begin(), ft.end(), f - guard) - ft.begin()), st);
        const auto up = std::upper_bound(ft.begin(), ft.end(), f + guard) - ft.begin();
        hi[i] = up == 0 ? 0 : std::min(std::size_t(up - 1), st);
    }
    lo[0] = 0;
    hi[sb] = st;
    // Adjacent rows must share a column, or no border step could cross from one to the next and
    // the end would be unreachable.
    for (std::size_t i = 1; i <= sb; ++i) {
        if (lo[i] > hi[i - 1]) lo[i] = hi[i - 1];
        if (hi[i] < lo[i]) hi[i] = lo[i];
    }
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<std::vector<double>> tot(sb + 1);
    std::vector<std::vector<char>> from_border(sb + 1);
    auto cost = [&](std::size_t i, std::size_t j) { return (B[i % nb] - T[j % nt]).norm(); };
    // tot holds the least summed length of the edges joining the two sequences on a walk from (0,
    // 0) to (i, j). On a tie the border step wins.
    for (std::size_t i = 0; i <= sb; ++i) {
        tot[i].assign(hi[i] - lo[i] + 1, inf);
        from_border[i].assign(hi[i] - lo[i] + 1, 0);
        for (std::size_t j = lo[i]; j <= hi[i]; ++j) {
            const double c = cost(i, j);
            double up = inf, left = inf;
            if (i == 0) {
                if (j == lo[0]) {
                    tot[0][0] = 0.0;
                    continue;
                }
            } else if (j >= lo[i - 1] && j <= hi[i - 1]) {
                up = tot[i - 1][j - lo[i - 1]] + c;
            }
            if (j > lo[i]) left = tot[i][j - 1 - lo[i]] + c;
            if (up <= left && up < inf) {
                tot[i][j - lo[i]] = up;
                from_border[i][j - lo[i]] = 1;
            } else {
                tot[i][j - lo[i]] = left;
            }
        }
    }
    std::vector<char> moves;  // 1 border, 0 waterline
    std::size_t i = sb, j = st;
    // Walks back from the far corner, so the moves come out last first and are reversed
    // afterwards.
    while (i > 0 || j > 0) {
        const bool border = i > 0 && j >= lo[i] && j <= hi[i] && from_border[i][j - lo[i]];
        moves.push_back(border);
        if (border)
            --i;
        else if (j > 0)
            --j;
        else
            --i;
    }
    std::reverse(moves.begin(), moves.end());
    std::vector<Tri3> out;
    i = j = 0;
    // Both triangle forms run along the shared joining edge in opposite directions, which keeps
    // the strip's orientation consistent. A closed strip of 4 border and 6 waterline points has 10
    // triangles.
    for (const char m : moves) {
        if (m) {
            out.push_back({B[i % nb], B[(i + 1) % nb], T[j % nt]});
            ++i;
        } else {
            out.push_back({B[i % nb], T[(j + 1) % nt], T[j % nt]});
            ++j;
        }
    }
    return out;
}

}  // namespace morcela::offset
