#pragma once
// How often a client may do something: at most `per_client` times and `in_all` times in all in any
// minute. Thread-safe; clients that stopped asking are forgotten.
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace qel::access {

class rate_limit {
  public:
    using clock = std::chrono::steady_clock;

    rate_limit(std::size_t per_client, std::size_t in_all,
               clock::duration window = std::chrono::minutes(1));

    // Counts one for `client` and returns 0, or, past a share, counts nothing and returns the
    // seconds until the client may try again.
    int spend(const std::string& client, clock::time_point now = clock::now());
    // Only tells, without counting: the seconds to wait, or 0.
    int wait_for(const std::string& client, clock::time_point now = clock::now());
    // spend(), refused (too_many, with the wait) past a share: "too many notes a minute ...".
    void spend_or_refuse(const std::string& client, const std::string& what);
    // Counts one without checking (a failed sign-in is counted after the fact).
    void count(const std::string& client, clock::time_point now = clock::now());

  private:
    void forget_before_locked(clock::time_point now);
    int wait_locked(const std::string& client, clock::time_point now) const;

    const std::size_t per_client_;
    const std::size_t in_all_;
    const clock::duration window_;
    std::mutex mutex_;  // guards what follows
    std::map<std::string, std::deque<clock::time_point>> by_client_;
    std::deque<clock::time_point> all_;
};

}  // namespace qel::access
