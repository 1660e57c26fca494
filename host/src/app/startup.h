#pragma once

// Start-up of the host: the shell description, the application description built on a thread of
// its own, the setup step and the single-instance callback.

#include "manifest/app/app_manifest.h"
#include "app/application.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::app {

inline constexpr size_t MANIFEST_THREAD_STACK = 8 * 1024 * 1024;
inline constexpr int FATAL_EXIT_STATUS = 101;
inline constexpr std::string_view UNKNOWN_PATH = "unknown path";

// The shell once built: it runs the event loop on the calling thread until an exit request goes
// through, and gives back the exit status. It fails only when the setup hook fails, with the
// shell's text for that (see `setup_hook_error`).
class Shell {
  public:
    virtual ~Shell() = default;
    [[nodiscard]] virtual Result<int> run(std::function<void(Application&, RunEvent&)> on_run_event) = 0;
};

// What the host registers with the window shell, in the order it registers it.
class ShellDescription {
  public:
    virtual ~ShellDescription() = default;
    virtual void add_single_instance(
        std::function<void(Application&, std::vector<std::string> args, std::string cwd)> on_launch) = 0;
    virtual void add_file_access_plugin() = 0;
    virtual void add_dialog_plugin() = 0;
    virtual void set_setup(std::function<Result<void>(Application&)> setup) = 0;
    virtual void add_menu_listener(std::function<void(Application&, std::string_view item_id)> listener) = 0;
    virtual void set_command_handler(std::function<bool(Application&, CommandCall)> handler) = 0;

    // Initialises the plugins in registration order. A null shell means that this launch has
    // handed over to the running instance and must end with status 0.
    [[nodiscard]] virtual Result<std::unique_ptr<Shell>> build(manifest::AppManifest manifest) = 0;
};

// The shell's text for a failed setup hook.
Error setup_hook_error(const Error& cause);

// Runs `body` on a new thread with a stack of `stack_size` bytes and joins it.
using ThreadStarter = std::function<Result<void>(size_t stack_size, std::function<void()> body)>;
[[nodiscard]] Result<void> run_on_thread_with_stack(size_t stack_size, std::function<void()> body);

struct StartupHooks {
    std::function<Result<manifest::AppManifest>(assets::AssetTable)> build_manifest =
        manifest::build_app_manifest;
    ThreadStarter start_thread = run_on_thread_with_stack;
};

// The whole life of the host. Returns the process's exit status: 0 after a normal end or a
// hand-over, 101 after a fatal start-up error (written to standard error).
[[nodiscard]] int run(ShellDescription& shell, assets::AssetTable table, const StartupHooks& hooks = {});

// The setup hook: loads the `Registry`, keeps it as managed state and installs the menu.
[[nodiscard]] Result<void> setup_app(Application& app);

// The single-instance callback: brings window `main` to the front. The later launch's arguments
// and working directory are ignored.
void focus_main_window(Application& app, const std::vector<std::string>& args, const std::string& cwd);

// Where the per-user application-data folder comes from.
struct UserDirs {
    std::optional<std::string> xdg_data_home; // $XDG_DATA_HOME
    std::optional<std::string> home;          // $HOME
    std::optional<std::string> account_home;  // the user database's home folder

    static UserDirs of_process();
};

// $XDG_DATA_HOME/<id> when that is an absolute path, else <home>/.local/share/<id> with home from
// the environment or else the user database; "unknown path" when neither is known.
[[nodiscard]] Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier,
                                                                 const UserDirs& dirs);

} // namespace quorvel::app
