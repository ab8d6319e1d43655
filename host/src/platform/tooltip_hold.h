// The page's tooltips while a dialog of ours is open. GTK takes a tooltip down when the pointer
// moves, leaves, presses or a key is pressed; a dialog that opens without any of these (the page
// opened it, or assistive technology pressed the button) left the tooltip of the control under the
// resting pointer drawn over the dialog for as long as it stayed open, and a modal dialog takes
// the pointer's events from the window, so nothing took it down. While any dialog of ours is
// open the view shows no tooltip: the one shown goes as the dialog opens, and the page's tooltips
// come back once the last dialog has closed.
#pragma once

#include <gtk/gtk.h>

namespace platform {

// How many dialogs are open, and what the web view last asked for (it turns its tooltip on and
// off as the pointer crosses the page's elements) so that it gets it back.
class TooltipHold {
public:
    // A dialog opens: whether the view's tooltips go off now (the first dialog).
    bool opened() { return open_++ == 0; }
    // A dialog closed: whether they come back now (the last one).
    bool closed() { return open_ > 0 && --open_ == 0; }
    bool holding() const { return open_ > 0; }
    void view_asked(bool tooltip) { wanted_ = tooltip; }
    bool wanted() const { return wanted_; }

private:
    int open_ = 0;
    bool wanted_ = false;
};

// Around each dialog shown over `view`'s window: the first takes the tooltip down at once and
// keeps the view's tooltips off; the matching release lets them back.
void hold_tooltips(GtkWidget* view);
void release_tooltips(GtkWidget* view);

}  // namespace platform
