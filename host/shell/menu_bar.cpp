// The menu bar: the default menu, installing a menu on every window with its accelerators, and
// what a chosen item does.

#include "manifest/app/app_manifest.h"
#include "shell/accelerator.h"
#include "shell/application_shell.h"
#include "shell/main_thread.h"

#include <algorithm>

namespace quorvel::shell {

Result<app::Menu> GtkApplicationShell::default_menu() const {
    using app::MenuItem;
    using app::StandardItem;
    using app::Submenu;
    auto standard = [](StandardItem kind) { return MenuItem{kind}; };
    app::Menu menu;
    menu.items.push_back(MenuItem{Submenu{
        m_manifest->package.name.empty() ? m_manifest->settings.product_name : m_manifest->package.name,
        {standard(StandardItem::CloseWindow), MenuItem{app::Separator{}}, standard(StandardItem::Quit)}}});
    menu.items.push_back(MenuItem{
        Submenu{"Edycja",
                {standard(StandardItem::Undo), standard(StandardItem::Redo), MenuItem{app::Separator{}},
                 standard(StandardItem::Cut), standard(StandardItem::Copy), standard(StandardItem::Paste),
                 standard(StandardItem::SelectAll)}}});
    menu.items.push_back(MenuItem{Submenu{"Widok", {standard(StandardItem::Fullscreen)}}});
    menu.items.push_back(MenuItem{Submenu{"Okno", {standard(StandardItem::Minimize)}}});
    return menu;
}

Result<void> GtkApplicationShell::set_application_menu(app::Menu menu) {
    // Check every accelerator before anything changes, so a bad menu leaves the old one.
    std::function<Result<void>(const std::vector<app::MenuItem>&)> check =
        [&](const auto& items) -> Result<void> {
        for (const auto& item : items) {
            if (auto* sub = item.submenu()) {
                if (auto inner = check(sub->items); !inner)
                    return inner;
            } else if (auto* custom = std::get_if<app::CustomItem>(&item.kind);
                       custom && !custom->accelerator.empty()) {
                if (auto parsed = parse_accelerator(custom->accelerator); !parsed)
                    return tl::unexpected(std::move(parsed.error()));
            }
        }
        return {};
    };
    if (auto checked = check(menu.items); !checked)
        return checked;
    // The menu bars are the toolkit's: a menu set from another thread is installed on the main one.
    on_main_thread([this, menu = std::make_shared<app::Menu>(std::move(menu))] {
        require_main_thread("setting the application menu");
        m_menu = std::move(*menu);
        std::vector<std::shared_ptr<GtkWindowHandle>> windows;
        {
            std::lock_guard lock(m_state_mutex);
            windows = m_windows;
        }
        for (auto& window : windows)
            if (window->window)
                install_menu_bar(*window);
    });
    return {};
}

void GtkApplicationShell::install_menu_bar(GtkWindowHandle& handle) {
    require_main_thread("installing a menu bar");
    int old_bar = 0;
    if (handle.menu_bar) {
        gtk_widget_get_preferred_height(handle.menu_bar, nullptr, &old_bar);
        gtk_widget_destroy(handle.menu_bar);
    }
    if (handle.accel_group) {
        gtk_window_remove_accel_group(GTK_WINDOW(handle.window), handle.accel_group);
        g_object_unref(handle.accel_group);
    }
    handle.accel_group = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(handle.window), handle.accel_group);
    handle.menu_bar = build_menu(handle, m_menu->items, true);
    gtk_box_pack_start(GTK_BOX(handle.box), handle.menu_bar, FALSE, FALSE, 0);
    gtk_widget_show_all(handle.menu_bar);

    // The menu bar sits inside the window, above the page: the window grows by its height so that
    // the page keeps the area it had, and the limits move with it.
    int bar = 0;
    gtk_widget_get_preferred_height(handle.menu_bar, nullptr, &bar);
    if (bar != old_bar) {
        int width = 0;
        int height = 0;
        gtk_window_get_size(GTK_WINDOW(handle.window), &width, &height);
        handle.apply_size_limits();
        gtk_window_resize(GTK_WINDOW(handle.window), width, std::max(1, height + bar - old_bar));
    }
}

namespace {

const char* standard_text(app::StandardItem kind) {
    switch (kind) {
    case app::StandardItem::Quit:
        return "Zakończ";
    case app::StandardItem::CloseWindow:
        return "Zamknij okno";
    case app::StandardItem::Minimize:
        return "Minimalizuj";
    case app::StandardItem::Fullscreen:
        return "Pełny ekran";
    case app::StandardItem::Undo:
        return "Cofnij";
    case app::StandardItem::Redo:
        return "Ponów";
    case app::StandardItem::Cut:
        return "Wytnij";
    case app::StandardItem::Copy:
        return "Kopiuj";
    case app::StandardItem::Paste:
        return "Wklej";
    case app::StandardItem::SelectAll:
        return "Zaznacz wszystko";
    }
    return "";
}

// What a menu item carries to its "activate" handler.
struct ItemBinding {
    GtkApplicationShell* shell;
    std::weak_ptr<GtkWindowHandle> window;
    app::MenuItem item;
};

} // namespace

GtkWidget* GtkApplicationShell::build_menu(GtkWindowHandle& handle, const std::vector<app::MenuItem>& items,
                                           bool bar) {
    GtkWidget* menu = bar ? gtk_menu_bar_new() : gtk_menu_new();
    for (const auto& item : items) {
        GtkWidget* widget = nullptr;
        if (auto* sub = item.submenu()) {
            widget = gtk_menu_item_new_with_label(sub->title.c_str());
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(handle, sub->items, false));
        } else if (std::holds_alternative<app::Separator>(item.kind)) {
            widget = gtk_separator_menu_item_new();
        } else {
            std::string text;
            std::optional<Accelerator> accelerator;
            bool enabled = true;
            if (auto* custom = std::get_if<app::CustomItem>(&item.kind)) {
                text = custom->text;
                enabled = custom->enabled;
                if (!custom->accelerator.empty())
                    if (auto parsed = parse_accelerator(custom->accelerator))
                        accelerator = *parsed;
            } else {
                auto kind = std::get<app::StandardItem>(item.kind);
                text = standard_text(kind);
                // Editing keys stay with the page's own text fields: those items show no
                // accelerator, which would take the keys away from the page.
                if (kind == app::StandardItem::Quit)
                    accelerator = Accelerator{GDK_KEY_q, GDK_CONTROL_MASK};
            }
            widget = gtk_menu_item_new_with_label(text.c_str());
            gtk_widget_set_sensitive(widget, enabled);
            if (accelerator)
                gtk_widget_add_accelerator(widget, "activate", handle.accel_group, accelerator->key,
                                           accelerator->modifiers, GTK_ACCEL_VISIBLE);
            auto* binding = new ItemBinding{this, handle.weak_from_this(), item};
            g_signal_connect_data(
                widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                    auto* binding = static_cast<ItemBinding*>(data);
                    try {
                        auto window = binding->window.lock();
                        binding->shell->menu_chosen(window.get(), binding->item);
                    } catch (...) {
                    }
                }),
                binding, [](gpointer data, GClosure*) { delete static_cast<ItemBinding*>(data); },
                GConnectFlags(0));
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    return menu;
}

void GtkApplicationShell::menu_chosen(GtkWindowHandle* handle, const app::MenuItem& item) {
    if (auto* custom = std::get_if<app::CustomItem>(&item.kind)) {
        // Menu events reach the listeners in a later turn of the loop, never inside GTK's own
        // activation.
        later_on_main_thread([this, id = custom->id] {
            for (auto& listener : m_registrations.menu_listeners)
                listener(*this, id);
        });
        return;
    }
    auto* kind = std::get_if<app::StandardItem>(&item.kind);
    if (!kind || !handle || !handle->window)
        return;
    // The edit items hand their command to the page's editor.
    static constexpr std::pair<app::StandardItem, const char*> EDITING[] = {
        {app::StandardItem::Undo, WEBKIT_EDITING_COMMAND_UNDO},
        {app::StandardItem::Redo, WEBKIT_EDITING_COMMAND_REDO},
        {app::StandardItem::Cut, WEBKIT_EDITING_COMMAND_CUT},
        {app::StandardItem::Copy, WEBKIT_EDITING_COMMAND_COPY},
        {app::StandardItem::Paste, WEBKIT_EDITING_COMMAND_PASTE},
        {app::StandardItem::SelectAll, WEBKIT_EDITING_COMMAND_SELECT_ALL},
    };
    for (const auto& [editing_item, command] : EDITING) {
        if (*kind == editing_item) {
            if (handle->view)
                webkit_web_view_execute_editing_command(handle->view, command);
            return;
        }
    }
    switch (*kind) {
    case app::StandardItem::Quit:
        post_exit_request(std::nullopt);
        break;
    case app::StandardItem::CloseWindow:
        (void)handle->request_close();
        break;
    case app::StandardItem::Minimize:
        gtk_window_iconify(GTK_WINDOW(handle->window));
        break;
    case app::StandardItem::Fullscreen: {
        GdkWindow* gdk_window = gtk_widget_get_window(handle->window);
        bool full = gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_FULLSCREEN);
        full ? gtk_window_unfullscreen(GTK_WINDOW(handle->window))
             : gtk_window_fullscreen(GTK_WINDOW(handle->window));
        break;
    }
    default:
        break;
    }
}

} // namespace quorvel::shell
