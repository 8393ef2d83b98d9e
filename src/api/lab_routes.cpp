/*
 * Builds two routes over one sensor store: one pages through the current run's events, the other
 * adds a user's note to them. A note is trimmed, checked, stored and synced before it is logged
 * and sent back, and both routes describe an event with the same JSON. The handlers keep a plain
 * pointer to the store, so the store must outlive the returned routes.
 */
#include "api/lab_routes.hpp"

#include <spdlog/spdlog.h>

#include "api/route_making.hpp"
#include "base/refusal.hpp"
#include "base/text.hpp"
#include "driver/commands.hpp"
#include "store/sensor_store.hpp"

namespace qel::api {
namespace {

// {"id": 3, "time": "2024-03-05 14:07:09", "record": 120, "kind": "abrade", "text": "..."}
nlohmann::json event_json(const sensor_event& e) {
    return {{"id", e.id},
            {"time", format_timestamp(e.time)},
            {"record", e.record},
            {"kind", e.kind},
            {"text", e.text}};
}

}  // namespace

void check_note_text(std::string_view text) {
    auto refuse = [](std::string why) { throw refusal(refusal_kind::invalid, std::move(why)); };
    if (text.empty()) refuse("text must not be empty");
    // Must come before the count below, which steps through the text by decoded lengths and so
    // relies on well-formed UTF-8.
    if (!is_valid_utf8(text)) refuse("text must be UTF-8");
    if (holds_control_character(text)) refuse("text must not hold control characters");
    // Counts characters, not bytes: "é" takes two bytes but moves the count by one, so 500 of them
    // still pass.
    std::size_t characters = 0;
    for (std::size_t pos = 0; pos < text.size(); ++characters) {
        pos += decode_utf8(text.substr(pos)).length;
    }
    if (characters > max_note_characters) {
        refuse("text must be at most " + std::to_string(max_note_characters) + " characters");
    }
}

std::vector<route> lab_routes(sensor_store& store) {
    sensor_store* s = &store;
    const nlohmann::json event_schema = {{"type", "object"}};
    std::vector<route> routes;

    route events =
        get("/getEvents", "get_events",
            "The current run's events from index since on: {\"next\": 4, \"events\": [{\"id\", "
            "\"time\", \"record\", \"kind\", \"text\"}]}; go on with since=next",
            {{"type", "object"}}, [s](const call& c) {
                // The store returns the index to go on from together with the events, so both
                // halves of the reply come from one call.
                const auto page = s->events_since(c.index("since"));
                nlohmann::json list = nlohmann::json::array();
                for (const auto& e : page.events) list.push_back(event_json(e));
                return reply({{"next", page.next}, {"events", std::move(list)}});
            });
    events.query.push_back(
        {"since", false, param_kind::index, "Index into the run's events: only those from it on"});
    routes.push_back(events);

    route note = post("/addNote", "add_note",
                      "Add a user's note to the run at a record (default: the latest)",
                      body_kind::none, event_schema, [s](const call& c) {
                          // Kept in a string of its own because the trimmed view below points into
                          // it until the note is stored.
                          const std::string asked = *c.query("text");
                          const std::string_view text = trim(asked);
                          check_note_text(text);
                          std::optional<std::size_t> record;
                          // Stays empty when the client names no record, which leaves the default
                          // to the store.
                          if (c.query("record")) record = c.index("record");
                          const auto added = s->add_note(std::string(text), record);
                          s->sync();
                          spdlog::info("Note at record {}: {}", added.record, added.text);
                          return reply(event_json(added));
                      });
    note.query.push_back({"text", true, param_kind::text, "The note, 1 to 500 characters"});
    note.query.push_back({"record", false, param_kind::index,
                          "The record it is about, from 0 to the record count (default: the "
                          "count, after the latest)"});
    routes.push_back(note);
    return routes;
}

}  // namespace qel::api
