/*
 * Keeps one acting account per thread; scopes nest, each saving the outer account and restoring it
 * when destroyed.
 */
#include "base/actor.hpp"

namespace qel {
namespace {
thread_local std::optional<std::string> acting_account;
}  // namespace

acting_for::acting_for(std::string account) : outer_(std::move(acting_account)) {
    acting_account = std::move(account);
}

acting_for::~acting_for() { acting_account = std::move(outer_); }

std::optional<std::string> acting_for::current() { return acting_account; }

}  // namespace qel
