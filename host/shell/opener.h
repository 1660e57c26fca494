#pragma once

// The system's opener on Linux desktops.

#include "files/platform.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace quorvel::shell {

// Reveal: the file manager's freedesktop "org.freedesktop.FileManager1.ShowItems" call over the
// session bus (asynchronous, not awaited), falling back to `xdg-open` on the parent folder when
// no session bus is configured or the call fails. Open a link: `xdg-open <href>`.
class SystemOpener final : public files::Opener {
  public:
    [[nodiscard]] Result<void> reveal(const std::filesystem::path& path) override;
    [[nodiscard]] Result<void> open_url(const std::string& href) override;
};

// Starts the program `argv[0]`, looked up on PATH, with the arguments one by one (no shell), in a
// session of its own with default signal handling and standard input from /dev/null. Does not
// wait: a background thread reaps it, so no zombie remains. Fails with the system error text
// when it cannot be started.
[[nodiscard]] Result<pid_t> spawn_detached(const std::vector<std::string>& argv);

// Whether a session bus address is known without starting one (GLib would otherwise try to
// launch a bus of its own).
bool session_bus_configured();

} // namespace quorvel::shell
