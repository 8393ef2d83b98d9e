// The replies that read the series and the sensor log: taken from a moment's snapshot under the
// lock and made outside it, the long ones part by part as they are sent, from the records and
// entries held in memory and, for older ones, from the archive.
#include <algorithm>
#include <charconv>
#include <deque>
#include <future>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "base/json_text.hpp"
#include "base/refusal.hpp"
#include "store/sensor_store.hpp"

namespace qel {
namespace {

// `"No Data Reported"` as a JSON text, sent as a JSON string.
constexpr std::string_view no_data_reply = R"("\"No Data Reported\"")";

// About what a part of a made reply holds, and the records or entries read at a time for it.
constexpr std::size_t part_size = 64 * 1024;
constexpr std::size_t records_per_read = 8192;
constexpr std::size_t entries_per_read = 512;
// A reply made from memory alone and at most this long is made at once.
constexpr std::size_t small_reply = 256 * 1024;

constexpr std::string_view chart_parts[] = {R"("{\"pH\": [)",        R"(], \"Temperature\": [)",
                                            R"(], \"Salinity\": [)", R"(], \"Conductivity\": [)",
                                            R"(], \"TimeAxis\": [)", R"(]}")"};
// The page's plain reply's members, after its head.
constexpr std::string_view series_parts[] = {R"(, "pH": [)",        R"(], "Temperature": [)",
                                             R"(], "Salinity": [)", R"(], "Conductivity": [)",
                                             R"(], "Time": [)",     R"(]})"};
// `\"2024-03-05 14:07:09\"` inside the chart reply's JSON string.
constexpr std::size_t chart_time_chars = timestamp_length + 4;

using summary::reading;

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        append_json_string(out, *text);
    } else {
        out += "null";
    }
}

made_body made_at_once(std::string text) {
    auto body = std::make_shared<std::string>(std::move(text));
    made_body made;
    made.size = body->size();
    made.at_once = true;
    made.next = [body, given = false]() mutable {
        if (given) return std::string();
        given = true;
        return std::move(*body);
    };
    return made;
}

}  // namespace

std::string made_body::joined() const {
    std::string whole;
    if (size) whole.reserve(*size);
    for (std::string part = next(); !part.empty(); part = next()) whole += part;
    return whole;
}

// Where the items a read asks for are held, found under the store's lock: the store's deque of
// them with its front's index (none: all of them are in the archive), and the archive.
template <typename Item>
struct held_items {
    const std::deque<Item>* items = nullptr;
    std::size_t first = 0;
    store_archive* archive = nullptr;
};

// Items [first, end): those memory holds copied as `project(item)` under the store's lock, the
// older ones read from the archive outside it as `filed(archive, from, to)`. With `whole`, fewer
// than asked is a failure (`cleared` when memory lost them, `gone` when the file did); else the
// items there are.
template <typename T, typename Locate, typename Project, typename Filed>
std::vector<T> held_or_filed(std::mutex& mutex, std::size_t first, std::size_t end, Locate locate,
                             Project project, Filed filed, bool whole, const char* cleared,
                             const char* gone) {
    std::vector<T> out;
    store_archive* archive = nullptr;
    std::size_t held_from = end;
    {
        std::lock_guard lock(mutex);
        const auto held = locate();
        archive = held.archive;
        if (held.items) {
            held_from = std::max(first, held.first);
            if (held_from == first) {
                const std::size_t held_end = held.first + held.items->size();
                for (std::size_t i = first; i < std::min(end, held_end); ++i) {
                    out.push_back(project((*held.items)[i - held.first]));
                }
                if (whole && out.size() < end - first) throw std::runtime_error(cleared);
                return out;
            }
        }
    }
    if (!archive) throw std::runtime_error(cleared);
    const std::size_t file_end = std::min(end, held_from);
    out = filed(*archive, first, file_end);
    if (out.size() < file_end - first) {
        if (whole) throw std::runtime_error(gone);
        return out;
    }
    if (file_end < end) {
        auto rest =
            held_or_filed<T>(mutex, file_end, end, locate, project, filed, whole, cleared, gone);
        std::move(rest.begin(), rest.end(), std::back_inserter(out));
    }
    return out;
}

// Reads records of one run by position: from memory while the run is the store's and holds
// them, else from the archive.
class series_reader {
  public:
    series_reader(const sensor_store& store, std::int64_t run) : s_(store), run_(run) {}

    std::vector<record> read(std::size_t first, std::size_t end) const {
        return gather<record>(
            first, end, [](const record& r) { return r; },
            [this](store_archive& archive, std::size_t from, std::size_t to) {
                return archive.records(run_, from, to);
            });
    }

    // One field of the records (see store_archive::field).
    std::vector<double> field(int which, std::size_t first, std::size_t end) const {
        return gather<double>(
            first, end,
            [which](const record& r) {
                return which == 4 ? static_cast<double>(r.time.seconds) : reading(r, which);
            },
            [this, which](store_archive& archive, std::size_t from, std::size_t to) {
                return archive.field(run_, which, from, to);
            });
    }

  private:
    // Records [first, end) as `held(record)` of those in memory, else `filed(archive, from, to)`.
    template <typename T, typename Held, typename Filed>
    std::vector<T> gather(std::size_t first, std::size_t end, Held held, Filed filed) const {
        return held_or_filed<T>(
            s_.mutex_, first, end,
            [this] {
                return held_items<record>{s_.run_ == run_ ? &s_.series_ : nullptr, s_.series_first_,
                                          s_.archive_};
            },
            held, filed, true, "the series was cleared", "the run's records are gone");
    }

    const sensor_store& s_;
    std::int64_t run_;
};

// Reads sensor-log entries by index, from memory or, for older ones, the archive.
class output_reader {
  public:
    explicit output_reader(const sensor_store& store) : s_(store) {}

    std::vector<output_entry> read(std::size_t first, std::size_t end) const {
        return held_or_filed<output_entry>(
            s_.mutex_, first, end,
            [this] {
                return held_items<output_entry>{&s_.log_, s_.log_first_, s_.archive_};
            },
            [](const output_entry& e) { return e; },
            [](store_archive& archive, std::size_t from, std::size_t to) {
                return archive.output(from, to);
            },
            true, "the output was cleared", "the output is gone");
    }

    // The entry holding character `at` of the joined log, and the entry to start escaping from
    // for reply byte `esc`.
    std::size_t holding_char(std::size_t at) const {
        store_archive* archive = nullptr;
        {
            std::lock_guard lock(s_.mutex_);
            const auto& log = s_.log_;
            if (log.empty() || log.front().place.at > at) {
                archive = s_.archive_;
            } else {
                const auto it = std::upper_bound(
                    log.begin(), log.end(), at,
                    [](std::size_t value, const output_entry& e) { return value < e.place.at; });
                return s_.log_first_ + static_cast<std::size_t>(it - log.begin()) - 1;
            }
        }
        return archive ? archive->output_holding_char(at) : 0;
    }

    std::size_t holding_reply_byte(std::size_t esc) const {
        store_archive* archive = nullptr;
        {
            std::lock_guard lock(s_.mutex_);
            const auto& log = s_.log_;
            auto it = std::upper_bound(
                log.begin(), log.end(), esc,
                [](std::size_t value, const output_entry& e) { return value < e.place.esc; });
            while (it != log.begin() && std::prev(it)->place.carry != 0) --it;
            if (it != log.begin()) {
                return s_.log_first_ + static_cast<std::size_t>(it - log.begin()) - 1;
            }
            if (s_.log_first_ == 0) return 0;
            archive = s_.archive_;
        }
        return archive ? archive->output_holding_reply_byte(esc) : 0;
    }

  private:
    const sensor_store& s_;
};

// The run's summary and records as the summary's walks read them: from memory while the run is
// the store's and holds them, else from the archive. `records` is fixed when it is made.
class run_source final : public summary::node_source {
  public:
    run_source(const sensor_store& store, std::int64_t run, std::uint64_t records)
        : s_(store), run_(run), records_(records), reader_(store, run) {}

    std::uint64_t records() const override { return records_; }

    // Fewer than asked where the run holds fewer complete blocks.
    std::vector<summary::block> blocks(int level, std::uint64_t first,
                                       std::uint64_t end) const override {
        return held_or_filed<summary::block>(
            s_.mutex_, first, end,
            [this, level] {
                return held_items<summary::block>{s_.run_ == run_ ? &s_.blocks_[level] : nullptr,
                                                  s_.blocks_first_[level], s_.archive_};
            },
            [](const summary::block& b) { return b; },
            [this, level](store_archive& archive, std::size_t from, std::size_t to) {
                return archive.blocks(run_, level, from, to);
            },
            false, "the series was cleared", "");
    }

    std::vector<record> read(std::uint64_t first, std::uint64_t end) const override {
        return reader_.read(first, end);
    }

  private:
    const sensor_store& s_;
    std::int64_t run_;
    std::uint64_t records_;
    series_reader reader_;
};

namespace {

// A read a long reply makes ahead: on the pool's threads while it has a place for its result,
// else when it is taken; the place is given back once the result is taken (or dropped).
template <typename T>
class read_ahead {
  public:
    template <typename F>
    read_ahead(task_pool& pool, std::size_t window, F job)
        : pool_(window > 1 && pool.take_place() ? &pool : nullptr),
          result_(pool_ ? pool.run(std::move(job))
                        : std::async(std::launch::deferred, std::move(job))) {}
    read_ahead(read_ahead&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), result_(std::move(other.result_)) {}
    read_ahead& operator=(read_ahead&&) = delete;
    read_ahead(const read_ahead&) = delete;
    ~read_ahead() {
        if (!pool_) return;
        result_.wait();
        pool_->give_place();
    }

    T get() {
        T value = result_.get();
        if (pool_) std::exchange(pool_, nullptr)->give_place();
        return value;
    }

  private:
    task_pool* pool_;
    std::future<T> result_;
};

template <typename F>
auto ahead(task_pool& pool, std::size_t window, F job) {
    return read_ahead<std::invoke_result_t<F>>(pool, window, std::move(job));
}

// Escapes entries [entry, end) a part at a time, as one JSON string when `quoted` (the
// opening quote already given when `opened`), from character `skip` of the first entry.
class output_maker {
  public:
    output_maker(const sensor_store& store, task_pool& pool, std::size_t entry, std::size_t end,
                 std::size_t skip, bool opened)
        : reader_(store),
          pool_(pool),
          entry_(entry),
          end_(end),
          skip_(skip),
          opened_(opened),
          window_(end - entry > entries_per_read ? reads_ahead : 1) {}

    std::string next() {
        if (done_) return {};
        std::string out;
        if (!opened_) {
            out += '"';
            opened_ = true;
        }
        std::string raw = std::move(carry_);
        while (raw.size() < part_size) {
            plan();
            if (ahead_.empty()) break;
            for (const auto& e : ahead_.front().get()) {
                raw.append(e.text, std::min(skip_, e.text.size()));
                skip_ = 0;
            }
            ahead_.pop_front();
        }
        const bool last = ahead_.empty() && entry_ == end_;
        carry_ = raw.substr(append_json_chars(out, raw, !last));
        if (last) {
            out += '"';
            done_ = true;
        }
        return out;
    }

  private:
    // Keeps the next reads under way, in order, as the chart reply does.
    void plan() {
        while (ahead_.size() < window_ && entry_ < end_) {
            const std::size_t batch_end = std::min(end_, entry_ + entries_per_read);
            auto job = [reader = reader_, from = entry_, to = batch_end] {
                return reader.read(from, to);
            };
            ahead_.push_back(ahead(pool_, window_, std::move(job)));
            entry_ = batch_end;
        }
    }

    static constexpr std::size_t reads_ahead = 8;

    output_reader reader_;
    task_pool& pool_;
    std::size_t entry_;  // where the next read starts
    const std::size_t end_;
    std::size_t skip_;
    std::string carry_;  // bytes that may be a character cut between two parts
    bool opened_;
    const std::size_t window_;
    std::deque<read_ahead<std::vector<output_entry>>> ahead_;
    bool done_ = false;
};

// The four readings' arrays and the times of records [first, end), each after its part of
// `parts`, made a part at a time: the chart reply inside its JSON string (`chart`), or the
// page's plain reply.
class series_maker {
  public:
    series_maker(const sensor_store& store, task_pool& pool, std::int64_t run, std::size_t first,
                 std::size_t end, const std::string_view (&parts)[6], std::string head, bool chart)
        : reader_(store, run),
          pool_(pool),
          first_(first),
          end_(end),
          at_(first),
          parts_(parts),
          head_(std::move(head)),
          chart_(chart),
          window_(end - first > records_per_read ? reads_ahead : 1) {}

    // Begins at the record at `position` of array `column` (with the part before the array
    // when `with_part`, and the separator before the record unless it is the first).
    void start_at(int column, std::size_t position, bool with_part) {
        column_ = column;
        at_ = position;
        begun_ = true;
        head_ = with_part ? std::string(parts_[column]) : std::string();
    }

    std::string next() {
        std::string out = std::move(head_);
        head_.clear();
        if (column_ == 0 && at_ == first_ && !begun_) {
            out += parts_[0];
            begun_ = true;
        }
        while (out.size() < part_size) {
            plan();
            if (ahead_.empty()) break;
            out += ahead_.front().get();
            ahead_.pop_front();
        }
        return out;
    }

  private:
    // Keeps the next reads under way, in order: a long reply is read by a few threads at once,
    // each a batch of one field, and holds no more than these few batches.
    void plan() {
        while (ahead_.size() < window_ && column_ < 5) {
            if (at_ == end_) {
                ++column_;
                ahead_.push_back(
                    ahead(pool_, 1, [part = std::string(parts_[column_])] { return part; }));
                at_ = first_;
                continue;
            }
            // About as many bytes in each batch: a time takes three or four readings' room.
            const std::size_t batch = column_ == 4 ? records_per_read / 4 : records_per_read;
            const std::size_t batch_end = std::min(end_, at_ + batch);
            auto job = [reader = reader_, column = column_, from = at_, to = batch_end,
                        lead = at_ != first_, chart = chart_] {
                return encoded(reader.field(column, from, to), column, lead, chart);
            };
            ahead_.push_back(ahead(pool_, window_, std::move(job)));
            at_ = batch_end;
        }
    }

    // One field's values as the reply's array holds them, after a separator when `lead`.
    static std::string encoded(const std::vector<double>& values, int column, bool lead,
                               bool chart) {
        std::string out;
        for (const double value : values) {
            if (lead) out += ", ";
            lead = true;
            if (column < 4) {
                append_json_number(out, value);
            } else if (chart) {
                char text[timestamp_length];
                write_timestamp(local_time{static_cast<std::int64_t>(value)}, text);
                out += "\\\"";
                out.append(text, timestamp_length);
                out += "\\\"";
            } else {
                char number[24];
                out.append(number, std::to_chars(number, number + sizeof number,
                                                 static_cast<std::int64_t>(value))
                                       .ptr);
            }
        }
        return out;
    }

    static constexpr std::size_t reads_ahead = 8;

    series_reader reader_;
    task_pool& pool_;
    const std::size_t first_;
    const std::size_t end_;
    std::size_t at_;  // where the next read starts
    int column_ = 0;
    const std::string_view (&parts_)[6];
    std::string head_;
    const bool chart_;
    const std::size_t window_;
    std::deque<read_ahead<std::string>> ahead_;
    bool begun_ = false;
};

made_body made_by(std::shared_ptr<series_maker> maker, std::optional<std::size_t> size) {
    made_body made;
    made.size = size;
    made.next = [maker] { return maker->next(); };
    return made;
}

}  // namespace

std::string sensor_store::latest_data_reply() const {
    record last{};
    sensor_status status;
    {
        std::lock_guard lock(mutex_);
        if (series_.empty()) return std::string(no_data_reply);
        last = series_.back();
        status = status_;
    }
    std::string text = "{\"pH\": ";
    append_json_number(text, last.ph);
    text += ", \"Temperature\": ";
    append_json_number(text, last.temperature);
    text += ", \"Salinity\": ";
    append_json_number(text, last.salinity);
    text += ", \"Conductivity\": ";
    append_json_number(text, last.conductivity);
    text += ", \"dtMeasured\": \"";
    text += format_timestamp(last.time);
    text += "\", \"Transducer Health\": ";
    append_optional_text(text, status.transducer_health);
    text += ", \"Sensor Diagnostics\": ";
    append_optional_text(text, status.sensor_diagnostics);
    text += ", \"Sensor Status\": ";
    text += std::to_string(status.sensor_status);
    text += ", \"Transducer Status\": ";
    text += std::to_string(status.transducer_status);
    if (status.transducer_health_code) {
        text += ", \"Transducer Health Code\": ";
        append_json_string(text, *status.transducer_health_code);
    }
    text += '}';
    std::string body;
    append_json_string(body, text);
    return body;
}

made_body sensor_store::chart_data_reply(std::size_t since) const {
    std::size_t count = 0;
    std::size_t held_from = 0;
    std::int64_t run = 0;
    summary::block total;
    {
        std::lock_guard lock(mutex_);
        count = records_locked();
        if (count == 0) return made_at_once(std::string(no_data_reply));
        run = run_;
        held_from = series_first_;
        total = summary_.total();
    }
    const std::size_t from = std::min(since, count);
    // The readings' texts the reply holds, by quantity, from the summary.
    std::uint64_t chars[4] = {};
    const run_source source(*this, run, count);
    for (int q = 0; q < 4; ++q) {
        chars[q] = total.q[q].chars - (from > 0 ? summary::chars_before(source, q, from) : 0);
    }
    const std::size_t entries = count - from;
    const std::size_t separators = entries > 0 ? 2 * (entries - 1) : 0;
    std::size_t size = entries * chart_time_chars + separators;
    for (const auto part : chart_parts) size += part.size();
    for (int q = 0; q < 4; ++q) size += chars[q] + separators;
    auto maker =
        std::make_shared<series_maker>(*this, readers_, run, from, count, chart_parts, "", true);
    made_body made = made_by(maker, size);
    if (from >= held_from && size <= small_reply) return made_at_once(made.joined());
    std::size_t lengths[5] = {};
    for (int q = 0; q < 4; ++q) lengths[q] = chars[q] + separators;
    lengths[4] = entries * chart_time_chars + separators;
    // A range starts at the record that holds its first byte, found in the summary.
    made.seek = [this, run, from, count, lengths](std::size_t offset,
                                                  std::size_t& start) -> made_body::maker {
        auto m = std::make_shared<series_maker>(*this, readers_, run, from, count, chart_parts, "",
                                                true);
        const run_source blocks(*this, run, count);
        std::size_t at = 0;
        int column = 0;
        for (; column < 5; ++column) {
            const std::size_t part = chart_parts[column].size();
            if (offset < at + part) {
                start = at;
                m->start_at(column, from, true);
                return [m] { return m->next(); };
            }
            at += part;
            if (offset < at + lengths[column]) break;
            at += lengths[column];
        }
        if (column == 5) {
            start = at;
            m->start_at(4, count, false);
            return [m] { return m->next(); };
        }
        const std::size_t into = offset - at;
        std::size_t position = from;
        std::size_t entry_start = 0;
        if (column == 4) {
            // Entry k of the times begins at 25k - 2, its separator first.
            const std::size_t k = (into + 2) / (chart_time_chars + 2);
            position = from + k;
            entry_start = k == 0 ? 0 : k * (chart_time_chars + 2) - 2;
        } else {
            const std::uint64_t before = summary::chars_before(blocks, column, from) + 2 * from;
            position = summary::position_for(blocks, column, before + into + 2, 2);
            if (position > from) {
                entry_start =
                    summary::chars_before(blocks, column, position) + 2 * position - before - 2;
            }
        }
        start = at + entry_start;
        m->start_at(column, position, false);
        return [m] { return m->next(); };
    };
    return made;
}

made_body sensor_store::chart_series_reply(std::size_t since) const {
    std::size_t count = 0;
    std::size_t held_from = 0;
    std::int64_t run = 0;
    {
        std::lock_guard lock(mutex_);
        count = records_locked();
        held_from = series_first_;
        run = run_;
    }
    const std::size_t from = std::min(since, count);
    auto maker = std::make_shared<series_maker>(
        *this, readers_, run, from, count, series_parts,
        R"({"records": )" + std::to_string(count) + R"(, "since": )" + std::to_string(from), false);
    made_body made = made_by(maker, std::nullopt);
    if (from >= held_from && count - from <= small_reply / 64) return made_at_once(made.joined());
    return made;
}

made_body sensor_store::sensor_output_made(std::size_t since) const {
    std::size_t end = 0;
    output_place place;
    std::string held;
    std::size_t held_from_char = 0;
    {
        std::lock_guard lock(mutex_);
        end = log_first_ + log_.size();
        place = log_end_;
        append_json_chars(held, output_held_);
        held_from_char = log_.empty() ? place.at : log_.front().place.at;
    }
    if (since == 0) {
        made_body made;
        made.size = place.esc + held.size() + 1;
        const auto maker = std::make_shared<output_maker>(*this, readers_, 0, end, 0, false);
        made.next = [maker] { return maker->next(); };
        made.seek = [this, end](std::size_t offset, std::size_t& start) -> made_body::maker {
            auto from = [this, end](std::size_t entry, bool opened) {
                return [m = std::make_shared<output_maker>(*this, readers_, entry, end, 0,
                                                           opened)] { return m->next(); };
            };
            if (offset > 0) {
                const output_reader reader(*this);
                const std::size_t entry = std::min(reader.holding_reply_byte(offset), end);
                if (entry < end) {
                    start = reader.read(entry, entry + 1).front().place.esc;
                    return from(entry, true);
                }
            }
            start = 0;
            return from(0, false);
        };
        if (made.size <= small_reply && held_from_char == 0) return made_at_once(made.joined());
        return made;
    }
    if (since >= place.at) return made_at_once(R"("")");
    // A tail: clients ask for what they have not seen yet.
    const output_reader reader(*this);
    const std::size_t entry = reader.holding_char(since);
    const std::size_t skip = since - reader.read(entry, entry + 1).front().place.at;
    made_body made;
    const auto maker = std::make_shared<output_maker>(*this, readers_, entry, end, skip, false);
    made.next = [maker] { return maker->next(); };
    if (since >= held_from_char && place.at - since <= small_reply) {
        return made_at_once(made.joined());
    }
    return made;
}

std::string sensor_store::sensor_output_tail_reply(std::size_t chars) const {
    std::size_t end_entry = 0;
    std::size_t end = 0;
    {
        std::lock_guard lock(mutex_);
        end_entry = log_first_ + log_.size();
        end = log_end_.at;
    }
    const std::size_t start = end > chars ? end - chars : 0;
    std::string tail;
    if (start < end) {
        const output_reader reader(*this);
        std::size_t entry = reader.holding_char(start);
        bool first = true;
        while (entry < end_entry) {
            const auto entries = reader.read(entry, std::min(end_entry, entry + entries_per_read));
            for (const auto& e : entries) {
                const std::size_t skip = first ? start - e.place.at : 0;
                first = false;
                tail.append(e.text, std::min(skip, e.text.size()));
            }
            entry += entries.size();
        }
    }
    // Never begin inside a UTF-8 character.
    std::size_t lead = 0;
    while (lead < tail.size() && (static_cast<unsigned char>(tail[lead]) & 0xC0) == 0x80) ++lead;
    std::string body = "{\"start\": " + std::to_string(start + lead) +
                       ", \"end\": " + std::to_string(end) + ", \"text\": ";
    append_json_string(body, std::string_view(tail).substr(lead));
    body += "}";
    return body;
}

namespace {

void append_view_number(std::string& out, double value, bool present) {
    if (present) {
        append_json_number(out, value);
    } else {
        out += "null";
    }
}

// `"name": [v0, v1, ...]` over the columns, null for an empty one.
template <typename F>
void append_column_array(std::string& out, std::string_view name,
                         const std::vector<summary::block>& columns, F value, bool always = false) {
    out += '"';
    out += name;
    out += "\": [";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i) out += ", ";
        append_view_number(out, value(columns[i]), always || columns[i].count > 0);
    }
    out += ']';
}

}  // namespace

std::string sensor_store::chart_view_reply(const summary::view_request& request,
                                           bool unflagged) const {
    std::size_t count = 0;
    std::int64_t run = 0;
    summary::block total;
    store_archive* archive = nullptr;
    {
        std::lock_guard lock(mutex_);
        count = records_locked();
        run = run_;
        total = summary_.total();
        archive = archive_;
    }
    if (unflagged && !archive) {
        throw refusal(refusal_kind::conflict,
                      "the records' flags need the history file (data_file= in qel.properties)");
    }
    const bool ordered = total.ordered;
    if (request.axis == summary::view_request::time && !ordered) {
        throw refusal(refusal_kind::invalid,
                      "the sensor's clock went back in this run: ask by record position "
                      "(axis=record)");
    }
    const run_source source(*this, run, count);
    summary::view view;
    try {
        view = summary::m4(source, request);
    } catch (const std::invalid_argument& e) {
        throw refusal(refusal_kind::invalid, e.what());
    }
    std::string out = R"({"records": )" + std::to_string(count) + R"(, "ordered": )" +
                      (ordered ? "true" : "false") + R"(, "first_time": )" +
                      (count ? std::to_string(total.first_time) : "null") + R"(, "last_time": )" +
                      (count ? std::to_string(total.last_time) : "null") + R"(, "axis": ")" +
                      (request.axis == summary::view_request::time ? "time" : "record") +
                      R"(", "from": )";
    append_json_number(out, request.from);
    out += R"(, "to": )";
    append_json_number(out, request.to);
    out += R"(, "width": )" + std::to_string(request.width) + R"(, "count": )" +
           std::to_string(view.window.count) + R"(, "first": )" +
           std::to_string(view.window.count ? view.window.first : 0) + R"(, "raw": )" +
           (view.is_raw ? "true" : "false");
    if (view.is_raw) {
        out += R"(, "Time": [)";
        for (std::size_t i = 0; i < view.raw.size(); ++i) {
            if (i) out += ", ";
            out += std::to_string(view.raw[i].time.seconds);
        }
        out += ']';
        for (int q = 0; q < 4; ++q) {
            out += R"(, ")";
            out += quantity_names[q];
            out += R"(": [)";
            for (std::size_t i = 0; i < view.raw.size(); ++i) {
                if (i) out += ", ";
                append_json_number(out, reading(view.raw[i], q));
            }
            out += ']';
        }
    } else {
        out += R"(, "columns": {)";
        using block = summary::block;
        append_column_array(
            out, "count", view.columns, [](const block& b) { return static_cast<double>(b.count); },
            true);
        out += ", ";
        append_column_array(out, "first_time", view.columns,
                            [](const block& b) { return static_cast<double>(b.first_time); });
        out += ", ";
        append_column_array(out, "last_time", view.columns,
                            [](const block& b) { return static_cast<double>(b.last_time); });
        for (int q = 0; q < 4; ++q) {
            out += R"(, ")";
            out += quantity_names[q];
            out += R"(": {)";
            const auto& c = view.columns;
            append_column_array(out, "first", c, [q](const block& b) { return b.q[q].first; });
            out += ", ";
            append_column_array(out, "last", c, [q](const block& b) { return b.q[q].last; });
            out += ", ";
            append_column_array(out, "min", c, [q](const block& b) { return b.q[q].min; });
            out += ", ";
            append_column_array(out, "max", c, [q](const block& b) { return b.q[q].max; });
            out += ", ";
            append_column_array(out, "min_time", c, [q](const block& b) {
                return static_cast<double>(b.q[q].min_time);
            });
            out += ", ";
            append_column_array(out, "max_time", c, [q](const block& b) {
                return static_cast<double>(b.q[q].max_time);
            });
            out += '}';
        }
        out += '}';
    }
    if (unflagged) {
        // The flags are not in the summary: a pass over the window's records and their flags.
        summary::block ok;
        constexpr std::uint64_t batch = 16'384;
        const std::uint64_t end = view.window.first + view.window.count;
        for (std::uint64_t from = view.window.first; view.window.count && from < end;
             from += batch) {
            const std::uint64_t to = std::min(end, from + batch);
            const auto flags = archive->filed_flags(run, from, to);
            const auto records = run_source(*this, run, count).read(from, to);
            for (std::size_t i = 0; i < flags.size() && i < records.size(); ++i) {
                if (flags[i] == 0) summary::add(ok, summary::of_record(from + i, records[i]));
            }
        }
        for (int q = 0; q < summary::quantity_count; ++q)
            view.stats[q] = summary::stats_of(ok.q[q]);
        out += R"(, "unflagged": true)";
    }
    out += R"(, "stats": {)";
    for (int q = 0; q < 4; ++q) {
        const auto& st = view.stats[q];
        if (q) out += ", ";
        out += '"';
        out += quantity_names[q];
        out += R"(": {"count": )" + std::to_string(st.n) + R"(, "min": )";
        append_json_number(out, st.min);
        out += R"(, "max": )";
        append_json_number(out, st.max);
        out += R"(, "mean": )";
        append_json_number(out, st.mean);
        out += R"(, "sd": )";
        append_json_number(out, st.sd);
        out += '}';
    }
    out += "}}";
    return out;
}

}  // namespace qel
