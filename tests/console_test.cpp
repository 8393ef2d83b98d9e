#include "service/console.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

using namespace qel;

TEST(console_test, control_characters_are_shown_as_escapes) {
    struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain text", "plain text"},
        {"DATA\x1b[2J.CSV", "DATA\\x1b[2J.CSV"},
        {"COM5\nforged line", "COM5\\nforged line"},
        {std::string("COM\0"
                     "5",
                     5),
         "COM\\x005"},
        {"a\tb\r", "a\\tb\\r"},
        {"\x7f", "\\x7f"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(escape_controls(c.text), c.shown);
    }
}

TEST(console_test, a_console_that_stops_reading_holds_up_no_one_and_drops_are_counted) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::FILE* out = ::fdopen(fds[1], "w");
    ASSERT_NE(out, nullptr);
    auto logger = make_console_logger("stalled", out);

    // Nobody reads the pipe: it fills, and the lines after it must still not wait.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200'000; ++i) logger->info("line {} with \x1b[2J in it", i);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    // Once read again, the console is told how many lines it missed.
    logger->info("the last line");
    std::string seen;
    char buffer[65536];
    while (seen.find("the last line") == std::string::npos) {
        const auto n = ::read(fds[0], buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_NE(seen.find("console lines dropped"), std::string::npos);
    EXPECT_EQ(seen.find('\x1b'), std::string::npos);
    EXPECT_NE(seen.find("with \\x1b[2J in it"), std::string::npos);
    // The pipe stays open: the console's thread may still be flushing it.
}

TEST(console_test, draining_waits_until_every_earlier_line_is_written) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::FILE* out = ::fdopen(fds[1], "w");
    ASSERT_NE(out, nullptr);
    auto logger = make_console_logger("drained", out);
    for (int i = 0; i < 100; ++i) logger->info("line {}", i);
    ASSERT_TRUE(drain_console(*logger));
    // Everything is in the pipe already: one read without waiting finds the last line.
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    char buffer[65536];
    const auto n = ::read(fds[0], buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    const std::string seen(buffer, static_cast<std::size_t>(n));
    EXPECT_NE(seen.find("line 99"), std::string::npos);
    EXPECT_EQ(seen.find("drain"), std::string::npos);
}
