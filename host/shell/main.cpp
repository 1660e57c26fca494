// The host program. It takes no options and does not read its arguments.

#include "app/startup.h"
#include "assets/embedded.h"
#include "shell/gtk_shell.h"

int main() {
    quorvel::shell::HostOptions options;
#ifdef QUORVEL_CONSOLE_TO_STDOUT
    options.console_to_stdout = true;
#endif
    quorvel::shell::GtkShellDescription shell(options);
    return quorvel::app::run(shell, quorvel::assets::embedded_asset_table());
}
