/*
 * Keeps one owner per open handle: moves pass it on and leave no_handle behind, and the destructor
 * closes whatever is still held, through the platform's close_handle.
 */
#include "serial/serial_link.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

// What both platforms share: ownership of the handle and the link's description.
namespace qel {

serial_link::serial_link(native_handle handle, std::string name, int baud,
                         std::chrono::milliseconds timeout)
    : handle_(handle), name_(std::move(name)), baud_(baud), timeout_(timeout) {}

serial_link::serial_link(serial_link&& other) noexcept
    : handle_(std::exchange(other.handle_, no_handle)),
      name_(std::move(other.name_)),
      baud_(other.baud_),
      timeout_(other.timeout_) {}

serial_link& serial_link::operator=(serial_link&& other) noexcept {
    if (this != &other) {
        // Closes the old port before name_ is replaced, so a logged failure names the right port.
        if (handle_ != no_handle) close_handle(handle_, name_);
        handle_ = std::exchange(other.handle_, no_handle);
        name_ = std::move(other.name_);
        baud_ = other.baud_;
        timeout_ = other.timeout_;
    }
    return *this;
}

serial_link::~serial_link() {
    if (handle_ != no_handle) close_handle(handle_, name_);
}

void serial_link::set_baud(int baud) {
    if (baud <= 0) {
        throw std::invalid_argument(fmt::format("invalid line rate {}", baud));
    }
    // Applied first: if the port refuses the rate and this throws, baud_ keeps the old value.
    apply_baud(baud);
    baud_ = baud;
}

std::string serial_link::description() const {
    const double seconds = std::chrono::duration<double>(timeout_).count();
    // Whole tenths of a second get one decimal, others three: 1000 ms prints as 1.0, 250 ms as
    // 0.250.
    const int decimals = timeout_.count() % 100 == 0 ? 1 : 3;
    return fmt::format("{} at {} baud, 8N1, read time-out {:.{}f} s", name_, baud_, seconds,
                       decimals);
}

}  // namespace qel
