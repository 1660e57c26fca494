/*
 * Declares the GTK application shell, which is both the app::Shell that runs the main loop and the
 * app::Application handed to the host's hooks. It is built from options, plugin registrations and
 * the manifest. acquire_instance must run first, because it creates the executor that initialise
 * gives to the page schemes. initialise then sets up the web context, the menu, the page schemes
 * and the command channel. run opens the start-up windows, calls setup and drives the loop, and
 * windows, scopes and services are reached through the Application accessors.
 */
#pragma once

// The application: its life, its windows, and the rooms it joins (the windows, the menu, the page
// schemes and the command channel). Internal to the shell.

#include "files/scope.h"
#include "registry/registry.h"
#include "shell/command_channel.h"
#include "shell/compat.h"
#include "shell/gtk_shell.h"
#include "shell/menu_bar.h"
#include "shell/page_schemes.h"
#include "shell/platform_services.h"
#include "shell/runtime.h"
#include "shell/single_instance.h"
#include "shell/window.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::shell {

// The application: its life, its windows, the schemes their pages use and the plugins' services.
class GtkApplicationShell final : public app::Shell, public app::Application {
  public:
    GtkApplicationShell(HostOptions options, GtkShellDescription::Registrations registrations,
                        std::unique_ptr<manifest::AppManifest> manifest)
        : m_options(options), m_registrations(std::move(registrations)), m_manifest(std::move(manifest)) {}
    ~GtkApplicationShell() override;

    // Fails when the display cannot be opened; relies on the executor made by acquire_instance.
    [[nodiscard]] Result<void> initialise();
    // The single-instance guard, first of the plugins. False when this launch has handed over.
    [[nodiscard]] Result<bool> acquire_instance();

    // app::Shell
    Result<int> run(std::function<void(app::Application&, app::RunEvent&)> on_run_event) override;

    // app::Application
    const manifest::AppManifest& manifest() const override { return *m_manifest; }
    // Resolved again on each call from the manifest identifier and the process's user folders.
    Result<std::filesystem::path> app_data_dir() const override {
        return app::resolve_app_data_dir(m_manifest->settings.identifier, app::UserDirs::of_process());
    }
    void manage_registry(std::shared_ptr<SharedRegistry> registry) override {
        std::lock_guard lock(m_state_mutex);
        m_registry = std::move(registry);
    }
    // Returns a copy of the pointer taken under the lock, so the caller keeps the registry even if
    // it is replaced later.
    std::shared_ptr<SharedRegistry> registry() const override {
        std::lock_guard lock(m_state_mutex);
        return m_registry;
    }
    Result<app::Menu> default_menu() const override;
    Result<void> set_application_menu(app::Menu menu) override;
    std::shared_ptr<app::Window> find_window(std::string_view label) const override {
        return m_windows.find(label);
    }
    // Copies the window list into pointers of the Application's window type.
    std::vector<std::shared_ptr<app::Window>> windows() const override {
        auto all = m_windows.all();
        return {all.begin(), all.end()};
    }
    // Only posts a request to the main thread. The run-event handler may still prevent it, and the
    // loop ends later.
    void exit(int code) override { post_exit_request(code); }
    Executor& executor() override { return *m_executor; }
    files::FsScope& fs_scope() override { return m_fs_scope; }
    files::AssetScope& asset_scope() override { return m_asset_scope; }
    files::Dialogs& dialogs() override { return *m_services.dialogs; }
    files::Opener& opener() override { return *m_services.opener; }

  private:
    Result<void> create_window(const manifest::WindowSpec& window_spec);
    void window_destroyed(GtkWindowHandle& window);
    void handle_launch(Launch launch);
    // The ExitRequested event may call its prevent hook. Otherwise the code, or 0 when none is
    // given, becomes the exit status and the loop quits.
    void post_exit_request(std::optional<int> code);

    HostOptions m_options;
    GtkShellDescription::Registrations m_registrations;
    std::unique_ptr<manifest::AppManifest> m_manifest;
    std::function<void(app::Application&, app::RunEvent&)> m_on_run_event;

    // Made by acquire_instance; the page schemes and the launch listener run on it.
    std::unique_ptr<ThreadPoolExecutor> m_executor;
    std::unique_ptr<SingleInstanceGuard> m_guard;
    files::FsScope m_fs_scope;
    files::AssetScope m_asset_scope;
    PlatformServices m_services;

    GObjectPtr<WebKitWebContext> m_context;
    // Made at the end of initialise and released in the destructor.
    GMainLoop* m_loop = nullptr;
    // Passed to _Exit once run leaves the loop.
    int m_exit_status = 0;
    bool m_running = false;

    // create_window adds each window. Removing the last one posts an exit request with no code.
    WindowList m_windows;
    std::unique_ptr<ApplicationMenu> m_menu;
    std::unique_ptr<PageSchemes> m_schemes;
    std::unique_ptr<CommandChannel> m_channel;

    mutable std::mutex m_state_mutex; // m_registry
    std::shared_ptr<SharedRegistry> m_registry;
};

} // namespace quorvel::shell
