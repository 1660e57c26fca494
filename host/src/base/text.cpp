/*
 * Decodes, checks and rewrites UTF-8 and small ASCII texts. next_code_point is the one strict
 * decoder: validation, lossy repair and white-space trimming all step through text with it, each
 * call moving the view past one code point or one invalid run. append_utf8 encodes the other way.
 */
#include "base/text.h"

#include "base/file_kind.h"
#include "base/result.h"

#include <cstring>

namespace quorvel {

Error Error::from_errno(int code) {
    // NOT_REGULAR_FILE is not a system code, so it is caught before strerror_r sees it.
    if (code == NOT_REGULAR_FILE)
        return Error("not a regular file");
    char buffer[256];
    // The GNU strerror_r returns the message, which may or may not live in `buffer`.
    const char* message = strerror_r(code, buffer, sizeof buffer);
    return Error(std::string(message) + " (os error " + std::to_string(code) + ")");
}

std::optional<char32_t> next_code_point(std::string_view& text) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        text.remove_prefix(1);
        return lead;
    }
    size_t needed = 0;
    char32_t code_point = 0;
    // These bounds apply only to the first continuation byte. They reject overlong forms after E0
    // and F0, surrogates after ED, and code points above U+10FFFF after F4.
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    // C0 and C1 could only give overlong forms of ASCII, and F5 and above lie past U+10FFFF, so
    // these leads take the failing branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        code_point = lead & 0x0F;
        if (lead == 0xE0)
            lower = 0xA0;
        if (lead == 0xED)
            upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        code_point = lead & 0x07;
        if (lead == 0xF0)
            lower = 0x90;
        if (lead == 0xF4)
            upper = 0x8F;
    } else {
        text.remove_prefix(1);
        return std::nullopt;
    }
    size_t seen = 1;
    for (; seen <= needed; ++seen) {
        // On a bad or missing byte, the lead and the good continuations so far are dropped
        // together as one run. For E2 82 41, two bytes go, and 41 is left to decode as "A".
        if (seen >= text.size() || byte(seen) < lower || byte(seen) > upper) {
            text.remove_prefix(seen);
            return std::nullopt;
        }
        // E2 82 AC builds 0x2, then 0x82, then 0x20AC.
        code_point = (code_point << 6) | (byte(seen) & 0x3F);
        lower = 0x80;
        upper = 0xBF;
    }
    text.remove_prefix(seen);
    return code_point;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // 0xE9 becomes C3 A9: 0xE9 >> 6 is 3, and the low six bits are 0x29.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        if (!next_code_point(bytes))
            return false;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const char* start = bytes.data();
        // Each failed call consumed one maximal invalid run, so each run becomes exactly one
        // U+FFFD. A good code point is copied as its original bytes.
        if (auto c = next_code_point(bytes))
            out.append(start, bytes.data());
        else
            out += "\xEF\xBF\xBD";
    }
    return out;
}

bool is_white_space(char32_t c) {
    switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        std::string_view rest = text;
        auto c = next_code_point(rest);
        if (!c || !is_white_space(*c))
            break;
        text = rest;
    }
    // From the end: step back over continuation bytes to the start of the last sequence.
    while (!text.empty()) {
        size_t start = text.size() - 1;
        // The loop steps back over at most three bytes, which is the most continuation bytes one
        // sequence can have.
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        std::string_view last = text.substr(start);
        auto c = next_code_point(last);
        // The last sequence must decode to white space and must end exactly at the end of the
        // text, so a stray continuation byte stops the trim.
        if (!c || !last.empty() || !is_white_space(*c))
            break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

bool is_ascii_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

std::string percent_decode_bytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // The test i + 2 < size makes sure both digits exist: "%4a" decodes to 4·16 + 10 = 74,
        // while a "%4" at the end is kept as it is.
        if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1]) &&
            is_ascii_hex_digit(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

} // namespace quorvel
