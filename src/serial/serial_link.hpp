#pragma once
// The one owner of an open serial port. Platform code lives in its own source file; callers see
// only this narrow interface.
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qel {

class serial_link {
  public:
    // Opens `name` as a terminal device only (character device and a tty; O_NOCTTY, never waits
    // for carrier), raw 8N1, no flow control. `baud` unset keeps the port's current rate.
    // Throws std::system_error (or std::runtime_error for a name that is not a terminal).
    static serial_link open(const std::string& name, std::optional<int> baud,
                            std::chrono::milliseconds read_timeout);

    serial_link(serial_link&& other) noexcept;
    serial_link& operator=(serial_link&& other) noexcept;
    serial_link(const serial_link&) = delete;
    serial_link& operator=(const serial_link&) = delete;
    ~serial_link();

    void set_baud(int baud);
    void set_read_timeout(std::chrono::milliseconds timeout);

    // Bytes waiting to be read; throws std::system_error when the port reports an error (EIO
    // after an unplug).
    std::size_t bytes_waiting() const;

    // Reads until `buffer` is full or the read time-out has passed since the call began;
    // returns the count read (0 when nothing arrived). Throws on a refused read.
    std::size_t read(std::span<char> buffer);

    // Returns what is waiting now, without waiting; throws on error.
    std::size_t read_available(std::span<char> buffer);

    // Writes every byte; throws std::system_error when the port refuses.
    void write(std::string_view bytes);

    // Drops input that arrived but was not read yet.
    void discard_input();

    const std::string& name() const { return name_; }
    // Whether `name` names this link's port: the same name, or (where the system tells) another
    // name of the same device, such as a symlink to it.
    bool is_port(const std::string& name) const;
    int baud() const { return baud_; }
    // One line: "/dev/pts/3 at 9600 baud, 8N1, read time-out 1.0 s"
    std::string description() const;

  private:
#ifdef _WIN32
    // A HANDLE opened for overlapped I/O, so that one thread may write while another waits in a
    // read.
    using native_handle = void*;
    static constexpr native_handle no_handle = nullptr;
#else
    using native_handle = int;
    static constexpr native_handle no_handle = -1;
#endif
    serial_link(native_handle handle, std::string name, int baud,
                std::chrono::milliseconds timeout);
    // The platform's close; a failure is logged, since the handle is released either way.
    static void close_handle(native_handle handle, const std::string& name) noexcept;
    // The platform's rate change on the open port.
    void apply_baud(int baud);

    native_handle handle_ = no_handle;  // no_handle once moved from
    std::string name_;
    int baud_ = 0;
    std::chrono::milliseconds timeout_{};
};

}  // namespace qel
