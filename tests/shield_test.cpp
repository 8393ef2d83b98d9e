/*
 * Runs a table of Host header values against a fixed list of names, then checks that
 * comma-separated text becomes such a list with blanks and empty items dropped.
 */
#include "api/shield.hpp"

#include <gtest/gtest.h>

using namespace qel::api;

TEST(shield_test, host_names_this_machine_answers_to) {
    const std::vector<std::string> names = {"benchpc", "labpc.example.org"};
    // The localhost and IP rows pass without being in names. Port, letter case and a final dot do
    // not matter, but a name must match whole: 127.0.0.1.nip.io is a domain name, not an address.
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"localhost", true},
        {"LOCALHOST:8080", true},
        {"localhost.", true},
        {"127.0.0.1:8080", true},
        {"192.168.1.20", true},
        {"[::1]:8080", true},
        {"::1", true},
        {"BenchPC:8080", true},
        {"labpc.example.org.", true},
        {"evil.example.com", false},
        {"localhost.evil.example.com", false},
        {"127.0.0.1.nip.io:8080", false},
        {"benchpc.evil", false},
        {"[not-an-ip]:80", false},
    };
    for (const auto& [header, allowed] : cases) {
        SCOPED_TRACE(header);
        EXPECT_EQ(is_allowed_host(header, names), allowed);
    }
}

TEST(shield_test, host_lists_are_comma_separated) {
    EXPECT_EQ(parse_host_list(" a.lab, b.lab ,,c "),
              (std::vector<std::string>{"a.lab", "b.lab", "c"}));
    EXPECT_TRUE(parse_host_list("").empty());
}
