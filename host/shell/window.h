#pragma once

// Window `main` and its kin: a window with its widgets, its web view and the page's close
// listeners, and the list of the application's windows. Internal to the shell.

#include "app/application.h"
#include "manifest/app/app_manifest.h"
#include "shell/compat.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::shell {

// What a new window takes from the application.
struct WindowSetup {
    WebKitWebContext* context = nullptr;
    const manifest::WindowIcon* icon = nullptr;
    // Test hosts: the page's console messages go to standard output.
    bool console_to_stdout = false;
    // Called on the main thread once the window's widgets are gone.
    std::function<void(class GtkWindowHandle&)> destroyed;
};

// One window of the application. It owns its widgets; all of them are touched on the main thread
// only, and the operations of `app::Window` post themselves there.
class GtkWindowHandle final : public app::Window, public std::enable_shared_from_this<GtkWindowHandle> {
  public:
    // Makes the window with its web view, not yet shown; `open` then loads its page and shows it
    // as `window_spec` says.
    static std::shared_ptr<GtkWindowHandle> create(const manifest::WindowSpec& window_spec,
                                                   WindowSetup setup);
    void open(const manifest::WindowSpec& window_spec);

    std::string label() const override { return m_label; }
    Result<void> unminimize() override;
    Result<void> show() override;
    Result<void> focus() override;
    Result<void> request_close() override;

    // Main thread only below.
    bool alive() const { return m_window != nullptr; }
    GtkWindow* gtk_window() const { return m_window ? GTK_WINDOW(m_window) : nullptr; }
    WebKitWebView* view() const { return m_view; }

    // Puts `bar` above the page in place of the one before, if any. The window grows by the
    // change in the bar's height so that the page keeps its area, and its limits move with it.
    void set_menu_bar(GtkWidget* bar);

    // The page has registered (+1) or removed (-1) a close-requested handler.
    void change_close_listeners(int change);

    // A launch is being handled: the window's raising operations until `end_launch` carry its
    // startup id, so that the desktop sees the user's action in them.
    void begin_launch(std::string startup_id) { m_launch_startup_id = std::move(startup_id); }
    void end_launch() { m_launch_startup_id.clear(); }

    void minimize();
    void toggle_fullscreen();
    // Raises the close request: the page decides when it listens, else the window goes.
    void close_requested();
    void destroy();

  private:
    explicit GtkWindowHandle(std::string label) : m_label(std::move(label)) {}

    Result<void> post(void (*operation)(GtkWindowHandle&));
    void apply_size_limits();
    void adopt_launch_startup_id();
    void page_ended();
    void widgets_destroyed();

    const std::string m_label;
    std::function<void(GtkWindowHandle&)> m_destroyed;
    GtkWidget* m_window = nullptr;
    GtkWidget* m_box = nullptr;
    GtkWidget* m_menu_bar = nullptr;
    WebKitWebView* m_view = nullptr;
    // How many close-requested handlers the current page has registered.
    int m_close_listeners = 0;
    // The page's own size limits, without the menu bar.
    std::optional<manifest::Size> m_page_min_size;
    std::optional<manifest::Size> m_page_max_size;
    // The page to show, and when the page's web process ended and it was shown again.
    std::string m_start_uri;
    std::vector<gint64> m_reloads;
    std::string m_launch_startup_id;
    guint32 m_launch_time = GDK_CURRENT_TIME;
};

// The application's windows, from any thread.
class WindowList {
  public:
    void add(std::shared_ptr<GtkWindowHandle> window);
    // True when no window is left.
    bool remove(const GtkWindowHandle& window);
    std::shared_ptr<GtkWindowHandle> find(std::string_view label) const;
    std::shared_ptr<GtkWindowHandle> of_view(WebKitWebView* view) const;
    std::vector<std::shared_ptr<GtkWindowHandle>> all() const;

  private:
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<GtkWindowHandle>> m_windows;
};

} // namespace quorvel::shell
