/*
 * Builds the routes that read and change a run's units, metadata, calibration checks and due days,
 * and that give out its record flags and events. A request's JSON members pass through small
 * checkers that return a plain value or throw a refusal, then reach the sensor store or the
 * history file, and the result goes back as JSON or CSV. Handlers that change the store do so only
 * after the whole body has been checked, and call sync before they reply. The handlers keep plain
 * pointers to the store and the history, so both must outlive the routes. The history may be null,
 * and this is looked at per call, not when the routes are built.
 */
#include "api/run_routes.hpp"

#include <spdlog/spdlog.h>

#include <cmath>

#include "api/lab_routes.hpp"
#include "api/route_making.hpp"
#include "base/refusal.hpp"
#include "base/text.hpp"
#include "store/sensor_store.hpp"

namespace qel::api {
namespace {

// The field goes out twice, at the head of the message ("tolerance is needed") and as a value of
// its own. Callers rely on this never returning: they dereference optionals right after it, and
// time_member ends in it without a return.
[[noreturn]] void refuse(const std::string& field, const std::string& why) {
    throw refusal(refusal_kind::invalid, field + " " + why, field);
}

// A text member: a string (trimmed; empty is none), or null for none.
std::optional<std::string> text_member(const nlohmann::json& value, const std::string& field) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) refuse(field, "must be text");
    // Trimming comes before the empty test, so "   " counts as none, just like null.
    const std::string text(trim(value.get_ref<const std::string&>()));
    if (text.empty()) return std::nullopt;
    return text;
}

// A number member, finite; null for none.
std::optional<double> number_member(const nlohmann::json& value, const std::string& field) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_number()) refuse(field, "must be a number");
    const double number = value.get<double>();
    // Without this a NaN would pass later range tests such as `*tolerance < 0`, which is false for
    // NaN.
    if (!std::isfinite(number)) refuse(field, "must be a number");
    return number;
}

// "2026-12-15 04:02:00", "2026-12-15T04:02" (seconds 0) as a local time.
local_time time_member(const nlohmann::json& value, const std::string& field) {
    if (!value.is_string()) refuse(field, "must be a time as YYYY-MM-DD HH:MM:SS");
    const std::string& text = value.get_ref<const std::string&>();
    auto digits = [&](std::size_t at, std::size_t count) -> std::optional<int> {
        // The digits are read whether or not the shape fits, so this bound is what keeps a short
        // text from being read past its end: for "2026" the month at 5 gives nothing.
        if (at + count > text.size()) return std::nullopt;
        int n = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            n = n * 10 + (text[i] - '0');
        }
        return n;
    };
    // The length is tested first and the && stops there, so the fixed positions are only looked at
    // in a text of 16 or 19 characters.
    const bool shape = (text.size() == 16 || text.size() == 19) && text[4] == '-' &&
                       text[7] == '-' && (text[10] == ' ' || text[10] == 'T') && text[13] == ':' &&
                       (text.size() == 16 || text[16] == ':');
    const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2),
               minute = digits(14, 2);
    const auto second = text.size() == 19 ? digits(17, 2) : std::optional<int>(0);
    if (shape && year && month && day && hour && minute && second) {
        // Digits in the right places can still name no real time; when make_local_time gives
        // nothing, control falls through to the same refusal as for a wrong shape.
        if (const auto t = make_local_time({*year, *month, *day, *hour, *minute, *second})) {
            return *t;
        }
    }
    refuse(field, "must be a time as YYYY-MM-DD HH:MM:SS");
}

// A default-built json is null, so an absent text is sent as null and its key stays in the reply.
nlohmann::json optional_json(const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json();
}

nlohmann::json check_json(const calibration_check& c) {
    return {{"id", c.id},
            {"run", c.run},
            {"record", c.record},
            {"time", format_timestamp(c.time)},
            {"quantity", quantity_keys[c.quantity]},
            {"standard", c.standard},
            {"reading", c.reading},
            {"temperature", c.temperature ? nlohmann::json(*c.temperature) : nlohmann::json()},
            {"tolerance", c.tolerance},
            {"passed", c.passed},
            {"operator", optional_json(c.operator_name)},
            {"note", optional_json(c.note)}};
}

// Judged at the moment of the call, since due_now is given the present local time. A quantity
// without a state is left out, so the object may be empty but is never null.
nlohmann::json due_json(const sensor_store& store) {
    nlohmann::json all = nlohmann::json::object();
    const auto states = store.due_now(now_local());
    for (std::size_t q = 0; q < quantities; ++q) {
        if (!states[q]) continue;
        const auto& s = *states[q];
        auto time = [](const std::optional<local_time>& t) {
            return t ? nlohmann::json(format_timestamp(*t)) : nlohmann::json();
        };
        all[std::string(quantity_keys[q])] = {{"days", s.days},
                                              {"last_passed", time(s.last_passed)},
                                              {"due", time(s.due)},
                                              {"overdue", s.overdue}};
    }
    return all;
}

// Quantities without a number of days are left out, not sent as null: after {"temperature": null}
// has been set, the answer has no "temperature" key.
nlohmann::json due_days_json(const calibration_due& due) {
    nlohmann::json all = nlohmann::json::object();
    for (std::size_t q = 0; q < quantities; ++q) {
        if (due.days[q]) all[std::string(quantity_keys[q])] = *due.days[q];
    }
    return all;
}

// The quantity a member names by its key; refused otherwise.
std::size_t quantity_member(const std::string& key, const std::string& field) {
    const auto q = quantity_index(key);
    // Tests whether an index was found, not its value, so the first quantity with index 0 is
    // accepted.
    if (!q) refuse(field, "must be ph, temperature, salinity or conductivity");
    return *q;
}

constexpr std::size_t max_flags_per_call = 10'000;

}  // namespace

// Handlers call this when a request comes in, so the routes exist even with the history off, and a
// null becomes a conflict refusal instead of being dereferenced.
storage::history& history_of(storage::history* history) {
    if (!history)
        throw refusal(refusal_kind::conflict,
                      "the history file is off (data_file= in qel.properties)");
    return *history;
}

// The name is put between the quotes as it is, without escaping, so callers must pass one free of
// quotes and line breaks.
std::string attachment(const std::string& file_name) {
    return "attachment; filename=\"" + file_name + "\"";
}

// A run counts as current exactly when it has no end time. Times go through iso_local here but
// through format_timestamp in check_json, so don't take the two forms for interchangeable.
nlohmann::json run_json(const storage::run_info& run) {
    auto time = [](const std::optional<local_time>& t) -> nlohmann::json {
        if (!t) return nullptr;
        return iso_local(*t);
    };
    return {{"id", run.id},
            {"started", time(run.started)},
            {"ended", time(run.ended)},
            {"current", !run.ended},
            {"records", run.records},
            {"serial_number", optional_json(run.serial_number)},
            {"firmware", optional_json(run.firmware)},
            {"units", storage::units_object(run.units)},
            {"info", storage::details_object(run.details)}};
}

std::vector<route> run_routes(sensor_store& store, storage::history* history) {
    // The handlers run long after this function has returned, so they capture this pointer and
    // `history` by value.
    sensor_store* s = &store;
    std::vector<route> routes;
    const nlohmann::json object_schema = {{"type", "object"}};

    routes.push_back(get("/getUnits", "get_units",
                         "The current run's units by quantity: {\"ph\": \"\", \"temperature\": "
                         "\"°C\", \"salinity\": \"PSU\", \"conductivity\": \"mS/cm\"}",
                         object_schema,
                         [s](const call&) { return reply(storage::units_object(s->units())); }));

    routes.push_back(post(
        "/setUnits", "set_units",
        "Set units of the current run (any of ph, temperature, salinity, conductivity: 0 to 16 "
        "characters); a new run takes them. Answers all of them",
        body_kind::object, object_schema, [s](const call& c) {
            // Starting from the present units keeps those the body doesn't name: {"salinity":
            // "PSU"} changes one. All changes gather in this copy, so a refusal in the loop leaves
            // the store as it was. Keys that are no quantity are ignored.
            run_units units = s->units();
            for (std::size_t q = 0; q < quantities; ++q) {
                const std::string key(quantity_keys[q]);
                const auto it = c.body.find(key);
                if (it == c.body.end()) continue;
                if (!it->is_string()) refuse(key, "must be text");
                // Not read with text_member, because an empty unit is a real value here and must
                // not turn into none.
                const std::string unit(trim(it->get_ref<const std::string&>()));
                check_unit(key, unit);
                units.of[q] = unit;
            }
            const auto set = s->set_units(units);
            // Before the reply, so that if sync throws the caller is not told of success.
            s->sync();
            return reply(storage::units_object(set));
        }));

    // Held in a local because push_back copies the route: its query parameters must be added
    // before that. The same goes for `checks`, `flags` and `events` below.
    route info =
        post("/setRunInfo", "set_run_info",
             "Set a run's metadata (name, site, latitude, longitude, depth, operator, "
             "description; null clears one); answers the run",
             body_kind::object, object_schema, [s, history](const call& c) {
                 auto& h = history_of(history);
                 const auto id = static_cast<std::int64_t>(c.index("id"));
                 // Kept in a named local since `it` points into it and is still read for the old
                 // details further down.
                 const auto runs = h.runs();
                 const auto it = std::find_if(runs.begin(), runs.end(),
                                              [&](const auto& r) { return r.id == id; });
                 if (it == runs.end()) {
                     throw refusal(refusal_kind::not_found, "no run " + std::to_string(id));
                 }
                 const run_details details = storage::apply_details(c.body, it->details);
                 const auto run = h.set_details(id, details);
                 // Only a run that hasn't ended gets an event in the store; changing the metadata
                 // of a finished run leaves the store alone. The event comes after set_details, so
                 // a failed change leaves none.
                 if (!run.ended) {
                     s->add_event("run", "Run " + std::to_string(id) + " metadata set");
                     s->sync();
                 }
                 return reply(run_json(run));
             });
    info.query.push_back({"id", true, param_kind::index, "The run's id, from /getRuns"});
    routes.push_back(info);

    routes.push_back(post(
        "/addCalibration", "add_calibration",
        "Record a calibration check of the current run: {\"quantity\": \"ph\", \"standard\": "
        "7.00, \"tolerance\": 0.05} and optionally reading (default the latest record's), "
        "temperature, operator, note, time (default now); answers the check",
        body_kind::object, object_schema, [s](const call& c) {
            const auto& b = c.body;
            auto member = [&](const char* name) -> const nlohmann::json& {
                // One lasting null stands in for missing keys, so the reference returned stays
                // valid and a missing member is treated like an explicit null.
                static const nlohmann::json none;
                const auto it = b.find(name);
                return it == b.end() ? none : *it;
            };
            sensor_store::check_request asked;
            if (!member("quantity").is_string()) {
                refuse("quantity", "must be ph, temperature, salinity or conductivity");
            }
            asked.quantity = quantity_member(member("quantity").get<std::string>(), "quantity");
            const auto standard = number_member(member("standard"), "standard");
            if (!standard) refuse("standard", "is needed: the standard's value");
            const auto tolerance = number_member(member("tolerance"), "tolerance");
            if (!tolerance) refuse("tolerance", "is needed");
            if (*tolerance < 0) refuse("tolerance", "must be at least 0");
            asked.standard = *standard;
            asked.tolerance = *tolerance;
            // Left empty when not given; the default is chosen in add_check, not here.
            asked.reading = number_member(member("reading"), "reading");
            asked.temperature = number_member(member("temperature"), "temperature");
            run_details texts;  // the operator is checked as the run's is
            texts.operator_name = text_member(member("operator"), "operator");
            check_details(texts);
            asked.operator_name = texts.operator_name;
            if (auto note = text_member(member("note"), "note")) {
                try {
                    check_note_text(*note);
                } catch (const refusal& e) {
                    // Drops the first five characters, the length of "note ", because refuse puts
                    // the field name in front again. This relies on check_note_text starting its
                    // messages that way.
                    refuse("note", std::string(e.what()).substr(5));
                }
                asked.note = std::move(note);
            }
            // Null must be sorted out first, as time_member would refuse it.
            if (!member("time").is_null()) asked.time = time_member(member("time"), "time");
            const auto check = s->add_check(asked);
            s->sync();
            // The text is passed as an argument, not as the format, so braces in it are printed
            // and not parsed.
            spdlog::info("{}", check_text(check));
            return reply(check_json(check));
        }));

    route checks = get(
        "/getCalibrations", "get_calibrations",
        "A run's calibration checks, oldest first, and how each checked quantity stands: "
        "{\"checks\": [...], \"due\": {\"ph\": {\"days\", \"last_passed\", \"due\", \"overdue\"}}}",
        object_schema, [s, history](const call& c) {
            const std::int64_t current = s->snapshot().run;
            const auto run = c.query("run") ? static_cast<std::int64_t>(c.index("run")) : current;
            std::vector<calibration_check> list;
            // With the history on, even the current run's checks come from it. With it off, only
            // the current run can be answered: if that is 7, run=7 is read from the store and
            // run=3 is refused.
            if (history) {
                list = history->checks(run);
            } else if (run == current) {
                list = s->checks();
            } else {
                // Called only for its throw: `history` is null here, so no empty list goes out as
                // if the run had no checks.
                history_of(history);
            }
            // Made an array explicitly so that a run without checks answers [] and not null.
            nlohmann::json all = nlohmann::json::array();
            for (const auto& check : list) all.push_back(check_json(check));
            // "due" tells how things stand now in the store, whichever run was asked for.
            return reply({{"checks", std::move(all)}, {"due", due_json(*s)}});
        });
    checks.query.push_back({"run", false, param_kind::index, "The run's id (default the current)"});
    routes.push_back(checks);

    routes.push_back(get("/getCalibrationDue", "get_calibration_due",
                         "Days after a passing check before the next is due, by quantity: "
                         "{\"ph\": 30}; a quantity not named is not checked",
                         object_schema,
                         [s](const call&) { return reply(due_days_json(s->due())); }));

    routes.push_back(
        post("/setCalibrationDue", "set_calibration_due",
             "Set the days (1 to 3650) after which a quantity's next check is due, null for not "
             "checked: {\"ph\": 30, \"temperature\": null}; answers all of them",
             body_kind::object, object_schema, [s](const call& c) {
                 // As with the units, a copy is changed and stored only once every member has
                 // passed. A missing key keeps its days, while null clears them.
                 calibration_due due = s->due();
                 for (std::size_t q = 0; q < quantities; ++q) {
                     const std::string key(quantity_keys[q]);
                     const auto it = c.body.find(key);
                     if (it == c.body.end()) continue;
                     if (it->is_null()) {
                         due.days[q].reset();
                         continue;
                     }
                     // The type test must come first, as get would throw on a text. It also
                     // refuses 30.0, which is no integer in JSON terms here. A number too big for
                     // int64, such as 18446744073709551615, turns into -1 and fails the lower
                     // bound.
                     if (!it->is_number_integer() || it->get<std::int64_t>() < 1 ||
                         it->get<std::int64_t>() > max_due_days) {
                         refuse(key, "must be whole days, 1 to " + std::to_string(max_due_days) +
                                         ", or null");
                     }
                     due.days[q] = static_cast<int>(it->get<std::int64_t>());
                 }
                 s->set_due(due);
                 s->sync();
                 // Read back from the store, so the answer shows what is held there and not what
                 // was sent.
                 return reply(due_days_json(s->due()));
             }));

    route flags =
        get("/getRecordFlags", "get_record_flags",
            "The quality flags of a run's records by position (at most 10000): {\"from\": 0, "
            "\"flags\": [\"ok\", \"health|gap\"]}",
            object_schema, [history](const call& c) {
                const auto id = static_cast<std::int64_t>(c.index("id"));
                const std::size_t from = c.index("from");
                // Both ends are inclusive, hence the - 1: from 20000 the default is 29999, a full
                // 10000 records.
                const std::size_t to = c.index("to", from + max_flags_per_call - 1);
                // Must precede the subtraction below: these are unsigned, so 3 - 5 would wrap to a
                // huge number and be refused with the wrong reason.
                if (to < from) refuse("to", "must not be below from");
                if (to - from >= max_flags_per_call) {
                    refuse("to", "must be at most " + std::to_string(max_flags_per_call - 1) +
                                     " past from");
                }
                nlohmann::json list = nlohmann::json::array();
                // record_flags is given one past the last position, so 0 to 9999 is asked for as
                // 0, 10000. The range has been checked by now, so a bad one is refused as invalid
                // even while the history is off.
                for (const unsigned f : history_of(history).record_flags(id, from, to + 1)) {
                    list.push_back(flags_text(f));
                }
                return reply({{"from", from}, {"flags", std::move(list)}});
            });
    flags.query.push_back({"id", true, param_kind::index, "The run's id, from /getRuns"});
    flags.query.push_back({"from", false, param_kind::index, "The first record's position"});
    flags.query.push_back(
        {"to", false, param_kind::index, "The last record's position, inclusive"});
    routes.push_back(flags);

    route events = get("/getRunEventsCsv", "get_run_events_csv",
                       "A run's events, notes and calibration checks as CSV",
                       {{"type", "string"}, {"format", "text/csv"}}, [history](const call& c) {
                           const auto id = static_cast<std::int64_t>(c.index("id"));
                           reply r = reply::encoded(history_of(history).events_csv(id));
                           // Set after reply::encoded has built the reply, replacing whatever
                           // content type it had.
                           r.content_type = "text/csv; charset=utf-8";
                           r.headers.emplace_back(
                               "Content-Disposition",
                               attachment(storage::export_file_name(id, {}, "-events.csv")));
                           return r;
                       });
    events.query.push_back({"id", true, param_kind::index, "The run's id, from /getRuns"});
    routes.push_back(events);
    return routes;
}

}  // namespace qel::api
