/*
 * Table-driven tests of the text helpers: lossy UTF-8 repair and validation, Unicode white-space
 * trimming, percent-decoding, and the text of an error built from an errno value.
 */
#include "base/result.h"
#include "base/text.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace quorvel {
namespace {

// Each maximal invalid subpart becomes one replacement sequence, so the truncated three-byte row
// yields one, while the surrogate row yields three and the four-byte out-of-range row yields four.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
    struct Row {
        std::string input;
        std::string expected;
    };
    const Row rows[] = {
        {"", ""},
        {"abc", "abc"},
        {"\xC5\x82\xC3\xB3"
         "d\xC5\xBA",
         "\xC5\x82\xC3\xB3"
         "d\xC5\xBA"},
        {"\xC5", "\xEF\xBF\xBD"},
        {"a\xC5z", "a\xEF\xBF\xBDz"},
        {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xE2\x82", "\xEF\xBF\xBD"}, // truncated three-byte sequence is one subpart
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogates are never valid
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(utf8_lossy(row.input), row.expected);
        // Validity comes from the same table: a row counts as valid exactly when lossy repair
        // leaves it unchanged.
        EXPECT_EQ(is_valid_utf8(row.input), row.input == row.expected);
    }
}

// Trimming stops at the first byte that does not decode, and input made only of spaces becomes
// empty.
TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceFromBothEnds) {
    struct Row {
        std::string input;
        std::string expected;
    };
    const Row rows[] = {
        {"", ""},
        {"  a b  ", "a b"},
        {"\t\n\r\v\f x \n", "x"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},     // no-break space, ideographic space
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"}, // zero-width space is not White_Space
        {"\xE2\x80\xA8x\xE2\x80\x89", "x"}, // line separator, thin space
        {" \xFF ", "\xFF"},                 // undecodable bytes stop the trim
        {"   ", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(trim_white_space(row.input), row.expected);
    }
}

// Only a "%" followed by two hex digits of either case is decoded, and "+" stays as it is; in
// "%%41" the first "%" stays because "%4" is not followed by a second hex digit, and then "%41"
// decodes.
TEST(PercentDecodeBytes, DecodesOnlyCompleteEscapes) {
    struct Row {
        std::string input;
        std::string expected;
    };
    const Row rows[] = {
        {"sprawa%20A.zip", "sprawa A.zip"},
        {"%%41", "%A"},
        {"a%", "a%"},
        {"a%4", "a%4"},
        {"%4G", "%4G"},
        {"%c5%82", "\xC5\x82"},
        {"a+b", "a+b"},
        {"%00", std::string(1, '\0')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(percent_decode_bytes(row.input), row.expected);
    }
}

TEST(Error, FromErrnoCarriesTheCode) {
    // The expected text is the C library's message for the code, followed by its number in
    // parentheses.
    EXPECT_EQ(Error::from_errno(ENOENT).text(), "No such file or directory (os error 2)");
}

} // namespace
} // namespace quorvel
