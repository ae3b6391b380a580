// The X11 id of a shown GTK window, kept apart because Xlib's macros (Status, None, Bool)
// clash with the project's names.
#pragma once

#include <cstdint>

typedef struct _GtkWidget GtkWidget;

namespace qv::desktop::shell {

// 0 when the widget is not realized or not on X11. Main thread.
uint64_t nativeId(GtkWidget* window);

}  // namespace qv::desktop::shell
