/*
 * Summarises a run of records as a tree of blocks and answers chart and seek queries from it
 * without reading most records. A record becomes a block of one, and add merges adjacent blocks in
 * position order; the builder does this as records arrive, passing a full block to the level
 * above. Queries work the other way: they take the largest blocks that lie wholly on one side of a
 * boundary and open the others level by level, down to single records. Since add keeps first, last
 * and time order, whatever calls it must supply blocks in rising position with no gap or overlap.
 * The codec turns a block into a fixed-length string in one of two widths, and restore rebuilds a
 * builder from stored blocks and the last few records.
 */
#include "store/summary.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "base/json_text.hpp"

namespace qel::summary {

// These numbers also index block::q and set the order of the quantities in an encoded blob, so
// renumbering them would change what existing blobs mean.
double reading(const record& r, int quantity) {
    switch (quantity) {
        case 0:
            return r.ph;
        case 1:
            return r.temperature;
        case 2:
            return r.salinity;
        case 3:
            return r.conductivity;
        default:
            throw std::invalid_argument("summary: no quantity " + std::to_string(quantity));
    }
}

namespace {

// A reading of at most six decimals below 1e9, the sensor's usual, is m / 10^k exactly for the
// fewest decimals k: its shortest text has k digits after the point (one "0" for none). Below
// 1e9 an ulp is under 10^-6 / 4, so a text of k <= 6 decimals that reads back as the value is
// found by rounding value * 10^k; and none shorter exists, as it would have fewer decimals.
// Returns 0 outside that case.
std::uint32_t decimal_chars(double value) {
    // For -12.25, k = 0 and 1 fail, then k = 2 gives m = 1225 and 1225 / 100 reads back exactly.
    // The count is 1 for the sign, 2 integer digits, 1 for the point and 2 decimals, 6 in all.
    constexpr std::int64_t powers[] = {1, 10, 100, 1'000, 10'000, 100'000, 1'000'000};
    const double magnitude = value < 0 ? -value : value;
    // Written as a negated test so that NaN also leaves here. Zero falls below the lower bound and
    // takes the slower path in json_number_chars.
    if (!(magnitude >= 1e-3 && magnitude < 1e9)) return 0;
    for (std::uint32_t k = 0; k < std::size(powers); ++k) {
        const auto power = static_cast<double>(powers[k]);
        // Within 0.2 of a whole number when k decimals suffice, so truncation rounds it.
        const auto m = static_cast<std::int64_t>(magnitude * power + 0.5);
        // m stays below 10^15 and so is exact as a double, as is the power. Their quotient is
        // therefore the double nearest to the decimal text, which is what reading that text gives.
        if (static_cast<double>(m) / power != magnitude) continue;
        std::uint32_t integer = 1;
        for (std::int64_t whole = m / powers[k]; whole >= 10; whole /= 10) ++integer;
        // A whole number still has one decimal: 5 counts as 1 + 1 + 1 = 3, for "5.0".
        return (value < 0 ? 1 : 0) + integer + 1 + std::max(k, 1u);
    }
    return 0;
}

}  // namespace

// Zero from decimal_chars means that the short way does not apply, never a length of zero; the
// number is then written out in full and measured.
std::uint32_t json_number_chars(double value) {
    if (std::isnan(value)) return 3;
    if (const std::uint32_t chars = decimal_chars(value)) return chars;
    // The very text the replies write, so that seeking by chars lands on their bytes.
    thread_local std::string text;
    // The buffer is kept between calls on a thread to reuse its storage, so the previous number
    // has to be cleared before appending.
    text.clear();
    append_json_number(text, value);
    return static_cast<std::uint32_t>(text.size());
}

// Makes the one-record block from which all larger ones are merged. A NaN reading takes no part in
// n, min, max and mean, yet its text length is counted and it stands as first and last.
block of_record(std::uint64_t position, const record& r) {
    block b;
    b.first = position;
    b.count = 1;
    b.first_time = b.last_time = r.time.seconds;
    for (int k = 0; k < quantity_count; ++k) {
        const double x = reading(r, k);
        quantity_summary& q = b.q[k];
        q.first = q.last = x;
        q.chars = json_number_chars(x);
        q.min_time = q.max_time = r.time.seconds;
        if (!std::isnan(x)) {
            q.n = 1;
            q.min = q.max = q.mean = x;
        }
    }
    return b;
}

namespace {

// Merges b, the later stretch, into a. a.first is left alone because a begins the merged stretch,
// while last and chars are updated before the test of n, since NaN readings count for both.
void add_quantity(quantity_summary& a, const quantity_summary& b) {
    a.last = b.last;
    a.chars += b.chars;
    if (b.n == 0) return;
    // With no number in a so far, its min, max and their times mean nothing and must be replaced
    // rather than compared. first stays, as it belongs to a's own first record even when that is
    // NaN.
    if (a.n == 0) {
        a.n = b.n;
        a.min = b.min;
        a.max = b.max;
        a.min_time = b.min_time;
        a.max_time = b.max_time;
        a.mean = b.mean;
        a.m2 = b.m2;
        return;
    }
    // Ties go to the earlier time, then to `a`, the earlier position: whatever the grouping, the
    // same record wins.
    if (b.min < a.min || (b.min == a.min && b.min_time < a.min_time)) {
        a.min = b.min;
        a.min_time = b.min_time;
    }
    if (b.max > a.max || (b.max == a.max && b.max_time < a.max_time)) {
        a.max = b.max;
        a.max_time = b.max_time;
    }
    const double na = a.n;
    const double nb = b.n;
    const double n = na + nb;
    // Combines two means and two sums of squared deviations without going back to the readings.
    // Merging the single readings 2 and 4 gives delta = 2, mean = 2 + 2 * 1/2 = 3 and m2 = 4 * (1
    // * 1 / 2) = 2, the same as (2-3)^2 + (4-3)^2.
    if (std::isfinite(a.mean) && std::isfinite(b.mean)) {
        const double delta = b.mean - a.mean;
        a.mean += delta * (nb / n);
        // Uses the delta taken before a.mean moved; computing it afterwards would give a wrong
        // spread.
        a.m2 += b.m2 + delta * delta * (na * nb / n);
    } else {
        // inf + finite = inf, inf + -inf = NaN, in any grouping.
        a.mean += b.mean;
        a.m2 = no_value;
    }
    a.n += b.n;
}

}  // namespace

// Appends next to into. The caller must pass the stretch that starts where into ends, as nothing
// here compares positions. An empty block on either side changes nothing, so a fresh block can
// start any sum.
void add(block& into, const block& next) {
    if (next.count == 0) return;
    if (into.count == 0) {
        into = next;
        return;
    }
    // Must run before last_time is overwritten, because it compares the seam between the two
    // stretches. Equal times are in order; once the flag is false, later merges cannot set it
    // again.
    into.ordered = into.ordered && next.ordered && next.first_time >= into.last_time;
    into.count += next.count;
    into.last_time = next.last_time;
    for (int k = 0; k < quantity_count; ++k) add_quantity(into.q[k], next.q[k]);
}

// ---- The blob

namespace {

// Bits of the first byte of a blob. decode refuses a blob with any other bit set.
constexpr std::uint8_t flag_ordered = 1;
constexpr std::uint8_t flag_wide = 2;

class blob_writer {
  public:
    explicit blob_writer(std::size_t size) { out_.reserve(size); }
    void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void u32(std::uint32_t v) { bytes(v, 4); }
    void u64(std::uint64_t v) { bytes(v, 8); }
    void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
    void f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }
    std::string take() { return std::move(out_); }

  private:
    // Writes the lowest byte first whatever the machine's own byte order, so 0x0102 in four bytes
    // is 02 01 00 00. blob_reader::bytes is its mirror.
    void bytes(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    std::string out_;
};

// Reads the fields in the order in which they were written. It does not check for the end of the
// input; decode compares the whole length with the flags before the first read.
class blob_reader {
  public:
    explicit blob_reader(std::string_view in) : in_(in) {}
    std::uint8_t u8() { return static_cast<std::uint8_t>(bytes(1)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(bytes(4)); }
    std::uint64_t u64() { return bytes(8); }
    std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
    double f64() { return std::bit_cast<double>(u64()); }

  private:
    std::uint64_t bytes(int n) {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) {
            // The cast to unsigned char comes before widening: a byte of 0x80 or more in a signed
            // char would otherwise fill the higher bits with ones.
            v |= std::uint64_t{static_cast<unsigned char>(in_[at_ + i])} << (8 * i);
        }
        at_ += n;
        return v;
    }
    std::string_view in_;
    std::size_t at_ = 0;
};

// Offsets from first_time wrap modulo 2^64 both ways, so that any time comes back as it was.
std::int64_t offset(std::int64_t time, std::int64_t base) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(time) -
                                     static_cast<std::uint64_t>(base));
}
std::int64_t from_offset(std::int64_t base, std::int64_t off) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(base) +
                                     static_cast<std::uint64_t>(off));
}
bool fits_32(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() &&
           v <= std::numeric_limits<std::int32_t>::max();
}
std::uint32_t as_u32(std::int64_t v) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
}
// Goes through int32_t to extend the sign. An offset of -5 is stored as 0xFFFFFFFB and must come
// back as -5, not 4294967291; such offsets occur when times go back.
std::int64_t of_u32(std::uint32_t v) { return static_cast<std::int32_t>(v); }

}  // namespace

// Writes the narrow form if all time offsets and lengths fit in 32 bits, otherwise the wide one
// for the whole block. The header takes 25 or 29 bytes and each quantity 64 or 76, so any change
// to the fields must be matched in decode and in the two size constants.
std::string encode(const block& b) {
    bool wide = !fits_32(offset(b.last_time, b.first_time));
    for (const auto& q : b.q) {
        wide = wide || !fits_32(offset(q.min_time, b.first_time)) ||
               !fits_32(offset(q.max_time, b.first_time)) ||
               q.chars > std::numeric_limits<std::uint32_t>::max();
    }
    blob_writer w(wide ? wide_blob_size : blob_size);
    w.u8(static_cast<std::uint8_t>((b.ordered ? flag_ordered : 0) | (wide ? flag_wide : 0)));
    w.u64(b.first);
    w.u32(b.count);
    w.i64(b.first_time);
    // The narrow form stores a distance from first_time, the wide one the time itself. With
    // first_time 1000, a last_time of 1060 is stored as 60 or as 1060.
    const auto time = [&](std::int64_t t) {
        if (wide) {
            w.i64(t);
        } else {
            w.u32(as_u32(offset(t, b.first_time)));
        }
    };
    time(b.last_time);
    for (const auto& q : b.q) {
        w.u32(q.n);
        w.f64(q.first);
        w.f64(q.last);
        w.f64(q.min);
        w.f64(q.max);
        time(q.min_time);
        time(q.max_time);
        w.f64(q.mean);
        w.f64(q.m2);
        if (wide) {
            w.u64(q.chars);
        } else {
            w.u32(static_cast<std::uint32_t>(q.chars));
        }
    }
    return w.take();
}

// Reverses encode field by field. Doubles travel as bit patterns, so NaN and infinities come back
// unchanged.
block decode(std::string_view blob) {
    if (blob.size() != blob_size && blob.size() != wide_blob_size) {
        throw std::invalid_argument("summary: a block of " + std::to_string(blob.size()) +
                                    " bytes, neither " + std::to_string(blob_size) + " nor " +
                                    std::to_string(wide_blob_size));
    }
    const auto flags = static_cast<std::uint8_t>(blob[0]);
    const bool wide = (flags & flag_wide) != 0;
    // The width is told twice, by the flag and by the length, and both must agree. This is what
    // keeps the unchecked reads below inside the blob.
    if ((flags & ~(flag_ordered | flag_wide)) != 0 ||
        blob.size() != (wide ? wide_blob_size : blob_size)) {
        throw std::invalid_argument("summary: a block whose flags do not match its length");
    }
    blob_reader r(blob);
    r.u8();
    block b;
    b.ordered = (flags & flag_ordered) != 0;
    b.first = r.u64();
    b.count = r.u32();
    b.first_time = r.i64();
    // Reads b.first_time when called, not when defined, so that field has to be decoded before the
    // first use.
    const auto time = [&] { return wide ? r.i64() : from_offset(b.first_time, of_u32(r.u32())); };
    b.last_time = time();
    for (auto& q : b.q) {
        q.n = r.u32();
        q.first = r.f64();
        q.last = r.f64();
        q.min = r.f64();
        q.max = r.f64();
        q.min_time = time();
        q.max_time = time();
        q.mean = r.f64();
        q.m2 = r.f64();
        q.chars = wide ? r.u64() : r.u32();
    }
    return b;
}

// ---- The builder

std::vector<builder::completed> builder::push(const record& r) {
    std::vector<completed> done;
    add(open_[0], of_record(records_, r));
    ++records_;
    for (int level = 0; level < level_count && open_[level].count == block_size(level); ++level) {
        // Empties the level before its block moves up, so the next record starts a new block
        // there. The parent receives the block before the loop tests that parent for being full.
        block full = std::exchange(open_[level], block{});
        add(level + 1 < level_count ? open_[level + 1] : top_, full);
        const std::uint64_t index = full.first / block_size(level);
        done.push_back({level, index, std::move(full)});
    }
    return done;
}

// top_ holds the oldest records and open_[0] the newest, so going from the highest level down adds
// them in position order, as add requires.
block builder::total() const {
    block t = top_;
    for (int level = level_count - 1; level >= 0; --level) add(t, open_[level]);
    return t;
}

// Tells which complete blocks and records make up the unfinished part of a run. For illustration,
// with a fanout of 10 and 237 records, the level-0 children are indexes 20 to 22, lying inside the
// open block that starts at 200, and the tail is positions 230 to 236. Range ends are exclusive.
builder::inputs builder::restore_inputs(std::uint64_t records) {
    inputs in;
    for (int level = 0; level + 1 < level_count; ++level) {
        in.children[level] = {records / block_size(level + 1) * fanout,
                              records / block_size(level)};
    }
    in.tail = {records / fanout * fanout, records};
    in.top_end = records / block_size(level_count - 1);
    return in;
}

// Rebuilds the state that pushing the same records one by one would leave. Counts and positions
// are checked before anything is merged, because a misplaced block would go unnoticed by add; the
// figures inside the blocks are taken as given.
builder builder::restore(std::uint64_t records, const block& top,
                         std::span<const std::vector<block>> children,
                         std::span<const record> tail) {
    const inputs in = restore_inputs(records);
    const auto refuse = [](const std::string& what) {
        throw std::invalid_argument("summary: cannot restore from " + what);
    };
    const std::uint64_t top_records = in.top_end * block_size(level_count - 1);
    // An empty top block is accepted whatever its first, since a short run has no complete block
    // of the highest level yet.
    if (top.count != top_records || (top_records > 0 && top.first != 0)) {
        refuse("a top block of " + std::to_string(top.count) + " records");
    }
    if (children.size() != in.children.size()) refuse("children of too few levels");
    if (tail.size() != in.tail.end - in.tail.first) refuse("a tail of the wrong size");
    builder b;
    b.records_ = records;
    b.top_ = top;
    for (int level = 0; level + 1 < level_count; ++level) {
        const auto& given = children[level];
        const index_range& range = in.children[level];
        if (given.size() != range.end - range.first) {
            refuse("level " + std::to_string(level) + " children of the wrong count");
        }
        for (std::size_t i = 0; i < given.size(); ++i) {
            if (given[i].first != (range.first + i) * block_size(level) ||
                given[i].count != block_size(level)) {
                refuse("a level " + std::to_string(level) + " child out of place");
            }
            // Complete blocks of one level are the content of the open block one level higher,
            // while the loose records of the tail go to open_[0].
            add(b.open_[level + 1], given[i]);
        }
    }
    for (std::size_t i = 0; i < tail.size(); ++i) {
        add(b.open_[0], of_record(in.tail.first + i, tail[i]));
    }
    return b;
}

// Merges all complete blocks of the highest level to obtain the top block. The overload that takes
// a ready top block avoids that read, which grows with the run.
builder builder::restore(const node_source& source) {
    const inputs in = restore_inputs(source.records());
    block top;
    for (const block& b : source.blocks(level_count - 1, 0, in.top_end)) add(top, b);
    return restore(source, top);
}

// The given top must cover exactly the complete highest-level blocks of the source's current
// record count, or the overload called at the end throws.
builder builder::restore(const node_source& source, const block& top) {
    const std::uint64_t records = source.records();
    const inputs in = restore_inputs(records);
    std::vector<std::vector<block>> children;
    // children.size() is the level being fetched: it is read before push_back lengthens the list.
    for (const index_range& range : in.children) {
        children.push_back(
            source.blocks(static_cast<int>(children.size()), range.first, range.end));
    }
    const auto tail = source.read(in.tail.first, in.tail.end);
    return restore(records, top, children, tail);
}

// ---- Memory

void memory_source::push(const record& r) {
    records_.push_back(r);
    // Blocks of one level are completed in position order, so the place of a block in its vector
    // equals its index, on which blocks() relies.
    for (auto& c : builder_.push(r)) levels_[c.level].push_back(std::move(c.summary));
}

std::vector<block> memory_source::blocks(int level, std::uint64_t first_index,
                                         std::uint64_t end_index) const {
    // The level is tested first because the last condition uses it as an index. A range with equal
    // ends is valid and gives no blocks.
    if (level < 0 || level >= level_count || first_index > end_index ||
        end_index > levels_[level].size()) {
        throw std::out_of_range("summary: no such blocks");
    }
    const auto begin = levels_[level].begin();
    return {begin + static_cast<std::ptrdiff_t>(first_index),
            begin + static_cast<std::ptrdiff_t>(end_index)};
}

std::vector<record> memory_source::read(std::uint64_t first, std::uint64_t end) const {
    if (first > end || end > records_.size()) throw std::out_of_range("summary: no such records");
    return {records_.begin() + static_cast<std::ptrdiff_t>(first),
            records_.begin() + static_cast<std::ptrdiff_t>(end)};
}

// ---- Views

quantity_stats stats_of(const quantity_summary& q) {
    quantity_stats s;
    s.n = q.n;
    s.min = q.min;
    s.max = q.max;
    if (q.n > 0) s.mean = q.mean;
    if (q.n >= 2) s.sd = std::sqrt(q.m2 / (q.n - 1.0));
    return s;
}

namespace {

// __extension__ keeps the compiler from warning about the non-standard 128-bit type in pedantic
// builds.
__extension__ typedef unsigned __int128 u128;

// Where records fall: outside the window, in one of `width` columns.
class layout {
  public:
    static constexpr std::int64_t outside = -1;
    static constexpr std::int64_t split = -2;  // a block over more than one column or an end

    layout(const view_request& request, std::uint32_t width)
        : by_time_(request.axis == view_request::time), width_(width) {
        if (width == 0) throw std::invalid_argument("summary: a view of no column");
        if (!std::isfinite(request.from) || !std::isfinite(request.to) ||
            request.from > request.to) {
            throw std::invalid_argument("summary: a window that is no interval");
        }
        from_ = request.from;
        to_ = request.to;
        if (!by_time_) {
            // Both ends of the window are inclusive. The upper limit also leaves room for the + 1
            // that callers add to last_position().
            constexpr double limit = 9007199254740992.0;  // 2^53: positions as doubles are exact
            if (request.from < 0 || request.to >= limit ||
                std::floor(request.from) != request.from || std::floor(request.to) != request.to) {
                throw std::invalid_argument("summary: record positions are whole numbers");
            }
            first_ = static_cast<std::uint64_t>(request.from);
            last_ = static_cast<std::uint64_t>(request.to);
        }
    }

    bool by_time() const { return by_time_; }
    std::uint64_t first_position() const { return first_; }
    std::uint64_t last_position() const { return last_; }

    // The column holding all of `b`, or outside, or split.
    std::int64_t place(const block& b) const {
        // Column numbers never fall as time or position grows, so if both ends of a block share a
        // column, everything between them does too. b must not be empty, and on the time axis its
        // records must be in time order, which m4 checks first.
        if (by_time_) {
            // Within a run whose times never go back, first_time and last_time bound the block.
            const auto lo = static_cast<double>(b.first_time);
            const auto hi = static_cast<double>(b.last_time);
            if (hi < from_ || lo > to_) return outside;
            if (lo < from_ || hi > to_) return split;
            const auto c = time_column(lo);
            return c == time_column(hi) ? c : split;
        }
        const std::uint64_t lo = b.first;
        const std::uint64_t hi = b.first + b.count - 1;
        if (hi < first_ || lo > last_) return outside;
        if (lo < first_ || hi > last_) return split;
        const auto c = position_column(lo);
        return c == position_column(hi) ? c : split;
    }

    bool holds(const record& r, std::uint64_t position) const {
        if (!by_time_) return position >= first_ && position <= last_;
        const auto t = static_cast<double>(r.time.seconds);
        return t >= from_ && t <= to_;
    }

  private:
    std::int64_t time_column(double t) const {
        // A window of a single instant would divide by zero; all that it holds goes to the first
        // column.
        if (to_ == from_) return 0;
        const double c = std::floor((t - from_) * width_ / (to_ - from_));
        // The right end belongs to the last column. For a window of 0 to 10 in 5 columns, t = 4
        // gives 2, while t = 10 gives 5 and is brought back to 4.
        return c >= width_ ? width_ - 1 : static_cast<std::int64_t>(c);
    }
    std::int64_t position_column(std::uint64_t p) const {
        // The + 1 counts the inclusive last position, so the result stays below the width.
        // Positions 0 to 9 in 4 columns put 2 in column 0 (8 / 10), 3 in column 1 (12 / 10) and 9
        // in column 3 (36 / 10). The product can exceed 64 bits, hence u128.
        return static_cast<std::int64_t>(u128{p - first_} * width_ / (u128{last_ - first_} + 1));
    }

    bool by_time_;
    std::uint32_t width_;
    double from_ = 0, to_ = 0;
    std::uint64_t first_ = 0, last_ = 0;
};

struct node {
    block summary;
    int level;  // -1 for a record
};

[[noreturn]] void source_fault() {
    throw std::runtime_error("summary: a source gave other blocks or records than those asked");
}

// The run as the fewest nodes: the complete blocks of the highest level, then those of each lower
// level inside the open block above, then the records of the open level-0 block. Along the
// position axis, only those that reach into the window.
std::vector<node> cover(const node_source& source, const layout& window) {
    const std::uint64_t records = source.records();
    std::vector<node> nodes;
    const auto clamp = [&](std::uint64_t& first, std::uint64_t& end, std::uint64_t size) {
        // Positions of blocks follow from their index, but times do not. The time axis therefore
        // takes nodes for the whole run, which m4 also needs to check its order.
        if (window.by_time()) return;
        first = std::max(first, window.first_position() / size);
        end = std::min(end, window.last_position() / size + 1);
    };
    for (int level = level_count - 1; level >= 0; --level) {
        const std::uint64_t size = block_size(level);
        // Starts at the first child of the open block one level up; earlier blocks of this level
        // are already covered by their parents. Going from high to low level leaves the nodes in
        // position order.
        std::uint64_t first = level == level_count - 1 ? 0 : records / (size * fanout) * fanout;
        std::uint64_t end = records / size;
        clamp(first, end, size);
        if (first >= end) continue;
        auto blocks = source.blocks(level, first, end);
        if (blocks.size() != end - first) source_fault();
        for (auto& b : blocks) nodes.push_back({std::move(b), level});
    }
    std::uint64_t first = records / fanout * fanout;
    std::uint64_t end = records;
    clamp(first, end, 1);
    if (first < end) {
        const auto tail = source.read(first, end);
        if (tail.size() != end - first) source_fault();
        for (std::size_t i = 0; i < tail.size(); ++i)
            nodes.push_back({of_record(first + i, tail[i]), -1});
    }
    return nodes;
}

// Adds the window's records under a node to their columns, opening only the nodes that lie over
// a column boundary or an end of the window.
class walk {
  public:
    // Keeps references, so the source, the layout and the columns must outlive the walk.
    walk(const node_source& source, const layout& layout, std::vector<block>& columns)
        : source_(source), layout_(layout), columns_(columns) {}

    // A single record has equal ends and cannot be split, so the recursion ends at level -1 at the
    // latest. Nodes must be visited in position order, since their blocks are appended to the
    // columns with add.
    void visit(const block& b, int level) {
        const std::int64_t where = layout_.place(b);
        if (where == layout::outside) return;
        if (where >= 0) {
            add(columns_[static_cast<std::size_t>(where)], b);
            return;
        }
        const std::uint64_t size = level == 0 ? 1 : block_size(level - 1);
        std::uint64_t first = b.first / size;
        // A complete block always has fanout children, so the range needs no comparison with the
        // length of the run. On the position axis, children beyond the window are not even
        // fetched.
        std::uint64_t end = first + fanout;
        if (!layout_.by_time()) {
            first = std::max(first, layout_.first_position() / size);
            end = std::min(end, layout_.last_position() / size + 1);
        }
        if (level == 0) {
            const auto records = source_.read(first, end);
            if (records.size() != end - first) source_fault();
            for (std::size_t i = 0; i < records.size(); ++i) {
                visit(of_record(first + i, records[i]), -1);
            }
            return;
        }
        const auto children = source_.blocks(level - 1, first, end);
        if (children.size() != end - first) source_fault();
        for (std::size_t i = 0; i < children.size(); ++i) {
            // add would merge a wrong child without notice, so position and count are checked
            // before going down.
            if (children[i].first != (first + i) * size || children[i].count != size) {
                source_fault();
            }
            visit(children[i], level - 1);
        }
    }

  private:
    const node_source& source_;
    const layout& layout_;
    std::vector<block>& columns_;
};

void fill_stats(view& v) {
    for (int k = 0; k < quantity_count; ++k) v.stats[k] = stats_of(v.window.q[k]);
}

// The factor is 64 bits wide so that a large width cannot overflow. With 100 columns, 399 records
// are returned raw and 400 are not.
bool is_raw_size(std::uint64_t count, std::uint32_t width) { return count < 4ull * width; }

}  // namespace

// Two passes share the same nodes: one over the window as a single column, then one over the real
// columns, which is skipped if the records themselves are returned.
view m4(const node_source& source, const view_request& request) {
    const layout whole(request, 1);
    const layout columns(request, request.width);
    const std::vector<node> nodes = cover(source, whole);
    // Time order must be settled before the first place() on this axis, and for the whole run: one
    // step back outside the window would already make block bounds unreliable.
    if (whole.by_time()) {
        block run;
        for (const node& n : nodes) add(run, n.summary);
        if (!run.ordered) {
            throw std::invalid_argument("summary: a time axis over a run whose times go back");
        }
    }
    view v;
    v.width = request.width;
    // The window first as one column: it says whether the records themselves are the answer,
    // and gives the totals from the fewest nodes.
    std::vector<block> window(1);
    walk totals(source, whole, window);
    for (const node& n : nodes) totals.visit(n.summary, n.level);
    v.window = window[0];
    fill_stats(v);
    v.columns.resize(request.width);
    if (is_raw_size(v.window.count, request.width)) {
        v.is_raw = true;
        if (v.window.count > 0) {
            // The records of a window are contiguous on either axis, since times have been shown
            // not to go back, so first and count describe them fully.
            v.raw = source.read(v.window.first, v.window.first + v.window.count);
            if (v.raw.size() != v.window.count) source_fault();
        }
        for (std::size_t i = 0; i < v.raw.size(); ++i) {
            const block b = of_record(v.window.first + i, v.raw[i]);
            // These records all lie in the window and are single, so place() gives a real column,
            // not outside or split, and can serve as an index.
            add(v.columns[static_cast<std::size_t>(columns.place(b))], b);
        }
        return v;
    }
    walk chart(source, columns, v.columns);
    for (const node& n : nodes) chart.visit(n.summary, n.level);
    return v;
}

// Computes a view straight from records without blocks, visiting each candidate in turn.
// records[0] lies at first_position in the run; the time order is checked over the whole span, not
// just the window.
view m4_by_scan(std::span<const record> records, std::uint64_t first_position,
                const view_request& request) {
    const layout columns(request, request.width);
    view v;
    v.width = request.width;
    v.columns.resize(request.width);
    std::size_t begin = 0;
    std::size_t end = records.size();
    if (columns.by_time()) {
        for (std::size_t i = 1; i < records.size(); ++i) {
            if (records[i].time.seconds < records[i - 1].time.seconds) {
                throw std::invalid_argument(
                    "summary: a time axis over records whose times go back");
            }
        }
    } else {
        // Turns a run position into an index of the span, held to its ends. For 50 records from
        // position 100, a window of 120 to 300 gives begin = 20 and end = 50; one of 160 to 170
        // gives 50 for both and so no records.
        const auto at = [&](std::uint64_t p) {
            return static_cast<std::size_t>(
                std::clamp(p, first_position, first_position + records.size()) - first_position);
        };
        begin = at(columns.first_position());
        end = std::max(begin, at(columns.last_position() + 1));
    }
    // Starting at end lets std::min find the first record held. If there is none, the count is 0
    // and an empty range is copied.
    std::size_t raw_begin = end;
    for (std::size_t i = begin; i < end; ++i) {
        if (!columns.holds(records[i], first_position + i)) continue;
        raw_begin = std::min(raw_begin, i);
        const block b = of_record(first_position + i, records[i]);
        add(v.columns[static_cast<std::size_t>(columns.place(b))], b);
    }
    // The columns follow each other in the window.
    for (const block& column : v.columns) add(v.window, column);
    fill_stats(v);
    if (is_raw_size(v.window.count, request.width)) {
        v.is_raw = true;
        const auto first = records.begin() + static_cast<std::ptrdiff_t>(raw_begin);
        v.raw.assign(first, first + v.window.count);
    }
    return v;
}

// ---- Seeking

namespace {

// Runs before any block is read, because q[quantity] is indexed without a check of its own.
void check_quantity(int quantity) {
    if (quantity < 0 || quantity >= quantity_count) {
        throw std::invalid_argument("summary: no quantity " + std::to_string(quantity));
    }
}

}  // namespace

// Adds the text lengths of all records before position, without separators. As an illustration,
// with a fanout of 10, position 237 takes two blocks of 100, three of 10 and seven records.
// position may equal the record count, which gives the total.
std::uint64_t chars_before(const node_source& source, int quantity, std::uint64_t position) {
    check_quantity(quantity);
    if (position > source.records()) throw std::out_of_range("summary: beyond the run");
    std::uint64_t chars = 0;
    std::uint64_t at = 0;
    for (int level = level_count - 1; level >= 0; --level) {
        const std::uint64_t size = block_size(level);
        const std::uint64_t first = at / size;
        const std::uint64_t end = position / size;
        if (first >= end) continue;
        for (const block& b : source.blocks(level, first, end)) chars += b.q[quantity].chars;
        // at is now a multiple of this size and hence of all smaller ones, so the division at the
        // next level is exact.
        at = end * size;
    }
    for (const record& r : source.read(at, position)) {
        chars += json_number_chars(reading(r, quantity));
    }
    return chars;
}

// Finds how many records from the start fit in budget, each costing its text length plus extra.
// With budget 10, extra 1 and texts of 3 chars, two records use 8 and the third needs 4 of the 2
// left, so the result is 2. If everything fits, it is the record count.
std::uint64_t position_for(const node_source& source, int quantity, std::uint64_t budget,
                           std::uint32_t extra) {
    check_quantity(quantity);
    const std::uint64_t records = source.records();
    std::uint64_t used = 0;
    std::uint64_t at = 0;
    // Whole blocks while they fit; the first that does not is opened at the level below (its
    // children, all complete), and so on down to records.
    for (int level = level_count - 1; level >= 0; --level) {
        const std::uint64_t size = block_size(level);
        const std::uint64_t first = at / size;
        std::uint64_t end = records / size;
        // Below the highest level, what remains to be searched is either the block that did not
        // fit or the open end of the run, so fanout blocks are enough.
        if (level < level_count - 1) end = std::min(end, first + fanout);
        if (first >= end) continue;
        for (const block& b : source.blocks(level, first, end)) {
            const std::uint64_t cost = b.q[quantity].chars + std::uint64_t{extra} * b.count;
            // used never exceeds budget, so the subtraction cannot wrap, whereas used + cost
            // might. An exact fit is accepted. The break leaves this level only; the search goes
            // on one level down from at.
            if (cost > budget - used) break;
            used += cost;
            at += b.count;
        }
    }
    for (const record& r : source.read(at, std::min(at + fanout, records))) {
        const std::uint64_t cost = json_number_chars(reading(r, quantity)) + std::uint64_t{extra};
        if (cost > budget - used) break;
        used += cost;
        ++at;
    }
    return at;
}

}  // namespace qel::summary
