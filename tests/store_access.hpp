#pragma once
// What tests read of the store, through its view: the log entries, one record, the status.
#include <string>
#include <vector>

#include "store/sensor_store.hpp"

namespace qel {

inline std::vector<std::string> log_of(const sensor_store& store) {
    return store.read([](const store_view& view) {
        std::vector<std::string> entries;
        for (std::size_t i = 0; i < view.output_entries(); ++i) {
            entries.push_back(view.output_entry(i));
        }
        return entries;
    });
}

inline record record_of(const sensor_store& store, std::size_t i) {
    return store.read([i](const store_view& view) { return view.record_at(i); });
}

inline sensor_status status_of(const sensor_store& store) { return store.snapshot().status; }

}  // namespace qel
