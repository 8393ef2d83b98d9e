#pragma once
// Synthetic measurement series for the benchmarks: the same shape as the scripting-language
// reference builds (pH to 3 decimals, temperature and salinity to 2, conductivity to 1, one
// record a second from 2024-03-05 14:07:09), so that both encode about the same bytes.
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "base/timestamp.hpp"
#include "store/sensor_store.hpp"

namespace qel::bench {

inline double rounded(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

// Fills a store with `records` records, as the history file restores them.
inline std::unique_ptr<sensor_store> filled_state(std::size_t records) {
    auto state = std::make_unique<sensor_store>();
    std::mt19937_64 random(7);
    auto uniform = [&random](double low, double high) {
        return std::uniform_real_distribution<double>(low, high)(random);
    };
    const local_time start = *make_local_time({2024, 3, 5, 14, 7, 9});
    state->restore([&](sensor_store::restorer& to) {
        for (std::size_t i = 0; i < records; ++i) {
            to.add_record({local_time{start.seconds + static_cast<std::int64_t>(i)},
                           rounded(uniform(6.5, 9.0), 3), rounded(uniform(2.0, 30.0), 2),
                           rounded(uniform(0.0, 40.0), 2), rounded(uniform(0.0, 60.0), 1)});
        }
        to.status({"Good", "Good", 0, 0, "0", std::nullopt}, std::nullopt, std::nullopt);
    });
    return state;
}

// One data sentence as the simulated sensor writes it (sentence number `i`), with its line end.
inline std::string sentence(std::size_t i) {
    char text[96];
    const int length = std::snprintf(
        text, sizeof text, "$QEL,5A,2024:03:05:14:%02zu:%02zu,%.2f,%.1f,35.1,52.7,0,0,0,0,0,0\r\n",
        i / 60 % 60, i % 60, 8.00 + static_cast<double>(i % 50) * 0.01,
        12.0 + static_cast<double>(i % 10) * 0.1);
    return std::string(text, static_cast<std::size_t>(length));
}

// Swaps the default logger for the time of one benchmark.
class logger_scope {
  public:
    explicit logger_scope(std::shared_ptr<spdlog::logger> log) : saved_(spdlog::default_logger()) {
        spdlog::set_default_logger(std::move(log));
    }
    ~logger_scope() { spdlog::set_default_logger(saved_); }
    logger_scope(const logger_scope&) = delete;
    logger_scope& operator=(const logger_scope&) = delete;

  private:
    std::shared_ptr<spdlog::logger> saved_;
};

// Console lines formatted, then dropped.
inline std::shared_ptr<spdlog::logger> null_logger() {
    return std::make_shared<spdlog::logger>("bench",
                                            std::make_shared<spdlog::sinks::null_sink_mt>());
}

}  // namespace qel::bench
