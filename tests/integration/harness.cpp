/*
 * Runs the service and the simulated sensor as child processes and gives tests the means to wait
 * on what they print, signal them and talk HTTP to the service. Threads of each process collect
 * its stdout and stderr as lines under one mutex, and waiting calls wake on the shared condition
 * variable or poll. The simulator and service classes are built on process: the first learns its
 * port from the child's first output line, the second writes a properties file and waits until the
 * child serves. Requests made before that may find no listener.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>

namespace qel::testing {

namespace fs = std::filesystem;

// The close-on-exec flag keeps these pipe ends out of other children; a stray copy of a write end
// would hold back the end of file that the reading threads wait for. The dup2 copies on 0, 1 and 2
// do not carry the flag, so they survive execv.
process::process(const std::vector<std::string>& argv, const fs::path& cwd) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
        throw std::runtime_error("pipe failed");
    }
    // Built before fork: the child may only make async-signal-safe calls.
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which outlive the fork. execv takes non-const
    // pointers but does not change the text.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string dir = cwd.string();
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // A failed chdir shows up as exit status 126 and a failed execv as 127. _exit skips the
        // exit handlers and buffers copied from the parent.
        if (chdir(dir.c_str()) != 0) _exit(126);
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent must drop its copies of the child's ends, or read in pump would not return 0 once
    // the child is gone.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    out_thread_ = std::thread([this, fd = out[0]] { pump(fd, out_); });
    err_thread_ = std::thread([this, fd = err[0]] { pump(fd, err_); });
}

// The child is stopped before the joins, because the reading threads finish only when the pipes
// reach their end.
process::~process() {
    terminate();
    if (stdin_ >= 0) close(stdin_);
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
}

// Asks first and forces after 3 seconds. Once the exit status is known the pid has been reaped and
// may belong to another process, so no signal is sent.
void process::terminate() {
    if (exit_status_ || pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!wait_exit(3s)) {
        kill(pid_, SIGKILL);
        wait_exit(3s);
    }
}

void process::kill_now() {
    if (exit_status_ || pid_ <= 0) return;
    kill(pid_, SIGKILL);
    wait_exit(5s);
}

// Runs on a thread of its own for each stream. Chunks need not end at a line break: after "ab\ncd"
// the line "ab" is published and "cd" stays in partial until its newline arrives. Text without a
// final newline never becomes a line.
void process::pump(int fd, stream& s) {
    char buffer[4096];
    while (true) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // The lock is taken only after read returns, so a silent child does not block those who
        // want the lines collected so far.
        std::lock_guard lock(mutex_);
        s.partial.append(buffer, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = s.partial.find('\n')) != std::string::npos) {
            s.lines.push_back(s.partial.substr(0, nl));
            s.partial.erase(0, nl + 1);
        }
        changed_.notify_all();
    }
    close(fd);
    std::lock_guard lock(mutex_);
    s.ended = true;
    changed_.notify_all();
}

// A pipe may accept only part of the text, so the loop goes on from the first byte not yet
// written.
void process::write_stdin(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(stdin_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("cannot write to the child's stdin");
        done += static_cast<std::size_t>(n);
    }
}

// Returns a copy, since the reading thread may append to the original as soon as the lock is
// released.
std::vector<std::string> process::out_lines() const {
    std::lock_guard lock(mutex_);
    return out_.lines;
}

std::vector<std::string> process::err_lines() const {
    std::lock_guard lock(mutex_);
    return err_.lines;
}

// Each wake-up scans from the first line, so a line printed before the call counts as well. match
// runs with the mutex held and must not call out_lines or err_lines of the same process.
bool process::wait_for(const stream& s, const std::function<bool(const std::string&)>& match,
                       std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        for (const auto& line : s.lines) {
            if (match(line)) return true;
        }
        return false;
    });
}

bool process::wait_for_out(const std::function<bool(const std::string&)>& match,
                           std::chrono::milliseconds timeout) const {
    return wait_for(out_, match, timeout);
}

bool process::wait_for_err(const std::function<bool(const std::string&)>& match,
                           std::chrono::milliseconds timeout) const {
    return wait_for(err_, match, timeout);
}

// Polls every 20 ms and gives nullopt at the timeout. The status is kept because waitpid can reap
// a child only once.
std::optional<int> process::wait_exit(std::chrono::milliseconds timeout) {
    if (exit_status_) return exit_status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // A death by signal is reported as 128 plus its number, so SIGKILL (9) gives 137.
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // The pipes are read by their own threads, which may lag behind the exit. Bounded,
            // since a grandchild could still hold a pipe open.
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, 2s, [this] { return out_.ended && err_.ended; });
            return exit_status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

fs::path binary_dir() { return fs::path(QEL_SERVICE_BINARY).parent_path(); }

// Any first line ends the wait, and that line is taken whole as the port.
simulator::simulator(std::vector<std::string> args) {
    args.insert(args.begin(), QEL_SIM_BINARY);
    process_ = std::make_unique<process>(args, fs::temp_directory_path());
    if (!process_->wait_for_out([](const std::string&) { return true; }, 10s)) {
        throw std::runtime_error("the simulator printed no port");
    }
    port_ = process_->out_lines().front();
}

void simulator::command(const std::string& line) { process_->write_stdin(line + "\n"); }

// Picks out the lines that begin with "RX ": "RX 1500 stop" becomes the number 1500 and the text
// "stop". "RXBAD" lines fail the prefix test because of its space.
std::vector<received_line> simulator::received() const {
    std::vector<received_line> lines;
    for (const auto& line : process_->out_lines()) {
        if (line.rfind("RX ", 0) != 0) continue;
        const std::size_t space = line.find(' ', 3);
        lines.push_back({std::stol(line.substr(3, space - 3)),
                         space == std::string::npos ? "" : line.substr(space + 1)});
    }
    return lines;
}

std::vector<std::string> simulator::received_texts() const {
    std::vector<std::string> texts;
    for (const auto& line : received()) texts.push_back(line.text);
    return texts;
}

bool simulator::wait_received(std::size_t count, std::chrono::milliseconds timeout) const {
    return eventually([&] { return received().size() >= count; }, timeout);
}

connected_service::connected_service() {
    auto res = svc.post("/v1.0/connectSerial", {{"port", sim.port()}});
    // The two version requests of the connect.
    if (!res || res->body != "1" || !sim.wait_received(2, 5s)) {
        throw std::runtime_error("the service did not connect to the simulator");
    }
    // A baseline that lets a test tell later lines from those of the connect itself.
    heard_after_connect = sim.received().size();
}

// The trial bind is released at once, so the port is free when checked but not reserved.
int free_port() {
    // Below the kernel's ephemeral ports (from 32768): the flood tests open thousands of client
    // connections, and one of them could otherwise take a port handed out here before the service
    // binds it.
    static std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> ports(20000, 32000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = ports(pick);
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (free) return port;
    }
    throw std::runtime_error("no free TCP port");
}

service::service(const std::map<std::string, std::string>& properties,
                 std::vector<std::string> args, bool wait_ready) {
    static int counter = 0;
    dir_ = fs::temp_directory_path() /
           ("qel-service-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
    // Clears what an earlier run with the same process id may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::create_directory_symlink(fs::path(QEL_SOURCE_DIR) / "static", dir_ / "static");
    const bool port_picked = !properties.count("listen_port");
    args.insert(args.begin(), QEL_SERVICE_BINARY);
    // A port found free may be taken by another test's service before ours binds it: ours then
    // ends at once, and is started again on another.
    for (int attempt = 0;; ++attempt) {
        auto values = properties;
        if (port_picked) values["listen_port"] = std::to_string(free_port());
        std::ofstream file(dir_ / "qel.properties");
        for (const auto& [k, v] : values) file << k << '=' << v << '\n';
        // Closed before the start, so that the child finds the whole file on disk.
        file.close();
        port_ = std::atoi(values["listen_port"].c_str());
        process_ = std::make_unique<process>(args, dir_);
        if (!wait_ready) return;
        if (wait_serving()) return;
        // Waiting for the exit also lets the last stderr lines arrive before they are searched.
        // Only a port picked here is retried, up to six starts in all; one given by the caller
        // fails at once.
        const bool taken = process_->wait_exit(5s).has_value() &&
                           console_has(*process_, "Cannot start the service on port");
        if (!taken || !port_picked || attempt == 5) {
            throw std::runtime_error("the service did not start");
        }
    }
}

bool service::wait_serving() const {
    // Ready once it says it serves (after binding its port): another test's service on a port
    // ours could not take answers too, and is no proof.
    const std::string serving = " over HTTP";
    // Either message ends the wait, so a failed start need not use up the 15 seconds; console_has
    // then tells which one came.
    return process_->wait_for_err(
               [&](const std::string& line) {
                   return line.find(serving) != std::string::npos ||
                          line.find("Cannot start") != std::string::npos;
               },
               15s) &&
           console_has(*process_, serving) &&
           eventually([this] { return static_cast<bool>(get("/openapi.json")); }, 15s);
}

// Starts on a folder that already exists, with the port its properties file names. The folder is
// not owned and stays after the destructor.
service::service(const fs::path& folder) : dir_(folder), owns_dir_(false) {
    std::ifstream file(dir_ / "qel.properties");
    std::string line;
    while (std::getline(file, line)) {
        // The offset 12 is the length of "listen_port=".
        if (line.rfind("listen_port=", 0) == 0) port_ = std::atoi(line.c_str() + 12);
    }
    process_ =
        std::make_unique<process>(std::vector<std::string>{QEL_SERVICE_BINARY, "-nobrowser"}, dir_);
    if (!wait_serving()) throw std::runtime_error("the service did not start again");
}

// The child is stopped before its folder goes. remove_all deletes the "static" link, not the
// directory it points to, and the error code keeps it from throwing in a destructor.
service::~service() {
    process_.reset();
    std::error_code ec;
    if (owns_dir_) fs::remove_all(dir_, ec);
}

test_http::client service::client(std::chrono::seconds timeout) const {
    test_http::client c("127.0.0.1", port_);
    c.set_read_timeout(timeout);
    c.set_connection_timeout(2s);
    return c;
}

test_http::result service::get(const std::string& path) const { return client().Get(path); }

// A nullptr body is sent as the JSON text null.
test_http::result service::post(const std::string& path, const nlohmann::json& body) const {
    return client().Post(path, body.dump(), "application/json");
}

nlohmann::json service::json(const test_http::result& res) {
    if (!res) throw std::runtime_error("no reply");
    return nlohmann::json::parse(res->body);
}

// For replies whose body is a JSON string that itself holds JSON: it is parsed twice.
nlohmann::json service::json_text(const test_http::result& res) {
    return nlohmann::json::parse(json(res).get<std::string>());
}

// The check runs at least once, even with a zero timeout, and its own running time can carry the
// call past the deadline.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (check()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
}

// Looks only at the lines collected so far, while console_shows waits for one to come.
bool console_has(const process& p, const std::string& text) {
    for (const auto& line : p.err_lines()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

bool console_shows(const process& p, const std::string& text, std::chrono::milliseconds timeout) {
    return p.wait_for_err(
        [&](const std::string& line) { return line.find(text) != std::string::npos; }, timeout);
}

}  // namespace qel::testing
