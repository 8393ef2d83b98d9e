// The ingest path: the reader's byte filter and line splitting of a 1 MiB chunk, and the parser on
// data sentences.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <string>
#include <vector>

#include "driver/reader.hpp"
#include "store/parser.hpp"
#include "synthetic.hpp"

namespace qel::bench {
namespace {

constexpr std::size_t chunk_bytes = 1 << 20;

// 1 MiB of data sentences, as one drain would collect them.
const std::string& sentence_chunk() {
    static const std::string chunk = [] {
        std::string text;
        for (std::size_t i = 0; text.size() < chunk_bytes; ++i) text += sentence(i);
        text.resize(chunk_bytes);
        return text;
    }();
    return chunk;
}

void split_chunk(benchmark::State& run) {
    const std::string& chunk = sentence_chunk();
    std::size_t lines = 0;
    for (auto _ : run) {
        const auto parts = split_lines(chunk);
        lines = parts.size();
        benchmark::DoNotOptimize(parts.data());
    }
    run.SetBytesProcessed(static_cast<std::int64_t>(run.iterations() * chunk.size()));
    run.SetItemsProcessed(static_cast<std::int64_t>(run.iterations() * lines));
}

// What the drain keeps of the bytes it reads (ASCII only).
void filter_chunk(benchmark::State& run) {
    const std::string& raw = sentence_chunk();
    for (auto _ : run) {
        std::string chunk;
        append_ascii(chunk, raw);
        benchmark::DoNotOptimize(chunk.data());
    }
    run.SetBytesProcessed(static_cast<std::int64_t>(run.iterations() * raw.size()));
}

// Parses batches of sentences into a fresh state each, so memory stays bounded.
void parse_batches(benchmark::State& run) {
    constexpr std::size_t batch = 10'000;
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < batch; ++i) {
        std::string line = sentence(i);
        line.resize(line.size() - 2);  // the reader hands lines over without their end
        lines.push_back(std::move(line));
    }
    for (auto _ : run) {
        run.PauseTiming();
        auto state = std::make_unique<sensor_store>();
        run.ResumeTiming();
        for (const auto& line : lines) handle_line(*state, line);
        benchmark::DoNotOptimize(state->record_count());
        run.PauseTiming();
        state.reset();
        run.ResumeTiming();
    }
    run.SetItemsProcessed(static_cast<std::int64_t>(run.iterations() * batch));
}

// The console line is formatted but dropped.
void parse_sentences(benchmark::State& run) {
    logger_scope scope(null_logger());
    parse_batches(run);
}

// The console line written as the service writes it, to /dev/null.
void parse_sentences_console(benchmark::State& run) {
    auto log = std::make_shared<spdlog::logger>(
        "bench", std::make_shared<spdlog::sinks::basic_file_sink_mt>("/dev/null"));
    log->set_pattern("%Y-%m-%d %H:%M:%S.%e [%l] %v");
    log->flush_on(spdlog::level::info);
    logger_scope scope(log);
    parse_batches(run);
}

BENCHMARK(split_chunk)->Unit(benchmark::kMicrosecond);
BENCHMARK(filter_chunk)->Unit(benchmark::kMicrosecond);
BENCHMARK(parse_sentences)->Unit(benchmark::kMillisecond);
BENCHMARK(parse_sentences_console)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qel::bench
