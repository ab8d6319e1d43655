#include "platform/view_redraw.h"

namespace platform {

bool draws_whole_view(const GdkRectangle& clip, int width, int height) {
    return clip.x <= 0 && clip.y <= 0 && clip.x + clip.width >= width && clip.y + clip.height >= height;
}

namespace {

struct Redraw {
    GtkWidget* view = nullptr;
    guint pending = 0;
};

gboolean redraw_whole(gpointer data) {
    auto* r = static_cast<Redraw*>(data);
    r->pending = 0;
    gtk_widget_queue_draw(r->view);
    return G_SOURCE_REMOVE;
}

gboolean on_draw(GtkWidget* view, cairo_t* cr, gpointer data) {
    auto* r = static_cast<Redraw*>(data);
    GdkRectangle clip{};
    if (r->pending || !gdk_cairo_get_clip_rectangle(cr, &clip)) return FALSE;
    if (draws_whole_view(clip, gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view)))
        return FALSE;
    // On the next turn of the loop, not inside this draw; not at idle priority, which a page that
    // redraws every frame on a busy machine keeps from running.
    r->pending = g_idle_add_full(G_PRIORITY_DEFAULT, &redraw_whole, r, nullptr);
    return FALSE;
}

}  // namespace

void redraw_whole_after_partial_draws(GtkWidget* view) {
    auto* r = new Redraw{view};
    // The view's handlers go with the view, before this does.
    g_object_set_data_full(G_OBJECT(view), "sonvex-whole-redraw", r, [](gpointer p) {
        auto* redraw = static_cast<Redraw*>(p);
        if (redraw->pending) g_source_remove(redraw->pending);
        delete redraw;
    });
    g_signal_connect(view, "draw", G_CALLBACK(&on_draw), r);
}

}  // namespace platform
