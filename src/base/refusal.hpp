#pragma once
// The one way the service refuses to do something: a kind and a short text for the user. The
// domain never names HTTP statuses; the HTTP frame maps each kind to one, in one place.
#include <stdexcept>
#include <string>

namespace qel {

enum class refusal_kind {
    malformed,    // the input cannot be read at all (a body that is not JSON)
    invalid,      // the input is readable but not acceptable (a missing field, a bad number)
    not_found,    // what the request names does not exist
    conflict,     // the request does not fit how things stand (the current run, no room, a
                  // history file that is off)
    unavailable,  // something the request needs is out of reach for now
    failed,       // the operation was tried and failed (the history file cannot be written)
};

class refusal : public std::runtime_error {
  public:
    refusal(refusal_kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    refusal_kind kind() const { return kind_; }

  private:
    refusal_kind kind_;
};

}  // namespace qel
