#pragma once
// The JSON text layout of the data replies: shortest round-trip doubles, bare NaN/Infinity,
// ASCII-only strings.
#include <cstddef>
#include <string>
#include <string_view>

namespace qel {

// 7.0 => "7.0", 8.05 => "8.05", 1e16 => "1e+16", 1e-05 => "1e-05", NaN => "NaN", -0.0 => "-0.0"
void append_json_number(std::string& out, double value);
// The length of what append_json_number writes for `value`.
std::size_t json_number_length(double value);

// Quoted JSON string with the usual escapes and every non-ASCII character as \uXXXX (surrogate
// pairs above U+FFFF). Invalid UTF-8 bytes become \ufffd.
void append_json_string(std::string& out, std::string_view utf8);

// The inside of that string, without the quotes. With `more_follows`, a last character that may
// still be cut (a lead byte and fewer than three bytes after it) is left out, so that text
// escaped in parts reads exactly as the whole; returns the bytes of `utf8` that were escaped.
std::size_t append_json_chars(std::string& out, std::string_view utf8, bool more_follows = false);

}  // namespace qel
