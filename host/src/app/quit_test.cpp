/*
 * Tests the quit protocol against FakeApplication with table-driven cases. They check which menu
 * the splice installs, which close requests and exits a menu click produces, and when the exit
 * guard prevents an exit. describe flattens a menu to text lines so that a whole installed menu
 * compares in one assertion. Window calls are read back from the fake's window_log and exits from
 * its exits list. The exit-guard cases write the process-wide EXIT_ALLOWED and set it back to
 * false afterwards.
 */
#include "app/fake_application.h"
#include "app/quit.h"

#include <gtest/gtest.h>

namespace quorvel::app {
namespace {

using testing::FakeApplication;

MenuItem submenu(std::string title, std::vector<MenuItem> items) {
    return MenuItem{Submenu{std::move(title), std::move(items)}};
}
MenuItem item(StandardItem kind) {
    return MenuItem{kind};
}

// Flattens a menu into one line per item, so that a whole menu compares in one assertion.
void describe(const std::vector<MenuItem>& items, const std::string& indent, std::vector<std::string>& out) {
    for (const auto& entry : items) {
        // A submenu prints its title and recurses with two more spaces of indent, so nesting shows
        // as indentation: submenu Edit holding Quit gives "submenu Edit" followed by "  standard
        // N".
        if (auto* sub = entry.submenu()) {
            out.push_back(indent + "submenu " + sub->title);
            describe(sub->items, indent + "  ", out);
        } else if (auto* custom = std::get_if<CustomItem>(&entry.kind)) {
            // Custom items print id, quoted text and accelerator, with " disabled" appended only
            // when the item is not enabled.
            out.push_back(indent + custom->id + " \"" + custom->text + "\" " + custom->accelerator +
                          (custom->enabled ? "" : " disabled"));
        } else if (auto* standard = std::get_if<StandardItem>(&entry.kind)) {
            // Standard items print their enum value as a number, so the expectations below compute
            // the same numbers from the enum instead of spelling them out.
            out.push_back(indent + "standard " + std::to_string(static_cast<int>(*standard)));
        } else {
            // Any other kind of entry is printed as a separator.
            out.push_back(indent + "separator");
        }
    }
}
std::vector<std::string> describe(const Menu& menu) {
    std::vector<std::string> out;
    describe(menu.items, "", out);
    return out;
}

// The line the quit item flattens to, using the product name that FakeApplication's constructor
// puts in the manifest.
const std::string QUIT_LINE = "vexa-quit \"Zakończ Quorvel\" CmdOrCtrl+Q";
const std::string QUIT_STANDARD = "standard " + std::to_string(static_cast<int>(StandardItem::Quit));
const std::string CLOSE_STANDARD = "standard " + std::to_string(static_cast<int>(StandardItem::CloseWindow));

TEST(QuitThroughWindow, EditsOnlyTheFirstSubmenu) {
    struct Row {
        const char* name;
        Menu offered;
        std::vector<std::string> installed;
    };
    // In the first row the first submenu's trailing standard Quit is replaced, CloseWindow and the
    // separator before it remain, and the Edit submenu's own Quit is left alone.
    const std::vector<Row> rows = {
        {"last item of the first submenu replaced",
         Menu{{submenu("Quorvel",
                       {item(StandardItem::CloseWindow), MenuItem{Separator{}}, item(StandardItem::Quit)}),
               submenu("Edit", {item(StandardItem::Quit)})}},
         {"submenu Quorvel", "  " + CLOSE_STANDARD, "  separator", "  " + QUIT_LINE, "submenu Edit",
          "  " + QUIT_STANDARD}},
        {"empty first submenu gets the quit item alone",
         Menu{{submenu("Quorvel", {})}},
         {"submenu Quorvel", "  " + QUIT_LINE}},
        {"no items: installed unchanged", Menu{}, {}},
        {"first item not a submenu: installed unchanged",
         Menu{{item(StandardItem::Quit), submenu("File", {item(StandardItem::CloseWindow)})}},
         {QUIT_STANDARD, "submenu File", "  " + CLOSE_STANDARD}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeApplication app;
        app.menu_to_offer = row.offered;
        // Every row must both succeed and install a menu, including the rows whose menu passes
        // through unchanged.
        ASSERT_TRUE(quit_through_window(app).has_value());
        ASSERT_TRUE(app.installed_menu.has_value());
        EXPECT_EQ(describe(*app.installed_menu), row.installed);
    }
}

TEST(QuitThroughWindow, MenuErrorsFailTheStep) {
    FakeApplication no_default;
    // With no default menu the error text comes back as is and set_application_menu is never
    // reached, so installed_menu stays empty.
    no_default.menu_to_offer = fail("no default menu");
    EXPECT_EQ(quit_through_window(no_default).error().text(), "no default menu");
    EXPECT_FALSE(no_default.installed_menu);

    FakeApplication refused;
    // menu_to_offer keeps its default empty menu, so the failure here can only come from
    // installing it.
    refused.menu_install_result = fail("cannot install");
    EXPECT_EQ(quit_through_window(refused).error().text(), "cannot install");
}

TEST(HandleMenuEvent, OnlyTheQuitItemActs) {
    struct Row {
        const char* name;
        std::string id;
        bool window_open;
        std::vector<std::string> window_log;
        std::vector<int> exits;
    };
    // The id must match exactly: a case difference, a trailing blank or a prefix each leaves the
    // handler doing nothing.
    const std::vector<Row> rows = {
        {"quit with window main asks it to close", "vexa-quit", true, {"main:close"}, {}},
        {"quit without window main exits with 0", "vexa-quit", false, {}, {0}},
        {"other item", "about", true, {}, {}},
        {"id differing in case", "Vexa-quit", true, {}, {}},
        {"id with a trailing blank", "vexa-quit ", false, {}, {}},
        {"id prefix", "vexa-qui", false, {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeApplication app;
        // Without window main the quit rows fall through to exit(0).
        if (row.window_open)
            app.open_window("main");
        handle_menu_event(app, row.id);
        EXPECT_EQ(app.window_log, row.window_log);
        EXPECT_EQ(app.exits, row.exits);
    }
}

TEST(HandleMenuEvent, IgnoresAFailedCloseRequest) {
    FakeApplication app;
    // The close request fails yet is still logged, and no exit follows, because the handler
    // returns after asking whatever the result.
    app.open_window("main")->fail_everything = true;
    handle_menu_event(app, "vexa-quit");
    EXPECT_EQ(app.window_log, std::vector<std::string>{"main:close"});
    EXPECT_TRUE(app.exits.empty());
}

TEST(HandleRunEvent, ExitGuard) {
    struct Row {
        const char* name;
        RunEvent::Kind kind;
        std::optional<int> code;
        bool allowed;
        std::vector<std::string> windows;
        bool prevented;
        std::vector<std::string> close_requests;
    };
    using K = RunEvent::Kind;
    // A code of 0 still passes because the guard checks whether the optional holds a code, not its
    // value.
    const std::vector<Row> rows = {
        {"code passes while not allowed", K::ExitRequested, 0, false, {"main"}, false, {}},
        {"non-zero code passes", K::ExitRequested, 3, false, {"main"}, false, {}},
        {"allowed passes with windows open", K::ExitRequested, std::nullopt, true, {"main"}, false, {}},
        {"no window passes while not allowed", K::ExitRequested, std::nullopt, false, {}, false, {}},
        {"refused: every window asked to close",
         K::ExitRequested,
         std::nullopt,
         false,
         {"main", "other"},
         true,
         {"main:close", "other:close"}},
        {"ready is ignored", K::Ready, std::nullopt, false, {"main"}, false, {}},
        {"exit is ignored", K::Exit, std::nullopt, false, {"main"}, false, {}},
        {"other events are ignored", K::Other, std::nullopt, false, {"main"}, false, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // EXIT_ALLOWED is process-wide, so each row sets it before running and the loop's end sets
        // it back to false for later tests.
        EXIT_ALLOWED.store(row.allowed);
        FakeApplication app;
        for (const auto& label : row.windows)
            app.open_window(label);
        bool prevented = false;
        // prevent_exit is wired to a local flag that the test reads back.
        RunEvent event{row.kind, row.code, [&] { prevented = true; }};
        handle_run_event(app, event);
        EXPECT_EQ(prevented, row.prevented);
        EXPECT_EQ(app.window_log, row.close_requests);
    }
    EXIT_ALLOWED.store(false);
}

TEST(HandleRunEvent, RefusalSurvivesFailedCloseRequests) {
    // Set explicitly, because the shared flag's value depends on what ran before.
    EXIT_ALLOWED.store(false);
    FakeApplication app;
    // Window a fails to post its request, yet b is still asked: the loop does not stop at the
    // first failure.
    app.open_window("a")->fail_everything = true;
    app.open_window("b");
    bool prevented = false;
    RunEvent event{RunEvent::Kind::ExitRequested, std::nullopt, [&] { prevented = true; }};
    handle_run_event(app, event);
    EXPECT_TRUE(prevented);
    EXPECT_EQ(app.window_log, (std::vector<std::string>{"a:close", "b:close"}));
}

} // namespace
} // namespace quorvel::app
