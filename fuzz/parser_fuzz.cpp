// The data-sentence parser on arbitrary lines: never stops, keeps the series the same length,
// stores exactly the readings it was given, and the replies built from the store stay valid JSON.
#include <spdlog/spdlog.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/text.hpp"
#include "check.hpp"
#include "driver/reader.hpp"
#include "store/parser.hpp"
#include "store/sensor_store.hpp"

namespace {

bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

std::vector<std::string> log_of(const qel::sensor_store& s) {
    return s.read([](const qel::store_view& v) {
        std::vector<std::string> entries;
        for (std::size_t i = 0; i < v.output_entries(); ++i) entries.push_back(v.output_entry(i));
        return entries;
    });
}

qel::record last_record(const qel::sensor_store& s) {
    return s.read([](const qel::store_view& v) { return v.record_at(v.records() - 1); });
}

void check_line(qel::sensor_store& state, std::string_view line) {
    const std::size_t records_before = state.record_count();
    const std::size_t log_before = log_of(state).size();
    qel::handle_line(state, line);
    const std::size_t records_after = state.record_count();
    const auto log = log_of(state);
    const auto fields = qel::split_data_sentence(line);
    if (!fields) {
        QEL_FUZZ_CHECK(records_after == records_before);
        QEL_FUZZ_CHECK(log.size() == log_before);
        return;
    }
    const auto& f = *fields;
    QEL_FUZZ_CHECK(f[0] == "$QEL");
    // A sentence adds one record or none, and at most one failure note.
    QEL_FUZZ_CHECK(records_after - records_before <= 1);
    QEL_FUZZ_CHECK(log.size() - log_before <= 1);
    for (std::size_t i = log_before; i < log.size(); ++i) {
        QEL_FUZZ_CHECK(log[i] == qel::parse_failure_note);
    }
    const auto ph = qel::parse_decimal(qel::trim(f[3]));
    const auto temperature = qel::parse_decimal(qel::trim(f[4]));
    const auto salinity = qel::parse_decimal(qel::trim(f[5]));
    const auto conductivity = qel::parse_decimal(qel::trim(f[6]));
    const bool readable = ph && temperature && salinity && conductivity;
    QEL_FUZZ_CHECK(readable == (records_after == records_before + 1));
    if (!readable) {
        QEL_FUZZ_CHECK(log.size() == log_before + 1);
        return;
    }
    const qel::record last = last_record(state);
    QEL_FUZZ_CHECK(same_bits(last.ph, *ph));
    QEL_FUZZ_CHECK(same_bits(last.temperature, *temperature));
    QEL_FUZZ_CHECK(same_bits(last.salinity, *salinity));
    QEL_FUZZ_CHECK(same_bits(last.conductivity, *conductivity));
    if (const auto time = qel::parse_sentence_time(f[2])) {
        QEL_FUZZ_CHECK(last.time == *time);
        // The shown form reads back to the same time.
        std::string shown = qel::format_timestamp(*time);
        for (char& c : shown) {
            if (c == '-' || c == ' ') c = ':';
        }
        QEL_FUZZ_CHECK(qel::parse_sentence_time(shown) == time);
    }
    const qel::sensor_status status = state.snapshot().status;
    QEL_FUZZ_CHECK(status.transducer_health_code == std::string(f[7]));
    QEL_FUZZ_CHECK(status.transducer_status == 0 || status.transducer_status == 1);
    QEL_FUZZ_CHECK(status.sensor_status == 0 || status.sensor_status == 1);
    QEL_FUZZ_CHECK(qel::summary_line(last.time, f).size() >= qel::timestamp_length);
}

bool all_finite(const qel::sensor_store& s) {
    return s.read([](const qel::store_view& v) {
        for (std::size_t i = 0; i < v.records(); ++i) {
            const qel::record r = v.record_at(i);
            for (double value : {r.ph, r.temperature, r.salinity, r.conductivity}) {
                if (!std::isfinite(value)) return false;
            }
        }
        return true;
    });
}

// Every reply is a JSON document; the two data replies hold a JSON text inside a string, which
// standard JSON readers take whole unless a value is NaN or infinite (written as bare words).
void check_replies(const qel::sensor_store& state) {
    const auto output = nlohmann::json::parse(state.sensor_output_reply());
    QEL_FUZZ_CHECK(output.is_string());
    for (const std::string& body : {state.latest_data_reply(), state.chart_data_reply().joined()}) {
        const auto outer = nlohmann::json::parse(body);
        QEL_FUZZ_CHECK(outer.is_string());
        if (!all_finite(state)) continue;
        const auto inner = nlohmann::json::parse(outer.get<std::string>());
        if (state.record_count() == 0) {
            QEL_FUZZ_CHECK(inner == "No Data Reported");
        } else {
            QEL_FUZZ_CHECK(inner.is_object());
        }
    }
    if (state.record_count() > 0 && all_finite(state)) {
        const auto chart = nlohmann::json::parse(
            nlohmann::json::parse(state.chart_data_reply().joined()).get<std::string>());
        for (const char* series : {"pH", "Temperature", "Salinity", "Conductivity", "TimeAxis"}) {
            QEL_FUZZ_CHECK(chart[series].size() == state.record_count());
        }
        QEL_FUZZ_CHECK(same_bits(chart["pH"].back().get<double>(), last_record(state).ph));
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
    qel::sensor_store state;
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
