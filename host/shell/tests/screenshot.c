/* Saves the whole X screen as a PNG: the GUI tests keep a picture of the running window. */
#include <gtk/gtk.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        g_printerr("usage: %s <file.png>\n", argv[0]);
        return 2;
    }
    if (!gtk_init_check(&argc, &argv)) {
        g_printerr("cannot open the display\n");
        return 1;
    }
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* picture =
        gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    GError* error = NULL;
    if (!picture || !gdk_pixbuf_save(picture, argv[1], "png", &error, NULL)) {
        g_printerr("cannot save the picture: %s\n", error ? error->message : "no picture");
        return 1;
    }
    g_object_unref(picture);
    return 0;
}
