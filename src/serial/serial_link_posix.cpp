// The serial link on POSIX systems: a raw 8N1 terminal, with read time-outs kept by poll() so the
// port itself never waits (VMIN = VTIME = 0).
#include <fcntl.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "serial/custom_baud.hpp"
#include "serial/serial_link.hpp"
#include "serial/syscall.hpp"

#if defined(__linux__)
#include <sys/sysmacros.h>
#endif
#if defined(__APPLE__)
#include <IOKit/serial/ioss.h>
#endif

namespace qel {

namespace {

using std::chrono::milliseconds;
using steady_clock = std::chrono::steady_clock;

termios get_attributes(int fd) {
    termios tio{};
    checked_syscall("tcgetattr", [&] { return ::tcgetattr(fd, &tio); });
    return tio;
}

// Raw bytes both ways, 8 data bits, no parity, 1 stop bit, no flow control, modem lines
// ignored; reads return at once (time-outs are ours).
void make_raw_8n1(int fd) {
    termios tio = get_attributes(fd);
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                          ICRNL | IXON | IXOFF | IXANY | INPCK);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
#ifdef CRTSCTS
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    checked_syscall("tcsetattr", [&] { return ::tcsetattr(fd, TCSANOW, &tio); });
}

void clear_nonblocking(int fd) {
    const int flags = checked_syscall("fcntl", [&] { return ::fcntl(fd, F_GETFL); });
    checked_syscall("fcntl", [&] { return ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK); });
}

// Time left until `deadline` for poll(), -1 for none: rounded up, so a wait never ends just
// short of the deadline.
int poll_timeout_until(std::optional<steady_clock::time_point> deadline) {
    if (!deadline) {
        return -1;
    }
    const auto left = std::chrono::ceil<milliseconds>(*deadline - steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Waits until `fd` is ready for `events` or the deadline passes; returns the reported events,
// 0 on time-out.
short wait_until(int fd, short events, std::optional<steady_clock::time_point> deadline) {
    pollfd entry{fd, events, 0};
    const int ready = checked_syscall("poll", [&] {
        entry.revents = 0;
        return ::poll(&entry, 1, poll_timeout_until(deadline));
    });
    if (ready > 0 && (entry.revents & POLLNVAL) != 0) {
        throw std::system_error(EBADF, std::generic_category(), "poll");
    }
    return ready == 0 ? short{0} : entry.revents;
}

#if defined(__linux__)
// The controlling terminal's device in a /proc/<pid>/stat text: field 7, after the command name
// in parentheses (which may hold blanks); major in bits 15-8, minor in bits 31-20 and 7-0.
std::optional<dev_t> terminal_in_stat(const std::string& text) {
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(name_end + 1));
    std::string state;
    long long parent = 0, group = 0, session = 0, tty = 0;
    if (!(fields >> state >> parent >> group >> session >> tty) || tty == 0) return std::nullopt;
    const auto number = static_cast<unsigned long long>(tty);
    return makedev((number >> 8) & 0xfff, (number & 0xff) | ((number >> 12) & 0xfff00));
}

std::optional<dev_t> terminal_of(const std::filesystem::path& stat_file) {
    try {
        std::ifstream file(stat_file);
        if (!file) return std::nullopt;
        return terminal_in_stat(
            std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()));
    } catch (const std::ios_base::failure&) {
        // The process ended while its file was read (ESRCH): it holds no terminal any more.
        return std::nullopt;
    }
}
#endif

// The device of the process's controlling terminal, when it has one.
std::optional<dev_t> controlling_terminal() {
#if defined(__linux__)
    return terminal_of("/proc/self/stat");
#else
    return std::nullopt;
#endif
}

// A process whose controlling terminal `device` is: a login, an ssh session, a terminal window.
// What is typed there must never reach a remote client as "sensor output".
std::optional<long> session_on_terminal(dev_t device) {
#if defined(__linux__)
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (terminal_of(entry.path() / "stat") == std::optional<dev_t>(device)) {
            return std::stol(pid);
        }
    }
#else
    (void)device;
#endif
    return std::nullopt;
}

bool is_own_terminal(dev_t device) {
    // "/dev/tty" always names the caller's controlling terminal, whatever that is.
    struct stat status {};
    if (::stat("/dev/tty", &status) == 0 && status.st_rdev == device) return true;
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::isatty(fd) == 1 && ::fstat(fd, &status) == 0 && status.st_rdev == device) {
            return true;
        }
    }
    return controlling_terminal() == std::optional<dev_t>(device);
}

}  // namespace

#if !defined(__linux__)
// Outside Linux speed_t is the rate itself; drivers that refuse an unusual rate through termios
// take it through IOSSIOSPEED on macOS.
void set_custom_baud(int fd, int baud) {
    termios tio = get_attributes(fd);
    checked_syscall("cfsetspeed", [&] { return ::cfsetspeed(&tio, static_cast<speed_t>(baud)); });
#if defined(__APPLE__)
    if (checked_syscall(
            "tcsetattr", [&] { return ::tcsetattr(fd, TCSANOW, &tio); }, EINVAL) == 0) {
        return;
    }
    speed_t speed = static_cast<speed_t>(baud);
    checked_syscall("IOSSIOSPEED", [&] { return ::ioctl(fd, IOSSIOSPEED, &speed); });
#else
    checked_syscall("tcsetattr", [&] { return ::tcsetattr(fd, TCSANOW, &tio); });
#endif
}

int current_baud(int fd) {
    const termios tio = get_attributes(fd);
    return static_cast<int>(::cfgetospeed(&tio));
}
#endif

serial_link serial_link::open(const std::string& name, std::optional<int> baud,
                              milliseconds read_timeout) {
    const std::string what = "cannot open " + name;
    struct stat status {};
    checked_syscall(what.c_str(), [&] { return ::stat(name.c_str(), &status); });
    if (!S_ISCHR(status.st_mode)) {
        throw std::runtime_error(name + " is not a serial port");
    }
    // Opened as a sensor, the operator's terminal would be switched to raw mode (Ctrl+C lost)
    // and sent commands.
    if (is_own_terminal(status.st_rdev)) {
        throw std::runtime_error(name + " is this program's own terminal, not a sensor");
    }
    if (const auto process = session_on_terminal(status.st_rdev)) {
        throw std::runtime_error(name + " is the terminal of a session (process " +
                                 std::to_string(*process) + "), not a sensor");
    }
    // O_NONBLOCK only for the open itself, so that a port without carrier does not hold it.
    const int fd = checked_syscall(what.c_str(), [&] {
        return ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    });
    serial_link link(fd, name, 0, read_timeout);  // owns fd from here on, closes it on a throw
    if (::isatty(fd) == 0) {
        throw std::runtime_error(name + " is not a serial port");
    }
    clear_nonblocking(fd);
    make_raw_8n1(fd);
    if (baud) {
        link.set_baud(*baud);
    } else {
        link.baud_ = current_baud(fd);
    }
    return link;
}

bool serial_link::is_port(const std::string& name) const {
    if (name == name_) return true;
    struct stat named {};
    struct stat open {};
    return ::stat(name.c_str(), &named) == 0 && ::fstat(handle_, &open) == 0 &&
           S_ISCHR(named.st_mode) && named.st_rdev == open.st_rdev;
}

void serial_link::close_handle(int fd, const std::string& name) noexcept {
    // No retry on EINTR: the descriptor is released either way.
    if (::close(fd) != 0) {
        const int error = errno;
        spdlog::warn("closing {} failed: {}", name, std::generic_category().message(error));
    }
}

void serial_link::apply_baud(int baud) { set_custom_baud(handle_, baud); }

void serial_link::set_read_timeout(milliseconds timeout) {
    timeout_ = std::max(timeout, milliseconds{0});
}

std::size_t serial_link::bytes_waiting() const {
    int count = 0;
    checked_syscall("FIONREAD", [&] { return ::ioctl(handle_, FIONREAD, &count); });
    if (count > 0) return static_cast<std::size_t>(count);
    // A port whose device is gone (a pty whose other side closed, a USB adapter pulled out)
    // still counts 0 waiting for a while, but reports the hang-up at once: say so now, not at
    // the first read.
    if ((wait_until(handle_, POLLIN, steady_clock::now()) & (POLLHUP | POLLERR)) != 0) {
        throw std::system_error(EIO, std::generic_category(), "the port hung up");
    }
    return 0;
}

std::size_t serial_link::read(std::span<char> buffer) {
    const auto deadline = steady_clock::now() + timeout_;
    std::size_t count = 0;
    while (count < buffer.size()) {
        const short events = wait_until(handle_, POLLIN, deadline);
        if (events == 0) {
            break;  // the time-out has passed
        }
        const auto got = checked_syscall(
            "read", [&] { return ::read(handle_, buffer.data() + count, buffer.size() - count); });
        if (got == 0) {
            // Ready but empty: a hung-up port says so for ever, so stop instead of spinning.
            if ((events & (POLLHUP | POLLERR)) != 0) {
                throw std::system_error(EIO, std::generic_category(), "read");
            }
            continue;  // someone else took the bytes first
        }
        count += static_cast<std::size_t>(got);
    }
    return count;
}

std::size_t serial_link::read_available(std::span<char> buffer) {
    const std::size_t waiting = std::min(bytes_waiting(), buffer.size());
    if (waiting == 0) {
        return 0;
    }
    // With VMIN = VTIME = 0 the read returns at once even if the bytes are gone meanwhile.
    const auto got =
        checked_syscall("read", [&] { return ::read(handle_, buffer.data(), waiting); });
    return static_cast<std::size_t>(got);
}

void serial_link::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto written = checked_syscall(
            "write", [&] { return ::write(handle_, bytes.data(), bytes.size()); }, EAGAIN);
        if (written < 0) {
            wait_until(handle_, POLLOUT, std::nullopt);
            continue;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void serial_link::discard_input() {
    checked_syscall("tcflush", [&] { return ::tcflush(handle_, TCIFLUSH); });
}

}  // namespace qel
