// The data-sentence parser on arbitrary lines: never stops, keeps the six series the same length,
// stores exactly the readings it was given, and the replies built from the state stay valid JSON.
#include <spdlog/spdlog.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "check.hpp"
#include "store/parser.hpp"
#include "store/state.hpp"
#include "base/text.hpp"

namespace {

bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

std::size_t series_size(const qel::sensor_state& s) {
    const std::size_t n = s.pH.size();
    QEL_FUZZ_CHECK(s.updatedTime.size() == n && s.temperature.size() == n &&
                   s.salinity.size() == n && s.conductivity.size() == n);
    return n;
}

void check_line(qel::sensor_state& state, std::string_view line) {
    const std::size_t records_before = series_size(state);
    const std::size_t log_before = state.logOutput.size();
    qel::handle_line(state, line);
    const std::size_t records_after = series_size(state);
    const auto fields = qel::split_data_sentence(line);
    if (!fields) {
        QEL_FUZZ_CHECK(records_after == records_before);
        QEL_FUZZ_CHECK(state.logOutput.size() == log_before);
        return;
    }
    const auto& f = *fields;
    QEL_FUZZ_CHECK(f[0] == "$QEL");
    // A sentence adds one record or none, and at most one failure note.
    QEL_FUZZ_CHECK(records_after - records_before <= 1);
    QEL_FUZZ_CHECK(state.logOutput.size() - log_before <= 1);
    for (std::size_t i = log_before; i < state.logOutput.size(); ++i) {
        QEL_FUZZ_CHECK(state.logOutput[i] == qel::parse_failure_note);
    }
    const auto ph = qel::parse_decimal(qel::trim(f[3]));
    const auto temperature = qel::parse_decimal(qel::trim(f[4]));
    const auto salinity = qel::parse_decimal(qel::trim(f[5]));
    const auto conductivity = qel::parse_decimal(qel::trim(f[6]));
    const bool readable = ph && temperature && salinity && conductivity;
    QEL_FUZZ_CHECK(readable == (records_after == records_before + 1));
    if (!readable) {
        QEL_FUZZ_CHECK(state.logOutput.size() == log_before + 1);
        return;
    }
    QEL_FUZZ_CHECK(same_bits(state.pH.back(), *ph));
    QEL_FUZZ_CHECK(same_bits(state.temperature.back(), *temperature));
    QEL_FUZZ_CHECK(same_bits(state.salinity.back(), *salinity));
    QEL_FUZZ_CHECK(same_bits(state.conductivity.back(), *conductivity));
    if (const auto time = qel::parse_sentence_time(f[2])) {
        QEL_FUZZ_CHECK(state.updatedTime.back() == *time);
        // The shown form reads back to the same time.
        std::string shown = qel::format_timestamp(*time);
        for (char& c : shown) {
            if (c == '-' || c == ' ') c = ':';
        }
        QEL_FUZZ_CHECK(qel::parse_sentence_time(shown) == time);
    }
    QEL_FUZZ_CHECK(state.sensorStatus.transducer_health_code == std::string(f[7]));
    QEL_FUZZ_CHECK(state.sensorStatus.transducer_status == 0 ||
                   state.sensorStatus.transducer_status == 1);
    QEL_FUZZ_CHECK(state.sensorStatus.sensor_status == 0 || state.sensorStatus.sensor_status == 1);
    QEL_FUZZ_CHECK(qel::summary_line(state.updatedTime.back(), f).size() >= qel::timestamp_length);
}

bool all_finite(const qel::sensor_state& s) {
    for (const auto* series : {&s.pH, &s.temperature, &s.salinity, &s.conductivity}) {
        for (double v : *series) {
            if (!std::isfinite(v)) return false;
        }
    }
    return true;
}

// Every reply is a JSON document; the two data replies hold a JSON text inside a string, which
// standard JSON readers take whole unless a value is NaN or infinite (written as bare words).
void check_replies(const qel::sensor_state& state) {
    const auto output = nlohmann::json::parse(qel::sensor_output_reply(state));
    QEL_FUZZ_CHECK(output.is_string());
    for (const std::string& body :
         {qel::latest_data_reply(state), qel::chart_data_reply(state).joined()}) {
        const auto outer = nlohmann::json::parse(body);
        QEL_FUZZ_CHECK(outer.is_string());
        if (!all_finite(state)) continue;
        const auto inner = nlohmann::json::parse(outer.get<std::string>());
        if (state.pH.empty()) {
            QEL_FUZZ_CHECK(inner == "No Data Reported");
        } else {
            QEL_FUZZ_CHECK(inner.is_object());
        }
    }
    if (!state.pH.empty() && all_finite(state)) {
        const auto chart = nlohmann::json::parse(
            nlohmann::json::parse(qel::chart_data_reply(state).joined()).get<std::string>());
        QEL_FUZZ_CHECK(chart["pH"].size() == state.pH.size());
        QEL_FUZZ_CHECK(same_bits(chart["pH"].back().get<double>(), state.pH.back()));
        QEL_FUZZ_CHECK(chart["TimeAxis"].size() == state.updatedTime.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The console lines are still built, only not written.
    spdlog::set_level(spdlog::level::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    qel::sensor_state state;
    // One input may hold several lines, so that a record can follow a failed one.
    std::size_t start = 0;
    while (start <= input.size()) {
        const std::size_t end = std::min(input.find('\n', start), input.size());
        const std::string_view line = input.substr(start, end - start);
        if (!line.empty()) check_line(state, line);
        start = end + 1;
    }
    check_replies(state);
    return 0;
}
