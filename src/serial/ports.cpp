// The port list as the user sees it: sorted, with macOS call-out names rewritten. Where the
// list comes from is each platform's own source file.
#include "serial/ports.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

namespace qel {

std::string replace_cu_with_tty(std::string name) {
    if (name.find("/dev/cu.usb") == std::string::npos) {
        return name;
    }
    constexpr std::string_view from = "cu";
    constexpr std::string_view to = "tty";
    for (auto at = name.find(from); at != std::string::npos; at = name.find(from, at + to.size())) {
        name.replace(at, from.size(), to);
    }
    return name;
}

std::vector<std::string> sorted_port_names(std::vector<port_info> ports) {
    std::sort(ports.begin(), ports.end(),
              [](const port_info& a, const port_info& b) { return a.device < b.device; });
    std::vector<std::string> names;
    names.reserve(ports.size());
    for (auto& port : ports) {
        names.push_back(replace_cu_with_tty(std::move(port.device)));
    }
    return names;
}

std::vector<std::string> all_serial_ports() { return sorted_port_names(list_serial_ports()); }

}  // namespace qel
