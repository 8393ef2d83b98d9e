/*
 * Keeps the times of recent uses, per client and for all clients together, and works out from the
 * oldest how long a client must wait. Each public call that touches the times takes the mutex and
 * drops what has left the window before it looks or counts, since wait_locked() trusts the sizes
 * as they stand.
 */
#include "access/rate_limit.hpp"

#include <algorithm>

#include "base/refusal.hpp"

namespace qel::access {
namespace {

int seconds_until(rate_limit::clock::time_point then, rate_limit::clock::time_point now) {
    // Rounded up and at least 1, because 0 means "go ahead" to the callers.
    const auto left = std::chrono::ceil<std::chrono::seconds>(then - now).count();
    return static_cast<int>(std::max<decltype(left)>(left, 1));
}

}  // namespace

rate_limit::rate_limit(std::size_t per_client, std::size_t in_all, clock::duration window)
    : per_client_(per_client), in_all_(in_all), window_(window) {}

void rate_limit::forget_before_locked(clock::time_point now) {
    // New times go in at the back, so trimming stops at the first one still inside the window.
    const auto start = now - window_;
    while (!all_.empty() && all_.front() <= start) all_.pop_front();
    for (auto it = by_client_.begin(); it != by_client_.end();) {
        auto& times = it->second;
        while (!times.empty() && times.front() <= start) times.pop_front();
        it = times.empty() ? by_client_.erase(it) : std::next(it);
    }
}

int rate_limit::wait_locked(const std::string& client, clock::time_point now) const {
    int wait = 0;
    if (const auto it = by_client_.find(client);
        it != by_client_.end() && it->second.size() >= per_client_) {
        // With a share of 5 and uses at 0, 10, 20, 30 and 40 s, a client asking at 45 s waits 15
        // s, until the first use is a minute old.
        wait = seconds_until(it->second.front() + window_, now);
    }
    if (all_.size() >= in_all_) wait = std::max(wait, seconds_until(all_.front() + window_, now));
    return wait;
}

int rate_limit::spend(const std::string& client, clock::time_point now) {
    std::lock_guard lock(mutex_);
    forget_before_locked(now);
    // Checked and counted under one lock, so two threads cannot both take the last place.
    if (const int wait = wait_locked(client, now)) return wait;
    by_client_[client].push_back(now);
    all_.push_back(now);
    return 0;
}

int rate_limit::wait_for(const std::string& client, clock::time_point now) {
    std::lock_guard lock(mutex_);
    forget_before_locked(now);
    return wait_locked(client, now);
}

void rate_limit::count(const std::string& client, clock::time_point now) {
    std::lock_guard lock(mutex_);
    forget_before_locked(now);
    by_client_[client].push_back(now);
    all_.push_back(now);
}

void rate_limit::spend_or_refuse(const std::string& client, const std::string& what) {
    if (const int wait = spend(client)) {
        throw refusal(refusal_kind::too_many,
                      "too many " + what + " a minute: try again in " + std::to_string(wait) + " s",
                      wait);
    }
}

}  // namespace qel::access
