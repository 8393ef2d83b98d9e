// Rates through termios2 and BOTHER: any number the driver accepts, not only the B-constants.
// Kept apart from every file that includes <termios.h>, whose struct termios clashes with the
// kernel's.
#ifdef __linux__

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "link/custom_baud.hpp"
#include "link/syscall.hpp"

namespace qel {

namespace {

termios2 get_termios2(int fd) {
    termios2 tio{};
    checked_syscall("TCGETS2", [&] { return ::ioctl(fd, TCGETS2, &tio); });
    return tio;
}

}  // namespace

void set_custom_baud(int fd, int baud) {
    termios2 tio = get_termios2(fd);
    // Clearing the input-rate bits makes the input rate follow the output rate.
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER;
    tio.c_ispeed = static_cast<speed_t>(baud);
    tio.c_ospeed = static_cast<speed_t>(baud);
    checked_syscall("TCSETS2", [&] { return ::ioctl(fd, TCSETS2, &tio); });
}

int current_baud(int fd) { return static_cast<int>(get_termios2(fd).c_ospeed); }

}  // namespace qel

#endif  // __linux__
