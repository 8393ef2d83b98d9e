// The command exchange and baud-rate detection against a pty whose master plays the sensor.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "driver/commands.hpp"
#include "serial/baud.hpp"
#include "serial/custom_baud.hpp"
#include "serial/serial_link.hpp"

using namespace qel;
using namespace std::chrono_literals;

namespace {

// A sensor at `rate` that answers every whole probe it hears at that rate.
class fake_sensor {
  public:
    explicit fake_sensor(int rate) : rate_(rate) {
        int slave = -1;
        char name[256];
        EXPECT_EQ(openpty(&master_, &slave, name, nullptr, nullptr), 0);
        slave_fd_ = slave;  // kept open so that bytes written early wait in the port's input
        name_ = name;
    }
    ~fake_sensor() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        close(master_);
        close(slave_fd_);
    }
    void answer_probes() {
        thread_ = std::thread([this] {
            std::string heard;
            while (!stop_) {
                pollfd p{master_, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) continue;
                char buffer[256];
                const ssize_t n = read(master_, buffer, sizeof buffer);
                if (n <= 0) continue;
                if (current_baud(master_) != rate_) continue;
                heard.append(buffer, static_cast<std::size_t>(n));
                if (heard.find("#700\r") != std::string::npos) {
                    heard.clear();
                    send("OK\r\n");
                }
            }
        });
    }
    void send(std::string_view bytes) const {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    const std::string& name() const { return name_; }

  private:
    int rate_;
    int master_ = -1;
    int slave_fd_ = -1;
    std::string name_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

TEST(link_exchange_test, detection_answers_at_the_sensors_fast_pass_rate) {
    fake_sensor sensor(19200);
    sensor.answer_probes();
    EXPECT_EQ(guess_baud_rate(sensor.name(), "#700"), 19200);
}

TEST(link_exchange_test, stale_input_never_counts_as_an_answer) {
    fake_sensor sensor(28800);
    // Output waiting from before: it must not make the first rate tried look like the answer.
    sensor.send("left over from an earlier session\r\n");
    sensor.answer_probes();
    EXPECT_EQ(guess_baud_rate(sensor.name(), "#700"), 28800);
}

TEST(link_exchange_test, detection_fails_on_a_port_that_does_not_exist) {
    EXPECT_THROW(guess_baud_rate("/dev/qel-no-such-port", "#700"), std::system_error);
}

TEST(link_exchange_test, the_exchange_drops_blocks_that_are_not_utf8) {
    fake_sensor sensor(9600);
    auto link = serial_link::open(sensor.name(), 9600, 1s);
    std::thread replies([&] {
        std::this_thread::sleep_for(200ms);
        sensor.send("first\r\n");  // waiting when the first 1 s read begins at 0.5 s
        std::this_thread::sleep_for(1500ms);
        sensor.send("bad \xb0 block\r\n");  // the second read: dropped whole
        std::this_thread::sleep_for(1000ms);
        sensor.send("last\r\n");  // the third
    });
    const std::string answer = run_command(link, "version");
    replies.join();
    EXPECT_EQ(answer.find("bad"), std::string::npos);
    EXPECT_NE(answer.find("first\r\n"), std::string::npos);
    EXPECT_NE(answer.find("last\r\n"), std::string::npos);
}
