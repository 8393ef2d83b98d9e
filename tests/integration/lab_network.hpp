#pragma once
// Another computer of the lab, made on this one: a network namespace joined to the root namespace
// by a veth pair on a 10.X.Y.0/24 subnet of its own. The service, listening on all addresses in
// the root namespace, is reached at service_address(); what `run` executes comes from
// client_address(). Everything is deleted again in the destructor.
//
//   if (auto why = lab_network::unavailable(); !why.empty()) GTEST_SKIP() << why;
//   lab_network net;
//   auto res = net.run([&] { return test_http::client(net.service_address(), port).Get("/"); });
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace qel::testing {

class lab_network {
  public:
    // Why this machine cannot make one (not root, no `ip`), or empty when it can.
    static std::string unavailable();

    // `clients` addresses on the namespace's end: .2, .3, ...; the first is the default source.
    explicit lab_network(int clients = 1);
    ~lab_network();
    lab_network(const lab_network&) = delete;
    lab_network& operator=(const lab_network&) = delete;

    const std::string& service_address() const { return service_address_; }
    const std::string& client_address(std::size_t i = 0) const { return client_addresses_.at(i); }
    const std::string& name() const { return name_; }

    // `argv` run inside the namespace (through `ip netns exec`), for a child process there.
    std::vector<std::string> inside(const std::vector<std::string>& argv) const;

    // Calls `f` on a thread that joined the namespace, so that sockets it opens are the other
    // computer's; its value or exception comes back to the caller.
    template <class F>
    auto run(F&& f) const -> std::invoke_result_t<F&> {
        using value = std::invoke_result_t<F&>;
        std::exception_ptr failure;
        if constexpr (std::is_void_v<value>) {
            std::thread([&] {
                try {
                    enter();
                    f();
                } catch (...) {
                    failure = std::current_exception();
                }
            }).join();
            if (failure) std::rethrow_exception(failure);
        } else {
            std::optional<value> result;
            std::thread([&] {
                try {
                    enter();
                    result.emplace(f());
                } catch (...) {
                    failure = std::current_exception();
                }
            }).join();
            if (failure) std::rethrow_exception(failure);
            return std::move(*result);
        }
    }

  private:
    // Joins the namespace on the calling thread only.
    void enter() const;
    void remove() noexcept;

    int subnet_lock_ = -1;  // a socket bound to the subnet's name: held, no other test takes it
    int namespace_fd_ = -1;
    std::string name_;
    std::string link_;  // the root namespace's end
    std::string service_address_;
    std::vector<std::string> client_addresses_;
};

}  // namespace qel::testing
