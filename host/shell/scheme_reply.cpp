// Answers to the shell's URI-scheme requests.

#include "shell/scheme_reply.h"

#include "shell/main_thread.h"

namespace quorvel::shell {

namespace {

// Moves the vector to the heap so the GBytes can use its storage without copying; the free
// function deletes that vector once the last GBytes reference is dropped.
GBytes* bytes_from_vector(std::vector<uint8_t> data) {
    auto* heap = new std::vector<uint8_t>(std::move(data));
    return g_bytes_new_with_free_func(
        heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, heap);
}

} // namespace

void finish_request(WebKitURISchemeRequest* request, int status, const char* content_type,
                    std::vector<uint8_t> body, const HeaderList& headers) {
    GBytes* bytes = bytes_from_vector(std::move(body));
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
    // The memory stream holds its own reference to the bytes, so dropping ours here keeps the body
    // alive until the stream is done with it.
    g_bytes_unref(bytes);
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The type goes into the header list too: once a response has headers of its own, the page
    // sees only those.
    if (content_type) {
        webkit_uri_scheme_response_set_content_type(response.get(), content_type);
        soup_message_headers_replace(soup_headers, "Content-Type", content_type);
    }
    // Appended, not replaced: a repeated name keeps every value, and a caller's own Content-Type
    // sits beside the one set above.
    for (const auto& [name, value] : headers)
        soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), soup_headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

std::vector<uint8_t> text_bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// The added reference is handed to the shared_ptr, whose deleter posts the unref to the main
// thread, so the last owner may let go from any thread.
std::shared_ptr<WebKitURISchemeRequest> hold_request(WebKitURISchemeRequest* request) {
    return std::shared_ptr<WebKitURISchemeRequest>(
        retain(request).release(),
        [](WebKitURISchemeRequest* held) { on_main_thread([held] { g_object_unref(held); }); });
}

} // namespace quorvel::shell
