// Serial ports as Windows lists them: the names from the SERIALCOMM device map (every driver that
// makes a COM port enters it there), and SetupAPI's descriptions of the ports it knows.
#include <windows.h>
// After <windows.h>, which they build on.
#include <devguid.h>
#include <setupapi.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "serial/ports.hpp"

namespace qel {

namespace {

// Converts in two calls, the first only to learn the byte count. The length is passed explicitly,
// so no NUL is counted: "COM3" gives 4 bytes, a single "é" gives 2. A failed conversion gives "",
// which callers treat as no text.
std::string to_utf8(std::wstring_view wide) {
    if (wide.empty()) {
        return {};
    }
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), size,
                          nullptr, nullptr);
    return utf8;
}

// Registry strings need not end in a NUL; a REG_MULTI_SZ gives its first string.
std::wstring first_string(const std::vector<wchar_t>& data) {
    // Copies the whole buffer, then cuts at the first NUL, so padding and any later strings of a
    // list are dropped.
    std::wstring text(data.begin(), data.end());
    if (const auto nul = text.find(L'\0'); nul != std::wstring::npos) {
        text.resize(nul);
    }
    return text;
}

// unique_ptr calls this only for a non-null key, so a key must be known to be open before it is
// wrapped.
struct key_closer {
    void operator()(HKEY key) const noexcept { ::RegCloseKey(key); }
};
using owned_key = std::unique_ptr<std::remove_pointer_t<HKEY>, key_closer>;

struct device_list_closer {
    void operator()(HDEVINFO devices) const noexcept { ::SetupDiDestroyDeviceInfoList(devices); }
};
using owned_device_list = std::unique_ptr<std::remove_pointer_t<HDEVINFO>, device_list_closer>;

// A missing value, one of another type, a failed read and an empty string all come back as "", so
// the caller needs just one test.
std::wstring read_string_value(HKEY key, const wchar_t* name) {
    DWORD type = 0;
    DWORD size = 0;
    if (::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return {};
    }
    // `size` is in bytes. "COM3" stored with its NUL is 10 bytes, giving 10 / 2 + 1 = 6
    // characters; the extra one stays zero and ends text stored without a NUL.
    std::vector<wchar_t> data(size / sizeof(wchar_t) + 1, L'\0');
    if (::RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()),
                           &size) != ERROR_SUCCESS) {
        return {};
    }
    return first_string(data);
}

std::wstring device_property(HDEVINFO devices, SP_DEVINFO_DATA& device, DWORD property) {
    // The first call has no buffer and is expected to fail, so its result is ignored; a size still
    // at 0 means the device lacks the property.
    DWORD size = 0;
    ::SetupDiGetDeviceRegistryPropertyW(devices, &device, property, nullptr, nullptr, 0, &size);
    if (size == 0) {
        return {};
    }
    std::vector<wchar_t> data(size / sizeof(wchar_t) + 1, L'\0');
    if (!::SetupDiGetDeviceRegistryPropertyW(devices, &device, property, nullptr,
                                             reinterpret_cast<BYTE*>(data.data()), size, nullptr)) {
        return {};
    }
    return first_string(data);
}

// Port name => description and hardware id, for the ports of the "Ports (COM & LPT)" class that
// are present. Empty where SetupAPI has nothing (under Wine, for one).
std::map<std::string, port_info> described_ports() {
    std::map<std::string, port_info> found;
    HDEVINFO raw = ::SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    // Failure is INVALID_HANDLE_VALUE, not null. It must be caught before wrapping, since
    // unique_ptr would take it for a real handle and try to destroy it.
    if (raw == INVALID_HANDLE_VALUE) {
        return found;
    }
    const owned_device_list devices(raw);
    SP_DEVINFO_DATA device{};
    // SetupAPI rejects the structure unless its size is filled in first.
    device.cbSize = sizeof device;
    for (DWORD index = 0; ::SetupDiEnumDeviceInfo(devices.get(), index, &device); ++index) {
        HKEY raw_key = ::SetupDiOpenDevRegKey(devices.get(), &device, DICS_FLAG_GLOBAL, 0,
                                              DIREG_DEV, KEY_READ);
        // A device whose key cannot be opened is skipped; the others are still described.
        if (raw_key == INVALID_HANDLE_VALUE) {
            continue;
        }
        const owned_key key(raw_key);
        const std::string name = to_utf8(read_string_value(key.get(), L"PortName"));
        if (name.empty()) {
            continue;  // LPT ports and the like
        }
        port_info info{name, "n/a", "n/a"};
        if (auto text = to_utf8(device_property(devices.get(), device, SPDRP_FRIENDLYNAME));
            !text.empty()) {
            info.description = std::move(text);
        }
        // The hardware id property is a list of strings; the first one is kept.
        if (auto text = to_utf8(device_property(devices.get(), device, SPDRP_HARDWAREID));
            !text.empty()) {
            info.hardware_id = std::move(text);
        }
        // emplace leaves an existing entry alone, so if two devices claim one port name, the first
        // enumerated wins.
        found.emplace(name, std::move(info));
    }
    return found;
}

}  // namespace

// The device map alone decides which ports are listed and in what order; SetupAPI only adds text.
// A port known just to SetupAPI is therefore left out.
std::vector<port_info> list_serial_ports() {
    std::vector<port_info> ports;
    HKEY raw_key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ,
                        &raw_key) != ERROR_SUCCESS) {
        return ports;  // no serial port has ever been seen on this machine
    }
    const owned_key key(raw_key);
    DWORD longest_name = 0;
    DWORD longest_data = 0;
    if (::RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           &longest_name, &longest_data, nullptr, nullptr) != ERROR_SUCCESS) {
        return ports;
    }
    // Gathered once before the loop, so each port costs a map lookup instead of another device
    // enumeration.
    const auto descriptions = described_ports();
    // The longest name is counted in characters without its NUL, the longest data in bytes, hence
    // the different sums.
    std::vector<wchar_t> name(longest_name + 1);
    std::vector<wchar_t> data(longest_data / sizeof(wchar_t) + 1);
    for (DWORD index = 0;; ++index) {
        // Both sizes are overwritten by the call with the lengths it found, so they are set back
        // to full capacity each round.
        DWORD name_size = static_cast<DWORD>(name.size());
        DWORD data_size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        DWORD type = 0;
        // Clears the previous port's text. Otherwise "COM3" stored without a NUL, read after
        // "COM10", would come out as "COM30".
        std::fill(data.begin(), data.end(), L'\0');
        const LSTATUS status =
            ::RegEnumValueW(key.get(), index, name.data(), &name_size, nullptr, &type,
                            reinterpret_cast<BYTE*>(data.data()), &data_size);
        if (status != ERROR_SUCCESS) {
            break;  // ERROR_NO_MORE_ITEMS, or the map changed under us
        }
        if (type != REG_SZ) {
            continue;
        }
        const std::string port = to_utf8(first_string(data));
        if (port.empty()) {
            continue;
        }
        // The match is exact, including case; a port without a description is still listed, with
        // "n/a" in both fields.
        const auto described = descriptions.find(port);
        ports.push_back(described != descriptions.end() ? described->second
                                                        : port_info{port, "n/a", "n/a"});
    }
    return ports;
}

std::string stable_port_name(const std::string& port) { return port; }

bool names_a_lasting_device(const std::string&) { return true; }

// Builds a fresh list on each call, SetupAPI query included, so it sees ports come and go but
// costs more than a plain lookup. Case is ignored: "com3" finds "COM3".
bool port_present(const std::string& port) {
    for (const auto& p : list_serial_ports()) {
        if (_stricmp(p.device.c_str(), port.c_str()) == 0) return true;
    }
    return false;
}

}  // namespace qel
