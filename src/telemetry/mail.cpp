/*
 * Turns the smtp settings into a checked mail_config, and alarms into the text of a mail.
 * Composing has two stages: alarm_message, summary_message and test_message build a subject and a
 * body with plain line ends, then message_text adds the headers, encodes the subject and ends the
 * lines with CRLF. The functions share no changing state and send nothing; times, run and active
 * alarms come in as arguments. message_text relies on the address checks that read_mail_config
 * made.
 */
#include "telemetry/mail.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"
#include "base/version.hpp"
#include "telemetry/address.hpp"

namespace qel::telemetry {
namespace {

// Stands unquoted before the sender's address in From, so it must stay plain words without header
// punctuation.
constexpr std::string_view product = "QEL Sensors";

// "name@host": no blanks, control characters or the characters that end an address in a header.
bool is_address(std::string_view text) {
    const std::size_t at = text.rfind('@');
    // Needs something on both sides of the '@'; an empty text fails here too, which makes
    // smtp_from a required key.
    if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) return false;
    return !has_control(text, true) && text.find_first_of("<>,;\"()\\[]") == std::string_view::npos;
}

std::string joined(const std::vector<std::string>& items, std::string_view between) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += between;
        out += item;
    }
    return out;
}

// A header value on one line: a line break in a text would start a header of its own.
std::string one_line(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    return out;
}

// Packs three bytes into 24 bits and writes them as four digits of 6 bits, without line breaks.
std::string base64(std::string_view bytes) {
    static constexpr char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = 0;
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        for (std::size_t k = 0; k < 3; ++k) {
            group <<= 8;
            // Bytes past the end count as zero bits; the shift is still made, so that the real
            // ones sit at the top of the group.
            if (k < n) group |= static_cast<unsigned char>(bytes[i + k]);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            // n bytes fill n + 1 digits and '=' fills the rest: "M" (0x4d) gives 19 and 16, so
            // "TQ==".
            out += k <= n ? digits[(group >> (18 - 6 * k)) & 0x3f] : '=';
        }
    }
    return out;
}

// A subject as RFC 2047 encoded words when it is not plain ASCII, each word short enough for
// its line and never splitting a UTF-8 character.
std::string header_text(const std::string& text) {
    const bool ascii = std::none_of(text.begin(), text.end(),
                                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (ascii) return text;
    std::string out;
    std::size_t from = 0;
    while (from < text.size()) {
        // 45 bytes become 60 base64 digits; with the 12 characters around them a word is 72 long,
        // within the 75 that RFC 2047 allows.
        std::size_t end = std::min(text.size(), from + 45);
        // Steps back while the cut would fall on a continuation byte. Stopping at from + 1 keeps
        // at least one byte in each word, so that malformed text cannot make the outer loop stand
        // still.
        while (end < text.size() && end > from + 1 &&
               (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) {
            --end;
        }
        // The space makes the next line a continuation of this header; readers drop the blanks
        // between two encoded words, so the text joins up again.
        if (!out.empty()) out += "\r\n ";
        out += "=?UTF-8?B?" + base64(std::string_view(text).substr(from, end - from)) + "?=";
        from = end;
    }
    return out;
}

std::string run_text(const std::optional<std::int64_t>& run) {
    // Tests for presence, not value: a run numbered 0 is still printed as a number.
    return run ? std::to_string(*run) : "none (the history file is off)";
}

void list_active(std::string& body, const std::vector<alarm_state>& active) {
    if (active.empty()) {
        body += "No alarm is active now.\n";
        return;
    }
    body += fmt::format("Active now ({}):\n", active.size());
    for (const auto& a : active) {
        body += fmt::format("- {}, since {}{}\n", a.text, time_with_zone(a.since),
                            a.acknowledged ? " (acknowledged)" : "");
    }
}

// A line of two dashes and a space is the usual mark of a signature for mail programs, so the
// space at its end must stay.
std::string signature() { return fmt::format("\n-- \n{} {}\n", product, program_version()); }

}  // namespace

std::string mail_config::url() const {
    // split_server took the brackets off an IPv6 host; without them its colons would run into the
    // port: "::1" is shown as "[::1]:465".
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return fmt::format("{}://{}:{}", tls ? "smtps" : "smtp", shown, port);
}

mail_config_read read_mail_config(const properties& values) {
    const auto server = value_of(values, "smtp_server").value_or("");
    const auto to = value_of(values, "smtp_to").value_or("");
    // Neither key set means that mail is off, which is no error: no reason is given, unlike when
    // just one of them is set.
    if (server.empty() && to.empty()) return {};
    auto refuse = [](std::string why) { return mail_config_read{std::nullopt, std::move(why)}; };
    if (server.empty()) return refuse("smtp_to is set without smtp_server");
    if (to.empty()) return refuse("smtp_server is set without smtp_to");

    mail_config config;
    config.server = server;
    std::string rest = server;
    if (const std::size_t scheme_end = server.find("://"); scheme_end != std::string::npos) {
        const std::string scheme = ascii_lower(server.substr(0, scheme_end));
        if (scheme == "smtps") {
            config.tls = true;
        } else if (scheme != "smtp") {
            return refuse("smtp_server '" + server +
                          "': give a host name, smtp://host or smtps://host");
        }
        rest = server.substr(scheme_end + 3);
    }
    std::string why;
    const auto address = split_server(rest, "smtp_server", "smtp", server, why);
    if (!address) return refuse(why);
    config.host = address->host;
    // The well-known ports: 465 for TLS from the start, 587 for mail submission.
    config.port = address->port.value_or(config.tls ? 465 : 587);
    if (const auto port_text = value_of(values, "smtp_port"); port_text && !port_text->empty()) {
        const auto port = parse_whole_number(*port_text);
        if (!port || *port < 1 || *port > 65535) {
            return refuse("smtp_port '" + *port_text + "': the port must be 1 to 65535");
        }
        // Only a port written in the address can conflict, not the default: "host:2525" goes with
        // smtp_port 2525 but not with 587, while "host" takes either.
        if (address->port && *address->port != *port) {
            return refuse("smtp_port " + *port_text + " and the port in smtp_server differ");
        }
        config.port = static_cast<int>(*port);
    }

    const std::string starttls = ascii_lower(value_of(values, "smtp_starttls").value_or(""));
    // Just "false" changes the field; "true", an empty value and an absent key leave the default
    // of mail_config.
    if (starttls == "false") {
        config.starttls = false;
    } else if (!starttls.empty() && starttls != "true") {
        return refuse("smtp_starttls '" + starttls + "': give true or false");
    }
    // An smtps:// server speaks TLS from the start: there is nothing to upgrade.
    if (config.tls) config.starttls = false;

    config.username = value_of(values, "smtp_username").value_or("");
    config.password = value_of(values, "smtp_password").value_or("");
    if (!config.password.empty() && config.username.empty()) {
        return refuse("smtp_password is set without smtp_username");
    }
    config.from = value_of(values, "smtp_from").value_or("");
    if (!is_address(config.from)) {
        return refuse("smtp_from '" + config.from + "': give the sender's address, name@host");
    }
    std::size_t start = 0;
    // Runs up to and including the size: after the last item `comma` is the size and `start` goes
    // one past it, which ends the loop. Blank items are skipped, so "a@b, ,c@d" gives two
    // addresses.
    while (start <= to.size()) {
        const std::size_t comma = std::min(to.find(',', start), to.size());
        const std::string item(trim(std::string_view(to).substr(start, comma - start)));
        if (!item.empty()) {
            if (!is_address(item)) {
                return refuse("smtp_to: '" + item + "' is not an address (name@host)");
            }
            config.to.push_back(item);
        }
        start = comma + 1;
    }
    // Reached by a value such as ",", which is not empty but holds no address.
    if (config.to.empty()) return refuse("smtp_to: give one address or more, with commas between");
    config.ca_file = value_of(values, "smtp_ca_file").value_or("");
    // Must come after both TLS fields are final: a CA file has no use on a plain connection.
    if (!config.ca_file.empty() && !config.tls && !config.starttls) {
        return refuse("smtp_ca_file is set, but neither smtps:// nor smtp_starttls is used");
    }
    return {config, std::nullopt};
}

std::string time_with_zone(local_time t) {
    const std::string iso = iso_local(t);
    const std::string zone = zone_name_now();
    // Takes the last six characters as the offset, such as "+01:00", as rfc5322_date does; both
    // depend on iso_local ending that way.
    const std::string offset = "UTC" + iso.substr(iso.size() - 6);
    return format_timestamp(t) +
           (zone.empty() ? " (" + offset + ")" : " " + zone + " (" + offset + ")");
}

std::string rfc5322_date(local_time t) {
    // Fixed English names, since the mail date format allows no others. The list starts at
    // Thursday to match day 0.
    static constexpr const char* days[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const civil_time c = to_civil(t);
    // 1970-01-01 was a Thursday; days before it count down.
    std::int64_t day = t.seconds / 86400;
    // Division rounds toward zero, so a time before 1970 needs one day less: -1 second gives day
    // 0, corrected to -1, and the weekday index becomes 6, "Wed".
    if (t.seconds % 86400 < 0) --day;
    const auto weekday = static_cast<std::size_t>(((day % 7) + 7) % 7);
    const std::string iso = iso_local(t);
    std::string offset = iso.substr(iso.size() - 6);
    // Drops the colon, as mail dates want it: "+01:00" becomes "+0100".
    offset.erase(3, 1);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}", days[weekday], c.day,
                       months[static_cast<std::size_t>(c.month - 1)], c.year, c.hour, c.minute,
                       c.second, offset);
}

std::string alarm_headline(const alarm_state& alarm) {
    // Only a low or high alarm with a limit gets the short form, such as "pH above 8.5"; others,
    // the missing-record alarm among them, use their own text.
    if (alarm.limit && (alarm.kind == alarm_kinds::low || alarm.kind == alarm_kinds::high)) {
        return fmt::format("{} {} {}", alarm.quantity,
                           alarm.kind == alarm_kinds::high ? "above" : "below",
                           alarm_number(*alarm.limit));
    }
    return alarm.text;
}

mail_message alarm_message(const alarm_change& change, const std::vector<alarm_state>& active,
                           const mail_context& context) {
    const alarm_state& a = change.alarm;
    mail_message m;
    m.subject =
        fmt::format("{} alarm{}: {}", product, change.raised ? "" : " cleared", alarm_headline(a));
    std::string& body = m.body;
    body += change.text + "\n\n";
    body += fmt::format("Quantity: {}\n", a.quantity);
    if (a.value) {
        // A cleared alarm still carries the value that raised it, so the line says so lest it be
        // read as the current one.
        body += fmt::format("Value: {}{}\n", alarm_number(*a.value),
                            change.raised ? "" : " (when it was raised)");
    }
    if (a.limit) body += fmt::format("Limit: {} ({})\n", alarm_number(*a.limit), a.kind);
    // The limit line already names the kind; this one serves alarms that have neither number.
    if (!a.value && !a.limit) body += fmt::format("Kind: {}\n", a.kind);
    body += fmt::format("Time: {}\n", time_with_zone(context.time));
    if (!change.raised) body += fmt::format("Raised: {}\n", time_with_zone(a.since));
    body += fmt::format("Run: {}\n", run_text(context.run));
    body += fmt::format("Alarm: {}\n\n", a.text);
    list_active(body, active);
    body += signature();
    return m;
}

// Expects at least one active alarm, as the subject is made of their headlines.
mail_message summary_message(const std::vector<alarm_state>& active, const mail_context& context) {
    std::vector<std::string> headlines;
    for (const auto& a : active) headlines.push_back(alarm_headline(a));
    mail_message m;
    m.subject = fmt::format("{} alarms still active: {}", product, joined(headlines, ", "));
    m.body = fmt::format("Still active at {} (run {}).\n\n", time_with_zone(context.time),
                         run_text(context.run));
    list_active(m.body, active);
    m.body += signature();
    return m;
}

mail_message test_message(const mail_config& config, const std::vector<alarm_state>& active,
                          const mail_context& context) {
    mail_message m;
    m.subject = fmt::format("{} test message", product);
    m.body = fmt::format(
        "This is a test message: alarm notifications reach {} through {}.\n\n"
        "Time: {}\nRun: {}\n\n",
        joined(config.to, ", "), config.url(), time_with_zone(context.time), run_text(context.run));
    list_active(m.body, active);
    m.body += signature();
    return m;
}

// `message_id` is written as given: the caller supplies its angle brackets and keeps line breaks
// out.
std::string message_text(const mail_config& config, const mail_message& message, local_time time,
                         const std::string& message_id) {
    std::string out;
    auto header = [&out](std::string_view name, const std::string& value) {
        out += fmt::format("{}: {}\r\n", name, value);
    };
    header("Date", rfc5322_date(time));
    header("From", fmt::format("{} <{}>", product, config.from));
    header("To", joined(config.to, ", "));
    // Line breaks must go first: run the other way round, one_line would blank out the folds that
    // header_text puts between words.
    header("Subject", header_text(one_line(message.subject)));
    header("Message-ID", message_id);
    header("MIME-Version", "1.0");
    header("Content-Type", "text/plain; charset=utf-8");
    header("Content-Transfer-Encoding", "8bit");
    // The empty line ends the headers.
    out += "\r\n";
    std::string_view body = message.body;
    // The last line feed ends a line and does not begin another, so it is taken off before the
    // split.
    if (body.ends_with('\n')) body.remove_suffix(1);
    for_each_line(body, [&out](std::string_view line) {
        // Keeps a line that already ended in CRLF from getting a second carriage return.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out += line;
        out += "\r\n";
    });
    return out;
}

}  // namespace qel::telemetry
