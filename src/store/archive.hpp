#pragma once
// What the store hands to a file and reads back from it when it no longer holds it: the older
// records of a run and the older entries of the sensor log. The store keeps only a recent tail
// in memory when it has an archive; whatever it dropped, the archive holds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.hpp"
#include "store/summary.hpp"

namespace qel {

// Where an entry of the sensor log sits in the joined log and in the whole-output reply (the
// log as one JSON string).
struct output_place {
    std::uint64_t at = 0;     // characters of the joined log before it
    std::uint64_t esc = 1;    // reply bytes before its first whole character (the quote counted)
    std::uint32_t carry = 0;  // bytes of a character cut at its start, held from the entry before
    friend bool operator==(const output_place&, const output_place&) = default;
};

struct output_entry {
    std::string text;
    output_place place;
};

// Follows the log on by `text` from `place`, where `held` holds the bytes of a character cut at
// the end of what came before (and afterwards those cut at the end of `text`): the place of the
// next entry.
//   {0, 1, 0} + "ab\xc3" => {3, 3, 1}, held "\xc3";  then + "\xa9" => {4, 9, 0}, held ""
output_place follow_output(output_place place, std::string& held, std::string_view text);

// A record as the archive keeps it, for those who send records on (MQTT): its id grows with
// every record stored, across runs.
struct archived_record {
    std::int64_t id = 0;
    record values;
    record_codes codes;
    int sensor_status = 0;
    int transducer_status = 0;
};

// Read by reply makers outside the store's lock, from any thread. Each call reads a snapshot of
// its own, so none is held longer than the call. Throws what the file throws; a reply that meets
// it is cut short.
class store_archive {
  public:
    virtual ~store_archive() = default;
    // Records [first, end) of run `run` by their position in it; fewer past the run's end.
    virtual std::vector<record> records(std::int64_t run, std::uint64_t first,
                                        std::uint64_t end) = 0;
    // One field of records [first, end) of run `run`: a reading (0 to 3: pH, temperature,
    // salinity, conductivity; NaN where none) or, for 4, the time in seconds. Replies made one
    // field at a time read no more of the file than that field.
    virtual std::vector<double> field(std::int64_t run, int field, std::uint64_t first,
                                      std::uint64_t end) = 0;
    // The run's complete summary blocks of `level`, indexes [first, end).
    virtual std::vector<summary::block> blocks(std::int64_t run, int level, std::uint64_t first,
                                               std::uint64_t end) = 0;
    // Sensor-log entries [first, end) by index from the first ever; fewer past the end.
    virtual std::vector<output_entry> output(std::uint64_t first, std::uint64_t end) = 0;
    // The index of the entry holding character `at` of the joined log (the last one starting at
    // or before it).
    virtual std::uint64_t output_holding_char(std::uint64_t at) = 0;
    // The index of the last entry starting at or before byte `esc` of the whole-output reply with
    // no cut character at its start: escaping may begin there afresh.
    virtual std::uint64_t output_holding_reply_byte(std::uint64_t esc) = 0;
    // Records stored after the one with id `after`, in the order stored, at most `limit`.
    virtual std::vector<archived_record> records_after(std::int64_t after, std::size_t limit) = 0;
    // The quality flags (record_flag bits) of records [first, end) of run `run`.
    virtual std::vector<unsigned> filed_flags(std::int64_t run, std::uint64_t first,
                                              std::uint64_t end) = 0;
    // The id of the last record stored, 0 before any.
    virtual std::int64_t last_record_id() = 0;
    // A position a sender keeps in the archive under its name (the id of the last record it
    // delivered), none before it set one; a new one is kept with the archive's next write.
    virtual std::optional<std::int64_t> mark(const std::string& name) = 0;
    virtual void set_mark(const std::string& name, std::int64_t id) = 0;
    // The newest entry of [first, end) holding `text`.
    virtual std::optional<std::string> latest_output_with(std::string_view text,
                                                          std::uint64_t first,
                                                          std::uint64_t end) = 0;
};

}  // namespace qel
