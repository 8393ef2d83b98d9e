// QEL Sensors: a local web service that drives one water-quality sensor over a serial port.
#include <spdlog/spdlog.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "api/frame.hpp"
#include "api/routes.hpp"
#include "api/shield.hpp"
#include "sensor/state.hpp"
#include "service/console.hpp"
#include "service/properties.hpp"
#include "service/startup.hpp"
#include "service/version.hpp"
#include "storage/history.hpp"
#include "telemetry/mqtt.hpp"

int main(int argc, char** argv) {
    const auto console = qel::make_console_logger("qel");
    spdlog::set_default_logger(console);

    // The state lives for the whole process; nothing tears it down.
    static auto* const state_owner = new qel::sensor_state();
    auto& state = *state_owner;
    std::error_code cwd_error;
    qel::api::http_service service(
        qel::find_static_folder(std::filesystem::current_path(cwd_error), qel::executable_path()));
    spdlog::info("Starting {}!", qel::SERVICE_NAME);

    const std::string program = "qel-sensors";
    const auto options = qel::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    if (options.help || options.version || options.error) qel::drain_console(*console);
    if (options.version) {
        std::cout << program << ' ' << qel::version_text() << '\n' << std::flush;
        return 0;
    }
    if (options.help) {
        std::cout << qel::help_text(program) << std::flush;
        return 0;
    }
    if (options.error) {
        std::cerr << qel::usage_text(program) << program << ": error: " << *options.error << '\n';
        return 2;
    }

    const auto values = qel::load_properties_file("qel.properties");
    const auto settings = qel::settings_from(values);
    if (settings.baud_rate) {
        std::lock_guard lock(state.mutex);
        state.baud_rate = settings.baud_rate;
    }

    service.set_allowed_hosts(qel::api::parse_host_list(settings.allowed_hosts));

    // The history is loaded before anything is served, and written from then on.
    std::unique_ptr<qel::storage::history> history;
    if (!settings.data_file.empty()) {
        try {
            history = qel::storage::start_history(state, settings.data_file);
        } catch (const qel::storage::history_in_use& e) {
            spdlog::error("Cannot start: {}", e.what());
            qel::drain_console(*console);
            return 1;
        }
    }

    // Off unless configured; a refused setting leaves it off and the service serving.
    const auto mqtt = qel::telemetry::start_mqtt(state, values);

    qel::api::register_all(service, state, history.get(), mqtt.get());

    if (!options.no_browser) qel::open_browser("http://localhost:" + settings.listen_port);

    const auto port = qel::port_number(settings.listen_port);
    if (!port || !service.bind("0.0.0.0", *port)) {
        spdlog::error("Cannot start the service on port {}: {}", settings.listen_port,
                      port ? service.bind_error() : "not a usable port number");
        return 1;
    }
    service.run();
    return 0;
}
