// The menu bar: the default menu, installing a menu on every window with its accelerators, and
// what a chosen item does.

#include "shell/menu_bar.h"

#include "shell/accelerator.h"
#include "shell/main_thread.h"

#include <algorithm>

namespace quorvel::shell {

app::Menu ApplicationMenu::default_menu(const manifest::AppManifest& manifest) {
    using app::MenuItem;
    using app::StandardItem;
    using app::Submenu;
    auto standard = [](StandardItem kind) { return MenuItem{kind}; };
    app::Menu menu;
    // The first submenu takes its title from the package name and falls back to the product name
    // only when the package name is empty: a package named "" with product "Notes" gives a first
    // submenu titled "Notes", holding Close window, a separator and Quit.
    menu.items.push_back(MenuItem{Submenu{
        manifest.package.name.empty() ? manifest.settings.product_name : manifest.package.name,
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

Result<void> ApplicationMenu::check(const app::Menu& menu) {
    // The lambda is held in a std::function so it can call itself for nested submenus; it walks
    // depth-first and returns the first accelerator that fails to parse, leaving the rest
    // unchecked.
    std::function<Result<void>(const std::vector<app::MenuItem>&)> check_items =
        [&](const auto& items) -> Result<void> {
        for (const auto& item : items) {
            if (auto* sub = item.submenu()) {
                if (auto inner = check_items(sub->items); !inner)
                    return inner;
            } else if (auto* custom = std::get_if<app::CustomItem>(&item.kind);
                       custom && !custom->accelerator.empty()) {
                // Only custom items with a non-empty accelerator are parsed here; standard items
                // get their keys in build and cannot fail.
                if (auto parsed = parse_accelerator(custom->accelerator); !parsed)
                    return tl::unexpected(std::move(parsed.error()));
            }
        }
        return {};
    };
    return check_items(menu.items);
}

// Each Bar owns one reference to its accelerator group, taken by gtk_accel_group_new in install;
// this drops those left when the menu itself goes away.
ApplicationMenu::~ApplicationMenu() {
    for (const Bar& bar : m_bars)
        g_object_unref(bar.accel_group);
}

// Windows that are no longer alive are skipped, so their bars stay in m_bars until forget is
// called for them.
void ApplicationMenu::set(app::Menu menu, const std::vector<std::shared_ptr<GtkWindowHandle>>& windows) {
    require_main_thread("setting the application menu");
    m_menu = std::move(menu);
    for (const auto& window : windows)
        if (window->alive())
            install(*window);
}

void ApplicationMenu::install(GtkWindowHandle& window) {
    require_main_thread("installing a menu bar");
    // Without a menu from set, new windows get no bar and no accelerator group.
    if (!m_menu)
        return;
    // Forgetting first means reinstalling on the same window detaches and releases its old
    // accelerator group, so each window has at most one entry in m_bars.
    forget(window);
    GtkAccelGroup* accel_group = gtk_accel_group_new();
    m_bars.push_back(Bar{&window, accel_group});
    gtk_window_add_accel_group(window.gtk_window(), accel_group);
    window.set_menu_bar(build(window, accel_group, m_menu->items, true));
}

void ApplicationMenu::forget(const GtkWindowHandle& window) {
    auto bar =
        std::find_if(m_bars.begin(), m_bars.end(), [&](const Bar& bar) { return bar.window == &window; });
    if (bar == m_bars.end())
        return;
    // The window's GtkWindow may already be gone; the group is then only released, not detached.
    if (GtkWindow* gtk_window = window.gtk_window())
        gtk_window_remove_accel_group(gtk_window, bar->accel_group);
    g_object_unref(bar->accel_group);
    m_bars.erase(bar);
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
    ApplicationMenu* menu;
    std::weak_ptr<GtkWindowHandle> window;
    app::MenuItem item;
};

} // namespace

// Recurses for submenus: the top call builds a menu bar, nested calls build plain menus, and every
// item of one window registers its keys in the same accelerator group.
GtkWidget* ApplicationMenu::build(GtkWindowHandle& handle, GtkAccelGroup* accel_group,
                                  const std::vector<app::MenuItem>& items, bool bar) {
    GtkWidget* menu = bar ? gtk_menu_bar_new() : gtk_menu_new();
    for (const auto& item : items) {
        GtkWidget* widget = nullptr;
        if (auto* sub = item.submenu()) {
            widget = gtk_menu_item_new_with_label(sub->title.c_str());
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build(handle, accel_group, sub->items, false));
        } else if (std::holds_alternative<app::Separator>(item.kind)) {
            widget = gtk_separator_menu_item_new();
        } else {
            std::string text;
            std::optional<Accelerator> accelerator;
            bool enabled = true;
            if (auto* custom = std::get_if<app::CustomItem>(&item.kind)) {
                text = custom->text;
                enabled = custom->enabled;
                // An accelerator that does not parse leaves the item without a key rather than
                // failing; check is where such errors are reported.
                if (!custom->accelerator.empty())
                    if (auto parsed = parse_accelerator(custom->accelerator))
                        accelerator = *parsed;
            } else {
                // Neither submenu, separator nor custom item remains, so the kind can only be a
                // standard item.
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
                gtk_widget_add_accelerator(widget, "activate", accel_group, accelerator->key,
                                           accelerator->modifiers, GTK_ACCEL_VISIBLE);
            // One binding per activatable item, freed by the destroy notify when the handler is
            // disconnected; the window is held weakly so a menu that outlives its window hands
            // chosen a null window instead of a dangling one.
            auto* binding = new ItemBinding{this, handle.weak_from_this(), item};
            g_signal_connect_data(
                widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                    auto* binding = static_cast<ItemBinding*>(data);
                    try {
                        auto window = binding->window.lock();
                        binding->menu->chosen(window.get(), binding->item);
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

void ApplicationMenu::chosen(GtkWindowHandle* handle, const app::MenuItem& item) {
    // Custom items need no window: only their id travels, copied into the posted work, so the item
    // itself may be gone by the time it runs.
    if (auto* custom = std::get_if<app::CustomItem>(&item.kind)) {
        // Menu events reach the listeners in a later turn of the loop, never inside GTK's own
        // activation.
        later_on_main_thread([this, id = custom->id] { m_actions.custom_chosen(id); });
        return;
    }
    auto* kind = std::get_if<app::StandardItem>(&item.kind);
    // Every standard item, Quit included, needs a live window; a null or dead window makes the
    // choice do nothing.
    if (!kind || !handle || !handle->alive())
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
            // Without a web view the editing item is still consumed here and does nothing, rather
            // than falling through to the switch.
            if (handle->view())
                webkit_web_view_execute_editing_command(handle->view(), command);
            return;
        }
    }
    switch (*kind) {
    case app::StandardItem::Quit:
        m_actions.quit();
        break;
    case app::StandardItem::CloseWindow:
        (void)handle->request_close();
        break;
    case app::StandardItem::Minimize:
        handle->minimize();
        break;
    case app::StandardItem::Fullscreen:
        handle->toggle_fullscreen();
        break;
    default:
        break;
    }
}

} // namespace quorvel::shell
