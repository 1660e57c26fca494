#include "fetch/image_download.h"

#include "base/text.h"
#include "fetch/codes.h"
#include "fetch/root_certificates.h"

#include <algorithm>
#include <cassert>
#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <sys/mman.h>
#include <sys/socket.h>

namespace quorvel::fetch {

namespace {

bool is_visible_ascii_or_tab(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

bool is_redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string one_line(std::string text) {
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;
using CurlList = std::unique_ptr<curl_slist, SlistFree>;

// What one request of the download shares with curl's callbacks.
struct Exchange {
    CURL* handle = nullptr;
    const url::Url* requested = nullptr;
    std::vector<IpAddress> allowed; // the only addresses a connection may go to

    // The response head being read. Each new status line starts over (1xx responses).
    std::optional<std::string> content_type;
    std::optional<std::string> location;
    bool head_done = false;

    // Set when a callback stops the transfer on purpose.
    std::optional<std::string> code;
    std::optional<url::Url> redirect_to;
    uint16_t redirect_status = 0;

    ImageAnswer answer;
    size_t answer_limit = 0; // the two header lines plus the most body bytes allowed
    uint64_t body_bytes = 0;
};

// Reserves the whole answer up front so that the body is written once, in place. A large buffer
// is filled once from front to back, so it is advised for transparent huge pages: faulting it in
// 4 KiB pages otherwise costs more than the transfer itself.
void reserve_answer(ImageAnswer& answer, size_t size) {
    answer.reserve(size);
    constexpr uintptr_t huge_page = 2u << 20;
    if (size < 2 * huge_page)
        return;
    const auto begin = reinterpret_cast<uintptr_t>(answer.data());
    const uintptr_t first = (begin + huge_page - 1) & ~(huge_page - 1);
    const uintptr_t last = (begin + size) & ~(huge_page - 1);
    if (last > first)
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void append(ImageAnswer& answer, std::string_view bytes) {
    const auto* first = reinterpret_cast<const uint8_t*>(bytes.data());
    answer.insert(answer.end(), first, first + bytes.size());
}

void take_header(Exchange& exchange, std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return;
    const std::string name = ascii_lower(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    // A repeated header counts by its first occurrence.
    if (name == "content-type" && !exchange.content_type)
        exchange.content_type = std::string(value);
    else if (name == "location" && !exchange.location)
        exchange.location = std::string(value);
}

// Decides at the end of a final response head whether the body is wanted. Returns false when
// the transfer should stop here: for a redirect to follow, or with a code.
bool finish_head(Exchange& exchange) {
    long status = 0;
    curl_easy_getinfo(exchange.handle, CURLINFO_RESPONSE_CODE, &status);
    const url::Url& requested = *exchange.requested;

    if (is_redirect_status(status) && exchange.location) {
        if (auto target = follow_target(*exchange.location, requested)) {
            exchange.redirect_to = std::move(target);
            exchange.redirect_status = static_cast<uint16_t>(status);
            return false;
        }
    }
    if (status >= 300 && status <= 399) {
        std::optional<std::string_view> location;
        if (exchange.location)
            location = *exchange.location;
        exchange.code = std::string(unfollowed_redirect_code(location, requested));
        return false;
    }
    if (status < 200 || status > 299) {
        exchange.code = std::string(codes::HTTP_PREFIX) + std::to_string(status);
        return false;
    }
    std::string_view content_type;
    if (exchange.content_type && is_visible_ascii_or_tab(*exchange.content_type))
        content_type = *exchange.content_type;
    auto media_type = check_image_type(content_type);
    if (!media_type) {
        exchange.code = media_type.error().text();
        return false;
    }
    curl_off_t declared = -1;
    curl_easy_getinfo(exchange.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (declared > static_cast<curl_off_t>(MAX_IMAGE_BYTES)) {
        exchange.code = std::string(codes::TOO_BIG);
        return false;
    }
    const std::string href = requested.href();
    const size_t head_size = media_type->size() + 1 + href.size() + 1;
    exchange.answer_limit = head_size + MAX_IMAGE_BYTES;
    if (declared >= 0)
        reserve_answer(exchange.answer, head_size + static_cast<size_t>(declared));
    append(exchange.answer, *media_type + '\n' + href + '\n');
    exchange.head_done = true;
    return true;
}

size_t on_header(char* data, size_t size, size_t count, void* context) noexcept {
    auto& exchange = *static_cast<Exchange*>(context);
    const size_t length = size * count;
    try {
        // Trailers of a chunked body arrive after the head: they change nothing.
        if (exchange.head_done)
            return length;
        std::string_view line(data, length);
        if (line.starts_with("HTTP/")) {
            exchange.content_type.reset();
            exchange.location.reset();
            return length;
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        // A folded continuation line (obsolete in HTTP/1.1) never starts a header of its own.
        if (line.starts_with(' ') || line.starts_with('\t'))
            return length;
        if (!line.empty()) {
            take_header(exchange, line);
            return length;
        }
        long status = 0;
        curl_easy_getinfo(exchange.handle, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 100 && status <= 199)
            return length; // an interim response; the real head follows
        return finish_head(exchange) ? length : 0;
    } catch (const std::exception& error) {
        exchange.code = std::string(codes::NET_PREFIX) + one_line(error.what());
    } catch (...) {
        exchange.code = std::string(codes::NET_PREFIX) + "failed to read the response head";
    }
    return 0;
}

size_t on_body(char* data, size_t size, size_t count, void* context) noexcept {
    auto& exchange = *static_cast<Exchange*>(context);
    const size_t length = size * count;
    try {
        if (!exchange.head_done)
            return 0;
        exchange.body_bytes += length;
        if (exchange.body_bytes > MAX_IMAGE_BYTES) {
            exchange.code = std::string(codes::TOO_BIG);
            return 0;
        }
        ImageAnswer& answer = exchange.answer;
        if (answer.capacity() - answer.size() < length)
            reserve_answer(answer, std::min(std::max(answer.size() + length, 2 * answer.capacity()),
                                            exchange.answer_limit));
        append(answer, std::string_view(data, length));
        return length;
    } catch (const std::exception& error) {
        exchange.code = std::string(codes::NET_PREFIX) + one_line(error.what());
    } catch (...) {
        exchange.code = std::string(codes::NET_PREFIX) + "failed to keep the response body";
    }
    return 0;
}

// Every connection of the download passes here: one to an address that the resolver did not
// hand out (a second look-up inside the client, say) is refused before it is made.
curl_socket_t on_open_socket(void* context, curlsocktype purpose, curl_sockaddr* address) noexcept {
    try {
        const auto& exchange = *static_cast<const Exchange*>(context);
        if (purpose != CURLSOCKTYPE_IPCXN)
            return CURL_SOCKET_BAD;
        const auto ip = IpAddress::from_sockaddr(&address->addr);
        if (!ip || std::find(exchange.allowed.begin(), exchange.allowed.end(), *ip) == exchange.allowed.end())
            return CURL_SOCKET_BAD;
        return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    } catch (...) {
        return CURL_SOCKET_BAD;
    }
}

TransferFailure curl_failure(CURLcode code, const char* message) {
    TransferFailure failure;
    failure.description = one_line(message && *message ? message : curl_easy_strerror(code));
    failure.timed_out = code == CURLE_OPERATION_TIMEDOUT;
    failure.redirect_failure = code == CURLE_TOO_MANY_REDIRECTS;
    return failure;
}

uint16_t port_of(const url::Url& url) {
    if (auto port = url.port_number())
        return *port;
    return url.scheme() == "https" ? 443 : 80;
}

// The addresses a request to `url` may connect to: the literal of an IP host, or what the
// resolver leaves of a host name.
tl::expected<std::vector<IpAddress>, TransferFailure>
addresses_for(const url::Url& url, const NoLinkLocal& resolver,
              std::chrono::steady_clock::time_point deadline) {
    const auto& host = *url.parsed_host();
    if (const auto* v4 = std::get_if<url::Ipv4>(&host))
        return std::vector<IpAddress>{IpAddress::v4(v4->address)};
    if (const auto* v6 = std::get_if<url::Ipv6>(&host))
        return std::vector<IpAddress>{IpAddress::v6(v6->pieces)};
    const std::string name = url.hostname();
    auto found = resolver.resolve(name, deadline);
    if (found)
        return std::move(*found);
    TransferFailure failure;
    if (found.error().text == codes::BLOCKED) {
        failure.description = "no address of " + name + " may be connected to";
        failure.causes.push_back(found.error().text);
    } else {
        failure.description = "failed to look up " + name + ": " + one_line(found.error().text);
        failure.timed_out = found.error().timed_out;
    }
    return tl::unexpected(std::move(failure));
}

// The pin for curl's host cache: "+name:port:addr,addr", IPv6 in brackets.
//
// curl reads an entry that begins with "-" as the removal of a pin, so the plain form
// "name:port:addr" pins nothing for a valid host such as "-pin.test", and curl would then look
// that name up itself. The "+" form (libcurl 7.75 and later) drops exactly one "+" and takes the
// rest up to the first ":" as the name; a host name never holds ":", so every name, one that
// begins with "-" or "+" included, is read as a pin for itself. A "+" pin would expire with
// curl's DNS cache, which the download's handle keeps forever instead.
std::string resolve_entry(const url::Url& url, const std::vector<IpAddress>& addresses) {
    std::string entry = "+" + url.hostname() + ":" + std::to_string(port_of(url)) + ":";
    for (size_t i = 0; i < addresses.size(); ++i) {
        if (i)
            entry += ',';
        if (addresses[i].family == IpAddress::Family::V6)
            entry += "[" + addresses[i].to_string() + "]";
        else
            entry += addresses[i].to_string();
    }
    return entry;
}

tl::unexpected<Error> fail_with(const TransferFailure& failure) {
    return fail(error_code(failure));
}

} // namespace

std::string error_code(const TransferFailure& failure) {
    auto guard_code = [](const std::string& text) {
        return text == codes::SCHEME || text == codes::BLOCKED || text == codes::REDIRECTS;
    };
    if (guard_code(failure.description))
        return failure.description;
    for (const auto& cause : failure.causes) {
        if (guard_code(cause))
            return cause;
    }
    if (failure.timed_out)
        return std::string(codes::TIMEOUT);
    if (failure.redirect_failure)
        return std::string(codes::REDIRECTS);
    return std::string(codes::NET_PREFIX) + failure.description;
}

Result<std::string> check_image_type(std::string_view content_type) {
    const std::string media_type =
        ascii_lower(trim_white_space(content_type.substr(0, content_type.find(';'))));
    if (media_type == "text/html" || media_type == "application/xhtml+xml")
        return fail(std::string(codes::HTML));
    if (!media_type.starts_with("image/"))
        return fail(std::string(codes::NOT_IMAGE));
    return media_type;
}

std::optional<url::Url> follow_target(std::string_view location, const url::Url& requested) {
    if (location.size() > MAX_LOCATION_BYTES || !is_valid_utf8(location))
        return std::nullopt;
    auto target = url::parse(location, &requested);
    if (!target)
        return std::nullopt;
    return std::move(*target);
}

std::string_view unfollowed_redirect_code(const std::optional<std::string_view>& location,
                                          const url::Url& requested) {
    if (!location || location->size() > MAX_LOCATION_BYTES || !is_visible_ascii_or_tab(*location))
        return codes::REDIRECTS;
    const auto target = url::parse(*location, &requested);
    if (!target)
        return codes::REDIRECTS;
    if (target->scheme() == "http" || target->scheme() == "https")
        return codes::REDIRECTS;
    return codes::SCHEME;
}

Result<ImageAnswer> fetch_image_bytes(std::string_view link, const FetchOptions& options) {
    assert(options.executor && "a download needs an executor for its name look-ups");
    auto validated = validate_image_url(link);
    if (!validated)
        return tl::unexpected(std::move(validated.error()));
    if (blocked_host(*validated))
        return fail(std::string(codes::BLOCKED));

    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    const NoLinkLocal resolver(*options.executor, options.lookup);

    init_curl_once();
    CurlHandle handle(curl_easy_init());
    if (!handle)
        return fail(std::string(codes::NET_PREFIX) + "failed to create the HTTP client");
    Exchange exchange;
    exchange.handle = handle.get();
    char message[CURL_ERROR_SIZE] = {};

    // Everything curl would otherwise take from the environment or from earlier transfers is
    // pinned here: no proxy, no cookies, no content decoding, our own trust anchors only, and
    // host-cache entries that never expire, so that a pinned name is never looked up again.
    CURL* curl = handle.get();
    const std::string_view certificates = root_certificates();
    curl_blob certificate_blob{const_cast<char*>(certificates.data()), certificates.size(), CURL_BLOB_NOCOPY};
    const bool configured = curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                            curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message) == CURLE_OK &&
                            curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
                            curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
                            curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
                            curl_easy_setopt(curl, CURLOPT_PROXY, "") == CURLE_OK &&
                            curl_easy_setopt(curl, CURLOPT_DNS_CACHE_TIMEOUT, -1L) == CURLE_OK &&
                            curl_easy_setopt(curl, CURLOPT_USERAGENT, USER_AGENT.data()) == CURLE_OK &&
                            curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L) == CURLE_OK &&
                            curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L) == CURLE_OK &&
                            curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
                            curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
                            curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &certificate_blob) == CURLE_OK &&
                            curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 64L * 1024) == CURLE_OK &&
                            curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
                            curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange) == CURLE_OK &&
                            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
                            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange) == CURLE_OK &&
                            curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, on_open_socket) == CURLE_OK &&
                            curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &exchange) == CURLE_OK;
    if (!configured)
        return fail(std::string(codes::NET_PREFIX) + "failed to configure the HTTP client");

    std::vector<url::Url> previous;
    url::Url current = std::move(*validated);
    CurlList pins;
    for (;;) {
        previous.push_back(current);
        auto addresses = addresses_for(current, resolver, deadline);
        if (!addresses)
            return fail_with(addresses.error());

        // A host name is pinned in curl's host cache to exactly the addresses the resolver left,
        // so curl never looks it up itself. Entries of earlier hops stay in the list: curl
        // replaces an entry for the same host and port, and the list must outlive every transfer
        // that reads it. IP literals need no pin. A name beyond ASCII is pinned in its ASCII form,
        // which is what curl reads; one whose ASCII form keeps punctuation the URL Standard allows
        // (such as "xn--(4)-u68d.test") is refused by curl's own URL check with a "net:" code,
        // before any connection.
        if (options.pin_host_names && std::holds_alternative<url::Domain>(*current.parsed_host())) {
            curl_slist* extended = curl_slist_append(pins.get(), resolve_entry(current, *addresses).c_str());
            if (!extended)
                return fail(std::string(codes::NET_PREFIX) + "out of memory");
            (void)pins.release();
            pins.reset(extended);
        }

        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (remaining.count() <= 0)
            return fail(std::string(codes::TIMEOUT));

        exchange.requested = &current;
        exchange.allowed = std::move(*addresses);
        exchange.content_type.reset();
        exchange.location.reset();
        exchange.redirect_to.reset();
        message[0] = '\0';
        const std::string href = current.href();
        if (curl_easy_setopt(curl, CURLOPT_URL, href.c_str()) != CURLE_OK ||
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L) != CURLE_OK ||
            curl_easy_setopt(curl, CURLOPT_RESOLVE, pins.get()) != CURLE_OK ||
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count())) != CURLE_OK)
            return fail(std::string(codes::NET_PREFIX) + "failed to configure the request");

        const CURLcode result = curl_easy_perform(curl);
        if (exchange.code)
            return fail(std::move(*exchange.code));
        if (exchange.redirect_to) {
            url::Url next = std::move(*exchange.redirect_to);
            exchange.redirect_to.reset();
            const RedirectAttempt attempt{exchange.redirect_status, next, previous};
            if (auto decision = image_redirect_policy(attempt); !decision) {
                return fail_with(
                    TransferFailure{"error following redirect", {decision.error().text()}, false, true});
            }
            current = std::move(next);
            continue;
        }
        if (result != CURLE_OK)
            return fail_with(curl_failure(result, message));
        if (!exchange.head_done)
            return fail(std::string(codes::NET_PREFIX) + "the server sent no response head");
        return std::move(exchange.answer);
    }
}

Result<ImageAnswer> fetch_image_command(std::string_view url, const FetchOptions& options) {
    return fetch_image_bytes(url, options);
}

} // namespace quorvel::fetch
