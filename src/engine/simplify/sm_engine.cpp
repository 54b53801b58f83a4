/*
 * Carries a decimation job through files: the input is written to an archive, run_worker reads it,
 * decimates it whole or group by group, and writes output and status, and read_output cuts the
 * result back into groups. The readers check the arrays on arrival, so the worker indexes them
 * without further tests. Position k in the processing order is the common thread: it selects the
 * target, the face list, the progress number and the output group. Faces in each output group
 * count from that group's own first point.
 */
#include "simplify/sm_engine.hpp"

#include "core/atomic_file.hpp"
#include "core/npz.hpp"
#include "simplify/sm_decimate.hpp"
#include "simplify/sm_meshopt.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <unordered_map>

namespace morcela::simplify {

namespace fs = std::filesystem;
using core::NpyArray;
using core::NpyError;

namespace {

// No archive member may hold more values than this (about 2^31 triangles).
constexpr std::uint64_t MAX_ELEMENTS = std::uint64_t{3} << 31;

// The reference points into arrays, so the map must outlive it.
const NpyArray& member(const core::NpzArrays& arrays, const std::string& name) {
    const auto it = arrays.find(name);
    if (it == arrays.end()) throw NpyError("exchange archive has no '" + name + "'");
    return it->second;
}

// Checks the type as well as the size, so an integer 0 or 1 is refused.
bool scalar_bool(const NpyArray& array, const std::string& name) {
    if (array.dtype() != core::NpyDtype::Bool || array.size() != 1) throw NpyError("'" + name + "' is not a boolean scalar");
    return array.as<bool>()[0];
}

template <typename T>
std::vector<T> flat(const NpyArray& array) {
    return array.as<T>();
}

NpyArray faces_array(const FacesI64& faces) { return core::npy_from_eigen(faces); }

}  // namespace

void write_input(const fs::path& path, const EngineInput& input) {
    core::NpzArrays arrays;
    arrays["points"] = core::npy_from_eigen(input.points);
    arrays["faces"] = core::npy_from_eigen(input.faces);
    // The empty shape makes this a zero-dimensional value, the single element scalar_bool expects.
    // group and order are written even for a one-block job, where they are empty.
    arrays["single"] = NpyArray(std::vector<bool>{input.single}, {});
    arrays["group"] = NpyArray(input.group);
    arrays["order"] = NpyArray(input.order);
    arrays["targets"] = NpyArray(input.targets);
    arrays["preserve_border"] = NpyArray(std::vector<bool>{input.preserve_border}, {});
    core::write_npz(path, arrays);
}

EngineInput read_input(const fs::path& path) {
    const core::NpzArrays arrays =
        core::read_npz(path, {{"points", "faces", "single", "group", "order", "targets", "preserve_border"}, MAX_ELEMENTS});
    EngineInput input;
    input.points = core::npy_to_eigen<Eigen::MatrixX3d>(member(arrays, "points"));
    input.faces = core::npy_to_eigen<Eigen::MatrixX3i>(member(arrays, "faces"));
    input.single = scalar_bool(member(arrays, "single"), "single");
    input.targets = flat<std::int64_t>(member(arrays, "targets"));
    input.preserve_border = scalar_bool(member(arrays, "preserve_border"), "preserve_border");
    const Eigen::Index n = input.points.rows();
    if (!input.points.allFinite()) throw NpyError("'points' holds a value that is not finite");
    // The size test guards minCoeff and maxCoeff, which Eigen does not allow on an empty matrix.
    // With no points at all, n is 0 and any face is refused.
    if (input.faces.size() > 0 && (input.faces.minCoeff() < 0 || input.faces.maxCoeff() >= n))
        throw NpyError("'faces' refers to a point outside 'points'");
    for (const std::int64_t target : input.targets)
        if (target < 0) throw NpyError("negative target " + std::to_string(target));
    // A one-block job uses only targets[0]; group and order stay empty in the result whatever the
    // archive holds.
    if (input.single) {
        if (input.targets.empty()) throw NpyError("no target for the one-block decimation");
    } else {
        // Group numbers are not compared with order here: a face whose group is not listed passes,
        // and run_worker leaves it out of the output.
        input.group = flat<std::int32_t>(member(arrays, "group"));
        input.order = flat<std::int64_t>(member(arrays, "order"));
        if (input.group.size() != static_cast<std::size_t>(input.faces.rows()))
            throw NpyError("'group' has " + std::to_string(input.group.size()) + " values for " +
                           std::to_string(input.faces.rows()) + " faces");
        if (input.targets.size() != input.order.size())
            throw NpyError("'targets' has " + std::to_string(input.targets.size()) + " values for " +
                           std::to_string(input.order.size()) + " groups");
    }
    return input;
}

void write_output(const fs::path& path, const std::vector<Decimated>& groups) {
    Eigen::Index n_points = 0, n_faces = 0;
    // One offset more than there are groups: groups of 4 and 3 points give 0, 4, 7, so group k
    // spans offsets k to k+1. No groups at all give a lone 0, which read_output turns back into an
    // empty list.
    std::vector<std::int64_t> pts_offsets{0}, faces_offsets{0};
    for (const Decimated& g : groups) {
        n_points += g.points.rows();
        n_faces += g.faces.rows();
        pts_offsets.push_back(n_points);
        faces_offsets.push_back(n_faces);
    }
    Eigen::MatrixX3d points(n_points, 3);
    FacesI64 faces(n_faces, 3);
    Eigen::Index p = 0, f = 0;
    for (const Decimated& g : groups) {
        points.middleRows(p, g.points.rows()) = g.points;
        // Copied without adding the point offset, so the indices stay local to their group.
        faces.middleRows(f, g.faces.rows()) = g.faces;
        p += g.points.rows();
        f += g.faces.rows();
    }
    core::NpzArrays arrays;
    arrays["points"] = core::npy_from_eigen(points);
    arrays["faces"] = faces_array(faces);
    arrays["pts_offsets"] = NpyArray(pts_offsets);
    arrays["faces_offsets"] = NpyArray(faces_offsets);
    core::write_npz(path, arrays);
}

std::vector<Decimated> read_output(const fs::path& path) {
    const core::NpzArrays arrays =
        core::read_npz(path, {{"points", "faces", "pts_offsets", "faces_offsets"}, MAX_ELEMENTS});
    const auto points = core::npy_to_eigen<Eigen::MatrixX3d>(member(arrays, "points"));
    const auto faces = core::npy_to_eigen<FacesI64>(member(arrays, "faces"));
    const auto pts_offsets = flat<std::int64_t>(member(arrays, "pts_offsets"));
    const auto faces_offsets = flat<std::int64_t>(member(arrays, "faces_offsets"));
    // An empty offset list is refused here because even an output without groups has its leading
    // 0, and because front() and back() below need an element.
    if (pts_offsets.empty() || pts_offsets.size() != faces_offsets.size())
        throw NpyError("output offsets of different lengths");
    if (pts_offsets.front() != 0 || faces_offsets.front() != 0) throw NpyError("output offsets do not start at 0");
    if (pts_offsets.back() != points.rows() || faces_offsets.back() != faces.rows())
        throw NpyError("output offsets do not end at the array sizes");
    std::vector<Decimated> groups;
    groups.reserve(pts_offsets.size() - 1);
    for (std::size_t k = 0; k + 1 < pts_offsets.size(); ++k) {
        const std::int64_t p0 = pts_offsets[k], p1 = pts_offsets[k + 1];
        const std::int64_t f0 = faces_offsets[k], f1 = faces_offsets[k + 1];
        if (p1 < p0 || f1 < f0) throw NpyError("output offsets decrease");
        Decimated g;
        g.points = points.middleRows(p0, p1 - p0);
        g.faces = faces.middleRows(f0, f1 - f0);
        // Compared with the group's own point count, not that of the whole array, since faces are
        // numbered within their group.
        if (g.faces.size() > 0 && (g.faces.minCoeff() < 0 || g.faces.maxCoeff() >= p1 - p0))
            throw NpyError("output group " + std::to_string(k) + " refers to a point outside its own");
        if (!g.points.allFinite()) throw NpyError("output group " + std::to_string(k) + " holds a value that is not finite");
        groups.push_back(std::move(g));
    }
    return groups;
}

void _write_progress(const fs::path& folder, std::size_t k, std::size_t n) {
    try {
        const fs::path target = folder / PROGRESS_FILE;
        fs::path tmp = target;
        // Written beside the target and then renamed over it, so a reader polling progress.txt
        // does not meet a half-written line. The inner block closes the stream before the rename.
        tmp += ".tmp";
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << k << ' ' << n;
            if (!out) return;
        }
        // The error code keeps a failed rename from throwing; the previous progress then stays in
        // place, and the job goes on.
        std::error_code ec;
        fs::rename(tmp, target, ec);
    } catch (const std::exception&) {
    }
}

void _write_status(const fs::path& folder, const nlohmann::json& payload) {
    try {
        // The replace handler matters for error texts: a message with invalid UTF-8 would make a
        // strict dump throw, and the status would be lost with it.
        core::write_file_atomically(folder / STATUS_FILE, [&](std::ostream& out) {
            out << payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        });
    } catch (const std::exception&) {
    }
}

Decimator load_decimator() {
    return [](const Eigen::MatrixX3d& points, const Eigen::MatrixX3i& faces, std::int64_t target, bool preserve_border) {
        // Only an empty result leads to the edge collapse. An exception from _simplify_meshopt
        // passes through to the caller without a second attempt.
        if (std::optional<Decimated> fast = _simplify_meshopt(points, faces, target, preserve_border)) return std::move(*fast);
        return _simplify_one(points, faces, target, preserve_border);
    };
}

namespace {

// The faces of group g (in increasing face order) on their own points, numbered in increasing
// order of the original point index.
void sub_mesh(const EngineInput& input, const std::vector<Eigen::Index>& face_ids, Eigen::MatrixX3d& points,
              Eigen::MatrixX3i& faces) {
    // Sorted and without duplicates, this list is both the new numbering and its lookup table: the
    // new index of a point is its place in the list.
    std::vector<std::int32_t> used;
    used.reserve(face_ids.size() * 3);
    for (const Eigen::Index f : face_ids)
        for (int c = 0; c < 3; ++c) used.push_back(input.faces(f, c));
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    points.resize(static_cast<Eigen::Index>(used.size()), 3);
    for (std::size_t i = 0; i < used.size(); ++i) points.row(static_cast<Eigen::Index>(i)) = input.points.row(used[i]);
    // A face on points 7, 2, 9 gives the list 2, 7, 9 and becomes 1, 0, 2. lower_bound always
    // finds the exact value, as every corner was put in the list above.
    faces.resize(static_cast<Eigen::Index>(face_ids.size()), 3);
    for (std::size_t i = 0; i < face_ids.size(); ++i)
        for (int c = 0; c < 3; ++c)
            faces(static_cast<Eigen::Index>(i), c) = static_cast<int>(
                std::lower_bound(used.begin(), used.end(), input.faces(face_ids[i], c)) - used.begin());
}

// NpyError is tested first so that a more general type cannot claim it. The invalid_argument case
// includes the missing-point error of _simplify_one; whatever matches none of the three becomes
// RuntimeError.
std::string error_kind(const std::exception& error) {
    if (dynamic_cast<const NpyError*>(&error)) return "NpyError";
    if (dynamic_cast<const std::bad_alloc*>(&error)) return "MemoryError";
    if (dynamic_cast<const std::invalid_argument*>(&error)) return "ValueError";
    return "RuntimeError";
}

}  // namespace

// The steps run in a fixed order: folder, decimator, input, work, output, status. Without a folder
// there is nowhere to put a status, so that case is told by the exit code alone. Exceptions not
// derived from std::exception are not caught here and reach the caller.
int run_worker(const DecimatorLoader& loader) {
    // getenv needs a terminated string, which a string_view does not promise; the temporary lives
    // until the call has returned.
    const char* env_dir = std::getenv(std::string(ENV_DIR).c_str());
    const fs::path folder = env_dir ? fs::path(env_dir) : fs::path();
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) return EXIT_NO_FOLDER;

    Decimator decimate;
    try {
        decimate = loader();
        // An empty function counts as a failed load, so it is reported as ImportError here and not
        // as a failed call in the middle of the job.
        if (!decimate) throw DecimatorUnavailable("no decimator");
    } catch (const std::exception& error) {
        _write_status(folder, {{"ok", false}, {"error", error.what()}, {"error_type", "ImportError"}});
        return EXIT_UNAVAILABLE;
    }

    try {
        const EngineInput input = read_input(folder / INPUT_FILE);
        std::vector<Decimated> results;
        if (input.single) {
            _write_progress(folder, 0, 1);
            results.push_back(decimate(input.points, input.faces, input.targets[0], input.preserve_border));
        } else {
            const std::size_t n = input.order.size();
            std::unordered_map<std::int64_t, std::size_t> position;
            // emplace keeps the first position of a repeated group number, which the test for
            // first below depends on.
            for (std::size_t k = 0; k < n; ++k) position.emplace(input.order[k], k);
            std::vector<std::vector<Eigen::Index>> faces_of(n);
            // One pass sorts the faces into their positions. With order 4, 1 and face groups 1, 4,
            // 4, position 0 gets faces 1 and 2, and position 1 gets face 0.
            for (Eigen::Index f = 0; f < input.faces.rows(); ++f) {
                const auto it = position.find(input.group[static_cast<std::size_t>(f)]);
                if (it != position.end()) faces_of[it->second].push_back(f);
            }
            for (std::size_t k = 0; k < n; ++k) {
                // k is the number of positions already finished, so the file does not reach n of
                // n; completion shows in the status and the exit code.
                _write_progress(folder, k, n);
                // A group number listed twice decimates its faces once, at its first place.
                const bool first = position.at(input.order[k]) == k;
                Eigen::MatrixX3d points(0, 3);
                Eigen::MatrixX3i faces(0, 3);
                // The group is cut out on its own, so an edge shared with another colour becomes
                // open border in both sub-meshes. preserve_border is what holds those frontiers in
                // place while each side is decimated separately.
                if (first) sub_mesh(input, faces_of[k], points, faces);
                // A repeated number or a group without faces still adds an empty result, so output
                // group k keeps matching order[k] and targets[k].
                results.push_back(faces.rows() > 0 ? decimate(points, faces, input.targets[k], input.preserve_border)
                                                   : Decimated{Eigen::MatrixX3d(0, 3), FacesI64(0, 3)});
                // Swapping with an empty vector gives the memory back, where clear() would keep
                // the capacity until the job ends.
                std::vector<Eigen::Index>().swap(faces_of[k]);
            }
        }
        // Comes before the status, so ok is reported only after the output was written; if writing
        // throws, the handler below records the failure instead.
        write_output(folder / OUTPUT_FILE, results);
        _write_status(folder, {{"ok", true}, {"groups", results.size()}});
        return EXIT_DONE;
    } catch (const std::exception& error) {
        _write_status(folder, {{"ok", false}, {"error", error.what()}, {"error_type", error_kind(error)}});
        return EXIT_JOB_ERROR;
    }
}

}  // namespace morcela::simplify
