// Another program on the desktop for the end-to-end cases: a window that takes dropped files, or
// one that drags files out of itself, both as text/uri-list the way a file manager does.
//
//   sonvex-dnd-peer target TITLE X Y W H        prints "drop <uri> <uri>..." per drop it takes
//   sonvex-dnd-peer source TITLE X Y W H URI... offers the URIs to a drag begun in it
//
// Each prints "ready" once its window is on screen; standard output is flushed per line.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_uris;

void on_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint, gpointer) {
    std::string line = "drop";
    if (gchar** uris = gtk_selection_data_get_uris(data)) {
        for (gchar** u = uris; *u; ++u) line += std::string(" ") + *u;
        g_strfreev(uris);
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void on_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
    std::vector<gchar*> uris;
    for (auto& u : g_uris) uris.push_back(u.data());
    uris.push_back(nullptr);
    gtk_selection_data_set_uris(data, uris.data());
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer) {
    std::printf("ready\n");
    std::fflush(stdout);
    return FALSE;
}

int usage() {
    std::fprintf(stderr, "usage: sonvex-dnd-peer target|source TITLE X Y W H [URI...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) return usage();
    std::string role = argv[1];
    if (role != "target" && role != "source") return usage();
    gtk_init(nullptr, nullptr);
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w), argv[2]);
    gtk_window_set_default_size(GTK_WINDOW(w), std::atoi(argv[5]), std::atoi(argv[6]));
    gtk_window_move(GTK_WINDOW(w), std::atoi(argv[3]), std::atoi(argv[4]));
    if (role == "target") {
        gtk_drag_dest_set(w, GTK_DEST_DEFAULT_ALL, nullptr, 0, GDK_ACTION_COPY);
        gtk_drag_dest_add_uri_targets(w);
        g_signal_connect(w, "drag-data-received", G_CALLBACK(on_received), nullptr);
    } else {
        for (int i = 7; i < argc; ++i) g_uris.emplace_back(argv[i]);
        gtk_drag_source_set(w, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
        gtk_drag_source_add_uri_targets(w);
        g_signal_connect(w, "drag-data-get", G_CALLBACK(on_get), nullptr);
    }
    g_signal_connect(w, "map-event", G_CALLBACK(on_mapped), nullptr);
    g_signal_connect(w, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(w);
    gtk_main();
    return 0;
}
