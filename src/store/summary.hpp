#pragma once
// A multi-level summary of a run's records, kept as they arrive, from which a chart of any window
// is drawn without scanning it: per pixel column the first, last, minimum and maximum reading of
// each quantity (M4 aggregation) and the record count, and exact statistics of the window.
//
// Level L cuts the run into blocks of fanout^(L+1) records: block i of level L covers positions
// [i * block_size(L), (i + 1) * block_size(L)). A block is complete once all its records came;
// only complete blocks are kept (in memory or in the history file). Each level-L block (L > 0) is
// the combination of its fanout level-(L-1) children, so a window's summary is a handful of
// blocks per level and at most fanout raw records around each of its ends and column boundaries.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.hpp"

namespace qel::summary {

constexpr std::size_t fanout = 16;
constexpr int level_count = 6;
// 16, 256, 4096, 65'536, 1'048'576, 16'777'216 records.
constexpr std::uint64_t block_size(int level) {
    std::uint64_t size = fanout;
    for (int l = 0; l < level; ++l) size *= fanout;
    return size;
}

// The quantities in the order of the fields of `record`: pH, Temperature, Salinity, Conductivity.
constexpr int quantity_count = 4;
double reading(const record& r, int quantity);

// The length of append_json_number's text for a value ("7.05" => 4, NaN => 3).
std::uint32_t json_number_chars(double value);

inline constexpr double no_value = std::numeric_limits<double>::quiet_NaN();

// One quantity over a run of consecutive records.
struct quantity_summary {
    std::uint32_t n = 0;      // readings that are numbers (not NaN); infinities count
    double first = no_value;  // the first record's reading, NaN as it came
    double last = no_value;   // the last record's reading
    // Over the n readings; NaN when n == 0. Among equal values (0.0 and -0.0 are equal) the record
    // with the earliest time wins, and of those the earliest position; the value is that record's.
    double min = no_value, max = no_value;
    // Sensor-clock seconds of the records holding min and max; the block's first_time when n == 0.
    std::int64_t min_time = 0, max_time = 0;
    // Mean and sum of squared deviations from it, combined pairwise (Chan et al.): NaN and 0 when
    // n == 0. With an infinite reading the mean is that infinity (NaN with both signs) and m2 is
    // NaN once another reading joins it.
    double mean = no_value;
    double m2 = 0;
    std::uint64_t chars = 0;  // sum of json_number_chars of every reading, NaN included
};

struct block {
    std::uint64_t first = 0;  // position of its first record in the run
    std::uint32_t count = 0;  // records; 0 for an empty block (an empty chart column)
    std::int64_t first_time = 0, last_time = 0;  // sensor clock of the first and last record
    bool ordered = true;                         // times never go back inside the block
    quantity_summary q[quantity_count];
};

block of_record(std::uint64_t position, const record& r);
// Appends `next`, whose records follow those of `into` directly; either may be empty.
void add(block& into, const block& next);

// The block's fixed little-endian layout for a BLOB column, the same on every computer: 281 bytes,
// or 333 when a time lies more than 2^31 s from first_time or a quantity's chars exceed 32 bits
// (in practice: only a total over decades). In order: flags (1 ordered, 2 wide), first (u64),
// count (u32), first_time (i64), last_time; then per quantity n (u32), first, last, min, max
// (f64), min_time, max_time, mean, m2 (f64), chars. Times after first_time are i32 offsets from
// it and chars u32; the wide layout has i64 times and u64 chars. Level-0 blocks cost 281 / 16
// bytes a record, all levels 18.7. decode throws std::invalid_argument on any other length or on
// flags of neither layout.
constexpr std::size_t blob_size = 281;
constexpr std::size_t wide_blob_size = 333;
std::string encode(const block& b);
block decode(std::string_view blob);

class node_source;

// Feeds the records of one run, in order, and hands out each block as it completes.
class builder {
  public:
    struct completed {
        int level = 0;
        std::uint64_t index = 0;
        block summary;
    };
    // The blocks `r` completed, lowest level first (none for 15 records in 16).
    std::vector<completed> push(const record& r);
    std::uint64_t records() const { return records_; }

    // The whole run so far: top() followed by the open blocks from the highest level down.
    block total() const;
    // The complete blocks of the highest level, combined in order: changes only when push
    // completes one of them. Keep it (as the row of level level_count, index 0) to restore without
    // reading every top-level block, or let restore(source) combine them again: same bits.
    const block& top() const { return top_; }
    // Level L's open block: the complete level-(L-1) blocks (records for L = 0) since its last
    // complete block, combined in order.
    const block& open(int level) const { return open_[level]; }

    // What restore reads for a run of `records` records:
    //   children[L], L = 0 .. level_count-2: the complete level-L blocks inside the open block of
    //     level L+1, indexes [first_index, end_index), at most fanout - 1 of them;
    //   tail: the raw records of the open level-0 block, positions [first, end), at most 15;
    //   top: the complete blocks of level level_count-1, indexes [0, top_end), combined, i.e.
    //   top().
    struct index_range {
        std::uint64_t first = 0, end = 0;
    };
    struct inputs {
        std::array<index_range, level_count - 1> children;
        index_range tail;
        std::uint64_t top_end = 0;
    };
    static inputs restore_inputs(std::uint64_t records);
    // Continues a run as if its `records` records had been pushed: push and the blocks it hands
    // out are then bit for bit those of the replay. Throws std::invalid_argument when the inputs
    // do not have the sizes and positions restore_inputs gives.
    static builder restore(std::uint64_t records, const block& top,
                           std::span<const std::vector<block>> children,
                           std::span<const record> tail);
    // The same, reading the inputs from a source that holds the run (top too, when not given).
    static builder restore(const node_source& source);
    static builder restore(const node_source& source, const block& top);

  private:
    std::uint64_t records_ = 0;
    block top_;
    std::array<block, level_count> open_;
};

// What a summary is read from: the run's complete blocks and raw records.
class node_source {
  public:
    virtual ~node_source() = default;
    virtual std::uint64_t records() const = 0;
    // Complete blocks of `level` with indexes [first_index, end_index), in order.
    virtual std::vector<block> blocks(int level, std::uint64_t first_index,
                                      std::uint64_t end_index) const = 0;
    // Records at positions [first, end).
    virtual std::vector<record> read(std::uint64_t first, std::uint64_t end) const = 0;
};

// A run held in memory with its summary: besides each record, sizeof(block) / 15 (24) bytes.
class memory_source final : public node_source {
  public:
    void push(const record& r);
    void reserve(std::size_t records) { records_.reserve(records); }
    std::uint64_t records() const override { return records_.size(); }
    std::vector<block> blocks(int level, std::uint64_t first_index,
                              std::uint64_t end_index) const override;
    std::vector<record> read(std::uint64_t first, std::uint64_t end) const override;

    std::span<const record> all() const { return records_; }
    const std::vector<block>& level(int level) const { return levels_[level]; }
    const builder& summary() const { return builder_; }

  private:
    std::vector<record> records_;
    std::array<std::vector<block>, level_count> levels_;
    builder builder_;
};

struct view_request {
    // time: from/to are sensor-clock seconds, both ends included; a record at time t is in column
    //   floor((t - from) * width / (to - from)), at most width - 1 (all in column 0 when
    //   to == from). Only for a run whose times never go back.
    // position: from/to are whole record positions, both included; position p is in column
    //   (p - from) * width / (to - from + 1).
    enum axis { time, position } axis = time;
    double from = 0, to = 0;
    std::uint32_t width = 1;
};

// The statistics of one quantity over a window. mean is NaN when n == 0; sd, the sample standard
// deviation, is NaN when n < 2 or a reading is infinite.
struct quantity_stats {
    std::uint32_t n = 0;
    double min = no_value, max = no_value, mean = no_value, sd = no_value;
};
quantity_stats stats_of(const quantity_summary& q);

struct view {
    std::uint32_t width = 0;
    // One per pixel column, in order; count 0 when no record falls in it. Of each column's
    // fields, count, first, first_time, last_time and every quantity's n, first, last, min, max,
    // min_time, max_time and chars are exact; mean and m2 are exact to rounding.
    std::vector<block> columns;
    block window;  // the whole window as one block (its first, count, ...)
    std::array<quantity_stats, quantity_count> stats;
    // The window's positions are [window.first, window.first + window.count).
    std::uint64_t first_position() const { return window.first; }
    std::uint64_t last_position() const { return window.first + window.count - 1; }
    // When the window holds fewer than 4 * width records: all of them (at positions
    // window.first + i), the columns filled from them all the same.
    bool is_raw = false;
    std::vector<record> raw;
};

// The window's view from the summary. Throws std::invalid_argument for a request of width 0,
// from > to, a non-whole or negative position, or a time axis over a run whose times go back.
view m4(const node_source& source, const view_request& request);
// The same from the records themselves, `records[i]` being at position first_position + i.
view m4_by_scan(std::span<const record> records, std::uint64_t first_position,
                const view_request& request);

// For a reply whose array holds a quantity's append_json_number texts, joined by a separator:
// the chars of the readings of records [0, position), and the largest p with
// sum over i < p of (chars_i + extra) <= budget. Each reads all complete blocks of the highest
// level, at most fanout blocks of each level below and at most fanout records.
std::uint64_t chars_before(const node_source& source, int quantity, std::uint64_t position);
std::uint64_t position_for(const node_source& source, int quantity, std::uint64_t budget,
                           std::uint32_t extra);

}  // namespace qel::summary
