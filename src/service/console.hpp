#pragma once
// The console: log lines go through a bounded queue to a thread of their own, so no request,
// drain or sensor exchange ever waits on a console that stopped reading (a paused terminal, a
// FIFO nobody reads). When the queue is full the oldest lines are dropped and counted; the count
// is written once the console takes lines again.
#include <spdlog/logger.h>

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

}  // namespace qel
