// The Windows pieces of the link that need no serial device: refusals on open, and the port list
// from the registry's device map. Talking to a port is tested end to end under Wine.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <stdexcept>
#include <string>
#include <system_error>

#include "serial/ports.hpp"
#include "serial/serial_link.hpp"

namespace qel {
namespace {

using namespace std::chrono_literals;

TEST(serial_link_win32_test, open_refuses_what_is_no_serial_port) {
    struct {
        std::string name;
        std::string expected_start;
    } const cases[] = {
        {"COM250", "cannot open COM250: "},   // no such port
        {"NUL", "NUL is not a serial port"},  // a device, but no serial one
        {"", " is not a serial port"},
        {"COM\xC3\xA9", "cannot open COM\xC3\xA9: "},  // UTF-8, but no such port
        {"COM\xFF", "COM\xFF is not a serial port"},   // no UTF-8 text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            serial_link::open(c.name, 9600, 1s);
            ADD_FAILURE() << "opened";
        } catch (const std::exception& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.substr(0, c.expected_start.size()), c.expected_start) << what;
            // The system's own wording follows, not a C library "Unknown error".
            EXPECT_EQ(what.find("Unknown error"), std::string::npos) << what;
        }
    }
}

TEST(serial_link_win32_test, missing_port_is_a_system_error) {
    EXPECT_THROW(serial_link::open("COM251", std::nullopt, 1s), std::system_error);
}

// Adds a port to the device map for the life of the test, as a serial driver would.
class device_map_entry {
  public:
    device_map_entry(const wchar_t* device, const wchar_t* port) : device_(device) {
        if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr,
                              REG_OPTION_VOLATILE, KEY_SET_VALUE, nullptr, &key_,
                              nullptr) != ERROR_SUCCESS) {
            key_ = nullptr;
            return;
        }
        const auto bytes = static_cast<DWORD>((std::wcslen(port) + 1) * sizeof(wchar_t));
        added_ = ::RegSetValueExW(key_, device_, 0, REG_SZ, reinterpret_cast<const BYTE*>(port),
                                  bytes) == ERROR_SUCCESS;
    }
    ~device_map_entry() {
        if (added_) ::RegDeleteValueW(key_, device_);
        if (key_) ::RegCloseKey(key_);
    }
    device_map_entry(const device_map_entry&) = delete;
    device_map_entry& operator=(const device_map_entry&) = delete;

    bool added() const { return added_; }

  private:
    const wchar_t* device_;
    HKEY key_ = nullptr;
    bool added_ = false;
};

TEST(serial_link_win32_test, ports_come_from_the_device_map_sorted) {
    const device_map_entry high(L"\\Device\\QelTestHigh", L"COM253");
    const device_map_entry low(L"\\Device\\QelTestLow", L"COM252");
    if (!high.added() || !low.added()) {
        GTEST_SKIP() << "the device map is not writable here (needs administrator rights)";
    }
    const auto names = all_serial_ports();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    const auto low_at = std::find(names.begin(), names.end(), "COM252");
    const auto high_at = std::find(names.begin(), names.end(), "COM253");
    ASSERT_NE(low_at, names.end());
    ASSERT_NE(high_at, names.end());
    EXPECT_EQ(high_at - low_at, 1);

    const auto ports = list_serial_ports();
    const auto described = std::find_if(ports.begin(), ports.end(),
                                        [](const port_info& p) { return p.device == "COM252"; });
    ASSERT_NE(described, ports.end());
    // No driver behind it, so SetupAPI knows nothing of it.
    EXPECT_EQ(described->description, "n/a");
    EXPECT_EQ(described->hardware_id, "n/a");
}

}  // namespace
}  // namespace qel
