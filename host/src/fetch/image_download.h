#pragma once

// The "fetch_image" command: one guarded download of a picture from a web link.

#include "base/executor.h"
#include "base/result.h"
#include "fetch/image_guard.h"
#include "url/url.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::fetch {

// The most body bytes a download may bring; one byte more fails it with "too-big".
inline constexpr uint64_t MAX_IMAGE_BYTES = 104857600;
inline constexpr int MAX_REDIRECTS = 5;
inline constexpr std::string_view USER_AGENT = "Quorvel";
// The longest Location value a redirect may carry. A longer one is never parsed: a host of many
// combining marks costs the domain-to-ASCII step time that grows with the square of its length,
// and no real redirect target comes near this size.
inline constexpr size_t MAX_LOCATION_BYTES = 16 * 1024;

// The success answer of a download: the media type, a line feed, the final URL, a line feed and
// the body. Its body bytes are written once, straight from the network; move it onward.
using ImageAnswer = std::vector<uint8_t>;

struct FetchOptions {
    // Where the name look-ups run (its blocking pool). Required.
    Executor* executor = nullptr;
    // The whole exchange, from the first look-up to the last body byte, across every redirect.
    std::chrono::milliseconds timeout{60000};
    // The resolver behind `NoLinkLocal`.
    Lookup lookup = system_lookup;
    // Whether each host name is pinned in the client's host cache to the addresses the resolver
    // left. Only tests turn this off, to show that the check on every socket the client opens
    // keeps it to those addresses even when it looks a name up by itself.
    bool pin_host_names = true;
};

// A failure of the HTTP exchange as the download sees it: its one-line description, the
// descriptions of its causes (outermost first), and how the client classes it.
struct TransferFailure {
    std::string description;
    std::vector<std::string> causes;
    bool timed_out = false;
    bool redirect_failure = false;
};

// Turns a failed exchange into the code the page gets.
[[nodiscard]] std::string error_code(const TransferFailure& failure);

// The media type of a Content-Type value (empty when missing or unreadable), cut at ";",
// trimmed and in ASCII lower case; or the code "html" or "not-image".
[[nodiscard]] Result<std::string> check_image_type(std::string_view content_type);

// The value of a Location header as a redirect the download follows: valid UTF-8 of at most
// `MAX_LOCATION_BYTES` that parses against the URL just requested. nullopt leaves the response
// final.
[[nodiscard]] std::optional<url::Url> follow_target(std::string_view location, const url::Url& requested);

// The code for a 3xx response that was not followed (`location` is nullopt when the response has
// none): "scheme" when it points to a URL of another scheme, otherwise "redirects". A Location
// longer than `MAX_LOCATION_BYTES` is a redirect without a usable target.
[[nodiscard]] std::string_view unfollowed_redirect_code(const std::optional<std::string_view>& location,
                                                        const url::Url& requested);

// Downloads the picture behind `link`. The answer is the media type, a line feed, the final URL,
// a line feed and the body exactly as received; a failure's text is one short code.
[[nodiscard]] Result<ImageAnswer> fetch_image_bytes(std::string_view link, const FetchOptions& options);

// The body of the "fetch_image" command once the dispatcher has read its `url` argument: the raw
// answer bytes, or the code the call fails with. It blocks for as long as the download runs.
[[nodiscard]] Result<ImageAnswer> fetch_image_command(std::string_view url, const FetchOptions& options);

} // namespace quorvel::fetch
