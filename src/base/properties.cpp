/*
 * Reads key=value settings from a text file and checks the port and baud values.
 * load_properties_file reads the whole file into memory and passes it to read_properties, which
 * does no input or output and reports a bad line through its result. Trouble is logged and never
 * thrown to the caller, who gets an empty map or the settings found before the bad line.
 */
#include "base/properties.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "base/text.hpp"

namespace qel {

namespace {

struct file_closer {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

// Takes a saved number instead of reading errno itself, as calls made in between may have changed
// it.
std::string errno_text(int error) { return std::generic_category().message(error); }

// Bytes an editor on Windows may put at the very start of a UTF-8 file.
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

}  // namespace

properties_read read_properties(std::string_view content) {
    properties_read result;
    // Left in place, the mark would stand before the first key or the '#' of the first line.
    if (content.substr(0, byte_order_mark.size()) == byte_order_mark) {
        content.remove_prefix(byte_order_mark.size());
    }
    std::size_t line_number = 0;
    while (!content.empty()) {
        ++line_number;
        // A line ends at LF, CRLF or a CR alone; the last line may have no end.
        const std::size_t end = content.find_first_of("\r\n");
        const std::string_view raw_line = content.substr(0, end);
        if (end == std::string_view::npos) {
            content = {};
        } else {
            // CRLF is removed as one line end. Taken as two it would add an empty line each time
            // and put the line numbers in the errors out of step.
            const bool crlf =
                content[end] == '\r' && end + 1 < content.size() && content[end + 1] == '\n';
            content.remove_prefix(end + (crlf ? 2 : 1));
        }

        // Runs before the comment test, so invalid bytes in a comment stop the reading as well.
        if (!is_valid_utf8(raw_line)) {
            result.error = "line " + std::to_string(line_number) + " is not valid UTF-8";
            return result;
        }
        const std::string_view line = trim(raw_line);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            result.error = "line " + std::to_string(line_number) + " holds no '='";
            return result;
        }
        // The first '=' splits the line: "a=b=c" gives the key "a" and the value "b=c". Of a
        // repeated key the last value wins, and an empty key or value is accepted.
        result.values.insert_or_assign(std::string(trim(line.substr(0, equals))),
                                       std::string(trim(line.substr(equals + 1))));
    }
    return result;
}

properties load_properties_file(const std::filesystem::path& path) {
    const std::string name = path.string();
    try {
        // The C standard does not oblige fopen to set errno, so it is cleared to keep an older
        // error out of the message.
        errno = 0;
        const file_handle file(std::fopen(name.c_str(), "rb"));
        if (!file) {
            const int error = errno;
            if (error == ENOENT) {
                spdlog::info("'{}' not found. Using default values.", name);
                return {};
            }
            spdlog::info("Error occurred while loading properties from '{}': cannot open it: {}",
                         name, errno_text(error));
            return {};
        }

        std::string content;
        std::array<char, 4096> buffer;
        for (;;) {
            const std::size_t count = std::fread(buffer.data(), 1, buffer.size(), file.get());
            content.append(buffer.data(), count);
            // A short count means the end or an error, and ferror below tells which. A file of
            // exactly 4096 bytes takes a second read, which returns 0.
            if (count < buffer.size()) {
                break;
            }
        }
        if (std::ferror(file.get())) {
            const int error = errno;
            spdlog::info("Error occurred while loading properties from '{}': cannot read it: {}",
                         name, errno_text(error));
            return {};
        }

        properties_read read = read_properties(content);
        // A bad line is only logged; the settings above it are still returned.
        if (read.error) {
            spdlog::info("Error occurred while loading properties from '{}': {}", name,
                         *read.error);
        }
        // `values` is a member, not a local of its own, so without the move the map would be
        // copied.
        return std::move(read.values);
    } catch (const std::exception& e) {
        spdlog::info("Error occurred while loading properties from '{}': {}", name, e.what());
        return {};
    }
}

bool is_valid_port(std::string_view text) { return parse_whole_number(text).has_value(); }

bool is_valid_baud(std::string_view text) {
    static constexpr std::array<std::int64_t, 8> rates = {57600, 9600,  14400, 19200,
                                                          28800, 38400, 56000, 115200};
    // The rate is compared as a number with the accepted ones, so their order in the table does
    // not matter and a value in between, such as 9601, is refused.
    const std::optional<std::int64_t> rate = parse_whole_number(text);
    if (!rate) {
        return false;
    }
    for (const std::int64_t accepted : rates) {
        if (*rate == accepted) {
            return true;
        }
    }
    return false;
}

}  // namespace qel
