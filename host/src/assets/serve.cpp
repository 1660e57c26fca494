// Serving the page's own origin from the table.

#include "assets/asset_table.h"
#include "base/text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace quorvel::assets {

namespace {

constexpr std::string_view START_PAGE = "/index.html";

bool is_ascii_whitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::string_view strip_ascii_whitespace(std::string_view text) {
    while (!text.empty() && is_ascii_whitespace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_ascii_whitespace(text.back()))
        text.remove_suffix(1);
    return text;
}

struct Directive {
    std::string_view name;
    std::vector<std::string_view> sources;
};

// Content Security Policy Level 3, 2.2.1 "Parse a serialized CSP": directives are split on ";",
// stripped of ASCII whitespace, and named by their first token; names compare ASCII
// case-insensitively and only the first of two directives with one name counts.
std::vector<Directive> parse_policy(std::string_view policy) {
    std::vector<Directive> directives;
    while (true) {
        const size_t semicolon = policy.find(';');
        const std::string_view token = strip_ascii_whitespace(policy.substr(0, semicolon));
        if (!token.empty()) {
            Directive directive;
            size_t at = 0;
            while (at < token.size()) {
                size_t end = at;
                while (end < token.size() && !is_ascii_whitespace(token[end]))
                    ++end;
                if (directive.name.empty())
                    directive.name = token.substr(at, end - at);
                else
                    directive.sources.push_back(token.substr(at, end - at));
                at = end;
                while (at < token.size() && is_ascii_whitespace(token[at]))
                    ++at;
            }
            directives.push_back(std::move(directive));
        }
        if (semicolon == std::string_view::npos)
            break;
        policy.remove_prefix(semicolon + 1);
    }
    return directives;
}

Directive* find_directive(std::vector<Directive>& directives, std::string_view name) {
    auto it = std::find_if(directives.begin(), directives.end(),
                           [&](const Directive& d) { return ascii_lower(d.name) == name; });
    return it == directives.end() ? nullptr : &*it;
}

// The policy of an HTML page: the application's policy with the page's hash sources appended to
// "script-src" behind the sources already there. A policy without "script-src" gets one that
// starts from "default-src", which until then governed scripts, so that adding the hashes allows
// what it allowed before and nothing less; a policy with neither restricts no script, and a hash
// source would only narrow it, so it stays as it is.
std::string complete_policy(std::string_view policy, std::span<const std::string_view> script_sources,
                            std::span<const std::string_view> page_sources) {
    std::vector<Directive> directives = parse_policy(policy);
    Directive* scripts = find_directive(directives, "script-src");
    if (!scripts && (!script_sources.empty() || !page_sources.empty())) {
        if (const Directive* fallback = find_directive(directives, "default-src")) {
            directives.push_back({"script-src", fallback->sources});
            scripts = &directives.back();
        }
    }
    if (scripts) {
        scripts->sources.insert(scripts->sources.end(), script_sources.begin(), script_sources.end());
        scripts->sources.insert(scripts->sources.end(), page_sources.begin(), page_sources.end());
    }

    std::string text;
    for (const Directive& directive : directives) {
        if (!text.empty())
            text += "; ";
        text += directive.name;
        for (std::string_view source : directive.sources) {
            text += ' ';
            text += source;
        }
    }
    return text;
}

bool starts_with_bytes(std::span<const uint8_t> content, size_t at, std::string_view bytes) {
    return content.size() >= at + bytes.size() &&
           std::memcmp(content.data() + at, bytes.data(), bytes.size()) == 0;
}

// What the content's first bytes show, else what the name's extension says. Extensions compare
// case-sensitively, as paths do, so that only names ending in exactly ".html" are served as HTML,
// and every HTML response is one that carries the policy.
std::string_view media_type_of(std::string_view path, std::span<const uint8_t> content) {
    using namespace std::string_view_literals;
    if (starts_with_bytes(content, 0, "\x89PNG\r\n\x1A\n"sv))
        return "image/png";
    if (starts_with_bytes(content, 0, "RIFF"sv) && starts_with_bytes(content, 8, "WEBP"sv))
        return "image/webp";
    if (starts_with_bytes(content, 0, "wOFF"sv))
        return "font/woff";
    if (starts_with_bytes(content, 0, "wOF2"sv))
        return "font/woff2";
    if (starts_with_bytes(content, 0, "\x00\x01\x00\x00"sv))
        return "font/ttf";

    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> BY_EXTENSION{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".txt", "text/plain"},
    }};
    const std::string_view name = path.substr(path.rfind('/') + 1);
    for (const auto& [extension, type] : BY_EXTENSION) {
        if (name.ends_with(extension))
            return type;
    }
    return "application/octet-stream";
}

} // namespace

Response serve(const AssetTable& table, std::string_view request_path, std::string_view policy) {
    if (request_path.ends_with('/'))
        request_path.remove_suffix(1);
    // Most requests are plain ASCII without escapes: they skip both passes and allocate nothing
    // before the entry that answers.
    std::string decoded;
    std::string_view path = request_path;
    if (path.find('%') != std::string_view::npos) {
        decoded = percent_decode_bytes(path);
        path = decoded;
    }
    if (std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        decoded = utf8_lossy(path);
        path = decoded;
    }
    if (path.empty())
        path = START_PAGE;

    auto answer = [&](std::string_view candidate) -> std::optional<Response> {
        const Entry* entry = table.find(candidate);
        if (!entry)
            return std::nullopt;
        std::optional<std::vector<uint8_t>> body = table.decompress(*entry);
        if (!body)
            return std::nullopt;
        Response response;
        response.status = 200;
        response.media_type = media_type_of(candidate, *body);
        if (candidate.ends_with(".html"))
            response.content_security_policy =
                complete_policy(policy, table.script_hash_sources(), table.page_hash_sources(candidate));
        response.body = std::move(*body);
        return response;
    };

    if (auto response = answer(path))
        return std::move(*response);
    std::string candidate;
    candidate.reserve(path.size() + START_PAGE.size());
    if (auto response = answer(candidate.assign(path).append(".html")))
        return std::move(*response);
    if (auto response = answer(candidate.assign(path).append("/index.html")))
        return std::move(*response);
    if (path != START_PAGE) {
        if (auto response = answer(START_PAGE))
            return std::move(*response);
    }
    return {};
}

} // namespace quorvel::assets
