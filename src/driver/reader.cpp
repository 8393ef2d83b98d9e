#include "driver/reader.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <system_error>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/stoppable_sleep.hpp"
#include "serial/serial_link.hpp"
#include "store/parser.hpp"
#include "store/sensor_store.hpp"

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

// Whether `piece` (a line without its end) can be the start of a data sentence.
bool may_begin_sentence(std::string_view piece) {
    constexpr std::string_view start = "$QEL,";
    return piece.starts_with(start) || start.starts_with(piece);
}

// The series grow by reallocation, and the allocator keeps the blocks they leave behind (and the
// buffers of drains and replies) resident for reuse. Handing those pages back after each stored
// chunk keeps the footprint to what the store holds; with nothing to hand back it costs next to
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

output_reader::output_reader(std::shared_ptr<serial_link> link, reader_listener& listener,
                             std::chrono::milliseconds period)
    : link_(std::move(link)),
      listener_(listener),
      period_(period),
      thread_([this](stop_signal& stop) { log_output(stop); }) {}

output_reader::~output_reader() = default;

bool output_reader::drain_once() {
    std::string chunk;
    try {
        chunk = drain_link(*link_);
    } catch (const std::exception& e) {
        spdlog::error("Stopped reading the sensor's output: {}", e.what());
        running_ = false;
        listener_.link_failed(link_, e.what());
        return false;
    }
    if (chunk.empty()) return true;
    listener_.output_drained(chunk);
    lines_.feed(chunk, [this](std::string_view line) { listener_.line_read(line); });
    chunk = std::string();  // freed first, so that its pages go back too
    release_free_memory();
    return true;
}

void output_reader::log_output(stop_signal& stop) {
    while (sleep_unless_stopped(stop, period_)) {
        std::lock_guard reading(reading_);
        if (!drain_once()) return;
    }
}

void output_reader::drain_now() {
    std::lock_guard reading(reading_);
    if (running_) drain_once();
}

void output_reader::stop_and_drain() {
    thread_.stop();
    std::lock_guard reading(reading_);
    if (running_) drain_once();
}

std::string output_reader::exchange(const std::function<std::string()>& exchange) {
    std::lock_guard reading(reading_);
    std::string answer = exchange();
    // Only the sentences: the rest of an exchange's answer is the caller's.
    lines_.feed(answer, [this](std::string_view line) {
        if (split_data_sentence(line)) listener_.line_read(line);
    });
    return answer;
}

void handle_line(sensor_store& store, std::string_view line) {
    const auto parsed = parse_sentence(line, now_local());
    if (!parsed) {
        spdlog::info("{}", line);
        return;
    }
    if (parsed->reading) {
        store.apply(*parsed->reading);
    } else {
        store.apply_refused();
    }
    spdlog::info("{}", parsed->summary);
}

}  // namespace qel
