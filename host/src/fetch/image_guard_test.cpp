/*
 * Table-driven tests of the image download guard. They cover link validation with the host each
 * spelling parses to, the order of checks in the redirect policy, the link-local ranges, and the
 * NoLinkLocal resolver. Resolver tests run the look-up on a ThreadExecutor with fake Lookup
 * functions, or with system_lookup for .invalid names and localhost. They use the deadline FAR, an
 * hour after program start, except where a timeout is the point.
 */
#include "fetch/image_guard.h"
#include "fetch/testing/thread_executor.h"

#include <gtest/gtest.h>
#include <thread>

namespace quorvel::fetch {
namespace {

using namespace std::chrono_literals;

// Every spelling the URL Standard reads, with the host it must come out as and the guard's
// verdict. Links that fail validation carry the empty host and an error.
struct LinkCase {
    const char* link;
    const char* expected_host; // serialised as the URL's hostname; "" when refused
    const char* refusal;       // "" when the link is accepted
    bool blocked;
};

const LinkCase LINK_CASES[] = {
    // IPv4 link-local in the forms the host parser accepts.
    {"http://169.254.169.254/", "169.254.169.254", "", true},
    {"http://2852039166/", "169.254.169.254", "", true},
    {"http://0xA9FEA9FE/", "169.254.169.254", "", true},
    {"http://0251.0376.0251.0376/", "169.254.169.254", "", true},
    {"http://0xa9.0xfe.0xa9.0xfe/", "169.254.169.254", "", true},
    {"http://0XA9FEA9FE/", "169.254.169.254", "", true},
    {"http://025177524776/", "169.254.169.254", "", true},
    {"http://0xA9FE.0xA9FE/", "", "scheme", false}, // a leading part above 255 is no IPv4
    {"HTTP://169.254.1.1:80/", "169.254.1.1", "", true},
    {"http://0x7f.1/", "127.0.0.1", "", false},
    {"http://169.254.43518/", "169.254.169.254", "", true},
    {"http://169.16689662/", "169.254.169.254", "", true},
    {"http://169.254.0.0/", "169.254.0.0", "", true},
    {"http://169.254.255.255./", "169.254.255.255", "", true},
    {"http://\xEF\xBC\x91\xEF\xBC\x96\xEF\xBC\x99.254.1.1/", "169.254.1.1", "", true}, // full-width digits
    {"http://169%2E254.1.1/", "169.254.1.1", "", true},
    // IPv6 link-local and the IPv4-mapped form.
    {"http://[fe80::1]/", "[fe80::1]", "", true},
    {"http://[FE80::2]:8080/", "[fe80::2]", "", true},
    {"http://[febf::1]/", "[febf::1]", "", true},
    {"http://[::ffff:169.254.1.1]/", "[::ffff:a9fe:101]", "", true},
    {"http://[::FFFF:A9FE:A9FE]/", "[::ffff:a9fe:a9fe]", "", true},
    // Neighbours of the ranges pass.
    {"http://169.253.255.255/", "169.253.255.255", "", false},
    {"http://169.255.0.0/", "169.255.0.0", "", false},
    {"http://170.254.1.1/", "170.254.1.1", "", false},
    {"http://[fec0::1]/", "[fec0::1]", "", false},
    {"http://[fe7f::1]/", "[fe7f::1]", "", false},
    {"http://[::169.254.1.1]/", "[::a9fe:101]", "", false},
    {"http://[::fffe:169.254.1.1]/", "[::fffe:a9fe:101]", "", false},
    {"http://[1::ffff:169.254.1.1]/", "[1::ffff:a9fe:101]", "", false},
    {"http://127.0.0.1/", "127.0.0.1", "", false},
    {"http://2130706433/", "127.0.0.1", "", false},
    {"http://[::1]/", "[::1]", "", false},
    {"http://10.0.0.5/", "10.0.0.5", "", false},
    {"http://localhost/", "localhost", "", false},
    {"http://169.254.example/", "169.254.example", "", false},
    {"https://example.com/", "example.com", "", false},
    // Case, white space and the bare host.
    {"  HTTPS://EXAMPLE.COM  ", "example.com", "", false},
    {"\n\thttp://[FE80::1]\r\n", "[fe80::1]", "", true},
    {"\xE2\x80\x83http://example.com/\xC2\xA0", "example.com", "", false}, // em space, no-break space
    // Refused links.
    {"", "", "scheme", false},
    {"   ", "", "scheme", false},
    {"example.com/a.png", "", "scheme", false},
    {"//example.com/a.png", "", "scheme", false},
    {"ftp://example.com/a.png", "", "scheme", false},
    {"file:///etc/passwd", "", "scheme", false},
    {"data:image/png;base64,AAAA", "", "scheme", false},
    {"javascript:alert(1)", "", "scheme", false},
    {"httpx://example.com/", "", "scheme", false},
    {"http://", "", "scheme", false},
    {"http://exa mple.com/", "", "scheme", false},
    {"http://256.256.256.256/", "", "scheme", false},
    {"http://[fe80::1/", "", "scheme", false},
};

// For accepted links, the hostname shows the address the parser produced, and blocked_host judges
// that parsed form. Refused rows check only the error text.
TEST(ImageGuard, LinksAreValidatedAndTheirHostsJudged) {
    for (const auto& row : LINK_CASES) {
        SCOPED_TRACE(row.link);
        const auto parsed = validate_image_url(row.link);
        // An empty refusal string means the row expects acceptance.
        if (*row.refusal) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().text(), row.refusal);
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error().text();
        EXPECT_EQ(parsed->hostname(), row.expected_host);
        EXPECT_EQ(blocked_host(*parsed), row.blocked);
    }
}

// The trimming, the lower-casing of scheme and host, and the added root path all show in href.
TEST(ImageGuard, AcceptedLinkIsNormalised) {
    const auto parsed = validate_image_url(" \n HTTP://Example.COM \r\n");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->href(), "http://example.com/");
}

// Rows passed here must parse. A failure is reported with the text that failed.
url::Url parse(const char* text) {
    auto parsed = url::parse(text);
    EXPECT_TRUE(parsed) << text;
    return *parsed;
}

TEST(ImageGuard, RedirectPolicyCountsFirstThenSchemeThenHost) {
    struct Row {
        size_t previous;
        const char* next;
        const char* refusal; // "" to follow
    };
    const Row rows[] = {
        {1, "https://example.com/b.png", ""},
        {5, "http://127.0.0.1/b.png", ""},
        {6, "http://127.0.0.1/b.png", "redirects"},
        {6, "ftp://example.com/", "redirects"},
        {6, "http://169.254.169.254/", "redirects"},
        {1, "ftp://example.com/", "scheme"},
        {1, "file:///tmp/x", "scheme"},
        {1, "data:,x", "scheme"},
        {1, "http://169.254.169.254/latest/meta-data", "blocked"},
        {1, "http://[fe80::2]/", "blocked"},
        {1, "http://[::ffff:169.254.9.9]/", "blocked"},
        {5, "http://0xA9FE0101/", "blocked"},
        {1, "http://[fec0::1]/", ""},
    };
    // Every entry is the same URL, because only their number matters to the policy.
    const std::vector<url::Url> history(6, parse("http://127.0.0.1/a"));
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.next) + " after " + std::to_string(row.previous));
        const url::Url next = parse(row.next);
        const auto decision =
            image_redirect_policy({302, next, std::span<const url::Url>(history).first(row.previous)});
        if (*row.refusal) {
            ASSERT_FALSE(decision);
            EXPECT_EQ(decision.error().text(), row.refusal);
        } else {
            EXPECT_TRUE(decision);
        }
    }
}

// Only for literals known to parse; the optional is dereferenced without a check.
IpAddress ip(const char* text) {
    return *IpAddress::from_literal(text);
}

TEST(ImageGuard, LinkLocalRanges) {
    const std::pair<const char*, bool> rows[] = {
        {"169.254.0.0", true},
        {"169.254.255.255", true},
        {"169.253.1.1", false},
        {"127.0.0.1", false},
        {"0.0.0.0", false},
        {"fe80::", true},
        {"febf:ffff::1", true},
        {"fec0::1", false},
        {"fe7f::1", false},
        {"::1", false},
        {"::", false},
        {"::ffff:169.254.3.4", true},
        {"::169.254.3.4", false},
        {"::ffff:169.253.3.4", false},
        {"ff02::1", false},
    };
    for (const auto& [text, expected] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(is_link_local(ip(text)), expected);
    }
}

// Runs blocking work on a thread of its own; joins everything when it goes.
const auto FAR = std::chrono::steady_clock::now() + 1h;

// The fake lookup returns the row's addresses. The expected lists show that removal keeps order
// and duplicates, and a row with nothing left expects "blocked".
TEST(NoLinkLocalResolver, RemovesLinkLocalAddressesInOrder) {
    testing::ThreadExecutor executor;
    struct Row {
        std::vector<const char*> found;
        std::vector<const char*> kept; // empty: refused with "blocked"
    };
    const Row rows[] = {
        {{"169.254.1.1"}, {}},
        {{"169.254.1.1", "fe80::1", "::ffff:169.254.0.1"}, {}},
        {{"169.254.1.1", "203.0.113.7"}, {"203.0.113.7"}},
        {{"203.0.113.7", "169.254.1.1", "::1", "203.0.113.7"}, {"203.0.113.7", "::1", "203.0.113.7"}},
        {{"::169.254.1.1", "fec0::1"}, {"::169.254.1.1", "fec0::1"}},
    };
    for (const auto& row : rows) {
        std::vector<IpAddress> found;
        for (const char* text : row.found)
            found.push_back(ip(text));
        // The lambda holds `found` by reference. resolve waits for the task with the far deadline
        // before returning, so the vector outlives each use.
        const NoLinkLocal resolver(executor, [&](const std::string& name) -> LookupResult {
            EXPECT_EQ(name, "images.test");
            return found;
        });
        const auto result = resolver.resolve("images.test", FAR);
        if (row.kept.empty()) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text, "blocked");
            continue;
        }
        ASSERT_TRUE(result);
        std::vector<IpAddress> expected;
        for (const char* text : row.kept)
            expected.push_back(ip(text));
        EXPECT_EQ(*result, expected);
    }
}

// A lookup that fails the test if it is ever called shows that literals never reach it. Link-local
// literals are still refused.
TEST(NoLinkLocalResolver, LiteralsAreUsedWithoutLookup) {
    testing::ThreadExecutor executor;
    const NoLinkLocal resolver(executor, [](const std::string& name) -> LookupResult {
        ADD_FAILURE() << "looked up " << name;
        return tl::unexpected(LookupFailure{"unexpected"});
    });
    EXPECT_EQ(resolver.resolve("127.0.0.1", FAR).value(), std::vector{ip("127.0.0.1")});
    EXPECT_EQ(resolver.resolve("::1", FAR).value(), std::vector{ip("::1")});
    EXPECT_EQ(resolver.resolve("169.254.1.1", FAR).error().text, "blocked");
    EXPECT_EQ(resolver.resolve("fe80::9", FAR).error().text, "blocked");
}

TEST(NoLinkLocalResolver, LookupFailurePassesThrough) {
    testing::ThreadExecutor executor;
    const NoLinkLocal resolver(executor, system_lookup);
    // The .invalid name fails inside system_lookup without a DNS query, so no network is needed.
    // The failure keeps its own text, and timed_out stays false.
    const auto result = resolver.resolve("no-such-host.invalid", FAR);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().text.empty());
    EXPECT_NE(result.error().text, "blocked");
    EXPECT_FALSE(result.error().timed_out);
}

// Calls system_lookup directly, with no executor. The trailing dot and the upper case exercise the
// normalisation in is_invalid_tld.
TEST(NoLinkLocalResolver, ReservedInvalidNamesFailWithoutQuery) {
    for (const char* name : {"invalid", "nothing.invalid", "a.b.INVALID.", "x.invalid."}) {
        SCOPED_TRACE(name);
        const auto result = system_lookup(name);
        ASSERT_FALSE(result);
        // This is the text gai_strerror gives for EAI_NONAME with glibc.
        EXPECT_EQ(result.error().text, "Name or service not known");
    }
}

TEST(NoLinkLocalResolver, SystemLookupOfLoopbackName) {
    testing::ThreadExecutor executor;
    const auto result = NoLinkLocal(executor, system_lookup).resolve("localhost", FAR);
    ASSERT_TRUE(result) << result.error().text;
    for (const auto& address : *result)
        EXPECT_TRUE(address == ip("127.0.0.1") || address == ip("::1")) << address.to_string();
}

TEST(NoLinkLocalResolver, SlowLookupMissesTheDeadline) {
    testing::ThreadExecutor executor;
    const NoLinkLocal resolver(executor, [](const std::string&) -> LookupResult {
        std::this_thread::sleep_for(300ms);
        return std::vector{ip("127.0.0.1")};
    });
    // The 20 ms deadline passes long before the 300 ms sleep ends, so resolve returns a timed-out
    // failure while the task is still running.
    const auto result = resolver.resolve("slow.test", std::chrono::steady_clock::now() + 20ms);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().timed_out);
}

} // namespace
} // namespace quorvel::fetch
