#pragma once

// The WHATWG URL Standard's basic URL parser and serialiser.

#include "base/result.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::url {

struct Domain {
    std::string name; // ASCII, after domain-to-ASCII
    bool operator==(const Domain&) const = default;
};
struct Ipv4 {
    uint32_t address;
    bool operator==(const Ipv4&) const = default;
};
struct Ipv6 {
    std::array<uint16_t, 8> pieces;
    bool operator==(const Ipv6&) const = default;
};
struct OpaqueHost {
    std::string text;
    bool operator==(const OpaqueHost&) const = default;
};
struct EmptyHost {
    bool operator==(const EmptyHost&) const = default;
};
using Host = std::variant<Domain, Ipv4, Ipv6, OpaqueHost, EmptyHost>;

// The host serialiser: IPv6 in brackets with the compressed form, IPv4 dotted decimal.
std::string serialize_host(const Host& host);

class Url {
  public:
    // Getters as the standard's URL API defines them.
    std::string href() const;
    std::string origin() const;
    std::string protocol() const; // "https:"
    std::string username() const;
    std::string password() const;
    std::string host() const; // hostname plus ":port" when there is a port
    std::string hostname() const;
    std::string port() const; // "" when the port is null
    std::string pathname() const;
    std::string search() const; // "" or "?..."
    std::string hash() const;   // "" or "#..."

    // Typed parts.
    std::string_view scheme() const { return m_scheme; } // lower case, without ":"
    const std::optional<Host>& parsed_host() const { return m_host; }
    std::optional<uint16_t> port_number() const { return m_port; }
    bool is_special() const;
    bool has_opaque_path() const { return m_opaque_path.has_value(); }

  private:
    friend class Parser;

    std::string m_scheme;
    std::string m_username;
    std::string m_password;
    std::optional<Host> m_host;
    std::optional<uint16_t> m_port;
    // A path that is not opaque, kept serialised: each segment preceded by "/". Segments never
    // hold "/", so this is the list of segments in one allocation instead of one per segment.
    std::string m_path;
    std::optional<std::string> m_opaque_path; // set for URLs such as "mailto:x"
    std::optional<std::string> m_query;
    std::optional<std::string> m_fragment;
};

// Parses `input` (UTF-8 bytes; invalid sequences are read as U+FFFD) against an optional base.
// The error text names the failure; callers only need to know that parsing failed.
[[nodiscard]] Result<Url> parse(std::string_view input, const Url* base = nullptr);

// The standard's host parser (section 3.5): `input` as the host state hands it over, before
// percent-decoding; `is_opaque` is true for URLs whose scheme is not special.
[[nodiscard]] Result<Host> parse_host(std::string_view input, bool is_opaque = false);

} // namespace quorvel::url
