#pragma once
// The serial line and everything said on it: the open link, the reader that drains it, the
// connect sequence and the command writes. What it learns goes into the store; the store learns
// of the link only what the driver tells it.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timestamp.hpp"
#include "driver/reader.hpp"

namespace qel {

class sensor_store;
class serial_link;

class sensor_driver final : private reader_listener {
  public:
    explicit sensor_driver(sensor_store& store,
                           std::chrono::milliseconds drain_period = std::chrono::seconds(2));
    ~sensor_driver() override;
    sensor_driver(const sensor_driver&) = delete;
    sensor_driver& operator=(const sensor_driver&) = delete;

    sensor_store& store() const { return store_; }
    std::chrono::milliseconds drain_period() const { return drain_period_; }

    // Held through each exchange of lines with the sensor (a connect, a command, a setting), so
    // that the service's own work (a resume, an exact clock setting) never interleaves with a
    // request's.
    [[nodiscard]] std::unique_lock<std::mutex> hold();

    // The whole connect sequence: settle the rate, open the link, ask for the version, set the
    // sensor's clock when it has none, start the reader, ask for the version again. 1 when it
    // completes, 0 when the link did not open; throws when the port cannot be opened.
    int connect(const std::string& port);
    struct connect_outcome {
        int result = 0;
        bool answered = false;         // the sensor answered the version exchange
        bool clock_to_minute = false;  // its unset clock was set, to the minute only
    };
    connect_outcome connect_sequence(const std::string& port);
    // The service's own connect (at start, after a loss): the same steps, but the reader starts
    // first and the version is asked with a plain write, so that a sensor still scanning loses no
    // record to the exchange. The clock is never set here: `clock_to_minute` then says that the
    // sensor reports none, for an exact setting.
    connect_outcome reconnect(const std::string& port);

    // Closes the link at the user's wish: the reader stops, and a restart does not connect.
    void disconnect();

    // Sets the sensor's clock from the computer's so that its minute starts with the computer's:
    // waits for the next minute, sends the setting so that the time line lands on the minute,
    // then asks for a fresh version report. Returns the minute it set. `wait` sleeps and returns
    // false when the wait was cut short (a stop): then nothing is sent and nullopt returned.
    std::optional<local_time> set_clock_exactly(
        const std::function<bool(std::chrono::milliseconds)>& wait);
    // The minute the next exact setting would set.
    static local_time next_exact_minute();
    // Its first half: settles the rate and opens the link; true when the link is open.
    bool open_link(const std::string& port);

    // The open link; throws std::runtime_error("no serial link open") when there is none.
    std::shared_ptr<serial_link> link() const;
    // Writes `text` and a carriage return to the open link.
    void write_line(std::string_view text);
    // The command exchange of the connect sequence, beside the reader when one drains the link.
    std::string exchange(const std::shared_ptr<serial_link>& link, std::string_view command);
    // Starts a reader on the open link unless one already drains it.
    void start_reader();
    // Puts a link opened elsewhere in place of the open one and starts its reader.
    void adopt_link(std::shared_ptr<serial_link> link);

    // The orderly stop: the reader stops after one last drain, so that what the sensor sent
    // until now reaches the store.
    void stop();

  private:
    void output_drained(std::string chunk) override;
    void line_read(std::string_view line) override;
    void link_failed(const std::shared_ptr<serial_link>& link, const std::string& why) override;
    // Puts `link` in place of the open one (none: a lost one, or one the user closed) and stops
    // the old reader.
    void replace_link(std::shared_ptr<serial_link> link, bool lost = true);
    // " at 9600 baud" for the connect events; "" while the rate is not known.
    std::string rate_words() const;

    sensor_store& store_;
    const std::chrono::milliseconds drain_period_;
    // Guards link_ and reader_. The link object itself is not guarded: a request may keep
    // using a link the reader has just dropped.
    mutable std::mutex mutex_;
    std::shared_ptr<serial_link> link_;
    std::shared_ptr<output_reader> reader_;  // may be one that stopped on a lost link
    std::mutex sequence_mutex_;              // see hold()
};

// The values of every "System Date (MM/DD/YY)" line of a version answer, in order.
// "System Date (MM/DD/YY): 00/00/00: x" gives "00/00/00".
std::vector<std::string> system_dates(std::string_view answer);

}  // namespace qel
