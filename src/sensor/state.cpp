/*
 * Stores records, log text and events in one shared sensor_state and builds the JSON replies from
 * it. Functions ending in _locked need the caller to hold state.mutex; the others that take a
 * state lock it themselves, so they must not be called with it held. Encoding is paid for on the
 * way in: storing a record also extends the escaped chart arrays, and storing log text also counts
 * its escaped length. Replies for a whole series or log build on that work, while replies for a
 * tail encode just what was asked for.
 */
#include "sensor/state.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <type_traits>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "sensor/json_text.hpp"

namespace qel {
namespace {

// `"No Data Reported"` as a JSON text, sent as a JSON string.
constexpr std::string_view no_data_reply = R"("\"No Data Reported\"")";

void write_chart_value(std::string& out, double value) { append_json_number(out, value); }

// The quotes are written with a backslash because the array ends up inside a JSON string, where a
// bare quote would end that string.
void write_chart_value(std::string& out, local_time t) {
    char text[timestamp_length];
    write_timestamp(t, text);
    out += "\\\"";
    out.append(text, timestamp_length);
    out += "\\\"";
}

// Puts ", " before each value but the first, so 8.05 and then 8.1 give "8.05, 8.1" with nothing to
// trim at the end. A std::string is extended in place; another series type gets separator and
// value together in one append.
template <typename Series, typename Value>
void append_chart_entry(Series& series, Value value) {
    if constexpr (std::is_same_v<Series, std::string>) {
        if (!series.empty()) series += ", ";
        write_chart_value(series, value);
    } else {
        std::string entry = series.empty() ? "" : ", ";
        write_chart_value(entry, value);
        series.append(entry);
    }
}

// A reply of megabytes lands in fresh pages, and each first touch of a 4 KiB page is a fault of
// its own (very slow in some virtual machines). Where the kernel offers transparent huge pages on
// request, a large reply asks for them: one fault per 2 MiB. Its capacity is rounded up to whole
// huge pages (less the allocator's header), so that the kernel can place the mapping on a huge-page
// boundary and no 4 KiB pages are left at either end.
void reserve_reply(std::string& body, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t huge_page = std::size_t{2} << 20;
    constexpr std::size_t page = 4096;
    constexpr std::size_t allocator_slack = 64;
    if (size >= huge_page) {
        // Rounds up so that capacity plus slack is a whole number of huge pages and never less
        // than size. For 3 MiB: (3145728 + 64 + 2097151) / 2097152 is 2, so the capacity is
        // 4194304 - 64 = 4194240 bytes.
        const std::size_t capacity =
            (size + allocator_slack + huge_page - 1) / huge_page * huge_page - allocator_slack;
        body.reserve(capacity);
        // Taken after reserve, which may move the buffer. madvise wants a page-aligned start, so
        // begin is rounded down and end up: data at 0x7010 gives a begin of 0x7000.
        const auto data = reinterpret_cast<std::uintptr_t>(body.data());
        const std::uintptr_t begin = data & ~std::uintptr_t{page - 1};
        const std::uintptr_t end = (data + capacity + page - 1) & ~std::uintptr_t{page - 1};
        // Only advice: where it is refused, the pages come as they would have anyway.
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
        return;
    }
#endif
    body.reserve(size);
}

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        append_json_string(out, *text);
    } else {
        out += "null";
    }
}

}  // namespace

// Escapes the new text only to learn its length; the escaped copy is then thrown away and the raw
// text kept. Bytes that append_json_chars leaves unread, such as the first half of a two-byte
// character, wait in output_held and are counted together with the next text.
void append_log_locked(sensor_state& state, std::string text) {
    state.log_chars += text.size();
    std::string held = std::move(state.output_held);
    held += text;
    std::string escaped;
    const std::size_t done = append_json_chars(escaped, held, true);
    // Counts escaped bytes, while log_chars counts raw ones. A first entry "ok" takes this from 2
    // to 4.
    state.output_reply_size += escaped.size();
    state.output_held = held.substr(done);
    // Moved last, because the size and the held bytes above are still read from text.
    state.logOutput.push_back(std::move(text));
}

void append_log(sensor_state& state, std::string text) {
    std::lock_guard lock(state.mutex);
    append_log_locked(state, std::move(text));
}

// All columns and chart arrays grow together, so one index means the same record in each of them.
// Readers rely on this: they test pH alone for emptiness or length and then index the other
// columns.
void append_record_locked(sensor_state& state, const record& r) {
    state.updatedTime.push_back(r.time);
    state.pH.push_back(r.ph);
    state.temperature.push_back(r.temperature);
    state.salinity.push_back(r.salinity);
    state.conductivity.push_back(r.conductivity);
    append_chart_entry(state.chart_ph, r.ph);
    append_chart_entry(state.chart_temperature, r.temperature);
    append_chart_entry(state.chart_salinity, r.salinity);
    append_chart_entry(state.chart_conductivity, r.conductivity);
    append_chart_entry(state.chart_time, r.time);
}

void clear_series_locked(sensor_state& state) {
    for (auto* series : {&state.pH, &state.temperature, &state.salinity, &state.conductivity}) {
        *series = {};
    }
    state.updatedTime = {};
    for (auto* chart : {&state.chart_ph, &state.chart_temperature, &state.chart_salinity,
                        &state.chart_conductivity, &state.chart_time}) {
        *chart = growing_text();
    }
    state.sensorStatus = {};
    state.last_record.reset();
    state.last_codes.reset();
    // Ids come from the list's length, so emptying it makes the next run's first event number 1
    // again. Resetting the flag below lets the next run give its own warning.
    state.events = {};
    state.events_dropped = false;
}

std::size_t record_count(const sensor_state& state) {
    std::lock_guard lock(state.mutex);
    return state.pH.size();
}

// An event's id is its index plus one, so the id of the last event a client has seen is also the
// `since` that events_since needs to go on after it.
std::optional<sensor_event> add_event_locked(sensor_state& state, std::string kind,
                                             std::string text, std::optional<std::size_t> record) {
    if (state.events.size() >= max_events_per_run) {
        if (!state.events_dropped) {
            spdlog::warn("This run holds {} events: later ones are not kept", max_events_per_run);
            state.events_dropped = true;
        }
        return std::nullopt;
    }
    sensor_event event{static_cast<std::int64_t>(state.events.size() + 1), now_local(),
                       record.value_or(state.pH.size()), std::move(kind), std::move(text)};
    state.events.push_back(event);
    return event;
}

std::optional<sensor_event> add_event(sensor_state& state, std::string kind, std::string text) {
    std::lock_guard lock(state.mutex);
    return add_event_locked(state, std::move(kind), std::move(text));
}

// Checks and insertion share one hold of the lock, so neither the series nor the event list can
// change between them. A record equal to the count is accepted and means the series' end: with 3
// records, 0 to 3 pass and 4 is refused.
sensor_event add_note(sensor_state& state, std::string text, std::optional<std::size_t> record) {
    std::lock_guard lock(state.mutex);
    const std::size_t count = state.pH.size();
    if (record && *record > count) {
        throw event_refused(422, "record must be between 0 and " + std::to_string(count));
    }
    // The same test as in add_event_locked, made first so that the optional dereferenced below
    // always holds an event.
    if (state.events.size() >= max_events_per_run) {
        throw event_refused(409, "too many events in this run");
    }
    return *add_event_locked(state, "note", std::move(text), record);
}

// With 5 events, since 3 returns those with ids 4 and 5 and next = 5. A since at or past the end
// returns no events, but still the true length to go on from.
event_page events_since(const sensor_state& state, std::size_t since) {
    std::lock_guard lock(state.mutex);
    event_page page{state.events.size(), {}};
    if (since < state.events.size()) {
        page.events.assign(state.events.begin() + static_cast<std::ptrdiff_t>(since),
                           state.events.end());
    }
    return page;
}

void set_alarm_limits(sensor_state& state, const std::string& quantity, alarm_limits limits) {
    std::lock_guard lock(state.mutex);
    if (limits.low || limits.high) {
        state.alarms[quantity] = limits;
    } else {
        state.alarms.erase(quantity);
    }
    // Counts removals too, and sets that leave the limits as they were.
    ++state.alarm_changes;
}

std::map<std::string, alarm_limits> alarm_limits_of(const sensor_state& state) {
    std::lock_guard lock(state.mutex);
    return state.alarms;
}

void clear_log_locked(sensor_state& state) {
    state.logOutput.clear();
    state.log_chars = 0;
    // The two quotes of an empty JSON string.
    state.output_reply_size = 2;
    // Bytes left here would be joined to the first text of the new log and spoil its count.
    state.output_held.clear();
}

namespace {

// Walks the output entries that stood when it began, escaping a part at a time.
class output_maker {
  public:
    // Reads the entry count without locking, so the caller must hold state.mutex, as
    // sensor_output_made does. Entries added later are left out, which keeps the reply at the
    // length announced for it.
    explicit output_maker(const sensor_state& state)
        : state_(state), entries_(state.logOutput.size()) {}

    // Takes the lock itself, so it must not be called with it held. A part is empty only after the
    // end: the last one carries at least the closing quote, and one before it holds nearly 64 KiB
    // of text. An empty log gives both quotes in a single part.
    std::string next() {
        if (done_) return {};
        std::string out;
        if (!opened_) {
            out += '"';
            opened_ = true;
        }
        std::string raw = std::move(carry_);
        {
            std::lock_guard lock(state_.mutex);
            // Cleared meanwhile (a damaged history file): the reply is cut short.
            if (state_.logOutput.size() < entries_)
                throw std::runtime_error("the output was cleared");
            while (entry_ < entries_ && raw.size() < part_size) {
                const std::string& text = state_.logOutput[entry_];
                // Long entries are split: one of 100000 bytes, met with nothing carried, gives
                // 65536 bytes to this part and 34464 to the next.
                const std::size_t n = std::min(text.size() - offset_, part_size - raw.size());
                raw.append(text, offset_, n);
                offset_ += n;
                // Also true at once for an empty entry, which is stepped over; without that the
                // loop would never end.
                if (offset_ == text.size()) {
                    ++entry_;
                    offset_ = 0;
                }
            }
        }
        const bool last = entry_ == entries_;
        // Only the last part is escaped with nothing held back, since no later bytes can complete
        // a cut character.
        carry_ = raw.substr(append_json_chars(out, raw, !last));
        if (last) {
            out += '"';
            done_ = true;
        }
        return out;
    }

  private:
    static constexpr std::size_t part_size = 64 * 1024;
    const sensor_state& state_;
    const std::size_t entries_;
    std::size_t entry_ = 0;
    std::size_t offset_ = 0;  // into entry_
    std::string carry_;       // bytes that may be a character cut between two parts
    bool opened_ = false;
    bool done_ = false;
};

}  // namespace

// The size and the maker's entry count are taken in one hold of the lock, so both describe the
// same output. The maker keeps a reference to the state, which must therefore outlive the returned
// body.
made_body sensor_output_made(const sensor_state& state) {
    std::lock_guard lock(state.mutex);
    std::string held;
    // The bytes not counted yet are still sent at the reply's end, so their escaped length is
    // added here.
    append_json_chars(held, state.output_held);
    // std::function needs a callable it can copy; through the shared pointer all copies go on from
    // the same position.
    return {state.output_reply_size + held.size(),
            [maker = std::make_shared<output_maker>(state)] { return maker->next(); }};
}

std::string sensor_output_reply(const sensor_state& state, std::size_t since) {
    std::string body;
    if (since == 0) {
        const auto made = sensor_output_made(state);
        reserve_reply(body, made.size);
        for (std::string part = made.next(); !part.empty(); part = made.next()) body += part;
        return body;
    }
    std::string tail;
    {
        std::lock_guard lock(state.mutex);
        // An offset at or past the end leaves the tail empty, and the reply is an empty JSON
        // string.
        if (since < state.log_chars) {
            // A tail: clients ask for what they have not seen yet.
            reserve_reply(tail, state.log_chars - since);
            std::size_t start = 0;
            for (const auto& entry : state.logOutput) {
                const std::size_t end = start + entry.size();
                // With entries "abc" and "defg" and since 4, the first ends at 3 and is passed
                // over; the second starts at 3, so one character is skipped and "efg" is appended.
                if (end > since) {
                    const std::size_t skip = since > start ? since - start : 0;
                    tail.append(entry, skip);
                }
                start = end;
            }
        }
    }
    append_json_string(body, tail);
    return body;
}

// Copies the last record and the status under the lock and formats them after releasing it, so
// that writers do not wait for the formatting. The object's text is then encoded again as a JSON
// string, so a client has to parse twice.
std::string latest_data_reply(const sensor_state& state) {
    record last{};
    sensor_status status;
    {
        std::lock_guard lock(state.mutex);
        if (state.pH.empty()) return std::string(no_data_reply);
        last = {state.updatedTime.back(), state.pH.back(), state.temperature.back(),
                state.salinity.back(), state.conductivity.back()};
        status = state.sensorStatus;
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
    // Left out altogether until it is set, unlike the two texts above, which show as null.
    if (status.transducer_health_code) {
        text += ", \"Transducer Health Code\": ";
        append_json_string(text, *status.transducer_health_code);
    }
    text += '}';
    std::string body;
    append_json_string(body, text);
    return body;
}

namespace {

// The first part opens the JSON string and the last closes it, so quotes in between are escaped.
// add_reading_arrays writes parts 0 to 3, its caller 4 and 5.
constexpr std::string_view chart_parts[] = {R"("{\"pH\": [)",        R"(], \"Temperature\": [)",
                                            R"(], \"Salinity\": [)", R"(], \"Conductivity\": [)",
                                            R"(], \"TimeAxis\": [)", R"(]}")"};

// The four readings' arrays from record `from` on, each after its part of `parts`: the bytes
// encoded when the records were stored for the whole series, encoded afresh for a tail (clients
// ask for few records at a time). Numbers read the same inside a JSON string and outside one.
void add_reading_arrays(text_pieces& reply, const sensor_state& state, std::size_t from,
                        const std::string_view (&parts)[6]) {
    // Both tables must keep the order of `parts`, or readings would appear under another
    // quantity's name.
    const growing_text* stored[] = {&state.chart_ph, &state.chart_temperature,
                                    &state.chart_salinity, &state.chart_conductivity};
    const std::vector<double>* columns[] = {&state.pH, &state.temperature, &state.salinity,
                                            &state.conductivity};
    for (std::size_t i = 0; i < 4; ++i) {
        reply.add_static(parts[i]);
        if (from == 0) {
            stored[i]->add_to(reply);
            continue;
        }
        std::string array;
        // A `from` at or past the end adds nothing, which leaves an empty array between its
        // brackets.
        for (std::size_t r = from; r < columns[i]->size(); ++r) {
            append_chart_entry(array, (*columns[i])[r]);
        }
        reply.add_owned(std::move(array));
    }
}

}  // namespace

text_pieces chart_data_reply(const sensor_state& state, std::size_t since) {
    text_pieces reply;
    std::lock_guard lock(state.mutex);
    // Only a series without records gets this text; a since past the end of a filled one gets the
    // usual object with empty arrays.
    if (state.pH.empty()) {
        reply.add_static(no_data_reply);
        return reply;
    }
    add_reading_arrays(reply, state, since, chart_parts);
    reply.add_static(chart_parts[4]);
    if (since == 0) {
        state.chart_time.add_to(reply);
    } else {
        std::string times;
        for (std::size_t i = since; i < state.updatedTime.size(); ++i) {
            append_chart_entry(times, state.updatedTime[i]);
        }
        reply.add_owned(std::move(times));
    }
    reply.add_static(chart_parts[5]);
    return reply;
}

namespace {

// The plain reply's members.
constexpr std::string_view series_parts[] = {R"(, "pH": [)",        R"(], "Temperature": [)",
                                             R"(], "Salinity": [)", R"(], "Conductivity": [)",
                                             R"(], "Time": [)",     R"(]})"};

}  // namespace

text_pieces chart_series_reply(const sensor_state& state, std::size_t since) {
    text_pieces reply;
    std::lock_guard lock(state.mutex);
    const std::size_t count = state.pH.size();
    // Clamped so that count - from below cannot wrap round. With 3 records and since 10 the reply
    // says "since": 3 and its arrays are empty.
    const std::size_t from = std::min(since, count);
    reply.add_owned(R"({"records": )" + std::to_string(count) + R"(, "since": )" +
                    std::to_string(from));
    add_reading_arrays(reply, state, from, series_parts);
    // Times as numbers: reading a million timestamp texts costs a browser more than the rest.
    std::string times;
    // Room for ten digits, as in 1709647629, and the ", " between entries.
    times.reserve((count - from) * 12);
    char number[24];
    for (std::size_t i = from; i < count; ++i) {
        if (i != from) times += ", ";
        const auto end =
            std::to_chars(number, number + sizeof number, state.updatedTime[i].seconds).ptr;
        times.append(number, end);
    }
    reply.add_static(series_parts[4]);
    reply.add_owned(std::move(times));
    reply.add_static(series_parts[5]);
    return reply;
}

std::string sensor_output_tail_reply(const sensor_state& state, std::size_t chars) {
    std::string tail;
    std::size_t start = 0;
    std::size_t end = 0;
    {
        std::lock_guard lock(state.mutex);
        end = state.log_chars;
        // Asking for more than the log holds gives all of it; a plain subtraction would wrap
        // round.
        start = end > chars ? end - chars : 0;
        // Only the entries that reach into the tail are touched, newest first.
        std::size_t entries_end = end;
        auto first = state.logOutput.size();
        // Leaves entries_end at the offset where entry `first` begins. With three entries of 5
        // bytes and chars 7, start is 8 and the walk stops at the second entry with entries_end 5;
        // the loop below then skips 3 of its bytes and appends 2 + 5 = 7.
        while (first > 0 && entries_end > start) {
            --first;
            entries_end -= state.logOutput[first].size();
        }
        reserve_reply(tail, end - start);
        for (std::size_t i = first; i < state.logOutput.size(); ++i) {
            const auto& entry = state.logOutput[i];
            const std::size_t skip = start > entries_end ? start - entries_end : 0;
            // The min keeps the position within the entry; append throws for one past its end.
            tail.append(entry, std::min(skip, entry.size()));
            entries_end += entry.size();
        }
    }
    // Never begin inside a UTF-8 character.
    std::size_t lead = 0;
    while (lead < tail.size() && (static_cast<unsigned char>(tail[lead]) & 0xC0) == 0x80) ++lead;
    // Start moves on with the dropped bytes, so it is still the offset of the first byte sent.
    std::string body = "{\"start\": " + std::to_string(start + lead) +
                       ", \"end\": " + std::to_string(end) + ", \"text\": ";
    // A guess of one extra byte in eight for escapes, plus the quotes; the string grows by itself
    // if that is too little.
    reserve_reply(body, body.size() + tail.size() + tail.size() / 8 + 2);
    append_json_string(body, std::string_view(tail).substr(lead));
    body += "}";
    return body;
}

}  // namespace qel
