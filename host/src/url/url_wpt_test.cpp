// The web-platform-tests URL conformance data, read as it is.

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "url/url.h"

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
        SCOPED_TRACE("input: " + input + (test["base"].is_string() ? " base: " + test["base"].get<std::string>() : ""));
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
            if (url->href() != "" && again) {
                EXPECT_EQ(again->href(), url->href()) << "reparsing href";
            }
        }
        passed += ok ? 1 : 0;
    }
    std::printf("urltestdata.json: %d of %d cases pass\n", passed, total);
}

} // namespace
} // namespace quorvel::url
