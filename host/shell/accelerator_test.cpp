/*
 * Table test for parse_accelerator. Each row gives a text and either the expected key and
 * modifiers or nullopt, meaning parsing must fail with "invalid accelerator " followed by that
 * text.
 */
#include "shell/accelerator.h"

#include <gtest/gtest.h>

namespace quorvel::shell {
namespace {

TEST(ParseAccelerator, Texts) {
    struct Row {
        const char* text;
        std::optional<Accelerator> expected; // nullopt: "invalid accelerator <text>"
    };
    const auto ctrl = GDK_CONTROL_MASK;
    const std::vector<Row> rows = {
        {"CmdOrCtrl+Q", Accelerator{GDK_KEY_q, ctrl}},
        {"cmdorctrl+q", Accelerator{GDK_KEY_q, ctrl}},
        {"CommandOrControl+Shift+S", Accelerator{GDK_KEY_s, GdkModifierType(ctrl | GDK_SHIFT_MASK)}},
        {"Alt+F4", Accelerator{GDK_KEY_F4, GDK_MOD1_MASK}},
        {"Ctrl++", Accelerator{GDK_KEY_plus, ctrl}},
        {"Q", Accelerator{GDK_KEY_q, GdkModifierType(0)}},
        {"Ctrl+Delete", Accelerator{GDK_KEY_Delete, ctrl}},
        {"", std::nullopt},
        {"Ctrl+", std::nullopt},
        {"Hyper+Q", std::nullopt},
        {"Ctrl+NoSuchKey", std::nullopt},
        {"Ctrl+Shift", std::nullopt},
    };
    for (const auto& row : rows) {
        // Tags any failure with the row's text.
        SCOPED_TRACE(row.text);
        auto parsed = parse_accelerator(row.text);
        if (row.expected) {
            // ASSERT stops the row before *parsed is read when parsing failed, and prints the
            // error.
            ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
            EXPECT_EQ(*parsed, *row.expected);
        } else {
            ASSERT_FALSE(parsed.has_value());
            // The error must name the text exactly as given, with its original case.
            EXPECT_EQ(parsed.error().text(), std::string("invalid accelerator ") + row.text);
        }
    }
}

} // namespace
} // namespace quorvel::shell
