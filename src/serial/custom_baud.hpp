#pragma once
// Line rates set and read as plain numbers. Linux's <termios.h> has no constants for rates like
// 14400, 28800 or 56000, so there the rate goes through termios2; that header clashes with
// <termios.h>, hence these two functions live in a source file of their own.

namespace qel {

// Sets input and output rate of the open terminal `fd` to `baud`; throws std::system_error.
void set_custom_baud(int fd, int baud);

// The output rate of the open terminal `fd` (on a pty master: the rate set on its slave);
// throws std::system_error.
int current_baud(int fd);

}  // namespace qel
