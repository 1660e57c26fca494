/*
 * Tests the image download in two layers. Table tests call the pure helpers directly and compare
 * each result with a single expected string. These helpers are `check_image_type`, `error_code`,
 * `follow_target` and `unfollowed_redirect_code`, plus the built-in root bundle. The
 * `ImageDownload` fixture then runs `fetch_image_bytes` against a loopback `RawHttpServer` that
 * serves raw bytes per path, and names ending in ".test" resolve through a table the test fills.
 * The server's request log grows across every fetch in a test, so request counts are read as
 * running totals or as differences around a fetch.
 */
#include "fetch/image_download.h"
#include "fetch/root_certificates.h"
#include "fetch/testing/raw_http_server.h"
#include "fetch/testing/thread_executor.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/pem.h>
#include <thread>
#include <tuple>

namespace quorvel::fetch {
namespace {

using namespace std::chrono_literals;
using testing::Connection;
using testing::RawHttpServer;
using testing::Request;
using testing::response;

// Each row maps a Content-Type value to the media type or error code expected. ";image/png" fails
// because cutting at the first ";" leaves nothing. "image/" passes because only the "image/"
// prefix is required, and "imag\xC3\xA9/png" fails because lowering is ASCII only.
TEST(CheckImageType, NormalisesOrRefuses) {
    const std::pair<const char*, const char*> rows[] = {
        {"image/png", "image/png"},
        {"Image/PNG; charset=utf-8", "image/png"},
        {"  image/svg+xml  ;x=y;z", "image/svg+xml"},
        {"\timage/webp\t", "image/webp"},
        {"image/", "image/"},
        {"IMAGE/X-ICON", "image/x-icon"},
        {"text/html", "html"},
        {"text/html; charset=utf-8", "html"},
        {"Application/XHTML+XML", "html"},
        {" TEXT/HTML ;", "html"},
        {"text/html2", "not-image"},
        {"application/octet-stream", "not-image"},
        {"", "not-image"},
        {";image/png", "not-image"},
        {"image", "not-image"},
        {"images/png", "not-image"},
        {"x-image/png", "not-image"},
        {"imag\xC3\xA9/png", "not-image"},
    };
    for (const auto& [content_type, expected] : rows) {
        SCOPED_TRACE(content_type);
        const auto result = check_image_type(content_type);
        // Success and failure both reduce to one string, so a row can expect either without saying
        // which.
        EXPECT_EQ(result ? *result : result.error().text(), expected);
    }
}

// The rows fix the order of precedence. Row two is timed out, yet "blocked" among its causes still
// wins. Row four shows the guard text must match exactly, since "Blocked" falls through to
// "net:outer". Row six shows "scheme!" is not "scheme", leaving only the redirect flag. Row seven
// shows a timeout beats a redirect failure.
TEST(ErrorCode, GuardTextsThenTimeoutThenRedirectThenNet) {
    struct Row {
        TransferFailure failure;
        const char* expected;
    };
    const Row rows[] = {
        {{"error following redirect", {"scheme"}, false, true}, "scheme"},
        {{"error trying to connect", {"dns error", "blocked"}, true, false}, "blocked"},
        {{"redirects", {}, false, false}, "redirects"},
        {{"outer", {"Blocked"}, false, false}, "net:outer"},
        {{"outer", {"timed out"}, true, false}, "timeout"},
        {{"too many redirects", {"scheme!"}, false, true}, "redirects"},
        {{"Operation timed out", {}, true, true}, "timeout"},
        {{"Could not resolve host: x.invalid", {"cause text"}, false, false},
         "net:Could not resolve host: x.invalid"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.failure.description);
        EXPECT_EQ(error_code(row.failure), row.expected);
    }
}

// The requested URL has a query and a fragment, so the empty-Location row below can show which of
// the two survives resolution.
TEST(RedirectLocation, FinalThreeHundredsAndFollowTargets) {
    const url::Url requested = *url::parse("http://example.com/dir/a.png?q#f");
    // A Location of the longest length still parsed, and one byte more.
    const std::string longest_ftp = "ftp://example.com/" + std::string(MAX_LOCATION_BYTES - 18, 'x');
    const std::string too_long_ftp = longest_ftp + "x";
    // A 1-byte "/" plus 16383 letters makes exactly `MAX_LOCATION_BYTES` (16384).
    const std::string longest_path = "/" + std::string(MAX_LOCATION_BYTES - 1, 'p');
    const std::string too_long_path = longest_path + "p";
    // A redirect that was left unfollowed answers "scheme" only when its target parses to a scheme
    // other than http or https. A missing, empty, unparsable or overlong Location, or one that is
    // itself http or https, answers "redirects". The tab row still gives "scheme", so a tab inside
    // the path does not spoil the parse.
    const std::pair<std::optional<std::string_view>, const char*> finals[] = {
        {std::nullopt, "redirects"},
        {"https://example.com/b.png", "redirects"},
        {"/b.png", "redirects"},
        {"", "redirects"},
        {"ftp://example.com/b.png", "scheme"},
        {"data:image/png,x", "scheme"},
        {"mailto:x@example.com", "scheme"},
        {"http://[", "redirects"},
        {"http://ex\xC3\xA4mple.com/", "redirects"}, // not visible ASCII
        {"ftp://ex\x7F.com/", "redirects"},
        {"ftp://example.com/\tb", "scheme"},
        {longest_ftp, "scheme"},
        {too_long_ftp, "redirects"},
    };
    for (const auto& [location, expected] : finals) {
        SCOPED_TRACE(location ? std::string(*location) : "(none)");
        EXPECT_EQ(unfollowed_redirect_code(location, requested), expected);
    }

    // Relative targets resolve against the requested URL. The empty Location keeps "?q" but drops
    // "#f", and non-ASCII path bytes come out percent-encoded. Invalid UTF-8, an unparsable host
    // and a Location one byte too long all give nullopt, which the loop turns into "".
    const std::pair<std::string_view, std::string> follows[] = {
        {"b.png", "http://example.com/dir/b.png"},
        {"//other.test:81/x", "http://other.test:81/x"},
        {"", "http://example.com/dir/a.png?q"},
        {"https://example.com/\xC3\xA4", "https://example.com/%C3%A4"},
        {"http://[", ""},
        {"http://example.com/\xFF", ""},
        {longest_path, "http://example.com" + longest_path},
        {too_long_path, ""},
    };
    for (const auto& [location, expected] : follows) {
        SCOPED_TRACE(std::string(location));
        const auto target = follow_target(location, requested);
        EXPECT_EQ(target ? target->href() : "", expected);
    }
}

// Reads the whole bundle as PEM through OpenSSL and requires more than 100 entries, plus a final
// END line followed by a line feed.
TEST(RootCertificates, BuiltInBundleHoldsManyReadableCertificates) {
    const std::string_view bundle = root_certificates();
    std::unique_ptr<BIO, decltype(&BIO_free)> input(
        BIO_new_mem_buf(bundle.data(), static_cast<int>(bundle.size())), BIO_free);
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(input.get(), nullptr, nullptr, nullptr);
    ASSERT_NE(infos, nullptr);
    // The count is taken before `sk_X509_INFO_pop_free` frees every entry along with the stack.
    const int count = sk_X509_INFO_num(infos);
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    EXPECT_GT(count, 100);
    EXPECT_TRUE(bundle.ends_with("-----END CERTIFICATE-----\n"));
}

// Longer than any exchange of these tests takes, even under the sanitizers on a busy machine.
constexpr auto HANG = 120s;

// The download against a loopback server. Host names under ".test" resolve through a fake lookup
// table; everything else goes to the system resolver.
class ImageDownload : public ::testing::Test {
  protected:
    // An ASSERT here stops the test before any fetch, because every test of the fixture needs the
    // server.
    void SetUp() override {
        auto started = RawHttpServer::start();
        ASSERT_TRUE(started) << started.error().text();
        m_server = std::move(*started);
        // `m_options` keeps only a pointer to `m_executor`, which is a member and so lives as long
        // as the fixture.
        m_options.executor = &m_executor;
        // Only to stop a hang: these exchanges are on loopback and test bytes, not speed, and a
        // busy machine running the sanitizers may take its time over 100 MB. The tests of the
        // time limit itself set their own.
        m_options.timeout = HANG;
        // The lambda captures `this`. It runs wherever the download runs its look-ups while
        // `add_name` writes from the test thread, so both take `m_names_mutex`. The ".test."
        // suffix lets a name with a trailing dot reach the table, where it is stored with its dot.
        m_options.lookup = [this](const std::string& name) -> LookupResult {
            if (!name.ends_with(".test") && !name.ends_with(".test."))
                return system_lookup(name);
            std::lock_guard lock(m_names_mutex);
            auto found = m_names.find(name);
            if (found == m_names.end())
                return tl::unexpected(LookupFailure{"Name or service not known"});
            return found->second;
        };
        // `images.test` and the 7-byte "/image.png" route are the defaults that several tests
        // below rely on.
        add_name("images.test", {"127.0.0.1"});
        m_server->route("/image.png", [](const Request&, Connection& connection) {
            connection.send(response(200, {"Content-Type: image/png", "Content-Length: 7"}, "PNGDATA"));
        });
    }

    // A later call for the same name replaces its address list rather than adding to it.
    void add_name(const std::string& name, const std::vector<const char*>& addresses) {
        std::vector<IpAddress> list;
        for (const char* text : addresses)
            list.push_back(*IpAddress::from_literal(text));
        std::lock_guard lock(m_names_mutex);
        m_names[name] = list;
    }

    // The bytes are captured by value and sent unchanged on every request to the path. They may be
    // a whole response, several responses, or something that is not HTTP at all.
    void serve(const std::string& path, std::string bytes) {
        m_server->route(path, [bytes](const Request&, Connection& connection) { connection.send(bytes); });
    }

    // `base` uses an IP literal, which needs no look-up, while `named` puts a host name in the
    // link so it goes through `m_options.lookup`.
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_server->port()); }
    std::string named(const std::string& host) const {
        return "http://" + host + ":" + std::to_string(m_server->port());
    }

    // The answer, or the code prefixed with "!" so that one string compares either.
    std::string fetch(const std::string& link) {
        auto result = fetch_image_bytes(link, m_options);
        // The answer's bytes are copied into a string so the test can compare it with plain text.
        return result ? std::string(result->begin(), result->end()) : "!" + result.error().text();
    }

    testing::ThreadExecutor m_executor;
    std::unique_ptr<RawHttpServer> m_server;
    FetchOptions m_options;
    std::mutex m_names_mutex;
    std::map<std::string, std::vector<IpAddress>> m_names;
};

// The answer is the media type, the final URL and the body, joined by line feeds.
TEST_F(ImageDownload, AnswerIsTypeUrlAndBody) {
    EXPECT_EQ(fetch(base() + "/image.png"), "image/png\n" + base() + "/image.png\nPNGDATA");
}

// Leading and trailing spaces, tabs and line feeds are dropped, and the scheme and host are
// lowered. The empty path becomes "/". Both the final URL line and the Host header show that
// normalised form, port included.
TEST_F(ImageDownload, LinkIsRequestedInNormalisedForm) {
    serve("/", response(200, {"Content-Type: image/gif", "Content-Length: 3"}, "GIF"));
    const std::string port = std::to_string(m_server->port());
    EXPECT_EQ(fetch(" \n HTTP://IMAGES.TEST:" + port + " \t"),
              "image/gif\nhttp://images.test:" + port + "/\nGIF");
    ASSERT_EQ(m_server->requests().size(), 1u);
    EXPECT_NE(m_server->requests()[0].head.find("\r\nHost: images.test:" + port + "\r\n"), std::string::npos);
}

// The second request follows a Set-Cookie, so a missing Cookie header shows that cookies are not
// carried between hops. Both requests are checked for the same three header rules.
TEST_F(ImageDownload, RequestCarriesOnlyTheAgreedHeaders) {
    serve("/set-cookie",
          response(302, {"Location: /image.png", "Set-Cookie: a=b; Path=/", "Content-Length: 0"}));
    ASSERT_EQ(fetch(base() + "/set-cookie").substr(0, 10), "image/png\n");
    const auto requests = m_server->requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        SCOPED_TRACE(request.head);
        EXPECT_EQ(request.method, "GET");
        EXPECT_NE(request.head.find("\r\nUser-Agent: Quorvel\r\n"), std::string::npos);
        EXPECT_NE(request.head.find("\r\nAccept: */*\r\n"), std::string::npos);
        EXPECT_EQ(request.head.find("Accept-Encoding"), std::string::npos);
        EXPECT_EQ(request.head.find("Cookie"), std::string::npos);
    }
}

TEST_F(ImageDownload, BodyIsNeverDecoded) {
    // The length is given explicitly because the body holds a NUL byte.
    const std::string body("\x1F\x8B\x08\x00 not really gzip \0\xFF", 24);
    // The gzip magic bytes and the Content-Encoding header together would invite decoding. The
    // answer must still end with the 24 bytes as sent.
    serve("/gz", response(200,
                          {"Content-Type: image/png", "Content-Encoding: gzip",
                           "Content-Length: " + std::to_string(body.size())},
                          body));
    EXPECT_EQ(fetch(base() + "/gz"), "image/png\n" + base() + "/gz\n" + body);
}

// The status and the Content-Type decide the answer. 204 and 202 count as success, while any 4xx
// or 5xx gives "http:" plus the code, whatever the type, including 599. With two Content-Type
// headers the first one wins. In the folded row the line starting with a space continues X-Note,
// so only image/jpeg counts. A 103's headers are ignored in favour of the final 200. A 300, 304 or
// 305 is never followed, so each answers "scheme" or "redirects" by its Location.
TEST_F(ImageDownload, StatusAndTypeDecideTheAnswer) {
    struct Row {
        const char* path;
        std::string bytes;
        std::string expected; // "!code" or the first answer line
    };
    const std::string image_body = "IMG";
    const Row rows[] = {
        {"/typed", response(200, {"Content-Type: Image/PNG; charset=utf-8", "Content-Length: 3"}, "IMG"),
         "image/png"},
        {"/html", response(200, {"Content-Type: text/html; charset=utf-8", "Content-Length: 3"}, "IMG"),
         "!html"},
        {"/xhtml", response(200, {"Content-Type: Application/XHTML+XML", "Content-Length: 3"}, "IMG"),
         "!html"},
        {"/octets", response(200, {"Content-Type: application/octet-stream", "Content-Length: 3"}, "IMG"),
         "!not-image"},
        {"/untyped", response(200, {"Content-Length: 3"}, "IMG"), "!not-image"},
        {"/high-byte", response(200, {"Content-Type: image/p\xC3\xB1g", "Content-Length: 3"}, "IMG"),
         "!not-image"},
        {"/two-types",
         response(200, {"Content-Type: image/jpeg", "Content-Type: text/html", "Content-Length: 3"}, "IMG"),
         "image/jpeg"},
        {"/no-content", response(204, {"Content-Type: image/png"}), "image/png"},
        {"/accepted", response(202, {"Content-Type: image/png", "Content-Length: 3"}, "IMG"), "image/png"},
        {"/missing", response(404, {"Content-Type: image/png", "Content-Length: 3"}, "IMG"), "!http:404"},
        {"/unavailable", response(503, {"Content-Length: 0"}), "!http:503"},
        {"/teapot", response(418, {"Content-Length: 0"}), "!http:418"},
        {"/odd", "HTTP/1.1 599 Odd\r\nContent-Length: 0\r\n\r\n", "!http:599"},
        {"/folded",
         "HTTP/1.1 200 OK\r\nX-Note: a\r\n Content-Type: text/html\r\nContent-Type: image/jpeg\r\n"
         "Content-Length: 0\r\n\r\n",
         "image/jpeg"},
        {"/interim",
         "HTTP/1.1 103 Early Hints\r\nLink: </x.css>\r\nContent-Type: text/html\r\n\r\n" +
             response(200, {"Content-Type: image/avif", "Content-Length: 3"}, "IMG"),
         "image/avif"},
        {"/multiple", response(300, {"Location: https://example.com/a.png", "Content-Length: 0"}),
         "!redirects"},
        {"/multiple-ftp", response(300, {"Location: ftp://example.com/a.png", "Content-Length: 0"}),
         "!scheme"},
        {"/multiple-none", response(300, {"Content-Length: 0"}), "!redirects"},
        {"/multiple-bad", response(300, {"Location: http://[::1", "Content-Length: 0"}), "!redirects"},
        {"/multiple-utf8", response(300, {"Location: ftp://\xC3\xA4.example/", "Content-Length: 0"}),
         "!redirects"},
        {"/found-none", response(302, {"Content-Length: 0"}), "!redirects"},
        {"/found-bad", response(302, {"Location: http://[::1", "Content-Length: 0"}), "!redirects"},
        {"/found-invalid-utf8", response(302, {"Location: /image.png\xFF", "Content-Length: 0"}),
         "!redirects"},
        {"/not-modified", response(304, {"Location: ftp://example.com/", "Content-Length: 0"}), "!scheme"},
        {"/use-proxy", response(305, {"Location: /image.png", "Content-Length: 0"}), "!redirects"},
    };
    // Every route is registered before any fetch, because some rows reuse paths served elsewhere
    // in the table.
    for (const auto& row : rows)
        serve(row.path, row.bytes);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        const std::string answer = fetch(base() + row.path);
        // Failures compare the whole answer, but successes compare only the first line, since the
        // URL line holds the server's port.
        if (row.expected.starts_with("!"))
            EXPECT_EQ(answer, row.expected);
        else
            EXPECT_EQ(answer.substr(0, answer.find('\n')), row.expected);
    }
    // A 204 answer still has both line feeds, followed by an empty body.
    EXPECT_EQ(fetch(base() + "/no-content"), "image/png\n" + base() + "/no-content\n");
}

// Redirect policy. `statuses[n % 5]` gives /chain/1 a 302, then 303, 307 and 308, then a 301 for
// /chain/5 and a 302 for /chain/6. /chain/5 needs five redirects, which is within `MAX_REDIRECTS`,
// while /chain/6 needs six.
TEST_F(ImageDownload, RedirectsAreFollowedUnderThePolicy) {
    // "/chain/N" redirects N more times, alternating the status, then lands on the image.
    m_server->route("/chain", [](const Request&, Connection& connection) {
        connection.send(response(200, {"Content-Type: image/png", "Content-Length: 3"}, "END"));
    });
    const int statuses[] = {301, 302, 303, 307, 308};
    for (int n = 1; n <= 6; ++n) {
        const std::string next = n == 1 ? "/chain" : "/chain/" + std::to_string(n - 1);
        serve("/chain/" + std::to_string(n),
              response(statuses[n % 5], {"Location: " + next, "Content-Length: 0"}));
    }
    // `images.test` goes through the fake look-up, so /elsewhere checks that a hop to another host
    // also ends in the answer with that host's URL.
    const std::string other = named("images.test");
    serve("/elsewhere", response(301, {"Location: " + other + "/image.png", "Content-Length: 0"}));
    serve("/to-ftp", response(302, {"Location: ftp://127.0.0.1/a.png", "Content-Length: 0"}));
    // Each /to-* target is a link-local literal or a host given as a single decimal number, and
    // must end in "blocked" after the hop.
    serve("/to-metadata", response(302, {"Location: http://169.254.169.254/latest", "Content-Length: 0"}));
    serve("/to-metadata-decimal", response(307, {"Location: http://2852039166/", "Content-Length: 0"}));
    serve("/to-fe80", response(308, {"Location: http://[fe80::2]/", "Content-Length: 0"}));
    // `linklocal.test` has only link-local addresses, so the guard leaves nothing to connect to.
    add_name("linklocal.test", {"169.254.1.1", "fe80::1"});
    serve("/to-linklocal-name",
          response(302, {"Location: " + named("linklocal.test") + "/", "Content-Length: 0"}));
    serve("/sixth-to-ftp", response(302, {"Location: ftp://127.0.0.1/a.png", "Content-Length: 0"}));
    // From /ftp-chain/5 the hops run 5, 4, 3, 2, 1, then /sixth-to-ftp, which is the sixth
    // request. Its ftp redirect would be a sixth redirect, so the limit answers "redirects" first.
    // From /ftp-chain/4 that same ftp redirect is only the fifth, so "scheme" is what stops it.
    for (int n = 1; n <= 5; ++n) {
        const std::string next = n == 1 ? "/sixth-to-ftp" : "/ftp-chain/" + std::to_string(n - 1);
        serve("/ftp-chain/" + std::to_string(n), response(302, {"Location: " + next, "Content-Length: 0"}));
    }
    serve("/loop", response(302, {"Location: /loop", "Content-Length: 0"}));
    // The type check runs on the final response after the redirect, not on the first one.
    serve("/wrong-type-then", response(302, {"Location: /html", "Content-Length: 0"}));
    serve("/html", response(200, {"Content-Type: text/html", "Content-Length: 0"}));

    const std::pair<std::string, std::string> rows[] = {
        {"/chain/1", "image/png\n" + base() + "/chain\nEND"},
        {"/chain/5", "image/png\n" + base() + "/chain\nEND"},
        {"/chain/6", "!redirects"},
        {"/elsewhere", "image/png\n" + other + "/image.png\nPNGDATA"},
        {"/to-ftp", "!scheme"},
        {"/to-metadata", "!blocked"},
        {"/to-metadata-decimal", "!blocked"},
        {"/to-fe80", "!blocked"},
        {"/to-linklocal-name", "!blocked"},
        {"/ftp-chain/5", "!redirects"},
        {"/ftp-chain/4", "!scheme"},
        {"/loop", "!redirects"},
        {"/wrong-type-then", "!html"},
    };
    for (const auto& [path, expected] : rows) {
        SCOPED_TRACE(path);
        EXPECT_EQ(fetch(base() + path), expected);
    }
    // The 303 hop and every other hop stayed a GET.
    for (const auto& request : m_server->requests())
        EXPECT_EQ(request.method, "GET");
}

// The first request plus five followed redirects makes six requests. The sixth response's redirect
// is not followed.
TEST_F(ImageDownload, SixRequestsAtMostInAChain) {
    serve("/loop", response(302, {"Location: /loop", "Content-Length: 0"}));
    EXPECT_EQ(fetch(base() + "/loop"), "!redirects");
    EXPECT_EQ(m_server->requests().size(), 6u);
}

// A redirect whose Location is one letter and 96 KiB of combining marks: as a host it would cost
// the domain-to-ASCII step a second of work on every hop. It is refused unparsed, so the first
// response is final and nothing more is requested.
TEST_F(ImageDownload, AnOverlongRedirectTargetIsNotFollowed) {
    // 24 × 1024 pairs of two-byte marks make 98304 bytes, which is 96 KiB.
    std::string marks;
    for (int i = 0; i < 24 * 1024; ++i)
        marks += "\xCC\x81\xCC\x96"; // U+0301 above and U+0316 below, to be put in canonical order
    // "/image.png?" is 11 bytes, so this Location is exactly `MAX_LOCATION_BYTES` long. Its query
    // still lands on the /image.png route.
    const std::string exactly_longest = "/image.png?" + std::string(MAX_LOCATION_BYTES - 11, 'q');
    serve("/marks-host", response(302, {"Location: http://a" + marks + "/", "Content-Length: 0"}));
    serve("/marks-path", response(301, {"Location: a" + marks, "Content-Length: 0"}));
    serve("/marks-ftp", response(300, {"Location: ftp://a" + marks + "/", "Content-Length: 0"}));
    serve("/just-over", response(302, {"Location: " + exactly_longest + "q", "Content-Length: 0"}));
    serve("/longest", response(307, {"Location: " + exactly_longest, "Content-Length: 0"}));

    // Each row gives the path, the answer, and how many requests that fetch alone should cause. A
    // refused target costs one request, while the longest allowed target costs two.
    const std::tuple<const char*, std::string, size_t> rows[] = {
        {"/marks-host", "!redirects", 1},
        {"/marks-path", "!redirects", 1},
        {"/marks-ftp", "!redirects", 1},
        {"/just-over", "!redirects", 1},
        {"/longest", "image/png\n" + base() + exactly_longest + "\nPNGDATA", 2},
    };
    for (const auto& [path, expected, requests] : rows) {
        SCOPED_TRACE(path);
        // The log keeps earlier rows' requests, so only the difference belongs to this fetch.
        const size_t before = m_server->requests().size();
        EXPECT_EQ(fetch(base() + path), expected);
        EXPECT_EQ(m_server->requests().size() - before, requests);
    }
}

// Two literal link-local hosts, a single-number host and a name resolving only to link-local. All
// must answer "blocked" before any request reaches the server, which the empty log below checks.
TEST_F(ImageDownload, BlockedLinksMakeNoConnection) {
    add_name("linklocal.test", {"169.254.1.1"});
    const std::string port = std::to_string(m_server->port());
    for (const std::string& link :
         {"http://169.254.169.254:" + port + "/", "http://[fe80::1]:" + port + "/",
          "http://2852039166:" + port + "/", named("linklocal.test") + "/image.png"}) {
        SCOPED_TRACE(link);
        EXPECT_EQ(fetch(link), "!blocked");
    }
    EXPECT_TRUE(m_server->requests().empty());
    EXPECT_EQ(fetch("ftp://127.0.0.1:" + port + "/image.png"), "!scheme");
    EXPECT_EQ(fetch("127.0.0.1:" + port + "/image.png"), "!scheme");
}

// "localhost" does not end in ".test", so the fixture's lookup passes it to `system_lookup`.
TEST_F(ImageDownload, LoopbackNameThroughTheSystemResolver) {
    const std::string link = named("localhost") + "/image.png";
    EXPECT_EQ(fetch(link), "image/png\n" + link + "\nPNGDATA");
}

TEST_F(ImageDownload, HostNameWithTrailingDotIsPinnedToo) {
    // The key keeps the trailing dot because the look-up receives the name with it.
    add_name("dotted.test.", {"127.0.0.1"});
    const std::string link = named("dotted.test.") + "/image.png";
    EXPECT_EQ(fetch(link), "image/png\n" + link + "\nPNGDATA");
}

TEST_F(ImageDownload, ConnectsOnlyToTheAddressesLeftAfterTheGuard) {
    add_name("pinned.test", {"169.254.1.1", "127.0.0.1"});
    const std::string link = named("pinned.test") + "/image.png";
    EXPECT_EQ(fetch(link), "image/png\n" + link + "\nPNGDATA");
    ASSERT_EQ(m_server->requests().size(), 1u);
    EXPECT_NE(m_server->requests()[0].head.find("Host: pinned.test:"), std::string::npos);
}

// Valid host names that curl's pin list could read as something other than a pin for them.
TEST_F(ImageDownload, EveryHostNameIsPinned) {
    // Each name must come back as its own link in the final URL line, so an unmatched pin would
    // show as a failure here.
    for (const char* name : {"-pin.test", "-.test", "--.test", "-pin.test."}) {
        SCOPED_TRACE(name);
        add_name(name, {"127.0.0.1"});
        const std::string link = named(name) + "/image.png";
        EXPECT_EQ(fetch(link), "image/png\n" + link + "\nPNGDATA");
    }
    // A redirect from a pinned name to one that begins with "-" and back again.
    add_name("pin.test", {"127.0.0.1"});
    // The chain goes from pin.test to -pin.test and back. The final URL line must name pin.test
    // again, after two hops through two different pins.
    serve("/to-dash", response(302, {"Location: " + named("-pin.test") + "/back", "Content-Length: 0"}));
    serve("/back", response(302, {"Location: " + named("pin.test") + "/image.png", "Content-Length: 0"}));
    const std::string last = named("pin.test") + "/image.png";
    EXPECT_EQ(fetch(named("pin.test") + "/to-dash"), "image/png\n" + last + "\nPNGDATA");
}

// A host name with code points beyond ASCII is looked up, guarded and pinned in its ASCII form. One
// whose ASCII form keeps punctuation that the URL Standard allows in a host is refused by the
// HTTP client before any connection.
TEST_F(ImageDownload, NonAsciiHostNamesAreGuardedAndPinnedInAsciiForm) {
    // Only the ASCII form is in the table, so success proves the look-up used it. The link-local
    // entry is dropped as for `pinned.test`.
    add_name("xn--ls8h.test", {"169.254.1.1", "127.0.0.1"});
    const std::string link = named("\xF0\x9F\x92\xA9.test") + "/image.png";
    EXPECT_EQ(fetch(link), "image/png\n" + named("xn--ls8h.test") + "/image.png\nPNGDATA");
    ASSERT_EQ(m_server->requests().size(), 1u);
    EXPECT_NE(m_server->requests()[0].head.find("Host: xn--ls8h.test:"), std::string::npos);

    // The request count stays at the one from the first fetch, so this name fails before any
    // connection, with a description mentioning "URL".
    add_name("xn--(4)-u68d.test", {"127.0.0.1"});
    const std::string answer = fetch(named("\xE4\xB8\xAD(4).test") + "/image.png");
    EXPECT_TRUE(answer.starts_with("!net:") && answer.find("URL") != std::string::npos) << answer;
    EXPECT_EQ(m_server->requests().size(), 1u);
}

// "localhost" is a name the system resolver knows: 127.0.0.1, where m_server listens. The fake
// look-up answers 127.0.0.2 instead, where a second server on the same port serves another body.
TEST_F(ImageDownload, NeverConnectsToAnAddressTheResolverDidNotGive) {
    auto other = RawHttpServer::start(RawHttpServer::Tls::Off, "127.0.0.2", m_server->port());
    ASSERT_TRUE(other) << other.error().text();
    (*other)->route("/image.png", [](const Request&, Connection& connection) {
        connection.send(response(200, {"Content-Type: image/png", "Content-Length: 5"}, "OTHER"));
    });
    m_options.lookup = [](const std::string& name) -> LookupResult {
        if (name != "localhost")
            return tl::unexpected(LookupFailure{"Name or service not known"});
        return std::vector{*IpAddress::from_literal("127.0.0.2")};
    };
    const std::string link = named("localhost") + "/image.png";
    // The body "OTHER", together with the empty `m_server` log, shows the connection went to the
    // address the look-up gave.
    EXPECT_EQ(fetch(link), "image/png\n" + link + "\nOTHER");
    EXPECT_TRUE(m_server->requests().empty());

    // Without the pin curl looks "localhost" up by itself; the check on every socket it opens
    // must then refuse 127.0.0.1 and ::1, so that nothing is fetched from where the resolver
    // did not point.
    m_options.pin_host_names = false;
    const std::string answer = fetch(link);
    EXPECT_TRUE(answer.starts_with("!net:")) << answer;
    EXPECT_TRUE(m_server->requests().empty());
    // This is still the single request from the first fetch, so the unpinned try reached neither
    // server.
    EXPECT_EQ((*other)->requests().size(), 1u);
}

TEST_F(ImageDownload, SizeLimitOnDeclaredAndReceivedBodies) {
    // Declared too big: the answer must come without waiting for a body the server never sends.
    m_server->route("/declared-over", [](const Request&, Connection& connection) {
        // The head declares a body one byte over the limit and `hold` keeps the connection open
        // without sending it. Only a refusal based on the declared length can answer in time.
        connection.send(response(200, {"Content-Type: image/png", "Content-Length: 104857601"}));
        connection.hold();
    });
    // The lambda sends `size` body bytes in 1 MiB pieces, framed by Content-Length or by chunks.
    // It stops as soon as a send fails, which happens once the client has closed the connection.
    const auto stream = [](uint64_t size, bool chunked) {
        return [size, chunked](const Request&, Connection& connection) {
            std::vector<std::string> headers = {"Content-Type: image/png"};
            headers.push_back(chunked ? "Transfer-Encoding: chunked"
                                      : "Content-Length: " + std::to_string(size));
            if (!connection.send(response(200, headers)))
                return;
            const std::string block(1 << 20, 'x');
            for (uint64_t sent = 0; sent < size;) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - sent));
                std::string piece;
                if (chunked) {
                    char length[32];
                    // Chunk sizes are written in hex, as chunked framing requires.
                    snprintf(length, sizeof length, "%zx\r\n", n);
                    piece = length;
                }
                piece.append(block, 0, n);
                if (chunked)
                    piece += "\r\n";
                if (!connection.send(piece))
                    return;
                sent += n;
            }
            if (chunked)
                connection.send("0\r\n\r\n");
        };
    };
    m_server->route("/declared-limit", stream(MAX_IMAGE_BYTES, false));
    m_server->route("/chunked-limit", stream(MAX_IMAGE_BYTES, true));
    m_server->route("/chunked-over", stream(MAX_IMAGE_BYTES + 1, true));

    const std::string head = "image/png\n" + base();
    // Exactly `MAX_IMAGE_BYTES` must pass under both framings, only one byte under the point of
    // refusal.
    for (const char* path : {"/declared-limit", "/chunked-limit"}) {
        SCOPED_TRACE(path);
        auto answer = fetch_image_bytes(base() + path, m_options);
        ASSERT_TRUE(answer) << answer.error().text();
        const std::string expected_head = head + path + "\n";
        // Only the size and the head are compared, so a 100 MB body is not copied into a string.
        EXPECT_EQ(answer->size(), expected_head.size() + MAX_IMAGE_BYTES);
        EXPECT_EQ(std::string(answer->begin(), answer->begin() + expected_head.size()), expected_head);
    }
    EXPECT_EQ(fetch(base() + "/chunked-over"), "!too-big");
    // Were the body awaited, this would end with "timeout" once the hang limit ran out.
    EXPECT_EQ(fetch(base() + "/declared-over"), "!too-big");
}

// The time limit. Each case must answer "timeout" within 300 ms, whichever step stalls.
TEST_F(ImageDownload, TimeLimitCoversTheWholeExchange) {
    m_options.timeout = 300ms;
    m_server->route("/stall-body", [](const Request&, Connection& connection) {
        // The head promises 10 bytes but only 5 are sent, so the wait falls inside the body.
        connection.send(response(200, {"Content-Type: image/png", "Content-Length: 10"}, "12345"));
        connection.hold();
    });
    m_server->route("/stall-head", [](const Request&, Connection& connection) {
        // There is no blank line, so the head never ends.
        connection.send("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n");
        connection.hold();
    });
    // Each hop alone fits in the limit; together they do not.
    m_server->route("/slow-hop", [](const Request&, Connection& connection) {
        std::this_thread::sleep_for(200ms);
        connection.send(response(302, {"Location: /slow-image", "Content-Length: 0"}));
    });
    m_server->route("/slow-image", [](const Request&, Connection& connection) {
        std::this_thread::sleep_for(200ms);
        connection.send(response(200, {"Content-Type: image/png", "Content-Length: 1"}, "A"));
    });
    for (const char* path : {"/stall-body", "/stall-head", "/slow-hop"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(fetch(base() + path), "!timeout");
    }
    // The 600 ms look-up shows the limit also covers name resolution, before any socket exists.
    m_options.lookup = [](const std::string&) -> LookupResult {
        std::this_thread::sleep_for(600ms);
        return std::vector{*IpAddress::from_literal("127.0.0.1")};
    };
    EXPECT_EQ(fetch(named("slow.test") + "/image.png"), "!timeout");
}

TEST_F(ImageDownload, OtherFailuresAreNetCodes) {
    m_server->route("/cut", [](const Request&, Connection& connection) {
        // The response promises 100 bytes but sends 11, and the server then stops sending.
        connection.send(response(200, {"Content-Type: image/png", "Content-Length: 100"}, "only a part"));
    });
    serve("/garbage", "this is not HTTP\r\n\r\n");
    auto tls = RawHttpServer::start(RawHttpServer::Tls::SelfSigned);
    ASSERT_TRUE(tls);
    // Each link with a word its description must hold, so that a failure of another kind shows.
    const std::pair<std::string, const char*> rows[] = {
        {base() + "/cut", "transfer closed"},
        {base() + "/garbage", ""},
        {"http://nothing.invalid/image.png", "nothing.invalid"},
        {named("unknown.test") + "/image.png", "unknown.test"},
        {(*tls)->origin() + "/image.png", "certificate"},
        {"https://localhost:" + std::to_string((*tls)->port()) + "/image.png", "certificate"},
        {"http://127.0.0.1:1/image.png", "connect"}, // nothing listens on port 1
    };
    for (const auto& [link, word] : rows) {
        SCOPED_TRACE(link);
        const std::string answer = fetch(link);
        // "!net:" is five characters, so a longer answer carries a description.
        EXPECT_TRUE(answer.starts_with("!net:") && answer.size() > 5) << answer;
        EXPECT_NE(answer.find(word), std::string::npos) << answer;
        // A failure's text must stay one line, whatever the client's description held.
        EXPECT_EQ(answer.find('\n'), std::string::npos);
    }
}

TEST_F(ImageDownload, Ipv6Loopback) {
    // A machine without IPv6 loopback skips the test rather than failing it.
    auto server = RawHttpServer::start(RawHttpServer::Tls::Off, "::1");
    if (!server)
        GTEST_SKIP() << "no IPv6 loopback: " << server.error().text();
    (*server)->route("/a.png", [](const Request&, Connection& connection) {
        connection.send(response(200, {"Content-Type: image/png", "Content-Length: 1"}, "A"));
    });
    // Link-local addresses without a scope cannot be connected to, so even a guard that let them
    // through would send nothing off this machine.
    add_name("six.test", {"::1"});
    // fe80::1 and febf:ffff::2 both fall in link-local space, leaving ::1 as the only address to
    // use.
    add_name("after-link-local.test", {"fe80::1", "febf:ffff::2", "::1"});
    const std::string port = std::to_string((*server)->port());
    for (const std::string& link : {(*server)->origin() + "/a.png", "http://six.test:" + port + "/a.png",
                                    "http://after-link-local.test:" + port + "/a.png"}) {
        SCOPED_TRACE(link);
        EXPECT_EQ(fetch(link), "image/png\n" + link + "\nA");
    }
    // Each of the three fetches made exactly one request.
    EXPECT_EQ((*server)->requests().size(), 3u);
}

// One download waits on a server that holds its answer back; another one meanwhile runs to its end.
// Neither waits for the other, and each answers with its own result.
TEST_F(ImageDownload, ConcurrentDownloadsAreIndependent) {
    // The /held route waits on this promise before it answers, so its download stays open while
    // the second one runs.
    std::promise<void> release;
    m_server->route(
        "/held", [released = release.get_future().share()](const Request&, Connection& connection) {
            released.wait();
            connection.send(response(200, {"Content-Type: image/gif", "Content-Length: 4"}, "HELD"));
        });
    // `held` is declared before `let_go`, so `let_go` is destroyed first. This releases the server
    // before the future's destructor waits for the async fetch.
    auto held = std::async(std::launch::async, [&] { return fetch(base() + "/held"); });
    // However the test ends, the held answer goes out before `held` is waited for.
    auto let_go = std::unique_ptr<std::promise<void>, void (*)(std::promise<void>*)>(
        &release, [](std::promise<void>* promise) {
            // `set_value` throws `future_error` if the promise already has a value, and that is
            // ignored here.
            try {
                promise->set_value();
            } catch (const std::future_error&) {
            }
        });
    const auto started = std::chrono::steady_clock::now();
    // Polls until the held request is logged, bounded by `HANG`, so the second fetch surely
    // overlaps it.
    while (m_server->requests().empty() && std::chrono::steady_clock::now() - started < HANG)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(m_server->requests().size(), 1u) << "the held request never reached the server";

    EXPECT_EQ(fetch(base() + "/image.png"), "image/png\n" + base() + "/image.png\nPNGDATA");
    // The held download must still be waiting after the other one has finished.
    EXPECT_EQ(held.wait_for(0s), std::future_status::timeout) << "the held download ended before its answer";
    let_go.reset();
    EXPECT_EQ(held.get(), "image/gif\n" + base() + "/held\nHELD");
}

TEST_F(ImageDownload, CommandAnswersLikeTheDownload) {
    // The command gives the same bytes as `fetch_image_bytes`, and a file link fails with
    // "scheme".
    auto answer = fetch_image_command(base() + "/image.png", m_options);
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::string(answer->begin(), answer->end()), "image/png\n" + base() + "/image.png\nPNGDATA");
    EXPECT_EQ(fetch_image_command("file:///etc/passwd", m_options).error().text(), "scheme");
}

} // namespace
} // namespace quorvel::fetch
