#include "platform/tooltip_hold.h"

namespace platform {

namespace {

constexpr const char* kKey = "sonvex-tooltip-hold";

struct Holder {
    TooltipHold hold;
    bool setting = false;  // our own change of the view's has-tooltip, not the view's
};

void set_has_tooltip(Holder* h, GtkWidget* view, bool on) {
    h->setting = true;
    gtk_widget_set_has_tooltip(view, on ? TRUE : FALSE);
    h->setting = false;
}

// The web view turns its tooltip on and off as the pointer crosses the page: while held, what it
// asks for is kept for later and the tooltip stays off.
void on_has_tooltip(GObject* object, GParamSpec*, gpointer data) {
    auto* h = static_cast<Holder*>(data);
    if (h->setting || !h->hold.holding()) return;
    GtkWidget* view = GTK_WIDGET(object);
    const bool asked = gtk_widget_get_has_tooltip(view) != FALSE;
    h->hold.view_asked(asked);
    if (asked) set_has_tooltip(h, view, false);
}

Holder* holder_of(GtkWidget* view) {
    if (auto* h = static_cast<Holder*>(g_object_get_data(G_OBJECT(view), kKey))) return h;
    auto* h = new Holder;
    // The view's handlers go with the view, before the holder does.
    g_object_set_data_full(G_OBJECT(view), kKey, h, [](gpointer p) { delete static_cast<Holder*>(p); });
    g_signal_connect(view, "notify::has-tooltip", G_CALLBACK(&on_has_tooltip), h);
    return h;
}

}  // namespace

void hold_tooltips(GtkWidget* view) {
    Holder* h = holder_of(view);
    if (!h->hold.opened()) return;
    h->hold.view_asked(gtk_widget_get_has_tooltip(view) != FALSE);
    set_has_tooltip(h, view, false);
    // What a pointer move does: GTK asks again, finds no tooltip under the pointer and takes down
    // the one it shows.
    gtk_tooltip_trigger_tooltip_query(gtk_widget_get_display(view));
}

void release_tooltips(GtkWidget* view) {
    Holder* h = holder_of(view);
    if (h->hold.closed()) set_has_tooltip(h, view, h->hold.wanted());
}

}  // namespace platform
