#pragma once

// The one byte range the asset scheme answers for a "Range" request header (RFC 9110, 14.2).

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace quorvel::shell {

struct WholeFile {};
struct BytePart {
    uint64_t first = 0;
    uint64_t last = 0; // inclusive
    bool operator==(const BytePart&) const = default;
};
struct Unsatisfiable {};
using RangeAnswer = std::variant<WholeFile, BytePart, Unsatisfiable>;

// Only the first range of a list is served. Its end is clamped to the file and the part to
// `max_part` bytes (a shorter part than asked is a valid answer, which media elements follow). A
// header that does not parse is ignored, as the standard requires; a range that starts at or past
// the end is unsatisfiable. An empty file is always sent whole.
RangeAnswer choose_range(std::optional<std::string_view> header, uint64_t size, uint64_t max_part);

} // namespace quorvel::shell
