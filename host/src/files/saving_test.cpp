#include "files/paths.h"
#include "files/saving.h"
#include "files/test_support.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace quorvel::files {
namespace {

using testing::read_file;
using testing::TempFolder;
namespace fs = std::filesystem;

TEST(PercentDecode, DecodesOnlyCompleteEscapes) {
    struct Row {
        std::string input;
        std::string output;
    };
    const Row rows[] = {
        {"sprawa%20A.zip", "sprawa A.zip"},
        {"%C5%82%C3%B3d%C5%BA.json", "łódź.json"},
        {"%c5%82", "ł"},   // lower-case digits
        {"%%41", "%A"},    // a percent sign, another percent sign and 41
        {"100%", "100%"},  // a trailing percent sign stays
        {"%4", "%4"},      // too near the end
        {"%G1", "%G1"},    // not hexadecimal
        {"a+b", "a+b"},    // a plus sign stays
        {"%C5", "\uFFFD"}, // a lone lead byte
        {"%FF%FEx", "\uFFFD\uFFFDx"},
        {"", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(percent_decode(row.input), row.output);
    }
}

// The whole road from the raw header value to the dialog's suggested name and filter.
TEST(SuggestedName, FromHeaderToDialog) {
    struct Row {
        std::optional<std::string> header;
        std::string name;
        std::optional<std::string> filter_label;
    };
    const Row rows[] = {
        {std::nullopt, "eksport", std::nullopt},
        {"", "eksport", std::nullopt},
        {"sprawa%20A.zip", "sprawa A.zip", "Archiwum ZIP"},
        {"raport.PDF", "raport.PDF", "Dokument PDF"},
        {"%C5%82%C3%B3d%C5%BA.json", "łódź.json", "Plik JSON"},
        {"a%C5b.png", "a\uFFFDb.png", "Obraz PNG"},
        {"..%2F..%2Fx.pdf", "x.pdf", "Dokument PDF"},
        {"a%00b%0Ac%7Fd%C2%85e.zip", "abcde.zip", "Archiwum ZIP"}, // C0, DEL and C1 controls
        {"%22a%2A%3A%3C%3E%3F%5C%7C.zip", "a.zip", "Archiwum ZIP"},
        {"%20%20.ukryty.json%20%20", "ukryty.json", "Plik JSON"},
        {".%20a.zip", " a.zip", "Archiwum ZIP"},              // only dots go after the trim
        {"%E2%80%83a.zip%E3%80%80", "a.zip", "Archiwum ZIP"}, // Unicode White_Space, not just ASCII
        {"...", "eksport", std::nullopt},
        {"%2F%3A%2A", "eksport", std::nullopt},
        {"%20%09%20", "eksport", std::nullopt},
        {"PNG", "PNG", "Obraz PNG"}, // no dot: the whole name is the extension
        {".zip", "zip", "Archiwum ZIP"},
        {"raport.", "raport.", std::nullopt},
        {"archiwum.tar.gz", "archiwum.tar.gz", std::nullopt},
        {"tab\there.pdf", "tabhere.pdf", "Dokument PDF"}, // a raw TAB is allowed in the header, then dropped
        {"zażółć.pdf", "eksport", std::nullopt}, // raw bytes outside 0x20-0x7E: the whole value is ignored
        {std::string("a\x7F.pdf"), "eksport", std::nullopt},
        {std::string("a\nb.pdf"), "eksport", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.header.value_or("<no header>"));
        const std::string name = safe_file_name(decode_file_name_header(row.header));
        EXPECT_EQ(name, row.name);
        const auto filter = filter_for(name);
        EXPECT_EQ(filter ? std::optional(filter->label) : std::nullopt, row.filter_label);
    }
    EXPECT_EQ(filter_for("a.Zip"), (FileFilter{"Archiwum ZIP", "zip"}));
}

TEST(SavedFiles, KeepsTheTenNewestWithoutRepeats) {
    SavedFiles list;
    for (int i = 1; i <= 11; ++i)
        list.remember("/x/plik-" + std::to_string(i) + ".zip");
    EXPECT_FALSE(list.find("/x/plik-1.zip"));
    EXPECT_TRUE(list.find("/x/plik-2.zip"));
    ASSERT_EQ(list.entries().size(), SavedFiles::CAPACITY);

    // Saving an equal path again moves it to the newest place; it is still listed once.
    list.remember("/x//plik-2.zip/");
    auto entries = list.entries();
    ASSERT_EQ(entries.size(), 10u);
    EXPECT_EQ(entries.back(), "/x//plik-2.zip/");
    EXPECT_EQ(entries.front(), "/x/plik-3.zip");
    EXPECT_EQ(
        std::count_if(entries.begin(), entries.end(),
                      [](const fs::path& entry) { return paths_equal(entry, fs::path("/x/plik-2.zip")); }),
        1);

    // Look-ups compare component by component and answer the stored entry.
    EXPECT_EQ(list.find("/x/./plik-5.zip"), fs::path("/x/plik-5.zip"));
    EXPECT_FALSE(list.find("/X/plik-5.zip"));
}

TEST(WriteThroughSibling, NamesTheSiblingAfterTheTarget) {
    EXPECT_EQ(temporary_sibling("/x/y/sprawa.zip"), fs::path("/x/y/.sprawa.zip.tmp"));
    EXPECT_EQ(temporary_sibling("/x/y/a.zip"), fs::path("/x/y/.a.zip.tmp"));
}

TEST(WriteThroughSibling, ReplacesTheTargetAndLeavesNoSibling) {
    TempFolder temp;
    const fs::path target = temp.make_file("a.zip", "old content");
    const std::string bytes("PK\x03\x04\0\xFF", 6);
    ASSERT_TRUE(write_through_sibling(target, bytes));
    EXPECT_EQ(read_file(target), bytes);
    EXPECT_FALSE(fs::exists(temp / ".a.zip.tmp"));
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);

    ASSERT_TRUE(write_through_sibling(temp / "pusty.json", ""));
    EXPECT_TRUE(fs::is_regular_file(temp / "pusty.json"));
    EXPECT_EQ(fs::file_size(temp / "pusty.json"), 0u);
}

TEST(WriteThroughSibling, FailuresKeepTheTargetAndReportTheSystemError) {
    TempFolder temp;
    // Write failure: the folder does not exist.
    auto missing = write_through_sibling(temp / "brak/a.zip", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");

    // Write failure after the sibling was made: the file-size limit stops the write half-way.
    // The sibling is removed again and the old target stays.
    const fs::path target = temp.make_file("b.zip", "old");
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto too_big = write_through_sibling(target, std::string(4096, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().text(), "File too large (os error 27)");
    EXPECT_FALSE(fs::exists(temp / ".b.zip.tmp"));
    EXPECT_EQ(read_file(target), "old");

    // Rename failure: the target is a folder with entries; the sibling is removed again.
    const fs::path folder = temp.make_dir("a.zip");
    temp.make_file("a.zip/inside", "keep");
    auto over_folder = write_through_sibling(folder, "x");
    ASSERT_FALSE(over_folder);
    EXPECT_EQ(over_folder.error().text(), "Is a directory (os error 21)");
    EXPECT_FALSE(fs::exists(temp / ".a.zip.tmp"));
    EXPECT_EQ(read_file(folder / "inside"), "keep");

    // A link planted under the sibling's name (a shared folder) is not written through: the save
    // fails, the link's target and the user's target stay as they were.
    const fs::path elsewhere = temp.make_file("elsewhere.txt", "not yours");
    const fs::path shared = temp.make_file("c.zip", "old");
    fs::create_symlink(elsewhere, temp / ".c.zip.tmp");
    auto planted = write_through_sibling(shared, "new");
    ASSERT_FALSE(planted);
    EXPECT_EQ(planted.error().text(), "Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(read_file(elsewhere), "not yours");
    EXPECT_EQ(read_file(shared), "old");
}

} // namespace
} // namespace quorvel::files
