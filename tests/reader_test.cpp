/*
 * Follows sensor bytes from a raw chunk to stored records. The first tests take the stages one by
 * one: splitting at line ends, holding back a sentence that a read cut in two, and dropping bytes
 * outside ASCII. The last test runs them together through a sensor_driver on a pseudo-terminal,
 * where a reader works in the background, so results are awaited by polling the store. It ends by
 * closing the terminal to see the link given up.
 */
#include "driver/reader.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include "driver/sensor_driver.hpp"
#include "log_capture.hpp"
#include "serial/serial_link.hpp"
#include "store_access.hpp"

using namespace qel;

// CRLF is one line end but LF followed by CR is two, hence the empty line in "a\n\rb". The control
// bytes 0x0B, 0x0C and 0x1C to 0x1E also split, while tab, 0x1F and NUL do not. `ended` tells
// whether the last line was finished, and is false for an empty chunk.
TEST(reader_test, split_lines_at_every_boundary) {
    struct {
        // The literals are broken after each hex escape because such an escape takes every hex
        // digit that follows: "\x0bb" would be read as one escape.
        std::string chunk;
        std::vector<std::string> lines;
        bool ended;
    } cases[] = {
        {"abc\r\n", {"abc"}, true},
        {"a\r\nb\r\n", {"a", "b"}, true},
        {"a\n\rb", {"a", "", "b"}, false},
        {"a\rb\nc", {"a", "b", "c"}, false},
        {"\r\n\r\n", {"", ""}, true},
        {"a\x0b"
         "b\x0c"
         "c\x1c"
         "d\x1d"
         "e\x1e"
         "f",
         {"a", "b", "c", "d", "e", "f"},
         false},
        {std::string("a\tb\x1f\0c", 7), {std::string("a\tb\x1f\0c", 7)}, false},
        {"abc\r", {"abc"}, true},
        {"\n", {""}, true},
        {"", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunk);
        bool ended = false;
        const auto lines = split_lines(c.chunk, &ended);
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), c.lines);
        EXPECT_EQ(ended, c.ended);
    }
}

// Text that may be the start of "$QEL" is held until its line end comes; other text is passed on
// at once, even unfinished. Empty lines are dropped, so a CRLF divided between two chunks yields
// no extra line, but a line of spaces is kept.
TEST(reader_test, a_line_cut_by_a_drain_reaches_the_parser_whole) {
    struct {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
        std::string held;
    } cases[] = {
        {{"abc\r\n$QEL,1\r\n"}, {"abc", "$QEL,1"}, ""},
        {{"$QEL,1,2", ",3\r\nnext"}, {"$QEL,1,2,3", "next"}, ""},
        {{"$QEL,1,2", ",3\r\n$QEL,4"}, {"$QEL,1,2,3"}, "$QEL,4"},
        {{"$QEL", "", ",1", "\r", "\n"}, {"$QEL,1"}, ""},
        {{"$", "Q", "EL,1\r\n"}, {"$QEL,1"}, ""},
        {{"abc\r", "\ndef\r\n"}, {"abc", "def"}, ""},
        {{"abc", "\r\n"}, {"abc"}, ""},
        {{"\r\n\r\n"}, {}, ""},
        {{"   \r\n"}, {"   "}, ""},
        // Only what can begin a data sentence waits for its rest: a prompt never joins the
        // sentence after it.
        {{"a", "b", "c"}, {"a", "b", "c"}, ""},
        {{"Ready> ", "$QEL,1\r\n"}, {"Ready> ", "$QEL,1"}, ""},
        {{"x\r\nReady> ", "$QEL,1\r\n"}, {"x", "Ready> ", "$QEL,1"}, ""},
        // A sentence start whose rest never came does not swallow the next sentence.
        {{"$QEL,1,2", "$QEL,3\r\n"}, {"$QEL,1,2", "$QEL,3"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunks.front());
        line_assembler assembler;
        std::vector<std::string> seen;
        for (const auto& chunk : c.chunks) {
            assembler.feed(chunk, [&](std::string_view line) { seen.emplace_back(line); });
        }
        EXPECT_EQ(seen, c.lines);
        EXPECT_EQ(assembler.held(), c.held);
    }
}

TEST(reader_test, a_piece_held_past_its_bound_is_taken_as_it_stands) {
    line_assembler assembler;
    std::vector<std::size_t> seen;
    // Five characters of prefix make the piece longer than max_held. The first 1000 bytes stay
    // held; the rest passes the bound, so everything comes out as one line although no line end
    // arrived.
    const std::string piece = "$QEL," + std::string(line_assembler::max_held, 'x');
    assembler.feed(piece.substr(0, 1000),
                   [&](std::string_view line) { seen.push_back(line.size()); });
    EXPECT_EQ(assembler.held().size(), 1000u);
    assembler.feed(piece.substr(1000), [&](std::string_view line) { seen.push_back(line.size()); });
    EXPECT_EQ(seen, std::vector<std::size_t>{piece.size()});
    EXPECT_TRUE(assembler.held().empty());
}

// High bytes are removed rather than replaced: of the seven bytes given, 0xB0, 0xC3 and 0xA9 go
// and four remain, the NUL among them.
TEST(reader_test, only_bytes_below_0x80_reach_the_chunk) {
    std::string chunk;
    append_ascii(chunk, std::string("a\xb0"
                                    "b\xc3\xa9\0c",
                                    7));
    EXPECT_EQ(chunk, std::string("ab\0c", 4));
}

namespace {

struct pty_pair {
    int master = -1;
    std::string slave;
    pty_pair() {
        int slave_fd = -1;
        char name[256];
        EXPECT_EQ(openpty(&master, &slave_fd, name, nullptr, nullptr), 0);
        // The link opens the slave again by name. Keeping this descriptor would leave a second
        // holder of the slave side for the whole test.
        close(slave_fd);
        slave = name;
    }
    ~pty_pair() {
        // A test may close the master itself to act out an unplugged sensor, and then sets it to
        // -1 so that it is not closed twice.
        if (master >= 0) close(master);
    }
    void send(std::string_view bytes) const {
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
};

}  // namespace

TEST(reader_test, each_drain_becomes_one_log_entry_and_its_sentences_records) {
    pty_pair pty;
    sensor_store state;
    sensor_driver driver(state, std::chrono::milliseconds(300));
    log_capture console;
    driver.adopt_link(
        std::make_shared<serial_link>(serial_link::open(pty.slave, 9600, std::chrono::seconds(1))));
    pty.send("abc\r\n$QEL,AB,2024:03:05:14:07:09,8.05,12.34,35.1,52.7,1,0,0,0,0,0\r\n");
    ASSERT_TRUE([&] {
        // Up to 50 waits of 100 ms give the reader about five seconds, and the loop stops as soon
        // as a record appears.
        for (int i = 0; i < 50 && state.record_count() == 0; ++i) usleep(100000);
        return state.record_count() == 1;
    }());
    // The log keeps the chunk as it came, line ends included, while the console shows separate
    // lines with the sentence reformatted, such as 12.34 shown as 12.3.
    EXPECT_EQ(log_of(state),
              std::vector<std::string>{
                  "abc\r\n$QEL,AB,2024:03:05:14:07:09,8.05,12.34,35.1,52.7,1,0,0,0,0,0\r\n"});
    const auto lines = console.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "abc");
    EXPECT_EQ(lines[1], "2024-03-05 14:07:09 pH=8.05 Temp=12.3 Salinity=35.1 Conductivity=52.7");

    // The sensor is unplugged: the reader gives the link up so a connect can open it afresh.
    close(pty.master);
    pty.master = -1;
    for (int i = 0; i < 50 && state.snapshot().link.reader_running; ++i) usleep(100000);
    const link_facts facts = state.snapshot().link;
    EXPECT_FALSE(facts.reader_running);
    EXPECT_TRUE(facts.lost);
    EXPECT_EQ(facts.open_port, std::nullopt);
    EXPECT_THROW(driver.link(), std::runtime_error);
    // Losing the link adds no entry of its own to the log.
    EXPECT_EQ(log_of(state).size(), 1u);
}
