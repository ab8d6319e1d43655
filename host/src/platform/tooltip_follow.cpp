#include "platform/tooltip_follow.h"

namespace platform {

namespace {

struct Follower {
    GdkDisplay* display = nullptr;
    TooltipAsk ask;
    // GTK's tooltip as last seen in a query: it is finalized when GTK drops it.
    GtkTooltip* watched = nullptr;
    guint pending = 0;
};

gboolean ask_again(gpointer data) {
    auto* f = static_cast<Follower*>(data);
    f->pending = 0;
    // What a pointer move does: GTK starts a new tooltip if the pointer is over one.
    gtk_tooltip_trigger_tooltip_query(f->display);
    return G_SOURCE_REMOVE;
}

void on_tooltip_dropped(gpointer data, GObject*) {
    auto* f = static_cast<Follower*>(data);
    f->watched = nullptr;
    if (!f->ask.dropped() || f->pending) return;
    // Not at idle priority, which a page that redraws every frame on a busy machine keeps from
    // running for seconds (as it does GTK's own re-query).
    f->pending = g_idle_add_full(G_PRIORITY_DEFAULT, &ask_again, f, nullptr);
}

gboolean on_query_tooltip(GtkWidget*, gint, gint, gboolean, GtkTooltip* tooltip, gpointer data) {
    auto* f = static_cast<Follower*>(data);
    if (tooltip != f->watched) {
        if (f->watched) g_object_weak_unref(G_OBJECT(f->watched), &on_tooltip_dropped, f);
        f->watched = tooltip;
        g_object_weak_ref(G_OBJECT(tooltip), &on_tooltip_dropped, f);
    }
    return FALSE;  // the view answers
}

gboolean on_motion(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Follower*>(data)->ask.pointer_moved();
    return FALSE;
}

gboolean on_dismissing(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Follower*>(data)->ask.dismissed();
    return FALSE;
}

void forget(gpointer data) {
    auto* f = static_cast<Follower*>(data);
    if (f->watched) g_object_weak_unref(G_OBJECT(f->watched), &on_tooltip_dropped, f);
    if (f->pending) g_source_remove(f->pending);
    delete f;
}

}  // namespace

void follow_dropped_tooltips(GtkWidget* view) {
    auto* f = new Follower;
    f->display = gtk_widget_get_display(view);
    // The view's handlers go with the view, before the follower does.
    g_object_set_data_full(G_OBJECT(view), "sonvex-tooltip-follower", f, &forget);
    g_signal_connect(view, "query-tooltip", G_CALLBACK(&on_query_tooltip), f);
    g_signal_connect(view, "motion-notify-event", G_CALLBACK(&on_motion), f);
    for (const char* hides : {"key-press-event", "button-press-event", "scroll-event"})
        g_signal_connect(view, hides, G_CALLBACK(&on_dismissing), f);
}

}  // namespace platform
