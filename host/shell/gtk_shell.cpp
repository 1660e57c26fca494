/*
 * Hosts the application's windows as GTK windows with WebKit web views, and runs a GLib main loop
 * until an exit request is not prevented. Each view's page is served through three custom URI
 * schemes: the page's own origin, files of granted folders, and a command channel. Slow work such
 * as decompressing assets or reading files runs on the executor and hands its answer back through
 * on_main_thread, so GTK and WebKit calls stay on the main thread. GtkShellDescription collects
 * the registrations, and build acquires the single-instance guard before initialise opens the
 * display. run then creates the start-up windows, calls setup, replays the page calls that waited
 * for it, and ends the process with _Exit when the loop stops.
 */
#include "shell/gtk_shell.h"

#include "manifest/app/app_manifest.h"
#include "app/dispatch.h"
#include "app/fill.h"
#include "assets/asset_table.h"
#include "base/text.h"
#include "files/scope.h"
#include "registry/registry.h"
#include "shell/accelerator.h"
#include "shell/admission.h"
#include "shell/byte_range.h"
#include "shell/compat.h"
#include "shell/fs_plugin.h"
#include "shell/page_scripts.h"
#include "shell/platform_services.h"
#include "shell/runtime.h"
#include "shell/single_instance.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace quorvel::shell {

namespace {

using app::Answer;
using app::CommandCall;

// ---- Main-thread hand-off ------------------------------------------------------------------

// Runs `work` on the main thread: at once when called there, else in a later turn of the loop.
// No exception leaves the GLib callback.
void on_main_thread(std::function<void()> work) {
    // The callable moves to the heap so GLib can own it: the destroy notify deletes it after the
    // one run, whether that run happened inline or in a later turn.
    auto* heap = new std::function<void()>(std::move(work));
    // A null context means the default main context: GLib runs the function at once when the
    // caller already owns that context, which is the main thread here, and otherwise queues it as
    // a source.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            // An exception must not unwind through GLib's C frames, so it is swallowed here and
            // the work is simply lost.
            try {
                (*static_cast<std::function<void()>*>(data))();
            } catch (...) {
            }
            // Removing the source makes each hand-off run exactly once.
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Always in a later turn of the loop, even on the main thread: for requests that must not run
// inside the handler that makes them (closing, destroying, exiting).
void later_on_main_thread(std::function<void()> work) {
    auto* heap = new std::function<void()>(std::move(work));
    // An idle source never runs inline, so the work waits until the current handler has returned
    // to the loop.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            try {
                (*static_cast<std::function<void()>*>(data))();
            } catch (...) {
            }
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Gives GBytes a view of the vector's own buffer with no copy: the free function deletes the heap
// vector when the last reference to the bytes is dropped.
GBytes* bytes_from_vector(std::vector<uint8_t> data) {
    auto* heap = new std::vector<uint8_t>(std::move(data));
    return g_bytes_new_with_free_func(
        heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, heap);
}

// Answers a scheme request with a whole body.
void finish_request(WebKitURISchemeRequest* request, int status, const char* content_type,
                    std::vector<uint8_t> body,
                    const std::vector<std::pair<std::string, std::string>>& headers) {
    // The memory stream takes its own reference to the bytes, so dropping ours below leaves the
    // body alive until WebKit has read it.
    GBytes* bytes = bytes_from_vector(std::move(body));
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
    g_bytes_unref(bytes);
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    // The header set is handed to the response below, which takes it over, so it is not freed
    // here.
    SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The type goes into the header list too: once a response has headers of its own, the page
    // sees only those.
    if (content_type) {
        webkit_uri_scheme_response_set_content_type(response.get(), content_type);
        soup_message_headers_replace(soup_headers, "Content-Type", content_type);
    }
    // Extra headers are appended in the caller's order, after the content type; this is how the
    // CORS, range and security-policy headers reach the page.
    for (const auto& [name, value] : headers)
        soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), soup_headers);
    // A scheme request must be finished exactly once; every serving path ends in this call or in
    // finish_error.
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Copies the text's bytes into a body vector, with no terminating zero.
std::vector<uint8_t> text_bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// Declared ahead because each window handle keeps a reference back to the shell.
class GtkApplicationShell;

// ---- Windows --------------------------------------------------------------------------------

class GtkWindowHandle final : public app::Window, public std::enable_shared_from_this<GtkWindowHandle> {
  public:
    // The shell is held by reference only: a handle never owns it.
    GtkWindowHandle(GtkApplicationShell& shell, std::string label)
        : m_shell(shell), m_label(std::move(label)) {}

    // Reads only the const label, so any thread may call it; find_window does so under the state
    // mutex.
    std::string label() const override { return m_label; }
    GtkApplicationShell& shell() { return m_shell; }
    // These four may be called from any thread: each posts its work to the main thread and reports
    // success at once, without waiting for the outcome.
    Result<void> unminimize() override;
    Result<void> show() override;
    Result<void> focus() override;
    Result<void> request_close() override;

    // Main thread only below.
    GtkWidget* window = nullptr;
    // Vertical box that holds the web view at its end and, once a menu is set, the menu bar at its
    // start.
    GtkWidget* box = nullptr;
    GtkWidget* menu_bar = nullptr;
    // Owned reference, released when the window is destroyed or when install_menu_bar replaces it.
    GtkAccelGroup* accel_group = nullptr;
    // Cleared by window_destroyed; a null view means the window's page is gone.
    WebKitWebView* view = nullptr;
    // How many close-requested handlers the current page has registered.
    int close_listeners = 0;

    // Raises the close request: the page decides when it listens, else the window goes.
    void close_requested();
    // Destroys the window in a later turn of the loop, whatever the page's listeners.
    void destroy();

  private:
    // Takes a plain function pointer, so only captureless operations can be posted; the handle
    // itself is passed in when the work runs.
    Result<void> post(void (*operation)(GtkWindowHandle&));

    // Reference to the owning shell; the process ends with _Exit without destroying the shell, so
    // it outlives every handle.
    GtkApplicationShell& m_shell;
    const std::string m_label;
};

// ---- The application ------------------------------------------------------------------------

class GtkApplicationShell final : public app::Shell, public app::Application {
  public:
    // Only stores its inputs; nothing is created until acquire_instance and then initialise have
    // run.
    GtkApplicationShell(HostOptions options, GtkShellDescription::Registrations registrations,
                        std::unique_ptr<manifest::AppManifest> manifest)
        : m_options(options), m_registrations(std::move(registrations)), m_manifest(std::move(manifest)) {}
    // Frees only the main loop; the other members release themselves.
    ~GtkApplicationShell() override;

    // Opens the display, builds the platform services and web context, and registers the three
    // schemes; it must follow acquire_instance.
    [[nodiscard]] Result<void> initialise();
    // The single-instance guard, first of the plugins. False when this launch has handed over.
    [[nodiscard]] Result<bool> acquire_instance();

    // app::Shell
    Result<int> run(std::function<void(app::Application&, app::RunEvent&)> on_run_event) override;

    // app::Application
    const manifest::AppManifest& manifest() const override { return *m_manifest; }
    // Derived from the manifest identifier and the process's user folders; the result carries an
    // error when no folder can be resolved.
    Result<std::filesystem::path> app_data_dir() const override {
        return app::resolve_app_data_dir(m_manifest->settings.identifier, app::UserDirs::of_process());
    }
    // Stored under the state mutex, because other threads read it back through registry().
    void manage_registry(std::shared_ptr<SharedRegistry> registry) override {
        std::lock_guard lock(m_state_mutex);
        m_registry = std::move(registry);
    }
    // Returns a shared copy, so a caller keeps the registry alive even if manage_registry replaces
    // it meanwhile.
    std::shared_ptr<SharedRegistry> registry() const override {
        std::lock_guard lock(m_state_mutex);
        return m_registry;
    }
    Result<app::Menu> default_menu() const override;
    Result<void> set_application_menu(app::Menu menu) override;
    // Linear scan under the lock; with two windows of the same label the one created first is
    // found.
    std::shared_ptr<app::Window> find_window(std::string_view label) const override {
        std::lock_guard lock(m_state_mutex);
        for (const auto& window : m_windows)
            if (window->label() == label)
                return window;
        return nullptr;
    }
    // A snapshot taken under the lock: windows created or destroyed afterwards do not change the
    // returned list.
    std::vector<std::shared_ptr<app::Window>> windows() const override {
        std::lock_guard lock(m_state_mutex);
        return {m_windows.begin(), m_windows.end()};
    }
    // Goes through the same request as the last window closing, so an ExitRequested listener can
    // still prevent it.
    void exit(int code) override { post_exit_request(code); }
    // The executor exists only after acquire_instance has run; calling this earlier dereferences
    // an empty pointer.
    Executor& executor() override { return *m_executor; }
    files::FsScope& fs_scope() override { return m_fs_scope; }
    files::AssetScope& asset_scope() override { return m_asset_scope; }
    // Filled only by initialise, and only when the file-access or dialog plugin was registered.
    files::Dialogs& dialogs() override { return *m_services.dialogs; }
    files::Opener& opener() override { return *m_services.opener; }

    // Called by the windows, on the main thread.
    void window_destroyed(GtkWindowHandle& handle);
    // An empty code means exit status 0 once the request is not prevented.
    void post_exit_request(std::optional<int> code);
    void menu_chosen(GtkWindowHandle* handle, const app::MenuItem& item);

    // The schemes.
    void serve_app_request(WebKitURISchemeRequest* request);
    void serve_ipc_request(WebKitURISchemeRequest* request);
    void serve_asset_request(WebKitURISchemeRequest* request);
    void print_console_message(WebKitJavascriptResult* message);

  private:
    // Builds one window with its web view and widgets from a manifest entry and starts loading its
    // page.
    Result<void> create_window(const manifest::WindowSpec& window_spec);
    void install_menu_bar(GtkWindowHandle& handle);
    GtkWidget* build_menu(GtkWindowHandle& handle, const std::vector<app::MenuItem>& items, bool bar);
    std::shared_ptr<GtkWindowHandle> window_of_view(WebKitWebView* view) const;
    void handle_call(const std::shared_ptr<GtkWindowHandle>& window, CommandCall call);
    void handle_shell_operation(const std::shared_ptr<GtkWindowHandle>& window, CommandCall call);

    HostOptions m_options;
    GtkShellDescription::Registrations m_registrations;
    std::unique_ptr<manifest::AppManifest> m_manifest;
    // Set by run; every run event, including the exit request, goes through it.
    std::function<void(app::Application&, app::RunEvent&)> m_on_run_event;

    // Created first in acquire_instance; runs asset decompression, file reads and the
    // single-instance listener.
    std::unique_ptr<ThreadPoolExecutor> m_executor;
    // Empty when no launch handler was registered, when no usable socket path exists, or after run
    // has released it before exiting.
    std::unique_ptr<SingleInstanceGuard> m_guard;
    files::FsScope m_fs_scope;
    files::AssetScope m_asset_scope;
    PlatformServices m_services;

    // One context for all windows, so every view shares the schemes and the per-user storage
    // folders.
    GObjectPtr<WebKitWebContext> m_context;
    GMainLoop* m_loop = nullptr;
    // Written by post_exit_request and passed to _Exit at the end of run.
    int m_exit_status = 0;
    bool m_running = false;

    // Page calls that arrive before the setup step has returned wait here, in order.
    bool m_setup_done = false;
    // Touched only on the main thread: calls are queued by handle_call and drained once by run.
    std::vector<std::function<void()>> m_waiting_calls;

    // Empty until set_application_menu succeeds; windows created after that get a menu bar at
    // creation.
    std::optional<app::Menu> m_menu;

    // Mutable so the const lookups can lock it too.
    mutable std::mutex m_state_mutex; // m_windows, m_registry
    std::vector<std::shared_ptr<GtkWindowHandle>> m_windows;
    std::shared_ptr<SharedRegistry> m_registry;
};

// ---- Window operations ----------------------------------------------------------------------

Result<void> GtkWindowHandle::post(void (*operation)(GtkWindowHandle&)) {
    // The shared self keeps the handle alive until the work runs; the window check turns the
    // operation into a no-op if the window was destroyed in between, since window_destroyed clears
    // the pointer.
    on_main_thread([self = shared_from_this(), operation] {
        if (self->window)
            operation(*self);
    });
    return {};
}

Result<void> GtkWindowHandle::unminimize() {
    return post([](GtkWindowHandle& self) { gtk_window_deiconify(GTK_WINDOW(self.window)); });
}

Result<void> GtkWindowHandle::show() {
    return post([](GtkWindowHandle& self) { gtk_widget_show(self.window); });
}

Result<void> GtkWindowHandle::focus() {
    return post([](GtkWindowHandle& self) {
        // The current-time stamp asks the window manager to raise the window now, and the focus
        // goes to the view so keys reach the page.
        gtk_window_present_with_time(GTK_WINDOW(self.window), GDK_CURRENT_TIME);
        if (self.view)
            gtk_widget_grab_focus(GTK_WIDGET(self.view));
    });
}

Result<void> GtkWindowHandle::request_close() {
    // Always deferred, so a close asked for from inside a handler, such as the window.close
    // command, does not run inside that handler.
    later_on_main_thread([self = shared_from_this()] {
        if (self->window)
            self->close_requested();
    });
    return {};
}

void GtkWindowHandle::close_requested() {
    // When the current page has registered a listener, the page gets the event and decides; it has
    // to call window.destroy itself for the window to go.
    if (close_listeners > 0 && view) {
        // The script checks that the channel object exists, so a page without the channel does not
        // raise an error.
        static constexpr char SCRIPT[] =
            "window.__QUORVEL_IPC__ && window.__QUORVEL_IPC__.deliver('close-requested', null);";
        // Fire and forget: no callback is passed, so the script's result and any error are
        // ignored.
        webkit_web_view_evaluate_javascript(view, SCRIPT, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        return;
    }
    destroy();
}

void GtkWindowHandle::destroy() {
    // The window check stops a second queued destroy from touching a widget that is already gone.
    later_on_main_thread([self = shared_from_this()] {
        if (self->window)
            gtk_widget_destroy(self->window);
    });
}

// ---- Life of the application ----------------------------------------------------------------

GtkApplicationShell::~GtkApplicationShell() {
    if (m_loop)
        g_main_loop_unref(m_loop);
}

Result<bool> GtkApplicationShell::acquire_instance() {
    // The executor is made first, even when the launch then hands over, because run passes it to
    // the guard's listener and the schemes spawn work on it.
    auto executor = ThreadPoolExecutor::create();
    if (!executor)
        return tl::unexpected(std::move(executor.error()));
    m_executor = std::move(*executor);
    // Without a launch handler there is no guard: every launch runs on its own.
    if (!m_registrations.on_launch)
        return true;

    // Without a known data folder there is no place for the socket when $XDG_RUNTIME_DIR is
    // unset either; the setup step then ends the start-up anyway.
    auto data_dir = app_data_dir();
    // When the data folder is unknown an empty folder is passed, leaving socket_path to find
    // another place or give an empty path.
    auto path = SingleInstanceGuard::socket_path(m_manifest->settings.identifier,
                                                 data_dir ? *data_dir : std::filesystem::path());
    // With an empty or relative socket path the launch runs without a guard instead of failing.
    if (path.empty() || path.is_relative())
        return true;
    // The working directory travels to the running instance with the launch; the string is copied
    // into Launch before it is freed, and the argument list is left empty.
    char* cwd = g_get_current_dir();
    Launch launch{{}, cwd ? cwd : ""};
    g_free(cwd);
    auto acquired = SingleInstanceGuard::acquire(path, launch);
    if (!acquired)
        return tl::unexpected(std::move(acquired.error()));
    // Another instance took this launch: false makes build return an empty shell without opening
    // the display.
    if (std::holds_alternative<HandedOver>(*acquired))
        return false;
    m_guard = std::move(std::get<std::unique_ptr<SingleInstanceGuard>>(*acquired));
    return true;
}

Result<void> GtkApplicationShell::initialise() {
    // Fails rather than aborting when no display can be opened; no command-line arguments are
    // passed to GTK.
    if (!gtk_init_check(nullptr, nullptr))
        return fail("cannot open the display");
    g_set_prgname(m_manifest->settings.identifier.c_str());
    g_set_application_name(m_manifest->settings.product_name.c_str());

    // The platform services are built only when a plugin that needs them was registered; otherwise
    // the dialogs and opener stay unset.
    if (m_registrations.file_access || m_registrations.dialogs) {
        auto services = make_platform_services(*this);
        if (!services)
            return tl::unexpected(std::move(services.error()));
        m_services = std::move(*services);
    }

    // Local storage and IndexedDB persist in per-user folders named after the identifier.
    const std::string& id = m_manifest->settings.identifier;
    // g_autofree frees both folder strings when initialise returns, after the data manager has
    // taken its copies as properties.
    g_autofree char* data_dir = g_build_filename(g_get_user_data_dir(), id.c_str(), nullptr);
    g_autofree char* cache_dir = g_build_filename(g_get_user_cache_dir(), id.c_str(), nullptr);
    GObjectPtr<WebKitWebsiteDataManager> data_manager(webkit_website_data_manager_new(
        "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr));
    // The context keeps its own reference to the data manager, so the local one can be dropped at
    // the end of the scope.
    m_context.reset(webkit_web_context_new_with_website_data_manager(data_manager.get()));

    // Each scheme's requests go to one serving member; nothing thrown there may cross into WebKit.
    using Serve = void (GtkApplicationShell::*)(WebKitURISchemeRequest*);
    // One heap record per scheme pairs the shell with the member that serves it; the destroy
    // notify deletes it when the context drops the scheme.
    struct SchemeHandler {
        GtkApplicationShell* shell;
        Serve serve;
    };
    auto register_scheme = [&](const char* scheme, Serve serve) {
        webkit_web_context_register_uri_scheme(
            m_context.get(), scheme,
            [](WebKitURISchemeRequest* request, gpointer data) {
                // Calls the serving member through the member pointer; if it throws, the request
                // is finished with an error so the page's load still ends.
                auto* handler = static_cast<SchemeHandler*>(data);
                try {
                    (handler->shell->*handler->serve)(request);
                } catch (...) {
                    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "internal error");
                    webkit_uri_scheme_request_finish_error(request, error);
                    g_error_free(error);
                }
            },
            new SchemeHandler{this, serve}, [](gpointer data) { delete static_cast<SchemeHandler*>(data); });
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context.get());
        // Marked secure and CORS-enabled so pages of the app origin can fetch from these schemes,
        // with the CORS headers each answer carries deciding what the page may read.
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    };
    register_scheme(APP_SCHEME, &GtkApplicationShell::serve_app_request);
    register_scheme(ASSET_SCHEME, &GtkApplicationShell::serve_asset_request);
    register_scheme(IPC_SCHEME, &GtkApplicationShell::serve_ipc_request);
    // The loop runs on the default context, the one on_main_thread and the idle sources use.
    m_loop = g_main_loop_new(nullptr, FALSE);
    return {};
}

Result<int> GtkApplicationShell::run(std::function<void(app::Application&, app::RunEvent&)> on_run_event) {
    m_on_run_event = std::move(on_run_event);

    // Only the windows marked to be created at start are built; the first that fails ends run with
    // a setup error, leaving the earlier ones in place.
    for (const auto& window_spec : m_manifest->settings.windows) {
        if (!window_spec.create_at_start)
            continue;
        if (auto created = create_window(window_spec); !created)
            return tl::unexpected(app::setup_hook_error(created.error()));
    }

    // Listens for later launches only when the guard was acquired; each launch's arguments and
    // working directory go to the registered handler.
    if (m_guard && m_registrations.on_launch) {
        m_guard->listen(*m_executor, [this](Launch launch) {
            m_registrations.on_launch(*this, std::move(launch.args), std::move(launch.cwd));
        });
    }

    // Setup runs after the start-up windows exist, so their pages may already be calling; those
    // calls wait in the queue.
    if (m_registrations.setup) {
        if (auto setup = m_registrations.setup(*this); !setup)
            return tl::unexpected(app::setup_hook_error(setup.error()));
    }
    // The flag is set before the replay, so each replayed call runs at once, and exchange empties
    // the queue in arrival order.
    m_setup_done = true;
    for (auto& waiting : std::exchange(m_waiting_calls, {}))
        waiting();

    // The Ready event's prevent callback does nothing.
    app::RunEvent ready{app::RunEvent::Kind::Ready, std::nullopt, [] {}};
    m_on_run_event(*this, ready);

    m_running = true;
    // Blocks until an exit request that no listener prevented quits the loop.
    g_main_loop_run(m_loop);
    m_running = false;

    app::RunEvent exiting{app::RunEvent::Kind::Exit, std::nullopt, [] {}};
    m_on_run_event(*this, exiting);

    // The process ends here, from the loop's end, without tearing the shell down: tasks may still
    // run on the runtime (a download, a save whose page is gone) and hold on to the shell. Only the
    // single-instance socket is taken away first, so that the next launch finds no stale one.
    m_guard.reset();
    // _Exit skips destructors, atexit handlers and stream flushing, so every output stream is
    // flushed by hand first; run never returns once the loop has started.
    std::fflush(nullptr);
    std::_Exit(m_exit_status);
}

void GtkApplicationShell::post_exit_request(std::optional<int> code) {
    // Deferred so an exit asked for from a handler never quits the loop inside it; if a listener
    // prevents it the loop keeps running, even with no window left.
    later_on_main_thread([this, code] {
        bool prevented = false;
        // The prevent callback captures the flag by reference, which holds because the event is
        // used only inside this lambda.
        app::RunEvent event{app::RunEvent::Kind::ExitRequested, code, [&prevented] { prevented = true; }};
        m_on_run_event(*this, event);
        if (prevented)
            return;
        // Example: exit(3) not prevented gives status 3; the last window closing sends no code and
        // gives 0.
        m_exit_status = code.value_or(0);
        g_main_loop_quit(m_loop);
    });
}

// Called from the window's destroy signal while GTK is already tearing the widgets down, so they
// are only forgotten here, not destroyed.
void GtkApplicationShell::window_destroyed(GtkWindowHandle& handle) {
    bool last = false;
    {
        std::lock_guard lock(m_state_mutex);
        // Removes the handle under the lock; pending posts still hold their own shared pointers to
        // it.
        std::erase_if(m_windows, [&](const auto& window) { return window.get() == &handle; });
        last = m_windows.empty();
    }
    // Clearing the pointers turns every operation still posted for this handle into a no-op.
    handle.window = nullptr;
    handle.view = nullptr;
    handle.menu_bar = nullptr;
    if (handle.accel_group) {
        g_object_unref(handle.accel_group);
        handle.accel_group = nullptr;
    }
    // When the last window goes the application asks to exit, which listeners may still prevent.
    if (last)
        post_exit_request(std::nullopt);
}

Result<void> GtkApplicationShell::create_window(const manifest::WindowSpec& window_spec) {
    // The list of windows owns the handle; the GTK signals below get only its raw pointer.
    auto handle = std::make_shared<GtkWindowHandle>(*this, window_spec.label);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    handle->window = window;
    gtk_window_set_title(GTK_WINDOW(window), window_spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), window_spec.size.width, window_spec.size.height);
    // Geometry hints are set only for the bounds the manifest gives; with neither, none are set.
    GdkGeometry geometry{};
    int hints = 0;
    if (window_spec.min_size) {
        geometry.min_width = window_spec.min_size->width;
        geometry.min_height = window_spec.min_size->height;
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (window_spec.max_size) {
        geometry.max_width = window_spec.max_size->width;
        geometry.max_height = window_spec.max_size->height;
        hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints)
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GdkWindowHints(hints));
    gtk_window_set_resizable(GTK_WINDOW(window), window_spec.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), window_spec.decorated);
    gtk_window_set_deletable(GTK_WINDOW(window), window_spec.closable);
    // With focused off the window never takes keyboard focus.
    gtk_window_set_accept_focus(GTK_WINDOW(window), window_spec.focused);
    gtk_window_set_keep_above(GTK_WINDOW(window), window_spec.always_on_top);
    if (window_spec.center)
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

    const auto& icon = m_manifest->icon;
    // The icon is used only when its buffer matches its size exactly: a 32 by 32 icon needs 32 ×
    // 32 × 4 = 4096 bytes.
    if (icon.width > 0 && icon.height > 0 && icon.rgba.size() == size_t(icon.width) * icon.height * 4) {
        // No copy is made: the pixels stay in the manifest, which lives as long as the shell.
        GBytes* pixels = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
        GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(
            pixels, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width), int(icon.height), int(icon.width) * 4));
        g_bytes_unref(pixels);
        gtk_window_set_icon(GTK_WINDOW(window), pixbuf.get());
    }

    // The page's channel object and, for test hosts, the console hook, before any page script.
    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    // The channel script is built per window label.
    std::string channel = channel_script(window_spec.label);
    // Scripts run in the top frame at document start, before any of the page's own scripts; the
    // content manager keeps its own reference, so ours is dropped.
    auto add_script = [&](const char* source) {
        WebKitUserScript* script =
            webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content.get(), script);
        webkit_user_script_unref(script);
    };
    add_script(channel.c_str());
    // For test hosts, console lines come back through a script message handler and are printed to
    // standard output.
    if (m_options.console_to_stdout) {
        webkit_user_content_manager_register_script_message_handler(content.get(), "quorvelConsole");
        g_signal_connect(
            content.get(), "script-message-received::quorvelConsole",
            G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self) {
                try {
                    static_cast<GtkApplicationShell*>(self)->print_console_message(message);
                } catch (...) {
                }
            }),
            this);
        // Copied into a std::string so the source handed to WebKit ends with a terminating zero.
        add_script(std::string(console_hook_script()).c_str());
    }

    // Settings are made per view, so scripts and developer tools follow each window's entry.
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, window_spec.scripts);
    webkit_settings_set_enable_developer_extras(settings, window_spec.developer_tools);
    // Every view shares the context, while its content manager, and so its scripts, belong to this
    // window alone.
    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context.get(),
                                     "user-content-manager", content.get(), "settings", settings, nullptr));
    // The view holds its own reference to the settings.
    g_object_unref(settings);
    handle->view = view;

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    handle->box = box;
    // The view fills and expands at the box's end, so a menu bar packed at the start later sits
    // above it.
    gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);

    // A new page starts with no close handler of its own. Only a committed load replaces the
    // page: one that starts and then fails (a link that turns into a download) leaves the old
    // page, and its handler, in place.
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         // Only a committed load resets the count, as the comment above explains.
                         if (event == WEBKIT_LOAD_COMMITTED)
                             static_cast<GtkWindowHandle*>(data)->close_listeners = 0;
                     }),
                     handle.get());
    // A crashed web process takes its page's listeners with it.
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                         static_cast<GtkWindowHandle*>(data)->close_listeners = 0;
                     }),
                     handle.get());
    // Returning TRUE stops GTK from destroying the window itself; close_requested decides, and any
    // destroy comes in a later turn.
    g_signal_connect(window, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         try {
                             static_cast<GtkWindowHandle*>(data)->close_requested();
                         } catch (...) {
                         }
                         return TRUE;
                     }),
                     handle.get());
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         // window_destroyed removes the handle from the list, which may hold its
                         // last owner; keep holds it alive until this callback returns.
                         auto* handle = static_cast<GtkWindowHandle*>(data);
                         auto keep = handle->shared_from_this();
                         try {
                             handle->shell().window_destroyed(*handle);
                         } catch (...) {
                         }
                     }),
                     handle.get());

    {
        // The window is listed before its page starts loading, so the page's first scheme requests
        // find it through window_of_view.
        std::lock_guard lock(m_state_mutex);
        m_windows.push_back(handle);
    }
    // Windows created after a menu was set get the bar at once.
    if (m_menu)
        install_menu_bar(*handle);

    // The page path is joined to the app origin with a slash.
    std::string uri = std::string(APP_ORIGIN) + "/" + window_spec.page;
    webkit_web_view_load_uri(view, uri.c_str());
    gtk_widget_grab_focus(GTK_WIDGET(view));
    if (window_spec.maximized)
        gtk_window_maximize(GTK_WINDOW(window));
    if (window_spec.fullscreen)
        gtk_window_fullscreen(GTK_WINDOW(window));
    // A hidden window stays unshown until show() is called.
    if (window_spec.visible)
        gtk_widget_show_all(window);
    return {};
}

// ---- Menus ----------------------------------------------------------------------------------

Result<app::Menu> GtkApplicationShell::default_menu() const {
    using app::MenuItem;
    using app::StandardItem;
    using app::Submenu;
    // Wraps a standard item kind in a menu item.
    auto standard = [](StandardItem kind) { return MenuItem{kind}; };
    app::Menu menu;
    // The first submenu is titled by the package name, or by the product name when that is empty,
    // and holds close-window, a separator and quit; three more submenus follow for editing, view
    // and window.
    menu.items.push_back(MenuItem{Submenu{
        m_manifest->package.name.empty() ? m_manifest->settings.product_name : m_manifest->package.name,
        {standard(StandardItem::CloseWindow), MenuItem{app::Separator{}}, standard(StandardItem::Quit)}}});
    menu.items.push_back(MenuItem{
        Submenu{"Edycja",
                {standard(StandardItem::Undo), standard(StandardItem::Redo), MenuItem{app::Separator{}},
                 standard(StandardItem::Cut), standard(StandardItem::Copy), standard(StandardItem::Paste),
                 standard(StandardItem::SelectAll)}}});
    menu.items.push_back(MenuItem{Submenu{"Widok", {standard(StandardItem::Fullscreen)}}});
    menu.items.push_back(MenuItem{Submenu{"Okno", {standard(StandardItem::Minimize)}}});
    return menu;
}

Result<void> GtkApplicationShell::set_application_menu(app::Menu menu) {
    // Check every accelerator before anything changes, so a bad menu leaves the old one.
    std::function<Result<void>(const std::vector<app::MenuItem>&)> check =
        [&](const auto& items) -> Result<void> {
        for (const auto& item : items) {
            if (auto* sub = item.submenu()) {
                if (auto inner = check(sub->items); !inner)
                    return inner;
            } else if (auto* custom = std::get_if<app::CustomItem>(&item.kind);
                       custom && !custom->accelerator.empty()) {
                // Only custom items with an accelerator are parsed; the first failure is returned
                // and the menu is left unchanged.
                if (auto parsed = parse_accelerator(custom->accelerator); !parsed)
                    return tl::unexpected(std::move(parsed.error()));
            }
        }
        return {};
    };
    if (auto checked = check(menu.items); !checked)
        return checked;
    m_menu = std::move(menu);
    // The windows are copied under the lock and updated outside it; install_menu_bar calls GTK
    // directly rather than through on_main_thread.
    std::vector<std::shared_ptr<GtkWindowHandle>> windows;
    {
        std::lock_guard lock(m_state_mutex);
        windows = m_windows;
    }
    for (auto& window : windows)
        if (window->window)
            install_menu_bar(*window);
    return {};
}

// Replaces the window's bar and its accelerator group as a whole; m_menu must hold a menu.
void GtkApplicationShell::install_menu_bar(GtkWindowHandle& handle) {
    // Destroying the old bar also destroys its items, which frees their bindings through the
    // handlers' destroy notify.
    if (handle.menu_bar)
        gtk_widget_destroy(handle.menu_bar);
    if (handle.accel_group) {
        gtk_window_remove_accel_group(GTK_WINDOW(handle.window), handle.accel_group);
        g_object_unref(handle.accel_group);
    }
    // A fresh group per bar, so keys of the old menu stop working.
    handle.accel_group = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(handle.window), handle.accel_group);
    handle.menu_bar = build_menu(handle, m_menu->items, true);
    gtk_box_pack_start(GTK_BOX(handle.box), handle.menu_bar, FALSE, FALSE, 0);
    // The window may already be visible, so the new bar is shown explicitly.
    gtk_widget_show_all(handle.menu_bar);
}

// Label for each standard item; a kind outside the switch gets an empty label.
const char* standard_text(app::StandardItem kind) {
    switch (kind) {
    case app::StandardItem::Quit:
        return "Zakończ";
    case app::StandardItem::CloseWindow:
        return "Zamknij okno";
    case app::StandardItem::Minimize:
        return "Minimalizuj";
    case app::StandardItem::Fullscreen:
        return "Pełny ekran";
    case app::StandardItem::Undo:
        return "Cofnij";
    case app::StandardItem::Redo:
        return "Ponów";
    case app::StandardItem::Cut:
        return "Wytnij";
    case app::StandardItem::Copy:
        return "Kopiuj";
    case app::StandardItem::Paste:
        return "Wklej";
    case app::StandardItem::SelectAll:
        return "Zaznacz wszystko";
    }
    return "";
}

// What a menu item carries to its "activate" handler.
struct ItemBinding {
    // Raw pointer to the shell, which outlives every menu.
    GtkApplicationShell* shell;
    // Weak, so a menu item never keeps a destroyed window's handle alive.
    std::weak_ptr<GtkWindowHandle> window;
    // The item is copied, so the binding does not depend on the menu it came from.
    app::MenuItem item;
};

// Builds one level and recurses into submenus; every level attaches its keys to the same group of
// the window.
GtkWidget* GtkApplicationShell::build_menu(GtkWindowHandle& handle, const std::vector<app::MenuItem>& items,
                                           bool bar) {
    GtkWidget* menu = bar ? gtk_menu_bar_new() : gtk_menu_new();
    for (const auto& item : items) {
        GtkWidget* widget = nullptr;
        if (auto* sub = item.submenu()) {
            widget = gtk_menu_item_new_with_label(sub->title.c_str());
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(handle, sub->items, false));
        } else if (std::holds_alternative<app::Separator>(item.kind)) {
            widget = gtk_separator_menu_item_new();
        } else {
            std::string text;
            std::optional<Accelerator> accelerator;
            bool enabled = true;
            if (auto* custom = std::get_if<app::CustomItem>(&item.kind)) {
                text = custom->text;
                enabled = custom->enabled;
                // The accelerator was already checked by set_application_menu, so a parse failure
                // here just leaves the item without keys.
                if (!custom->accelerator.empty())
                    if (auto parsed = parse_accelerator(custom->accelerator))
                        accelerator = *parsed;
            } else {
                auto kind = std::get<app::StandardItem>(item.kind);
                text = standard_text(kind);
                // Editing keys stay with the page's own text fields: those items show no
                // accelerator, which would take the keys away from the page.
                if (kind == app::StandardItem::Quit)
                    accelerator = Accelerator{GDK_KEY_q, GDK_CONTROL_MASK};
            }
            widget = gtk_menu_item_new_with_label(text.c_str());
            gtk_widget_set_sensitive(widget, enabled);
            // GTK_ACCEL_VISIBLE shows the keys next to the item's label.
            if (accelerator)
                gtk_widget_add_accelerator(widget, "activate", handle.accel_group, accelerator->key,
                                           accelerator->modifiers, GTK_ACCEL_VISIBLE);
            // One binding per item, deleted by the closure's destroy notify when the item widget
            // goes.
            auto* binding = new ItemBinding{this, handle.weak_from_this(), item};
            g_signal_connect_data(
                widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                    auto* binding = static_cast<ItemBinding*>(data);
                    try {
                        // The lock yields null once the window is gone; menu_chosen handles a null
                        // handle.
                        auto window = binding->window.lock();
                        binding->shell->menu_chosen(window.get(), binding->item);
                    } catch (...) {
                    }
                }),
                binding, [](gpointer data, GClosure*) { delete static_cast<ItemBinding*>(data); },
                GConnectFlags(0));
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    return menu;
}

void GtkApplicationShell::menu_chosen(GtkWindowHandle* handle, const app::MenuItem& item) {
    // Custom items report only their id, to the listeners in registration order.
    if (auto* custom = std::get_if<app::CustomItem>(&item.kind)) {
        // Menu events reach the listeners in a later turn of the loop, never inside GTK's own
        // activation.
        later_on_main_thread([this, id = custom->id] {
            for (auto& listener : m_registrations.menu_listeners)
                listener(*this, id);
        });
        return;
    }
    auto* kind = std::get_if<app::StandardItem>(&item.kind);
    // Standard items act on their window, so nothing happens when it is gone.
    if (!kind || !handle || !handle->window)
        return;
    // The edit items hand their command to the page's editor.
    static constexpr std::pair<app::StandardItem, const char*> EDITING[] = {
        {app::StandardItem::Undo, WEBKIT_EDITING_COMMAND_UNDO},
        {app::StandardItem::Redo, WEBKIT_EDITING_COMMAND_REDO},
        {app::StandardItem::Cut, WEBKIT_EDITING_COMMAND_CUT},
        {app::StandardItem::Copy, WEBKIT_EDITING_COMMAND_COPY},
        {app::StandardItem::Paste, WEBKIT_EDITING_COMMAND_PASTE},
        {app::StandardItem::SelectAll, WEBKIT_EDITING_COMMAND_SELECT_ALL},
    };
    // An edit item runs its command in the page's editor and stops there; a view already cleared
    // makes it a no-op.
    for (const auto& [editing_item, command] : EDITING) {
        if (*kind == editing_item) {
            if (handle->view)
                webkit_web_view_execute_editing_command(handle->view, command);
            return;
        }
    }
    switch (*kind) {
    case app::StandardItem::Quit:
        post_exit_request(std::nullopt);
        break;
    case app::StandardItem::CloseWindow:
        (void)handle->request_close();
        break;
    case app::StandardItem::Minimize:
        gtk_window_iconify(GTK_WINDOW(handle->window));
        break;
    case app::StandardItem::Fullscreen: {
        // The window state is read from GDK: an unrealized window counts as not fullscreen, so the
        // item then enters fullscreen.
        GdkWindow* gdk_window = gtk_widget_get_window(handle->window);
        bool full = gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_FULLSCREEN);
        full ? gtk_window_unfullscreen(GTK_WINDOW(handle->window))
             : gtk_window_fullscreen(GTK_WINDOW(handle->window));
        break;
    }
    default:
        break;
    }
}

// ---- The page's own origin ------------------------------------------------------------------

void GtkApplicationShell::serve_app_request(WebKitURISchemeRequest* request) {
    // Parsed with encoded flags, so the path stays percent-encoded as it goes to assets::serve.
    g_autoptr(GUri) uri =
        g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
    const char* host = uri ? g_uri_get_host(uri) : nullptr;
    // Only the host app is served; any other host, or a URI that does not parse, gets 404.
    if (!host || std::string_view(host) != "app") {
        finish_request(request, 404, "text/plain", {}, {});
        return;
    }
    std::string path = g_uri_get_path(uri);
    // Decompressing a large module takes a few milliseconds: off the main thread, answered back
    // on it.
    auto held = retain(request);
    m_executor->spawn(
        [this, path,
         request = std::shared_ptr<WebKitURISchemeRequest>(held.release(), [](WebKitURISchemeRequest* r) {
             on_main_thread([r] { g_object_unref(r); });
         })]() mutable {
            std::shared_ptr<assets::Response> response;
            try {
                // Looks the path up in the embedded asset table and attaches the manifest's
                // content security policy.
                response = std::make_shared<assets::Response>(assets::serve(
                    m_manifest->assets, path, m_manifest->settings.security.content_security_policy));
            } catch (...) {
                // Any exception still ends the request, with 500.
                on_main_thread([request] { finish_request(request.get(), 500, "text/plain", {}, {}); });
                return;
            }
            on_main_thread([request, response] {
                std::vector<std::pair<std::string, std::string>> headers;
                // The policy header is sent only when the asset response carries one.
                if (!response->content_security_policy.empty())
                    headers.emplace_back("Content-Security-Policy", response->content_security_policy);
                // An answer without a media type is sent as raw bytes.
                const char* type =
                    response->media_type.empty() ? "application/octet-stream" : response->media_type.c_str();
                finish_request(request.get(), response->status, type, std::move(response->body), headers);
            });
        });
}

// ---- Files of granted folders (the asset scheme) -------------------------------------------------

const char* media_type_of(const std::filesystem::path& path) {
    // Known extensions map to their media type; the match is exact after lower-casing.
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
    // Example: "Clip.MP4" gives ".mp4" and so video/mp4; a name without an extension gives an
    // empty string and falls through to application/octet-stream.
    std::string extension = path.extension().string();
    for (char& c : extension)
        c = static_cast<char>(g_ascii_tolower(c));
    for (const auto& [known, type] : TYPES)
        if (extension == known)
            return type;
    return "application/octet-stream";
}

// asset://localhost/<the absolute path, percent-encoded>: a file inside a granted folder, whole or
// as one byte range (media elements seek with ranges). Every path goes through the asset scope,
// which refuses anything outside the granted folders and every name below them that begins with a
// dot.
void GtkApplicationShell::serve_asset_request(WebKitURISchemeRequest* request) {
    const std::vector<std::pair<std::string, std::string>> cors{{"Access-Control-Allow-Origin", APP_ORIGIN}};
    g_autoptr(GUri) uri =
        g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
    std::string path;
    // Only the host localhost is read; any other host leaves the path empty and gets 404.
    if (uri && g_uri_get_host(uri) && std::string_view(g_uri_get_host(uri)) == "localhost") {
        // One leading slash is dropped before decoding: "/%2Fhome%2Fu%2Fa.png" becomes
        // "%2Fhome%2Fu%2Fa.png" and then "/home/u/a.png".
        std::string_view encoded = g_uri_get_path(uri);
        if (!encoded.empty() && encoded.front() == '/')
            encoded.remove_prefix(1);
        path = percent_decode_bytes(encoded);
    }
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    // The request must come from one of the shell's own views.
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
    // The asset scope's own error text becomes the body of the 403 answer.
    auto resolved = m_asset_scope.resolve(path);
    if (!resolved) {
        finish_request(request, 403, "text/plain; charset=utf-8", text_bytes(resolved.error().text()), cors);
        return;
    }
    // The Range header is read here on the main thread, before the work leaves it.
    std::optional<std::string> range;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request))
        if (const char* value = soup_message_headers_get_one(headers, "Range"))
            range = value;

    // Same ownership pattern as the app scheme: the last copy of the request is released on the
    // main thread.
    auto held = retain(request);
    m_executor->spawn_blocking([file = *resolved, range,
                                request = std::shared_ptr<WebKitURISchemeRequest>(
                                    held.release(), [](WebKitURISchemeRequest* r) {
                                        on_main_thread([r] { g_object_unref(r); });
                                    })]() {
        try {
            struct Reply {
                // Stays 404 when the size cannot be read or the file cannot be opened.
                int status = 404;
                std::vector<uint8_t> body;
                std::vector<std::pair<std::string, std::string>> headers;
            };
            auto reply = std::make_shared<Reply>();
            reply->headers = {{"Access-Control-Allow-Origin", APP_ORIGIN}, {"Accept-Ranges", "bytes"}};
            std::error_code error;
            auto size = std::filesystem::file_size(file, error);
            FILE* stream = error ? nullptr : std::fopen(file.c_str(), "rb");
            if (stream) {
                // The largest part choose_range may hand out: 16 MiB.
                static constexpr uint64_t MAX_PART = 16 * 1024 * 1024;
                uint64_t first = 0;
                // Without a range the whole file is sent, bytes 0 to size − 1; an empty file keeps
                // both at 0 and sends no body.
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
                    // The body holds exactly the chosen bytes, last − first + 1.
                    reply->body.resize(last - first + 1);
                    // A failed seek or a short read replaces the answer with 500 and an empty
                    // body.
                    if (std::fseek(stream, long(first), SEEK_SET) != 0 ||
                        std::fread(reply->body.data(), 1, reply->body.size(), stream) != reply->body.size()) {
                        reply->status = 500;
                        reply->body.clear();
                    }
                }
                std::fclose(stream);
            }
            // The media type follows the extension even for error answers.
            const char* type = media_type_of(file);
            // The reply is shared so the main-thread lambda can move the body out of it.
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
    });
}

void GtkApplicationShell::print_console_message(WebKitJavascriptResult* message) {
    // Converts the posted JavaScript value to text and writes it as one line.
    JSCValue* value = webkit_javascript_result_get_js_value(message);
    g_autofree char* text = jsc_value_to_string(value);
    std::string line = text ? text : "";
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Flushed per message, so the host reading standard output sees each line at once.
    std::fflush(stdout);
}

// ---- The command channel --------------------------------------------------------------------

// Answers one page call exactly once, from any thread; the answer is written on the main thread.
// A call dropped without an answer is answered with an error rather than left hanging.
class IpcResponder final : public app::Responder {
  public:
    // Holds its own reference to the request until the responder is destroyed.
    IpcResponder(WebKitURISchemeRequest* request, std::string command)
        : m_request(retain(request).release()), m_command(std::move(command)) {}
    // Dropping a responder that never answered sends an error naming the command, so the page's
    // call does not hang.
    ~IpcResponder() override {
        if (!m_answered.exchange(true))
            send(app::ErrorAnswer{app::fill("Command {} was not answered", {m_command})});
        // The unref is queued after send's own reference was taken, so the request lives until the
        // answer is written.
        on_main_thread([request = m_request] { g_object_unref(request); });
    }

    void respond(Answer answer) override {
        // exchange makes the first answer win; later ones are dropped.
        if (m_answered.exchange(true))
            return;
        send(std::move(answer));
    }

  private:
    void send(Answer answer) {
        // An extra reference, taken on the calling thread, keeps the request alive until the main
        // thread has finished it.
        on_main_thread([request = static_cast<WebKitURISchemeRequest*>(g_object_ref(m_request)),
                        answer = std::make_shared<Answer>(std::move(answer))] {
            std::vector<std::pair<std::string, std::string>> headers{
                {"Access-Control-Allow-Origin", APP_ORIGIN}};
            // JSON answers go out as 200 application/json, raw ones as 200
            // application/octet-stream, and errors as 400 with their text.
            if (auto* json = std::get_if<app::JsonAnswer>(answer.get()))
                finish_request(request, 200, "application/json", text_bytes(json->text), headers);
            else if (auto* raw = std::get_if<app::RawAnswer>(answer.get()))
                finish_request(request, 200, "application/octet-stream", std::move(raw->body), headers);
            else
                finish_request(request, 400, "text/plain; charset=utf-8",
                               text_bytes(std::get<app::ErrorAnswer>(*answer).text), headers);
            g_object_unref(request);
        });
    }

    WebKitURISchemeRequest* m_request;
    std::string m_command;
    std::atomic<bool> m_answered{false};
};

// Reads a request body in 1 MiB steps on the main loop, without blocking it.
struct BodyReader {
    // Size of each asynchronous read: 1 MiB.
    static constexpr size_t CHUNK = 1 << 20;
    GObjectPtr<GInputStream> stream;
    std::vector<uint8_t> data;
    // Count of bytes read so far; data may be larger while a read is under way.
    size_t filled = 0;
    // Called exactly once, with the whole body or the read error.
    std::function<void(Result<std::vector<uint8_t>>)> done;

    // Most calls carry a few bytes of JSON, held in memory by WebKit: those are read at once, which
    // saves a turn of the loop per call. A larger body goes on in steps on the loop.
    static constexpr size_t FIRST_STEP = 64 * 1024;

    static void start(GInputStream* stream, std::function<void(Result<std::vector<uint8_t>>)> done) {
        // The reader owns itself from here and is deleted by finish.
        auto* reader = new BodyReader{GObjectPtr<GInputStream>(stream), {}, 0, std::move(done)};
        reader->data.resize(FIRST_STEP);
        gsize count = 0;
        GError* error = nullptr;
        // The first 64 KiB are read synchronously; a shorter read means the stream has ended.
        // Example: a 300-byte JSON body ends with filled at 300 and no turn of the loop.
        g_input_stream_read_all(stream, reader->data.data(), FIRST_STEP, &count, nullptr, &error);
        reader->filled = count;
        if (error || count < FIRST_STEP) {
            reader->finish(error);
            return;
        }
        // A body of 64 KiB or more goes on asynchronously; one of exactly 64 KiB needs one more
        // read, which returns 0.
        reader->next();
    }
    // Hands the body (or the read error) over and ends the reader.
    void finish(GError* error) {
        // The error's message becomes the failure text; an exception from done is swallowed so the
        // reader is still freed.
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
        // Must be the last statement: no member is touched after it.
        delete this;
    }
    void next() {
        // The buffer grows by one chunk and the read goes into its new tail; the pointer is taken
        // after the resize, which may move the data.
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
        // A short read or an error ends the body. Example: 2560 KiB arrive as 64 KiB, then 1024,
        // 1024 and 448 KiB, the last read being short.
        if (error || count < CHUNK)
            return reader->finish(error);
        try {
            reader->next();
        } catch (...) {
            // A buffer that cannot grow ends the read with a no-space error instead of an
            // exception escaping the GLib callback.
            reader->finish(
                g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NO_SPACE, "the request body is too large"));
        }
    }
};

std::shared_ptr<GtkWindowHandle> GtkApplicationShell::window_of_view(WebKitWebView* view) const {
    // Matches by view pointer under the lock; a view that belongs to no listed window gives null.
    std::lock_guard lock(m_state_mutex);
    for (const auto& window : m_windows)
        if (window->view == view)
            return window;
    return nullptr;
}

void GtkApplicationShell::serve_ipc_request(WebKitURISchemeRequest* request) {
    const std::vector<std::pair<std::string, std::string>> cors{{"Access-Control-Allow-Origin", APP_ORIGIN}};
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
    // The CORS preflight is answered with 204 before any admission check, and no command runs.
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
        // The command is the decoded path without its leading slash: "/fs.read_file" gives
        // "fs.read_file".
        command = percent_decode_bytes(g_uri_get_path(uri));
        if (!command.empty() && command.front() == '/')
            command.erase(0, 1);
    }

    // The handler runs whatever CORS would later hide from the caller, so the caller is checked
    // first: our own web view, showing a page of our own origin, and no foreign Origin header.
    auto window = window_of_view(webkit_uri_scheme_request_get_web_view(request));
    const char* origin = request_headers ? soup_message_headers_get_one(request_headers, "Origin") : nullptr;
    const char* page = window && window->view ? webkit_web_view_get_uri(window->view) : nullptr;
    CallerFacts caller{
        .from_own_view = window != nullptr,
        .page = page ? std::optional<std::string_view>(page) : std::nullopt,
        .origin = origin ? std::optional<std::string_view>(origin) : std::nullopt,
        .method = method ? method : "",
    };
    // caller_admitted decides from these facts; a refused caller gets 403 and the command never
    // runs.
    if (!caller_admitted(caller)) {
        finish_request(request, 403, "text/plain; charset=utf-8",
                       text_bytes(app::fill("Command {} not allowed by ACL", {command})), cors);
        return;
    }

    // Every request header is passed on to the command; when Content-Type appears more than once
    // the last one counts, matched without regard to case.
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
    // Shared by the delivery and the call, so the responder answers on its own if every holder
    // drops it unanswered.
    auto responder = std::make_shared<IpcResponder>(request, command);
    // Runs on the main thread once the body is read, inline from start for short bodies or from
    // the read callback otherwise.
    auto deliver = [this, window, command, headers = std::move(headers), json,
                    responder](Result<std::vector<uint8_t>> body) mutable {
        if (!body)
            return responder->respond(app::ErrorAnswer{body.error().text()});
        app::Payload payload = app::RawPayload{std::move(*body)};
        if (json) {
            auto& bytes = std::get<app::RawPayload>(payload).body;
            // Parsing without exceptions marks bad input as discarded; an empty body sent as JSON
            // gets the error answer too.
            auto parsed = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
            if (parsed.is_discarded())
                return responder->respond(app::ErrorAnswer{
                    app::fill("invalid args for command `{}`: the body is not JSON", {command})});
            payload = app::JsonPayload{std::move(parsed)};
        }
        handle_call(window, CommandCall{command, std::move(payload), std::move(headers), responder});
    };
    // A request without a body delivers an empty one at once.
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request))
        BodyReader::start(body, std::move(deliver));
    else
        deliver(std::vector<uint8_t>{});
}

void GtkApplicationShell::handle_call(const std::shared_ptr<GtkWindowHandle>& window, CommandCall call) {
    // Calls are queued until run has finished setup, and then replayed in order.
    if (!m_setup_done) {
        // Nothing is handled before the setup step has returned: the first command must find the
        // `Registry` in place.
        m_waiting_calls.push_back(
            [this, window, call = std::move(call)]() mutable { handle_call(window, std::move(call)); });
        return;
    }
    // Shell operations are served by the shell; every other name goes to the registered command
    // handler.
    if (is_shell_operation(call.name)) {
        handle_shell_operation(window, std::move(call));
        return;
    }
    // The responder and name are copied before the call is moved into the handler, because a
    // handler that returns false still needs an answer.
    auto responder = call.responder;
    std::string name = call.name;
    if (!m_registrations.command_handler || !m_registrations.command_handler(*this, std::move(call)))
        responder->respond(app::ErrorAnswer{app::fill("Command {} not found", {name})});
}

void GtkApplicationShell::handle_shell_operation(const std::shared_ptr<GtkWindowHandle>& window,
                                                 CommandCall call) {
    auto& responder = *call.responder;
    // Shell operations pass the manifest's grants for the calling window's label first.
    if (!m_manifest->grants.admits(call.name, window->label(), true))
        return responder.respond(app::ErrorAnswer{app::fill("Command {} not allowed by ACL", {call.name})});

    const std::string& name = call.name;
    // Only close-requested is counted; the count never drops below 0. Example: two listens then
    // three unlistens give 2, 1, 0 and 0.
    if (name == "event.listen" || name == "event.unlisten") {
        auto event = app::read_string_arg(name, "event", call.payload);
        if (!event)
            return responder.respond(app::ErrorAnswer{event.error().text()});
        if (*event == "close-requested")
            window->close_listeners =
                std::max(0, window->close_listeners + (name == "event.listen" ? 1 : -1));
        return responder.respond(app::json_null());
    }
    if (name == "window.destroy") {
        // The answer is sent first; the destroy comes in a later turn anyway.
        responder.respond(app::json_null());
        window->destroy();
        return;
    }
    if (name == "window.close") {
        // If the page listens for close-requested, it gets that event and the window stays until
        // the page destroys it.
        responder.respond(app::json_null());
        (void)window->request_close();
        return;
    }
    if (name == "resources.close" && m_registrations.file_access) {
        // The only resource handles the shell gives out are the file-access plugin's open files.
        const auto* json = std::get_if<app::JsonPayload>(&call.payload);
        // rid must be an unsigned JSON number in an object; anything else gets the argument error.
        const bool has_id = json && json->value.is_object() && json->value.contains("rid") &&
                            json->value["rid"].is_number_unsigned();
        if (!has_id)
            return responder.respond(app::ErrorAnswer{"invalid args `rid` for command `resources.close`"});
        const auto id = json->value["rid"].get<uint64_t>();
        // Ids above UINT32_MAX and ids the handle table does not know get the same error, such as
        // "invalid resource id: 7".
        if (id > UINT32_MAX || !FsHandles::process().close(static_cast<uint32_t>(id)))
            return responder.respond(app::ErrorAnswer{"invalid resource id: " + std::to_string(id)});
        return responder.respond(app::json_null());
    }
    // fs.* calls go to the platform services only when the file-access plugin was registered and
    // its operation exists.
    if (name.rfind("fs.", 0) == 0 && m_registrations.file_access && m_services.fs_operation) {
        m_services.fs_operation(*this, std::move(call));
        return;
    }
    // Everything left, such as resources.close without the file-access plugin, is answered as not
    // found.
    responder.respond(app::ErrorAnswer{app::fill("Command {} not found", {name})});
}

} // namespace

// ---- The description ------------------------------------------------------------------------

void GtkShellDescription::add_single_instance(
    std::function<void(app::Application&, std::vector<std::string>, std::string)> on_launch) {
    // Each setter only records a registration; build copies them, so later changes do not reach a
    // shell already built.
    m_registrations.on_launch = std::move(on_launch);
}
void GtkShellDescription::add_file_access_plugin() {
    // Makes initialise build the platform services and lets fs.* and resources.close calls
    // through.
    m_registrations.file_access = true;
}
void GtkShellDescription::add_dialog_plugin() {
    m_registrations.dialogs = true;
}
void GtkShellDescription::set_setup(std::function<Result<void>(app::Application&)> setup) {
    m_registrations.setup = std::move(setup);
}
void GtkShellDescription::add_menu_listener(
    std::function<void(app::Application&, std::string_view)> listener) {
    // Listeners accumulate and are called in the order added.
    m_registrations.menu_listeners.push_back(std::move(listener));
}
void GtkShellDescription::set_command_handler(
    std::function<bool(app::Application&, app::CommandCall)> handler) {
    // The handler returns false for a command it does not know, which gets the not-found answer.
    m_registrations.command_handler = std::move(handler);
}

Result<std::unique_ptr<app::Shell>> GtkShellDescription::build(manifest::AppManifest manifest) {
    auto shell = std::make_unique<GtkApplicationShell>(
        m_options, m_registrations, std::make_unique<manifest::AppManifest>(std::move(manifest)));
    // The instance is settled before initialise, so a launch that hands over never opens the
    // display.
    auto acquired = shell->acquire_instance();
    if (!acquired)
        return tl::unexpected(std::move(acquired.error()));
    // A handed-over launch succeeds with an empty shell, which the caller must check before
    // calling run.
    if (!*acquired)
        return std::unique_ptr<app::Shell>();
    if (auto initialised = shell->initialise(); !initialised)
        return tl::unexpected(std::move(initialised.error()));
    return std::unique_ptr<app::Shell>(std::move(shell));
}

} // namespace quorvel::shell
