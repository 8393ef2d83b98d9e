/*
 * Tallies replies under a lock in a map keyed by route and status, and copies the tallies out in
 * key order.
 */
#include "api/request_counts.hpp"

namespace qel::api {

void request_counter::add(std::string route, int status) {
    std::lock_guard lock(mutex_);
    ++counts_[{std::move(route), status}];
}

std::vector<request_count> request_counter::counts() const {
    std::lock_guard lock(mutex_);
    std::vector<request_count> counts;
    for (const auto& [key, count] : counts_) counts.push_back({key.first, key.second, count});
    return counts;
}

}  // namespace qel::api
