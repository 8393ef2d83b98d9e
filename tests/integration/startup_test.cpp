// The program as a user starts it: console lines, properties, command line, browser, port.
#include <gtest/gtest.h>

#include <fstream>

#include "harness.hpp"

using namespace qel::testing;
namespace fs = std::filesystem;

namespace {

// Compares only the end of a line, so whatever stands before the text does not matter.
bool has_line(const std::vector<std::string>& lines, const std::string& suffix) {
    for (const auto& line : lines) {
        // The size test comes first because the subtraction would wrap around for a line shorter
        // than the suffix, and compare would then throw.
        if (line.size() >= suffix.size() &&
            line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

TEST(startup_test, starts_with_its_line_and_serves_the_interface_and_data) {
    service svc;
    // Asserted before the console is read, so that there is a first line to index.
    ASSERT_TRUE(console_shows(svc.proc(), "Using Custom Port"));
    const auto console = svc.proc().err_lines();
    EXPECT_TRUE(console[0].ends_with("Starting QEL Sensors REST API!")) << console[0];
    EXPECT_TRUE(has_line(console, "Using Custom Port: " + std::to_string(svc.port())));

    auto home = svc.get("/");
    ASSERT_TRUE(home);
    EXPECT_EQ(home->status, 200);
    std::ifstream index(fs::path(QEL_SOURCE_DIR) / "static/index.html");
    // The page must be the file from the source tree, byte for byte.
    EXPECT_EQ(home->body, std::string(std::istreambuf_iterator<char>(index), {}));

    // Both data routes answer with a text instead of data until a first record exists, under the
    // numbered version as well as under latest.
    EXPECT_EQ(service::json_text(svc.get("/v1.0/getLatestData")), "No Data Reported");
    EXPECT_EQ(service::json_text(svc.get("/latest/getChartData")), "No Data Reported");
    EXPECT_EQ(service::json(svc.get("/v1.0/getComPort")), "");
    EXPECT_EQ(svc.get("/v1.0/startScan")->status, 500);
}

// The console repeats a setting as it was written, while the service works with its number: 09600
// is printed with its zero and reported by the health route as 9600.
TEST(startup_test, properties_settings_are_taken_as_written) {
    const std::string port = std::to_string(free_port());
    service svc(props{{"listen_port", "0" + port}, {"baud_rate", "09600"}});
    ASSERT_TRUE(console_shows(svc.proc(), "Using hard coded baud rate"));
    const auto console = svc.proc().err_lines();
    EXPECT_TRUE(has_line(console, "Using Custom Port: 0" + port));
    EXPECT_TRUE(has_line(console, "Using hard coded baud rate: 09600"));
    EXPECT_EQ(service::json(svc.get("/health"))["baud_rate"], 9600);
}

TEST(startup_test, a_bad_argument_prints_usage_and_serves_nothing) {
    const int port = free_port();
    // The port is a valid one, so the unknown argument alone has to stop the start.
    service svc(props{{"listen_port", std::to_string(port)}}, {"-nobrowser", "--port=1"}, false);
    const auto status = svc.proc().wait_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    const auto console = svc.proc().err_lines();
    // Three lines are expected, the start line, the usage and the error, and the check also covers
    // the index below.
    ASSERT_GE(console.size(), 3u);
    EXPECT_TRUE(console[0].ends_with("Starting QEL Sensors REST API!"));
    EXPECT_TRUE(has_line(console, "usage: qel-sensors [-h] [-nobrowser]"));
    EXPECT_TRUE(has_line(console, "qel-sensors: error: unrecognized argument: --port=1"));
    EXPECT_FALSE(svc.get("/"));
}

TEST(startup_test, help_describes_the_program_and_its_flag) {
    service svc({}, {"--help"}, false);
    // The wait gives an optional, so this one comparison fails both for another exit status and
    // for a process that is still running after ten seconds.
    ASSERT_EQ(svc.proc().wait_exit(10s), 0);
    // Help goes to standard output, unlike the usage after a bad argument, which is read from
    // standard error.
    const auto out = svc.proc().out_lines();
    EXPECT_TRUE(has_line(out, "Run the QEL Sensors REST API server and UI."));
    EXPECT_TRUE(has_line(out, "-nobrowser  Do not automatically open the web browser."));
}

TEST(startup_test, version_names_the_program_and_its_build) {
    service svc({}, {"--version"}, false);
    ASSERT_EQ(svc.proc().wait_exit(10s), 0);
    const auto out = svc.proc().out_lines();
    // Nothing but the version may be printed there, so that a script can read the output as it is.
    ASSERT_EQ(out.size(), 1u);
    // "qel-sensors 1.1.0", with "(<git description>)" after it when built from a git tree.
    const std::string expected = std::string("qel-sensors ") + QEL_PROJECT_VERSION;
    // With a description the line must continue with a space and a bracket, so a longer version
    // number that merely begins the same is not accepted.
    EXPECT_TRUE(out[0] == expected ||
                (out[0].starts_with(expected + " (") && out[0].ends_with(")")))
        << out[0];
    EXPECT_FALSE(svc.get("/"));
}

// One version, CMake's, wherever the program names it.
TEST(startup_test, the_version_is_the_projects_everywhere) {
    service svc;
    const auto metrics = svc.get("/metrics");
    ASSERT_TRUE(metrics);
    // The closing quote is part of the search, so the label must hold exactly this version; other
    // labels may follow it.
    EXPECT_NE(
        metrics->body.find(std::string("qel_sensor_info{version=\"") + QEL_PROJECT_VERSION + "\""),
        std::string::npos);
    const auto version = service::json(svc.get("/v1.1/getServiceVersion"));
    EXPECT_EQ(version["version"], QEL_PROJECT_VERSION);
    // Only the beginning is fixed, because the build may carry a git description after the
    // version.
    EXPECT_TRUE(version["build"].get<std::string>().starts_with(QEL_PROJECT_VERSION));
}

// The first service has to stay alive throughout, as it is what keeps the port busy.
TEST(startup_test, a_busy_port_ends_start_up_with_an_error) {
    service first;
    service second(props{{"listen_port", std::to_string(first.port())}}, {"-nobrowser"}, false);
    const auto status = second.proc().wait_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_TRUE(second.proc().wait_for_err(
        [](const std::string& l) { return l.find("Cannot start the service on port") != l.npos; },
        1s));
    // The failed start must not have disturbed the service that holds the port.
    EXPECT_TRUE(first.get("/"));
}

// A script named xdg-open stands in for the browser and writes its arguments to a file, so the
// number of lines in that file is the number of times the browser was asked for.
TEST(startup_test, the_browser_is_asked_once_unless_told_not_to) {
    // The process id keeps test programs that run at the same time apart, and the removal below
    // clears what an earlier process with the same id left.
    const fs::path dir = fs::temp_directory_path() / ("qel-browser-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "bin");
    {
        // The script appends, so a second call would add a line instead of hiding the first. The
        // block closes the file before anything runs it.
        std::ofstream opener(dir / "bin/xdg-open");
        opener << "#!/bin/sh\necho \"$@\" >> \"" << (dir / "opened").string() << "\"\n";
    }
    // Without the execute permission the script could not be started by name.
    fs::permissions(dir / "bin/xdg-open", fs::perms::owner_all);
    const int port = free_port();
    std::ofstream(dir / "qel.properties") << "listen_port=" << port << "\n";
    // Handed to env, which sets it for the service alone. The script's folder comes first, so it
    // is found before an installed xdg-open.
    const std::string path = "PATH=" + (dir / "bin").string() + ":/usr/bin:/bin";

    {
        process svc({"/usr/bin/env", path, QEL_SERVICE_BINARY}, dir);
        ASSERT_TRUE(eventually([&] { return fs::exists(dir / "opened"); }, 10s));
    }
    std::ifstream opened(dir / "opened");
    std::string line;
    std::getline(opened, line);
    EXPECT_EQ(line, "http://localhost:" + std::to_string(port));
    // A second line would mean that the browser was asked twice.
    EXPECT_FALSE(std::getline(opened, line));

    // Removed so that the file's existence after the second run can only come from that run.
    fs::remove(dir / "opened");
    {
        process svc({"/usr/bin/env", path, QEL_SERVICE_BINARY, "-nobrowser"}, dir);
        qel::test_http::client c("127.0.0.1", port);
        // A reply shows that start-up got as far as serving; before that, a missing file would
        // prove nothing.
        ASSERT_TRUE(eventually([&] { return static_cast<bool>(c.Get("/")); }, 10s));
    }
    EXPECT_FALSE(fs::exists(dir / "opened"));
    fs::remove_all(dir);
}
