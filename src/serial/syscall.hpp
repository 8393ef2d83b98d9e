#pragma once
// The one wrapper for system calls: a call interrupted by a signal is simply made again, and any
// other failure becomes std::system_error carrying errno.
#include <cerrno>
#include <system_error>
#include <type_traits>

namespace qel {

// Runs `call` (a system call that returns -1 and sets errno on failure) until it is not
// interrupted, and returns its result. Throws std::system_error(errno, generic_category(), what)
// on failure, except when errno equals `tolerated`: then it returns -1 with errno kept, for the
// few callers that handle one error themselves (EAGAIN on a write).
//   checked_syscall("read", [&] { return ::read(fd, data, size); })
template <typename Call>
auto checked_syscall(const char* what, Call&& call, int tolerated = 0) {
    for (;;) {
        auto result = call();
        static_assert(std::is_signed_v<decltype(result)>, "a system call reports failure as -1");
        if (result != -1) {
            return result;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (tolerated != 0 && error == tolerated) {
            return result;
        }
        throw std::system_error(error, std::generic_category(), what);
    }
}

}  // namespace qel
