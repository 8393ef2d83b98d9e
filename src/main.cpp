// QEL Sensors: a local web service that drives one water-quality sensor over a serial port.
#include <spdlog/spdlog.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "access/accounts.hpp"
#include "access/gate.hpp"
#include "access/secrets.hpp"
#include "api/frame.hpp"
#include "api/routes.hpp"
#include "api/shield.hpp"
#include "base/properties.hpp"
#include "base/refusal.hpp"
#include "base/version.hpp"
#include "driver/keeper.hpp"
#include "driver/sensor_driver.hpp"
#include "service/console.hpp"
#include "service/password_prompt.hpp"
#include "service/startup.hpp"
#include "service/stop_signals.hpp"
#include "storage/history.hpp"
#include "store/sensor_store.hpp"
#include "telemetry/mail.hpp"
#include "telemetry/mqtt.hpp"

namespace {

// Accounts and tokens are kept in the history file, or in a file of their own without one.
std::filesystem::path accounts_file(const qel::settings& settings) {
    return settings.data_file.empty() ? std::filesystem::path("qel-accounts.sqlite")
                                      : std::filesystem::path(settings.data_file);
}

// --add-user NAME --role ROLE: the password twice from the terminal, then the account.
int add_user(const qel::settings& settings, const std::string& name, const std::string& role) {
    try {
        if (!qel::access::secrets_available()) {
            throw std::runtime_error("signing in is not available in this build");
        }
        const auto r = qel::access::parse_role(role);
        if (!r) throw std::runtime_error("--role must be viewer, operator or admin");
        qel::access::check_name(name);
        const auto password = qel::read_password("Password: ");
        const auto again = password ? qel::read_password("Password again: ") : std::nullopt;
        if (!password || !again) throw std::runtime_error("no password given");
        if (*password != *again) throw std::runtime_error("the passwords differ");
        qel::access::account_book book(accounts_file(settings));
        book.add_account(name, *password, *r);
        spdlog::info("Account '{}' added ({}) to {}", name, qel::access::role_name(*r),
                     accounts_file(settings).string());
        return 0;
    } catch (const std::exception& e) {
        spdlog::error("Cannot add the account: {}", e.what());
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // First, before any thread starts: the stop signals go to its thread alone.
    qel::stop_signals signals;
    const auto console = qel::make_console_logger("qel");
    spdlog::set_default_logger(console);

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
    if (options.add_user) {
        const int status = add_user(settings, *options.add_user, options.role);
        qel::drain_console(*console);
        return status;
    }
    qel::sensor_store store;
    if (settings.baud_rate) store.set_baud_rate(*settings.baud_rate);

    // The history is loaded before anything is served, and written from then on.
    std::unique_ptr<qel::storage::history> history;
    if (!settings.data_file.empty()) {
        try {
            history = qel::storage::start_history(store, settings.data_file);
        } catch (const std::runtime_error& e) {  // in use, or written by a newer release
            spdlog::error("Cannot start: {}", e.what());
            qel::drain_console(*console);
            return 1;
        }
    }

    // Off unless configured; a refused setting leaves it off and the service serving.
    auto mqtt = qel::telemetry::start_mqtt(store, values);
    // The messages name the run: the history's current one, none while the file is off.
    auto mail =
        qel::telemetry::start_mail(store, values, [&history]() -> std::optional<std::int64_t> {
            if (!history) return std::nullopt;
            const auto runs = history->runs();
            if (runs.empty() || runs.back().ended) return std::nullopt;
            return runs.back().id;
        });
    qel::sensor_driver driver(store);
    // A gap in the run is explained in the run; the keeper then goes on where it stopped.
    store.service_started();
    auto keeper = std::make_unique<qel::link_keeper>(driver, settings.auto_connect);

    // Who may do what from where: this computer always; others by account or token.
    qel::access::gate_settings access;
    access.open = settings.remote_access_open;
    access.allow_plain_login = settings.allow_plain_login;
    std::vector<std::string> bad_ranges;
    access.local_networks = qel::access::parse_ranges(settings.local_networks, bad_ranges);
    for (const auto& bad : bad_ranges) {
        spdlog::warn("local_networks: '{}' is not an address range; left out", bad);
    }
    std::unique_ptr<qel::access::account_book> accounts;
    if (qel::access::secrets_available()) {
        try {
            accounts = std::make_unique<qel::access::account_book>(accounts_file(settings));
        } catch (const std::exception& e) {
            spdlog::error("Cannot open the accounts in {}: {}", accounts_file(settings).string(),
                          e.what());
            qel::drain_console(*console);
            return 1;
        }
    }
    qel::access::gate gate(access, accounts.get());

    std::error_code cwd_error;
    auto service = std::make_unique<qel::api::http_service>(
        qel::find_static_folder(std::filesystem::current_path(cwd_error), qel::executable_path()));
    service->set_allowed_hosts(qel::api::parse_host_list(settings.allowed_hosts));
    service->set_gate(&gate);
    // Signed-in users keep a connection place however many others hold.
    service->set_trusted([&gate](const std::string& address) { return gate.is_trusted(address); });
    const bool tls = !settings.tls_certificate.empty() || !settings.tls_key.empty();
    if (tls && !service->use_tls(settings.tls_certificate, settings.tls_key)) {
        spdlog::error("Cannot serve HTTPS with tls_certificate={} and tls_key={}: {}",
                      settings.tls_certificate, settings.tls_key, service->tls_error());
        qel::drain_console(*console);
        return 1;
    }
    qel::api::register_all(*service,
                           {driver, history.get(), mqtt.get(), keeper.get(), mail.get(), &gate});
    signals.on_stop([&service] { service->stop(); });

    if (!options.no_browser) {
        qel::open_browser((tls ? "https://localhost:" : "http://localhost:") + settings.listen_port);
    }

    const auto port = qel::port_number(settings.listen_port);
    if (!port || !service->bind(settings.listen_address, *port)) {
        spdlog::error("Cannot start the service on port {}: {}", settings.listen_port,
                      port ? service->bind_error() : "not a usable port number");
        return 1;
    }
    spdlog::info("{}", gate.describe(settings.listen_address, settings.listen_port, tls));
    service->run();

    // The orderly stop, once the service no longer accepts requests and the request it was
    // answering is done: what the sensor sent is drained once more and stored, MQTT says the
    // sensor is offline, the mail thread stops (before the history it asks for the run), and
    // the file is closed.
    service.reset();
    keeper.reset();
    store.service_stopping();
    driver.stop();
    if (history) history->flush();
    mqtt.reset();
    mail.reset();
    history.reset();
    spdlog::info("Stopped");
    qel::drain_console(*console);
    signals.stopped();
    return 0;
}
