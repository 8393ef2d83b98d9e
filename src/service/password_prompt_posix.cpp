/*
 * Reads one line from stdin while a scope guard keeps the terminal's echo off, then puts the saved
 * settings back.
 */
#include <termios.h>
#include <unistd.h>

#include <iostream>

#include "service/password_prompt.hpp"

namespace qel {
namespace {

// Echo off for as long as it lives, restored however the read ends.
class echo_off {
  public:
    echo_off() : active_(::tcgetattr(STDIN_FILENO, &saved_) == 0) {
        if (!active_) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // With ECHO off, ECHONL still shows the newline, so later output starts on a fresh line.
        quiet.c_lflag |= ECHONL;
        active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    ~echo_off() {
        if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    }
    echo_off(const echo_off&) = delete;
    echo_off& operator=(const echo_off&) = delete;

  private:
    // Declared before active_, whose initializer fills it; in the other order its own initializer
    // would zero it again.
    termios saved_{};
    bool active_;
};

}  // namespace

std::optional<std::string> read_password(const char* prompt) {
    std::cerr << prompt << std::flush;
    const echo_off quiet;
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    // Lines piped in with CRLF endings keep their carriage return after getline.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace qel
