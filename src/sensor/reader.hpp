#pragma once
// The background reader: every two seconds it drains what the sensor sent, stores it as one
// sensor-log entry and hands its lines to the parser.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sensor/state.hpp"

namespace qel {

// Lines of a chunk. CR LF is one boundary; CR, LF, VT, FF, FS, GS and RS are each a boundary of
// their own; a boundary at the very end gives no extra empty line. `last_ended` tells whether the
// chunk ended on a boundary. "a\r\n\nb" => {"a", "", "b"}, last_ended false
std::vector<std::string_view> split_lines(std::string_view chunk, bool* last_ended = nullptr);

// Joins a data sentence cut by the end of a drain to its rest in a later chunk, so the parser
// sees it whole. Only a piece that can begin a data sentence is held: any other piece without a
// line end (a prompt such as "Ready> ") is handed on at once, so it never joins the sentence that
// follows it. A held piece past `max_held` is handed on as it stands. The sensor log keeps the
// chunks as they were drained.
class line_assembler {
  public:
    static constexpr std::size_t max_held = 64 * 1024;

    // Calls `on_line` for every non-empty line, in order.
    void feed(std::string_view chunk, const std::function<void(std::string_view)>& on_line);
    const std::string& held() const { return held_; }

  private:
    std::string held_;
};

// Appends the bytes of `raw` that decode on their own as UTF-8 (0x00 to 0x7F); others are lost.
void append_ascii(std::string& chunk, std::string_view raw);

class serial_link;

// Runs `log_output` on its own thread until stopped, destroyed, or the link is lost.
class output_reader {
  public:
    output_reader(sensor_state& state, std::shared_ptr<serial_link> link,
                  std::chrono::milliseconds period = std::chrono::seconds(2));
    ~output_reader();
    output_reader(const output_reader&) = delete;
    output_reader& operator=(const output_reader&) = delete;

    const std::shared_ptr<serial_link>& link() const { return link_; }

    // Runs `exchange`, which reads the link itself, while no drain reads it. The data sentences
    // in its answer are recorded as a drain would record them, so none is lost to it.
    std::string exchange(const std::function<std::string()>& exchange);

  private:
    void log_output(std::stop_token stop);

    sensor_state& state_;
    const std::shared_ptr<serial_link> link_;
    const std::chrono::milliseconds period_;
    std::mutex reading_;    // held by a drain and by an exchange: one reads the link at a time
    line_assembler lines_;  // guarded by reading_
    std::jthread thread_;   // last: it starts once everything it uses exists, and stops first
};

// Starts a reader on the state's current link unless one already drains it. A reader left on
// another link (one that was replaced or lost) is stopped first.
void start_output_reader(sensor_state& state);

// Runs `exchange` on `link` beside the reader that drains it, if any (see
// output_reader::exchange); without one it simply runs it.
std::string exchange_beside_reader(sensor_state& state, const std::shared_ptr<serial_link>& link,
                                   const std::function<std::string()>& exchange);

// One drain: reads while the link reports bytes waiting. Throws when the waiting count fails.
std::string drain_link(serial_link& link);

}  // namespace qel
