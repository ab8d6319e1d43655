// Frame sync between a GTK window and the window manager. GDK asks the X server at every painted
// frame whether the window manager takes part in it, and without a window manager (a virtual
// display, a kiosk session) the answer is never kept: each frame of a moving page (playback's
// cursor) then waits on a round trip behind the window's own drawing, and the main loop with it,
// so pointer releases and the page's commands (a pause pressed with the mouse) come late.
#pragma once

typedef struct _GtkWidget GtkWidget;

namespace platform {

// Turns the toplevel's frame sync off when it is realized on a display whose window manager does
// not announce frame-drawn messages (or where none runs). GTK 3 can only turn it off, so a window
// manager that starts later finds it off.
void drop_frame_sync_without_window_manager(GtkWidget* toplevel);

}  // namespace platform
