#pragma once
// The machine's serial ports, for the user to choose from.
#include <filesystem>
#include <string>
#include <vector>

namespace qel {

struct port_info {
    std::string device;       // "/dev/ttyUSB0"
    std::string description;  // "FT232R USB UART" or "n/a"
    std::string hardware_id;  // "USB VID:PID=0403:6001 SER=A1" or "n/a"
};

#ifdef _WIN32
// Every COM port in HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, unsorted; described by SetupAPI's
// friendly name and hardware id where it knows the port.
std::vector<port_info> list_serial_ports();
#else
// Every serial device found under `sys_root` (sysfs), unsorted; device paths under `dev_root`.
std::vector<port_info> list_serial_ports(const std::filesystem::path& sys_root = "/sys",
                                         const std::filesystem::path& dev_root = "/dev");
#endif

// "/dev/cu.usbserial-A1" => "/dev/tty.usbserial-A1"; names without "/dev/cu.usb" unchanged.
std::string replace_cu_with_tty(std::string name);

// The device names of `ports` in plain string order ("COM10" before "COM9"), each passed
// through replace_cu_with_tty.
std::vector<std::string> sorted_port_names(std::vector<port_info> ports);

// Device names sorted, each passed through replace_cu_with_tty.
std::vector<std::string> all_serial_ports();

#ifdef _WIN32
// The COM name is the stable one.
std::string stable_port_name(const std::string& port);
#else
// The name that stays when the device is plugged in again, where the system keeps one: the
// /dev/serial/by-id link to the same device ("/dev/ttyUSB0" =>
// "/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0"); otherwise `port` itself.
std::string stable_port_name(const std::string& port,
                             const std::filesystem::path& by_id = "/dev/serial/by-id");
#endif
// Whether a device of that name is there now (it may come and go with its cable).
bool port_present(const std::string& port);
// Whether the name will mean the same device when it is there again. A pseudo-terminal's
// ("/dev/pts/3") goes to whichever terminal opens next, so nothing may connect to it unasked.
bool names_a_lasting_device(const std::string& port);

}  // namespace qel
