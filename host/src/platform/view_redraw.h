// The page drawn again where another window uncovered it. Without a compositor keeping what a
// window covered (no window manager, or one with its compositor off) the X server asks the window
// to draw the part a tooltip, a dialog or another program's window uncovered. WebKit (GTK 3,
// painting on the CPU) fills the mirror image, top to bottom, of any part of the view less than
// the whole, so that part kept the window's bare background (a blank box where the fault screen's
// tooltip had covered Restart Sonvex) until the page itself changed there. Its own frames draw the
// whole view; after any draw of less, the whole view is drawn again.
#pragma once

#include <gtk/gtk.h>

namespace platform {

// Pure: whether a draw clipped to `clip` (view coordinates) covers the whole view.
bool draws_whole_view(const GdkRectangle& clip, int width, int height);

// Draws the whole of `view` again after each draw of only a part, for as long as the view lives.
void redraw_whole_after_partial_draws(GtkWidget* view);

}  // namespace platform
