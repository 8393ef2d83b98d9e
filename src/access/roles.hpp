#pragma once
// What a client may do. Each role has the rights of those before it: a viewer reads, an operator
// also commands the sensor and changes settings, notes and runs, an admin also deletes runs and
// keeps the accounts and tokens. Clients on this computer (and the lab's declared networks) have
// every right.
#include <optional>
#include <string_view>

namespace qel::access {

enum class role { anyone, viewer, operator_, admin };

// "viewer", "operator", "admin"; "anyone" for what is open to all.
const char* role_name(role r);
// "viewer", "operator" or "admin"; nullopt for anything else.
std::optional<role> parse_role(std::string_view text);

}  // namespace qel::access
