// The data replies at 10,000, 100,000 and 1,000,000 stored records, beside a plain memcpy of the
// chart reply's own bytes (the physical floor for producing them) and the same memcpy into new
// memory, which is what a reply body must be written to.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "store/sensor_store.hpp"
#include "synthetic.hpp"

namespace qel::bench {
namespace {

// Filling a million records takes a while: each size is filled once and shared.
const sensor_store& state_of(std::size_t records) {
    static std::map<std::size_t, std::unique_ptr<sensor_store>> states;
    auto& state = states[records];
    if (!state) state = filled_state(records);
    return *state;
}

std::size_t chart_reply_size(std::size_t records) {
    static std::map<std::size_t, std::size_t> sizes;
    auto& size = sizes[records];
    if (size == 0) size = state_of(records).chart_data_reply().size.value();
    return size;
}

// A new buffer for `size` bytes; with `huge_pages`, allocated and advised as the data replies
// allocate theirs (whole huge pages, transparent huge pages asked for).
std::unique_ptr<char[]> new_buffer(std::size_t size, bool huge_pages) {
    constexpr std::size_t huge_page = std::size_t{2} << 20;
    constexpr std::size_t page = 4096;
    constexpr std::size_t allocator_slack = 64;
    if (!huge_pages || size < huge_page) return std::make_unique_for_overwrite<char[]>(size);
    const std::size_t capacity =
        (size + allocator_slack + huge_page - 1) / huge_page * huge_page - allocator_slack;
    auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
    const auto data = reinterpret_cast<std::uintptr_t>(buffer.get());
    const std::uintptr_t begin = data & ~std::uintptr_t{page - 1};
    const std::uintptr_t end = (data + capacity + page - 1) & ~std::uintptr_t{page - 1};
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    return buffer;
}

void set_record_counters(benchmark::State& run, std::size_t records, std::size_t bytes) {
    run.SetComplexityN(static_cast<benchmark::IterationCount>(records));
    run.SetBytesProcessed(static_cast<std::int64_t>(run.iterations() * bytes));
    run.counters["records"] = static_cast<double>(records);
    run.counters["reply_bytes"] = static_cast<double>(bytes);
}

// GET /getChartData: the whole reply body, a JSON string holding the chart's JSON text, made part
// by part as the server makes it, each part copied to a buffer that stays, as a socket's send
// buffer does.
void chart_reply(benchmark::State& run) {
    const auto records = static_cast<std::size_t>(run.range(0));
    const sensor_store& state = state_of(records);
    std::vector<char> sent(chart_reply_size(records) + 4096, 'y');
    std::size_t bytes = 0;
    for (auto _ : run) {
        const made_body body = state.chart_data_reply();
        bytes = 0;
        for (std::string part = body.next(); !part.empty(); part = body.next()) {
            std::memcpy(sent.data() + bytes, part.data(), part.size());
            bytes += part.size();
        }
        benchmark::DoNotOptimize(sent.data());
        benchmark::ClobberMemory();
    }
    set_record_counters(run, records, bytes);
}

// The same reply joined into one new string, as a reply body held whole would be.
void chart_reply_joined(benchmark::State& run) {
    const auto records = static_cast<std::size_t>(run.range(0));
    const sensor_store& state = state_of(records);
    std::size_t bytes = 0;
    for (auto _ : run) {
        std::string body = state.chart_data_reply().joined();
        bytes = body.size();
        benchmark::DoNotOptimize(body.data());
        benchmark::ClobberMemory();
    }
    set_record_counters(run, records, bytes);
}

// A plain memcpy of as many bytes as the chart reply holds, into a buffer already in memory.
void memcpy_reference(benchmark::State& run) {
    const auto records = static_cast<std::size_t>(run.range(0));
    const std::size_t bytes = chart_reply_size(records);
    std::vector<char> from(bytes, 'x');
    std::vector<char> to(bytes, 'y');
    for (auto _ : run) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    set_record_counters(run, records, bytes);
}

// The same memcpy into a new allocation each time, as a reply body must be: adds what fresh
// pages cost. With `huge_pages`, the buffer asks for transparent huge pages as the chart reply
// does.
void memcpy_new_buffer(benchmark::State& run, bool huge_pages) {
    const auto records = static_cast<std::size_t>(run.range(0));
    const std::size_t bytes = chart_reply_size(records);
    std::string from(bytes, 'x');
    for (auto _ : run) {
        const auto to = new_buffer(bytes, huge_pages);
        std::memcpy(to.get(), from.data(), bytes);
        benchmark::DoNotOptimize(to.get());
        benchmark::ClobberMemory();
    }
    set_record_counters(run, records, bytes);
}

void memcpy_new_pages(benchmark::State& run) { memcpy_new_buffer(run, false); }
void memcpy_new_huge_pages(benchmark::State& run) { memcpy_new_buffer(run, true); }

// GET /getLatestData: independent of the series length.
void latest_reply(benchmark::State& run) {
    const auto records = static_cast<std::size_t>(run.range(0));
    const sensor_store& state = state_of(records);
    std::size_t bytes = 0;
    for (auto _ : run) {
        std::string body = state.latest_data_reply();
        bytes = body.size();
        benchmark::DoNotOptimize(body.data());
    }
    set_record_counters(run, records, bytes);
}

void record_counts(benchmark::internal::Benchmark* b) {
    b->Arg(10'000)->Arg(100'000)->Arg(1'000'000);
}

// A second size past the caches besides 1M: between the two, the chart's growth with the record
// count shows without the step the caches make.
void chart_record_counts(benchmark::internal::Benchmark* b) {
    record_counts(b);
    b->Arg(3'000'000);
}

BENCHMARK(chart_reply)
    ->Apply(chart_record_counts)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(chart_reply_joined)->Apply(chart_record_counts)->Unit(benchmark::kMillisecond);
BENCHMARK(memcpy_reference)->Apply(chart_record_counts)->Unit(benchmark::kMillisecond);
BENCHMARK(memcpy_new_pages)->Apply(chart_record_counts)->Unit(benchmark::kMillisecond);
BENCHMARK(memcpy_new_huge_pages)->Apply(chart_record_counts)->Unit(benchmark::kMillisecond);
BENCHMARK(latest_reply)->Apply(record_counts)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qel::bench
