#pragma once
// Asking for a password on the terminal, for --add-user: never an argument, which other users
// could read in the process list.
#include <optional>
#include <string>

namespace qel {

// Writes `prompt` to stderr and reads one line from stdin, without echo when stdin is a
// terminal; nullopt at the end of input.
std::optional<std::string> read_password(const char* prompt);

}  // namespace qel
