// The serial link on Windows: a COM port opened for overlapped I/O, raw 8N1 through the DCB, and
// read time-outs kept by the driver (COMMTIMEOUTS), so one ReadFile waits at most the time-out.
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>

#include "serial/serial_link.hpp"

namespace qel {

namespace {

using std::chrono::milliseconds;

// Win32 error codes with the system's own wording (libstdc++ on mingw describes them through
// strerror, which knows only the C library's numbers).
class win32_category_t : public std::error_category {
  public:
    const char* name() const noexcept override { return "win32"; }

    std::string message(int code) const override {
        wchar_t* text = nullptr;
        const DWORD length = ::FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                FORMAT_MESSAGE_IGNORE_INSERTS,
            nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
        std::unique_ptr<wchar_t, decltype(&::LocalFree)> owner(text, &::LocalFree);
        std::wstring wide(text ? text : L"", length);
        while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' ||
                                 wide.back() == L' ' || wide.back() == L'.')) {
            wide.pop_back();
        }
        if (wide.empty()) {
            return fmt::format("error {}", code);
        }
        const int size = ::WideCharToMultiByte(
            CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
        std::string utf8(static_cast<std::size_t>(std::max(size, 0)), '\0');
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(),
                              size, nullptr, nullptr);
        return utf8;
    }
};

const std::error_category& win32_category() {
    static const win32_category_t category;
    return category;
}

[[noreturn]] void throw_last_error(const std::string& what) {
    throw std::system_error(static_cast<int>(::GetLastError()), win32_category(), what);
}

// The one check for Win32 calls that report failure as FALSE and leave the reason in
// GetLastError().
void check(BOOL ok, const char* what) {
    if (!ok) {
        throw_last_error(what);
    }
}

HANDLE as_handle(void* handle) { return static_cast<HANDLE>(handle); }

struct handle_closer {
    void operator()(HANDLE handle) const noexcept { ::CloseHandle(handle); }
};
using owned_event = std::unique_ptr<std::remove_pointer_t<HANDLE>, handle_closer>;

// One manual-reset event per overlapped call: a reader and a writer on two threads never share
// one.
owned_event make_event() {
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        throw_last_error("CreateEvent");
    }
    return owned_event(event);
}

// Waits for an overlapped ReadFile or WriteFile that `started` reports on; returns the bytes it
// moved. A read that ends on its time-out is no failure: it returns what arrived (Wine reports
// it as ERROR_TIMEOUT where Windows reports success).
DWORD finish_overlapped(HANDLE port, BOOL started, OVERLAPPED& overlapped, const char* what) {
    if (!started && ::GetLastError() != ERROR_IO_PENDING) {
        throw_last_error(what);
    }
    DWORD moved = 0;
    if (!::GetOverlappedResult(port, &overlapped, &moved, TRUE) &&
        ::GetLastError() != ERROR_TIMEOUT) {
        throw_last_error(what);
    }
    return moved;
}

DWORD read_some(HANDLE port, char* data, std::size_t size) {
    const owned_event event = make_event();
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD));
    const BOOL started = ::ReadFile(port, data, wanted, nullptr, &overlapped);
    return finish_overlapped(port, started, overlapped, "ReadFile");
}

DCB get_state(HANDLE port) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    check(::GetCommState(port, &dcb), "GetCommState");
    return dcb;
}

// Raw bytes both ways, 8 data bits, no parity, 1 stop bit, no flow control; DTR and RTS raised as
// a POSIX open does; errors never abort later reads.
void make_raw_8n1(HANDLE port) {
    DCB dcb = get_state(port);
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    check(::SetCommState(port, &dcb), "SetCommState");
}

// A read returns when its buffer is full or `timeout` has passed since it began; a zero time-out
// returns at once with what is there (all zeros would mean "wait for ever"). Writes never time
// out.
void apply_read_timeout(HANDLE port, milliseconds timeout) {
    COMMTIMEOUTS timeouts{};
    if (timeout.count() == 0) {
        timeouts.ReadIntervalTimeout = MAXDWORD;
    } else {
        timeouts.ReadTotalTimeoutConstant =
            static_cast<DWORD>(std::min<long long>(timeout.count(), MAXDWORD - 1));
    }
    check(::SetCommTimeouts(port, &timeouts), "SetCommTimeouts");
}

// "COM5" => "\\.\COM5", the form that also reaches COM10 and above; nullopt for a name that is
// not UTF-8 text.
std::optional<std::wstring> device_path(const std::string& name) {
    if (name.empty() || name.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(),
                                           static_cast<int>(name.size()), nullptr, 0);
    if (size <= 0) {
        return std::nullopt;
    }
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), static_cast<int>(name.size()),
                          wide.data(), size);
    return wide.starts_with(L"\\\\.\\") ? wide : L"\\\\.\\" + wide;
}

}  // namespace

serial_link serial_link::open(const std::string& name, std::optional<int> baud,
                              milliseconds read_timeout) {
    const auto path = device_path(name);
    if (!path) {
        throw std::runtime_error(name + " is not a serial port");
    }
    HANDLE port = ::CreateFileW(path->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        throw_last_error("cannot open " + name);
    }
    serial_link link(port, name, 0, read_timeout);  // owns the handle from here on
    DCB current{};
    current.DCBlength = sizeof current;
    if (!::GetCommState(port, &current)) {
        throw std::runtime_error(name + " is not a serial port");
    }
    make_raw_8n1(port);
    link.set_read_timeout(read_timeout);
    if (baud) {
        link.set_baud(*baud);
    } else {
        link.baud_ = static_cast<int>(current.BaudRate);
    }
    return link;
}

bool serial_link::is_port(const std::string& name) const {
    // COM names are not case-sensitive: "com3" is "COM3".
    return std::equal(name.begin(), name.end(), name_.begin(), name_.end(), [](char a, char b) {
        return std::toupper(static_cast<unsigned char>(a)) ==
               std::toupper(static_cast<unsigned char>(b));
    });
}

void serial_link::close_handle(void* handle, const std::string& name) noexcept {
    if (!::CloseHandle(as_handle(handle))) {
        const int error = static_cast<int>(::GetLastError());
        spdlog::warn("closing {} failed: {}", name, win32_category().message(error));
    }
}

void serial_link::apply_baud(int baud) {
    DCB dcb = get_state(as_handle(handle_));
    dcb.BaudRate = static_cast<DWORD>(baud);
    check(::SetCommState(as_handle(handle_), &dcb), "SetCommState");
}

void serial_link::set_read_timeout(milliseconds timeout) {
    timeout = std::max(timeout, milliseconds{0});
    apply_read_timeout(as_handle(handle_), timeout);
    timeout_ = timeout;
}

std::size_t serial_link::bytes_waiting() const {
    DWORD errors = 0;
    COMSTAT status{};
    check(::ClearCommError(as_handle(handle_), &errors, &status), "ClearCommError");
    return status.cbInQue;
}

std::size_t serial_link::read(std::span<char> buffer) {
    if (buffer.empty()) {
        return 0;
    }
    // The driver keeps the time-out from the start of this one call.
    return read_some(as_handle(handle_), buffer.data(), buffer.size());
}

std::size_t serial_link::read_available(std::span<char> buffer) {
    const std::size_t waiting = std::min(bytes_waiting(), buffer.size());
    if (waiting == 0) {
        return 0;
    }
    // Asks for no more than is already there, so the read completes at once.
    return read_some(as_handle(handle_), buffer.data(), waiting);
}

void serial_link::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const owned_event event = make_event();
        OVERLAPPED overlapped{};
        overlapped.hEvent = event.get();
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
        const BOOL started =
            ::WriteFile(as_handle(handle_), bytes.data(), size, nullptr, &overlapped);
        const DWORD written =
            finish_overlapped(as_handle(handle_), started, overlapped, "WriteFile");
        if (written == 0) {
            throw std::system_error(static_cast<int>(ERROR_WRITE_FAULT), win32_category(),
                                    "WriteFile");
        }
        bytes.remove_prefix(written);
    }
}

void serial_link::discard_input() {
    check(::PurgeComm(as_handle(handle_), PURGE_RXCLEAR), "PurgeComm");
}

}  // namespace qel
