#include <iostream>

#include "service/password_prompt.hpp"

namespace qel {

// The Windows build has no sign-in; --add-user says so before it would ask.
std::optional<std::string> read_password(const char* prompt) {
    std::cerr << prompt << std::flush;
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    return line;
}

}  // namespace qel
