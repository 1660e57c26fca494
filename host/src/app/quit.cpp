/*
 * Builds the quit menu item and splices it into the shell's default menu. It also handles the quit
 * protocol's events: a click on the quit item asks window main to close or else exits with 0, and
 * an exit request without a code is held until EXIT_ALLOWED is set or no window remains.
 */
#include "app/quit.h"

#include "manifest/app/app_manifest.h"

#include <string>

namespace quorvel::app {

CustomItem make_quit_item(std::string_view product_name) {
    return CustomItem{
        .id = std::string(QUIT_ITEM_ID),
        .text = "Zakończ " + std::string(product_name),
        .enabled = true,
        .accelerator = std::string(QUIT_ACCELERATOR),
    };
}

Result<void> quit_through_window(Application& app) {
    // A failure to get the default menu is passed back as it is, and no menu is installed.
    auto menu = app.default_menu();
    if (!menu)
        return tl::unexpected(std::move(menu.error()));

    if (!menu->items.empty()) {
        // Only the first top-level entry is edited; later submenus stay as offered, even ones that
        // hold a standard Quit item.
        if (Submenu* first = menu->items.front().submenu()) {
            // The last item of the first submenu is the one replaced; an empty submenu simply
            // gains the quit item.
            if (!first->items.empty())
                first->items.pop_back();
            first->items.push_back(MenuItem{make_quit_item(app.manifest().package.name)});
        }
    }
    return app.set_application_menu(std::move(*menu));
}

void handle_menu_event(Application& app, std::string_view item_id) {
    if (item_id != QUIT_ITEM_ID)
        return;
    // With no window labelled main there is no page to ask, so the process exits with status 0
    // directly.
    if (auto window = app.find_window("main")) {
        // Whether the request could be posted does not matter: the page decides what happens.
        (void)window->request_close();
        return;
    }
    app.exit(0);
}

void handle_run_event(Application& app, RunEvent& event) {
    if (event.kind != RunEvent::Kind::ExitRequested)
        return;
    // An engaged code passes whatever its value, 0 included.
    if (event.exit_code)
        return;
    if (EXIT_ALLOWED.load())
        return;
    auto windows = app.windows();
    if (windows.empty())
        return;
    // The exit is prevented before any close request goes out, so the loop stays alive even if
    // every request fails.
    event.prevent_exit();
    for (auto& window : windows)
        (void)window->request_close();
}

} // namespace quorvel::app
