// Window `main` and its kin: creating a window with its web view and injected scripts, handing the
// page its close requests and asking before a page that does not answer is closed, giving the
// window the start page again when its page is lost, and the window operations the host asks for
// (show, unminimize, focus, close, destroy). What the engine does on its own in the view is
// decided in engine_defaults.cpp.

#include "shell/window.h"

#include "app/fill.h"
#include "shell/admission.h"
#include "shell/engine_defaults.h"
#include "shell/gtk_shell.h"
#include "shell/main_thread.h"
#include "shell/page_scripts.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>

namespace quorvel::shell {

namespace {

// The time of the user's action that a startup-notification id carries as "_TIME<n>".
std::optional<guint32> startup_time(std::string_view id) {
    auto at = id.rfind("_TIME");
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view digits = id.substr(at + 5);
    guint32 time = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), time);
    if (error != std::errc() || end == digits.data())
        return std::nullopt;
    return time;
}

// Test hosts: one console message of the page, as one line of standard output.
void print_console_message(WebKitJavascriptResult* message) {
    JSCValue* value = webkit_javascript_result_get_js_value(message);
    g_autofree char* text = jsc_value_to_string(value);
    std::string line = text ? text : "";
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

} // namespace

Result<void> GtkWindowHandle::post(void (*operation)(GtkWindowHandle&)) {
    on_main_thread([self = shared_from_this(), operation] {
        require_main_thread("a window operation");
        if (!self->m_window)
            return;
        operation(*self);
    });
    return {};
}

Result<void> GtkWindowHandle::unminimize() {
    return post([](GtkWindowHandle& self) {
        self.adopt_launch_startup_id();
        gtk_window_deiconify(GTK_WINDOW(self.m_window));
    });
}

Result<void> GtkWindowHandle::show() {
    return post([](GtkWindowHandle& self) {
        self.adopt_launch_startup_id();
        gtk_widget_show(self.m_window);
    });
}

Result<void> GtkWindowHandle::focus() {
    return post([](GtkWindowHandle& self) {
        self.adopt_launch_startup_id();
        gtk_window_present_with_time(GTK_WINDOW(self.m_window),
                                     std::exchange(self.m_launch_time, GDK_CURRENT_TIME));
        if (self.m_view)
            gtk_widget_grab_focus(GTK_WIDGET(self.m_view));
    });
}

Result<void> GtkWindowHandle::request_close() {
    later_on_main_thread([self = shared_from_this()] {
        if (self->m_window)
            self->handle_close_request();
    });
    return {};
}

void GtkWindowHandle::request_destroy() {
    later_on_main_thread([self = shared_from_this()] {
        require_main_thread("destroying a window");
        if (self->m_window)
            gtk_widget_destroy(self->m_window);
    });
}

namespace {

// A page that has not taken a close request within this time, or whose web process WebKit finds
// unresponsive meanwhile, does not answer: the user is asked whether to wait for it. A page that
// asks the user a question of its own (a `confirm` in its close handler, say) waits for the user
// and is not frozen: while the question is open the wait stands still, and the shell's dialog is
// neither shown over it nor left there; the wait starts afresh once the question is answered.
constexpr guint CLOSE_REQUEST_WAIT_MS = 3000;

// "{}" is the application's name.
constexpr char FROZEN_PAGE_TITLE[] = "{} nie odpowiada";
constexpr char FROZEN_PAGE_TEXT[] = "Strona aplikacji nie odpowiada.";
constexpr char FROZEN_PAGE_DETAIL[] = "Możesz poczekać albo zamknąć {}. Niezapisane zmiany zostaną utracone.";
constexpr char FROZEN_PAGE_WAIT[] = "_Czekaj";
constexpr char FROZEN_PAGE_END[] = "_Zamknij";
enum FrozenPageResponse : int { WAIT_FOR_PAGE = 1, END_APPLICATION = 2 };

// One close request handed to the page, as the script's completion and the wait's timer see it.
struct CloseRequest {
    std::weak_ptr<GtkWindowHandle> window;
    uint64_t number;
};

} // namespace

void GtkWindowHandle::handle_close_request() {
    require_main_thread("a close request");
    if (m_close_listeners == 0 || !m_view) {
        request_destroy();
        return;
    }
    // The page has not answered the one before: the user is being asked already.
    if (m_frozen_page_dialog) {
        gtk_window_present(GTK_WINDOW(m_frozen_page_dialog));
        return;
    }

    // The script ends once the page's handlers have run: its completion is the page taking the
    // request. A page whose one thread is stuck never runs it until it comes free.
    static constexpr char SCRIPT[] =
        "window.__QUORVEL_IPC__ && window.__QUORVEL_IPC__.deliver('close-requested', null);";
    const uint64_t number = ++m_close_requests_sent;
    webkit_web_view_evaluate_javascript(
        m_view, SCRIPT, -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<CloseRequest> request(static_cast<CloseRequest*>(data));
            try {
                GError* error = nullptr;
                if (JSCValue* value =
                        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
                    g_object_unref(value);
                if (error)
                    g_error_free(error);
                if (auto window = request->window.lock())
                    window->close_request_taken(request->number);
            } catch (...) {
            }
        },
        new CloseRequest{weak_from_this(), number});

    if (m_page_questions == 0 && !webkit_web_view_get_is_web_process_responsive(m_view))
        ask_about_frozen_page(number);
    else
        wait_for_page(number);
}

void GtkWindowHandle::wait_for_page(uint64_t request) {
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, CLOSE_REQUEST_WAIT_MS,
        [](gpointer data) -> gboolean {
            try {
                auto* request = static_cast<CloseRequest*>(data);
                auto window = request->window.lock();
                if (window && window->m_view && window->m_page_questions == 0 &&
                    window->still_waiting_for(request->number))
                    window->ask_about_frozen_page(request->number);
            } catch (...) {
            }
            return G_SOURCE_REMOVE;
        },
        new CloseRequest{weak_from_this(), request},
        [](gpointer data) { delete static_cast<CloseRequest*>(data); });
}

void GtkWindowHandle::close_request_taken(uint64_t request) {
    m_close_requests_taken = std::max(m_close_requests_taken, request);
    // The page answers again and keeps the request the dialog was raised for: the question is
    // moot. A dialog raised for a newer request, which still waits, stays.
    if (m_frozen_page_dialog && m_frozen_page_request <= m_close_requests_taken)
        gtk_widget_destroy(m_frozen_page_dialog);
}

bool GtkWindowHandle::still_waiting_for(uint64_t request) const {
    // The user who chose to wait is not asked again about the same requests.
    return m_close_requests_taken < request && m_close_requests_waited < request;
}

void GtkWindowHandle::responsiveness_changed() {
    // A page that answers WebKit again has not yet answered the request: the dialog goes only when
    // the page takes it.
    if (!m_view || webkit_web_view_get_is_web_process_responsive(m_view))
        return;
    if (m_page_questions == 0 && still_waiting_for(m_close_requests_sent))
        ask_about_frozen_page(m_close_requests_sent);
}

void GtkWindowHandle::page_question_opened() {
    ++m_page_questions;
    // The page runs and asks the user: the shell's question would only cover the page's.
    if (m_frozen_page_dialog)
        gtk_widget_destroy(m_frozen_page_dialog);
}

void GtkWindowHandle::page_question_closed() {
    m_page_questions = std::max(0, m_page_questions - 1);
    if (m_page_questions == 0 && m_view && still_waiting_for(m_close_requests_sent))
        wait_for_page(m_close_requests_sent);
}

void GtkWindowHandle::ask_about_frozen_page(uint64_t request) {
    if (m_frozen_page_dialog) {
        m_frozen_page_request = std::max(m_frozen_page_request, request);
        gtk_window_present(GTK_WINDOW(m_frozen_page_dialog));
        return;
    }
    m_frozen_page_request = request;
    const std::string title = app::fill(FROZEN_PAGE_TITLE, {m_application_name});
    const std::string detail = app::fill(FROZEN_PAGE_DETAIL, {m_application_name});
    GtkWidget* dialog = gtk_message_dialog_new(
        GTK_WINDOW(m_window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", FROZEN_PAGE_TEXT);
    m_frozen_page_dialog = dialog;
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), FROZEN_PAGE_END, END_APPLICATION);
    GtkWidget* wait = gtk_dialog_add_button(GTK_DIALOG(dialog), FROZEN_PAGE_WAIT, WAIT_FOR_PAGE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), WAIT_FOR_PAGE);
    gtk_widget_grab_focus(wait);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, int response, gpointer data) {
                         try {
                             static_cast<GtkWindowHandle*>(data)->frozen_page_answered(response);
                         } catch (...) {
                         }
                     }),
                     this);
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* dialog, gpointer data) {
                         auto* self = static_cast<GtkWindowHandle*>(data);
                         if (self->m_frozen_page_dialog == dialog)
                             self->m_frozen_page_dialog = nullptr;
                     }),
                     this);
    gtk_widget_show(dialog);
}

void GtkWindowHandle::frozen_page_answered(int response) {
    // Closing the dialog, like its default button, waits: the page keeps its request.
    gtk_widget_destroy(m_frozen_page_dialog);
    if (response != END_APPLICATION) {
        m_close_requests_waited = m_close_requests_sent;
        return;
    }
    end_page();
    if (m_end_application)
        m_end_application();
}

void GtkWindowHandle::change_close_listeners(int change) {
    m_close_listeners = std::max(0, m_close_listeners + change);
}

void GtkWindowHandle::end_page() {
    // WebKit ends the process with a signal that reaches it even when it is stopped. A stopped
    // process would notice the host's end only once it runs again, and outlive it until then.
    if (m_view)
        webkit_web_view_terminate_web_process(m_view);
}

void GtkWindowHandle::page_ended(WebKitWebProcessTerminationReason reason) {
    m_close_listeners = 0;
    m_close_requests_taken = m_close_requests_sent;
    if (m_frozen_page_dialog)
        gtk_widget_destroy(m_frozen_page_dialog);
    // The shell ends the web process only when the page goes with its window or the application.
    if (!m_view || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
        return;
    // A crash or the system's out-of-memory killer took the page: the window comes back with the
    // application's page.
    show_start_page_again();
}

void GtkWindowHandle::page_committed() {
    // A new page starts with no close handler of its own: the history cache is off, so even a page
    // reached through the history is a new page that registers its handlers again. Only a committed
    // load replaces the page: one that starts and then fails (a link that turns into a download)
    // leaves the old page, and its handler, in place. A main frame that left the application's
    // pages (see engine_defaults.cpp) gets the start page again.
    m_close_listeners = 0;
    const char* uri = m_view ? webkit_web_view_get_uri(m_view) : nullptr;
    if (uri && !is_own_page(std::string_view(uri))) {
        std::fprintf(stderr, "window %s left the application's pages for %s\n", m_label.c_str(), uri);
        show_start_page_again();
    }
}

void GtkWindowHandle::show_start_page_again() {
    // A page that keeps ending its process or leaving right after the start is not restarted for
    // ever: after a few times within a minute the window stays empty.
    static constexpr size_t RELOADS_PER_MINUTE = 3;
    const gint64 now = g_get_monotonic_time();
    std::erase_if(m_reloads, [now](gint64 at) { return now - at > 60 * G_USEC_PER_SEC; });
    if (m_reloads.size() >= RELOADS_PER_MINUTE) {
        std::fprintf(stderr, "the page of window %s was lost again; it is not loaded once more\n",
                     m_label.c_str());
        return;
    }
    m_reloads.push_back(now);
    webkit_web_view_load_uri(m_view, m_start_uri.c_str());
}

// The first raising operation during a launch gives the window the launch's startup id; the id's
// time then counts as the user's action.
void GtkWindowHandle::adopt_launch_startup_id() {
    std::string id = std::exchange(m_launch_startup_id, {});
    if (id.empty())
        return;
    gtk_window_set_startup_id(GTK_WINDOW(m_window), id.c_str());
    m_launch_time = startup_time(id).value_or(GDK_CURRENT_TIME);
}

// Sets the window's size limits so that the page area keeps its limits below the menu bar.
void GtkWindowHandle::apply_size_limits() {
    // The sizes are the page's: the menu bar's height comes on top.
    int bar = 0;
    if (m_menu_bar)
        gtk_widget_get_preferred_height(m_menu_bar, nullptr, &bar);
    GdkGeometry geometry{};
    int hints = 0;
    if (m_page_min_size) {
        geometry.min_width = m_page_min_size->width;
        geometry.min_height = m_page_min_size->height + bar;
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (m_page_max_size) {
        geometry.max_width = m_page_max_size->width;
        geometry.max_height = m_page_max_size->height + bar;
        hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints)
        gtk_window_set_geometry_hints(GTK_WINDOW(m_window), nullptr, &geometry, GdkWindowHints(hints));
}

void GtkWindowHandle::set_menu_bar(GtkWidget* bar) {
    require_main_thread("installing a menu bar");
    int old_bar = 0;
    if (m_menu_bar) {
        gtk_widget_get_preferred_height(m_menu_bar, nullptr, &old_bar);
        gtk_widget_destroy(m_menu_bar);
    }
    m_menu_bar = bar;
    gtk_box_pack_start(GTK_BOX(m_box), m_menu_bar, FALSE, FALSE, 0);
    gtk_widget_show_all(m_menu_bar);

    // The menu bar sits inside the window, above the page: the window grows by its height so that
    // the page keeps the area it had, and the limits move with it.
    int height_of_bar = 0;
    gtk_widget_get_preferred_height(m_menu_bar, nullptr, &height_of_bar);
    if (height_of_bar != old_bar) {
        int width = 0;
        int height = 0;
        gtk_window_get_size(GTK_WINDOW(m_window), &width, &height);
        apply_size_limits();
        gtk_window_resize(GTK_WINDOW(m_window), width, std::max(1, height + height_of_bar - old_bar));
    }
}

void GtkWindowHandle::minimize() {
    gtk_window_iconify(GTK_WINDOW(m_window));
}

void GtkWindowHandle::toggle_fullscreen() {
    GdkWindow* gdk_window = gtk_widget_get_window(m_window);
    bool full = gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_FULLSCREEN);
    full ? gtk_window_unfullscreen(GTK_WINDOW(m_window)) : gtk_window_fullscreen(GTK_WINDOW(m_window));
}

void GtkWindowHandle::widgets_destroyed() {
    // The dialog would go with its parent anyway, but only after this handle may be gone.
    if (m_frozen_page_dialog)
        gtk_widget_destroy(m_frozen_page_dialog);
    // The page goes with its window, whatever state its process is in.
    end_page();
    m_window = nullptr;
    m_view = nullptr;
    m_menu_bar = nullptr;
    m_box = nullptr;
    if (m_destroyed)
        m_destroyed(*this);
}

std::shared_ptr<GtkWindowHandle> GtkWindowHandle::create(const manifest::WindowSpec& window_spec,
                                                         WindowSetup setup) {
    std::shared_ptr<GtkWindowHandle> handle(new GtkWindowHandle(window_spec.label));
    handle->m_destroyed = std::move(setup.destroyed);
    handle->m_end_application = std::move(setup.end_application);
    handle->m_application_name = std::move(setup.application_name);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    handle->m_window = window;
    gtk_window_set_title(GTK_WINDOW(window), window_spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), window_spec.size.width, window_spec.size.height);
    handle->m_page_min_size = window_spec.min_size;
    handle->m_page_max_size = window_spec.max_size;
    handle->apply_size_limits();
    gtk_window_set_resizable(GTK_WINDOW(window), window_spec.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), window_spec.decorated);
    gtk_window_set_deletable(GTK_WINDOW(window), window_spec.closable);
    gtk_window_set_accept_focus(GTK_WINDOW(window), window_spec.focused);
    gtk_window_set_keep_above(GTK_WINDOW(window), window_spec.always_on_top);
    if (window_spec.center)
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    handle->m_start_uri = std::string(APP_ORIGIN) + "/" + window_spec.page;

    if (const manifest::WindowIcon* icon = setup.icon;
        icon && icon->width > 0 && icon->height > 0 &&
        icon->rgba.size() == size_t(icon->width) * icon->height * 4) {
        GBytes* pixels = g_bytes_new_static(icon->rgba.data(), icon->rgba.size());
        GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(
            pixels, GDK_COLORSPACE_RGB, TRUE, 8, int(icon->width), int(icon->height), int(icon->width) * 4));
        g_bytes_unref(pixels);
        gtk_window_set_icon(GTK_WINDOW(window), pixbuf.get());
    }

    // The page's channel object and, for test hosts, the console hook, before any page script; only
    // into pages of the application's own origin. WebKit matches the pattern's scheme and host
    // without regard to case, as `own_page_path` does.
    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    std::string channel = channel_script(window_spec.label);
    const std::string own_pages = std::string(APP_ORIGIN) + "/*";
    const char* const allow_list[] = {own_pages.c_str(), nullptr};
    auto add_script = [&](const char* source) {
        WebKitUserScript* script =
            webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
        webkit_user_content_manager_add_script(content.get(), script);
        webkit_user_script_unref(script);
    };
    add_script(channel.c_str());
    if (setup.console_to_stdout) {
        webkit_user_content_manager_register_script_message_handler(content.get(), "quorvelConsole");
        g_signal_connect(
            content.get(), "script-message-received::quorvelConsole",
            G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer) {
                try {
                    print_console_message(message);
                } catch (...) {
                }
            }),
            nullptr);
        add_script(std::string(console_hook_script()).c_str());
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, window_spec.scripts);
    webkit_settings_set_enable_developer_extras(settings, window_spec.developer_tools);
    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", setup.context,
                                     "user-content-manager", content.get(), "settings", settings, nullptr));
    g_object_unref(settings);
    handle->m_view = view;

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    handle->m_box = box;
    gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);

    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         try {
                             if (event == WEBKIT_LOAD_COMMITTED)
                                 static_cast<GtkWindowHandle*>(data)->page_committed();
                         } catch (...) {
                         }
                     }),
                     handle.get());
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
                         try {
                             static_cast<GtkWindowHandle*>(data)->page_ended(reason);
                         } catch (...) {
                         }
                     }),
                     handle.get());
    g_signal_connect(view, "notify::is-web-process-responsive",
                     G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                         try {
                             static_cast<GtkWindowHandle*>(data)->responsiveness_changed();
                         } catch (...) {
                         }
                     }),
                     handle.get());
    apply_engine_defaults(view, window_spec.shell_drag_drop);
    std::weak_ptr<GtkWindowHandle> weak = handle;
    watch_page_questions(view, PageQuestionWatch{
                                   .opened =
                                       [weak] {
                                           if (auto window = weak.lock())
                                               window->page_question_opened();
                                       },
                                   .closed =
                                       [weak] {
                                           if (auto window = weak.lock())
                                               window->page_question_closed();
                                       },
                               });
    g_signal_connect(window, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         try {
                             static_cast<GtkWindowHandle*>(data)->handle_close_request();
                         } catch (...) {
                         }
                         return TRUE;
                     }),
                     handle.get());
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* handle = static_cast<GtkWindowHandle*>(data);
                         auto keep = handle->shared_from_this();
                         try {
                             handle->widgets_destroyed();
                         } catch (...) {
                         }
                     }),
                     handle.get());

    return handle;
}

void GtkWindowHandle::open(const manifest::WindowSpec& window_spec) {
    webkit_web_view_load_uri(m_view, m_start_uri.c_str());
    gtk_widget_grab_focus(GTK_WIDGET(m_view));
    if (window_spec.maximized)
        gtk_window_maximize(GTK_WINDOW(m_window));
    if (window_spec.fullscreen)
        gtk_window_fullscreen(GTK_WINDOW(m_window));
    if (window_spec.visible)
        gtk_widget_show_all(m_window);
}

void WindowList::add(std::shared_ptr<GtkWindowHandle> window) {
    std::lock_guard lock(m_mutex);
    m_windows.push_back(std::move(window));
}

bool WindowList::remove(const GtkWindowHandle& window) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_windows, [&](const auto& listed) { return listed.get() == &window; });
    return m_windows.empty();
}

std::shared_ptr<GtkWindowHandle> WindowList::find(std::string_view label) const {
    std::lock_guard lock(m_mutex);
    for (const auto& window : m_windows)
        if (window->label() == label)
            return window;
    return nullptr;
}

std::shared_ptr<GtkWindowHandle> WindowList::of_view(WebKitWebView* view) const {
    std::lock_guard lock(m_mutex);
    for (const auto& window : m_windows)
        if (window->view() == view)
            return window;
    return nullptr;
}

std::vector<std::shared_ptr<GtkWindowHandle>> WindowList::all() const {
    std::lock_guard lock(m_mutex);
    return m_windows;
}

} // namespace quorvel::shell
