#pragma once

// The window shell's own objects, shared by its rooms: the application (its life, windows and
// plugins) and the handle of one window. Internal to the shell.

#include "files/scope.h"
#include "registry/registry.h"
#include "shell/compat.h"
#include "shell/gtk_shell.h"
#include "shell/platform_services.h"
#include "shell/runtime.h"
#include "shell/single_instance.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::shell {

class GtkApplicationShell;

// One window of the application: its widgets, its web view and the page's close listeners.
class GtkWindowHandle final : public app::Window, public std::enable_shared_from_this<GtkWindowHandle> {
  public:
    GtkWindowHandle(GtkApplicationShell& shell, std::string label)
        : m_shell(shell), m_label(std::move(label)) {}

    std::string label() const override { return m_label; }
    GtkApplicationShell& shell() { return m_shell; }
    Result<void> unminimize() override;
    Result<void> show() override;
    Result<void> focus() override;
    Result<void> request_close() override;

    // Main thread only below.
    GtkWidget* window = nullptr;
    GtkWidget* box = nullptr;
    GtkWidget* menu_bar = nullptr;
    GtkAccelGroup* accel_group = nullptr;
    WebKitWebView* view = nullptr;
    // How many close-requested handlers the current page has registered.
    int close_listeners = 0;
    // The page's own size limits, without the menu bar.
    std::optional<manifest::Size> page_min_size;
    std::optional<manifest::Size> page_max_size;

    // Sets the window's size limits so that the page area keeps its limits below the menu bar.
    void apply_size_limits();
    // Gives the window the startup id of the launch being handled, if any, before the launch's
    // window operations raise it; the id's time then counts as the user's action.
    void adopt_launch_startup_id();
    guint32 launch_time = GDK_CURRENT_TIME;

    // The page to show, and when the page's web process ended and it was shown again.
    std::string start_uri;
    std::vector<gint64> reloads;
    // The page's web process has ended: the page's handlers are gone and the page comes back.
    void page_ended();

    // Raises the close request: the page decides when it listens, else the window goes.
    void close_requested();
    void destroy();

  private:
    Result<void> post(void (*operation)(GtkWindowHandle&));

    GtkApplicationShell& m_shell;
    const std::string m_label;
};

// The application: its life, its windows, the schemes their pages use and the plugins' services.
class GtkApplicationShell final : public app::Shell, public app::Application {
  public:
    GtkApplicationShell(HostOptions options, GtkShellDescription::Registrations registrations,
                        std::unique_ptr<manifest::AppManifest> manifest)
        : m_options(options), m_registrations(std::move(registrations)), m_manifest(std::move(manifest)) {}
    ~GtkApplicationShell() override;

    [[nodiscard]] Result<void> initialise();
    // The single-instance guard, first of the plugins. False when this launch has handed over.
    [[nodiscard]] Result<bool> acquire_instance();

    // app::Shell
    Result<int> run(std::function<void(app::Application&, app::RunEvent&)> on_run_event) override;

    // app::Application
    const manifest::AppManifest& manifest() const override { return *m_manifest; }
    Result<std::filesystem::path> app_data_dir() const override {
        return app::resolve_app_data_dir(m_manifest->settings.identifier, app::UserDirs::of_process());
    }
    void manage_registry(std::shared_ptr<SharedRegistry> registry) override {
        std::lock_guard lock(m_state_mutex);
        m_registry = std::move(registry);
    }
    std::shared_ptr<SharedRegistry> registry() const override {
        std::lock_guard lock(m_state_mutex);
        return m_registry;
    }
    Result<app::Menu> default_menu() const override;
    Result<void> set_application_menu(app::Menu menu) override;
    std::shared_ptr<app::Window> find_window(std::string_view label) const override {
        std::lock_guard lock(m_state_mutex);
        for (const auto& window : m_windows)
            if (window->label() == label)
                return window;
        return nullptr;
    }
    std::vector<std::shared_ptr<app::Window>> windows() const override {
        std::lock_guard lock(m_state_mutex);
        return {m_windows.begin(), m_windows.end()};
    }
    void exit(int code) override { post_exit_request(code); }
    Executor& executor() override { return *m_executor; }
    files::FsScope& fs_scope() override { return m_fs_scope; }
    files::AssetScope& asset_scope() override { return m_asset_scope; }
    files::Dialogs& dialogs() override { return *m_services.dialogs; }
    files::Opener& opener() override { return *m_services.opener; }

    // The startup id of the later launch being handled (main thread); empty outside its handler.
    std::string take_launch_startup_id() { return std::exchange(m_launch_startup_id, {}); }

    // Called by the windows, on the main thread.
    void window_destroyed(GtkWindowHandle& handle);
    void post_exit_request(std::optional<int> code);
    void menu_chosen(GtkWindowHandle* handle, const app::MenuItem& item);

    // The schemes.
    void serve_app_request(WebKitURISchemeRequest* request);
    void serve_ipc_request(WebKitURISchemeRequest* request);
    void serve_asset_request(WebKitURISchemeRequest* request);
    void print_console_message(WebKitJavascriptResult* message);

  private:
    Result<void> create_window(const manifest::WindowSpec& window_spec);
    void install_menu_bar(GtkWindowHandle& handle);
    GtkWidget* build_menu(GtkWindowHandle& handle, const std::vector<app::MenuItem>& items, bool bar);
    std::shared_ptr<GtkWindowHandle> window_of_view(WebKitWebView* view) const;
    void handle_call(const std::shared_ptr<GtkWindowHandle>& window, app::CommandCall call);
    void handle_shell_operation(const std::shared_ptr<GtkWindowHandle>& window, app::CommandCall call);

    HostOptions m_options;
    GtkShellDescription::Registrations m_registrations;
    std::unique_ptr<manifest::AppManifest> m_manifest;
    std::function<void(app::Application&, app::RunEvent&)> m_on_run_event;

    std::unique_ptr<ThreadPoolExecutor> m_executor;
    std::unique_ptr<SingleInstanceGuard> m_guard;
    files::FsScope m_fs_scope;
    files::AssetScope m_asset_scope;
    PlatformServices m_services;

    GObjectPtr<WebKitWebContext> m_context;
    GMainLoop* m_loop = nullptr;
    int m_exit_status = 0;
    bool m_running = false;

    // Page calls that arrive before the setup step has returned wait here, in order.
    bool m_setup_done = false;
    std::vector<std::function<void()>> m_waiting_calls;

    std::optional<app::Menu> m_menu;
    std::string m_launch_startup_id;

    mutable std::mutex m_state_mutex; // m_windows, m_registry
    std::vector<std::shared_ptr<GtkWindowHandle>> m_windows;
    std::shared_ptr<SharedRegistry> m_registry;
};

} // namespace quorvel::shell
