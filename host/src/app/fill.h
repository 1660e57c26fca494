#pragma once

// Fills each "{}" of a message template with the next argument, in order. The standard library
// here has no std::format, and the host's messages need nothing more than this.

#include <initializer_list>
#include <string>
#include <string_view>

namespace quorvel::app {

inline std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
    std::string out;
    out.reserve(pattern.size() + 32);
    auto next = args.begin();
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next != args.end()) {
            out += *next++;
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

} // namespace quorvel::app
