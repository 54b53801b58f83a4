/*
 * Each reporting callback appends to its own list or counter under one shared mutex, and the query
 * methods take the same mutex and return copies, so they can be called while a run is still
 * reporting. The two hooks run after the entry is stored and the lock released, which lets a test
 * react in the middle of a run. Setting interrupt is how a test asks for a stop, since the run's
 * poll returns that flag.
 */
#pragma once

// A Split's callbacks that record everything a run reports, from any thread.

#include "surfacic/split_runner.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace morcela::test {

class SplitRecorder : public surfacic::SplitCallbacks {
public:
    struct Line {
        int step;
        std::string label;
    };
    // Mutable so that the const queries can lock it; code reading the public lists directly during
    // a run must lock it too.
    mutable std::mutex mutex;
    std::vector<Line> overall;
    std::vector<std::tuple<int, int, std::string>> bars;
    int finished_count = 0;
    std::vector<int> tenon_counts;
    std::vector<std::filesystem::path> written;  // piece files, as boxes report them
    std::atomic<bool> interrupt{false};
    std::function<void(int, const std::string&)> on_bar;  // may throw
    std::function<void(int, const std::string&)> on_overall;

    void progress(int step, const std::string& label) override {
        {
            std::lock_guard lock(mutex);
            overall.push_back({step, label});
        }
        // Called outside the lock: a hook that calls labels() or has_label() would otherwise
        // deadlock on the non-recursive mutex.
        if (on_overall) on_overall(step, label);
    }
    void thread_progress(int bar, int pct, const std::string& label) override {
        {
            std::lock_guard lock(mutex);
            bars.emplace_back(bar, pct, label);
        }
        if (on_bar) on_bar(bar, label);
    }
    void finished() override {
        std::lock_guard lock(mutex);
        ++finished_count;
    }
    bool is_interruption_requested() override { return interrupt.load(); }
    void loose_tenons(int count) override {
        std::lock_guard lock(mutex);
        tenon_counts.push_back(count);
    }
    void pieces_written(const std::vector<std::filesystem::path>& files) override {
        std::lock_guard lock(mutex);
        written.insert(written.end(), files.begin(), files.end());
    }
    std::vector<std::filesystem::path> written_sorted() const {
        std::lock_guard lock(mutex);
        auto out = written;
        std::sort(out.begin(), out.end());
        return out;
    }

    std::vector<std::string> labels() const {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& l : overall) out.push_back(l.label);
        return out;
    }
    // Matches the whole label exactly; labels() does the locking, so this must not hold the mutex
    // itself.
    bool has_label(const std::string& label) const {
        const auto all = labels();
        return std::find(all.begin(), all.end(), label) != all.end();
    }
    // Repeats collapse: reports for bars 2, 0, 2 give {0, 2}.
    std::set<int> bar_indexes() const {
        std::lock_guard lock(mutex);
        std::set<int> out;
        for (const auto& b : bars) out.insert(std::get<0>(b));
        return out;
    }
};

}  // namespace morcela::test
