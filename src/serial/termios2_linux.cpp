// Rates through termios2 and BOTHER: any number the driver accepts, not only the B-constants.
// Kept apart from every file that includes <termios.h>, whose struct termios clashes with the
// kernel's.
#ifdef __linux__

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "serial/custom_baud.hpp"
#include "serial/syscall.hpp"

namespace qel {

namespace {

// The standard rates, for terminals that know no termios2 (user-mode emulators such as
// qemu-user): there only these can be set.
struct standard_rate {
    int baud;
    tcflag_t bits;
};
constexpr standard_rate standard_rates[] = {
    {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
    {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
    {230400, B230400}, {460800, B460800}, {921600, B921600},
};

// The terminal's termios2, or nothing where that call is not passed on: qemu-user answers
// ENOTTY or ENOSYS, and the plain termios call that follows tells a real non-terminal apart.
std::optional<termios2> try_termios2(int fd) {
    termios2 tio{};
    while (::ioctl(fd, TCGETS2, &tio) != 0) {
        if (errno == ENOTTY || errno == ENOSYS) return std::nullopt;
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "TCGETS2");
    }
    return tio;
}

termios get_termios(int fd) {
    termios tio{};
    checked_syscall("TCGETS", [&] { return ::ioctl(fd, TCGETS, &tio); });
    return tio;
}

}  // namespace

void set_custom_baud(int fd, int baud) {
    if (auto tio = try_termios2(fd)) {
        // Clearing the input-rate bits makes the input rate follow the output rate.
        tio->c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
        tio->c_cflag |= BOTHER;
        tio->c_ispeed = static_cast<speed_t>(baud);
        tio->c_ospeed = static_cast<speed_t>(baud);
        checked_syscall("TCSETS2", [&] { return ::ioctl(fd, TCSETS2, &*tio); });
        return;
    }
    for (const auto& rate : standard_rates) {
        if (rate.baud != baud) continue;
        termios tio = get_termios(fd);
        tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
        tio.c_cflag |= rate.bits;
        checked_syscall("TCSETS", [&] { return ::ioctl(fd, TCSETS, &tio); });
        return;
    }
    throw std::system_error(EINVAL, std::generic_category(),
                            "this terminal takes only standard rates, not " + std::to_string(baud));
}

int current_baud(int fd) {
    if (const auto tio = try_termios2(fd)) return static_cast<int>(tio->c_ospeed);
    const tcflag_t bits = get_termios(fd).c_cflag & CBAUD;
    for (const auto& rate : standard_rates) {
        if (rate.bits == bits) return rate.baud;
    }
    return 0;
}

}  // namespace qel

#endif  // __linux__
