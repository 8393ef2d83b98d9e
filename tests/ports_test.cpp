/*
 * Checks how serial ports are found, named and remembered. The name tests work on plain strings,
 * while the others build a small copy of sysfs and /dev in a temporary folder and pass its paths
 * to the functions, so the ports of the machine running them do not matter. The fixture creates
 * the folder before a test and deletes it afterwards. The code needs a POSIX system for mkdtemp
 * and symbolic links.
 */
#include "serial/ports.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Once a name qualifies, each cu in it is replaced, not just the first: usbmodemcu1 turns into
// usbmodemtty1. The Bluetooth callout name stays as it is.
TEST(ports, replace_cu_with_tty_rewrites_only_usb_callout_names) {
    const struct {
        const char* name;
        const char* expected;
    } cases[] = {
        {"/dev/cu.usbserial-A1", "/dev/tty.usbserial-A1"},
        {"/dev/cu.usbmodemcu1", "/dev/tty.usbmodemtty1"},
        {"/dev/cu.usbcucu", "/dev/tty.usbttytty"},
        {"/dev/cu.Bluetooth-Incoming-Port", "/dev/cu.Bluetooth-Incoming-Port"},
        {"/dev/tty.usbserial-A1", "/dev/tty.usbserial-A1"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"/dev/ttyACM0", "/dev/ttyACM0"},
        {"COM3", "COM3"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qel::replace_cu_with_tty(c.name), c.expected);
    }
}

// The n/a texts are filler for the description and hardware id; these cases vary the device name.
std::vector<qel::port_info> ports_named(const std::vector<std::string>& names) {
    std::vector<qel::port_info> ports;
    for (const auto& name : names) {
        ports.push_back({name, "n/a", "n/a"});
    }
    return ports;
}

TEST(ports, names_are_sorted_by_plain_string_order_before_the_rewrite) {
    const struct {
        const char* label;
        std::vector<std::string> devices;
        std::vector<std::string> expected;
    } cases[] = {
        {"none", {}, {}},
        {"two com ports", {"COM3", "COM1"}, {"COM1", "COM3"}},
        {"numbers compare as text", {"COM9", "COM10", "COM1"}, {"COM1", "COM10", "COM9"}},
        {"device paths",
         {"/dev/ttyUSB1", "/dev/ttyS0", "/dev/ttyACM0"},
         {"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyUSB1"}},
        // Sorted by the name the system gave, rewritten afterwards.
        {"rewrite after sorting", {"/dev/cv", "/dev/cu.usbz"}, {"/dev/tty.usbz", "/dev/cv"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(qel::sorted_port_names(ports_named(c.devices)), c.expected);
    }
}

// A small sysfs and /dev under a temporary folder.
class ports_sysfs : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qel-ports-XXXXXX").string();
        // mkdtemp replaces the six X characters in the buffer itself, so the pattern must be a
        // writable string and is copied to root_ only after the call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        fs::create_directories(sys() / "class" / "tty");
        fs::create_directories(dev());
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path sys() const { return root_ / "sys"; }
    fs::path dev() const { return root_ / "dev"; }

    static void write_file(const fs::path& file, const std::string& text) {
        // An ofstream does not create folders, so the parents have to exist first. The line feed
        // written after the text means a reader has to strip it to get the values expected below.
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text << "\n";
    }

    // Adds sysfs's class entry for `name` at `tty_folder` (relative to sys/devices); with a
    // `parent` (also relative to sys/devices) the entry gets its `device` link to it.
    void add_tty(const std::string& name, const fs::path& tty_folder, const fs::path& parent,
                 bool with_node = true) {
        const fs::path folder = sys() / "devices" / tty_folder;
        fs::create_directories(folder);
        // A relative link target is resolved from the folder holding the link, so ../../devices
        // leads from sys/class/tty to sys/devices.
        fs::create_directory_symlink(fs::path("../../devices") / tty_folder,
                                     sys() / "class" / "tty" / name);
        // Without a parent no device link is made, which is the mark of a virtual terminal in this
        // tree.
        if (!parent.empty()) {
            fs::create_directories(sys() / "devices" / parent);
            // Both folders exist by now, so the relative path is worked out on real folders. For
            // platform/serial8250/tty/ttyS0 and its parent platform/serial8250 it is ../.. from
            // the tty folder.
            fs::create_directory_symlink(fs::relative(sys() / "devices" / parent, folder),
                                         folder / "device");
        }
        // An ordinary file takes the place of the device node.
        if (with_node) {
            write_file(dev() / name, "");
        }
    }

    fs::path root_;
};

// Gives EXPECT_EQ all three fields to compare at once. The tuple holds references, so the port
// must outlive it.
auto as_tuple(const qel::port_info& port) {
    return std::tie(port.device, port.description, port.hardware_id);
}

// Takes a copy and orders it by device, so the test does not depend on the order in which the
// ports are listed.
std::vector<qel::port_info> sorted(std::vector<qel::port_info> ports) {
    std::sort(ports.begin(), ports.end(),
              [](const auto& a, const auto& b) { return a.device < b.device; });
    return ports;
}

TEST_F(ports_sysfs, ports_list_hardware_with_usb_details_and_skip_virtual_terminals) {
    const fs::path usb = "pci0000:00/0000:00:14.0/usb1";
    // A usb-serial adapter: tty -> port -> interface -> USB device with product and serial.
    write_file(sys() / "devices" / usb / "1-1" / "idVendor", "0403");
    write_file(sys() / "devices" / usb / "1-1" / "idProduct", "6001");
    write_file(sys() / "devices" / usb / "1-1" / "product", "FT232R USB UART");
    write_file(sys() / "devices" / usb / "1-1" / "serial", "A1");
    add_tty("ttyUSB0", usb / "1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0", usb / "1-1/1-1:1.0/ttyUSB0");
    // A CDC device without product or serial, only an interface name.
    write_file(sys() / "devices" / usb / "1-2" / "idVendor", "10c4");
    write_file(sys() / "devices" / usb / "1-2" / "idProduct", "ea60");
    write_file(sys() / "devices" / usb / "1-2" / "1-2:1.0" / "interface", "Sensor Port");
    add_tty("ttyACM0", usb / "1-2/1-2:1.0/tty/ttyACM0", usb / "1-2/1-2:1.0");
    // A platform port without a USB parent.
    add_tty("ttyS0", "platform/serial8250/tty/ttyS0", "platform/serial8250");
    // A port sysfs shows but this machine has no device node for.
    add_tty("ttyS1", "platform/serial8250/tty/ttyS1", "platform/serial8250", false);
    // Virtual terminals have no parent device.
    add_tty("tty1", "virtual/tty/tty1", {});
    // The device file for ptmx is created too, so the absent device link is what keeps it off the
    // list, unlike ttyS1, which has the link but no file.
    add_tty("ptmx", "virtual/tty/ptmx", {});

    // The ids 10c4 and ea60 are shown in capitals, SER appears where a serial file exists, and the
    // interface name serves as description when there is no product. Rows are in device order to
    // match the sorted result.
    const std::vector<qel::port_info> expected = {
        {(dev() / "ttyACM0").string(), "Sensor Port", "USB VID:PID=10C4:EA60"},
        {(dev() / "ttyS0").string(), "n/a", "n/a"},
        {(dev() / "ttyUSB0").string(), "FT232R USB UART", "USB VID:PID=0403:6001 SER=A1"},
    };
    const auto found = sorted(qel::list_serial_ports(sys(), dev()));
    // Stops here when the counts differ, since the loop indexes expected by the size of found.
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        SCOPED_TRACE(expected[i].device);
        EXPECT_EQ(as_tuple(found[i]), as_tuple(expected[i]));
    }
}

TEST_F(ports_sysfs, ports_are_none_without_a_tty_class) {
    // Covers two absences: the whole sysfs root, then just its class folder. Both give an empty
    // list instead of an exception.
    EXPECT_TRUE(qel::list_serial_ports(root_ / "missing", dev()).empty());
    fs::remove_all(sys() / "class");
    EXPECT_TRUE(qel::list_serial_ports(sys(), dev()).empty());
}

}  // namespace

// The name a connect is remembered by: the by-id link to the same device where there is one.
TEST_F(ports_sysfs, a_port_is_remembered_by_its_by_id_name) {
    write_file(dev() / "ttyUSB0", "");
    write_file(dev() / "ttyUSB1", "");
    const fs::path by_id = dev() / "serial" / "by-id";
    fs::create_directories(by_id);
    const fs::path link = by_id / "usb-FTDI_FT232R_A1-if00-port0";
    // Seen from dev/serial/by-id, this target is dev/ttyUSB0, so the link and the node resolve to
    // the same file.
    fs::create_symlink("../../ttyUSB0", link);
    EXPECT_EQ(qel::stable_port_name((dev() / "ttyUSB0").string(), by_id), link.string());
    // A name that is already the by-id link comes back unchanged. So does a port that no link
    // leads to, and a path that does not exist.
    EXPECT_EQ(qel::stable_port_name(link.string(), by_id), link.string());
    EXPECT_EQ(qel::stable_port_name((dev() / "ttyUSB1").string(), by_id),
              (dev() / "ttyUSB1").string());
    EXPECT_EQ(qel::stable_port_name("/dev/nonexistent-port", by_id), "/dev/nonexistent-port");
    // A by-id name follows the device itself, whereas a pseudo-terminal number such as 3 can
    // belong to another session later.
    EXPECT_TRUE(qel::names_a_lasting_device(link.string()));
    EXPECT_FALSE(qel::names_a_lasting_device("/dev/pts/3"));
}
