// The table the product links, against the page build it was made from.

#include "manifest/app/app_manifest.h"
#include "assets/embedded.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace quorvel::assets {
namespace {

namespace fs = std::filesystem;

// The page build's output folder that the linked table was made from.
const fs::path WEB_DIST = QUORVEL_WEB_DIST;

std::vector<uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string openssl_hash_source(const fs::path& file) {
    // The expected hash comes from the openssl command-line tool rather than from hash_source, so
    // both must agree; -A keeps the base64 on one line.
    const std::string command = "openssl dgst -sha256 -binary '" + file.string() + "' | openssl base64 -A";
    FILE* pipe = popen(command.c_str(), "r");
    std::string base64;
    char buffer[128];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe))
        base64 += buffer;
    if (pipe)
        pclose(pipe);
    return "'sha256-" + base64 + "'";
}

TEST(ProductAssets, HoldEveryFileOfThePageBuild) {
    const AssetTable table = embedded_asset_table();
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(WEB_DIST)) {
        if (!entry.is_regular_file())
            continue;
        ++files;
        const std::string path = "/" + entry.path().lexically_relative(WEB_DIST).generic_string();
        EXPECT_EQ(table.content(path), read_file(entry.path())) << path;
    }
    // The table must hold as many entries as the page build has regular files, so it holds no file
    // beyond those compared above.
    EXPECT_EQ(table.size(), files);
}

TEST(ProductAssets, StartPageComesWithThePolicyAndEveryScriptHash) {
    const auto settings = manifest::build_settings();
    ASSERT_TRUE(settings) << settings.error().text();
    const std::string& policy = settings->security.content_security_policy;

    std::vector<std::string> scripts;
    for (const auto& entry : fs::recursive_directory_iterator(WEB_DIST)) {
        if (entry.is_regular_file() && entry.path().extension() == ".js")
            scripts.push_back("/" + entry.path().lexically_relative(WEB_DIST).generic_string());
    }
    std::sort(scripts.begin(), scripts.end());
    std::string script_src = "script-src 'self'";
    for (const std::string& script : scripts)
        script_src += " " + openssl_hash_source(WEB_DIST / script.substr(1));
    std::string expected = policy;
    // 17 is the length of "script-src 'self'"; only its first occurrence is replaced, by itself
    // followed by every script's hash in sorted path order.
    expected.replace(expected.find("script-src 'self'"), 17, script_src);

    // The root, the empty path, the start page and a tile path must all be answered with
    // index.html and the extended policy.
    for (std::string_view request : {"/", "", "/index.html", "/maps/main/atlas/6/0/0.webp"}) {
        SCOPED_TRACE(request);
        const Response response = serve(embedded_asset_table(), request, policy);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.media_type, "text/html");
        EXPECT_EQ(response.body, read_file(WEB_DIST / "index.html"));
        EXPECT_EQ(response.content_security_policy, expected);
    }
}

} // namespace
} // namespace quorvel::assets
