/*
 * Builds a second network stack on this machine by driving the `ip` command, and takes it down
 * again. The constructor first claims a /24 by binding a socket to the subnet's name, then creates
 * a namespace and a veth pair whose names derive from that subnet. A descriptor of the namespace
 * stays open for enter(), which run() calls on a thread of its own, while inside() reaches the
 * same namespace by name for child processes. remove() serves both the destructor and a
 * constructor that fails halfway, and gives the subnet back last.
 */
#include "lab_network.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "harness.hpp"

namespace qel::testing {
namespace {

namespace fs = std::filesystem;

const char* const ip_tool = "/usr/sbin/ip";
// 10.64.0.0 to 10.191.255.0: 32768 subnets, as many as process ids here, away from 10.0.x.
constexpr int subnet_count = 128 * 256;

// Runs `ip` with `args`; its error output when it failed.
std::string ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ip_tool};
    argv.insert(argv.end(), args.begin(), args.end());
    process p(argv, fs::temp_directory_path());
    const auto status = p.wait_exit(20s);
    // An empty status means the tool was still running after 20 s. It does not equal 0, so a hang
    // is reported as a failure too.
    if (status == 0) return "";
    std::string said = "ip";
    for (const auto& a : args) said += " " + a;
    said += ": exit " + (status ? std::to_string(*status) : std::string("(hung)"));
    for (const auto& line : p.err_lines()) said += "; " + line;
    return said;
}

void must(const std::vector<std::string>& args) {
    if (auto failed = ip(args); !failed.empty()) throw std::runtime_error(failed);
}

// Abstract socket names live as long as their socket: a process that dies frees its subnet.
int lock_subnet(const std::string& subnet) {
    // Close-on-exec keeps the `ip` children from inheriting the socket, since a child that
    // outlived us would hold the subnet.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = "qel-lab-network-" + subnet;
    // The first byte of sun_path stays zero, which makes the name abstract on Linux: no file
    // appears for it.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // Bytes within the length belong to an abstract name, so it ends exactly at the text: for
    // "10.64.0" that is 1 + 23 bytes after the family field.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) return fd;
    close(fd);
    return -1;
}

// Whether an interface of this namespace already has an address in 10.X.Y.0/24.
bool subnet_in_use(int x, int y) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        throw std::system_error(errno, std::generic_category(), "getifaddrs");
    bool used = false;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        const auto a = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        if ((a >> 8) ==
            ((10u << 16) | (static_cast<unsigned>(x) << 8) | static_cast<unsigned>(y))) {
            used = true;
        }
    }
    freeifaddrs(list);
    return used;
}

}  // namespace

std::string lab_network::unavailable() {
    if (geteuid() != 0) return "making network namespaces needs root";
    if (access(ip_tool, X_OK) != 0) return std::string(ip_tool) + " is missing (iproute2)";
    return "";
}

lab_network::lab_network(int clients) {
    if (auto why = unavailable(); !why.empty()) throw std::runtime_error(why);
    static int made = 0;
    // Process 1000 starts at 8000 with its first network and at 8001 with its second; 8000 becomes
    // 10.95.64, as 64 + 31 and 64.
    const int start = (getpid() * 8 + made++) % subnet_count;
    int x = 0, y = 0;
    // The loop ends as soon as a lock is held, so x and y keep the values of the claimed subnet.
    for (int step = 0; step < subnet_count && subnet_lock_ < 0; ++step) {
        const int n = (start + step) % subnet_count;
        x = 64 + n / 256;
        y = n % 256;
        const std::string subnet = "10." + std::to_string(x) + "." + std::to_string(y);
        subnet_lock_ = lock_subnet(subnet);
        // The lock only tells tests apart. A subnet that an interface here already uses is given
        // back and the search goes on.
        if (subnet_lock_ >= 0 && subnet_in_use(x, y)) {
            close(subnet_lock_);
            subnet_lock_ = -1;
        }
    }
    if (subnet_lock_ < 0) throw std::runtime_error("no free 10.X.Y.0/24 subnet");

    const std::string prefix = "10." + std::to_string(x) + "." + std::to_string(y) + ".";
    const std::string tag = std::to_string(x) + "-" + std::to_string(y);
    name_ = "qel-lab-" + tag;
    link_ = "ql-" + tag + "-s";  // at most 15 characters, as link names must be
    const std::string& outside = link_;
    const std::string within = "ql-" + tag + "-c";
    service_address_ = prefix + "1";
    for (int i = 0; i < clients; ++i) client_addresses_.push_back(prefix + std::to_string(2 + i));

    try {
        // The subnet is ours now: what bears its names was left by a test that was killed.
        if (fs::exists("/sys/class/net/" + outside)) ip({"link", "del", outside});
        if (fs::exists("/run/netns/" + name_)) ip({"netns", "del", name_});
        must({"netns", "add", name_});
        must({"link", "add", outside, "type", "veth", "peer", "name", within, "netns", name_});
        must({"addr", "add", service_address_ + "/24", "dev", outside});
        must({"link", "set", outside, "up"});
        for (const auto& a : client_addresses_) {
            must({"-n", name_, "addr", "add", a + "/24", "dev", within});
        }
        must({"-n", name_, "link", "set", within, "up"});
        // A new namespace starts with its loopback down, and programs inside could not reach each
        // other on 127.0.0.1.
        must({"-n", name_, "link", "set", "lo", "up"});
        namespace_fd_ = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        if (namespace_fd_ < 0) {
            throw std::system_error(errno, std::generic_category(), "open /run/netns/" + name_);
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor threw.
        remove();
        throw;
    }
}

lab_network::~lab_network() { remove(); }

void lab_network::remove() noexcept {
    if (namespace_fd_ >= 0) close(namespace_fd_);
    namespace_fd_ = -1;
    // Without a name nothing was created yet.
    if (name_.empty()) return;
    try {
        // The link first: deleting it takes both ends at once, while a namespace goes only when
        // its last socket has.
        if (fs::exists("/sys/class/net/" + link_)) ip({"link", "del", link_});
        if (fs::exists("/run/netns/" + name_)) ip({"netns", "del", name_});
    } catch (const std::exception&) {
        // Left for the next test of this subnet, which deletes what it finds.
    }
    // Released last, so that no other test claims the subnet while our link still carries it.
    if (subnet_lock_ >= 0) close(subnet_lock_);
    subnet_lock_ = -1;
}

std::vector<std::string> lab_network::inside(const std::vector<std::string>& argv) const {
    std::vector<std::string> all{ip_tool, "netns", "exec", name_};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

// Nothing switches the thread back, so it must be one that ends after its work, as in run().
void lab_network::enter() const {
    if (setns(namespace_fd_, CLONE_NEWNET) != 0) {
        throw std::system_error(errno, std::generic_category(), "setns " + name_);
    }
}

}  // namespace qel::testing
