// Simulated sensor: plays the sensor's side of the serial line on a pseudo-terminal, so that tests
// and demos can drive the real service without hardware. Options and stdin commands are described
// in tools/README.md and by --help.
//
// <termios.h> must stay out of this file: its struct termios clashes with the kernel's, and only
// the kernel's termios2 tells the arbitrary (BOTHER) rates the service sets.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace qel {
namespace {

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Once the other side has hung up, poll() returns at once with POLLHUP and no longer waits, so
// read_loop sleeps this long between tries instead of spinning.
constexpr milliseconds nobody_there_pause{20};
// Upper limit on one wait in the reader, reply and stdin loops. None of them is woken by the stop
// flag alone in every case, so this bounds how late they notice it.
constexpr milliseconds poll_slice{100};
// Smallest gap between two reads that still counts as typing one character at a time. A gap of
// exactly 50 ms passes, 49 ms does not.
constexpr milliseconds slow_char_gap{50};
constexpr milliseconds chatter_period{100};
// Step of both the timer thread and pace_sentences. At 1000 bytes per second a step allows about
// 10 bytes, so paced output goes out in small pieces, not whole sentences.
constexpr milliseconds pace_slice{10};

// ---------------------------------------------------------------------------------------------
// Options

struct options {
    // Compared for equality with the rate the slave is set to. Bytes at any other rate are
    // reported as RXBAD and get no answer as text.
    unsigned baud = 9600;
    int period_ms = 1000;
    int reply_delay_ms = 0;
    bool garbage = false;
    bool slow_only = false;
    bool silent = false;
    bool clock_unset = false;
    bool refuse_settings = false;
    bool chatter = false;
    std::string health = "0";
    std::string diag = "0";
    // Empty means no symlink is made, so "--link=" has the same effect as leaving the option out.
    std::string link;
};

// Goes to stdout for --help, and to stderr after the error message when the options are wrong.
constexpr const char* usage_text =
    R"(Usage: qel-sensor-sim [options]

Simulated sensor on a pseudo-terminal. The first line on stdout is the slave device path;
after it come "RX <ms> <line>" for each line heard at the sim's rate, with the CR or LF that
ended it (an LF after a CR is a line of its own), and "RXBAD <ms> <bytes>"
for each line heard at another rate (bytes escaped: \r \n \\ \xHH).

Options:
  --baud N             line rate the sim listens at (default 9600)
  --period-ms N        time between data sentences while scanning (default 1000)
  --reply-delay-ms N   wait before every answer (default 0)
  --health CODE        transducer health field of data sentences (default "0")
  --diag CODE          sensor diagnostics field of data sentences (default "0")
  --slow-only          answer "#700" only when its characters came one by one, >= 50 ms apart
  --garbage            answer every read at a wrong rate with a few garbage bytes
  --silent             never answer (lines are still reported)
  --refuse-settings    answer every date "Invalid date" and every interval "Invalid interval"
  --clock-unset        the clock reads 00/00/00 00:00:00 until a "time" command sets it
  --chatter            start with chatter on
  --link PATH          also make a symlink PATH to the slave (removed at exit)
  --help               print this text

Commands on stdin, one per line:
  send <hex>           write raw bytes, e.g. "send 24514b0d0a"
  sentence             write one data sentence
  sentences N          write N data sentences back to back
  cut N                write the first N bytes of the next data sentence, hold the rest
  resume               write the held rest
  stream N SEED MAXPAUSE_MS
                       write N data sentences cut into random pieces with random pauses,
                       then print "STREAMED N"
  pace BYTES_PER_SEC SECONDS
                       write data sentences at that byte rate for that long, then print
                       "PACED <bytes>"
  chatter on|off       write "chatter\r\n" every 100 ms while on
  health CODE          change the health field of later data sentences
  diag CODE            change the diagnostics field of later data sentences
  unplug               close the line, print "UNPLUGGED" and exit 0
  quit                 close the line and exit 0
)";

// A type of its own lets run() tell a wrong command line (usage text, exit code 2) from a failure
// at run time (exit code 1).
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Accepts the text only if the whole of it is one number that fits the type. "12" gives 12, while
// "", " 12", "12x" and an overflowing value give nullopt. A minus sign is refused for unsigned
// types.
template <class Number>
std::optional<Number> parse_number(std::string_view text) {
    Number value{};
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

// Accepts "--name value" and "--name=value". Returns nullopt for --help.
std::optional<options> parse_options(int argc, char** argv) {
    options opt;
    // The views point into argv, which lives as long as the process. What is kept in opt is copied
    // into strings.
    std::vector<std::string_view> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        std::optional<std::string_view> inline_value;
        // The split is at the first '=', so "--link=/tmp/a=b" gives the name "--link" and the
        // value "/tmp/a=b".
        if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            inline_value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        // Consumes the next argument by advancing i when there is no inline value, so it must be
        // called at most once per option. The next argument is taken even if it starts with "--".
        auto value = [&]() -> std::string_view {
            if (inline_value) return *inline_value;
            if (i + 1 >= args.size()) throw usage_error("missing value for " + std::string(arg));
            return args[++i];
        };
        // The minimum keeps out values the loops can't work with: a period of 0 would make a
        // sentence due at each wake of the timer thread.
        auto count = [&](int minimum) {
            std::string_view text = value();
            auto n = parse_number<int>(text);
            if (!n || *n < minimum) {
                throw usage_error("bad value for " + std::string(arg) + ": " + std::string(text));
            }
            return *n;
        };
        // "--silent=no" is refused rather than quietly read as switching the flag on.
        auto flag = [&](bool& target) {
            if (inline_value) throw usage_error(std::string(arg) + " takes no value");
            target = true;
        };
        // Returns at once, so mistakes after --help go unnoticed, while one before it has already
        // thrown.
        if (arg == "--help" || arg == "-h") return std::nullopt;
        if (arg == "--baud") {
            opt.baud = static_cast<unsigned>(count(1));
        } else if (arg == "--period-ms") {
            opt.period_ms = count(1);
        } else if (arg == "--reply-delay-ms") {
            opt.reply_delay_ms = count(0);
        } else if (arg == "--health") {
            opt.health = value();
        } else if (arg == "--diag") {
            opt.diag = value();
        } else if (arg == "--link") {
            opt.link = value();
        } else if (arg == "--slow-only") {
            flag(opt.slow_only);
        } else if (arg == "--garbage") {
            flag(opt.garbage);
        } else if (arg == "--refuse-settings") {
            flag(opt.refuse_settings);
        } else if (arg == "--silent") {
            flag(opt.silent);
        } else if (arg == "--clock-unset") {
            flag(opt.clock_unset);
        } else if (arg == "--chatter") {
            flag(opt.chatter);
        } else {
            throw usage_error("unknown option " + std::string(arg));
        }
    }
    return opt;
}

// ---------------------------------------------------------------------------------------------
// Pure text rules

std::string printf_text(const char* format, auto... args) {
    // snprintf returns the length the full text would have had, not what it stored. The clamp
    // keeps the string inside the buffer: a 300-character result is cut to 255, and an error
    // (negative) gives an empty string.
    char buffer[256];
    int n = std::snprintf(buffer, sizeof buffer, format, args...);
    return std::string(buffer, static_cast<std::size_t>(std::clamp(n, 0, 255)));
}

// "a\r\n\xff" => "a\\r\\n\\xff"
std::string escape_bytes(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        // Through unsigned char, 0xff stays 255 and prints as \xff. A negative char would be
        // widened to ffffffff.
        auto byte = static_cast<unsigned char>(c);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\\') {
            // Doubling the backslash keeps the output reversible: a received backslash followed by
            // 'n' can't be mistaken for an escaped LF.
            out += "\\\\";
        } else if (byte >= 0x20 && byte < 0x7f) {
            out += c;
        } else {
            out += printf_text("\\x%02x", static_cast<unsigned>(byte));
        }
    }
    return out;
}

// "24514b0d0a" => "$QK\r\n"; nullopt for an odd length or a non-hex digit.
std::optional<std::string> parse_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        auto [ptr, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
        // from_chars stops at the first bad digit and still reports success, so "4g" would pass as
        // 4 without the check that both characters were used.
        if (ec != std::errc{} || ptr != hex.data() + i + 2) return std::nullopt;
        out += static_cast<char>(value);
    }
    return out;
}

// CR counts as a blank, so a command line that ends in CRLF works like one ending in LF. The words
// are views into text, which must outlive them.
std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto start = text.find_first_not_of(" \t\r", pos);
        if (start == std::string_view::npos) break;
        auto end = text.find_first_of(" \t\r", start);
        if (end == std::string_view::npos) end = text.size();
        words.push_back(text.substr(start, end - start));
        pos = end;
    }
    return words;
}

// A text of nothing but blanks gives an empty view, which parse_number then refuses.
std::string_view trim_blanks(std::string_view text) {
    auto start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) return {};
    auto end = text.find_last_not_of(" \t");
    return text.substr(start, end - start + 1);
}

// Months run from 1 to 12 and the year is written in full. All zeros stands for a clock that was
// never set.
struct civil_time {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// "03/05/2024" => 2024-03-05; a two-digit year counts from 2000.
std::optional<civil_time> parse_sensor_date(std::string_view text) {
    auto first = text.find('/');
    // With no first slash the search starts at npos and finds nothing, so the one check below
    // covers both a missing first and a missing second slash.
    auto second = text.find('/', first == std::string_view::npos ? first : first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    auto month = parse_number<int>(trim_blanks(text.substr(0, first)));
    auto day = parse_number<int>(text.substr(first + 1, second - first - 1));
    auto year = parse_number<int>(trim_blanks(text.substr(second + 1)));
    if (!month || !day || !year) return std::nullopt;
    // The day is checked against 31 whatever the month. mktime() in answer_locked later carries
    // the excess over, so 02/30/2024 becomes March 1.
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *year < 0) return std::nullopt;
    // "24" becomes 2024 and "99" becomes 2099, while 100 and above are taken as they are.
    return civil_time{*year < 100 ? 2000 + *year : *year, *month, *day, 0, 0, 0};
}

// "14:07" or "14:07:09" => hour and minute (seconds are dropped, the clock starts at :00).
std::optional<std::pair<int, int>> parse_sensor_time(std::string_view text) {
    text = trim_blanks(text);
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto rest = text.substr(colon + 1);
    auto hour = parse_number<int>(text.substr(0, colon));
    // With "07:09" left after the hour, this keeps "07". With no second colon, find gives npos and
    // substr takes all of the rest. What follows the second colon is never looked at.
    auto minute = parse_number<int>(rest.substr(0, rest.find(':')));
    if (!hour || !minute || *hour < 0 || *hour > 23 || *minute < 0 || *minute > 59) {
        return std::nullopt;
    }
    return std::pair{*hour, *minute};
}

// Readings follow the sentence counter i so that tests can predict them:
// i = 3 => "$QEL,3F,2024:03:05:14:07:09,8.03,12.3,35.1,52.7,0,0,0,0,0,0\r\n"
std::string data_sentence(std::uint64_t i, const civil_time& t, std::string_view health,
                          std::string_view diag) {
    // Whole hundredths and tenths avoid rounding in the printed values. For i = 57, 57 % 50 = 7
    // gives 8.07 and 57 % 10 = 7 gives 12.7; the readings repeat after 50 sentences.
    auto ph_hundredths = 800 + static_cast<int>(i % 50);
    auto temp_tenths = 120 + static_cast<int>(i % 10);
    std::string body = printf_text("%04d:%02d:%02d:%02d:%02d:%02d,%d.%02d,%d.%d,35.1,52.7,", t.year,
                                   t.month, t.day, t.hour, t.minute, t.second, ph_hundredths / 100,
                                   ph_hundredths % 100, temp_tenths / 10, temp_tenths % 10);
    body.append(health).append(",").append(diag).append(",0,0,0,0");
    // XOR over the whole body, from the first digit of the year to the last field. The "$QEL,",
    // the checksum with its comma and the CRLF are left out, so the body must be complete before
    // this runs. The result fits two hex digits.
    unsigned crc = 0;
    for (char c : body) crc ^= static_cast<unsigned char>(c);
    return printf_text("$QEL,%02X,", crc) + body + "\r\n";
}

// Depends on its arguments alone, so the caller passes one clock reading and the date and time
// lines can't disagree. An unset clock, all zeros, prints as 00/00/00 and 00:00:00.
std::string version_block(const civil_time& t, bool scanning, std::string_view interval) {
    std::string text = "\r\n****************\r\n";
    text += "QEL pH Sensor\r\n";
    text += "Serial Number: 12345\r\n";
    text += "Firmware Version: 1.2.3\r\n";
    text += printf_text("System Date (MM/DD/YY): %02d/%02d/%02d\r\n", t.month, t.day, t.year % 100);
    text += printf_text("System Time: %02d:%02d:%02d\r\n", t.hour, t.minute, t.second);
    text += std::string("Current Status: ") + (scanning ? "Scanning" : "Idle") + "\r\n";
    text += "Interval (sec): " + std::string(interval) + "\r\n";
    text += "Battery: 3.6\r\n";
    text += "****************\r\n";
    return text;
}

// The numbers listed here must match the cases in data_file_dump. The sizes are fixed text, not
// computed from the dumps. The last line is a prompt: answer_locked takes the next line as the
// file number.
constexpr const char* file_listing =
    "Empty Files Are Not Listed\r\n"
    " DATA01.CSV   512\r\n"
    " DATA02.CSV  1024\r\n"
    " DATA07.CSV   256\r\n"
    "Enter file number:\r\n";

// The dump of a listed file; nullopt for a number the listing does not hold.
std::optional<std::string> data_file_dump(int number) {
    int rows = 0;
    switch (number) {
        case 1:
            rows = 4;
            break;
        case 2:
            rows = 6;
            break;
        case 7:
            rows = 3;
            break;
        default:
            return std::nullopt;
    }
    std::string text = printf_text("File %02d DATA%02d.CSV\r\n", number, number);
    text += "Date,Time,pH,Temp\r\n";
    // Row 0 reads 14:07:09, 8.05, 12.3 and row 5 reads 14:07:34, 8.10, 12.8. With more than 11
    // rows the seconds would pass 59.
    for (int k = 0; k < rows; ++k) {
        text += printf_text("03/05/24,14:07:%02d,8.%02d,%d.%d\r\n", 9 + 5 * k, 5 + k,
                            (123 + k) / 10, (123 + k) % 10);
    }
    text += printf_text("End of file %02d\r\n", number);
    return text;
}

// The kernel's B codes are not the rates themselves, so they need a table. An unknown code gives
// 0, which can't equal --baud (at least 1), and so its bytes count as sent at a wrong rate.
unsigned rate_of_cbaud(unsigned code) {
    struct entry {
        unsigned code;
        unsigned rate;
    };
    static constexpr entry table[] = {
        {B0, 0},
        {B50, 50},
        {B75, 75},
        {B110, 110},
        {B134, 134},
        {B150, 150},
        {B200, 200},
        {B300, 300},
        {B600, 600},
        {B1200, 1200},
        {B1800, 1800},
        {B2400, 2400},
        {B4800, 4800},
        {B9600, 9600},
        {B19200, 19200},
        {B38400, 38400},
        {B57600, 57600},
        {B115200, 115200},
        {B230400, 230400},
        {B460800, 460800},
        {B500000, 500000},
        {B576000, 576000},
        {B921600, 921600},
        {B1000000, 1000000},
        {B1152000, 1152000},
        {B1500000, 1500000},
        {B2000000, 2000000},
        {B2500000, 2500000},
        {B3000000, 3000000},
        {B3500000, 3500000},
        {B4000000, 4000000},
    };
    for (auto e : table) {
        if (e.code == code) return e.rate;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// OS handles

template <class Call>
auto retry_eintr(Call call) {
    // For calls that return -1 and set errno. Other errors come back to the caller with errno
    // untouched, so errno must be read before anything else is called.
    decltype(call()) result;
    do {
        result = call();
    } while (result == -1 && errno == EINTR);
    return result;
}

// Call it straight after the failed call, since any call in between may overwrite errno.
[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Sole owner of a descriptor. A value of -1 means it holds none, which is also what a failed open
// returns, so such a result can be wrapped first and checked after.
class unique_fd {
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) {
            // The descriptor held so far is closed before the new one is taken over, or it would
            // leak.
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    void reset() noexcept {
        // Runs in destructors, so a failure is printed and not thrown. close() is not retried on
        // EINTR: Linux has already freed the number, and another thread might have been given it.
        if (fd_ >= 0 && ::close(fd_) != 0) std::perror("qel-sensor-sim: close");
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

// The slave's current output rate, read through the master: termios ioctls on a pty master act on
// its slave.
unsigned slave_rate(int master) {
    termios2 t{};
    if (::ioctl(master, TCGETS2, &t) != 0) throw_errno("ioctl TCGETS2");
    // BOTHER means the rate isn't one of the B codes and stands as a plain number in c_ospeed.
    if ((t.c_cflag & CBAUD) == BOTHER) return t.c_ospeed;
    return rate_of_cbaud(t.c_cflag & CBAUD);
}

// ---------------------------------------------------------------------------------------------
// The simulated sensor

enum class awaiting { command, date, time, interval, file_number };

// One object shared by four threads, each running one of the loops. A heard line goes from
// read_loop through on_heard and answer_locked into replies_, and reply_loop writes it out;
// tick_loop and command_loop write sentences directly. The _locked methods expect the caller to
// hold mutex_, except write_line_locked, which expects write_mutex_. Neither mutex is recursive,
// so calling a method that takes one while holding it would deadlock.
class sensor_sim {
  public:
    sensor_sim(options opt, unique_fd master)
        : opt_(std::move(opt)), master_(std::move(master)), start_(steady::now()) {
        // Read from opt_, because the parameter opt has been moved from by now.
        health_ = opt_.health;
        diag_ = opt_.diag;
        clock_set_ = !opt_.clock_unset;
        chatter_ = opt_.chatter;
        // Already due, so with --chatter the first line goes out at the timer thread's first wake.
        next_chatter_ = start_;
    }

    // The flush matters when stdout is a pipe: a test waiting for this line would otherwise wait
    // until the buffer filled up.
    void print_line(const std::string& line) {
        std::lock_guard lock(out_mutex_);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    bool stopping() const { return stopping_.load(); }
    bool unplugged() const { return unplugged_.load(); }
    int exit_code() const { return exit_code_.load(); }

    // Must be called without mutex_ held. A zero code never overwrites an earlier failure, so a
    // quit after a thread has failed still exits with 1.
    void request_stop(int code = 0) {
        if (code != 0) exit_code_.store(code);
        stopping_.store(true);
        // Taken after the flag is set. A thread in pause_for checks the flag and goes to sleep
        // under this mutex, so it either sees the flag or is already waiting when the notify
        // comes; no wake-up is lost.
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    }

    // Closing before the threads are joined would let a late read or write hit a reused fd.
    void close_line() { master_.reset(); }

    void read_loop();
    void reply_loop();
    void tick_loop();
    void command_loop();

  private:
    // A line that may span several reads, put back to a fresh value at each line end. The
    // slow-typing fields serve the heard line and after_cr serves the unheard one.
    struct line_buffer {
        std::string text;
        bool started = false;
        bool after_cr = false;  // an LF right after the CR that ended a line is no line of its own
        bool one_byte_per_read = true;
        steady::time_point last_read{};
    };

    // Milliseconds, rounded down, since the object was built. They come from the steady clock, so
    // setting the system clock or the simulated one doesn't shift them.
    long long ms_since_start(steady::time_point when = steady::now()) const {
        return std::chrono::duration_cast<milliseconds>(when - start_).count();
    }

    void on_heard(std::string_view bytes, steady::time_point when);
    void on_unheard(std::string_view bytes);
    void flush_unheard();
    std::optional<std::string> answer_locked(const std::string& line, bool arrived_slowly);
    void queue_reply_locked(std::string bytes);
    civil_time sim_clock_locked() const;
    std::string next_sentence_locked();

    bool write_line_locked(std::string_view bytes);
    bool write_line(std::string_view bytes);
    void send_sentences(long long count);
    void cut_sentence(std::size_t first);
    void resume_sentence();
    void stream_sentences(long long count, std::uint32_t seed, unsigned max_pause_ms);
    void pace_sentences(double bytes_per_second, double seconds);
    bool pause_for(milliseconds duration);
    void run_command(std::string_view line);

    // Never changes after construction, so the threads read it without a lock.
    const options opt_;
    unique_fd master_;
    const steady::time_point start_;
    // Goes from false to true once and never back, so the loops can test it without a lock.
    std::atomic<bool> stopping_{false};
    std::atomic<bool> unplugged_{false};
    std::atomic<int> exit_code_{0};

    // Reader-thread only.
    line_buffer heard_;
    line_buffer unheard_;

    // Serializes writes to the master so that the bytes of two writers never interleave. Taken
    // before mutex_ when both are needed.
    std::mutex write_mutex_;
    // One stdout line at a time; taken last, nothing is locked inside it.
    std::mutex out_mutex_;

    // Guards everything below.
    std::mutex mutex_;
    // One condition for queued replies, scan and chatter changes, and the stop. The waiters wait
    // for different things, so it takes notify_all, and each one checks its own condition again
    // after waking.
    std::condition_variable changed_;
    bool clock_set_ = true;
    // Added to the system clock, so the simulated clock keeps running after it is set.
    std::chrono::system_clock::duration clock_offset_{};
    // Holds a usable value just while awaiting_ is time.
    civil_time pending_date_{};
    awaiting awaiting_ = awaiting::command;
    // Kept as the text received and shown by "version". It doesn't change the sending period,
    // which comes from --period-ms.
    std::string interval_ = "005";
    bool scanning_ = false;
    // Has a meaning just while scanning_ is true; "start" sets it.
    steady::time_point next_sentence_{};
    bool chatter_ = false;
    steady::time_point next_chatter_{};
    // Counts sentences made, including those dropped because nobody has the slave open.
    std::uint64_t sentence_count_ = 0;
    std::string health_;
    std::string diag_;
    // The tail of a cut sentence, empty when nothing is held.
    std::string held_rest_;
    // Each entry holds the time it is due and its bytes. The delay is the same for all, so the
    // queue is in time order and checking the front is enough.
    std::deque<std::pair<steady::time_point, std::string>> replies_;
};

civil_time sensor_sim::sim_clock_locked() const {
    // All zeros, which shows as 0000:00:00:00:00:00 in a data sentence.
    if (!clock_set_) return {};
    auto now = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(
            std::chrono::system_clock::now() + clock_offset_));
    std::tm local{};
    // Uses the local time zone, as mktime() in answer_locked does, so a clock set to 14:07 reads
    // 14:07:09 nine seconds later in any zone. tm counts years from 1900 and months from 0.
    localtime_r(&now, &local);
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
            local.tm_hour,        local.tm_min,     local.tm_sec};
}

// Uses up a number each time. Its callers hold write_mutex_ as well as mutex_, otherwise two
// threads could send their sentences out of number order.
std::string sensor_sim::next_sentence_locked() {
    return data_sentence(sentence_count_++, sim_clock_locked(), health_, diag_);
}

// The delay counts from the moment the line is handled. The bytes are not written here, so the
// reader never waits for room on the line.
void sensor_sim::queue_reply_locked(std::string bytes) {
    replies_.emplace_back(steady::now() + milliseconds(opt_.reply_delay_ms), std::move(bytes));
    changed_.notify_all();
}

std::optional<std::string> sensor_sim::answer_locked(const std::string& line, bool arrived_slowly) {
    auto now = steady::now();
    // A line that follows a prompt is that prompt's value, whatever it says.
    switch (std::exchange(awaiting_, awaiting::command)) {
        case awaiting::date:
            if (opt_.refuse_settings) return "Invalid date\r\n";
            if (auto date = parse_sensor_date(line)) {
                pending_date_ = *date;
                awaiting_ = awaiting::time;
                return "Enter time (HH:MM):\r\n";
            }
            return "Invalid date\r\n";
        case awaiting::time: {
            auto time = parse_sensor_time(line);
            if (!time) return "Invalid time\r\n";
            // Zeroed, so the seconds start at 0.
            std::tm local{};
            local.tm_year = pending_date_.year - 1900;
            local.tm_mon = pending_date_.month - 1;
            local.tm_mday = pending_date_.day;
            local.tm_hour = time->first;
            local.tm_min = time->second;
            // Tells mktime() to work out for itself whether daylight saving time applies on that
            // date.
            local.tm_isdst = -1;
            std::time_t target = std::mktime(&local);
            // The clock keeps its former setting, and the dialog is over.
            if (target == static_cast<std::time_t>(-1)) return "Invalid time\r\n";
            clock_offset_ =
                std::chrono::system_clock::from_time_t(target) - std::chrono::system_clock::now();
            clock_set_ = true;
            return "Clock set\r\n";
        }
        case awaiting::interval:
            if (opt_.refuse_settings) return "Invalid interval\r\n";
            // Any text is accepted, an empty line included.
            interval_ = line;
            return "Interval set to " + line + "\r\n";
        case awaiting::file_number: {
            // Blanks and leading zeros are allowed, so " 07 " asks for file 7.
            auto number = parse_number<int>(trim_blanks(line));
            auto dump = number ? data_file_dump(*number) : std::nullopt;
            return dump ? *dump : "No such file\r\n";
        }
        case awaiting::command:
            break;
    }
    // With no prompt open, the LF of a CRLF pair ends up here and gets no answer.
    if (line.empty()) return std::nullopt;
    // Commands must match exactly: "Version" or "version " falls through to "Unknown command".
    if (line == "#700") {
        if (opt_.slow_only && !arrived_slowly) return std::nullopt;
        return "#700\r\nOK\r\n";
    }
    if (line == "version") return version_block(sim_clock_locked(), scanning_, interval_);
    if (line == "time") {
        awaiting_ = awaiting::date;
        return "Enter date (MM/DD/YYYY):\r\n";
    }
    if (line == "interval") {
        awaiting_ = awaiting::interval;
        return "Enter interval (sec):\r\n";
    }
    if (line == "start") {
        // The first sentence comes one full period after "start", and a second "start" during a
        // scan doesn't move the schedule. The period runs from now, not from the answer, so with a
        // reply delay above the period a sentence goes out before "Scan started".
        if (!scanning_) next_sentence_ = now + milliseconds(opt_.period_ms);
        scanning_ = true;
        changed_.notify_all();
        return "Scan started\r\n";
    }
    if (line == "stop") {
        scanning_ = false;
        return "Scan stopped\r\n";
    }
    // This and "abrade" just answer; a running scan goes on.
    if (line == "shutdown") return "Shutting down\r\n";
    if (line == "abrade") return "Abrading\r\n";
    if (line == "reboot") {
        // Nothing else is reset: the clock, the interval and the sentence counter live on through
        // a reboot.
        scanning_ = false;
        return "Rebooting\r\n";
    }
    if (line == "results") {
        awaiting_ = awaiting::file_number;
        return file_listing;
    }
    return "Unknown command\r\n";
}

void sensor_sim::on_heard(std::string_view bytes, steady::time_point when) {
    struct finished {
        std::string text;
        char end;
        bool arrived_slowly;
    };
    // Lines are cut first without a lock, since heard_ belongs to the reader thread, then answered
    // under mutex_, and printed last.
    std::vector<finished> lines;
    // Every line is reported with the byte that ended it, so tests see exactly what was sent:
    // an LF after a CR shows up as an empty line of its own.
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        char c = bytes[k];
        // "Slowly": every byte of the line, its end included, came in a read of its own, at
        // least 50 ms after the previous one.
        if (heard_.started) {
            // A byte at k > 0 shared its read with the one before it. The first byte of a line
            // isn't checked, so the pause between lines doesn't matter. "#700\r" read at 0, 60,
            // 120, 180 and 240 ms is slow; a single gap of 30 ms makes the whole line fast.
            if (k > 0 || when - heard_.last_read < slow_char_gap) heard_.one_byte_per_read = false;
        }
        heard_.started = true;
        heard_.last_read = when;
        if (c == '\r' || c == '\n') {
            lines.push_back({std::move(heard_.text), c, heard_.one_byte_per_read});
            // A fresh buffer clears the moved-from text and sets the slow-typing flag back to true
            // for the next line.
            heard_ = line_buffer{};
        } else {
            heard_.text += c;
        }
    }
    std::vector<std::string> reports;
    {
        std::lock_guard lock(mutex_);
        for (auto& line : lines) {
            reports.push_back("RX " + std::to_string(ms_since_start(when)) + " " +
                              escape_bytes(line.text + line.end));
            // The line never reaches answer_locked, so under --silent it has no effect either:
            // "start" doesn't start a scan.
            if (opt_.silent) continue;
            if (auto reply = answer_locked(line.text, line.arrived_slowly)) {
                queue_reply_locked(std::move(*reply));
            }
        }
    }
    // Printed after mutex_ is released, so that a reader of stdout that falls behind can't stall
    // the threads that need it. A reply may therefore be on the line before its RX report is out.
    for (auto& report : reports) print_line(report);
}

// Bytes at a wrong rate are not heard as text; they are only reported, a line at a time.
void sensor_sim::on_unheard(std::string_view bytes) {
    for (char c : bytes) {
        // Here CRLF is one line end, unlike in on_heard: "ab\r\n" gives a single RXBAD line. The
        // flag lives in the buffer, so this also works when CR and LF come in separate reads.
        if (unheard_.after_cr && c == '\n') {
            unheard_.after_cr = false;
            continue;
        }
        unheard_.after_cr = false;
        unheard_.started = true;
        if (c == '\r' || c == '\n') {
            flush_unheard();
            // Must follow the flush, which replaces the whole buffer and would clear the flag.
            unheard_.after_cr = c == '\r';
        } else {
            unheard_.text += c;
        }
    }
    // Once per read, not per line, so a line that arrives in three reads gets garbage three times.
    if (opt_.garbage && !opt_.silent) {
        std::lock_guard lock(mutex_);
        queue_reply_locked("\xff\x13?");
    }
}

void sensor_sim::flush_unheard() {
    // Called at a line end and also when the rate becomes right, so there may be nothing to
    // report. A bare CR or LF has set started and is reported as an empty line.
    if (!unheard_.started) return;
    // The time is that of the report, not of the first byte, and the byte that ended the line is
    // not shown.
    print_line("RXBAD " + std::to_string(ms_since_start()) + " " + escape_bytes(unheard_.text));
    unheard_ = line_buffer{};
}

void sensor_sim::read_loop() {
    char buffer[4096];
    while (!stopping()) {
        pollfd p{master_.get(), POLLIN, 0};
        int ready =
            retry_eintr([&] { return ::poll(&p, 1, static_cast<int>(poll_slice.count())); });
        if (ready < 0) throw_errno("poll");
        if (ready == 0) continue;
        if ((p.revents & POLLIN) == 0) {
            // POLLHUP alone: nobody has the slave open.
            std::this_thread::sleep_for(nobody_there_pause);
            continue;
        }
        auto n = retry_eintr([&] { return ::read(master_.get(), buffer, sizeof buffer); });
        // The slave may have been closed between poll() and read(): Linux then gives EIO on the
        // master. The loop goes on, since someone may open it again.
        if (n < 0 && (errno == EIO || errno == EAGAIN)) {
            std::this_thread::sleep_for(nobody_there_pause);
            continue;
        }
        if (n < 0) throw_errno("read");
        if (n == 0) {
            std::this_thread::sleep_for(nobody_there_pause);
            continue;
        }
        // Taken right after the read, so the work that follows doesn't distort the gaps on_heard
        // measures.
        auto when = steady::now();
        // The rate that counts is the one in force when the bytes are taken in.
        bool heard = slave_rate(master_.get()) == opt_.baud;
        std::string_view bytes(buffer, static_cast<std::size_t>(n));
        if (heard) {
            // An unfinished line at the wrong rate is reported first, so it keeps its place in the
            // output and isn't joined to wrong-rate bytes that come later.
            flush_unheard();
            on_heard(bytes, when);
        } else {
            on_unheard(bytes);
        }
    }
}

// Answers leave through this one thread, so that a slow or full line never keeps the reader from
// taking bytes in at the moment they arrive.
void sensor_sim::reply_loop() {
    // Held all through the loop except while waiting and writing. Replies still queued when the
    // sim stops are not sent.
    std::unique_lock lock(mutex_);
    while (!stopping()) {
        auto now = steady::now();
        if (replies_.empty()) {
            changed_.wait_for(lock, poll_slice);
            continue;
        }
        if (replies_.front().first > now) {
            // Sleeps until the reply is due but at most one slice: with --reply-delay-ms 5000 the
            // loop still looks at the stop flag every 100 ms.
            changed_.wait_until(lock, std::min(replies_.front().first, now + poll_slice));
            continue;
        }
        std::string bytes = std::move(replies_.front().second);
        replies_.pop_front();
        // write_line takes write_mutex_, which must come before mutex_. Keeping mutex_ here would
        // deadlock with a sender that holds write_mutex_ and wants mutex_.
        lock.unlock();
        write_line(bytes);
        lock.lock();
    }
}

void sensor_sim::tick_loop() {
    while (!stopping()) {
        // What is due is decided under mutex_ and written after its release, because the writers
        // take write_mutex_ first.
        bool sentence_due = false;
        bool chatter_due = false;
        {
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, pace_slice);
            auto now = steady::now();
            if (scanning_ && now >= next_sentence_) {
                sentence_due = true;
                // Counting from the due time and not from now avoids drift: due at 1000 ms and
                // noticed at 1004, the next is still due at 2000.
                next_sentence_ += milliseconds(opt_.period_ms);
                // Missed sentences are skipped, not sent in a burst. If a stream held the line
                // until 4500 ms and one was due at 1000, one goes out now and the next is due at
                // 5500.
                if (next_sentence_ <= now) next_sentence_ = now + milliseconds(opt_.period_ms);
            }
            if (chatter_ && now >= next_chatter_) {
                chatter_due = true;
                // Counted from now, so chatter lines may drift but don't bunch up after a delay.
                next_chatter_ = now + chatter_period;
            }
        }
        if (sentence_due) send_sentences(1);
        if (chatter_due) write_line("chatter\r\n");
    }
}

// Writes every byte, retrying EINTR and short writes. Returns false when the bytes were dropped:
// nobody has the slave open (a line with nothing on the other end loses what is sent), or the sim
// is stopping. Waiting for room checks the stop flag so that a full line never blocks the exit.
bool sensor_sim::write_line_locked(std::string_view bytes) {
    while (!bytes.empty()) {
        if (stopping()) return false;
        pollfd p{master_.get(), POLLOUT, 0};
        int ready = retry_eintr([&] { return ::poll(&p, 1, 50); });
        if (ready < 0) throw_errno("poll");
        // Checked before the time-out case, because a hang-up would otherwise lead to a write with
        // no one on the line.
        if (p.revents & (POLLHUP | POLLERR)) return false;
        if (ready == 0) continue;
        auto n = retry_eintr([&] { return ::write(master_.get(), bytes.data(), bytes.size()); });
        // The room seen by poll() is gone again, so wait once more. This relies on the master
        // being non-blocking; a blocking write would ignore the stop flag.
        if (n < 0 && errno == EAGAIN) continue;
        if (n < 0 && errno == EIO) return false;
        if (n < 0) throw_errno("write");
        // A write may take just part of the bytes. If a later round fails, the front part has gone
        // out although the result is false.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool sensor_sim::write_line(std::string_view bytes) {
    std::lock_guard lock(write_mutex_);
    return write_line_locked(bytes);
}

// Sentences are numbered under the write lock, so that the counter runs in the order the
// sentences go out.
void sensor_sim::send_sentences(long long count) {
    // Held for the whole batch, so no reply or chatter lands between its sentences. mutex_ is
    // taken just to build each one, so the reader can go on handling lines while the line is slow.
    std::lock_guard write_lock(write_mutex_);
    for (long long i = 0; i < count && !stopping(); ++i) {
        std::string sentence;
        std::uint64_t number = 0;
        {
            std::lock_guard lock(mutex_);
            // Read before next_sentence_locked moves the counter on. A dropped sentence uses up
            // its number and gets no SENT line.
            number = sentence_count_;
            sentence = next_sentence_locked();
        }
        // Reported once the line has it, so a test knows what went out before a given moment.
        if (write_line_locked(sentence)) print_line("SENT " + std::to_string(number));
    }
}

void sensor_sim::cut_sentence(std::size_t first) {
    std::lock_guard write_lock(write_mutex_);
    std::string earlier_rest;
    std::string sentence;
    {
        std::lock_guard lock(mutex_);
        earlier_rest = std::exchange(held_rest_, {});
        sentence = next_sentence_locked();
        // A cut beyond the end sends the whole sentence and holds nothing; "cut 0" sends nothing
        // and holds it all.
        first = std::min(first, sentence.size());
        held_rest_ = sentence.substr(first);
    }
    // A second cut before the resume finishes the first sentence before starting the next.
    write_line_locked(earlier_rest);
    // The write lock ends with this method, so replies and scan sentences can land between this
    // piece and its rest. No SENT line is printed for a cut sentence.
    write_line_locked(std::string_view(sentence).substr(0, first));
}

void sensor_sim::resume_sentence() {
    std::lock_guard write_lock(write_mutex_);
    std::string rest;
    {
        std::lock_guard lock(mutex_);
        // Emptied as it is taken, so a second resume writes nothing.
        rest = std::exchange(held_rest_, {});
    }
    write_line_locked(rest);
}

// Returns false when the sim is stopping.
bool sensor_sim::pause_for(milliseconds duration) {
    std::unique_lock lock(mutex_);
    // The wait returns true when the stop ended it and false on time-out, hence the negation. A
    // notify for a queued reply doesn't cut the pause short, since the condition is checked again.
    // The caller must not hold mutex_.
    return !changed_.wait_for(lock, duration, [&] { return stopping(); });
}

// The whole stream goes out under the write lock: answers and scan sentences wait until it ends
// instead of landing inside a cut sentence.
void sensor_sim::stream_sentences(long long count, std::uint32_t seed, unsigned max_pause_ms) {
    {
        std::lock_guard write_lock(write_mutex_);
        std::string bytes;
        {
            std::lock_guard lock(mutex_);
            // All sentences are built up front, so they carry the clock time of the start of the
            // stream, however long the pauses make it last.
            for (long long i = 0; i < count; ++i) bytes += next_sentence_locked();
        }
        std::mt19937 random(seed);
        std::size_t pos = 0;
        while (pos < bytes.size()) {
            // Pieces of 1 to 200 bytes. The output of mt19937 is fixed by the standard and a plain
            // remainder keeps it so, whereas the std distributions may differ between libraries:
            // one seed gives the same cuts everywhere. Changing the order of the two draws would
            // change the cuts for each seed.
            std::size_t piece = 1 + random() % 200;
            unsigned pause = static_cast<unsigned>(random() % (max_pause_ms + 1u));
            write_line_locked(std::string_view(bytes).substr(pos, piece));
            // May run past the end with the last piece; substr has already cut that piece to what
            // was left.
            pos += piece;
            // A stopped stream prints no STREAMED line. One whose bytes were dropped because
            // nobody listens still does.
            if (stopping()) return;
            if (pos < bytes.size() && !pause_for(milliseconds(pause))) return;
        }
    }
    print_line("STREAMED " + std::to_string(count));
}

void sensor_sim::pace_sentences(double bytes_per_second, double seconds) {
    long long sent = 0;
    {
        std::lock_guard write_lock(write_mutex_);
        auto begin = steady::now();
        auto end = begin + std::chrono::duration_cast<steady::duration>(
                               std::chrono::duration<double>(seconds));
        std::string pending;
        std::size_t pending_pos = 0;
        auto refill = [&] {
            // A new sentence is made once the current one is all out, so health and clock are
            // those of the moment it starts.
            if (pending_pos < pending.size()) return;
            std::lock_guard lock(mutex_);
            pending = next_sentence_locked();
            pending_pos = 0;
        };
        while (!stopping()) {
            // Held at end, so a late wake doesn't raise the total: 1000 bytes per second for 2
            // seconds allows 2000 bytes, plus the rest of the last sentence.
            auto now = std::min(steady::now(), end);
            auto elapsed = std::chrono::duration<double>(now - begin).count();
            // The allowance is for the whole time since begin, not per step, so a late wake is
            // made up for. At 960 bytes per second, 25 ms allow 24 bytes in all.
            auto allowed = static_cast<long long>(bytes_per_second * elapsed);
            while (sent < allowed && !stopping()) {
                refill();
                // Stops at the end of the sentence or of the allowance, whichever comes first. The
                // next round fetches a new sentence if needed.
                auto take = std::min(static_cast<std::size_t>(allowed - sent),
                                     pending.size() - pending_pos);
                write_line_locked(std::string_view(pending).substr(pending_pos, take));
                pending_pos += take;
                sent += static_cast<long long>(take);
            }
            // Tested after writing, so the last share of bytes goes out before the loop ends.
            if (now >= end) break;
            if (!pause_for(pace_slice)) break;
        }
        if (stopping()) return;
        // End on a whole sentence, so that whatever follows starts on a line of its own.
        if (pending_pos < pending.size()) {
            write_line_locked(std::string_view(pending).substr(pending_pos));
            sent += static_cast<long long>(pending.size() - pending_pos);
        }
    }
    print_line("PACED " + std::to_string(sent));
}

// Runs on the stdin thread. Bad commands are reported on stderr, so stdout keeps to the lines
// tests read.
void sensor_sim::run_command(std::string_view line) {
    auto words = split_words(line);
    if (words.empty()) return;
    auto command = words[0];
    // A missing argument reads as empty text, which parse_number refuses, so the number commands
    // need no check of the word count.
    auto arg = [&](std::size_t i) { return i < words.size() ? words[i] : std::string_view{}; };
    auto bad = [&] {
        std::fprintf(stderr, "qel-sensor-sim: bad command: %.*s\n", static_cast<int>(line.size()),
                     line.data());
    };
    if (command == "send" && words.size() >= 2) {
        std::string hex;
        // The words are joined before decoding, so "send 24 51 4b" equals "send 24514b".
        for (std::size_t i = 1; i < words.size(); ++i) hex += words[i];
        if (auto bytes = parse_hex(hex)) {
            write_line(*bytes);
        } else {
            bad();
        }
    } else if (command == "sentence" && words.size() == 1) {
        send_sentences(1);
    } else if (command == "sentences") {
        auto n = parse_number<long long>(arg(1));
        if (n && *n >= 0) {
            send_sentences(*n);
        } else {
            bad();
        }
    } else if (command == "cut") {
        auto n = parse_number<std::size_t>(arg(1));
        if (n) {
            cut_sentence(*n);
        } else {
            bad();
        }
    } else if (command == "resume") {
        resume_sentence();
    } else if (command == "stream") {
        auto n = parse_number<long long>(arg(1));
        auto seed = parse_number<std::uint32_t>(arg(2));
        auto max_pause = parse_number<unsigned>(arg(3));
        if (n && *n >= 0 && seed && max_pause) {
            stream_sentences(*n, *seed, *max_pause);
        } else {
            bad();
        }
    } else if (command == "pace") {
        auto rate = parse_number<double>(arg(1));
        auto seconds = parse_number<double>(arg(2));
        if (rate && *rate > 0 && seconds && *seconds >= 0) {
            pace_sentences(*rate, *seconds);
        } else {
            bad();
        }
    } else if (command == "chatter" && (arg(1) == "on" || arg(1) == "off")) {
        std::lock_guard lock(mutex_);
        chatter_ = arg(1) == "on";
        // Due at once, so "chatter on" shows its first line without waiting a period.
        next_chatter_ = steady::now();
        changed_.notify_all();
    } else if ((command == "health" || command == "diag") && words.size() == 2) {
        std::lock_guard lock(mutex_);
        (command == "health" ? health_ : diag_) = std::string(words[1]);
    } else if (command == "unplug") {
        unplugged_.store(true);
        request_stop();
    } else if (command == "quit") {
        request_stop();
    } else {
        bad();
    }
}

// Commands run one after another: a stream or pace holds the next command until it is done.
// End of input leaves the sim running; only quit, unplug or a signal end it.
void sensor_sim::command_loop() {
    // Holds an unfinished line between reads, since one read may bring half a command or several
    // at once.
    std::string pending;
    char buffer[1024];
    while (!stopping()) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        int ready =
            retry_eintr([&] { return ::poll(&p, 1, static_cast<int>(poll_slice.count())); });
        if (ready < 0) throw_errno("poll stdin");
        if (ready == 0) continue;
        auto n = retry_eintr([&] { return ::read(STDIN_FILENO, buffer, sizeof buffer); });
        if (n < 0 && errno == EAGAIN) continue;
        if (n <= 0) {
            // A last line without an LF is still run.
            if (!pending.empty()) run_command(pending);
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        // The stop flag is checked per line, so commands that follow "quit" in the same read are
        // not run.
        for (auto eol = pending.find('\n'); eol != std::string::npos && !stopping();
             eol = pending.find('\n')) {
            std::string line = pending.substr(0, eol);
            // Removed before the command runs. The command works on its own copy, which its word
            // views point into.
            pending.erase(0, eol + 1);
            run_command(line);
        }
    }
}

// Runs a thread body; anything that escapes it ends the sim with exit code 1.
template <class Body>
std::jthread guarded_thread(sensor_sim& sim, const char* name, Body body) {
    // An exception that left the thread would end the process through std::terminate, before the
    // symlink is removed. name is kept as a pointer and sim as a reference, so both must outlive
    // the thread.
    return std::jthread([&sim, name, body] {
        try {
            body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "qel-sensor-sim: %s: %s\n", name, e.what());
            sim.request_stop(1);
        }
    });
}

unique_fd open_pty_master() {
    // O_NOCTTY keeps the new terminal from becoming the controlling one of this process.
    unique_fd master(::posix_openpt(O_RDWR | O_NOCTTY));
    if (master.get() < 0) throw_errno("posix_openpt");
    if (::grantpt(master.get()) != 0) throw_errno("grantpt");
    // The slave can't be opened until this is done, so it must come before mark_nobody_there.
    if (::unlockpt(master.get()) != 0) throw_errno("unlockpt");
    // The flags are read first so that O_NONBLOCK is added to them and doesn't replace them.
    int flags = ::fcntl(master.get(), F_GETFL);
    if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        throw_errno("fcntl O_NONBLOCK");
    }
    return master;
}

std::string slave_path(const unique_fd& master) {
    char name[256];
    // Returns the error number itself, so this builds the exception from err and doesn't go
    // through errno.
    if (int err = ::ptsname_r(master.get(), name, sizeof name); err != 0) {
        throw std::system_error(err, std::generic_category(), "ptsname_r");
    }
    return name;
}

// A slave that was never opened takes writes into its default cooked, echoing line discipline,
// and the echo would come back to us as input. Once opened and closed, the master reports
// POLLHUP until the next open, so the sim can tell that nobody is on the line.
void mark_nobody_there(const std::string& slave) {
    unique_fd probe(
        retry_eintr([&] { return ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK); }));
    // The probe is closed when the function returns, and that close is what makes the master
    // report POLLHUP.
    if (probe.get() < 0) throw_errno("open slave");
}

// Owns the link at a given path for the time of the run. An empty path makes it do nothing.
class symlink_guard {
  public:
    symlink_guard(std::string path, const std::string& target) : path_(std::move(path)) {
        if (path_.empty()) return;
        // symlink() fails if the name exists, for instance when a killed run left its link behind,
        // so the old entry goes first. A path that doesn't exist yet is no error.
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT) throw_errno("unlink --link");
        if (::symlink(target.c_str(), path_.c_str()) != 0) throw_errno("symlink --link");
    }
    symlink_guard(const symlink_guard&) = delete;
    symlink_guard& operator=(const symlink_guard&) = delete;
    ~symlink_guard() {
        if (!path_.empty() && ::unlink(path_.c_str()) != 0) std::perror("qel-sensor-sim: unlink");
    }

  private:
    std::string path_;
};

int run(int argc, char** argv) {
    std::optional<options> opt;
    try {
        opt = parse_options(argc, argv);
    } catch (const usage_error& e) {
        std::fprintf(stderr, "qel-sensor-sim: %s\n\n%s", e.what(), usage_text);
        return 2;
    }
    if (!opt) {
        std::fputs(usage_text, stdout);
        return 0;
    }

    // Signals are taken by the main thread alone, so they must be blocked before any thread starts.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    unique_fd master = open_pty_master();
    std::string slave = slave_path(master);
    mark_nobody_there(slave);
    // Built in place, as the guard can be neither copied nor moved. The optional lets it be
    // removed at a chosen point below, while an exception still removes it through the destructor.
    std::optional<symlink_guard> link;
    link.emplace(opt->link, slave);

    sensor_sim sim(*opt, std::move(master));
    // Before the threads start, so that the path is the first line on stdout. The link is in place
    // by then, and whoever reads this line can use it.
    sim.print_line(slave);
    {
        auto reader = guarded_thread(sim, "reader", [&] { sim.read_loop(); });
        auto replier = guarded_thread(sim, "replies", [&] { sim.reply_loop(); });
        auto ticker = guarded_thread(sim, "timer", [&] { sim.tick_loop(); });
        auto commands = guarded_thread(sim, "stdin", [&] { sim.command_loop(); });

        // 100 ms. sigtimedwait can't be woken by a stop that comes from another thread, so it
        // waits in slices and looks at the flag in between.
        timespec slice{0, 100'000'000};
        while (!sim.stopping()) {
            if (::sigtimedwait(&signals, nullptr, &slice) > 0) sim.request_stop();
        }
        // The jthreads join here, before the master is closed.
    }
    sim.close_line();
    link.reset();
    // Printed after the line is closed and the link removed, so a test that reads it can count on
    // both being gone.
    if (sim.unplugged()) sim.print_line("UNPLUGGED");
    return sim.exit_code();
}

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
    try {
        return qel::run(argc, argv);
    } catch (const std::exception& e) {
        // Failures while setting up, such as no free terminal or a link that can't be made, end up
        // here. Those inside the threads are caught in guarded_thread.
        std::fprintf(stderr, "qel-sensor-sim: %s\n", e.what());
        return 1;
    }
}
