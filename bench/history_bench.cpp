// The history file: each drain written in its own transaction (on the disk before the next), a
// long history loaded at start-up, and a run read back as CSV.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "driver/reader.hpp"
#include "storage/history.hpp"
#include "store/parser.hpp"
#include "synthetic.hpp"

namespace qel::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A scratch folder per size, removed with its files when the benchmark ends.
class scratch_file {
  public:
    explicit scratch_file(const std::string& name)
        : dir_(fs::temp_directory_path() /
               ("qel-history-bench-" + std::to_string(::getpid()) + "-" + name)) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    ~scratch_file() { fs::remove_all(dir_); }
    scratch_file(const scratch_file&) = delete;
    scratch_file& operator=(const scratch_file&) = delete;
    fs::path path() const { return dir_ / "qel-data.sqlite"; }

  private:
    fs::path dir_;
};

// One drain as the reader stores it: the chunk in the output, then each sentence parsed.
void drain(sensor_store& state, std::size_t first, std::size_t lines) {
    std::string chunk;
    for (std::size_t i = first; i < first + lines; ++i) chunk += sentence(i);
    state.append_log(chunk);
    for (std::size_t start = 0; start < chunk.size();) {
        const std::size_t end = chunk.find("\r\n", start);
        handle_line(state, std::string_view(chunk).substr(start, end - start));
        start = end + 2;
    }
}

// A history file of `records` records, stored as the service stores them.
void fill(const fs::path& file, std::size_t records) {
    sensor_store state;
    storage::history_options options;
    options.period = 1h;  // flushed here alone
    auto history = storage::start_history(state, file, options);
    for (std::size_t i = 0; i < records; i += 10'000) {
        drain(state, i, std::min<std::size_t>(10'000, records - i));
        history->flush();
    }
}

// Ingest with the history on: parsing, the drain's transaction and its wait for the disk.
void store_drains(benchmark::State& run) {
    logger_scope quiet(null_logger());
    const auto lines = static_cast<std::size_t>(run.range(0));
    scratch_file file("drains-" + std::to_string(lines));
    sensor_store state;
    storage::history_options options;
    options.period = 1h;
    auto history = storage::start_history(state, file.path(), options);
    std::size_t next = 0;
    for (auto _ : run) {
        drain(state, next, lines);
        next += lines;
        if (!history->flush()) run.SkipWithError("the history could not be written");
    }
    run.SetItemsProcessed(static_cast<std::int64_t>(run.iterations() * lines));
}

// Start-up with a long history: the file read back into the store before the service serves.
void load_history(benchmark::State& run) {
    logger_scope quiet(null_logger());
    const auto records = static_cast<std::size_t>(run.range(0));
    scratch_file file("load-" + std::to_string(records));
    fill(file.path(), records);
    for (auto _ : run) {
        sensor_store state;
        auto history = storage::start_history(state, file.path());
        benchmark::DoNotOptimize(state.record_count());
        run.PauseTiming();
        history.reset();
        run.ResumeTiming();
    }
    run.SetItemsProcessed(static_cast<std::int64_t>(run.iterations() * records));
    // The file itself, with the sensor output beside each record, once the writer has closed it.
    run.counters["file_bytes_per_record"] =
        static_cast<double>(fs::file_size(file.path())) / static_cast<double>(records);
}

// A run downloaded as CSV, read a part at a time from its snapshot.
void read_run_csv(benchmark::State& run) {
    logger_scope quiet(null_logger());
    const auto records = static_cast<std::size_t>(run.range(0));
    scratch_file file("csv-" + std::to_string(records));
    fill(file.path(), records);
    sensor_store state;
    auto history = storage::start_history(state, file.path());
    const auto id = history->runs().back().id;
    std::size_t bytes = 0;
    for (auto _ : run) {
        bytes = 0;
        const auto reader = history->open_csv(id);
        for (std::string part = reader->next(); !part.empty(); part = reader->next()) {
            bytes += part.size();
        }
    }
    run.SetItemsProcessed(static_cast<std::int64_t>(run.iterations() * records));
    run.SetBytesProcessed(static_cast<std::int64_t>(run.iterations() * bytes));
}

// The last 10,000 records of a run of `records`, as a zoomed chart's export asks for them.
void read_run_csv_window(benchmark::State& run) {
    logger_scope quiet(null_logger());
    const auto records = static_cast<std::size_t>(run.range(0));
    scratch_file file("csv-window-" + std::to_string(records));
    fill(file.path(), records);
    sensor_store state;
    auto history = storage::start_history(state, file.path());
    const auto id = history->runs().back().id;
    storage::csv_options window;
    window.from = records - 10'000;
    window.to = records - 1;
    for (auto _ : run) {
        const auto reader = history->open_csv(id, window);
        for (std::string part = reader->next(); !part.empty(); part = reader->next()) {
            benchmark::DoNotOptimize(part.data());
        }
    }
    run.SetItemsProcessed(static_cast<std::int64_t>(run.iterations() * 10'000));
}

BENCHMARK(store_drains)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(load_history)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(read_run_csv)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(read_run_csv_window)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace qel::bench
