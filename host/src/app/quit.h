#pragma once

// Quitting is a protocol between host and page: the quit item asks window `main` to close so that
// the page can finish writing first, and the exit guard holds the process until the page allows
// the exit.

#include "app/application.h"

#include <atomic>
#include <string_view>

namespace quorvel::app {

inline constexpr std::string_view QUIT_ITEM_ID = "vexa-quit";
inline constexpr std::string_view QUIT_ACCELERATOR = "CmdOrCtrl+Q";

// Set once, by the "allow_exit" command; never reset.
inline std::atomic<bool> EXIT_ALLOWED{false};

// "Zakończ <product>", enabled, CmdOrCtrl+Q.
CustomItem make_quit_item(std::string_view product_name);

// Installs the shell's default menu with the last item of its first submenu replaced by the quit
// item. A menu whose first item is not a submenu (or that has no items) is installed unchanged.
[[nodiscard]] Result<void> quit_through_window(Application& app);

// The application-wide menu-event listener.
void handle_menu_event(Application& app, std::string_view item_id);

// The exit guard: lets through an exit request with a code, any request once the page has allowed
// the exit, and any request when no window is left; otherwise keeps the loop running and asks
// every window to close.
void handle_run_event(Application& app, RunEvent& event);

} // namespace quorvel::app
