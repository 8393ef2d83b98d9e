/*
 * Drives serial_link against pseudo-terminals, so no hardware is needed: the test holds the master
 * side and the link opens the slave by its path. Bytes written on one side are expected on the
 * other, and the rate is read back through the master to see what reached the device. Since the
 * kernel passes bytes on with a delay, tests that depend on waiting input call wait_for_waiting
 * first. Two tests fork a child with a session of its own, because a process gets a controlling
 * terminal through its session.
 */
#include "serial/serial_link.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "serial/custom_baud.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A pseudo-terminal: the test holds the master, the link opens the slave by its path.
class pty_pair {
  public:
    pty_pair() {
        // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test
        // program. The slave cannot be opened before grantpt and unlockpt have both succeeded.
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            throw std::system_error(errno, std::generic_category(), "posix_openpt");
        }
        // ptsname returns a pointer to a buffer that a later call may overwrite, so the name is
        // copied into a string at once.
        slave_ = ::ptsname(master_);
    }
    // The object owns the descriptor; a copy would close the same number a second time, by then
    // perhaps another file's.
    pty_pair(const pty_pair&) = delete;
    pty_pair& operator=(const pty_pair&) = delete;
    ~pty_pair() { close(); }

    // May be called early to play a port that goes away. Setting the descriptor to -1 makes the
    // destructor's second call do nothing.
    void close() {
        if (master_ >= 0) {
            ::close(master_);
            master_ = -1;
        }
    }
    int master() const { return master_; }
    const std::string& slave() const { return slave_; }

    void write(std::string_view bytes) const {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Reads `count` bytes that the link wrote, giving up after a generous wait.
    std::string read(std::size_t count) const {
        std::string got;
        while (got.size() < count) {
            pollfd entry{master_, POLLIN, 0};
            // The 5 s limit applies to each wait for more bytes. On a time-out the string comes
            // back short, so the caller's comparison fails instead of the test hanging.
            if (::poll(&entry, 1, 5000) <= 0) {
                break;
            }
            std::array<char, 256> buffer{};
            // Never asks for more than is still missing, so bytes beyond `count` stay in the
            // terminal for a later read.
            const ssize_t n =
                ::read(master_, buffer.data(), std::min(buffer.size(), count - got.size()));
            if (n <= 0) {
                break;
            }
            got.append(buffer.data(), static_cast<std::size_t>(n));
        }
        return got;
    }

  private:
    int master_ = -1;
    std::string slave_;
};

// The pty hands bytes from master to slave asynchronously; wait (bounded) until they are there.
void wait_for_waiting(const qel::serial_link& link, std::size_t count) {
    // At most 500 rounds of 10 ms, about 5 s. The check afterwards wants the exact count, so
    // surplus bytes fail it too.
    for (int i = 0; i < 500 && link.bytes_waiting() < count; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(link.bytes_waiting(), count);
}

std::string read_string(qel::serial_link& link, std::size_t size) {
    std::string buffer(size, '\0');
    buffer.resize(link.read(buffer));
    return buffer;
}

TEST(serial_link, bytes_pass_unchanged_both_ways) {
    pty_pair pty;
    auto link = qel::serial_link::open(pty.slave(), 9600, 200ms);
    // Raw mode: no line-end translation, no echo, no signals, no line buffering.
    const std::string outgoing = "start\r\nline\n\x03\x7f";
    link.write(outgoing);
    EXPECT_EQ(pty.read(outgoing.size()), outgoing);

    // The explicit length is needed because of the zero byte, at which a string made from the
    // plain literal would end. On a terminal not in raw mode 0x03 would raise an interrupt and
    // 0x1a a suspend.
    const std::string incoming("a\r\nb\rc\n\x03\x1a\x00\xb0", 10);
    pty.write(incoming);
    wait_for_waiting(link, incoming.size());
    EXPECT_EQ(read_string(link, 4096), incoming);
}

TEST(serial_link, read_returns_zero_after_the_time_out_on_a_quiet_line) {
    pty_pair pty;
    auto link = qel::serial_link::open(pty.slave(), 9600, 100ms);
    std::array<char, 16> buffer{};
    // A quiet line is a normal result of zero bytes, not an exception; a lost port throws, as a
    // later test checks.
    EXPECT_EQ(link.read(buffer), 0u);
    EXPECT_EQ(link.bytes_waiting(), 0u);
}

TEST(serial_link, read_collects_until_the_buffer_is_full) {
    pty_pair pty;
    auto link = qel::serial_link::open(pty.slave(), 9600, 10s);
    pty.write("#7");
    // The two bytes already there must not end the read: it has to go on until the other three
    // arrive 50 ms later.
    std::thread late([&] {
        std::this_thread::sleep_for(50ms);
        pty.write("00\r");
    });
    // Returns as soon as all five bytes are there, long before the time-out.
    EXPECT_EQ(read_string(link, 5), "#700\r");
    late.join();
}

TEST(serial_link, read_available_takes_what_is_waiting_without_waiting) {
    pty_pair pty;
    auto link = qel::serial_link::open(pty.slave(), 9600, 10s);
    std::array<char, 3> buffer{};
    // With a time-out of 10 s a call that waited would be plain to see. The five bytes then come
    // out through a buffer of three as 3, 2 and 0.
    EXPECT_EQ(link.read_available(buffer), 0u);
    pty.write("hello");
    wait_for_waiting(link, 5);
    ASSERT_EQ(link.read_available(buffer), 3u);
    EXPECT_EQ(std::string(buffer.data(), 3), "hel");
    ASSERT_EQ(link.read_available(buffer), 2u);
    EXPECT_EQ(std::string(buffer.data(), 2), "lo");
    EXPECT_EQ(link.read_available(buffer), 0u);
}

TEST(serial_link, discard_input_drops_waiting_bytes) {
    pty_pair pty;
    auto link = qel::serial_link::open(pty.slave(), 9600, 100ms);
    pty.write("junk");
    // The junk must have arrived before it is discarded; otherwise it could turn up afterwards and
    // mix with "ok".
    wait_for_waiting(link, 4);
    link.discard_input();
    EXPECT_EQ(link.bytes_waiting(), 0u);
    pty.write("ok");
    wait_for_waiting(link, 2);
    EXPECT_EQ(read_string(link, 4096), "ok");
}

TEST(serial_link, rates_without_termios_constants_reach_the_port) {
    pty_pair pty;
    auto link = qel::serial_link::open(pty.slave(), 57600, 100ms);
    // The master reports the settings of the slave side, so this shows the rate set on the device
    // and not the one the link remembers.
    EXPECT_EQ(qel::current_baud(pty.master()), 57600);
    // 14400, 28800 and 56000 have no termios constant and need the custom way of setting a rate;
    // 9600 and 115200 check that changing between the two ways works.
    for (const int rate : {9600, 14400, 28800, 56000, 115200}) {
        SCOPED_TRACE(rate);
        link.set_baud(rate);
        EXPECT_EQ(link.baud(), rate);
        EXPECT_EQ(qel::current_baud(pty.master()), rate);
        auto reopened = qel::serial_link::open(pty.slave(), rate, 100ms);
        EXPECT_EQ(reopened.baud(), rate);
    }
}

TEST(serial_link, open_without_a_rate_keeps_the_current_one) {
    pty_pair pty;
    auto first = qel::serial_link::open(pty.slave(), 28800, 100ms);
    // Without a rate the link takes over what the device has, and reports it as its own rate. A
    // later set_baud still changes the device.
    auto probe = qel::serial_link::open(pty.slave(), std::nullopt, 100ms);
    EXPECT_EQ(probe.baud(), 28800);
    EXPECT_EQ(qel::current_baud(pty.master()), 28800);
    probe.set_baud(14400);
    EXPECT_EQ(qel::current_baud(pty.master()), 14400);
}

TEST(serial_link, description_names_port_rate_framing_and_time_out) {
    pty_pair pty;
    auto link = qel::serial_link::open(pty.slave(), 9600, 1s);
    EXPECT_EQ(link.description(), pty.slave() + " at 9600 baud, 8N1, read time-out 1.0 s");
    link.set_read_timeout(100ms);
    link.set_baud(115200);
    EXPECT_EQ(link.description(), pty.slave() + " at 115200 baud, 8N1, read time-out 0.1 s");
}

TEST(serial_link, names_that_are_not_terminals_are_refused) {
    const fs::path file =
        fs::temp_directory_path() / ("qel-not-a-port-" + std::to_string(::getpid()));
    {
        std::FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    // Three kinds of wrong name: an ordinary file, a character device that is no terminal, and a
    // directory.
    const std::string names[] = {file.string(), "/dev/null", fs::temp_directory_path().string()};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        // system_error derives from runtime_error, so its handler has to come first; after the
        // other one it would never be reached.
        try {
            qel::serial_link::open(name, 9600, 100ms);
            ADD_FAILURE() << "opened";
        } catch (const std::system_error& e) {
            ADD_FAILURE() << "system error: " << e.what();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), name + " is not a serial port");
        }
    }
    fs::remove(file);
}

TEST(serial_link, the_programs_own_terminal_is_refused) {
    pty_pair controlling;
    pty_pair standard_input;
    pty_pair other;
    // In a child of its own session, so that the pty can become its controlling terminal.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child counts failures and hands them over as its exit status, because gtest results
        // recorded in a forked process do not reach the parent. It leaves by _exit, which runs no
        // exit handlers inherited from the parent.
        int failures = 0;
        // After setsid the child leads a session without a terminal, and the first terminal it
        // opens without O_NOCTTY becomes the controlling one. Standard input is a second terminal,
        // opened with O_NOCTTY so that the two stay apart.
        const int fd = ::setsid() < 0 ? -1 : ::open(controlling.slave().c_str(), O_RDWR);
        const int in = ::open(standard_input.slave().c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0 || in < 0 || ::dup2(in, STDIN_FILENO) < 0) ::_exit(100);
        // Five names for two devices: the controlling terminal by its alias, path and descriptor,
        // and standard input by its path and alias. Comparing names alone would miss some of them.
        const std::string refused[] = {"/dev/tty", controlling.slave(),
                                       "/proc/self/fd/" + std::to_string(fd),
                                       standard_input.slave(), "/dev/stdin"};
        for (const auto& name : refused) {
            try {
                qel::serial_link::open(name, 9600, 100ms);
                ++failures;
            } catch (const std::runtime_error& e) {
                if (std::string(e.what()).find("own terminal") == std::string::npos) ++failures;
            }
        }
        // An unrelated terminal must still open, or a link that refused everything would pass.
        try {
            qel::serial_link::open(other.slave(), 9600, 100ms);
        } catch (const std::exception&) {
            ++failures;
        }
        ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "names opened (100: no set-up)";
}

TEST(serial_link, another_sessions_terminal_is_refused) {
    pty_pair session_terminal;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // A login of its own: a session whose controlling terminal the pty becomes, as a shell's is.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::setsid() < 0 ? -1 : ::open(session_terminal.slave().c_str(), O_RDWR);
        const char state = fd < 0 ? 'x' : 'y';
        if (::write(ready[1], &state, 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    char state = 0;
    // Blocks until the child has reported, so the link is not tried before the session owns the
    // terminal.
    ASSERT_EQ(::read(ready[0], &state, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    const fs::path alias =
        fs::temp_directory_path() / ("qel-session-alias-" + std::to_string(::getpid()));
    fs::create_symlink(session_terminal.slave(), alias);
    EXPECT_EQ(state, 'y');
    for (const std::string& name : {session_terminal.slave(), alias.string()}) {
        try {
            qel::serial_link::open(name, 9600, 100ms);
            ADD_FAILURE() << name << " opened";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), testing::HasSubstr("is the terminal of a session (process " +
                                                     std::to_string(child) + ")"));
        }
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // A kill returns before the process has ended; the waitpid above makes sure that the session
    // is gone before the device is opened again.
    fs::remove(alias);
    // Once the session is gone the same device may be opened.
    EXPECT_NO_THROW(qel::serial_link::open(session_terminal.slave(), 9600, 100ms));
}

TEST(serial_link, a_port_is_known_by_its_name_and_its_other_names) {
    pty_pair pty;
    pty_pair other;
    const fs::path alias =
        fs::temp_directory_path() / ("qel-port-alias-" + std::to_string(::getpid()));
    fs::create_symlink(pty.slave(), alias);
    const auto link = qel::serial_link::open(alias.string(), 9600, 100ms);
    // The link was opened through the symbolic link, yet it also answers to the path behind it. A
    // missing name or one that is no terminal gives false, not an exception.
    EXPECT_TRUE(link.is_port(alias.string()));
    EXPECT_TRUE(link.is_port(pty.slave()));
    EXPECT_FALSE(link.is_port(other.slave()));
    EXPECT_FALSE(link.is_port("/dev/qel-no-such-port"));
    EXPECT_FALSE(link.is_port("/dev/null"));
    fs::remove(alias);
}

TEST(serial_link, a_missing_port_fails_with_its_errno) {
    try {
        qel::serial_link::open("/dev/qel-no-such-port", 9600, 100ms);
        ADD_FAILURE() << "opened";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(ENOENT, std::generic_category()));
    }
}

TEST(serial_link, every_use_fails_once_the_other_side_is_gone) {
    pty_pair pty;
    auto link = qel::serial_link::open(pty.slave(), 9600, 100ms);
    // Closing the master hangs up the slave, which is how a pulled adapter looks to the link.
    pty.close();
    try {
        (void)link.bytes_waiting();
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(EIO, std::generic_category()));
    }
    std::array<char, 16> buffer{};
    // read must throw here: a return of zero would look the same as a quiet line that timed out.
    EXPECT_THROW(link.read(buffer), std::system_error);
    EXPECT_THROW(link.read_available(buffer), std::system_error);
    EXPECT_THROW(link.write("start\r"), std::system_error);
}

TEST(serial_link, a_move_leaves_the_source_inert) {
    pty_pair pty;
    auto source = qel::serial_link::open(pty.slave(), 9600, 100ms);
    auto target = std::move(source);
    EXPECT_THROW((void)source.bytes_waiting(), std::system_error);
    EXPECT_THROW(source.write("x"), std::system_error);

    pty_pair other;
    auto assigned = qel::serial_link::open(other.slave(), 19200, 100ms);
    // Assigns over a link that is itself open, on another port at 19200. Name, rate and descriptor
    // must all come from the source, which the write below confirms on the first terminal.
    assigned = std::move(target);
    EXPECT_THROW((void)target.bytes_waiting(), std::system_error);
    EXPECT_EQ(assigned.name(), pty.slave());
    EXPECT_EQ(assigned.baud(), 9600);
    assigned.write("moved");
    EXPECT_EQ(pty.read(5), "moved");
}

TEST(serial_link, one_thread_writes_while_another_drains) {
    pty_pair pty;
    auto link = qel::serial_link::open(pty.slave(), 9600, 100ms);
    const std::string command = "version\r";
    constexpr int rounds = 50;
    std::thread writer([&] {
        for (int i = 0; i < rounds; ++i) {
            link.write(command);
        }
    });
    const std::string incoming(400, 'x');
    pty.write(incoming);
    std::string drained;
    std::array<char, 64> buffer{};
    for (int i = 0; i < 500 && drained.size() < incoming.size(); ++i) {
        if (link.bytes_waiting() == 0) {
            std::this_thread::sleep_for(10ms);
        }
        drained.append(buffer.data(), link.read_available(buffer));
    }
    writer.join();
    EXPECT_EQ(drained, incoming);
    std::string expected;
    for (int i = 0; i < rounds; ++i) {
        expected += command;
    }
    // 50 commands of 8 bytes make 400, which wait in the terminal until now, as nothing reads the
    // master while the writer runs. The exact comparison shows that no command was torn or lost.
    EXPECT_EQ(pty.read(expected.size()), expected);
}

}  // namespace
