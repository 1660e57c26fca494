/* A drag source in a window of its own, as another application on the desktop would offer one:
 * "uri" offers an address as text/uri-list and text/plain (an address bar, a chat message), "text"
 * offers plain text alone. The GUI tests drag from it with the pointer. It writes "ready" once its
 * window is shown and "ended" when a drag is over, then quits.
 *
 * usage: drag_source uri|text <value> <x> <y> */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* g_value;
static gboolean g_uri;

static void data_get(GtkWidget* widget, GdkDragContext* context, GtkSelectionData* data, guint info,
                     guint time) {
    (void)widget, (void)context, (void)time;
    if (info == 1) {
        char* uris[] = {(char*)g_value, NULL};
        gtk_selection_data_set_uris(data, uris);
    } else {
        gtk_selection_data_set_text(data, g_value, -1);
    }
}

static void drag_end(GtkWidget* widget, GdkDragContext* context) {
    (void)widget, (void)context;
    printf("ended\n");
    fflush(stdout);
    gtk_main_quit();
}

static gboolean shown(GtkWidget* widget, GdkEvent* event) {
    (void)widget, (void)event;
    printf("ready\n");
    fflush(stdout);
    return FALSE;
}

int main(int argc, char** argv) {
    if (argc != 5 || (strcmp(argv[1], "uri") != 0 && strcmp(argv[1], "text") != 0)) {
        fprintf(stderr, "usage: %s uri|text <value> <x> <y>\n", argv[0]);
        return 2;
    }
    if (!gtk_init_check(&argc, &argv)) {
        fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    g_uri = strcmp(argv[1], "uri") == 0;
    g_value = argv[2];

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "drag source");
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 120);
    gtk_window_move(GTK_WINDOW(window), atoi(argv[3]), atoi(argv[4]));
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(box), gtk_label_new(g_value));
    gtk_container_add(GTK_CONTAINER(window), box);

    GtkTargetEntry uri_targets[] = {
        {"text/uri-list", 0, 1}, {"text/plain;charset=utf-8", 0, 2}, {"text/plain", 0, 2}};
    GtkTargetEntry text_targets[] = {
        {"text/plain;charset=utf-8", 0, 2}, {"text/plain", 0, 2}, {"UTF8_STRING", 0, 2}};
    if (g_uri)
        gtk_drag_source_set(box, GDK_BUTTON1_MASK, uri_targets, G_N_ELEMENTS(uri_targets),
                            GDK_ACTION_COPY | GDK_ACTION_LINK);
    else
        gtk_drag_source_set(box, GDK_BUTTON1_MASK, text_targets, G_N_ELEMENTS(text_targets),
                            GDK_ACTION_COPY | GDK_ACTION_MOVE);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(data_get), NULL);
    g_signal_connect(box, "drag-end", G_CALLBACK(drag_end), NULL);
    g_signal_connect(window, "map-event", G_CALLBACK(shown), NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
