#pragma once

// Which links and which network addresses an image download may reach. Only link-local
// addresses are refused: a host written as an IP address is tested on the parsed URL (for the
// link and for every redirect target); a host name is tested after every look-up, by the resolver.

#include "base/executor.h"
#include "base/result.h"
#include "url/url.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

struct sockaddr;

namespace quorvel::fetch {

// An IPv4 or IPv6 address without a port, in network byte order.
struct IpAddress {
    enum class Family : uint8_t { V4, V6 };
    Family family = Family::V4;
    std::array<uint8_t, 16> bytes{}; // IPv4 uses the first four

    static IpAddress v4(uint32_t host_order);
    static IpAddress v6(const std::array<uint16_t, 8>& pieces);
    // Reads the address of an AF_INET or AF_INET6 socket address; nullopt for other families.
    static std::optional<IpAddress> from_sockaddr(const sockaddr* address);
    // A literal written as inet_pton reads it ("127.0.0.1", "::1"); nullopt otherwise.
    static std::optional<IpAddress> from_literal(std::string_view text);

    // inet_ntop form, without brackets.
    std::string to_string() const;

    bool operator==(const IpAddress&) const = default;
};

// 169.254.0.0/16, fe80::/10 and ::ffff:169.254.0.0/112.
[[nodiscard]] bool is_link_local(const IpAddress& address);

// Trims Unicode white space, parses the rest as an absolute URL and accepts only http and https
// URLs with a host. The error text is the code "scheme".
[[nodiscard]] Result<url::Url> validate_image_url(std::string_view link);

// True when the URL's host is an IP address in a link-local range. Domains give false.
[[nodiscard]] bool blocked_host(const url::Url& url);

// What the download asks before it follows a redirect. `previous` holds the URL of every request
// already made, the link itself first.
struct RedirectAttempt {
    uint16_t status = 0;
    const url::Url& next;
    std::span<const url::Url> previous;
};

// Follow (a value) or refuse with the text "redirects", "scheme" or "blocked".
[[nodiscard]] Result<void> image_redirect_policy(const RedirectAttempt& attempt);

struct LookupFailure {
    std::string text;
    bool timed_out = false;
};

using LookupResult = tl::expected<std::vector<IpAddress>, LookupFailure>;

// A blocking look-up of a host name: the addresses in the order the resolver gave them.
using Lookup = std::function<LookupResult(const std::string& name)>;

// The operating system's resolver (getaddrinfo, stream sockets, any family). Names under the
// reserved top-level domain "invalid" fail at once without a query.
[[nodiscard]] LookupResult system_lookup(const std::string& name);

// The download's name resolver: every host name the download connects to passes through here,
// and the download connects only to the addresses it returns.
class NoLinkLocal {
  public:
    NoLinkLocal(Executor& executor, Lookup lookup) : m_executor(executor), m_lookup(std::move(lookup)) {}

    // Looks `name` up on the executor's blocking pool and waits for the answer until `deadline`
    // (a missed deadline is a failure with `timed_out` set; the look-up itself is left to finish
    // on its own). Literal addresses are used without a look-up. Link-local addresses are
    // removed, order and duplicates kept; when none is left the failure text is "blocked".
    [[nodiscard]] LookupResult resolve(const std::string& name,
                                       std::chrono::steady_clock::time_point deadline) const;

  private:
    Executor& m_executor;
    Lookup m_lookup;
};

} // namespace quorvel::fetch
