/* The smallest WebKitGTK program that shows a page from disk in a window: the yardstick for the
 * host's start-up. Prints "dom ready" when the page's DOMContentLoaded fires. */
#include <stdio.h>
#include <webkit2/webkit2.h>

/* Runs when the page posts to the "bench" handler; only the message's arrival is reported, not its
   content. */
static void on_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
    (void)manager;
    (void)result;
    (void)data;
    printf("dom ready\n");
    /* Flushing sends the line at once even when stdout is a pipe, where it would otherwise wait in
       a buffer. */
    fflush(stdout);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <file URL>\n", argv[0]);
        return 2;
    }
    gtk_init(&argc, &argv);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    /* The name "bench" has to agree with the signal detail below and with messageHandlers.bench in
       the injected script. */
    webkit_user_content_manager_register_script_message_handler(content, "bench");
    g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_message), NULL);
    /* Injected at document start, so the listener is in place before DOMContentLoaded can fire. */
    WebKitUserScript* script = webkit_user_script_new(
        "document.addEventListener('DOMContentLoaded', () => "
        "window.webkit.messageHandlers.bench.postMessage(1));",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    gtk_container_add(GTK_CONTAINER(window), view);
    /* Closing the window ends gtk_main, and main returns 0. */
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
