#pragma once

// A fixed set of threads running jobs that return a value. The caller hands jobs out, takes
// the finished ones back in the order they finished, and can withdraw the jobs not started.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace morcela::core {

template <typename R>
class JobPool {
public:
    struct Finished {
        std::uint64_t id = 0;
        std::optional<R> result;      // empty when the job threw
        std::exception_ptr error;     // set when the job threw
    };

    explicit JobPool(unsigned threads) {
        if (threads == 0) threads = 1;
        threads_.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
    }

    // Withdraws the jobs not started and waits for the running ones.
    ~JobPool() {
        {
            std::lock_guard lock(mutex_);
            pending_.clear();
            closing_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }

    JobPool(const JobPool&) = delete;
    JobPool& operator=(const JobPool&) = delete;

    // Queues a job; returns its number (from 0, in submission order).
    std::uint64_t submit(std::function<R()> job) {
        std::uint64_t id;
        {
            std::lock_guard lock(mutex_);
            id = next_id_++;
            pending_.emplace_back(id, std::move(job));
            ++in_flight_;
        }
        wake_.notify_one();
        return id;
    }

    // Jobs handed out and not yet taken back (queued, running or finished).
    std::size_t in_flight() const {
        std::lock_guard lock(mutex_);
        return in_flight_;
    }

    // The finished jobs not yet taken, in finishing order. When there is none, waits up to
    // `wait` for one (no wait when nothing is in flight).
    std::vector<Finished> take_finished(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
        std::unique_lock lock(mutex_);
        if (finished_.empty() && in_flight_ > 0 && wait.count() > 0)
            done_.wait_for(lock, wait, [this] { return !finished_.empty(); });
        std::vector<Finished> out;
        out.reserve(finished_.size());
        for (auto& f : finished_) out.push_back(std::move(f));
        in_flight_ -= finished_.size();
        finished_.clear();
        return out;
    }

    // Removes the jobs not started; returns their numbers.
    std::vector<std::uint64_t> withdraw_pending() {
        std::lock_guard lock(mutex_);
        std::vector<std::uint64_t> ids;
        for (auto& p : pending_) ids.push_back(p.first);
        in_flight_ -= pending_.size();
        pending_.clear();
        return ids;
    }

private:
    void serve() {
        for (;;) {
            std::pair<std::uint64_t, std::function<R()>> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return closing_ || !pending_.empty(); });
                if (pending_.empty()) return;
                job = std::move(pending_.front());
                pending_.pop_front();
            }
            Finished f;
            f.id = job.first;
            try {
                f.result.emplace(job.second());
            } catch (...) {
                f.error = std::current_exception();
            }
            {
                std::lock_guard lock(mutex_);
                finished_.push_back(std::move(f));
            }
            done_.notify_all();
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<std::pair<std::uint64_t, std::function<R()>>> pending_;
    std::vector<Finished> finished_;
    std::size_t in_flight_ = 0;
    std::uint64_t next_id_ = 0;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace morcela::core
