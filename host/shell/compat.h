#pragma once

// The one place where GTK, GLib and WebKitGTK versions differ for the shell. Built and measured on
// GTK 3.24 with WebKitGTK 4.1 (2.50); older releases are not supported.

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <webkit2/webkit2.h>

#if !WEBKIT_CHECK_VERSION(2, 40, 0)
#error "the window shell needs WebKitGTK 4.1 at 2.40 or later (evaluate_javascript, request bodies)"
#endif

#include <memory>

namespace quorvel::shell {

// Owns one reference to a GObject.
struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object)
            g_object_unref(object);
    }
};
template <class T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes a new reference.
template <class T> GObjectPtr<T> retain(T* object) {
    return GObjectPtr<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

} // namespace quorvel::shell
