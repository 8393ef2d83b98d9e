/*
 * Builds the two routes over the run's event log: one pages through events from an index on, the
 * other checks a user's note, charges it to the sender's share, stores it and answers with the
 * event it became. Both handlers hold a pointer to the store, so it must outlive the returned
 * routes. Events leave both in the same JSON shape, and refusals are thrown as exceptions rather
 * than returned.
 */
#include "api/lab_routes.hpp"

#include <spdlog/spdlog.h>

#include <cmath>

#include "access/rate_limit.hpp"
#include "api/route_making.hpp"
#include "base/refusal.hpp"
#include "base/text.hpp"
#include "driver/commands.hpp"
#include "store/sensor_store.hpp"

namespace qel::api {
namespace {

// {"id": 3, "time": "2024-03-05 14:07:09", "record": 120, "kind": "abrade", "text": "...",
//  "account": "alice"}
// "account" only where someone asked for it, as events of older files never say.
nlohmann::json event_json(const sensor_event& e) {
    nlohmann::json event = {{"id", e.id},
                            {"time", format_timestamp(e.time)},
                            {"record", e.record},
                            {"kind", e.kind},
                            {"text", e.text}};
    // Left out rather than sent as null, so a client tests whether the key is there.
    if (e.account) event["account"] = *e.account;
    return event;
}

}  // namespace

void check_note_text(std::string_view text) {
    auto refuse = [](std::string why) { throw refusal(refusal_kind::invalid, std::move(why)); };
    if (text.empty()) refuse("text must not be empty");
    if (!is_valid_utf8(text)) refuse("text must be UTF-8");
    if (holds_control_character(text)) refuse("text must not hold control characters");
    // Counts characters, not bytes: 500 times "é" takes 1000 bytes and still passes, a 501st
    // character is refused.
    if (utf8_characters(text) > max_note_characters) {
        refuse("text must be at most " + std::to_string(max_note_characters) + " characters");
    }
}

std::vector<route> lab_routes(sensor_store& store) {
    sensor_store* s = &store;
    // Another computer's notes are a fair share: a script looping them cannot fill the file.
    auto shares = std::make_shared<access::rate_limit>(notes_per_client, notes_in_all);
    const nlohmann::json event_schema = {{"type", "object"}};
    std::vector<route> routes;

    route events =
        get("/getEvents", "get_events",
            "The current run's events from index since on: {\"next\": 4, \"events\": [{\"id\", "
            "\"time\", \"record\", \"kind\", \"text\"}]}; go on with since=next",
            {{"type", "object"}}, [s](const call& c) {
                const auto page = s->events_since(c.index("since"));
                nlohmann::json list = nlohmann::json::array();
                for (const auto& e : page.events) list.push_back(event_json(e));
                return reply({{"next", page.next}, {"events", std::move(list)}});
            });
    events.query.push_back(
        {"since", false, param_kind::index, "Index into the run's events: only those from it on"});
    routes.push_back(events);

    // The handler holds the limiter by shared pointer, so copies of this route, such as the one
    // push_back makes, draw on the same counts.
    route note = post("/addNote", "add_note",
                      "Add a user's note to the run at a record (default: the latest)",
                      body_kind::none, event_schema, [s, shares](const call& c) {
                          // Kept in a named string because text is only a view into it. The
                          // dereference needs the parameter to be there, which its entry below
                          // declares as required.
                          const std::string asked = *c.query("text");
                          const std::string_view text = trim(asked);
                          // Checked after trimming, so a note of blanks alone counts as empty. It
                          // also comes before the share is spent: a refused text costs the client
                          // nothing.
                          check_note_text(text);
                          if (c.account != "local") shares->spend_or_refuse(c.account, "notes");
                          std::optional<std::size_t> record;
                          if (c.query("record")) record = c.index("record");
                          std::optional<std::int64_t> time;
                          if (const auto asked_time = c.query("time")) {
                              const auto value = parse_decimal(*asked_time);
                              // NaN and infinity must be turned away here, as converting them to
                              // an integer below is undefined.
                              if (!value || !std::isfinite(*value)) {
                                  throw refusal(refusal_kind::invalid,
                                                "time must be a number of seconds", "time");
                              }
                              // Rounds down, also below zero: 12.9 becomes 12 and -0.5 becomes -1,
                              // where a plain cast would give 0.
                              time = static_cast<std::int64_t>(std::floor(*value));
                          }
                          const auto added = s->add_note(std::string(text), record, time);
                          s->sync();
                          spdlog::info("Note at record {}: {}", added.record, added.text);
                          return reply(event_json(added));
                      });
    note.query.push_back({"text", true, param_kind::text, "The note, 1 to 500 characters"});
    note.query.push_back({"record", false, param_kind::index,
                          "The record it is about, from 0 to the record count (default: the "
                          "count, after the latest)"});
    note.query.push_back({"time", false, param_kind::text,
                          "Instead of record: a time of the sensor's clock in seconds, as "
                          "getChartSeries gives them; the note is placed at the last record at or "
                          "before it"});
    routes.push_back(note);
    return routes;
}

}  // namespace qel::api
