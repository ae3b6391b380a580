/*
 * Reads the X window id from a widget's GdkWindow, which exists only once the widget is realized;
 * a null widget gives 0 too.
 */
#include "desktop/shell/native_window.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace qv::desktop::shell {

uint64_t nativeId(GtkWidget* window) {
#ifdef GDK_WINDOWING_X11
    GdkWindow* gw = window ? gtk_widget_get_window(window) : nullptr;
    if (gw && GDK_IS_X11_WINDOW(gw)) return static_cast<uint64_t>(gdk_x11_window_get_xid(gw));
#else
    (void)window;
#endif
    return 0;
}

}  // namespace qv::desktop::shell
