#pragma once
// Runs the built service and the simulated sensor as real processes, as a user would.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_client.hpp"

namespace qel::testing {

using namespace std::chrono_literals;

// A child process with its standard streams on pipes; ended in the destructor.
class process {
  public:
    process(const std::vector<std::string>& argv, const std::filesystem::path& cwd);
    ~process();
    process(const process&) = delete;
    process& operator=(const process&) = delete;

    void write_stdin(const std::string& text);
    std::vector<std::string> out_lines() const;
    std::vector<std::string> err_lines() const;
    // Waits until some stdout or stderr line satisfies `match`.
    bool wait_for_out(const std::function<bool(const std::string&)>& match,
                      std::chrono::milliseconds timeout) const;
    bool wait_for_err(const std::function<bool(const std::string&)>& match,
                      std::chrono::milliseconds timeout) const;
    // The exit status once the process ended within `timeout`; by then its last output lines
    // have been read too.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    void terminate();
    // SIGKILL: no chance to tidy up, as in a crash or a power cut.
    void kill_now();
    int pid() const { return static_cast<int>(pid_); }

  private:
    struct stream {
        std::vector<std::string> lines;
        std::string partial;
        bool ended = false;  // the pipe reached its end
    };
    void pump(int fd, stream& s);
    bool wait_for(const stream& s, const std::function<bool(const std::string&)>& match,
                  std::chrono::milliseconds timeout) const;

    pid_t pid_ = -1;
    int stdin_ = -1;
    std::optional<int> exit_status_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    stream out_;
    stream err_;
    std::thread out_thread_;
    std::thread err_thread_;
};

struct received_line {
    long ms;
    std::string text;  // as the simulator escaped it: "\r" for a carriage return
};

// The simulated sensor on a pseudo-terminal.
class simulator {
  public:
    explicit simulator(std::vector<std::string> args = {});
    const std::string& port() const { return port_; }
    void command(const std::string& line);
    std::vector<received_line> received() const;
    std::vector<std::string> received_texts() const;
    bool wait_received(std::size_t count, std::chrono::milliseconds timeout) const;
    process& proc() { return *process_; }

  private:
    std::unique_ptr<process> process_;
    std::string port_;
};

using props = std::map<std::string, std::string>;

// The service started from a temporary working folder holding `static` and `qel.properties`.
class service {
  public:
    explicit service(const std::map<std::string, std::string>& properties = {},
                     std::vector<std::string> args = {"-nobrowser"}, bool wait_ready = true);
    // Started again in the folder of an earlier service (which keeps owning it), with its
    // properties and files.
    explicit service(const std::filesystem::path& folder);
    ~service();
    int port() const { return port_; }
    test_http::client client(std::chrono::seconds timeout = 60s) const;
    process& proc() { return *process_; }
    const std::filesystem::path& folder() const { return dir_; }

    test_http::result get(const std::string& path) const;
    test_http::result post(const std::string& path, const nlohmann::json& body) const;
    // A reply body decoded as JSON; a JSON text inside a string is decoded twice.
    static nlohmann::json json(const test_http::result& res);
    static nlohmann::json json_text(const test_http::result& res);

  private:
    // Waits until the service says it serves on port_ and answers there.
    bool wait_serving() const;
    std::filesystem::path dir_;
    bool owns_dir_ = true;
    int port_ = 0;
    std::unique_ptr<process> process_;
};

// A service with a fixed rate, connected to the simulator, so that a command a refused request
// smuggled in would reach the sensor; `heard_after_connect` is what the sensor heard before.
struct connected_service {
    simulator sim{{"--baud", "9600"}};
    service svc{props{{"baud_rate", "9600"}}};
    std::size_t heard_after_connect = 0;
    connected_service();
};

int free_port();
std::filesystem::path binary_dir();

// Polls `check` every 100 ms until it is true or `timeout` passes.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout);

// Whether the service's console holds `text` now; `console_shows` waits for it, since a reply can
// reach the client before the console line reaches our pipe reader.
bool console_has(const process& p, const std::string& text);
bool console_shows(const process& p, const std::string& text,
                   std::chrono::milliseconds timeout = 3s);

}  // namespace qel::testing
