/*
 * Table tests for the admission rules. caller_admitted is tried against combinations of view,
 * page, Origin header and method. own_page_path and is_own_page are tried against many spellings
 * of an address, and is_shell_operation against names inside and outside the shell's families.
 */
#include "shell/admission.h"

#include <gtest/gtest.h>

namespace quorvel::shell {
namespace {

TEST(CallerAdmitted, OnlyOurOwnPagesInOurOwnViews) {
    struct Row {
        const char* name;
        CallerFacts caller;
        bool admitted;
    };
    // An empty optional stands for a view with no page yet or a request sent without an Origin
    // header.
    const std::optional<std::string_view> none;
    // Each caller is written as from_own_view, page, Origin and method, in that order; the rows
    // mostly change one of these against an admitted call.
    const std::vector<Row> rows = {
        {"own page, same-origin call", {true, "quorvel://app/index.html", none, "POST"}, true},
        {"own page, own Origin", {true, "quorvel://app/index.html", "quorvel://app", "POST"}, true},
        {"own page, deeper path", {true, "quorvel://app/maps/x.html?a#b", none, "POST"}, true},
        {"own page moved by the history API to an upper-case host",
         {true, "quorvel://APP/x", none, "POST"},
         true},
        {"own page, scheme in mixed case", {true, "Quorvel://App/index.html", none, "POST"}, true},
        {"look-alike host in upper case", {true, "quorvel://APP.example/index.html", none, "POST"}, false},
        {"foreign view", {false, "quorvel://app/index.html", none, "POST"}, false},
        {"no page yet", {true, none, none, "POST"}, false},
        {"web page", {true, "https://example.org/", none, "POST"}, false},
        {"look-alike host", {true, "quorvel://app.example/index.html", none, "POST"}, false},
        {"user info before the host", {true, "quorvel://app@example/index.html", none, "POST"}, false},
        {"host alone, no path", {true, "quorvel://app", none, "POST"}, false},
        {"blob document of our origin", {true, "blob:quorvel://app/5c0e", none, "POST"}, false},
        {"about:blank", {true, "about:blank", none, "POST"}, false},
        {"opaque Origin from a sandboxed frame", {true, "quorvel://app/index.html", "null", "POST"}, false},
        {"foreign Origin from a frame",
         {true, "quorvel://app/index.html", "https://example.org", "POST"},
         false},
        {"look-alike Origin", {true, "quorvel://app/index.html", "quorvel://app.example", "POST"}, false},
        {"Origin with a trailing slash", {true, "quorvel://app/index.html", "quorvel://app/", "POST"}, false},
        {"GET", {true, "quorvel://app/index.html", none, "GET"}, false},
        {"method in lower case", {true, "quorvel://app/index.html", none, "post"}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(caller_admitted(row.caller), row.admitted);
    }
}

// A row's expected path is either the percent-encoded path up to any query or fragment, or none
// for an address that is not an own page.
TEST(OwnPagePath, OneRuleForEverySpelling) {
    const std::optional<std::string_view> none;
    const std::pair<std::string_view, std::optional<std::string_view>> rows[] = {
        {"quorvel://app/index.html", "/index.html"},
        {"quorvel://app/", "/"},
        {"quorvel://APP/upper.html", "/upper.html"},
        {"QUORVEL://App/maps/x.html", "/maps/x.html"},
        {"quorvel://app/x.html?a=1#b", "/x.html"},
        {"quorvel://app/x.html#b?c", "/x.html"},
        {"quorvel://app/%7Bx%7D.js", "/%7Bx%7D.js"},
        {"quorvel://app", none},
        {"quorvel://app?x", none},
        {"quorvel://app.example/index.html", none},
        {"quorvel://APP.example/index.html", none},
        {"quorvel://app:80/index.html", none},
        {"quorvel://user@app/index.html", none},
        {"quorvel://app@example/index.html", none},
        {"quorvel:/app/index.html", none},
        {"quorvel://%61pp/index.html", none},
        {"blob:quorvel://app/5c0e", none},
        {"https://app/index.html", none},
        {"", none},
    };
    for (const auto& [address, path] : rows) {
        SCOPED_TRACE(address);
        EXPECT_EQ(own_page_path(address), path);
        // is_own_page must agree with own_page_path for every spelling, so the different checks
        // never disagree.
        EXPECT_EQ(is_own_page(address), path.has_value());
    }
}

TEST(IsShellOperation, OnlyTheShellsFamilies) {
    // Only the text before the first dot is matched. "x.get_root" and "Window.destroy" are
    // refused, and so is "fs", which has no dot.
    const std::pair<std::string_view, bool> rows[] = {
        {"window.destroy", true},  {"event.listen", true}, {"fs.read_file", true}, {"dialog.open", true},
        {"resources.close", true}, {"get_root", false},    {"x.get_root", false},  {"foo.bar", false},
        {"Window.destroy", false}, {".destroy", false},    {"fs", false},          {"", false},
    };
    for (const auto& [name, operation] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(is_shell_operation(name), operation);
    }
}

} // namespace
} // namespace quorvel::shell
