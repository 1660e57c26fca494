/*
 * Tests the application-description builders against literal expectations: the policy text and
 * security flags, the one main window, product and build facts, version parsing, package facts,
 * page grants and their admission, glob label matching, and the joined manifest. Each test calls a
 * builder directly and builds its own values, so tests share no state and may run in any order.
 * Because the expectations repeat constants from app_manifest.cpp and app_manifest.h, a change to
 * a constant there needs the matching change here. Table-driven tests wrap each row in
 * SCOPED_TRACE, so a failure names its row rather than only the loop.
 */
#include "manifest/app/app_manifest.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace quorvel::manifest {
namespace {

TEST(BuildSettings, ContentSecurityPolicyText) {
    const auto settings = build_settings();
    ASSERT_TRUE(settings) << settings.error().text();
    // content_security_policy() joins the directives in array order with "; " and each source with
    // a space, so reordering the array changes this text even when the policy means the same.
    EXPECT_EQ(settings->security.content_security_policy,
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
              "img-src 'self' data: blob: asset: http://asset.localhost; "
              "media-src 'self' blob: asset: http://asset.localhost; font-src 'self' data:; "
              "connect-src 'self' ipc: http://ipc.localhost; worker-src 'self' blob:");
    EXPECT_TRUE(settings->security.add_hash_sources);
    EXPECT_FALSE(settings->security.freeze_prototype);
    EXPECT_TRUE(settings->security.asset_scope.empty());
    EXPECT_TRUE(settings->security.asset_scope_requires_literal_leading_dot);
}

TEST(BuildSettings, OneMainWindow) {
    const auto settings = build_settings();
    ASSERT_TRUE(settings) << settings.error().text();
    ASSERT_EQ(settings->windows.size(), 1u);
    const WindowSpec& window = settings->windows[0];
    EXPECT_EQ(window.label, "main");
    EXPECT_TRUE(window.create_at_start);
    EXPECT_EQ(window.page, "index.html");
    EXPECT_EQ(window.title, "Quorvel");
    EXPECT_EQ(window.size, (Size{1280, 800}));
    EXPECT_EQ(window.min_size, (Size{720, 600}));
    EXPECT_EQ(window.max_size, std::nullopt);
    EXPECT_FALSE(window.center);

    // Each boolean sits beside its expected value and its name, so a failing flag is reported by
    // name rather than by line.
    struct Flag {
        const char* name;
        bool value;
        bool expected;
    };
    const Flag flags[] = {
        {"resizable", window.resizable, true},
        {"maximizable", window.maximizable, true},
        {"minimizable", window.minimizable, true},
        {"closable", window.closable, true},
        {"decorated", window.decorated, true},
        {"visible", window.visible, true},
        {"focused", window.focused, true},
        {"fullscreen", window.fullscreen, false},
        {"maximized", window.maximized, false},
        {"always_on_top", window.always_on_top, false},
        {"private_browsing", window.private_browsing, false},
        {"scripts", window.scripts, true},
        {"developer_tools", window.developer_tools, false},
        {"zoom_hotkeys", window.zoom_hotkeys, false},
        {"shell_drag_drop", window.shell_drag_drop, true},
    };
    for (const Flag& flag : flags)
        EXPECT_EQ(flag.value, flag.expected) << flag.name;
}

TEST(BuildSettings, ProductAndBuildFacts) {
    const auto settings = build_settings();
    ASSERT_TRUE(settings) << settings.error().text();
    EXPECT_EQ(settings->product_name, "Quorvel");
    EXPECT_EQ(settings->version, "0.1.6");
    EXPECT_EQ(settings->identifier, "pl.quorvel.desktop");
    // The web root is named relative to the host's folder and is the folder the build embeds.
    const std::filesystem::path web_root(settings->web_root);
    EXPECT_TRUE(web_root.is_relative());
    // QUORVEL_HOST_DIR and QUORVEL_WEB_DIST come from the build; both sides are lexically
    // normalised, so ".." steps in the relative web root resolve before the paths are compared.
    EXPECT_EQ((std::filesystem::path(QUORVEL_HOST_DIR) / web_root).lexically_normal(),
              std::filesystem::path(QUORVEL_WEB_DIST).lexically_normal());
    // The address as the URL parser serialises it.
    EXPECT_EQ(settings->dev_server, "http://localhost:5173/");
    EXPECT_EQ(settings->icons,
              (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                        "icons/icon.icns", "icons/icon.ico"}));
    EXPECT_FALSE(settings->fs_scope_requires_literal_leading_dot);
}

TEST(ParseVersion, ThreeDecimalNumbersWithoutLeadingZeros) {
    struct Row {
        std::string text;
        std::optional<Version> expected; // nullopt: an error
    };
    const Row rows[] = {
        {"0.1.6", Version{0, 1, 6}},
        {"0.0.0", Version{0, 0, 0}},
        {"10.20.30", Version{10, 20, 30}},
        {"4294967295.0.4294967295", Version{4294967295u, 0, 4294967295u}},
        {"", std::nullopt},
        {"0", std::nullopt},
        {"0.1", std::nullopt},
        {"0.1.6.7", std::nullopt},
        {"0.1.", std::nullopt},
        {".1.6", std::nullopt},
        {"0..6", std::nullopt},
        {"00.1.6", std::nullopt},
        {"0.01.6", std::nullopt},
        {"0.1.06", std::nullopt},
        {"0.1.6-beta", std::nullopt},
        {"0.1.6+build.5", std::nullopt},
        {"v0.1.6", std::nullopt},
        {" 0.1.6", std::nullopt},
        {"0.1.6\n", std::nullopt},
        {"+0.1.6", std::nullopt},
        {"-1.1.6", std::nullopt},
        {"0.1.0x6", std::nullopt},
        {"4294967296.0.0", std::nullopt},
        {"0,1,6", std::nullopt},
        {"\xEF\xBC\x90.1.6", std::nullopt}, // a full-width digit zero
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const auto version = parse_version(row.text);
        if (row.expected) {
            ASSERT_TRUE(version) << version.error().text();
            EXPECT_EQ(*version, *row.expected);
        } else {
            ASSERT_FALSE(version);
            // Every failure path of parse_version quotes the input in its message, so the error
            // text is never empty.
            EXPECT_FALSE(version.error().text().empty());
        }
    }
}

TEST(BuildPackageFacts, ProductFacts) {
    const PackageFacts facts = build_package_facts(Version{0, 1, 6});
    EXPECT_EQ(facts.name, "Quorvel");
    EXPECT_EQ(facts.version, (Version{0, 1, 6}));
    EXPECT_EQ(facts.authors, "");
    EXPECT_EQ(facts.description, "Quorvel - aplikacja desktopowa");
    EXPECT_EQ(facts.package_name, "vexa-qn");
}

TEST(PageGrants, OneLocalMainWindowEntryPerOperation) {
    const PageGrants grants = build_page_grants();
    // 106 is the length of GRANTED_OPERATIONS. Assignment into the map overwrites a repeated key,
    // so a duplicate in the list would lower this count.
    EXPECT_EQ(grants.operations.size(), 106u);
    std::map<std::string, size_t> per_family;
    for (const auto& [operation, entries] : grants.operations) {
        SCOPED_TRACE(operation);
        // The family is the text before the first dot, so "menu.set_text" counts under "menu". The
        // expected counts add up to 106, which catches a key moved from one family to another.
        per_family[operation.substr(0, operation.find('.'))]++;
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_TRUE(entries[0].local_pages_only);
        EXPECT_EQ(entries[0].windows, std::vector<std::string>{"main"});
    }
    const std::map<std::string, size_t> expected = {
        {"app", 8},       {"event", 4}, {"image", 5},   {"menu", 22},   {"path", 8},
        {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 30}, {"fs", 12},
    };
    EXPECT_EQ(per_family, expected);
}

TEST(PageGrants, Admission) {
    const PageGrants grants = build_page_grants();
    struct Row {
        std::string operation;
        std::string label;
        bool local;
        bool admitted;
    };
    // admits finds the operation by exact key, then needs an entry whose pattern matches the
    // label. Every entry is local_pages_only, so remote rows always fail. The pattern "main" has
    // no wildcard and matches byte for byte, so "main2", "Main" and "" fail. A trailing space or a
    // bare family name is simply a different key.
    const Row rows[] = {
        // Granted operations, local page in window `main`.
        {"event.listen", "main", true, true},
        {"event.unlisten", "main", true, true},
        {"window.destroy", "main", true, true},
        {"window.close", "main", true, true},
        {"window.is_maximized", "main", true, true},
        {"fs.read_file", "main", true, true},
        {"fs.write_file", "main", true, true},
        {"fs.remove", "main", true, true},
        // Remote pages get nothing; neither does any other window.
        {"event.listen", "main", false, false},
        {"fs.read_file", "main", false, false},
        {"event.listen", "other", true, false},
        {"event.listen", "main2", true, false},
        {"event.listen", "Main", true, false},
        {"event.listen", "", true, false},
        // Operations outside the table.
        {"dialog.open", "main", true, false},
        {"dialog.save", "main", true, false},
        {"dialog.message", "main", true, false},
        {"window.set_title", "main", true, false},
        {"window.minimize", "main", true, false},
        {"window.create", "main", true, false},
        {"fs.stat", "main", true, false},
        {"fs.truncate", "main", true, false},
        {"fs.watch", "main", true, false},
        {"get_root", "main", true, false}, // the host's own commands are not in the table
        {"unknown.operation", "main", true, false},
        {"", "main", true, false},
        {"event.listen ", "main", true, false},
        {"event", "main", true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.operation + " / " + row.label + (row.local ? " / local" : " / remote"));
        EXPECT_EQ(grants.admits(row.operation, row.label, row.local), row.admitted);
    }
}

TEST(LabelMatches, GlobPatterns) {
    struct Row {
        std::string pattern;
        std::string label;
        bool matches;
    };
    // Trace of "a*b" on "abXb": 'a' matches, '*' records its place, 'b' matches the first b, then
    // 'X' finds the pattern used up. The star then takes one more character, first 'b', then 'X',
    // until the final 'b' lines up and the pattern ends, giving true. The row of 64 x's has no
    // 'y', so it fails; it checks that backtracking ends without recursion.
    const Row rows[] = {
        {"main", "main", true},
        {"main", "mai", false},
        {"main", "mainx", false},
        {"main", "MAIN", false},
        {"", "", true},
        {"", "main", false},
        {"*", "", true},
        {"*", "anything", true},
        {"**", "x", true},
        {"?", "", false},
        {"?", "x", true},
        {"m?in", "main", true},
        {"m?in", "min", false},
        {"m*", "main", true},
        {"*n", "main", true},
        {"*a*", "main", true},
        {"a*b*c", "aXbYbZc", true},
        {"a*b", "a", false},
        {"a*b", "abXb", true},
        {"a*b", "abX", false},
        {"*x*x*x*y", std::string(64, 'x'), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pattern + " ~ " + row.label);
        EXPECT_EQ(label_matches(row.pattern, row.label), row.matches);
    }
}

TEST(BuildAppManifest, JoinsThePieces) {
    // The asset table is built from nullptr, so this test checks only that the description pieces
    // are joined.
    auto manifest = build_app_manifest(assets::AssetTable(nullptr));
    ASSERT_TRUE(manifest) << manifest.error().text();
    const auto settings = build_settings();
    ASSERT_TRUE(settings);
    // Both policies come from the same constants, so the manifest must carry the very text that
    // build_settings produces.
    EXPECT_EQ(manifest->settings.security.content_security_policy,
              settings->security.content_security_policy);
    EXPECT_EQ(manifest->settings.windows.size(), 1u);
    // The package version comes from parse_version(VERSION_TEXT), so it must equal the parsed
    // "0.1.6".
    EXPECT_EQ(manifest->package.version, (Version{0, 1, 6}));
    EXPECT_EQ(manifest->package.name, "Quorvel");
    EXPECT_EQ(manifest->grants.operations.size(), 106u);
    EXPECT_EQ(manifest->icon.width, 32u);
    EXPECT_EQ(manifest->icon.height, 32u);
    // RGBA stores four bytes per pixel, so a 32 × 32 icon spans 32 × 32 × 4 = 4096 bytes.
    EXPECT_EQ(manifest->icon.rgba.size(), 32u * 32u * 4u);
}

} // namespace
} // namespace quorvel::manifest
