/*
 * Turns the argument list and the parsed properties into plain structs, locates the interface's
 * folder and launches a browser. The functions share no state and hand their results back by
 * value. Bad input is reported rather than thrown: a wrong argument ends up in the result's error
 * text, and a refused setting leaves its default standing. The folder search takes the program's
 * path as a parameter and copes with an empty one, which is what executable_path returns on
 * failure. Finding that path and opening the browser have separate Windows and POSIX versions.
 */
#include "service/startup.hpp"

#include <spdlog/spdlog.h>

#ifdef _WIN32
#include <windows.h>
// After <windows.h>, which they build on.
#include <objbase.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that the opener
// inherits the environment, such as the DISPLAY an X11 browser needs.
extern char** environ;
#endif

#include <charconv>
#include <thread>

#include "base/text.hpp"

namespace qel {

command_line parse_command_line(const std::vector<std::string>& args) {
    command_line result;
    // Parsing goes on after an error, so help and version are still noticed behind a bad argument;
    // only the first error is kept.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-nobrowser") {
            result.no_browser = true;
        } else if (arg == "-h" || arg == "--help") {
            result.help = true;
        } else if (arg == "--version") {
            // The next argument is taken as the value whatever it looks like. As the last
            // argument, either option has no value and falls through to the unrecognized branch.
            result.version = true;
        } else if ((arg == "--add-user" || arg == "--role") && i + 1 < args.size()) {
            (arg == "--role" ? result.role : result.add_user.emplace()) = args[++i];
        } else if (!result.error) {
            result.error = "unrecognized argument: " + arg;
        }
    }
    // True when just one of the pair is present: --add-user NAME alone gives true != false. An
    // empty role counts as absent, and an earlier error is not overwritten.
    if (!result.error && result.add_user.has_value() != !result.role.empty()) {
        result.error = "--add-user NAME and --role viewer|operator|admin go together";
    }
    return result;
}

std::string usage_text(const std::string& program) {
    return "usage: " + program + " [-h] [-nobrowser]\n";
}

std::string help_text(const std::string& program) {
    return usage_text(program) +
           "\nRun the QEL Sensors REST API server and UI.\n\n"
           "options:\n"
           "  -h, --help  show this help message and exit\n"
           "  --version   show the program's version and exit\n"
           "  -nobrowser  Do not automatically open the web browser.\n"
           "  --add-user NAME --role ROLE\n"
           "              Add an account for signing in from other computers (ROLE: viewer,\n"
           "              operator or admin); the password is asked on the terminal.\n";
}

// Starts from the struct's defaults and overwrites only what the properties supply, so a missing
// key needs no handling.
settings settings_from(const properties& values) {
    settings result;
    if (const auto it = values.find("listen_port");
        it != values.end() && is_valid_port(it->second)) {
        result.listen_port = it->second;
        spdlog::info("Using Custom Port: {}", it->second);
    }
    if (const auto it = values.find("baud_rate"); it != values.end() && is_valid_baud(it->second)) {
        // The dereference and the cast rely on is_valid_baud having passed only text that parses
        // and fits an int.
        result.baud_rate = static_cast<int>(*parse_whole_number(it->second));
        spdlog::info("Using hard coded baud rate: {}", it->second);
    }
    if (const auto it = values.find("allowed_hosts"); it != values.end()) {
        result.allowed_hosts = it->second;
    }
    // A key that is present but empty does replace the default file name, which is how history is
    // kept in memory only.
    if (const auto it = values.find("data_file"); it != values.end()) {
        result.data_file = it->second;
    }
    // The match is exact after trimming: "True" or an empty value draws the warning and leaves the
    // default in place.
    const auto flag = [&values](const char* key, bool& to) {
        const auto it = values.find(key);
        if (it == values.end()) return;
        const std::string_view value = trim(it->second);
        if (value == "false" || value == "true") {
            to = value == "true";
        } else {
            spdlog::warn("{} must be true or false; '{}' ignored", key, it->second);
        }
    };
    flag("auto_connect", result.auto_connect);
    flag("allow_plain_login", result.allow_plain_login);
    const auto text = [&values](const char* key, std::string& to) {
        if (const auto it = values.find(key); it != values.end())
            to = std::string(trim(it->second));
    };
    text("listen_address", result.listen_address);
    // The text helper also copies an empty value, so a blank listen_address has to be turned back
    // into the default here.
    if (result.listen_address.empty()) result.listen_address = "0.0.0.0";
    text("local_networks", result.local_networks);
    text("tls_certificate", result.tls_certificate);
    text("tls_key", result.tls_key);
    if (const auto it = values.find("remote_access"); it != values.end()) {
        const std::string_view value = trim(it->second);
        if (value == "open" || value == "signed-in") {
            // Anything but the two known words keeps the default, so a misspelt value does not
            // open remote access.
            result.remote_access_open = value == "open";
        } else {
            spdlog::warn("remote_access must be signed-in or open; '{}' ignored", it->second);
        }
    }
    return result;
}

std::optional<int> port_number(const std::string& text) {
    const auto value = parse_whole_number(text);
    // Checked before the cast, because a value such as 2147483648 would not survive narrowing to
    // int. Whether the number is a usable port is not decided here.
    if (!value || *value < INT32_MIN || *value > INT32_MAX) return std::nullopt;
    return static_cast<int>(*value);
}

std::vector<std::filesystem::path> static_folder_candidates(
    const std::filesystem::path& working_directory, const std::filesystem::path& executable) {
    // The list is never empty, which find_static_folder relies on when it falls back to front().
    std::vector<std::filesystem::path> result{working_directory / "static"};
    if (executable.empty()) return result;
#ifdef _WIN32
    result.push_back(executable.parent_path() / "static");
#else
    result.push_back(executable.parent_path().parent_path() / "share" / "qel-sensors" / "static");
#endif
    return result;
}

std::filesystem::path find_static_folder(const std::filesystem::path& working_directory,
                                         const std::filesystem::path& executable) {
    const auto candidates = static_folder_candidates(working_directory, executable);
    for (const auto& folder : candidates) {
        // With an error code, a folder that is missing or cannot be examined counts as "no"
        // instead of throwing, and the next candidate is tried.
        std::error_code ec;
        if (std::filesystem::is_directory(folder, ec)) return folder;
    }
    return candidates.front();
}

#ifdef _WIN32
std::filesystem::path executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return {};
        // A path that fits is reported without its terminator, so its length is below the buffer
        // size. A truncated one reports the full size, and the loop retries with twice the room:
        // 260, 520, 1040 characters.
        if (length < buffer.size()) return std::filesystem::path(buffer.substr(0, length));
        buffer.resize(buffer.size() * 2);
    }
}

void open_browser(const std::string& url) {
    // The address is plain ASCII. ShellExecute may wait for the handler, and wants COM set up on
    // the calling thread: both happen on a thread of its own.
    std::thread([wide = std::wstring(url.begin(), url.end())] {
        const HRESULT com =
            ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
        // Only a successful CoInitializeEx, S_FALSE included, may be balanced by CoUninitialize;
        // the launch is attempted either way.
        if (SUCCEEDED(com)) ::CoUninitialize();
    }).detach();
}
#else
// Where the link cannot be read, as on a system without /proc, the path is empty and
// static_folder_candidates offers the working directory's folder alone.
std::filesystem::path executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

void open_browser(const std::string& url) {
#ifdef __APPLE__
    const char* opener = "open";
#else
    const char* opener = "xdg-open";
#endif
    // An argument vector, never a shell string; the child gets no terminal to write to.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // argv takes pointers to non-const char, hence these local copies; they must live until
    // posix_spawnp returns.
    std::string arg0 = opener;
    std::string arg1 = url;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = 0;
    // Searches PATH for the opener and returns the error number itself instead of setting errno.
    const int rc = posix_spawnp(&pid, opener, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return;  // no opener on this machine: the user opens the address by hand
    // The opener may wait for the browser: reap it off the main thread.
    std::thread([pid] {
        int status = 0;
        // Retries when a signal interrupts the wait; giving up then would leave the finished child
        // as a zombie while the service runs.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}
#endif

}  // namespace qel
