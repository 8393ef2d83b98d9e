// Serial ports as sysfs lists them. sysfs is read directly: these machines run no udev daemon,
// and a fake tree under another root is all the tests need.
#include <cctype>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "serial/ports.hpp"

namespace qel {

namespace fs = std::filesystem;

namespace {

bool exists_quietly(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// First line of a sysfs attribute; "" when it is missing.
std::string read_attribute(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())) != 0) {
        line.pop_back();
    }
    return line;
}

std::string upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

struct usb_parents {
    fs::path device;     // holds idVendor, idProduct, product, serial
    fs::path interface;  // holds the optional interface name
};

// Walks up from a tty's device folder to its USB device, noting the USB interface on the way;
// stops at `top` so nothing above the sysfs root is looked at.
usb_parents find_usb_parents(fs::path folder, const fs::path& top) {
    usb_parents found;
    for (; folder.has_relative_path(); folder = folder.parent_path()) {
        if (exists_quietly(folder / "idVendor") && exists_quietly(folder / "idProduct")) {
            found.device = folder;
            return found;
        }
        if (found.interface.empty() && exists_quietly(folder / "interface")) {
            found.interface = folder;
        }
        if (folder == top) {
            break;
        }
    }
    return {};
}

port_info describe(const std::string& name, const fs::path& device_folder, const fs::path& top,
                   const fs::path& dev_root) {
    port_info info{(dev_root / name).string(), "n/a", "n/a"};
    const usb_parents usb = find_usb_parents(device_folder, top);
    if (usb.device.empty()) {
        return info;
    }
    std::string product = read_attribute(usb.device / "product");
    if (product.empty() && !usb.interface.empty()) {
        product = read_attribute(usb.interface / "interface");
    }
    if (!product.empty()) {
        info.description = std::move(product);
    }
    info.hardware_id = "USB VID:PID=" + upper(read_attribute(usb.device / "idVendor")) + ":" +
                       upper(read_attribute(usb.device / "idProduct"));
    if (const std::string serial = read_attribute(usb.device / "serial"); !serial.empty()) {
        info.hardware_id += " SER=" + serial;
    }
    return info;
}

}  // namespace

std::vector<port_info> list_serial_ports(const fs::path& sys_root, const fs::path& dev_root) {
    std::vector<port_info> ports;
    std::error_code error;
    const fs::path top = fs::canonical(sys_root, error);
    if (error) {
        return ports;
    }
    fs::directory_iterator entry(top / "class" / "tty", error);
    for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
        // Only hardware has a parent device; virtual consoles and ptys have none.
        std::error_code link_error;
        const fs::path device_folder = fs::canonical(entry->path() / "device", link_error);
        if (link_error) {
            continue;
        }
        const std::string name = entry->path().filename().string();
        // sysfs may show ports whose device node this machine (or container) does not have.
        if (!exists_quietly(dev_root / name)) {
            continue;
        }
        ports.push_back(describe(name, device_folder, top, dev_root));
    }
    return ports;
}

std::string stable_port_name(const std::string& port, const fs::path& by_id) {
    std::error_code error;
    const fs::path device = fs::canonical(port, error);
    if (error) return port;
    const fs::path folder = fs::canonical(by_id, error);
    if (error) return port;
    if (fs::path(port).parent_path() == by_id) return port;
    fs::directory_iterator entry(folder, error);
    for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
        std::error_code link_error;
        if (fs::canonical(entry->path(), link_error) == device && !link_error) {
            return (by_id / entry->path().filename()).string();
        }
    }
    return port;
}

bool port_present(const std::string& port) { return exists_quietly(port); }

bool names_a_lasting_device(const std::string& port) {
    return !std::string_view(port).starts_with("/dev/pts/");
}

}  // namespace qel
