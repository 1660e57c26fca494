#pragma once

// The application menu: the default menu, one menu bar with its accelerators on every window, and
// what a chosen item does. Internal to the shell.

#include "app/application.h"
#include "manifest/app/app_manifest.h"
#include "shell/compat.h"
#include "shell/window.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::shell {

class ApplicationMenu {
  public:
    struct Actions {
        // A custom item was chosen: its id, in a later turn of the loop.
        std::function<void(const std::string&)> custom_chosen;
        // The quit item was chosen.
        std::function<void()> quit;
    };
    explicit ApplicationMenu(Actions actions) : m_actions(std::move(actions)) {}
    ~ApplicationMenu();
    ApplicationMenu(const ApplicationMenu&) = delete;
    ApplicationMenu& operator=(const ApplicationMenu&) = delete;

    static app::Menu default_menu(const manifest::AppManifest& manifest);
    // Whether every accelerator of `menu` can be read, before anything changes.
    [[nodiscard]] static Result<void> check(const app::Menu& menu);

    // Main thread only below.
    // Makes `menu` the application menu and puts it on every window of `windows`.
    void set(app::Menu menu, const std::vector<std::shared_ptr<GtkWindowHandle>>& windows);
    // Puts the application menu, if one is set, on a new window.
    void install(GtkWindowHandle& window);
    // The window is gone: its accelerators go with it.
    void forget(const GtkWindowHandle& window);

  private:
    // One window's menu bar and the accelerator group its items use.
    struct Bar {
        const GtkWindowHandle* window;
        GtkAccelGroup* accel_group;
    };

    GtkWidget* build(GtkWindowHandle& window, GtkAccelGroup* accel_group,
                     const std::vector<app::MenuItem>& items, bool bar);
    void chosen(GtkWindowHandle* window, const app::MenuItem& item);

    Actions m_actions;
    std::optional<app::Menu> m_menu;
    std::vector<Bar> m_bars;
};

} // namespace quorvel::shell
