#pragma once

// The parent side of the decimation child: the exchange folder, the child's start, its wait
// with cancel and progress, and its outcome read back.

#include "core/error.hpp"
#include "simplify/sm_engine.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace morcela::simplify {

// The child ended without a result (a crash, a kill, an exit without status).
class EngineStopped : public InternalError {
public:
    using InternalError::InternalError;
};
// The child could not load its decimation library.
class EngineUnavailable : public InternalError {
public:
    using InternalError::InternalError;
};
// The child reported a failure, or its result is malformed.
class EngineError : public InternalError {
public:
    using InternalError::InternalError;
};

// "no exit code", "signal 11", "exit code 0xC0000005", "exit code 4". A POSIX status is given
// as the exit code, or minus the signal number.
std::string _describe_exit_code(std::optional<long long> code);

struct IsolatedRun {
    std::filesystem::path program;       // the executable started as the child
    std::vector<std::string> arguments;  // none for the program itself
    // Group k of n begins (k from 0) with that many faces; group mode only.
    std::function<void(std::size_t k, std::size_t n, std::int64_t faces)> group_started;
    std::function<bool()> cancelled;
    double poll_seconds = 0.1;
};

// Runs the child on the mesh: one-block mode without group (one target), group mode with the
// group number of each face, the order of the groups, one target per position of order and
// the face count of each position. One (points, faces) pair per target. Throws
// Cancelled, EngineUnavailable, EngineError or EngineStopped; the exchange
// folder is removed and the child ended in every case.
std::vector<Decimated> _run_engine_isolated(const IsolatedRun& run, const Eigen::MatrixX3d& points,
                                            const Eigen::MatrixX3i& faces, const std::vector<std::int64_t>& targets,
                                            bool preserve_border,
                                            const std::vector<std::int32_t>* group = nullptr,
                                            const std::vector<std::int64_t>& order = {},
                                            const std::vector<std::int64_t>& sizes = {});

}  // namespace morcela::simplify
