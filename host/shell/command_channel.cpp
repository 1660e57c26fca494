// The command channel: reads a page call from ipc://localhost/<command>, checks who calls, routes
// it to the host's commands or the shell's own operations, and answers it exactly once.

#include "shell/command_channel.h"

#include "app/dispatch.h"
#include "app/fill.h"
#include "base/text.h"
#include "manifest/app/app_manifest.h"
#include "shell/admission.h"
#include "shell/main_thread.h"
#include "shell/scheme_reply.h"

#include <algorithm>
#include <atomic>

namespace quorvel::shell {

using app::Answer;
using app::CommandCall;

namespace {

// Answers one page call exactly once, from any thread; the answer is written on the main thread.
// A call dropped without an answer is answered with an error rather than left hanging.
class IpcResponder final : public app::Responder {
  public:
    IpcResponder(WebKitURISchemeRequest* request, std::string command)
        : m_request(hold_request(request)), m_command(std::move(command)) {}
    ~IpcResponder() override {
        if (!m_answered.exchange(true))
            send(app::ErrorAnswer{app::fill("Command {} was not answered", {m_command})});
    }

    void respond(Answer answer) override {
        if (m_answered.exchange(true))
            return;
        send(std::move(answer));
    }

  private:
    void send(Answer answer) {
        on_main_thread([request = m_request, answer = std::make_shared<Answer>(std::move(answer))] {
            std::vector<std::pair<std::string, std::string>> headers{
                {"Access-Control-Allow-Origin", APP_ORIGIN}};
            if (auto* json = std::get_if<app::JsonAnswer>(answer.get()))
                finish_request(request.get(), 200, "application/json", text_bytes(json->text), headers);
            else if (auto* raw = std::get_if<app::RawAnswer>(answer.get()))
                finish_request(request.get(), 200, "application/octet-stream", std::move(raw->body), headers);
            else
                finish_request(request.get(), 400, "text/plain; charset=utf-8",
                               text_bytes(std::get<app::ErrorAnswer>(*answer).text), headers);
        });
    }

    std::shared_ptr<WebKitURISchemeRequest> m_request;
    std::string m_command;
    std::atomic<bool> m_answered{false};
};

// Reads a request body in 1 MiB steps on the main loop, without blocking it.
struct BodyReader {
    static constexpr size_t CHUNK = 1 << 20;
    GObjectPtr<GInputStream> stream;
    std::vector<uint8_t> data;
    size_t filled = 0;
    std::function<void(Result<std::vector<uint8_t>>)> done;

    // Most calls carry a few bytes of JSON, held in memory by WebKit: those are read at once, which
    // saves a turn of the loop per call. A larger body goes on in steps on the loop.
    static constexpr size_t FIRST_STEP = 64 * 1024;

    static void start(GInputStream* stream, std::function<void(Result<std::vector<uint8_t>>)> done) {
        auto* reader = new BodyReader{GObjectPtr<GInputStream>(stream), {}, 0, std::move(done)};
        reader->data.resize(FIRST_STEP);
        gsize count = 0;
        GError* error = nullptr;
        g_input_stream_read_all(stream, reader->data.data(), FIRST_STEP, &count, nullptr, &error);
        reader->filled = count;
        if (error || count < FIRST_STEP) {
            reader->finish(error);
            return;
        }
        reader->next();
    }
    // Hands the body (or the read error) over and ends the reader.
    void finish(GError* error) {
        try {
            if (error) {
                std::string text = error->message;
                g_error_free(error);
                done(fail(text));
            } else {
                data.resize(filled);
                done(std::move(data));
            }
        } catch (...) {
        }
        delete this;
    }
    void next() {
        data.resize(filled + CHUNK);
        g_input_stream_read_all_async(stream.get(), data.data() + filled, CHUNK, G_PRIORITY_DEFAULT, nullptr,
                                      &BodyReader::on_read, this);
    }
    static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
        auto* reader = static_cast<BodyReader*>(data);
        gsize count = 0;
        GError* error = nullptr;
        g_input_stream_read_all_finish(G_INPUT_STREAM(source), result, &count, &error);
        reader->filled += count;
        if (error || count < CHUNK)
            return reader->finish(error);
        try {
            reader->next();
        } catch (...) {
            reader->finish(
                g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NO_SPACE, "the request body is too large"));
        }
    }
};

} // namespace

void CommandChannel::serve(WebKitURISchemeRequest* request) {
    const std::vector<std::pair<std::string, std::string>> cors{{"Access-Control-Allow-Origin", APP_ORIGIN}};
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
    if (method && std::string_view(method) == "OPTIONS") {
        auto allowed = cors;
        allowed.emplace_back("Access-Control-Allow-Methods", "POST");
        allowed.emplace_back("Access-Control-Allow-Headers", "*");
        finish_request(request, 204, "text/plain", {}, allowed);
        return;
    }

    g_autoptr(GUri) uri =
        g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
    std::string command;
    if (uri) {
        command = percent_decode_bytes(g_uri_get_path(uri));
        if (!command.empty() && command.front() == '/')
            command.erase(0, 1);
    }

    // The handler runs whatever CORS would later hide from the caller, so the caller is checked
    // first: our own web view, showing a page of our own origin, and no foreign Origin header.
    auto window = m_windows.of_view(webkit_uri_scheme_request_get_web_view(request));
    const char* origin = request_headers ? soup_message_headers_get_one(request_headers, "Origin") : nullptr;
    const char* page = window && window->view() ? webkit_web_view_get_uri(window->view()) : nullptr;
    CallerFacts caller{
        .from_own_view = window != nullptr,
        .page = page ? std::optional<std::string_view>(page) : std::nullopt,
        .origin = origin ? std::optional<std::string_view>(origin) : std::nullopt,
        .method = method ? method : "",
    };
    if (!caller_admitted(caller)) {
        finish_request(request, 403, "text/plain; charset=utf-8",
                       text_bytes(app::fill("Command {} not allowed by ACL", {command})), cors);
        return;
    }

    std::vector<app::Header> headers;
    std::string content_type;
    if (request_headers) {
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, request_headers);
        const char* name = nullptr;
        const char* value = nullptr;
        while (soup_message_headers_iter_next(&iter, &name, &value)) {
            headers.push_back({name, value});
            if (g_ascii_strcasecmp(name, "Content-Type") == 0)
                content_type = value;
        }
    }
    // The channel sends JSON as text/plain (a text body's own type) and raw bytes as
    // application/octet-stream; a request without a type counts as raw.
    bool json = content_type.rfind("text/plain", 0) == 0 || content_type.rfind("application/json", 0) == 0;
    auto responder = std::make_shared<IpcResponder>(request, command);
    auto deliver = [this, window, command, headers = std::move(headers), json,
                    responder](Result<std::vector<uint8_t>> body) mutable {
        if (!body)
            return responder->respond(app::ErrorAnswer{body.error().text()});
        app::Payload payload = app::RawPayload{std::move(*body)};
        if (json) {
            auto& bytes = std::get<app::RawPayload>(payload).body;
            auto parsed = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
            if (parsed.is_discarded())
                return responder->respond(app::ErrorAnswer{
                    app::fill("invalid args for command `{}`: the body is not JSON", {command})});
            payload = app::JsonPayload{std::move(parsed)};
        }
        handle_call(window, CommandCall{command, std::move(payload), std::move(headers), responder});
    };
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request))
        BodyReader::start(body, std::move(deliver));
    else
        deliver(std::vector<uint8_t>{});
}

void CommandChannel::handle_call(const std::shared_ptr<GtkWindowHandle>& window, CommandCall call) {
    if (!m_setup_done) {
        // Nothing is handled before the setup step has returned: the first command must find the
        // `Registry` in place.
        m_waiting_calls.push_back(
            [this, window, call = std::move(call)]() mutable { handle_call(window, std::move(call)); });
        return;
    }
    if (is_shell_operation(call.name)) {
        handle_shell_operation(window, std::move(call));
        return;
    }
    auto responder = call.responder;
    std::string name = call.name;
    if (!m_routes.command_handler || !m_routes.command_handler(m_app, std::move(call)))
        responder->respond(app::ErrorAnswer{app::fill("Command {} not found", {name})});
}

void CommandChannel::handle_shell_operation(const std::shared_ptr<GtkWindowHandle>& window,
                                            CommandCall call) {
    auto& responder = *call.responder;
    if (!m_app.manifest().grants.admits(call.name, window->label(), true))
        return responder.respond(app::ErrorAnswer{app::fill("Command {} not allowed by ACL", {call.name})});

    const std::string& name = call.name;
    if (name == "event.listen" || name == "event.unlisten") {
        auto event = app::read_string_arg(name, "event", call.payload);
        if (!event)
            return responder.respond(app::ErrorAnswer{event.error().text()});
        if (*event == "close-requested")
            window->change_close_listeners(name == "event.listen" ? 1 : -1);
        return responder.respond(app::json_null());
    }
    if (name == "window.destroy") {
        responder.respond(app::json_null());
        window->request_destroy();
        return;
    }
    if (name == "window.close") {
        responder.respond(app::json_null());
        (void)window->request_close();
        return;
    }
    // The only resource handles the shell gives out are the file-access plugin's open files, and
    // the plugin closes them: a file system may take its time over the close of a file.
    const bool plugin_call = name.rfind("fs.", 0) == 0 || name == "resources.close";
    if (plugin_call && m_routes.file_access && m_routes.fs_operation) {
        m_routes.fs_operation(m_app, std::move(call));
        return;
    }
    responder.respond(app::ErrorAnswer{app::fill("Command {} not found", {name})});
}

void CommandChannel::setup_done() {
    m_setup_done = true;
    for (auto& waiting : std::exchange(m_waiting_calls, {}))
        waiting();
}

} // namespace quorvel::shell
