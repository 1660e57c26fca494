#pragma once

// Window `main` and its kin: a window with its widgets, its web view and the page's close
// listeners, and the list of the application's windows. Internal to the shell.

#include "app/application.h"
#include "manifest/app/app_manifest.h"
#include "shell/compat.h"

#include <cstdint>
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
    // The application's name, for the texts the window shows besides its title.
    std::string application_name;
    // Test hosts: the page's console messages go to standard output.
    bool console_to_stdout = false;
    // Called on the main thread once the window's widgets are gone.
    std::function<void(class GtkWindowHandle&)> destroyed;
    // Called on the main thread when the user closes the application over a page that does not
    // answer: the process ends with status 0.
    std::function<void()> end_application;
};

// One window of the application. It owns its widgets; all of them are touched on the main thread
// only, and the operations of `app::Window` post themselves there.
class GtkWindowHandle final : public app::Window, public std::enable_shared_from_this<GtkWindowHandle> {
  public:
    // Makes the window with its web view, not yet shown; `open` then loads its page and shows it
    // as `window_spec` says. Main thread.
    static std::shared_ptr<GtkWindowHandle> create(const manifest::WindowSpec& window_spec,
                                                   WindowSetup setup);
    void open(const manifest::WindowSpec& window_spec);

    // Any thread: away from the main thread each operation is posted there. The two requests act
    // in a later turn of the main loop wherever they are made, never inside their caller.
    std::string label() const override { return m_label; }
    Result<void> unminimize() override;
    Result<void> show() override;
    Result<void> focus() override;
    // As the window's own close control: the page hears of it and decides when it listens.
    Result<void> request_close() override;
    // The window goes without asking the page.
    void request_destroy();

    // Main thread only below.
    bool alive() const { return m_window != nullptr; }
    GtkWindow* gtk_window() const { return m_window ? GTK_WINDOW(m_window) : nullptr; }
    WebKitWebView* view() const { return m_view; }

    // Puts `bar` above the page in place of the one before, if any. The window grows by the
    // change in the bar's height so that the page keeps its area, and its limits move with it.
    void set_menu_bar(GtkWidget* bar);

    // The page has registered (+1) or removed (-1) a close-requested handler.
    void change_close_listeners(int change);

    // Ends the page's web process, whatever state it is in: the page goes with its window or with
    // the application.
    void end_page();

    // A launch is being handled: the window's raising operations until `end_launch` carry its
    // startup id, so that the desktop sees the user's action in them.
    void begin_launch(std::string startup_id) { m_launch_startup_id = std::move(startup_id); }
    void end_launch() { m_launch_startup_id.clear(); }

    void minimize();
    void toggle_fullscreen();

  private:
    explicit GtkWindowHandle(std::string label) : m_label(std::move(label)) {}

    Result<void> post(void (*operation)(GtkWindowHandle&));
    void apply_size_limits();
    void adopt_launch_startup_id();
    // A close request reaches the window, from its close control or `request_close`.
    void handle_close_request();
    // The page has taken close request `request` and every one before it.
    void close_request_taken(uint64_t request);
    // Asks about close request `request` after the page has had its time to take it.
    void wait_for_page(uint64_t request);
    // Whether close request `request` is neither taken by the page nor one the user chose to wait
    // for.
    bool still_waiting_for(uint64_t request) const;
    void responsiveness_changed();
    void page_question_opened();
    void page_question_closed();
    // Asks the user whether to wait for a page that has not taken close request `request`.
    void ask_about_frozen_page(uint64_t request);
    void frozen_page_answered(int response);
    void page_ended(WebKitWebProcessTerminationReason reason);
    void page_committed();
    void show_start_page_again();
    void widgets_destroyed();

    const std::string m_label;
    std::function<void(GtkWindowHandle&)> m_destroyed;
    std::function<void()> m_end_application;
    std::string m_application_name;
    GtkWidget* m_window = nullptr;
    GtkWidget* m_box = nullptr;
    GtkWidget* m_menu_bar = nullptr;
    WebKitWebView* m_view = nullptr;
    // How many close-requested handlers the current page has registered.
    int m_close_listeners = 0;
    // Close requests handed to the page, numbered from 1; the last one it has taken, and the last
    // one the user chose to wait for; the dialog that asks whether to wait for a page that does not
    // take them, and the newest request it was raised for.
    uint64_t m_close_requests_sent = 0;
    uint64_t m_close_requests_taken = 0;
    uint64_t m_close_requests_waited = 0;
    GtkWidget* m_frozen_page_dialog = nullptr;
    uint64_t m_frozen_page_request = 0;
    // How many questions of the page's own (alert, confirm, prompt) are open.
    int m_page_questions = 0;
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
