#pragma once

// Values computed once per key by the first thread to ask, the others waiting for its answer.

#include <exception>
#include <future>
#include <mutex>
#include <utility>

namespace morcela::lap_joint {

// The value under key in table (a map to std::shared_future<Value>), computed by compute on this
// thread when no thread asked for it before; the threads asking meanwhile wait for its answer or
// its exception. lock holds the table's mutex; it is released before compute runs.
template <typename Value, typename Map, typename Key, typename Compute>
Value once_per_key(std::unique_lock<std::mutex> lock, Map& table, Key&& key, Compute&& compute) {
    std::promise<Value> promise;
    auto [it, inserted] = table.try_emplace(std::forward<Key>(key));
    if (inserted) it->second = promise.get_future().share();
    const std::shared_future<Value> answer = it->second;
    lock.unlock();
    if (inserted) {
        try {
            promise.set_value(compute());
        } catch (...) {
            promise.set_exception(std::current_exception());
        }
    }
    return answer.get();
}

}  // namespace morcela::lap_joint
