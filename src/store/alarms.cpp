/*
 * Compares readings with their limits and keeps the list of active alarms, at most one for each
 * pair of quantity and kind. Changes to the list's membership go through raise and clear, which
 * return nothing when the alarm already stood that way. Callers can therefore repeat a judgement
 * on each record and get back only the real changes, each with its message. There is no locking
 * here.
 */
#include "store/alarms.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace qel {

double quantity_value(const record& r, std::string_view quantity) {
    if (quantity == "pH") return r.ph;
    if (quantity == "Temperature") return r.temperature;
    if (quantity == "Salinity") return r.salinity;
    // Any name but the three above reads the conductivity, so pass only names from quantity_names.
    return r.conductivity;
}

bool crosses_limits(const record& r, const std::map<std::string, alarm_limits>& limits) {
    for (const auto& [quantity, l] : limits) {
        const double value = quantity_value(r, quantity);
        if (std::isnan(value)) continue;
        // A reading equal to its limit is within it: with a high limit of 8.48, 8.48 passes and
        // 8.52 crosses.
        if ((l.low && value < *l.low) || (l.high && value > *l.high)) return true;
    }
    return false;
}

// Six significant digits without trailing zeros, so 8.40 shows as "8.4" and 1234567 as
// "1.23457e+06".
std::string alarm_number(double value) { return fmt::format("{:g}", value); }

bool alarm_board::is_active(std::string_view quantity, std::string_view kind) const {
    return std::any_of(active_.begin(), active_.end(), [&](const alarm_state& a) {
        return a.quantity == quantity && a.kind == kind;
    });
}

std::optional<alarm_change> alarm_board::raise(alarm_state a) {
    // An alarm already active keeps its first time, reading and limit, and its acknowledgement.
    if (is_active(a.quantity, a.kind)) return std::nullopt;
    active_.push_back(a);
    // Copied before `a` is moved from: the braces below are evaluated left to right, so a.text
    // would be gone by the third member.
    std::string text = a.text;
    return alarm_change{std::move(a), true, std::move(text)};
}

std::optional<alarm_change> alarm_board::clear(std::string_view quantity, std::string_view kind,
                                               std::string text) {
    const auto it = std::find_if(active_.begin(), active_.end(), [&](const alarm_state& a) {
        return a.quantity == quantity && a.kind == kind;
    });
    if (it == active_.end()) return std::nullopt;
    // The change carries the alarm as it was raised, with the old reading, and must be copied
    // before the erase; only `text` tells of the clearing.
    alarm_change change{*it, false, std::move(text)};
    active_.erase(it);
    return change;
}

std::vector<alarm_change> alarm_board::judge(const record& r,
                                             const std::map<std::string, alarm_limits>& limits,
                                             local_time now) {
    std::vector<alarm_change> changes;
    auto add = [&](std::optional<alarm_change> c) {
        if (c) changes.push_back(std::move(*c));
    };
    // Goes through the quantities rather than the limits, so an alarm whose limit is no longer in
    // the map is still cleared.
    for (const std::string_view quantity : quantity_names) {
        const double value = quantity_value(r, quantity);
        if (std::isnan(value)) continue;
        const auto found = limits.find(std::string(quantity));
        const alarm_limits none;
        const alarm_limits& l = found == limits.end() ? none : found->second;
        const bool low = l.low && value < *l.low;
        const bool high = l.high && value > *l.high;
        const std::string q(quantity);
        const std::string shown = alarm_number(value);
        if (low) {
            add(raise({q, std::string(alarm_kinds::low), false, now, value, *l.low,
                       fmt::format("{} below {}: {}", q, alarm_number(*l.low), shown)}));
        } else {
            add(clear(q, alarm_kinds::low,
                      fmt::format("{} back above its low limit: {}", q, shown)));
        }
        // With a high limit of 8.48, a reading of 8.52 raises the alarm, 8.55 then changes nothing
        // (the alarm still shows 8.52), and 8.4 clears it. A reading of exactly 8.48 clears it
        // too, as there is no margin between raising and clearing.
        if (high) {
            add(raise({q, std::string(alarm_kinds::high), false, now, value, *l.high,
                       fmt::format("{} above {}: {}", q, alarm_number(*l.high), shown)}));
        } else {
            add(clear(q, alarm_kinds::high,
                      fmt::format("{} back below its high limit: {}", q, shown)));
        }
    }
    return changes;
}

std::vector<alarm_change> alarm_board::limits_set(const std::string& quantity,
                                                  const alarm_limits& limits, local_time) {
    std::vector<alarm_change> changes;
    if (!limits.low) {
        if (auto c = clear(quantity, alarm_kinds::low, quantity + " has no low limit any more")) {
            changes.push_back(std::move(*c));
        }
    }
    if (!limits.high) {
        if (auto c = clear(quantity, alarm_kinds::high, quantity + " has no high limit any more")) {
            changes.push_back(std::move(*c));
        }
    }
    return changes;
}

std::optional<alarm_change> alarm_board::set_sensor_alarm(std::string_view kind, bool active,
                                                          std::string text, local_time now) {
    return set_condition(std::string(sensor_quantity), kind, active, std::move(text), now);
}

std::optional<alarm_change> alarm_board::set_condition(std::string quantity, std::string_view kind,
                                                       bool active, std::string text,
                                                       local_time now) {
    if (active) {
        // No reading or limit goes with such an alarm. While it stays active, a later call with
        // another text or time does not update it.
        return raise({std::move(quantity), std::string(kind), false, now, {}, {}, std::move(text)});
    }
    return clear(quantity, kind, std::move(text));
}

bool alarm_board::acknowledge(std::string_view quantity, std::string_view kind) {
    for (auto& a : active_) {
        if (a.quantity == quantity && a.kind == kind) {
            // Lasts until the alarm is cleared; raised again, it starts unacknowledged.
            // Acknowledging twice also returns true.
            a.acknowledged = true;
            return true;
        }
    }
    return false;
}

}  // namespace qel
