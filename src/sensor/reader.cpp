#include "sensor/reader.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <system_error>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "link/serial_link.hpp"
#include "sensor/parser.hpp"
#include "service/stoppable_sleep.hpp"

namespace qel {
namespace {

bool is_boundary(char c) {
    switch (c) {
        case '\r':
        case '\n':
        case '\x0b':
        case '\x0c':
        case '\x1c':
        case '\x1d':
        case '\x1e':
            return true;
        default:
            return false;
    }
}

// A read that keeps failing while bytes stay waiting ends the drain after this many tries.
constexpr int max_failed_reads = 64;

// The drain reads whole blocks, so it empties the line faster than a writer refills it; a short
// quiet spell, not one empty waiting count, is the pause that ends a drain. The count is asked
// again every `quiet_check` meanwhile.
constexpr auto drain_pause = std::chrono::milliseconds(5);
constexpr auto quiet_check = std::chrono::microseconds(250);

// Output that never pauses is still stored and parsed, one bounded chunk at a time.
constexpr auto max_drain_time = std::chrono::seconds(2);

// Stops the reader on a link the sensor has gone from: the next connect opens the port afresh.
void forget_link(sensor_state& state, const std::shared_ptr<serial_link>& link) {
    std::lock_guard lock(state.mutex);
    if (state.serialPort == link) {
        state.serialPort.reset();
        state.link_lost = true;
    }
    // A reader already started on another link keeps its own flag.
    if (state.reader && state.reader->link() == link) state.reader_running = false;
}

// Whether the state's reader drains `link`.
bool drains_locked(const sensor_state& state, const std::shared_ptr<serial_link>& link) {
    return state.reader_running && state.reader && state.reader->link() == link;
}

// Whether `piece` (a line without its end) can be the start of a data sentence.
bool may_begin_sentence(std::string_view piece) {
    constexpr std::string_view start = "$QEL,";
    return piece.starts_with(start) || start.starts_with(piece);
}

// The series grow by reallocation, and the allocator keeps the blocks they leave behind (and the
// buffers of drains and replies) resident for reuse. Handing those pages back after each stored
// chunk keeps the footprint to what the state holds; with nothing to hand back it costs next to
// nothing.
void release_free_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

// True when nothing arrives on `link` for `pause`.
bool quiet_for(const serial_link& link, std::chrono::microseconds pause) {
    for (auto waited = std::chrono::microseconds(0); waited < pause; waited += quiet_check) {
        std::this_thread::sleep_for(quiet_check);
        if (link.bytes_waiting() > 0) return false;
    }
    return true;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view chunk, bool* last_ended) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < chunk.size()) {
        if (!is_boundary(chunk[i])) {
            ++i;
            continue;
        }
        lines.push_back(chunk.substr(start, i - start));
        i += chunk[i] == '\r' && i + 1 < chunk.size() && chunk[i + 1] == '\n' ? 2 : 1;
        start = i;
    }
    const bool ended = start == chunk.size() && !chunk.empty();
    if (!ended && !chunk.empty()) lines.push_back(chunk.substr(start));
    if (last_ended) *last_ended = ended;
    return lines;
}

void line_assembler::feed(std::string_view chunk,
                          const std::function<void(std::string_view)>& on_line) {
    bool last_ended = false;
    auto lines = split_lines(chunk, &last_ended);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        std::string whole;
        if (i == 0 && !held_.empty()) {
            whole = std::move(held_);
            held_.clear();
            // A new sentence is not the rest of the held one.
            if (line.starts_with('$') && may_begin_sentence(line)) {
                on_line(whole);
                whole.clear();
            }
            whole += line;
            line = whole;
        }
        const bool last = i + 1 == lines.size();
        if (last && !last_ended && may_begin_sentence(line) && line.size() <= max_held) {
            held_ = line;
            return;
        }
        if (!line.empty()) on_line(line);
    }
}

void append_ascii(std::string& chunk, std::string_view raw) {
    // Runs of ASCII are appended whole; eight bytes are checked at a time.
    constexpr std::uint64_t high_bits = 0x8080808080808080u;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < raw.size()) {
        if (raw.size() - i >= sizeof(std::uint64_t)) {
            std::uint64_t word;
            std::memcpy(&word, raw.data() + i, sizeof word);
            if ((word & high_bits) == 0) {
                i += sizeof word;
                continue;
            }
        }
        if (static_cast<unsigned char>(raw[i]) >= 0x80) {
            chunk.append(raw.data() + start, i - start);
            start = i + 1;
        }
        ++i;
    }
    chunk.append(raw.data() + start, raw.size() - start);
}

std::string drain_link(serial_link& link) {
    std::string chunk;
    std::array<char, 4096> buffer;
    int failed_reads = 0;
    const auto started = std::chrono::steady_clock::now();
    // The waiting count is asked again after every read, so output that keeps coming joins this
    // chunk until a quiet spell or the time limit; its errors end the reader (the caller's
    // concern).
    while (true) {
        if (link.bytes_waiting() == 0 && (chunk.empty() || quiet_for(link, drain_pause))) break;
        if (std::chrono::steady_clock::now() - started >= max_drain_time) break;
        try {
            const std::size_t n = link.read_available(buffer);
            append_ascii(chunk, std::string_view(buffer.data(), n));
            failed_reads = 0;
        } catch (const std::system_error&) {
            if (++failed_reads >= max_failed_reads) break;
        }
    }
    return chunk;
}

output_reader::output_reader(sensor_state& state, std::shared_ptr<serial_link> link,
                             std::chrono::milliseconds period)
    : state_(state),
      link_(std::move(link)),
      period_(period),
      thread_([this](std::stop_token stop) { log_output(stop); }) {}

output_reader::~output_reader() = default;

void output_reader::log_output(std::stop_token stop) {
    while (sleep_unless_stopped(stop, period_)) {
        std::lock_guard reading(reading_);
        std::string chunk;
        try {
            chunk = drain_link(*link_);
        } catch (const std::exception& e) {
            spdlog::error("Stopped reading the sensor's output: {}", e.what());
            forget_link(state_, link_);
            return;
        }
        if (chunk.empty()) continue;
        {
            std::lock_guard lock(state_.mutex);
            append_log_locked(state_, chunk);
            state_.counters.bytes_read += chunk.size();
            state_.last_output = now_local();
            state_.sensor_answered = true;
        }
        lines_.feed(chunk, [this](std::string_view line) { handle_line(state_, line); });
        chunk = std::string();  // freed first, so that its pages go back too
        release_free_memory();
    }
}

std::string output_reader::exchange(const std::function<std::string()>& exchange) {
    std::lock_guard reading(reading_);
    std::string answer = exchange();
    {
        std::lock_guard lock(state_.mutex);
        state_.counters.bytes_read += answer.size();
    }
    // Only the sentences: the rest of an exchange's answer is the caller's.
    lines_.feed(answer, [this](std::string_view line) {
        if (split_data_sentence(line)) handle_line(state_, line);
    });
    return answer;
}

void start_output_reader(sensor_state& state) {
    std::shared_ptr<output_reader> finished;
    std::lock_guard lock(state.mutex);
    if (!state.serialPort) return;
    if (drains_locked(state, state.serialPort)) return;
    // A reader that ended on a lost link, or drains a link no longer in use, is replaced; it is
    // joined once the lock is released.
    finished = std::move(state.reader);
    state.reader = std::make_shared<output_reader>(state, state.serialPort);
    state.reader_running = true;
}

std::string exchange_beside_reader(sensor_state& state, const std::shared_ptr<serial_link>& link,
                                   const std::function<std::string()>& exchange) {
    std::shared_ptr<output_reader> reader;
    {
        std::lock_guard lock(state.mutex);
        if (drains_locked(state, link)) reader = state.reader;
    }
    return reader ? reader->exchange(exchange) : exchange();
}

}  // namespace qel
