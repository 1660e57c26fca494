// The engine's defaults. Window `main` is an application window, not a browser: the page reaches
// the network and the disk only through the host's commands and the file-access plugin. WebKit's
// defaults open other roads; each rule below says which the shell closes and which it keeps.

#include "shell/engine_defaults.h"

#include "shell/admission.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

namespace quorvel::shell {

namespace {

// ---- Navigation and new windows ----------------------------------------------------------------
// Window `main` shows the application's own pages only (`own_page_path` decides which they are).
// Every navigation elsewhere (a link, a form, `location.href`, a dropped address) is refused and the
// page stays as it is: web links have their own road through the host. A page never opens a second
// window. A sub-frame may hold about:srcdoc, whose document takes the page's own origin and policy.
// WebKit's decision does not say which frame navigates, so the window gives a main frame that
// commits anything but an own page (about:srcdoc is the only one that can get there) the start page
// again at once.
gboolean decide_navigation(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                           gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && (is_own_page(std::string_view(uri)) || std::string_view(uri) == "about:srcdoc"))
        return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void refuse_other_pages(WebKitWebView* view) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_navigation), nullptr);
    g_signal_connect(
        view, "create",
        G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
        nullptr);
}

// ---- The context menu --------------------------------------------------------------------------
// WebKit's menu keeps the items that edit or copy and the media controls: cut, copy, paste, delete
// and select all; spelling suggestions and the input methods of editable fields; copying a link's
// address, a picture or a picture's address; and play, pause, mute and show controls. Every item
// that opens, downloads, saves or navigates (back, forward, stop, reload), opens a new window or
// inspects is dropped, and so is any item this list does not name, so that an item a later WebKit
// adds stays out until someone has weighed it. A menu left with nothing is not shown.
bool edits_copies_or_plays(WebKitContextMenuItem* item) {
    switch (webkit_context_menu_item_get_stock_action(item)) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY:
    case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PAUSE:
    case WEBKIT_CONTEXT_MENU_ACTION_MEDIA_MUTE:
    case WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_CONTROLS:
        return true;
    default:
        return false;
    }
}

// Drops from WebKit's menu every item that does not edit, copy or play, with the separators that no
// longer stand between two kept items. True when nothing is left and no menu is to be shown.
bool keep_edit_copy_and_media_items(WebKitContextMenu* menu) {
    std::vector<WebKitContextMenuItem*> items;
    for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next)
        items.push_back(WEBKIT_CONTEXT_MENU_ITEM(item->data));
    std::vector<WebKitContextMenuItem*> kept;
    for (WebKitContextMenuItem* item : items) {
        if (webkit_context_menu_item_is_separator(item)) {
            if (!kept.empty() && !webkit_context_menu_item_is_separator(kept.back()))
                kept.push_back(item);
        } else if (edits_copies_or_plays(item)) {
            kept.push_back(item);
        }
    }
    if (!kept.empty() && webkit_context_menu_item_is_separator(kept.back()))
        kept.pop_back();
    for (WebKitContextMenuItem* item : items)
        if (std::find(kept.begin(), kept.end(), item) == kept.end())
            webkit_context_menu_remove(menu, item);
    return kept.empty();
}

void trim_context_menu(WebKitWebView* view) {
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) -> gboolean {
                         try {
                             return keep_edit_copy_and_media_items(menu);
                         } catch (...) {
                             return TRUE;
                         }
                     }),
                     nullptr);
}

// ---- Downloads ---------------------------------------------------------------------------------
// Every download the engine starts, whatever started it, is cancelled before it has a destination:
// no engine road creates, replaces or removes a file. The host's "fetch_image" and "save_file" are
// the only roads to the disk and the web besides the file-access plugin. Cancelled at once, and
// again should WebKit still ask where the file is to go.
void refuse_download(WebKitDownload* download) {
    g_signal_connect(download, "decide-destination",
                     G_CALLBACK(+[](WebKitDownload* download, char*, gpointer) -> gboolean {
                         webkit_download_cancel(download);
                         return TRUE;
                     }),
                     nullptr);
    webkit_download_cancel(download);
}

// ---- The history cache -------------------------------------------------------------------------
// WebKit keeps a page the user leaves in its back/forward cache and brings it back, scripts and all,
// without loading it. The shell counts a page's close handlers from its commit on, and a page
// restored from the cache would come back with its handlers but without their count: the close
// control would then end the application without asking it. An application window has no use for
// that cache: a page reached through the history is loaded again and registers its handlers anew.
void load_pages_from_the_history_again(WebKitWebView* view) {
    webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(view), FALSE);
}

// ---- Printing ----------------------------------------------------------------------------------
// `window.print()` opens GTK's print dialog, whose "Print to File" writes a file where the user
// names it. The workspace prints its chronicles to PDF that way: this road is the user's own and
// the engine's default is kept as it is.

// ---- Drops -------------------------------------------------------------------------------------
// With the shell's own handling of drops switched on, files and links dragged onto the window from
// elsewhere are the shell's: the web view never sees them, so it can neither load what was dropped
// nor hand it to the page. Text dragged from elsewhere, and every drag that starts inside the page,
// stays with the web view and the page's own drag-and-drop events.
bool offers_addresses(GdkDragContext* context) {
    static constexpr std::string_view ADDRESS_TARGETS[] = {"text/uri-list", "_NETSCAPE_URL",
                                                           "text/x-moz-url"};
    for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next) {
        g_autofree char* name = gdk_atom_name(GDK_POINTER_TO_ATOM(target->data));
        for (std::string_view address : ADDRESS_TARGETS)
            if (name && address == name)
                return true;
    }
    return false;
}

bool drop_is_the_shells(GtkWidget* view, GdkDragContext* context) {
    return gtk_drag_get_source_widget(context) != view && offers_addresses(context);
}

void take_drops(WebKitWebView* view) {
    g_signal_connect(
        view, "drag-motion",
        G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, int, int, guint time) -> gboolean {
            if (!drop_is_the_shells(widget, context))
                return FALSE;
            gdk_drag_status(context, GdkDragAction(0), time);
            return TRUE;
        }),
        nullptr);
    g_signal_connect(view, "drag-leave", G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, guint) {
                         if (drop_is_the_shells(widget, context))
                             g_signal_stop_emission_by_name(widget, "drag-leave");
                     }),
                     nullptr);
    g_signal_connect(
        view, "drag-drop",
        G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, int, int, guint time) -> gboolean {
            if (!drop_is_the_shells(widget, context))
                return FALSE;
            gtk_drag_finish(context, FALSE, FALSE, time);
            return TRUE;
        }),
        nullptr);
}

// ---- The page's questions ----------------------------------------------------------------------
// `alert`, `confirm`, `prompt` and the question whether to leave a page are the page's own: the
// engine's dialog, drawn inside the view, is kept, and the page gets the user's answer. WebKit
// does not say when that dialog closes, so its default handling is wrapped: the dialog is the
// widget the default handling adds to the view, and it is destroyed once answered or dismissed.
// A question outlives its page when the page's web process ends: WebKit leaves it over the page
// shown next, where an answer would reach no one, so the shell closes it then.
struct OpenQuestions {
    PageQuestionWatch watch;
    std::vector<GtkWidget*> widgets;
};
using Questions = std::shared_ptr<OpenQuestions>;

// Connects `handler` to `signal` of `instance` with its own hold on `questions`.
void connect_with(gpointer instance, const char* signal, GCallback handler, const Questions& questions) {
    g_signal_connect_data(
        instance, signal, handler, new Questions(questions),
        [](gpointer held, GClosure*) { delete static_cast<Questions*>(held); }, GConnectFlags(0));
}

std::vector<GtkWidget*> widgets_inside(WebKitWebView* view) {
    std::vector<GtkWidget*> widgets;
    gtk_container_forall(
        GTK_CONTAINER(view),
        [](GtkWidget* widget, gpointer found) {
            static_cast<std::vector<GtkWidget*>*>(found)->push_back(widget);
        },
        &widgets);
    return widgets;
}

void question_closed(GtkWidget* widget, gpointer held) {
    try {
        OpenQuestions& questions = **static_cast<Questions*>(held);
        std::erase(questions.widgets, widget);
        questions.watch.closed();
    } catch (...) {
    }
}

gboolean show_page_question(WebKitWebView* view, WebKitScriptDialog* question, gpointer held) {
    auto show = WEBKIT_WEB_VIEW_GET_CLASS(view)->script_dialog;
    if (!show)
        return FALSE;
    bool shown = false;
    gboolean handled = FALSE;
    try {
        const Questions& questions = *static_cast<Questions*>(held);
        const std::vector<GtkWidget*> before = widgets_inside(view);
        handled = show(view, question);
        shown = true;
        for (GtkWidget* widget : widgets_inside(view)) {
            if (std::find(before.begin(), before.end(), widget) != before.end())
                continue;
            questions->widgets.push_back(widget);
            questions->watch.opened();
            connect_with(widget, "destroy", G_CALLBACK(question_closed), questions);
            break;
        }
        return handled;
    } catch (...) {
        // Out of memory: the question is shown all the same, by the engine's own handling when it
        // has not been asked yet.
        return shown ? handled : FALSE;
    }
}

void close_questions_of_ended_page(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer held) {
    try {
        const Questions& questions = *static_cast<Questions*>(held);
        for (GtkWidget* widget : std::vector<GtkWidget*>(questions->widgets))
            gtk_widget_destroy(widget);
    } catch (...) {
    }
}

} // namespace

void apply_engine_defaults(WebKitWebContext* context) {
    g_signal_connect(context, "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                         try {
                             refuse_download(download);
                         } catch (...) {
                         }
                     }),
                     nullptr);
}

void apply_engine_defaults(WebKitWebView* view, bool shell_takes_drops) {
    refuse_other_pages(view);
    trim_context_menu(view);
    load_pages_from_the_history_again(view);
    if (shell_takes_drops)
        take_drops(view);
}

void watch_page_questions(WebKitWebView* view, PageQuestionWatch watch) {
    auto questions = std::make_shared<OpenQuestions>(OpenQuestions{std::move(watch), {}});
    connect_with(view, "script-dialog", G_CALLBACK(show_page_question), questions);
    connect_with(view, "web-process-terminated", G_CALLBACK(close_questions_of_ended_page), questions);
}

} // namespace quorvel::shell
