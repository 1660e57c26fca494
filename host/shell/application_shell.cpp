// The application's life: the single-instance guard, start-up, the main loop, launches, exit
// requests and the end of the process, joining the rooms of the windows, the menu, the page
// schemes and the command channel; and the shell description the host registers its plugins with.

#include "shell/application_shell.h"

#include "manifest/app/app_manifest.h"
#include "shell/engine_defaults.h"
#include "shell/main_thread.h"

#include <cstdio>
#include <cstdlib>

namespace quorvel::shell {

namespace {

// The proof of the user's action that the desktop in use understands: an X11 desktop reads the
// startup-notification id, a Wayland compositor its activation token (or, from an older launcher,
// the startup id, which then carries the token).
std::string startup_id_for_display(const Launch& launch) {
    GdkDisplay* display = gdk_display_get_default();
#ifdef GDK_WINDOWING_X11
    if (display && GDK_IS_X11_DISPLAY(display))
        return launch.startup_id;
#endif
    (void)display;
    return launch.activation_token.empty() ? launch.startup_id : launch.activation_token;
}

} // namespace

GtkApplicationShell::~GtkApplicationShell() {
    if (m_loop)
        g_main_loop_unref(m_loop);
}

Result<bool> GtkApplicationShell::acquire_instance() {
    auto executor = ThreadPoolExecutor::create();
    if (!executor)
        return tl::unexpected(std::move(executor.error()));
    m_executor = std::move(*executor);
    if (!m_registrations.on_launch)
        return true;

    // Without a known data folder that place is left out; the setup step then ends the start-up.
    auto data_dir = app_data_dir();
    auto places = SingleInstanceGuard::socket_places(m_manifest->settings.identifier,
                                                     data_dir ? *data_dir : std::filesystem::path());
    // The launcher's startup id and activation token travel with the hand-over: read before GTK
    // opens the display, which takes them out of the environment.
    char* cwd = g_get_current_dir();
    Launch launch = Launch::of_process({}, cwd ? cwd : "");
    g_free(cwd);
    auto acquired = SingleInstanceGuard::acquire_first(places, launch);
    if (!acquired)
        return tl::unexpected(std::move(acquired.error()));
    if (std::holds_alternative<HandedOver>(*acquired))
        return false;
    m_guard = std::move(std::get<std::unique_ptr<SingleInstanceGuard>>(*acquired));
    return true;
}

Result<void> GtkApplicationShell::initialise() {
    if (!gtk_init_check(nullptr, nullptr))
        return fail("cannot open the display");
    g_set_prgname(m_manifest->settings.identifier.c_str());
    g_set_application_name(m_manifest->settings.product_name.c_str());

    if (m_registrations.file_access || m_registrations.dialogs) {
        auto services = make_platform_services(*this);
        if (!services)
            return tl::unexpected(std::move(services.error()));
        m_services = std::move(*services);
    }

    // Local storage and IndexedDB persist in per-user folders named after the identifier.
    const std::string& id = m_manifest->settings.identifier;
    g_autofree char* data_dir = g_build_filename(g_get_user_data_dir(), id.c_str(), nullptr);
    g_autofree char* cache_dir = g_build_filename(g_get_user_cache_dir(), id.c_str(), nullptr);
    GObjectPtr<WebKitWebsiteDataManager> data_manager(webkit_website_data_manager_new(
        "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr));
    m_context.reset(webkit_web_context_new_with_website_data_manager(data_manager.get()));
    apply_engine_defaults(m_context.get());

    m_menu = std::make_unique<ApplicationMenu>(ApplicationMenu::Actions{
        .custom_chosen =
            [this](const std::string& id) {
                for (auto& listener : m_registrations.menu_listeners)
                    listener(*this, id);
            },
        .quit = [this] { post_exit_request(std::nullopt); },
    });
    m_schemes = std::make_unique<PageSchemes>(*m_manifest, *m_executor, m_asset_scope, m_windows);
    m_channel = std::make_unique<CommandChannel>(
        *this, m_windows,
        CommandChannel::Routes{.command_handler = m_registrations.command_handler,
                               .fs_operation = m_services.fs_operation,
                               .file_access = m_registrations.file_access});

    // Each scheme's requests go to one room; nothing thrown there may cross into WebKit.
    using Serve = std::function<void(WebKitURISchemeRequest*)>;
    auto register_scheme = [&](const char* scheme, Serve serve) {
        webkit_web_context_register_uri_scheme(
            m_context.get(), scheme,
            [](WebKitURISchemeRequest* request, gpointer data) {
                try {
                    (*static_cast<Serve*>(data))(request);
                } catch (...) {
                    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "internal error");
                    webkit_uri_scheme_request_finish_error(request, error);
                    g_error_free(error);
                }
            },
            new Serve(std::move(serve)), [](gpointer data) { delete static_cast<Serve*>(data); });
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context.get());
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    };
    register_scheme(APP_SCHEME,
                    [this](WebKitURISchemeRequest* request) { m_schemes->serve_app_request(request); });
    register_scheme(ASSET_SCHEME,
                    [this](WebKitURISchemeRequest* request) { m_schemes->serve_asset_request(request); });
    register_scheme(IPC_SCHEME, [this](WebKitURISchemeRequest* request) { m_channel->serve(request); });
    m_loop = g_main_loop_new(nullptr, FALSE);
    return {};
}

Result<int> GtkApplicationShell::run(std::function<void(app::Application&, app::RunEvent&)> on_run_event) {
    m_on_run_event = std::move(on_run_event);

    for (const auto& window_spec : m_manifest->settings.windows) {
        if (!window_spec.create_at_start)
            continue;
        if (auto created = create_window(window_spec); !created)
            return tl::unexpected(app::setup_hook_error(created.error()));
    }

    if (m_guard && m_registrations.on_launch) {
        // A launch is handled on the main thread, after the setup step and once the loop runs:
        // one that arrives during start-up waits in the loop's queue until then.
        m_guard->listen(*m_executor, [this](Launch launch) {
            later_on_main_thread(
                [this, launch = std::move(launch)]() mutable { handle_launch(std::move(launch)); });
        });
    }

    if (m_registrations.setup) {
        if (auto setup = m_registrations.setup(*this); !setup)
            return tl::unexpected(app::setup_hook_error(setup.error()));
    }
    m_channel->setup_done();

    app::RunEvent ready{app::RunEvent::Kind::Ready, std::nullopt, [] {}};
    m_on_run_event(*this, ready);

    m_running = true;
    g_main_loop_run(m_loop);
    m_running = false;

    app::RunEvent exiting{app::RunEvent::Kind::Exit, std::nullopt, [] {}};
    m_on_run_event(*this, exiting);
    // A window may still be open when the exit was allowed: its page ends with the application.
    for (const auto& window : m_windows.all())
        window->end_page();

    // The process ends here, from the loop's end, without tearing the shell down: tasks may still
    // run on the runtime (a download, a save whose page is gone) and hold on to the shell. Only the
    // single-instance socket is taken away first, so that the next launch finds no stale one.
    m_guard.reset();
    std::fflush(nullptr);
    // The windows' destruction goes to the display server now, not with the connection at the
    // process's end: a thread that waits on a file system which stopped answering cannot be
    // ended, so the process ends only once that file system answers, and until then a closed
    // window would stay on the screen.
    if (GdkDisplay* display = gdk_display_get_default())
        gdk_display_flush(display);
    std::_Exit(m_exit_status);
}

void GtkApplicationShell::post_exit_request(std::optional<int> code) {
    later_on_main_thread([this, code] {
        bool prevented = false;
        app::RunEvent event{app::RunEvent::Kind::ExitRequested, code, [&prevented] { prevented = true; }};
        m_on_run_event(*this, event);
        if (prevented)
            return;
        m_exit_status = code.value_or(0);
        g_main_loop_quit(m_loop);
    });
}

void GtkApplicationShell::handle_launch(Launch launch) {
    // The host's launch handler raises window main: whatever the windows do to raise themselves
    // while it runs carries the launch's startup id.
    const std::string startup_id = startup_id_for_display(launch);
    const auto windows = m_windows.all();
    for (const auto& window : windows)
        window->begin_launch(startup_id);
    m_registrations.on_launch(*this, std::move(launch.args), std::move(launch.cwd));
    for (const auto& window : windows)
        window->end_launch();
}

Result<void> GtkApplicationShell::create_window(const manifest::WindowSpec& window_spec) {
    auto window = GtkWindowHandle::create(
        window_spec, WindowSetup{.context = m_context.get(),
                                 .icon = &m_manifest->icon,
                                 .application_name = m_manifest->settings.product_name,
                                 .console_to_stdout = m_options.console_to_stdout,
                                 .destroyed = [this](GtkWindowHandle& gone) { window_destroyed(gone); },
                                 .end_application = [this] { post_exit_request(0); }});
    m_windows.add(window);
    m_menu->install(*window);
    window->open(window_spec);
    return {};
}

void GtkApplicationShell::window_destroyed(GtkWindowHandle& window) {
    const bool last = m_windows.remove(window);
    m_menu->forget(window);
    if (last)
        post_exit_request(std::nullopt);
}

Result<app::Menu> GtkApplicationShell::default_menu() const {
    return ApplicationMenu::default_menu(*m_manifest);
}

Result<void> GtkApplicationShell::set_application_menu(app::Menu menu) {
    // A bad menu leaves the old one in place.
    if (auto checked = ApplicationMenu::check(menu); !checked)
        return checked;
    // The menu bars are the toolkit's: a menu set from another thread is installed on the main one.
    on_main_thread([this, menu = std::make_shared<app::Menu>(std::move(menu))] {
        m_menu->set(std::move(*menu), m_windows.all());
    });
    return {};
}

// ---- The description ------------------------------------------------------------------------

void GtkShellDescription::add_single_instance(
    std::function<void(app::Application&, std::vector<std::string>, std::string)> on_launch) {
    m_registrations.on_launch = std::move(on_launch);
}
void GtkShellDescription::add_file_access_plugin() {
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
    m_registrations.menu_listeners.push_back(std::move(listener));
}
void GtkShellDescription::set_command_handler(
    std::function<bool(app::Application&, app::CommandCall)> handler) {
    m_registrations.command_handler = std::move(handler);
}

Result<std::unique_ptr<app::Shell>> GtkShellDescription::build(manifest::AppManifest manifest) {
    // The thread that builds the shell runs its loop: the toolkit belongs to it.
    mark_main_thread();
    auto shell = std::make_unique<GtkApplicationShell>(
        m_options, m_registrations, std::make_unique<manifest::AppManifest>(std::move(manifest)));
    auto acquired = shell->acquire_instance();
    if (!acquired)
        return tl::unexpected(std::move(acquired.error()));
    if (!*acquired)
        return std::unique_ptr<app::Shell>();
    if (auto initialised = shell->initialise(); !initialised)
        return tl::unexpected(std::move(initialised.error()));
    return std::unique_ptr<app::Shell>(std::move(shell));
}

} // namespace quorvel::shell
