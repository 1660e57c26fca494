#pragma once

// The platform services of the shell's two plugins: the native dialogs and the system opener
// (native-dialog plugin, used by the folder and save commands) and the file-access plugin's
// operations.

#include "app/application.h"
#include "files/platform.h"
#include "shell/gtk_shell.h"

#include <memory>

namespace quorvel::shell {

struct PlatformServices {
    std::unique_ptr<files::Dialogs> dialogs;
    std::unique_ptr<files::Opener> opener;
    FsOperationHandler fs_operation;
};

// Made once, on the main thread, after GTK is initialised.
[[nodiscard]] Result<PlatformServices> make_platform_services(app::Application& app);

} // namespace quorvel::shell
