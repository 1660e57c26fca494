#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// Reads bytes as UTF-8, replacing every maximal invalid subsequence with U+FFFD (the WHATWG
// "UTF-8 decode without BOM" substitution). Valid input comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Decodes one code point at the front of `text`. On success advances `text`; on an invalid
// sequence returns nullopt and advances past the maximal invalid subpart (at least one byte).
std::optional<char32_t> next_code_point(std::string_view& text);

void append_utf8(std::string& out, char32_t code_point);

// The Unicode White_Space property.
bool is_white_space(char32_t code_point);

// Removes Unicode White_Space from both ends of UTF-8 text. Bytes that do not decode are not
// white space, so the trim stops at them.
std::string_view trim_white_space(std::string_view text);

// Replaces every "%XY" (two hexadecimal digits) with the byte it encodes; any other byte,
// including a "%" not followed by two hexadecimal digits, is kept as it is.
std::string percent_decode_bytes(std::string_view text);

std::string ascii_lower(std::string_view text);

bool is_ascii_hex_digit(char c);

} // namespace quorvel
