#include "fetch/image_download.h"
#include "fetch/image_guard.h"

#include <cstddef>
#include <cstdint>

// A Location header of any bytes, as a redirect to follow and as the Location of a final 3xx.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const quorvel::url::Url requested = *quorvel::url::parse("https://example.com:8443/a/b.png?q=1#f");
    const std::string_view location(reinterpret_cast<const char*>(data), size);

    if (auto target = quorvel::fetch::follow_target(location, requested)) {
        const std::string href = target->href();
        // The next request's URL can never carry a line break into the answer's second line.
        if (href.find('\n') != std::string::npos || href.find('\r') != std::string::npos)
            __builtin_trap();
        const quorvel::url::Url previous[] = {requested};
        const auto decision = quorvel::fetch::image_redirect_policy({302, *target, previous});
        if (!decision && decision.error().text() != "scheme" && decision.error().text() != "blocked")
            __builtin_trap();
    }
    const auto code = quorvel::fetch::unfollowed_redirect_code(location, requested);
    if (code != "scheme" && code != "redirects")
        __builtin_trap();
    return 0;
}
