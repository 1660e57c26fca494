#pragma once

// The command channel: page calls on ipc://localhost/<command>, checked, routed to the host's
// commands or the shell's own operations, and answered exactly once. Internal to the shell.

#include "app/application.h"
#include "shell/compat.h"
#include "shell/gtk_shell.h"
#include "shell/window.h"

#include <functional>
#include <vector>

namespace quorvel::shell {

class CommandChannel {
  public:
    struct Routes {
        // The host's commands: false when the command is not one of them.
        std::function<bool(app::Application&, app::CommandCall)> command_handler;
        // The file-access plugin's operations, when the plugin is on.
        FsOperationHandler fs_operation;
        bool file_access = false;
    };
    CommandChannel(app::Application& app, const WindowList& windows, Routes routes)
        : m_app(app), m_windows(windows), m_routes(std::move(routes)) {}

    // Main thread only below.
    void serve(WebKitURISchemeRequest* request);
    // The setup step has returned: calls that waited for it are handled now, in order.
    void setup_done();

  private:
    void handle_call(const std::shared_ptr<GtkWindowHandle>& window, app::CommandCall call);
    void handle_shell_operation(const std::shared_ptr<GtkWindowHandle>& window, app::CommandCall call);

    app::Application& m_app;
    const WindowList& m_windows;
    Routes m_routes;
    // Page calls that arrive before the setup step has returned wait here, in order.
    bool m_setup_done = false;
    std::vector<std::function<void()>> m_waiting_calls;
};

} // namespace quorvel::shell
