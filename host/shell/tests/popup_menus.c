/* Lists the popup menus on the X screen, one line each: "<window id> <x> <y> <width> <height>
 * <picture>", where <picture> is a hash of the menu's pixels as they are on screen. The GUI tests
 * find a context menu with it and see which item is highlighted without reading any text.
 *
 * usage: popup_menus */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdint.h>
#include <stdio.h>

static int is_popup_menu(Display* display, Window window, Atom type, Atom popup_menu) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = NULL;
    int found = 0;
    if (XGetWindowProperty(display, window, type, 0, 16, False, XA_ATOM, &actual, &format, &count, &after,
                           &data) == Success &&
        data) {
        for (unsigned long i = 0; i < count && format == 32; i++)
            found |= ((Atom*)data)[i] == popup_menu;
        XFree(data);
    }
    return found;
}

/* FNV-1a over the visible pixels. */
static uint64_t picture_of(Display* display, Window window, int width, int height) {
    XImage* image = XGetImage(display, window, 0, 0, (unsigned)width, (unsigned)height, AllPlanes, ZPixmap);
    uint64_t hash = 1469598103934665603ull;
    if (!image)
        return 0;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            unsigned long pixel = XGetPixel(image, x, y);
            for (int byte = 0; byte < 4; byte++) {
                hash ^= (pixel >> (8 * byte)) & 0xff;
                hash *= 1099511628211ull;
            }
        }
    XDestroyImage(image);
    return hash;
}

int main(void) {
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
    Atom popup_menu = XInternAtom(display, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
    Window root = DefaultRootWindow(display), parent = None, *windows = NULL;
    unsigned int count = 0;
    if (!XQueryTree(display, root, &root, &parent, &windows, &count)) {
        fprintf(stderr, "cannot list the windows\n");
        return 1;
    }
    for (unsigned int i = 0; i < count; i++) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, windows[i], &attributes) || attributes.map_state != IsViewable ||
            !is_popup_menu(display, windows[i], type, popup_menu))
            continue;
        printf("%lu %d %d %d %d %016llx\n", (unsigned long)windows[i], attributes.x, attributes.y,
               attributes.width, attributes.height,
               (unsigned long long)picture_of(display, windows[i], attributes.width, attributes.height));
    }
    if (windows)
        XFree(windows);
    XCloseDisplay(display);
    return 0;
}
