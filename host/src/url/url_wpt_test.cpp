// The web-platform-tests URL conformance data (testdata/wpt-url: urltestdata.json,
// IdnaTestV2.json), read as it is.

#include "base/text.h"
#include "url/url.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace quorvel::url {
namespace {

std::string testdata_path(const char* file) {
    return std::string(QUORVEL_WPT_URL_DATA) + "/" + file;
}

nlohmann::json load(const char* file) {
    std::ifstream in(testdata_path(file));
    if (!in)
        return nullptr;
    return nlohmann::json::parse(in);
}

// Parses from a heap buffer of exactly the input's size, so that a read past the end is a
// sanitizer report rather than a silent read of a terminating NUL.
Result<Url> parse_exact(const std::string& text, const Url* base = nullptr) {
    std::unique_ptr<char[]> buffer(new char[text.size() ? text.size() : 1]);
    std::memcpy(buffer.get(), text.data(), text.size());
    return parse(std::string_view(buffer.get(), text.size()), base);
}

TEST(UrlWpt, UrlTestData) {
    const auto cases = load("urltestdata.json");
    ASSERT_TRUE(cases.is_array()) << "cannot read " << testdata_path("urltestdata.json");
    int total = 0;
    int passed = 0;
    for (const auto& test : cases) {
        if (!test.is_object())
            continue;
        ++total;
        const std::string input = test["input"];
        SCOPED_TRACE("input: " + input +
                     (test["base"].is_string() ? " base: " + test["base"].get<std::string>() : ""));
        std::optional<Url> base;
        if (test["base"].is_string()) {
            auto parsed_base = parse_exact(test["base"].get<std::string>());
            ASSERT_TRUE(parsed_base) << "base must parse";
            base = std::move(*parsed_base);
        }
        auto url = parse_exact(input, base ? &*base : nullptr);
        bool ok = true;
        if (test.value("failure", false)) {
            EXPECT_FALSE(url) << "parsed as " << url->href();
            ok = !url;
        } else {
            if (!url) {
                ADD_FAILURE() << "failed: " << url.error().text();
                continue;
            }
            const std::pair<const char*, std::string> getters[] = {
                {"href", url->href()},         {"protocol", url->protocol()}, {"username", url->username()},
                {"password", url->password()}, {"host", url->host()},         {"hostname", url->hostname()},
                {"port", url->port()},         {"pathname", url->pathname()}, {"search", url->search()},
                {"hash", url->hash()},         {"origin", url->origin()},
            };
            for (const auto& [name, actual] : getters) {
                if (!test.contains(name))
                    continue;
                EXPECT_EQ(actual, test[name].get<std::string>()) << name;
                ok = ok && actual == test[name].get<std::string>();
            }
            // A serialised URL parses again to the same serialisation.
            auto again = parse_exact(url->href());
            if (again)
                EXPECT_EQ(again->href(), url->href()) << "reparsing href";
            else
                ADD_FAILURE() << "href does not parse again: " << again.error().text();
        }
        passed += ok ? 1 : 0;
    }
    std::printf("urltestdata.json: %d of %d cases pass\n", passed, total);
    EXPECT_EQ(passed, total);
}

// The IDNA data (generated from Unicode's IdnaTestV2.txt), run the way the web-platform-tests
// harness runs it: each input as the host of "https://{input}/x".

// The file holds lone UTF-16 surrogates such as "\\ud900", which JSON readers refuse. A URL
// takes its input as a USVString, in which a lone surrogate becomes U+FFFD, so do the same to the
// escapes before reading.
std::string replace_lone_surrogates(const std::string& json) {
    auto surrogate_at = [&](size_t i, unsigned low, unsigned high) {
        if (i + 6 > json.size() || json[i] != '\\' || json[i + 1] != 'u')
            return false;
        const unsigned value = static_cast<unsigned>(std::stoul(json.substr(i + 2, 4), nullptr, 16));
        return value >= low && value <= high;
    };
    std::string out;
    out.reserve(json.size());
    for (size_t i = 0; i < json.size(); ++i) {
        if (json[i] != '\\') {
            out += json[i];
            continue;
        }
        if (surrogate_at(i, 0xD800, 0xDBFF) && surrogate_at(i + 6, 0xDC00, 0xDFFF)) {
            out.append(json, i, 12);
            i += 11;
        } else if (surrogate_at(i, 0xD800, 0xDFFF)) {
            out += "\\uFFFD";
            i += 5;
        } else {
            out.append(json, i, 2);
            ++i;
        }
    }
    return out;
}

// Code points whose UTS #46 status in ICU's data (ICU 72: Unicode 15.0) differs from the newer
// data the file was made from. ICU refuses each as disallowed, while the newer tables accept it.
// Only a row whose input holds one of these may fail, and only by refusing a host the file
// accepts.
struct CodePointRange {
    char32_t first;
    char32_t last;
};
constexpr CodePointRange NEWER_UNICODE_DATA[] = {
    // Capital letters that the newer data maps to small ones: the Georgian capitals (to
    // U+2D00..U+2D25), PALOCHKA (to U+04CF), TURNED CAPITAL F (to U+214E) and REVERSED ONE
    // HUNDRED (to U+2184).
    {U'\u10A0', U'\u10C5'},
    {U'\u04C0', U'\u04C0'},
    {U'\u2132', U'\u2132'},
    {U'\u2183', U'\u2183'},
    // The Hangul fillers, the Khmer inherent vowel AQ and MUSICAL SYMBOL BEGIN TIE, which the
    // newer data ignores (maps to nothing).
    {U'\u115F', U'\u1160'},
    {U'\u17B4', U'\u17B4'},
    {U'\uFFA0', U'\uFFA0'},
    {U'\U0001D175', U'\U0001D175'},
    // Five CJK compatibility ideographs that the newer data maps to their unified ideographs.
    {U'\U0002F868', U'\U0002F868'},
    {U'\U0002F874', U'\U0002F874'},
    {U'\U0002F91F', U'\U0002F91F'},
    {U'\U0002F95F', U'\U0002F95F'},
    {U'\U0002F9BF', U'\U0002F9BF'},
    // CJK Unified Ideographs Extension J, unassigned in Unicode 15.0.
    {U'\U000323B0', U'\U0003347F'},
};

bool holds_newer_unicode_data(std::string_view input) {
    while (!input.empty()) {
        const auto code_point = next_code_point(input);
        for (const auto& range : NEWER_UNICODE_DATA) {
            if (code_point && *code_point >= range.first && *code_point <= range.last)
                return true;
        }
    }
    return false;
}

// The pass count with ICU 72; the known differences above account for every other row.
constexpr int MINIMUM_PASSING = 2598;

TEST(UrlWpt, IdnaTestV2) {
    const std::string path = testdata_path("IdnaTestV2.json");
    std::ifstream in(path);
    ASSERT_TRUE(in) << "cannot read " << path;
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto cases = nlohmann::json::parse(replace_lone_surrogates(raw));
    int total = 0;
    int passed = 0;
    int known = 0;
    for (const auto& test : cases) {
        if (!test.is_object())
            continue;
        const std::string input = test["input"];
        if (input.empty())
            continue;
        ++total;
        SCOPED_TRACE("input: " + input);
        const std::string text = "https://" + input + "/x";
        std::unique_ptr<char[]> buffer(new char[text.size()]);
        std::memcpy(buffer.get(), text.data(), text.size());
        auto url = parse(std::string_view(buffer.get(), text.size()));
        if (test["output"].is_null()) {
            EXPECT_FALSE(url) << "parsed with host " << url->host();
            passed += url ? 0 : 1;
            continue;
        }
        const std::string expected = test["output"];
        if (!url) {
            if (holds_newer_unicode_data(input))
                ++known;
            else
                ADD_FAILURE() << "failed: " << url.error().text() << ", expected " << expected;
            continue;
        }
        EXPECT_EQ(url->host(), expected);
        EXPECT_EQ(url->hostname(), expected);
        passed += url->host() == expected ? 1 : 0;
    }
    std::printf("IdnaTestV2.json: %d of %d cases pass, %d fail for newer Unicode data than ICU's\n", passed,
                total, known);
    // The differences only ever refuse hosts; keep them from growing unnoticed.
    EXPECT_GE(passed, MINIMUM_PASSING);
}

} // namespace
} // namespace quorvel::url
