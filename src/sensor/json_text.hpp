#pragma once
// The JSON text layout of the data replies: shortest round-trip doubles, bare NaN/Infinity,
// ASCII-only strings.
#include <string>
#include <string_view>

namespace qel {

// 7.0 => "7.0", 8.05 => "8.05", 1e16 => "1e+16", 1e-05 => "1e-05", NaN => "NaN", -0.0 => "-0.0"
void append_json_number(std::string& out, double value);

// Quoted JSON string with the usual escapes and every non-ASCII character as \uXXXX (surrogate
// pairs above U+FFFF). Invalid UTF-8 bytes become \ufffd.
void append_json_string(std::string& out, std::string_view utf8);

}  // namespace qel
