/*
 * Checks choose_range over a table of headers and file sizes with a 1000-byte part limit, writing
 * each answer as "whole", "416" or "first-last" so a failing row reads plainly.
 */
#include "shell/byte_range.h"

#include <gtest/gtest.h>

namespace quorvel::shell {
namespace {

std::string show(const RangeAnswer& answer) {
    if (std::holds_alternative<WholeFile>(answer))
        return "whole";
    if (std::holds_alternative<Unsatisfiable>(answer))
        return "416";
    auto part = std::get<BytePart>(answer);
    return std::to_string(part.first) + "-" + std::to_string(part.last);
}

TEST(ChooseRange, Headers) {
    struct Row {
        std::optional<std::string_view> header;
        uint64_t size;
        std::string expected;
    };
    const uint64_t max_part = 1000;
    const std::vector<Row> rows = {
        {std::nullopt, 5000, "whole"},
        {"bytes=0-", 5000, "0-999"},
        {"bytes=0-99", 5000, "0-99"},
        {"bytes=4900-99999", 5000, "4900-4999"},
        {"bytes=100-199, 300-399", 5000, "100-199"},
        {"bytes=-100", 5000, "4900-4999"},
        {"bytes=0-0", 1, "0-0"},
        {"bytes=5000-", 5000, "416"},
        {"bytes=0-10", 0, "whole"},
        {"items=0-10", 5000, "whole"},
        {"bytes=abc", 5000, "whole"},
        {"bytes=9000-9999", 5000, "416"},
    };
    for (const auto& row : rows) {
        // Every row shares one EXPECT, so the trace names the failing row by its header, or
        // "(none)", and its size.
        SCOPED_TRACE(std::string(row.header.value_or("(none)")) + " of " + std::to_string(row.size));
        EXPECT_EQ(show(choose_range(row.header, row.size, max_part)), row.expected);
    }
}

} // namespace
} // namespace quorvel::shell
