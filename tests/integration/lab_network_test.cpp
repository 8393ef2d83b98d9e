// The made-up lab computer itself: what runs in it connects from its own address, two of them
// never share a subnet, and nothing of them is left behind.
#include "lab_network.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

#include "harness.hpp"

using namespace qel::testing;

namespace {

// A listening socket on `address` of the root namespace; `accept_peer` gives the address of the
// first client.
class listener {
  public:
    explicit listener(const std::string& address) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0) {
            throw std::runtime_error("cannot listen on " + address);
        }
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~listener() { close(fd_); }
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;
    int port() const { return port_; }
    std::string accept_peer() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        const int client = accept(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        if (client < 0) return "";
        close(client);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        return text;
    }

  private:
    int fd_;
    int port_ = 0;
};

}  // namespace

TEST(lab_network_test, connections_come_from_the_client_address_and_nothing_is_left) {
    if (auto why = lab_network::unavailable(); !why.empty()) GTEST_SKIP() << why;
    std::string name, first_service;
    {
        lab_network net;
        const lab_network other(2);
        name = net.name();
        first_service = net.service_address();
        EXPECT_NE(net.service_address(), other.service_address());
        EXPECT_EQ(net.service_address().substr(0, net.service_address().rfind('.')),
                  net.client_address().substr(0, net.client_address().rfind('.')));

        const listener on(net.service_address());
        net.run([&] {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<std::uint16_t>(on.port()));
            inet_pton(AF_INET, net.service_address().c_str(), &to.sin_addr);
            EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
            close(fd);
        });
        // Connected already: the backlog holds the connection for accept.
        EXPECT_EQ(on.accept_peer(), net.client_address());

        // A child process started inside connects from there too, and the second client address
        // is there to be chosen.
        process probe(other.inside({"/usr/sbin/ip", "-4", "-o", "addr", "show"}), "/");
        ASSERT_EQ(probe.wait_exit(10s), 0);
        std::string shown;
        for (const auto& line : probe.out_lines()) shown += line + "\n";
        EXPECT_NE(shown.find(other.client_address(1) + "/24"), std::string::npos) << shown;
        EXPECT_EQ(shown.find(net.client_address() + "/24"), std::string::npos) << shown;
    }
    EXPECT_FALSE(std::filesystem::exists("/run/netns/" + name));
    process shown({"/usr/sbin/ip", "-4", "-o", "addr", "show"}, "/");
    ASSERT_EQ(shown.wait_exit(10s), 0);
    for (const auto& line : shown.out_lines()) {
        EXPECT_EQ(line.find(first_service + "/24"), std::string::npos) << line;
    }
}
