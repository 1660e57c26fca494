// Parses arbitrary bytes, alone and against a fixed base, and checks that a serialised URL
// parses again to the same serialisation. A mismatch aborts, so libFuzzer keeps the input.

#include "url/url.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

void check_idempotent(const quorvel::url::Url& url, std::string_view input) {
    const std::string href = url.href();
    auto again = quorvel::url::parse(href);
    if (!again || again->href() != href) {
        std::fprintf(stderr, "not idempotent\n input: %.*s\n href:  %s\n again: %s\n",
                     static_cast<int>(input.size()), input.data(), href.c_str(),
                     again ? again->href().c_str() : again.error().text().c_str());
        std::abort();
    }
    // Every getter must run on whatever the parser accepted.
    (void)url.origin();
    (void)url.host();
    (void)url.search();
    (void)url.hash();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const quorvel::url::Url base =
        *quorvel::url::parse("https://user:pass@example.org:8080/a/b/c?q=1#f");
    static const quorvel::url::Url file_base = *quorvel::url::parse("file:///C:/dir/file");
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (auto url = quorvel::url::parse(input))
        check_idempotent(*url, input);
    if (auto url = quorvel::url::parse(input, &base))
        check_idempotent(*url, input);
    if (auto url = quorvel::url::parse(input, &file_base))
        check_idempotent(*url, input);
    return 0;
}
