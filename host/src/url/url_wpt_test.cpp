// The web-platform-tests URL conformance data (urltestdata.json, IdnaTestV2.json), read as it is.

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
    const char* root = std::getenv("QUORVEL_TESTDATA");
    return std::string(root ? root : "/work/shared/testdata") + "/wpt-url/" + file;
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

// Inputs that fail only because libidn2 differs from UTS #46 as the standard uses it: libidn2
// applies the IDNA2008 code point table, which disallows U+2603 SNOWMAN, while UTS #46 (15.1 and
// later) accepts it as valid and the standard expects "xn--n3h".
constexpr std::string_view KNOWN_LIBIDN2_DIFFERENCES[] = {"ftp://%e2%98%83", "https://%e2%98%83"};

bool is_known_difference(std::string_view input) {
    return std::find(std::begin(KNOWN_LIBIDN2_DIFFERENCES), std::end(KNOWN_LIBIDN2_DIFFERENCES), input) !=
           std::end(KNOWN_LIBIDN2_DIFFERENCES);
}

TEST(UrlWpt, UrlTestData) {
    const auto cases = load("urltestdata.json");
    ASSERT_TRUE(cases.is_array()) << "cannot read " << testdata_path("urltestdata.json");
    int total = 0;
    int passed = 0;
    int known = 0;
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
        if (is_known_difference(input)) {
            EXPECT_FALSE(url) << "libidn2 now accepts it: remove it from the known differences";
            ++known;
            continue;
        }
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
    std::printf("urltestdata.json: %d of %d cases pass, %d fail for known libidn2 differences\n", passed,
                total, known);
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

// Where libidn2's processing cannot match UTS #46 as the URL Standard uses it, by the libidn2
// error that refuses the host. Every one of these refuses a host the standard accepts; none
// accepts a host the standard refuses.
constexpr std::pair<std::string_view, std::string_view> KNOWN_LIBIDN2_ERRORS[] = {
    // libidn2 applies the IDNA2008 code point table on top of the UTS #46 mapping, so symbols
    // and punctuation that IDNA2008 disallows (U+2603 SNOWMAN, for one) are refused, while
    // UTS #46 has treated them as valid since version 15.1.
    {"IDN2_DISALLOWED", "IDNA2008 disallows code points that UTS #46 accepts"},
    // libidn2 always checks the hyphen rules of IDNA2008; the standard sets CheckHyphens false.
    {"IDN2_HYPHEN_STARTEND", "CheckHyphens cannot be turned off"},
    {"IDN2_2HYPHEN", "CheckHyphens cannot be turned off"},
    // libidn2 always limits a label to 63 octets; the standard sets VerifyDnsLength false.
    {"IDN2_PUNYCODE_BIG_OUTPUT", "VerifyDnsLength cannot be turned off"},
    {"IDN2_TOO_BIG_LABEL", "VerifyDnsLength cannot be turned off"},
    {"IDN2_TOO_BIG_DOMAIN", "VerifyDnsLength cannot be turned off"},
    // libidn2 2.3.3 carries older Unicode data: newer code points are unassigned to it.
    {"IDN2_UNASSIGNED", "older Unicode version"},
};

std::string_view known_difference(const Error& error) {
    for (const auto& [name, reason] : KNOWN_LIBIDN2_ERRORS) {
        if (error.text().find("(" + std::string(name) + ")") != std::string::npos)
            return reason;
    }
    return {};
}

// The pass count with libidn2 2.3.3.
constexpr int MINIMUM_PASSING = 2504;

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
            if (known_difference(url.error()).empty())
                ADD_FAILURE() << "failed: " << url.error().text() << ", expected " << expected;
            else
                ++known;
            continue;
        }
        EXPECT_EQ(url->host(), expected);
        EXPECT_EQ(url->hostname(), expected);
        passed += url->host() == expected ? 1 : 0;
    }
    std::printf("IdnaTestV2.json: %d of %d cases pass, %d fail for known libidn2 differences\n", passed,
                total, known);
    // The differences only ever refuse hosts; keep them from growing unnoticed.
    EXPECT_GE(passed, MINIMUM_PASSING);
}

} // namespace
} // namespace quorvel::url
