#pragma once
// The background reader: every two seconds it drains what the sensor sent, stores it as one
// sensor-log entry and hands its lines to the parser.
#include <chrono>
#include <functional>
#include <memory>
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

// Joins a line cut by the end of a drain to its rest in a later chunk, so the parser always sees
// whole lines. The sensor log keeps the chunks as they were drained.
class line_assembler {
  public:
    // Calls `on_line` for every complete non-empty line, in order.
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

  private:
    std::jthread thread_;
};

// Starts a reader on the state's current link unless one already drains it.
void start_output_reader(sensor_state& state);

// One drain: reads while the link reports bytes waiting. Throws when the waiting count fails.
std::string drain_link(serial_link& link);

}  // namespace qel
