#include "core/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#ifdef __linux__
#include <pthread.h>
#include <sched.h>
#endif

namespace morcela::core {

unsigned parallel_workers() {
    // Asked once: each call is a system call, and loops ask it on every run. A process held to
    // some cores (taskset, a container's cpuset) uses those only. No guarded static: a child
    // forked while another thread set one up would wait on its guard for ever.
    static std::atomic<unsigned> workers{0};
    unsigned known = workers.load(std::memory_order_relaxed);
    if (known != 0) return known;
    unsigned n = std::thread::hardware_concurrency();
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        n = std::min(n == 0 ? ~0u : n, static_cast<unsigned>(CPU_COUNT(&set)));
#endif
    known = std::max(1u, n);
    workers.store(known, std::memory_order_relaxed);
    return known;
}

unsigned parallel_range_count(std::size_t n, std::size_t min_per_range) {
    if (n == 0) return 0;
    const std::size_t by_size = std::max<std::size_t>(1, n / std::max<std::size_t>(1, min_per_range));
    return static_cast<unsigned>(std::min<std::size_t>(parallel_workers(), by_size));
}

namespace {

// One parallel_ranges call: its ranges still to finish, counted under the pool's mutex.
struct RangeJob {
    const std::function<void(std::size_t, std::size_t, unsigned)>* fn = nullptr;
    std::size_t n = 0;
    unsigned ranges = 0;
    unsigned unfinished = 0;
    std::condition_variable finished;
    std::exception_ptr failure;

    void run(unsigned w) {
        try {
            (*fn)(n * w / ranges, n * (w + 1) / ranges, w);
        } catch (...) {
            std::lock_guard lock(failure_mutex);
            if (!failure) failure = std::current_exception();
        }
    }
    std::mutex failure_mutex;
};

struct RangeTask {
    RangeJob* job;
    unsigned range;
};

// Threads kept for the whole process (creating seven threads per loop costs about a
// millisecond). A caller runs its own ranges that no thread has taken yet, so a loop started
// inside another loop's range never waits on a queue the busy threads cannot reach.
class RangePool {
public:
    static RangePool& instance() {
        RangePool* pool = current_.load(std::memory_order_acquire);
        if (pool) return *pool;
        std::lock_guard lock(creating());
        pool = current_.load(std::memory_order_relaxed);
        if (!pool) {
#ifdef __linux__
            static std::atomic<bool> registered{false};
            if (!registered.exchange(true)) pthread_atfork(nullptr, nullptr, forget_in_child);
#endif
            // Never destroyed: its threads wait on it until the process ends.
            pool = new RangePool(parallel_workers() - 1);
            current_.store(pool, std::memory_order_release);
        }
        return *pool;
    }

    void run(RangeJob& job) {
        {
            std::lock_guard lock(mutex_);
            job.unfinished = job.ranges;
            for (unsigned w = 1; w < job.ranges; ++w) tasks_.push_back({&job, w});
        }
        // One thread per task: waking them all would only have them queue for the lock.
        for (unsigned w = 1; w < job.ranges; ++w) wake_.notify_one();
        job.run(0);
        std::unique_lock lock(mutex_);
        --job.unfinished;
        // The ranges nobody took yet run here.
        for (;;) {
            const auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](const RangeTask& t) { return t.job == &job; });
            if (it == tasks_.end()) break;
            const unsigned w = it->range;
            tasks_.erase(it);
            lock.unlock();
            job.run(w);
            lock.lock();
            --job.unfinished;
        }
        job.finished.wait(lock, [&] { return job.unfinished == 0; });
    }

private:
    explicit RangePool(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i) std::thread([this] { work(); }).detach();
    }

    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !tasks_.empty(); });
            const RangeTask task = tasks_.front();
            tasks_.pop_front();
            lock.unlock();
            task.job->run(task.range);
            lock.lock();
            // Notified under the lock: the caller cannot end the job before this returns.
            if (--task.job->unfinished == 0) task.job->finished.notify_all();
        }
    }

    // A forked child has none of the pool's threads, and may hold its lock and wake-up caught in
    // use by them: it leaves that pool behind and makes its own at its first loop.
    static void forget_in_child() {
        creating_.store(new std::mutex, std::memory_order_relaxed);
        current_.store(nullptr, std::memory_order_relaxed);
    }

    // Made at first use (loops may run before this file's dynamic statics are set up), without a
    // guarded static, which a child forked mid-way would wait on for ever.
    static std::mutex& creating() {
        std::mutex* mutex = creating_.load(std::memory_order_acquire);
        if (mutex) return *mutex;
        auto* made = new std::mutex;
        if (creating_.compare_exchange_strong(mutex, made, std::memory_order_acq_rel)) return *made;
        delete made;
        return *mutex;
    }
    static inline std::atomic<std::mutex*> creating_{nullptr};
    static inline std::atomic<RangePool*> current_{nullptr};

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<RangeTask> tasks_;
};

}  // namespace

void parallel_ranges(std::size_t n, std::size_t min_per_range,
                     const std::function<void(std::size_t, std::size_t, unsigned)>& fn) {
    const unsigned ranges = parallel_range_count(n, min_per_range);
    if (ranges == 0) return;
    if (ranges == 1) {
        fn(0, n, 0);
        return;
    }
    RangeJob job;
    job.fn = &fn;
    job.n = n;
    job.ranges = ranges;
    RangePool::instance().run(job);
    if (job.failure) std::rethrow_exception(job.failure);
}

namespace {
thread_local std::function<void()> thread_end_hook;
}  // namespace

void set_thread_end_hook(std::function<void()> hook) { thread_end_hook = std::move(hook); }

void run_thread_end_hook() noexcept {
    std::function<void()> hook;
    hook.swap(thread_end_hook);  // once
    if (!hook) return;
    try {
        hook();
    } catch (...) {
    }
}

}  // namespace morcela::core
