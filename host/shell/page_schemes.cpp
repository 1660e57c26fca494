// The page schemes: the page's own origin, served from the asset table under the content
// security policy, and the asset scheme, which serves files of the granted folders.

#include "shell/page_schemes.h"

#include "assets/asset_table.h"
#include "base/text.h"
#include "manifest/app/app_manifest.h"
#include "shell/admission.h"
#include "shell/byte_range.h"
#include "shell/gtk_shell.h"
#include "shell/main_thread.h"
#include "shell/scheme_reply.h"

#include <cerrno>
#include <unistd.h>

namespace quorvel::shell {

void PageSchemes::serve_app_request(WebKitURISchemeRequest* request) {
    const char* address = webkit_uri_scheme_request_get_uri(request);
    const auto own_path = address ? own_page_path(address) : std::nullopt;
    if (!own_path) {
        finish_request(request, 404, "text/plain", {}, {});
        return;
    }
    std::string path(*own_path);
    // Decompressing a large module takes a few milliseconds: off the main thread, answered back
    // on it. The workers run no file work, so the page's own files load even while calls into a
    // file system that stopped answering wait.
    m_executor->spawn([this, path, request = hold_request(request)]() mutable {
        std::shared_ptr<assets::Response> response;
        try {
            response = std::make_shared<assets::Response>(assets::serve(
                m_manifest->assets, path, m_manifest->settings.security.content_security_policy));
        } catch (...) {
            on_main_thread([request] { finish_request(request.get(), 500, "text/plain", {}, {}); });
            return;
        }
        on_main_thread([request, response] {
            std::vector<std::pair<std::string, std::string>> headers;
            if (!response->content_security_policy.empty())
                headers.emplace_back("Content-Security-Policy", response->content_security_policy);
            const char* type =
                response->media_type.empty() ? "application/octet-stream" : response->media_type.c_str();
            finish_request(request.get(), response->status, type, std::move(response->body), headers);
        });
    });
}

namespace {

const char* media_type_of(const std::filesystem::path& path) {
    static constexpr std::pair<std::string_view, const char*> TYPES[] = {
        {".png", "image/png"},         {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},         {".webp", "image/webp"},     {".svg", "image/svg+xml"},
        {".bmp", "image/bmp"},         {".avif", "image/avif"},     {".mp4", "video/mp4"},
        {".m4v", "video/mp4"},         {".webm", "video/webm"},     {".mov", "video/quicktime"},
        {".ogv", "video/ogg"},         {".mp3", "audio/mpeg"},      {".m4a", "audio/mp4"},
        {".wav", "audio/wav"},         {".ogg", "audio/ogg"},       {".oga", "audio/ogg"},
        {".opus", "audio/ogg"},        {".flac", "audio/flac"},     {".txt", "text/plain"},
        {".json", "application/json"}, {".pdf", "application/pdf"},
    };
    std::string extension = path.extension().string();
    for (char& c : extension)
        c = static_cast<char>(g_ascii_tolower(c));
    for (const auto& [known, type] : TYPES)
        if (extension == known)
            return type;
    return "application/octet-stream";
}

} // namespace

// asset://localhost/<the absolute path, percent-encoded>: a file inside a granted folder, whole or
// as one byte range (media elements seek with ranges). Every path goes through the asset scope,
// which refuses anything outside the granted folders and every name below them that begins with a
// dot.
void PageSchemes::serve_asset_request(WebKitURISchemeRequest* request) {
    const std::vector<std::pair<std::string, std::string>> cors{{"Access-Control-Allow-Origin", APP_ORIGIN}};
    g_autoptr(GUri) uri =
        g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
    std::string path;
    if (uri && g_uri_get_host(uri) && std::string_view(g_uri_get_host(uri)) == "localhost") {
        std::string_view encoded = g_uri_get_path(uri);
        if (!encoded.empty() && encoded.front() == '/')
            encoded.remove_prefix(1);
        path = percent_decode_bytes(encoded);
    }
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    if (path.empty() || !window_of_view(view)) {
        finish_request(request, 404, "text/plain", {}, cors);
        return;
    }
    // Granted files are for the application's own pages only, never for a page that window
    // `main` may have been navigated to.
    if (!is_own_page(view ? std::optional<std::string_view>(
                                webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "")
                          : std::nullopt)) {
        finish_request(request, 403, "text/plain", {}, cors);
        return;
    }
    std::optional<std::string> range;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request))
        if (const char* value = soup_message_headers_get_one(headers, "Range"))
            range = value;

    // The file is opened beneath its granted folder's descriptor as file work on the file system
    // the path lies on, and read by that descriptor alone, so no link swapped in on the way can
    // lead the read out of the folder.
    auto read = [this, file = std::filesystem::path(path), range, request = hold_request(request)]() {
        try {
            struct Reply {
                int status = 404;
                std::vector<uint8_t> body;
                std::vector<std::pair<std::string, std::string>> headers;
            };
            auto reply = std::make_shared<Reply>();
            reply->headers = {{"Access-Control-Allow-Origin", APP_ORIGIN}, {"Accept-Ranges", "bytes"}};
            auto opened = files::open_for_reading(m_asset_scope, file);
            if (!opened && opened.error().kind == files::ReadRefusal::Kind::NotAllowed) {
                on_main_thread([request, text = opened.error().text] {
                    finish_request(request.get(), 403, "text/plain; charset=utf-8", text_bytes(text),
                                   {{"Access-Control-Allow-Origin", APP_ORIGIN}});
                });
                return;
            }
            if (opened) {
                const uint64_t size = opened->size;
                static constexpr uint64_t MAX_PART = 16 * 1024 * 1024;
                uint64_t first = 0;
                uint64_t last = size ? size - 1 : 0;
                reply->status = 200;
                auto chosen = choose_range(range ? std::optional<std::string_view>(*range) : std::nullopt,
                                           size, MAX_PART);
                if (auto* part = std::get_if<BytePart>(&chosen)) {
                    first = part->first;
                    last = part->last;
                    reply->status = 206;
                    reply->headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                                     std::to_string(last) + "/" +
                                                                     std::to_string(size));
                } else if (std::holds_alternative<Unsatisfiable>(chosen)) {
                    reply->status = 416;
                    reply->headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
                }
                if (reply->status != 416 && size > 0) {
                    reply->body.resize(last - first + 1);
                    size_t filled = 0;
                    while (filled < reply->body.size()) {
                        const ssize_t n = ::pread(opened->fd.get(), reply->body.data() + filled,
                                                  reply->body.size() - filled, off_t(first + filled));
                        if (n < 0 && errno == EINTR)
                            continue;
                        if (n <= 0)
                            break;
                        filled += size_t(n);
                    }
                    if (filled != reply->body.size()) { // the file shrank, or the disk failed
                        reply->status = 500;
                        reply->body.clear();
                    }
                }
            }
            const char* type = media_type_of(file);
            on_main_thread([request, reply, type] {
                finish_request(request.get(), reply->status, type, std::move(reply->body), reply->headers);
            });
        } catch (...) {
            // Out of memory for a large file, say: the page's load must still end.
            on_main_thread([request] {
                finish_request(request.get(), 500, "text/plain", {},
                               {{"Access-Control-Allow-Origin", APP_ORIGIN}});
            });
        }
    };
    auto start = [this, at = std::filesystem::path(path), read = std::move(read)]() mutable {
        m_executor->spawn_file_work({.paths = {std::move(at)}}, std::move(read));
    };
    // A picture in a folder whose grant the page asked for just before waits for that grant to be
    // decided rather than be refused; one in a granted folder goes at once, and so does one
    // outside every folder asked for, to be refused.
    if (m_asset_scope.locate(path))
        start();
    else
        m_asset_scope.pending().after_pending({path}, std::move(start));
}

} // namespace quorvel::shell
