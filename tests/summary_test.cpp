/*
 * Checks the summary tree, in which 16 records form a level-0 block and 16 blocks of one level
 * form a block of the next, by comparing it with plain scans over the same records. Generated runs
 * go through a memory_source; m4 builds chart views from it, and m4_by_scan and expect_stats work
 * out the same results the slow way. Blocks are compared bit for bit, while means and deviations
 * get a small tolerance where the order of the additions differs. A counting wrapper also bounds
 * how much is read, since a correct answer from a full scan would defeat the purpose. Seeds are
 * fixed, so a failure repeats.
 */
#include "store/summary.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <iomanip>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json_text.hpp"

using namespace qel;
using namespace qel::summary;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr std::int64_t start_time = 1'700'000'000;

// A sensor's run: mostly a record a second, sometimes two in one second, one long gap; pH in
// hundredths and salinity in tenths around zero (equal values, 0.0 and -0.0), NaN now and then and
// for stretches, a few infinities. `clock_goes_back` sets the sensor's clock back now and then.
std::vector<record> make_series(std::size_t n, std::uint32_t seed, bool clock_goes_back = false) {
    // splitmix64: a Debug build draws millions of these.
    std::uint64_t state = seed;
    const auto rng = [&] {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        return z ^ (z >> 31);
    };
    // Keeps the top 53 bits and scales them by 2 to the power -53, which gives an evenly spaced
    // value from 0 up to but not including 1, without rounding.
    const auto u = [&] { return static_cast<double>(rng() >> 11) * 0x1p-53; };
    std::vector<record> out;
    out.reserve(n);
    std::int64_t t = start_time;
    double ph = 7;
    for (std::size_t i = 0; i < n; ++i) {
        // One draw settles several things: up to 0.05 the second stays the same, giving two
        // records in one second, and from 0.99 the temperature keeps full precision. When the
        // clock may go back, draws below 0.03 take off 0 to 99 seconds instead.
        const double roll = u();
        if (i == n / 3) {
            // The long gap comes just before record n / 3. requests_over finds it again by the
            // same index, so the two must be changed together.
            t += 5'000;
        } else if (clock_goes_back && roll < 0.03) {
            t -= static_cast<std::int64_t>(rng() % 100);
        } else if (roll > 0.05) {
            ++t;
        }
        ph = std::clamp(ph + (u() - 0.5) * 0.04, 6.0, 8.0);
        // Readings as the sensor writes them, a few decimals, and some of full precision.
        const double temperature = 12 + 3 * u();
        // Salinity falls between -1.0 and 1.0 in steps of a tenth. Rounding a small negative draw
        // gives -0.0, so both zeros occur and first, last, min and max must keep the right one.
        record r{{t},
                 std::round(ph * 100) / 100,
                 roll < 0.99 ? std::round(temperature * 1000) / 1000 : temperature,
                 std::round(u() * 20 - 10) / 10,
                 std::round((50 + 4 * u()) * 100) / 100};
        if (u() < 0.01) r.ph = NAN;
        // The second condition blanks 40 records in a row, first 120 to 159. That covers the whole
        // blocks 128 to 143 and 144 to 159, so summaries without any temperature occur.
        if (u() < 0.01 || (i / 40) % 997 == 3) r.temperature = NAN;
        if (u() < 0.01) r.salinity = NAN;
        // Record 5 holds minus infinity and record 77 plus infinity, so windows with either one or
        // both are reached even in short runs.
        if (i % 100'003 == 77) r.conductivity = inf;
        if (i % 199'999 == 5) r.conductivity = -inf;
        out.push_back(r);
    }
    return out;
}

memory_source source_of(std::span<const record> records) {
    memory_source source;
    source.reserve(records.size());
    for (const record& r : records) source.push(r);
    return source;
}

// A million and a quarter records: a complete level-4 block and open blocks below, built once for
// the tests that need the upper levels.
const memory_source& big_source() {
    // 1,250,000 records are one block of 1,048,576, then 3 of 65,536, 1 of 4,096, 2 of 256 and 13
    // of 16, with none left over. The static is built at first use and shared, so tests must not
    // depend on changing it.
    static const memory_source source = source_of(make_series(1'250'000, 7));
    return source;
}

// The first `records` records of another source, counting what is read.
class counting_source final : public node_source {
  public:
    // Holds a reference to the inner source, which must outlive it. A smaller `records` makes a
    // long run look like one still being written at that point.
    counting_source(const node_source& inner, std::uint64_t records)
        : inner_(inner), records_(records) {}
    std::uint64_t records() const override { return records_; }
    std::vector<block> blocks(int level, std::uint64_t first, std::uint64_t end) const override {
        // A block reaching past the limit would already contain records that this shortened run
        // does not have yet, and the inner source would hand it out without complaint.
        EXPECT_LE(end * block_size(level), records_) << "an incomplete block was asked for";
        auto blocks = inner_.blocks(level, first, end);
        blocks_read += blocks.size();
        ++calls;
        return blocks;
    }
    std::vector<record> read(std::uint64_t first, std::uint64_t end) const override {
        EXPECT_LE(end, records_);
        auto records = inner_.read(first, end);
        records_read += records.size();
        ++calls;
        return records;
    }
    // Mutable because the interface is const. Tests set the counters to zero before the call they
    // measure.
    mutable std::uint64_t blocks_read = 0, records_read = 0, calls = 0;

  private:
    const node_source& inner_;
    std::uint64_t records_;
};

bool same(double a, double b) {
    // Compares bits, not values: a NaN equals the same NaN, and 0.0 differs from -0.0, both the
    // opposite of what == says.
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The first field in which two blocks differ, "" when none does; mean and m2 only with `moments`.
std::string difference(const block& a, const block& b, bool moments) {
    std::ostringstream d;
    if (a.first != b.first || a.count != b.count || a.first_time != b.first_time ||
        a.last_time != b.last_time || a.ordered != b.ordered) {
        d << "block " << a.first << "+" << a.count << " vs " << b.first << "+" << b.count;
        return d.str();
    }
    for (int k = 0; k < quantity_count; ++k) {
        const quantity_summary& x = a.q[k];
        const quantity_summary& y = b.q[k];
        // Mean and m2 are left out unless asked for, since merging blocks and adding records one
        // at a time may round differently. The remaining fields do not depend on that order.
        if (x.n != y.n || !same(x.first, y.first) || !same(x.last, y.last) || !same(x.min, y.min) ||
            !same(x.max, y.max) || x.min_time != y.min_time || x.max_time != y.max_time ||
            x.chars != y.chars || (moments && (!same(x.mean, y.mean) || !same(x.m2, y.m2)))) {
            d << "quantity " << k << " of block " << a.first << "+" << a.count << ": n " << x.n
              << "/" << y.n << " min " << x.min << "@" << x.min_time << "/" << y.min << "@"
              << y.min_time << " max " << x.max << "@" << x.max_time << "/" << y.max << "@"
              << y.max_time << " mean " << x.mean << "/" << y.mean;
            return d.str();
        }
    }
    return "";
}

std::string difference(const view& a, const view& b) {
    if (a.width != b.width || a.columns.size() != b.columns.size() || a.is_raw != b.is_raw ||
        a.raw.size() != b.raw.size()) {
        return "shape";
    }
    // Moments are not compared here; expect_stats checks the resulting mean and deviation with a
    // tolerance.
    if (auto d = difference(a.window, b.window, false); !d.empty()) return "window: " + d;
    for (std::size_t c = 0; c < a.columns.size(); ++c) {
        if (auto d = difference(a.columns[c], b.columns[c], false); !d.empty()) {
            return "column " + std::to_string(c) + ": " + d;
        }
    }
    for (std::size_t i = 0; i < a.raw.size(); ++i) {
        const record& x = a.raw[i];
        const record& y = b.raw[i];
        if (x.time != y.time || !same(x.ph, y.ph) || !same(x.temperature, y.temperature) ||
            !same(x.salinity, y.salinity) || !same(x.conductivity, y.conductivity)) {
            return "raw record " + std::to_string(i);
        }
    }
    return "";
}

// The window's statistics the plain way: mean, then the squared deviations from it.
void expect_stats(const view& v, std::span<const record> window) {
    // The order of these members must match the quantity numbers, because k indexes both this
    // table and the view's statistics.
    constexpr double record::*fields[] = {&record::ph, &record::temperature, &record::salinity,
                                          &record::conductivity};
    const record* const begin = window.data();
    const record* const end = begin + window.size();
    for (int k = 0; k < quantity_count; ++k) {
        SCOPED_TRACE(k);
        const auto field = fields[k];
        std::uint32_t n = 0;
        double min = inf, max = -inf;
        long double sum = 0;
        for (const record* r = begin; r != end; ++r) {
            const double x = r->*field;
            if (x != x) continue;  // NaN, without a call in a Debug build
            ++n;
            min = std::min(min, x);
            max = std::max(max, x);
            sum += x;
        }
        const quantity_stats& s = v.stats[k];
        ASSERT_EQ(s.n, n);
        if (n == 0) {
            // Without a single reading there is no mean, deviation or minimum, and NaN says so
            // where a zero would look like a measurement.
            EXPECT_TRUE(std::isnan(s.mean) && std::isnan(s.sd) && std::isnan(s.min));
            continue;
        }
        EXPECT_EQ(s.min, min);
        EXPECT_EQ(s.max, max);
        if (min == -inf || max == inf) {
            // With infinities of one sign the mean is that infinity; with both signs it is
            // undefined and NaN. The deviation is NaN in either case.
            EXPECT_TRUE(min == -inf && max == inf ? std::isnan(s.mean)
                                                  : s.mean == (max == inf ? inf : -inf))
                << s.mean;
            EXPECT_TRUE(std::isnan(s.sd));
            continue;
        }
        const auto mean = static_cast<double>(sum / n);
        // The tolerance follows the largest magnitude in the window, not the mean. Salinity lies
        // around zero, so its mean can nearly cancel out, and a tolerance relative to it would be
        // far too strict.
        EXPECT_NEAR(s.mean, mean, 1e-12 * std::max(-min, max));
        if (n < 2) {
            EXPECT_TRUE(std::isnan(s.sd));
            continue;
        }
        long double squares = 0;
        for (const record* r = begin; r != end; ++r) {
            const double x = r->*field;
            if (x == x) squares += (x - mean) * (x - mean);
        }
        // Divides by n - 1, the sample deviation, which is why a single reading was sent off above
        // with NaN.
        const double sd = std::sqrt(static_cast<double>(squares / (n - 1)));
        EXPECT_NEAR(s.sd, sd, 1e-12 * sd);
    }
}

// The window's records, as positions into `records`.
std::span<const record> window_of(std::span<const record> records, const view& v) {
    // Returns early so that the first position of an empty window is not used as an offset into
    // the records.
    if (v.window.count == 0) return {};
    return records.subspan(v.window.first, v.window.count);
}

// Random windows of every size over a run, and the ones at its edges.
std::vector<view_request> requests_over(std::span<const record> records, bool with_time,
                                        std::uint32_t seed, int count) {
    std::mt19937_64 rng(seed);
    const std::uint32_t widths[] = {1, 2, 7, 100, 640, 1000, 1920};
    const auto width = [&] { return widths[rng() % std::size(widths)]; };
    const auto n = static_cast<double>(records.size());
    const auto t0 = static_cast<double>(records.front().time.seconds);
    const auto t1 = static_cast<double>(records.back().time.seconds);
    // The whole run, one record spread over three columns, a window running past the end, and one
    // that lies wholly behind it.
    std::vector<view_request> requests = {
        {view_request::position, 0, n - 1, 1000},
        {view_request::position, 0, 0, 3},
        {view_request::position, n - 20, n + 500, 5},
        {view_request::position, n + 1, n + 10, 5},
    };
    if (with_time) {
        requests.push_back({view_request::time, t0, t1, 1000});
        requests.push_back({view_request::time, t0 - 100, t0 - 1, 10});  // before the run
        requests.push_back({view_request::time, t0 + 7, t0 + 7, 4});     // one second
        // Inside the gap, and over it.
        const double gap = static_cast<double>(records[records.size() / 3].time.seconds);
        requests.push_back({view_request::time, gap - 4'000, gap - 1'000, 300});
        requests.push_back({view_request::time, gap - 6'000, gap + 2'000.5, 777});
    }
    for (int i = 0; i < count; ++i) {
        // Spans from a record to the whole run, evenly over their logarithm.
        const double span = std::exp(std::uniform_real_distribution<double>(0, std::log(n))(rng));
        if (with_time && i % 2 == 0) {
            // May start up to 50 s before the run. Half of the time windows begin on a half
            // second, between two possible record times.
            const double from = t0 - 50 + std::uniform_real_distribution<double>(0, t1 - t0)(rng);
            requests.push_back({view_request::time, std::floor(from) + (i % 4 == 0 ? 0.5 : 0),
                                from + span, width()});
        } else {
            // Positions are rounded down because m4 refuses fractional ones, as a test below
            // checks.
            const double from = std::floor(std::uniform_real_distribution<double>(0, n)(rng));
            requests.push_back({view_request::position, from, std::floor(from + span), width()});
        }
    }
    return requests;
}

void expect_m4_as_scan(const node_source& source, std::span<const record> records,
                       const std::vector<view_request>& requests) {
    for (const view_request& request : requests) {
        SCOPED_TRACE(::testing::Message()
                     << (request.axis == view_request::time ? "time " : "position ")
                     << std::setprecision(15) << request.from << ".." << request.to << " width "
                     << request.width);
        const view fast = m4(source, request);
        const view slow = m4_by_scan(records, 0, request);
        ASSERT_EQ(difference(fast, slow), "");
        expect_stats(fast, window_of(records, fast));
        expect_stats(slow, window_of(records, slow));
        if (fast.is_raw) {
            // The two views have already been compared with each other; this ties the raw records
            // to the run itself, so a mistake common to both would show.
            EXPECT_TRUE(
                std::equal(fast.raw.begin(), fast.raw.end(), window_of(records, fast).begin(),
                           [](const record& a, const record& b) { return a.time == b.time; }));
        }
    }
}

}  // namespace

TEST(summary_test, a_view_from_the_summary_is_the_view_of_a_scan) {
    // Up to level 3; the upper levels in the next test.
    const auto series = make_series(150'000, 1);
    const memory_source source = source_of(series);
    expect_m4_as_scan(source, series, requests_over(series, true, 11, 24));

    // A clock that goes back: positions only, and a time axis is refused both ways.
    const auto jumpy = make_series(30'000, 2, true);
    const memory_source jumpy_source = source_of(jumpy);
    // If the series happened to be in order, the two refusals below would be expected for no
    // reason, so this is made sure of first.
    ASSERT_FALSE(jumpy_source.summary().total().ordered);
    expect_m4_as_scan(jumpy_source, jumpy, requests_over(jumpy, false, 12, 12));
    const view_request by_time{view_request::time, 0, 2e9, 100};
    EXPECT_THROW(m4(jumpy_source, by_time), std::invalid_argument);
    EXPECT_THROW(m4_by_scan(jumpy, 0, by_time), std::invalid_argument);

    const view_request refused[] = {
        {view_request::time, 10, 5, 100},      {view_request::time, 0, NAN, 100},
        {view_request::time, 0, 10, 0},        {view_request::position, -1, 10, 10},
        {view_request::position, 0.5, 10, 10},
    };
    // In turn: an end before the start, an end that is NaN, a width of zero, a negative position
    // and a fractional one.
    for (const view_request& r : refused) EXPECT_THROW(m4(source, r), std::invalid_argument);

    const memory_source empty;
    // An empty run is no error. The window counts zero records and the view is raw, yet it still
    // has its ten columns, so a caller can index them by pixel.
    const view none = m4(empty, {view_request::time, 0, 100, 10});
    EXPECT_EQ(none.window.count, 0u);
    EXPECT_TRUE(none.is_raw);
    EXPECT_EQ(none.columns.size(), 10u);
}

TEST(summary_test, a_chart_of_a_million_records_reads_only_around_its_column_boundaries) {
    const memory_source& source = big_source();
    const auto series = source.all();
    const counting_source counted(source, series.size());
    const auto t0 = static_cast<double>(series.front().time.seconds);
    const auto t1 = static_cast<double>(series.back().time.seconds);
    const view_request whole[] = {{view_request::time, t0, t1, 1000},
                                  {view_request::position, 0, 1'249'999, 1000}};
    for (const view_request& request : whole) {
        counted.blocks_read = counted.records_read = 0;
        const view v = m4(counted, request);
        // A node's fanout children are read only when a column boundary or an end of the window
        // lies inside it; per level, no more such nodes than boundaries or than blocks. The run's
        // cover is read once for the window, once for the columns.
        const std::uint64_t cover = 2 * (level_count * (fanout - 1) + fanout);
        std::uint64_t bound = cover;
        // The smaller term changes with the level: at level 0 there are 78,126 blocks but 1,001
        // boundaries, while at level 3 there are just 20 blocks. The 2 added stand for the ends of
        // the window.
        for (int level = 0; level < level_count; ++level) {
            bound += fanout * (std::min<std::uint64_t>(series.size() / block_size(level) + 1,
                                                       request.width + 1) +
                               2);
        }
        const std::uint64_t reads = counted.blocks_read + counted.records_read;
        EXPECT_LE(reads, bound);
        // 1,250,000 / 30 is 41,666 reads. Unlike the bound above, this limit does not loosen when
        // fanout or level_count is changed.
        EXPECT_LT(reads, series.size() / 30);
        EXPECT_EQ(difference(v.window, source.summary().total(), false), "");
        EXPECT_EQ(v.columns.size(), 1000u);
        expect_stats(v, series);
    }
    // Windows over the end of the level-4 block, from the summary and from a scan.
    expect_m4_as_scan(counted, series,
                      {{view_request::position, 1'040'000, 1'060'000, 333},
                       {view_request::time, t0 + 1.04e6, t0 + 1.06e6, 64}});
}

TEST(summary_test, a_restored_builder_goes_on_as_the_one_that_saw_the_whole_run) {
    const memory_source& source = big_source();
    const auto series = source.all();
    // Open blocks holding children at every level, and at none.
    const std::uint64_t points[] = {
        0,
        15,
        16,
        4'096 + 17,
        3 * 65'536 + 7 * 4'096 + 14 * 256 + 9 * 16 + 11,
        1'048'576 + 3 * 65'536 + 4'096 + 2 * 256 + 3 * 16 + 5,
    };
    // A second builder that sees the run without a break. It is only ever moved forward, so the
    // points have to stay in ascending order for both builders to stand at the same record when
    // compared.
    builder replay;
    std::uint64_t replayed = 0;
    for (const std::uint64_t at : points) {
        SCOPED_TRACE(at);
        const counting_source file(source, at);
        builder restored = builder::restore(file);
        // At most 15 children for each open block and 15 loose records, plus the complete blocks
        // of the top level. Restoring must not read the run again.
        EXPECT_LE(file.blocks_read + file.records_read,
                  (level_count - 1) * (fanout - 1) + fanout - 1 + at / block_size(level_count - 1));
        const builder::inputs in = builder::restore_inputs(at);
        // The tail is what does not fill a level-0 block: 15 records at 15, none at 16, and one at
        // 4,113.
        EXPECT_EQ(in.tail.end - in.tail.first, at % fanout);
        const bool last = at == points[std::size(points) - 1];
        // 5,000 more records are sure to cross a multiple of 4,096, so blocks up to level 2 are
        // completed from restored children. The last point goes on to the end of the run instead.
        const std::uint64_t end = last ? series.size() : at + 5'000;
        for (std::uint64_t p = at; p < end; ++p) {
            for (const auto& c : restored.push(series[p])) {
                // Compared with moments, bit for bit: the restored builder must make the same
                // additions in the same order as the unbroken one, or a block would depend on when
                // the program was restarted.
                ASSERT_EQ(difference(c.summary, source.level(c.level)[c.index], true), "")
                    << "level " << c.level;
            }
        }
        if (last) {
            EXPECT_EQ(difference(restored.total(), source.summary().total(), true), "");
            EXPECT_EQ(difference(restored.top(), source.summary().top(), true), "");
            continue;
        }
        while (replayed < end) replay.push(series[replayed++]);
        EXPECT_EQ(restored.records(), replay.records());
        EXPECT_EQ(difference(restored.total(), replay.total(), true), "");
        for (int level = 0; level < level_count; ++level) {
            EXPECT_EQ(difference(restored.open(level), replay.open(level), true), "") << level;
        }
    }

    // Inputs that are not those of the run are refused.
    const std::uint64_t at = points[4];
    // Position 229,019 splits into 3 blocks of 65,536, 7 of 4,096, 14 of 256, 9 of 16 and 11 loose
    // records. It lies below 1,048,576, so there is no complete top block yet and an empty one is
    // right.
    const builder::inputs in = builder::restore_inputs(at);
    std::vector<std::vector<block>> children;
    for (int level = 0; level + 1 < level_count; ++level) {
        children.push_back(source.blocks(level, in.children[level].first, in.children[level].end));
    }
    const auto tail = source.read(in.tail.first, in.tail.end);
    const block top;
    EXPECT_NO_THROW(builder::restore(at, top, children, tail));
    // Each variant breaks one input: a level with one child too few, a child standing at its
    // neighbour's place, a tail one record short, and at the end a filled top block where none is
    // complete. The accepted call above shows that the inputs were right before.
    auto missing = children;
    missing[1].pop_back();
    auto shifted = children;
    shifted[2][0] = shifted[2][1];
    const std::vector<record> short_tail(tail.begin(), tail.end() - 1);
    EXPECT_THROW(builder::restore(at, top, missing, tail), std::invalid_argument);
    EXPECT_THROW(builder::restore(at, top, shifted, tail), std::invalid_argument);
    EXPECT_THROW(builder::restore(at, top, children, short_tail), std::invalid_argument);
    EXPECT_THROW(builder::restore(at, source.level(0)[0], children, tail), std::invalid_argument);
}

TEST(summary_test, a_block_comes_back_from_its_blob_bit_for_bit) {
    const memory_source& source = big_source();
    const auto jumpy = make_series(1'000, 3, true);
    const memory_source jumpy_source = source_of(jumpy);
    // Ten thousand million seconds between two records do not fit into 32 bits, which end at
    // 4,294,967,295, so this block needs the wide layout. The third record, at time 0, also puts
    // the block out of order.
    block far = of_record(5, {{start_time}, 7, NAN, -0.0, inf});
    add(far, of_record(6, {{start_time + 10'000'000'000}, 6, 1, 0.0, -inf}));
    add(far, of_record(7, {{0}, 8, 2, 0.0, 1}));
    block long_text = source.summary().total();
    // The text length is raised past the 32-bit limit by hand, as a run long enough to reach it
    // would be far too large for a test.
    long_text.q[3].chars = 5'000'000'000;
    const struct {
        block b;
        std::size_t size;
    } cases[] = {
        {source.level(0)[1'000], blob_size},
        {source.level(2)[77], blob_size},
        {source.level(4)[0], blob_size},
        {source.summary().total(), blob_size},
        {jumpy_source.summary().total(), blob_size},  // unordered
        {jumpy_source.level(0)[3], blob_size},
        {block{}, blob_size},
        {far, wide_blob_size},
        {long_text, wide_blob_size},
    };
    for (const auto& c : cases) {
        const std::string blob = encode(c.b);
        ASSERT_EQ(blob.size(), c.size);
        EXPECT_EQ(difference(decode(blob), c.b, true), "") << c.b.first;
    }
    EXPECT_FALSE(jumpy_source.summary().total().ordered);

    // Little-endian fields in a fixed place: flags, first, count, first_time, ...
    const std::string blob = encode(of_record(0x0102, {{0x0A0B0C}, 7, 7, 7, 7}));
    // One byte of flags, 0x0102 in eight bytes as 02 01 and six zeros, a count of 1 in four bytes,
    // then the lowest byte of the time: 14 in all. Stored blobs depend on this layout, so a change
    // here makes old ones unreadable. The lengths are explicit because of the zero bytes.
    EXPECT_EQ(blob.substr(0, 14), std::string("\x01\x02\x01\0\0\0\0\0\0\x01\0\0\0\x0C", 14));
    EXPECT_EQ(blob.substr(14, 3), std::string("\x0B\x0A\0", 3));

    // None of these sizes belongs to a layout, and decode must refuse them before it reads a field
    // beyond the end.
    for (const std::size_t size : {0, 1, 280, 282, 332, 334}) {
        EXPECT_THROW(decode(std::string(size, '\0')), std::invalid_argument) << size;
    }
    std::string wrong_flags = blob;
    wrong_flags[0] = 2;  // the wide layout's flag on a short blob
    EXPECT_THROW(decode(wrong_flags), std::invalid_argument);
    wrong_flags[0] = 4;
    EXPECT_THROW(decode(wrong_flags), std::invalid_argument);
}

TEST(summary_test, the_length_of_a_number_is_that_of_its_json_text) {
    // The real writer serves as the reference. Summaries add up these lengths, so one number
    // counted wrongly would shift the text positions of the records after it.
    const auto text_length = [](double x) {
        std::string out;
        append_json_number(out, x);
        return out.size();
    };
    const double table[] = {0.0,
                            -0.0,
                            NAN,
                            inf,
                            -inf,
                            7.0,
                            7.05,
                            -7.05,
                            0.001,
                            0.000999,
                            1e-3,
                            1e-4,
                            1e-5,
                            0.1 + 0.2,
                            1.0 / 3,
                            999'999'999.999999,
                            1e9,
                            123'456'789.123456,
                            9.9999999,
                            0.0015,
                            2.5e-3,
                            1e15,
                            1e16,
                            5e-324,
                            1.7976931348623157e308,
                            1048576.0,
                            0.5,
                            0.25,
                            0.125,
                            0.0009765625};
    for (const double x : table) EXPECT_EQ(json_number_chars(x), text_length(x)) << x;
    // Decimals of every length and size, and any bits at all.
    std::mt19937_64 rng(5);
    for (int i = 0; i < 20'000; ++i) {
        // Up to twelve or thirteen digits with 0 to 11 of them behind the point, in alternating
        // sign. The random bit patterns below add subnormal numbers, huge exponents, infinities
        // and NaN.
        const double decimal = static_cast<double>(rng() % 2'000'000'000'000) /
                               std::pow(10.0, static_cast<double>(rng() % 12)) * (i % 2 ? 1 : -1);
        EXPECT_EQ(json_number_chars(decimal), text_length(decimal))
            << std::setprecision(17) << decimal;
        const double any = std::bit_cast<double>(rng());
        EXPECT_EQ(json_number_chars(any), text_length(any)) << any;
    }
}

TEST(summary_test, chars_before_and_position_for_are_those_of_a_sum_over_the_records) {
    const memory_source& source = big_source();
    const auto series = source.all();
    const std::uint64_t records = 200'000;
    const counting_source file(source, records);
    std::mt19937_64 rng(9);
    for (const int quantity : {0, 1}) {
        SCOPED_TRACE(quantity);
        // Has one entry more than there are records: before[0] is 0 and before[records] is the
        // length of the whole text, so p may equal the record count.
        std::vector<std::uint64_t> before(records + 1, 0);  // sum of the text lengths of [0, p)
        for (std::uint64_t p = 0; p < records; ++p) {
            std::string text;
            append_json_number(text, reading(series[p], quantity));
            before[p + 1] = before[p] + text.size();
        }
        for (int i = 0; i < 300; ++i) {
            const std::uint64_t p = i == 0 ? records : rng() % (records + 1);
            file.blocks_read = file.records_read = 0;
            ASSERT_EQ(chars_before(file, quantity, p), before[p]) << p;
            // Reaching a position takes at most 15 blocks or records on each level, where a plain
            // sum would read up to 200,000 records.
            EXPECT_LE(file.blocks_read + file.records_read, level_count * (fanout - 1));
            for (const std::uint32_t extra : {0u, 2u}) {
                // A budget that ends exactly after a record, or short of one.
                const std::uint64_t exact = before[p] + extra * p;
                // Odd rounds use up the budget exactly at record p. Even rounds add 0 to 4
                // characters, which may or may not be enough for the next record.
                const std::uint64_t budget = i % 2 ? exact : exact + rng() % 5;
                const auto cost = [&](std::uint64_t q) { return before[q] + extra * q; };
                // Record p fits by construction, so the search can start there and go on while the
                // next one still fits. With lengths 4, 4 and 5, an extra of 2 and a budget of 13,
                // two records cost 12 and three cost 19, so the answer is 2.
                std::uint64_t expected = p;
                while (expected < records && cost(expected + 1) <= budget) ++expected;
                file.blocks_read = file.records_read = 0;
                ASSERT_EQ(position_for(file, quantity, budget, extra), expected) << budget;
                EXPECT_LE(file.blocks_read + file.records_read, level_count * fanout);
                if (p > 0 && budget == exact) {
                    // A number has at least one character, so each record costs something, and one
                    // character less must leave out exactly the last record.
                    EXPECT_EQ(position_for(file, quantity, exact - 1, extra), p - 1);
                }
            }
        }
        // A budget larger than the whole text stops at the record count and does not run past the
        // end.
        EXPECT_EQ(position_for(file, quantity, 1'000'000'000, 2), records);
    }
    // Beyond the level-4 block, against the whole run's total.
    const std::uint64_t all = source.summary().total().q[2].chars;
    EXPECT_EQ(chars_before(source, 2, series.size()), all);
    // Text lengths plus 2 for each record is the exact cost of the whole run, so the answer is its
    // end; one less, below, drops the last record. Both go through the complete top block, which
    // the shorter run above did not have.
    EXPECT_EQ(position_for(source, 2, all + 2 * series.size(), 2), series.size());
    EXPECT_EQ(position_for(source, 2, all + 2 * series.size() - 1, 2), series.size() - 1);
}
