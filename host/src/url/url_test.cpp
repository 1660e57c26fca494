// Behaviour the web-platform-tests data does not pin down: the typed host, the numeric forms of
// IPv4 addresses that the image link guard must see through, and bytes that are not valid UTF-8.

#include "url/url.h"

#include <gtest/gtest.h>
#include <span>
#include <string>

namespace quorvel::url {
namespace {

// An input and what one getter of the parsed URL must give; an empty `expected` means that
// parsing must fail.
struct ParseRow {
    std::string input;
    std::string expected;
};

void expect_parses(std::span<const ParseRow> rows, std::string (Url::*getter)() const) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.input);
        auto url = parse(row.input);
        if (row.expected.empty()) {
            EXPECT_FALSE(url) << "parsed as " << url->href();
        } else {
            ASSERT_TRUE(url) << url.error().text();
            EXPECT_EQ(((*url).*getter)(), row.expected);
        }
    }
}

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

std::string kind_of(const Host& host) {
    constexpr const char* NAMES[] = {"domain", "ipv4", "ipv6", "opaque", "empty"};
    return NAMES[host.index()];
}

TEST(UrlHost, ParsesIntoTheTypedHost) {
    struct Row {
        std::string input;
        bool is_opaque;
        std::string kind;
        std::string serialized;
    };
    const Row rows[] = {
        {"Example.COM", false, "domain", "example.com"},
        {"b\xC3\xBC"
         "cher.de",
         false, "domain", "xn--bcher-kva.de"},
        {"ex%41mple.com", false, "domain", "example.com"},
        {"192.168.0.1", false, "ipv4", "192.168.0.1"},
        {"[::1]", false, "ipv6", "[::1]"},
        {"[::1]", true, "ipv6", "[::1]"},
        {"Ex%41mple", true, "opaque", "Ex%41mple"},
        {"\xC3\xA9", true, "opaque", "%C3%A9"},
        {"", true, "empty", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.input);
        auto host = parse_host(row.input, row.is_opaque);
        ASSERT_TRUE(host) << host.error().text();
        EXPECT_EQ(kind_of(*host), row.kind);
        EXPECT_EQ(serialize_host(*host), row.serialized);
    }
    auto file = parse("file:///etc/hosts");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->parsed_host());
    EXPECT_EQ(kind_of(*file->parsed_host()), "empty");
}

// Every spelling the standard reads as an IPv4 address must come out as that address, because the
// link guard tests the address, not the text; and a number too large for 32 bits must fail
// rather than wrap around to some other address.
TEST(UrlHost, ReadsEveryNumericFormOfIpv4) {
    constexpr uint32_t LINK_LOCAL = 0xA9FEA9FE; // 169.254.169.254
    struct Row {
        std::string host;
        std::optional<uint32_t> address; // nullopt: parsing fails
    };
    const Row rows[] = {
        {"169.254.169.254", LINK_LOCAL},
        {"169.254.43518", LINK_LOCAL},
        {"169.16689662", LINK_LOCAL},
        {"2852039166", LINK_LOCAL},
        {"0xA9FEA9FE", LINK_LOCAL},
        {"0XA9.0xfe.0xA9.0xFE", LINK_LOCAL},
        {"0251.0376.0251.0376", LINK_LOCAL},
        {"169.254.169.254.", LINK_LOCAL},
        {"0x00000000000000000000000000A9FEA9FE", LINK_LOCAL},
        {"0x", 0},
        {"4294967295", 0xFFFFFFFF},
        {"4294967296", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"0x100000000", std::nullopt},
        {"99999999999999999999999999999999999999.1", std::nullopt},
        {"1.99999999999999999999999999999999999999", std::nullopt},
        {"256.0.0.1", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1.2.3.09", std::nullopt},
        {"example.0x", std::nullopt},
        {"1..2", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host);
        auto url = parse("http://" + row.host + "/");
        if (!row.address) {
            EXPECT_FALSE(url) << "parsed as " << url->href();
            continue;
        }
        ASSERT_TRUE(url) << url.error().text();
        const auto* ipv4 = std::get_if<Ipv4>(&*url->parsed_host());
        ASSERT_NE(ipv4, nullptr) << url->hostname();
        EXPECT_EQ(ipv4->address, *row.address);
    }
}

// Labels that begin with "xn--" (ACE labels). The standard's "domain to ASCII" (section 3.3)
// returns an ASCII domain lowercased, whatever UTS #46 would say of its ACE labels, for web
// compatibility; the web-platform-tests data holds the same answers. A domain with any other
// code point goes through UTS #46 processing, whose step 4 decodes every ACE label with Punycode
// and refuses one that does not decode, decodes to nothing or to ASCII only, or decodes to a
// label that is not valid.
TEST(UrlHost, AceLabelsAreCheckedOnlyInNonAsciiDomains) {
    const ParseRow rows[] = {
        {"http://xn--/", "xn--"},
        {"http://xn--69254/", "xn--69254"},
        {"http://a.b.c.XN--POKXNCVKS/", "a.b.c.xn--pokxncvks"},
        {"http://\xC3\xBC.xn--tda/", "xn--tda.xn--tda"},
        {"http://\xC3\xBC.XN--ZCA/", "xn--tda.xn--zca"}, // U+00DF, kept by nontransitional processing
        {"http://\xC3\xBC.xn--pokxncvks/", ""},
        {"http://\xC3\xBC.xn--/", ""},                       // decodes to the empty label
        {"http://\xC3\xBC.xn--69254/", ""},                  // not Punycode
        {"http://\xC3\xBC.xn--ab-/", ""},                    // decodes to ASCII only
        {"http://\xC3\xBC.xn--u-ccb/", ""},                  // decodes to a label that is not in NFC
        {"http://\xC3\xBC.xn--xn--a-ecp/", ""},              // decodes to a label that begins with "xn--"
        {"http://\xC3\xBC.xn--a-\xC3\xA4/", ""},             // an ACE label that is not ASCII
        {"http://\xEF\xBD\x98\xEF\xBD\x8E--pokxncvks/", ""}, // full-width letters map to "xn--"
    };
    expect_parses(rows, &Url::host);
}

// Hosts where UTS #46 with the standard's flags differs from IDNA2008 and from UTS #46 with its
// default flags: symbols are valid, ASCII punctuation other than the forbidden code points is
// left to the URL parser, hyphens and lengths are not checked, and the bidi rule holds within a
// label and across the labels of a domain that has any right-to-left label.
TEST(UrlHost, FollowsUts46WithTheStandardsFlags) {
    const std::string a63(63, 'a');
    const ParseRow rows[] = {
        {"http://\xE2\x98\x83.net/", "xn--n3h.net"},    // U+2603 SNOWMAN
        {"http://\xF0\x9F\x92\xA9.la/", "xn--ls8h.la"}, // U+1F4A9, an emoji
        // ASCII punctuation beside a CJK letter.
        {"http://\xE4\xB8\xAD(4).com/", "xn--(4)-u68d.com"},
        {"http://\xE4\xB8\xAD;=*!.com/", "xn--;=*!-zf5f.com"},
        {"http://-\xC3\xA4-.de/", "xn-----via.de"},     // leading and trailing hyphen
        {"http://ab--\xC3\xA4.de/", "xn--ab---ooa.de"}, // hyphens in the third and fourth places
        {"http://\xC3\xA4.-x-.de/", "xn--4ca.-x-.de"},
        // Labels of 64 and 70 octets, and domains of more than 253 octets, one of them far longer
        // in ASCII than as written.
        {"http://" + std::string(64, 'a') + ".\xC3\xA4/", std::string(64, 'a') + ".xn--4ca"},
        {"http://\xC3\xA4" + std::string(62, 'a') + ".de/", "xn--" + std::string(62, 'a') + "-9ef.de"},
        {"http://" + a63 + "." + a63 + "." + a63 + "." + a63 + ".\xC3\xA4/",
         a63 + "." + a63 + "." + a63 + "." + a63 + ".xn--4ca"},
        {"http://" + repeat("\xC3\xA4.", 300) + "/", repeat("xn--4ca.", 300)},
        // Empty labels, written with full stops of any kind.
        {"http://\xC3\xA4..b\xE3\x80\x82/", "xn--4ca..b."},
        // U+1E9E LATIN CAPITAL LETTER SHARP S maps to U+00DF, which nontransitional processing keeps.
        {"http://fa\xE1\xBA\x9E.de/", "xn--fa-hia.de"},
        {"http://\xE1\xBA\x9E\xE1\xBA\x9E/", "xn--zcaa"},
        // A right-to-left label that mixes European and Arabic-Indic digits.
        {"http://\xD8\xA8\x38\xD9\xA5/", ""},
        // A domain with a right-to-left label makes the bidi rule apply to its other labels, and a
        // label may not start with a digit then.
        {"http://1a.\xD7\x90\xD7\x91/", ""},
        {"http://a1.\xD7\x90\xD7\x91/", "a1.xn--4dbc"},
        // An ACE label whose Punycode does not decode to a valid label.
        {"http://\xC3\xA9.xn--8-0mc8p/", ""},
        // A zero width joiner outside the contexts that allow it.
        {"http://a\xE2\x80\x8D\x62.\xC3\xA4/", ""},
    };
    expect_parses(rows, &Url::host);
}

TEST(UrlHost, ReadsIpv6WithEmbeddedIpv4) {
    auto url = parse("http://[::FFFF:169.254.1.1]:8080/");
    ASSERT_TRUE(url);
    const auto* ipv6 = std::get_if<Ipv6>(&*url->parsed_host());
    ASSERT_NE(ipv6, nullptr);
    EXPECT_EQ(ipv6->pieces, (std::array<uint16_t, 8>{0, 0, 0, 0, 0, 0xFFFF, 0xA9FE, 0x0101}));
    EXPECT_EQ(url->host(), "[::ffff:a9fe:101]:8080");
    EXPECT_EQ(url->port_number(), 8080);
}

// Input bytes that are not UTF-8 are read as U+FFFD, one per maximal invalid subsequence, and then
// percent-encoded like any other code point; in a domain U+FFFD is not allowed at all.
TEST(UrlInput, ReadsInvalidUtf8AsReplacementCharacters) {
    const ParseRow rows[] = {
        {"http://a/\xFF", "http://a/%EF%BF%BD"},
        {"http://a/\xE2\x82", "http://a/%EF%BF%BD"},
        {"http://a/?\xC0\xAF", "http://a/?%EF%BF%BD%EF%BF%BD"},
        {"http://a/#\xED\xA0\x80", "http://a/#%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
        {"x:\xFF", "x:%EF%BF%BD"},
        {"sc://\xFF/", "sc://%EF%BF%BD/"},
        {"http://\xFF/", ""},
        {"http://a%FF/", ""},
        {std::string("http://a/\0b", 11), "http://a/%00b"},
        {std::string("http://a\0b/", 11), ""},
    };
    expect_parses(rows, &Url::href);
}

// Only C0 controls and U+0020 are stripped from the ends, and tabs and newlines removed
// anywhere; trimming Unicode white space such as U+00A0 is left to the callers.
TEST(UrlInput, StripsOnlyC0ControlsAndSpace) {
    const ParseRow rows[] = {
        {" \x01\x1Fhttp://a/ \x7F", "http://a/%20%7F"}, // U+007F is not a C0 control
        {"\t\nht\ttp://\na/b\r", "http://a/b"},
        {"\xC2\xA0http://a/", ""},
        {"http://a/\xC2\xA0", "http://a/%C2%A0"},
    };
    expect_parses(rows, &Url::href);
}

TEST(UrlParts, ExposesSchemePortAndPathKind) {
    auto https = parse("HTTPS://a:443/");
    ASSERT_TRUE(https);
    EXPECT_EQ(https->scheme(), "https");
    EXPECT_TRUE(https->is_special());
    EXPECT_EQ(https->port_number(), std::nullopt);
    EXPECT_FALSE(https->has_opaque_path());

    auto mail = parse("mailto:someone@example.org");
    ASSERT_TRUE(mail);
    EXPECT_FALSE(mail->is_special());
    EXPECT_TRUE(mail->has_opaque_path());
    EXPECT_FALSE(mail->parsed_host());
    EXPECT_EQ(mail->origin(), "null");

    // A relative reference resolves against the base, as a Location header does.
    auto next = parse("//other.example:8080/img.png?x#y", &*https);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->href(), "https://other.example:8080/img.png?x#y");
    EXPECT_EQ(next->port_number(), 8080);
}

} // namespace
} // namespace quorvel::url
