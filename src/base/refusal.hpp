#pragma once
// The one way the service refuses to do something: a kind and a short text for the user. The
// domain never names HTTP statuses; the HTTP frame maps each kind to one, in one place.
#include <optional>
#include <stdexcept>
#include <string>

namespace qel {

enum class refusal_kind {
    malformed,        // the input cannot be read at all (a body that is not JSON)
    invalid,          // the input is readable but not acceptable (a missing field, a bad number)
    not_found,        // what the request names does not exist
    conflict,         // the request does not fit how things stand (the current run, no room, a
                      // history file that is off)
    unavailable,      // something the request needs is out of reach for now
    failed,           // the operation was tried and failed (the history file cannot be written)
    unauthenticated,  // the client must say who it is first
    forbidden,        // the client is known and may not do this, or the request is not its own
    too_many,         // the client asked too often; it may try again after `retry_after()` s
};

class refusal : public std::runtime_error {
  public:
    refusal(refusal_kind kind, const std::string& text, int retry_after = 0)
        : std::runtime_error(text), kind_(kind), retry_after_(retry_after) {}
    // A refusal of one input field, named as the request named it ("latitude"), so that a form
    // can show the reason next to that field.
    refusal(refusal_kind kind, const std::string& text, std::string field)
        : std::runtime_error(text), kind_(kind), retry_after_(0), field_(std::move(field)) {}
    refusal_kind kind() const { return kind_; }
    // Seconds, for too_many; 0 otherwise.
    int retry_after() const { return retry_after_; }
    const std::optional<std::string>& field() const { return field_; }

  private:
    refusal_kind kind_;
    int retry_after_;
    std::optional<std::string> field_;
};

}  // namespace qel
