/*
 * Holds the combined verdict of each box face behind one mutex and lets threads block until a face
 * is settled, and sorts boxes into a queue order by their positive-face partners. Writers change
 * the maps under the lock, then wake the waiters, which look everything up again. Part counts have
 * to be announced before the first verdict of a box, or a waiter may take one part's verdict as
 * the whole answer. Regions travel as plain rings, so no GEOS object passes between threads.
 */
#include "lap_joint/lap_registry.hpp"

#include "core/log.hpp"
#include "geom/geos_ops.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <tuple>

namespace morcela::lap_joint {

namespace {

const core::Logger& logger() { return core::get_logger("morcela.lap_joint.lap_registry"); }

using Clock = std::chrono::steady_clock;
using planning::BoxFace;
using planning::CubeSpec;

}  // namespace

geom::GeosGeom FaceVerdict::region_geometry() const {
    if (!region || region->empty()) return {};
    return geom::make_multipolygon(*region);
}

// Announcing a box can itself end a wait, since a face with a count of zero is answered at once,
// hence the wake-up.
void LapRegistry::expect_parts(const std::string& box, const planning::PerFace<int>& parts_per_face) {
    {
        std::lock_guard lock(mutex_);
        expected_[box] = parts_per_face;
    }
    changed_.notify_all();
}

void LapRegistry::set_face(const std::string& box, BoxFace face, bool built, const std::string& reason,
                           const GEOSGeometry* region) {
    // The rings are extracted before the lock is taken, so other threads are not held up by the
    // geometry work.
    std::optional<std::vector<geom::PolygonRings>> rings;
    if (region && !geom::is_empty(region)) rings = geom::polygon_rings(region);
    {
        std::lock_guard lock(mutex_);
        const std::pair key{box, face};
        auto it = verdicts_.find(key);
        if (it == verdicts_.end()) {
            verdicts_.emplace(key, FaceVerdict{built, reason, std::move(rings)});
        } else {
            // Another part of the box: the verdicts combine, whatever their order.
            FaceVerdict& v = it->second;
            v.built = v.built || built;
            // The parts' reasons, sorted and once each.
            std::set<std::string>& reasons = reasons_[key];
            // The first verdict stores its reason only in the verdict, so the set is seeded from
            // it here. Later v.reason is the joined text and must not go back in: "b" then "a"
            // gives "a; b".
            if (reasons.empty() && !v.reason.empty()) reasons.insert(v.reason);
            if (!reason.empty()) reasons.insert(reason);
            v.reason.clear();
            for (const auto& r : reasons) v.reason += (v.reason.empty() ? "" : "; ") + r;
            if (rings) {
                if (!v.region) v.region.emplace();
                v.region->insert(v.region->end(), rings->begin(), rings->end());
                // In an order of their own, not of the parts' arrival.
                std::stable_sort(v.region->begin(), v.region->end(), [](const auto& a, const auto& b) {
                    const auto key = [](const geom::PolygonRings& r) {
                        // A ring without points has no first vertex to read, so it gets a fixed
                        // key.
                        return r.exterior.rows() > 0 ? std::tuple(r.exterior(0, 0), r.exterior(0, 1), r.exterior.rows())
                                                     : std::tuple(0.0, 0.0, Eigen::Index(0));
                    };
                    return key(a) < key(b);
                });
            }
        }
        // Unbuilt verdicts count too; the total is compared with the announced number of parts.
        ++given_[key];
    }
    changed_.notify_all();
}

void LapRegistry::mark_cube_done(const std::string& box) {
    {
        std::lock_guard lock(mutex_);
        done_.insert(box);
    }
    changed_.notify_all();
}

void LapRegistry::abort() {
    {
        std::lock_guard lock(mutex_);
        aborted_ = true;
    }
    changed_.notify_all();
}

// The order of the checks matters: a settled verdict is returned even after an abort or past the
// deadline, while a partial one is dropped for an unbuilt answer in those cases.
FaceVerdict LapRegistry::wait_face(const std::string& box, BoxFace face, double timeout_s) {
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_s));
    std::unique_lock lock(mutex_);
    for (;;) {
        const auto expected = expected_.find(box);
        const auto given = given_.find({box, face});
        // With two parts announced and one verdict given, the face stays unsettled until the
        // second arrives or the box is marked done.
        const bool settled = expected == expected_.end() ||
                             (given != given_.end() && given->second >= expected->second[face]) || done_.count(box);
        if (auto it = verdicts_.find({box, face}); it != verdicts_.end() && settled) {
            const double waited = std::chrono::duration<double>(Clock::now() - start).count();
            if (waited > LAP_SLOW_WAIT_S)
                logger().debug("LapJoint[", box, "] ", face, ": verdict after ", waited, " s");
            return it->second;
        }
        // Reached only when no part gave a verdict, because a finished box counts as settled
        // above.
        if (done_.count(box)) return {false, "no verdict (box finished)", std::nullopt};
        if (expected != expected_.end() && expected->second[face] == 0)
            return {false, "no part of the box on this face", std::nullopt};
        if (aborted_) return {false, "split cancelled", std::nullopt};
        const auto now = Clock::now();
        if (now >= deadline)
            return {false, "time limit of " + std::to_string(static_cast<long long>(timeout_s)) + " s exceeded",
                    std::nullopt};
        const auto slice = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(LAP_POLL_SLICE_S));
        // The mutex is released while waiting, so the next pass repeats the lookups. With 0.3 s
        // left the wait is 0.3 s, not the full 0.5 s slice.
        changed_.wait_for(lock, std::min(deadline - now, slice));
    }
}

// Works in rounds: each emits, in input order, the boxes whose partners all went out in earlier
// rounds. If A depends on B and B on C, the result is C, B, A.
std::vector<CubeSpec> dispatch_order(const std::vector<CubeSpec>& cubes) {
    std::set<std::string> names;
    for (const auto& c : cubes) names.insert(c.name);
    std::vector<std::set<std::string>> deps(cubes.size());
    for (std::size_t i = 0; i < cubes.size(); ++i) {
        const std::string& own = cubes[i].name;
        for (BoxFace face : planning::POSITIVE_FACES)
            for (const auto& p : cubes[i].partners_of(face))
                if (p != own && names.count(p)) deps[i].insert(p);
    }
    std::vector<CubeSpec> out;
    out.reserve(cubes.size());
    std::vector<char> emitted(cubes.size(), 0);
    std::set<std::string> emitted_names;
    std::size_t remaining = cubes.size();
    while (remaining > 0) {
        std::vector<std::size_t> ready;
        for (std::size_t i = 0; i < cubes.size(); ++i) {
            if (emitted[i]) continue;
            bool ok = true;
            for (const auto& d : deps[i]) ok = ok && emitted_names.count(d);
            if (ok) ready.push_back(i);
        }
        // Everything left goes out in this round, including boxes that merely depend on the cycle,
        // which brings remaining to zero and ends the loop.
        if (ready.empty()) {
            logger().warning("Lap joint: circular box dependencies; ", remaining, " box(es) queued in input order");
            for (std::size_t i = 0; i < cubes.size(); ++i)
                if (!emitted[i]) ready.push_back(i);
        }
        for (std::size_t i : ready) {
            emitted[i] = 1;
            out.push_back(cubes[i]);
            --remaining;
        }
        for (std::size_t i : ready) emitted_names.insert(cubes[i].name);
    }
    return out;
}

}  // namespace morcela::lap_joint
