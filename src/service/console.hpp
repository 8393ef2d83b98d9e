#pragma once
// The console: log lines go through a bounded queue to a thread of their own, so no request,
// drain or sensor exchange ever waits on a console that stopped reading (a paused terminal, a
// FIFO nobody reads). When the queue is full the oldest lines are dropped and counted; the count
// is written once the console takes lines again.
#include <spdlog/logger.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace qel {

// Lines the console may fall behind by before the oldest are dropped.
constexpr std::size_t console_queue_lines = 8192;

// "a\x1b[2Jb\n" => "a\\x1b[2Jb\\n": control characters as escapes, so that text from a request
// or the sensor can neither move the cursor nor forge a line.
std::string escape_controls(std::string_view text);

// The service's logger, writing to `out` with the service's line layout.
std::shared_ptr<spdlog::logger> make_console_logger(const std::string& name,
                                                    std::FILE* out = stderr);

// Waits, at most `limit`, until every line `logger` took before the call is written: for text the
// program then writes to the console itself (the usage text after the start line).
bool drain_console(spdlog::logger& logger,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

}  // namespace qel
