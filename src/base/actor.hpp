#pragma once
// Who the current thread acts for while it answers a request: the account that the events it
// adds name. Outside a request (the reader, the keeper) nobody: the sensor or the service did it.
#include <optional>
#include <string>

namespace qel {

class acting_for {
  public:
    explicit acting_for(std::string account);
    ~acting_for();
    acting_for(const acting_for&) = delete;
    acting_for& operator=(const acting_for&) = delete;

    // The account of the innermost scope on this thread, if any.
    static std::optional<std::string> current();

  private:
    std::optional<std::string> outer_;
};

}  // namespace qel
