#include "platform/frame_sync.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace platform {

namespace {

void drop_unless_synced(GtkWidget* toplevel) {
    GdkWindow* window = gtk_widget_get_window(toplevel);
    if (!window || !GDK_IS_X11_WINDOW(window)) return;
    // Answered from GDK's cache where a window manager runs; without one this is the last such
    // round trip the window makes for its frames.
    if (gdk_x11_screen_supports_net_wm_hint(gdk_window_get_screen(window),
                                            gdk_atom_intern_static_string("_NET_WM_FRAME_DRAWN"))) {
        return;
    }
    // Whatever its argument, GTK 3 turns frame sync off here.
    gdk_x11_window_set_frame_sync_enabled(window, FALSE);
}

}  // namespace

void drop_frame_sync_without_window_manager(GtkWidget* toplevel) {
    if (gtk_widget_get_realized(toplevel)) {
        drop_unless_synced(toplevel);
        return;
    }
    g_signal_connect_after(toplevel, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) { drop_unless_synced(w); }),
                           nullptr);
}

}  // namespace platform
