// The page's tooltips under a resting pointer. GTK 3 keeps a tooltip that a key, a click or a move
// hid for half a second, so that the next one shows at once; when that time runs out it drops the
// tooltip, and with it the tooltip a pointer move had just asked for: the page's tooltip then stays
// away until the pointer moves again. The window asks GTK once more when that happens.
#pragma once

#include <gtk/gtk.h>

#include <utility>

namespace platform {

// Whether the pointer still asks for a tooltip when GTK drops its own: a move over the view asks;
// a key, a button or the wheel, which hide tooltips, take the asking back; a drop answers one ask.
class TooltipAsk {
public:
    void pointer_moved() { asking_ = true; }
    void dismissed() { asking_ = false; }
    // GTK dropped its tooltip: whether to ask it again now.
    bool dropped() { return std::exchange(asking_, false); }

private:
    bool asking_ = false;
};

// Watches the pointer, keys and GTK's tooltip over `view` for as long as the view lives.
void follow_dropped_tooltips(GtkWidget* view);

}  // namespace platform
