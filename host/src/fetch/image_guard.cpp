/*
 * Decides which image links and network addresses a download may reach, and refuses only
 * link-local IPv4, IPv6 and IPv4-mapped addresses. A link passes validate_image_url and then
 * blocked_host, which judges a literal host. Each redirect goes through image_redirect_policy,
 * which checks the count, then the scheme, then the host. Host names are judged later, when
 * NoLinkLocal::resolve runs the injected Lookup (such as system_lookup) on the executor's blocking
 * pool, waits on a shared PendingLookup until the deadline, and strips link-local answers. Every
 * IpAddress builder leaves unused bytes zero, so the defaulted equality can compare all sixteen
 * bytes.
 */
#include "fetch/image_guard.h"

#include "base/text.h"
#include "fetch/codes.h"

#include <arpa/inet.h>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>

namespace quorvel::fetch {

// Writes the most significant byte first, so 0xA9FEA9FE becomes bytes 169, 254, 169, 254; bytes 4
// to 15 stay zero.
IpAddress IpAddress::v4(uint32_t host_order) {
    IpAddress address;
    address.family = Family::V4;
    for (int i = 0; i < 4; ++i)
        address.bytes[i] = static_cast<uint8_t>(host_order >> (24 - 8 * i));
    return address;
}

// Splits each piece big-endian: the piece 0xFE80 gives bytes[0] = 0xFE and bytes[1] = 0x80, the
// network order that inet_ntop and is_link_local read.
IpAddress IpAddress::v6(const std::array<uint16_t, 8>& pieces) {
    IpAddress address;
    address.family = Family::V6;
    for (int i = 0; i < 8; ++i) {
        address.bytes[2 * i] = static_cast<uint8_t>(pieces[i] >> 8);
        address.bytes[2 * i + 1] = static_cast<uint8_t>(pieces[i]);
    }
    return address;
}

std::optional<IpAddress> IpAddress::from_sockaddr(const sockaddr* address) {
    IpAddress result;
    if (address->sa_family == AF_INET) {
        sockaddr_in in;
        std::memcpy(&in, address, sizeof in);
        result.family = Family::V4;
        std::memcpy(result.bytes.data(), &in.sin_addr, 4);
        return result;
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, address, sizeof in6);
        result.family = Family::V6;
        std::memcpy(result.bytes.data(), &in6.sin6_addr, 16);
        return result;
    }
    return std::nullopt;
}

// inet_pton needs a NUL-terminated string, hence the copy. The IPv4 form writes only the first
// four bytes, and the rest stay zero from the default initialiser.
std::optional<IpAddress> IpAddress::from_literal(std::string_view text) {
    const std::string terminated(text);
    IpAddress result;
    if (inet_pton(AF_INET, terminated.c_str(), result.bytes.data()) == 1) {
        result.family = Family::V4;
        return result;
    }
    if (inet_pton(AF_INET6, terminated.c_str(), result.bytes.data()) == 1) {
        result.family = Family::V6;
        return result;
    }
    return std::nullopt;
}

// The buffer is zeroed, so an empty string comes back if inet_ntop fails.
std::string IpAddress::to_string() const {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(family == Family::V4 ? AF_INET : AF_INET6, bytes.data(), text, sizeof text);
    return text;
}

// fe80::/10 means b[0] is 0xFE and the top two bits of b[1] are 10. So 0xFEBF passes, while 0xFEC0
// (top bits 11) and 0xFE7F (01) do not.
bool is_link_local(const IpAddress& address) {
    const auto& b = address.bytes;
    if (address.family == IpAddress::Family::V4)
        return b[0] == 169 && b[1] == 254;
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80)
        return true;
    // The IPv4-mapped form; the deprecated IPv4-compatible form (::a.b.c.d) is not refused.
    for (int i = 0; i < 10; ++i) {
        if (b[i] != 0)
            return false;
    }
    return b[10] == 0xFF && b[11] == 0xFF && b[12] == 169 && b[13] == 254;
}

// A parse failure, a scheme other than http or https, and a URL without a host all give the same
// code "scheme".
Result<url::Url> validate_image_url(std::string_view link) {
    auto parsed = url::parse(trim_white_space(link));
    if (!parsed)
        return fail(std::string(codes::SCHEME));
    const std::string_view scheme = parsed->scheme();
    if ((scheme != "http" && scheme != "https") || !parsed->parsed_host())
        return fail(std::string(codes::SCHEME));
    return parsed;
}

// Only IP-literal hosts can be judged without a look-up. Domains give false here and are filtered
// after resolution by NoLinkLocal.
bool blocked_host(const url::Url& url) {
    const auto& host = url.parsed_host();
    if (!host)
        return false;
    if (const auto* v4 = std::get_if<url::Ipv4>(&*host))
        return is_link_local(IpAddress::v4(v4->address));
    if (const auto* v6 = std::get_if<url::Ipv6>(&*host))
        return is_link_local(IpAddress::v6(v6->pieces));
    return false;
}

Result<void> image_redirect_policy(const RedirectAttempt& attempt) {
    // `previous` includes the original link, so six entries mean five redirects were already
    // followed, and the sixth is refused. The count is checked first, so a chain that is too long
    // reports "redirects" even with a bad scheme or host.
    if (attempt.previous.size() > 5)
        return fail(std::string(codes::REDIRECTS));
    const std::string_view scheme = attempt.next.scheme();
    if (scheme != "http" && scheme != "https")
        return fail(std::string(codes::SCHEME));
    if (blocked_host(attempt.next))
        return fail(std::string(codes::BLOCKED));
    return {};
}

namespace {

// RFC 6761, section 6.4: names under "invalid." never resolve, and resolvers should answer that
// at once rather than ask a DNS server.
bool is_invalid_tld(std::string_view name) {
    std::string lower = ascii_lower(name);
    if (lower.ends_with('.'))
        lower.pop_back();
    // The dot in the suffix keeps a name such as "notinvalid" from matching. The trailing dot was
    // dropped above, so "x.invalid." matches too.
    return lower == "invalid" || lower.ends_with(".invalid");
}

} // namespace

LookupResult system_lookup(const std::string& name) {
    // Gives the same text that getaddrinfo reports for an unknown name, without asking the
    // resolver.
    if (is_invalid_tld(name))
        return tl::unexpected(LookupFailure{gai_strerror(EAI_NONAME)});
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int status = getaddrinfo(name.c_str(), nullptr, &hints, &list);
    if (status != 0) {
        // EAI_SYSTEM means the real cause is in errno, so that text replaces the generic message.
        std::string text = status == EAI_SYSTEM ? Error::from_errno(errno).text() : gai_strerror(status);
        return tl::unexpected(LookupFailure{std::move(text)});
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, freeaddrinfo);
    std::vector<IpAddress> addresses;
    // Entries of other families are skipped. If none are left, the result is an empty vector,
    // which resolve turns into "blocked".
    for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
        if (auto address = IpAddress::from_sockaddr(entry->ai_addr))
            addresses.push_back(*address);
    }
    return addresses;
}

namespace {

// The hand-over between the look-up on the blocking pool and the waiting download. It is shared,
// so a look-up that outlives a download that stopped waiting still has somewhere to write.
struct PendingLookup {
    std::mutex mutex;
    std::condition_variable done;
    // Empty until the look-up finishes. The waiter's predicate tests it, so both a result stored
    // before the wait began and a spurious wake-up are handled.
    std::optional<LookupResult> result;
};

} // namespace

LookupResult NoLinkLocal::resolve(const std::string& name,
                                  std::chrono::steady_clock::time_point deadline) const {
    LookupResult found;
    if (auto literal = IpAddress::from_literal(name)) {
        found = std::vector<IpAddress>{*literal};
    } else {
        auto pending = std::make_shared<PendingLookup>();
        // The task captures copies of the lookup and the name, plus the shared hand-over. After a
        // timeout it therefore refers to nothing owned by this call or by the resolver.
        m_executor.spawn_blocking([pending, lookup = m_lookup, name] {
            LookupResult result;
            // Exceptions become failures, so a result is always stored and the waiter is woken
            // instead of sitting until its deadline.
            try {
                result = lookup(name);
            } catch (const std::exception& error) {
                result = tl::unexpected(LookupFailure{error.what()});
            } catch (...) {
                result = tl::unexpected(LookupFailure{"name lookup failed"});
            }
            std::lock_guard lock(pending->mutex);
            pending->result = std::move(result);
            pending->done.notify_all();
        });
        std::unique_lock lock(pending->mutex);
        // Returns false only when the predicate is still false at the deadline. The task keeps
        // running and later writes into the PendingLookup that nobody reads.
        if (!pending->done.wait_until(lock, deadline, [&] { return pending->result.has_value(); }))
            return tl::unexpected(LookupFailure{"timed out looking up " + name, true});
        found = std::move(*pending->result);
    }
    // A failed look-up passes through with its own text and timeout flag, not "blocked".
    if (!found)
        return found;
    std::erase_if(*found, is_link_local);
    if (found->empty())
        return tl::unexpected(LookupFailure{std::string(codes::BLOCKED)});
    return found;
}

} // namespace quorvel::fetch
