/*
 * Checks the asset table against a fixture web root compiled into the host, and against small
 * tables built in-process with OwnedTable::create. The embedded-table tests compare every fixture
 * file with its decompressed entry. They also compute the expected hash sources with the openssl
 * command, so the check does not depend on the builder's code. The Serve tests drive serve over
 * request paths and check fallbacks, percent-decoding, media types, policy completion, decode
 * failures and the 404 case. The Content and Index tests check that decompress refuses entries of
 * another table, that find returns exactly the stored entry, that duplicate paths are refused and
 * that hash values stay pinned.
 */
#include "assets/asset_table.h"
#include "assets/embedded.h"
#include "assets/owned_table.h"

#include <algorithm>
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <random>

namespace quorvel::assets {
namespace {

namespace fs = std::filesystem;

const fs::path FIXTURE = QUORVEL_ASSETS_FIXTURE;

// The application's policy, as the manifest holds it.
constexpr std::string_view POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: asset: http://asset.localhost; media-src 'self' blob: asset: "
    "http://asset.localhost; "
    "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost; worker-src 'self' blob:";

// An unreadable file fails the current test with its path and yields an empty vector.
std::vector<uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// Quality 9 with a 22-bit window, into a buffer 16 bytes above the encoder's worst-case bound.
std::vector<uint8_t> brotli(std::span<const uint8_t> bytes) {
    std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
    size_t size = out.size();
    EXPECT_TRUE(
        BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, bytes.size(), bytes.data(), &size, out.data()));
    out.resize(size);
    return out;
}

// The raw size is taken from the content itself, so decompress's exact-fill check passes for these
// files.
OwnedTable::File file_of(std::string path, std::string_view content) {
    const std::vector<uint8_t> raw = bytes_of(content);
    return {std::move(path), brotli(raw), raw.size()};
}

// The hash source of a file, computed by the openssl command rather than by the builder's code.
std::string openssl_hash_source(const fs::path& file) {
    // The file name is passed to the shell in single quotes. The -A option keeps the Base64 digest
    // on one line, so the result is exactly the hash text.
    const std::string command = "openssl dgst -sha256 -binary '" + file.string() + "' | openssl base64 -A";
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string base64;
    char buffer[128];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe))
        base64 += buffer;
    if (pipe) {
        // A non-zero status from pclose means the pipeline failed, and the test fails with it.
        EXPECT_EQ(pclose(pipe), 0);
    }
    return "'sha256-" + base64 + "'";
}

// The directory walk is recursive and keeps regular files only. Its order is unspecified, so the
// tests look each file up instead of relying on order.
std::vector<fs::path> fixture_files() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(FIXTURE)) {
        if (entry.is_regular_file())
            files.push_back(entry.path());
    }
    return files;
}

// generic_string gives forward slashes on every platform, so FIXTURE / "fonts/pdf/Inter-Bold.ttf"
// becomes "/fonts/pdf/Inter-Bold.ttf".
std::string url_path_of(const fs::path& file) {
    return "/" + file.lexically_relative(FIXTURE).generic_string();
}

// The fixture's policy with its two scripts' hash sources behind "'self'".
std::string expected_fixture_policy() {
    // The two hashes are in this order because the table sorts entries by path, and
    // "/assets/index-" sorts before "/assets/runtime-".
    std::string policy(POLICY);
    const std::string hashes = openssl_hash_source(FIXTURE / "assets/index-Ab3d_9Zq.js") + " " +
                               openssl_hash_source(FIXTURE / "assets/runtime-Xy7-Kp2w.js");
    // 17 is the length of "script-src 'self'". That text is replaced by itself followed by the two
    // hash sources.
    policy.replace(policy.find("script-src 'self'"), 17, "script-src 'self' " + hashes);
    return policy;
}

TEST(EmbeddedTable, HoldsEveryFileOfTheWebRootExactly) {
    const AssetTable table = embedded_asset_table();
    const std::vector<fs::path> files = fixture_files();
    // Checking both size and entries against the file count means the table holds no extra entry
    // and misses none.
    ASSERT_EQ(table.size(), files.size());
    ASSERT_EQ(table.entries().size(), files.size());
    for (const fs::path& file : files) {
        const std::string path = url_path_of(file);
        SCOPED_TRACE(path);
        const Entry* entry = table.find(path);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->path, path);
        const std::vector<uint8_t> original = read_file(file);
        // content must match the file on disk byte for byte, and the empty file is covered too.
        EXPECT_EQ(table.content(path), original);
        // RFC 7932 9.1: a 22-bit window is WBITS "1" then "101", the low nibble 0b1011.
        ASSERT_FALSE(entry->compressed.empty());
        EXPECT_EQ(entry->compressed[0] & 0x0F, 0x0B);
    }
    // The entries must be in ascending path order, the same order the hash-source test below
    // relies on.
    EXPECT_TRUE(std::is_sorted(table.entries().begin(), table.entries().end(),
                               [](const Entry& a, const Entry& b) { return a.path < b.path; }));
}

TEST(EmbeddedTable, IncompressibleFilesGrowByAtMostFiveBytes) {
    const AssetTable table = embedded_asset_table();
    for (std::string_view path : {"/maps/main/atlas/0/0/0.webp", "/maps/main/atlas/1/1/0.webp",
                                  "/assets/inter-latin-400-normal-AbCdEfGh.woff2", "/data.bin",
                                  "/fonts/pdf/Inter-Bold.ttf", "/empty.txt"}) {
        SCOPED_TRACE(path);
        const Entry* entry = table.find(path);
        ASSERT_NE(entry, nullptr);
        const auto raw = fs::file_size(FIXTURE / path.substr(1));
        // Each file's stream may be at most five bytes longer than its raw size.
        EXPECT_LE(entry->compressed.size(), raw + 5);
    }
}

TEST(EmbeddedTable, HashSourcesAreThoseOfTheScriptsInTableOrder) {
    const AssetTable table = embedded_asset_table();
    std::vector<std::string> expected;
    // Walks the entries in table order, so the comparison below also checks the order of the hash
    // sources.
    for (const Entry& entry : table.entries()) {
        if (entry.path.ends_with(".js"))
            expected.push_back(openssl_hash_source(FIXTURE / entry.path.substr(1)));
    }
    ASSERT_EQ(expected.size(), 2u);
    const std::vector<std::string> actual(table.script_hash_sources().begin(),
                                          table.script_hash_sources().end());
    EXPECT_EQ(actual, expected);
    for (const std::string& source : actual)
        EXPECT_EQ(source.size(), 53u);
    // No fixture page has hash sources of its own, and a page the table does not hold gets none
    // either.
    for (std::string_view page : {"/index.html", "/about.html", "/docs/index.html", "/missing.html"})
        EXPECT_TRUE(table.page_hash_sources(page).empty()) << page;
}

// One request and what serving it must produce. `html` marks the rows whose response carries the
// completed policy.
struct ServeRow {
    std::string_view request;
    std::string_view file; // below the fixture; empty for a failed request
    std::string_view media_type;
    bool html;
};

TEST(Serve, AnswersFromTheFixtureWithFallbacksAndMediaTypes) {
    const ServeRow rows[] = {
        {"/", "index.html", "text/html", true},
        {"", "index.html", "text/html", true},
        {"/index.html", "index.html", "text/html", true},
        {"/assets/", "index.html", "text/html", true},
        {"/assets", "index.html", "text/html", true},
        {"/maps/main/atlas/6/0/0.webp", "index.html", "text/html", true},
        {"/Index.html", "index.html", "text/html", true},
        {"/fonts/pdf/Inter%2DBold.ttf", "fonts/pdf/Inter-Bold.ttf", "font/ttf", false},
        {"/fonts/pdf/Inter%2dBold.ttf", "fonts/pdf/Inter-Bold.ttf", "font/ttf", false},
        {"/fonts/pdf/Inter-Bold.ttf", "fonts/pdf/Inter-Bold.ttf", "font/ttf", false},
        {"/about", "about.html", "text/html", true},
        {"/about/", "about.html", "text/html", true},
        {"/docs", "docs/index.html", "text/html", true},
        {"/docs/", "docs/index.html", "text/html", true},
        {"/docs//", "index.html", "text/html", true},  // only one trailing "/" is dropped
        {"/docs%2F", "index.html", "text/html", true}, // the "/" is dropped before decoding
        {"/assets/index-Ab3d_9Zq.js/", "assets/index-Ab3d_9Zq.js", "text/javascript", false},
        {"/favicon.png", "favicon.png", "image/png", false},
        {"/maps/main/atlas/0/0/0.webp", "maps/main/atlas/0/0/0.webp", "image/webp", false},
        {"/maps/main/atlas/1/1/0.webp", "maps/main/atlas/1/1/0.webp", "image/webp", false},
        {"/assets/inter-latin-400-normal-AbCdEfGh.woff2", "assets/inter-latin-400-normal-AbCdEfGh.woff2",
         "font/woff2", false},
        {"/assets/inter-latin-400-normal-IjKlMnOp.woff", "assets/inter-latin-400-normal-IjKlMnOp.woff",
         "font/woff", false},
        {"/assets/index-Ab3d_9Zq.js", "assets/index-Ab3d_9Zq.js", "text/javascript", false},
        {"/assets/index-Qw3r5t6y.css", "assets/index-Qw3r5t6y.css", "text/css", false},
        {"/maps/manifest.json", "maps/manifest.json", "application/json", false},
        {"/maps/manifest.example.json", "maps/manifest.example.json", "application/json", false},
        {"/fonts/pdf/OFL.txt", "fonts/pdf/OFL.txt", "text/plain", false},
        {"/empty.txt", "empty.txt", "text/plain", false},
        {"/data.bin", "data.bin", "application/octet-stream", false},
        // Only names ending in exactly ".html" are HTML, so no HTML goes out without the policy.
        {"/Page.HTML", "Page.HTML", "application/octet-stream", false},
        {"/za%C5%BC%C3%B3%C5%82%C4%87.txt", "zażółć.txt", "text/plain", false},
        {"/%EF%BF%BD.txt", "\xEF\xBF\xBD.txt", "text/plain", false},
        {"/%FF.txt", "\xEF\xBF\xBD.txt", "text/plain", false}, // not UTF-8: U+FFFD
        // Paths are looked up, never opened, so dot segments and NUL only miss.
        {"/../index.html", "index.html", "text/html", true},
        {"/assets/%2E%2E/favicon.png", "index.html", "text/html", true},
        {"/favicon.png%00", "index.html", "text/html", true},
        {"/%", "index.html", "text/html", true},
        {"index.html", "index.html", "text/html", true},
    };
    // Every row expects status 200, because a request that misses falls back to the start page
    // instead of failing.
    const AssetTable table = embedded_asset_table();
    const std::string policy = expected_fixture_policy();
    for (const ServeRow& row : rows) {
        SCOPED_TRACE(std::string("request \"") + std::string(row.request) + "\"");
        // serve gets the bare POLICY, and its result is compared with a policy completed
        // separately through openssl.
        const Response response = serve(table, row.request, POLICY);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.media_type, row.media_type);
        // The body is compared with the file on disk, so a fallback row proves which file was
        // chosen.
        EXPECT_EQ(response.body, read_file(FIXTURE / row.file));
        EXPECT_EQ(response.content_security_policy, row.html ? policy : "");
    }
}

TEST(Serve, StartPageCarriesSelfThenEveryScriptHashSource) {
    const Response response = serve(embedded_asset_table(), "/", POLICY);
    EXPECT_EQ(response.content_security_policy, expected_fixture_policy());
}

// A table with "/index.html", one page of its own hash sources and two script hash sources.
std::unique_ptr<OwnedTable> policy_table() {
    // "/index.html" is listed as a page with no own hash sources, and "/page.html" with one.
    std::vector<OwnedTable::File> files;
    files.push_back(file_of("/index.html", "<!doctype html>"));
    files.push_back(file_of("/page.html", "<!doctype html><p>page"));
    auto table = OwnedTable::create(std::move(files), {"'sha256-one'", "'sha256-two'"},
                                    {{"/index.html", {}}, {"/page.html", {"'sha256-own'"}}});
    EXPECT_TRUE(table.has_value());
    return std::move(*table);
}

TEST(Serve, CompletesThePolicyOfHtmlPages) {
    struct Row {
        std::string_view request;
        std::string_view policy;
        std::string_view expected;
    } rows[] = {
        {"/", "default-src 'self'; script-src 'self'; img-src data:",
         "default-src 'self'; script-src 'self' 'sha256-one' 'sha256-two'; img-src data:"},
        // The script hash sources come first, then the page's own.
        {"/page", "script-src 'self'", "script-src 'self' 'sha256-one' 'sha256-two' 'sha256-own'"},
        // Written back in the same form, whatever the spacing it was given in.
        {"/", " default-src  'self' ;script-src\t'self';; ",
         "default-src 'self'; script-src 'self' 'sha256-one' 'sha256-two'"},
        // Directive names are case-insensitive; only the first of two counts.
        {"/", "SCRIPT-SRC 'self'; script-src 'none'",
         "SCRIPT-SRC 'self' 'sha256-one' 'sha256-two'; script-src 'none'"},
        // Without "script-src", scripts follow "default-src": the new directive starts from it.
        {"/", "default-src 'self' blob:; img-src data:",
         "default-src 'self' blob:; img-src data:; script-src 'self' blob: 'sha256-one' 'sha256-two'"},
        // With neither, scripts are not restricted, and a hash source would only restrict them.
        {"/", "img-src data:", "img-src data:"},
    };
    const auto owned = policy_table();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.policy);
        const Response response = serve(owned->table(), row.request, row.policy);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.content_security_policy, row.expected);
    }
}

TEST(Serve, StreamsThatFailToDecodeCountAsAbsent) {
    const std::vector<uint8_t> page = bytes_of("<!doctype html><p>the page itself");
    const std::vector<uint8_t> good = brotli(page);
    // One extra byte after a valid stream, and one byte in the middle changed by XOR with 0x55.
    std::vector<uint8_t> trailing = good;
    trailing.push_back(0);
    std::vector<uint8_t> flipped = good;
    flipped[flipped.size() / 2] ^= 0x55;

    struct Row {
        std::string_view name;
        std::vector<uint8_t> stream;
        uint64_t raw_size;
        bool decodes;
    } rows[] = {
        {"whole", good, page.size(), true},
        {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 3), page.size(), false},
        {"empty stream", {}, page.size(), false},
        {"garbage", bytes_of("not brotli at all"), page.size(), false},
        {"bytes after the end", trailing, page.size(), false},
        {"bit flipped", flipped, page.size(), false},
        {"declared too small", good, page.size() - 1, false},
        {"declared too large", good, page.size() + 1, false},
        {"declared absurdly large", good, UINT64_MAX, false},
    };
    // Each row builds a fresh table. A failure of "/page.html" then shows up as the fall-through
    // to "/page/index.html" alone.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<OwnedTable::File> files;
        files.push_back(file_of("/index.html", "start page"));
        files.push_back({"/page.html", row.stream, row.raw_size});
        files.push_back(file_of("/page/index.html", "folder page"));
        auto owned = OwnedTable::create(std::move(files), {}, {});
        ASSERT_TRUE(owned);
        const AssetTable table = (*owned)->table();

        const auto content = table.content("/page.html");
        EXPECT_EQ(content.has_value(), row.decodes);
        if (row.decodes) {
            EXPECT_EQ(*content, page);
        }
        // "/page" misses, "/page.html" is the entry under test, and "/page/index.html" follows it.
        const Response response = serve(table, "/page", "script-src 'self'");
        EXPECT_EQ(response.status, 200);
        // When "/page.html" fails to decode, serve moves on to "/page/index.html" instead of
        // answering with a 404.
        EXPECT_EQ(response.body, row.decodes ? page : bytes_of("folder page"));
    }
}

TEST(Serve, FailsWithAnEmptyNotFoundWhenEvenTheStartPageIsMissingOrBroken) {
    std::vector<OwnedTable::File> broken;
    // Seven bytes of text declared as seven raw bytes, which do not decode as a Brotli stream.
    broken.push_back({"/index.html", bytes_of("corrupt"), 7});
    broken.push_back(file_of("/favicon.png", "\x89PNG\r\n\x1A\n"));
    auto broken_table = OwnedTable::create(std::move(broken), {}, {});
    ASSERT_TRUE(broken_table);
    auto empty_table = OwnedTable::create({}, {}, {});
    ASSERT_TRUE(empty_table);

    // Both a table whose start page is broken and a table with no files must answer every request
    // with an empty 404.
    for (const auto* owned : {broken_table->get(), empty_table->get()}) {
        for (std::string_view request : {"/", "", "/index.html", "/missing", "/favicon.png/index.html"}) {
            SCOPED_TRACE(request);
            const Response response = serve(owned->table(), request, POLICY);
            EXPECT_EQ(response.status, 404);
            EXPECT_TRUE(response.body.empty());
            EXPECT_TRUE(response.media_type.empty());
            EXPECT_TRUE(response.content_security_policy.empty());
        }
    }
    // What remains readable is still served.
    EXPECT_EQ(serve((*broken_table)->table(), "/favicon.png", POLICY).status, 200);
}

// decompress accepts an entry only if its address lies inside this table's own entry array. Two
// tables that both hold "/index.html" still refuse each other's entry.
TEST(Content, AnEntryOfAnotherTableIsNotDecompressed) {
    std::vector<OwnedTable::File> files;
    files.push_back(file_of("/index.html", "start page"));
    auto owned = OwnedTable::create(std::move(files), {}, {});
    ASSERT_TRUE(owned);
    const AssetTable own = (*owned)->table();
    const AssetTable embedded = embedded_asset_table();
    EXPECT_EQ(own.decompress(*own.find("/index.html")), bytes_of("start page"));
    EXPECT_EQ(embedded.decompress(*own.find("/index.html")), std::nullopt);
    EXPECT_EQ(own.decompress(*embedded.find("/index.html")), std::nullopt);
}

TEST(Index, FindsEveryPathAndNothingElseAcrossTableSizes) {
    std::mt19937_64 random(7);
    // The small counts give tables of one or two buckets. For count 1, there is one bucket and 1 +
    // 0 + 1 = 2 slots.
    for (size_t count : {1u, 2u, 3u, 5u, 17u, 1000u, 40000u}) {
        SCOPED_TRACE(count);
        std::vector<OwnedTable::File> files;
        for (size_t i = 0; i < count; ++i)
            files.push_back({"/maps/main/atlas/" + std::to_string(i % 6) + "/" + std::to_string(i) + "/" +
                                 std::to_string(random() % 64) + ".webp",
                             {},
                             0});
        auto owned = OwnedTable::create(std::move(files), {}, {});
        ASSERT_TRUE(owned);
        const AssetTable table = (*owned)->table();
        for (const Entry& entry : table.entries()) {
            const Entry* found = table.find(entry.path);
            // find must return the stored entry itself, not merely an entry with an equal path.
            ASSERT_EQ(found, &entry) << entry.path;
            // Near misses: a byte shorter, a byte longer, another case.
            EXPECT_EQ(table.find(entry.path.substr(0, entry.path.size() - 1)), nullptr);
            EXPECT_EQ(table.find(std::string(entry.path) + "x"), nullptr);
            // Every path begins with "/maps", so this changes only the case of the first segment.
            EXPECT_EQ(table.find("/MAPS" + std::string(entry.path.substr(5))), nullptr);
        }
        EXPECT_EQ(table.find(""), nullptr);
        // A one-mebibyte path of slashes, longer than any entry, must still hash and miss.
        EXPECT_EQ(table.find(std::string(1 << 20, '/')), nullptr);
    }
}

// Duplicates are found after sorting the paths, and the error names the repeated path.
TEST(Index, RefusesTwoEntriesWithOnePath) {
    std::vector<OwnedTable::File> files;
    files.push_back(file_of("/a.js", "1"));
    files.push_back(file_of("/b.js", "2"));
    files.push_back(file_of("/a.js", "3"));
    auto owned = OwnedTable::create(std::move(files), {}, {});
    ASSERT_FALSE(owned);
    EXPECT_EQ(owned.error().text(), "two entries share the path \"/a.js\"");
}

TEST(Index, HashIsFixedByteOrderIndependent) {
    // The builder may run on another machine than the host it builds: the hash is part of the
    // table's format, so its values are pinned here.
    struct Row {
        std::string_view path;
        uint64_t hash;
    } rows[] = {
        {"", 2391899279709985587ull},
        {"/a", 3796844115776575486ull},
        {"/index.html", 6476106662866770136ull},
        {"/maps/main/satellite/5/31/31.webp", 17330631289608002689ull},
    };
    // For "" there is no 8-byte block and no tail byte, so the result is fmix64 of the seed alone.
    // "/a" is all tail. "/index.html" (11 bytes) is one block plus a 3-byte tail.
    for (const Row& row : rows)
        EXPECT_EQ(hash_path(row.path, 0x5155), row.hash) << row.path;
}

} // namespace
} // namespace quorvel::assets
