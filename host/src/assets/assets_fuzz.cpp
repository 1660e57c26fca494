// Serving hostile request paths and policy texts: the input is a request path, optionally
// followed by a line feed and a policy.

#include "assets/owned_table.h"

#include <brotli/encode.h>
#include <cstdlib>
#include <string_view>

namespace {

using quorvel::assets::OwnedTable;

// Quality 5 with a 22-bit window, into a buffer 16 bytes above the encoder's worst-case bound. A
// failed compression aborts the run.
std::vector<uint8_t> compress(std::string_view text) {
    std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    size_t size = out.size();
    if (!BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(),
                               reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()))
        std::abort();
    out.resize(size);
    return out;
}

// Built once and kept for the whole process, because the fuzzer calls the entry point many times.
const OwnedTable& table() {
    static const std::unique_ptr<OwnedTable> owned = [] {
        std::vector<OwnedTable::File> files;
        // Each file's content is its own path. The paths include non-ASCII UTF-8 bytes, so
        // percent-decoded requests can hit them.
        for (std::string_view path :
             {"/index.html", "/about.html", "/docs/index.html", "/assets/index-AbCdEfGh.js",
              "/fonts/pdf/Inter-Bold.ttf", "/zażółć.txt", "/\xEF\xBF\xBD.txt"})
            files.push_back({std::string(path), compress(path), path.size()});
        // A three-byte stream declared to hold ten bytes. decompress requires the output to be
        // filled exactly, so this entry can reach the path where decoding fails.
        files.push_back({"/broken.html", {0x0B, 0xFF, 0x00}, 10});
        auto built = OwnedTable::create(std::move(files), {"'sha256-one'"},
                                        {{"/index.html", {}}, {"/about.html", {"'sha256-own'"}}});
        if (!built)
            std::abort();
        return std::move(*built);
    }();
    return *owned;
}

} // namespace

// Everything before the first line feed is the path. Without a line feed, the whole input is the
// path and the policy is "script-src 'self'", so the HTML check below still applies.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    const std::string_view path = input.substr(0, newline);
    const std::string_view policy =
        newline == std::string_view::npos ? std::string_view("script-src 'self'") : input.substr(newline + 1);

    const quorvel::assets::Response response = quorvel::assets::serve(table().table(), path, policy);
    // Every request is answered: at worst by the start page, which this table holds intact.
    if (response.status != 200 || response.media_type.empty())
        std::abort();
    // An HTML response to a policy that mentions script-src must carry a completed policy.
    if (response.media_type == "text/html" && response.content_security_policy.empty() &&
        policy.find("script-src") != std::string_view::npos)
        std::abort();
    // A response that is not HTML must carry no policy at all.
    if (response.media_type != "text/html" && !response.content_security_policy.empty())
        std::abort();
    return 0;
}
