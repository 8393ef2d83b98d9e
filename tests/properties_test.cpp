/*
 * Checks how property text becomes a table of keys and values, which values pass as a port or baud
 * rate, and how loading from disk reports trouble. The first three tests hand strings straight to
 * the parser and the validators. The file tests go through load_properties_file, whose return
 * value carries no error, so its log lines are the evidence; a fixture therefore swaps the
 * process-wide default logger for one that writes into a string, and puts the old one back after
 * each test.
 */
#include "base/properties.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace qel {
namespace {

// Each row pins a parsing rule. The first '=' splits the line, so "x=a=b" gives key "x" and value
// "a=b"; a repeated key keeps its last value; '#' opens a comment only as the first mark on a line
// after white space. A failing line ends the reading, yet the entries before it are returned
// together with the error.
TEST(properties_test, reads_lines_until_the_first_failing_one) {
    using namespace std::string_view_literals;
    struct {
        // A view made from a plain literal stops at the first NUL, so the row holding "a=\0b"
        // needs its sv suffix to bring the NUL to the parser.
        std::string_view content;
        properties expected;
        std::optional<std::string> error;
    } cases[] = {
        {"", {}, std::nullopt},
        {"listen_port = 9090", {{"listen_port", "9090"}}, std::nullopt},
        {"listen_port=9090\nbaud_rate=09600\n",
         {{"listen_port", "9090"}, {"baud_rate", "09600"}},
         std::nullopt},
        {"junk\nlisten_port=9090", {}, "line 1 holds no '='"},
        {"a=1\nlisten_port: 9090\nb=2", {{"a", "1"}}, "line 2 holds no '='"},
        {"# comment\n# listen_port=1\n   \n\t\n  # indented\n", {}, std::nullopt},
        {"x=a=b", {{"x", "a=b"}}, std::nullopt},
        {"a=1\na=2", {{"a", "2"}}, std::nullopt},
        {"LISTEN_PORT=9090", {{"LISTEN_PORT", "9090"}}, std::nullopt},
        {"listen_port=9090 # web", {{"listen_port", "9090 # web"}}, std::nullopt},
        {"a#b=c", {{"a#b", "c"}}, std::nullopt},
        {"=value\nkey=", {{"", "value"}, {"key", ""}}, std::nullopt},
        // CR alone, CRLF and LF all end a line, and each counts once.
        {"a=1\rb=2\r\nc=3\nd=4\r", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}, std::nullopt},
        {"a=1\r\r\rjunk", {{"a", "1"}}, "line 4 holds no '='"},
        {"a=1\r\n\r\njunk\r\n", {{"a", "1"}}, "line 3 holds no '='"},
        {"\n\n\njunk", {}, "line 4 holds no '='"},
        // Unicode white space around keys and values: U+00A0, U+3000, 0x1C.
        {"\xC2\xA0listen_port\xE3\x80\x80=\x1C 9090\xC2\xA0",
         {{"listen_port", "9090"}},
         std::nullopt},
        {"\x1C\x1D\x1E\x1F\n\xE3\x80\x80", {}, std::nullopt},
        // A zero-width space is not white space, so it stays part of the key.
        {"\xE2\x80\x8Bkey=1", {{"\xE2\x80\x8Bkey", "1"}}, std::nullopt},
        {"name=caf\xC3\xA9", {{"name", "caf\xC3\xA9"}}, std::nullopt},
        {"a=1\nb=\xFF\nc=3", {{"a", "1"}}, "line 2 is not valid UTF-8"},
        {"# \xC0\xAF\na=1", {}, "line 1 is not valid UTF-8"},
        {"\xEF\xBB\xBFlisten_port=9090", {{"listen_port", "9090"}}, std::nullopt},
        {"a=\0b"sv, {{"a", std::string("\0b", 2)}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.content)));
        const properties_read read = read_properties(c.content);
        EXPECT_EQ(read.values, c.expected);
        EXPECT_EQ(read.error, c.error);
    }
}

// The form is checked, not the range: "-1" and "99999999" pass. A sign may lead, and single
// underscores may stand between digits, so "1_000" passes while "_1", "1_" and "1__0" fail.
TEST(properties_test, valid_port_is_any_whole_number) {
    struct {
        std::string_view input;
        bool expected;
    } cases[] = {
        {"9090", true},  {"8080", true},  {"0", true},        {"-1", true},   {"09090", true},
        {"+5", true},    {"1_000", true}, {"99999999", true}, {"abc", false}, {"9090 # web", false},
        {"", false},     {" 5", false},   {"-", false},       {"_1", false},  {"1_", false},
        {"1__0", false}, {"80.0", false}, {"0x50", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(is_valid_port(c.input), c.expected);
    }
}

// The number is compared, not its spelling: "09600", "+9600" and "9_600" all equal 9600 and pass,
// while "-9600" is well formed but not in the set.
TEST(properties_test, valid_baud_is_one_of_eight_rates) {
    struct {
        std::string_view input;
        bool expected;
    } cases[] = {
        {"57600", true},   {"9600", true},  {"14400", true},  {"19200", true},  {"28800", true},
        {"38400", true},   {"56000", true}, {"115200", true}, {"09600", true},  {"+9600", true},
        {"9_600", true},   {"4800", false}, {"-9600", false}, {"0", false},     {"230400", false},
        {"9600.0", false}, {"abc", false},  {"", false},      {" 9600", false}, {"96_00_", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(is_valid_baud(c.input), c.expected);
    }
}

// Runs each test in its own temporary directory with the default logger captured.
class properties_file_test : public testing::Test {
  protected:
    void SetUp() override {
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        // The process id and test name keep runs that go on side by side out of each other's
        // directory; the removal below clears what an earlier process with the same id may have
        // left.
        directory_ = std::filesystem::temp_directory_path() /
                     ("qel-properties-" + std::to_string(::getpid()) + "-" + info->name());
        std::filesystem::remove_all(directory_);
        std::filesystem::create_directories(directory_);

        previous_logger_ = spdlog::default_logger();
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
        // With just the message in the pattern, tests can compare whole lines without a time or
        // level; the sink still ends each message with a newline.
        sink->set_pattern("%v");
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("properties_test", sink));
    }

    void TearDown() override {
        // The sink refers to log_, which dies with the fixture, so the old logger must be back
        // before then or later logging would write to a destroyed stream.
        spdlog::set_default_logger(previous_logger_);
        std::filesystem::remove_all(directory_);
    }

    std::filesystem::path write_file(std::string_view content) const {
        const std::filesystem::path path = directory_ / "qel.properties";
        // Binary mode keeps CRLF as written. The temporary stream closes at the end of this
        // statement, so the content is on disk before the path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::string log_lines() const { return log_.str(); }

    std::filesystem::path directory_;

  private:
    std::ostringstream log_;
    std::shared_ptr<spdlog::logger> previous_logger_;
};

TEST_F(properties_file_test, missing_file_gives_defaults_and_one_line) {
    const std::filesystem::path path = directory_ / "qel.properties";
    EXPECT_TRUE(load_properties_file(path).empty());
    const std::string name = path.string();
    EXPECT_EQ(log_lines(), "'" + name + "' not found. Using default values.\n");
}

TEST_F(properties_file_test, relative_path_is_shown_as_given) {
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(directory_);
    const properties values = load_properties_file("qel.properties");
    // The working directory belongs to the whole process, so it is put back before the checks and
    // before TearDown deletes the directory.
    std::filesystem::current_path(previous);
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(log_lines(), "'qel.properties' not found. Using default values.\n");
}

TEST_F(properties_file_test, good_file_is_read_quietly) {
    const std::filesystem::path path =
        write_file("# settings\r\nlisten_port = 9090\r\nbaud_rate=09600\r\nother=x\r\n");
    const properties expected = {{"listen_port", "9090"}, {"baud_rate", "09600"}, {"other", "x"}};
    EXPECT_EQ(load_properties_file(path), expected);
    EXPECT_EQ(log_lines(), "");
}

TEST_F(properties_file_test, failing_line_keeps_entries_before_it) {
    const std::filesystem::path path = write_file("baud_rate=9600\njunk\nlisten_port=9090\n");
    const properties expected = {{"baud_rate", "9600"}};
    EXPECT_EQ(load_properties_file(path), expected);
    EXPECT_EQ(log_lines(), "Error occurred while loading properties from '" + path.string() +
                               "': line 2 holds no '='\n");
}

TEST_F(properties_file_test, unreadable_path_writes_the_error_line) {
    const std::filesystem::path path = directory_ / "qel.properties";
    // A directory in the file's place gives a path that exists but cannot be read as a file, which
    // takes the error branch instead of the "not found" one.
    std::filesystem::create_directory(path);
    EXPECT_TRUE(load_properties_file(path).empty());
    const std::string prefix =
        "Error occurred while loading properties from '" + path.string() + "': ";
    const std::string lines = log_lines();
    EXPECT_EQ(lines.rfind(prefix, 0), 0u) << lines;
    // The reason's wording is left open: there must be at least one character between the prefix
    // and the newline, and that newline must be the only one.
    EXPECT_GT(lines.size(), prefix.size() + 1);
    EXPECT_EQ(lines.find('\n'), lines.size() - 1) << lines;
}

}  // namespace
}  // namespace qel
