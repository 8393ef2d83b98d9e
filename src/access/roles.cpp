/*
 * Maps roles to their names and back, with role_name() as the one source of the spelling.
 */
#include "access/roles.hpp"

namespace qel::access {

const char* role_name(role r) {
    switch (r) {
        case role::anyone:
            return "anyone";
        case role::viewer:
            return "viewer";
        case role::operator_:
            return "operator";
        case role::admin:
            break;
    }
    return "admin";
}

std::optional<role> parse_role(std::string_view text) {
    // "anyone" is left out, so it cannot be given as a role.
    for (const role r : {role::viewer, role::operator_, role::admin}) {
        if (text == role_name(r)) return r;
    }
    return std::nullopt;
}

}  // namespace qel::access
