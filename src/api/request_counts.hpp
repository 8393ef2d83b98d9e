#pragma once
// Replies sent so far, by route and status, for /metrics.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qel::api {

// Replies sent so far for one route (its full path, "static" for everything else) and status.
struct request_count {
    std::string route;
    int status = 0;
    std::uint64_t count = 0;
};

// Thread safe: requests are counted on the I/O thread and on both workers.
class request_counter {
  public:
    void add(std::string route, int status);
    std::vector<request_count> counts() const;  // by route, then status

  private:
    mutable std::mutex mutex_;  // guards counts_
    std::map<std::pair<std::string, int>, std::uint64_t> counts_;
};

}  // namespace qel::api
