#pragma once

// The flat top of an interlocking cap, triangulated in a child process: the program's own
// executable started again with MORCELA_TRIANGLE_ENGINE=1, so that a native library that dies
// on a contour cannot take the window down. A dead child is relaunched once from the next
// method; a second death, or a death in the last method, raises CapEngineDied, which stops the
// whole extraction.

#include "core/error.hpp"

#include <Eigen/Core>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace morcela::extract {

inline constexpr const char* TRIANGLE_ENGINE_ENV = "MORCELA_TRIANGLE_ENGINE";
inline constexpr const char* TRIANGLE_DIR_ENV = "MORCELA_TRIANGLE_DIR";
inline constexpr const char* TRIANGLE_DIR_PREFIX = "mcl_triangle_";
inline constexpr double TRIANGLE_TIMEOUT_S = 120.0;
inline constexpr int MAX_ATTEMPTS = 2;
// Methods: 1 Triangle "pqY", 2 the polygon's own triangulation on its points, 3 ear-cut of the
// repaired polygon; 0 means none gave triangles.
inline constexpr int FIRST_STRATEGY = 1;
inline constexpr int LAST_STRATEGY = 3;

// The child's exit codes.
inline constexpr int TRIANGLE_EXIT_DONE = 0;
inline constexpr int TRIANGLE_EXIT_NO_FOLDER = 2;
inline constexpr int TRIANGLE_EXIT_IO = 4;

// The triangulation engine died and no further launch can take over. Not an ordinary cap
// failure: every builder lets it through, and the extraction stops.
class CapEngineDied : public InternalError {
public:
    CapEngineDied(const std::string& label, int method, const std::string& reason, int attempt);
    int method() const { return method_; }
    int attempt() const { return attempt_; }
    const std::string& reason() const { return reason_; }

private:
    int method_;
    int attempt_;
    std::string reason_;
};

// "none" without a code; "0x%08X" of the low 32 bits below 0 or above 65535; else decimal.
std::string describe_exit_code(std::optional<long long> code);

struct TopTriangulation {
    Eigen::MatrixX2d points;                       // methods 1 and 3: new points; 2: the input's
    Eigen::Matrix<std::int64_t, Eigen::Dynamic, 3> triangles;  // indices into points
    int method = 0;                                // 0: none (close the top with a fan)
};

// One method in this process: the triangles, or none when it gives none. Throws what the
// method throws.
std::optional<TopTriangulation> run_top_method(int method, const Eigen::MatrixX2d& vertices,
                                               const Eigen::MatrixX2i& segments);

struct IsolatedLaunch {
    // The executable started as the child; empty: the running program itself.
    std::filesystem::path program;
    double timeout_s = TRIANGLE_TIMEOUT_S;
};

// The top's 2D contour (n x 2, open) with its segments (i, i + 1 mod n), from method start.
// Method 0 comes back without points or triangles. Throws CapEngineDied; an output that
// cannot be read throws InternalError (that cap fails).
TopTriangulation triangulate_isolated(const Eigen::MatrixX2d& vertices, const Eigen::MatrixX2i& segments, int start = 1,
                                      const std::string& label = "", const IsolatedLaunch& launch = {});

// The child's whole job on the folder MORCELA_TRIANGLE_DIR names; returns the exit code.
int run_worker();
// The same on a given folder: 2 when it is not a private folder of this user.
int run_worker_in(const std::filesystem::path& folder);

}  // namespace morcela::extract
