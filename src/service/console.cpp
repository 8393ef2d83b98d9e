/*
 * Log lines pass from the caller through a bounded queue to one worker thread, where console_sink
 * escapes, formats and writes them. To learn how far that thread has come, drain_console sends a
 * numbered marker through the same queue; the sink takes it out, stores its number in the shared
 * drain_state and wakes the waiter. This works because a single worker handles lines in the order
 * they were queued.
 */
#include "service/console.hpp"

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

namespace qel {
namespace {

// A line that asks the sink to report how far it has written instead of being written.
constexpr std::string_view drain_marker = "\x01qel-console-drain ";

// asked is the last marker number handed out, written the number of the last marker the sink met;
// mutex guards both.
struct drain_state {
    std::mutex mutex;
    std::condition_variable reached;
    std::uint64_t asked = 0;
    std::uint64_t written = 0;
};

drain_state& drains() {
    static drain_state state;
    return state;
}

// Writes each line with its controls escaped, after a note of the lines dropped before it.
class console_sink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    console_sink(std::FILE* out, std::weak_ptr<spdlog::details::thread_pool> pool)
        : out_(out), pool_(std::move(pool)) {}

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view payload(msg.payload.data(), msg.payload.size());
        if (payload.starts_with(drain_marker)) {
            auto& state = drains();
            std::lock_guard lock(state.mutex);
            state.written = std::stoull(std::string(payload.substr(drain_marker.size())));
            state.reached.notify_all();
            return;
        }
        // While the pool is being destroyed lock() gives null, and the last queued lines are
        // written without a note of drops.
        if (const auto pool = pool_.lock()) {
            // The counter is a running total, so only what exceeds reported_ is new: 12 against 5
            // gives "7 console lines dropped".
            const std::size_t dropped = pool->overrun_counter();
            if (dropped > reported_) {
                const std::string note =
                    std::to_string(dropped - reported_) + " console lines dropped";
                reported_ = dropped;
                write(spdlog::details::log_msg(msg.time, {}, msg.logger_name, spdlog::level::warn,
                                               note));
            }
        }
        const std::string escaped = escape_controls(payload);
        // The copy only views its text, so escaped must live until write returns.
        spdlog::details::log_msg copy = msg;
        copy.payload = escaped;
        write(copy);
    }
    void flush_() override { std::fflush(out_); }

  private:
    void write(const spdlog::details::log_msg& msg) {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        std::fwrite(line.data(), 1, line.size(), out_);
    }

    std::FILE* out_;
    std::weak_ptr<spdlog::details::thread_pool> pool_;
    std::size_t reported_ = 0;
};

}  // namespace

std::string escape_controls(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Unsigned, since a plain char may be negative from 0x80 up: such bytes, as in UTF-8 text,
        // pass unchanged. 0x1b becomes the digits 1 and b.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        }
    }
    return out;
}

bool drain_console(spdlog::logger& logger, std::chrono::milliseconds limit) {
    auto& state = drains();
    std::uint64_t mine = 0;
    {
        std::lock_guard lock(state.mutex);
        mine = ++state.asked;
    }
    // The logger must let info through, or the marker is never queued and the wait ends at its
    // limit with false. The same happens when a full queue drops the marker and no later one
    // arrives in time.
    logger.info("{}{}", drain_marker, mine);
    std::unique_lock lock(state.mutex);
    return state.reached.wait_for(lock, limit, [&] { return state.written >= mine; });
}

std::shared_ptr<spdlog::logger> make_console_logger(const std::string& name, std::FILE* out) {
    auto pool = std::make_shared<spdlog::details::thread_pool>(console_queue_lines, 1);
    {
        // Loggers only point at their pool: it stays until the process ends, and then writes
        // what is queued before its thread stops.
        static std::mutex mutex;
        static std::vector<std::shared_ptr<spdlog::details::thread_pool>> pools;
        std::lock_guard lock(mutex);
        pools.push_back(pool);
    }
    auto sink = std::make_shared<console_sink>(out, pool);
    auto logger = std::make_shared<spdlog::async_logger>(
        name, sink, pool, spdlog::async_overflow_policy::overrun_oldest);
    logger->set_pattern("%Y-%m-%d %H:%M:%S.%e [%l] %v");
    logger->set_level(spdlog::level::info);
    // The worker flushes after each line it writes, so the lines ahead of a marker have left the
    // stdio buffer when it is met.
    logger->flush_on(spdlog::level::info);
    return logger;
}

}  // namespace qel
