#pragma once
// The pause of a background thread that must stop at once when asked (the reader's poll, the
// history writer's round).
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace qel {

// Sleeps `period`, or less when `stop` is requested meanwhile; true when the thread goes on.
inline bool sleep_unless_stopped(std::stop_token stop, std::chrono::milliseconds period) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, period, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace qel
