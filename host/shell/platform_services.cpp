/*
 * Assembles the shell's platform services: GTK dialogs, the system opener and the file-operation
 * handler.
 */
#include "shell/platform_services.h"

#include "shell/dialogs.h"
#include "shell/fs_plugin.h"
#include "shell/opener.h"

namespace quorvel::shell {

// Each call builds a fresh set with every member filled, and no path here returns a failure.
Result<PlatformServices> make_platform_services(app::Application&) {
    PlatformServices services;
    services.dialogs = std::make_unique<GtkDialogs>();
    services.opener = std::make_unique<SystemOpener>();
    services.fs_operation = handle_fs_operation;
    return services;
}

} // namespace quorvel::shell
