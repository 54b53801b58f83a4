#include "geom/triangle_wrapper.hpp"

#include "core/text_format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csetjmp>
#include <compare>
#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

// triangle.h includes <stdlib.h>; <cstdlib> above keeps that include out of the C block.
extern "C" {
#define REAL double
#define VOID void
#define ANSI_DECLARATORS
#include <triangle.h>
}

namespace morcela::geom {
namespace {

constexpr double kMaxCoordinate = 1e30;
constexpr double kMinExtent = 1e-30;
constexpr double kRelativeTolerance = 1e-12;
constexpr double kMaxMinAngle = 34.0;
constexpr Eigen::Index kMaxPoints = 50'000'000;  // Triangle sizes its arrays with int

[[noreturn]] void refuse(const std::string& message) { throw TriangulateError("triangulate: " + message); }

std::string number_text(double v) {
    std::ostringstream out;
    out.precision(6);
    out << v;
    return out.str();
}

std::string point_text(double x, double y) {
    std::ostringstream out;
    out.precision(17);
    out << "(" << x << ", " << y << ")";
    return out.str();
}

struct Switches {
    std::string text;  // what Triangle gets
    bool poly = false;
    bool refine = false;
    long long steiner_limit = -1;
};

// Reads the number after a switch the way Triangle does (digits and dots), but strictly.
double read_number(std::string_view s, std::size_t& i, char sw, bool integer) {
    std::size_t start = i;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || (!integer && s[i] == '.'))) ++i;
    std::string_view digits = s.substr(start, i - start);
    if (digits.empty() || digits.size() > 32 || std::count(digits.begin(), digits.end(), '.') > 1 || digits == ".")
        refuse(std::string("switch '") + sw + "' needs a number, got \"" + std::string(digits) + "\"");
    double value = 0.0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size())
        refuse(std::string("switch '") + sw + "' has a bad number \"" + std::string(digits) + "\"");
    return value;
}

Switches parse_switches(std::string_view s, Eigen::Index n_points) {
    Switches out;
    int ys = 0;
    for (std::size_t i = 0; i < s.size();) {
        char c = s[i++];
        switch (c) {
            case 'p':
                out.poly = true;
                out.text += c;
                break;
            case 'D':
            case 'c': out.text += c; break;
            case 'z':
            case 'Q': break;  // added below
            case 'Y':
                if (++ys > 2) refuse("switch 'Y' given more than twice");
                out.text += c;
                break;
            case 'q': {
                out.refine = true;
                out.text += c;
                if (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) {
                    std::size_t start = i;
                    double angle = read_number(s, i, 'q', false);
                    if (angle > kMaxMinAngle)
                        refuse("minimum angle " + std::string(s.substr(start, i - start)) +
                               " is above 34 degrees; Triangle may not terminate");
                    out.text += s.substr(start, i - start);
                }
                break;
            }
            case 'a': {
                out.refine = true;
                std::size_t start = i;
                double area = read_number(s, i, 'a', false);
                if (!(area > 0.0) || !std::isfinite(area)) refuse("maximum area must be greater than zero");
                out.text += c;
                out.text += s.substr(start, i - start);
                break;
            }
            case 'S': {
                std::size_t start = i;
                double limit = read_number(s, i, 'S', true);
                if (limit > static_cast<double>(kMaxPoints - n_points))
                    refuse("Steiner point limit " + std::string(s.substr(start, i - start)) + " is too large");
                out.steiner_limit = static_cast<long long>(limit);
                out.text += c;
                out.text += s.substr(start, i - start);
                break;
            }
            default: refuse(std::string("switch '") + c + "' is not supported (use p, q, a, Y, D, c, S)");
        }
    }
    if (out.refine && out.steiner_limit < 0) {
        const long long wanted = std::max<long long>(kDefaultSteinerLimit, 4LL * n_points);
        out.steiner_limit = std::clamp<long long>(kMaxPoints - n_points, 0, wanted);
        out.text += "S" + std::to_string(out.steiner_limit);
    }
    out.text += "zQ";
    return out;
}

// Items filed by the cell of a sparse uniform grid, sorted by cell.
class SparseGrid {
public:
    struct Cell {
        std::int64_t c, r;
        auto operator<=>(const Cell&) const = default;
    };
    struct Entry {
        Cell cell;
        Eigen::Index item;
    };

    SparseGrid(double x0, double y0, double cell) : x0_(x0), y0_(y0), cell_(cell) {}

    std::int64_t col(double x) const { return static_cast<std::int64_t>(std::floor((x - x0_) / cell_)); }
    std::int64_t row(double y) const { return static_cast<std::int64_t>(std::floor((y - y0_) / cell_)); }
    double col_start(std::int64_t c) const { return x0_ + static_cast<double>(c) * cell_; }

    void add(std::int64_t c, std::int64_t r, Eigen::Index item) { entries_.push_back({{c, r}, item}); }
    const std::vector<Entry>& sorted() {
        std::sort(entries_.begin(), entries_.end(),
                  [](const Entry& a, const Entry& b) { return std::tie(a.cell, a.item) < std::tie(b.cell, b.item); });
        return entries_;
    }

private:
    double x0_, y0_, cell_;
    std::vector<Entry> entries_;
};

// Pairs of points closer than tol (or equal) are refused.
void check_spacing(const Eigen::MatrixX2d& P, double tol) {
    const Eigen::Index n = P.rows();
    // Cells of 2 tol: close pairs sit in the same or neighbouring cells.
    SparseGrid grid(P.col(0).minCoeff(), P.col(1).minCoeff(), 2.0 * tol);
    for (Eigen::Index i = 0; i < n; ++i) grid.add(grid.col(P(i, 0)), grid.row(P(i, 1)), i);
    const auto& e = grid.sorted();
    auto compare = [&](Eigen::Index i, Eigen::Index j) {
        if (i > j) std::swap(i, j);
        const double dx = P(j, 0) - P(i, 0), dy = P(j, 1) - P(i, 1);
        if (dx == 0.0 && dy == 0.0)
            refuse("points " + std::to_string(i) + " and " + std::to_string(j) + " are both at " +
                   point_text(P(i, 0), P(i, 1)) + "; merge them and share the index");
        const double d = std::hypot(dx, dy);
        if (d <= tol)
            refuse("points " + std::to_string(i) + " and " + std::to_string(j) + " are only " + number_text(d) +
                   " apart near " + point_text(P(i, 0), P(i, 1)));
    };
    // Each pair once: the same column upwards, then the next column from one row below.
    std::size_t next_col = 0;
    for (std::size_t a = 0; a < e.size(); ++a) {
        const SparseGrid::Cell cell = e[a].cell;
        for (std::size_t b = a + 1; b < e.size() && e[b].cell.c == cell.c && e[b].cell.r <= cell.r + 1; ++b)
            compare(e[a].item, e[b].item);
        const SparseGrid::Cell from{cell.c + 1, cell.r - 1};
        while (next_col < e.size() && e[next_col].cell < from) ++next_col;
        for (std::size_t b = next_col; b < e.size() && e[b].cell.c == from.c && e[b].cell.r <= cell.r + 1; ++b)
            compare(e[a].item, e[b].item);
    }
}

double point_segment_distance(double px, double py, double ax, double ay, double bx, double by) {
    const double ux = bx - ax, uy = by - ay;
    const double len2 = ux * ux + uy * uy;
    double t = len2 > 0.0 ? ((px - ax) * ux + (py - ay) * uy) / len2 : 0.0;
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(px - (ax + t * ux), py - (ay + t * uy));
}

// Points on or within tol of a segment they do not end are refused.
void check_points_off_segments(const Eigen::MatrixX2d& P, const Eigen::MatrixX2i& S, double tol) {
    const Eigen::Index n = P.rows(), s = S.rows();
    if (s == 0) return;
    // Cells twice the mean segment length: each segment and point is filed in a few cells.
    double length_sum = 0.0;
    for (Eigen::Index k = 0; k < s; ++k) length_sum += (P.row(S(k, 0)) - P.row(S(k, 1))).cwiseAbs().sum();
    const double cell = std::max(2.0 * length_sum / static_cast<double>(s), 4.0 * tol);
    SparseGrid grid(P.col(0).minCoeff(), P.col(1).minCoeff(), cell);
    for (Eigen::Index k = 0; k < s; ++k) {
        const double ax = P(S(k, 0), 0), ay = P(S(k, 0), 1), bx = P(S(k, 1), 0), by = P(S(k, 1), 1);
        const double x_lo = std::min(ax, bx), x_hi = std::max(ax, bx);
        const double y_lo = std::min(ay, by), y_hi = std::max(ay, by);
        for (std::int64_t c = grid.col(x_lo - tol); c <= grid.col(x_hi + tol); ++c) {
            // y span of the segment over this column widened by tol (which dwarfs rounding)
            double y0 = y_lo, y1 = y_hi;
            if (bx != ax) {
                const double u0 = std::clamp(grid.col_start(c) - tol, x_lo, x_hi);
                const double u1 = std::clamp(grid.col_start(c + 1) + tol, x_lo, x_hi);
                const double ya = ay + (by - ay) * ((u0 - ax) / (bx - ax));
                const double yb = ay + (by - ay) * ((u1 - ax) / (bx - ax));
                y0 = std::max(y_lo, std::min(ya, yb));
                y1 = std::min(y_hi, std::max(ya, yb));
                if (y0 > y1) std::swap(y0, y1);
            }
            for (std::int64_t r = grid.row(y0 - tol); r <= grid.row(y1 + tol); ++r) grid.add(c, r, k);
        }
    }
    const auto& segments = grid.sorted();
    // The points filed in the same cells, then both lists walked together.
    SparseGrid points_grid(P.col(0).minCoeff(), P.col(1).minCoeff(), cell);
    for (Eigen::Index i = 0; i < n; ++i) points_grid.add(points_grid.col(P(i, 0)), points_grid.row(P(i, 1)), i);
    const auto& points = points_grid.sorted();
    std::size_t first = 0;
    for (const auto& p : points) {
        while (first < segments.size() && segments[first].cell < p.cell) ++first;
        for (std::size_t at = first; at < segments.size() && segments[at].cell == p.cell; ++at) {
            const Eigen::Index i = p.item, k = segments[at].item;
            const int a = S(k, 0), b = S(k, 1);
            if (a == i || b == i) continue;
            const double d = point_segment_distance(P(i, 0), P(i, 1), P(a, 0), P(a, 1), P(b, 0), P(b, 1));
            if (d <= tol)
                refuse("point " + std::to_string(i) + " at " + point_text(P(i, 0), P(i, 1)) + " lies on segment " +
                       std::to_string(k) + " (" + std::to_string(a) + "-" + std::to_string(b) +
                       "); refinement needs the segment split there");
        }
    }
}

void check_input(const TriangulateInput& in, const Switches& sw) {
    const Eigen::MatrixX2d& P = in.points;
    const Eigen::Index n = P.rows();
    if (n < 3) refuse("needs at least 3 points, got " + std::to_string(n));
    if (n > kMaxPoints) refuse("too many points (" + std::to_string(n) + ")");
    for (Eigen::Index i = 0; i < n; ++i) {
        if (!std::isfinite(P(i, 0)) || !std::isfinite(P(i, 1)))
            refuse("point " + std::to_string(i) + " is not finite " + point_text(P(i, 0), P(i, 1)));
        if (std::abs(P(i, 0)) > kMaxCoordinate || std::abs(P(i, 1)) > kMaxCoordinate)
            refuse("point " + std::to_string(i) + " is beyond +-1e30 " + point_text(P(i, 0), P(i, 1)));
    }
    if ((in.segments.rows() > 0 || in.holes.rows() > 0) && !sw.poly) refuse("segments and holes need the 'p' switch");
    if (in.segments.rows() > kMaxPoints) refuse("too many segments (" + std::to_string(in.segments.rows()) + ")");
    for (Eigen::Index k = 0; k < in.segments.rows(); ++k) {
        const int a = in.segments(k, 0), b = in.segments(k, 1);
        if (a < 0 || a >= n || b < 0 || b >= n)
            refuse("segment " + std::to_string(k) + " (" + std::to_string(a) + "-" + std::to_string(b) +
                   ") has an end outside the " + std::to_string(n) + " points");
        if (a == b)
            refuse("segment " + std::to_string(k) + " has zero length: both ends are point " + std::to_string(a));
        if (P(a, 0) == P(b, 0) && P(a, 1) == P(b, 1))
            refuse("segment " + std::to_string(k) + " has zero length: points " + std::to_string(a) + " and " +
                   std::to_string(b) + " are both at " + point_text(P(a, 0), P(a, 1)));
    }
    if (in.holes.rows() > kMaxPoints) refuse("too many holes (" + std::to_string(in.holes.rows()) + ")");
    for (Eigen::Index h = 0; h < in.holes.rows(); ++h) {
        const double x = in.holes(h, 0), y = in.holes(h, 1);
        if (!std::isfinite(x) || !std::isfinite(y) || std::abs(x) > kMaxCoordinate || std::abs(y) > kMaxCoordinate)
            refuse("hole " + std::to_string(h) + " is not a finite point within +-1e30 " + point_text(x, y));
    }
    const double extent =
        std::max(P.col(0).maxCoeff() - P.col(0).minCoeff(), P.col(1).maxCoeff() - P.col(1).minCoeff());
    if (extent == 0.0) refuse("all points are at " + point_text(P(0, 0), P(0, 1)));
    if (!(extent >= kMinExtent)) refuse("the points span only " + number_text(extent) + " (at least 1e-30 needed)");
    const double tol = kRelativeTolerance * std::max(extent, P.cwiseAbs().maxCoeff());
    check_spacing(P, tol);
    if (sw.refine) check_points_off_segments(P, in.segments, tol);
}

// Everything Triangle allocated in one output record; holelist and regionlist point at our input.
struct TriangleOutput {
    triangulateio io{};
    TriangleOutput() = default;
    TriangleOutput(const TriangleOutput&) = delete;
    TriangleOutput& operator=(const TriangleOutput&) = delete;
    ~TriangleOutput() {
        for (void* p : {static_cast<void*>(io.pointlist), static_cast<void*>(io.pointattributelist),
                        static_cast<void*>(io.pointmarkerlist), static_cast<void*>(io.trianglelist),
                        static_cast<void*>(io.triangleattributelist), static_cast<void*>(io.trianglearealist),
                        static_cast<void*>(io.neighborlist), static_cast<void*>(io.segmentlist),
                        static_cast<void*>(io.segmentmarkerlist), static_cast<void*>(io.edgelist),
                        static_cast<void*>(io.edgemarkerlist), static_cast<void*>(io.normlist)})
            if (p) trifree(p);
    }
};

// Where triexit returns to while Triangle runs on this thread.
thread_local std::jmp_buf* triangle_exit = nullptr;

// Triangle's point location and sorting draw from a seed that every run restarts at 1; one per
// thread gives each run the sequence it would have alone.
thread_local unsigned long triangle_seed = 1;

// Quality refinement may try point after point that it cannot insert (a circumcentre that would
// split a segment it may not split): such attempts count against no Steiner limit, and the queue
// of bad triangles grows without end. Each run has a number of attempts and of bytes; past
// either, Triangle gives up as it does when an allocation fails.
struct RunLimits {
    long long attempts_left = -1;  // -1: no refinement, nothing counted
    long long bytes_left = -1;
};
thread_local RunLimits triangle_limits;
// The blocks the running call holds, freed when Triangle gives up (its pools are lost otherwise).
thread_local std::unordered_set<void*>* triangle_blocks = nullptr;
constexpr long long kAttemptsPerPoint = 16;
constexpr long long kMinAttempts = 100'000;
constexpr long long kBytesPerPoint = 4096;
constexpr long long kMinBytes = 256LL << 20;

// Runs Triangle; false when it gave up through triexit (an internal error or a failed
// allocation). Only C frames lie between here and triexit, so the jump skips no destructor.
bool run_triangle(char* switches, triangulateio* in, triangulateio* out) {
    std::unordered_set<void*> blocks;
    triangle_blocks = &blocks;
    std::jmp_buf here;
    if (setjmp(here) != 0) {
        triangle_exit = nullptr;
        triangle_blocks = nullptr;
        for (void* p : blocks) std::free(p);
        return false;
    }
    triangle_exit = &here;
    ::triangulate(switches, in, out, nullptr);
    triangle_exit = nullptr;
    triangle_blocks = nullptr;  // what is left is the output's
    return true;
}

}  // namespace

TriangulateResult triangulate(const TriangulateInput& in, std::string_view switches) {
    const Eigen::Index n = in.points.rows();
    Switches sw = parse_switches(switches, n);
    check_input(in, sw);

    std::vector<double> points(static_cast<std::size_t>(2 * n));
    for (Eigen::Index i = 0; i < n; ++i) {
        points[2 * i] = in.points(i, 0);
        points[2 * i + 1] = in.points(i, 1);
    }
    std::vector<int> segments(static_cast<std::size_t>(2 * in.segments.rows()));
    for (Eigen::Index k = 0; k < in.segments.rows(); ++k) {
        segments[2 * k] = in.segments(k, 0);
        segments[2 * k + 1] = in.segments(k, 1);
    }
    std::vector<double> holes(static_cast<std::size_t>(2 * in.holes.rows()));
    for (Eigen::Index h = 0; h < in.holes.rows(); ++h) {
        holes[2 * h] = in.holes(h, 0);
        holes[2 * h + 1] = in.holes(h, 1);
    }

    triangulateio tin{};
    tin.pointlist = points.data();
    tin.numberofpoints = static_cast<int>(n);
    tin.segmentlist = segments.empty() ? nullptr : segments.data();
    tin.numberofsegments = static_cast<int>(in.segments.rows());
    tin.holelist = holes.empty() ? nullptr : holes.data();
    tin.numberofholes = static_cast<int>(in.holes.rows());

    TriangleOutput out;
    {
        // Triangle reads the numbers of its switches with strtod.
        const core::ClassicNumbers classic;
        triangle_seed = 1;
        const long long points = static_cast<long long>(n) + std::max(0LL, sw.steiner_limit);
        triangle_limits = sw.refine ? RunLimits{std::max(kMinAttempts, kAttemptsPerPoint * points),
                                                std::max(kMinBytes, kBytesPerPoint * points)}
                                    : RunLimits{};
        // Triangle giving up is an error, never an exit; what it held is freed.
        const bool ran = run_triangle(sw.text.data(), &tin, &out.io);
        const RunLimits left = std::exchange(triangle_limits, RunLimits{});
        if (!ran) {
            out.io = triangulateio{};
            if (left.attempts_left == 0) refuse("quality refinement ran away (points it could not insert)");
            if (left.bytes_left == 0) refuse("quality refinement went past its memory limit");
            refuse("Triangle gave up (internal error or out of memory)");
        }
    }

    const triangulateio& o = out.io;
    const int np = o.numberofpoints, nt = o.numberoftriangles, ns = o.numberofsegments;
    if (np < n || (np > 0 && !o.pointlist)) throw TriangulateError("triangulate: Triangle returned a bad point list");
    if (nt < 0 || (nt > 0 && (!o.trianglelist || o.numberofcorners != 3)))
        throw TriangulateError("triangulate: Triangle returned a bad triangle list");
    if (sw.poly && (ns < 0 || (ns > 0 && !o.segmentlist)))
        throw TriangulateError("triangulate: Triangle returned a bad segment list");

    TriangulateResult result;
    result.points.resize(np, 2);
    for (int i = 0; i < np; ++i) {
        result.points(i, 0) = o.pointlist[2 * i];
        result.points(i, 1) = o.pointlist[2 * i + 1];
    }
    if (!result.points.allFinite()) throw TriangulateError("triangulate: Triangle returned a point that is not finite");
    auto index = [&](int v) {
        if (v < 0 || v >= np) throw TriangulateError("triangulate: Triangle returned an index outside its points");
        return v;
    };
    result.triangles.resize(nt, 3);
    for (int t = 0; t < nt; ++t)
        for (int c = 0; c < 3; ++c) result.triangles(t, c) = index(o.trianglelist[3 * t + c]);
    result.segments.resize(sw.poly ? ns : 0, 2);
    for (Eigen::Index k = 0; k < result.segments.rows(); ++k)
        for (int c = 0; c < 2; ++c) result.segments(k, c) = index(o.segmentlist[2 * k + c]);
    result.steiner_limit_reached = sw.refine && np - n >= sw.steiner_limit;
    return result;
}

}  // namespace morcela::geom

// Triangle ends the process through triexit on an internal error or a failed allocation; this
// definition takes the library's place and returns to the call that is running instead.
extern "C" void triexit(int status) {
    if (std::jmp_buf* back = morcela::geom::triangle_exit) std::longjmp(*back, status == 0 ? 1 : status);
    std::abort();
}

// The only state Triangle shares between runs is its exact-arithmetic constants, which every run
// recomputes in place (a run beside it would read them half-made), and its random seed. These two
// definitions take the library's place: the constants are computed once by the library's own
// function and only read afterwards, and the seed is the running thread's, so runs on several
// threads at once give what each gives alone.
extern "C" void exactinit() {
    static std::once_flag once;
    std::call_once(once, [] {
        using Init = void (*)();
        auto library_init = reinterpret_cast<Init>(dlsym(RTLD_NEXT, "exactinit"));
        if (!library_init) std::abort();  // no Triangle beside this definition: nothing could run
        library_init();
    });
}

extern "C" unsigned long randomnation(unsigned int choices) {
    unsigned long& seed = morcela::geom::triangle_seed;
    seed = (seed * 1366UL + 150889UL) % 714025UL;
    return seed / (714025UL / choices + 1);
}

// Counts the refinement's attempts against the running call's limit.
extern "C" void splittriangle(void* m, void* b, void* bad) {
    using Split = void (*)(void*, void*, void*);
    static const auto library_split = reinterpret_cast<Split>(dlsym(RTLD_NEXT, "splittriangle"));
    if (!library_split) std::abort();
    long long& left = morcela::geom::triangle_limits.attempts_left;
    if (left == 0) triexit(1);
    if (left > 0) --left;
    library_split(m, b, bad);
}

// Counts what the running call allocates against its limit.
extern "C" void* trimalloc(int size) {
    const auto bytes = static_cast<long long>(static_cast<unsigned>(size));  // as the library reads it
    long long& left = morcela::geom::triangle_limits.bytes_left;
    if (left >= 0) {
        if (bytes > left) {
            left = 0;
            triexit(1);
        }
        left -= bytes;
    }
    void* p = std::malloc(static_cast<std::size_t>(bytes));
    if (!p) triexit(1);
    bool filed = true;
    if (auto* blocks = morcela::geom::triangle_blocks) {
        try {
            blocks->insert(p);
        } catch (...) {
            filed = false;
        }
    }
    if (!filed) {
        std::free(p);
        triexit(1);
    }
    return p;
}

extern "C" void trifree(void* p) {
    if (auto* blocks = morcela::geom::triangle_blocks) blocks->erase(p);
    std::free(p);
}
