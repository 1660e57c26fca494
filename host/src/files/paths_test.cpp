/*
 * Tests the helpers of paths.h through table rows, each wrapped in SCOPED_TRACE so a failure names
 * its input. The text-only functions run on literal rows. canon_dir and too_broad resolve paths on
 * disk, so they run against a TempFolder holding real folders and directory links. The too_broad
 * tests pass a hand-built HostEnvironment instead of the process environment. The relative-path
 * tests change the current folder and restore it at the end.
 */
#include "files/paths.h"
#include "files/test_support.h"
#include "registry/registry.h"

#include <gtest/gtest.h>
#include <map>

namespace quorvel::files {
namespace {

using testing::TempFolder;
namespace fs = std::filesystem;

TEST(PathsEqual, ComparesComponentByComponentByteForByte) {
    struct Row {
        const char* a;
        const char* b;
        bool equal;
    };
    // The last row cuts a two-byte UTF-8 letter in half; because components are compared as bytes,
    // the shortened name differs.
    const Row rows[] = {
        {"/a/b", "/a/b", true},
        {"/a/b", "/a//b", true},
        {"/a/b", "/a/b/", true},
        {"/a/b", "/a/./b/.", true},
        {"/", "//", true},
        {"/a/b", "/a/B", false},  // case matters
        {"/a/b", "a/b", false},   // absolute and relative differ
        {"/a/../b", "/b", false}, // ".." is not resolved
        {"/a", "/a/b", false},
        {"/zażółć", "/zażółć/", true},
        {"/za\xC5\xBC", "/za\xC5", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.a) + " vs " + row.b);
        // Checking each row in both orders also asserts that the comparison is symmetric.
        EXPECT_EQ(paths_equal(std::string_view(row.a), std::string_view(row.b)), row.equal);
        EXPECT_EQ(paths_equal(std::string_view(row.b), std::string_view(row.a)), row.equal);
    }
}

TEST(PathString, ReplacesInvalidUtf8) {
    EXPECT_EQ(path_string("/akta/łódź"), "/akta/łódź");
    // 0xFF never starts a UTF-8 sequence, and 0xC5 ends the text without its continuation byte, so
    // each byte becomes its own U+FFFD.
    EXPECT_EQ(path_string(fs::path("/akta/\xFF\xC5")), "/akta/\uFFFD\uFFFD");
}

TEST(StripVerbatim, RemovesOnlyExtendedLengthPrefixes) {
    const std::map<std::string, std::string> rows = {
        {R"(\\?\UNC\server\share)", R"(\\server\share)"},
        {R"(\\?\C:\data)", R"(C:\data)"},
        {R"(\\?\z:\)", R"(z:\)"},
        {R"(\\?\C:)", R"(\\?\C:)"},           // too short after the prefix
        {R"(\\?\1:\data)", R"(\\?\1:\data)"}, // not a drive letter
        {R"(\\?\Volume{x}\)", R"(\\?\Volume{x}\)"},
        {"/home/ana", "/home/ana"},
    };
    for (const auto& [input, expected] : rows) {
        SCOPED_TRACE(input);
        EXPECT_EQ(strip_verbatim(input).native(), expected);
    }
}

TEST(CanonDir, FailsWithTheTextAsSent) {
    TempFolder temp;
    temp.make_file("plik.txt");
    const std::string missing = (temp / "brak").string();
    const std::string file = (temp / "plik.txt").string();
    struct Row {
        std::string input;
        std::string error;
    };
    // Each error must quote the input exactly as sent. That includes the NUL byte in the last row,
    // which the (text, 3) string constructor keeps, whereas a plain literal would stop at it.
    const Row rows[] = {
        {"relative/dir", "Niepoprawna ścieżka folderu: relative/dir"},
        {"", "Niepoprawna ścieżka folderu: "},
        {"~/akta", "Niepoprawna ścieżka folderu: ~/akta"},
        {missing, "Nie znaleziono folderu: " + missing},
        {missing + "/../", "Nie znaleziono folderu: " + missing + "/../"}, // every component must exist
        {file, "To nie jest folder: " + file},
        {file + "/", "Nie znaleziono folderu: " + file + "/"},
        {std::string(temp.path().string() + std::string("\0/x", 3)),
         "Nie znaleziono folderu: " + temp.path().string() + std::string("\0/x", 3)},
    };
    // A file followed by a separator fails during canonicalisation, not in the folder check, so it
    // gets the not-found text rather than not-a-folder.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        auto result = canon_dir(row.input);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), row.error);
    }
}

TEST(CanonDir, AnswersTheCanonicalFolder) {
    TempFolder temp;
    const fs::path folder = temp.make_dir("akta/sprawa");
    fs::create_directory_symlink(folder, temp / "skrót");
    const std::string base = temp.path().string();
    for (const std::string& input :
         {base + "/akta/sprawa", base + "/akta/sprawa/", base + "//akta/./sprawa",
          base + "/akta/inne/../sprawa" /* missing component */, base + "/skrót", base + "/akta/../skrót/"}) {
        SCOPED_TRACE(input);
        auto result = canon_dir(input);
        // The row through "inne" must fail: every component has to exist, even one that ".." would
        // cancel.
        if (input.find("inne") != std::string::npos) {
            EXPECT_FALSE(result);
            continue;
        }
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(result->native(), folder.native());
    }
}

TEST(TooBroad, RefusesOnlyTheFoldersThemselves) {
    TempFolder temp;
    const fs::path home = temp.make_dir("home/ana");
    const fs::path below_home = temp.make_dir("home/ana/Sprawy");
    const fs::path program_data = temp.make_dir("ProgramData");
    const fs::path real_public = temp.make_dir("real-public");
    fs::create_directory_symlink(real_public, temp / "public-link");

    HostEnvironment environment;
    environment.home = home;
    const std::map<std::string, std::string> variables = {
        {"ProgramData", program_data.string()},
        {"PUBLIC", (temp / "public-link").string()}, // an alias: its canonical form is refused
        {"SystemRoot", ""},                          // set but empty: matches nothing
    };
    environment.variable = [&](const char* name) -> std::optional<std::string> {
        auto it = variables.find(name);
        return it == variables.end() ? std::nullopt : std::optional(it->second);
    };

    struct Row {
        fs::path folder;
        bool too_broad;
    };
    // Each rule fires in at least one row. "/" has no components; home and its parent come from
    // environment.home; ProgramData comes from a variable; both ends of the public link match, one
    // canonicalised and one as written; "/usr" and the others are fixed folders. below_home, temp
    // and "/usr/local" show that folders beneath a candidate pass.
    const Row rows[] = {
        {"/", true},
        {home, true},
        {home.parent_path(), true},
        {below_home, false},
        {program_data, true},
        {real_public, true},
        {temp / "public-link", true},
        {temp.path(), false},
        {"/home", true},
        {"/usr", true},
        {"/tmp", true},
        {"/Volumes", true},
        {"/Users", true},
        {"/private", true},
        {"/Volumes/Dysk", false},
        {"/usr/local", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.folder.string());
        EXPECT_EQ(too_broad(row.folder, environment), row.too_broad);
    }
}

TEST(TooBroad, HomeWrittenWithATrailingSeparator) {
    TempFolder temp;
    const fs::path home = temp.make_dir("people/ana");
    // Every spelling splits into the same components as home, so the parent is always temp/people
    // and the canonical home still equals home.
    for (const std::string& spelling : {home.string() + "/", home.string() + "/.", home.string() + "//"}) {
        SCOPED_TRACE(spelling);
        HostEnvironment environment;
        environment.home = fs::path(spelling);
        EXPECT_TRUE(too_broad(home, environment));
        EXPECT_TRUE(too_broad(temp / "people", environment)); // its parent, not the home folder again
        EXPECT_FALSE(too_broad(temp.path(), environment));
    }
}

TEST(TooBroad, UnknownHomeAndRelativeCandidates) {
    TempFolder temp;
    const fs::path folder = temp.make_dir("Program Files");
    // The current folder is saved because the test moves it into temp so that "Program Files"
    // resolves there; it is restored at the end.
    const fs::path previous = fs::current_path();
    fs::current_path(temp.path());
    HostEnvironment environment;
    environment.variable = [](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "ProgramFiles")
            return "Program Files"; // relative: resolves against the current folder
        return std::nullopt;
    };
    EXPECT_TRUE(too_broad(folder, environment));
    EXPECT_FALSE(too_broad(temp.path(), environment)); // no home: neither it nor its parent counts
    fs::current_path(previous);
}

// A relative home resolves against the current folder like any relative candidate; its parent
// is the components before the last, and a home of one component has none.
TEST(TooBroad, RelativeHome) {
    TempFolder temp;
    temp.make_dir("people/ana");
    temp.make_dir("ana");
    const fs::path previous = fs::current_path();
    fs::current_path(temp.path());
    struct Row {
        std::string home;
        fs::path folder;
        bool too_broad;
    };
    // With the current folder at temp, "ana" canonicalises to temp/ana, and "people/ana" adds the
    // parent "people", which becomes temp/people. "ana/" and "./ana" still split into a single
    // component and so add no parent.
    const Row rows[] = {
        {"ana", temp / "ana", true},
        {"ana", temp.path(), false}, // the current folder is not the parent of "ana"
        {"ana/", temp.path(), false},
        {"./ana", temp.path(), false},
        {"people/ana", temp / "people/ana", true},
        {"people/ana", temp / "people", true},
        {"people/ana", temp.path(), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.home + " -> " + row.folder.string());
        HostEnvironment environment;
        environment.home = fs::path(row.home);
        EXPECT_EQ(too_broad(row.folder, environment), row.too_broad);
    }
    fs::current_path(previous);
}

TEST(InsideGranted, LeadingRunOfComponents) {
    Registry registry;
    EXPECT_FALSE(inside_granted(registry, "/Users/ana/Sprawy")); // no entries: nothing is inside
    registry.granted = {"/Users/ana/Sprawy"};
    struct Row {
        const char* path;
        bool inside;
    };
    // The "SprawyStare" row shows that matching is by whole component rather than by string
    // prefix; the "sprawy" row shows that case matters.
    const Row rows[] = {
        {"/Users/ana/Sprawy", true},  {"/Users/ana/Sprawy/2024", true},
        {"/Users/ana/Sprawy/", true}, {"/Users/ana/SprawyStare", false},
        {"/Users/ana", false},        {"/Users/ana/sprawy", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(inside_granted(registry, row.path), row.inside);
    }
    registry.granted = {"/"}; // an entry written by hand covers every folder
    EXPECT_TRUE(inside_granted(registry, "/etc"));
}

} // namespace
} // namespace quorvel::files
