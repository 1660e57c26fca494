#pragma once

// The GTK 3 + WebKitGTK 4.1 window shell: implements the host's shell interfaces. The host's rules
// come from elsewhere: admission from `PageGrants`, the page's files from the `AssetTable`, every
// decision about quitting from the host's handlers. What the shell decides itself is only what
// exists nowhere but in the toolkit and the engine: the engine's defaults for the application's
// windows and which pages may call the host at all.

#include "app/startup.h"

#include <functional>
#include <memory>

namespace quorvel::shell {

struct HostOptions {
    // Test hosts only: every console message of the page is written to standard output, one per
    // line.
    bool console_to_stdout = false;
};

// The file-access plugin as the shell reaches it: answers one admitted "fs.*" operation.
using FsOperationHandler = std::function<void(app::Application&, app::CommandCall)>;

class GtkShellDescription final : public app::ShellDescription {
  public:
    explicit GtkShellDescription(HostOptions options = {}) : m_options(options) {}

    void add_single_instance(
        std::function<void(app::Application&, std::vector<std::string>, std::string)> on_launch) override;
    void add_file_access_plugin() override;
    void add_dialog_plugin() override;
    void set_setup(std::function<Result<void>(app::Application&)> setup) override;
    void add_menu_listener(std::function<void(app::Application&, std::string_view)> listener) override;
    void set_command_handler(std::function<bool(app::Application&, app::CommandCall)> handler) override;

    [[nodiscard]] Result<std::unique_ptr<app::Shell>> build(manifest::AppManifest manifest) override;

    struct Registrations {
        std::function<void(app::Application&, std::vector<std::string>, std::string)> on_launch;
        bool file_access = false;
        bool dialogs = false;
        std::function<Result<void>(app::Application&)> setup;
        std::vector<std::function<void(app::Application&, std::string_view)>> menu_listeners;
        std::function<bool(app::Application&, app::CommandCall)> command_handler;
    };

  private:
    HostOptions m_options;
    Registrations m_registrations;
};

// The URL of a page of the application's own origin.
inline constexpr const char* APP_SCHEME = "quorvel";
inline constexpr const char* APP_ORIGIN = "quorvel://app";
inline constexpr const char* IPC_SCHEME = "ipc";
// Files of the folders granted at run time: asset://localhost/<absolute path, percent-encoded>.
inline constexpr const char* ASSET_SCHEME = "asset";

} // namespace quorvel::shell
