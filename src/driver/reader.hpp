#pragma once
// The background reader: every two seconds it drains what the sensor sent and hands it upward,
// as one chunk and as whole lines, to its listener.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/stoppable_sleep.hpp"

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
class sensor_store;

// Told what the reader reads, on the reader's thread (or the exchanging caller's).
class reader_listener {
  public:
    virtual ~reader_listener() = default;
    // One drain's text, as one entry of the sensor log; its lines follow.
    virtual void output_drained(std::string chunk) = 0;
    // A whole line of a drain, or a data sentence of an exchange's answer.
    virtual void line_read(std::string_view line) = 0;
    // The link failed (the sensor was unplugged); the reader has stopped.
    virtual void link_failed(const std::shared_ptr<serial_link>& link, const std::string& why) = 0;
};

// Drains one link on its own thread every `period` until stopped, destroyed, or the link
// fails. It holds the serial line's reading lock: one drain or one exchange reads at a time.
class output_reader {
  public:
    output_reader(std::shared_ptr<serial_link> link, reader_listener& listener,
                  std::chrono::milliseconds period = std::chrono::seconds(2));
    ~output_reader();
    output_reader(const output_reader&) = delete;
    output_reader& operator=(const output_reader&) = delete;

    const std::shared_ptr<serial_link>& link() const { return link_; }
    // False once the link failed.
    bool running() const { return running_; }

    // Runs `exchange`, which reads the link itself, while no drain reads it. The data sentences
    // in its answer are handed on as a drain would hand them, so none is lost to it.
    std::string exchange(const std::function<std::string()>& exchange);

    // Drains at once, on the caller's thread, as the next round would: for an answer awaited now.
    void drain_now();

    // Stops the thread, then drains once more: what the sensor sent until now is handed on.
    void stop_and_drain();

  private:
    void log_output(stop_signal& stop);
    // One drain, with reading_ held; false when the link failed.
    bool drain_once();

    const std::shared_ptr<serial_link> link_;
    reader_listener& listener_;
    const std::chrono::milliseconds period_;
    std::atomic<bool> running_{true};
    std::mutex reading_;       // held by a drain and by an exchange: one reads the link at a time
    line_assembler lines_;     // guarded by reading_
    stoppable_thread thread_;  // last: it starts once everything it uses exists, and stops first
};

// Hands one non-empty line to the parser: a data sentence goes into `store`, any other line
// to the console.
void handle_line(sensor_store& store, std::string_view line);

// One drain: reads while the link reports bytes waiting. Throws when the waiting count fails.
std::string drain_link(serial_link& link);

}  // namespace qel
